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
#include "update/fixture.h"
#include "update/update.h"

namespace rookhollow::update {
namespace {

using testing::IndicatorsWithVersion;
using testing::Peer;

constexpr const char* kCurrent = "2026.12.17.1";

// A newer built-in file with one key replaced by a JSON value.
std::string WithKey(const std::string& key, const std::string& value) {
  auto doc = base::json::Json::parse(IndicatorsWithVersion("2027.1.1.1"));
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
    peer_.Serve("/invalid", R"({"version": "2027.1.1.1", "marker_regexes": ["(unclosed"]})");
    peer_.Status("/missing", 404);
    peer_.Status("/empty", 204);
    peer_.srv().Get("/redirect", [this](const httplib::Request&, httplib::Response& rs) {
      rs.set_redirect(peer_.Url("/newer"), 302);
    });
    peer_.Serve("/kill-all", WithKey("process_kill_regexes", R"([".*"])"));
    peer_.Serve("/resolver", WithKey("malicious_ips", R"(["198.51.100.7", "8.8.8.8"])"));
    peer_.Serve("/npm", WithKey("malicious_hosts", R"(["registry.npmjs.org"])"));
    peer_.Serve("/release-host", WithKey("malicious_hosts", "[\"" + ReleaseHostName() + "\"]"));
    peer_.Serve("/far-ahead", IndicatorsWithVersion("9999.0.0"));
    peer_.Serve("/source-host", WithKey("malicious_hosts", R"(["127.0.0.1"])"));
    peer_.Start();
    dir_ = tmp_.path() + "/data/home";
  }

  std::string Stamp() const { return base::fs::ReadFile(dir_ + "/ioc-last-check").value_or(""); }
  bool Installed() const { return base::fs::Exists(iocs::UserPath(dir_)); }

  base::fs::TempDir tmp_;
  Peer peer_;
  std::string dir_;
  std::string newer_ = IndicatorsWithVersion("2027.1.1.1");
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
  EXPECT_EQ(r.message, "indicators updated 2026.12.17.1 -> 2027.1.1.1");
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
  EXPECT_EQ((*db)->Version, "2027.1.1.1");
}

TEST_F(IOCUpdateTest, VersionsCompareAsPlainText) {
  struct Case {
    std::string fetched, current;
    bool updated;
  } cases[] = {
      {kCurrent, kCurrent, false},
      {"2026.10.15.1", "2026.9.1", false},  // "1" sorts before "9"
      {"2026.9.1", "2026.10.15.1", true},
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
       "rejected remote indicator file: malicious_ips \"8.8.8.8\": a public DNS resolver", false},
      {"/npm",
       "rejected remote indicator file: malicious_hosts \"registry.npmjs.org\": "
       "registry.npmjs.org is the npm registry",
       false},
      {"/release-host",
       "rejected remote indicator file: malicious_hosts \"" + ReleaseHostName() +
           "\": " + ReleaseHostName() + " is the release host",
       false},
      {"/far-ahead",
       "rejected remote indicator file: version \"9999.0.0\": more than a year ahead of today",
       false},
      // The host the file came from (here the configured URL's) stays reachable as well.
      {"/source-host",
       "rejected remote indicator file: malicious_hosts \"127.0.0.1\": 127.0.0.1 is the release "
       "host",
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
  std::string exact = IndicatorsWithVersion("2027.2.2.2");
  exact.append(iocs::kMaxFileSize - exact.size(), ' ');
  ASSERT_EQ(exact.size(), 2u * 1024 * 1024);
  Peer p;
  p.Serve("/exact", exact);
  p.Serve("/over", exact + " ");
  p.Start();

  auto fetched = FetchIOCs(p.Url("/exact"));
  ASSERT_TRUE(fetched) << fetched.error().message;
  EXPECT_EQ(fetched->raw, exact);
  EXPECT_EQ(fetched->db->Version, "2027.2.2.2");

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
