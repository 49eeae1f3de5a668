#include "remediate/proc.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "base/error.h"
#include "base/exec.h"

extern char** environ;

namespace rookhollow::remediate::detail {
namespace {

using Clock = std::chrono::steady_clock;

// How long the pipes are still read after the group was killed, for a process that left the
// group and keeps them open.
constexpr auto kKillGrace = std::chrono::milliseconds(500);
// How often a running call looks at its context.
constexpr int kPollMs = 20;

std::string nameOf(const std::string& entry) {
  const auto eq = entry.find('=');
  return eq == std::string::npos ? entry : entry.substr(0, eq);
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

std::vector<std::string> mergeEnv(const std::vector<std::string>& inherited,
                                  const std::vector<std::string>& overrides) {
  std::map<std::string, std::string> want;  // name -> whole entry (the last override wins)
  for (const auto& e : overrides) want[nameOf(e)] = e;
  std::map<std::string, bool> placed;
  std::vector<std::string> out;
  out.reserve(inherited.size() + overrides.size());
  for (const auto& e : inherited) {
    const std::string name = nameOf(e);
    auto it = want.find(name);
    if (it == want.end()) {
      out.push_back(e);
    } else if (!placed[name]) {
      out.push_back(it->second);
      placed[name] = true;
    }
  }
  for (const auto& e : overrides) {
    const std::string name = nameOf(e);
    if (placed[name]) continue;
    out.push_back(want[name]);
    placed[name] = true;
  }
  return out;
}

std::string causeText(const ProcResult& r) {
  if (!r.started) return r.start_error;
  if (r.code >= 0) return fmt::format("exit status {}", r.code);
  if (r.signal == SIGKILL) return "signal: killed";
  return fmt::format("signal: {}", strsignal(r.signal));
}

ProcResult runProc(const Context& ctx, const ProcSpec& spec) {
  ProcResult res;
  if (ctx.Done()) {
    res.ended = true;
    res.start_error = ctx.Err();
    return res;
  }
  base::IgnoreSigpipe();

  std::vector<std::string> inherited;
  for (char** p = environ; p && *p; ++p) inherited.emplace_back(*p);
  std::vector<std::string> env_store = mergeEnv(inherited, spec.env);
  std::vector<char*> envp;
  for (auto& s : env_store) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_store = {spec.program};
  argv_store.insert(argv_store.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  for (auto& s : argv_store) argv.push_back(s.data());
  argv.push_back(nullptr);

  int in_p[2] = {-1, -1}, out_p[2] = {-1, -1}, err_p[2] = {-1, -1}, st_p[2] = {-1, -1};
  auto fail_pipes = [&](int err) {
    for (int* p : {in_p, out_p, err_p, st_p}) {
      closeFd(p[0]);
      closeFd(p[1]);
    }
    res.start_error = "pipe: " + base::ErrnoText(err);
    return res;
  };
  if (pipe2(out_p, O_CLOEXEC) != 0 || pipe2(err_p, O_CLOEXEC) != 0 || pipe2(st_p, O_CLOEXEC) != 0 ||
      (spec.input && pipe2(in_p, O_CLOEXEC) != 0)) {
    return fail_pipes(errno);
  }
  const char* dir = spec.dir.empty() ? nullptr : spec.dir.c_str();
  const char* prog = spec.program.c_str();

  const pid_t pid = fork();
  if (pid < 0) return fail_pipes(errno);
  if (pid == 0) {
    // Child: only async-signal-safe calls from here on.
    setpgid(0, 0);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    int code = 0;
    int in_fd = in_p[0];
    if (in_fd < 0) in_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    int out_fd = out_p[1];
    if (spec.discard_stdout) out_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (in_fd < 0 || out_fd < 0 || dup2(in_fd, 0) < 0 || dup2(out_fd, 1) < 0 ||
        dup2(err_p[1], 2) < 0) {
      code = errno;
    } else if (dir && chdir(dir) != 0) {
      code = -errno;  // negative: the chdir failed
    } else {
      execve(prog, argv.data(), envp.data());
      code = errno;
    }
    ssize_t w = ::write(st_p[1], &code, sizeof code);
    (void)w;
    _exit(127);
  }
  setpgid(pid, pid);  // also here, so the group exists before any kill
  base::exec::detail::TrackGroup(pid);
  closeFd(out_p[1]);
  closeFd(err_p[1]);
  closeFd(st_p[1]);
  closeFd(in_p[0]);

  int code = 0;
  ssize_t got;
  do {
    got = ::read(st_p[0], &code, sizeof code);
  } while (got < 0 && errno == EINTR);
  closeFd(st_p[0]);
  if (got == static_cast<ssize_t>(sizeof code)) {
    base::exec::detail::UntrackGroup(pid);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    closeFd(out_p[0]);
    closeFd(err_p[0]);
    closeFd(in_p[1]);
    res.code = 127;
    res.start_error = code < 0
                          ? fmt::format("chdir {}: {}", spec.dir, base::ErrnoText(-code))
                          : fmt::format("fork/exec {}: {}", spec.program, base::ErrnoText(code));
    return res;
  }
  res.started = true;

  for (int fd : {out_p[0], err_p[0], in_p[1]}) {
    if (fd >= 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  const std::string input = spec.input.value_or("");
  size_t written = 0;
  if (in_p[1] >= 0 && input.empty()) closeFd(in_p[1]);

  const auto start = Clock::now();
  const bool has_deadline = spec.timeout.count() > 0;
  const auto deadline = start + spec.timeout;
  bool killed = false;
  auto kill_time = Clock::time_point{};
  char buf[65536];
  while (out_p[0] >= 0 || err_p[0] >= 0) {
    if (!killed && (ctx.Done() || (has_deadline && Clock::now() >= deadline))) {
      kill(-pid, SIGKILL);
      killed = true;
      res.ended = true;
      kill_time = Clock::now();
      closeFd(in_p[1]);
    }
    if (killed && Clock::now() - kill_time > kKillGrace) break;
    pollfd fds[3];
    int n = 0;
    for (int fd : {out_p[0], err_p[0]}) {
      if (fd >= 0) fds[n++] = {fd, POLLIN, 0};
    }
    if (in_p[1] >= 0) fds[n++] = {in_p[1], POLLOUT, 0};
    const int r = poll(fds, n, kPollMs);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      int& fd = fds[i].fd == out_p[0] ? out_p[0] : fds[i].fd == err_p[0] ? err_p[0] : in_p[1];
      if (&fd == &in_p[1]) {
        if (fds[i].revents & (POLLERR | POLLHUP)) {
          closeFd(in_p[1]);
          continue;
        }
        const ssize_t w = ::write(fd, input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || written >= input.size()) {
          closeFd(in_p[1]);
        }
        continue;
      }
      const ssize_t rd = ::read(fd, buf, sizeof buf);
      if (rd > 0) {
        (&fd == &out_p[0] ? res.out : res.err).append(buf, static_cast<size_t>(rd));
      } else if (rd == 0 || (errno != EAGAIN && errno != EINTR)) {
        closeFd(fd);
      }
    }
  }
  closeFd(out_p[0]);
  closeFd(err_p[0]);
  closeFd(in_p[1]);

  int status = 0;
  for (;;) {
    // Waits without reaping, so the group id stays taken until it has left the table.
    siginfo_t info{};
    const int w =
        waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | (killed ? 0 : WNOHANG));
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 || info.si_pid == pid) {
      base::exec::detail::UntrackGroup(pid);
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    // Output closed but the child still runs: wait for it under the same deadline.
    if (ctx.Done() || (has_deadline && Clock::now() >= deadline)) {
      kill(-pid, SIGKILL);
      killed = true;
      res.ended = true;
    } else {
      ::usleep(kPollMs * 1000);
    }
  }
  if (WIFEXITED(status)) {
    res.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    res.code = -1;
    res.signal = WTERMSIG(status);
  }
  return res;
}

}  // namespace rookhollow::remediate::detail
