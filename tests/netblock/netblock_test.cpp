// The firewall layer and the hosts sinkhole: entry filtering, the hosts block, the command
// sequences of every mechanism on a fake runner, and real iptables and nft inside a private
// network and mount namespace.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/exec.h"
#include "base/strings.h"
#include "netblock/netblock_fixture.h"
#include "support/durable_steps.h"

namespace rookhollow::netblock::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// What the six host entries of kBlockIndicators must turn into: the path of the second is cut off,
// the third becomes c2.example.test again and is not repeated, and the three holding a space, a
// line break or a leading # are dropped. The blank line before a block is not part of this text;
// the tests add it themselves.
constexpr std::string_view kBlock =
    "# BEGIN ROOKHOLLOW C2 SINKHOLE\n"
    "0.0.0.0 c2.example.test\n"
    "0.0.0.0 cdn.example.test\n"
    "# END ROOKHOLLOW C2 SINKHOLE\n";

// A leading zero is octal to iptables ("010" is 8): such an entry is never passed on.
TEST(NetBlockEntries, OnlyInRangeDottedAddresses) {
  EXPECT_THAT(
      BlockableIPs({"192.0.2.10", "999.1.1.1", "0.0.0.0", "255.255.255.255", "256.1.1.1", "1.2.3",
                    "1.2.3.4.5", "1.2.3.4 ", "01.2.3.4", "1234.1.1.1", "", "a.b.c.d", "1.1.1.01",
                    "8.8.8.010", "012.0.0.1", "00.1.2.3", "198.51.100.7", "10.0.100.200"}),
      ElementsAre("192.0.2.10", "0.0.0.0", "255.255.255.255", "198.51.100.7", "10.0.100.200"));
}

TEST(NetBlockEntries, HostNamesAreFilteredAndPathsCut) {
  EXPECT_THAT(SinkholeNames({"c2.example.test", "cdn.example.test/payload.js", "c2.example.test/x",
                             "cdn.example.test", "bad host", "tab\there",
                             "evil.test\n10.0.0.1 bank.test", "cr\rhost", "#comment", "a#b",
                             "/only/path", "", "c1\xC2\x85host", "del\x7fhost", "bad\xFFutf8",
                             "b\xC3\xBC"
                             "cher.test",
                             "host/"}),
              ElementsAre("c2.example.test", "cdn.example.test",
                          "b\xC3\xBC"
                          "cher.test",
                          "host"));
}

