// Runs the built program as a black box: temp HOME and data directory, captured streams.
#pragma once

#include <cstdint>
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
  // The user (and group) id the program runs as; -1: the test's. When the child cannot take it,
  // the program does not run and the code is kCannotDropPrivileges.
  int uid = -1;
  // When above 0, the program gets SIGALRM after this many seconds (a backstop that turns a
  // hang into a failure: the code is then 128 + SIGALRM).
  unsigned alarm_seconds = 0;
  // When above 0, the program's address-space limit in bytes (as `prlimit --as`). A sanitizer
  // build cannot start under one: see kSanitizerBuild.
  int64_t address_space = 0;
  // When above 0, the program's stack limit in bytes (as `ulimit -s`). New threads get stacks
  // of that size, so one far above the memory the system will commit refuses every thread start.
  int64_t stack_size = 0;
  // The program to run in place of RH_BINARY (a test program run again as a child); empty:
  // RH_BINARY.
  std::string program{};
};

// The program (built with the tests) runs with AddressSanitizer, which maps terabytes of
// shadow memory at start and cannot run under an address-space limit.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitizerBuild = true;
#else
inline constexpr bool kSanitizerBuild = false;
#endif

inline constexpr int kCannotDropPrivileges = 124;
// The program ran as another user (`uid`) and no copy of it could be made that this user may
// execute (a temp folder mounted noexec, say): the program did not run.
inline constexpr int kCannotReachProgram = 123;

// Runs RH_BINARY (or opts.program) with args in a clean environment (PATH, HOME and ROOKHOLLOW_HOME
// set to temp folders unless given in opts.env).
CliResult RunCli(const std::vector<std::string>& args, const CliOptions& opts = {});

// Whether the child `pid` has ended, without reaping it.
bool Ended(int pid);

// RH_BINARY's argument and environment arrays, built before a fork: a test's server threads may
// hold the allocator's lock at that moment, and a child that allocates would wait for it forever.
// Exec() only calls execve and _exit.
class ProgramExec {
 public:
  ProgramExec(const std::vector<std::string>& args, std::vector<std::string> env);
  // The same for the program at `bin`.
  ProgramExec(const std::vector<std::string>& args, std::vector<std::string> env, std::string bin);
  [[noreturn]] void Exec();

 private:
  std::string bin_;
  std::vector<std::string> env_;
  std::vector<char*> argv_, envp_;
};

}  // namespace rookhollow::testing
