#include "base/exec.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

#include "base/error.h"
#include "base/fs.h"

extern char** environ;

namespace rookhollow::base::exec {
namespace {

using Clock = std::chrono::steady_clock;

// How long the pipes are still read after the group was killed, for a process that left the
// group and keeps them open.
constexpr auto kKillGrace = std::chrono::milliseconds(500);
// How often a call with a cancellation looks at it.
constexpr int kCancelPollMs = 20;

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

// --- the table of live children ---

// Live children: a process group id (positive) or, for a child in this program's own group, the
// negated process id; 0 marks a free slot.
constexpr size_t kMaxGroups = 1024;
std::atomic<int> g_groups[kMaxGroups];
std::atomic<size_t> g_slots{kMaxGroups};  // slots in use: fewer only in tests
std::atomic<bool> g_killing{false};
// KillChildren passes between reading an entry and signalling it: a child that leaves the table
// meanwhile is not reaped, so its process (group) id cannot be reused and signalled by mistake.
std::atomic<int> g_killers{0};
std::atomic<void (*)(int)> g_kill_hook{nullptr};
// Starts between fork and the child's entry in the table; the starting thread blocks signals
// meanwhile, so KillChildren never waits for the thread it runs on.
std::atomic<int> g_starting{0};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

void KillEntry(int id) noexcept {
  if (id > 0) {
    ::kill(-id, SIGKILL);
    ::kill(id, SIGKILL);  // a child that has not yet made its group
  } else if (id < 0) {
    ::kill(-id, SIGKILL);
  }
}

// False when every slot is taken: the caller kills and reaps the child instead of leaving it
// where KillChildren cannot see it.
bool Track(int id) noexcept {
  if (id == 0) return true;
  bool tracked = false;
  const size_t slots = std::min(g_slots.load(), kMaxGroups);
  for (size_t i = 0; i < slots && !tracked; ++i) {
    int free = 0;
    tracked = g_groups[i].compare_exchange_strong(free, id);
  }
  // A child started while the program is going away does not outlive it either.
  if (g_killing.load()) KillEntry(id);
  return tracked;
}

void Untrack(int id) noexcept {
  if (id == 0) return;
  for (auto& slot : g_groups) {
    int want = id;
    if (slot.compare_exchange_strong(want, 0)) return;
  }
}

void SleepMs(long ms) noexcept {
  timespec ts{0, ms * 1'000'000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// True once the child has ended; it stays a zombie (not reaped), so its id is not reused.
bool ChildExited(pid_t pid) {
  siginfo_t info{};
  if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return errno != EINTR;
  }
  return info.si_pid == pid;
}

// Waits for the child to end, takes it out of the table, lets a KillChildren pass that may have
// read its entry finish, then reaps it: (exit code or -1, the signal that ended it).
std::pair<int, int> Reap(pid_t pid, int id) {
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  Untrack(id);
  while (g_killers.load() > 0) SleepMs(1);
  int status = 0;
  pid_t w;
  do {
    w = waitpid(pid, &status, 0);
  } while (w < 0 && errno == EINTR);
  if (w == pid && WIFEXITED(status)) return {WEXITSTATUS(status), 0};
  if (w == pid && WIFSIGNALED(status)) return {-1, WTERMSIG(status)};
  return {-1, 0};
}

// --- starting a child ---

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

struct ChildSetup {
  int fds[3];  // what becomes standard input, output and error; -1 keeps this process's own
  int report_fd;
  bool own_group;
  rlim_t address_space;  // 0: unchanged
  const char* dir;
  const char* path;
  char* const* argv;
  char* const* envp;
};

std::atomic<bool> g_no_close_range{false};
// The soft limit of open files before RaiseOpenFileLimit raised it; 0 while it has not.
std::atomic<rlim_t> g_files_before{0};

// Marks every descriptor above 2 close-on-exec, in the child (async-signal-safe): close_range
// where the kernel has it (5.11), else the descriptors /proc/self/fd lists, else every number
// below the descriptor limit. A failure leaves the child unstarted.
void CloseOnExecAbove2(int report_fd) {
#ifdef SYS_close_range
  if (!g_no_close_range.load(std::memory_order_relaxed) &&
      syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */) == 0)
    return;
#endif
  auto mark = [&](int fd) {
    const int flags = fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC) && fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0)
      ChildFail(report_fd, kStageSetup);
  };
  const int dir = static_cast<int>(
      syscall(SYS_openat, AT_FDCWD, "/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir >= 0) {
    alignas(8) char buf[4096];
    bool listed = true;
    for (;;) {
      const long n = syscall(SYS_getdents64, dir, buf, sizeof buf);
      if (n == 0) break;
      if (n < 0) {
        listed = false;
        break;
      }
      for (long at = 0; at < n;) {
        struct Entry {
          uint64_t ino;
          int64_t off;
          unsigned short reclen;
          unsigned char type;
          char name[1];
        };
        const auto* e = reinterpret_cast<const Entry*>(buf + at);
        at += e->reclen;
        int fd = 0;
        bool number = e->name[0] != '\0';
        for (const char* c = e->name; *c != '\0'; ++c) {
          if (*c < '0' || *c > '9') number = false;
          if (number) fd = fd * 10 + (*c - '0');
        }
        if (number && fd > 2 && fd != dir) mark(fd);
      }
    }
    close(dir);
    if (listed) return;
  }
  struct rlimit lim {};
  const rlim_t top = getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY
                         ? std::min<rlim_t>(lim.rlim_cur, 1 << 20)
                         : 1 << 16;
  for (rlim_t fd = 3; fd < top; ++fd) mark(static_cast<int>(fd));
}

// Runs between fork and exec with every signal blocked: async-signal-safe calls only.
[[noreturn]] void Child(const ChildSetup& s) {
  if (s.own_group) setpgid(0, 0);
  // No handler of this program may run in the child: caught signals go back to their default
  // before they are unblocked. Ignored ones stay ignored (nohup), SIGPIPE excepted.
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) != 0) continue;
    if (old.sa_handler == SIG_DFL || (old.sa_handler == SIG_IGN && sig != SIGPIPE)) continue;
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);

  int src[3] = {s.fds[0], s.fds[1], s.fds[2]};
  for (int& fd : src) {
    if (fd >= 0 && fd < 3) {
      fd = fcntl(fd, F_DUPFD_CLOEXEC, 3);
      if (fd < 0) ChildFail(s.report_fd, kStageSetup);
    }
  }
  for (int target = 0; target < 3; ++target) {
    if (src[target] >= 0 && dup2(src[target], target) < 0) ChildFail(s.report_fd, kStageSetup);
  }
  // Descriptors that other code opened without O_CLOEXEC (libcurl's sockets) do not reach the
  // program.
  CloseOnExecAbove2(s.report_fd);
  if (s.dir && chdir(s.dir) != 0) ChildFail(s.report_fd, kStageChdir);
  // A child starts with the limit of open files this process was given.
  if (const rlim_t files = g_files_before.load(std::memory_order_relaxed); files != 0) {
    struct rlimit lim {};
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && files < lim.rlim_cur) {
      lim.rlim_cur = files;
      setrlimit(RLIMIT_NOFILE, &lim);
    }
  }
  // The limit goes on last: this process's own mappings may already exceed it, so nothing
  // between here and exec may map memory (a sanitizer runtime would, on any call it wraps).
  struct rlimit before {};
  bool limited = false;
  if (s.address_space > 0 && getrlimit(RLIMIT_AS, &before) == 0) {
    struct rlimit lim = before;
    const rlim_t want =
        lim.rlim_max == RLIM_INFINITY ? s.address_space : std::min(lim.rlim_max, s.address_space);
    if (lim.rlim_cur == RLIM_INFINITY || want < lim.rlim_cur) {
      lim.rlim_cur = want;
      if (setrlimit(RLIMIT_AS, &lim) != 0) ChildFail(s.report_fd, kStageSetup);
      limited = true;
    }
  }
  execve(s.path, s.argv, s.envp);
  const int exec_errno = errno;
  if (limited) setrlimit(RLIMIT_AS, &before);  // the soft limit may go back up to the hard one
  errno = exec_errno;
  ChildFail(s.report_fd, kStageExec);
}

