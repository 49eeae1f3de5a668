#include "cli/feedback.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <zip.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/filepath.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "journal/journal.h"
#include "support/cli_run.h"
#include "support/table_server.h"

namespace rookhollow::testing {
namespace {

namespace fs = base::fs;
namespace json = base::json;
namespace tf = base::timefmt;
using namespace std::chrono_literals;

constexpr const char* kKey = "sb_secret_feedbacktestkey123456";
constexpr const char* kNothingSent =
    "  i Nothing was uploaded. Look inside with `unzip -l`, then send the file to whoever "
    "maintains Rookhollow for you.\n";

std::map<std::string, std::string> read_zip(const std::string& path) {
  std::map<std::string, std::string> out;
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &err);
  if (za == nullptr) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
    std::string data(st.size, '\0');
    zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    zip_fread(f, data.data(), st.size);
    zip_fclose(f);
    out[st.name] = data;
  }
  zip_close(za);
  return out;
}

// A home with a data directory and an empty PATH, so no host tool is ever started.
class FeedbackCli : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = base::filepath::Join({tmp_.path(), "home"});
    data_ = base::filepath::Join({home_, "data"});
    bin_ = base::filepath::Join({tmp_.path(), "bin"});
    ASSERT_TRUE(fs::MkdirAll(data_));
    ASSERT_TRUE(fs::MkdirAll(bin_));
  }
  CliResult Run(const std::vector<std::string>& args) {
    return RunCli(
        args, {.cwd = home_, .env = {{"HOME", home_}, {"ROOKHOLLOW_HOME", data_}, {"PATH", bin_}}});
  }
  void Config(const json::Json& v) {
    ASSERT_TRUE(fs::WriteFile(base::filepath::Join({data_, "config.json"}), v.dump()));
  }
  void Events(int n) {
    auto j = journal::Open(data_, "0.5.3", "2026.12.01");
    for (int i = 0; i < n; ++i) {
      j->Write(journal::Event{.Kind = "finding",
                              .Sev = "HIGH",
                              .Category = "fake_font",
                              .Title = "font " + std::to_string(i),
                              .Path = home_ + "/p/f" + std::to_string(i) + ".woff2"});
    }
  }
  std::string Data(const std::string& name) const { return base::filepath::Join({data_, name}); }

  fs::TempDir tmp_;
  std::string home_, data_, bin_;
};

TEST_F(FeedbackCli, FalsePositiveIsJournalled) {
  auto r = Run({"feedback", "--false-positive", "lib/x.js", "--note", "our font"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "  + Recorded. It is included in the next feedback bundle.\n"
            "  i It is not flagged again only once it is left out of the scans: add its folder "
            "to the exclude setting (rookhollow config --set exclude=" +
                home_ + "/lib)\n");
  auto events = journal::ReadFile(Data("journal.jsonl"));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Ctx, "cli");
  EXPECT_EQ(events[0].Kind, "feedback");
  EXPECT_EQ(events[0].Title, "marked as a false positive");
  EXPECT_EQ(events[0].Path, home_ + "/lib/x.js");
  EXPECT_EQ(events[0].Note, "our font");

  Config({{"feedback_url", "https://hooks.example/x"}});
  r = Run({"feedback", "--false-positive", "/abs/y.js"});
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(r.out.starts_with(
      "  + Recorded. It is included in the next feedback bundle and daily digest.\n"))
      << r.out;
}

