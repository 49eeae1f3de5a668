// The current user's Run key of the Windows registry, behind a small interface so the host
// checks can be given other values (tests use the in-memory reader).
#pragma once

#include <map>
#include <string>
#include <utility>

namespace rookhollow::scan {

// Value name to value data of HKCU\Software\Microsoft\Windows\CurrentVersion\Run: only values
// of a string type (plain or expandable, the stored text unexpanded). Empty when the key cannot
// be opened.
class RunKeyReader {
 public:
  virtual ~RunKeyReader() = default;
  virtual std::map<std::string, std::string> Values() const = 0;
};

// The registry of this host; on other systems than Windows it has no values.
const RunKeyReader& HostRunKeys();

// A fixed set of values.
class MapRunKeys final : public RunKeyReader {
 public:
  explicit MapRunKeys(std::map<std::string, std::string> values) : values_(std::move(values)) {}
  std::map<std::string, std::string> Values() const override { return values_; }

 private:
  std::map<std::string, std::string> values_;
};

}  // namespace rookhollow::scan
