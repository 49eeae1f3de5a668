#include "feedback/upload.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/filepath.h"
#include "base/fs.h"
#include "base/gzip.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "journal/journal.h"
#include "support/replace_race.h"
#include "support/table_server.h"

namespace rookhollow::testing {
namespace {

namespace fs = base::fs;
namespace json = base::json;
namespace tf = base::timefmt;
using feedback::Uploader;

constexpr const char* kKey = "sb_secret_0123456789abcdefXYZ";

class UploadTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const {
    return base::filepath::Join({dir_.path(), name});
  }

  // Appends n finding events with distinct times to journal.jsonl.
  void Append(int n, const std::string& ts_override = "") {
    std::string text;
    for (int i = 0; i < n; ++i) {
      journal::Event e;
      e.TS = ts_override.empty() ? tf::RFC3339(tf::FromUnix(1796000000 + counter_), true)
                                 : ts_override;
      e.Kind = "finding";
      e.Sev = "HIGH";
      e.Category = "fake_font";
      e.Title = "event " + std::to_string(counter_);
      e.Path = "/home/alice/p" + std::to_string(counter_);
      e.PID = 4242;
      counter_++;
      text += json::Marshal(journal::ToJson(e)) + "\n";
    }
    ASSERT_TRUE(fs::AppendFile(path("journal.jsonl"), text));
  }

  // Moves journal.jsonl into a compressed archive, as rotation does.
  std::string Rotate(const std::string& stamp) {
    std::string plain = path("journal-" + stamp + ".jsonl");
    EXPECT_TRUE(fs::Rename(path("journal.jsonl"), plain));
    EXPECT_TRUE(base::gzip::CompressFile(plain, plain + ".gz"));
    EXPECT_TRUE(fs::Remove(plain));
    return plain + ".gz";
  }

  // Deletes an archive and leaves its marker, as pruning does.
  void Prune(const std::string& archive, int64_t events) {
    ASSERT_TRUE(fs::WriteFile(journal::tombstone(archive), std::to_string(events) + "\n"));
    ASSERT_TRUE(fs::Remove(archive));
  }

  Uploader Make(const std::string& url) const {
    Uploader u;
    u.DataDir = dir_.path();
    u.URL = url;
    u.Key = kKey;
    u.MachineID = "0123456789abcdef";
    u.OS = "linux";
    u.Red = feedback::Redactor{.Home = "/home/alice", .User = "alice", .Host = "devbox"};
    return u;
  }

  json::Json State() const {
    auto text = fs::ReadFile(base::filepath::Join({dir_.path(), "upload-state.json"}));
    if (!text) return nullptr;
    auto v = json::Parse(*text);
    return v ? *v : json::Json(nullptr);
  }

  fs::TempDir dir_;
  int counter_ = 0;
};

// Records the saved position before every request, then lets the request through.
class PositionSpy : public base::http::Client {
 public:
  explicit PositionSpy(std::string state) : state_(std::move(state)) {}
  base::Result<base::http::Response> Do(const base::http::Request& req) override {
    int64_t sent = -1;
    if (auto text = fs::ReadFile(state_)) {
      if (auto v = json::Parse(*text)) sent = v->value("sent", int64_t{-1});
    }
    seen.push_back(sent);
    return base::http::Do(req);
  }
  std::vector<int64_t> seen;

