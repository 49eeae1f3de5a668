// Indicator versions dated today, which the vetting and the loader take as plausible.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <string>

namespace rookhollow::testing {

// Today's date (UTC) as an indicator version with the given serial ("2026.12.17.900"): newer than
// the built-in file's when the serial is higher than any it carries, and never dated ahead.
inline std::string TodayVersion(int serial) {
  const std::chrono::year_month_day today{
      std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now())};
  return fmt::format("{}.{}.{}.{}", static_cast<int>(today.year()),
                     static_cast<unsigned>(today.month()), static_cast<unsigned>(today.day()),
                     serial);
}

}  // namespace rookhollow::testing
