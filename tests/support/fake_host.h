// A fake process and connection table for platform::Info.
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace rookhollow::testing {

class FakeHost : public platform::Host {
 public:
  std::vector<platform::Proc> procs;
  std::vector<platform::TcpEntry> tcp;
  std::set<int64_t> kernel_threads;
  bool signal_ok = true;  // what Signal answers for a listed process

  std::vector<platform::Proc> Processes() override { return procs; }
  std::vector<platform::TcpEntry> TcpTable() override { return tcp; }
  bool IsKernelThread(int64_t pid) override { return kernel_threads.contains(pid); }
  // Records the attempt; succeeds for a listed process whose Cmd begins with expected_cmd.
  bool Signal(int64_t pid, std::string_view expected_cmd) override {
    std::lock_guard lock(mu_);
    signals_.emplace_back(pid, std::string(expected_cmd));
    for (const auto& p : procs) {
      if (p.PID == pid) return signal_ok && std::string_view(p.Cmd).starts_with(expected_cmd);
    }
    return false;
  }
  // Every Signal call: (pid, expected_cmd).
  std::vector<std::pair<int64_t, std::string>> Signals() {
    std::lock_guard lock(mu_);
    return signals_;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<int64_t, std::string>> signals_;
};

}  // namespace rookhollow::testing
