// scan, check-staged and version.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <set>

#include "base/cpus.h"
#include "base/filepath.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "cli/commands.h"
#include "cli/common.h"
#include "cli/flags.h"
#include "cli/scan.h"
#include "findings/finding.h"
#include "findings/reasons.h"
#include "helpers/helpers.h"
#include "notify/notify.h"
#include "platform/platform.h"
#include "prompt/prompt.h"
#include "protect/protect.h"
#include "report/report.h"
#include "scan/git.h"
#include "scan/repo.h"
#include "scan/staged.h"
#include "scan/system.h"
#include "ui/ui.h"
#include "update/update.h"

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
// The host locations the protector may act in when the host checks ran (their findings live in
// the home folder and system folders), each finding only within its own folder there.
std::vector<std::string> host_roots(const Ctx& c, bool host) {
  std::vector<std::string> roots;
  if (host) {
    if (!c.P.Home.empty()) roots.push_back(c.P.Home);
    for (const char* sys : {"/etc", "/Library", "/var/spool/cron"}) roots.push_back(c.P.root + sys);
  }
  return roots;
}

// When a scan started: as shown, and as the journal's sweep id.
struct Sweep {
  tf::Time start;
  std::string started;  // "2006-01-02 15:04:05"
  std::string id;       // "20060102-150405"
};

// The folder with its links resolved; the path itself when that fails.
std::string real_path(const std::string& path) {
  auto rp = base::fs::RealPath(path);
  return rp ? *rp : base::filepath::Clean(path);
}

Sweep new_sweep() {
  const tf::Time start = tf::Now();
  return {start, tf::Format(start, "2006-01-02 15:04:05"), tf::Format(start, "20060102-150405")};
}

struct Roots {
  std::vector<std::string> dirs;   // every folder scanned
  std::vector<std::string> named;  // those scanned as a project even when not a repository
};

// The folders to scan: those given (made absolute), the project folders with --home, else the
// current folder unless repositories are skipped. Without --home the current folder is scanned
// as a root, like a folder named on the command line: a downloaded project without a manifest
// is scanned too.
base::Result<Roots> scan_roots(const Ctx& c, const ScanOpts& o) {
  auto resolved = AbsDirs(o.dirs);
  if (!resolved) return std::unexpected(resolved.error());
  Roots r{*resolved, *resolved};
  if (o.home) {
    for (const auto& root : c.Cfg.Roots([&] { return c.P.CommonProjectDirs(); })) {
      if (!c.Cfg.ScanRoots.empty()) r.named.push_back(root);
      if (std::find(r.dirs.begin(), r.dirs.end(), root) == r.dirs.end()) r.dirs.push_back(root);
    }
  }
  if (r.dirs.empty() && !o.noRepos) {
    r.dirs.push_back(base::filepath::Abs("."));
    if (!o.home) r.named.push_back(r.dirs.back());
  }
  // A folder named twice (by another spelling or through a link) is scanned once.
  std::vector<std::string> dirs, real;
  for (const auto& d : r.dirs) {
    const std::string rp = real_path(d);
    if (std::find(real.begin(), real.end(), rp) != real.end()) continue;
    dirs.push_back(d);
    real.push_back(rp);
  }
  r.dirs = std::move(dirs);
  return r;
}

// The folders in scan order: one that lies below another of the list comes after it, so the
// outer walk goes first and the inner folder's repositories are known as scanned.
std::vector<std::string> scan_order(const std::vector<std::string>& dirs) {
  std::vector<std::pair<size_t, std::string>> ranked;
  for (const auto& d : dirs) {
    const std::string rd = real_path(d);
    size_t outer = 0;
    for (const auto& o : dirs) {
      const std::string ro = real_path(o);
      if (ro != rd && helpers::IsUnderClean(rd, {ro})) ++outer;
    }
    ranked.emplace_back(outer, d);
  }
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  for (auto& [_, d] : ranked) out.push_back(std::move(d));
  return out;
}