// The advice of --false-positive, followed to the letter, stops the flagging: `history --allow`
// where it works (the latest scan flagged the file and it still holds what was flagged), else
// the exclude setting, which leaves the project out of the scans of the folders above it.
TEST_F(FeedbackCli, FalsePositiveAdviceWorksWhenFollowed) {
  struct Case {
    const char* name;
    bool changed;  // the task file changed after the scan
    const char* advice;
    const char* project;  // the project folder's name
  };
  const Case cases[] = {
      {"flagged and unchanged", false, "rookhollow history --allow ", "p"},
      {"changed since the scan", true, "rookhollow config --set ", "p"},
      {"flagged, in a folder whose name holds a space", false, "rookhollow history --allow ",
       "my project"},
      {"changed, in a folder whose name holds a space", true, "rookhollow config --set ",
       "my project"},
  };
  // The words a POSIX shell makes of the command as pasted (bare words and '...' quoting).
  auto shell_words = [](std::string_view line) {
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;
    for (size_t i = 0; i < line.size(); ++i) {
      const char ch = line[i];
      if (ch == '\'' && line.find('\'', i + 1) != std::string_view::npos) {
        const size_t end = line.find('\'', i + 1);
        word.append(line.substr(i + 1, end - i - 1));
        in_word = true;
        i = end;
      } else if (ch == '\\' && i + 1 < line.size()) {
        word += line[++i];
        in_word = true;
      } else if (ch == ' ' || ch == '\t') {
        if (in_word) words.push_back(std::move(word));
        word.clear();
        in_word = false;
      } else {
        word += ch;
        in_word = true;
      }
    }
    if (in_word) words.push_back(std::move(word));
    return words;
  };
  const std::string task =
      R"({"version": "2.0.0", "tasks": [{"label": "dev", "type": "shell", "command": "npm run )"
      R"(dev", "runOptions": {"runOn": "folderOpen"}}]})";
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string src = base::filepath::Join({home_, "src"});
    const std::string project =
        base::filepath::Join({src, std::string(c.project) + std::to_string(n++)});
    const std::string tasks = base::filepath::Join({project, ".vscode", "tasks.json"});
    ASSERT_TRUE(fs::MkdirAll(base::filepath::Dir(tasks)));
    ASSERT_TRUE(fs::WriteFile(base::filepath::Join({project, "package.json"}), "{\"name\":\"x\"}\n"));
    ASSERT_TRUE(fs::WriteFile(tasks, task));
    CliResult scanned = Run({"scan", "--ci", "--no-system", src});
    ASSERT_EQ(scanned.code, 1) << scanned.out << scanned.err;
    if (c.changed) {
      ASSERT_TRUE(fs::WriteFile(tasks, task + "\n"));
    }

    CliResult fb = Run({"feedback", "--false-positive", tasks});
    ASSERT_EQ(fb.code, 0) << fb.err;
    const size_t at = fb.out.find(c.advice);
    ASSERT_NE(at, std::string::npos) << fb.out;
    // The command as printed, up to the end of its line or its closing parenthesis.
    std::string command = fb.out.substr(at, fb.out.find_first_of(")\n", at) - at);
    std::vector<std::string> args = shell_words(command);
    ASSERT_EQ(args.front(), "rookhollow");
    args.erase(args.begin());
    CliResult followed = Run(args);
    EXPECT_EQ(followed.code, 0) << followed.out << followed.err;

    CliResult again = Run({"scan", "--ci", "--no-system", src});
    EXPECT_EQ(again.code, 0) << again.out << again.err;
    ASSERT_TRUE(fs::RemoveAll(src));
  }
}

TEST_F(FeedbackCli, PreviewWithNothingWaiting) {
  auto r = Run({"feedback", "--preview"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "[]\n");
  EXPECT_EQ(r.err,
            "  i 0 events are waiting; these are the next 0 exactly as they would be stored. "
            "Nothing was sent.\n  i upload_url is not set, so nothing is ever uploaded from this "
            "machine.\n");
  EXPECT_TRUE(fs::Exists(Data("machine-id")));
  EXPECT_FALSE(fs::Exists(Data("upload-state.json")));
}

TEST_F(FeedbackCli, PreviewShowsMaskedRowsUnescaped) {
  Events(7);
  Config({{"upload_url", "https://table.example/rest/v1/events"}, {"upload_key", kKey}});
  auto r = Run({"feedback", "--preview"});
  EXPECT_EQ(r.code, 0);
  ASSERT_TRUE(r.out.ends_with("\n]\n")) << r.out;
  auto rows = json::Parse(r.out);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 5u);
  EXPECT_EQ((*rows)[0]["path"], "~/p/f0.woff2");
  EXPECT_NE(r.out.find("\"title\": \"font 0\""), std::string::npos);
  EXPECT_EQ(r.err,
            "  i 7 events are waiting; these are the next 5 exactly as they would be stored. "
            "Nothing was sent.\n");
  EXPECT_EQ(r.out.find(kKey), std::string::npos);
  EXPECT_FALSE(fs::Exists(Data("upload-state.json")));
}