 private:
  std::string state_;
};

TEST_F(UploadTest, SendsInBatchesAndSavesThePositionAfterEach) {
  TableServer table(kKey);
  Append(450);
  Uploader u = Make(table.URL());
  auto spy = std::make_shared<PositionSpy>(path("upload-state.json"));
  u.HTTP = spy;
  auto r = u.Run();
  ASSERT_TRUE(r.Err) << r.Err.error().message;
  EXPECT_EQ(r.Sent, 450);
  EXPECT_EQ(r.Waiting, 0);
  EXPECT_EQ(table.Requests(), (std::vector<size_t>{200, 200, 50}));
  EXPECT_EQ(spy->seen, (std::vector<int64_t>{-1, 200, 400}));
  EXPECT_EQ(table.Rows().size(), 450u);
  EXPECT_EQ(table.Unauthorized(), 0);
  json::Json st = State();
  EXPECT_EQ(st["sent"], 450);
  EXPECT_FALSE(st.contains("failures"));
  EXPECT_EQ(st["synced"], "0/" + std::to_string(fs::Stat(path("journal.jsonl"))->size));

  // Nothing new: not due, and a run sends nothing.
  EXPECT_FALSE(u.Due(tf::Now() + std::chrono::hours(1)));
  auto again = u.Run();
  EXPECT_TRUE(again.Err);
  EXPECT_EQ(again.Sent, 0);
  EXPECT_EQ(table.Requests().size(), 3u);

  // Neither the key nor the URL is kept in the state.
  std::string state_text = *fs::ReadFile(path("upload-state.json"));
  EXPECT_EQ(state_text.find(kKey), std::string::npos);
  EXPECT_EQ(state_text.find("127.0.0.1"), std::string::npos);
}

TEST_F(UploadTest, RowsAreMaskedAndCarryNoProcessID) {
  TableServer table(kKey);
  Append(1);
  ASSERT_TRUE(Make(table.URL()).Run().Err);
  auto rows = table.Rows();
  ASSERT_EQ(rows.size(), 1u);
  const auto& row = rows.begin()->second;
  EXPECT_EQ(row["path"], "~/p0");
  EXPECT_EQ(row["machine_id"], "0123456789abcdef");
  EXPECT_TRUE(row["cmd"].is_null());
  EXPECT_TRUE(row["data"].is_null());
  EXPECT_FALSE(row.contains("pid"));
  EXPECT_EQ(row["event_id"].get<std::string>().size(), 24u);
  std::vector<std::string> keys;
  auto pending = Make(table.URL()).Pending(5);
  EXPECT_EQ(pending.Waiting, 0);
  Append(1);
  pending = Make(table.URL()).Pending(5);
  ASSERT_EQ(pending.Rows.size(), 1u);
  json::Json ordered = feedback::ToJson(pending.Rows[0]);
  for (const auto& [k, v] : ordered.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"event_id", "machine_id",  "ts",     "ver", "iocs",
                                            "os",       "ctx",         "kind",   "sev", "category",
                                            "threat",   "title",       "path",   "cmd", "matched",
                                            "why",      "response",    "action", "ok",  "evidence",
                                            "sweep",    "finding_key", "note",   "data"}));
}

TEST_F(UploadTest, RedirectFailsWithoutReachingItsTarget) {
  TableServer table(kKey);
  Append(3);
  auto r = Make(table.URL("/moved")).Run();
  ASSERT_FALSE(r.Err);
  EXPECT_EQ(r.Err.error().message, "HTTP 302: moved to the table");
  EXPECT_EQ(table.Redirects(), 1);
  EXPECT_TRUE(table.Requests().empty());
  EXPECT_EQ(table.Unauthorized(), 0);
  EXPECT_EQ(r.Waiting, 3);
  EXPECT_EQ(r.Failures, 1);
}

TEST_F(UploadTest, ServerErrorsBackOffAndRecover) {
  TableServer table(kKey);
  Append(5);
  table.SetFailing(true);
  Uploader u = Make(table.URL());
  int64_t expect_failures = 0;
  for (int i = 0; i < 3; ++i) {
    auto r = u.Run();
    ASSERT_FALSE(r.Err);
    EXPECT_EQ(r.Err.error().message, "HTTP 500: upstream database is down");
    EXPECT_EQ(r.Failures, ++expect_failures);
    EXPECT_EQ(r.Waiting, 5);
    EXPECT_FALSE(r.BackOnline);
  }
  json::Json st = State();
  EXPECT_EQ(st["sent"], 0);
  EXPECT_EQ(st["failures"], 3);
  EXPECT_EQ(st["last_error"], "HTTP 500: upstream database is down");
  tf::Time last = *tf::ParseRFC3339(st["last_attempt"].get<std::string>());
  EXPECT_FALSE(u.Due(last + std::chrono::seconds(239)));
  EXPECT_TRUE(u.Due(last + std::chrono::minutes(4)));

  auto status = u.Status();
  EXPECT_EQ(status.Failures, 3);
  EXPECT_EQ(status.Waiting, 5);
  EXPECT_NE(status.FailingSince, tf::Time{});

  table.SetFailing(false);
  auto r = u.Run();
  ASSERT_TRUE(r.Err);
  EXPECT_TRUE(r.BackOnline);
  EXPECT_EQ(r.Sent, 5);
  EXPECT_EQ(r.Failures, 0);
  st = State();
  EXPECT_FALSE(st.contains("failing_since"));
  EXPECT_FALSE(st.contains("last_error"));
}

// Lets requests through, but answers the one numbered `fail_at` (from 1) with a server error.
class FailOnce : public base::http::Client {
 public:
  explicit FailOnce(int fail_at) : fail_at_(fail_at) {}
  base::Result<base::http::Response> Do(const base::http::Request& req) override {
    if (++count_ == fail_at_) return base::http::Response{.status = 500, .body = "busy"};
    return base::http::Do(req);
  }