Output CannotStart(std::string message) {
  Output o;
  o.code = kCannotStart;
  o.err = std::move(message);
  return o;
}

enum class Mode {
  kRun,       // Run: captured streams are piped and served by the runner
  kProcess,   // Process: the caller serves standard input and output; no error pipe
  kDetached,  // StartDetached: no pipes, not tracked
};

// A started child and this side's ends of its pipes.
struct Started {
  pid_t pid = -1;
  int id = 0;  // its entry in the table
  Fd in_w, out_r, err_r;
};

// Starts cmd; on failure the Output to return (code kCannotStart, started false).
std::optional<Output> Spawn(const Command& cmd, Mode mode, Started& st) {
  base::IgnoreSigpipe();
  if (cmd.cancel && cmd.cancel->Done()) {
    Output o = CannotStart(cmd.cancel->Err());
    o.cancelled = true;
    return o;
  }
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
  const Stdio out_mode = cmd.discard_stdout ? Stdio::kNull : cmd.out;
  const bool detached = mode == Mode::kDetached;
  const bool pipe_in = !detached && cmd.in == Stdio::kDefault && cmd.input.has_value();
  const bool pipe_out = !detached && out_mode == Stdio::kDefault;
  const bool pipe_err = mode == Mode::kRun && cmd.err == Stdio::kDefault;
  Fd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  Fd in_r, out_w, err_w, rep_r, rep_w;
  if (!devnull.is_open() || (pipe_in && !Pipe(in_r, st.in_w)) ||
      (pipe_out && !Pipe(st.out_r, out_w)) || (pipe_err && !Pipe(st.err_r, err_w)) ||
      !Pipe(rep_r, rep_w)) {
    return CannotStart(fork_prefix + base::ErrnoText(errno));
  }
  auto pick = [&](Stdio m, bool piped, int pipe_end, bool inherit_default) {
    if (piped) return pipe_end;
    if (m == Stdio::kInherit || (m == Stdio::kDefault && inherit_default)) return -1;
    return devnull.get();
  };
  ChildSetup setup{
      .fds = {pick(cmd.in, pipe_in, in_r.get(), false),
              pick(out_mode, pipe_out, out_w.get(), detached),
              pick(cmd.err, pipe_err, err_w.get(), detached)},
      .report_fd = rep_w.get(),
      .own_group = mode != Mode::kRun || !cmd.same_group,
      .address_space = static_cast<rlim_t>(cmd.address_space),
      .dir = cmd.dir.empty() ? nullptr : cmd.dir.c_str(),
      .path = path->c_str(),
      .argv = argv.data(),
      .envp = envp.data(),
  };

  // From before fork until the child is in the table no signal is handled on this thread, and
  // KillChildren on another one waits for the entry.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  if (!detached) g_starting.fetch_add(1);
  pid_t pid = fork();
  if (pid == 0) Child(setup);
  const int fork_err = errno;
  bool tracked = true;
  if (pid > 0) {
    if (setup.own_group) setpgid(pid, pid);  // also done by the child; whichever runs first
    if (!detached) {
      st.id = setup.own_group ? pid : -pid;
      tracked = Track(st.id);
    }
  }
  if (!detached) g_starting.fetch_sub(1);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return CannotStart(fork_prefix + base::ErrnoText(fork_err));
  if (!tracked) {
    // No child runs that KillChildren could not end.
    KillEntry(st.id);
    Reap(pid, 0);
    return CannotStart(fork_prefix + "too many child processes running");
  }
  st.pid = pid;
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
  if (got < sizeof failure) return std::nullopt;
  Reap(pid, st.id);
  st.in_w.reset();
  st.out_r.reset();
  st.err_r.reset();
  switch (failure.stage) {
    case kStageChdir:
      return CannotStart("chdir " + cmd.dir + ": " + base::ErrnoText(failure.err));
    default:
      return CannotStart(fork_prefix + base::ErrnoText(failure.err));
  }
}