// Whether the walk of `outer` enters `folder` below it: no folder on the way is one a walk
// skips, and none is excluded.
bool walk_enters(const std::string& outer, const std::string& folder, bool deep,
                 const std::vector<std::string>& exclude) {
  if (helpers::IsUnder(folder, exclude)) return false;
  const std::string rest = folder.substr(outer.size());
  bool in_dependency = false;
  for (const auto& name : base::strings::Split(rest, "/")) {
    if (name.empty()) continue;
    if (helpers::IsSkipDir(name, deep, in_dependency)) return false;
    in_dependency = in_dependency || helpers::IsDependencyDir(name);
  }
  return true;
}

void show_system(const Ctx& c, ui::UI& u, const std::vector<std::string>& dirs, const Sweep& sw) {
  u.Banner(ProgramVersion(), c.I->Version);
  u.P("  {}", u.C("BOLD", "System"));
  auto row = [&](std::string_view label, std::string_view value) {
    u.P("    {:<22} {}", u.C("BOLD_CYAN", std::string(label) + ":"), value);
  };
  row("Platform", c.P.DisplayName());
  row("Hostname", c.P.Hostname);
  row("Arch", c.P.Arch);
  row("Scan dirs", base::strings::Join(dirs, ", "));
  row("Started", sw.started);
}

void journal_sweep(journal::Journal& j, const Sweep& sw, std::string_view title,
                   std::map<std::string, base::json::Json> data) {
  journal::Event e;
  e.Ctx = "scan";
  e.Kind = "sweep";
  e.Title = std::string(title);
  e.Sweep = sw.id;
  e.Data = std::move(data);
  j.Write(std::move(e));
}

struct RepoPass {
  findings::Findings found;
  int64_t scanned = 0, infected = 0, files = 0;
  int64_t unread = 0;  // folders and files that could not be read
};

int64_t count_unread(const findings::Findings& list) {
  return std::count_if(list.begin(), list.end(),
                       [](const findings::FindingPtr& f) { return f && scan::NotRead(*f); });
}

// Marks the findings on content the user allowed (history --allow, a kept answer) as allowed,
// with a note for each such file.
std::function<void(findings::Findings&)> allowed_marker(const Ctx& c, ui::UI& u) {
  if (c.DataDir.empty()) return [](findings::Findings&) {};  // no state: nothing was allowed
  protect::ProtectorPtr decisions = protect::DecisionsOf(c.DataDir);
  return [decisions, &u](findings::Findings& list) {
    for (const auto& path : decisions->MarkAllowed(list)) {
      u.Info("Allowed by you and unchanged since, reported as INFO: " + path +
             " (take it back: rookhollow history --disallow " + path + ")");
    }
  };
}

