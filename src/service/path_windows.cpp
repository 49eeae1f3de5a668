// The current user's Path value in the Windows registry. Built for Windows only; elsewhere the
// store refuses every call.
#include "service/service.h"

#ifdef _WIN32
#include <windows.h>

#include <string>
#endif

namespace rookhollow::service {
namespace {

#ifdef _WIN32

std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view s) {
  if (s.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr,
                              nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr,
                      nullptr);
  return out;
}

std::string win_error(LONG code) {
  wchar_t* buf = nullptr;
  FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text = buf ? narrow(buf) : "error " + std::to_string(code);
  if (buf) LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// HKEY_CURRENT_USER\Environment, opened to query and set values; closed on every way out.
class EnvKey {
 public:
  EnvKey() {
    status_ =
        RegOpenKeyExW(HKEY_CURRENT_USER, L"Environment", 0, KEY_QUERY_VALUE | KEY_SET_VALUE, &key_);
  }
  ~EnvKey() {
    if (status_ == ERROR_SUCCESS) RegCloseKey(key_);
  }
  EnvKey(const EnvKey&) = delete;
  EnvKey& operator=(const EnvKey&) = delete;
  LONG status() const { return status_; }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
  LONG status_ = ERROR_INVALID_HANDLE;
};

void broadcast_env_change() {
  wchar_t dir[MAX_PATH];
  UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return;
  std::wstring path = std::wstring(dir, n) + L"\\user32.dll";
  HMODULE user32 = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!user32) return;
  using SendFn = LRESULT(WINAPI*)(HWND, UINT, WPARAM, LPARAM, UINT, UINT, PDWORD_PTR);
  auto send = reinterpret_cast<SendFn>(GetProcAddress(user32, "SendMessageTimeoutW"));
  if (send) {
    DWORD_PTR result = 0;
    send(HWND_BROADCAST, WM_SETTINGCHANGE, 0, reinterpret_cast<LPARAM>(L"Environment"),
         SMTO_ABORTIFHUNG, 5000, &result);
  }
  FreeLibrary(user32);
}

class RegistryStore : public UserPathStore {
 public:
  base::Result<UserPathValue> Read() override {
    EnvKey key;
    if (key.status() != ERROR_SUCCESS) return base::Fail(win_error(key.status()));
    DWORD type = 0;
    DWORD size = 0;
    LONG s = RegQueryValueExW(key.get(), L"Path", nullptr, &type, nullptr, &size);
    if (s == ERROR_FILE_NOT_FOUND) return UserPathValue{"", true};
    if (s != ERROR_SUCCESS) return base::Fail(win_error(s));
    if (type != REG_SZ && type != REG_EXPAND_SZ) {
      return base::Fail("the user Path value is not a string");
    }
    std::wstring buf(size / sizeof(wchar_t) + 1, L'\0');
    DWORD got = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
    s = RegQueryValueExW(key.get(), L"Path", nullptr, &type, reinterpret_cast<BYTE*>(buf.data()),
                         &got);
    if (s != ERROR_SUCCESS) return base::Fail(win_error(s));
    buf.resize(got / sizeof(wchar_t));
    while (!buf.empty() && buf.back() == L'\0') buf.pop_back();
    return UserPathValue{narrow(buf), type != REG_SZ};
  }

  base::Status Write(const UserPathValue& v) override {
    EnvKey key;
    if (key.status() != ERROR_SUCCESS) return base::Fail(win_error(key.status()));
    std::wstring w = widen(v.Value);
    LONG s = RegSetValueExW(key.get(), L"Path", 0, v.Expand ? REG_EXPAND_SZ : REG_SZ,
                            reinterpret_cast<const BYTE*>(w.c_str()),
                            static_cast<DWORD>((w.size() + 1) * sizeof(wchar_t)));
    if (s != ERROR_SUCCESS) return base::Fail(win_error(s));
    broadcast_env_change();
    return {};
  }
};

#else

class RegistryStore : public UserPathStore {
 public:
  base::Result<UserPathValue> Read() override {
    return base::Fail("the Windows registry is not available on this system");
  }
  base::Status Write(const UserPathValue&) override {
    return base::Fail("the Windows registry is not available on this system");
  }
};

#endif

}  // namespace

std::shared_ptr<UserPathStore> RegistryUserPathStore() { return std::make_shared<RegistryStore>(); }

}  // namespace rookhollow::service
