#include "notify/notify.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#ifndef CPPHTTPLIB_ZLIB_SUPPORT
#define CPPHTTPLIB_ZLIB_SUPPORT
#endif
#ifndef CPPHTTPLIB_BROTLI_SUPPORT
#define CPPHTTPLIB_BROTLI_SUPPORT
#endif
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/filepath.h"
#include "base/fs.h"
#include "base/gzip.h"
#include "base/json.h"
#include "base/strings.h"
#include "findings/reasons.h"
#include "notify/macapp.h"
#include "support/fake_runner.h"
#include "support/scoped_env.h"

namespace rookhollow::notify {
namespace {

using namespace std::chrono_literals;
using findings::Finding;
using findings::Findings;
using findings::Severity;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
namespace json = base::json;
namespace fs = base::fs;

findings::FindingPtr F(Severity s, std::string category, std::string title, std::string path = {},
                       std::string action = {}) {
  Finding f;
  f.Severity = s;
  f.Category = std::move(category);
  f.Title = std::move(title);
  f.Path = std::move(path);
  f.Details = "details";
  f.Remediation = "fix it";
  f.Action = std::move(action);
  return findings::Make(std::move(f));
}

// A webhook receiver on 127.0.0.1 that records every request and answers 500 to the first.
class Receiver {
 public:
  struct Hit {
    std::string method, path, content_type, user_agent, body;
  };
  Receiver() {
    auto record = [this](const httplib::Request& rq, httplib::Response& rs) {
      std::lock_guard lock(mu_);
      hits_.push_back({rq.method, rq.path, rq.get_header_value("Content-Type"),
                       rq.get_header_value("User-Agent"), rq.body});
      rs.status = hits_.size() == 1 ? 500 : 200;
      rs.set_content(std::string(1 << 20, 'r'), "text/plain");
    };
    // Also the absolute form a proxy is sent.
    srv_.Post(R"((?:http://[^/]*)?/hook/.*)", record);
    srv_.Post("/moved", [this](const httplib::Request& rq, httplib::Response& rs) {
      std::lock_guard lock(mu_);
      hits_.push_back({rq.method, rq.path, "", "", rq.body});
      rs.set_redirect("/hook/target", 307);
    });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    for (int i = 0; i < 500 && !srv_.is_running(); ++i) std::this_thread::sleep_for(2ms);
  }
  ~Receiver() {
    srv_.stop();
    thread_.join();
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<Hit> Hits() {
    std::lock_guard lock(mu_);
    return hits_;
  }

 private:
  httplib::Server srv_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::vector<Hit> hits_;
};

class NotifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    info_.OS = "linux";
    info_.Hostname = "devbox";
    info_.Arch = "amd64";
    info_.Home = home_.path();
    info_.runner = runner_;
    runner_->On("notify-send", {}, testing::FakeRunner::Ok());
    cfg_ = config::Default();
    data_dir_ = home_.path() + "/data";
  }

  Notifier Make() { return New(info_, cfg_, data_dir_); }
  std::vector<std::string> LogLines() {
    auto text = fs::ReadFile(data_dir_ + "/alerts.log");
    if (!text) return {};
    std::vector<std::string> out;
    fs::ForEachLine(*text, 1 << 24, [&](std::string_view l) {
      out.emplace_back(l);
      return true;
    });
    return out;
  }
  int DesktopCalls() {
    int n = 0;
    for (const auto& c : runner_->Calls()) n += c.name == "notify-send";
    return n;
  }