RepoPass repository_pass(const Ctx& c, const ScanOpts& o, ui::UI& u, const Roots& roots) {
  RepoPass pass;
  const auto review = allowed_marker(c, u);
  u.Section("REPOSITORY SCAN");
  const int cpus = base::UsableThreads();
  // One git time for every repository of the scan.
  const auto git_time = scan::NewGitTime(o.history);
  // What an interrupted response left in the walked folders is settled by the walk, against the
  // protection history (read only then; nothing is created in the data directory).
  protect::ProtectorPtr keeper;
  if (!o.dryRun && !c.DataDir.empty()) {
    keeper = std::make_shared<protect::Protector>();
    keeper->QDir = base::filepath::Join({c.DataDir, "quarantine"});
    keeper->Index = base::filepath::Join({keeper->QDir, "index.jsonl"});
  }
  // Folders scanned so far (links resolved): what another root already scanned is not scanned
  // again, nor what lies below it where its walk went.
  std::vector<std::string> scanned;
  auto covered = [&](const std::string& folder) {
    const std::string rf = real_path(folder);
    return std::any_of(scanned.begin(), scanned.end(), [&](const std::string& s) {
      return rf == s ||
             (helpers::IsUnderClean(rf, {s}) && walk_enters(s, rf, o.deep, c.Cfg.Exclude));
    });
  };
  for (const auto& d : scan_order(roots.dirs)) {
    if (covered(d)) continue;
    scan::Repo r = scan::NewRepo(d, u, c.I);
    r.Covered = covered;
    r.OnProgress = [&](int64_t, int64_t, const std::string& folder) {
      if (!folder.empty()) scanned.push_back(real_path(folder));
    };
    if (keeper) {
      r.Leftovers = [keeper](int fd, const std::string& dir, const std::string& name) {
        return keeper->ResolveLeftover(fd, dir, name);
      };
    }
    r.GitClock = git_time;
    r.Workers = cpus;
    r.JSAll = !o.configsOnly;
    r.Deep = o.deep;
    r.Verbose = o.verbose;
    r.Exclude = c.Cfg.Exclude;
    r.RootAsProject = std::find(roots.named.begin(), roots.named.end(), d) != roots.named.end();
    r.History = o.history;
    r.Review = review;
    auto res = r.ScanAll();
    pass.found.insert(pass.found.end(), res.Findings.begin(), res.Findings.end());
    pass.scanned += res.Scanned;
    pass.infected += res.Infected;
    pass.files += r.FilesChecked;
  }
  pass.unread = count_unread(pass.found);
  if (pass.scanned > 0 && pass.infected == 0) {
    if (pass.unread == 0) {
      u.OK(fmt::format("{} repositories scanned, none infected", pass.scanned));
    } else {
      u.Warn(
          fmt::format("{} repositories scanned, none infected, but {} folder(s) or file(s) "
                      "could not be read: the scan is incomplete",
                      pass.scanned, pass.unread));
    }
  }
  return pass;
}

findings::Findings host_pass(const Ctx& c, const ScanOpts& o, ui::UI& u, bool repos_infected) {
  u.Section("SYSTEM SCAN");
  scan::System sys{c.P, u, *c.I};
  sys.Needed = [&c] { return update::NeededAddresses(c.P, &c.Cfg); };
  findings::Findings host = sys.ScanAll(repos_infected);
  allowed_marker(c, u)(host);
  for (const auto& f : host) {
    if (f && (o.verbose || f->Severity > Severity::kInfo)) u.Finding(*f);
  }
  if (!findings::AnyAtLeast(host, Severity::kHigh)) {
    u.OK("No malicious processes, C2 connections, or RAT persistence found");
  }
  return host;
}

// The question asked before acting on a finding without --fix: a native dialog with --gui,
// else on the terminal; each answer is journaled.
prompt::Asker scan_asker(const Ctx& c, const ScanOpts& o, journal::JournalPtr j) {
  prompt::Asker ask;
  // The questions name the quarantine folder this run uses.
  const std::string quarantine = prompt::ShownQuarantine(c.DataDir, c.P.Home);
  if (o.gui) {
    auto timeout = std::chrono::seconds(c.Cfg.PromptTimeout);
    const platform::Info& info = c.P;
    ask = [&info, timeout, quarantine](const findings::Finding& f, std::string_view label) {
      return prompt::Ask(info, f, label, timeout, quarantine);
    };
  } else if (o.json == "-") {
    // Standard output carries the report: the question goes with the console.
    ask = [](const findings::Finding& f, std::string_view label) {
      return prompt::AskTerminalOn(STDIN_FILENO, std::cerr, f, label);
    };
  } else {
    ask = [quarantine](const findings::Finding& f, std::string_view label) {
      return prompt::AskTerminal(f, label, quarantine);
    };
  }
  return journaling_asker(std::move(ask), std::move(j));
}

// Whether this run may ask before acting: a terminal or a dialog answers, and no option said
// to act or to ask nothing.
bool can_ask(const ScanOpts& o) { return !o.ci && !o.noPrompt && !o.fix && (o.gui || IsTTY()); }

