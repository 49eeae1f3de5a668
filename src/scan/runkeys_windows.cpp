// The Run-key reader of this host: the registry on Windows, nothing elsewhere.
#include "scan/runkeys.h"

#ifdef _WIN32
#include <windows.h>

#include <vector>
#endif

namespace rookhollow::scan {
namespace {

#ifdef _WIN32

std::string utf8(const wchar_t* s, size_t n) {
  if (n == 0) return {};
  int len = WideCharToMultiByte(CP_UTF8, 0, s, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
  if (len <= 0) return {};
  std::string out(static_cast<size_t>(len), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s, static_cast<int>(n), out.data(), len, nullptr, nullptr);
  return out;
}

class RegistryRunKeys final : public RunKeyReader {
 public:
  std::map<std::string, std::string> Values() const override {
    std::map<std::string, std::string> out;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run", 0,
                      KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
      return out;
    }
    DWORD max_name = 0, max_data = 0;
    if (RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                         &max_name, &max_data, nullptr, nullptr) != ERROR_SUCCESS) {
      RegCloseKey(key);
      return out;
    }
    std::vector<wchar_t> name(max_name + 1);
    std::vector<BYTE> data(max_data + sizeof(wchar_t));
    for (DWORD i = 0;; ++i) {
      DWORD name_len = static_cast<DWORD>(name.size());
      DWORD data_len = static_cast<DWORD>(data.size() - sizeof(wchar_t));
      DWORD type = 0;
      LONG rc =
          RegEnumValueW(key, i, name.data(), &name_len, nullptr, &type, data.data(), &data_len);
      if (rc == ERROR_NO_MORE_ITEMS) break;
      if (rc != ERROR_SUCCESS) continue;  // a value that grew meanwhile: passed over
      if (type != REG_SZ && type != REG_EXPAND_SZ) continue;
      size_t chars = data_len / sizeof(wchar_t);
      const auto* text = reinterpret_cast<const wchar_t*>(data.data());
      while (chars > 0 && text[chars - 1] == L'\0') --chars;
      out[utf8(name.data(), name_len)] = utf8(text, chars);
    }
    RegCloseKey(key);
    return out;
  }
};

#else

class RegistryRunKeys final : public RunKeyReader {
 public:
  std::map<std::string, std::string> Values() const override { return {}; }
};

#endif

}  // namespace

const RunKeyReader& HostRunKeys() {
  static const RegistryRunKeys reader;
  return reader;
}

}  // namespace rookhollow::scan
