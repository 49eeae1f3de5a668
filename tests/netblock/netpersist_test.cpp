// The persistent C2 block: the job texts byte for byte, the state file, the trusted system copy
// of the indicators, install, refresh, uninstall, preview and the one-line description on
// Linux, macOS and Windows through a fake runner and a temp root prefix.
#include "netblock/netpersist.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/filepath.h"
#include "base/timefmt.h"
#include "netblock/netblock_fixture.h"
#include "support/durable_steps.h"

namespace rookhollow::netblock::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Describe() ends with this sentence when no block is in force, and also when rules are found
// without a persistent job. It is held once here so a change of wording touches one place.
constexpr std::string_view kHint =
    "run: rookhollow protect --install (asks for administrator rights)";

// --- texts ---

TEST(NetPersistTexts, SystemdUnits) {
  // The whole unit is compared, so key order, blank lines and the final newline are fixed too. A
  // path of plain characters goes into ExecStart without quotes.
  EXPECT_EQ(NetblockService("/usr/local/lib/rookhollow/rookhollow"),
            "[Unit]\n"
            "Description=Rookhollow: block PolinRider C2 servers at the firewall\n"
            "After=network.target\n"
            "Wants=network-online.target\n"
            "\n"
            "[Service]\n"
            "Type=oneshot\n"
            "ExecStart=/usr/local/lib/rookhollow/rookhollow protect --refresh\n"
            "TimeoutStartSec=120\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
  // A path with special characters is put in single quotes. Inside it "%" is doubled because
  // systemd reads it as a specifier, and "$" is doubled because systemd would expand a variable:
  // "100%" gives "100%%" and "$x" gives "$$x". An apostrophe closes the quotes, stands in double
  // quotes, then opens them again; "&" needs no change.
  EXPECT_THAT(NetblockService("/opt/my dir/100%/$x/it's&"),
              HasSubstr("\nExecStart='/opt/my dir/100%%/$$x/it'\"'\"'s&' protect --refresh\n"));
  // The timer names no Unit=, so systemd starts the service with the same base name. The two files
  // must therefore keep matching names. The first run comes 15 minutes after boot, and later ones
  // are counted a day from the last activation.
  EXPECT_EQ(NetblockTimer(),
            "[Unit]\n"
            "Description=Rookhollow: refresh the C2 block daily\n"
            "\n"
            "[Timer]\n"
            "OnBootSec=15min\n"
            "OnUnitActiveSec=1d\n"
            "Persistent=true\n"
            "\n"
            "[Install]\n"
            "WantedBy=timers.target\n");
}

TEST(NetPersistTexts, LaunchDaemon) {
  // The program path is XML text here, so "&" and the double quotes must come out as entities or
  // the plist would not parse back to the same path. The interval is in seconds: 24 * 60 * 60 =
  // 86400, once a day. Both output streams share the one log path given as second argument.
  EXPECT_EQ(NetblockLaunchd("/opt/a&b/\"rh\"", "/var/log/rookhollow-netblock.log"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "\t<key>Label</key>\n"
            "\t<string>com.rookhollow.netblock</string>\n"
            "\t<key>ProgramArguments</key>\n"
            "\t<array>\n"
            "\t\t<string>/opt/a&amp;b/&quot;rh&quot;</string>\n"
            "\t\t<string>protect</string>\n"
            "\t\t<string>--refresh</string>\n"
            "\t</array>\n"
            "\t<key>RunAtLoad</key>\n"
            "\t<true/>\n"
            "\t<key>StartInterval</key>\n"
            "\t<integer>86400</integer>\n"
            "\t<key>StandardOutPath</key>\n"
            "\t<string>/var/log/rookhollow-netblock.log</string>\n"
            "\t<key>StandardErrorPath</key>\n"
            "\t<string>/var/log/rookhollow-netblock.log</string>\n"
            "</dict>\n"
            "</plist>\n");
  // A path that already contains "&amp;" is escaped again to "&amp;amp;", since parsing must give
  // back the path exactly as it was. The apostrophe stays as it is, which XML allows in element
  // text.
  EXPECT_THAT(NetblockLaunchd("/opt/a&b<c>d\"e'f&amp;", "/l"),
              HasSubstr("\t\t<string>/opt/a&amp;b&lt;c&gt;d&quot;e'f&amp;amp;</string>\n"));
}

// The declaration says UTF-16 because the text is passed through UTF16LE before it is written for
// schtasks. S-1-5-18 is the well-known SID of the local SYSTEM account. Keep this text pure ASCII:
// the size check in the next test counts on one UTF-16 unit per byte.
constexpr std::string_view kTaskXML =
    "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n"
    "<Task version=\"1.4\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\n"
    "  <RegistrationInfo><Description>Rookhollow: block PolinRider C2 servers in Windows "
    "Firewall</Description></RegistrationInfo>\n"
    "  <Triggers>\n"
    "    <BootTrigger><Enabled>true</Enabled><Delay>PT2M</Delay></BootTrigger>\n"
    "    <CalendarTrigger><StartBoundary>2026-01-01T03:00:00</StartBoundary><Enabled>true"
    "</Enabled><ScheduleByDay><DaysInterval>1</DaysInterval></ScheduleByDay></CalendarTrigger>\n"
    "  </Triggers>\n"
    "  <Principals><Principal id=\"Author\"><UserId>S-1-5-18</UserId><RunLevel>HighestAvailable"
    "</RunLevel></Principal></Principals>\n"
    "  <Settings>\n"
    "    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>\n"
    "    <StartWhenAvailable>true</StartWhenAvailable>\n"
    "    <RunOnlyIfNetworkAvailable>false</RunOnlyIfNetworkAvailable>\n"
    "    <ExecutionTimeLimit>PT10M</ExecutionTimeLimit>\n"
    "    <Hidden>true</Hidden>\n"
    "  </Settings>\n"
    "  <Actions Context=\"Author\"><Exec><Command>C:\\Program Files\\R&amp;D\\rookhollow.exe"
    "</Command><Arguments>protect --refresh</Arguments></Exec></Actions>\n"
    "</Task>\n";

// The expected bytes for the short string are built with an explicit length of 10, because they
// contain zero bytes that would end a plain C string early. The literal is split after \xFE so
// that the "A" is not read as a further hex digit of that escape.
TEST(NetPersistTexts, ScheduledTaskInUTF16) {
  EXPECT_EQ(NetblockTaskXML("C:\\Program Files\\R&D\\rookhollow.exe"), kTaskXML);
  // BOM, then one little-endian unit per character: "é" is one unit, an emoji above U+FFFF is
  // "?", an invalid byte U+FFFD.
  EXPECT_EQ(UTF16LE("A\xC3\xA9\xF0\x9F\x98\x80\xFF"), std::string("\xFF\xFE"
                                                                  "A\x00\xE9\x00?\x00\xFD\xFF",
                                                                  10));
  // With ASCII only, each input byte becomes two output bytes, and the byte order mark adds two
  // more. A wrong count would mean a character was dropped or doubled.
  const std::string wide = UTF16LE(kTaskXML);
  EXPECT_EQ(wide.size(), 2 + 2 * kTaskXML.size());
}

TEST(NetPersistTexts, HumanAge) {
  // The pairs sit on both sides of each change of unit. Values are cut, never rounded up: 59min
  // 59s is "59m" and 47h 59min is "47h". Hours run up to 48h, which is the first value shown in
  // days, and 30 days plus 5 hours is "30d". A negative age, as from a clock set back, counts as
  // "moments".
  const std::vector<std::pair<base::timefmt::Duration, std::string>> cases = {
      {-5min, "moments"},   {0s, "moments"},
      {59s, "moments"},     {60s, "1m"},
      {59min + 59s, "59m"}, {1h, "1h"},
      {47h + 59min, "47h"}, {48h, "2d"},
      {49h, "2d"},          {24h * 30 + 5h, "30d"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(human_age(d), want);
}

TEST(NetPersistTexts, StateEncoding) {
  // Error is left empty on purpose: the encoded text below then has no "error" key at all, so the
  // key is written only when there is something to say.
  State s{.TS = "2026-01-02T03:04:05Z",
          .BootTime = 17,
          .Persistent = true,
          .Mode = "iptables",
          .IPs = 2,
          .Hosts = 3,
          .IOCVersion = "2026.1.1.1",
          .Version = "0.5.3",
          .OK = true};
  // The exact text fixes the key order, the two-space indent and the missing newline after the
  // closing brace.
  EXPECT_EQ(EncodeState(s),
            "{\n  \"ts\": \"2026-01-02T03:04:05Z\",\n  \"boot_time\": 17,\n  \"persistent\": "
            "true,\n  \"mode\": \"iptables\",\n  \"ips\": 2,\n  \"hosts\": 3,\n  \"ioc_version\": "
            "\"2026.1.1.1\",\n  \"version\": \"0.5.3\",\n  \"ok\": true\n}");
  // With Error set, the optional key is written as well, and the round trip must give back an
  // equal State.
  s.Error = "hosts file could not be written";
  auto back = StateFromJson(*base::json::Parse(EncodeState(s)));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
  // One field of the wrong type rejects the whole state instead of leaving that field at zero.
  // Describe() then treats such a file as if there were none.
  EXPECT_FALSE(StateFromJson(*base::json::Parse(R"({"ips": "two"})")));
}

// --- operations ---

class NetPersistTest : public NetBlockTest {
 protected:
  void SetUp() override {
    NetBlockTest::SetUp();
    exe_ = Join({root_.path(), "build", "rookhollow"});
    ASSERT_TRUE(fs::MkdirAll(Join({root_.path(), "build"})));
    // The "program" is a short text, so tests can compare the installed copy byte for byte without
    // a real binary.
    ASSERT_TRUE(fs::WriteFile(exe_, "#!program bytes\n", 0755));
    // An empty argument list answers any call of that tool which no longer pattern matches. Tests
    // add patterns such as {"-S"} or {"enable", "--now"} to change one answer and leave the others
    // succeeding.
    runner_->On("iptables", {}, FakeRunner::Ok());
    runner_->On("systemctl", {}, FakeRunner::Ok());
    // This version ends up in the state file, where InstallOnLinux reads it back. It outlasts the
    // fixture object, so TearDown has to reset it.
    SetVersion("0.5.3");
    // A system copy adds to the built-in lists: what the block then holds.
    auto merged = iocs::ParseWithBundled(kBlockIndicators, "test");
    ASSERT_TRUE(merged) << merged.error().message;
    // The expected counts go through BlockableIPs and SinkholeNames instead of being written as
    // numbers, so the messages still match when the built-in lists change. They are strings
    // because most tests paste them into a message.
    ips_ = std::to_string(BlockableIPs((*merged)->MaliciousIPs).size());
    hosts_ = std::to_string(SinkholeNames((*merged)->MaliciousHosts).size());
  }
  void TearDown() override { SetVersion("dev"); }

  // Tests that switch the system or the user change info_ first and then call this for a new
  // blocker. Passing an empty program list gives a machine without a firewall tool.
  NetBlocker Persistent(std::vector<std::string> programs = {"iptables"}) {
    NetBlocker b = Blocker(std::move(programs));
    b.Exe = exe_;
    // The lambda reads fetched_ when it is called, not when the blocker is built, so a test may
    // change the download between two refreshes. It captures the fixture, so the blocker must not
    // outlive the test.
    b.Fetch = [this]() -> base::Result<update::Fetched> {
      if (!fetched_) return base::Fail("download failed: offline");
      // As the download gives it: with the built-in lists added.
      auto db = iocs::ParseWithBundled(*fetched_, "test");
      if (!db) return std::unexpected(db.error());
      // The two parts differ: the text is the download as received, the database has the built-in
      // lists merged in. The refresh test relies on this when it expects the stored file to equal
      // the raw text.
      return update::Fetched{std::string(*fetched_), *db};
    };
    return b;
  }
  // These paths are spelled out here and not taken from the NetBlocker, so a location that moves
  // by mistake fails the tests.
  std::string sysdir() const { return root_.path() + "/etc/rookhollow"; }
  std::string bin() const { return root_.path() + "/usr/local/lib/rookhollow/rookhollow"; }
  std::string unit(std::string_view name) const {
    return root_.path() + "/etc/systemd/system/" + std::string(name);
  }
  // The default mode 0644 matters: a copy with group write permission is refused. A failed ASSERT
  // in this helper leaves only the helper, and the calling test goes on.
  void PutSystemIOCs(std::string_view text, mode_t mode = 0644) {
    ASSERT_TRUE(fs::MkdirAll(sysdir(), 0755));
    ASSERT_TRUE(fs::WriteFile(sysdir() + "/iocs.json", text, mode));
  }
  // Writes a state directly, so Describe() can be tested for ages and counts that a real refresh
  // would not produce.
  void PutState(const State& s) {
    ASSERT_TRUE(fs::MkdirAll(sysdir(), 0755));
    ASSERT_TRUE(fs::WriteFile(sysdir() + "/netblock-state.json", EncodeState(s), 0644));
  }

  std::string exe_;
  // No value means the machine is offline: Fetch then fails, and Refresh is expected to go on with
  // the indicators it has.
  std::optional<std::string> fetched_;
  std::string ips_, hosts_;  // counts of the system copy with the built-in lists
};

TEST_F(NetPersistTest, LocationsFollowTheSystem) {
  auto b = Persistent();
  EXPECT_EQ(b.SystemDir(), sysdir());
  EXPECT_EQ(b.SystemBin(), bin());
  EXPECT_EQ(b.state_path(), sysdir() + "/netblock-state.json");
  info_.OS = "darwin";
  auto mac = Persistent();
  EXPECT_EQ(mac.SystemDir(), root_.path() + "/Library/Application Support/Rookhollow");
  EXPECT_EQ(mac.SystemBin(), root_.path() + "/usr/local/libexec/rookhollow/rookhollow");
  // The Windows locations carry no temp root prefix. Tests that write files as Windows must
  // therefore redirect them through SysDir or the environment.
  info_.OS = "windows";
  auto win = Persistent();
  EXPECT_EQ(win.SystemDir(), "C:\\ProgramData\\Rookhollow");
  EXPECT_EQ(win.SystemBin(), "C:\\Program Files\\Rookhollow\\rookhollow.exe");
  // The variables are set after the blocker was built and still take effect, so the locations are
  // worked out on each call and not stored.
  env_.Set("ProgramData", "D:\\Data");
  env_.Set("ProgramFiles", "D:\\Apps");
  EXPECT_EQ(win.state_path(), "D:\\Data\\Rookhollow\\netblock-state.json");
  EXPECT_EQ(win.SystemBin(), "D:\\Apps\\Rookhollow\\rookhollow.exe");
  // The order of precedence is the SysDir field first, then this variable, then the platform's own
  // folder. Each step here adds the stronger source while the weaker ones remain set.
  env_.Set("ROOKHOLLOW_SYSTEM_DIR", "/srv/sys");
  EXPECT_EQ(win.SystemDir(), "/srv/sys");
  win.SysDir = "/override";
  EXPECT_EQ(win.SystemDir(), "/override");
}

TEST_F(NetPersistTest, SystemIndicatorsOnlyWhenTrusted) {
  // Load("") gives the built-in indicators. Their version differs from kBlockVersion, so comparing
  // versions tells which of the two sources was used.
  auto bundled = *iocs::Load("");
  auto b = Persistent();
  EXPECT_EQ(b.system_iocs()->Version, bundled->Version);  // none yet
  PutSystemIOCs(kBlockIndicators);
  EXPECT_EQ(b.system_iocs()->Version, kBlockVersion);

  // Writable by others, owned by another user, a link, invalid, or older: the built-in copy.
  ASSERT_EQ(::chmod((sysdir() + "/iocs.json").c_str(), 0664), 0);
  EXPECT_EQ(b.system_iocs()->Version, bundled->Version);
  // The mode is put right again before the owner changes, so that the owner is the only reason
  // left for a refusal.
  ASSERT_EQ(::chmod((sysdir() + "/iocs.json").c_str(), 0644), 0);
  // Giving a file to another user needs root on Linux, so this test has to run with those rights.
  ASSERT_EQ(::chown((sysdir() + "/iocs.json").c_str(), 1234, 1234), 0);
  EXPECT_EQ(b.system_iocs()->Version, bundled->Version);
  ASSERT_TRUE(fs::Remove(sysdir() + "/iocs.json"));
  // The link's target has a valid mode and valid content. The refusal can then come only from the
  // name being a link.
  const std::string elsewhere = Join({root_.path(), "elsewhere.json"});
  ASSERT_TRUE(fs::WriteFile(elsewhere, kBlockIndicators, 0644));
  ASSERT_EQ(::symlink(elsewhere.c_str(), (sysdir() + "/iocs.json").c_str()), 0);
  EXPECT_EQ(b.system_iocs()->Version, bundled->Version);
  ASSERT_TRUE(fs::Remove(sysdir() + "/iocs.json"));
  PutSystemIOCs("{not json");
  EXPECT_EQ(b.system_iocs()->Version, bundled->Version);
  // The content stays valid and only the version changes to one below the built-in version, so the
  // comparison of versions alone decides.
  std::string older(kBlockIndicators);
  older.replace(older.find(kBlockVersion), kBlockVersion.size(), "2000.1.1.1");
  PutSystemIOCs(older);
  EXPECT_EQ(b.system_iocs()->Version, bundled->Version);
}

TEST_F(NetPersistTest, SystemIndicatorsThatActOutsideTheCampaignAreRefused) {
  auto bundled = *iocs::Load("");
  auto b = Persistent();
  std::string loopback(kBlockIndicators);
  loopback.replace(loopback.find("192.0.2.10"), 10, "127.0.0.1");
  PutSystemIOCs(loopback);
  EXPECT_EQ(b.system_iocs()->Version, bundled->Version);
  // The whole output is compared: one call prints one line, which names the file, the list, the
  // entry and the reason. The refused copy is not used in part; the built-in version applies.
  EXPECT_EQ(out_.str(),
            "  ! system indicator copy " + sysdir() +
                "/iocs.json refused: malicious_ips \"127.0.0.1\": a loopback address\n");
}

// The system copy of the program is made fresh at its ".new" name (a link left there is
// replaced, never written through) and is on disk before the rename that puts it in place.
TEST_F(NetPersistTest, TheSystemCopyIsDurableAndNeverWrittenThroughALeftoverName) {
  PutSystemIOCs(kBlockIndicators);
  auto b = Persistent();
  // The target folder is made ahead of the install so that the leftover link can be planted in it.
  ASSERT_TRUE(fs::MkdirAll(base::filepath::Dir(bin()), 0755));
  // If the install opened ".new" through the link, the program bytes would land in this file. Its
  // distinct text makes that visible afterwards.
  const std::string elsewhere = root_.path() + "/elsewhere";
  ASSERT_TRUE(fs::WriteFile(elsewhere, "someone's file", 0644));
  ASSERT_EQ(::symlink(elsewhere.c_str(), (bin() + ".new").c_str()), 0);
  // The recorder has to exist before the install starts, or the early steps would be missing from
  // its list.
  rookhollow::testing::DurableSteps steps;
  auto r = b.InstallPersistent();
  EXPECT_TRUE(r.ok) << r.message;
  EXPECT_EQ(Read(bin()), "#!program bytes\n");
  EXPECT_EQ(Read(elsewhere), "someone's file");
  EXPECT_FALSE(fs::Exists(bin() + ".new"));
  // The order is what makes the copy last through a crash. Without the first fsync the final name
  // could point to contents that never reached the disk; without the fsync of the folder the
  // rename itself could be lost.
  EXPECT_TRUE(steps.InOrder(
      {"fsync " + bin() + ".new", "rename " + bin(), "fsync-dir " + base::filepath::Dir(bin())}))
      << steps.Text();
}

TEST_F(NetPersistTest, InstallOnLinux) {
  PutSystemIOCs(kBlockIndicators);
  auto b = Persistent();
  auto r = b.InstallPersistent();
  EXPECT_TRUE(r.ok) << r.message;
  EXPECT_EQ(r.message, "persistent C2 block installed (" + bin() + "); " + ips_ + " IPs blocked, " +
                           hosts_ + " hosts sinkholed (indicators " + kBlockVersion + ")");
  EXPECT_EQ(Read(bin()), "#!program bytes\n");
  // The mask 07777 drops the file type but keeps setuid, setgid and sticky along with the
  // permissions, so an unexpected special bit would fail the test as well.
  EXPECT_EQ(fs::Stat(bin())->mode & 07777, 0755u);
  EXPECT_FALSE(fs::Exists(bin() + ".new"));
  EXPECT_EQ(Read(unit("rookhollow-netblock.service")), NetblockService(bin()));
  EXPECT_EQ(Read(unit("rookhollow-netblock.timer")), NetblockTimer());
  EXPECT_EQ(fs::Stat(unit("rookhollow-netblock.timer"))->mode & 07777, 0644u);
  EXPECT_EQ(fs::Stat(sysdir())->mode & 07777, 0755u);

  // Firewall calls go through the same runner, so only the systemctl lines are picked out. Their
  // order counts: daemon-reload must come first so that systemd knows the new units. The service
  // is enabled without --now because the install applies the block itself.
  std::vector<std::string> systemctl;
  for (const auto& line : runner_->CallLines()) {
    if (line.starts_with("systemctl")) systemctl.push_back(line);
  }
  EXPECT_THAT(systemctl, ElementsAre("systemctl daemon-reload",
                                     "systemctl enable --now rookhollow-netblock.timer",
                                     "systemctl enable rookhollow-netblock.service"));

  auto [st, found] = b.ReadState();
  ASSERT_TRUE(found);
  EXPECT_TRUE(st.Persistent);
  EXPECT_EQ(st.Mode, "iptables");
  EXPECT_EQ(std::to_string(st.IPs), ips_);
  EXPECT_EQ(std::to_string(st.Hosts), hosts_);
  EXPECT_EQ(st.IOCVersion, kBlockVersion);
  EXPECT_EQ(st.Version, "0.5.3");
  EXPECT_EQ(st.BootTime, boot_);
  EXPECT_TRUE(st.OK);
  EXPECT_EQ(st.Error, "");
  EXPECT_TRUE(base::timefmt::ParseRFC3339(st.TS));
  // The last byte is the closing brace, so the file holds the encoded state with nothing added
  // after it.
  EXPECT_EQ(Read(b.state_path()).back(), '}');

  // The rules are there (the fake iptables lists one drop rule).
  runner_->On("iptables", {"-S"}, FakeRunner::Ok("-N ROOKHOLLOW_C2\n-A ROOKHOLLOW_C2 -j DROP\n"));
  EXPECT_EQ(b.Describe(), "active (persistent; " + ips_ + " IPs, " + hosts_ +
                              " hosts; applied moments ago; indicators " + kBlockVersion + ")");
  // This blocker has no program to copy and no download, and still gives the same line. Describe()
  // depends only on the platform, the boot time and what is stored on the machine.
  NetBlocker status_only{.P = info_};
  status_only.Boot = [this] { return boot_; };
  EXPECT_EQ(status_only.Describe(), b.Describe());
}

TEST_F(NetPersistTest, InstallStopsAtTheFirstFailure) {
  // The rights are checked before anything else runs: after both refused calls the runner has seen
  // no command.
  info_.euid = 501;
  EXPECT_EQ(Persistent().InstallPersistent().message, "needs root/Administrator");
  EXPECT_EQ(Persistent().UninstallPersistent().message, "needs root/Administrator");
  EXPECT_TRUE(runner_->Calls().empty());

  info_.euid = 0;
  // The user is root again here, so the platform is the only thing left to refuse.
  info_.OS = "freebsd";
  EXPECT_EQ(Persistent().InstallPersistent().message, "unsupported platform");
}

// A boot job that cannot be registered (no systemd as PID 1, access denied) still leaves the
// block in force now: the message says so with the command's own lines, the job's files go, the
// state is not persistent, and only the job counts as failed.
TEST_F(NetPersistTest, AJobThatCannotBeRegisteredStillBlocksNow) {
  struct Case {
    const char* name;
    std::string err;   // systemctl enable's error output
    std::string said;  // after "the boot job could not be registered: "
  };
  // The expected text loses the final newline of the command's output but keeps the one between
  // its two lines.
  const std::vector<Case> cases = {
      {"no systemd",
       "Created symlink /etc/systemd/system/timers.target.wants/rookhollow-netblock.timer.\n"
       "System has not been booted with systemd as init system (PID 1). Can't operate.\n",
       "systemctl enable failed: Created symlink "
       "/etc/systemd/system/timers.target.wants/rookhollow-netblock.timer.\n"
       "System has not been booted with systemd as init system (PID 1). Can't operate."},
      {"access denied", "Failed to enable unit: Access denied\n",
       "systemctl enable failed: Failed to enable unit: Access denied"},
  };
  PutSystemIOCs(kBlockIndicators);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only "enable --now" fails, while daemon-reload and the other calls still succeed. The second
    // round sets a new answer for the same arguments.
    runner_->On("systemctl", {"enable", "--now"}, FakeRunner::Exit(1, "", c.err));
    auto b = Persistent();
    auto r = b.InstallPersistent();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, ips_ + " IPs blocked, " + hosts_ + " hosts sinkholed (indicators " +
                             kBlockVersion +
                             "); blocked until reboot; the "
                             "boot job could not be registered: " +
                             c.said);
    // The program copy stays while both unit files go. The timer file must not remain, because its
    // presence alone makes a later refresh record the block as persistent.
    EXPECT_TRUE(fs::Exists(bin()));
    EXPECT_FALSE(fs::Exists(unit("rookhollow-netblock.timer")));
    EXPECT_FALSE(fs::Exists(unit("rookhollow-netblock.service")));
    // Persistent and OK answer different questions: whether a boot job exists, and whether the
    // block was applied. Here the rules are in force, so OK is true although the install as a
    // whole failed.
    auto [st, found] = b.ReadState();
    ASSERT_TRUE(found);
    EXPECT_FALSE(st.Persistent);
    EXPECT_TRUE(st.OK);
    EXPECT_THAT(b.Describe(), ::testing::StartsWith("active until reboot (" + ips_ + " IPs, " +
                                                    hosts_ + " hosts)"));
  }
}

TEST_F(NetPersistTest, RefreshWithoutJobAndAcrossReboot) {
  PutSystemIOCs(kBlockIndicators);
  auto b = Persistent();
  // No download is set, so the fetch fails. The refresh still succeeds with the stored indicators,
  // because being offline must not cost the block.
  auto r = b.Refresh();
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.message, ips_ + " IPs blocked, " + hosts_ + " hosts sinkholed (indicators " +
                           kBlockVersion + ")");
  EXPECT_FALSE(b.ReadState().first.Persistent);
  EXPECT_EQ(b.Describe(), "active until reboot (" + ips_ + " IPs, " + hosts_ +
                              " hosts) - make it permanent: rookhollow protect "
                              "--install");
  // The state holds the boot time of the refresh. Once the current boot time differs and no job
  // exists, the rules must have been lost, whatever the state file says.
  boot_ += 600;
  EXPECT_EQ(b.Describe(),
            "not active (rules from a previous boot were lost) - " + std::string(kHint));
}

TEST_F(NetPersistTest, RefreshInstallsOnlyNewerIndicators) {
  auto b = Persistent();
  // There is no system copy yet, so the built-in list is what the first download has to beat.
  const auto bundled = *iocs::Load("");

  // Older than the applied copy: nothing written.
  std::string older(kBlockIndicators);
  older.replace(older.find(kBlockVersion), kBlockVersion.size(), "2000.1.1.1");
  fetched_ = older;
  auto r = b.Refresh();
  EXPECT_TRUE(r.ok);
  // An older download is not an error: the refresh succeeds with the built-in version and does not
  // say "updated".
  EXPECT_THAT(r.message, HasSubstr("(indicators " + bundled->Version + ")"));
  EXPECT_FALSE(fs::Exists(sysdir() + "/iocs.json"));

  fetched_ = std::string(kBlockIndicators);
  r = b.Refresh();
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.message, ips_ + " IPs blocked, " + hosts_ +
                           " hosts sinkholed (indicators updated to " + kBlockVersion + ")");
  // The stored file is the downloaded text itself, not the merged lists. The built-in entries are
  // added when it is read.
  EXPECT_EQ(Read(sysdir() + "/iocs.json"), kBlockIndicators);
  EXPECT_EQ(fs::Stat(sysdir() + "/iocs.json")->mode & 07777, 0644u);
  EXPECT_FALSE(fs::Exists(sysdir() + "/iocs.json.tmp"));
  // The new indicators are both applied in this run and stored for the next one: the state and
  // system_iocs() agree on the version.
  EXPECT_EQ(b.ReadState().first.IOCVersion, kBlockVersion);
  EXPECT_EQ(b.system_iocs()->Version, kBlockVersion);

  // The same version again is not newer.
  r = b.Refresh();
  EXPECT_EQ(r.message, ips_ + " IPs blocked, " + hosts_ + " hosts sinkholed (indicators " +
                           kBlockVersion + ")");
}