  fs::TempDir home_;
  std::shared_ptr<testing::FakeRunner> runner_ = std::make_shared<testing::FakeRunner>();
  platform::Info info_;
  config::Config cfg_;
  std::string data_dir_;
};

TEST(BuildAlertTest, TitlesFollowTheWorstSeverityAndTheActions) {
  struct Case {
    Findings list;
    std::string title;
  };
  std::vector<Case> cases = {
      {{F(Severity::kHigh, "c2_reference", "t1", "/a")}, "Rookhollow: HIGH - review recommended"},
      {{F(Severity::kWarning, "x", "t1"), F(Severity::kInfo, "x", "t2")},
       "Rookhollow: WARNING - review recommended"},
      {{}, "Rookhollow: INFO - review recommended"},
      {{F(Severity::kCritical, "x", "a", "/a", "quarantined"),
        F(Severity::kCritical, "x", "b", "/b", "kept by user")},
       "Threats found - action needed"},
      {{F(Severity::kCritical, "x", "a", "/a", "quarantined"), F(Severity::kCritical, "x", "b")},
       "Threats found - action needed"},
      {{F(Severity::kCritical, "x", "a", "/a", "quarantined"),
        F(Severity::kCritical, "x", "b", "/b", "removed 10 bytes"), F(Severity::kHigh, "x", "c")},
       "Threats found - actions taken"},
      // Nothing happened to a file left for want of a decision, or whose action failed or was
      // only previewed.
      {{F(Severity::kCritical, "x", "a", "/a", "no decision (unavailable); left in place")},
       "Threats found - action needed"},
      {{F(Severity::kCritical, "x", "a", "/a", "clean failed: /a is a symbolic link")},
       "Threats found - action needed"},
      {{F(Severity::kCritical, "x", "a", "/a", "would have: quarantined to /q/1/a")},
       "Threats found - action needed"},
  };
  for (const auto& c : cases) EXPECT_EQ(BuildAlert(c.list).first, c.title);
}

TEST(BuildAlertTest, SummaryLines) {
  // A CRITICAL finding shows its threat name and action, a HIGH one without a path its title.
  auto font = F(Severity::kCritical, "fake_font_loader", "Fake font: font.woff2", "/p/x/font.woff2",
                "quarantined");
  auto high = F(Severity::kHigh, "c2_reference", "C2 address in notes");
  auto [title, body] = BuildAlert({font, high});
  EXPECT_EQ(body,
            "Trojan:JS/PolinRider.FakeFont: font.woff2 - quarantined\n"
            "HIGH: C2 address in notes");

  // One finding: its line and its reason cut at 180 bytes.
  auto one = F(Severity::kHigh, "fake_font_loader", "Fake font", "/p/x/font.woff2");
  one->Meta.Matched = std::string(150, 'm');
  std::string why = findings::Why(*one);
  ASSERT_GT(why.size(), 180u);
  std::tie(title, body) = BuildAlert({one});
  EXPECT_EQ(body, "HIGH: font.woff2\n" + why.substr(0, 180));
  // With an action the reason is the response's.
  std::tie(title, body) = BuildAlert({font});
  EXPECT_EQ(body, "Trojan:JS/PolinRider.FakeFont: font.woff2 - quarantined\n" +
                      std::string(base::strings::CutBytes(findings::WhyAction(*font), 180)));

  // Seven findings: five lines and a count of the rest.
  Findings seven;
  for (int i = 0; i < 7; ++i) seven.push_back(F(Severity::kWarning, "x", "t" + std::to_string(i)));
  std::tie(title, body) = BuildAlert(seven);
  EXPECT_EQ(body,
            "WARNING: t0\nWARNING: t1\nWARNING: t2\nWARNING: t3\nWARNING: t4\n"
            "... and 2 more (rookhollow alerts)");

  // A Windows path is cut at its backslashes.
  std::tie(title, body) =
      BuildAlert({F(Severity::kHigh, "x", "t", "C:\\p\\x\\font.woff2"), high}, "windows");
  EXPECT_THAT(body, ::testing::StartsWith("HIGH: font.woff2\n"));
}

TEST_F(NotifyTest, ThresholdsCompareTheBatchsWorstSeverity) {
  Receiver rcv;
  cfg_.NotifyMinSeverity = "critical";
  cfg_.WebhookMinSeverity = "HIGH";
  cfg_.WebhookURL = rcv.Url("/hook/one");
  Make().Alert({F(Severity::kHigh, "c2_reference", "t", "/a/b")}, "scan");
  EXPECT_EQ(LogLines().size(), 1u);
  EXPECT_EQ(DesktopCalls(), 0);
  EXPECT_EQ(rcv.Hits().size(), 1u);

  // A CRITICAL finding takes its lower companions along on both channels.
  Make().Alert({F(Severity::kWarning, "x", "w"), F(Severity::kCritical, "x", "c", "/c")},
               "realtime");
  EXPECT_EQ(LogLines().size(), 3u);
  EXPECT_EQ(DesktopCalls(), 1);
  ASSERT_EQ(rcv.Hits().size(), 2u);
  auto body = json::Parse(rcv.Hits()[1].body);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["findings"].size(), 2u);

