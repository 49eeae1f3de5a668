/*
 * Turns instants into text and back by layouts written as a sample date, and works out ages and
 * durations. next_chunk cuts a layout into literal text, one element and the rest; Format and
 * Parse both loop over it, Format filling elements from a broken-down time, Parse eating the value
 * and collecting fields that it turns into an instant at the end. Instants are nanosecond counts
 * since the epoch in 64 bits, so FromUnix saturates and Since reports overflow as an empty result.
 * Local time comes from the C library and so depends on the process's time zone.
 */
#include "base/timefmt.h"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace rookhollow::base::timefmt {

namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;

// Kinds of layout element. Several kinds print the same field and differ in padding, which Parse
// also uses: the zero-padded day, month, 12-hour, minute and second need exactly two digits, the
// plain ones take one or two. kNone means that no element is left.
enum Std {
  kNone = 0,
  kLongMonth,
  kMonth,
  kNumMonth,
  kZeroMonth,
  kLongWeekDay,
  kWeekDay,
  kDay,
  kUnderDay,
  kZeroDay,
  kUnderYearDay,
  kZeroYearDay,
  kHour,
  kHour12,
  kZeroHour12,
  kMinute,
  kZeroMinute,
  kSecond,
  kZeroSecond,
  kLongYear,
  kYear,
  kPM,
  kpm,
  kTZ,
  kISO8601TZ,
  kISO8601SecondsTZ,
  kISO8601ShortTZ,
  kISO8601ColonTZ,
  kISO8601ColonSecondsTZ,
  kNumTZ,
  kNumSecondsTz,
  kNumShortTZ,
  kNumColonTZ,
  kNumColonSecondsTZ,
  kFracSecond0,
  kFracSecond9,
};

// One step through a layout. The views point into the layout passed to next_chunk, so that text
// must outlive the chunk. Prefix, element and suffix together make up the whole layout; with kNone
// the prefix holds all of it and the other two are empty.
struct Chunk {
  std::string_view prefix;
  Std std = kNone;
  int frac_digits = 0;  // for fractions
  char frac_sep = '.';
  std::string_view element;  // layout text of the element
  std::string_view suffix;
};

// Keeps a short name from matching inside a word: the "Mon" of "Month" stays literal text because
// a lower-case letter follows it.
bool starts_with_lower(std::string_view s) { return !s.empty() && s[0] >= 'a' && s[0] <= 'z'; }

// The bounds test is part of the check, so callers may probe past the end of the text.
bool is_digit_at(std::string_view s, size_t i) {
  return i < s.size() && s[i] >= '0' && s[i] <= '9';
}

// The first layout element of `layout`: the text before it, its kind and the rest.
Chunk next_chunk(std::string_view layout) {
  auto make = [&](size_t i, size_t len, Std std) {
    Chunk c;
    c.prefix = layout.substr(0, i);
    c.std = std;
    c.element = layout.substr(i, len);
    c.suffix = layout.substr(i + len);
    return c;
  };
  // substr clamps at the end of the layout, so a word longer than what is left just compares
  // unequal.
  auto has = [&](size_t i, std::string_view w) { return layout.substr(i, w.size()) == w; };
  for (size_t i = 0; i < layout.size(); i++) {
    char c = layout[i];
    switch (c) {
      case 'J':
        if (has(i, "Jan")) {
          // The full name is tested first, since the short form refuses a following lower-case
          // letter and would leave "January" as literal text.
          if (has(i, "January")) return make(i, 7, kLongMonth);
          if (!starts_with_lower(layout.substr(i + 3))) return make(i, 3, kMonth);
        }
        break;
      case 'M':
        if (has(i, "Mon")) {
          if (has(i, "Monday")) return make(i, 6, kLongWeekDay);
          if (!starts_with_lower(layout.substr(i + 3))) return make(i, 3, kWeekDay);
        }
        if (has(i, "MST")) return make(i, 3, kTZ);
        break;
      case '0':
        // "01" to "06" index the table by their second digit: "05" gives entry 4, the zero-padded
        // second, and "06" the two-digit year. "002" has a zero there and so falls to the test
        // below.
        if (i + 1 < layout.size() && layout[i + 1] >= '1' && layout[i + 1] <= '6') {
          static constexpr Std k0x[] = {kZeroMonth,  kZeroDay,    kZeroHour12,
                                        kZeroMinute, kZeroSecond, kYear};
          return make(i, 2, k0x[layout[i + 1] - '1']);
        }
        if (has(i, "002")) return make(i, 3, kZeroYearDay);
        break;
      case '1':
        // "15" must be tried before "1", or the hour would read as a month followed by a literal
        // 5.
        if (has(i, "15")) return make(i, 2, kHour);
        return make(i, 1, kNumMonth);
      case '2':
        // "2006" must be tried before "2", or the year would read as a day followed by "006".
        if (has(i, "2006")) return make(i, 4, kLongYear);
        return make(i, 1, kDay);
      case '_':
        if (has(i, "_2")) {
          // Here the underscore is literal text before a year, not padding for a day. Starting the
          // element at i + 1 leaves it in the prefix.
          if (has(i, "_2006")) {
            Chunk ch = make(i + 1, 4, kLongYear);
            return ch;
          }
          return make(i, 2, kUnderDay);
        }
        if (has(i, "__2")) return make(i, 3, kUnderYearDay);
        break;
      case '3':
        return make(i, 1, kHour12);
      case '4':
        return make(i, 1, kMinute);
      case '5':
        return make(i, 1, kSecond);
      case 'P':
        if (has(i, "PM")) return make(i, 2, kPM);
        break;
      case 'p':
        if (has(i, "pm")) return make(i, 2, kpm);
        break;
      case '-':
        // Shorter forms are prefixes of longer ones, so within each spelling the longest is tested
        // first; "-07" tried early would swallow the start of "-0700" and leave "00" as text. The
        // Z forms below follow the same order.
        if (has(i, "-070000")) return make(i, 7, kNumSecondsTz);
        if (has(i, "-07:00:00")) return make(i, 9, kNumColonSecondsTZ);
        if (has(i, "-0700")) return make(i, 5, kNumTZ);
        if (has(i, "-07:00")) return make(i, 6, kNumColonTZ);
        if (has(i, "-07")) return make(i, 3, kNumShortTZ);
        break;
      case 'Z':
        if (has(i, "Z070000")) return make(i, 7, kISO8601SecondsTZ);
        if (has(i, "Z07:00:00")) return make(i, 9, kISO8601ColonSecondsTZ);
        if (has(i, "Z0700")) return make(i, 5, kISO8601TZ);
        if (has(i, "Z07:00")) return make(i, 6, kISO8601ColonTZ);
        if (has(i, "Z07")) return make(i, 3, kISO8601ShortTZ);
        break;
      case '.':
      case ',':
        // A separator followed by a run of one repeated digit, 0 or 9, is a fraction, and the
        // run's length is the number of digits: ".000" gives 3. The run must not be followed by
        // another digit: in "02.01.2006" the 1 after ".0" makes the dot literal, and "01" is then
        // read as the month.
        if (i + 1 < layout.size() && (layout[i + 1] == '0' || layout[i + 1] == '9')) {
          char ch = layout[i + 1];
          size_t j = i + 1;
          while (j < layout.size() && layout[j] == ch) j++;
          if (!is_digit_at(layout, j)) {
            Chunk r = make(i, j - i, ch == '0' ? kFracSecond0 : kFracSecond9);
            r.frac_digits = static_cast<int>(j - (i + 1));
            r.frac_sep = c;
            return r;
          }
        }
        break;
      default:
        break;
    }
  }
  // Nothing matched, so the whole layout is literal text and std stays kNone, which ends the loops
  // in Format and Parse.
  Chunk r;
  r.prefix = layout;
  return r;
}

