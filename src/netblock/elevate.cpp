// Elevation: candidate command lines per OS, and running them until one succeeds.
#include "netblock/elevate.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "base/exec.h"
#include "base/quote.h"
#include "base/strings.h"

namespace rookhollow::netblock {
namespace {

using namespace std::chrono_literals;

// The copy gives getenv the terminating null that a string_view does not guarantee.
std::string getenv_str(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v ? std::string(v) : std::string();
}

// A null look-up function counts as "not found".
bool found(const LookPathFunc& look, std::string_view name) {
  return look && look(name).has_value();
}

// AppleScript string literal body: backslashes first, then double quotes.
std::string applescript_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // One pass over the input, so a backslash added here is never escaped again: a"b\c becomes
  // a\"b\\c.
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

// PowerShell single-quoted literal body: PowerShell reads U+2018..U+201B as single quotes too,
// so each of them is doubled like the ASCII one.
std::string powershell_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Steps by whole decoded characters, so a multi-byte quote is doubled as a unit: it's becomes
  // it''s, and a curly quote is followed by a copy of its own bytes.
  for (size_t i = 0; i < s.size();) {
    auto r = base::strings::DecodeRune(s.substr(i));
    std::string_view piece = s.substr(i, static_cast<size_t>(r.size));
    out += piece;
    if (r.r == U'\'' || (r.r >= 0x2018 && r.r <= 0x201B && r.size > 1)) out += piece;
    i += static_cast<size_t>(r.size);
  }
  return out;
}

// Runs the program attached to this process's terminal (its streams, its process group, so
// that sudo may ask for a password), waiting without a limit. The code is the exit status, -1
// after a signal, 127 when it cannot be started; the text is the error.
base::exec::Output run_attached(const std::vector<std::string>& argv) {
  base::exec::Command c;
  c.name = argv[0];
  c.args.assign(argv.begin() + 1, argv.end());
  c.in = c.out = c.err = base::exec::Stdio::kInherit;
  // A process in a background group is stopped when it reads from the terminal, which would hang
  // the password prompt.
  c.same_group = true;
  base::exec::Output o = base::exec::Run(c);
  if (!o.started) return o;
  // The streams are inherited, so the program's own messages went to the terminal; the text is
  // built from the exit status or signal instead.
  o.err.clear();
  if (o.code > 0) {
    o.err = fmt::format("exit status {}", o.code);
  } else if (o.code < 0 && o.signal != 0) {
    const char* name = ::strsignal(o.signal);
    o.err = "signal: " + base::strings::ToLower(name ? name : "unknown");
  }
  return o;
}

// Matches the "sudo -p" form that ElevateCommand builds and not the "sudo -n" one; the two places
// must change together.
bool interactive_sudo(const std::vector<std::string>& c) {
  return c.size() >= 2 && c[0] == "sudo" && c[1] == "-p";
}

}  // namespace

// Only emptiness is tested, so a value such as "0" or "false" disables elevation as well.
bool ElevationDisabled() {
  return !getenv_str("ROOKHOLLOW_NO_BLOCK").empty() || !getenv_str("CI").empty();
}

