#include "support/cli_run.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "base/fs.h"

namespace rookhollow::testing {
namespace {

// Reads both pipes to their end, however long the program runs without printing. Once it has
// ended, a minute of silence also ends the read: a process it left running may hold the pipes.
void drain(pid_t pid, int out_fd, int err_fd, std::string& out, std::string& err) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  int open_count = 2;
  char buf[65536];
  while (open_count > 0) {
    const int ready = ::poll(fds, 2, 60000);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    if (ready == 0) {
      if (Ended(pid)) break;
      continue;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
        continue;
      }
      (i == 0 ? out : err).append(buf, static_cast<size_t>(n));
    }
  }
  for (const pollfd& p : fds) {
    if (p.fd >= 0) ::close(p.fd);
  }
}

// A copy of RH_BINARY that every user may run, made once: the build folder may lie below one
// that only its owner may enter (a clone in root's home). Empty when none could be made.
const std::string& shared_binary() {
  static base::fs::TempDir dir("rh-cli-bin-");
  static const std::string path = [] {
    const std::string to = dir.path() + "/rookhollow";
    if (::chmod(dir.path().c_str(), 0755) != 0) return std::string();
    if (!base::fs::CopyFile(RH_BINARY, to, 0755)) return std::string();
    return to;
  }();
  return path;
}

}  // namespace

bool Ended(int pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

ProgramExec::ProgramExec(const std::vector<std::string>& args, std::vector<std::string> env)
    : ProgramExec(args, std::move(env), RH_BINARY) {}

ProgramExec::ProgramExec(const std::vector<std::string>& args, std::vector<std::string> env,
                         std::string bin)
    : bin_(std::move(bin)), env_(std::move(env)) {
  argv_.push_back(bin_.data());
  for (const auto& a : args) argv_.push_back(const_cast<char*>(a.c_str()));
  argv_.push_back(nullptr);
  for (auto& e : env_) envp_.push_back(e.data());
  envp_.push_back(nullptr);
}

void ProgramExec::Exec() {
  ::execve(bin_.c_str(), argv_.data(), envp_.data());
  ::_exit(127);
}

CliResult RunCli(const std::vector<std::string>& args, const CliOptions& opts) {
  static base::fs::TempDir tmp("rh-cli-");
  static std::atomic<int> counter = 0;  // tests may run the program from several threads
  std::string home = tmp.path() + "/home" + std::to_string(++counter);
  (void)base::fs::MkdirAll(home + "/data", 0700);
  std::map<std::string, std::string> env = {
      {"PATH", "/usr/local/bin:/usr/bin:/bin"},
      {"HOME", home},
      {"ROOKHOLLOW_HOME", home + "/data"},
      {"TZ", "UTC"},
  };
  // The worker count the whole test run is forced to, if any.
  if (const char* w = std::getenv("ROOKHOLLOW_SCAN_WORKERS")) env["ROOKHOLLOW_SCAN_WORKERS"] = w;
  // Names resolve through a file, never through the network (tests/support/nodns).
  if (const char* f = std::getenv("ROOKHOLLOW_RESOLVE_FILE")) env["ROOKHOLLOW_RESOLVE_FILE"] = f;
  for (const auto& [k, v] : opts.env) env[k] = v;
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::string cwd = opts.cwd.empty() ? home : opts.cwd;

  int out_pipe[2], err_pipe[2], in_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) || ::pipe2(err_pipe, O_CLOEXEC) || ::pipe2(in_pipe, O_CLOEXEC)) {
    throw std::runtime_error("pipe");
  }
  // Another user runs the copy every user may reach; RunCli ends with kCannotReachProgram when
  // that user may not execute it either.
  std::string bin = opts.program.empty() ? std::string(RH_BINARY) : opts.program;
  if (opts.uid >= 0 && opts.program.empty()) bin = shared_binary();
  ProgramExec program(args, std::move(env_strings), bin.empty() ? RH_BINARY : bin);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in_pipe[0], 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    if (!opts.cpus.empty()) {
      cpu_set_t set;
      CPU_ZERO(&set);
      for (int c : opts.cpus) CPU_SET(c, &set);
      if (::sched_setaffinity(0, sizeof set, &set) != 0) ::_exit(125);
    }
    if (opts.uid >= 0) {
      const auto id = static_cast<uid_t>(opts.uid);
      if (::setgroups(0, nullptr) != 0 || ::setgid(id) != 0 || ::setuid(id) != 0 ||
          ::geteuid() != id) {
        ::_exit(kCannotDropPrivileges);
      }
      if (bin.empty() || ::access(bin.c_str(), X_OK) != 0) ::_exit(kCannotReachProgram);
    }
    if (opts.alarm_seconds > 0) ::alarm(opts.alarm_seconds);
    if (opts.address_space > 0) {
      const rlimit as = {static_cast<rlim_t>(opts.address_space),
                         static_cast<rlim_t>(opts.address_space)};
      if (::setrlimit(RLIMIT_AS, &as) != 0) ::_exit(125);
    }
    if (opts.stack_size > 0) {
      rlimit st{};
      ::getrlimit(RLIMIT_STACK, &st);
      st.rlim_cur = static_cast<rlim_t>(opts.stack_size);
      if (st.rlim_max != RLIM_INFINITY && st.rlim_max < st.rlim_cur) st.rlim_max = st.rlim_cur;
      if (::setrlimit(RLIMIT_STACK, &st) != 0) ::_exit(125);
    }
    program.Exec();
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  ::close(in_pipe[0]);
  if (!opts.stdin_text.empty()) {
    (void)!::write(in_pipe[1], opts.stdin_text.data(), opts.stdin_text.size());
  }
  ::close(in_pipe[1]);
  std::thread beside;
  if (opts.while_running) beside = std::thread(opts.while_running, static_cast<int>(pid));
  CliResult r;
  drain(pid, out_pipe[0], err_pipe[0], r.out, r.err);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (beside.joinable()) beside.join();
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

}  // namespace rookhollow::testing
