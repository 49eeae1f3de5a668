// protect: every option's path on a temp root prefix with a fake runner, the non-admin paths
// and the option errors. Nothing here reaches the real firewall or hosts file.
#include "cli/protect.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/filepath.h"
#include "base/fs.h"
#include "cli/commands.h"
#include "iocs/iocs.h"
#include "netblock/netpersist.h"
#include "support/cli_run.h"
#include "support/dated.h"
#include "support/fake_runner.h"
#include "support/scoped_env.h"

namespace rookhollow::cli {
namespace {

using base::filepath::Join;
using rookhollow::testing::FakeRunner;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
// Dated today, as the loader and the vetting take it.
const std::string kStoredVersion = rookhollow::testing::TodayVersion(900);

// This string is built from kStoredVersion when the program starts, so it has to stay below that
// constant: globals in one source file are initialised from top to bottom. Its two IPs and one
// hostname are the source of the expected texts further down, such as "2 C2 IPs" and "0 of 2 C2
// IPs are blocked". Changing the lists means changing those texts too.
const std::string kIndicators = R"({
  "version": ")" + kStoredVersion +
                                R"(",
  "literal_signatures": ["SIGALPHA"],
  "marker_regexes": ["polin[a-z]+rider"],
  "config_files": ["next.config.js"],
  "malicious_ips": ["192.0.2.10", "198.51.100.7"],
  "malicious_hosts": ["c2.example.test"]
})";
// Tests compare the hosts file with this text byte for byte, so a leftover blank line or marker
// after an unblock fails as well.
constexpr std::string_view kHosts = "127.0.0.1 localhost\n";
// One -A line for each IP in kIndicators. Status counts these two as "2 drop rules"; the -N line,
// which creates the chain, is not counted.
constexpr std::string_view kChainListing =
    "-N ROOKHOLLOW_C2\n-A ROOKHOLLOW_C2 -d 192.0.2.10/32 -j DROP\n"
    "-A ROOKHOLLOW_C2 -d 198.51.100.7/32 -j DROP\n";

using ::rookhollow::testing::ScopedEnv;

// Successive Run calls in one test act as successive invocations on one machine: the temp root,
// the runner's answers, boot_ and programs_ carry over, while the platform info and the host are
// built anew each time. Output also piles up in out_ until ClearOut, which matters wherever a test
// asserts that a text is absent.
class ProtectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // These variables change what protect does: the first moves the system folder, and either of
    // the other two switches elevation off. A value inherited from a build machine, where CI is
    // often set, would alter the results.
    env_.Unset("ROOKHOLLOW_SYSTEM_DIR");
    env_.Unset("ROOKHOLLOW_NO_BLOCK");
    env_.Unset("CI");
    runner_ = std::make_shared<FakeRunner>();
    ASSERT_TRUE(base::fs::MkdirAll(Join({root_.path(), "etc"})));
    ASSERT_TRUE(base::fs::WriteFile(hosts(), std::string(kHosts), 0644));
    exe_ = Join({root_.path(), "rookhollow-build"});
    ASSERT_TRUE(base::fs::WriteFile(exe_, "#!/bin/sh\n", 0755));
    auto db = iocs::Parse(kIndicators, "test");
    ASSERT_TRUE(db);
    iocs_ = *db;
  }

  // Runs protect as root (uid 0) or as an ordinary user.
  int Run(const Args& args, bool admin) {
    platform::Info p;
    p.OS = os_;
    p.runner = runner_;
    p.root = root_.path();
    // Zero is root; 1000 stands for an ordinary user.
    p.euid = admin ? 0 : 1000;
    ProtectHost h{.P = p, .I = iocs_, .UI = &ui_};
    // Tune replaces the blocker's links to the real machine: program lookup, boot time, its own
    // path and the download. The lambdas capture this and read the members when called, so a test
    // can change programs_ or boot_ between two runs.
    h.Tune = [this](netblock::NetBlocker& b) {
      b.Find = [this](std::string_view name) -> base::Result<std::string> {
        if (std::ranges::find(programs_, name) != programs_.end()) {
          return "/usr/sbin/" + std::string(name);
        }
        return base::Fail("not found");
      };
      b.Boot = [this] { return boot_; };
      b.Exe = exe_;
      // The download fails in every run, so the installs and refreshes that succeed here do so on
      // the indicators handed in through iocs_.
      b.Fetch = [] { return base::Result<update::Fetched>(base::Fail("offline")); };
    };
    // With elevation_ unset, the host keeps its own way of elevating, which is what the
    // switched-off tests exercise. Set, it gives a canned outcome and records the arguments that
    // would have been passed on.
    if (elevation_) {
      h.Elevate = [this](const platform::Info&, const std::string&, const Args& a, bool) {
        elevated_args_ = a;
        return *elevation_;
      };
    }
    return RunProtect(args, h);
  }

  // The firewall answers as a working iptables; `listing` is what "-S ROOKHOLLOW_C2" prints.
  void FirewallWorks(std::string listing = std::string(kChainListing)) {
    runner_->On("iptables", {}, FakeRunner::Ok());
    // iptables -C asks whether a rule exists, and exit code 1 means it does not, so each rule
    // looks as if it still has to be added.
    runner_->On("iptables", {"-C"}, FakeRunner::Exit(1));
    runner_->On("iptables", {"-S", "ROOKHOLLOW_C2"}, FakeRunner::Ok(std::move(listing)));
    runner_->On("systemctl", {}, FakeRunner::Ok());
  }

  std::string hosts() const { return Join({root_.path(), "etc", "hosts"}); }
  std::string sysdir() const { return Join({root_.path(), "etc", "rookhollow"}); }
  std::string Hosts() const {
    auto r = base::fs::ReadFile(hosts());
    // A missing file yields a marker instead of an error, so comparisons with kHosts fail with a
    // readable message.
    return r ? *r : "<unreadable>";
  }
  std::string Out() const { return out_.str(); }
  // Empties the text but keeps the stream object, because ui_ holds its address.
  void ClearOut() { out_.str(""); }

  ScopedEnv env_;
  base::fs::TempDir root_{"rh-protect-"};
  std::shared_ptr<FakeRunner> runner_;
  std::string os_ = "linux";
  std::vector<std::string> programs_ = {"iptables"};
  std::string exe_;
  iocs::IOCsPtr iocs_;
  int64_t boot_ = 1700000000;
  std::optional<netblock::Elevation> elevation_;
  Args elevated_args_;
  std::ostringstream out_;
  // out_ is declared before ui_, so the stream exists when its address is taken and is destroyed
  // after ui_. With no separate error stream given, error lines land in Out() too.
  ui::UI ui_ = ui::New(true, false, ui::Output{&out_, false});
};