// A downloaded file with every list but the required ones emptied still leaves the built-in
// servers blocked and sinkholed: it adds, it never drops.
TEST_F(NetPersistTest, AGuttedDownloadKeepsTheBuiltInServersBlocked) {
  const auto bundled = *iocs::Load("");
  // Only the three lists needed for the file to be accepted have an entry. Both block lists are
  // empty, so whatever gets blocked below comes from the built-in data.
  fetched_ = R"({"version": ")" + kBlockVersion +
             R"(", "literal_signatures": ["x"], "marker_regexes": ["x"], "config_files": ["x"],
                "malicious_ips": [], "malicious_hosts": []})";
  auto b = Persistent();
  auto r = b.Refresh();
  ASSERT_TRUE(r.ok) << r.message;
  // The download was really taken, as its version is recorded. Without this check the test could
  // pass simply because the file was refused.
  EXPECT_EQ(b.ReadState().first.IOCVersion, kBlockVersion);
  const auto lines = runner_->CallLines();
  for (const auto& ip : BlockableIPs(bundled->MaliciousIPs)) {
    EXPECT_THAT(lines, ::testing::Contains("iptables -A ROOKHOLLOW_C2 -d " + ip + " -j DROP"));
  }
  const std::string text = Read(hosts());
  for (const auto& name : SinkholeNames(bundled->MaliciousHosts)) {
    EXPECT_THAT(text, HasSubstr("0.0.0.0 " + name + "\n"));
  }
  // The count equals the built-in list alone, so the empty lists neither removed nor added an
  // address.
  EXPECT_EQ(b.ReadState().first.IPs,
            static_cast<int64_t>(BlockableIPs(bundled->MaliciousIPs).size()));
}

