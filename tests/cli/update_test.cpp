// update and update-iocs run as the built program against a release host on 127.0.0.1.
#include "update/update.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/filepath.h"
#include "base/fs.h"
#include "base/json.h"
#include "iocs/iocs.h"
#include "support/cli_run.h"
#include "support/dated.h"

namespace rookhollow::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kEmbeddedVersion = "2026.12.17.1";
// Dated today, as the loader and the vetting take it.
const std::string kNewer = rookhollow::testing::TodayVersion(900);
// What an installed download is said to do.
const std::string kAdded = std::string("  i The downloaded indicators add to the built-in ones (") +
                           kEmbeddedVersion + "), which always apply\n";

// An HTTP server on 127.0.0.1 with a free port, run on its own thread.
class Peer {
 public:
  Peer() : srv_(std::make_unique<httplib::Server>()) {}
  ~Peer() {
    srv_->stop();
    if (thread_.joinable()) thread_.join();
  }
  httplib::Server& srv() { return *srv_; }
  void Start() {
    port_ = srv_->bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { srv_->listen_after_bind(); });
    for (int i = 0; i < 500 && !srv_->is_running(); ++i) std::this_thread::sleep_for(2ms);
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  std::unique_ptr<httplib::Server> srv_;
  std::thread thread_;
  int port_ = 0;
};

// The built-in indicator file with its version replaced.
std::string IndicatorsWithVersion(const std::string& version) {
  auto raw = base::fs::ReadFile(std::string(RH_SOURCE_DIR) + "/src/iocs/embed/iocs.json",
                                16 * 1024 * 1024);
  EXPECT_TRUE(raw.has_value());
  std::string text = raw.value_or("");
  const std::string from = std::string("\"version\": \"") + kEmbeddedVersion + "\"";
  size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos);
  if (at != std::string::npos) text.replace(at, from.size(), "\"version\": \"" + version + "\"");
  return text;
}

// A home folder and data directory kept across several runs.
struct Home {
  base::fs::TempDir dir{"rh-update-cli-"};
  std::string data() const { return dir.path() + "/data"; }
  CliOptions opts() const {
    (void)base::fs::MkdirAll(data(), 0700);
    return CliOptions{.env = {{"HOME", dir.path()}, {"ROOKHOLLOW_HOME", data()}}};
  }
  void Settings(const std::string& json) const {
    (void)base::fs::MkdirAll(data(), 0700);
    ASSERT_TRUE(base::fs::WriteFile(data() + "/config.json", json));
  }
};

class UpdateIOCsCli : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_.srv().Get("/new.json", [this](const httplib::Request&, httplib::Response& rs) {
      rs.set_content(newer_, "application/json");
    });
    peer_.srv().Get("/bad.json", [](const httplib::Request&, httplib::Response& rs) {
      rs.set_content("{\"schema\": 1, \"version\": ", "application/json");
    });
    peer_.srv().Get("/kill-all.json", [this](const httplib::Request&, httplib::Response& rs) {
      std::string kill_all = newer_;
      // The last of duplicate keys wins.
      kill_all.insert(kill_all.rfind('}'), ",\"process_kill_regexes\": [\".*\"]");
      rs.set_content(kill_all, "application/json");
    });
    peer_.srv().Get("/gutted.json", [this](const httplib::Request&, httplib::Response& rs) {
      rs.set_content(gutted_, "application/json");
    });
    peer_.srv().Get("/missing.json", [](const httplib::Request&, httplib::Response& rs) {
      rs.status = 404;
      rs.set_content("not found", "text/plain");
    });
    // Newer files with many costly markers: 200, and 20,000 (a file of about 1 MB).
    for (const auto& [path, n] :
         {std::pair{"/costly.json", 200}, std::pair{"/costlier.json", 20000}}) {
      auto doc = base::json::Json::parse(newer_);
      for (int i = 0; i < n; ++i) {
        doc["marker_regexes"].push_back("[a-z]{1,900}[0-9]{1,900}q" + std::to_string(i) +
                                        "[a-z]{1,900}");
      }
      peer_.srv().Get(path, [text = doc.dump()](const httplib::Request&, httplib::Response& rs) {
        rs.set_content(text, "application/json");
      });
    }
    // A newer file that lists one address more.
    for (const auto& [path, ip] : {std::pair{"/github-ip.json", "140.82.112.3"},
                                   std::pair{"/npm-ip.json", "198.51.100.80"}}) {
      std::string text = newer_;
      text.insert(text.rfind('}'), ",\"malicious_ips\": [\"" + std::string(ip) + "\"]");
      peer_.srv().Get(path, [text](const httplib::Request&, httplib::Response& rs) {
        rs.set_content(text, "application/json");
      });
    }
    peer_.Start();
  }
  std::string newer_ = IndicatorsWithVersion(kNewer);
  // One dummy entry in each required list, every other list left out.
  std::string gutted_ = base::json::Json{
      {"version", kNewer},
      {"literal_signatures", {"dummy-signature"}},
      {"marker_regexes", {"dummy-marker"}},
      {"config_files",
       {"dummy.config.js"}}}.dump();
  Peer peer_;
  Home home_;
};

