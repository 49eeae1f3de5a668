// Running external programs.
//
// The one process runner of the program. A program is started from an argument list, never
// through a shell. A bare name (no "/") is looked up on PATH in the parent, skipping empty and
// relative PATH entries, so the current folder (possibly a hostile repository) is never
// searched. The child runs in its own process group (unless it must share the terminal's); at the
// deadline or on cancellation the whole group is killed. Both output pipes are drained while the
// input is fed, each captured stream is kept up to a cap and the rest is read and dropped. Every
// descriptor is opened O_CLOEXEC and the child's inherited descriptors above 2 are closed on
// exec; SIGPIPE is ignored in this process, and the child starts with every signal at its
// default (ignored ones but SIGPIPE stay ignored) and an empty signal mask.
//
// A program that cannot be started gives code 127 with the start error's message as error
// output and `started` false; the failure travels from the child through a close-on-exec pipe,
// so it is never confused with a program that itself exits 127.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace rookhollow::base::exec {

using Duration = std::chrono::nanoseconds;

inline constexpr int kCannotStart = 127;

// The default cap on each captured output stream: the tools run here print far less; past it a
// child is flooding the program (a hostile repository, a looping tool).
inline constexpr size_t kOutputCap = size_t{4} << 20;

// A cancellation signal shared by a run and every child it starts. Cancel may be called from
// any thread (also a signal waiter): a running child's process group is killed within a few
// milliseconds, and no child is started once it is set.
class Cancellation {
 public:
  void Cancel() noexcept { done_.store(true); }
  bool Done() const noexcept { return done_.load(); }
  // "context canceled" once cancelled, else empty.
  std::string Err() const { return Done() ? "context canceled" : std::string(); }

 private:
  std::atomic<bool> done_{false};
};

// Where a child's standard stream goes.
enum class Stdio {
  kDefault,  // input: the `input` text (or /dev/null without one); outputs: captured
  kNull,     // /dev/null
  kInherit,  // this process's own stream (POSIX only; /dev/null on Windows)
};

struct Command {
  std::string name;                    // a bare program name (looked up on PATH) or a path
  std::vector<std::string> args;       // arguments after the program name
  Duration timeout{0};                 // deadline; zero or less waits without one
  std::optional<std::string> input;    // standard input; absent reads as empty (/dev/null)
  std::vector<std::string> env;        // extra "KEY=VALUE" entries, replacing inherited ones
  std::vector<std::string> unset_env;  // names removed from the inherited environment
  std::string dir;                     // working directory; empty keeps the parent's
  bool discard_stdout = false;         // send standard output to /dev/null (as out = kNull)
  Stdio in = Stdio::kDefault;
  Stdio out = Stdio::kDefault;
  Stdio err = Stdio::kDefault;
  size_t output_cap = kOutputCap;        // bytes kept of each captured stream (Output::cut)
  const Cancellation* cancel = nullptr;  // kills the running child once cancelled
  // Stays in this program's process group, so that it may use the terminal in the foreground
  // (a pager, sudo); the deadline, a cancellation and KillChildren then kill it alone.
  bool same_group = false;
  // The most address space the child (and what it starts) may take, in bytes; past it its
  // allocations fail. Zero: no limit of this program's own (POSIX: RLIMIT_AS, never raised
  // above the inherited hard limit; Windows: the job's per-process memory limit).
  uint64_t address_space = 0;
};

struct Output {
  // Exit code; -1 when the child ended by a signal (also when killed at the deadline);
  // kCannotStart when it could not be started.
  int code = -1;
  std::string out;
  std::string err;  // error output, or the start error's message when !started
  bool started = false;
  bool timed_out = false;  // the deadline passed and the process group was killed
  bool cancelled = false;  // the cancellation was set: not started, or its group was killed
  bool cut = false;        // a captured stream printed more than the cap; the rest was dropped
  int signal = 0;          // the signal that ended it
  bool ok() const { return started && code == 0; }
};