// Stripping decides what is ours from the lines between the markers and not from the markers
// alone, so that text typed by the user survives a damaged or half-deleted block.
TEST(NetBlockEntries, StripRemovesEveryBlockWithLeadingBlankLines) {
  const std::string block(kBlock);
  struct Case {
    std::string in, want;
  };
  // In these cases a block and the line breaks before it shrink to a single line break. That is
  // why two blocks in a row leave an empty line: the first gives back the break that ends "a", the
  // second adds one more.
  const std::vector<Case> cases = {
      {"a\n\n\n" + block + "b\n", "a\nb\n"},
      {"a\n" + block + block + "b\n", "a\n\nb\n"},
      {"a\n", "a\n"},
      {"a\n" + block, "a\n"},
      // An unterminated begin marker is left alone.
      {"a\n# BEGIN ROOKHOLLOW C2 SINKHOLE\n0.0.0.0 x\n",
       "a\n# BEGIN ROOKHOLLOW C2 SINKHOLE\n0.0.0.0 x\n"},
      // A stray begin marker is a user line: the user's lines after it stay, the block goes.
      {"# BEGIN ROOKHOLLOW C2 SINKHOLE\n10.0.0.5 nas\n10.0.0.6 printer\n" + block,
       "# BEGIN ROOKHOLLOW C2 SINKHOLE\n10.0.0.5 nas\n10.0.0.6 printer\n"},
      {"# BEGIN ROOKHOLLOW C2 SINKHOLE\n" + block + "b\n", "# BEGIN ROOKHOLLOW C2 SINKHOLE\nb\n"},
      // A user line between the markers keeps both markers and everything between.
      {"a\n# BEGIN ROOKHOLLOW C2 SINKHOLE\n0.0.0.0 x\n10.0.0.5 nas\n# END ROOKHOLLOW C2 "
       "SINKHOLE\n",
       "a\n# BEGIN ROOKHOLLOW C2 SINKHOLE\n0.0.0.0 x\n10.0.0.5 nas\n# END ROOKHOLLOW C2 "
       "SINKHOLE\n"},
      // Markers only count as whole lines.
      {"10.0.0.5 nas # BEGIN ROOKHOLLOW C2 SINKHOLE\n# END ROOKHOLLOW C2 SINKHOLE\n",
       "10.0.0.5 nas # BEGIN ROOKHOLLOW C2 SINKHOLE\n# END ROOKHOLLOW C2 SINKHOLE\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(StripSinkhole(c.in), c.want) << c.in;
}

// --- hosts layer ---

TEST_F(NetBlockTest, SinkholeTwiceKeepsOneBlockAtTheEnd) {
  // Two blocks with a user line between them and loose blank lines at the end: the first run has
  // to gather this into one block, the second has to cope with its own output. Mode 0640 differs
  // from the fixture's 0644, so the check below shows that the file's own mode is carried over.
  ASSERT_TRUE(fs::WriteFile(hosts(),
                            "127.0.0.1 localhost\n\n\n" + std::string(kBlock) +
                                "10.1.1.1 intranet\n" + std::string(kBlock) + "\n\n",
                            0640));
  auto b = Blocker();
  ASSERT_TRUE(b.SinkholeHosts());
  ASSERT_TRUE(b.SinkholeHosts());
  EXPECT_EQ(Read(hosts()), "127.0.0.1 localhost\n10.1.1.1 intranet\n\n" + std::string(kBlock));
  auto st = fs::Stat(hosts());
  ASSERT_TRUE(st);
  // The mask removes the file type bits from the mode and leaves the permission bits for the
  // comparison.
  EXPECT_EQ(st->mode & 07777, 0640u);
  EXPECT_EQ(Out(), "  + hosts: sinkholed 2 C2 hostnames\n  + hosts: sinkholed 2 C2 hostnames\n");
  // No temp file is left beside it.
  auto entries = fs::ReadDir(Join({root_.path(), "etc"}));
  ASSERT_TRUE(entries);
  // The one entry is the hosts file itself.
  EXPECT_EQ(entries->size(), 1u);

  // The second call meets a file without a block and must leave it as it is. The empty line that
  // set the block apart has to go with the block, or the file would grow by a line on every round.
  b.UnsinkholeHosts();
  b.UnsinkholeHosts();
  EXPECT_EQ(Read(hosts()), "127.0.0.1 localhost\n10.1.1.1 intranet\n");
}

TEST_F(NetBlockTest, StrayBeginMarkerKeepsTheUserLinesAfterIt) {
  // Once a block is added below, this file has two begin markers and one end marker. Cutting from
  // the first begin to the end marker would take the nas and printer lines along, so the second
  // SinkholeHosts and the removal are the calls that put the rule to the test.
  const std::string before =
      "127.0.0.1 localhost\n# BEGIN ROOKHOLLOW C2 SINKHOLE\n"
      "10.0.0.5 nas\n10.0.0.6 printer\n";
  ASSERT_TRUE(fs::WriteFile(hosts(), before, 0644));
  auto b = Blocker();
  ASSERT_TRUE(b.SinkholeHosts());
  ASSERT_TRUE(b.SinkholeHosts());
  EXPECT_EQ(Read(hosts()), before + "\n" + std::string(kBlock));
  ASSERT_TRUE(b.UnsinkholeHosts());
  EXPECT_EQ(Read(hosts()), before);
}

// The new hosts file is on disk before the rename that puts it in place, and the rename is made
// durable by a sync of the folder, as the sinkhole block is added and as it is removed.
TEST_F(NetBlockTest, TheHostsFileIsReplacedDurably) {
  const std::string etc = Join({root_.path(), "etc"});
  auto b = Blocker();
  // The order matters: the removal in the second round needs the block that the first round wrote.
  for (bool sinkhole : {true, false}) {
    // Created anew in each round, so the order is checked against the steps of one call and cannot
    // be met by steps left from the round before.
    rookhollow::testing::DurableSteps steps;
    ASSERT_TRUE(sinkhole ? b.SinkholeHosts() : b.UnsinkholeHosts()) << Out();
    EXPECT_TRUE(steps.InOrder(
        {"fsync " + etc + "/.hosts.rookhollow-*", "rename " + hosts(), "fsync-dir " + etc}))
        << sinkhole << "\n"
        << steps.Text();
  }
  EXPECT_EQ(Read(hosts()), kHostsText);
}

// The rename over the hosts file fails (a bind mount): the file is written in place, and a stop
// before any step leaves the old content, the new one, or the new one with blank lines after.
TEST_F(NetBlockTest, InPlaceWriteNeverLeavesAPartOrEmptyFile) {
  struct Case {
    std::string name;
    std::string before;
    bool sinkhole;  // else the block is removed
    std::string after;
  };
  const std::string user = "127.0.0.1 localhost\n10.0.0.5 nas\n";
  // An earlier block with three names that are not in the current indicators: it must be replaced
  // as a whole, not merged with the new names.
  const std::string big =
      "# BEGIN ROOKHOLLOW C2 SINKHOLE\n0.0.0.0 a.test\n0.0.0.0 b.test\n"
      "0.0.0.0 c.test\n# END ROOKHOLLOW C2 SINKHOLE\n";
  // In the removed case the new text is shorter than the old one, so old bytes lie beyond its end.
  // Blank lines may stand there until the file is cut to length, and that state is harmless to a
  // reader of the hosts file.
  const std::vector<Case> cases = {
      {"longer", user, true, user + "\n" + std::string(kBlock)},
      {"shorter", user + "\n" + big, true, user + "\n" + std::string(kBlock)},
      {"removed", user + "\n" + std::string(kBlock), false, user},
      {"same", user + "\n" + std::string(kBlock), true, user + "\n" + std::string(kBlock)},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(fs::WriteFile(hosts(), c.before, 0640));
    std::vector<std::string> seen;  // the file as a stop before each step would leave it
    auto b = Blocker();
    // The hook runs before a step and its return value is the errno to inject, with 0 letting the
    // step go ahead. EBUSY is what a rename onto a mount point gives; failing just that step
    // forces the in-place path while the later steps really run.
    b.OnHostsStep = [&](std::string_view step) {
      seen.push_back(Read(hosts()));
      return step == "rename" ? EBUSY : 0;
    };
    ASSERT_TRUE(c.sinkhole ? b.SinkholeHosts() : b.UnsinkholeHosts()) << c.name << Out();
    seen.push_back(Read(hosts()));
    EXPECT_EQ(seen.back(), c.after) << c.name;
    // At least two steps plus the final state. Without this check the loop below would pass with
    // little to look at if the hook were hardly called.
    EXPECT_GE(seen.size(), 3u) << c.name;
    for (const auto& s : seen) {
      // True for the new content followed by nothing but line breaks. With user as the new
      // content, user + "\n\n" passes, while user + "\n# END" fails because a character other than
      // a line break comes after it.
      const bool padded =
          s.starts_with(c.after) && s.find_first_not_of('\n', c.after.size()) == std::string::npos;
      EXPECT_TRUE(s == c.before || padded) << c.name << ": " << s;
    }
    EXPECT_EQ(fs::Stat(hosts())->mode & 07777, 0640u) << c.name;
    EXPECT_EQ(fs::ReadDir(Join({root_.path(), "etc"}))->size(), 1u) << c.name;  // no temp left
  }
}

// Why the hosts file was not changed, in the words of the cause.
TEST_F(NetBlockTest, HostsFailuresNameTheCause) {
  // A case sets who runs the command and which steps fail, and gives the complete output expected,
  // so an extra or missing message fails as well.
  struct Case {
    std::string name;
    uint32_t euid;
    int fail_rename, fail_write;  // errno injected at the step
    bool big;                     // a hosts file over the 16 MiB read cap
    std::string want;
  };
  // The same kind of failure is worded by rights: with euid 0 the system's own error text is
  // shown, while a refusal for euid 1000 becomes the hint about root. Both write steps must fail
  // in these two cases, since a failed rename alone would be made good by the in-place write. The
  // third needs no injected error, as it already stops at reading.
  const std::vector<Case> cases = {
      {"read-only as root", 0, EROFS, EROFS, false,
       "  ! Cannot write " + hosts() + ": Read-only file system\n"},
      {"denied without root", 1000, EACCES, EACCES, false,
       "  ! Need root/Administrator to edit the hosts file.\n"},
      {"too large", 0, 0, 0, true,
       "  ! Cannot read " + hosts() + ": file larger than 16777216 bytes\n"},
  };
  for (const auto& c : cases) {
    out_.str("");
    // Set before Blocker() is called, because the blocker is built from info_.
    info_.euid = c.euid;
    std::string text(kHostsText);
    // 17 << 20 is 17825792 bytes, above the limit of 16777216 that the expected message names.
    if (c.big) text += std::string(17 << 20, '#') + "\n";
    ASSERT_TRUE(fs::WriteFile(hosts(), text, 0644));
    auto b = Blocker();
    b.OnHostsStep = [&](std::string_view step) {
      return step == "rename" ? c.fail_rename : step == "write in place" ? c.fail_write : 0;
    };
    EXPECT_FALSE(b.SinkholeHosts()) << c.name;
    EXPECT_EQ(Out(), c.want) << c.name;
    // Comparing sizes shows that the file was neither cut nor extended, and a failure prints two
    // numbers instead of 17 MiB of text.
    EXPECT_EQ(Read(hosts()).size(), text.size()) << c.name;
  }
}

TEST_F(NetBlockTest, UnblockSaysWhatStaysInForce) {
  // An empty argument list answers every iptables call; the replies registered later for -S take
  // precedence over it.
  runner_->On("iptables", {}, FakeRunner::Ok());
  auto b = Blocker();
  ASSERT_TRUE(b.SinkholeHosts());
  // Everything goes: success.
  runner_->On("iptables", {"-S"}, FakeRunner::Exit(1, "", "No chain/target/match by that name."));
  // With no chain and no table found after the removal, nothing is left in force at the firewall.
  runner_->On("nft", {}, FakeRunner::Exit(1, "", "No such file or directory"));
  auto r = b.Unblock();
  EXPECT_TRUE(r.ok) << r.message;
  EXPECT_EQ(Read(hosts()), kHostsText);

  // The rules survive and the hosts file cannot be rewritten: a failure naming both.
  ASSERT_TRUE(b.SinkholeHosts());
  // The delete commands still report success here. The rule that -S goes on listing is what turns
  // the result into a failure, so the outcome rests on what is in force and not on exit codes.
  runner_->On("iptables", {"-S"},
              FakeRunner::Ok("-N ROOKHOLLOW_C2\n-A ROOKHOLLOW_C2 -d 192.0.2.10/32 -j DROP\n"));
  // Failing at every step shuts off the in-place write as well as the rename, so the block written
  // above has to stay in the file.
  b.OnHostsStep = [](std::string_view) { return EROFS; };
  out_.str("");
  r = b.Unblock();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message,
            "C2 block not fully removed: firewall rules still in place (iptables chain "
            "ROOKHOLLOW_C2: 1 drop rules); the hosts file still holds the sinkhole block");
  EXPECT_THAT(Out(), HasSubstr("  ! Cannot write " + hosts() + ": Read-only file system\n"));
}

TEST_F(NetBlockTest, EmptyHostListStillWritesTheMarkers) {
  auto b = Blocker();
  // These indicators have no malicious_hosts at all. The block is then the two markers with
  // nothing between them, still a complete block that a later removal can find.
  b.I = ParseIndicators(R"({"version": "1", "literal_signatures": ["S"],
                            "marker_regexes": ["m"], "config_files": ["c"]})");
  ASSERT_TRUE(b.SinkholeHosts());
  EXPECT_EQ(Read(hosts()), std::string(kHostsText) +
                               "\n# BEGIN ROOKHOLLOW C2 SINKHOLE\n# END ROOKHOLLOW C2 SINKHOLE\n");
}

