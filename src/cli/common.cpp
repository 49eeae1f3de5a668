/*
 * Builds the context a command runs with, and supplies the checks and output helpers around it.
 * NewCtx settles the data folder first, then loads indicators and settings from it; MustCtx turns
 * its failure into exit code 2, and OpenJournal sets up a journal from the finished context. An
 * empty DataDir marks a run without state, and the later steps test for it. The process-wide
 * StatusRows link and JobBusy flag are defined here too.
 */
#include "cli/common.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "base/filepath.h"
#include "base/fs.h"
#include "base/quote.h"
#include "base/strings.h"
#include "cli/commands.h"
#include "protect/protect.h"
#include "ui/ui.h"

namespace rookhollow::cli {

namespace {

// Why `dir` cannot serve as the data directory (it is created here when it can), with the way
// out; empty when it can.
std::string data_dir_problem(const platform::Info& p, const std::string& dir) {
  const char* fix = "set ROOKHOLLOW_HOME to a folder you may write, or HOME to your home folder";
  if (!base::filepath::IsAbs(dir)) {
    return fmt::format("no data folder: HOME is not set and this user has no home folder; {}", fix);
  }
  // The data folder in a home folder that does not exist (HOME=/nonexistent of a system user):
  // a missing home is not made here.
  const char* env = std::getenv("ROOKHOLLOW_HOME");
  // Applies only when ROOKHOLLOW_HOME is unset or empty and the data folder sits directly in the
  // home folder. With HOME=/nonexistent, the MkdirAll below would otherwise create /nonexistent as
  // a parent.
  if ((env == nullptr || *env == '\0') && !p.Home.empty() &&
      base::filepath::Dir(dir) == base::filepath::Clean(p.Home) && !base::fs::IsDir(p.Home)) {
    return fmt::format("no data folder: the home folder {} does not exist; {}", base::Quote(p.Home),
                       fix);
  }
  if (auto st = base::fs::MkdirAll(dir, 0700); !st) {
    return fmt::format("the data folder {} cannot be created ({}); {}", base::Quote(dir),
                       st.error().message, fix);
  }
  return {};
}

}  // namespace

base::Result<Ctx> NewCtx(bool need_state) {
  Ctx c;
  c.P = platform::New();
  c.DataDir = c.P.DataDir();
  c.DataDirProblem = data_dir_problem(c.P, c.DataDir);
  if (!c.DataDirProblem.empty()) {
    if (need_state) return base::Fail(c.DataDirProblem);
    // DataDirProblem keeps the reason; the cleared DataDir sends the rest of this function, and
    // later OpenJournal, down the path without state.
    c.DataDir.clear();
  }
  auto loaded = iocs::Load(c.DataDir);
  if (!loaded) return std::unexpected(loaded.error());
  c.I = *loaded;
  if (c.DataDir.empty()) {
    c.Cfg = config::Default();
    return c;
  }
  c.Cfg = config::Load(c.DataDir, &c.CfgProblem);
  if (!c.CfgProblem.empty()) {
    static bool warned = false;  // once per command, however often the context is built
    if (!warned) {
      warned = true;
      ErrOut(ui::Prefix("warn") + config::LoadWarning(c.CfgProblem) + "\n");
    }
  }
  return c;
}

Ctx MustCtx(bool need_state) {
  auto c = NewCtx(need_state);
  if (!c) {
    ErrOut(ui::Prefix("err") + "rookhollow: " + c.error().message + "\n");
    std::fflush(stdout);
    // std::exit does not run the destructors of the callers' local objects, so call this before
    // holding anything that relies on them.
    std::exit(2);
  }
  return std::move(*c);
}

findings::Severity JournalMinSeverity(const config::Config& cfg) {
  using findings::Severity;
  for (Severity s : {Severity::kInfo, Severity::kWarning, Severity::kHigh, Severity::kCritical}) {
    if (base::strings::EqualFold(cfg.JournalMinSeverity, findings::String(s))) return s;
  }
  return Severity::kHigh;
}

journal::JournalPtr OpenJournal(const Ctx& c) {
  auto j = journal::Open(c.DataDir, ProgramVersion(), c.I ? c.I->Version : "");
  j->MaxSize = journal::kDefaultMaxSize;
  // Without a data folder the journal is disabled whatever the settings say.
  j->Disabled = !c.Cfg.Journal || c.DataDir.empty();
  j->MinSeverity = JournalMinSeverity(c.Cfg);
  // A journal that cannot be written is said once, on standard error; the command goes on.
  j->OnError = [](const std::string& why) {
    std::fprintf(stderr, "%sjournal: cannot write: %s\n", ui::Prefix("warn").c_str(),
                 base::EscapeControls(why).c_str());
  };
  // Comes last, so the import runs with the size limit, severity floor and error handler already
  // in place.
  protect::ImportHistory(j, c.DataDir);
  return j;
}

base::Result<std::vector<std::string>> AbsDirs(const std::vector<std::string>& dirs) {
  std::vector<std::string> out;
  for (const auto& d : dirs) {
    std::string p = d;
    if (p.starts_with("~")) {
      const char* home = std::getenv("HOME");
      p = base::filepath::Join({home ? home : "", p.substr(1)});
    }
    if (!base::fs::IsDir(p)) return base::Fail("not a directory: " + p);
    out.push_back(base::filepath::Abs(p));
  }
  return out;
}

bool IsTTY() { return ::isatty(STDIN_FILENO) == 1; }

base::Status CheckOutputPath(std::string_view option, const std::string& path) {
  if (path == "-") return {};
  const std::string shown = base::Quote(path);
  if (path.empty()) return base::Failf("{} needs a file name", option);
  if (base::fs::IsDir(path)) return base::Failf("{} {}: is a folder", option, shown);
  const std::string dir = base::filepath::Dir(path);
  if (!base::fs::IsDir(dir)) {
    return base::Failf("{} {}: folder {} does not exist", option, shown, base::Quote(dir));
  }
  // This answers for the real user ID and for this moment only; the later open can still fail and
  // needs its own error handling.
  if (::access(dir.c_str(), W_OK) != 0) {
    return base::Failf("{} {}: folder {} is not writable", option, shown, base::Quote(dir));
  }
  return {};
}

base::Status CheckOutputFolder(const std::string& dir, std::string_view option) {
  if (base::fs::IsDir(dir) && ::access(dir.c_str(), W_OK) == 0) return {};
  return base::Failf("folder {} is not writable: choose another place with {}",
                     base::Quote(base::filepath::Abs(dir)), option);
}

void InputError(std::string_view message) { ui::New(false, false).Err(message); }

void Out(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void ErrOut(std::string_view text) {
  // Flushed first so that earlier buffered output stays ahead of the error when both streams go to
  // the same place.
  std::fflush(stdout);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

std::vector<StatusRow> BaseStatusRows(const Ctx&) {
  return {{"Guard", "not available in this build"}};
}

// Initialized dynamically, so wrap it from start-up code and not from another file's static
// initializer: the order between the two is not fixed, and this initialization could replace the
// wrapper.
StatusRowsFn StatusRows = BaseStatusRows;

std::atomic<std::uint32_t> JobBusy{0};

bool TryTakeJobBusy() {
  std::uint32_t expected = 0;
  return JobBusy.compare_exchange_strong(expected, 1);
}

// Stores 0 without checking who took the flag. Call it only after TryTakeJobBusy returned true, or
// another holder's claim is dropped.
void ReleaseJobBusy() { JobBusy.store(0); }

}  // namespace rookhollow::cli