// The one seam through which the program runs external tools; tests substitute a fake.
class Runner {
 public:
  virtual ~Runner() = default;
  virtual Output Run(const Command& cmd) = 0;
};

// The real runner.
class SystemRunner final : public Runner {
 public:
  Output Run(const Command& cmd) override;
};

// The process-wide real runner.
Runner& System();

// Runs cmd with the real runner.
inline Output Run(const Command& cmd) { return System().Run(cmd); }

#ifndef _WIN32
// A child whose pipes the caller serves itself (a stream too large to keep, a conversation over
// standard input and output). Standard input is a pipe when cmd.input is set (its text is not
// written: the caller owns the pipe), standard output a pipe unless it is kNull or kInherit,
// standard error /dev/null unless kInherit. cancel and output_cap do not apply; the caller
// bounds its reads. Stop (and the destructor) kills the process group and reaps the child.
class Process {
 public:
  Process() = default;
  ~Process() { Stop(); }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // False, with the reason in error(), when it cannot start.
  bool Start(const Command& cmd);
  int Input() const { return in_; }
  // Hands the input descriptor to the caller, who closes it.
  int TakeInput() {
    int fd = in_;
    in_ = -1;
    return fd;
  }
  int Output() const { return out_; }
  const std::string& error() const { return error_; }
  // Closes the pipes, kills the process group and reaps the child.
  void Stop();
  // The exit code of a child that ends by itself before `deadline` (what it left running in its
  // group is killed); -1 when a signal ended it or it still runs at the deadline (then Stop).
  int Wait(std::chrono::steady_clock::time_point deadline);

 private:
  int pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string error_;
};

// Starts cmd and does not wait for it: a program meant to outlive this one (the guard started
// by the installer). It runs in its own process group, so an interrupt of this terminal does not
// stop it, and is never killed by KillChildren; standard input is /dev/null and the outputs are
// this process's unless cmd says otherwise (kDefault reads as kInherit here). With `reap`, a
// thread waits for it so it leaves no zombie. The result is its process id.
Result<int> StartDetached(const Command& cmd, bool reap);
#endif

// Looks a program up: a name with "/" is returned as is; a bare name is searched in the
// absolute entries of `path_list` (":"-separated; empty and relative entries skipped) for a
// regular file this process may execute. The error text:
// exec: "name": executable file not found in $PATH
Result<std::string> LookPath(std::string_view name, std::string_view path_list);
// LookPath with the PATH of this process.
Result<std::string> LookPath(std::string_view name);

// Kills (SIGKILL) the process group of every child that this program's runner started and has
// not yet reaped, makes it kill at once any child it starts after the call, and waits (a few
// seconds at most) until each killed child has ended, so that none outlives the program. A
// child being started on another thread at the moment is waited for and killed too. For a
// program that is going away: async-signal-safe (a fixed table of process group ids; a start that
// finds it full is refused, so no child runs outside it), so a
// handler of SIGTERM, SIGHUP or SIGINT may call it; how the program then ends is the caller's
// choice. On Windows it ends each child's job object (the child alone when it has none), and a
// console control handler may call it.
void KillChildren() noexcept;

// Raises this process's soft limit of open files to its hard limit (the scan's workers keep
// many folders open; 1,024 is the usual soft limit), once; the programs it starts afterwards get
// the soft limit it had before. Nothing on Windows.
void RaiseOpenFileLimit() noexcept;

#ifndef _WIN32
// Test seams: the children tracked at once (at most 1,024, the default; a start past it is
// refused), and a function KillChildren calls with each entry it read, before signalling it.
void LimitChildrenForTest(size_t slots) noexcept;
void SetKillHookForTest(void (*hook)(int id)) noexcept;
// Children start as on a kernel without close_range (or where a seccomp profile refuses it).
void NoCloseRangeForTest(bool on) noexcept;
#endif

}  // namespace rookhollow::base::exec