// Short names are the first three letters of these, cut by Format and by lookup, so there is no
// second table to keep in step.
constexpr const char* kLongMonths[] = {"January",   "February", "March",    "April",
                                       "May",       "June",     "July",     "August",
                                       "September", "October",  "November", "December"};
constexpr const char* kLongDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                     "Thursday", "Friday", "Saturday"};

// Pads to `width` digits; the minus sign is not counted, so -5 at width 2 gives "-05". Width 0
// means no padding, and a longer number is never cut.
void append_int(std::string& out, int64_t v, int width, char pad = '0') {
  if (v < 0) {
    out += '-';
    v = -v;
  }
  std::string digits = std::to_string(v);
  for (int i = static_cast<int>(digits.size()); i < width; i++) out += pad;
  out += digits;
}

// An instant as calendar fields. Month, day and yday count from 1, wday from 0 for Sunday, and
// hour runs from 0 to 23, so the name tables are indexed with month - 1 and with wday as it is.
struct Broken {
  int year, month, day, yday, wday, hour, min, sec;
  int64_t nsec;
  int offset;  // seconds east of UTC
  std::string zone;
};

// Splits t into whole seconds (floor) and nanoseconds in [0, 1e9).
void split(Time t, int64_t& sec, int64_t& nsec) {
  int64_t ns = t.time_since_epoch().count();
  sec = ns / kNanosPerSecond;
  nsec = ns % kNanosPerSecond;
  // Division truncates toward zero, so an instant before the epoch leaves a negative remainder.
  // One nanosecond before it splits first into 0 and -1, then into second -1 and 999,999,999 ns.
  if (nsec < 0) {
    nsec += kNanosPerSecond;
    sec--;
  }
}

// Lets the C library do the calendar work on whole seconds and carries the nanoseconds alongside,
// as struct tm has no field for them. The fallback calls this function again with utc set, which
// skips the offset test, so it recurses at most once.
Broken broken(Time t, bool utc) {
  int64_t sec = 0, nsec = 0;
  split(t, sec, nsec);
  time_t tt = static_cast<time_t>(sec);
  struct tm tm {};
#ifdef _WIN32
  if (utc) {
    gmtime_s(&tm, &tt);
  } else {
    localtime_s(&tm, &tt);
  }
#else
  if (utc) {
    gmtime_r(&tt, &tm);
  } else {
    localtime_r(&tt, &tm);
  }
#endif
  Broken b;
  b.year = tm.tm_year + 1900;
  // struct tm counts months and year days from 0; both are moved to start at 1.
  b.month = tm.tm_mon + 1;
  b.day = tm.tm_mday;
  b.yday = tm.tm_yday + 1;
  b.wday = tm.tm_wday;
  b.hour = tm.tm_hour;
  b.min = tm.tm_min;
  b.sec = tm.tm_sec;
  b.nsec = nsec;
#ifdef _WIN32
  // No offset or abbreviation in Windows' struct tm: the local fields read as UTC, less the
  // instant, give the offset; the zone name is the system's (standard or daylight).
  struct tm as_utc = tm;
  // _mkgmtime may rewrite the struct it is given, hence the copy. Local fields of 10:00 for an
  // instant at 08:00 UTC give an offset of 7200.
  b.offset = utc ? 0 : static_cast<int>(_mkgmtime(&as_utc) - tt);
  b.zone = utc ? "UTC" : _tzname[tm.tm_isdst > 0 ? 1 : 0];
#else
  b.offset = utc ? 0 : static_cast<int>(tm.tm_gmtoff);
  // An empty name makes Format print the numeric offset for a zone abbreviation.
  b.zone = utc ? "UTC" : (tm.tm_zone ? tm.tm_zone : "");
#endif
  // A zone a day or more off UTC (TZ=UTC+99) is no zone: the time is given in UTC instead.
  if (!utc && (b.offset >= 86400 || b.offset <= -86400)) return broken(t, true);
  return b;
}