TEST_F(NetPersistTest, FailedLayersAreRecorded) {
  PutSystemIOCs(kBlockIndicators);
  // Only the hosts file fails: recorded as partly applied, and the refresh fails saying what
  // is in force.
  ASSERT_TRUE(fs::Remove(hosts()));
  auto b = Persistent();
  auto r = b.Refresh();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message,
            "C2 block incomplete: the firewall rules are in force, the hosts sinkhole is not "
            "(indicators " +
                kBlockVersion + ")");
  // Error is set while OK stays true. OK means that at least one layer is in force, and Error
  // names the one that is not; only when both fail does OK become false.
  EXPECT_EQ(b.ReadState().first.Error, "hosts file could not be written");
  EXPECT_TRUE(b.ReadState().first.OK);

  // Only the firewall fails (every rule refused): never reported as blocked.
  ASSERT_TRUE(fs::WriteFile(hosts(), "127.0.0.1 localhost\n", 0644));
  runner_->On("iptables", {"-A"}, FakeRunner::Exit(4, "", "RULE_APPEND failed"));
  r = b.Refresh();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message,
            "C2 block incomplete: the hosts sinkhole is in force, the firewall rules are not "
            "(indicators " +
                kBlockVersion + ")");
  EXPECT_EQ(b.ReadState().first.Error, "firewall rules could not be applied");
  // Appending works again from here on, so the next firewall failure comes from having no firewall
  // program at all.
  runner_->On("iptables", {"-A"}, FakeRunner::Ok());
  ASSERT_TRUE(fs::Remove(hosts()));

  // Both fail, with the job installed: the description shows the failure and the missing rules.
  auto none = Persistent({});
  ASSERT_TRUE(fs::MkdirAll(root_.path() + "/etc/systemd/system"));
  // Writing the timer file by hand is enough to count as installed. The refresh below records
  // Persistent without an install having run.
  ASSERT_TRUE(fs::WriteFile(unit("rookhollow-netblock.timer"), NetblockTimer(), 0644));
  r = none.Refresh();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message, "firewall rules could not be applied; hosts file could not be written");
  auto st = none.ReadState().first;
  EXPECT_FALSE(st.OK);
  EXPECT_TRUE(st.Persistent);
  EXPECT_EQ(st.Mode, "");
  // With root rights Describe() also checks the live rules. A failing list command adds "RULES
  // MISSING" after the recorded error.
  runner_->On("iptables", {"-S"}, FakeRunner::Exit(1, "", "No chain"));
  EXPECT_EQ(none.Describe(),
            "active (persistent; " + ips_ + " IPs, " + hosts_ +
                " hosts; applied moments ago; indicators " + kBlockVersion +
                ") - "
                "last refresh failed: firewall rules could not be applied; hosts file could not be "
                "written - RULES MISSING; run: rookhollow protect --refresh");
  // Without rights the rules are not looked at.
  info_.euid = 501;
  // For an ordinary user the line ends with the recorded error. Missing rules are not claimed,
  // since this user was not able to look.
  NetBlocker user{.P = info_};
  EXPECT_THAT(user.Describe(), ::testing::EndsWith("could not be written"));
}