  // Channels switched off or above the batch; an unknown name means HIGH.
  cfg_.NotifyDesktop = false;
  cfg_.WebhookMinSeverity = "nonsense";
  Make().Alert({F(Severity::kWarning, "x", "w")}, "scan");
  EXPECT_EQ(LogLines().size(), 4u);
  EXPECT_EQ(DesktopCalls(), 1);
  EXPECT_EQ(rcv.Hits().size(), 2u);

  // Nothing at all for an empty batch.
  runner_->Clear();
  Make().Alert({}, "scan");
  Make().Alert({nullptr}, "scan");
  EXPECT_EQ(LogLines().size(), 4u);
  EXPECT_THAT(runner_->Calls(), IsEmpty());
}

TEST_F(NotifyTest, WebhookPostsTheDocumentedBody) {
  Receiver rcv;
  cfg_.WebhookURL = rcv.Url("/hook/T0KEN");
  Findings list;
  list.push_back(F(Severity::kCritical, "fake_font_loader", "Fake <font> & co", "/p/x/font.woff2",
                   "quarantined"));
  for (int i = 0; i < 6; ++i) list.push_back(F(Severity::kHigh, "x", "t" + std::to_string(i)));
  Notifier n = Make();
  auto [title, body] = BuildAlert(list);

  n.Webhook(title, body, list, "guard-full");  // answered with 500
  n.Webhook(title, body, list, "guard-full");
  auto hits = rcv.Hits();
  ASSERT_EQ(hits.size(), 2u);  // nothing retried
  EXPECT_EQ(hits[0].method, "POST");
  EXPECT_EQ(hits[0].path, "/hook/T0KEN");
  EXPECT_EQ(hits[0].content_type, "application/json");
  EXPECT_EQ(hits[0].user_agent, "rookhollow");
  EXPECT_EQ(hits[0].body, hits[1].body);

  const std::string& raw = hits[0].body;
  // Sorted keys, HTML characters escaped.
  std::regex keys(
      R"(^\{"content":.*,"context":.*,"findings":.*,"host":.*,"platform":.*,"reasons":.*,"text":.*\}$)");
  EXPECT_TRUE(std::regex_match(raw, keys)) << raw;
  EXPECT_THAT(raw, HasSubstr(R"(Fake \u003cfont\u003e \u0026 co)"));
  EXPECT_THAT(raw, Not(HasSubstr("<font>")));

  auto doc = json::Parse(raw);
  ASSERT_TRUE(doc);
  // Five "why: " lines: the response's reason for the acted-on finding, the finding's for the rest.
  std::vector<std::string> why = {"why: " + findings::WhyAction(*list[0])};
  for (size_t i = 1; i < 5; ++i) why.push_back("why: " + findings::Why(*list[i]));
  std::string message = body + "\n" + base::strings::Join(why, "\n");
  std::string platform = info_.DisplayName();
  EXPECT_EQ((*doc)["content"], "**" + title + "** on `devbox`\n```" + message + "```");
  EXPECT_EQ((*doc)["text"],
            "*" + title + "* on `devbox` (" + platform + ")\n```" + message + "```");
  EXPECT_EQ((*doc)["context"], "guard-full");
  EXPECT_EQ((*doc)["host"], "devbox");
  EXPECT_EQ((*doc)["platform"], platform);
  EXPECT_EQ((*doc)["findings"], json::Parse(json::Marshal(findings::ToJson(list))).value());
  ASSERT_EQ((*doc)["reasons"].size(), 7u);
  const auto& r0 = (*doc)["reasons"][0];
  std::vector<std::string> r0_keys;
  for (auto& [k, v] : r0.items()) r0_keys.push_back(k);
  EXPECT_THAT(r0_keys, ElementsAre("title", "path", "severity", "why", "response"));
  EXPECT_EQ(r0["severity"], "CRITICAL");
  EXPECT_EQ(r0["why"], findings::Why(*list[0]));
  EXPECT_EQ(r0["response"], findings::WhyAction(*list[0]));
  const auto& r1 = (*doc)["reasons"][1];
  EXPECT_FALSE(r1.contains("path"));
  EXPECT_FALSE(r1.contains("response"));
  EXPECT_EQ(r1["severity"], "HIGH");
  // The "why: " lines are not cut.
  auto longf = F(Severity::kHigh, "fake_font_loader", "Fake font", "/p/x/font.woff2");
  longf->Meta.Matched = std::string(150, 'm');
  std::tie(title, body) = BuildAlert({longf});
  n.Webhook(title, body, {longf}, "scan");
  auto last = json::Parse(rcv.Hits().back().body);
  ASSERT_TRUE(last);
  EXPECT_THAT((*last)["text"].get<std::string>(),
              HasSubstr("why: " + findings::Why(*longf) + "```"));
}

