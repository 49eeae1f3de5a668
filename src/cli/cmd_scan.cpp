// scan, check-staged and version.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "base/filepath.h"
#include "base/fs.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "cli/commands.h"
#include "cli/common.h"
#include "cli/flags.h"
#include "cli/scan.h"
#include "findings/finding.h"
#include "notify/notify.h"
#include "platform/platform.h"
#include "prompt/prompt.h"
#include "protect/protect.h"
#include "report/report.h"
#include "scan/git.h"
#include "scan/repo.h"
#include "scan/system.h"
#include "ui/ui.h"

namespace rookhollow::cli {
namespace {

using findings::Severity;
namespace tf = base::timefmt;

std::string severity_name(Severity s) {
  return s >= Severity::kInfo && s <= Severity::kCritical ? std::string(findings::String(s))
                                                          : std::string("INFO");
}

// Asks through `inner`, then journals the question and its answer.
prompt::Asker journaling_asker(prompt::Asker inner, journal::JournalPtr j) {
  return [inner = std::move(inner), j](const findings::Finding& f, std::string_view label) {
    prompt::Verdict v = inner(f, label);
    journal::Event e;
    e.Ctx = "scan";
    e.Kind = "decision";
    e.Sev = severity_name(f.Severity);
    e.Category = f.Category;
    e.Title = f.Title;
    e.Path = f.Path;
    e.Action = v;
    e.Key = f.Key();
    e.Note = "asked before acting: " + std::string(label);
    journal::Write(j.get(), std::move(e));
    return v;
  };
}

// Folders the protector may change files in: the scanned directories, plus the host's own
// locations when the host checks ran (their findings live in the home folder and system folders).
std::vector<std::string> protect_roots(const Ctx& c, const std::vector<std::string>& dirs,
                                       bool host) {
  std::vector<std::string> roots = dirs;
  if (host) {
    if (!c.P.Home.empty()) roots.push_back(c.P.Home);
    for (const char* sys : {"/etc", "/Library", "/var/spool/cron"}) roots.push_back(c.P.root + sys);
  }
  return roots;
}

}  // namespace

int RunScan(const Ctx& c, const ScanOpts& o) {
  ui::UI u = ui::New(o.ci, false);
  const tf::Time start = tf::Now();

  auto resolved = AbsDirs(o.dirs);
  if (!resolved) {
    u.Err(resolved.error().message);
    return 2;
  }
  std::vector<std::string> dirs = *resolved;
  std::vector<std::string> named = dirs;
  if (o.home) {
    auto roots = c.Cfg.Roots([&] { return c.P.CommonProjectDirs(); });
    for (const auto& r : roots) {
      if (!c.Cfg.ScanRoots.empty()) named.push_back(r);
      if (std::find(dirs.begin(), dirs.end(), r) == dirs.end()) dirs.push_back(r);
    }
  }
  if (dirs.empty() && !o.noRepos) dirs.push_back(base::filepath::Abs("."));

  const std::string started = tf::Format(start, "2006-01-02 15:04:05");
  if (!o.ci) {
    u.Banner(ProgramVersion(), c.I->Version);
    u.P("  {}", u.C("BOLD", "System"));
    auto row = [&](std::string_view label, std::string_view value) {
      u.P("    {:<22} {}", u.C("BOLD_CYAN", std::string(label) + ":"), value);
    };
    row("Platform", c.P.DisplayName());
    row("Hostname", c.P.Hostname);
    row("Arch", c.P.Arch);
    row("Scan dirs", base::strings::Join(dirs, ", "));
    row("Started", started);
  }

  journal::JournalPtr j = OpenJournal(c);
  if (o.noReport) j->Disabled = true;
  const std::string sweep = tf::Format(start, "20060102-150405");
  {
    journal::Event e;
    e.Ctx = "scan";
    e.Kind = "sweep";
    e.Title = "scan started";
    e.Sweep = sweep;
    e.Data = {{"phase", "start"},
              {"dirs", static_cast<int64_t>(dirs.size())},
              {"fix", o.fix},
              {"dry_run", o.dryRun}};
    j->Write(std::move(e));
  }

  findings::Findings all;
  int64_t scanned = 0, infected = 0, files = 0;
  if (!o.noRepos) {
    u.Section("REPOSITORY SCAN");
    const int cpus = platform::UsableCPUs();
    for (const auto& d : dirs) {
      scan::Repo r = scan::NewRepo(d, u, c.I);
      r.Workers = cpus;
      r.JSAll = !o.configsOnly;
      r.Deep = o.deep;
      r.Verbose = o.verbose;
      r.Exclude = c.Cfg.Exclude;
      r.RootAsProject = std::find(named.begin(), named.end(), d) != named.end();
      r.History = o.history;
      auto res = r.ScanAll();
      all.insert(all.end(), res.Findings.begin(), res.Findings.end());
      scanned += res.Scanned;
      infected += res.Infected;
      files += r.FilesChecked;
    }
    if (scanned > 0 && infected == 0) {
      u.OK(fmt::format("{} repositories scanned, none infected", scanned));
    }
  }

  if (!o.noSystem) {
    u.Section("SYSTEM SCAN");
    scan::System sys{c.P, u, *c.I};
    findings::Findings host = sys.ScanAll(infected > 0);
    for (const auto& f : host) {
      if (f && (o.verbose || f->Severity > Severity::kInfo)) u.Finding(*f);
    }
    if (!findings::AnyAtLeast(host, Severity::kHigh)) {
      u.OK("No malicious processes, C2 connections, or RAT persistence found");
    }
    all.insert(all.end(), host.begin(), host.end());
  }

  bool needs = std::any_of(all.begin(), all.end(),
                           [](const auto& f) { return f && protect::NeedsDecision(*f); });
  bool interactive = !o.ci && !o.noPrompt && !o.fix && (o.gui || IsTTY());
  if (o.fix || o.dryRun || (interactive && needs)) {
    u.Section(o.dryRun ? "RESPONSE (dry run)" : "RESPONSE");
    auto p = protect::New(c.P, c.I, c.DataDir, &u, o.dryRun);
    p->Roots = protect_roots(c, dirs, !o.noSystem);
    p->AttachJournal(j, "scan");
    prompt::Asker ask;
    if (!o.fix && !o.dryRun) {
      if (o.gui) {
        auto timeout = std::chrono::seconds(c.Cfg.PromptTimeout);
        const platform::Info& info = c.P;
        ask = [&info, timeout](const findings::Finding& f, std::string_view label) {
          return prompt::Ask(info, f, label, timeout);
        };
      } else {
        ask = [](const findings::Finding& f, std::string_view label) {
          return prompt::AskTerminal(f, label);
        };
      }
      ask = journaling_asker(std::move(ask), j);
    }
    auto acted = p->Respond(all, c.Cfg.AutoKill, o.fix || o.dryRun, ask);
    for (const auto& f : all) {
      if (f && !f->Action.empty()) u.Finding(*f);
    }
    u.Info(acted.empty()
               ? "Nothing was changed."
               : "Protection history: rookhollow history   (undo: rookhollow history --restore "
                 "<path>)");
  }

  findings::Stats st;
  st.ReposScanned = scanned;
  st.ReposInfected = infected;
  st.FilesChecked = files;
  st.ScanDuration = std::chrono::duration<double>(tf::Now() - start).count();
  st.PlatformName = c.P.DisplayName();
  st.ScanDirs = dirs;
  st.StartTime = started;
  st.Hostname = c.P.Hostname;
  st.Count(all);

  for (const auto& f : all) {
    if (f) j->Finding("scan", sweep, *f, prompt::ThreatName(*f));
  }
  {
    journal::Event e;
    e.Ctx = "scan";
    e.Kind = "sweep";
    e.Title = "scan finished";
    e.Sweep = sweep;
    e.Data = {{"phase", "end"},
              {"repos", st.ReposScanned},
              {"infected", st.ReposInfected},
              {"files", st.FilesChecked},
              {"critical", st.Critical},
              {"high", st.High},
              {"warning", st.Warning},
              {"seconds", static_cast<int64_t>(st.ScanDuration)}};
    j->Write(std::move(e));
  }

  u.Summary(st);
  if (!o.ci) u.Remediation(all);

  report::Report rep = report::New(ProgramVersion(), c.I->Version, st, all);
  if (!o.json.empty()) {
    if (auto w = rep.WriteFile(o.json); !w) {
      u.Err("Could not write JSON: " + w.error().message);
      return 2;
    }
    u.Info("JSON report written to " + o.json);
  }
  if (!o.noReport) (void)report::Save(c.DataDir, rep, c.Cfg.ReportKeep, "scan");

  if (o.notify && findings::AnyAtLeast(all, Severity::kHigh)) {
    findings::Findings alert;
    for (const auto& f : all) {
      if (f && f->Severity >= Severity::kWarning) alert.push_back(f);
    }
    notify::New(c.P, c.Cfg, c.DataDir).Alert(alert, "scan");
  }

  if (st.Critical > 0 || st.High > 0) return 1;
  if (o.noSystem && scanned == 0) {
    u.Err("Nothing was scanned: no git repositories or projects found.");
    return 2;
  }
  return 0;
}

int CmdScan(const Args& args) {
  KillChildrenOnSignals();
  FlagSet fs("scan", "[options] [directories]");
  ScanOpts o;
  bool* home = fs.Bool("home", false, "also scan common project dirs under your home folder");
  bool* verbose = fs.Bool("verbose", false, "show every repo, including clean ones");
  bool* no_system = fs.Bool("no-system", false, "skip host checks");
  bool* no_repos = fs.Bool("no-repos", false, "skip repository checks");
  bool* ci = fs.Bool("ci", false, "CI mode: no colour, compact, never prompt");
  bool* configs_only =
      fs.Bool("configs-only", false, "only check known config/entry files (v4 scope)");
  fs.Bool("js-all", false, "accepted for v4 compatibility (now the default)");
  bool* deep = fs.Bool("deep", false, "also descend into node_modules / vendor");
  bool* history = fs.Bool(
      "history", false,
      "also read every file version in git history (slower; finds payloads a later commit hid)");
  bool* fix = fs.Bool("fix", false,
                      "act on CRITICAL findings without asking (quarantine/strip, reversible)");
  bool* dry_run = fs.Bool("dry-run", false, "show what --fix would do");
  bool* gui = fs.Bool("gui", false, "ask about each malicious file with a native dialog");
  bool* no_prompt = fs.Bool("no-prompt", false, "report only; never ask, never change files");
  bool* notify_flag = fs.Bool("notify", false, "send a desktop/webhook alert on HIGH+");
  bool* no_report = fs.Bool("no-report", false, "do not save a report under ~/.rookhollow/reports");
  std::string* json = fs.String("json", "", "write a JSON report to `FILE`");
  auto pos = ParseInterspersed(fs, args);
  if (!pos) return 2;
  o.dirs = *pos;
  o.home = *home;
  o.verbose = *verbose;
  o.noSystem = *no_system;
  o.noRepos = *no_repos;
  o.ci = *ci;
  o.configsOnly = *configs_only;
  o.deep = *deep;
  o.fix = *fix;
  o.dryRun = *dry_run;
  o.gui = *gui;
  o.noPrompt = *no_prompt;
  o.notify = *notify_flag;
  o.noReport = *no_report;
  o.history = *history;
  o.json = *json;
  Ctx c = MustCtx();
  return RunScan(c, o);
}

namespace {

int check_staged(const Args&) {
  Ctx c = MustCtx();
  KillChildrenOnSignals();
  ui::UI u = ui::New(true, false);
  const auto deadline = std::chrono::seconds(30);
  // The scanner's git, as git hands the repository to its pre-commit hook.
  const std::string here = base::filepath::Abs(".");
  auto top = scan::runGit(deadline, here, {"rev-parse", "--show-toplevel"}, scan::GitScope::kHook);
  if (!top.ok()) return 0;
  std::string root(base::strings::TrimSpace(top.out));
  // -z: names as they are, not quoted (a quoted "\303\274.js" would never be found).
  auto staged = scan::runGit(deadline, here,
                             {"diff", "--cached", "--no-textconv", "--no-ext-diff", "--name-only",
                              "-z", "--diff-filter=ACM"},
                             scan::GitScope::kHook);
  if (!staged.ok()) return 0;
  scan::Repo r = scan::NewRepo(root.empty() ? "." : root, u, c.I);
  findings::Findings found;
  for (auto name : base::strings::Split(staged.out, std::string_view("\0", 1))) {
    if (name.empty()) continue;
    std::string path = base::filepath::Join({root, name});
    for (const auto& f : r.ScanFile(path)) {
      if (f && f->Severity >= Severity::kHigh) found.push_back(f);
    }
  }
  if (found.empty()) return 0;
  for (const auto& f : found) u.Finding(*f);
  u.Err("Commit blocked: PolinRider indicators in staged files.");
  return 1;
}

int version_command(const Args&) {
  Out(fmt::format("{}Rookhollow {}\n", ui::Prefix("shield"), ProgramVersion()));
  return 0;
}

}  // namespace

void RegisterScanCommands() {
  Register("scan", "one-off scan of repos and this computer", CmdScan);
  Register("check-staged", "pre-commit hook helper: scan staged files", check_staged);
  Register("version", "print the version", version_command);
}

}  // namespace rookhollow::cli
