/*
 * Checks the conversions between clock times, durations and text. Layouts are written as the
 * reference time 2006-01-02 15:04:05 would look, and each part of it stands for a field. Most
 * checks share two fixed instants, so nothing depends on the real clock. Passing true as the last
 * argument asks for UTC; without it the local zone applies, which the tests choose through
 * ScopedTZ.
 */
#include "base/timefmt.h"
#include "support/scoped_env.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

namespace tf = rookhollow::base::timefmt;
using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

namespace {

using ::rookhollow::testing::ScopedTZ;

// 2024-01-15T10:20:30.123456789Z
const tf::Time kWinter = tf::FromUnix(1705314030, 123456789);
// 2024-07-15T10:20:30Z
const tf::Time kSummer = tf::FromUnix(1721038830);

}  // namespace

TEST(TimeFmt, RFC3339Zones) {
  {
    ScopedTZ tz("UTC");
    // The instant carries 123456789 nanoseconds, but this form writes whole seconds. A zero offset
    // is written as Z, in London's winter too.
    EXPECT_EQ(tf::RFC3339(kWinter), "2024-01-15T10:20:30Z");
    EXPECT_EQ(tf::LocalOffsetSeconds(kWinter), 0);
  }
  {
    ScopedTZ tz("Asia/Kolkata");
    EXPECT_EQ(tf::RFC3339(kWinter), "2024-01-15T15:50:30+05:30");
    EXPECT_EQ(tf::RFC3339(kWinter, true), "2024-01-15T10:20:30Z");
    // Five and a half hours east: 5.5 * 3600 = 19800. Zones west of Greenwich count as negative.
    EXPECT_EQ(tf::LocalOffsetSeconds(kWinter), 19800);
  }
  {
    ScopedTZ tz("Europe/London");
    EXPECT_EQ(tf::RFC3339(kWinter), "2024-01-15T10:20:30Z");
    EXPECT_EQ(tf::RFC3339(kSummer), "2024-07-15T11:20:30+01:00");
  }
  {
    ScopedTZ tz("America/New_York");
    EXPECT_EQ(tf::RFC3339(kWinter), "2024-01-15T05:20:30-05:00");
  }
}

// A zone a day or more off UTC is no zone: times are written in UTC, never as "-24:00".
TEST(TimeFmt, InvalidZoneOffsetWritesUTC) {
  // POSIX zone strings count hours westward, so UTC+99 lies behind UTC and UTC-99 ahead of it.
  // XYZ+24 sits exactly on the limit of one day, which is already refused.
  for (const char* zone : {"UTC+99", "UTC-99", "XYZ+24"}) {
    ScopedTZ tz(zone);
    EXPECT_EQ(tf::RFC3339(kSummer), "2024-07-15T10:20:30Z") << zone;
    EXPECT_EQ(tf::Format(kSummer, "2006-01-02 15:04:05 -0700"), "2024-07-15 10:20:30 +0000")
        << zone;
  }
}

// Stored times that are damaged or ahead of the clock never overflow and are never believed.
TEST(TimeFmt, StoredTimesOutOfRangeOrAhead) {
  const tf::Time now = tf::FromUnix(1800000000);
  EXPECT_EQ(tf::FromUnixSeconds(1800000000.5), tf::FromUnix(1800000000, 500000000));
  // The clock counts nanoseconds in 64 bits, which end near 9.22e18, so 9.3e9 seconds is just too
  // many. NaN needs its own case because every ordered comparison with it is false, and a plain
  // range check may let it through.
  for (double bad : {1e300, -1e300, 9.3e9, std::nan("")}) {
    EXPECT_FALSE(tf::FromUnixSeconds(bad)) << bad;
  }
  EXPECT_FALSE(tf::Since(tf::FromUnix(INT64_MIN), now));  // saturated: year 1
  EXPECT_EQ(tf::Since(now - std::chrono::hours(1), now), std::chrono::hours(1));
  // A time up to 60 seconds ahead is taken as clock skew and has age zero; at 61 seconds there is
  // no age at all.
  EXPECT_EQ(tf::AgeOf(now + std::chrono::seconds(60), now), tf::Duration::zero());
  EXPECT_FALSE(tf::AgeOf(now + std::chrono::seconds(61), now));
  EXPECT_FALSE(tf::AgeOf(tf::FromUnix(INT64_MIN), now));
}

TEST(TimeFmt, RFC3339NanoTrimsZeros) {
  EXPECT_EQ(tf::RFC3339Nano(kWinter, true), "2024-01-15T10:20:30.123456789Z");
  // Trailing zeros go, and the point goes with them when the fraction is zero.
  EXPECT_EQ(tf::RFC3339Nano(tf::FromUnix(1705314030, 120000000), true), "2024-01-15T10:20:30.12Z");
  EXPECT_EQ(tf::RFC3339Nano(tf::FromUnix(1705314030), true), "2024-01-15T10:20:30Z");
}