// A rename onto the link's own path would put a plain file in the link's place and leave the real
// file unchanged. The path therefore has to be resolved before the new content is put in place.
TEST_F(NetBlockTest, SinkholeFollowsALinkedHostsFile) {
  const std::string real = Join({root_.path(), "real-hosts"});
  ASSERT_TRUE(fs::WriteFile(real, "127.0.0.1 localhost\n", 0644));
  ASSERT_TRUE(fs::Remove(hosts()));
  ASSERT_EQ(::symlink(real.c_str(), hosts().c_str()), 0);
  ASSERT_TRUE(Blocker().SinkholeHosts());
  // Lstat looks at the link itself; a call that follows links would describe the real file and
  // prove nothing here.
  EXPECT_TRUE(fs::Lstat(hosts())->is_symlink());
  EXPECT_EQ(Read(real), "127.0.0.1 localhost\n\n" + std::string(kBlock));
}

TEST_F(NetBlockTest, UnreadableOrUnwritableHostsFileFails) {
  ASSERT_TRUE(fs::Remove(hosts()));
  auto b = Blocker();
  EXPECT_FALSE(b.SinkholeHosts());
  EXPECT_EQ(Out(), "  ! Cannot read " + hosts() + ": No such file or directory\n");
  EXPECT_TRUE(b.UnsinkholeHosts());  // no hosts file: no block to remove
  // The output is the same as before the removal, so that call printed neither an error nor a
  // success line.
  EXPECT_EQ(Out(), "  ! Cannot read " + hosts() + ": No such file or directory\n");
}

// Removal can be repeated: a file without a block is still a success with the usual message, and
// its content does not change.
TEST_F(NetBlockTest, UnsinkholeWithoutBlockRewritesUnchanged) {
  auto b = Blocker();
  b.UnsinkholeHosts();
  EXPECT_EQ(Read(hosts()), kHostsText);
  EXPECT_EQ(Out(), "  + hosts sinkhole removed\n");
}

// --- firewall layer on a fake runner ---