// --- status ---

TEST_F(ProtectTest, StatusOfEveryState) {
  // Nothing installed, no rights: the state is told without running anything.
  EXPECT_EQ(Run({"--status"}, false), 0);
  EXPECT_THAT(Out(), HasSubstr("Firewall: not active - "));
  EXPECT_THAT(runner_->CallLines(), IsEmpty());

  // Rules present without a state file.
  FirewallWorks();
  ClearOut();
  EXPECT_EQ(Run({"--status"}, true), 0);
  EXPECT_THAT(Out(), HasSubstr("Firewall: iptables chain ROOKHOLLOW_C2: 2 drop rules (not "
                               "persistent) - "));

  // Applied once this boot by a refresh without a job.
  ASSERT_EQ(Run({"--refresh"}, true), 0);
  ClearOut();
  EXPECT_EQ(Run({"--status"}, true), 0);
  EXPECT_THAT(Out(), HasSubstr("Firewall: active until reboot ("));

  // After a reboot the rules are gone.
  boot_ += 3600;
  // The fake firewall still lists both rules, so this verdict comes from the changed boot time and
  // not from the chain.
  ClearOut();
  EXPECT_EQ(Run({"--status"}, false), 0);
  EXPECT_THAT(Out(), HasSubstr("Firewall: not active (rules from a previous boot were lost) - "));

  // Installed persistently.
  ASSERT_EQ(Run({}, true), 0) << Out();
  ClearOut();
  EXPECT_EQ(Run({"--status"}, true), 0);
  EXPECT_THAT(Out(), AllOf(HasSubstr("Firewall: active (persistent; "), Not(HasSubstr("MISSING"))));

  // Persistent, but the rules vanished.
  runner_->On("iptables", {"-S", "ROOKHOLLOW_C2"}, FakeRunner::Exit(1));
  // Status exits 0 even when rules are missing: the exit code tells that the state was reported,
  // not that the block is in force.
  ClearOut();
  EXPECT_EQ(Run({"--status"}, true), 0);
  EXPECT_THAT(Out(), HasSubstr("RULES MISSING; run: rookhollow protect --refresh"));
}

