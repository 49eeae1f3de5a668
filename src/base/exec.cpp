#include "base/exec.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include "base/error.h"
#include "base/fs.h"

extern char** environ;

namespace rookhollow::base::exec {
namespace {

using Clock = std::chrono::steady_clock;

// How long the pipes are still read after the deadline killed the group, for a process that
// left the group and keeps them open.
constexpr auto kKillGrace = std::chrono::milliseconds(500);

using fs::Fd;

bool Pipe(Fd& r, Fd& w) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return false;
  r.reset(p[0]);
  w.reset(p[1]);
  return true;
}

void SetNonblock(int fd) {
  int fl = fcntl(fd, F_GETFL);
  if (fl >= 0) fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

std::string_view EnvKey(std::string_view entry) {
  auto eq = entry.find('=');
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

std::vector<std::string> BuildEnv(const Command& cmd) {
  std::set<std::string_view> drop(cmd.unset_env.begin(), cmd.unset_env.end());
  for (const auto& e : cmd.env) drop.insert(EnvKey(e));
  std::vector<std::string> env;
  for (char** p = environ; p && *p; ++p) {
    std::string_view entry(*p);
    if (!drop.contains(EnvKey(entry))) env.emplace_back(entry);
  }
  for (const auto& e : cmd.env) env.push_back(e);
  return env;
}

// What the child reports through the close-on-exec pipe when it cannot run the program.
struct StartFailure {
  int stage;  // kStageExec, kStageChdir or kStageSetup
  int err;
};
constexpr int kStageExec = 0;
constexpr int kStageChdir = 1;
constexpr int kStageSetup = 2;

[[noreturn]] void ChildFail(int report_fd, int stage) {
  StartFailure f{stage, errno};
  ssize_t n;
  do {
    n = ::write(report_fd, &f, sizeof f);
  } while (n < 0 && errno == EINTR);
  _exit(kCannotStart);
}

// Runs between fork and exec: async-signal-safe calls only.
[[noreturn]] void Child(int in_fd, int out_fd, int err_fd, int report_fd, const char* dir,
                        const char* path, char* const* argv, char* const* envp) {
  setpgid(0, 0);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);

  int src[3] = {in_fd, out_fd, err_fd};
  for (int& fd : src) {
    if (fd < 3) {
      fd = fcntl(fd, F_DUPFD_CLOEXEC, 3);
      if (fd < 0) ChildFail(report_fd, kStageSetup);
    }
  }
  for (int target = 0; target < 3; ++target) {
    if (dup2(src[target], target) < 0) ChildFail(report_fd, kStageSetup);
  }
#ifdef SYS_close_range
  // Descriptors that other code opened without O_CLOEXEC do not reach the program.
  syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */);
#endif
  if (dir && chdir(dir) != 0) ChildFail(report_fd, kStageChdir);
  execve(path, argv, envp);
  ChildFail(report_fd, kStageExec);
}

Output CannotStart(std::string message) {
  Output o;
  o.code = kCannotStart;
  o.err = std::move(message);
  return o;
}

bool ReadSome(Fd& fd, std::string& into) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    fd.reset();  // end of file or a read error
    return false;
  }
}

// Live child process groups; 0 marks a free slot.
constexpr size_t kMaxGroups = 1024;
std::atomic<int> g_groups[kMaxGroups];
std::atomic<bool> g_killing{false};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

bool ChildExited(pid_t pid) {
  siginfo_t info{};
  // WNOWAIT leaves the zombie in place, so its PID (and process group id) cannot be reused
  // before the group is killed and the child reaped.
  if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return errno != EINTR;
  }
  return info.si_pid == pid;
}

}  // namespace

Result<std::string> LookPath(std::string_view name, std::string_view path_list) {
  if (name.find('/') != std::string_view::npos) return std::string(name);
  if (!name.empty()) {
    size_t start = 0;
    while (start <= path_list.size()) {
      size_t end = path_list.find(':', start);
      if (end == std::string_view::npos) end = path_list.size();
      std::string_view dir = path_list.substr(start, end - start);
      start = end + 1;
      // Empty and relative entries mean the current folder: never searched.
      if (dir.empty() || dir[0] != '/') continue;
      std::string candidate(dir);
      if (candidate.back() != '/') candidate += '/';
      candidate += name;
      struct stat st {};
      if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          faccessat(AT_FDCWD, candidate.c_str(), X_OK, AT_EACCESS) == 0) {
        return candidate;
      }
    }
  }
  return Fail("exec: \"" + std::string(name) + "\": executable file not found in $PATH");
}

Result<std::string> LookPath(std::string_view name) {
  const char* path = std::getenv("PATH");
  return LookPath(name, path ? path : "");
}

void KillChildren() noexcept {
  g_killing.store(true);
  for (auto& slot : g_groups) {
    const int pgid = slot.load();
    if (pgid > 0) ::kill(-pgid, SIGKILL);
  }
}

namespace detail {

void TrackGroup(int pgid) noexcept {
  if (pgid <= 0) return;
  for (auto& slot : g_groups) {
    int free = 0;
    if (slot.compare_exchange_strong(free, pgid)) break;
  }
  // A child started while the program is going away does not outlive it either.
  if (g_killing.load()) ::kill(-pgid, SIGKILL);
}

void UntrackGroup(int pgid) noexcept {
  if (pgid <= 0) return;
  for (auto& slot : g_groups) {
    int want = pgid;
    if (slot.compare_exchange_strong(want, 0)) return;
  }
}

}  // namespace detail

Runner& System() {
  static SystemRunner runner;
  return runner;
}

