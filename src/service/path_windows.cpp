// The current user's Path value in the Windows registry, and the broadcast that tells running
// programs that the environment changed.
#include <windows.h>

#include <string>

#include "platform/registry_windows.h"
#include "service/service.h"

namespace rookhollow::service {
namespace {

namespace registry = platform::registry;

// WM_SETTINGCHANGE "Environment" to every top-level window, through user32.dll loaded from the
// system folder only; windows that hang are skipped after 5 seconds.
void broadcast_env_change() {
  HMODULE user32 = LoadLibraryExW(L"user32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!user32) return;
  using SendFn = LRESULT(WINAPI*)(HWND, UINT, WPARAM, LPARAM, UINT, UINT, PDWORD_PTR);
  auto send = reinterpret_cast<SendFn>(
      reinterpret_cast<void*>(GetProcAddress(user32, "SendMessageTimeoutW")));
  if (send) {
    DWORD_PTR result = 0;
    send(HWND_BROADCAST, WM_SETTINGCHANGE, 0, reinterpret_cast<LPARAM>(L"Environment"),
         SMTO_ABORTIFHUNG, 5000, &result);
  }
  FreeLibrary(user32);
}

class RegistryStore final : public UserPathStore {
 public:
  explicit RegistryStore(std::string key) : key_(std::move(key)) {}

  base::Result<UserPathValue> Read() override {
    auto key = registry::Key::Open(key_, true);
    if (!key) return std::unexpected(key.error());
    auto v = key->Get("Path");
    if (!v) return std::unexpected(v.error());
    if (!*v) return UserPathValue{"", true};  // missing: an empty REG_EXPAND_SZ
    return UserPathValue{(*v)->text, (*v)->expand};
  }

  base::Status Write(const UserPathValue& v) override {
    auto key = registry::Key::Open(key_, true);
    if (!key) return std::unexpected(key.error());
    if (auto s = key->Set("Path", {v.Value, v.Expand}); !s) return s;
    broadcast_env_change();
    return {};
  }

 private:
  std::string key_;
};

}  // namespace

std::shared_ptr<UserPathStore> RegistryUserPathStore(std::string key) {
  return std::make_shared<RegistryStore>(std::move(key));
}

}  // namespace rookhollow::service