// A newer file that empties every other list installs as an addition: a built-in campaign
// signature in a project's postcss.config.js is still found CRITICAL.
TEST_F(UpdateIOCsCli, AGuttedFileLeavesTheBuiltInIndicatorsInForce) {
  CliResult r = RunCli({"update-iocs", "--url", peer_.Url("/gutted.json")}, home_.opts());
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, std::string("  + indicators updated ") + kEmbeddedVersion + " -> " + kNewer +
                       "\n" + kAdded);

  auto bundled = iocs::Load("");
  ASSERT_TRUE(bundled);
  const std::string project = home_.dir.path() + "/proj";
  ASSERT_TRUE(base::fs::MkdirAll(project));
  ASSERT_TRUE(base::fs::WriteFile(project + "/package.json", "{\"name\": \"proj\"}\n"));
  ASSERT_TRUE(base::fs::WriteFile(
      project + "/postcss.config.js",
      "module.exports = {plugins: {}};\n" + (*bundled)->LiteralSignatures.front() + "\n"));
  r = RunCli({"scan", "--no-system", "--ci", "--no-report", project}, home_.opts());
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_THAT(r.out, ::testing::HasSubstr("CRITICAL")) << r.out;
  EXPECT_THAT(r.out, ::testing::HasSubstr("postcss.config.js")) << r.out;
}

TEST_F(UpdateIOCsCli, InstallsANewerFileThenReportsItCurrent) {
  CliResult r = RunCli({"update-iocs", "--url", peer_.Url("/new.json")}, home_.opts());
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, std::string("  + indicators updated ") + kEmbeddedVersion + " -> " + kNewer +
                       "\n" + kAdded);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(base::fs::ReadFile(home_.data() + "/iocs.json", 16 * 1024 * 1024).value_or(""), newer_);
  EXPECT_TRUE(base::fs::Exists(home_.data() + "/ioc-last-check"));
  // The settings file is not written by the option.
  EXPECT_FALSE(base::fs::Exists(home_.data() + "/config.json"));

  // A second run with the "=" form finds the installed file current.
  r = RunCli({"update-iocs", "--url=" + peer_.Url("/new.json")}, home_.opts());
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "  i indicators already current (" + kNewer + ")\n");
}

TEST_F(UpdateIOCsCli, UsesTheConfiguredURLAndLeavesTheSettingsAlone) {
  const std::string settings = "{\"ioc_update_url\": \"" + peer_.Url("/new.json") + "\"}\n";
  home_.Settings(settings);
  CliResult r = RunCli({"update-iocs"}, home_.opts());
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, std::string("  + indicators updated ") + kEmbeddedVersion + " -> " + kNewer +
                       "\n" + kAdded);

  // --url wins over the setting and is not saved.
  r = RunCli({"update-iocs", "--url", peer_.Url("/missing.json")}, home_.opts());
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.starts_with("  x download failed: ")) << r.err;
  EXPECT_EQ(base::fs::ReadFile(home_.data() + "/config.json", 4096).value_or(""), settings);
}