TEST_F(NetBlockTest, IptablesSequenceAndJumpOnlyWhenMissing) {
  runner_->On("iptables", {}, FakeRunner::Ok());
  // A failing -C means that the jump from OUTPUT is not there, which is the condition for
  // inserting it.
  runner_->On("iptables", {"-C"}, FakeRunner::Exit(1, "", "Bad rule"));
  auto b = Blocker();
  ASSERT_TRUE(b.BlockIPs());
  EXPECT_EQ(b.Mode, "iptables");
  // Creating the chain fails when it already exists, so the flush that follows is what gives a
  // repeated run an empty chain instead of doubled rules. The jump comes after the rules are in,
  // and at position 1 it is met before any rule that would accept the packet.
  EXPECT_THAT(
      runner_->CallLines(),
      ElementsAre("iptables -N ROOKHOLLOW_C2", "iptables -F ROOKHOLLOW_C2",
                  "iptables -A ROOKHOLLOW_C2 -d 192.0.2.10 -j DROP",
                  "iptables -A ROOKHOLLOW_C2 -d 198.51.100.7 -j DROP",
                  "iptables -C OUTPUT -j ROOKHOLLOW_C2", "iptables -I OUTPUT 1 -j ROOKHOLLOW_C2"));
  // The time limit keeps a hanging firewall program from holding up the whole command.
  for (const auto& c : runner_->Calls()) EXPECT_EQ(c.timeout, 30s);
  EXPECT_EQ(Out(), "  + iptables: chain ROOKHOLLOW_C2 drops outbound traffic to 2 C2 IPs\n");

  // With the jump in place nothing is inserted; nftables is never touched.
  runner_->Clear();
  runner_->On("iptables", {"-C"}, FakeRunner::Ok());
  ASSERT_TRUE(b.BlockIPs());
  // The check being the last call means that no insert followed it; a second jump would send
  // packets through the chain twice and make removal harder.
  EXPECT_EQ(runner_->CallLines().back(), "iptables -C OUTPUT -j ROOKHOLLOW_C2");
  for (const auto& line : runner_->CallLines()) EXPECT_THAT(line, Not(HasSubstr("nft")));
}

TEST_F(NetBlockTest, IptablesInsertFailure) {
  // Blanks and the line break around the program's message are trimmed before it goes into the
  // output line. Mode stays empty, which marks that no mechanism took effect.
  runner_->On("iptables", {}, FakeRunner::Exit(4, "", "  iptables: Permission denied\n"));
  auto b = Blocker({"iptables"});
  EXPECT_FALSE(b.BlockIPs());
  EXPECT_EQ(b.Mode, "");
  EXPECT_EQ(Out(), "  ! iptables failed: iptables: Permission denied; no C2 IP is blocked\n");
}

// A rule iptables refuses is a failure that says how many addresses are blocked, even with the
// jump from OUTPUT in place.
TEST_F(NetBlockTest, IptablesRefusedRulesFail) {
  struct Case {
    std::string name;
    std::vector<std::string> refused;  // addresses whose rule fails
    std::string want;
  };
  // The count comes from the rules that went in: with one of the two addresses refused, 1 of 2 is
  // blocked. A partial block is reported as a failure, since a success line would hide the address
  // that is still reachable.
  const std::vector<Case> cases = {
      {"every rule",
       {"192.0.2.10", "198.51.100.7"},
       "  ! iptables failed: iptables v1.8.9 (nf_tables): RULE_APPEND failed; 0 of 2 C2 IPs "
       "are blocked\n"},
      {"one rule",
       {"198.51.100.7"},
       "  ! iptables failed: iptables v1.8.9 (nf_tables): RULE_APPEND failed; 1 of 2 C2 IPs "
       "are blocked\n"},
  };
  for (const auto& c : cases) {
    out_.str("");
    runner_->Clear();
    runner_->On("iptables", {}, FakeRunner::Ok());
    for (const auto& ip : c.refused) {
      // The reply is bound to one address by the first four arguments, so the rule for the other
      // address and the check for the jump still succeed.
      runner_->On("iptables", {"-A", "ROOKHOLLOW_C2", "-d", ip},
                  FakeRunner::Exit(4, "", "iptables v1.8.9 (nf_tables): RULE_APPEND failed\n"));
    }
    auto b = Blocker({"iptables"});
    EXPECT_FALSE(b.BlockIPs()) << c.name;
    EXPECT_EQ(b.Mode, "") << c.name;
    EXPECT_EQ(Out(), c.want) << c.name;
  }
}

// Whatever file is in use, an address of a host this machine needs (GitHub's published ranges,
// or one a needed host resolves to) never enters a rule, on either firewall.
TEST_F(NetBlockTest, AddressesOfNeededHostsNeverEnterARule) {
  iocs_ = ParseIndicators(R"({
    "version": "2025.11.2.1",
    "literal_signatures": ["SIGALPHA"],
    "marker_regexes": ["polin[a-z]+rider"],
    "config_files": ["next.config.js"],
    "malicious_ips": ["140.82.112.3", "192.0.2.10", "198.51.100.80"]
  })");
  // Stands in for name lookup so the test needs no network. A single name resolves, to one IPv4
  // and one IPv6 address, and the IPv4 one is also in the indicators, which makes it the address
  // that must be left out.
  info_.resolver = [](std::string_view name) -> std::vector<std::string> {
    if (name == "registry.npmjs.org") return {"198.51.100.80", "2001:db8::80"};
    return {};
  };
  // Both ways of finding a needed address are expected, in the order of the indicators: the first
  // by range, without a lookup, the second through the resolver. The usual success line comes
  // after these warnings, hence StartsWith below.
  const std::string warned =
      "  ! Left out of the firewall rule: 140.82.112.3 is an address of github.com (in GitHub's "
      "published ranges of " +
      iocs::GitHubRangesDate() +
      ")\n  ! Left out of the firewall rule: 198.51.100.80 is an address of registry.npmjs.org "
      "(the npm registry)\n";
  struct Case {
    std::vector<std::string> programs;
    std::string rule;  // the call that holds the addresses
  };
  const Case cases[] = {
      {{"iptables", "nft"}, "iptables -A ROOKHOLLOW_C2 -d 192.0.2.10 -j DROP"},
      {{"nft"}, "nft add rule inet rookhollow out ip daddr { 192.0.2.10 } drop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.programs.front());
    runner_->Clear();
    out_.str("");
    runner_->On("iptables", {}, FakeRunner::Ok());
    runner_->On("nft", {}, FakeRunner::Ok());
    auto b = Blocker(c.programs);
    ASSERT_TRUE(b.BlockIPs());
    // Three addresses go in and two are left out, so the count covers what really entered the
    // rule.
    EXPECT_EQ(b.BlockedIPs, 1);
    EXPECT_THAT(runner_->CallLines(), Contains(c.rule));
    for (const auto& line : runner_->CallLines()) {
      EXPECT_THAT(line, Not(HasSubstr("140.82.112.3")));
      EXPECT_THAT(line, Not(HasSubstr("198.51.100.80")));
    }
    EXPECT_THAT(Out(), StartsWith(warned));
    // The list can also be asked for without touching the firewall and must agree with the rules
    // made above.
    EXPECT_EQ(b.ToBlock(iocs_.get(), false), std::vector<std::string>{"192.0.2.10"});
  }
}