TEST_F(ProtectTest, ConflictingOptionsAreRefused) {
  FirewallWorks();
  for (const Args& args : {Args{"--status", "--uninstall"}, Args{"--block-c2", "--status"},
                           Args{"--status", "--dry-run", "--install"}}) {
    // Clear drops what the previous turn recorded, so the working answers are set up again after
    // it.
    runner_->Clear();
    FirewallWorks();
    ClearOut();
    EXPECT_EQ(Run(args, true), 2) << args[0];
    EXPECT_THAT(Out(), Not(HasSubstr("Firewall: ")));
    EXPECT_THAT(runner_->CallLines(), Not(Contains(StartsWith("systemctl"))));
    EXPECT_THAT(runner_->CallLines(), Not(Contains(StartsWith("iptables -A"))));
    EXPECT_EQ(Hosts(), kHosts);
  }
}

// --- dry run ---

TEST_F(ProtectTest, DryRunPreviewsEachLineAndChangesNothing) {
  for (bool admin : {false, true}) {
    ClearOut();
    EXPECT_EQ(Run({"--dry-run", "--install"}, admin), 0);
    const std::string out = Out();
    EXPECT_THAT(out, HasSubstr("[dry-run] would keep a root-owned copy of the indicators in " +
                               sysdir() + "\n"));
    EXPECT_THAT(out, HasSubstr("[dry-run] would write "));
    EXPECT_THAT(out, HasSubstr("[dry-run] would block "));
    EXPECT_THAT(out, Not(HasSubstr("Asking for administrator rights")));
    // Counting newlines catches a repeated or additional line, which the substring checks above
    // would let through.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 4) << out;
  }
  EXPECT_THAT(runner_->CallLines(), IsEmpty());
  EXPECT_FALSE(base::fs::Exists(sysdir()));
  EXPECT_EQ(Hosts(), kHosts);
}

// --- administrator operations ---

// A one-off block succeeds only with both layers in force, and says which one is not.
TEST_F(ProtectTest, BlockOnceFailsUnlessBothLayersWork) {
  FirewallWorks();
  EXPECT_EQ(Run({"--block-c2"}, true), 0) << Out();
  EXPECT_THAT(Out(), HasSubstr("iptables: chain ROOKHOLLOW_C2 drops outbound traffic to 2 C2 IPs"));
  EXPECT_FALSE(base::fs::Exists(sysdir()));  // no job, no state

  // Out() still holds the first run's success text here, so the checks of this step only look for
  // texts that must be present.
  programs_ = {};  // no firewall tool: only the hosts layer works
  EXPECT_EQ(Run({"--block-c2"}, true), 1) << Out();
  EXPECT_THAT(Hosts(), HasSubstr("0.0.0.0 c2.example.test"));
  EXPECT_THAT(Out(), HasSubstr("Neither iptables nor nft found; cannot block at the firewall."));
  EXPECT_THAT(Out(), HasSubstr("C2 block incomplete: the hosts sinkhole is in force, the "
                               "firewall rules are not"));

  // The firewall refuses every rule: never "drops outbound traffic".
  programs_ = {"iptables"};
  FirewallWorks();
  // Set after FirewallWorks, whose general iptables answer is success; this one makes just the
  // appends fail. The hosts layer still works, yet the exit code is 1.
  runner_->On("iptables", {"-A"}, FakeRunner::Exit(4, "", "RULE_APPEND failed"));
  // Needed for the absence check below: the first run printed "drops outbound traffic".
  ClearOut();
  EXPECT_EQ(Run({"--block-c2"}, true), 1) << Out();
  EXPECT_THAT(Out(), HasSubstr("iptables failed: RULE_APPEND failed; 0 of 2 C2 IPs are blocked"));
  EXPECT_THAT(Out(), Not(HasSubstr("drops outbound traffic")));

  // The firewall still refuses -A from the step above, so taking the hosts file away leaves
  // neither layer working.
  ASSERT_TRUE(base::fs::Remove(hosts()));
  EXPECT_EQ(Run({"--block-c2"}, true), 1);
  EXPECT_THAT(Out(), HasSubstr("C2 block not in force: neither the firewall rules nor the hosts "
                               "sinkhole could be applied"));
}