bool have_tty() {
  // Opening /dev/tty asks for the controlling terminal, so redirected standard streams do not
  // matter. O_NOCTTY keeps the open from acquiring one.
  int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

std::string last_line(std::string_view text) {
  // Trimming first keeps a final line feed from yielding an empty result: "a\nb\n" gives "b".
  auto t = base::strings::TrimSpace(text);
  auto pos = t.rfind('\n');
  return std::string(pos == std::string_view::npos ? t : t.substr(pos + 1));
}

std::vector<std::vector<std::string>> ElevateCommand(const platform::Info& info,
                                                     const std::string& path,
                                                     const std::vector<std::string>& args,
                                                     bool prefer_gui, const LookPathFunc& look,
                                                     const GetenvFunc& env, bool tty) {
  std::vector<std::string> full{path};
  full.insert(full.end(), args.begin(), args.end());

  if (info.IsMac()) {
    std::vector<std::string> quoted;
    // Two layers of quoting: each word is quoted for the shell, then the joined command is escaped
    // for the AppleScript string around it. Reversing the order would break words that contain
    // quotes.
    for (const auto& w : full) {
      quoted.push_back(base::ShellQuote(w, {.bare = base::ShellBare::kUnspecial,
                                            .apostrophe = base::ShellApostrophe::kDoubleQuoted}));
    }
    std::string script =
        fmt::format("do shell script \"{}\" with administrator privileges with prompt \"{}\"",
                    applescript_escape(base::strings::Join(quoted, " ")), kMacElevatePrompt);
    return {{"osascript", "-e", script}};
  }
  if (info.IsWindows()) {
    std::vector<std::string> lits;
    // Each argument becomes its own literal, and the commas make them a PowerShell array: a and b
    // give 'a','b'.
    for (const auto& a : args) lits.push_back("'" + powershell_escape(a) + "'");
    std::string command =
        fmt::format("Start-Process -FilePath '{}' -ArgumentList {} -Verb RunAs -Wait",
                    powershell_escape(path), base::strings::Join(lits, ","));
    return {{"powershell", "-NoProfile", "-NonInteractive", "-Command", command}};
  }

  const bool graphical = env && (!env("DISPLAY").empty() || !env("WAYLAND_DISPLAY").empty());
  const bool have_pkexec = found(look, "pkexec");
  std::vector<std::vector<std::string>> out;
  auto with = [&](std::vector<std::string> head) {
    head.insert(head.end(), full.begin(), full.end());
    out.push_back(std::move(head));
  };
  // With a display, a terminal and both programs present, prefer_gui gives pkexec, sudo -n, sudo
  // -p; without it the order is sudo -n, sudo -p, pkexec.
  if (prefer_gui && graphical && have_pkexec) with({"pkexec"});
  if (found(look, "sudo")) {
    // With -n sudo fails instead of prompting, so rights that need no password are used before the
    // user is asked for one.
    with({"sudo", "-n"});
    if (tty) with({"sudo", "-p", std::string(kSudoPrompt)});
  }
  if (!prefer_gui && graphical && have_pkexec) with({"pkexec"});
  return out;
}

Elevation run_candidates(const platform::Info& info,
                         const std::vector<std::vector<std::string>>& candidates) {
  std::string last;
  for (const auto& c : candidates) {
    // Both c[0] and the argument range below need at least one element.
    if (c.empty()) continue;
    base::exec::Output o;
    std::vector<std::string> args(c.begin() + 1, c.end());
    // An installed runner must see every command, so the terminal is used only without one.
    if (interactive_sudo(c) && !info.runner) {
      o = run_attached(c);
    } else {
      o = info.RunRC(interactive_sudo(c) ? 0s : 300s, c[0], args);
    }
    // Any other result moves on to the next candidate, including a non-zero exit that comes from
    // the elevated program itself.
    if (o.started && o.code == 0) return {0, c[0]};
    // Overwritten on each failure, so the caller sees only the last one, for example "sudo exited
    // 1: " and the final line of its error text.
    last = fmt::format("{} exited {}: {}", c[0], o.code, last_line(o.err));
  }
  return {1, last};
}

Elevation Elevate(const platform::Info& info, const std::string& path,
                  const std::vector<std::string>& args, bool prefer_gui) {
  if (ElevationDisabled()) {
    return {kElevationDisabled, "elevation disabled (ROOKHOLLOW_NO_BLOCK or CI set)"};
  }
  LookPathFunc look = [](std::string_view name) { return base::exec::LookPath(name); };
  GetenvFunc env = [](std::string_view name) { return getenv_str(name); };
  auto candidates = ElevateCommand(info, path, args, prefer_gui, look, env, have_tty());
  // Possible only off macOS and Windows, which always yield one candidate. Caught here so that it
  // gets its own code instead of run_candidates' 1 with an empty text.
  if (candidates.empty()) {
    return {kNoElevation,
            "no way to ask for administrator rights here (no pkexec, sudo or terminal)"};
  }
  return run_candidates(info, candidates);
}

}  // namespace rookhollow::netblock