TEST_F(NetBlockTest, NftablesOnlyWithoutIptables) {
  runner_->On("nft", {}, FakeRunner::Exit(1, "", "exists"));
  // Just the rule itself succeeds. Failures of the table, chain and flush calls must not stop the
  // run, because it is the result of adding the rule that decides whether addresses are blocked.
  runner_->On("nft", {"add", "rule"}, FakeRunner::Ok());
  auto b = Blocker({"nft"});
  ASSERT_TRUE(b.BlockIPs());
  EXPECT_EQ(b.Mode, "nftables");
  EXPECT_THAT(runner_->CallLines(),
              ElementsAre("nft add table inet rookhollow",
                          "nft add chain inet rookhollow out { type filter hook output priority "
                          "0 ; }",
                          "nft flush chain inet rookhollow out",
                          "nft add rule inet rookhollow out ip daddr { 192.0.2.10, "
                          "198.51.100.7 } drop"));
  auto calls = runner_->Calls();
  EXPECT_EQ(calls[1].args.size(), 6u);  // the chain definition is one argument
  // The joined call line cannot show where arguments end. Nine means that the braces with both
  // addresses are one argument: add, rule, inet, rookhollow, out, ip, daddr, the set, drop.
  EXPECT_EQ(calls[3].args.size(), 9u);
  EXPECT_EQ(Out(), "  + nftables: dropped outbound traffic to 2 C2 IPs (table inet rookhollow)\n");
}

TEST_F(NetBlockTest, NftRuleRefusedLeavesModeEmpty) {
  runner_->On("nft", {}, FakeRunner::Exit(1, "", "Error: Operation not permitted\n"));
  auto b = Blocker({"nft"});
  EXPECT_FALSE(b.BlockIPs());
  EXPECT_EQ(b.Mode, "");
  EXPECT_EQ(Out(), "  ! nftables failed: Error: Operation not permitted; no C2 IP is blocked\n");
}

TEST_F(NetBlockTest, NoFirewallProgram) {
  auto b = Blocker({});
  EXPECT_FALSE(b.BlockIPs());
  // The search for programs comes first, so nothing is run on a system that has neither.
  EXPECT_TRUE(runner_->Calls().empty());
  EXPECT_EQ(Out(), "  ! Neither iptables nor nft found; cannot block at the firewall.\n");
}

TEST_F(NetBlockTest, WindowsFirewallRule) {
  info_.OS = "windows";
  runner_->On("netsh", {}, FakeRunner::Ok());
  auto b = Blocker();
  ASSERT_TRUE(b.BlockIPs());
  EXPECT_EQ(b.Mode, "windows-firewall");
  // netsh accepts several rules of the same name, so the old one is deleted first; otherwise each
  // run would add another rule and old addresses would stay blocked.
  EXPECT_THAT(runner_->CallLines(),
              ElementsAre("netsh advfirewall firewall delete rule name=Rookhollow C2 block",
                          "netsh advfirewall firewall add rule name=Rookhollow C2 block dir=out "
                          "action=block remoteip=192.0.2.10,198.51.100.7"));
  // The name contains spaces, and this shows it is passed as one argument. It follows advfirewall,
  // firewall, add and rule, which makes it index 4.
  EXPECT_EQ(runner_->Calls()[1].args[4], "name=Rookhollow C2 block");
  EXPECT_EQ(Out(), "  + Windows Firewall: 'Rookhollow C2 block' blocks 2 C2 IPs\n");

  runner_->On("netsh", {"advfirewall", "firewall", "add"},
              FakeRunner::Exit(1, "", "The requested operation requires elevation.\r\n"));
  out_.str("");
  // A new blocker, because b still has the Mode of its successful run and would not show that a
  // failed run leaves it empty.
  NetBlocker again = Blocker();
  EXPECT_FALSE(again.BlockIPs());
  EXPECT_EQ(again.Mode, "");
  EXPECT_EQ(Out(),
            "  ! netsh failed (run as Administrator): The requested operation requires "
            "elevation.\n");
}

// Runs the pf mechanism inside the temp root. The base SetUp has to come first, since it creates
// the runner and the etc folder. Every pfctl call answers with exit code 1, as pfctl does when pf
// is already enabled, and that answer must not turn the block into a failure.
class PfTest : public NetBlockTest {
 protected:
  void SetUp() override {
    NetBlockTest::SetUp();
    info_.OS = "darwin";
    runner_->On("pfctl", {}, FakeRunner::Exit(1, "", "pf already enabled"));
  }
  std::string conf() const { return root_.path() + "/etc/pf.conf"; }
  std::string anchor() const { return root_.path() + "/etc/pf.anchors/com.rookhollow.c2"; }
  // The text expected at the end of pf.conf: one line declares the anchor, the other loads its
  // rules from the anchor file. The leading line break separates it from what was there before.
  std::string lines() const {
    return "\nanchor \"com.rookhollow.c2\"\nload anchor \"com.rookhollow.c2\" from \"" + anchor() +
           "\"\n";
  }
};