// The webhook carries command lines and paths off the machine: they are masked as the team
// reporting masks them (the host name stays, it says which machine), and the URL is https or
// this machine's, checked again when the alert is sent.
TEST_F(NotifyTest, WebhookMasksSecretsAndSendsOnlyOverHttps) {
  Receiver rcv;
  cfg_.WebhookURL = rcv.Url("/hook/one");
  auto f = F(Severity::kCritical, "malicious_process", "Malicious process running: PID 7 (node)",
             home_.path() + "/proj/x.js");
  f->Meta.Cmd = "node x.js --token abc123 AKIAABCDEFGHIJKLMNOP";
  f->Details = "Cmd: mysql -u root -p hunter22 shop";
  Make().Alert({f}, "scan");
  auto hits = rcv.Hits();
  ASSERT_EQ(hits.size(), 1u);
  for (const char* secret : {"abc123", "AKIAABCDEFGHIJKLMNOP", "hunter22"}) {
    EXPECT_THAT(hits[0].body, Not(HasSubstr(secret)));
  }
  EXPECT_THAT(hits[0].body, Not(HasSubstr(home_.path())));
  EXPECT_THAT(hits[0].body, HasSubstr(R"(--token \u003credacted\u003e)"));
  auto doc = json::Parse(hits[0].body);
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["findings"][0]["path"], "~/proj/x.js");
  EXPECT_EQ((*doc)["host"], "devbox");

  // Plain http to another host is refused before anything leaves, here through a proxy that
  // would have passed it on.
  testing::ScopedEnv proxy("http_proxy", rcv.Url("").c_str());
  cfg_.WebhookURL = "http://hooks.example.invalid/hook/two";
  Make().Alert({f}, "scan");
  EXPECT_EQ(rcv.Hits().size(), 1u);
  cfg_.WebhookURL = rcv.Url("/hook/three");
  Make().Alert({f}, "scan");
  EXPECT_EQ(rcv.Hits().size(), 2u);
}

TEST_F(NotifyTest, WebhookFollowsNoRedirectAndStaysQuiet) {
  Receiver rcv;
  cfg_.WebhookURL = rcv.Url("/moved");
  Notifier n = Make();
  auto list = Findings{F(Severity::kHigh, "x", "t")};
  n.Webhook("t", "b", list, "scan");
  auto hits = rcv.Hits();
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].path, "/moved");

  // Failures print nothing, least of all the URL.
  for (const char* url : {"http://127.0.0.1:1/hook/SECRET", "ftp://127.0.0.1/SECRET", "SECRET"}) {
    n.Cfg.WebhookURL = url;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    n.Alert(list, "scan");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  }
  for (const auto& line : LogLines()) EXPECT_THAT(line, Not(HasSubstr("SECRET")));
}