TEST_F(ProtectTest, UnblockRemovesBothLayersAndKeepsTheJob) {
  FirewallWorks();
  ASSERT_EQ(Run({}, true), 0) << Out();  // the job re-applies the built-in indicators
  ASSERT_THAT(Hosts(), HasSubstr("# BEGIN ROOKHOLLOW C2 SINKHOLE"));
  // Forgets the calls made by the install, so the -X found below belongs to the unblock.
  runner_->Clear();
  FirewallWorks("");  // the chain lists nothing once removed
  EXPECT_EQ(Run({"--unblock"}, true), 0) << Out();
  EXPECT_EQ(Hosts(), kHosts);
  EXPECT_THAT(runner_->CallLines(), Contains(StartsWith("iptables -X ROOKHOLLOW_C2")));
  EXPECT_TRUE(base::fs::Exists(Join({root_.path(), netblock::kTimerUnit})));

  // Rules that survive the removal: an error naming them.
  FirewallWorks();
  // The fake keeps no rule state: the removal commands succeed, but the listing still shows two
  // rules. Unblock must therefore trust the listing and not the exit codes of its commands.
  EXPECT_EQ(Run({"--unblock"}, true), 1);
  EXPECT_THAT(Out(), HasSubstr("C2 block not fully removed: firewall rules still in place "
                               "(iptables chain ROOKHOLLOW_C2: 2 drop rules)"));

  // Uninstall checks that the rules are gone: the chain lists nothing once it was removed.
  FirewallWorks("");
  EXPECT_EQ(Run({"--uninstall"}, true), 0);
  EXPECT_THAT(Out(), HasSubstr("persistent C2 block removed"));
  EXPECT_FALSE(base::fs::Exists(Join({root_.path(), netblock::kTimerUnit})));

  // Rules still listed after the removal are an error, not "removed".
  ASSERT_EQ(Run({}, true), 0) << Out();
  FirewallWorks();
  EXPECT_EQ(Run({"--uninstall"}, true), 1);
  EXPECT_THAT(Out(), HasSubstr("persistent C2 block not fully removed: firewall rules still in "
                               "place (iptables chain ROOKHOLLOW_C2: "));
}

TEST_F(ProtectTest, FailedAdministratorOperationExitsOneWithItsMessage) {
  FirewallWorks();
  runner_->On("systemctl", {"enable", "--now"}, FakeRunner::Exit(1, "", "unit masked"));
  EXPECT_EQ(Run({"--install"}, true), 1);
  EXPECT_THAT(Out(), HasSubstr("systemctl enable failed: unit masked"));
}

// --- without administrator rights ---

TEST_F(ProtectTest, RefreshWithoutRightsNeverElevates) {
  // This elevation would succeed, so an attempt would show up as exit code 0 and recorded
  // arguments.
  elevation_ = netblock::Elevation{0, "sudo"};
  EXPECT_EQ(Run({"--refresh"}, false), 2);
  EXPECT_THAT(Out(),
              HasSubstr("protect --refresh needs root/Administrator (it is what the scheduled job "
                        "runs)"));
  EXPECT_THAT(elevated_args_, IsEmpty());
  EXPECT_THAT(runner_->CallLines(), IsEmpty());
}

TEST_F(ProtectTest, SwitchedOffElevationPrintsTheCommandToRun) {
  struct Case {
    Args args;
    std::string what;
  };
  // The first case has no arguments and expects --install, the default operation, spelled out in
  // the printed command.
  const std::vector<Case> cases = {
      {{}, "protect --install"},
      {{"--install"}, "protect --install"},
      {{"--uninstall"}, "protect --uninstall"},
      {{"--unblock"}, "protect --unblock"},
      {{"--block-c2"}, "protect --block-c2"},
  };
  for (const char* var : {"ROOKHOLLOW_NO_BLOCK", "CI"}) {
    ScopedEnv env;
    env.Set(var, "1");
    for (const auto& c : cases) {
      ClearOut();
      EXPECT_EQ(Run(c.args, false), 2) << c.what;
      const std::string out = Out();
      EXPECT_THAT(out, HasSubstr("Asking for administrator rights to " + c.what + "...\n"));
      EXPECT_THAT(out, HasSubstr("elevation disabled"));
      EXPECT_THAT(out, HasSubstr("Run:  sudo rookhollow " + c.what + "\n"));
    }
  }
  EXPECT_THAT(runner_->CallLines(), IsEmpty());
  EXPECT_EQ(Hosts(), kHosts);
}

// The command fails: why it failed is an error line, on the error stream.
TEST_F(ProtectTest, RefusedElevationIsAnError) {
  std::ostringstream err;
  // ui_ now points at the local err, which ends with the test body, so nothing may print through
  // ui_ after that, for instance from a TearDown.
  ui_ = ui::New(true, false, ui::Output{&out_, false, &err, false});
  ScopedEnv env;
  env.Set("ROOKHOLLOW_NO_BLOCK", "1");
  EXPECT_EQ(Run({"--install"}, false), 2);
  EXPECT_THAT(err.str(), HasSubstr("  x "));
  EXPECT_THAT(err.str(), HasSubstr("elevation disabled"));
  EXPECT_THAT(Out(), Not(HasSubstr("elevation disabled")));
  EXPECT_THAT(Out(), HasSubstr("Run:  sudo rookhollow protect --install\n"));
}