TEST_F(NetPersistTest, DescribeAgesAndStates) {
  ASSERT_TRUE(fs::MkdirAll(root_.path() + "/etc/systemd/system"));
  ASSERT_TRUE(fs::WriteFile(unit("rookhollow-netblock.timer"), NetblockTimer(), 0644));
  runner_->On("iptables", {"-S"}, FakeRunner::Ok("-N ROOKHOLLOW_C2\n-A ROOKHOLLOW_C2 -j DROP\n"));
  auto now = base::timefmt::Now();
  // The counts and the version are made up and match no indicator list, which shows that
  // Describe() repeats the state file and does not count again.
  State s{
      .BootTime = boot_, .Persistent = true, .IPs = 4, .Hosts = 5, .IOCVersion = "v1", .OK = true};
  // The ages lie on both sides of the 48-hour change. A few seconds of test time do no harm, since
  // 47h and a little is still "47h". A time in the future gives a negative age, shown as
  // "moments", and a text that is not a timestamp becomes "unknown age".
  const std::vector<std::pair<std::string, std::string>> ages = {
      {base::timefmt::RFC3339(now - 47h), "applied 47h ago"},
      {base::timefmt::RFC3339(now - 49h), "applied 2d ago"},
      {base::timefmt::RFC3339(now + 3h), "applied moments ago"},
      {"yesterday", "unknown age"},
  };
  auto b = Persistent();
  for (const auto& [ts, want] : ages) {
    s.TS = ts;
    PutState(s);
    EXPECT_EQ(b.Describe(), "active (persistent; 4 IPs, 5 hosts; " + want + "; indicators v1)");
  }

  // A state file that does not decode counts as none; then the rules' status with rights.
  ASSERT_TRUE(fs::WriteFile(sysdir() + "/netblock-state.json", "{\"ips\": \"x\"}", 0644));
  // The timer file is still there, but without a readable state the line falls back to the live
  // rules, counting the one DROP line in the fake listing.
  EXPECT_EQ(b.Describe(),
            "iptables chain ROOKHOLLOW_C2: 1 drop rules (not persistent) - " + std::string(kHint));
  info_.euid = 501;
  // Without rights the rules cannot be listed, so the answer is the same as for a machine with no
  // block.
  EXPECT_EQ(Persistent().Describe(), "not active - " + std::string(kHint));
  info_.euid = 0;
  runner_->On("iptables", {"-S"}, FakeRunner::Exit(1));
  EXPECT_EQ(Persistent().Describe(), "not active - " + std::string(kHint));
}