TEST_F(NotifyTest, LogLinesCarryTheBatchAndTheFinding) {
  Notifier n = Make();
  EXPECT_TRUE(fs::IsDir(data_dir_));
  auto acted = F(Severity::kCritical, "fake_font_loader", "<b>&", "/p/x/font.woff2", "quarantined");
  auto plain = F(Severity::kWarning, "x", "plain");
  n.Alert({acted, plain}, "guard-quick");
  auto lines = LogLines();
  ASSERT_EQ(lines.size(), 2u);
  auto st = fs::Stat(data_dir_ + "/alerts.log");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->mode & 0777, 0600u);

  EXPECT_THAT(lines[0], HasSubstr(R"("title":"\u003cb\u003e\u0026")"));
  auto a = json::Parse(lines[0]).value();
  std::vector<std::string> keys;
  for (auto& [k, v] : a.items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("ts", "context", "why", "response", "severity", "category", "title",
                                "path", "details", "remediation", "action", "meta"));
  std::string ts = a["ts"];
  EXPECT_TRUE(std::regex_match(ts, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)"))) << ts;
  EXPECT_EQ(a["context"], "guard-quick");
  EXPECT_EQ(a["why"], findings::Why(*acted));
  EXPECT_EQ(a["response"], findings::WhyAction(*acted));
  EXPECT_EQ(a["severity"], "CRITICAL");

  auto b = json::Parse(lines[1]).value();
  EXPECT_EQ(b["ts"], a["ts"]);  // one time for the whole batch
  EXPECT_FALSE(b.contains("response"));
  EXPECT_FALSE(b.contains("path"));

  // Read back: the same findings, in order.
  auto read = ReadAlerts(n.LogPath, 0);
  ASSERT_TRUE(read.status);
  ASSERT_EQ(read.alerts.size(), 2u);
  EXPECT_EQ(*read.alerts[0].Finding, *acted);
  EXPECT_EQ(*read.alerts[1].Finding, *plain);
  EXPECT_EQ(read.alerts[0].Key(), acted->Key());
  EXPECT_EQ(read.alerts[0].Response, findings::WhyAction(*acted));
}

TEST_F(NotifyTest, FullLogIsRotatedBeforeTheBatch) {
  Notifier n = Make();
  std::string old(kLogRotateSize - 1, 'x');
  old += '\n';
  ASSERT_TRUE(fs::WriteFile(n.LogPath, old));
  n.Alert({F(Severity::kHigh, "x", "new")}, "scan");
  auto lines = LogLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr(R"("title":"new")"));

  auto entries = fs::ReadDir(data_dir_).value();
  std::vector<std::string> archives;
  for (const auto& e : entries) {
    if (e.name != "alerts.log") archives.push_back(e.name);
  }
  ASSERT_EQ(archives.size(), 1u);
  EXPECT_TRUE(std::regex_match(archives[0], std::regex(R"(alerts-\d{8}-\d{9}\.log\.gz)")))
      << archives[0];
  auto gz = fs::ReadFile(data_dir_ + "/" + archives[0]);
  ASSERT_TRUE(gz);
  EXPECT_EQ(base::gzip::Decompress(*gz).value(), old);

  // A log below the limit is appended to.
  n.Alert({F(Severity::kHigh, "x", "newer")}, "scan");
  EXPECT_EQ(LogLines().size(), 2u);
}

// A batch never takes the log past its cap: a log it would fill is archived first, and a batch
// larger than the cap is written in pieces of whole lines, each in a log of its own.
TEST_F(NotifyTest, ABatchNeverTakesTheLogPastItsCap) {
  struct Case {
    std::string name;
    int64_t before;  // bytes in the log before the batch
    int findings;
    size_t detail;  // bytes of each finding's details
    size_t archives;
  };
  const std::vector<Case> cases = {
      {"nearly full log, small batch", kLogRotateSize - 100, 3, 10, 1},
      {"empty log, batch over the cap", 0, 5, 2 << 20, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fs::RemoveAll(data_dir_));
    ASSERT_TRUE(fs::MkdirAll(data_dir_));
    Notifier n = Make();
    if (c.before > 0) {
      ASSERT_TRUE(fs::WriteFile(n.LogPath, std::string(c.before - 1, 'x') + "\n"));
    }
    findings::Findings batch;
    for (int i = 0; i < c.findings; ++i) {
      auto f = F(Severity::kHigh, "x", "t" + std::to_string(i));
      f->Details = std::string(c.detail, 'd');
      batch.push_back(f);
    }
    n.Alert(batch, "scan");
    EXPECT_LE(fs::Stat(n.LogPath).value().size, kLogRotateSize);
    size_t archives = 0;
    const auto entries = fs::ReadDir(data_dir_).value();
    for (const auto& e : entries) archives += e.name != "alerts.log";
    EXPECT_EQ(archives, c.archives);
  }
}