// Writes all nine digits from the right, then keeps the first n, so the fraction is cut and not
// rounded: 999,999,999 ns at 3 digits gives ".999". With trim, trailing zeros go as well:
// 120,000,000 ns gives ".12" where the untrimmed 3-digit form gives ".120".
void append_frac(std::string& out, int64_t nsec, int digits, char sep, bool trim) {
  char buf[9];
  int64_t v = nsec;
  for (int i = 8; i >= 0; i--) {
    buf[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  int n = digits > 9 ? 9 : digits;
  if (trim) {
    while (n > 0 && buf[n - 1] == '0') n--;
    // With trim and no digit left, the separator is dropped too, so a whole second prints no
    // fraction at all.
    if (n == 0) return;
  }
  out += sep;
  out.append(buf, static_cast<size_t>(n));
}

bool is_leap(int y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// The month must be 1 to 12, as it indexes the table unchecked. Parse has checked or derived it
// before calling.
int days_in(int month, int year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && is_leap(year)) return 29;
  return kDays[month - 1];
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // The year is taken to start in March, so January and February belong to the year before. That
  // puts the leap day last, where it shifts no later month.
  y -= m <= 2;
  // Floor division into 400-year blocks; the 399 corrects for truncation when the year is
  // negative. It leaves yoe between 0 and 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // The month becomes 0 for March up to 11 for February, and (153 * m + 2) / 5 gives the days
  // before it: 0 for March, 31 for April.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 is the number of days in 400 years, and 719468 moves the zero from March 1 of year 0 to
  // the epoch. For 1970-01-01 the year is 1969, era 4, yoe 369, doy 306 and doe 135080; 584388 +
  // 135080 - 719468 is 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

std::string quoted(std::string_view s) {
  std::string out = "\"";
  out += s;
  out += '"';
  return out;
}

// Case-insensitive (ASCII) prefix lookup.
int lookup(const char* const* tab, int n, std::string_view& value, size_t len_limit = 0) {
  for (int i = 0; i < n; i++) {
    std::string_view name = tab[i];
    // With a limit of 3 the table of full names serves for the short ones too.
    if (len_limit) name = name.substr(0, len_limit);
    if (value.size() >= name.size()) {
      bool eq = true;
      for (size_t k = 0; k < name.size(); k++) {
        char a = value[k], b = name[k];
        if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
        if (a != b) {
          eq = false;
          break;
        }
      }
      if (eq) {
        // The name is consumed on a match only, and the return value is its index. A miss returns
        // -1 and leaves value as it was; Parse adds 1 for months, so a miss shows there as month
        // 0.
        value.remove_prefix(name.size());
        return i;
      }
    }
  }
  return -1;
}

// One or two digits (exactly two when fixed).
bool getnum(std::string_view& s, bool fixed, int& out) {
  if (!is_digit_at(s, 0)) return false;
  // A lone digit is enough unless fixed: "7:" gives 7 and leaves the colon. On failure s is left
  // untouched.
  if (!is_digit_at(s, 1)) {
    if (fixed) return false;
    out = s[0] - '0';
    s.remove_prefix(1);
    return true;
  }
  // Two digits are the most it takes, so "123" gives 12 and leaves "3" to whatever the layout has
  // next.
  out = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return true;
}

// Up to three digits (exactly three when fixed), for year days.
bool getnum3(std::string_view& s, bool fixed, int& out) {
  int n = 0, i = 0;
  for (; i < 3 && is_digit_at(s, static_cast<size_t>(i)); i++) n = n * 10 + (s[i] - '0');
  // Nothing is consumed until the digit count is accepted. The result can be as high as 999; Parse
  // checks it against the year later.
  if (i == 0 || (fixed && i != 3)) return false;
  s.remove_prefix(static_cast<size_t>(i));
  out = n;
  return true;
}

// Turns a separator and its digits into nanoseconds, refusing a separator without a digit. Nine
// digits are read at most; further ones are passed over without being looked at, so callers pass a
// run they have measured.
bool parse_nanos(std::string_view v, int64_t& out) {
  // v holds the separator then digits.
  if (v.size() < 2 || (v[0] != '.' && v[0] != ',')) return false;
  int64_t ns = 0;
  size_t i = 1;
  for (; i < v.size() && i <= 9; i++) {
    if (v[i] < '0' || v[i] > '9') return false;
    ns = ns * 10 + (v[i] - '0');
  }
  // Scales up for the digits not given: for ".5" the loop above stops at i = 2, and eight
  // multiplications make 5 into 500,000,000.
  for (size_t k = i; k <= 9; k++) ns *= 10;
  out = ns;
  return true;
}

}  // namespace

// The cast brings the clock's own tick to the nanoseconds that the other functions count in.
Time Now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(Clock::now()); }

// Rounds toward the past, so half a second before the epoch gives -1 and not 0.
int64_t Unix(Time t) {
  int64_t sec = 0, nsec = 0;
  split(t, sec, nsec);
  return sec;
}

Time FromUnix(int64_t seconds, int64_t nanos) {
  // Saturates outside the range of nanoseconds since the epoch (years 1678 to 2262).
  int64_t ns = 0;
  if (__builtin_mul_overflow(seconds, kNanosPerSecond, &ns) ||
      __builtin_add_overflow(ns, nanos, &ns)) {
    // The sign of the seconds picks the end of the range: 9,300,000,000 seconds overflows the
    // multiplication and gives the latest instant.
    ns = seconds < 0 ? INT64_MIN : INT64_MAX;
  }
  return Time(std::chrono::nanoseconds(ns));
}

std::optional<Time> FromUnixSeconds(double seconds) {
  // The limits keep the nanosecond count in range whatever the fraction.
  constexpr double kLimit = 9.2e9;
  // Infinities and NaN are refused here as well, before the casts to integers, which could not
  // represent them.
  if (!std::isfinite(seconds) || seconds <= -kLimit || seconds >= kLimit) return std::nullopt;
  // The floor keeps the fraction at zero or above: -1.5 becomes -2 seconds plus 500,000,000 ns.
  // Rounding may bring the fraction to a full 1,000,000,000, which FromUnix simply adds as one
  // more second.
  const double whole = std::floor(seconds);
  const auto nanos = static_cast<int64_t>(std::llround((seconds - whole) * 1e9));
  return FromUnix(static_cast<int64_t>(whole), nanos);
}

// Positive when `then` lies before `now`, negative when it lies ahead. Two far-apart instants can
// differ by more than 64 bits hold, and the result is then empty.
std::optional<Duration> Since(Time then, Time now) {
  int64_t d = 0;
  if (__builtin_sub_overflow(now.time_since_epoch().count(), then.time_since_epoch().count(), &d)) {
    return std::nullopt;
  }
  return Duration(d);
}

// Allows for a time slightly ahead of now: up to kAheadTolerance ahead counts as age zero,
// anything further gives no age. A result is therefore never negative, unlike that of Since.
std::optional<Duration> AgeOf(Time then, Time now) {
  auto age = Since(then, now);
  if (!age || *age < -kAheadTolerance) return std::nullopt;
  return std::max(*age, Duration::zero());
}

// Smallest age among the given times, empty when none is usable. Ages are not clamped, so a time
// ahead of now gives a negative age and wins over past ones.
std::optional<Duration> YoungestAge(Time now, std::initializer_list<Time> times) {
  std::optional<Duration> out;
  for (Time t : times) {
    // A time exactly at the epoch counts as not set; without this skip it would be taken as a
    // real, very old time.
    if (t == Time{}) continue;
    auto age = Since(t, now);
    if (!age) continue;
    if (!out || *age < *out) out = *age;
  }
  return out;
}

// A limit of zero or less turns expiry off, and an age equal to the limit has not yet expired.
// Past the limit, a known youngest age below kMinExpiryAge still prevents expiry, while an absent
// one does not.
bool ExpiredByAge(Duration age, Duration limit, std::optional<Duration> youngest) {
  if (limit <= Duration::zero() || age <= limit) return false;
  return !youngest || *youngest >= kMinExpiryAge;
}

// The offset belongs to this instant, not to the zone as a whole: it may change with daylight
// saving time.
int LocalOffsetSeconds(Time t) { return broken(t, false).offset; }

// Takes the fields once, then alternates between copying literal text and printing one element
// until the layout is used up.
std::string Format(Time t, std::string_view layout, bool utc) {
  Broken b = broken(t, utc);
  std::string out;
  while (!layout.empty()) {
    Chunk c = next_chunk(layout);
    out += c.prefix;
    if (c.std == kNone) break;
    // Advanced before the switch, since the cases leave it by break and the next round must start
    // after this element.
    layout = c.suffix;
    switch (c.std) {
      case kYear:
        // The remainder is negative for a negative year, so its sign is removed before padding;
        // 2006 gives "06".
        append_int(out, b.year % 100 < 0 ? -(b.year % 100) : b.year % 100, 2);
        break;
      case kLongYear:
        append_int(out, b.year, 4);
        break;
      case kMonth:
        out += std::string_view(kLongMonths[b.month - 1]).substr(0, 3);
        break;
      case kLongMonth:
        out += kLongMonths[b.month - 1];
        break;
      case kNumMonth:
        append_int(out, b.month, 0);
        break;
      case kZeroMonth:
        append_int(out, b.month, 2);
        break;
      case kWeekDay:
        out += std::string_view(kLongDays[b.wday]).substr(0, 3);
        break;
      case kLongWeekDay:
        out += kLongDays[b.wday];
        break;
      case kDay:
        append_int(out, b.day, 0);
        break;
      case kUnderDay:
        if (b.day < 10) out += ' ';
        append_int(out, b.day, 0);
        break;
      case kZeroDay:
        append_int(out, b.day, 2);
        break;
      case kUnderYearDay:
        append_int(out, b.yday, 3, ' ');
        break;
      case kZeroYearDay:
        append_int(out, b.yday, 3);
        break;
      case kHour:
        append_int(out, b.hour, 2);
        break;
      case kHour12:
      case kZeroHour12: {
        // Hours 0 and 12 both show as 12, and 13 as 1.
        int hr = b.hour % 12;
        if (hr == 0) hr = 12;
        append_int(out, hr, c.std == kZeroHour12 ? 2 : 0);
        break;
      }
      case kMinute:
        append_int(out, b.min, 0);
        break;
      case kZeroMinute:
        append_int(out, b.min, 2);
        break;
      case kSecond:
        append_int(out, b.sec, 0);
        break;
      case kZeroSecond:
        append_int(out, b.sec, 2);
        break;
      case kPM:
        out += b.hour >= 12 ? "PM" : "AM";
        break;
      case kpm:
        out += b.hour >= 12 ? "pm" : "am";
        break;
      case kISO8601TZ:
      case kISO8601ColonTZ:
      case kISO8601SecondsTZ:
      case kISO8601ShortTZ:
      case kISO8601ColonSecondsTZ:
      case kNumTZ:
      case kNumColonTZ:
      case kNumSecondsTz:
      case kNumShortTZ:
      case kNumColonSecondsTZ: {
        bool iso = c.std == kISO8601TZ || c.std == kISO8601ColonTZ || c.std == kISO8601SecondsTZ ||
                   c.std == kISO8601ShortTZ || c.std == kISO8601ColonSecondsTZ;
        // The Z forms write a single Z for a zero offset; the forms starting with a minus write
        // digits even then, as in "+00:00".
        if (iso && b.offset == 0) {
          out += 'Z';
          break;
        }
        // Works in whole minutes: an offset of 19800 seconds gives 330 and prints as "+05:30", and
        // -12600 gives -210 and prints as "-03:30". The forms with seconds add the remainder from
        // absoffset.
        int zone = b.offset / 60;
        int absoffset = b.offset;
        if (zone < 0) {
          out += '-';
          zone = -zone;
          absoffset = -absoffset;
        } else {
          out += '+';
        }
        append_int(out, zone / 60, 2);
        bool colon = c.std == kISO8601ColonTZ || c.std == kNumColonTZ ||
                     c.std == kISO8601ColonSecondsTZ || c.std == kNumColonSecondsTZ;
        if (colon) out += ':';
        if (c.std != kNumShortTZ && c.std != kISO8601ShortTZ) append_int(out, zone % 60, 2);
        if (c.std == kISO8601SecondsTZ || c.std == kNumSecondsTz || c.std == kNumColonSecondsTZ ||
            c.std == kISO8601ColonSecondsTZ) {
          if (colon) out += ':';
          append_int(out, absoffset % 60, 2);
        }
        break;
      }
      case kTZ:
        if (!b.zone.empty()) {
          out += b.zone;
        } else {
          int zone = b.offset / 60;
          if (zone < 0) {
            out += '-';
            zone = -zone;
          } else {
            out += '+';
          }
          append_int(out, zone / 60, 2);
          append_int(out, zone % 60, 2);
        }
        break;
      case kFracSecond0:
        append_frac(out, b.nsec, c.frac_digits, c.frac_sep, false);
        break;
      case kFracSecond9:
        append_frac(out, b.nsec, c.frac_digits, c.frac_sep, true);
        break;
      case kNone:
        break;
    }
  }
  return out;
}

// Whole seconds only: the fraction of the instant is dropped, not rounded.
std::string RFC3339(Time t, bool utc) { return Format(t, "2006-01-02T15:04:05Z07:00", utc); }

// Trailing zeros of the fraction are dropped, so the length of the text varies and a whole second
// has no fraction.
std::string RFC3339Nano(Time t, bool utc) {
  return Format(t, "2006-01-02T15:04:05.999999999Z07:00", utc);
}

// Walks layout and value together, gathers fields, and checks the date as a whole only at the end,
// because elements can come in any order. The `utc` flag settles a value that names no zone; a
// zone in the value takes precedence over it.
Result<Time> Parse(std::string_view layout, std::string_view value, bool utc) {
  // layout and value shrink as the loop goes on; these keep the full texts for the error messages.
  const std::string_view alayout = layout, avalue = value;
  auto bad = [&](std::string_view elem, std::string_view rest) {
    return Fail("parsing time " + quoted(avalue) + " as " + quoted(alayout) + ": cannot parse " +
                quoted(rest) + " as " + quoted(elem));
  };
  auto range = [&](std::string_view what) {
    return Fail("parsing time " + quoted(avalue) + ": " + std::string(what) + " out of range");
  };

  // -1 marks a month, day or year day that the layout did not supply. The year has no such mark:
  // left at 0 it lies outside the nanosecond range and is refused near the end.
  int year = 0, month = -1, day = -1, yday = -1, hour = 0, min = 0, sec = 0;
  int64_t nsec = 0;
  bool pm_set = false, am_set = false, zone_utc = false, have_zone = false;
  int zone_offset = 0;
  bool zone_local_abbrev = false;

  while (true) {
    Chunk c = next_chunk(layout);
    // The literal prefix must match exactly.
    if (value.substr(0, c.prefix.size()) != c.prefix) return bad(c.prefix, value);
    value.remove_prefix(c.prefix.size());
    if (c.std == kNone) {
      // The layout is used up, so anything left of the value is an error and not ignored.
      if (!value.empty()) {
        return Fail("parsing time " + quoted(avalue) + ": extra text: " + quoted(value));
      }
      break;
    }
    layout = c.suffix;
    // Cases may consume part of the value before they fail, so the message quotes the text as it
    // stood at the start of the element.
    std::string_view hold = value;
    bool ok = true;
    switch (c.std) {
      case kYear: {
        if (value.size() < 2 || !is_digit_at(value, 0) || !is_digit_at(value, 1)) {
          ok = false;
          break;
        }
        year = (value[0] - '0') * 10 + (value[1] - '0');
        value.remove_prefix(2);
        // Two-digit years run from 1969 to 2068: 69 gives 1969 and 68 gives 2068.
        year += year >= 69 ? 1900 : 2000;
        break;
      }
      case kLongYear: {
        if (value.size() < 4) {
          ok = false;
          break;
        }
        for (int i = 0; i < 4; i++) {
          if (!is_digit_at(value, static_cast<size_t>(i))) ok = false;
        }
        if (!ok) break;
        year = std::atoi(std::string(value.substr(0, 4)).c_str());
        value.remove_prefix(4);
        break;
      }
      case kMonth:
        month = lookup(kLongMonths, 12, value, 3) + 1;
        if (month == 0) ok = false;
        break;
      case kLongMonth:
        month = lookup(kLongMonths, 12, value) + 1;
        if (month == 0) ok = false;
        break;
      case kNumMonth:
      case kZeroMonth:
        ok = getnum(value, c.std == kZeroMonth, month);
        if (ok && (month <= 0 || month > 12)) return range("month");
        break;
      case kWeekDay:
        // The weekday must be a known name but is not compared with the date.
        ok = lookup(kLongDays, 7, value, 3) >= 0;
        break;
      case kLongWeekDay:
        ok = lookup(kLongDays, 7, value) >= 0;
        break;
      case kDay:
      case kUnderDay:
      case kZeroDay:
        if (c.std == kUnderDay && !value.empty() && value[0] == ' ') value.remove_prefix(1);
        // The day's range depends on month and year, which may come later in the layout, so it is
        // checked after the loop.
        ok = getnum(value, c.std == kZeroDay, day);
        break;
      case kUnderYearDay:
      case kZeroYearDay:
        // Up to two padding spaces are skipped, so "  7" reads as 7; the zero-padded form takes
        // none and needs three digits.
        for (int i = 0; i < 2; i++) {
          if (c.std == kUnderYearDay && !value.empty() && value[0] == ' ') value.remove_prefix(1);
        }
        ok = getnum3(value, c.std == kZeroYearDay, yday);
        break;
      case kHour:
        ok = getnum(value, false, hour);
        if (ok && (hour < 0 || hour >= 24)) return range("hour");
        break;
      case kHour12:
      case kZeroHour12:
        ok = getnum(value, c.std == kZeroHour12, hour);
        // 0 to 12 are accepted here; the PM or AM mark may come later, so the hour is adjusted
        // after the loop.
        if (ok && (hour < 0 || hour > 12)) return range("hour");
        break;
      case kMinute:
      case kZeroMinute:
        ok = getnum(value, c.std == kZeroMinute, min);
        if (ok && (min < 0 || min >= 60)) return range("minute");
        break;
      case kSecond:
      case kZeroSecond: {
        ok = getnum(value, c.std == kZeroSecond, sec);
        if (!ok) break;
        // A leap second written as 60 is refused.
        if (sec < 0 || sec >= 60) return range("second");
        // A fraction in the value without one in the layout is accepted.
        if (value.size() >= 2 && (value[0] == '.' || value[0] == ',') && is_digit_at(value, 1)) {
          // When the layout's next element is a fraction, the digits are left for it; consuming
          // them here would make that element fail or lose them.
          Chunk next = next_chunk(layout);
          if (next.std == kFracSecond0 || next.std == kFracSecond9) break;
          size_t n = 2;
          while (n < value.size() && is_digit_at(value, n)) n++;
          if (!parse_nanos(value.substr(0, n), nsec)) {
            ok = false;
            break;
          }
          value.remove_prefix(n);
        }
        break;
      }
      case kPM:
      case kpm: {
        if (value.size() < 2) {
          ok = false;
          break;
        }
        std::string_view p = value.substr(0, 2);
        // The case must be that of the layout: "PM" accepts PM or AM, "pm" accepts pm or am.
        if (c.std == kPM ? p == "PM" : p == "pm") {
          pm_set = true;
        } else if (c.std == kPM ? p == "AM" : p == "am") {
          am_set = true;
        } else {
          ok = false;
        }
        if (ok) value.remove_prefix(2);
        break;
      }
      case kISO8601TZ:
      case kISO8601ShortTZ:
      case kISO8601ColonTZ:
      case kISO8601SecondsTZ:
      case kISO8601ColonSecondsTZ:
      case kNumTZ:
      case kNumShortTZ:
      case kNumColonTZ:
      case kNumSecondsTz:
      case kNumColonSecondsTZ: {
        bool iso = c.std == kISO8601TZ || c.std == kISO8601ColonTZ || c.std == kISO8601SecondsTZ ||
                   c.std == kISO8601ShortTZ || c.std == kISO8601ColonSecondsTZ;
        // The bare letter Z is accepted only by the Z forms; the others need a sign and digits.
        if (iso && !value.empty() && value[0] == 'Z') {
          value.remove_prefix(1);
          zone_utc = true;
          break;
        }
        // Minutes and seconds default to "00", so the short forms pass through the same digit
        // checks as the long ones. Each branch checks the length first, then cuts fixed positions:
        // in "+05:30" the colon is at 3 and the minutes start at 4.
        std::string_view sign, hh, mm = "00", ss = "00";
        if (c.std == kISO8601ColonTZ || c.std == kNumColonTZ) {
          if (value.size() < 6 || value[3] != ':') {
            ok = false;
            break;
          }
          sign = value.substr(0, 1), hh = value.substr(1, 2), mm = value.substr(4, 2);
          value.remove_prefix(6);
        } else if (c.std == kNumShortTZ || c.std == kISO8601ShortTZ) {
          if (value.size() < 3) {
            ok = false;
            break;
          }
          sign = value.substr(0, 1), hh = value.substr(1, 2);
          value.remove_prefix(3);
        } else if (c.std == kISO8601ColonSecondsTZ || c.std == kNumColonSecondsTZ) {
          if (value.size() < 9 || value[3] != ':' || value[6] != ':') {
            ok = false;
            break;
          }
          sign = value.substr(0, 1), hh = value.substr(1, 2), mm = value.substr(4, 2),
          ss = value.substr(7, 2);
          value.remove_prefix(9);
        } else if (c.std == kISO8601SecondsTZ || c.std == kNumSecondsTz) {
          if (value.size() < 7) {
            ok = false;
            break;
          }
          sign = value.substr(0, 1), hh = value.substr(1, 2), mm = value.substr(3, 2),
          ss = value.substr(5, 2);
          value.remove_prefix(7);
        } else {
          if (value.size() < 5) {
            ok = false;
            break;
          }
          sign = value.substr(0, 1), hh = value.substr(1, 2), mm = value.substr(3, 2);
          value.remove_prefix(5);
        }
        int h = 0, m = 0, s = 0;
        if (!getnum(hh, true, h) || !getnum(mm, true, m) || !getnum(ss, true, s)) {
          ok = false;
          break;
        }
        if (h > 24) return range("time zone offset hour");
        if (m > 60) return range("time zone offset minute");
        if (s > 60) return range("time zone offset second");
        // Seconds east of UTC: "-03:30" gives (3 * 60 + 30) * 60 = 12600, then negated.
        zone_offset = (h * 60 + m) * 60 + s;
        if (sign == "-") {
          zone_offset = -zone_offset;
        } else if (sign != "+") {
          ok = false;
          break;
        }
        have_zone = true;
        break;
      }
      case kTZ: {
        if (value.size() >= 3 && value.substr(0, 3) == "UTC") {
          zone_utc = true;
          value.remove_prefix(3);
          break;
        }
        // An upper-case abbreviation of 3 to 5 letters (GMT+h forms are not read).
        size_t n = 0;
        while (n < value.size() && value[n] >= 'A' && value[n] <= 'Z') n++;
        if (n < 3 || n > 5) {
          ok = false;
          break;
        }
        std::string abbrev(value.substr(0, n));
        value.remove_prefix(n);
        // tzname is filled in from the process's time zone by tzset, so the call must come before
        // the comparison.
        tzset();
        if ((tzname[0] && abbrev == tzname[0]) || (tzname[1] && abbrev == tzname[1])) {
          // The abbreviation just marks the value as local time; mktime at the end finds the
          // offset that applies on that date.
          zone_local_abbrev = true;
        } else {
          // An unknown abbreviation is read with a zero offset.
          zone_utc = true;
        }
        break;
      }
      case kFracSecond0: {
        // The separator and exactly as many digits as the layout has must be there: ".000" takes
        // four characters. Further digits stay in the value and must match what follows in the
        // layout.
        size_t ndigit = 1 + static_cast<size_t>(c.frac_digits);
        if (value.size() < ndigit) {
          ok = false;
          break;
        }
        if (!parse_nanos(value.substr(0, ndigit), nsec)) {
          ok = false;
          break;
        }
        value.remove_prefix(ndigit);
        break;
      }
      case kFracSecond9: {
        if (value.size() < 2 || (value[0] != '.' && value[0] != ',') || !is_digit_at(value, 1)) {
          break;  // the fraction is optional
        }
        // i counts the digits after the separator. Any number is accepted, whatever the layout's
        // count of nines, but those past the ninth do not affect the result.
        size_t i = 0;
        while (i + 1 < value.size() && is_digit_at(value, i + 1)) i++;
        if (!parse_nanos(value.substr(0, 1 + i), nsec)) {
          ok = false;
          break;
        }
        value.remove_prefix(1 + i);
        break;
      }
      case kNone:
        break;
    }
    if (!ok) return bad(c.element, hold);
  }

  // 3 PM becomes 15, 12 PM stays 12 and 12 AM becomes 0.
  if (pm_set && hour < 12) {
    hour += 12;
  } else if (am_set && hour == 12) {
    hour = 0;
  }

  // A year day is turned into a month and day through the table of a common year. In a leap year,
  // day 60 is February 29 and is set directly; later days move back by one, so day 61 of 2024
  // becomes 60, which is March 1.
  if (yday >= 0) {
    int d = 0, m = 0;
    if (is_leap(year)) {
      if (yday == 31 + 29) {
        m = 2;
        d = 29;
      } else if (yday > 31 + 29) {
        yday--;
      }
    }
    // After that shift 365 is the limit for both kinds of year: day 366 passes in a leap year and
    // fails in a common one.
    if (yday < 1 || yday > 365) return range("day-of-year");
    if (m == 0) {
      m = 1;
      int left = yday;
      // 2001 stands for any common year, as the leap day has already been taken out.
      while (left > days_in(m, 2001)) {
        left -= days_in(m, 2001);
        m++;
      }
      d = left;
    }
    // A month or day given next to the year day must agree with it; otherwise the value is
    // refused.
    if (month >= 0 && month != m) return range("day-of-year");
    month = m;
    if (day >= 0 && day != d) return range("day-of-year");
    day = d;
  } else {
    // A missing month or day counts as the first.
    if (month < 0) month = 1;
    if (day < 0) day = 1;
  }
  // The month is between 1 and 12 by now, as days_in requires. February 30 and day 0 end here.
  if (day < 1 || day > days_in(month, year)) return range("day");

  int64_t days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  int64_t secs = days * 86400 + hour * 3600 + min * 60 + sec;
  // Times are nanoseconds since the epoch: keep a day of margin for the zone offset.
  constexpr int64_t kLimit = INT64_MAX / kNanosPerSecond - 86400;
  if (secs > kLimit || secs < -kLimit) return range("year");

  // The order matters: an explicit UTC mark wins, then a numeric offset, and what remains is local
  // time. With `utc` set, a local abbreviation still leads to the local reading below.
  if (zone_utc || (utc && !have_zone && !zone_local_abbrev)) return FromUnix(secs, nsec);
  // Local time is UTC plus the offset, so the offset is subtracted: 12:00+02:00 is 10:00 UTC.
  if (have_zone) return FromUnix(secs - zone_offset, nsec);

  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  // -1 leaves it to mktime to decide whether daylight saving time applies at that date.
  tm.tm_isdst = -1;
  time_t t = mktime(&tm);
  return FromUnix(static_cast<int64_t>(t), nsec);
}

// The layout has no fraction, but Parse accepts one after the seconds, so output of RFC3339Nano
// reads back too. The flag has no effect, as this layout requires a zone.
Result<Time> ParseRFC3339(std::string_view value) {
  return Parse("2006-01-02T15:04:05Z07:00", value, true);
}

// Fills the buffer from its end, so units and digits are written last to first and w is the start
// of the text. The longest result, "-2562047h47m16.854775808s", has 25 characters and fits.
std::string DurationString(Duration d) {
  char buf[32];
  size_t w = sizeof buf;
  int64_t sd = d.count();
  uint64_t u = static_cast<uint64_t>(sd);
  bool neg = sd < 0;
  // Negating as unsigned also works for the lowest 64-bit value, whose magnitude has no signed
  // form.
  if (neg) u = 0 - u;

  // Writes `prec` digits as a fraction without trailing zeros and returns what is left above them:
  // 1,500,000,000 with 9 writes ".5" and returns 1. When all the digits are zero it writes no
  // point either.
  auto fmt_frac = [&](uint64_t v, int prec) {
    bool print = false;
    for (int i = 0; i < prec; i++) {
      uint64_t digit = v % 10;
      print = print || digit != 0;
      if (print) buf[--w] = static_cast<char>('0' + digit);
      v /= 10;
    }
    if (print) buf[--w] = '.';
    return v;
  };
  auto fmt_int = [&](uint64_t v) {
    if (v == 0) {
      buf[--w] = '0';
    } else {
      while (v > 0) {
        buf[--w] = static_cast<char>('0' + v % 10);
        v /= 10;
      }
    }
  };

  // Below one second a single smaller unit is used, with a fraction: 1,500,000 ns gives "1.5ms".
  if (u < 1'000'000'000ULL) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) {
      buf[--w] = '0';
      return std::string(buf + w, sizeof buf - w);
    } else if (u < 1000ULL) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1'000'000ULL) {
      prec = 3;
      // The two UTF-8 bytes of the micro sign, in reverse because the buffer fills backwards.
      buf[--w] = '\xB5';
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = fmt_frac(u, prec);
    fmt_int(u);
  } else {
    buf[--w] = 's';
    u = fmt_frac(u, 9);
    fmt_int(u % 60);
    u /= 60;
    // Once a larger unit is needed, the smaller ones are kept even at zero: 90 seconds give
    // "1m30s" and an hour gives "1h0m0s".
    if (u > 0) {
      buf[--w] = 'm';
      fmt_int(u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        fmt_int(u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

// Reads an optional sign and then a sum of numbers with units, such as "1h30m". The sign stands
// once at the front and applies to the whole sum.
Result<Duration> ParseDuration(std::string_view s) {
  const std::string orig(s);
  auto invalid = [&] { return Fail("time: invalid duration " + quoted(orig)); };
  // The magnitude may reach 2^63, because the lowest negative duration has it; a positive result
  // of that size is refused at the end.
  constexpr uint64_t kMax = 1ULL << 63;
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit, with or without a sign.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  while (!s.empty()) {
    uint64_t v = 0, f = 0;
    double scale = 1;
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    size_t pl = s.size();
    // Leading integer.
    size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) {
      // Checked before multiplying, so that v * 10 plus a digit cannot wrap in 64 bits.
      if (v > kMax / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kMax) return invalid();
    }
    s.remove_prefix(i);
    bool pre = pl != s.size();
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t fl = s.size();
      bool overflow = false;
      size_t k = 0;
      for (; k < s.size() && s[k] >= '0' && s[k] <= '9'; k++) {
        // Digits too many for 64 bits are still consumed but no longer counted; f and scale stop
        // together, so their ratio holds.
        if (overflow) continue;
        if (f > (kMax - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[k] - '0');
        if (y > kMax) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      s.remove_prefix(k);
      post = fl != s.size();
    }
    // A digit is needed on at least one side of the point: ".5s" and "1.s" pass, "." alone does
    // not.
    if (!pre && !post) return invalid();
    size_t u = 0;
    // The unit runs up to the next digit or point, so in "1h30m" it is "h". A space would become
    // part of the unit and make it unknown.
    for (; u < s.size(); u++) {
      char c = s[u];
      if (c == '.' || (c >= '0' && c <= '9')) break;
    }
    if (u == 0) return Fail("time: missing unit in duration " + quoted(orig));
    std::string_view unit_name = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t unit = 0;
    if (unit_name == "ns") {
      unit = 1;
    } else if (unit_name == "us" || unit_name == "\xC2\xB5s" || unit_name == "\xCE\xBCs") {
      // The micro sign and the Greek letter mu look alike but have different bytes; both are
      // accepted.
      unit = 1000;
    } else if (unit_name == "ms") {
      unit = 1'000'000;
    } else if (unit_name == "s") {
      unit = 1'000'000'000;
    } else if (unit_name == "m") {
      unit = 60ULL * 1'000'000'000;
    } else if (unit_name == "h") {
      unit = 3600ULL * 1'000'000'000;
    } else {
      return Fail("time: unknown unit " + quoted(unit_name) + " in duration " + quoted(orig));
    }
    if (v > kMax / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // Dividing the unit by scale gives the worth of the last digit: for "1.5h", f is 5 and scale
      // 10, so 1.8e12 ns are added to the 3.6e12 of the whole hour. Parts of a nanosecond are cut
      // off.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMax) return invalid();
    }
    d += v;
    if (d > kMax) return invalid();
  }
  // The unsigned negation lets a magnitude of exactly 2^63 become the lowest duration.
  if (neg) return Duration(static_cast<int64_t>(0 - d));
  if (d > kMax - 1) return invalid();
  return Duration(static_cast<int64_t>(d));
}

}  // namespace rookhollow::base::timefmt
