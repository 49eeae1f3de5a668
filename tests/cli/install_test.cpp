// install and uninstall on a temp home, data and install directory with a fake runner: the
// service manager, the block, the scan and the elevation never reach the real host.
#include "cli/install.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/filepath.h"
#include "base/fs.h"
#include "base/strings.h"
#include "config/config.h"
#include "iocs/iocs.h"
#include "support/cli_run.h"
#include "support/fake_host.h"
#include "support/fake_runner.h"

namespace rookhollow::cli {
namespace {

using rookhollow::testing::FakeRunner;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Remembers what each variable held before the first change and puts it back on destruction. Tests
// share one process, so without this a value set by one test would leak into the next.
class Env {
 public:
  ~Env() {
    for (auto& [k, v] : saved_) {
      // An empty optional means the variable did not exist. It is removed again rather than set to
      // an empty string, which getenv would report as present.
      if (v) {
        ::setenv(k.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(k.c_str());
      }
    }
  }
  void Set(const std::string& k, const std::string& v) {
    save(k);
    ::setenv(k.c_str(), v.c_str(), 1);
  }
  void Unset(const std::string& k) {
    save(k);
    ::unsetenv(k.c_str());
  }

 private:
  void save(const std::string& k) {
    // The first value saved wins. SetUp sets SHELL to /bin/zsh and a bash test then sets it to
    // /bin/bash; saving again at that point would restore /bin/zsh instead of the value from
    // outside the test.
    if (saved_.contains(k)) return;
    const char* v = std::getenv(k.c_str());
    // The text is copied at once because the pointer from getenv may go stale with the next setenv
    // or unsetenv.
    saved_[k] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

// Runs the install and uninstall commands in process, with the hooks of InstallHost replaced by
// lambdas that record what was asked and return a canned result. The lambdas capture this and read
// os, data, admin, tty, answer and elevation when they are called, so a test steers the next
// command by assigning those members, even after SetUp.
class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home = tmp.path() + "/home";
    data = tmp.path() + "/data";
    install = tmp.path() + "/install";
    root = tmp.path() + "/root";
    src = tmp.path() + "/build/rookhollow";
    exe = install + "/rookhollow";
    // The install and data folders are left out on purpose: the installer has to make the first,
    // and MakeCtx makes the second.
    for (const auto& d : {home, root, tmp.path() + "/build"}) ASSERT_TRUE(base::fs::MkdirAll(d));
    ASSERT_TRUE(base::fs::WriteFile(src, "#!/bin/sh\necho Rookhollow 0.5.3\n", 0755));
    env.Set("ROOKHOLLOW_INSTALL_DIR", install);
    // ~/.local/bin is not on this path, which is what leads the installer to add its PATH line to
    // a shell start-up file.
    env.Set("PATH", "/usr/bin:/bin");
    env.Set("USER", "alice");
    env.Set("SHELL", "/bin/zsh");  // the start-up file made for a shell-less home
    env.Set("HOME", home);
    // Values from the machine that runs the tests must not steer the commands.
    // ROOKHOLLOW_NO_BLOCK, for one, makes install skip the network block section.
    for (const char* k : {"ROOKHOLLOW_HOME", "ROOKHOLLOW_NO_BLOCK", "CI", "ROOKHOLLOW_SYSTEM_DIR",
                          "INVOCATION_ID", "XPC_SERVICE_NAME"}) {
      env.Unset(k);
    }
    // The catch-all answer for systemctl. Tests add rules with arguments, such as --user
    // daemon-reload, and rely on those taking precedence over this one.
    runner->On("systemctl", {}, FakeRunner::Ok());
    auto db = iocs::Load("");
    ASSERT_TRUE(db);
    indicators = *db;

    h.UI = &ui;
    // Each command gets a new context, with the settings read from disk again. That is how a
    // second Install in the same test sees what the first one saved.
    h.MakeCtx = [this] {
      Ctx c;
      c.P.OS = os;
      c.P.Home = home;
      c.P.runner = runner;
      c.P.host = host;
      c.P.root = root;
      // This stays an ordinary user id even when a test sets admin to true; administrator rights
      // are simulated through the IsAdmin hooks.
      c.P.euid = 1000;
      c.DataDir = data;
      EXPECT_TRUE(base::fs::MkdirAll(data, 0700));
      c.Cfg = config::Load(data);
      c.I = indicators;
      return c;
    };
    // Points the service manager at the fake build as its source and records process starts
    // instead of making them. The made-up process id 4242 is what the tests later look for in the
    // output.
    h.Tune = [this](service::Manager& m) {
      m.Src = src;
      m.IsAdmin = [this] { return admin; };
      // Lookups answer no whatever the test machine has, so results do not vary from host to host.
      m.Find = [](std::string_view) { return false; };
      m.Start = [this](const std::string& p, const std::vector<std::string>& a, bool) {
        started.push_back(p + " " + base::strings::Join(a, " "));
        return base::Result<int>(4242);
      };
      m.StopWait = std::chrono::milliseconds(0);
    };
    // Cuts the blocker off from the host: lookups fail, the boot time is a constant, downloads
    // fail as offline, and its system folder lies under the temporary root.
    h.TuneBlocker = [this](netblock::NetBlocker& b) {
      b.Find = [](std::string_view) -> base::Result<std::string> {
        return base::Fail("not found");
      };
      b.Boot = [] { return int64_t{1700000000}; };
      b.Exe = src;
      b.SysDir = root + "/etc/rookhollow";
      b.Fetch = [] { return base::Result<update::Fetched>(base::Fail("offline")); };
    };
    // Logs one line per request, for example "<exe> protect --install (gui)", where the suffix
    // shows that a graphical prompt was asked for. Nothing is run; the result is whatever
    // elevation holds at that moment.
    h.Elevate = [this](const platform::Info&, const std::string& program, const Args& a, bool gui) {
      elevations.push_back(program + " " + base::strings::Join(a, " ") + (gui ? " (gui)" : ""));
      return elevation;
    };
    // The scan reports success each time, so a nonzero exit code from Install comes from another
    // step.
    h.Scan = [this](const Ctx&, const ScanOpts& o) {
      scans.push_back(o);
      return 0;
    };
    h.Interactive = [this] { return tty; };
    // Counting the calls lets a test prove that no question was asked, which the output alone
    // could not show.
    h.ReadAnswer = [this] {
      ++questions;
      return answer;
    };
    h.IsAdmin = [this] { return admin; };
    // Shares the started list with the hook in Tune, so a test sees detached starts in one place
    // whichever object made them.
    h.Start = [this](const std::string& p, const std::vector<std::string>& a, bool) {
      started.push_back(p + " " + base::strings::Join(a, " "));
      return base::Result<int>(4242);
    };
    h.Desktop = [this](const Ctx&, const std::string& t, const std::string& b) {
      desktop.push_back(t + ": " + b);
    };
  }

  // Output is emptied before each run, so Out() shows the latest command alone. The recorded lists
  // (scans, elevations, started, desktop) keep growing across runs unless a test clears them.
  int Install(const Args& args) {
    out.str("");
    return RunInstall(args, h);
  }
  int Uninstall(const Args& args) {
    out.str("");
    return RunUninstall(args, h);
  }
  std::string Out() const { return out.str(); }
  // A missing file yields a marker text instead of an error, so a failed comparison shows plainly
  // that the file was not there.
  std::string Read(const std::string& p) {
    auto r = base::fs::ReadFile(p);
    return r ? *r : "<missing>";
  }
  // Reads the settings back from disk, so a test checks what was written and not what the command
  // held in memory.
  config::Config Saved() { return config::Load(data); }
  std::string UserUnit() { return home + "/.config/systemd/user/rookhollow-guard.service"; }

  // Declared first and therefore destroyed last, after env has put the variables naming these
  // folders back.
  base::fs::TempDir tmp{"rh-install-"};
  Env env;
  std::string home, data, install, root, src, exe, os = "linux";
  std::shared_ptr<FakeRunner> runner = std::make_shared<FakeRunner>();
  std::shared_ptr<testing::FakeHost> host = std::make_shared<testing::FakeHost>();
  iocs::IOCsPtr indicators;
  std::ostringstream out;
  // The UI writes through a pointer to out, so out has to stay declared before it: members are
  // built in this order and destroyed in reverse.
  ui::UI ui = ui::New(true, false, ui::Output{&out, false});
  InstallHost h;
  bool admin = false, tty = false;
  std::string answer;
  int questions = 0;
  // By default elevation is refused. That does not fail an install: several tests expect exit code
  // 0 with this value and a warning at most.
  netblock::Elevation elevation{1, "sudo exited 1: denied"};
  std::vector<std::string> elevations, started, desktop;
  std::vector<ScanOpts> scans;
};

// The first run passes many settings and the later runs few, which shows that an option not given
// keeps its saved value while an option given replaces it.
TEST_F(InstallTest, FirstInstallThenASecondOne) {
  ASSERT_TRUE(base::fs::MkdirAll(home + "/proj"));
  ASSERT_TRUE(base::fs::MkdirAll(home + "/rel-project"));
  // A root given relative to the current folder (every root must exist).
  std::string rel;
  // Builds a path that climbs from the working directory to the project. From /work/build to
  // /tmp/t/home/rel-project it gives ../../tmp/t/home/rel-project.
  ASSERT_TRUE(base::filepath::Unix().Rel(base::filepath::Abs("."), home + "/rel-project", rel));
  // --roots takes several values and ends at the next option, so both folders belong to it.
  EXPECT_EQ(Install({"--roots", "~/proj", rel, "--webhook", "https://hooks.example/SECRETHOOK",
                     "--upload-url", "https://team.example/rest/v1/events", "--upload-key",
                     "SECRETKEY", "--no-harden", "--no-kill"}),
            0);
  const std::string o = Out();
  EXPECT_THAT(o, HasSubstr("  i Config: " + data + "/config.json (updated)\n"));
  EXPECT_THAT(o, HasSubstr("  i Event upload: on. Redacted events go to your team's table; see "
                           "them first with: rookhollow feedback --preview\n"));
  // The roots appear expanded: ~/proj with the home folder filled in, and the relative one as an
  // absolute path.
  EXPECT_THAT(o, HasSubstr("  i Guard will sweep: " + home + "/proj, " + home + "/rel-project\n"));
  EXPECT_THAT(o, Not(HasSubstr("HARDENING")));
  EXPECT_THAT(o,
              HasSubstr("  i Running the first full scan now (this may take a few minutes)...\n"));
  EXPECT_THAT(o, HasSubstr("  + installed " + exe +
                           "\n  + systemd --user unit installed and "
                           "started: " +
                           UserUnit() + "\n"));
  EXPECT_THAT(o, HasSubstr("  i " + home + "/.local/bin/rookhollow -> " + exe + "\n"));
  EXPECT_THAT(o, HasSubstr("  i added ~/.local/bin to PATH in ~/.zshrc (open a new terminal)\n"));
  EXPECT_THAT(o, HasSubstr("NETWORK BLOCKING"));
  EXPECT_THAT(
      o, HasSubstr("  i Status any time:  rookhollow status      Logs: " + data + "/guard.log\n"));
  // Secrets given on the command line are saved, never shown.
  EXPECT_THAT(o, Not(HasSubstr("SECRET")));
  auto cfg = Saved();
  EXPECT_EQ(cfg.WebhookURL, "https://hooks.example/SECRETHOOK");
  EXPECT_EQ(cfg.UploadKey, "SECRETKEY");
  EXPECT_FALSE(cfg.AutoKill);
  EXPECT_THAT(cfg.ScanRoots, ElementsAre(home + "/proj", base::filepath::Abs(rel)));
  // The guard runs later from another working directory, where a relative root would point
  // elsewhere, so the saved form must be absolute.
  EXPECT_TRUE(base::filepath::IsAbs(cfg.ScanRoots[1]));
  ASSERT_EQ(scans.size(), 1u);
  EXPECT_TRUE(scans[0].home);
  EXPECT_TRUE(scans[0].notify);
  EXPECT_TRUE(scans[0].gui);  // standard input is no terminal
  EXPECT_FALSE(scans[0].noPrompt);
  EXPECT_EQ(Read(exe), Read(src));
  EXPECT_THAT(Read(UserUnit()), HasSubstr("ExecStart=" + exe + " guard\n"));

  // Again without options: the settings stay, nothing is copied, the link is current.
  EXPECT_EQ(Install({"--no-harden"}), 0);
  // The line end directly after the path matters: the form with "(updated)" would not match, so
  // this proves that nothing was saved anew.
  EXPECT_THAT(Out(), HasSubstr("  i Config: " + data + "/config.json\n"));
  EXPECT_THAT(Out(), Not(HasSubstr("installed " + exe)));
  // Although the program is not copied again, the unit is still installed and the guard started.
  EXPECT_THAT(Out(), HasSubstr("  + systemd --user unit installed and started: "));
  EXPECT_EQ(Saved().WebhookURL, "https://hooks.example/SECRETHOOK");
  EXPECT_FALSE(Saved().AutoKill);
  // An explicitly empty webhook clears it; a zero or negative interval keeps the old one.
  EXPECT_EQ(Install({"--no-harden", "--webhook=", "--full-interval", "-5"}), 0);
  EXPECT_EQ(Saved().WebhookURL, "");
  // No earlier run passed --full-interval, so 21600 is the value in force from the start. The -5
  // leaves it alone, and the 600 in the next run replaces it.
  EXPECT_EQ(Saved().FullInterval, 21600);
  EXPECT_EQ(Install({"--no-harden", "--full-interval=600"}), 0);
  EXPECT_EQ(Saved().FullInterval, 600);
}

// The first scan does what the options say: with --no-prompt no dialog is asked for (so no
// word about a display for --gui, an option never typed) and the automatic quarantine it relies
// on is done; --no-clean, or the report policy, leaves files alone.
TEST_F(InstallTest, FirstScanFollowsNoPrompt) {
  ASSERT_TRUE(base::fs::MkdirAll(home + "/proj"));
  // One row per way of answering a finding. Exactly one of the three flags is true in each row:
  // dialogs (gui), automatic quarantine (fix), or neither of them (no_prompt).
  struct Case {
    const char* name;
    Args args;
    bool gui, fix, no_prompt;
  };
  const std::vector<Case> cases = {
      {"dialogs", {}, true, false, false},
      {"--no-prompt", {"--no-prompt"}, false, true, false},
      {"--no-prompt --no-clean", {"--no-prompt", "--no-clean"}, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Options are saved, so --no-prompt from one row would carry over to the next. RemoveAll also
    // succeeds in the first round, when there is no file yet.
    ASSERT_TRUE(base::fs::RemoveAll(data + "/config.json"));
    scans.clear();
    Args args = {"--roots", home + "/proj", "--no-harden"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(Install(args), 0);
    ASSERT_EQ(scans.size(), 1u);
    EXPECT_EQ(scans[0].gui, c.gui);
    EXPECT_EQ(scans[0].fix, c.fix);
    EXPECT_EQ(scans[0].noPrompt, c.no_prompt);
    EXPECT_TRUE(scans[0].home);
  }
}

TEST_F(InstallTest, OverANewerProgram) {
  ASSERT_TRUE(base::fs::MkdirAll(install));
  ASSERT_TRUE(base::fs::WriteFile(exe, "newer build", 0755));
  // The program already in place reports v0.6.0. Install keeps it, prints the version without the
  // leading v, and still goes on to set up the unit, so the exit code is 0.
  runner->On(exe, {"version"}, FakeRunner::Ok("Rookhollow v0.6.0\n"));
  EXPECT_EQ(Install({"--no-harden", "--no-block-c2"}), 0);
  EXPECT_THAT(Out(), HasSubstr("  + kept " + exe +
                               ": a newer version (0.6.0) is already "
                               "installed\n  + systemd --user unit installed and started: "));
  EXPECT_EQ(Read(exe), "newer build");
}

TEST_F(InstallTest, FailingServiceManager) {
  // Fails just the reload step; other systemctl calls still get the general answer from SetUp. The
  // error text must reach the user inside the failure message.
  runner->On("systemctl", {"--user", "daemon-reload"},
             FakeRunner::Exit(1, "", "Failed to connect to bus: No medium found\n"));
  EXPECT_EQ(Install({"--no-harden", "--no-block-c2"}), 1);
  // The copy was made: a success, whatever the service manager says next.
  EXPECT_THAT(Out(), HasSubstr("  + installed " + exe +
                               "\n  x systemctl --user daemon-reload "
                               "failed: Failed to connect to bus: No medium found\n  ! You can "
                               "still run the guard in a terminal:  rookhollow guard\n"));
  // No detached scan is started here, because without --unattended the first scan runs in the
  // foreground through h.Scan.
  EXPECT_TRUE(started.empty());
  // Unattended: no scan in the foreground; the first scan starts detached from the installed copy.
  scans.clear();
  EXPECT_EQ(Install({"--no-harden", "--no-block-c2", "--unattended"}), 1);
  EXPECT_TRUE(scans.empty());
  // With a working service the guard does the first scan itself. Here it could not be started, so
  // the installer launches the scan in its place.
  EXPECT_THAT(started, ElementsAre(exe + " scan --home --fix --notify"));
  EXPECT_THAT(Out(), HasSubstr("  i First scan running in the background (pid 4242); results: "
                               "rookhollow status\n"));
  // The message that the computer is protected must not appear when the guard failed to start.
  EXPECT_TRUE(desktop.empty());
}

TEST_F(InstallTest, UnattendedNeverAsksNorScans) {
  // A terminal is present, so the absence of questions below is due to --unattended and not to a
  // missing terminal.
  tty = true;
  EXPECT_EQ(Install({"--no-harden", "--unattended"}), 0);
  EXPECT_TRUE(scans.empty());
  EXPECT_EQ(questions, 0);
  // Elevation is still tried, but through the graphical prompt even though there is a terminal.
  EXPECT_THAT(elevations, ElementsAre(exe + " protect --install (gui)"));
  EXPECT_THAT(Out(), HasSubstr("  i The guard is running the first full scan now; results: "
                               "rookhollow status\n"));
  EXPECT_THAT(desktop, ElementsAre("Rookhollow: Rookhollow is protecting this computer"));
}

TEST_F(InstallTest, BlockQuestionAndElevation) {
  tty = true;
  // The spaces and the capital letter check that the answer is trimmed and compared without regard
  // to case.
  answer = " No ";
  EXPECT_EQ(Install({"--no-harden"}), 0);
  EXPECT_EQ(questions, 1);
  EXPECT_TRUE(elevations.empty());
  EXPECT_THAT(Out(), HasSubstr("  i The PolinRider command servers are blocked system-wide at the "
                               "firewall; this needs administrator rights once.\n"));
  EXPECT_THAT(Out(), HasSubstr("  i Skipped. Later:  rookhollow protect --install     Opt out for "
                               "good:  rookhollow config --set block_c2=false\n"));
  // An empty answer goes on to elevation, of the installed copy.
  answer = "";
  EXPECT_EQ(Install({"--no-harden"}), 0);
  // The list holds a single entry because the refused run before added none. There is no "(gui)"
  // suffix, since a terminal is there to ask for the password.
  EXPECT_THAT(elevations, ElementsAre(exe + " protect --install"));
  EXPECT_THAT(Out(), HasSubstr("  ! C2 blocking not enabled (sudo exited 1: denied)\n  i Later:  "
                               "sudo rookhollow protect --install\n"));
  // The hook now reports success but changes nothing. The message still says "not active", so the
  // state shown is looked up and not assumed from the exit code.
  elevation = {0, "sudo"};
  EXPECT_EQ(Install({"--no-harden"}), 0);
  EXPECT_THAT(Out(), HasSubstr("  + Firewall: not active - "));
  // Switched off, or left to the package installer.
  EXPECT_EQ(Install({"--no-harden", "--no-block-c2"}), 0);
  EXPECT_FALSE(Saved().BlockC2);
  EXPECT_THAT(Out(), Not(HasSubstr("NETWORK BLOCKING")));
  // Switching the block off in the settings is silent; the note about the package installer
  // belongs to the environment variable alone.
  EXPECT_THAT(Out(), Not(HasSubstr("C2 blocking left")));
  // The run before saved block_c2 as false. Deleting the settings brings the default back, so the
  // variable set next is the one thing that holds the block off.
  ASSERT_TRUE(base::fs::Remove(data + "/config.json"));
  env.Set("ROOKHOLLOW_NO_BLOCK", "1");
  EXPECT_EQ(Install({"--no-harden"}), 0);
  EXPECT_THAT(Out(), Not(HasSubstr("NETWORK BLOCKING")));
  EXPECT_THAT(Out(),
              HasSubstr("  i C2 blocking left to the package installer (ROOKHOLLOW_NO_BLOCK is "
                        "set)\n"));
}

TEST_F(InstallTest, DryRunChangesNothing) {
  const std::string settings = home + "/.config/Code/User/settings.json";
  ASSERT_TRUE(base::fs::MkdirAll(base::filepath::Dir(settings)));
  // Hardening is not switched off in this test, and this editor settings file gives it something
  // it could change. The file must still hold "{}" at the end.
  ASSERT_TRUE(base::fs::WriteFile(settings, "{}\n", 0644));
  EXPECT_EQ(Install({"--dry-run", "--webhook", "https://hooks.example/x"}), 0);
  const std::string o = Out();
  EXPECT_THAT(o, HasSubstr("  i [dry-run] config would be saved to " + data + "/config.json\n"));
  EXPECT_THAT(o, HasSubstr("\n    would copy " + src + " -> " + exe + "\n    would write " +
                           UserUnit() + ":\n    [Unit]\n"));
  EXPECT_THAT(o, HasSubstr("    WantedBy=default.target\n  i would link " + home +
                           "/.local/bin/rookhollow -> " + exe + "\n"));
  EXPECT_THAT(o, HasSubstr("  i [dry-run] would "));
  EXPECT_THAT(o, HasSubstr("  i [dry-run] report-only scan; nothing is written\n"));
  EXPECT_FALSE(base::fs::Exists(data + "/config.json"));
  EXPECT_FALSE(base::fs::Exists(exe));
  EXPECT_FALSE(base::fs::Exists(UserUnit()));
  EXPECT_FALSE(base::fs::Exists(home + "/.local"));
  EXPECT_FALSE(base::fs::Exists(home + "/.zshrc"));
  EXPECT_EQ(Read(settings), "{}\n");
  // Not even a harmless query may reach the service manager in a dry run.
  EXPECT_TRUE(runner->Calls().empty());
  EXPECT_TRUE(elevations.empty());
  // The scan does take place, but without a report file and without questions.
  ASSERT_EQ(scans.size(), 1u);
  EXPECT_TRUE(scans[0].noReport);
  EXPECT_TRUE(scans[0].noPrompt);
  EXPECT_TRUE(scans[0].home);
}

TEST_F(InstallTest, ReportOnlyNeedsServer) {
  ::testing::internal::CaptureStderr();
  // Exit code 2 marks a usage error. The message goes to the real standard error and not through
  // the UI, hence the capture, and it comes before any setting is saved.
  EXPECT_EQ(Install({"--report-only"}), 2);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "rookhollow: --report-only is a server option: use it with --server\n");
  EXPECT_EQ(Out(), "");
  EXPECT_FALSE(base::fs::Exists(data + "/config.json"));
}

TEST_F(InstallTest, ServerProfile) {
  // The profile takes its folder check as a function, so the tests decide which server folders
  // exist. The two flags before it mean report only and roots already given.
  auto none = [](const std::string&) { return false; };
  config::Config cfg;
  auto notes = apply_server_profile(cfg, false, false, none);
  EXPECT_THAT(notes,
              ElementsAre("no dialogs and no desktop notifications; alerts go to the log, "
                          "journald and any webhook",
                          "action: quarantine (an infected file is moved to quarantine at once, "
                          "restorable with rookhollow history)",
                          "none of /srv, /var/www, /opt, /usr/local/src exists: choose the "
                          "folders to watch with --roots"));
  EXPECT_FALSE(cfg.Prompt);
  EXPECT_FALSE(cfg.NotifyDesktop);
  EXPECT_FALSE(cfg.NotifySweeps);
  config::Config rep;
  // The predicate accepts /opt and /srv. The result follows the built-in order of candidates, so
  // /srv comes first and /var/www is skipped; as a root was found, the third note is absent.
  notes = apply_server_profile(rep, true, false,
                               [](const std::string& d) { return d == "/opt" || d == "/srv"; });
  EXPECT_EQ(rep.Action, "report");
  EXPECT_EQ(notes[1], "report only: malware is reported and never moved or changed");
  EXPECT_EQ(notes.size(), 2u);
  EXPECT_THAT(rep.ScanRoots, ElementsAre("/srv", "/opt"));
  config::Config given;
  // Each candidate exists here, yet none is added: roots chosen by the user are not widened.
  apply_server_profile(given, false, true, [](const std::string&) { return true; });
  EXPECT_TRUE(given.ScanRoots.empty());

  // The command: roots given, so only they are watched; no hardening; no dialogs in the scan.
  ASSERT_TRUE(base::fs::MkdirAll(tmp.path() + "/www"));
  // The folder comes last without --roots in front, so a bare argument counts as a root too.
  EXPECT_EQ(Install({"--server", "--report-only", "--no-block-c2", tmp.path() + "/www"}), 0);
  EXPECT_THAT(Saved().ScanRoots, ElementsAre(tmp.path() + "/www"));
  EXPECT_EQ(Saved().Action, "report");
  EXPECT_FALSE(Saved().Prompt);
  EXPECT_THAT(Out(), HasSubstr("  i Server mode: report only: malware is reported and never moved "
                               "or changed\n"));
  EXPECT_THAT(Out(), Not(HasSubstr("HARDENING")));
  // Falling back to a service of the current user is only a notice, and the install still returns
  // 0.
  EXPECT_THAT(Out(), HasSubstr("  i This system has no system-service mode yet: the guard runs as "
                               "the current user's service.\n"));
  ASSERT_EQ(scans.size(), 1u);
  EXPECT_TRUE(scans[0].noPrompt);
  // The server profile turns desktop notices off, and the first scan has to follow it.
  EXPECT_FALSE(scans[0].notify);
}

TEST_F(InstallTest, SystemServiceHints) {
  ASSERT_TRUE(base::fs::MkdirAll(root + "/etc/systemd/system"));
  // With this unit in place and administrator rights, install works on the system service. The
  // unit, the program and its link then land under the fake root instead of in the home and
  // install folders.
  ASSERT_TRUE(base::fs::WriteFile(root + "/etc/systemd/system/rookhollow-guard.service", "", 0644));
  admin = true;
  EXPECT_EQ(Install({"--no-harden", "--no-block-c2"}), 0);
  EXPECT_THAT(Out(), HasSubstr("  + systemd system service installed and started: " + root +
                               "/etc/systemd/system/rookhollow-guard.service\n  + created " + root +
                               "/etc/rookhollow/environment for extra settings\n"));
  EXPECT_THAT(Out(), HasSubstr("  i " + root + "/usr/local/bin/rookhollow -> " + root +
                               "/usr/local/lib/rookhollow/rookhollow\n"));
  EXPECT_THAT(Out(), HasSubstr("  i Status any time:  sudo rookhollow status      Logs: journalctl "
                               "-u rookhollow-guard -f   and   " +
                               data + "/guard.log\n"));
  EXPECT_THAT(Out(), HasSubstr("/etc/rookhollow/environment, then: sudo systemctl restart"));
  // Removing it needs the rights too.
  admin = false;
  EXPECT_EQ(Uninstall({}), 1);
  EXPECT_EQ(Out(),
            "  x removing the system service needs administrator rights: run it with "
            "sudo\n  i Kept " +
                data + " (quarantine, reports). Remove with --purge.\n");
}

TEST_F(InstallTest, MacInstallBuildsTheApplets) {
  // Set before Install because MakeCtx copies it when the command starts.
  os = "darwin";
  // SetUp has an answer for systemctl only, so the macOS service tool needs its own.
  runner->On("launchctl", {}, FakeRunner::Ok());
  EXPECT_EQ(Install({"--no-harden", "--no-block-c2"}), 0);
  EXPECT_THAT(Out(), HasSubstr("  + LaunchAgent installed and started: " + home +
                               "/Library/LaunchAgents/com.rookhollow.guard.plist\n"));
  // A helper that cannot be built is a warning and leaves the exit code at 0. The reason in
  // parentheses is not fixed, which is why the text before and after it is checked separately.
  EXPECT_THAT(Out(), HasSubstr("  ! Notification helper not built ("));
  EXPECT_THAT(Out(), HasSubstr("); clicking a notification will not show details\n"));
  EXPECT_THAT(Out(), HasSubstr("  ! Rookhollow app not built ("));
  EXPECT_EQ(Uninstall({}), 0);
  EXPECT_THAT(Out(), HasSubstr("  + LaunchAgent removed\n"));
}

TEST_F(InstallTest, UninstallKeepsOrPurges) {
  ASSERT_EQ(Install({"--no-harden", "--no-block-c2"}), 0);
  const std::string link = home + "/.local/bin/rookhollow";
  ASSERT_TRUE(base::fs::Lstat(link));
  // Fills the data folder with files the program makes, plus notes.txt, which it does not. The
  // purge below has to tell them apart.
  ASSERT_TRUE(base::fs::WriteFile(data + "/journal.jsonl", "{}\n"));
  ASSERT_TRUE(base::fs::WriteFile(data + "/journal-20260101-000000000.jsonl.gz", "x"));
  ASSERT_TRUE(base::fs::MkdirAll(data + "/quarantine/20260101-000000"));
  ASSERT_TRUE(base::fs::WriteFile(data + "/notes.txt", "mine"));
  // The locks of the state files that are changed under one.
  for (const char* lock : {"config.json.lock", "decisions.json.lock", "upload-state.json.lock",
                           "update-state.json.lock", "github-clean-state.json.lock"}) {
    ASSERT_TRUE(base::fs::WriteFile(data + "/" + lock, ""));
  }

  // Drops the calls made by the install, so the exact list checked below holds those of the
  // uninstall.
  runner->Clear();
  // The copy an update kept goes with the program; a file of the user keeps the folder.
  ASSERT_TRUE(base::fs::WriteFile(exe + ".old", "old"));
  ASSERT_TRUE(base::fs::WriteFile(install + "/mine.txt", "mine"));
  EXPECT_EQ(Uninstall({}), 0);
  EXPECT_EQ(Out(), "  + systemd unit removed\n  + removed " + exe + "\n  i Kept " + data +
                       " (quarantine, reports). Remove with --purge.\n");
  EXPECT_FALSE(base::fs::Exists(link));
  EXPECT_FALSE(base::fs::Exists(UserUnit()));
  EXPECT_FALSE(base::fs::Exists(exe));
  EXPECT_FALSE(base::fs::Exists(exe + ".old"));
  EXPECT_TRUE(base::fs::Exists(install + "/mine.txt"));
  // The order matters: disable --now stops the guard while systemd still knows the unit, and the
  // reload then lets systemd forget the removed file.
  EXPECT_THAT(runner->CallLines(),
              ElementsAre("systemctl --user disable --now rookhollow-guard.service",
                          "systemctl --user daemon-reload"));

  // Purge removes the program's own files; a file of the user keeps the folder.
  EXPECT_EQ(Uninstall({"--purge", "--unblock"}), 0);
  // The first uninstall removed the installed copy, so elevation has to run the program from its
  // source path. There is no terminal, hence the graphical prompt.
  EXPECT_THAT(elevations, ElementsAre(src + " protect --uninstall (gui)"));
  // The refused elevation gives a warning with the command to run by hand, and the purge carries
  // on regardless.
  EXPECT_THAT(Out(), HasSubstr("  ! Could not remove the C2 block (sudo exited 1: denied). Run:  "
                               "sudo rookhollow protect --uninstall\n"));
  EXPECT_THAT(Out(), HasSubstr("  + Removed " + data + " (config, reports, quarantine)\n"));
  auto left = base::fs::ReadDir(data);
  ASSERT_TRUE(left);
  // One entry left means the settings, the journals, the quarantine and the five lock files are
  // gone.
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0].name, "notes.txt");
  ASSERT_TRUE(base::fs::Remove(data + "/notes.txt"));
  // With the user's file out of the way, the same purge takes the folder itself as well.
  EXPECT_EQ(PurgeDataDir(data, home), true);
  EXPECT_FALSE(base::fs::Exists(data));
}

// A bash user with only .bashrc: install writes the PATH line there and makes no .zshrc;
// uninstall takes out what install made and leaves the rest of the home as it was.
TEST_F(InstallTest, InstallThenUninstallLeavesNothingBehind) {
  env.Set("SHELL", "/bin/bash");
  ASSERT_TRUE(base::fs::WriteFile(home + "/.bashrc", "alias ll='ls -l'\n", 0644));
  ASSERT_EQ(Install({"--no-harden", "--no-block-c2"}), 0);
  EXPECT_THAT(Out(), HasSubstr("added ~/.local/bin to PATH in ~/.bashrc (open a new terminal)"));
  EXPECT_FALSE(base::fs::Exists(home + "/.zshrc"));
  EXPECT_FALSE(base::fs::Exists(home + "/.profile"));
  ASSERT_TRUE(base::fs::Exists(exe));

  EXPECT_EQ(Uninstall({}), 0);
  // The comparison is exact, so the PATH line must go without leaving a blank line or a comment
  // behind.
  EXPECT_EQ(base::fs::ReadFile(home + "/.bashrc").value_or(""), "alias ll='ls -l'\n");
  EXPECT_FALSE(base::fs::Exists(exe));
  // Nothing foreign is in the install folder this time, so the folder goes too; in
  // UninstallKeepsOrPurges mine.txt kept it.
  EXPECT_FALSE(base::fs::Exists(install));
  // Lstat looks at the link itself. It would also find a link left dangling after its target was
  // removed.
  EXPECT_FALSE(base::fs::Lstat(home + "/.local/bin/rookhollow"));
}

// uninstall --purge also removes the folders install made once they are empty, never one that
// holds something else, and .bashrc keeps its last byte.
TEST_F(InstallTest, PurgeRemovesTheEmptyFoldersInstallMade) {
  struct Case {
    std::string name, bashrc;
    bool other_file;  // something of the user's in ~/.local/bin
  };
  // In the second row the PATH line has to be put on a line of its own after text without a line
  // end. The uninstall must take that added line feed out again, or the file would end up one byte
  // longer.
  for (const auto& c : std::vector<Case>{{"final line feed", "alias ll='ls -l'\n", false},
                                         {"no final line feed", "alias ll='ls -l'", false},
                                         {"folder in use", "x=1", true}}) {
    SCOPED_TRACE(c.name);
    env.Set("SHELL", "/bin/bash");
    ASSERT_TRUE(base::fs::WriteFile(home + "/.bashrc", c.bashrc, 0644));
    ASSERT_EQ(Install({"--no-harden", "--no-block-c2"}), 0);
    ASSERT_TRUE(base::fs::IsDir(home + "/.local/bin"));
    if (c.other_file) ASSERT_TRUE(base::fs::WriteFile(home + "/.local/bin/mine", "#!/bin/sh\n"));
    EXPECT_EQ(Uninstall({"--purge"}), 0);
    EXPECT_EQ(base::fs::ReadFile(home + "/.bashrc").value_or(""), c.bashrc);
    // The folder survives exactly when the user's file is in it, and ~/.local then survives as its
    // parent.
    EXPECT_EQ(base::fs::IsDir(home + "/.local/bin"), c.other_file);
    EXPECT_EQ(base::fs::IsDir(home + "/.local"), c.other_file);
    // The rows share one home, so a row added after this one must not start with the folder in
    // use.
    if (c.other_file) (void)base::fs::RemoveAll(home + "/.local");
  }
}

TEST_F(InstallTest, PurgeRefusesHomeAndAbove) {
  ASSERT_TRUE(base::fs::WriteFile(home + "/.bashrc", "x"));
  // A file named like one the purge deletes from a data folder. It must survive, which proves that
  // the refusal comes before the first deletion.
  ASSERT_TRUE(base::fs::WriteFile(home + "/config.json", "{}"));
  // Different spellings of forbidden folders: a trailing slash, the parent, the root, and a path
  // with .. that resolves to home. Comparing the plain text would miss some of them.
  for (const std::string& dir :
       {home, home + "/", tmp.path(), std::string("/"), home + "/../home"}) {
    auto r = PurgeDataDir(dir, home);
    ASSERT_FALSE(r) << dir;
    EXPECT_EQ(r.error().message,
              "refusing to delete the root folder, the home folder or a folder above it");
  }
  // A link to the home folder is the home folder.
  ASSERT_EQ(::symlink(home.c_str(), (tmp.path() + "/alias").c_str()), 0);
  EXPECT_FALSE(PurgeDataDir(tmp.path() + "/alias", home));
  EXPECT_EQ(Read(home + "/config.json"), "{}");
  EXPECT_EQ(Read(home + "/.bashrc"), "x");

  // Through the command: ROOKHOLLOW_HOME pointing at the home folder.
  data = home;
  // The refusal is printed as an error, but the uninstall itself still returns 0.
  EXPECT_EQ(Uninstall({"--purge"}), 0);
  EXPECT_THAT(Out(), HasSubstr("  x Could not remove " + home +
                               ": refusing to delete the root folder, the home folder or a folder "
                               "above it\n"));
  EXPECT_EQ(Read(home + "/config.json"), "{}");
}

TEST_F(InstallTest, StatusRows) {
  auto c = h.MakeCtx();
  // Stands in for the rows of the basic status. Service and Binary are inserted right after a
  // leading Guard row; the second call below, without such a row, expects them in front.
  StatusRowsFn guard_link = [](const Ctx&) {
    return std::vector<StatusRow>{{"Guard", "running"}, {"Last full sweep", "never"}};
  };
  // systemctl is-active exits with 3 for a unit that is not running. As no unit file exists
  // either, the row says "not installed".
  runner->On("systemctl", {"--user", "is-active"}, FakeRunner::Exit(3, "inactive\n"));
  auto rows = install_status_rows(c, guard_link, h);
  EXPECT_THAT(rows,
              ElementsAre(StatusRow{"Guard", "running"}, StatusRow{"Service", "not installed"},
                          StatusRow{"Binary", "not installed (" + exe + ")"},
                          StatusRow{"Last full sweep", "never"}));
  ASSERT_TRUE(base::fs::MkdirAll(install));
  ASSERT_TRUE(base::fs::WriteFile(exe, "x", 0755));
  rows = install_status_rows(
      c,
      [](const Ctx&) {
        return std::vector<StatusRow>{{"Other", "1"}};
      },
      h);
  EXPECT_THAT(rows, ElementsAre(StatusRow{"Service", "not installed"},
                                StatusRow{"Binary", exe + "  (this command runs " + src + ")"},
                                StatusRow{"Other", "1"}));
  // Now the running program is the installed copy, and the remark about a second path must
  // disappear. Index 2 follows from the order Guard, Service, Binary.
  h.Tune = [this](service::Manager& m) { m.Src = exe; };
  rows = install_status_rows(c, BaseStatusRows, h);
  EXPECT_EQ(rows[2], (StatusRow{"Binary", exe}));
}

// ---- the built program, with stub service managers on its search path ----

// Stub systemctl and loginctl in `bin` that log their arguments to `log`.
void StubServiceManagers(const std::string& bin, const std::string& log) {
  // ASSERT_TRUE needs a function returning void, and a failure leaves this helper only, not the
  // test that called it.
  ASSERT_TRUE(base::fs::MkdirAll(bin));
  for (const char* name : {"systemctl", "loginctl"}) {
    // A call is logged before it may fail. In "systemctl --user enable <unit>" the second argument
    // is enable, so STUB_FAIL breaks that step alone; "loginctl enable-linger alice" has alice
    // there and still succeeds. The script uses /bin/sh and shell built-ins, so it works with a
    // search path that holds nothing but the stubs.
    ASSERT_TRUE(base::fs::WriteFile(
        bin + "/" + name,
        std::string("#!/bin/sh\necho \"") + name + " $*\" >> '" + log +
            "'\nif [ -n \"$STUB_FAIL\" ] && [ \"$2\" = enable ]; then echo \"$STUB_FAIL\" >&2; "
            "exit 1; fi\nexit 0\n",
        0755));
  }
}

// Runs the built program as a child process, so option parsing, real output streams and real
// process starts are covered, which the fixture's hooks replace.
TEST(InstallCommand, BlackBoxInstallAndUninstall) {
  base::fs::TempDir t("rh-install-bb-");
  const std::string bin = t.path() + "/bin";
  const std::string log = t.path() + "/calls.log";
  StubServiceManagers(bin, log);
  const std::string install = t.path() + "/install";
  // The search path holds the stub folder alone, so a lookup by name cannot reach the host's own
  // systemctl or loginctl.
  std::map<std::string, std::string> env = {{"PATH", bin},
                                            {"ROOKHOLLOW_INSTALL_DIR", install},
                                            {"ROOKHOLLOW_NO_BLOCK", "1"},
                                            {"USER", "alice"}};
  auto r = testing::RunCli(
      {"install", "--unattended", "--no-harden", "--webhook", "https://hooks.example/SECRETHOOK"},
      {.env = env});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("  + installed " + install + "/rookhollow\n"));
  EXPECT_THAT(r.out, HasSubstr("  + systemd --user unit installed and started: "));
  EXPECT_THAT(r.out, HasSubstr("  i C2 blocking left to the package installer"));
  EXPECT_THAT(r.out, Not(HasSubstr("SECRET")));
  // The whole log is compared, order included. The reload comes first so that systemd knows the
  // new unit before enabling it; restart also replaces a guard that is already running; lingering
  // keeps the user's services alive without a login session.
  EXPECT_EQ(base::fs::ReadFile(log).value_or(""),
            "systemctl --user daemon-reload\nsystemctl --user enable rookhollow-guard.service\n"
            "systemctl --user restart rookhollow-guard.service\nloginctl enable-linger alice\n");
  env["STUB_FAIL"] = "Failed to enable unit: Access denied";
  // Not unattended (that would start a first scan with --fix in the background): a server
  // install, whose first scan never responds to anything.
  r = testing::RunCli({"install", "--server", "--no-block-c2", "--roots", t.path()}, {.env = env});
  EXPECT_EQ(r.code, 1);
  // The failure line goes to standard error, while the hint on how to run the guard by hand goes
  // to standard output.
  EXPECT_THAT(r.err, HasSubstr("  x systemctl --user enable rookhollow-guard.service failed: "
                               "Failed to enable unit: Access denied\n"));
  EXPECT_THAT(r.out,
              HasSubstr("  ! You can still run the guard in a terminal:  rookhollow guard\n"));