TEST_F(ProtectTest, ElevationOutcomes) {
  // Refused on Windows: the elevated-terminal hint.
  os_ = "windows";
  elevation_ = netblock::Elevation{1, "the user declined"};
  // The elevated process's code 1 is not passed on: a refusal exits 2, as do the other
  // missing-rights cases.
  EXPECT_EQ(Run({"--block-c2"}, false), 2);
  EXPECT_THAT(Out(), HasSubstr("the user declined"));
  EXPECT_THAT(Out(), HasSubstr("Run in an elevated terminal:  rookhollow protect --block-c2\n"));
  // "protect" is put back in front, because the elevated process starts the whole program and not
  // just this command.
  EXPECT_EQ(elevated_args_, (Args{"protect", "--block-c2"}));

  // Granted: the means used and the resulting state.
  os_ = "linux";
  elevation_ = netblock::Elevation{0, "pkexec"};
  ClearOut();
  EXPECT_EQ(Run({"--uninstall"}, false), 0);
  EXPECT_THAT(Out(), HasSubstr("done (via pkexec)"));
  // The fake elevation runs nothing and nothing was installed, so the state printed afterwards is
  // "not active".
  EXPECT_THAT(Out(), HasSubstr("Firewall: not active - "));
  EXPECT_EQ(elevated_args_, (Args{"protect", "--uninstall"}));
}

// --- options and registration ---

TEST_F(ProtectTest, OptionErrorsExitTwo) {
  for (const Args& args : {Args{"--bogus"}, Args{"-h"}, Args{"--status=maybe"}}) {
    EXPECT_EQ(Run(args, true), 2) << args[0];
  }
  EXPECT_THAT(runner_->CallLines(), IsEmpty());
}

TEST(ProtectCli, UsageAndDryRunThroughTheProgram) {
  auto bad = rookhollow::testing::RunCli({"protect", "--nosuch"});
  EXPECT_EQ(bad.code, 2);
  EXPECT_THAT(bad.err, HasSubstr("Usage: rookhollow protect [--install | --refresh | --uninstall "
                                 "| --status | --block-c2 | --unblock] [--dry-run]"));
  EXPECT_THAT(bad.err, HasSubstr("Full documentation: rookhollow help protect"));

  base::fs::TempDir sys{"rh-protect-sys-"};
  // A child of the temp folder that does not exist yet, so its absence after the run proves that
  // the dry run did not create it.
  const std::string dir = Join({sys.path(), "rookhollow"});
  base::fs::TempDir data{"rh-protect-data-"};
  const std::string data_dir = Join({data.path(), "home"});
  auto dry = rookhollow::testing::RunCli(
      {"protect", "--dry-run"},
      {.env = {{"ROOKHOLLOW_SYSTEM_DIR", dir}, {"ROOKHOLLOW_HOME", data_dir}}});
  EXPECT_EQ(dry.code, 0) << dry.err;
  EXPECT_THAT(dry.out,
              HasSubstr("[dry-run] would keep a root-owned copy of the indicators in " + dir));
  EXPECT_FALSE(base::fs::Exists(dir));
  EXPECT_FALSE(base::fs::Exists(data_dir));  // the data directory is neither made nor read
}

TEST(ProtectCli, RegisteredBetweenHardenAndConfigAndVersionHandedOn) {
  Startup();
  const auto& table = CommandTable();
  auto at = [&](std::string_view name) {
    // Gives the command's index, or table.size() when the name is absent. The ASSERT_LT below
    // stops the test in that case, before table[at("protect")] would read past the end.
    return std::ranges::find_if(table, [&](const Command& c) { return c.name == name; }) -
           table.begin();
  };
  ASSERT_LT(at("protect"), static_cast<long>(table.size()));
  EXPECT_EQ(at("harden") + 1, at("protect"));
  EXPECT_EQ(at("protect") + 1, at("config"));
  EXPECT_EQ(table[at("protect")].help, "block C2 IPs and hostnames (needs admin)");
  EXPECT_EQ(netblock::Version(), ProgramVersion());
}

}  // namespace
}  // namespace rookhollow::cli
