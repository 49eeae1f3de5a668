// Running external programs.
//
// A program is started from an argument list, never through a shell. A bare name (no "/") is
// looked up on PATH in the parent, skipping empty and relative PATH entries, so the current
// folder (possibly a hostile repository) is never searched. The child runs in its own process
// group; at the deadline the whole group is killed. Both output pipes are drained while the
// input is fed, every descriptor is opened O_CLOEXEC and SIGPIPE is ignored in this process (and
// restored to the default in the child).
//
// A program that cannot be started gives code 127 with the start error's message as error
// output and `started` false; the failure travels from the child through a close-on-exec pipe,
// so it is never confused with a program that itself exits 127.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace rookhollow::base::exec {

using Duration = std::chrono::nanoseconds;

inline constexpr int kCannotStart = 127;

struct Command {
  std::string name;                    // a bare program name (looked up on PATH) or a path
  std::vector<std::string> args;       // arguments after the program name
  Duration timeout{0};                 // deadline; zero or less waits without one
  std::optional<std::string> input;    // standard input; absent reads as empty (/dev/null)
  std::vector<std::string> env;        // extra "KEY=VALUE" entries, replacing inherited ones
  std::vector<std::string> unset_env;  // names removed from the inherited environment
  std::string dir;                     // working directory; empty keeps the parent's
  bool discard_stdout = false;         // send standard output to /dev/null
};

struct Output {
  // Exit code; -1 when the child ended by a signal (also when killed at the deadline);
  // kCannotStart when it could not be started.
  int code = -1;
  std::string out;
  std::string err;  // error output, or the start error's message when !started
  bool started = false;
  bool timed_out = false;  // the deadline passed and the process group was killed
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

// Looks a program up: a name with "/" is returned as is; a bare name is searched in the
// absolute entries of `path_list` (":"-separated; empty and relative entries skipped) for a
// regular file this process may execute. The error text is Go's:
// exec: "name": executable file not found in $PATH
Result<std::string> LookPath(std::string_view name, std::string_view path_list);
// LookPath with the PATH of this process.
Result<std::string> LookPath(std::string_view name);

// Kills (SIGKILL) the process group of every child that this program's runners started and have
// not yet reaped, and makes them kill at once any child they start after the call. For a program
// that is going away: async-signal-safe (a fixed table of process group ids), so a handler of
// SIGTERM, SIGHUP or SIGINT may call it; how the program then ends is the caller's choice.
// On Windows it ends each child's job object (the child alone when it has none), and a console
// control handler may call it.
void KillChildren() noexcept;

namespace detail {
// For runners: a child's process group enters the table right after fork and leaves it before
// the child is reaped, so that its id cannot have been reused when KillChildren sends to it.
void TrackGroup(int pgid) noexcept;
void UntrackGroup(int pgid) noexcept;
}  // namespace detail

}  // namespace rookhollow::base::exec
