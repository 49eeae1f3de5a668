// Runs the built program as a black box: temp HOME and data directory, captured streams.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace rookhollow::testing {

struct CliResult {
  int code = -1;
  std::string out;
  std::string err;
};

struct CliOptions {
  std::string cwd{};                         // working directory; empty: a temp directory
  std::map<std::string, std::string> env{};  // added to a clean environment
  std::string stdin_text{};
  // The CPUs the program may run on (set in the child before it starts); empty: the test's.
  std::vector<int> cpus{};
  // Called on a thread of its own with the program's process id while the program runs (to
  // signal it); joined before RunCli returns.
  std::function<void(int pid)> while_running{};
};

// Runs RH_BINARY with args in a clean environment (PATH, HOME and ROOKHOLLOW_HOME set to
// temp folders unless given in opts.env).
CliResult RunCli(const std::vector<std::string>& args, const CliOptions& opts = {});

}  // namespace rookhollow::testing
