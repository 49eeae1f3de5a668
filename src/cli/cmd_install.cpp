// install and uninstall: the one-command protection of a machine and its removal.
#include <fmt/format.h>
#include <fnmatch.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/filepath.h"
#include "base/fs.h"
#include "base/quote.h"
#include "base/strings.h"
#include "cli/commands.h"
#include "cli/common.h"
#include "cli/flags.h"
#include "cli/install.h"
#include "cli/manage.h"
#include "cli/protect.h"
#include "cli/scan.h"
#include "feedback/upload.h"
#include "helpers/helpers.h"
#include "notify/macapp.h"
#include "notify/notify.h"

namespace rookhollow::cli {
namespace {

// Builds the service manager from the context and lets the host's Tune hook change it last.
// Install, uninstall, the firewall step and the status rows get their manager here, so one hook
// reaches them alike.
service::Manager manager(const Ctx& c, const InstallHost& h) {
  service::Manager m = service::New(c.P, c.DataDir);
  if (h.Tune) h.Tune(m);
  return m;
}

// The host's answer wins over the terminal check. It decides between a question in the terminal
// and a dialog, both for scans and for the rights request.
bool interactive(const InstallHost& h) { return h.Interactive ? h.Interactive() : IsTTY(); }

// Asked in order: the host hook, the user id recorded in the platform info, then the live system.
// A recorded id of 0 means administrator; any other recorded id means not, without asking the
// system.
bool is_admin(const Ctx& c, const InstallHost& h) {
  if (h.IsAdmin) return h.IsAdmin();
  return c.P.euid ? *c.P.euid == 0 : platform::IsAdmin();
}

// Runs the given program again with administrator rights, through the host hook when there is one.
// Callers read Code 0 as success and show Text otherwise.
netblock::Elevation elevate(const InstallHost& h, const platform::Info& p, const std::string& exe,
                            const Args& args, bool prefer_gui) {
  return h.Elevate ? h.Elevate(p, exe, args, prefer_gui)
                   : netblock::Elevate(p, exe, args, prefer_gui);
}

// End of input and a bare Enter both give an empty string, which install_block takes as the
// default answer, yes.
std::string read_answer(const InstallHost& h) {
  if (h.ReadAnswer) return h.ReadAnswer();
  std::string line;
  if (!std::getline(std::cin, line)) return {};
  return line;
}

// The roots to watch exist, and the addresses given pass the checks of their settings.
base::Status check_install_input(
    const std::vector<std::string>& roots,
    const std::vector<std::pair<std::string_view, std::string_view>>& urls) {
  // Paths are expanded here the same way as when they are stored later, so the folder checked is
  // the folder saved. The first bad one ends the check.
  for (const auto& r : roots) {
    if (!base::fs::IsDir(helpers::expand(r))) {
      return base::Failf("--roots {}: not an existing folder", base::Quote(r));
    }
  }
  // A throwaway default config runs the setters' own checks, so a refused address is reported
  // before the real settings are touched.
  config::Config scratch = config::Default();
  for (const auto& [key, value] : urls) {
    if (auto st = scratch.Set(key, value); !st) return st;
  }
  return {};
}

// Each line of a message through one status-line writer.
template <class F>
void each_line(std::string_view text, F&& say) {
  for (auto line : base::strings::Split(text, "\n")) say(line);
}

// Names of the files and folders Rookhollow itself keeps in its data directory.
bool own_entry(std::string_view name) {
  // std::less<> lets the set be searched with a string_view without building a string.
  // PurgeDataDir deletes by this list: a new file kept in the data directory must be added here or
  // to the patterns, or a purge leaves it and the folder behind.
  static const std::set<std::string, std::less<>> kNames = {
      "config.json",
      "iocs.json",
      "ioc-last-check",
      "journal.jsonl",
      "alerts.log",
      "guard.log",
      "decisions.json",
      "quarantine",
      "reports",
      "guard",
      "github-clean-state.json",
      "github-clean-clones",
      "upload-state.json",
      "upload-cursor.json",
      "machine-id",
      "update-state.json",
      "feedback-last",
      "alerts-dialog.lock",
      "netblock-state.json",
      "config.json.lock",
      "decisions.json.lock",
      "upload-state.json.lock",
      "update-state.json.lock",
      "github-clean-state.json.lock",
      "guard.lock",
      "respond.lock",
      "report-unsaved.json",
  };
  // For names with a varying part. "guard-1.log.gz" matches "guard-*.log*", while plain
  // "guard.log" has no dash and is found through kNames instead.
  static constexpr const char* kPatterns[] = {"journal-*.jsonl*", "journal-*.pruned",
                                              "guard-*.log*", "alerts-*.log*",
                                              "rookhollow-feedback-*.zip"};
  // One trailing ".tmp" is dropped first, so a leftover "config.json.tmp" is judged as
  // "config.json".
  std::string_view base = base::strings::TrimSuffix(name, ".tmp");
  if (kNames.contains(base)) return true;
  // fnmatch needs a terminated C string, which a string_view does not promise.
  std::string b(base);
  for (const char* p : kPatterns) {
    if (::fnmatch(p, b.c_str(), FNM_PATHNAME) == 0) return true;
  }
  return false;
}

// The path made absolute and cleaned, with links resolved when it exists.
std::string resolved(const std::string& p) {
  // Resolving fails for a path that does not exist; the absolute form is then the answer, so
  // callers get a path either way.
  std::string abs = base::filepath::Abs(p);
  auto real = base::fs::RealPath(abs);
  return real ? *real : abs;
}

// The added slash keeps the match to whole path parts: "/home/al" is above "/home/al/x" but not
// above "/home/alice". The root needs its own case because "/" plus "/" would be "//", which no
// cleaned path starts with.
bool same_or_above(const std::string& dir, const std::string& path) {
  return path == dir || dir == "/" || path.starts_with(dir + "/");
}

}  // namespace

const std::vector<std::string>& ServerFolders() {
  static const std::vector<std::string> kFolders = {"/srv", "/var/www", "/opt", "/usr/local/src"};
  return kFolders;
}

// The real folder test that RunInstall hands to apply_server_profile, whose parameter of the same
// name hides this function inside it.
bool dir_exists(const std::string& path) { return base::fs::IsDir(path); }

// Changes cfg in place and returns the lines to show the user, without printing or saving, so it
// can run inside the settings update. The folder test is passed in, which keeps the result
// independent of the real disk.
std::vector<std::string> apply_server_profile(
    config::Config& cfg, bool report_only, bool roots_given,
    const std::function<bool(const std::string&)>& dir_exists) {
  cfg.Prompt = false;
  cfg.NotifyDesktop = false;
  cfg.NotifySweeps = false;
  std::vector<std::string> notes = {
      "no dialogs and no desktop notifications; alerts go to the log, journald and any webhook"};
  if (report_only) {
    cfg.Action = "report";
    notes.emplace_back("report only: malware is reported and never moved or changed");
  } else {
    notes.push_back("action: " + cfg.Action +
                    " (an infected file is moved to quarantine at once, restorable with "
                    "rookhollow history)");
  }
  // Folders are filled in only when neither the command line nor the stored settings name any, so
  // installing again keeps an earlier choice. With only /srv and /opt present, ScanRoots becomes
  // those two, in that order.
  if (!roots_given && cfg.ScanRoots.empty()) {
    for (const auto& f : ServerFolders()) {
      if (dir_exists(f)) cfg.ScanRoots.push_back(f);
    }
    if (cfg.ScanRoots.empty()) {
      notes.push_back("none of " + base::strings::Join(ServerFolders(), ", ") +
                      " exists: choose the folders to watch with --roots");
    }
  }
  return notes;
}

// Tries the cheapest way first: a block already persistent is only reported, an administrator
// installs it directly, and anyone else goes through an elevated second run of the program. A
// refusal or failure is shown but not returned, so it does not change install's exit code.
void install_block(ui::UI& u, const Ctx& c, const std::string& installed, bool dry_run,
                   bool unattended, const InstallHost& h) {
  netblock::NetBlocker b{.P = c.P, .I = c.I, .UI = &u};
  if (h.TuneBlocker) h.TuneBlocker(b);
  const std::string state = b.Describe();
  if (!dry_run) {
    if (state.starts_with("active (persistent")) {
      u.OK("Firewall: " + b.Describe());
      return;
    }
    if (is_admin(c, h)) {
      base::Outcome r = b.InstallPersistent();
      Say(u, r.ok, r.message);
      return;
    }
    // The elevated run needs a program that exists on disk. When the copy was not placed, the
    // program running now does the work.
    const std::string program = base::fs::Exists(installed) ? installed : manager(c, h).Src;
    u.Info(
        "The PolinRider command servers are blocked system-wide at the firewall; this needs "
        "administrator rights once.");
    const bool tty = interactive(h);
    // The question needs both an attended install and a terminal. Without either, the code goes
    // straight to the rights request, which then prefers a graphical one.
    if (!unattended && tty) {
      Out("  " + ui::Prefix("warn") + "Block them now? [Y/n] ");
      std::string answer = base::strings::ToLower(base::strings::TrimSpace(read_answer(h)));
      // The answer is trimmed and lowercased, so " NO " declines. Anything other than n or no goes
      // on to the request.
      if (answer == "n" || answer == "no") {
        u.Info(
            "Skipped. Later:  rookhollow protect --install     Opt out for good:  rookhollow "
            "config --set block_c2=false");
        return;
      }
    }
    netblock::Elevation e = elevate(h, c.P, program, {"protect", "--install"}, unattended || !tty);
    if (e.Code != 0) {
      u.Warn("C2 blocking not enabled (" + e.Text + ")");
      if (c.P.IsWindows()) {
        u.Info("Later, from an elevated terminal:  rookhollow protect --install");
      } else {
        u.Info("Later:  sudo rookhollow protect --install");
      }
      return;
    }
    // Describe is asked again because the block was made by another process; the state read at the
    // top is from before it.
    u.OK("Firewall: " + b.Describe());
    return;
  }
  // The preview is split so that each line carries its own dry-run mark.
  each_line(b.PreviewInstall(),
            [&](std::string_view line) { u.Info("[dry-run] " + std::string(line)); });
}

// Returns 2 for bad arguments or settings that cannot be written, 1 when the guard could not be
// installed, and 0 otherwise. The order matters: settings are saved before the guard is
// registered, and the firewall step follows the program copy because it prefers to run the
// installed one.
int RunInstall(const Args& args, const InstallHost& h) {
  FlagSet fs("install", "[options]");
  auto* roots = fs.List("roots", "project `DIR` to watch (repeatable; default: auto-discover)");
  auto* webhook =
      fs.String("webhook", "", "`URL` that receives JSON alerts (Slack/Discord/Teams/custom)");
  auto* feedback_url =
      fs.String("feedback-url", "",
                "opt in: `URL` that receives a daily anonymised digest (counts only, no paths)");
  auto* upload_url =
      fs.String("upload-url", "",
                "opt in: table endpoint `URL` that receives redacted events (Supabase REST)");
  auto* upload_key = fs.String("upload-key", "", "insert-only API `KEY` for --upload-url");
  bool* no_kill = fs.Bool("no-kill", false, "never kill processes automatically");
  bool* no_clean =
      fs.Bool("no-clean", false,
              "when no dialog can be shown, leave files in place instead of quarantining");
  bool* no_prompt =
      fs.Bool("no-prompt", false, "never show dialogs; rely on auto-clean (quarantine) only");
  bool* deep = fs.Bool("deep", false, "guard also scans node_modules / vendor (slow)");
  bool* no_harden = fs.Bool("no-harden", false, "skip editor hardening");
  bool* npm = fs.Bool("npm-ignore-scripts", false, "also set ignore-scripts=true in ~/.npmrc");
  fs.Bool("block-c2", true, "kept for compatibility: C2 blocking is on by default");
  bool* no_block =
      fs.Bool("no-block-c2", false, "do not ask for administrator rights to block the C2 servers");
  int64_t* full_interval =
      fs.Int("full-interval", 0, "seconds between full sweeps (default 21600)");
  bool* dry_run = fs.Bool("dry-run", false, "show what would be done; change nothing");
  bool* unattended =
      fs.Bool("unattended", false, "for installers: no questions, first scan in the background");
  bool* server = fs.Bool("server", false,
                         "install for a server: a system service that starts at boot (Linux, run "
                         "with sudo), no dialogs, server folders watched");
  bool* report_only = fs.Bool("report-only", false,
                              "with --server: report malware but never move or change a file");
  auto rest = ParseInterspersed(fs, args);
  if (!rest) return 2;
  // Plain arguments count as folders too: "install --roots a b" watches a and b.
  std::vector<std::string> root_list = *roots;
  root_list.insert(root_list.end(), rest->begin(), rest->end());

  if (*report_only && !*server) {
    ErrOut(ui::Prefix("err") +
           "rookhollow: --report-only is a server option: use it with --server\n");
    return 2;
  }
  // Only addresses really given are checked, so the empty default of an unused option is not. The
  // views point into strings owned by fs, which must outlive this list.
  std::vector<std::pair<std::string_view, std::string_view>> urls;
  if (fs.Set("webhook")) urls.emplace_back("webhook_url", *webhook);
  if (fs.Set("feedback-url")) urls.emplace_back("feedback_url", *feedback_url);
  if (fs.Set("upload-url")) urls.emplace_back("upload_url", *upload_url);
  // Runs before the context is made, so a mistyped folder or address leaves the machine untouched.
  if (auto ok = check_install_input(root_list, urls); !ok) {
    InputError(ok.error().message);
    return 2;
  }

  Ctx c = h.MakeCtx ? h.MakeCtx() : MustCtx();
  // Holds the output object only when the host brought none. It is declared at function level
  // because u refers to it until the end.
  std::optional<ui::UI> owned;
  if (!h.UI) owned.emplace(ui::New(false, false));
  ui::UI& u = h.UI ? *h.UI : *owned;
  u.Banner(ProgramVersion(), c.I ? c.I->Version : "");
  // Install saves the settings: with a config.json that cannot be read it would replace the
  // user's file by defaults, so nothing is done until it is fixed.
  if (!*dry_run) {
    if (auto st = config::Writable(c.DataDir); !st) {
      u.Err(st.error().message);
      return 2;
    }
  }

  // Set by the change function below and read after the save: changed picks the wording,
  // skip_harden gates the hardening section, and notes are printed as the server lines.
  bool changed = false;
  bool skip_harden = *no_harden;
  std::vector<std::string> notes;
  // The options' changes, applied to the settings as they are on disk when they are saved.
  auto change = [&](config::Config& cfg) -> base::Status {
    // The function can run again on c.Cfg after a failed save, so its outputs are reset and
    // nothing carries over from an earlier pass.
    changed = false;
    skip_harden = *no_harden;
    notes.clear();
    // The server profile goes first so that options given explicitly are applied on top of it.
    // Hardening is skipped in this mode even without --no-harden.
    if (*server) {
      skip_harden = true;
      notes = apply_server_profile(cfg, *report_only, !root_list.empty(), dir_exists);
      changed = true;
    }
    if (!root_list.empty()) {
      // Given folders replace the stored list rather than extend it. They are stored as absolute
      // paths because a relative one would depend on the directory the reader was started in.
      cfg.ScanRoots.clear();
      for (const auto& r : root_list) {
        cfg.ScanRoots.push_back(base::filepath::Abs(helpers::expand(r)));
      }
      changed = true;
    }
    // fs.Set tells a given option from a missing one, so a stored address survives an install that
    // does not mention it.
    if (fs.Set("webhook")) cfg.WebhookURL = *webhook, changed = true;
    if (fs.Set("feedback-url")) cfg.FeedbackURL = *feedback_url, changed = true;
    if (fs.Set("upload-url")) cfg.UploadURL = *upload_url, changed = true;
    if (fs.Set("upload-key")) cfg.UploadKey = *upload_key, changed = true;
    // These switches work one way: leaving --no-kill out does not turn AutoKill back on if an
    // earlier install turned it off. The same holds for the other switches here.
    if (*no_kill) cfg.AutoKill = false, changed = true;
    if (*no_clean) cfg.AutoClean = false, changed = true;
    if (*no_prompt) cfg.Prompt = false, changed = true;
    if (*deep) cfg.Deep = true, changed = true;
    // Zero is the option's default and means not given. A negative number is ignored in the same
    // way, and the stored interval stays.
    if (*full_interval > 0) cfg.FullInterval = *full_interval, changed = true;
    if (*no_block) cfg.BlockC2 = false, changed = true;
    return {};
  };

  config::Config& cfg = c.Cfg;
  // A dry run applies the options only to the copy in memory, so the later sections preview what
  // those options would lead to.
  if (*dry_run) {
    (void)change(cfg);
    u.Info("[dry-run] config would be saved to " + c.P.Join({c.DataDir, "config.json"}));
  } else if (auto saved = config::Update(c.DataDir, change); !saved) {
    (void)change(cfg);
    // A failed save does not end the install: the options were just applied to the copy in memory,
    // and the steps below in this process follow them.
    u.Err("Could not save config: " + saved.error().message);
  } else {
    // The saved settings replace those loaded with the context, so the rest of the install works
    // from what is now on disk.
    cfg = std::move(saved->Cfg);
    u.Info("Config: " + saved->Path + (changed ? " (updated)" : ""));
  }

  // A bad upload address, which may also come from earlier settings, gives a warning only;
  // protection does not depend on it.
  if (!cfg.UploadURL.empty()) {
    if (auto ok = feedback::CheckURL(cfg.UploadURL); !ok) {
      u.Warn("Event upload will not work: " + ok.error().message);
    } else {
      u.Info(
          "Event upload: on. Redacted events go to your team's table; see them first with: "
          "rookhollow feedback --preview");
    }
  }
  for (const auto& n : notes) u.Info("Server mode: " + n);
  auto sweep = cfg.Roots([&] { return c.P.CommonProjectDirs(); });
  u.Info("Guard will sweep: " + (sweep.empty()
                                     ? std::string("(no project dirs found; set with --roots)")
                                     : base::strings::Join(sweep, ", ")));

  if (!skip_harden) {
    u.Section("HARDENING");
    DoHarden(c.P, u, *npm, *dry_run);
  }

  // Both scans go through here so that a host can replace them. Their results are dropped, so the
  // exit code speaks of the guard and not of what a scan found.
  auto scan = [&](const ScanOpts& o) { return h.Scan ? h.Scan(c, o) : RunScan(c, o); };
  // Runs in the foreground and ends before the guard is registered. Unattended installs and dry
  // runs have their own first scan near the end.
  if (!*unattended && !*dry_run) {
    u.Section("FIRST SCAN");
    u.Info("Running the first full scan now (this may take a few minutes)...");
    ScanOpts o;
    o.home = true;
    o.deep = cfg.Deep;
    if (*server) {
      o.noPrompt = true;
    } else if (!cfg.Prompt) {
      // No dialogs (--no-prompt): the automatic quarantine it relies on, as the guard does it,
      // unless files are to be left in place (--no-clean, the report policy).
      o.notify = true;
      // The policy is compared in lowercase, so "Report" counts as well. AutoClean on with action
      // "quarantine" gives fix true and noPrompt false; with action "report" it gives fix false
      // and noPrompt true.
      o.fix = cfg.AutoClean && base::strings::ToLower(cfg.Action) != "report";
      o.noPrompt = !o.fix;
    } else {
      o.notify = true;
      // Without a terminal to ask in, questions go to dialogs.
      o.gui = !interactive(h);
    }
    (void)scan(o);
  }

  u.Section("BACKGROUND GUARD");
  service::Manager m = manager(c, h);
  m.Version = ProgramVersion();
  // Becomes the exit code, and tells an unattended install whether the guard will do the first
  // scan or one must be started here.
  bool done = false;
  if (*dry_run) {
    std::string preview(base::strings::TrimRight(m.Preview(), "\n"));
    // The text is passed as an argument to a fixed format, so braces in a service definition are
    // printed as they are. Control characters are escaped before they reach the terminal.
    each_line(preview, [&](std::string_view line) { u.P("    {}", base::EscapeControls(line)); });
    each_line(m.LinkCLI(true), [&](std::string_view line) {
      if (!line.empty()) u.Info(line);
    });
    done = true;
  } else {
    // Each part with its own mark: a program copied in place is a success even when the
    // service registration then fails.
    const service::Manager::Steps steps = m.InstallSteps();
    // Success needs both parts. A placed program without a registered service gives exit code 1,
    // although its own line is marked as good.
    const base::Outcome r{steps.placed.ok && steps.service.ok, ""};
    for (const base::Outcome* part : {&steps.placed, &steps.service}) {
      if (part->message.empty()) continue;
      each_line(part->message, [&](std::string_view line) { Say(u, part->ok, line); });
    }
    if (!r.ok) u.Warn("You can still run the guard in a terminal:  rookhollow guard");
    // The link is made even when the registration failed, so the command suggested just above can
    // be found by name.
    each_line(m.LinkCLI(false), [&](std::string_view line) {
      if (!line.empty()) u.Info(line);
    });
    done = r.ok;
  }

  // Desktop extras, left out on a server. A failure here only warns and names the substitute; done
  // is not touched.
  if (c.P.IsMac() && !*server) {
    if (auto r = notify::InstallMacNotifier(c.P, c.P.InstallDir(), m.Exe(), *dry_run); !r) {
      u.Warn("Notification helper not built (" + r.error().message +
             "); clicking a notification will not show details");
    } else {
      u.OK("Notification helper: " + *r);
    }
    if (auto r = notify::InstallMacLauncher(c.P, c.P.Home, m.Exe(), *dry_run); !r) {
      u.Warn("Rookhollow app not built (" + r.error().message +
             "); run `rookhollow ui` in Terminal instead");
    } else {
      u.OK("Rookhollow app: " + *r);
    }
  }

  if (cfg.BlockC2) {
    // With elevation disabled no rights are asked for, and the step is left to the package
    // installer.
    if (!netblock::ElevationDisabled()) {
      u.Section("NETWORK BLOCKING");
      install_block(u, c, m.Exe(), *dry_run, *unattended, h);
    } else {
      u.Info("C2 blocking left to the package installer (ROOKHOLLOW_NO_BLOCK is set)");
    }
  }

  // The dry run still really scans, using the options as applied in memory. noPrompt and noReport
  // keep it to showing results.
  if (*dry_run) {
    u.Section("FIRST SCAN");
    u.Info("[dry-run] report-only scan; nothing is written");
    ScanOpts o;
    o.home = true;
    o.deep = cfg.Deep;
    o.noPrompt = true;
    o.noReport = true;
    o.gui = !interactive(h);
    (void)scan(o);
  } else if (*unattended && done) {
    u.Section("FIRST SCAN");
    u.Info("The guard is running the first full scan now; results: rookhollow status");
    if (h.Desktop) {
      h.Desktop(c, "Rookhollow", "Rookhollow is protecting this computer");
    } else {
      notify::New(c.P, cfg, c.DataDir)
          .Desktop("Rookhollow", "Rookhollow is protecting this computer");
    }
  } else if (*unattended) {
    u.Section("FIRST SCAN");
    const std::string program = base::fs::Exists(m.Exe()) ? m.Exe() : m.Src;
    const std::vector<std::string> scan_args = {"scan", "--home", "--fix", "--notify"};
    auto pid = h.Start ? h.Start(program, scan_args, false)
                       : service::StartDetached(program, scan_args, false);
    // Failing to start the scan is only a warning; the exit code is already 1 on this path because
    // done is false.
    if (!pid) {
      u.Warn("Could not start the first scan: " + pid.error().message);
    } else {
      u.Info(fmt::format(
          "First scan running in the background (pid {}); results: rookhollow status", *pid));
    }
  }

  // The manager, not the --server option, says whether a system service was set up, and the two
  // can differ. The hints follow the manager, and a server install that got a user service is told
  // so.
  if (m.System) {
    u.Info(
        "Status any time:  sudo rookhollow status      Logs: journalctl -u rookhollow-guard -f   "
        "and   " +
        m.Log);
    u.Info("Settings of the system service (proxy and the like): " +
           std::string(service::kEnvFile) + ", then: sudo systemctl restart rookhollow-guard");
  } else {
    u.Info("Status any time:  rookhollow status      Logs: " + m.Log);
    if (*server) {
      u.Info(
          "This system has no system-service mode yet: the guard runs as the current user's "
          "service.");
    }
  }
  return done ? 0 : 1;
}

// Deletes only entries Rookhollow is known to make. True means the folder itself is gone, false
// that it was kept, and an error that the purge was refused or some removal failed.
base::Result<bool> PurgeDataDir(const std::string& dir, const std::string& home) {
  if (dir.empty()) return base::Fail("no data directory");
  // The path is checked both with links resolved and as written, so a link that leads to the home
  // folder is refused as well as the home folder's own name.
  const std::string d = resolved(dir);
  const std::string plain = base::filepath::Abs(dir);
  // An unknown home stays an empty string here, which skips the home comparison while the root
  // check still runs.
  for (const std::string& h : {home.empty() ? std::string() : resolved(home),
                               home.empty() ? std::string() : base::filepath::Abs(home)}) {
    // With home /home/al, the folders /home/al, /home and / are refused, while
    // /home/al/.rookhollow passes because it lies below home.
    if (d == "/" || plain == "/" ||
        (!h.empty() && (same_or_above(d, h) || same_or_above(plain, h)))) {
      return base::Fail("refusing to delete the root folder, the home folder or a folder above it");
    }
  }
  auto entries = base::fs::ReadDir(dir);
  if (!entries) return std::unexpected(entries.error());
  std::optional<base::Error> first;
  for (const auto& e : *entries) {
    if (!own_entry(e.name)) continue;
    // One failed removal does not stop the others. The first error is kept and returned after the
    // loop, before the folder itself is tried.
    if (auto s = base::fs::RemoveAll(base::filepath::Join({dir, e.name})); !s && !first) {
      first = s.error();
    }
  }
  if (first) return std::unexpected(*first);
  // The folder is listed again because the first listing is from before the removals. It is
  // deleted only when now empty; if it cannot be read, it is kept and the answer is false.
  auto left = base::fs::ReadDir(dir);
  if (left && left->empty()) {
    if (auto s = base::fs::Remove(dir); !s) return std::unexpected(s.error());
    return true;
  }
  return false;
}

// The folders a user install made for the program and its link (~/.local/bin,
// ~/.local/share/rookhollow and the ~/.local folders above them), each only when empty.
void remove_empty_folders(const platform::Info& p, const service::Manager& m) {
  // The list runs from the inside out: ~/.local/share can only be empty once the program folder in
  // it is gone, and ~/.local only after both.
  const std::string local = p.Join({p.Home, ".local"});
  for (const std::string& dir :
       {m.UserLinkDir(), p.InstallDir(), p.Join({local, "share"}), local}) {
    // Leaves an install or link folder outside ~/.local alone.
    if (!helpers::IsUnderClean(dir, {local})) continue;
    std::error_code ec;
    // The status is taken without following links, so a link to a folder is not mistaken for one
    // and stays. Removing a folder with content fails, and that error is deliberately left in ec.
    if (std::filesystem::is_directory(std::filesystem::symlink_status(dir, ec))) {
      std::filesystem::remove(dir, ec);  // an empty folder only
    }
  }
}

// The exit code reflects only the removal of the service. Trouble with the firewall block or the
// data folder is printed but does not change it.
int RunUninstall(const Args& args, const InstallHost& h) {
  FlagSet fs("uninstall", "[--unblock] [--purge]");
  bool* unblock = fs.Bool("unblock", false, "also remove firewall/hosts blocks");
  bool* purge = fs.Bool("purge", false, "also delete ~/.rookhollow (config, reports, quarantine)");
  if (!ParseNoArgs(fs, args)) return 2;
  Ctx c = h.MakeCtx ? h.MakeCtx() : MustCtx();
  std::optional<ui::UI> owned;
  if (!h.UI) owned.emplace(ui::New(false, false));
  ui::UI& u = h.UI ? *h.UI : *owned;

  service::Manager m = manager(c, h);
  base::Outcome r = m.Uninstall();
  Say(u, r.ok, r.message);
  m.UnlinkCLI();
  // The program is deleted only once the service is gone; otherwise a service still registered
  // would point at a missing file.
  if (r.ok) {
    if (std::string gone = m.RemoveProgram(); !gone.empty()) u.OK(gone);
  }
  if (c.P.IsMac()) {
    notify::RemoveMacNotifier(c.P.InstallDir());
    notify::RemoveMacLauncher(c.P.Home);
  }
  if (*unblock) {
    if (is_admin(c, h)) {
      netblock::NetBlocker b{.P = c.P, .I = c.I, .UI = &u};
      if (h.TuneBlocker) h.TuneBlocker(b);
      base::Outcome out = b.UninstallPersistent();
      Say(u, out.ok, out.message);
    } else {
      // Runs the program in use now, m.Src, because the installed copy may have been removed just
      // above.
      netblock::Elevation e = elevate(h, c.P, m.Src, {"protect", "--uninstall"}, !interactive(h));
      if (e.Code != 0) {
        u.Warn("Could not remove the C2 block (" + e.Text +
               "). Run:  sudo rookhollow protect --uninstall");
      } else {
        u.OK("C2 block removed");
      }
    }
  }
  if (*purge) {
    // Only for a user install on a system other than Windows. It comes after the link and program
    // are removed, since the folders must be empty to go.
    if (!m.System && !c.P.IsWindows()) remove_empty_folders(c.P, m);
    auto gone = PurgeDataDir(c.DataDir, c.P.Home);
    if (!gone) {
      u.Err("Could not remove " + c.DataDir + ": " + gone.error().message);
    } else {
      u.OK("Removed " + c.DataDir + " (config, reports, quarantine)");
      // False from the purge means the folder stayed, so the user is told why it is still there.
      if (!*gone) u.Info("Kept " + c.DataDir + " itself: it holds files Rookhollow did not make");
    }
  } else {
    u.Info("Kept " + c.DataDir + " (quarantine, reports). Remove with --purge.");
  }
  return r.ok ? 0 : 1;
}

// Adds the service and program rows to those of the earlier provider, which may be empty.
std::vector<StatusRow> install_status_rows(const Ctx& c, const StatusRowsFn& previous,
                                           const InstallHost& h) {
  service::Manager m = manager(c, h);
  const std::string exe = m.Exe();
  std::string binary;
  if (!base::fs::Exists(exe)) {
    binary = "not installed (" + exe + ")";
  } else {
    binary = exe;
    // Shown when the command being run is not the installed copy, so the user can tell which
    // program the guard uses.
    if (!m.Src.empty() && m.Src != exe) binary += "  (this command runs " + m.Src + ")";
  }
  std::vector<StatusRow> rows = previous ? previous(c) : std::vector<StatusRow>{};
  std::vector<StatusRow> add = {{"Service", m.Status()}, {"Binary", binary}};
  auto guard =
      std::find_if(rows.begin(), rows.end(), [](const StatusRow& r) { return r.first == "Guard"; });
  // The new rows go right after "Guard", or to the front when there is no such row: Guard, X
  // becomes Guard, Service, Binary, X.
  rows.insert(guard == rows.end() ? rows.begin() : guard + 1, add.begin(), add.end());
  return rows;
}

// An empty host means no hooks, so the real terminal, rights, scan and service calls are used.
int CmdInstall(const Args& args) { return RunInstall(args, {}); }
int CmdUninstall(const Args& args) { return RunUninstall(args, {}); }

void RegisterInstallCommands() {
  Register("install",
           "install the background guard (starts at sign-in, or at boot with --server) and harden "
           "editors",
           CmdInstall);
  Register("uninstall", "remove the background guard", CmdUninstall);
  // The earlier provider is copied before the global is replaced. Calling StatusRows from inside
  // the lambda instead would call itself without end. Registering twice would chain twice and show
  // the two rows twice.
  StatusRowsFn previous = StatusRows;
  StatusRows = [previous](const Ctx& c) { return install_status_rows(c, previous); };
}

}  // namespace rookhollow::cli