// Could not update: an error line naming why, with the error mark as update uses it, and exit
// code 1.
TEST_F(UpdateIOCsCli, FailuresAreErrorLinesWithExitOne) {
  struct Case {
    std::string url;
    std::string prefix;
    std::string contains;
  };
  const Case cases[] = {
      {peer_.Url("/bad.json"), "  x rejected remote indicator file: ", ""},
      {peer_.Url("/missing.json"), "  x download failed: ", "404"},
      // Plain http is refused unless the host is a loopback address.
      {"http://example.com/iocs.json", "  x download failed: ", "https"},
      {"ftp://127.0.0.1/iocs.json", "  x download failed: ", ""},
      {peer_.Url("/kill-all.json"),
       "  x rejected remote indicator file: process_kill_regexes \".*\": matches every "
       "command line",
       ""},
  };
  for (const Case& c : cases) {
    CliResult r = RunCli({"update-iocs", "--url", c.url}, home_.opts());
    EXPECT_EQ(r.code, 1) << c.url;
    EXPECT_TRUE(r.err.starts_with(c.prefix)) << c.url << ": " << r.err;
    EXPECT_NE(r.err.find(c.contains), std::string::npos) << c.url << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.url;
    EXPECT_FALSE(base::fs::Exists(home_.data() + "/iocs.json")) << c.url;
    EXPECT_FALSE(base::fs::Exists(home_.data() + "/config.json")) << c.url;
  }
}

// A file listing an address of a host this machine needs is refused like the name: one in
// GitHub's published ranges always, one a needed name resolves to when it resolves. A name that
// does not resolve refuses nothing.
TEST_F(UpdateIOCsCli, AFileListingAnAddressOfANeededHostIsRefused) {
  const std::string resolved = home_.dir.path() + "/resolved-hosts";
  ASSERT_TRUE(base::fs::WriteFile(resolved,
                                  "# as the resolver answers\n"
                                  "198.51.100.80 Registry.NPMjs.org\n"));
  struct Case {
    std::string path, resolve_file, err;  // err "": installed
  };
  const Case cases[] = {
      {"/github-ip.json", "/dev/null",
       "  x rejected remote indicator file: malicious_ips \"140.82.112.3\": 140.82.112.3 is an "
       "address of github.com (in GitHub's published ranges of " +
           iocs::GitHubRangesDate() + ")\n"},
      {"/npm-ip.json", resolved,
       "  x rejected remote indicator file: malicious_ips \"198.51.100.80\": 198.51.100.80 is "
       "an address of registry.npmjs.org (the npm registry)\n"},
      {"/npm-ip.json", "/dev/null", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.resolve_file);
    (void)base::fs::Remove(home_.data() + "/iocs.json");
    CliOptions o = home_.opts();
    o.env["ROOKHOLLOW_RESOLVE_FILE"] = c.resolve_file;
    CliResult r = RunCli({"update-iocs", "--url", peer_.Url(c.path)}, o);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.code, c.err.empty() ? 0 : 1);
    EXPECT_EQ(base::fs::Exists(home_.data() + "/iocs.json"), c.err.empty());
  }
}