// Why this run asked nothing: the option that said so, or no terminal to ask on.
std::string why_not_asked(const ScanOpts& o) {
  if (o.noPrompt) return "--no-prompt";
  if (o.ci) return "--ci";
  return "no terminal, no --fix";
}

// The scan command again with `option` in place of the question: the folders as given.
std::string scan_again(const ScanOpts& o, std::string_view option) {
  std::string cmd = "rookhollow scan " + std::string(option);
  if (o.home) cmd += " --home";
  if (o.deep) cmd += " --deep";
  if (o.noSystem) cmd += " --no-system";
  for (const auto& d : o.dirs) cmd += " " + base::ShellQuote(d);
  return cmd;
}

// After a scan that found CRITICAL findings it may act on but could not ask about: how to act,
// and that nothing was changed.
void say_how_to_act(const ScanOpts& o, ui::UI& u, const findings::Findings& left) {
  if (o.fix || o.dryRun || can_ask(o)) return;
  const bool needs = std::any_of(left.begin(), left.end(),
                                 [](const auto& f) { return f && protect::NeedsDecision(*f); });
  if (!needs) return;
  u.Warn("Nothing was changed: nobody could be asked (" + why_not_asked(o) + ").");
  u.Warn("To act on the CRITICAL findings (reversible): " + scan_again(o, "--fix"));
  u.Warn("To see first what it would do: " + scan_again(o, "--dry-run"));
}

// Why a finding the response left alone was left: the reason for its action, or why no action
// was taken at all.
std::string why_left(const ScanOpts& o, const findings::Finding& f) {
  if (!f.Action.empty()) return findings::WhyAction(f);
  // --ci prints no REMEDIATION block: the hint itself goes on the line.
  const std::string hint = !o.ci                   ? "see the remediation hint."
                           : f.Remediation.empty() ? "see the finding's remediation in the report."
                                                   : "to do: " + f.Remediation;
  if (f.Severity < Severity::kCritical) return "only CRITICAL findings are acted on; " + hint;
  if (!protect::NeedsDecision(f)) {
    return "no reversible response exists for this kind of finding; " + hint;
  }
  return o.dryRun ? "a dry run changes nothing." : findings::WhyAction(f);
}

// One line for each finding above INFO the response left, with the reason.
void say_what_was_left(const ScanOpts& o, ui::UI& u, const findings::Findings& all) {
  for (const auto& f : all) {
    if (!f || f->Severity <= Severity::kInfo || findings::Handled(*f)) continue;
    const std::string what = f->Path.empty() ? f->Title : f->Path + ": " + f->Title;
    u.Info(
        fmt::format("  left: [{}] {} - {}", findings::String(f->Severity), what, why_left(o, *f)));
  }
}

// The root among `dirs` that holds `path` (the longest), else the path's folder.
std::string root_of(const std::vector<std::string>& dirs, const std::string& path) {
  std::string best;
  for (const auto& d : dirs) {
    if (d.size() > best.size() && helpers::IsUnderClean(path, {d})) best = d;
  }
  return best.empty() ? base::filepath::Dir(path) : best;
}

// The repository findings on a file the response rewrote and left in place are checked again:
// one whose category the file no longer shows lay in what was removed, and is handled with it.
void recheck_changed(const Ctx& c, const ScanOpts& o, const std::vector<std::string>& dirs,
                     const findings::Findings& repo_found) {
  std::set<std::string> changed;
  for (const auto& f : repo_found) {
    if (f && findings::Handled(*f) && !f->Path.empty() && base::fs::Exists(f->Path)) {
      changed.insert(f->Path);
    }
  }
  ui::UI quiet = ui::New(true, true);
  for (const auto& path : changed) {
    scan::Repo r = scan::NewRepo(root_of(dirs, path), quiet, c.I);
    r.JSAll = !o.configsOnly;
    r.Deep = o.deep;
    r.Exclude = c.Cfg.Exclude;
    std::set<std::string> still;
    for (const auto& g : r.ScanFile(path)) {
      if (g && g->Path == path) still.insert(g->Category);
    }
    for (const auto& f : repo_found) {
      if (!f || f->Path != path || !f->Action.empty() || still.contains(f->Category)) continue;
      f->Action = std::string(findings::kGoneWithPayload);
    }
  }
}