TEST_F(NetPersistTest, SystemDirFromEnvironment) {
  fs::TempDir sys("rh-sysdir-");
  // The folder is used exactly as given, without the temp root prefix. Only the indicators and the
  // state move there; the program and the units keep their normal places, as the checks below
  // show.
  env_.Set("ROOKHOLLOW_SYSTEM_DIR", sys.path());
  auto b = Persistent();
  auto r = b.InstallPersistent();
  ASSERT_TRUE(r.ok) << r.message;
  EXPECT_TRUE(fs::Exists(sys.path() + "/netblock-state.json"));
  EXPECT_FALSE(fs::Exists(sysdir()));
  EXPECT_TRUE(fs::Exists(bin()));
  EXPECT_TRUE(fs::Exists(unit("rookhollow-netblock.timer")));
}

TEST_F(NetPersistTest, UninstallRemovesEverything) {
  PutSystemIOCs(kBlockIndicators);
  auto b = Persistent();
  ASSERT_TRUE(b.InstallPersistent().ok);
  // Clear() forgets the recorded calls but keeps the prepared answers, so calls[0] below is the
  // first command of the uninstall.
  runner_->Clear();
  auto r = b.UninstallPersistent();
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.message, "persistent C2 block removed");
  auto calls = runner_->CallLines();
  ASSERT_GE(calls.size(), 3u);
  // The timer is stopped first, with --now, so that it cannot start the service during the
  // removal.
  EXPECT_EQ(calls[0], "systemctl disable --now rookhollow-netblock.timer");
  EXPECT_EQ(calls[1], "systemctl disable rookhollow-netblock.service");
  EXPECT_EQ(calls[2], "systemctl daemon-reload");
  EXPECT_FALSE(fs::Exists(unit("rookhollow-netblock.service")));
  EXPECT_FALSE(fs::Exists(unit("rookhollow-netblock.timer")));
  EXPECT_FALSE(fs::Exists(bin()));
  EXPECT_FALSE(fs::Exists(root_.path() + "/usr/local/lib/rookhollow"));
  EXPECT_FALSE(fs::Exists(sysdir()));
  // The hosts file is back to its original text byte for byte, so the sinkhole section leaves no
  // trace, not even a blank line.
  EXPECT_EQ(Read(hosts()), kHostsText);
  EXPECT_EQ(b.Describe(), "not active - " + std::string(kHint));

  // Nothing installed: still removed; a folder holding other files stays.
  ASSERT_TRUE(fs::MkdirAll(sysdir()));
  // Uninstall removes its own files and then the folder only if it is empty, so this foreign file
  // keeps the folder in place.
  ASSERT_TRUE(fs::WriteFile(sysdir() + "/other", "x"));
  r = b.UninstallPersistent();
  EXPECT_EQ(r.message, "persistent C2 block removed");
  EXPECT_TRUE(fs::Exists(sysdir() + "/other"));

  // What could not be removed is an error: a timer systemd would not disable, rules left.
  ASSERT_TRUE(b.InstallPersistent().ok);
  // The uninstall does not stop at the first problem: the refused timer and the remaining DROP
  // rule are both reported in one message, joined by "; ".
  runner_->On("systemctl", {"disable", "--now"}, FakeRunner::Exit(1, "", "Access denied\n"));
  runner_->On("iptables", {"-S"}, FakeRunner::Ok("-N C2\n-A C2 -d 203.0.113.9/32 -j DROP\n"));
  r = b.UninstallPersistent();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message,
            "persistent C2 block not fully removed: systemctl disable --now "
            "rookhollow-netblock.timer failed: Access denied; firewall rules still in place "
            "(" +
                b.Status() + ")");
}

