// Go-style time formats: a value that parses with a layout formats back to a text that parses
// to the same instant and formats the same again; durations and RFC 3339 stamps round-trip.
//
// Input: one selector byte, then the value. The selector value after the fixed layouts takes
// the layout from the input as well (layout, NUL, value); such a layout may put numbers side by
// side without a separator, which no Go layout reads back, so it only has to parse and format.

#include "base/timefmt.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "fuzz/fuzz.h"

namespace {

namespace tf = rookhollow::base::timefmt;
using rookhollow::fuzz::Q;

// The layouts the program parses and writes, and a few with every element.
constexpr std::string_view kLayouts[] = {
    "2006-01-02T15:04:05Z07:00",
    "2006-01-02T15:04:05.999999999Z07:00",
    "20060102-150405",
    "2006-01-02T15:04:05",
    "2006-01-02",
    "2006.01.02",
    "2006-01-02 15:04:05",
    "2006-01-02 15:04",
    "20060102-150405.000",
    "3:04PM",
    "2 Jan 15:04",
    "Mon Jan _2 15:04:05 MST 2006",
    "Monday, 02-Jan-06 15:04:05.000000 -0700",
    "January 2 2006 03:04:05.999 pm -07",
    "002 2006 15:04:05 Z0700",
};
constexpr size_t kFixed = sizeof kLayouts / sizeof kLayouts[0];

std::string stamp(tf::Time t) { return std::to_string(t.time_since_epoch().count()) + "ns"; }

// The digits of a second the layout writes: the longest run of "0" or "9" after "." or ",".
int fraction_digits(std::string_view layout) {
  int best = 0;
  for (size_t i = 0; i + 1 < layout.size(); ++i) {
    if (layout[i] != '.' && layout[i] != ',') continue;
    const char d = layout[i + 1];
    if (d != '0' && d != '9') continue;
    size_t j = i + 1;
    while (j < layout.size() && layout[j] == d) ++j;
    best = std::max(best, static_cast<int>(std::min<size_t>(j - i - 1, 9)));
  }
  return best;
}

tf::Time cut_to_digits(tf::Time t, int digits) {
  int64_t unit = 1;
  for (int i = digits; i < 9; ++i) unit *= 10;
  const int64_t ns = t.time_since_epoch().count();
  return tf::Time(tf::Duration(ns - ((ns % unit) + unit) % unit));
}

void check_layout(std::string_view layout, std::string_view value, bool utc) {
  auto t = tf::Parse(layout, value, utc);
  if (!t) return;
  const std::string s = tf::Format(*t, layout, utc);
  auto t2 = tf::Parse(layout, s, utc);
  RH_CHECK(t2.has_value(), Q(value) + " as " + Q(layout) + " formats as " + Q(s) +
                               ", which does not parse: " + (t2 ? "" : t2.error().message));
  // A value may carry more digits of a second than the layout writes (as in Go): the written
  // text holds the instant cut to the layout's digits.
  const tf::Time want = cut_to_digits(*t, fraction_digits(layout));
  RH_CHECK(*t2 == want, Q(value) + " as " + Q(layout) + " is " + stamp(*t) + " but " + Q(s) +
                            " is " + stamp(*t2));
  RH_CHECK(tf::Format(*t2, layout, utc) == s, "formatting " + Q(s) + " is not stable");
}

// Instants that parse back: Parse keeps a day of margin inside the range of nanoseconds since
// the epoch (years 1677 to 2262), for the zone offset.
bool parses_back(tf::Time t) {
  constexpr int64_t kMargin = INT64_MAX / 1000000000 - 2 * 86400;
  const int64_t sec = tf::Unix(t);
  return sec > -kMargin && sec < kMargin;
}

void check_rfc3339(tf::Time t) {
  if (!parses_back(t)) return;
  for (bool utc : {true, false}) {
    // RFC 3339 offsets have whole minutes; a local mean time offset such as +00:53:28 does not
    // survive the text.
    if (!utc && tf::LocalOffsetSeconds(t) % 60 != 0) continue;
    const std::string nano = tf::RFC3339Nano(t, utc);
    auto back = tf::ParseRFC3339(nano);
    RH_CHECK(back && *back == t, stamp(t) + " written as " + Q(nano) + " reads as another instant");
    const std::string whole = tf::RFC3339(t, utc);
    auto sec = tf::ParseRFC3339(whole);
    RH_CHECK(
        sec && tf::Unix(*sec) == tf::Unix(t) && sec->time_since_epoch().count() % 1000000000 == 0,
        stamp(t) + " written as " + Q(whole) + " reads as another second");
  }
}

void check_duration(tf::Duration d) {
  const std::string s = tf::DurationString(d);
  auto back = tf::ParseDuration(s);
  RH_CHECK(back && *back == d,
           std::to_string(d.count()) + "ns written as " + Q(s) + " reads as another duration");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A zone with daylight saving time, so local layouts meet gaps and repeated hours.
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  const uint8_t sel = data[0];
  std::string_view rest = rookhollow::fuzz::Text(data + 1, size - 1);
  const bool utc = (sel & 0x80) != 0;
  const size_t which = sel & 0x7F;

  if (which < kFixed) {
    check_layout(kLayouts[which], rest, utc);
  } else if (which == kFixed) {
    auto parts = rookhollow::fuzz::Split(rest, '\0', 2);
    if (parts.size() == 2) {
      if (auto t = tf::Parse(parts[0], parts[1], utc)) (void)tf::Format(*t, parts[0], utc);
      (void)tf::Format(tf::Now(), parts[0], utc);
    }
  } else if (which == kFixed + 1) {
    if (auto d = tf::ParseDuration(rest)) check_duration(*d);
  } else if (which == kFixed + 2) {
    if (auto t = tf::ParseRFC3339(rest)) check_rfc3339(*t);
  } else if (rest.size() >= 8) {
    // Eight bytes as a count of nanoseconds: a duration and an instant.
    int64_t n = 0;
    std::memcpy(&n, rest.data(), sizeof n);
    check_duration(tf::Duration(n));
    check_rfc3339(tf::Time(tf::Duration(n)));
  }
  return 0;
}
