/*
 * Reads, writes, lists and deletes string values under HKEY_CURRENT_USER through the
 * wide-character registry API, converting names and text at that boundary. A Key comes from Open
 * and owns its handle until destroyed; the access rights are fixed there, so Set and Delete need a
 * key opened for writing. Failed calls become errors naming the action and the system's message,
 * except in Strings, which returns whatever it could read.
 */
#include "platform/registry_windows.h"

#include <vector>

#include "base/wide_windows.h"

namespace rookhollow::platform::registry {
namespace {

using base::win::Narrow;
using base::win::Widen;

std::unexpected<base::Error> fail(std::string_view what, LONG status) {
  return base::Fail(std::string(what) + ": " + base::win::ErrorText(static_cast<DWORD>(status)));
}

// The text of a string value's data: without the terminating NULs, which may be missing.
std::string text_of(const std::vector<BYTE>& data, DWORD size) {
  const auto* w = reinterpret_cast<const wchar_t*>(data.data());
  // The size is in bytes; division drops an odd last byte, so 7 bytes give 3 characters.
  size_t n = size / sizeof(wchar_t);
  while (n > 0 && w[n - 1] == L'\0') --n;
  return Narrow(std::wstring_view(w, n));
}

}  // namespace

base::Result<Key> Key::Open(const std::string& subkey, bool write, bool create) {
  HKEY key = nullptr;
  REGSAM access = KEY_QUERY_VALUE | (write ? KEY_SET_VALUE : 0);
  std::wstring w = Widen(subkey);
  // `create` without `write` has no effect: a missing key is then an error. With both set, an
  // existing key is simply opened.
  LONG s = create && write ? RegCreateKeyExW(HKEY_CURRENT_USER, w.c_str(), 0, nullptr, 0, access,
                                             nullptr, &key, nullptr)
                           : RegOpenKeyExW(HKEY_CURRENT_USER, w.c_str(), 0, access, &key);
  if (s != ERROR_SUCCESS) return fail("open HKCU\\" + subkey, s);
  return Key(key);
}

Key::~Key() {
  // A moved-from Key holds null, so each handle is closed once.
  if (key_) RegCloseKey(key_);
}

base::Result<std::optional<String>> Key::Get(const std::string& name) const {
  std::wstring w = Widen(name);
  // The size is asked first and the data read second, and another process may change the value in
  // between. A value that outgrew the buffer starts the round again, four times at most.
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD type = 0, size = 0;
    LONG s = RegQueryValueExW(key_, w.c_str(), nullptr, &type, nullptr, &size);
    if (s == ERROR_FILE_NOT_FOUND) return std::nullopt;
    if (s != ERROR_SUCCESS) return fail("read " + name, s);
    if (type != REG_SZ && type != REG_EXPAND_SZ) {
      return base::Fail("read " + name + ": the value is not a string");
    }
    // The spare character keeps the buffer non-empty for a value of size 0; with a null data
    // pointer the call would only report the size.
    std::vector<BYTE> data(size + sizeof(wchar_t));
    DWORD got = size;
    s = RegQueryValueExW(key_, w.c_str(), nullptr, &type, data.data(), &got);
    if (s == ERROR_MORE_DATA) continue;  // it grew meanwhile
    if (s == ERROR_FILE_NOT_FOUND) return std::nullopt;
    if (s != ERROR_SUCCESS) return fail("read " + name, s);
    // Uses the length from the second call, since the value may have shrunk since the first.
    return String{text_of(data, got), type == REG_EXPAND_SZ};
  }
  return base::Fail("read " + name + ": the value keeps changing");
}

base::Status Key::Set(const std::string& name, const String& value) const {
  std::wstring text = Widen(value.text);
  // The length is in bytes and includes the terminating NUL: "ab" is stored as (2 + 1) * 2 = 6
  // bytes.
  LONG s = RegSetValueExW(key_, Widen(name).c_str(), 0, value.expand ? REG_EXPAND_SZ : REG_SZ,
                          reinterpret_cast<const BYTE*>(text.c_str()),
                          static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
  if (s != ERROR_SUCCESS) return fail("write " + name, s);
  return {};
}

base::Status Key::Delete(const std::string& name) const {
  LONG s = RegDeleteValueW(key_, Widen(name).c_str());
  // Deleting a value that is already gone counts as success, so the call can be repeated.
  if (s != ERROR_SUCCESS && s != ERROR_FILE_NOT_FOUND) return fail("delete " + name, s);
  return {};
}

std::map<std::string, std::string> Key::Strings() const {
  std::map<std::string, std::string> out;
  DWORD max_name = 0, max_data = 0;
  if (RegQueryInfoKeyW(key_, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                       &max_name, &max_data, nullptr, nullptr) != ERROR_SUCCESS) {
    return out;
  }
  // The reported longest name leaves out the terminating NUL, hence the extra character.
  std::vector<wchar_t> name(max_name + 1);
  std::vector<BYTE> data(max_data + sizeof(wchar_t));
  for (DWORD i = 0;; ++i) {
    // Both lengths are reset for each value, because the call overwrites them with the sizes it
    // returned.
    DWORD name_len = static_cast<DWORD>(name.size());
    DWORD data_len = static_cast<DWORD>(data.size() - sizeof(wchar_t));
    DWORD type = 0;
    LONG s = RegEnumValueW(key_, i, name.data(), &name_len, nullptr, &type, data.data(), &data_len);
    if (s == ERROR_NO_MORE_ITEMS) break;
    if (s != ERROR_SUCCESS) continue;  // a value that grew meanwhile: passed over
    if (type != REG_SZ && type != REG_EXPAND_SZ) continue;
    // The REG_SZ or REG_EXPAND_SZ distinction is lost here; a caller that writes a value back
    // needs Get to keep its type.
    out[Narrow(std::wstring_view(name.data(), name_len))] = text_of(data, data_len);
  }
  return out;
}

base::Status DeleteTree(const std::string& subkey) {
  LONG s = RegDeleteTreeW(HKEY_CURRENT_USER, Widen(subkey).c_str());
  if (s != ERROR_SUCCESS && s != ERROR_FILE_NOT_FOUND) return fail("delete HKCU\\" + subkey, s);
  return {};
}

}  // namespace rookhollow::platform::registry