// A file whose expressions cost too much together is refused, naming the bound, soon and within
// a fixed memory cap (the address space is limited where the build allows it); the built-in
// expressions and the file's own fit under the same cap.
TEST_F(UpdateIOCsCli, AFileOfCostlyExpressionsIsRefusedWithinItsBudget) {
  const int64_t cap = kSanitizerBuild ? 0 : int64_t{256} << 20;
  size_t builtin = 1;  // the history expression
  const auto doc = base::json::Json::parse(newer_);
  for (const char* key :
       {"marker_regexes", "process_regexes", "process_kill_regexes", "shell_regexes",
        "download_exec_regexes", "exec_sink_regexes", "ai_cli_abuse_regexes"}) {
    builtin += doc[key].size();
  }
  struct Case {
    std::string path, err;  // err "": installed
  };
  const Case cases[] = {
      {"/costly.json",
       "  x rejected remote indicator file: its expressions together compile to more than 1000000 "
       "instructions, the budget of an indicator file\n"},
      {"/costlier.json", "  x rejected remote indicator file: " + std::to_string(20000 + builtin) +
                             " expressions, more than the 1000 an indicator file may hold\n"},
      {"/new.json", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    (void)base::fs::Remove(home_.data() + "/iocs.json");
    CliOptions o = home_.opts();
    o.address_space = cap;
    o.alarm_seconds = 120;
    const auto start = std::chrono::steady_clock::now();
    CliResult r = RunCli({"update-iocs", "--url", peer_.Url(c.path)}, o);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.code, c.err.empty() ? 0 : 1);
    EXPECT_EQ(base::fs::Exists(home_.data() + "/iocs.json"), c.err.empty());
  }
}

// A newer file that cannot be installed is an error, and leaves no temp file behind.
TEST_F(UpdateIOCsCli, AFileThatCannotBeWrittenIsAnError) {
  ASSERT_TRUE(base::fs::MkdirAll(home_.data() + "/iocs.json/in-the-way", 0700));
  CliResult r = RunCli({"update-iocs", "--url", peer_.Url("/new.json")}, home_.opts());
  EXPECT_EQ(r.code, 1);
  const std::string all = r.out + r.err;
  EXPECT_NE(all.find("  x indicators not installed: rename "), std::string::npos) << all;
  auto names = base::fs::ReadDir(home_.data());
  ASSERT_TRUE(names);
  for (const auto& e : *names) EXPECT_FALSE(e.name.ends_with(".tmp")) << e.name;
}

TEST(UpdateOptions, ErrorsExitTwoWithUsage) {
  for (const char* cmd : {"update", "update-iocs"}) {
    CliResult r = RunCli({cmd, "--bogus"});
    EXPECT_EQ(r.code, 2) << cmd;
    EXPECT_EQ(r.out, "") << cmd;
    EXPECT_NE(r.err.find(std::string("Usage: rookhollow ") + cmd + " "), std::string::npos)
        << r.err;
  }
  CliResult r = RunCli({"update", "-h"});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("only report whether a newer release exists"), std::string::npos);
  r = RunCli({"update-iocs", "-h"});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("download from"), std::string::npos) << r.err;
}

// A release host: the list at /releases.json, the three assets under /dl/.
class UpdateCli : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_.srv().Get("/releases.json", [this](const httplib::Request&, httplib::Response& rs) {
      if (list_status_ != 200) {
        rs.status = list_status_;
        rs.set_content("no", "text/plain");
        return;
      }
      rs.set_content(list_, "application/json");
    });
    peer_.srv().Get(R"(/dl/(.*))", [this](const httplib::Request&, httplib::Response& rs) {
      ++asset_hits_;
      rs.set_content("payload", "application/octet-stream");
    });
    peer_.Start();
    home_.Settings("{\"update_api_url\": \"" + peer_.Url("/releases.json") + "\"}\n");
  }

  std::string Release(const std::string& tag) const {
    std::string assets;
    for (std::string name : {"rookhollow-" + update::TargetOS() + "-" + update::TargetArch(),
                             std::string("checksums.txt"), std::string("checksums.txt.sig")}) {
      if (!assets.empty()) assets += ",";
      assets += "{\"name\":\"" + name + "\",\"browser_download_url\":\"" +
                peer_.Url("/dl/" + name) + "\",\"size\":7}";
    }
    return "{\"tag_name\":\"" + tag + "\",\"draft\":false,\"prerelease\":false,\"assets\":[" +
           assets + "]}";
  }

  Peer peer_;
  Home home_;
  std::string list_;
  int list_status_ = 200;
  std::atomic<int> asset_hits_{0};
};