TEST_F(PfTest, AnchorAndConfOnceOnly) {
  // The loose line breaks at the end are reduced to the one that lines() starts with. The second
  // run must recognise its own lines and not add them again, while the mode 0600 survives the
  // rewrite.
  ASSERT_TRUE(fs::WriteFile(conf(), "scrub-anchor \"com.apple/*\"\n\n\n", 0600));
  auto b = Blocker();
  ASSERT_TRUE(b.BlockIPs());
  ASSERT_TRUE(b.BlockIPs());
  EXPECT_EQ(b.Mode, "pf");
  EXPECT_EQ(Read(anchor()),
            "block drop out quick to 192.0.2.10\nblock drop out quick to 198.51.100.7\n");
  EXPECT_EQ(Read(conf()), "scrub-anchor \"com.apple/*\"" + lines());
  EXPECT_EQ(fs::Stat(conf())->mode & 07777, 0600u);
  // The configuration is changed once, but loading the anchor and enabling pf are repeated on
  // every run, so new addresses take effect.
  EXPECT_THAT(runner_->CallLines(),
              ElementsAre("pfctl -a com.rookhollow.c2 -f " + anchor(), "pfctl -e",
                          "pfctl -a com.rookhollow.c2 -f " + anchor(), "pfctl -e"));
  EXPECT_THAT(Out(), HasSubstr("  + pf: anchor com.rookhollow.c2 blocks 2 C2 IPs\n"));
}

TEST_F(PfTest, MissingConfIsCreatedUnreadableConfIsKept) {
  auto b = Blocker();
  ASSERT_TRUE(b.BlockIPs());
  EXPECT_EQ(Read(conf()), lines());
  EXPECT_EQ(fs::Stat(conf())->mode & 07777, 0644u);

  // A pf.conf too large to read must never be replaced by the anchor lines alone.
  ASSERT_EQ(::truncate(conf().c_str(), 17ll << 20), 0);
  out_.str("");
  // The result is still a success: the anchor file is written, and the untouched pf.conf is
  // reported by a message instead.
  ASSERT_TRUE(b.BlockIPs());
  EXPECT_EQ(fs::Stat(conf())->size, 17ll << 20);
  EXPECT_THAT(Out(), HasSubstr("Cannot read " + conf()));
}

TEST_F(PfTest, UnwritableAnchor) {
  // A folder in the anchor file's place cannot be replaced.
  ASSERT_TRUE(fs::MkdirAll(anchor()));
  ASSERT_TRUE(fs::WriteFile(anchor() + "/keep", "x"));
  auto b = Blocker();
  EXPECT_FALSE(b.BlockIPs());
  EXPECT_EQ(b.Mode, "");
  EXPECT_EQ(Out(), "  ! Need root: sudo rookhollow protect --install\n");
  // The anchor file is written before pfctl is called, so a failed write ends the run with pf left
  // as it was.
  EXPECT_TRUE(runner_->Calls().empty());
}

TEST_F(NetBlockTest, OtherSystemBlocksNothing) {
  info_.OS = "freebsd";
  auto b = Blocker();
  EXPECT_FALSE(b.BlockIPs());
  EXPECT_EQ(Out(), "");
  EXPECT_EQ(b.Status(), "not active");
}

TEST_F(NetBlockTest, UnblockRemovesEveryJumpOnEachSystem) {
  // Three jumps are there to remove. The counter lets three -D calls succeed and the fourth fail,
  // and that failure is the sign that no jump is left, hence four -D lines below.
  int jumps = 3;
  runner_->On("iptables", {}, FakeRunner::Exit(1));
  runner_->On("iptables", {"-D"}, [&](const base::exec::Command&) {
    return jumps-- > 0 ? FakeRunner::Ok() : FakeRunner::Exit(1, "", "Bad rule");
  });
  auto b = Blocker();
  b.UnblockIPs();
  // iptables deletes a chain only when it is empty and nothing jumps to it, which fixes the order:
  // jumps, flush, delete. The nft table is removed too, whichever mechanism set up the block, and
  // the failing calls do not stop the rest.
  EXPECT_THAT(
      runner_->CallLines(),
      ElementsAre("iptables -D OUTPUT -j ROOKHOLLOW_C2", "iptables -D OUTPUT -j ROOKHOLLOW_C2",
                  "iptables -D OUTPUT -j ROOKHOLLOW_C2", "iptables -D OUTPUT -j ROOKHOLLOW_C2",
                  "iptables -F ROOKHOLLOW_C2", "iptables -X ROOKHOLLOW_C2",
                  "nft delete table inet rookhollow"));
  EXPECT_EQ(Out(), "  + Firewall rules removed\n");

  for (auto [os, want] : std::vector<std::pair<std::string, std::string>>{
           {"darwin", "pfctl -a com.rookhollow.c2 -F all"},
           {"windows", "netsh advfirewall firewall delete rule name=Rookhollow C2 block"}}) {
    runner_->Clear();
    info_.OS = os;
    auto other = Blocker();
    other.UnblockIPs();
    EXPECT_THAT(runner_->CallLines(), ElementsAre(want)) << os;
  }
}

TEST_F(NetBlockTest, StatusPerMechanism) {
  // A reply pairs a command prefix, program name first, with its output. A prefix with the name
  // alone answers every call of that program.
  struct Case {
    std::string os;
    std::vector<std::pair<std::vector<std::string>, base::exec::Output>> replies;
    std::string want;
  };
  // An existing chain counts even with 0 rules, whereas blank output does not count as a chain.
  // nft is consulted when iptables has no chain. For netsh the text decides, because a reply
  // without the rule's name can come with a success code as well.
  const std::vector<Case> cases = {
      {"linux",
       {{{"iptables", "-S"},
         FakeRunner::Ok("-N ROOKHOLLOW_C2\n-A ROOKHOLLOW_C2 -d 192.0.2.10/32 -j DROP\n"
                        "-A ROOKHOLLOW_C2 -d 198.51.100.7/32 -j DROP\n")}},
       "iptables chain ROOKHOLLOW_C2: 2 drop rules"},
      {"linux",
       {{{"iptables", "-S"}, FakeRunner::Ok("-N ROOKHOLLOW_C2\n")}},
       "iptables chain ROOKHOLLOW_C2: 0 drop rules"},
      {"linux",
       {{{"iptables", "-S"}, FakeRunner::Exit(1, "", "No chain")},
        {{"nft", "list"}, FakeRunner::Ok("table inet rookhollow {}")}},
       "nftables table active"},
      {"linux", {{{"iptables", "-S"}, FakeRunner::Ok(" \n")}}, "not active"},
      {"linux", {}, "not active"},
      {"darwin",
       {{{"pfctl"},
         FakeRunner::Ok("block drop out quick to 192.0.2.10\nblock drop out quick "
                        "to 198.51.100.7\n")}},
       "pf: 2 rules"},
      {"darwin", {{{"pfctl"}, FakeRunner::Ok("")}}, "not active"},
      {"windows",
       {{{"netsh"}, FakeRunner::Ok("Rule Name: Rookhollow C2 block\n")}},
       "Windows Firewall rule active"},
      {"windows",
       {{{"netsh"}, FakeRunner::Ok("No rules match the specified criteria.\n")}},
       "not active"},
  };
  for (const auto& c : cases) {
    auto runner = std::make_shared<FakeRunner>();
    for (const auto& [prefix, reply] : c.replies) {
      std::vector<std::string> args(prefix.begin() + 1, prefix.end());
      runner->On(prefix[0], args, reply);
    }
    platform::Info p = info_;
    p.OS = c.os;
    p.runner = runner;
    // Only P is given: these status queries work without indicators or a UI.
    NetBlocker b{.P = p};
    EXPECT_EQ(b.Status(), c.want) << c.os << " " << c.want;
  }
}

