// A temp data directory with journal files made by hand: plain and gzip archives, markers and
// junk lines.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/gzip.h"
#include "base/json.h"
#include "base/rotate.h"
#include "base/timefmt.h"
#include "journal/journal.h"
#include "support/scoped_env.h"

namespace rookhollow::journal::testing {

namespace fs = base::fs;
namespace json = base::json;
namespace timefmt = base::timefmt;

using Days = std::chrono::duration<int64_t, std::ratio<86400>>;

// One valid journal line of `kind`; `extra` adds or replaces keys.
inline std::string EventLine(const std::string& kind,
                             const std::string& ts = "2026-03-07T14:05:09Z",
                             const json::Json& extra = json::Json::object()) {
  json::Json o = json::Json::object();
  o["ts"] = ts;
  o["kind"] = kind;
  for (const auto& [k, v] : extra.items()) o[k] = v;
  return json::Dump(o);
}

// `n` valid lines of kind "finding" with titles "<prefix>0", "<prefix>1", ...
inline std::vector<std::string> Events(int n, const std::string& prefix = "e") {
  std::vector<std::string> out;
  for (int i = 0; i < n; i++) {
    out.push_back(
        EventLine("finding", "2026-03-07T14:05:09Z", {{"title", prefix + std::to_string(i)}}));
  }
  return out;
}

inline std::string Joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

using ::rookhollow::testing::ScopedTZ;

class DataDir : public ::testing::Test {
 protected:
  const std::string& Dir() const { return tmp_.path(); }
  std::string P(const std::string& name) const { return Dir() + "/" + name; }

  // "journal-<stamp of t>.jsonl", with ".gz" when gz.
  static std::string ArchiveAt(timefmt::Time t, bool gz = true) {
    return "journal-" + base::rotate::Stamp(t) + (gz ? ".jsonl.gz" : ".jsonl");
  }

  // Writes `text` to `name`, compressed when the name ends in ".gz". Returns the path.
  std::string Put(const std::string& name, const std::string& text) const {
    std::string data = text;
    if (name.ends_with(".gz")) data = *base::gzip::Compress(text);
    EXPECT_TRUE(fs::WriteFile(P(name), data).has_value()) << name;
    return P(name);
  }
  std::string Put(const std::string& name, const std::vector<std::string>& lines) const {
    return Put(name, Joined(lines));
  }

  // Every name in the folder with its content.
  std::map<std::string, std::string> Snapshot() const {
    std::map<std::string, std::string> out;
    const auto entries = fs::ReadDir(Dir());
    for (const auto& e : *entries) {
      auto data = fs::ReadFile(P(e.name));
      out[e.name] = data ? *data : "<unreadable>";
    }
    return out;
  }

  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    const auto entries = fs::ReadDir(Dir());
    for (const auto& e : *entries) out.push_back(e.name);
    return out;
  }

  ScopedTZ tz_{"UTC"};
  fs::TempDir tmp_;
};

// Titles of the events, in order.
inline std::vector<std::string> Titles(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.Title);
  return out;
}

}  // namespace rookhollow::journal::testing
