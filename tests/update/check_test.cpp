/*
 * Tests how an updater picks a release from a JSON list fetched over HTTP, and how it keeps its
 * state on disk. The fixture runs a loopback server whose list body a test can swap between
 * requests, and points an Updater with its own temporary data directory at it. A test sets the
 * body, URL, version or channel, then calls a helper that runs Check and flattens the result to
 * one string. The state tests need no server: they save, load and damage the state file directly.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/fs.h"
#include "update/fixture.h"
#include "update/update.h"

namespace rookhollow::update {
namespace {

using testing::Peer;

class CheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Handlers run on the server's threads while the test body runs on its own, so body_ and
    // accept_ are touched only under mu_.
    peer_.srv().Get("/list", [this](const httplib::Request& rq, httplib::Response& rs) {
      std::lock_guard lock(mu_);
      accept_ = rq.get_header_value("Accept");
      rs.set_content(body_, "application/json");
    });
    peer_.Status("/missing", 404);
    peer_.Status("/broken", 500);
    // Start binds the port, so Url gives a usable address only after it; before that the port in
    // it would be 0.
    peer_.Start();
    u_.DataDir = dir_.path();
    u_.Current = "1.0.0";
    u_.APIURL = peer_.Url("/list");
  }
  void SetBody(std::string body) {
    std::lock_guard lock(mu_);
    body_ = std::move(body);
  }
  // The tag of the chosen release, "none" for none, or "error: ..." for an error.
  std::string Pick() {
    auto r = u_.Check();
    if (!r) return "error: " + r.error().message;
    // Check yields an error, an empty optional or a release, so success alone does not mean there
    // is a tag to read.
    return *r ? (*r)->Tag : "none";
  }

  base::fs::TempDir dir_;
  Peer peer_;
  Updater u_;
  std::mutex mu_;
  std::string body_, accept_;
};

// The table also pins refusals that are easy to miss: from 1.0.0, v2.0.0 is taken but v6.0.0 is
// not, 6.0.0-rc.1 is refused without a prerelease flag, and v1.0.0+build.2 does not count as newer
// than 1.0.0.
TEST_F(CheckTest, PicksTheHighestAcceptableRelease) {
  struct Case {
    const char* name;
    std::string list;
    std::string current, channel, want;
  } cases[] = {
      {"highest wins", R"([{"tag_name":"v1.1.0"},{"tag_name":"v1.4.0"},{"tag_name":"1.2.0"}])",
       "1.0.0", "stable", "v1.4.0"},
      {"equal versions: the first", R"([{"tag_name":"v1.3.0"},{"tag_name":"1.3.0"}])", "1.0.0",
       "stable", "v1.3.0"},
      {"one object", R"({"tag_name":"v2.0.0","assets":[{"name":"x","size":3}]})", "1.0.0", "stable",
       "v2.0.0"},
      {"null", "null", "1.0.0", "stable", "none"},
      {"empty array", "[]", "1.0.0", "stable", "none"},
      {"nothing acceptable",
       R"([{"tag_name":"v3.0.0","draft":true},{"tag_name":"v3.1.0","prerelease":true},
           {"tag_name":"v6.0.0"},{"tag_name":"6.0.0-rc.1"},{"tag_name":""},
           {"tag_name":"v0.9.0"},{"tag_name":"1.0.0"},{"tag_name":"v1.0.0+build.2"}])",
       "1.0.0", "stable", "none"},
      {"beta takes pre-releases",
       R"([{"tag_name":"v1.1.0"},{"tag_name":"v1.2.0-beta.1","prerelease":true}])", "1.0.0", "beta",
       "v1.2.0-beta.1"},
      {"channel is exactly beta",
       R"([{"tag_name":"v1.1.0"},{"tag_name":"v1.2.0-beta.1","prerelease":true}])", "1.0.0", "Beta",
       "v1.1.0"},
      {"dev counts as 0.0.0", R"([{"tag_name":"v0.0.1"}])", "dev", "stable", "v0.0.1"},
      {"keys without regard to case", R"([{"TAG_NAME":"v1.5.0","Draft":false}])", "1.0.0", "stable",
       "v1.5.0"},
      {"a bad element fails the array and the object", R"([{"tag_name":"v1.1.0"},{"tag_name":5}])",
       "1.0.0", "stable", "error: releases API: "},
      {"not JSON", "<html>", "1.0.0", "stable", "error: releases API: "},
  };
  for (const auto& c : cases) {
    SetBody(c.list);
    u_.Current = c.current;
    u_.Channel = c.channel;
    std::string got = Pick();
    // Error cases fix only the prefix, as the rest of the message may vary; other picks must match
    // exactly.
    if (c.want.starts_with("error: ")) {
      EXPECT_TRUE(got.starts_with(c.want)) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.name;
    }
  }
  std::lock_guard lock(mu_);
  EXPECT_EQ(accept_, "application/vnd.github+json");
}

TEST_F(CheckTest, RolledBackVersionsAreNeverOfferedAgain) {
  State st;
  // Stored without the leading v, yet it must rule out the tag v1.4.0, so the lower v1.3.0 wins.
  st.Failed = {"1.4.0"};
  ASSERT_TRUE(u_.save_state(st));
  SetBody(R"([{"tag_name":"v1.4.0"},{"tag_name":"v1.3.0"}])");
  EXPECT_EQ(Pick(), "v1.3.0");
}

TEST_F(CheckTest, StatusAnswers) {
  u_.APIURL = peer_.Url("/missing");
  EXPECT_EQ(Pick(), "none");  // no release yet, not an error
  u_.APIURL = peer_.Url("/broken");
  EXPECT_EQ(Pick(), "error: " + peer_.Url("/broken") + ": HTTP 500");
  u_.APIURL = "http://127.0.0.1:1/list";
  EXPECT_TRUE(Pick().starts_with("error: http: ")) << Pick();
}

// The release client speaks https, or plain http to a loopback address only, and follows no
// redirect to plain http.
TEST_F(CheckTest, TheReleaseListComesOnlyOverASafeTransport) {
  SetBody(R"([{"tag_name":"v1.1.0"}])");
  // The target is the same loopback list that is accepted when asked for directly, so a failure
  // here comes from the redirect.
  peer_.srv().Get("/moved", [this](const httplib::Request&, httplib::Response& rs) {
    rs.set_redirect(peer_.Url("/list"), 302);
  });
  struct Case {
    std::string url;
    std::string want;  // the pick, or a part of the error
  } cases[] = {
      {peer_.Url("/list"), "v1.1.0"},
      {"http://example.invalid/latest.json", "https needed"},
      {peer_.Url("/moved"), "error: http: "},
  };
  for (const auto& c : cases) {
    u_.APIURL = c.url;
    std::string got = Pick();
    EXPECT_NE(got.find(c.want), std::string::npos) << c.url << ": " << got;
  }
}

TEST_F(CheckTest, AListOverEightMegabytesIsCutAndFailsToDecode) {
  std::string big = R"([{"tag_name":"v1.1.0","body":")";
  // The filler alone is 8388608 bytes and the JSON around it adds 33, so a cut at the limit lands
  // inside the body string and leaves it unterminated.
  big.append(8 * 1024 * 1024, 'a');
  big += R"("}])";
  SetBody(big);
  EXPECT_TRUE(Pick().starts_with("error: releases API: ")) << Pick().substr(0, 200);

  std::string fits = R"([{"tag_name":"v1.1.0","body":")";
  // 30 bytes of prefix and 3 of suffix leave 8388575 for filler, which makes the list exactly as
  // long as the limit; that must still decode.
  fits.append(8 * 1024 * 1024 - fits.size() - 3, 'a');
  fits += R"("}])";
  ASSERT_EQ(fits.size(), 8u * 1024 * 1024);
  SetBody(fits);
  EXPECT_EQ(Pick(), "v1.1.0");
}

TEST(StateTest, SavesWithoutEmptyKeysAndReadsBack) {
  base::fs::TempDir dir;
  Updater u;
  // This subdirectory does not exist yet, so save_state has to create it.
  u.DataDir = dir.path() + "/data";
  EXPECT_EQ(u.state_path(), dir.path() + "/data/update-state.json");

  State st;
  st.Version = "1.2.0";
  st.Time = 1700000000;
  st.Failed = {"1.1.0"};
  ASSERT_TRUE(u.save_state(st));
  // Previous, Starts and Confirmed still have their defaults here, so their keys must be absent.
  EXPECT_EQ(base::fs::ReadFile(u.state_path()).value_or(""),
            "{\n  \"version\": \"1.2.0\",\n  \"time\": 1700000000,\n  \"failed\": [\n"
            "    \"1.1.0\"\n  ]\n}");
  EXPECT_EQ(base::fs::Stat(u.state_path())->mode & 0777, 0600u);
  EXPECT_EQ(base::fs::Stat(u.DataDir)->mode & 0777, 0700u);
  EXPECT_FALSE(base::fs::Exists(u.state_path() + ".tmp"));

  st.Previous = "1.0.0";
  st.Starts = 2;
  st.Confirmed = true;
  ASSERT_TRUE(u.save_state(st));
  State back = u.LoadState();
  EXPECT_EQ(back.Version, "1.2.0");
  EXPECT_EQ(back.Previous, "1.0.0");
  EXPECT_EQ(back.Time, 1700000000);
  EXPECT_EQ(back.Starts, 2);
  EXPECT_TRUE(back.Confirmed);
  EXPECT_EQ(back.Failed, std::vector<std::string>{"1.1.0"});
}

TEST(StateTest, UnreadableStateCountsAsEmptyOrPartlyFilled) {
  base::fs::TempDir dir;
  Updater u;
  u.DataDir = dir.path();
  EXPECT_TRUE(u.LoadState().Version.empty());  // missing
  ASSERT_TRUE(base::fs::WriteFile(u.state_path(), "{not json"));
  EXPECT_TRUE(u.LoadState().Version.empty());
  // The value of starts has the wrong type: it falls back to 0 while the valid version is kept.
  ASSERT_TRUE(base::fs::WriteFile(u.state_path(), R"({"version":"1.2.0","starts":"two"})"));
  State partly = u.LoadState();
  EXPECT_EQ(partly.Version, "1.2.0");
  EXPECT_EQ(partly.Starts, 0);
}

}  // namespace
}  // namespace rookhollow::update