Output SystemRunner::Run(const Command& cmd) {
  base::IgnoreSigpipe();
  auto path = LookPath(cmd.name);
  if (!path) return CannotStart(path.error().message);

  std::vector<std::string> args;
  args.reserve(cmd.args.size() + 1);
  args.push_back(cmd.name);
  args.insert(args.end(), cmd.args.begin(), cmd.args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = BuildEnv(cmd);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  const std::string fork_prefix = "fork/exec " + *path + ": ";
  Fd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  Fd in_r, in_w, out_r, out_w, err_r, err_w, rep_r, rep_w;
  bool feed = cmd.input.has_value();
  if (!devnull.is_open() || (feed && !Pipe(in_r, in_w)) ||
      (!cmd.discard_stdout && !Pipe(out_r, out_w)) || !Pipe(err_r, err_w) || !Pipe(rep_r, rep_w)) {
    return CannotStart(fork_prefix + base::ErrnoText(errno));
  }

  pid_t pid = fork();
  if (pid < 0) return CannotStart(fork_prefix + base::ErrnoText(errno));
  if (pid == 0) {
    Child(feed ? in_r.get() : devnull.get(), cmd.discard_stdout ? devnull.get() : out_w.get(),
          err_w.get(), rep_w.get(), cmd.dir.empty() ? nullptr : cmd.dir.c_str(), path->c_str(),
          argv.data(), envp.data());
  }
  setpgid(pid, pid);  // also done by the child; whichever runs first
  detail::TrackGroup(pid);
  in_r.reset();
  out_w.reset();
  err_w.reset();
  rep_w.reset();
  devnull.reset();

  StartFailure failure{};
  size_t got = 0;
  while (got < sizeof failure) {
    ssize_t n = ::read(rep_r.get(), reinterpret_cast<char*>(&failure) + got, sizeof failure - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  rep_r.reset();
  if (got == sizeof failure) {
    detail::UntrackGroup(pid);
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    switch (failure.stage) {
      case kStageChdir:
        return CannotStart("chdir " + cmd.dir + ": " + base::ErrnoText(failure.err));
      default:
        return CannotStart(fork_prefix + base::ErrnoText(failure.err));
    }
  }

  Output o;
  o.started = true;
  if (out_r.is_open()) SetNonblock(out_r.get());
  SetNonblock(err_r.get());
  if (in_w.is_open()) SetNonblock(in_w.get());
  std::string_view input = feed ? std::string_view(*cmd.input) : std::string_view();
  if (in_w.is_open() && input.empty()) in_w.reset();
  size_t in_off = 0;

  Fd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  const bool has_deadline = cmd.timeout > Duration::zero();
  const auto deadline = has_deadline
                            ? Clock::now() + std::chrono::ceil<Clock::duration>(cmd.timeout)
                            : Clock::time_point::max();
  bool exited = false;
  bool killed = false;
  Clock::time_point grace_end = Clock::time_point::max();

  for (;;) {
    if (!exited) exited = ChildExited(pid);
    if (exited) in_w.reset();  // nobody reads it any more
    if (exited && !out_r.is_open() && !err_r.is_open()) break;
    auto now = Clock::now();
    if (!killed && now >= deadline) {
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
      killed = true;
      o.timed_out = true;
      grace_end = now + kKillGrace;
    }
    if (killed && exited && now >= grace_end) break;

    auto wake = killed ? grace_end : deadline;
    int timeout_ms = -1;
    if (wake != Clock::time_point::max()) {
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
      timeout_ms = static_cast<int>(std::clamp<int64_t>(ms, 0, 60'000));
    }
    if (!exited && !pidfd.is_open() && (timeout_ms < 0 || timeout_ms > 20)) timeout_ms = 20;

    pollfd fds[4];
    int nfds = 0;
    int i_out = -1, i_err = -1, i_in = -1;
    if (out_r.is_open()) {
      i_out = nfds;
      fds[nfds++] = {out_r.get(), POLLIN, 0};
    }
    if (err_r.is_open()) {
      i_err = nfds;
      fds[nfds++] = {err_r.get(), POLLIN, 0};
    }
    if (in_w.is_open()) {
      i_in = nfds;
      fds[nfds++] = {in_w.get(), POLLOUT, 0};
    }
    if (!exited && pidfd.is_open()) fds[nfds++] = {pidfd.get(), POLLIN, 0};
    int r = poll(fds, static_cast<nfds_t>(nfds), timeout_ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (i_out >= 0 && fds[i_out].revents) ReadSome(out_r, o.out);
    if (i_err >= 0 && fds[i_err].revents) ReadSome(err_r, o.err);
    if (i_in >= 0 && fds[i_in].revents) {
      if (fds[i_in].revents & (POLLERR | POLLHUP)) {
        in_w.reset();
      } else {
        ssize_t n = ::write(in_w.get(), input.data() + in_off, input.size() - in_off);
        if (n > 0) in_off += static_cast<size_t>(n);
        if ((n < 0 && errno != EAGAIN && errno != EINTR) || in_off == input.size()) in_w.reset();
      }
    }
  }
  in_w.reset();
  out_r.reset();
  err_r.reset();

  int status = 0;
  pid_t w;
  // The child has exited (or was killed) but is not reaped yet: its id is still taken.
  detail::UntrackGroup(pid);
  do {
    w = waitpid(pid, &status, 0);
  } while (w < 0 && errno == EINTR);
  if (w == pid && WIFEXITED(status)) {
    o.code = WEXITSTATUS(status);
  } else {
    o.code = -1;
  }
  return o;
}

}  // namespace rookhollow::base::exec