TEST(TimeFmt, FormatLayouts) {
  // Fractions are cut, not rounded: .123456789 under six nines gives 123456, where rounding would
  // give 123457. In a layout _2 pads the day with a space, and 002 is the day of the year.
  struct Case {
    const char* layout;
    const char* want;
  } cases[] = {
      {"20060102-150405", "20240115-102030"},
      {"2006-01-02 15:04:05", "2024-01-15 10:20:30"},
      {"2006-01-02 15:04:05.000", "2024-01-15 10:20:30.123"},
      {"15:04:05,999999", "10:20:30,123456"},
      {"Mon Jan _2 15:04:05 MST 2006", "Mon Jan 15 10:20:30 UTC 2024"},
      {"Monday, January 2, 06 3:04PM", "Monday, January 15, 24 10:20AM"},
      {"03:04:05 pm -0700 Z07:00 -07", "10:20:30 am +0000 Z +00"},
      {"day 002", "day 015"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tf::Format(kWinter, c.layout, true), c.want) << c.layout;
  }
  // This instant is midnight on 1 January 2024; a one-digit day is needed to show the padding,
  // which the 15th above can't.
  EXPECT_EQ(tf::Format(tf::FromUnix(1704067200), "Jan _2", true), "Jan  1");
  // The h after 15 is no layout element and is copied as it stands.
  EXPECT_EQ(tf::Format(tf::FromUnix(1704067200 + 13 * 3600), "3PM 15h", true), "1PM 13h");
  ScopedTZ tz("Asia/Kolkata");
  EXPECT_EQ(tf::Format(kWinter, "15:04 MST -0700 -07:00:00"), "15:50 IST +0530 +05:30:00");
}

TEST(TimeFmt, FormatBeforeEpoch) {
  // One nanosecond before the epoch is still 1969, not 1970.
  EXPECT_EQ(tf::RFC3339Nano(tf::FromUnix(0, -1), true), "1969-12-31T23:59:59.999999999Z");
}

TEST(TimeFmt, ParseStrict) {
  // The same layout serves both directions: this text is what Format gives for the winter instant
  // in UTC.
  auto t = tf::Parse("20060102-150405", "20240115-102030", true);
  ASSERT_TRUE(t.has_value()) << t.error().message;
  EXPECT_EQ(tf::Unix(*t), 1705314030);

  const char* bad[] = {
      "20200231-000000",   // Feb 31
      "20230229-000000",   // not a leap year
      "20240115-102030x",  // extra text
      "2024011-102030",    // too short
      "20241315-102030",   // month 13
      "20240115-242030",   // hour 24
      "20240115-106030",   // minute 60
      "2024o115-102030",   // letter
      "",
  };
  for (const char* v : bad) {
    EXPECT_FALSE(tf::Parse("20060102-150405", v, true).has_value()) << v;
  }
  // The counterpart of 20230229 above: the day is judged against the month and the year together.
  EXPECT_TRUE(tf::Parse("20060102-150405", "20240229-000000", true).has_value());
  // Years outside what the clock holds are an error, not an overflow.
  EXPECT_FALSE(tf::ParseRFC3339("9999-12-31T23:59:59Z").has_value());
  // Signed 64-bit nanoseconds reach about 292 years to either side of 1970, so both year 1 and
  // year 9999 lie outside.
  EXPECT_FALSE(tf::ParseRFC3339("0001-01-01T00:00:00Z").has_value());
  // FromUnix has no way to report an error, so it stops at the largest time instead of wrapping.
  EXPECT_EQ(tf::FromUnix(INT64_MAX / 2), tf::Time(tf::Duration(INT64_MAX)));
  auto e = tf::Parse("20060102-150405", "20200231-000000", true);
  ASSERT_FALSE(e.has_value());
  // The whole message is compared, so changing its wording breaks this test.
  EXPECT_EQ(e.error().message, "parsing time \"20200231-000000\": day out of range");
}