// Acts on the findings with --fix or --dry-run, or after asking when a terminal (or --gui) can
// answer and a finding needs a decision.
void response(const Ctx& c, const ScanOpts& o, ui::UI& u, const journal::JournalPtr& j,
              const std::vector<std::string>& dirs, const helpers::Roots& held,
              const findings::Findings& all, const findings::Findings& repo_found) {
  bool needs = std::any_of(all.begin(), all.end(),
                           [](const auto& f) { return f && protect::NeedsDecision(*f); });
  bool interactive = can_ask(o);
  if (!o.fix && !o.dryRun && !(interactive && needs)) return;
  u.Section(o.dryRun ? "RESPONSE (dry run)" : "RESPONSE");
  auto p = protect::New(c.P, c.I, c.DataDir, &u, o.dryRun);
  p->Roots = dirs;
  p->Held = held;
  p->HostRoots = host_roots(c, !o.noSystem);
  p->QuarantineMax = config::Mebibytes(c.Cfg.QuarantineKeepMB);
  // --no-report keeps the scan's own events out of the journal, never the record of what was
  // done and answered: history reads the journal.
  const journal::JournalPtr record = o.noReport ? OpenJournal(c) : j;
  p->AttachJournal(record, "scan");
  prompt::Asker ask;
  if (!o.fix && !o.dryRun) ask = scan_asker(c, o, record);
  if (ask && o.gui) {
    if (std::string why = prompt::NoDialogs(c.P); !why.empty()) {
      u.Warn("--gui: no display was found (" + why +
             "), so no question can be asked and nothing is changed");
    }
  }
  auto acted = p->Respond(all, c.Cfg.AutoKill, o.fix || o.dryRun, ask);
  if (!o.dryRun && !acted.empty()) recheck_changed(c, o, dirs, repo_found);
  for (const auto& f : all) {
    if (f && !f->Action.empty()) u.Finding(*f);
  }
  if (!acted.empty() && o.dryRun) {
    // A dry run changed nothing, so there is nothing to undo: say how to do it instead.
    u.Info("Nothing was changed: this was a dry run.");
    u.Info("To do it (reversible): " + scan_again(o, "--fix"));
    return;
  }
  if (!acted.empty()) {
    u.Info("Protection history: rookhollow history   (undo: rookhollow history --restore <path>)");
    return;
  }
  u.Info("Nothing was changed.");
  say_what_was_left(o, u, all);
}

findings::Stats scan_stats(const Ctx& c, const Sweep& sw, const std::vector<std::string>& dirs,
                           const RepoPass& repos, const findings::Findings& all) {
  findings::Stats st;
  st.ReposScanned = repos.scanned;
  st.ReposInfected = repos.infected;
  st.FilesChecked = repos.files;
  st.ScanDuration = std::chrono::duration<double>(tf::Now() - sw.start).count();
  st.PlatformName = c.P.DisplayName();
  st.ScanDirs = dirs;
  st.StartTime = sw.started;
  st.Hostname = c.P.Hostname;
  st.Count(all);
  return st;
}