TEST_F(NetPersistTest, PreviewPerSystem) {
  PutSystemIOCs(kBlockIndicators);
  auto b = Persistent();
  // The first and last lines are the same on the three systems. That holds because the mac and
  // Windows blockers below get this same folder through SysDir.
  const std::string first = "would keep a root-owned copy of the indicators in " + sysdir() + "\n";
  const std::string last = "would block " + ips_ + " IPs at the firewall and sinkhole " + hosts_ +
                           " hostnames (indicators " + kBlockVersion + ")";
  EXPECT_EQ(b.PreviewInstall(), first + "would run the block from " + bin() + "\nwould write " +
                                    unit("rookhollow-netblock.service") + " and " +
                                    unit("rookhollow-netblock.timer") +
                                    ", enable the timer (boot + daily)\n" + last);
  // A preview must change nothing: no program copy appears and no command runs.
  EXPECT_FALSE(fs::Exists(bin()));
  EXPECT_TRUE(runner_->Calls().empty());

  info_.OS = "darwin";
  auto mac = Persistent();
  mac.SysDir = sysdir();
  EXPECT_EQ(mac.PreviewInstall(),
            first + "would run the block from " + root_.path() +
                "/usr/local/libexec/rookhollow/rookhollow\nwould write " + root_.path() +
                "/Library/LaunchDaemons/com.rookhollow.netblock.plist (RunAtLoad + daily)\n" +
                last);
  info_.OS = "windows";
  auto win = Persistent();
  win.SysDir = sysdir();
  // The Windows path is joined with a backslash, which is an ordinary character in a file name on
  // the POSIX host. This creates one file with the backslash in its name beside the folder, and
  // that is the name the blocker looks up.
  ASSERT_TRUE(fs::WriteFile(sysdir() + "\\iocs.json", kBlockIndicators, 0644));
  EXPECT_EQ(win.PreviewInstall(),
            first +
                "would run the block from C:\\Program Files\\Rookhollow\\rookhollow.exe\n"
                "would register scheduled task \"Rookhollow NetBlock\" (SYSTEM, at boot + "
                "daily)\n" +
                last);
}

