// The Run-key reader of a Windows host: HKCU\Software\Microsoft\Windows\CurrentVersion\Run.
#include "platform/registry_windows.h"
#include "scan/runkeys.h"

namespace rookhollow::scan {
namespace {

class RegistryRunKeys final : public RunKeyReader {
 public:
  // The key is opened anew on each call, so nothing is cached between calls.
  std::map<std::string, std::string> Values() const override {
    auto key =
        platform::registry::Key::Open("Software\\Microsoft\\Windows\\CurrentVersion\\Run", false);
    if (!key) return {};
    return key->Strings();
  }
};

}  // namespace

const RunKeyReader& HostRunKeys() {
  // Built on the first call and kept until the program exits, so callers may hold the reference.
  static const RegistryRunKeys reader;
  return reader;
}

}  // namespace rookhollow::scan