// Journals the findings and the end of the sweep, prints the summary, writes the reports, sends
// the alert, and gives the exit code.
int report_scan(const Ctx& c, const ScanOpts& o, ui::UI& u, journal::Journal& j, const Sweep& sw,
                const findings::Stats& st, const findings::Findings& all) {
  for (const auto& f : all) {
    if (f) j.Finding("scan", sw.id, *f, prompt::ThreatName(*f));
  }
  journal_sweep(j, sw, "scan finished",
                {{"phase", "end"},
                 {"repos", st.ReposScanned},
                 {"infected", st.ReposInfected},
                 {"files", st.FilesChecked},
                 {"critical", st.Critical},
                 {"high", st.High},
                 {"warning", st.Warning},
                 {"seconds", static_cast<int64_t>(st.ScanDuration)}});

  const findings::Settled settled = findings::Settle(all);
  ui::Outcome outcome;
  for (const auto& f : settled.handled) {
    const auto sev = static_cast<size_t>(f->Severity);
    if (sev < outcome.Handled.size()) ++outcome.Handled[sev];
  }
  outcome.Unread = count_unread(all);
  outcome.NothingScanned = o.noSystem && st.ReposScanned == 0;
  u.Summary(st, outcome);
  if (!o.ci) u.Remediation(settled.left, settled.handled);
  say_how_to_act(o, u, settled.left);

  report::Report rep = report::New(ProgramVersion(), c.I->Version, st, all);
  rep.Status = ui::ScanStatus(st, outcome).Status;
  rep.NotRead = outcome.Unread;
  rep.HostChecked = !o.noSystem;
  if (o.json == "-") {
    Out(base::json::MarshalIndent(rep.ToJson()) + "\n");
  } else if (!o.json.empty()) {
    if (auto w = rep.WriteFile(o.json); !w) {
      u.Err("Could not write JSON: " + w.error().message);
      return 2;
    }
    u.Info("JSON report written to " + o.json);
  }
  // A run that looked for repositories and projects, found none and nothing serious on the host
  // tells nothing new: the latest report, and what status reads from it, stays.
  const bool told_nothing =
      !o.noRepos && st.ReposScanned == 0 && !findings::AnyAtLeast(all, Severity::kHigh);
  if (!o.noReport && !told_nothing) {
    if (auto saved = report::Save(c.DataDir, rep, c.Cfg.ReportKeep, "scan"); !saved) {
      ErrOut("rookhollow: the scan report could not be saved: " +
             base::EscapeControls(saved.error().message) + "\n");
    }
  }

  if (o.notify && findings::AnyAtLeast(all, Severity::kHigh)) {
    findings::Findings alert;
    for (const auto& f : all) {
      if (f && f->Severity >= Severity::kWarning) alert.push_back(f);
    }
    notify::New(c.P, c.Cfg, c.DataDir).Alert(alert, "scan");
  }

  if (st.Critical > 0 || st.High > 0) return 1;
  if (outcome.NothingScanned) {
    u.Err("Nothing was scanned: no git repositories or projects found.");
    return 2;
  }
  // A scan that could not read everything is not done.
  if (outcome.Unread > 0) return 1;
  return 0;
}

}  // namespace

