/*
 * Turns the command line into a call of one command. Startup has each command group add its
 * entries to a single table, which Run searches and Usage prints, so it must come before both.
 * Words that match no command are sorted into folders or options, which go to the scan, and
 * mistakes, which end with code 2. RunGuarded wraps such a call and turns running out of memory
 * into a plain message and the same code.
 */
#include "cli/commands.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <new>
#include <string_view>

#include "base/exec.h"
#include "base/quote.h"
#include "cli/common.h"
#include "netblock/netpersist.h"
#include "ui/ui.h"

namespace rookhollow::cli {
namespace {

// Built on first use, so registration does not depend on the order in which static objects of
// different files are initialized.
std::vector<Command>& table() {
  static std::vector<Command> t;
  return t;
}

bool is_directory(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A word written as a path ("src/app", "./app", "~/work", "..") names a folder, not a command.
bool looks_like_path(std::string_view w) {
  return w.find('/') != std::string_view::npos || w.starts_with("~") || w == "." || w == "..";
}

// Rank of a command in the usage text: "scan" is 0 and "update-iocs" 8. Unlisted names share 100,
// and the stable sort in Usage keeps those in registration order.
int usage_priority(std::string_view name) {
  static constexpr std::string_view kOrder[] = {"scan",      "status",    "history",
                                                "alerts",    "guard",     "install",
                                                "uninstall", "update",    "update-iocs"};
  for (size_t i = 0; i < std::size(kOrder); ++i) {
    if (kOrder[i] == name) return static_cast<int>(i);
  }
  return 100;
}

}  // namespace

const std::string& ProgramVersion() {
  static const std::string v = RH_VERSION;
  return v;
}

bool IsDevBuild() { return ProgramVersion().ends_with("-dev"); }

// Duplicates are not rejected. Run takes the first match, so a second entry of the same name would
// be listed but not reached.
void Register(std::string name, std::string help, RunFn run) {
  table().push_back(Command{std::move(name), std::move(help), std::move(run)});
}

const std::vector<Command>& CommandTable() { return table(); }

void Usage(std::FILE* to) {
  std::string out = fmt::format("{}Rookhollow {} - PolinRider / Contagious Interview protection\n\n",
                                ui::Prefix("shield"), ProgramVersion());
  out += "Usage: rookhollow <command> [options]\n\nCommands:\n";
  std::vector<Command> sorted = table();
  std::stable_sort(sorted.begin(), sorted.end(), [](const Command& a, const Command& b) {
    return usage_priority(a.name) < usage_priority(b.name);
  });
  for (const auto& c : sorted) out += fmt::format("  {:<13} {}\n", c.name, c.help);
  out +=
      "\nRun `rookhollow <command> -h` for options, `rookhollow help <command>` for the full "
      "documentation.\n`rookhollow [dirs]` is short for `rookhollow scan [dirs]`.\n";
  // Flush first, so that earlier output stays ahead of this text when it goes to standard error on
  // the same terminal.
  std::fflush(stdout);
  std::fwrite(out.data(), 1, out.size(), to);
  std::fflush(to);
}

int Run(const Args& args) {
  if (!args.empty() && IsAskpassCall(args)) return Askpass(args);
  Args a = args;
  if (!a.empty()) {
    const std::string& first = a.front();
    if (first == "-h" || first == "help" || first == "--help") {
      return CmdHelp(Args(a.begin() + 1, a.end()));
    }
    // Only the copy is changed; the alias is then found in the table like the plain word.
    if (first == "-version" || first == "--version") a.front() = "version";
    if (first == "__askpass") return Askpass(Args(a.begin() + 1, a.end()));
    // Commands win over folders: with a folder named "status" here, the word still runs the
    // command, and "./status" scans the folder.
    for (const auto& c : table()) {
      if (c.name == a.front()) return c.run(Args(a.begin() + 1, a.end()));
    }
    const std::string& word = a.front();
    if (looks_like_path(word) && !is_directory(word)) {
      // A folder to scan, mistyped: not a command.
      ErrOut(fmt::format("{}no such folder: {}\n", ui::Prefix("err"), base::EscapeControls(word)));
      return 2;
    }
    // Options and existing folders fall through to the scan with all arguments intact. A bare word
    // such as "scna" that is no folder is taken for a mistyped command and gets the usage text.
    if ((word.empty() || word[0] != '-') && !is_directory(word)) {
      std::fflush(stdout);
      std::string msg =
          fmt::format("{}unknown command {}\n\n", ui::Prefix("err"), base::Quote(word));
      std::fwrite(msg.data(), 1, msg.size(), stderr);
      Usage(stderr);
      return 2;
    }
  }
  return CmdScan(a);
}

// Catches std::bad_alloc alone; other exceptions pass through. The message is a ready-made
// constant written with fwrite, so reporting needs no new string while memory is short.
int RunGuarded(const std::function<int()>& body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    base::exec::KillChildren();
    std::fflush(stdout);
    std::fwrite(kOutOfMemory.data(), 1, kOutOfMemory.size(), stderr);
    std::fflush(stderr);
    return 2;
  }
}

// Later calls do nothing; without the flag they would enter every command and periodic task again.
void Startup() {
  static bool done = false;
  if (done) return;
  done = true;
  RegisterAlertsCommand();
  RegisterCleanupCommand();
  RegisterFeedbackCommand();
  RegisterGithubCleanCommand();
  RegisterGuardCommand();
  RegisterHelpCommand();
  RegisterInstallCommands();
  RegisterStatusCommand();
  RegisterHistoryCommands();
  RegisterHardenCommand();
  RegisterProtectCommand();
  RegisterConfigCommand();
  RegisterScanCommands();
  RegisterUICommand();
  RegisterGuardWiring();
  RegisterUpdateCommands();
  // Last: the version the C2-block service records and installs.
  netblock::SetVersion(ProgramVersion());
}

}  // namespace rookhollow::cli
