// Time stamps by layout, RFC 3339, and duration texts such as "4m12s".
#pragma once

#include <chrono>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace rookhollow::base::timefmt {

using Clock = std::chrono::system_clock;
using Time = std::chrono::time_point<Clock, std::chrono::nanoseconds>;
using Duration = std::chrono::nanoseconds;

Time Now();
// Whole seconds / nanoseconds since the Unix epoch.
int64_t Unix(Time t);
Time FromUnix(int64_t seconds, int64_t nanos = 0);

// A time read from a file with seconds since 1970 (a fraction allowed): none when it is not a
// finite number or lies outside the range of Time (years 1678 to 2262).
std::optional<Time> FromUnixSeconds(double seconds);
// now minus then, or none when the difference does not fit a Duration (a damaged stored time).
std::optional<Duration> Since(Time then, Time now);
// How far ahead of now a stored time may lie and still be believed: processes of one machine
// share its clock, so only a clock set back puts a stored time further ahead.
inline constexpr Duration kAheadTolerance = std::chrono::minutes(1);
// The age of a stored time when it can be believed: none when it is out of range or more than
// kAheadTolerance in the future; a time slightly ahead reads as age 0.
std::optional<Duration> AgeOf(Time then, Time now);

// Nothing is expired by its age while one of its times (its own recorded time, its file times)
// says it is younger than this: a clock stepped forward must not make what was just kept look
// old.
inline constexpr Duration kMinExpiryAge = std::chrono::hours(24);
// The youngest age, measured from `now`, among `times`; the zero time (a time that could not be
// read) is passed over, and a time ahead of now gives a negative age. None when no time is left.
std::optional<Duration> YoungestAge(Time now, std::initializer_list<Time> times);
// Whether an item may go by an age limit: `age` (of its main time) is above `limit`, and the
// youngest of all its times is at least kMinExpiryAge old.
bool ExpiredByAge(Duration age, Duration limit, std::optional<Duration> youngest);

// Formats with a layout written as the reference time Mon Jan 2 15:04:05 MST 2006
// ("2006-01-02T15:04:05Z07:00", "20060102-150405", "2006-01-02 15:04:05",
// ".000" / ".999999999" fractions, "Jan", "Mon", "MST", "-0700", "Z07:00"). Local time (the TZ of
// the process) unless utc.
std::string Format(Time t, std::string_view layout, bool utc = false);

// RFC 3339 in local time, "Z" when the offset is zero, no fraction.
std::string RFC3339(Time t, bool utc = false);
// RFC 3339 with nanoseconds, trailing zeros of the fraction dropped.
std::string RFC3339Nano(Time t, bool utc = false);

// Strict parse of `value` with a layout as Format's. Without a zone in the layout the value is read
// as local time (or UTC when utc). A value that does not fit the layout exactly, or names a date
// that does not exist (Feb 31), is an error.
Result<Time> Parse(std::string_view layout, std::string_view value, bool utc = false);
// RFC 3339 with optional fraction ("Z" or offset).
Result<Time> ParseRFC3339(std::string_view value);

// Hours, minutes and seconds with the units written, or one unit below a second: "4m12s",
// "1h0m0s", "1.5s", "150ms", "0s".
std::string DurationString(Duration d);
// The reverse of DurationString: signed decimal numbers with units, "ns" to "h" ("1h30m", "90s",
// "1.5h", "300ms").
Result<Duration> ParseDuration(std::string_view s);

// The offset from UTC of local time at t, in seconds.
int LocalOffsetSeconds(Time t);

}  // namespace rookhollow::base::timefmt
