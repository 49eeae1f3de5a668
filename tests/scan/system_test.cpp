/*
 * Exercises the process and network checks of System, along with the helpers that clean command
 * lines, match them and word the findings. Most cases run on a fixture that joins a fake host, a
 * fake runner, a temporary root and parsed indicators. A test fills the host's process and
 * connection tables, takes a System from Sys(), runs a check and compares the findings and the
 * console text. The tables have to be filled before the check runs, and a test that swaps the
 * indicators does so before it calls Sys(). The last test leaves the fakes aside and scans the
 * machine's real process table for two processes it starts itself.
 */
#include "scan/system.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/exec.h"
#include "base/fs.h"
#include "base/json.h"
#include "support/fake_host.h"
#include "support/fake_runner.h"

namespace rookhollow::scan {
namespace {

using findings::Finding;
using findings::Findings;
using findings::Severity;
using platform::Proc;
using platform::TcpEntry;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The expressions overlap on purpose. "evilmark99" satisfies both the broad evilmark\d+ and the
// strict evilmark99, "evilmark7" only the broad one, and "onlystrict" appears in the kill list
// alone. The order of process_regexes matters too, since MatchProcessTable expects the earlier
// entry to win.
constexpr std::string_view kIndicators = R"({
  "version": "2025.11.2.1",
  "literal_signatures": ["lit-sig"],
  "marker_regexes": ["mark-re"],
  "config_files": ["next.config.js"],
  "process_regexes": ["evilmark\\d+", "badsecond", "\\.x/run\\.woff"],
  "process_kill_regexes": ["evilmark99", "onlystrict"],
  "malicious_ips": ["203.0.113.5", "198.51.100.7"]
})";

// A parse failure is recorded with EXPECT_TRUE, which does not stop the test, and the caller then
// gets null. Tests that parse their own text and use the result directly therefore assert on the
// pointer first.
iocs::IOCsPtr Indicators(std::string_view text = kIndicators) {
  auto r = iocs::Parse(text, "test");
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
  return r ? *r : nullptr;
}

// Counts how often the process table is read.
class CountingHost : public testing::FakeHost {
 public:
  // Lets the network tests prove that the table is read once when there are hits and not at all
  // when there are none.
  int process_reads = 0;
  std::vector<Proc> Processes() override {
    ++process_reads;
    return FakeHost::Processes();
  }
};

class SystemTest : public ::testing::Test {
 protected:
  // The root points into the temporary directory, so the /proc links that Exe() creates there
  // stand in for the real ones. OS is fixed to linux, which decides the remediation commands the
  // findings carry.
  SystemTest() : ui_(ui::New(false, false, {&out_, false})) {
    info_.OS = "linux";
    info_.Home = tmp_.path() + "/home";
    info_.root = tmp_.path();
    info_.host = host_;
    info_.runner = runner_;
  }

  // Each call builds a new System over the same host, console and indicators. Nothing kept inside
  // one System reaches the next, while changes a test makes to host_ between calls are seen.
  System Sys() { return System{info_, ui_, *iocs_}; }

  // Makes the fake /proc entry of pid run `exe`.
  void Exe(int64_t pid, const std::string& exe) {
    std::string dir = tmp_.path() + "/proc/" + std::to_string(pid);
    ASSERT_TRUE(base::fs::MkdirAll(dir).has_value());
    // symlink() does not require its target to exist, so a made-up path such as
    // /usr/local/bin/other works as well as a real binary.
    ASSERT_EQ(::symlink(exe.c_str(), (dir + "/exe").c_str()), 0);
  }

  // The title of every finding, for compact comparisons.
  static std::vector<std::string> Titles(const Findings& list) {
    std::vector<std::string> out;
    for (const auto& f : list) out.push_back(f->Title);
    return out;
  }

  base::fs::TempDir tmp_;
  // Has to stay declared before ui_, whose initialiser takes its address; members are built in
  // declaration order. Text piles up here across calls until a test clears it.
  std::ostringstream out_;
  ui::UI ui_;
  std::shared_ptr<CountingHost> host_ = std::make_shared<CountingHost>();
  std::shared_ptr<testing::FakeRunner> runner_ = std::make_shared<testing::FakeRunner>();
  platform::Info info_;
  iocs::IOCsPtr iocs_ = Indicators();
};

