// help: the embedded command reference, rendered for the terminal and paged when long.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/exec.h"
#include "base/quote.h"
#include "base/strings.h"
#include "cli/commands.h"
#include "cli/common.h"
#include "docs/docs.h"
#include "ui/ui.h"

extern char** environ;

namespace rookhollow::cli {
namespace {

namespace str = base::strings;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// A whole number greater than 40, capped at 100.
std::optional<int> usable_width(std::string_view s) {
  int n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || p != s.data() + s.size() || n <= 40) return std::nullopt;
  return std::min(n, 100);
}

docs::StyleFn style(const ui::UI& u) {
  return [&u](std::string_view kind, std::string_view text) -> std::string {
    if (kind == "label") return u.C("BOLD_CYAN", text);
    if (kind == "heading") return u.C("BOLD", text);
    if (kind == "code") return u.C("DIM", text);
    return std::string(text);
  };
}

void help_topics(const ui::UI& u) {
  docs::NameLists n = docs::Names();
  std::string out = u.C("BOLD", "Commands:  ") + str::Join(n.Commands, ", ") + "\n";
  out += u.C("BOLD", "Topics:    ") + str::Join(n.Sections, ", ") + ", all\n";
  out +=
      "\nExamples: rookhollow help install     rookhollow help github-clean     rookhollow help "
      "config-keys\n";
  Out(out);
}

// `tput cols` with this program's standard input, so that it can ask the terminal even when its
// output goes to a pipe; error messages are discarded. Empty unless it exits with success.
std::string tput_cols() {
  auto path = base::exec::LookPath("tput");
  if (!path) return "";
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::string arg0 = *path, arg1 = "cols";
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, path->c_str(), &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return "";
  }
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  bool timed_out = false;
  char buf[256];
  while (out.size() < 4096) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      timed_out = n == 0;
      break;
    }
    ssize_t got = ::read(fds[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  ::close(fds[0]);
  if (timed_out) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return "";
  return out;
}

int term_width() {
  if (auto w = usable_width(env("COLUMNS"))) return *w;
  if (auto w = usable_width(str::TrimSpace(tput_cols()))) return *w;
  return 80;
}

// Runs the pager with `text` on its standard input and this program's own output streams.
// True when it started and exited with success.
bool run_pager(const std::string& path, const std::vector<std::string>& args,
               std::string_view text) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[0], STDIN_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t def;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &def);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv_s;
  argv_s.push_back(path);
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  base::IgnoreSigpipe();
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(fds[0]);
  if (rc != 0) {
    ::close(fds[1]);
    return false;
  }
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fds[1], text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;  // the pager quit early
    }
    off += static_cast<size_t>(n);
  }
  ::close(fds[1]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int page(const std::string& text) {
  const bool long_text = std::count(text.begin(), text.end(), '\n') > 40;
  if (::isatty(STDOUT_FILENO) && long_text && env("ROOKHOLLOW_NO_PAGER").empty()) {
    std::string line = env("PAGER");
    if (line.empty()) line = "less";
    std::vector<std::string_view> words = str::Fields(line);
    if (!words.empty()) {
      if (auto path = base::exec::LookPath(words.front())) {
        std::vector<std::string> args(words.begin() + 1, words.end());
        if (path->ends_with("less")) args.emplace_back("-FRX");
        if (run_pager(*path, args, text)) return 0;
      }
    }
  }
  Out(text);
  return 0;
}

}  // namespace

int CmdHelp(const Args& args) {
  ui::UI u = ui::New(false, false);
  if (args.empty()) {
    Usage();
    return 0;
  }
  const std::string& first = args.front();
  // Every word is matched without regard to letter case.
  const std::string word = str::ToLower(first);
  if (word == "-h" || word == "--help") {
    Out("Usage: rookhollow help <command|topic>\n\n");
    help_topics(u);
    return 0;
  }
  if (str::TrimLeft(word, "-") == "all") {
    return page(docs::Render(docs::Reference(), term_width(), style(u)));
  }
  if (auto t = docs::Lookup(first)) {
    return page(docs::Render("# " + t->Title + "\n\n" + t->Body, term_width(), style(u)));
  }
  ErrOut("no documentation for " + base::Quote(first) + "\n\n");
  help_topics(u);
  return 2;
}

void RegisterHelpCommand() {
  Register("help", "full documentation: rookhollow help <command|topic>", CmdHelp);
}

}  // namespace rookhollow::cli
