// Environment variables (and the time zone) changed for a test's scope, put back after it.
#pragma once

#include <time.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace rookhollow::testing {

// Every variable Set or Unset gets back, at the end of the scope, the value it had before the
// first change (none when it was unset).
class ScopedEnv {
 public:
  ScopedEnv() = default;
  // One variable: set to `value`, or unset when it is null.
  ScopedEnv(const char* name, const char* value) {
    if (value) {
      Set(name, value);
    } else {
      Unset(name);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }
  void Set(const std::string& name, const std::string& value) {
    save(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void Unset(const std::string& name) {
    save(name);
    ::unsetenv(name.c_str());
  }

 private:
  void save(const std::string& name) {
    for (const auto& s : saved_) {
      if (s.first == name) return;
    }
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The time zone TZ names, for the scope.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    env_.emplace("TZ", tz);
    tzset();
  }
  ~ScopedTZ() {
    env_.reset();
    tzset();
  }
  ScopedTZ(const ScopedTZ&) = delete;
  ScopedTZ& operator=(const ScopedTZ&) = delete;

 private:
  std::optional<ScopedEnv> env_;
};

}  // namespace rookhollow::testing