 private:
  int fail_at_;
  int count_ = 0;
};

// A run that fails part way while another run sends everything: the other run's acknowledged
// position is not written back over by the failed one.
TEST_F(UploadTest, ConcurrentRunsKeepTheAcknowledgedPosition) {
  TableServer table(kKey);
  Append(30);
  Uploader failing = Make(table.URL());
  failing.BatchSize = 10;
  failing.HTTP = std::make_shared<FailOnce>(2);
  Uploader whole = Make(table.URL());
  feedback::RunResult first, second;
  const bool raced = RaceAtReplace(
      path("upload-state.json"), [&] { first = failing.Run(); }, [&] { second = whole.Run(); });
  ASSERT_TRUE(raced);
  EXPECT_FALSE(first.Err);
  ASSERT_TRUE(second.Err) << second.Err.error().message;
  json::Json st = State();
  EXPECT_EQ(st["sent"], 30);
  EXPECT_FALSE(st.contains("failures"));
  EXPECT_EQ(whole.Status().Waiting, 0);
  EXPECT_EQ(table.Rows().size(), 30u);
}

TEST_F(UploadTest, BackOffWaitsGrowThenStayAtTenMinutes) {
  TableServer table(kKey);
  table.SetFailing(true);
  Append(1);
  Uploader u = Make(table.URL());
  ASSERT_FALSE(u.Run().Err);  // leaves a state of this URL
  tf::Time last = tf::FromUnix(1796000000);
  const std::vector<std::pair<int, int>> cases = {{1, 1}, {2, 2}, {3, 4}, {4, 8}, {5, 10}, {9, 10}};
  for (auto [failures, minutes] : cases) {
    json::Json st = State();
    st["failures"] = failures;
    st["last_attempt"] = tf::RFC3339(last);
    ASSERT_TRUE(fs::WriteFile(path("upload-state.json"), json::Marshal(st)));
    EXPECT_FALSE(u.Due(last + std::chrono::minutes(minutes) - std::chrono::seconds(1))) << failures;
    EXPECT_TRUE(u.Due(last + std::chrono::minutes(minutes))) << failures;
  }
  // Without failures and with new events: every 10 minutes.
  json::Json st = State();
  st.erase("failures");
  ASSERT_TRUE(fs::WriteFile(path("upload-state.json"), json::Marshal(st)));
  EXPECT_FALSE(u.Due(last + std::chrono::minutes(9)));
  EXPECT_TRUE(u.Due(last + std::chrono::minutes(10)));
}

TEST_F(UploadTest, DuplicateInBatchIsResentRowByRow) {
  TableServer table(kKey);
  Append(3);
  Uploader u = Make(table.URL());
  auto events = journal::ReadFile(path("journal.jsonl"));
  ASSERT_EQ(events.size(), 3u);
  table.Insert(feedback::ToJson(feedback::ToRow(u.MachineID, u.OS, 1, u.Red, events[1])));
  auto r = u.Run();
  ASSERT_TRUE(r.Err) << r.Err.error().message;
  EXPECT_EQ(r.Sent, 3);
  EXPECT_EQ(table.Requests(), (std::vector<size_t>{3, 1, 1, 1}));
  EXPECT_EQ(table.Rows().size(), 3u);
  EXPECT_EQ(State()["sent"], 3);
}

TEST_F(UploadTest, RotationAndPruningLoseAndRepeatNothing) {
  TableServer table(kKey);
  Uploader u = Make(table.URL());
  Append(10);
  ASSERT_TRUE(u.Run().Err);
  std::string archive = Rotate("20261201-100000000");
  Append(5);
  auto r = u.Run();
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Sent, 5);
  json::Json st = State();
  EXPECT_EQ(st["archives"]["journal-20261201-100000000.jsonl"], 10);

  // The archive is pruned (its count survives in the marker) and the journal rotates again.
  Prune(archive, 10);
  std::string second = Rotate("20261202-100000000");
  Append(3);
  r = u.Run();
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Sent, 3);
  EXPECT_EQ(table.Requests(), (std::vector<size_t>{10, 5, 3}));
  EXPECT_EQ(table.Rows().size(), 18u);
  st = State();
  EXPECT_EQ(st["sent"], 18);
  EXPECT_FALSE(st["archives"].contains("journal-20261201-100000000.jsonl"));

  // Upload marks and the pruning test follow the same positions.
  std::vector<journal::Event> events = journal::ReadFile(second);
  Append(2);
  for (auto& e : journal::ReadFile(path("journal.jsonl"))) events.push_back(e);
  u.Mark(events);
  ASSERT_EQ(events.size(), 10u);
  for (size_t i = 0; i < events.size(); ++i) EXPECT_EQ(*events[i].Uploaded, i < 8) << i;
  EXPECT_FALSE(u.Unsent(second));
  auto status = u.Status();
  EXPECT_EQ(status.Uploaded, 18);
  EXPECT_EQ(status.Waiting, 2);
}

