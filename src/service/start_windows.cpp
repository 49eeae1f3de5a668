// Starting a program that the caller does not wait for, on Windows: detached from this
// console, in a process group of its own, without a window, inheriting no handles.
#include <windows.h>

#include <thread>

#include "base/wide_windows.h"
#include "base/winargs.h"
#include "service/service.h"

namespace rookhollow::service {

base::Result<int> StartDetached(const std::string& program, const std::vector<std::string>& args,
                                bool reap) {
  auto path = base::exec::LookPath(program);
  if (!path) return std::unexpected(path.error());
  if (auto refused = base::winargs::BatchRefusal(*path, args); !refused.empty()) {
    return base::Fail(std::move(refused));
  }
  std::wstring app = base::win::Widen(*path);
  std::wstring line = base::win::Widen(base::winargs::CommandLine(program, args));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION pi{};
  const DWORD flags = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_NO_WINDOW;
  if (!CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr,
                      &si, &pi)) {
    return base::Fail("fork/exec " + *path + ": " + base::win::ErrorText(GetLastError()));
  }
  CloseHandle(pi.hThread);
  int pid = static_cast<int>(pi.dwProcessId);
  if (reap) {
    std::thread([process = pi.hProcess] {
      WaitForSingleObject(process, INFINITE);
      CloseHandle(process);
    }).detach();
  } else {
    CloseHandle(pi.hProcess);
  }
  return pid;
}

}  // namespace rookhollow::service