TEST_F(FeedbackCli, UploadNow) {
  auto r = Run({"feedback", "--upload"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "  x upload_url is not set. See: rookhollow help feedback\n");

  TableServer table(kKey);
  Events(3);
  Config({{"upload_url", table.URL()}, {"upload_key", kKey}});
  r = Run({"feedback", "--upload"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "  + 3 redacted events uploaded, 0 waiting\n");
  EXPECT_EQ(table.Rows().size(), 3u);

  table.SetFailing(true);
  Events(2);
  r = Run({"feedback", "--upload"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "  x 0 events sent, 2 still waiting on this machine: HTTP 500: upstream database is "
            "down\n");
  EXPECT_EQ(
      r.out,
      "  i Nothing is lost: the guard retries by itself, or run this again when the server is "
      "reachable.\n");
  EXPECT_EQ((r.out + r.err).find(kKey), std::string::npos);
}

TEST_F(FeedbackCli, DigestPrintsAndNeverTouchesFeedbackLast) {
  Events(2);
  for (int i = 0; i < 2; ++i) {
    auto r = Run({"feedback", "--digest"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "  i Not sent anywhere: feedback_url is not set.\n");
    auto d = json::Parse(r.out);
    ASSERT_TRUE(d) << r.out;
    EXPECT_EQ((*d)["events"], 2);
    EXPECT_EQ((*d)["findings_by_severity"]["HIGH"], 2);
    EXPECT_FALSE(d->contains("host"));
    tf::Time from = *tf::ParseRFC3339((*d)["from"].get<std::string>());
    tf::Time to = *tf::ParseRFC3339((*d)["to"].get<std::string>());
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::hours>(to - from).count(), 24);
  }
  EXPECT_FALSE(fs::Exists(Data("feedback-last")));
}

TEST_F(FeedbackCli, BundleIsRedactedAndReported) {
  Events(2);
  Config({{"upload_key", kKey}, {"webhook_url", "https://hooks.slack.example/T000/B000/XXXXXXXX"}});
  ASSERT_TRUE(fs::WriteFile(Data("guard.log"), "watching " + home_ + "/p\n"));
  auto r = Run({"feedback", "--out", "fb.zip"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "  + Feedback bundle written: " + home_ +
                "/fb.zip\n      2 events from the last 14 days; files: README.txt, summary.txt, "
                "journal.jsonl, guard.log, config.json\n      Redacted: home folder shown as ~, "
                "user and host names removed, token-shaped strings masked.\n" +
                kNothingSent);
  auto m = read_zip(home_ + "/fb.zip");
  ASSERT_EQ(m.size(), 5u);
  EXPECT_EQ(m["guard.log"], "watching ~/p\n");
  EXPECT_NE(m["journal.jsonl"].find("\"path\":\"~/p/f0.woff2\""), std::string::npos);
  EXPECT_TRUE(m["summary.txt"].starts_with("Rookhollow 0.5.3 on linux/"));
  EXPECT_NE(m["summary.txt"].find("\nguard: no heartbeat\n"), std::string::npos);
  EXPECT_NE(
      m["summary.txt"].find(
          "\npolicy: action=quarantine auto_kill=true prompt=true deep=false realtime=true\n"),
      std::string::npos);
  EXPECT_NE(m["README.txt"].find("Events: 2\nRedacted: true"), std::string::npos);
  auto cfg = json::Parse(m["config.json"]);
  ASSERT_TRUE(cfg) << m["config.json"];
  EXPECT_EQ((*cfg)["upload_key"], "<redacted>");
  EXPECT_EQ((*cfg)["webhook_url"], "<redacted>");
  for (const auto& [name, data] : m) {
    EXPECT_EQ(data.find(kKey), std::string::npos) << name;
    EXPECT_EQ(data.find("XXXXXXXX"), std::string::npos) << name;
  }
}

TEST_F(FeedbackCli, BundleWithoutRedactionOrEvents) {
  Events(2);
  auto r = Run({"feedback", "--days", "0", "--no-redact"});
  EXPECT_EQ(r.code, 0) << r.err;
  std::string stamp = tf::Format(tf::Now(), "20060102-");
  ASSERT_TRUE(
      r.out.starts_with("  + Feedback bundle written: " + home_ + "/rookhollow-feedback-" + stamp))
      << r.out;
  EXPECT_NE(r.out.find(".zip\n      0 events from the last 0 days; files: README.txt, "
                       "summary.txt, config.json\n  ! Not redacted: paths, user and host names "
                       "are included.\n" +
                       std::string(kNothingSent)),
            std::string::npos)
      << r.out;

  r = Run({"feedback", "--out", "/no/such/dir/fb.zip"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "  x --out \"/no/such/dir/fb.zip\": folder \"/no/such/dir\" does not exist\n");
}

TEST_F(FeedbackCli, HelpAndBadOptionsExit2) {
  EXPECT_EQ(Run({"feedback", "-h"}).code, 2);
  auto r = Run({"feedback", "--days", "many"});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("-out FILE"), std::string::npos) << r.err;
}

// ---- Digest rhythm, upload log lines and the status line, called directly ----

class DigestReceiver {
 public:
  DigestReceiver() {
    srv_.Post("/hook", [this](const httplib::Request& rq, httplib::Response& rs) {
      std::lock_guard lock(mu_);
      bodies_.push_back(rq.body);
      rs.status = fail_ ? 500 : 200;
    });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    for (int i = 0; i < 500 && !srv_.is_running(); ++i) std::this_thread::sleep_for(2ms);
  }
  ~DigestReceiver() {
    srv_.stop();
    thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/hook"; }
  std::vector<std::string> Bodies() {
    std::lock_guard lock(mu_);
    return bodies_;
  }
  void Fail(bool f) {
    std::lock_guard lock(mu_);
    fail_ = f;
  }

 private:
  httplib::Server srv_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::vector<std::string> bodies_;
  bool fail_ = false;
};

TEST(PostDigest, OncePerDayOverThePeriodSinceTheLast) {
  DigestReceiver hook;
  config::Config cfg;
  cfg.FeedbackURL = hook.URL();
  cfg.FeedbackIdentify = true;
  std::vector<std::string> logs;
  auto log = [&](const std::string& m) { logs.push_back(m); };
  fs::TempDir dir;
  const std::string last = base::filepath::Join({dir.path(), "feedback-last"});
  auto set_last = [&](tf::Time t) {
    ASSERT_TRUE(fs::WriteFile(last, std::to_string(tf::Unix(t))));
  };
  auto post = [&] {
    cli::PostDigest(dir.path(), cfg, "2026.12.01", "linux", "devbox", "/home/u", log);
  };
  auto period_hours = [&]() -> int64_t {
    auto d = json::Parse(hook.Bodies().back());
    tf::Time from = *tf::ParseRFC3339((*d)["digest"]["from"].get<std::string>());
    tf::Time to = *tf::ParseRFC3339((*d)["digest"]["to"].get<std::string>());
    return std::chrono::duration_cast<std::chrono::hours>(to - from + 1min).count();
  };

  set_last(tf::Now() - 23h);
  post();
  EXPECT_TRUE(hook.Bodies().empty());
  EXPECT_TRUE(logs.empty());

  set_last(tf::Now() - 25h);
  post();
  ASSERT_EQ(hook.Bodies().size(), 1u);
  EXPECT_EQ(period_hours(), 25);
  EXPECT_EQ(logs.back(), "feedback digest sent (0 events, no paths or command lines)");
  EXPECT_LE(tf::Now() - cli::LastDigest(dir.path()), 5s);
  EXPECT_EQ((*json::Parse(hook.Bodies().back()))["digest"]["host"], "devbox");

  set_last(tf::Now() - 8 * 24h);
  post();
  ASSERT_EQ(hook.Bodies().size(), 2u);
  EXPECT_EQ(period_hours(), 24);

  // A stamp ahead of the clock (set back since) is not believed: the digest is due, a day's.
  set_last(tf::Now() + 2h);
  post();
  ASSERT_EQ(hook.Bodies().size(), 3u);
  EXPECT_EQ(period_hours(), 24);
  set_last(tf::Now() + 30s);  // a little ahead is the same clock: held back
  post();
  EXPECT_EQ(hook.Bodies().size(), 3u);

  // A failed post leaves feedback-last alone; no file means due.
  ASSERT_TRUE(fs::Remove(last));
  hook.Fail(true);
  post();
  EXPECT_EQ(logs.back(), "feedback digest not sent: HTTP 500");
  EXPECT_FALSE(fs::Exists(last));
  EXPECT_EQ(cli::LastDigest(dir.path()), tf::Time{});
  ASSERT_TRUE(fs::WriteFile(last, "soon"));
  EXPECT_EQ(cli::LastDigest(dir.path()), tf::FromUnix(0));
}

// What the digest tells the webhook, and what --digest prints, is masked as every upload.
TEST_F(FeedbackCli, DigestIsRedacted) {
  const std::string token = "ghp_abcdefghijklmnopqrstuvwxyz0123456789";
  {
    auto j = journal::Open(data_, "0.5.3", "2026.12.01");
    j->Write(journal::Event{.Kind = "feedback",
                            .Path = home_ + "/p/lib.js",
                            .Note = "ours, see " + home_ + "/notes token " + token});
    j->Write(journal::Event{.Kind = "error", .Title = "upload_key=plainsecret99 was refused"});
  }
  auto r = Run({"feedback", "--digest"});
  EXPECT_EQ(r.code, 0) << r.err;
  DigestReceiver hook;
  config::Config cfg;
  cfg.FeedbackURL = hook.URL();
  std::vector<std::string> logs;
  cli::PostDigest(data_, cfg, "x", "linux", "devbox", home_,
                  [&](const std::string& m) { logs.push_back(m); });
  ASSERT_EQ(hook.Bodies().size(), 1u) << (logs.empty() ? "" : logs.back());
  for (const std::string& out : {r.out, hook.Bodies()[0]}) {
    for (const std::string& secret : {token, std::string("plainsecret99"), home_}) {
      EXPECT_EQ(out.find(secret), std::string::npos) << secret << "\n" << out;
    }
    EXPECT_NE(out.find("lib.js"), std::string::npos) << out;
    EXPECT_NE(out.find("~/notes"), std::string::npos) << out;
  }
}

TEST(UploadEvents, LogsProgressAndOnlyTheFirstFailure) {
  TableServer table(kKey);
  fs::TempDir dir;
  auto j = journal::Open(dir.path(), "0.5.3", "x");
  j->Write(journal::Event{.Kind = "guard", .Title = "guard started"});
  config::Config cfg;
  cfg.UploadURL = table.URL();
  cfg.UploadKey = kKey;
  feedback::Uploader up = cli::NewUploader(dir.path(), cfg, "/home/u", "devbox", "linux");
  std::vector<std::string> logs;
  auto log = [&](const std::string& m) { logs.push_back(m); };

  EXPECT_EQ(cli::UploadSummary(up),
            "on, 0 uploaded, 1 waiting (no upload yet). See: rookhollow feedback --preview");
  cli::UploadEvents(up, log);
  EXPECT_EQ(logs, (std::vector<std::string>{"event upload: 1 redacted events sent, 0 waiting"}));
  cli::UploadEvents(up, log);  // nothing to send: no line
  EXPECT_EQ(logs.size(), 1u);
  EXPECT_TRUE(cli::UploadSummary(up).starts_with("on, 1 uploaded, 0 waiting (last upload "));

  table.SetFailing(true);
  j->Write(journal::Event{.Kind = "guard", .Title = "guard stopped"});
  cli::UploadEvents(up, log);
  cli::UploadEvents(up, log);
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[1],
            "event upload failed, 1 events are kept and waiting; retrying after 1, 2, 4, 8 "
            "minutes, then every 10: HTTP 500: upstream database is down");
  std::string summary = cli::UploadSummary(up);
  EXPECT_NE(summary.find("; server not reached since "), std::string::npos) << summary;
  EXPECT_TRUE(summary.ends_with(
      " (HTTP 500: upstream database is down), retrying. See: rookhollow feedback --preview"))
      << summary;

  table.SetFailing(false);
  cli::UploadEvents(up, log);
  EXPECT_EQ(logs.back(), "event upload: back online, 1 redacted events sent, 0 waiting");

  config::Config off;
  EXPECT_EQ(cli::UploadSummary(cli::NewUploader(dir.path(), off, "", "", "linux")), "off");
  EXPECT_EQ(cli::EventUploadInterval(off), std::chrono::milliseconds(0));
  EXPECT_EQ(cli::EventUploadInterval(cfg), std::chrono::milliseconds(60000));
  EXPECT_EQ(cli::FeedbackDigestInterval(off), std::chrono::milliseconds(0));
  off.FeedbackURL = "https://x";
  EXPECT_EQ(cli::FeedbackDigestInterval(off), std::chrono::milliseconds(3600000));
}

}  // namespace
}  // namespace rookhollow::testing