// Markers left by someone else cannot hide events from the upload nor wrap its positions: the
// plain marker counts, a negative or enormous one is no count to build on.
TEST_F(UploadTest, HostileMarkersNeitherHideNorWrapEvents) {
  const char* markers[] = {"3", "-1000", "-9223372036854775808", "9223372036854775807"};
  for (const char* text : markers) {
    const auto left = fs::ReadDir(dir_.path());
    ASSERT_TRUE(left);
    for (const auto& e : *left) ASSERT_TRUE(fs::RemoveAll(path(e.name)));
    TableServer table(kKey);
    ASSERT_TRUE(fs::WriteFile(path("journal-20261201-100000000.pruned"), std::string(text) + "\n"));
    Append(2);
    Uploader u = Make(table.URL());
    EXPECT_EQ(u.Pending(10).Waiting, 2) << text;
    auto r = u.Run();
    ASSERT_TRUE(r.Err) << text;
    EXPECT_EQ(r.Sent, 2) << text;
    EXPECT_EQ(table.Rows().size(), 2u) << text;
  }
}

TEST_F(UploadTest, ResetJournalStartsOverWithNewIdentifiers) {
  TableServer table(kKey);
  Uploader u = Make(table.URL());
  Append(4);
  ASSERT_TRUE(u.Run().Err);
  ASSERT_TRUE(fs::Remove(path("journal.jsonl")));
  Append(2);
  auto r = u.Run();
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Sent, 2);
  EXPECT_EQ(table.Rows().size(), 6u);
  EXPECT_EQ(State()["sent"], 2);
}

TEST_F(UploadTest, ChangedURLSendsEverythingAgain) {
  TableServer first(kKey), second(kKey);
  Append(4);
  ASSERT_EQ(Make(first.URL()).Run().Sent, 4);
  EXPECT_EQ(Make(second.URL()).Run().Sent, 4);
  EXPECT_EQ(second.Rows().size(), 4u);
  // Back to the first: everything is offered again and answered as already stored.
  auto r = Make(first.URL()).Run();
  ASSERT_TRUE(r.Err) << r.Err.error().message;
  EXPECT_EQ(r.Sent, 4);
  EXPECT_EQ(first.Requests(), (std::vector<size_t>{4, 4, 1, 1, 1, 1}));
  EXPECT_EQ(first.Rows().size(), 4u);
}

TEST_F(UploadTest, EventsWithoutAValidTimeAreNeverSent) {
  TableServer table(kKey);
  Append(1);
  Append(1, "yesterday");
  Append(1);
  Uploader u = Make(table.URL());
  EXPECT_EQ(u.Pending(10).Waiting, 2);
  auto r = u.Run();
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Sent, 2);
  EXPECT_EQ(State()["sent"], 3);
  EXPECT_EQ(table.Rows().size(), 2u);
}

TEST_F(UploadTest, EventLimitEndsTheRun) {
  TableServer table(kKey);
  Append(25);
  Uploader u = Make(table.URL());
  u.MaxEvents = 10;
  u.BatchSize = 4;
  auto r = u.Run();
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Sent, 10);
  EXPECT_EQ(r.Waiting, 15);
  EXPECT_EQ(table.Requests(), (std::vector<size_t>{4, 4, 2}));
  EXPECT_EQ(State()["sent"], 10);
  EXPECT_FALSE(State().contains("synced"));
}

TEST_F(UploadTest, WrongKeyFailsAndKeyNeverShows) {
  TableServer table("another-key");
  Append(2);
  auto r = Make(table.URL()).Run();
  ASSERT_FALSE(r.Err);
  EXPECT_EQ(r.Err.error().message, R"(HTTP 401: {"message":"Invalid API key"})");
  EXPECT_EQ(table.Unauthorized(), 1);
  std::string state_text = *fs::ReadFile(path("upload-state.json"));
  EXPECT_EQ(state_text.find(kKey), std::string::npos);
}