TEST_F(NotifyTest, AlertsFromManyThreadsKeepWholeLines) {
  Notifier n = Make();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        n.Alert({F(Severity::kWarning, "x", std::string(2000, 'a' + t))}, "realtime");
      }
    });
  }
  for (auto& t : threads) t.join();
  auto read = ReadAlerts(n.LogPath, 0);
  EXPECT_TRUE(read.status);
  EXPECT_EQ(read.alerts.size(), 100u);
  EXPECT_EQ(LogLines().size(), 100u);
}

TEST_F(NotifyTest, ReadAlerts) {
  std::string path = home_.path() + "/alerts.log";
  auto missing = ReadAlerts(path, 10);
  EXPECT_TRUE(missing.status);
  EXPECT_THAT(missing.alerts, IsEmpty());

  std::string text;
  for (int i = 0; i < 25; ++i) {
    text +=
        R"({"ts":"2026-03-07T14:05:09","context":"scan","why":"w","severity":"HIGH","title":"t)" +
        std::to_string(i) + "\"}\n";
    if (i == 3) text += "not json\n";
    if (i == 4)
      text += R"({"ts":"x","context":"scan","why":"no finding"})"
              "\n";
    if (i == 5)
      text += R"({"severity":"HIGH","title":5})"
              "\n";
    if (i == 6) text += "[1,2]\n\n";
  }
  // An empty "why" is filled; letter case of keys does not matter; CRLF and a last line without
  // a line feed are read.
  text += "{\"Severity\":\"CRITICAL\",\"Category\":\"fake_font_loader\",\"Title\":\"last\"}\r\n";
  text += R"({"severity":"INFO","title":"tail"})";
  ASSERT_TRUE(fs::WriteFile(path, text));

  auto all = ReadAlerts(path, 0);
  ASSERT_TRUE(all.status);
  ASSERT_EQ(all.alerts.size(), 27u);
  EXPECT_EQ(all.alerts[25].Finding->Title, "last");
  EXPECT_EQ(all.alerts[25].Why, findings::Why(*all.alerts[25].Finding));
  EXPECT_FALSE(all.alerts[25].Why.empty());
  EXPECT_EQ(all.alerts[26].Finding->Title, "tail");

  auto last10 = ReadAlerts(path, 10);
  ASSERT_TRUE(last10.status);
  ASSERT_EQ(last10.alerts.size(), 10u);
  EXPECT_EQ(last10.alerts[0].Finding->Title, "t17");
  EXPECT_EQ(last10.alerts[9].Finding->Title, "tail");
  EXPECT_EQ(ReadAlerts(path, 100).alerts.size(), 27u);
  EXPECT_EQ(ReadAlerts(path, -1).alerts.size(), 27u);

  // An over-long line ends the reading; what came before it is kept.
  std::string head = R"({"severity":"HIGH","title":"a"})"
                     "\n"
                     R"({"severity":"HIGH","title":"b"})"
                     "\n";
  ASSERT_TRUE(fs::WriteFile(path, head + std::string(kMaxLogLine + 10, 'z') + "\n" +
                                      R"({"severity":"HIGH","title":"c"})"
                                      "\n"));
  auto cut = ReadAlerts(path, 0);
  EXPECT_FALSE(cut.status);
  ASSERT_EQ(cut.alerts.size(), 2u);
  EXPECT_EQ(cut.alerts[1].Finding->Title, "b");
  EXPECT_EQ(ReadAlerts(path, 1).alerts.size(), 1u);

  // A log that exists but cannot be read is an error.
  EXPECT_FALSE(ReadAlerts(home_.path(), 0).status);
}