// Reads what is there into `into`, keeping at most `cap` bytes in it; false at the end.
bool ReadSome(Fd& fd, std::string& into, size_t cap, bool& cut) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      const size_t room = into.size() < cap ? cap - into.size() : 0;
      const size_t keep = std::min(room, static_cast<size_t>(n));
      into.append(buf, keep);
      if (keep < static_cast<size_t>(n)) cut = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    fd.reset();  // end of file or a read error
    return false;
  }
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
  g_killers.fetch_add(1);
  for (auto& slot : g_groups) {
    const int id = slot.load();
    if (id == 0) continue;
    if (auto hook = g_kill_hook.load()) hook(id);
    KillEntry(id);
  }
  g_killers.fetch_sub(1);
  // A child between fork and its entry is killed by Track, once its thread gets there.
  for (int i = 0; i < 2000 && g_starting.load() > 0; ++i) SleepMs(1);
  // Every killed child has ended before the program goes: none is left running after it.
  for (int i = 0; i < 5000; ++i) {
    bool waiting = false;
    for (auto& slot : g_groups) {
      const int id = slot.load();
      if (id == 0) continue;
      const pid_t pid = id > 0 ? id : -id;
      siginfo_t info{};
      if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid == 0) {
        waiting = true;
      }
    }
    if (!waiting) return;
    SleepMs(1);
  }
}