TEST_F(NetPersistTest, MacInstallAndLaunchctlFallback) {
  info_.OS = "darwin";
  runner_->On("pfctl", {}, FakeRunner::Ok());
  runner_->On("launchctl", {}, FakeRunner::Ok());
  // Loading the daemon has two ways: "bootstrap", and "load -w" if that fails. Both fail in this
  // first part.
  runner_->On("launchctl", {"bootstrap"}, FakeRunner::Exit(5, "", "Bootstrap failed: 5\n"));
  runner_->On("launchctl", {"load"}, FakeRunner::Exit(1, "", "Load failed\n"));
  const std::string plist = root_.path() + "/Library/LaunchDaemons/com.rookhollow.netblock.plist";
  const std::string mac_bin = root_.path() + "/usr/local/libexec/rookhollow/rookhollow";
  auto r = Persistent().InstallPersistent();
  // Blocked now all the same; the daemon that could not be loaded goes again.
  EXPECT_FALSE(r.ok);
  // Both error texts are kept, joined by a space, and only the final newline is cut. The newline
  // after "5" therefore stays, followed by " Load failed".
  EXPECT_THAT(r.message, ::testing::EndsWith("; blocked until reboot; the boot job could not be "
                                             "registered: launchctl failed: Bootstrap failed: 5\n"
                                             " Load failed"));
  EXPECT_FALSE(fs::Exists(plist));

  runner_->Clear();
  // Only "load" is changed, and "bootstrap" still fails because Clear() keeps the answers. The
  // install now succeeds through the second way, so calls[2] is the load command.
  runner_->On("launchctl", {"load"}, FakeRunner::Ok());
  auto b = Persistent();
  r = b.InstallPersistent();
  EXPECT_TRUE(r.ok) << r.message;
  auto calls = runner_->CallLines();
  // The bootout comes first so that a daemon loaded by an earlier install does not stand in the
  // way of the new one.
  EXPECT_EQ(calls[0], "launchctl bootout system/com.rookhollow.netblock");
  EXPECT_EQ(calls[1], "launchctl bootstrap system " + plist);
  EXPECT_EQ(calls[2], "launchctl load -w " + plist);
  EXPECT_TRUE(b.JobInstalled());
  EXPECT_EQ(b.ReadState().first.Mode, "pf");

  runner_->Clear();
  EXPECT_TRUE(b.UninstallPersistent().ok);
  EXPECT_EQ(runner_->CallLines()[0], "launchctl bootout system/com.rookhollow.netblock");
  EXPECT_FALSE(fs::Exists(plist));
  EXPECT_FALSE(b.JobInstalled());
}