// A build without release keys says at the check that it cannot install the release.
TEST_F(UpdateCli, CheckReportsTheNewerReleaseWithoutDownloading) {
  ASSERT_TRUE(update::BuiltinKeys().empty()) << "this test needs a build without release keys";
  list_ = "[" + Release("v0.5.2") + "," + Release("v0.9.1") + "]";
  CliResult r = RunCli({"update", "--check"}, home_.opts());
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "  ! Rookhollow 0.9.1 is available (you have 0.5.3), but this build cannot install it: "
            "no signing key is built into this version; refusing to update\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(asset_hits_.load(), 0);
}

TEST_F(UpdateCli, UpToDate) {
  for (int status : {200, 404}) {
    list_status_ = status;
    list_ = "[" + Release("v0.5.3") + "," + Release("0.5.0") + "]";
    for (const char* flag : {"--check", ""}) {
      std::vector<std::string> args = {"update"};
      if (*flag) args.push_back(flag);
      CliResult r = RunCli(args, home_.opts());
      EXPECT_EQ(r.code, 0) << status << flag;
      EXPECT_EQ(r.out, "  + Rookhollow 0.5.3 is up to date\n") << status << flag;
    }
  }
  EXPECT_EQ(asset_hits_.load(), 0);
}

TEST_F(UpdateCli, CheckFailureExitsOne) {
  struct Case {
    int status;
    std::string list;
    std::string prefix;
  };
  for (const Case& c : {Case{200, "{not json", "  x Update check failed: releases API: "},
                        Case{500, "", "  x Update check failed: "}}) {
    list_status_ = c.status;
    list_ = c.list;
    CliResult r = RunCli({"update", "--check"}, home_.opts());
    EXPECT_EQ(r.code, 1) << c.status;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with(c.prefix)) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  }
}

// A release list sent one byte a second ends at the list's 30-second deadline, not the
// 600-second one of the downloads.
TEST_F(UpdateCli, ACheckAgainstASlowHostIsBounded) {
  std::atomic<bool> over = false;
  peer_.srv().Get("/slow.json", [&](const httplib::Request&, httplib::Response& rs) {
    rs.set_chunked_content_provider("application/json", [&](size_t, httplib::DataSink& sink) {
      std::this_thread::sleep_for(1s);
      return !over && sink.write(" ", 1);
    });
  });
  home_.Settings("{\"update_api_url\": \"" + peer_.Url("/slow.json") + "\"}\n");
  auto start = std::chrono::steady_clock::now();
  CliResult r = RunCli({"update", "--check"}, home_.opts());
  auto took = std::chrono::steady_clock::now() - start;
  over = true;
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.starts_with("  x Update check failed: http: ")) << r.err;
  EXPECT_LT(took, 45s);
}

TEST_F(UpdateCli, UnconfiguredBuildRefusesToInstall) {
  ASSERT_TRUE(update::BuiltinKeys().empty()) << "this test needs a build without release keys";
  list_ = "[" + Release("v0.9.1") + "]";
  auto before = update::file_sha256(RH_BINARY);
  ASSERT_TRUE(before.has_value());
  CliResult r = RunCli({"update"}, home_.opts());
  EXPECT_EQ(r.code, 1);
  // Said before anything is downloaded.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "  x Update refused: no signing key is built into this version; refusing to update\n");
  EXPECT_EQ(asset_hits_.load(), 0);
  // Nothing replaced, nothing left behind.
  EXPECT_EQ(update::file_sha256(RH_BINARY).value_or(""), *before);
  const std::string dir = base::filepath::Dir(RH_BINARY);
  EXPECT_FALSE(base::fs::Exists(std::string(RH_BINARY) + ".old"));
  EXPECT_FALSE(base::fs::Exists(dir + "/update"));
  EXPECT_FALSE(base::fs::Exists(home_.data() + "/update-state.json"));
}

}  // namespace
}  // namespace rookhollow::testing
