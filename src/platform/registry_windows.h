// The current user's part of the Windows registry (HKEY_CURRENT_USER): string values read,
// written and listed, for the Run key, the user Path and the smoke test's own key.
#pragma once

#include <windows.h>

#include <map>
#include <optional>
#include <string>

#include "base/error.h"

namespace rookhollow::platform::registry {

// A string value: its text as stored (REG_EXPAND_SZ is not expanded) and whether its type is
// REG_EXPAND_SZ rather than REG_SZ.
struct String {
  std::string text;
  bool expand = false;
};

// An open key under HKEY_CURRENT_USER, closed when destroyed.
class Key {
 public:
  // Opens subkey for reading values, or for reading and setting them; `create` makes a
  // missing key (with its parents) when writing.
  static base::Result<Key> Open(const std::string& subkey, bool write, bool create = false);
  Key(Key&& o) noexcept : key_(o.key_) { o.key_ = nullptr; }
  Key& operator=(Key&&) = delete;
  Key(const Key&) = delete;
  ~Key();

  // Empty when the value is missing; an error when it cannot be read or has another type.
  base::Result<std::optional<String>> Get(const std::string& name) const;
  base::Status Set(const std::string& name, const String& value) const;
  base::Status Delete(const std::string& name) const;
  // Every value of a string type, by name; values of other types are passed over.
  std::map<std::string, std::string> Strings() const;

 private:
  explicit Key(HKEY key) : key_(key) {}
  HKEY key_ = nullptr;
};

// Removes subkey with everything below it; a missing key is no error.
base::Status DeleteTree(const std::string& subkey);

}  // namespace rookhollow::platform::registry
