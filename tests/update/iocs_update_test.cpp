#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "config/config.h"
#include "iocs/iocs.h"
#include "platform/platform.h"
#include "support/dated.h"
#include "support/fake_host.h"
#include "support/scoped_env.h"
#include "update/fixture.h"
#include "update/update.h"

namespace rookhollow::update {
namespace {

using testing::IndicatorsWithVersion;
using testing::Peer;

constexpr const char* kCurrent = "2026.12.17.1";
// A newer file's version: today's.
const std::string kNewer = rookhollow::testing::TodayVersion(900);

// A newer built-in file with one key replaced by a JSON value.
std::string WithKey(const std::string& key, const std::string& value) {
  auto doc = base::json::Json::parse(IndicatorsWithVersion(kNewer));
  doc[key] = base::json::Json::parse(value);
  return doc.dump();
}

std::string ReleaseHostName() {
  std::string host(base::strings::TrimPrefix(ReleaseHost(), "https://"));
  return host.substr(0, host.find_first_of(":/"));
}

class IOCUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_.srv().Get("/newer", [this](const httplib::Request& rq, httplib::Response& rs) {
      user_agent_ = rq.get_header_value("User-Agent");
      rs.set_content(newer_, "application/json");
    });
    peer_.Serve("/same", IndicatorsWithVersion(kCurrent), "application/json");
    peer_.Serve("/invalid", R"({"version": ")" + kNewer + R"(", "marker_regexes": ["(unclosed"]})");
    peer_.Status("/missing", 404);
    peer_.Status("/empty", 204);
    peer_.srv().Get("/redirect", [this](const httplib::Request&, httplib::Response& rs) {
      rs.set_redirect(peer_.Url("/newer"), 302);
    });
    peer_.Serve("/kill-all", WithKey("process_kill_regexes", R"([".*"])"));
    peer_.Serve("/resolver", WithKey("malicious_ips", R"(["198.51.100.7", "8.8.8.8"])"));
    peer_.Serve("/npm", WithKey("malicious_hosts", R"(["registry.npmjs.org"])"));
    peer_.Serve("/release-host", WithKey("malicious_hosts", "[\"" + ReleaseHostName() + "\"]"));
    peer_.Serve("/far-ahead", IndicatorsWithVersion("9999.1.1.1"));
    peer_.Serve("/source-host", WithKey("malicious_hosts", R"(["127.0.0.1"])"));
    peer_.Serve("/webhook", WithKey("malicious_hosts", R"(["alerts.corp.example"])"));
    peer_.Serve("/github-address", WithKey("malicious_ips", R"(["140.82.112.3"])"));
    peer_.Start();
    dir_ = tmp_.path() + "/data/home";
  }

  std::string Stamp() const { return base::fs::ReadFile(dir_ + "/ioc-last-check").value_or(""); }
  bool Installed() const { return base::fs::Exists(iocs::UserPath(dir_)); }