  // STUB_FAIL is still set, but an uninstall calls disable and not enable, so the stub lets it
  // pass.
  r = testing::RunCli({"uninstall"}, {.env = env});
  EXPECT_EQ(r.code, 0);
  EXPECT_THAT(r.out, HasSubstr("  + systemd unit removed\n"));
  EXPECT_THAT(r.out, HasSubstr(" (quarantine, reports). Remove with --purge.\n"));
}

// Relative data and install folders are made absolute once at start-up: the unit names the
// program and the data folder by absolute paths, whatever folder the guard starts in.
TEST(InstallCommand, RelativeFoldersBecomeAbsolute) {
  base::fs::TempDir t("rh-install-rel-");
  const std::string bin = t.path() + "/bin";
  StubServiceManagers(bin, t.path() + "/calls.log");
  const std::string home = t.path() + "/home";
  const std::string work = t.path() + "/work";
  ASSERT_TRUE(base::fs::MkdirAll(home));
  ASSERT_TRUE(base::fs::MkdirAll(work));
  auto r = testing::RunCli({"install", "--unattended", "--no-harden"},
                           {.cwd = work,
                            .env = {{"PATH", bin},
                                    {"HOME", home},
                                    {"ROOKHOLLOW_HOME", "reldata"},
                                    {"ROOKHOLLOW_INSTALL_DIR", "relinst"},
                                    {"ROOKHOLLOW_NO_BLOCK", "1"},
                                    {"USER", "alice"}}});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  // The program finds its working directory with links resolved, while the temporary path may lead
  // through one, as /tmp does on macOS. The expected text therefore needs the real path.
  const std::string real_work = *base::fs::RealPath(work);
  EXPECT_THAT(r.out, HasSubstr("  + installed " + real_work + "/relinst/rookhollow\n"));
  EXPECT_THAT(r.out, HasSubstr("  i Config: " + real_work + "/reldata/config.json"));
  const std::string unit =
      base::fs::ReadFile(home + "/.config/systemd/user/rookhollow-guard.service").value_or("");
  EXPECT_THAT(unit, HasSubstr("ExecStart=" + real_work + "/relinst/rookhollow guard\n"));
  // The service does not inherit the shell's variables, so the unit itself has to carry the data
  // folder.
  EXPECT_THAT(unit, HasSubstr("ROOKHOLLOW_HOME=" + real_work + "/reldata"));
  // Checks that the copy really lies under the work folder and that the path in the messages is
  // not just text.
  EXPECT_TRUE(base::fs::IsRegular(real_work + "/relinst/rookhollow"));
}

}  // namespace
}  // namespace rookhollow::cli