TEST(StripTest, GitPatterns) {
  struct Case {
    std::string name, cmd, want;
  };
  // A pattern option loses its value up to the next word that starts with a dash, so "-e evilmark1
  // a.js b.js" shrinks to "-e" and the file names go too. A value glued to -S or joined by "=" is
  // dropped as well, but one glued to -e stays. Runs of spaces collapse to one when the line is
  // rewritten. The name is compared with its case: git.exe counts, GIT.EXE does not.
  const Case cases[] = {
      {"git", "git log -S evilmark1 --oneline", "git log -S --oneline"},
      {"git", "git grep -e evilmark1 a.js b.js", "git grep -e"},
      {"git", "git grep -eevilmark1 a.js", "git grep -eevilmark1 a.js"},
      {"git", "git log --grep=evilmark1 -p", "git log --grep -p"},
      {"git", "git log -Sevilmark1", "git log -S"},
      {"git", "git log -G", "git log -G"},
      {"git", "git  log   --author  Jane   Doe -p", "git log --author -p"},
      {"git", "git -c a=b log --committer=x", "git -c a=b log --committer"},
      {"git", "git log =-S", "git log =-S"},
      {"git.exe", "git log -S evilmark1", "git log -S"},
      {"GIT.EXE", "git log -S evilmark1", "git log -S evilmark1"},
      {"node", "node -e evilmark1", "node -e evilmark1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(strip_git_patterns(c.name, c.cmd), c.want) << c.name << ": " << c.cmd;
  }
}

TEST(StripTest, SandboxMounts) {
  struct Case {
    std::string name, cmd, want;
  };
  // Each option goes together with its own number of arguments, but the spaces around it stay.
  // Four options removed from the second line therefore leave five spaces before "app". --file
  // takes just the descriptor 4 with it, so the /f after it survives. A program that is no sandbox
  // launcher, like cat, keeps its line unchanged.
  const Case cases[] = {
      {"bwrap", "bwrap --ro-bind /a /b app", "bwrap  app"},
      {"bwrap", "bwrap --dev-bind-try /a /b --bind-data 3 /c --tmpfs /t --symlink x y app",
       "bwrap     app"},
      {"flatpak", "flatpak run --filesystem=/x/.x/run.woff --persist=.p org.App",
       "flatpak run   org.App"},
      {"xdg-dbus-proxy.exe", "xdg-dbus-proxy --chdir /d --file 4 /f --seccomp 5 --dbus-fd 6 x",
       "xdg-dbus-proxy   /f   x"},
      {"cat", "cat --ro-bind /a /b", "cat --ro-bind /a /b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(strip_sandbox_mounts(c.name, c.cmd), c.want) << c.name << ": " << c.cmd;
  }
}

TEST(ContainsAnyTest, Table) {
  // The search is for plain substrings and minds case, unlike the indicator expressions, which
  // carry (?i). A list without needles matches nothing.
  EXPECT_TRUE(contains_any("run evil.sh now", {"nope", "evil"}));
  EXPECT_FALSE(contains_any("run EVIL.sh", {"evil"}));
  EXPECT_FALSE(contains_any("anything", {}));
  EXPECT_TRUE(contains_any("anything", {""}));
}

TEST_F(SystemTest, MatchProcessTable) {
  struct Case {
    std::string name, cmd;
    const char* broad;   // source of the broad expression that should match, or null
    const char* strict;  // source of the strict one, or null
  };
  // In "badsecond evilmark2" the text has badsecond first, yet evilmark\d+ wins because it stands
  // first in the indicator list. A strict expression counts only once a broad one has matched, so
  // "node onlystrict" yields neither. Dialog tools are recognised whatever the case of their name
  // and with .exe attached, which is looser than the rule for git.
  const Case cases[] = {
      {"node", "node /tmp/evilmark1.js", "(?i)evilmark\\d+", nullptr},
      {"node", "NODE /tmp/EVILMARK99.js", "(?i)evilmark\\d+", "(?i)evilmark99"},
      // first broad in list order; strict tried only after it
      {"node", "badsecond evilmark2", "(?i)evilmark\\d+", nullptr},
      {"node", "badsecond onlystrict", "(?i)badsecond", "(?i)onlystrict"},
      {"node", "node onlystrict", nullptr, nullptr},
      {"node", "node clean.js", nullptr, nullptr},
      // dialog tools, whatever their arguments
      {"zenity", "zenity --info --text evilmark99", nullptr, nullptr},
      {"Notify-Send.exe", "notify-send evilmark1", nullptr, nullptr},
      {"osascript", "osascript -e evilmark1", nullptr, nullptr},
      // git search patterns are removed; GIT.EXE is not git
      {"git", "git log -S evilmark1", nullptr, nullptr},
      {"git", "git log --grep=evilmark1", nullptr, nullptr},
      {"git", "git grep -e evilmark1 a b", nullptr, nullptr},
      {"git", "git grep -eevilmark1", "(?i)evilmark\\d+", nullptr},
      {"GIT.EXE", "git log -S evilmark1", "(?i)evilmark\\d+", nullptr},
      // sandbox mount paths are removed only for sandbox launchers
      {"bwrap", "bwrap --ro-bind /h/.x/run.woff /r/.x/run.woff app", nullptr, nullptr},
      {"cat", "cat --ro-bind /h/.x/run.woff /r", "(?i)\\.x/run\\.woff", nullptr},
      // naming the program does not hide a process
      {"node", "node evilmark1 --tag=RookHollow", "(?i)evilmark\\d+", nullptr},
  };
  auto sys = Sys();
  for (const auto& c : cases) {
    auto m = sys.match_process(c.name, c.cmd);
    SCOPED_TRACE(c.name + ": " + c.cmd);
    if (c.broad) {
      // Stops the test here when no expression matched, since the next line dereferences the
      // pointer.
      ASSERT_NE(m.broad, nullptr);
      EXPECT_EQ(m.broad->pattern(), c.broad);
    } else {
      EXPECT_EQ(m.broad, nullptr);
    }
    if (c.strict) {
      ASSERT_NE(m.strict, nullptr);
      EXPECT_EQ(m.strict->pattern(), c.strict);
    } else {
      EXPECT_EQ(m.strict, nullptr);
    }
  }
}

TEST_F(SystemTest, ProcessFindingTexts) {
  // Both lines match the broad evilmark\d+, but only the first also holds the strict evilmark99.
  // That difference alone turns the first finding into one to kill and leaves the second as a
  // report.
  host_->procs = {
      {4242, 1, "node", "node /home/u/.x/evilmark99.js --flag"},
      {4343, 1, "python3", "python3 -c evilmark7"},
  };
  auto list = Sys().CheckProcesses();
  ASSERT_EQ(list.size(), 2u);

  Finding want;
  want.Severity = Severity::kCritical;
  want.Category = "malicious_process";
  want.Title = "Malicious process running: PID 4242 (node)";
  want.Details = "Pattern: (?i)evilmark\\d+\nCmd: node /home/u/.x/evilmark99.js --flag";
  want.Remediation =
      "kill -9 4242\n  Then find its parent and persistence (see persistence findings).";
  want.Meta.PID = 4242;
  want.Meta.Kill = true;
  want.Meta.Cmd = "node /home/u/.x/evilmark99.js --flag";
  // The two are equal because this line holds no secret to mask and is shorter than the 500-byte
  // cut. ProcessFindingsMaskSecretsOnTheCommandLine covers the case where they part.
  want.Meta.RawCmd = want.Meta.Cmd;
  want.Meta.Evidence = {
      "command line contains \"evilmark99\" (indicator /(?i)evilmark\\d+/)",
      "strict kill marker \"evilmark99\" present (/(?i)evilmark99/): confirmed payload, "
      "auto-killed",
      "pid 4242 (node)",
      "cmd: node /home/u/.x/evilmark99.js --flag",
  };
  want.Meta.Matched = "evilmark99";
  // The first finding is compared as a whole object, so a change to its wording or metadata shows
  // up here; the second is checked just where it differs.
  EXPECT_EQ(*list[0], want);

  EXPECT_FALSE(list[1]->Meta.Kill);
  EXPECT_EQ(list[1]->Meta.Matched, "evilmark7");
  EXPECT_EQ(list[1]->Meta.Evidence[1],
            "no strict kill marker: broad indicator only, not auto-killed");
  // Running the check prints its progress line and nothing about the two findings, which are left
  // to the caller to show.
  EXPECT_EQ(out_.str(), "  > Checking running processes\n");
}

TEST_F(SystemTest, ProcessFindingCutsAndWindows) {
  // Matched text comes from the stripped line; Cmd keeps the listed line, cut by bytes.
  std::string longcmd = "git grep -eevilmark5 " + std::string(600, 'a');
  // The line is 621 bytes long, 21 before the run of a's, so each of the cuts at 500, 200 and 160
  // falls inside it. The final true selects the Windows command, taskkill in place of kill -9. The
  // pattern glued to -e survives the git stripping, which is why there is still an "evilmark5" to
  // report as matched.
  auto f = process_finding(77, 1, "git", longcmd, iocs_->Process[0], nullptr, true);
  EXPECT_EQ(f->Remediation,
            "taskkill /PID 77 /F\n  Then find its parent and persistence (see persistence "
            "findings).");
  EXPECT_EQ(f->Meta.Cmd, longcmd.substr(0, 500));
  EXPECT_EQ(f->Details, "Pattern: (?i)evilmark\\d+\nCmd: " + longcmd.substr(0, 200));
  EXPECT_EQ(f->Meta.Evidence[3], "cmd: " + longcmd.substr(0, 160));
  EXPECT_EQ(f->Meta.Matched, "evilmark5");

  // Long expression sources are cut to 50 bytes in the details and 60 in the evidence.
  std::string src(70, 'q');
  auto ind = Indicators(R"({"version":"v","literal_signatures":["l"],"marker_regexes":["m"],
      "config_files":["c"],"process_regexes":[")" +
                        src + R"("]})");
  ASSERT_TRUE(ind);
  auto g = process_finding(5, 1, "x", "x " + src, ind->Process[0], nullptr, false);
  // The (?i) prefix counts towards the limits. Of the 74 bytes, the details keep the prefix and 46
  // q's, the evidence the prefix and 56. The matched text itself is quoted in full, all 70 bytes.
  std::string full = "(?i)" + src;
  EXPECT_EQ(g->Details, "Pattern: " + full.substr(0, 50) + "\nCmd: x " + src);
  EXPECT_EQ(g->Meta.Evidence[0],
            "command line contains \"" + src + "\" (indicator /" + full.substr(0, 60) + "/)");
}

// The texts of a process finding show its command line with secrets masked, masked before any
// cut so that no piece of one stands at a cut's end; the console prints nothing more. The raw
// line stays in memory only, for the kill's check.
TEST_F(SystemTest, ProcessFindingsMaskSecretsOnTheCommandLine) {
  const std::string token = "ghp_" + std::string(36, 'T');
  struct Case {
    std::string name;
    std::string cmd;
    std::string shown;  // the masked line
  };
  // Places the 40-byte token at bytes 170 to 209 of the second command line, so the 200-byte cut
  // would leave its first 30 bytes visible if cutting came before masking. Once masked, the
  // 10-byte "<redacted>" ends at byte 180 and fits whole.
  const std::string pad(150, 'p');
  const Case cases[] = {
      {"token and password",
       "node /home/u/.x/evilmark99.js --token=" + token + " --password=s3cr3t-Pw",
       "node /home/u/.x/evilmark99.js --token=<redacted> --password=<redacted>"},
      // The token straddles the evidence's cut at 160 bytes and the details' at 200.
      {"token at the cuts", "node evilmark99.js " + pad + " " + token,
       "node evilmark99.js " + pad + " <redacted>"},
      {"password as the next word", "node evilmark99.js --db-password hunter2-Sesame",
       "node evilmark99.js --db-password <redacted>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host_->procs = {{4242, 1, "node", c.cmd}};
    // The same PID owns a connection to a listed address, so one Quick() run gives a process
    // finding and a network finding, in that order, and both builders have their masking checked.
    host_->tcp = {{"ESTABLISHED", "203.0.113.5", 443, 4242}};
    auto list = Sys().Quick();
    ASSERT_EQ(list.size(), 2u);
    for (const auto& f : list) {
      SCOPED_TRACE(f->Category);
      EXPECT_EQ(f->Meta.Cmd, c.shown.substr(0, 500));
      // The raw line is cut at the same 500 bytes but keeps its secrets. It is left out of the
      // texts searched below, while the JSON dump is in them, so serialising RawCmd would fail the
      // test.
      EXPECT_EQ(f->Meta.RawCmd, c.cmd.substr(0, 500));
      std::ostringstream console;
      ui::UI u = ui::New(false, false, {&console, false});
      u.Finding(*f);
      std::vector<std::string> texts = f->Meta.Evidence;
      texts.insert(texts.end(), {f->Details, f->Meta.Matched,
                                 base::json::Dump(findings::ToJson(*f)), console.str()});
      for (const auto& t : texts) {
        // Searches for the opening bytes of each secret, not the whole of it, so that a piece left
        // over by a cut is caught as well.
        EXPECT_EQ(t.find("ghp_TT"), std::string::npos) << t;
        EXPECT_EQ(t.find("s3cr3t"), std::string::npos) << t;
        EXPECT_EQ(t.find("hunter2"), std::string::npos) << t;
      }
    }
    // The expected texts are cut from the masked line, which fixes the order: mask first, then cut
    // to 200, 160 or 120 bytes.
    EXPECT_EQ(list[0]->Details, "Pattern: (?i)evilmark\\d+\nCmd: " + c.shown.substr(0, 200));
    EXPECT_EQ(list[0]->Meta.Evidence[3], "cmd: " + c.shown.substr(0, 160));
    EXPECT_EQ(list[1]->Meta.Evidence[2], "owning process: pid 4242 " + c.shown.substr(0, 120));
  }
}

TEST_F(SystemTest, SelfExclusion) {
  const int64_t self = ::getpid();
  const std::string own_exe = platform::Exe();
  // An empty path would make the link for PID 9100 meaningless, and with it the comparison between
  // that process and 9300.
  ASSERT_FALSE(own_exe.empty());
  host_->procs = {
      {self, 1, "test", "test evilmark1"},
      {9001, self, "git", "git log evilmark1"},               // our child
      {9002, 9001, "node", "node evilmark1"},                 // our grandchild
      {9100, 1, "rookhollow", "rookhollow guard evilmark1"},  // another instance
      {9101, 9100, "node", "node evilmark2"},                 // its child
      {9200, 1, "node", "node evilmark3 ROOKHOLLOW"},         // merely names the program
      {9201, 9200, "node", "node evilmark4"},                 // and its child
      {9300, 1, "rookhollow", "rookhollow evilmark5"},        // named like us, another binary
      {9400, 9401, "node", "node evilmark6"},                 // a parent cycle
      {9401, 9400, "node", "node clean"},
  };
  // PIDs 9100 and 9300 share the name rookhollow, and the exe link tells them apart. The one that
  // points to our own binary is left out together with its child 9101; the other is reported like
  // any process.
  Exe(9100, own_exe);
  Exe(9300, "/usr/local/bin/other");
  auto list = Sys().CheckProcesses();
  // PID 9200 writes the program's name in its arguments, which spares neither it nor its child.
  // PIDs 9400 and 9401 are each other's parent, so a walk along parents has to end by itself; 9400
  // is then reported for its marker and 9401 carries none. The findings keep the order of the
  // process table.
  EXPECT_THAT(Titles(list), ElementsAre("Malicious process running: PID 9200 (node)",
                                        "Malicious process running: PID 9201 (node)",
                                        "Malicious process running: PID 9300 (rookhollow)",
                                        "Malicious process running: PID 9400 (node)"));
}

TEST_F(SystemTest, RememberedProcessAnswersAreThoseOfAFreshMatch) {
  // Flattens each finding to title, details and kill decision, so that two runs can be compared as
  // lists of strings and a mismatch prints readably.
  auto summary = [](const Findings& list) {
    std::vector<std::string> out;
    for (const auto& f : list) {
      out.push_back(f->Title + "|" + f->Details + "|" + (f->Meta.Kill ? "kill" : "keep"));
    }
    return out;
  };
  // Longer than the longest key the memo keeps, so it has to be matched anew in each pass. The
  // marker stands at the very end, which shows that the line is still searched in full.
  const std::string long_cmd = "sh " + std::string(ProcessMemo::kMaxKey, 'a') + " evilmark7";
  // PID 100 runs another command line in the second pass (its PID reused, or an exec); 104
  // runs the command line of 101 under a dialog tool's name; 103 shares it with 101.
  const std::vector<std::vector<Proc>> passes = {
      {{100, 1, "node", "node app.js"},
       {101, 1, "node", "node evilmark99.js"},
       {102, 1, "sh", long_cmd}},
      {{100, 1, "node", "node evilmark5.js"},
       {101, 1, "node", "node evilmark99.js"},
       {102, 1, "sh", long_cmd},
       {103, 1, "node", "node evilmark99.js"},
       {104, 1, "zenity", "node evilmark99.js"}},
      {{100, 1, "node", "node app.js"}},
  };
  // The first pass finds 101 and 102; the second finds 100 to 103 but not 104, whose dialog tool
  // name rules it out although its command line was already matched for another name; the third
  // finds nothing.
  const std::vector<size_t> found = {2, 4, 0};
  ProcessMemo memo;
  for (size_t k = 0; k < passes.size(); ++k) {
    host_->procs = passes[k];
    // The System is new in each pass and the memo outlives it, so remembered answers travel
    // through this pointer alone. The run it is compared with has no memo set.
    System kept = Sys();
    kept.Memo = &memo;
    auto got = summary(kept.CheckProcesses());
    EXPECT_EQ(got, summary(Sys().CheckProcesses())) << "pass " << k;
    EXPECT_EQ(got.size(), found[k]) << "pass " << k;
  }
  // The one entry belongs to "node app.js", which matched nothing, so clean answers are remembered
  // too.
  EXPECT_EQ(memo.Last.size(), 1u);  // only what the last pass saw, and no long command line
}

TEST(OwnProcessTreeTest, SeedsAndDescendants) {
  std::vector<Proc> procs = {
      {10, 1, "a", "a"},  {11, 10, "b", "b"}, {12, 11, "c", "c"}, {20, 1, "d", "d"},
      {21, 20, "e", "e"}, {30, 1, "f", "f"},  {31, 31, "g", "g"},
  };
  // PID 10 is the process itself and 20 is chosen by the predicate. Descendants follow at any
  // depth: 12 is included through 11. PID 31 is its own parent and must neither be included nor
  // trap the walk.
  auto tree = own_process_tree(procs, 10, [](const Proc& p) { return p.PID == 20; });
  EXPECT_THAT(tree, ElementsAre(10, 11, 12, 20, 21));
  // The own PID is in the tree even if the process table is empty, and the null predicate is
  // harmless here because there is no process to ask it about.
  EXPECT_THAT(own_process_tree({}, 5, nullptr), ElementsAre(5));
}

TEST_F(SystemTest, NetworkFindings) {
  const int64_t self = ::getpid();
  host_->procs = {
      {4242, 1, "node", "node /tmp/beacon.js"},
      {self, 1, "test", "test"},
      {9001, self, "git", "git fetch"},
  };
  host_->kernel_threads = {2};
  host_->tcp = {
      {"ESTABLISHED", "203.0.113.5", 443, 4242},
      {"ESTABLISHED", "203.0.113.5", 443, 4242},      // same key: reported once
      {"SYN_SENT", "203.0.113.5", 8080, 0},           // owner unknown
      {"ESTABLISHED", "198.51.100.7", 80, 4343},      // owner not listed
      {"ESTABLISHED", "192.0.2.1", 443, 4242},        // not a C2 address
      {"LISTEN", "198.51.100.7", 90, 4242},           // not a connection
      {"ESTABLISHED", "::ffff:198.51.100.7", 81, 1},  // PID 1
      {"ESTABLISHED", "198.51.100.7", 82, self},      // ourselves
      {"ESTABLISHED", "198.51.100.7", 83, 9001},      // our child
      {"ESTABLISHED", "198.51.100.7", 84, 2},         // a kernel thread
      {"ESTABLISHED", "198.51.100.70", 85, 4242},     // differs in form: no match
  };
  auto list = Sys().CheckNetwork();
  // One read serves all the hits, both for the owners' command lines and for finding our own
  // process tree.
  EXPECT_EQ(host_->process_reads, 1);
  EXPECT_EQ(out_.str(), "  > Checking network connections\n");
  ASSERT_EQ(list.size(), 7u);

  Finding want;
  want.Severity = Severity::kCritical;
  want.Category = "c2_connection";
  want.Title = "Live connection to PolinRider C2 203.0.113.5:443";
  want.Details = "PID: 4242";
  want.Remediation =
      "sudo iptables -A OUTPUT -d 203.0.113.5 -j DROP\n  Then kill PID 4242.  Or: sudo "
      "rookhollow protect --install";
  want.Meta.PID = 4242;
  want.Meta.Kill = true;
  want.Meta.IP = "203.0.113.5";
  want.Meta.Cmd = "node /tmp/beacon.js";
  want.Meta.RawCmd = want.Meta.Cmd;
  want.Meta.Evidence = {
      "established connection to 203.0.113.5:443",
      "203.0.113.5 is on the PolinRider C2 list (indicators 2025.11.2.1)",
      "owning process: pid 4242 node /tmp/beacon.js",
  };
  want.Meta.Matched = "203.0.113.5:443";
  EXPECT_EQ(*list[0], want);

  struct Row {
    std::string matched;
    int64_t pid;
    bool kill;
    std::string cmd, owner;
  };
  // Each row is reported, but only 4343 may be killed, even though it is missing from the process
  // table and so has no command line. An unknown owner, PID 1, ourselves, our child and a kernel
  // thread are never marked for killing. The ::ffff: form of an address is reported as plain IPv4.
  const Row rows[] = {
      {"203.0.113.5:8080", 0, false, "", "owning process unknown (no permission to read it)"},
      {"198.51.100.7:80", 4343, true, "", "owning process: pid 4343"},
      {"198.51.100.7:81", 1, false, "", "owning process: pid 1"},
      {"198.51.100.7:82", self, false, "test",
       "owning process: pid " + std::to_string(self) + " test"},
      {"198.51.100.7:83", 9001, false, "git fetch", "owning process: pid 9001 git fetch"},
      {"198.51.100.7:84", 2, false, "", "owning process: pid 2"},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    // Offset by one because list[0] was compared in full above.
    const auto& f = *list[i + 1];
    SCOPED_TRACE(rows[i].matched);
    EXPECT_EQ(f.Meta.Matched, rows[i].matched);
    EXPECT_EQ(f.Title, "Live connection to PolinRider C2 " + rows[i].matched);
    EXPECT_EQ(f.Meta.PID, rows[i].pid);
    EXPECT_EQ(f.Details, "PID: " + std::to_string(rows[i].pid));
    EXPECT_EQ(f.Meta.Kill, rows[i].kill);
    EXPECT_EQ(f.Meta.Cmd, rows[i].cmd);
    EXPECT_EQ(f.Meta.Evidence[2], rows[i].owner);
  }
}

// An indicator file may list an address of a host this machine needs (GitHub's published
// ranges, or one the needed hosts resolve to): its connections are no C2 connections, so their
// owners are never killed, whatever the file says.
TEST_F(SystemTest, NetworkLeavesTheAddressesOfNeededHostsAlone) {
  // Replaced before Sys() is called, since that is where the indicators are handed to the System.
  iocs_ = Indicators(R"({
    "version": "2025.11.2.1",
    "literal_signatures": ["lit-sig"],
    "marker_regexes": ["mark-re"],
    "config_files": ["next.config.js"],
    "malicious_ips": ["140.82.112.3", "185.199.110.133", "198.51.100.80", "203.0.113.5"]
  })");
  host_->procs = {
      {5000, 1, "git", "git fetch origin"},
      {5001, 1, "curl", "curl https://raw.githubusercontent.com/a/b/main/x"},
      {5002, 1, "npm", "npm install"},
      {4242, 1, "node", "node /tmp/beacon.js"},
  };
  host_->tcp = {
      {"ESTABLISHED", "140.82.112.3", 443, 5000},
      {"ESTABLISHED", "185.199.110.133", 443, 5001},
      {"ESTABLISHED", "198.51.100.80", 443, 5002},
      {"ESTABLISHED", "203.0.113.5", 443, 4242},
  };
  struct Case {
    std::string name;
    bool seam;  // Needed answers 198.51.100.80 for registry.npmjs.org
    std::vector<std::string> titles;
  };
  const Case cases[] = {
      {"resolved and published", true, {"Live connection to PolinRider C2 203.0.113.5:443"}},
      {"published ranges only",
       false,
       {"Live connection to PolinRider C2 198.51.100.80:443",
        "Live connection to PolinRider C2 203.0.113.5:443"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    System sys = Sys();
    int asked = 0;
    if (c.seam) {
      sys.Needed = [&asked] {
        ++asked;
        return std::vector<iocs::Resolved>{
            {"198.51.100.80", "registry.npmjs.org", "the npm registry"}};
      };
    }
    auto list = sys.CheckNetwork();
    EXPECT_EQ(Titles(list), c.titles);
    // The callback is asked once for the whole check, not once per connection, though four listed
    // addresses are in the table.
    EXPECT_EQ(asked, c.seam ? 1 : 0);
    for (const auto& f : list) {
      EXPECT_NE(f->Meta.PID, 5000);
      EXPECT_NE(f->Meta.PID, 5001);
      if (c.seam) EXPECT_NE(f->Meta.PID, 5002);
    }
  }
}

TEST_F(SystemTest, NetworkListsProcessesOnlyForC2) {
  host_->procs = {{4242, 1, "node", "node"}};
  host_->tcp = {{"ESTABLISHED", "192.0.2.1", 443, 4242}};
  EXPECT_THAT(Sys().CheckNetwork(), IsEmpty());
  // The process table is read only after a connection matches a listed address, so an ordinary
  // scan is spared that work.
  EXPECT_EQ(host_->process_reads, 0);
}

TEST(C2FindingTest, BlockCommandByOS) {
  struct Case {
    std::string os, block;
  };
  const Case cases[] = {
      {"darwin", "echo 'block drop out to 203.0.113.5' | sudo pfctl -ef -"},
      {"windows",
       "netsh advfirewall firewall add rule name=\"PolinRider C2\" dir=out action=block "
       "remoteip=203.0.113.5"},
      {"linux", "sudo iptables -A OUTPUT -d 203.0.113.5 -j DROP"},
      {"freebsd", "sudo iptables -A OUTPUT -d 203.0.113.5 -j DROP"},
  };
  for (const auto& c : cases) {
    // The call passes a command line and asks for a kill, but PID 0 means the owner is unknown,
    // and both are dropped. Systems other than darwin and windows get the iptables command, as the
    // freebsd row shows.
    auto f = c2Finding("203.0.113.5", 443, 0, "ignored", "v1", c.os, true);
    EXPECT_EQ(f->Remediation,
              c.block + "\n  Then kill PID 0.  Or: sudo rookhollow protect --install");
    EXPECT_FALSE(f->Meta.Kill);  // an unknown owner is never killable
    EXPECT_EQ(f->Meta.Cmd, "");
  }
  std::string cmd(300, 'c');
  auto f = c2Finding("203.0.113.5", 443, 7, cmd, "v1", "linux", true);
  // With a known owner the command line does appear, cut to its first 120 bytes.
  EXPECT_EQ(f->Meta.Evidence[2], "owning process: pid 7 " + cmd.substr(0, 120));
}

TEST_F(SystemTest, QuickAndScanAllOrder) {
  host_->procs = {{4242, 1, "node", "node evilmark1"}};
  host_->tcp = {{"ESTABLISHED", "203.0.113.5", 443, 4242}};
  const std::vector<std::string> want = {"Malicious process running: PID 4242 (node)",
                                         "Live connection to PolinRider C2 203.0.113.5:443"};
  const std::string progress = "  > Checking running processes\n  > Checking network connections\n";

  EXPECT_EQ(Titles(Sys().Quick()), want);
  EXPECT_EQ(out_.str(), progress);
  // Quick() works from the host's tables alone and starts no command through the runner.
  EXPECT_THAT(runner_->Calls(), IsEmpty());
  // The other host checks find nothing in the empty temp home and root; no npm on PATH.
  const char* old_path = std::getenv("PATH");
  const bool had_path = old_path != nullptr;
  // Copied before PATH is changed, because setenv() may invalidate the pointer that getenv()
  // returned.
  const std::string saved_path = had_path ? old_path : "";
  ::setenv("PATH", (tmp_.path() + "/no-bin").c_str(), 1);
  const std::string full = progress +
                           "  > Checking for RAT footprint\n"
                           "  > Checking editor and app injection points\n"
                           "  > Checking credential files\n";
  // With nothing else to find, the infected flag changes neither the findings nor the progress
  // lines. The buffer is emptied on each turn so that the output can be compared exactly. The
  // checks are EXPECTs, which do not return early, so the code that restores PATH is still reached
  // when one fails.
  for (bool infected : {false, true}) {
    out_.str("");
    EXPECT_EQ(Titles(Sys().ScanAll(infected)), want);
    EXPECT_EQ(out_.str(), full);
  }
  if (had_path) {
    ::setenv("PATH", saved_path.c_str(), 1);
  } else {
    ::unsetenv("PATH");
  }
}

// The host stays as the fixture made it, with neither processes nor connections set, and Quick()
// returns an empty list instead of failing.
TEST_F(SystemTest, UnreadableTablesGiveNothing) { EXPECT_THAT(Sys().Quick(), IsEmpty()); }

// The real process table: a detached process carrying a marker is seen; the same marker on our
// own child is not. Only the two processes started here are killed.
TEST(SystemRealTest, SeesDetachedMarkedProcess) {
  auto sleep_path = base::exec::LookPath("sleep");
  if (!sleep_path) GTEST_SKIP() << "no sleep";
  // The PID makes the marker unique to this run, so a parallel or leftover test process cannot
  // match. It holds just letters, digits and hyphens, and so needs no escaping in the JSON or the
  // expression.
  std::string marker = "rh-system-test-" + std::to_string(::getpid());
  auto ind = Indicators(R"({"version":"v","literal_signatures":["l"],"marker_regexes":["m"],
      "config_files":["c"],"process_regexes":[")" +
                        marker + R"("]})");
  ASSERT_TRUE(ind);

  // The marker takes the place of argv[0], so the command line reads "<marker> 30" while execv()
  // still gets the real path. The strings are named variables because argv needs writable memory
  // that lives until the exec. Thirty seconds also bounds how long a stray process would linger.
  std::string arg0 = marker, arg1 = "30";
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  const char* path = sleep_path->c_str();

  // Our own child, in its own session.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // A new session does not change the parent, so this process still belongs to our tree and must
  // be left out. _exit() after a failed exec keeps the forked copy from running on as a second
  // test runner.
  if (child == 0) {
    ::setsid();
    ::execv(path, argv);
    ::_exit(127);
  }
  // A detached grandchild, reparented away from us.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t mid = ::fork();
  ASSERT_GE(mid, 0);
  if (mid == 0) {
    // The middle process exits as soon as it has forked, which orphans the grandchild and cuts its
    // parent link to us. Its PID is known only in the middle process, hence the pipe.
    pid_t g = ::fork();
    if (g == 0) {
      ::setsid();
      ::execv(path, argv);
      ::_exit(127);
    }
    (void)!::write(fds[1], &g, sizeof g);
    ::_exit(0);
  }
  pid_t detached = -1;
  ::close(fds[1]);
  // Our own write end is closed first, so if the middle process dies without writing, this read
  // returns at end of file instead of blocking. The waitpid() below then makes sure that process
  // is gone before the scan begins.
  ASSERT_EQ(::read(fds[0], &detached, sizeof detached), static_cast<ssize_t>(sizeof detached));
  ::close(fds[0]);
  ::waitpid(mid, nullptr, 0);

  platform::Info info = platform::New();
  std::ostringstream out;
  ui::UI console = ui::New(true, false, {&out, false});
  System sys{info, console, *ind};
  bool seen_detached = false, seen_child = false;
  // Right after the fork the new process may not have reached its exec and still shows the test's
  // own command line, so the scan is repeated up to 50 times, with about five seconds of waiting
  // in all.
  for (int i = 0; i < 50 && !seen_detached; ++i) {
    // Reset on each pass, so the final answer about our child comes from the same scan that saw
    // the detached process.
    seen_child = false;
    for (const auto& f : sys.CheckProcesses()) {
      if (f->Meta.PID == detached && f->Meta.Cmd == marker + " 30") seen_detached = true;
      if (f->Meta.PID == child) seen_child = true;
    }
    if (!seen_detached) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ::kill(detached, SIGKILL);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_TRUE(seen_detached);
  EXPECT_FALSE(seen_child);
}

}  // namespace
}  // namespace rookhollow::scan