// A server whose error body echoes the key it was sent: the key never reaches the run's
// error, upload-state.json or Status, whatever its shape; nor one stored by an older run.
TEST_F(UploadTest, ErrorBodyEchoingTheKeyIsMasked) {
  struct Case {
    const char* name;
    std::string key;
    bool wrong_key;  // the table holds another key: 401 (else a 500)
  };
  for (const Case& tc : {Case{"shaped key, failing table", kKey, false},
                         Case{"plain key, failing table", "plainkeyZq81x", false},
                         Case{"plain key, refused", "plainkeyZq81x", true}}) {
    SCOPED_TRACE(tc.name);
    TableServer table(tc.wrong_key ? "another-key" : tc.key);
    table.SetEchoing(true);
    table.SetFailing(true);
    Append(1);
    Uploader u = Make(table.URL());
    u.Key = tc.key;
    auto r = u.Run();
    ASSERT_FALSE(r.Err);
    const std::string& msg = r.Err.error().message;
    EXPECT_EQ(msg.find(tc.key), std::string::npos) << msg;
    EXPECT_NE(msg.find("<redacted>"), std::string::npos) << msg;
    EXPECT_TRUE(msg.starts_with(tc.wrong_key ? "HTTP 401: " : "HTTP 500: ")) << msg;
    std::string state_text = fs::ReadFile(path("upload-state.json")).value_or("");
    EXPECT_NE(state_text.find("last_error"), std::string::npos);
    EXPECT_EQ(state_text.find(tc.key), std::string::npos) << state_text;
    EXPECT_EQ(u.Status().LastError, msg);

    // A state written before the masking still shows none.
    json::Json st = State();
    st["last_error"] = "HTTP 500: echo " + tc.key;
    ASSERT_TRUE(fs::WriteFile(path("upload-state.json"), json::Marshal(st)));
    EXPECT_EQ(u.Status().LastError, "HTTP 500: echo <redacted>");
  }
}

TEST_F(UploadTest, TransportErrorHoldsNoURL) {
  Append(1);
  // A port nothing listens on, with a key in the path.
  Uploader u = Make("http://127.0.0.1:1/rest/v1/events?apikey=topsecret");
  auto r = u.Run();
  ASSERT_FALSE(r.Err);
  EXPECT_EQ(r.Err.error().message.find("topsecret"), std::string::npos);
  EXPECT_EQ(r.Err.error().message.find("://"), std::string::npos);
}

TEST_F(UploadTest, RefusedURLIsAFailedRunThatSendsNothing) {
  Append(2);
  auto r = Make("http://example.com/rest").Run();
  ASSERT_FALSE(r.Err);
  EXPECT_EQ(r.Err.error().message, "upload_url must start with https://");
  EXPECT_EQ(r.Waiting, 2);
  EXPECT_EQ(r.Failures, 1);
}

TEST_F(UploadTest, NoURLDoesNothing) {
  Append(2);
  Uploader u = Make("");
  auto r = u.Run();
  EXPECT_TRUE(r.Err);
  EXPECT_EQ(r.Sent, 0);
  EXPECT_FALSE(fs::Exists(path("upload-state.json")));
  EXPECT_FALSE(u.Due(tf::Now()));
  EXPECT_FALSE(u.Unsent(path("journal-20261201-100000000.jsonl.gz")));
}

TEST(CheckURL, AcceptsHttpsAndLoopbackOnly) {
  struct Case {
    const char* url;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"https://x.supabase.co/rest/v1/events", nullptr},
      {"HTTPS://example.com", nullptr},
      {"http://localhost:8080/t", nullptr},
      {"http://127.0.0.1/t", nullptr},
      {"http://127.9.9.9:99/t", nullptr},
      {"http://[::1]:8080/t", nullptr},
      {"http://example.com/t", "upload_url must start with https://"},
      {"http://localhost.example.com/t", "upload_url must start with https://"},
      {"http://10.0.0.1/t", "upload_url must start with https://"},
      {"ftp://example.com/t", "upload_url must start with https://"},
      {"example.com/t", "upload_url is not a valid URL"},
      {"https://", "upload_url is not a valid URL"},
      {"", "upload_url is not a valid URL"},
  };
  for (const auto& c : cases) {
    auto s = feedback::CheckURL(c.url);
    if (c.error == nullptr) {
      EXPECT_TRUE(s) << c.url << ": " << s.error().message;
    } else {
      ASSERT_FALSE(s) << c.url;
      EXPECT_EQ(s.error().message, c.error) << c.url;
    }
  }
  EXPECT_EQ(feedback::CheckSettingURL("feedback_url", "http://example.com").error().message,
            "feedback_url must start with https://");
}

}  // namespace
}  // namespace rookhollow::testing