TEST(TimeFmt, ParseLocalAndZones) {
  {
    ScopedTZ tz("Asia/Kolkata");
    // With neither an offset in the text nor the UTC flag, the local zone decides: 15:50:30 less
    // 5:30 is 10:20:30 UTC.
    auto t = tf::Parse("2006-01-02 15:04:05", "2024-01-15 15:50:30");
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(tf::Unix(*t), 1705314030);
    // An explicit offset wins over the local zone.
    auto z = tf::Parse("2006-01-02T15:04:05Z07:00", "2024-01-15T10:20:30Z");
    ASSERT_TRUE(z.has_value());
    EXPECT_EQ(tf::Unix(*z), 1705314030);
  }
  // The offset in the text fixes the instant, so no zone has to be set here.
  auto off = tf::ParseRFC3339("2024-01-15T15:50:30+05:30");
  ASSERT_TRUE(off.has_value());
  EXPECT_EQ(tf::Unix(*off), 1705314030);
  auto frac = tf::ParseRFC3339("2024-01-15T10:20:30.123456789Z");
  ASSERT_TRUE(frac.has_value());
  EXPECT_EQ(*frac, kWinter);
  auto neg = tf::ParseRFC3339("2024-01-15T05:20:30-05:00");
  ASSERT_TRUE(neg.has_value());
  EXPECT_EQ(tf::Unix(*neg), 1705314030);
  // The T, the zone and the colon inside the offset are all mandatory; each of these three lacks
  // one of them.
  EXPECT_FALSE(tf::ParseRFC3339("2024-01-15 10:20:30Z").has_value());
  EXPECT_FALSE(tf::ParseRFC3339("2024-01-15T10:20:30").has_value());
  EXPECT_FALSE(tf::ParseRFC3339("2024-01-15T10:20:30+0530").has_value());
}

TEST(TimeFmt, ParseFractionsAndNames) {
  auto a = tf::Parse("2006-01-02 15:04:05.000", "2024-01-15 10:20:30.123", true);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(*a, tf::FromUnix(1705314030, 123000000));
  // Zeros in a layout fix the number of digits, so two digits don't satisfy .000.
  EXPECT_FALSE(tf::Parse("2006-01-02 15:04:05.000", "2024-01-15 10:20:30.12", true).has_value());
  // Month names match in any case. On the 12-hour clock PM adds twelve to 1, while 12 AM below has
  // to become hour 0.
  auto b = tf::Parse("Jan 2 2006 3:04PM", "jan 15 2024 1:05PM", true);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(tf::Format(*b, "2006-01-02 15:04", true), "2024-01-15 13:05");
  auto c = tf::Parse("Jan 2 2006 3:04PM", "Jan 15 2024 12:05AM", true);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(tf::Format(*c, "15:04", true), "00:05");
}

TEST(TimeFmt, DurationString) {
  // Writing starts at the largest unit that isn't zero and then keeps the smaller ones, hence
  // 1h0m0s. Under a second a smaller unit is chosen instead of 0.15s. INT64_MIN has no positive
  // counterpart in 64 bits, so it can't simply be negated before printing.
  struct Case {
    tf::Duration d;
    const char* want;
  } cases[] = {
      {seconds(252), "4m12s"},         {seconds(3600), "1h0m0s"},
      {milliseconds(1500), "1.5s"},    {nanoseconds(0), "0s"},
      {milliseconds(1), "1ms"},        {microseconds(1500), "1.5ms"},
      {microseconds(1), "1\xC2\xB5s"}, {nanoseconds(999), "999ns"},
      {milliseconds(150), "150ms"},    {hours(26) + minutes(3) + milliseconds(4), "26h3m0.004s"},
      {-seconds(90), "-1m30s"},        {nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(tf::DurationString(c.d), c.want);
}

TEST(TimeFmt, ParseDuration) {
  struct Case {
    const char* in;
    tf::Duration want;
  } cases[] = {
      {"1h30m", minutes(90)},
      {"90s", seconds(90)},
      {"1.5h", minutes(90)},
      {"300ms", milliseconds(300)},
      {"0", nanoseconds(0)},
      {"-1.5s", -milliseconds(1500)},
      {"+5m", minutes(5)},
      {"1h2m3s4ms5us6ns",
       hours(1) + minutes(2) + seconds(3) + milliseconds(4) + microseconds(5) + nanoseconds(6)},
      {".5s", milliseconds(500)},
      {"2\xC2\xB5s", microseconds(2)},
      {"4m12s", seconds(252)},
  };
  for (const auto& c : cases) {
    auto r = tf::ParseDuration(c.in);
    ASSERT_TRUE(r.has_value()) << c.in;
    EXPECT_EQ(*r, c.want) << c.in;
  }
  // Only 0 may go without a unit. Digits may be missing on one side of the point, as in .5s, but
  // not on both. 3000000h is about 1.08e19 nanoseconds, more than 64 bits hold.
  for (const char* bad : {"", "s", "1", "1x", ".s", "-", "3000000h", "1.h.", "1hh"}) {
    EXPECT_FALSE(tf::ParseDuration(bad).has_value()) << bad;
  }
  // The message quotes the whole input, and for an unknown unit also the unit itself.
  EXPECT_EQ(tf::ParseDuration("5").error().message, "time: missing unit in duration \"5\"");
  EXPECT_EQ(tf::ParseDuration("5d").error().message, "time: unknown unit \"d\" in duration \"5d\"");
}