// --- real iptables and nft in a private network and mount namespace ---

constexpr const char* kChildEnv = "RH_NETBLOCK_NETNS_CHILD";
// Printed by the child as soon as it runs. If it is missing from the output, unshare never got as
// far as starting the test, and the parent skips instead of failing.
constexpr const char* kReady = "netblock netns child ready";

// Runs a real program with a time limit. Failure is not checked here, so callers look at ok()
// where it matters; some expect the command to fail.
base::exec::Output Sh(const std::string& name, std::vector<std::string> args) {
  base::exec::Command c;
  c.name = name;
  c.args = std::move(args);
  c.timeout = 30s;
  return base::exec::Run(c);
}

// The error of a TCP connect to ip:9 within 500 ms: ECONNREFUSED when the kernel answered, 0 or
// ETIMEDOUT when the packets went nowhere.
int ConnectError(const char* ip) {
  // A non-blocking socket makes connect return at once with EINPROGRESS, so the wait is bounded by
  // poll and not by the much longer TCP timeout of the system.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(9);
  inet_pton(AF_INET, ip, &a.sin_addr);
  int err = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    err = errno;
    if (err == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      // poll returns 0 when the time ran out. Otherwise the attempt has ended and its result is
      // read from SO_ERROR, which is 0 for a connection and ECONNREFUSED for a refusal.
      if (::poll(&p, 1, 500) == 0) {
        err = ETIMEDOUT;
      } else {
        socklen_t len = sizeof err;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      }
    }
  }
  ::close(fd);
  return err;
}

size_t Count(std::string_view text, std::string_view word) {
  size_t n = 0;
  // The search goes on one character after a match, so overlapping matches count: "aa" is found
  // twice in "aaa".
  for (size_t p = text.find(word); p != std::string_view::npos; p = text.find(word, p + 1)) ++n;
  return n;
}