  base::fs::TempDir tmp_;
  Peer peer_;
  std::string dir_;
  std::string newer_ = IndicatorsWithVersion(kNewer);
  std::string user_agent_;
};

TEST_F(IOCUpdateTest, InstallsANewerFileAsReceivedAndStampsTheCheck) {
  SetVersion("0.5.3");
  config::Config cfg;
  cfg.IOCUpdateURL = peer_.Url("/newer");
  int64_t before = base::timefmt::Unix(base::timefmt::Now());
  auto r = UpdateIOCs(dir_, kCurrent, &cfg);
  SetVersion("dev");

  EXPECT_TRUE(r.updated);
  EXPECT_EQ(r.message, "indicators updated 2026.12.17.1 -> " + kNewer);
  EXPECT_EQ(user_agent_, "rookhollow/0.5.3");
  EXPECT_EQ(base::fs::ReadFile(iocs::UserPath(dir_)).value_or(""), newer_);
  EXPECT_FALSE(base::fs::Exists(iocs::UserPath(dir_) + ".tmp"));
  EXPECT_EQ(base::fs::Stat(iocs::UserPath(dir_))->mode & 0777, 0600u);
  EXPECT_EQ(base::fs::Stat(dir_)->mode & 0777, 0700u);

  // Decimal seconds, nothing else.
  std::string stamp = Stamp();
  ASSERT_FALSE(stamp.empty());
  EXPECT_EQ(stamp.find_first_not_of("0123456789"), std::string::npos) << stamp;
  EXPECT_GE(std::stoll(stamp), before);
  EXPECT_EQ(base::fs::Stat(dir_ + "/ioc-last-check")->mode & 0777, 0600u);

  // The loader now takes the downloaded copy.
  auto db = iocs::Load(dir_);
  ASSERT_TRUE(db);
  EXPECT_EQ((*db)->Version, kNewer);
}

// Versions compare by their numeric parts; a current version that outranks every real one
// (stored before the vetting knew better) does not keep a genuine file out.
TEST_F(IOCUpdateTest, VersionsCompareByNumericParts) {
  const std::string today = kNewer.substr(0, kNewer.rfind('.'));
  struct Case {
    std::string fetched, current;
    bool updated;
  } cases[] = {
      {kCurrent, kCurrent, false},
      {today + ".10", today + ".2", true},
      {today + ".2", today + ".10", false},
      {kNewer, "9.1.1.1", true},
      {kNewer, "3", true},
      {kNewer, "300.12.31.1", true},
  };
  for (const auto& c : cases) {
    base::fs::TempDir dir;
    Peer p;
    p.Serve("/i", IndicatorsWithVersion(c.fetched));
    p.Start();
    ASSERT_TRUE(base::fs::WriteFile(dir.path() + "/ioc-last-check", "1"));
    auto r = update_iocs_from(dir.path(), c.current, p.Url("/i"));
    EXPECT_EQ(r.updated, c.updated) << c.fetched << " over " << c.current;
    if (!c.updated) {
      EXPECT_EQ(r.message, "indicators already current (" + c.current + ")");
      EXPECT_FALSE(base::fs::Exists(iocs::UserPath(dir.path())));
    }
    EXPECT_NE(base::fs::ReadFile(dir.path() + "/ioc-last-check").value_or("1"), "1");
  }
}

TEST_F(IOCUpdateTest, RefusedDownloadsInstallNothingButStillCount) {
  struct Case {
    std::string path, want;
    bool prefix;
  } cases[] = {
      {"/missing", "download failed: " + peer_.Url("/missing") + ": HTTP 404", false},
      {"/empty", "download failed: " + peer_.Url("/empty") + ": HTTP 204", false},
      {"/invalid", "rejected remote indicator file: ", true},
      // A redirect is followed only to https, even from loopback.
      {"/redirect", "download failed: http: redirect to http refused (https needed)", false},
      // Data that would act outside the campaign.
      {"/kill-all",
       "rejected remote indicator file: process_kill_regexes \".*\": matches every command line",
       false},
      {"/resolver",
       "rejected remote indicator file: malicious_ips \"8.8.8.8\": a public DNS resolver (Google)",
       false},
      {"/npm",
       "rejected remote indicator file: malicious_hosts \"registry.npmjs.org\": "
       "registry.npmjs.org is the npm registry",
       false},
      {"/release-host",
       "rejected remote indicator file: malicious_hosts \"" + ReleaseHostName() +
           "\": " + ReleaseHostName() + " is the release host",
       false},
      // An address of github.com, in GitHub's published ranges (no name resolves here).
      {"/github-address",
       "rejected remote indicator file: malicious_ips \"140.82.112.3\": 140.82.112.3 is an "
       "address of github.com (in GitHub's published ranges of " +
           iocs::GitHubRangesDate() + ")",
       false},
      {"/far-ahead",
       "rejected remote indicator file: version \"9999.1.1.1\": dated more than two days after "
       "today",
       false},
      // The host the file came from (here the configured URL's) stays reachable as well.
      {"/source-host",
       "rejected remote indicator file: malicious_hosts \"127.0.0.1\": 127.0.0.1 is the "
       "indicator host",
       false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(base::fs::RemoveAll(dir_));
    auto r = update_iocs_from(dir_, kCurrent, peer_.Url(c.path));
    EXPECT_FALSE(r.updated) << c.path;
    EXPECT_TRUE(r.error) << c.path;
    if (c.prefix) {
      EXPECT_TRUE(r.message.starts_with(c.want)) << c.path << ": " << r.message;
    } else {
      EXPECT_EQ(r.message, c.want);
    }
    EXPECT_FALSE(Installed()) << c.path;
    EXPECT_FALSE(Stamp().empty()) << c.path;
  }
}

// What the vetting keeps working comes from this machine: its name and the loopback aliases of
// its hosts file, the nameservers of resolv.conf and of systemd-resolved, the hosts of the
// settings' URLs and of github-clean's remembered progress, and the addresses those and the
// hosts every machine needs resolve to; a file that would block or sinkhole one of them is
// refused. A name that does not resolve refuses nothing.
TEST_F(IOCUpdateTest, TheVettingKnowsThisMachine) {
  const std::string root = tmp_.path() + "/root";
  ASSERT_TRUE(base::fs::MkdirAll(root + "/etc"));
  ASSERT_TRUE(base::fs::MkdirAll(root + "/run/systemd/resolve"));
  ASSERT_TRUE(base::fs::WriteFile(root + "/etc/resolv.conf",
                                  "# managed\nnameserver 127.0.0.53\noptions edns0\n"));
  ASSERT_TRUE(base::fs::WriteFile(root + "/run/systemd/resolve/resolv.conf",
                                  "nameserver 203.0.113.53\nnameserver 2001:db8::53\n"));
  ASSERT_TRUE(base::fs::WriteFile(root + "/etc/hosts",
                                  "127.0.0.1 localhost\n"
                                  "127.0.1.1 DevBox.corp.example devbox  # this machine\n"
                                  "::1 ip6-localhost ip6-loopback\n"
                                  "127.0.0.1 ads.tracker.example\n"
                                  "0.0.0.0 blocked.example\n"));
  platform::Info p;
  p.OS = "linux";
  p.Hostname = "devbox.corp.example";
  p.root = root;
  p.host = std::make_shared<rookhollow::testing::FakeHost>();
  std::vector<std::string> asked;
  p.resolver = [&asked](std::string_view name) -> std::vector<std::string> {
    asked.emplace_back(name);
    if (name == "alerts.corp.example") return {"203.0.113.80"};
    if (name == "registry.npmjs.org") return {"198.51.100.81", "2001:db8::81"};
    if (name == "git.enterprise.example") return {"203.0.113.90"};
    return {};  // github.com among others: not resolved
  };
  rookhollow::testing::ScopedEnv env("ROOKHOLLOW_HOME", (tmp_.path() + "/data").c_str());
  ASSERT_TRUE(base::fs::MkdirAll(tmp_.path() + "/data"));
  ASSERT_TRUE(base::fs::WriteFile(
      tmp_.path() + "/data/github-clean-state.json",
      R"({"repos": {"git.enterprise.example:8443/o/r": {}, "api.github.com/o/x": {}}})"));
  config::Config cfg;
  cfg.WebhookURL = "https://alerts.corp.example/hook/T0";
  cfg.UploadURL = "https://user:secret@Upload.Corp.Example:8443/events";
  cfg.FeedbackURL = "https://[2001:db8::5]/digest";
  cfg.UpdateAPIURL = "https://ghe.corp.example/api/v3/repos/o/r/releases";
  const iocs::Keep k = MachineKeep(p, &cfg, "https://iocs.corp.example/iocs.json");

  using Host = std::pair<std::string, std::string>;
  EXPECT_THAT(
      k.hosts,
      ::testing::IsSupersetOf(
          {Host{"iocs.corp.example", "the indicator host"},
           Host{"alerts.corp.example", "the webhook host"},
           Host{"upload.corp.example", "the event upload host"},
           Host{"2001:db8::5", "the digest host"}, Host{"ghe.corp.example", "the release host"},
           Host{"git.enterprise.example", "the GitHub API host of github-clean"}}));
  EXPECT_THAT(asked, ::testing::IsSupersetOf({"github.com", "api.github.com", "registry.npmjs.org",
                                              "alerts.corp.example", "git.enterprise.example"}));
  EXPECT_THAT(k.addresses,
              ::testing::UnorderedElementsAre(
                  iocs::Resolved{"198.51.100.81", "registry.npmjs.org", "the npm registry"},
                  iocs::Resolved{"2001:db8::81", "registry.npmjs.org", "the npm registry"},
                  iocs::Resolved{"203.0.113.80", "alerts.corp.example", "the webhook host"},
                  iocs::Resolved{"203.0.113.90", "git.enterprise.example",
                                 "the GitHub API host of github-clean"}));
  EXPECT_THAT(k.names, ::testing::IsSupersetOf({"devbox.corp.example", "devbox", "localhost",
                                                "ip6-localhost", "ip6-loopback"}));
  EXPECT_THAT(k.names, ::testing::Not(::testing::Contains("ads.tracker.example")));
  EXPECT_THAT(k.names, ::testing::Not(::testing::Contains("blocked.example")));
  EXPECT_EQ(k.nameservers,
            (std::vector<std::string>{"127.0.0.53", "203.0.113.53", "2001:db8::53"}));

  auto db = iocs::Parse(IndicatorsWithVersion(kNewer), "test");
  ASSERT_TRUE(db);
  auto with = [&](const char* key, const char* value) {
    auto doc = base::json::Json::parse(IndicatorsWithVersion(kNewer));
    doc[key] = {value};
    auto x = iocs::ParseWithBundled(doc.dump(), "test");  // as a download is vetted
    EXPECT_TRUE(x);
    auto st = iocs::Vet(**x, base::timefmt::Now(), k);
    return st ? std::string() : st.error().message;
  };
  EXPECT_EQ(with("malicious_ips", "203.0.113.53"),
            "malicious_ips \"203.0.113.53\": a nameserver of this machine");
  EXPECT_EQ(with("malicious_hosts", "alerts.corp.example"),
            "malicious_hosts \"alerts.corp.example\": alerts.corp.example is the webhook host");
  EXPECT_EQ(with("malicious_hosts", "devbox"),
            "malicious_hosts \"devbox\": devbox is a name of this machine");
  EXPECT_EQ(with("malicious_ips", "203.0.113.80"),
            "malicious_ips \"203.0.113.80\": 203.0.113.80 is an address of alerts.corp.example "
            "(the webhook host)");
  EXPECT_EQ(with("malicious_ips", "198.51.100.81"),
            "malicious_ips \"198.51.100.81\": 198.51.100.81 is an address of registry.npmjs.org "
            "(the npm registry)");
  EXPECT_EQ(with("malicious_ips", "203.0.113.90"),
            "malicious_ips \"203.0.113.90\": 203.0.113.90 is an address of "
            "git.enterprise.example (the GitHub API host of github-clean)");
  EXPECT_EQ(with("malicious_ips", "140.82.112.3"),
            "malicious_ips \"140.82.112.3\": 140.82.112.3 is an address of github.com (in "
            "GitHub's published ranges of " +
                iocs::GitHubRangesDate() + ")");
  EXPECT_EQ(with("malicious_hosts", "git.enterprise.example"),
            "malicious_hosts \"git.enterprise.example\": git.enterprise.example is the GitHub "
            "API host of github-clean");
  EXPECT_EQ(with("malicious_hosts", "ads.tracker.example"), "");
  EXPECT_EQ(with("malicious_ips", "203.0.113.54"), "");
  EXPECT_TRUE(iocs::Vet(**db, base::timefmt::Now(), k));
}

// The settings given to the update reach the vetting: a file that would sinkhole the webhook's
// host is refused.
TEST_F(IOCUpdateTest, AFileThatSinkholesTheWebhookHostIsRefused) {
  config::Config cfg;
  cfg.IOCUpdateURL = peer_.Url("/webhook");
  cfg.WebhookURL = "https://alerts.corp.example/hook";
  auto r = UpdateIOCs(dir_, kCurrent, &cfg);
  EXPECT_FALSE(r.updated);
  EXPECT_EQ(r.message,
            "rejected remote indicator file: malicious_hosts \"alerts.corp.example\": "
            "alerts.corp.example is the webhook host");
  EXPECT_FALSE(Installed());
}

TEST_F(IOCUpdateTest, PlainHttpToAnotherHostIsRefusedBeforeConnecting) {
  testing::ProxyCatcher proxy;
  auto r = update_iocs_from(dir_, kCurrent, "http://indicators.example.invalid/iocs.json");
  EXPECT_FALSE(r.updated);
  EXPECT_TRUE(r.message.starts_with("download failed: http: ")) << r.message;
  EXPECT_NE(r.message.find("https"), std::string::npos) << r.message;
  EXPECT_EQ(r.message.find("example.invalid"), std::string::npos) << r.message;
}

TEST_F(IOCUpdateTest, BodiesAtAndOverTheParserCap) {
  // Padded with white space after the document to exactly 2 MiB.
  std::string exact = IndicatorsWithVersion(rookhollow::testing::TodayVersion(901));
  exact.append(iocs::kMaxFileSize - exact.size(), ' ');
  ASSERT_EQ(exact.size(), 2u * 1024 * 1024);
  Peer p;
  p.Serve("/exact", exact);
  p.Serve("/over", exact + " ");
  p.Start();

  auto fetched = FetchIOCs(p.Url("/exact"));
  ASSERT_TRUE(fetched) << fetched.error().message;
  EXPECT_EQ(fetched->raw, exact);
  EXPECT_EQ(fetched->db->Version, rookhollow::testing::TodayVersion(901));

  auto over = update_iocs_from(dir_, kCurrent, p.Url("/over"));
  EXPECT_FALSE(over.updated);
  EXPECT_EQ(over.message, "rejected remote indicator file: indicator file too large");
  EXPECT_FALSE(Installed());
}

TEST_F(IOCUpdateTest, NoSettingsAndAnEmptyURLUseTheBuiltInLocation) {
  std::string host(base::strings::TrimPrefix(ReleaseHost(), "https://"));
  config::Config empty;
  const config::Config* none = nullptr;
  for (const config::Config* settings : {none, static_cast<const config::Config*>(&empty)}) {
    // Through a proxy that only records where the request was going.
    testing::ProxyCatcher proxy;
    auto r = UpdateIOCs(dir_, kCurrent, settings);
    EXPECT_FALSE(r.updated);
    EXPECT_TRUE(r.message.starts_with("download failed: ")) << r.message;
    EXPECT_EQ(proxy.FirstLine(), "CONNECT " + host + ":443 HTTP/1.1");
  }
}

TEST_F(IOCUpdateTest, AnUnwritableDataDirectoryGivesTheWriteErrorAndNoStamp) {
  ASSERT_TRUE(base::fs::WriteFile(tmp_.path() + "/file", "x"));
  std::string bad = tmp_.path() + "/file/data";
  auto r = update_iocs_from(bad, kCurrent, peer_.Url("/newer"));
  EXPECT_FALSE(r.updated);
  EXPECT_TRUE(r.message.starts_with("open " + bad + "/iocs.json.tmp: ")) << r.message;
  EXPECT_FALSE(base::fs::Exists(bad));

  // A failed download keeps its own message.
  r = update_iocs_from(bad, kCurrent, peer_.Url("/missing"));
  EXPECT_EQ(r.message, "download failed: " + peer_.Url("/missing") + ": HTTP 404");
}

TEST_F(IOCUpdateTest, AFailedRenameRemovesTheTemporaryFileAndKeepsTheOldTarget) {
  ASSERT_TRUE(base::fs::MkdirAll(iocs::UserPath(dir_) + "/occupied"));
  auto r = update_iocs_from(dir_, kCurrent, peer_.Url("/newer"));
  EXPECT_FALSE(r.updated);
  EXPECT_FALSE(r.message.empty());
  EXPECT_FALSE(base::fs::Exists(iocs::UserPath(dir_) + ".tmp"));
  EXPECT_TRUE(base::fs::IsDir(iocs::UserPath(dir_) + "/occupied"));
}

// Whatever stands at the plain temp name (a link, a FIFO, a file of the user's) is never opened,
// followed or replaced: the download goes to a fresh temp file of its own.
TEST_F(IOCUpdateTest, AnEntryAtTheTempNameIsNeverOpened) {
  const std::string target = tmp_.path() + "/target";
  const std::string tmp = iocs::UserPath(dir_) + ".tmp";
  struct Case {
    const char* name;
    std::function<void()> make;
    std::function<void()> check;
  };
  const Case cases[] = {
      {"link", [&] { ASSERT_EQ(::symlink(target.c_str(), tmp.c_str()), 0); },
       [&] {
         EXPECT_EQ(base::fs::ReadLink(tmp).value_or(""), target);
         EXPECT_EQ(base::fs::ReadFile(target).value_or(""), "the user's");
       }},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(tmp.c_str(), 0600), 0); },
       [&] { EXPECT_EQ(base::fs::Lstat(tmp)->kind, base::fs::Kind::kOther); }},
      {"file", [&] { ASSERT_TRUE(base::fs::WriteFile(tmp, "the user's")); },
       [&] { EXPECT_EQ(base::fs::ReadFile(tmp).value_or(""), "the user's"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(base::fs::RemoveAll(dir_));
    ASSERT_TRUE(base::fs::MkdirAll(dir_, 0700));
    ASSERT_TRUE(base::fs::WriteFile(target, "the user's"));
    c.make();
    auto r = update_iocs_from(dir_, kCurrent, peer_.Url("/newer"));
    EXPECT_TRUE(r.updated) << r.message;
    EXPECT_EQ(base::fs::ReadFile(iocs::UserPath(dir_)).value_or(""), newer_);
    c.check();
    for (const auto& e : base::fs::ReadDir(dir_).value_or(std::vector<base::fs::DirEntry>{})) {
      EXPECT_TRUE(!e.name.ends_with(".tmp") || e.name == "iocs.json.tmp") << e.name;
    }
  }
}

}  // namespace
}  // namespace rookhollow::update