TEST_F(NotifyTest, DesktopOnLinuxUsesNotifySend) {
  Notifier n = Make();
  n.Desktop("-Title \x1b[31m", "HIGH: a\x07.js\nsecond line");
  auto calls = runner_->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].name, "notify-send");
  EXPECT_THAT(calls[0].args, ElementsAre("-i", "dialog-warning", "--", "-Title \\x1b[31m",
                                         "HIGH: a\\x07.js\nsecond line"));
}

TEST_F(NotifyTest, DesktopOnMacPrefersTheApplet) {
  info_.OS = "darwin";
  std::string install = home_.path() + "/install";
  setenv("ROOKHOLLOW_INSTALL_DIR", install.c_str(), 1);
  struct Restore {
    ~Restore() { unsetenv("ROOKHOLLOW_INSTALL_DIR"); }
  } restore;
  Notifier n = Make();
  std::string app = MacAppPath(install);

  // No applet: the system's own notification, texts as arguments.
  n.Desktop("Title", "line one");
  ASSERT_EQ(runner_->Calls().size(), 1u);
  auto c = runner_->Calls()[0];
  EXPECT_EQ(c.name, "osascript");
  ASSERT_GE(c.args.size(), 3u);
  EXPECT_THAT(std::vector<std::string>(c.args.end() - 3, c.args.end()),
              ElementsAre("rookhollow", "Title", "line one"));
  for (size_t i = 0; i + 3 < c.args.size(); ++i) EXPECT_THAT(c.args[i], Not(HasSubstr("Title")));

  ASSERT_TRUE(fs::MkdirAll(app));
  runner_->Clear();
  runner_->On("open", {}, testing::FakeRunner::Ok());
  n.Desktop("Title", "  first\nsecond\nthird  \n");
  n.Desktop("Title", "only line");
  EXPECT_THAT(runner_->CallLines(),
              ElementsAre("open -a " + app + " --args Title first second\nthird",
                          "open -a " + app + " --args Title only line"));
  EXPECT_EQ(runner_->Calls()[0].args.size(), 6u);
  EXPECT_EQ(runner_->Calls()[1].args.size(), 5u);

  // open fails: fall back to the system's notification.
  runner_->Clear();
  runner_->On("open", {}, testing::FakeRunner::Exit(1));
  n.Desktop("Title", "x");
  auto names = runner_->Calls();
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0].name, "open");
  EXPECT_EQ(names[1].name, "osascript");
}

TEST_F(NotifyTest, DesktopOnWindowsPassesTextsInTheEnvironment) {
  info_.OS = "windows";
  Notifier n = Make();
  n.Desktop("Ti'tle $(evil)", "bo\"dy `x`");
  auto calls = runner_->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].name, "powershell");
  for (const auto& a : calls[0].args) {
    EXPECT_THAT(a, Not(HasSubstr("evil")));
    EXPECT_THAT(a, Not(HasSubstr("bo\"dy")));
  }
  EXPECT_THAT(calls[0].env, ElementsAre("ROOKHOLLOW_NOTIFY_TITLE=Ti'tle $(evil)",
                                        "ROOKHOLLOW_NOTIFY_TEXT=bo\"dy `x`"));
  EXPECT_GT(calls[0].timeout.count(), 0);
}

// The real runner with a stub notify-send on a temporary PATH.
TEST_F(NotifyTest, DesktopRunsNotifySendFromPath) {
  fs::TempDir bin;
  std::string out = bin.path() + "/args";
  std::string stub = bin.path() + "/notify-send";
  ASSERT_TRUE(fs::WriteFile(
      stub, "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > " + out + "\n", 0755));
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", bin.path().c_str(), 1);
  info_.runner = nullptr;
  Make().Desktop("Rookhollow: HIGH - review recommended", "HIGH: $(touch x); `id`\n'two'");
  setenv("PATH", old_path.c_str(), 1);
  auto got = fs::ReadFile(out);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got,
            "[-i]\n[dialog-warning]\n[--]\n[Rookhollow: HIGH - review recommended]\n"
            "[HIGH: $(touch x); `id`\n'two']\n");
}

}  // namespace
}  // namespace rookhollow::notify