void RunInChild() {
  std::printf("%s\n", kReady);
  // Output to a pipe is buffered, so without the flush the marker could be lost if the child is
  // killed before it ends.
  std::fflush(stdout);
  if (::geteuid() != 0) GTEST_SKIP() << "needs root inside the namespace";
  for (const char* tool : {"iptables", "nft", "ip", "mount"}) {
    if (!base::exec::LookPath(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  // The loopback device of a new network namespace is down, and nothing could be reached before it
  // is brought up.
  ASSERT_TRUE(Sh("ip", {"link", "set", "lo", "up"}).ok());
  // With the address on loopback the kernel answers for it itself, so no outside host is
  // contacted.
  ASSERT_TRUE(Sh("ip", {"addr", "add", "192.0.2.10/32", "dev", "lo"}).ok());
  // The baseline for the checks below: a refusal proves that packets arrive. Without it, the lack
  // of a refusal after blocking would say nothing about the rules.
  ASSERT_EQ(ConnectError("192.0.2.10"), ECONNREFUSED);

  fs::TempDir root("rh-netblock-ns-");
  ASSERT_TRUE(fs::MkdirAll(Join({root.path(), "etc"})));
  const std::string hosts = Join({root.path(), "etc", "hosts"});
  const std::string bound = Join({root.path(), "bound-hosts"});
  const std::string original = "127.0.0.1 localhost\n";
  // A file can only be bind-mounted over an existing file, so this one is made first. Its
  // different text would show up if the mount were not in effect.
  ASSERT_TRUE(fs::WriteFile(hosts, "placeholder\n", 0644));
  ASSERT_TRUE(fs::WriteFile(bound, original, 0644));
  // The hosts file is a bind mount, as in a container: rename over it fails.
  auto m = Sh("mount", {"--bind", bound, hosts});
  ASSERT_TRUE(m.ok()) << m.err;

  // No runner is set here, unlike in the fixture: the commands are to reach the real programs,
  // with the namespace limiting their effect.
  platform::Info info;
  info.OS = "linux";
  info.root = root.path();
  std::ostringstream out;
  ui::UI ui = ui::New(true, false, ui::Output{&out, false});
  NetBlocker b{.P = info, .I = ParseIndicators(kBlockIndicators), .UI = &ui};
  b.SysDir = Join({root.path(), "system"});
  // Every download fails, so the Refresh below has to work with what is at hand and the test does
  // not depend on a network.
  b.Fetch = [] { return base::Result<update::Fetched>(base::Fail("offline")); };

  // iptables, applied twice: one chain with the two usable addresses, one jump first in OUTPUT.
  ASSERT_TRUE(b.BlockIPs());
  ASSERT_TRUE(b.BlockIPs());
  EXPECT_EQ(b.Mode, "iptables");
  auto output = Sh("iptables", {"-S", "OUTPUT"}).out;
  EXPECT_EQ(Count(output, "-j ROOKHOLLOW_C2"), 1u) << output;
  // The policy line is directly followed by the jump, which shows that it is the first rule of
  // OUTPUT.
  EXPECT_THAT(output, HasSubstr("-P OUTPUT ACCEPT\n-A OUTPUT -j ROOKHOLLOW_C2\n"));
  auto chain = Sh("iptables", {"-S", "ROOKHOLLOW_C2"}).out;
  EXPECT_THAT(chain, HasSubstr("-A ROOKHOLLOW_C2 -d 192.0.2.10/32 -j DROP"));
  EXPECT_THAT(chain, HasSubstr("-A ROOKHOLLOW_C2 -d 198.51.100.7/32 -j DROP"));
  EXPECT_EQ(b.Status(), "iptables chain ROOKHOLLOW_C2: 2 drop rules");
  EXPECT_NE(ConnectError("192.0.2.10"), ECONNREFUSED) << "traffic still reaches the address";
  EXPECT_FALSE(Sh("nft", {"list", "table", "inet", "rookhollow"}).ok());
  // A one-off block with rights and no state: the rules' own status.
  EXPECT_EQ(b.Describe(),
            "iptables chain ROOKHOLLOW_C2: 2 drop rules (not persistent) - run: rookhollow "
            "protect --install (asks for administrator rights)");

  // Undo twice, also with a second jump someone added: nothing is left.
  ASSERT_TRUE(Sh("iptables", {"-A", "OUTPUT", "-j", "ROOKHOLLOW_C2"}).ok());
  // The added jump makes two, and both must go before the chain can be deleted. The second call
  // runs with nothing left to remove.
  b.UnblockIPs();
  b.UnblockIPs();
  EXPECT_EQ(Count(Sh("iptables", {"-S", "OUTPUT"}).out, "ROOKHOLLOW_C2"), 0u);
  EXPECT_FALSE(Sh("iptables", {"-S", "ROOKHOLLOW_C2"}).ok());
  EXPECT_EQ(b.Status(), "not active");
  // The refusal is back, so packets reach the address again and no hidden rule is left behind.
  EXPECT_EQ(ConnectError("192.0.2.10"), ECONNREFUSED);

  // nftables when iptables is not found: one table, one chain, one rule, twice applied.
  NetBlocker n{.P = info, .I = b.I, .UI = &ui};
  // Hides iptables alone and looks up everything else for real, which leads to nft although both
  // are installed.
  n.Find = [](std::string_view name) -> base::Result<std::string> {
    if (name == "iptables") return base::Fail("not found");
    return base::exec::LookPath(name);
  };
  ASSERT_TRUE(n.BlockIPs());
  ASSERT_TRUE(n.BlockIPs());
  EXPECT_EQ(n.Mode, "nftables");
  auto table = Sh("nft", {"list", "table", "inet", "rookhollow"}).out;
  EXPECT_EQ(Count(table, "chain out"), 1u) << table;
  // One rule after two runs, because the chain is flushed before the rule is added.
  EXPECT_EQ(Count(table, " drop"), 1u) << table;
  EXPECT_THAT(table, HasSubstr("ip daddr { 192.0.2.10, 198.51.100.7 } drop"));
  EXPECT_EQ(n.Status(), "nftables table active");
  // The iptables chain was shown to be gone above, so the missing refusal can only be due to the
  // nft table.
  EXPECT_NE(ConnectError("192.0.2.10"), ECONNREFUSED);
  n.UnblockIPs();
  n.UnblockIPs();
  EXPECT_FALSE(Sh("nft", {"list", "table", "inet", "rookhollow"}).ok());
  EXPECT_EQ(n.Status(), "not active");

  // The bind-mounted hosts file is written in place, twice, and restored twice.
  ASSERT_TRUE(b.SinkholeHosts());
  ASSERT_TRUE(b.SinkholeHosts());
  // Read through the source of the mount: the text arriving there shows that the mounted file
  // itself was written.
  EXPECT_EQ(fs::ReadFile(bound).value_or(""), original + "\n" + std::string(kBlock));
  b.UnsinkholeHosts();
  b.UnsinkholeHosts();
  EXPECT_EQ(fs::ReadFile(hosts).value_or(""), original);

  // A refresh without a job during this boot: active until reboot, with the real status.
  auto r = b.Refresh();
  EXPECT_TRUE(r.ok) << r.message;
  // Checked in two pieces because the status in the parentheses between them is not spelled out
  // here.
  EXPECT_THAT(b.Describe(), HasSubstr("active until reboot ("));
  EXPECT_THAT(b.Describe(), HasSubstr(") - make it permanent: rookhollow protect --install"));
  b.UnblockIPs();
  b.UnsinkholeHosts();
  EXPECT_EQ(fs::ReadFile(hosts).value_or(""), original);
  // Comes before root goes out of scope, since a file that is still a mount point cannot be
  // deleted with the temp folder.
  Sh("umount", {hosts});
}

// The test starts its own program again under unshare, so firewall and mount changes stay within
// namespaces that end with the child. The same test body runs in both processes, and the
// environment variable tells the child to do the real work instead of starting yet another child.
TEST(NetBlockNetns, RealFirewallAndHostsFile) {
  if (std::getenv(kChildEnv)) {
    RunInChild();
    return;
  }
  if (!base::exec::LookPath("unshare")) GTEST_SKIP() << "unshare is not installed";
  std::string self = platform::Exe();
  ASSERT_FALSE(self.empty());
  base::exec::Command c;
  c.name = "unshare";
  // The double dash ends unshare's own options, so those after it go to the test program. The
  // filter limits the child to this one test, and without colour its result markers can be
  // searched for as plain text.
  c.args = {"--net",
            "--mount",
            "--",
            self,
            "--gtest_filter=NetBlockNetns.RealFirewallAndHostsFile",
            "--gtest_color=no"};
  c.env = {std::string(kChildEnv) + "=1"};
  c.timeout = 180s;
  auto o = base::exec::Run(c);
  // Looked at before the exit code, because a refused unshare also ends with an error and would
  // otherwise count as a failed test.
  if (o.out.find(kReady) == std::string::npos) {
    GTEST_SKIP() << "private network and mount namespaces are refused here: " << o.err;
  }
  // A skipped test still exits with 0 but is not counted as passed, so it has to be passed on as a
  // skip before the checks below.
  if (o.out.find("[  SKIPPED ]") != std::string::npos) GTEST_SKIP() << o.out;
  EXPECT_EQ(o.code, 0) << o.out << o.err;
  // The exit code is also 0 when the filter matches no test, for instance after a rename. The line
  // with one passed test rules that out.
  EXPECT_NE(o.out.find("[  PASSED  ] 1 test"), std::string::npos) << o.out;
}

}  // namespace
}  // namespace rookhollow::netblock::testing