void LimitChildrenForTest(size_t slots) noexcept { g_slots.store(slots); }

void SetKillHookForTest(void (*hook)(int id)) noexcept { g_kill_hook.store(hook); }
void NoCloseRangeForTest(bool on) noexcept { g_no_close_range.store(on); }

void RaiseOpenFileLimit() noexcept {
  static std::once_flag once;
  std::call_once(once, [] {
    struct rlimit lim {};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
    // Noted first, so that a child forked meanwhile by another thread gets it too (a child
    // lowers its limit only where it is above this one).
    g_files_before.store(lim.rlim_cur);
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  });
}

Runner& System() {
  static SystemRunner runner;
  return runner;
}

Output SystemRunner::Run(const Command& cmd) {
  Started st;
  if (auto failed = Spawn(cmd, Mode::kRun, st)) return std::move(*failed);
  const pid_t pid = st.pid;
  Output o;
  o.started = true;
  Fd& out_r = st.out_r;
  Fd& err_r = st.err_r;
  Fd& in_w = st.in_w;
  if (out_r.is_open()) SetNonblock(out_r.get());
  if (err_r.is_open()) SetNonblock(err_r.get());
  if (in_w.is_open()) SetNonblock(in_w.get());
  std::string_view input = cmd.input ? std::string_view(*cmd.input) : std::string_view();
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
    if (!killed && (now >= deadline || (cmd.cancel && cmd.cancel->Done()))) {
      KillEntry(st.id);
      killed = true;
      if (now >= deadline) {
        o.timed_out = true;
      } else {
        o.cancelled = true;
      }
      grace_end = now + kKillGrace;
    }
    if (killed && exited && now >= grace_end) break;

    auto wake = killed ? grace_end : deadline;
    int timeout_ms = -1;
    if (wake != Clock::time_point::max()) {
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
      timeout_ms = static_cast<int>(std::clamp<int64_t>(ms, 0, 60'000));
    }
    const bool poll_often = (!exited && !pidfd.is_open()) || (!killed && cmd.cancel);
    if (poll_often && (timeout_ms < 0 || timeout_ms > kCancelPollMs)) timeout_ms = kCancelPollMs;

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
    if (i_out >= 0 && fds[i_out].revents) ReadSome(out_r, o.out, cmd.output_cap, o.cut);
    if (i_err >= 0 && fds[i_err].revents) ReadSome(err_r, o.err, cmd.output_cap, o.cut);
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
  if (!exited && !killed) {
    // The pipes failed while the child runs: it is not left behind.
    KillEntry(st.id);
  }
  std::tie(o.code, o.signal) = Reap(pid, st.id);
  return o;
}

bool Process::Start(const Command& cmd) {
  Stop();
  error_.clear();
  Started st;
  if (auto failed = Spawn(cmd, Mode::kProcess, st)) {
    error_ = std::move(failed->err);
    return false;
  }
  pid_ = st.pid;
  in_ = st.in_w.release();
  out_ = st.out_r.release();
  return true;
}

void Process::Stop() {
  if (out_ >= 0) ::close(out_);
  out_ = -1;
  if (in_ >= 0) ::close(in_);
  in_ = -1;
  if (pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    // Not reaped yet, so the id is still taken while it leaves the table.
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    Reap(pid_, pid_);
  }
  pid_ = -1;
}

int Process::Wait(std::chrono::steady_clock::time_point deadline) {
  if (pid_ <= 0) return -1;
  for (;;) {
    siginfo_t info{};
    info.si_pid = 0;
    const int r = waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    if (r < 0 && errno == EINTR) continue;
    if (r == 0 && info.si_pid == pid_) {
      ::kill(-pid_, SIGKILL);  // what it left behind in its group
      const int code = Reap(pid_, pid_).first;
      pid_ = -1;
      return code;
    }
    if (r < 0 || std::chrono::steady_clock::now() >= deadline) {
      Stop();
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

Result<int> StartDetached(const Command& cmd, bool reap) {
  Started st;
  if (auto failed = Spawn(cmd, Mode::kDetached, st)) return Fail(failed->err);
  const pid_t pid = st.pid;
  if (reap) {
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  }
  return static_cast<int>(pid);
}

}  // namespace rookhollow::base::exec