TEST_F(NetPersistTest, WindowsInstallRegistersTaskFromUTF16File) {
  info_.OS = "windows";
  // Windows paths are joined with backslashes; below a temp folder they stay inside it.
  fs::TempDir temp("rh-windows-");
  env_.Set("ProgramFiles", temp.path() + "/pf");
  runner_->On("netsh", {}, FakeRunner::Ok());
  std::string task_bytes, task_path;
  // The file has to be read during the call, because it is deleted once the task is registered.
  // The arguments are /Create, /TN, the name, /XML, the path and /F, so the path has index 4.
  runner_->On("schtasks", {"/Create"}, [&](const base::exec::Command& c) {
    task_path = c.args[4];
    task_bytes = fs::ReadFile(task_path).value_or("");
    return FakeRunner::Ok();
  });
  runner_->On("schtasks", {"/Query"}, FakeRunner::Ok());

  auto b = Persistent();
  b.SysDir = temp.path() + "/sys";
  auto r = b.InstallPersistent();
  // The hosts file under %SystemRoot% is not there, so only the firewall layer applies: the job
  // is in place, and the install fails saying what is in force.
  const std::string win_bin = temp.path() + "/pf\\Rookhollow\\rookhollow.exe";
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message, "persistent C2 block installed (" + win_bin +
                           "); C2 block incomplete: the firewall rules are in force, the hosts "
                           "sinkhole is not (indicators " +
                           (*iocs::Load(""))->Version + ")");
  EXPECT_EQ(task_path, temp.path() + "/sys\\netblock-task.xml");
  // The registered file is the task XML with the installed path in it, encoded as UTF-16 with its
  // byte order mark.
  EXPECT_EQ(task_bytes, UTF16LE(NetblockTaskXML(win_bin)));
  EXPECT_FALSE(fs::Exists(task_path));  // removed after registering
  EXPECT_THAT(
      runner_->CallLines(),
      ::testing::Contains("schtasks /Create /TN Rookhollow NetBlock /XML " + task_path + " /F"));
  // On the POSIX host the backslashes are part of the name, so the program lands as a single file
  // directly in the temp folder.
  EXPECT_EQ(Read(win_bin), "#!program bytes\n");
  auto st = b.ReadState().first;
  // The job counts as installed although the install returned a failure: only the hosts layer is
  // missing, and the daily run can try it again.
  EXPECT_TRUE(st.Persistent);
  EXPECT_EQ(st.Mode, "windows-firewall");
  EXPECT_EQ(st.Error, "hosts file could not be written");
  EXPECT_THAT(b.Describe(), StartsWith("active (persistent; "));

  // This replaces the recording answer above. The carriage return and newline at the end of the
  // Windows error text are both cut from the message.
  runner_->On("schtasks", {"/Create"}, FakeRunner::Exit(1, "", "ERROR: Access is denied.\r\n"));
  r = b.InstallPersistent();
  EXPECT_THAT(r.message, ::testing::EndsWith(
                             "the boot job could not be registered: schtasks failed: ERROR: Access "
                             "is denied."));

  runner_->Clear();
  runner_->On("schtasks", {"/Delete"}, FakeRunner::Ok());
  EXPECT_TRUE(b.UninstallPersistent().ok);
  // The task is deleted before anything else, so it cannot start a program that is being removed.
  EXPECT_EQ(runner_->CallLines()[0], "schtasks /Delete /TN Rookhollow NetBlock /F");
  EXPECT_FALSE(fs::Exists(win_bin));
  EXPECT_FALSE(fs::Exists(b.state_path()));
}

}  // namespace
}  // namespace rookhollow::netblock::testing