int RunScan(const Ctx& c, const ScanOpts& o) {
  // With the report on standard output, the console goes to standard error.
  ui::UI u = ui::New(o.ci, false, o.json == "-" ? ui::Stderr() : ui::Stdout());
  const Sweep sw = new_sweep();
  auto roots = scan_roots(c, o);
  if (!roots) {
    u.Err(roots.error().message);
    return 2;
  }
  if (!o.ci) show_system(c, u, roots->dirs, sw);
  // The roots are resolved and held before anything is read below them: the response acts
  // below these very folders, whatever their paths lead to by then.
  const helpers::Roots held = helpers::HoldRoots(roots->dirs);

  journal::JournalPtr j = OpenJournal(c);
  if (o.noReport) j->Disabled = true;
  journal_sweep(*j, sw, "scan started",
                {{"phase", "start"},
                 {"dirs", static_cast<int64_t>(roots->dirs.size())},
                 {"fix", o.fix},
                 {"dry_run", o.dryRun}});

  RepoPass repos;
  if (!o.noRepos) repos = repository_pass(c, o, u, *roots);
  findings::Findings all = repos.found;
  if (!o.noSystem) {
    findings::Findings host = host_pass(c, o, u, repos.infected > 0);
    all.insert(all.end(), host.begin(), host.end());
  }
  response(c, o, u, j, roots->dirs, held, all, repos.found);
  return report_scan(c, o, u, *j, sw, scan_stats(c, sw, roots->dirs, repos, all), all);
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
  if (!fs.NonEmpty({"json"})) return 2;
  // --no-prompt changes nothing and asks nothing; --gui asks, which --ci, --fix and --dry-run
  // never do; --no-repos leaves nothing for the repository options to act on.
  for (const auto& pair : std::vector<std::vector<std::string>>{{"fix", "no-prompt"},
                                                                {"gui", "no-prompt"},
                                                                {"gui", "ci"},
                                                                {"gui", "fix"},
                                                                {"gui", "dry-run"},
                                                                {"no-repos", "home"},
                                                                {"no-repos", "deep"},
                                                                {"no-repos", "history"},
                                                                {"no-repos", "configs-only"}}) {
    if (!fs.Exclusive(pair)) return 2;
  }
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
  if (!o.json.empty()) {
    if (auto ok = CheckOutputPath("--json", o.json); !ok) {
      InputError(ok.error().message);
      return 2;
    }
  }
  // A scan that saves, changes and sends nothing runs without the data directory when that
  // cannot be used (no home folder, a read-only one).
  Ctx c = MustCtx(/*need_state=*/!(o.noReport && !o.fix && !o.dryRun && !o.notify));
  if (!c.DataDirProblem.empty()) {
    ErrOut(ui::Prefix("warn") + "rookhollow: " + c.DataDirProblem +
           ". This scan goes on without it and changes nothing.\n");
    o.noPrompt = true;
  }
  return RunScan(c, o);
}

namespace {

// Whether `path` is a regular file of the working tree below `top` (not a link): a name outside
// it, or one that leads out through a linked folder, is not read.
bool in_working_tree(const std::string& top, const std::string& path) {
  auto real_top = base::fs::RealPath(top);
  auto dir = base::fs::RealPath(base::filepath::Dir(path));
  if (!real_top || !dir) return false;
  const std::string below = *real_top == "/" ? *real_top : *real_top + "/";
  if (*dir != *real_top && !dir->starts_with(below)) return false;
  auto info = base::fs::Lstat(path);
  return info && info->is_regular();
}

int check_staged(const Args& args) {
  FlagSet fs("check-staged", "[file ...]");
  // File names (the pre-commit framework passes the staged ones): all staged content is
  // checked whatever they are, and each named file in the working tree as well.
  auto named = ParseInterspersed(fs, args);
  if (!named) return 2;
  Ctx c = MustCtx(/*need_state=*/false);  // reads the staged files, keeps nothing
  KillChildrenOnSignals();
  ui::UI u = ui::New(true, false);
  // The staged content itself, as git hands the repository to its pre-commit hook.
  const std::string here = base::filepath::Abs(".");
  const scan::StagedScan staged = scan::ScanStaged(here, u, c.I);
  findings::Findings found = staged.Found;
  if (!named->empty()) {
    scan::Repo r = scan::NewRepo(here, u, c.I);
    for (const auto& name : *named) {
      const std::string path = base::filepath::Abs(name);
      // Removed by the commit, no file, or none of the working tree's.
      if (!in_working_tree(here, path)) continue;
      for (auto& f : r.ScanFile(path)) {
        if (f->Severity >= findings::Severity::kHigh) found.push_back(std::move(f));
      }
    }
    found = findings::Dedup(found);
  }
  if (!staged.Repository && found.empty()) return 0;
  if (found.empty() && staged.Unread.empty()) return 0;
  for (const auto& f : found) u.Finding(*f);
  for (const auto& [path, why] : staged.Unread) {
    u.Err(path.empty() ? "Staged files not checked: " + why
                       : "Staged file not checked: " + base::Quote(path) + ": " + why);
  }
  u.Err(found.empty() ? "Commit blocked: staged files could not be checked."
                      : "Commit blocked: PolinRider indicators in staged files.");
  return 1;
}

int version_command(const Args& args) {
  FlagSet fs("version", "");
  if (!ParseNoArgs(fs, args)) return 2;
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
