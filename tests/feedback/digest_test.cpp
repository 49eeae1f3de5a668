#include "feedback/digest.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/filepath.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/timefmt.h"

namespace rookhollow::testing {
namespace {

namespace fs = base::fs;
namespace json = base::json;
namespace tf = base::timefmt;
using journal::Event;

Event finding(std::string sev, std::string cat, std::string key, std::string matched = "",
              std::string action = "") {
  Event e;
  e.Kind = "finding";
  e.Sev = std::move(sev);
  e.Category = std::move(cat);
  e.Key = std::move(key);
  e.Matched = std::move(matched);
  e.Action = std::move(action);
  return e;
}

Event sweep_end(json::Json seconds) {
  Event e;
  e.Kind = "sweep";
  e.Data["phase"] = "end";
  e.Data["seconds"] = std::move(seconds);
  return e;
}

feedback::Digest build(const std::vector<Event>& events) {
  return feedback::BuildDigest(events, "0123456789abcdef", "0.5.3", "linux", "2026.12.01",
                               tf::FromUnix(1796000000), tf::FromUnix(1796086400));
}

TEST(MachineID, MadeOnceKeptAfterwards) {
  fs::TempDir dir;
  std::string path = base::filepath::Join({dir.path(), "machine-id"});
  std::string id = feedback::MachineID(dir.path());
  ASSERT_EQ(id.size(), 16u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(*fs::ReadFile(path), id + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(feedback::MachineID(dir.path()), id);

  ASSERT_TRUE(fs::WriteFile(path, "123456789012345\n"));  // 15 characters: replaced
  std::string fresh = feedback::MachineID(dir.path());
  EXPECT_EQ(fresh.size(), 16u);
  EXPECT_NE(fresh, "123456789012345");
  EXPECT_EQ(*fs::ReadFile(path), fresh + "\n");

  std::string forty(40, 'f');
  ASSERT_TRUE(fs::WriteFile(path, "  " + forty + "\n"));
  EXPECT_EQ(feedback::MachineID(dir.path()), forty);
}

TEST(MachineID, RacingProcessesAgree) {
  for (int round = 0; round < 5; ++round) {
    fs::TempDir dir;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::vector<pid_t> kids;
    for (int i = 0; i < 6; ++i) {
      pid_t pid = ::fork();
      if (pid == 0) {
        std::string id = feedback::MachineID(dir.path()) + "\n";
        ssize_t n = ::write(fds[1], id.data(), id.size());
        _exit(n == static_cast<ssize_t>(id.size()) ? 0 : 1);
      }
      kids.push_back(pid);
    }
    ::close(fds[1]);
    for (pid_t k : kids) ::waitpid(k, nullptr, 0);
    std::string all;
    char buf[512];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
      all.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    std::set<std::string> ids;
    for (size_t at = 0; at < all.size();) {
      size_t nl = all.find('\n', at);
      ids.insert(all.substr(at, nl - at));
      at = nl + 1;
    }
    EXPECT_EQ(ids.size(), 1u) << all;
    EXPECT_EQ(*fs::ReadFile(base::filepath::Join({dir.path(), "machine-id"})), *ids.begin() + "\n");
  }
}

TEST(BuildDigest, NoEvents) {
  feedback::Digest d = build({});
  EXPECT_EQ(d.Text(),
            "Rookhollow daily digest: 0123456789abcdef, v0.5.3 on linux, indicators 2026.12.01\n"
            "findings: 0 critical, 0 high, 0 warning sightings; 0 sweeps (avg 0s, max 0s)");
  EXPECT_EQ(
      json::Marshal(feedback::ToJson(d)),
      R"({"machine_id":"0123456789abcdef","version":"0.5.3","os":"linux","iocs":"2026.12.01",)"
      R"("from":")" +
          tf::RFC3339(tf::FromUnix(1796000000)) + R"(","to":")" +
          tf::RFC3339(tf::FromUnix(1796086400)) +
          R"(","events":0,"findings_by_severity":{},"findings_by_category":{},"actions":{},)"
          R"("decisions":{},"sweeps":0,"sweep_avg_seconds":0,"sweep_max_seconds":0,"guard_starts":0})");
}

TEST(BuildDigest, CountsByKind) {
  std::vector<Event> events;
  for (int i = 0; i < 5; ++i) events.push_back(finding("HIGH", "fake_font", "k1"));
  events.push_back(finding("CRITICAL", "malicious_process", "same", "node a.js"));
  events.push_back(finding("CRITICAL", "malicious_process", "same", "node b.js"));
  events.push_back(finding("WARNING", "config_loader", "k2", "", "quarantine failed: EPERM"));
  Event kill;
  kill.Kind = "action";
  kill.Action = "kill";
  kill.Threat = "T";
  kill.OK = false;
  events.push_back(kill);
  Event decision;
  decision.Kind = "decision";
  decision.Action = "keep";
  events.push_back(decision);
  events.push_back(sweep_end(61.9));
  events.push_back(sweep_end(10));
  events.push_back(sweep_end(15));
  Event start_sweep;
  start_sweep.Kind = "sweep";
  start_sweep.Data["phase"] = "start";
  events.push_back(start_sweep);
  Event guard;
  guard.Kind = "guard";
  guard.Title = "guard started";
  events.push_back(guard);
  Event update;
  update.Kind = "update";
  update.Title = "program update 0.5.3 -> 0.5.4";
  events.push_back(update);
  Event err;
  err.Kind = "error";
  err.Title = "full pass panicked";
  events.push_back(err);
  Event fp;
  fp.Kind = "feedback";
  fp.Path = "/home/u/p/theme.woff2";
  fp.Note = "a real font";
  events.push_back(fp);

  feedback::Digest d = build(events);
  d.Host = "devbox";
  EXPECT_EQ(d.Events, static_cast<int64_t>(events.size()));
  // Both tables count distinct findings and add up to the same total; the text counts every
  // sighting.
  EXPECT_EQ(d.BySeverity["HIGH"], 1);
  EXPECT_EQ(d.BySeverity["CRITICAL"], 2);
  EXPECT_EQ(d.BySeverity["WARNING"], 1);
  EXPECT_EQ(d.ByCategory["fake_font"], 1);
  EXPECT_EQ(d.ByCategory["malicious_process"], 2);
  const auto total = [](const std::map<std::string, int64_t>& m) {
    int64_t n = 0;
    for (const auto& [k, v] : m) n += v;
    return n;
  };
  EXPECT_EQ(total(d.BySeverity), total(d.ByCategory));
  EXPECT_EQ(d.FailedActions, (std::vector<std::string>{"kill T", "respond config_loader"}));
  EXPECT_EQ(d.Sweeps, 3);
  EXPECT_EQ(d.SweepMaxSec, 61);
  EXPECT_EQ(d.SweepAvgSec, (61 + 10 + 15) / 3);
  EXPECT_EQ(d.GuardStarts, 1);
  EXPECT_EQ(d.Text(),
            "Rookhollow daily digest: devbox, v0.5.3 on linux, indicators 2026.12.01\n"
            "findings: 2 critical, 5 high, 1 warning sightings; 3 sweeps (avg 28s, max 61s)\n"
            "distinct: config_loader=1, fake_font=1, malicious_process=2\n"
            "actions: kill=1\n"
            "FAILED: kill T; respond config_loader\n"
            "false positive reported: theme.woff2 a real font\n"
            "errors: full pass panicked");
  json::Json j = feedback::ToJson(d);
  EXPECT_EQ(j["host"], "devbox");
  EXPECT_EQ(j["decisions"]["keep"], 1);
  EXPECT_EQ(j["false_positives"][0]["file"], "theme.woff2");
  EXPECT_EQ(j["updates"][0], "program update 0.5.3 -> 0.5.4");
}

TEST(BuildDigest, SweepAverageTruncates) {
  feedback::Digest d = build({sweep_end(10), sweep_end(15)});
  EXPECT_EQ(d.SweepAvgSec, 12);
}

class Receiver {
 public:
  Receiver() {
    srv_.Post("/hook", [this](const httplib::Request& rq, httplib::Response& rs) {
      std::lock_guard lock(mu_);
      bodies_.push_back(rq.body);
      types_.push_back(rq.get_header_value("Content-Type"));
      rs.status = 204;
    });
    srv_.Post("/moved", [this](const httplib::Request&, httplib::Response& rs) {
      std::lock_guard lock(mu_);
      rs.set_redirect(redirect_, 307);
    });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    for (int i = 0; i < 500 && !srv_.is_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  ~Receiver() {
    srv_.stop();
    thread_.join();
  }
  std::string URL(const std::string& p) const {
    return "http://127.0.0.1:" + std::to_string(port_) + p;
  }
  std::vector<std::string> Bodies() {
    std::lock_guard lock(mu_);
    return bodies_;
  }
  void RedirectTo(const std::string& to) {
    std::lock_guard lock(mu_);
    redirect_ = to;
  }
  std::vector<std::string> Types() {
    std::lock_guard lock(mu_);
    return types_;
  }

 private:
  httplib::Server srv_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::vector<std::string> bodies_, types_;
  std::string redirect_ = "/hook";
};

TEST(Post, SendsFencedTextAndRecord) {
  Receiver r;
  feedback::Digest d = build({finding("HIGH", "fake_font", "k")});
  ASSERT_TRUE(feedback::Post(r.URL("/hook"), d, {}));
  auto bodies = r.Bodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(r.Types()[0], "application/json");
  auto v = json::Parse(bodies[0]);
  ASSERT_TRUE(v);
  std::vector<std::string> keys;
  for (const auto& [k, x] : v->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"content", "digest", "text"}));
  EXPECT_EQ((*v)["content"], "```" + d.Text() + "```");
  EXPECT_EQ((*v)["text"], (*v)["content"]);
  EXPECT_EQ((*v)["digest"]["findings_by_severity"]["HIGH"], 1);
}

// A redirect is an error: the body is never posted again, here or to another host.
TEST(Post, RedirectIsNotFollowed) {
  Receiver r;
  Receiver other;
  for (const std::string& to : {std::string("/hook"), other.URL("/hook")}) {
    SCOPED_TRACE(to);
    Receiver moved;
    moved.RedirectTo(to);
    auto s = feedback::Post(moved.URL("/moved"), build({}), {});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, "HTTP 307");
    EXPECT_TRUE(moved.Bodies().empty());
  }
  EXPECT_TRUE(other.Bodies().empty());
}

// The digest's free texts go through the redactor as every upload; counts and identity stay.
TEST(Post, SecretsAndIdentityAreMasked) {
  const std::vector<std::string> secrets = {
      "ghp_abcdefghijklmnopqrstuvwxyz0123456789",
      "AKIAABCDEFGHIJKLMNOP",
      "hunter2hunter2",
      "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.c2lnbmF0dXJlMTIz",
      "/home/alice",
      "npm_" + std::string(36, 'n'),
      "glpat-" + std::string(20, 'g'),
      "hooks.slack.com/services/T0AAAA/B0BBBB/" + std::string(24, 's')};
  journal::Event fp;
  fp.Kind = "feedback";
  fp.Path = "/home/alice/p/lib.js";
  fp.Note =
      "token ghp_abcdefghijklmnopqrstuvwxyz0123456789 aws AKIAABCDEFGHIJKLMNOP "
      "password=hunter2hunter2 Authorization: Bearer "
      "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.c2lnbmF0dXJlMTIz in /home/alice/x";
  journal::Event leak;
  leak.Kind = "error";
  leak.Title = "publish with npm_" + std::string(36, 'n') + " and glpat-" + std::string(20, 'g') +
               " failed; told https://hooks.slack.com/services/T0AAAA/B0BBBB/" +
               std::string(24, 's');
  journal::Event err;
  err.Kind = "error";
  err.Title = "fetch https://u:hunter2hunter2@host.example/ failed in /home/alice";
  journal::Event kill;
  kill.Kind = "action";
  kill.Action = "kill";
  kill.OK = false;
  kill.Threat = "AKIAABCDEFGHIJKLMNOP";
  feedback::Digest d = build({fp, err, leak, kill, finding("HIGH", "fake_font", "k")});
  d.Host = "devbox";
  const feedback::Redactor red{.Home = "/home/alice", .User = "alice", .Host = "devbox"};

  Receiver r;
  ASSERT_TRUE(feedback::Post(r.URL("/hook"), d, red));
  ASSERT_EQ(r.Bodies().size(), 1u);
  const std::string body = r.Bodies()[0];
  for (const auto& s : secrets) EXPECT_EQ(body.find(s), std::string::npos) << s << "\n" << body;
  EXPECT_NE(body.find("redacted"), std::string::npos);  // "<" and ">" are escaped in JSON
  auto v = json::Parse(body);
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["digest"]["findings_by_severity"]["HIGH"], 1);
  EXPECT_EQ((*v)["digest"]["host"], "devbox");  // asked for with feedback_identify
  EXPECT_EQ((*v)["digest"]["false_positives"][0]["file"], "lib.js");
  EXPECT_EQ((*v)["content"], "```" + feedback::Redacted(d, red).Text() + "```");
}

TEST(Post, RefusesPlainHttpToOtherHosts) {
  auto s = feedback::Post("http://example.com/hook", build({}), {});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "feedback_url must start with https://");
}

}  // namespace
}  // namespace rookhollow::testing
