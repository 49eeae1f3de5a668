/*
 * Drives the GitHub client against a local HTTP server, a recording transport or a closed port to
 * pin its requests, paging, limits, error texts and cancellation. The server tests register canned
 * answers, call a client method, then compare the result and often the requests received, so a
 * needless request can fail a test as well as a wrong value. Fixture swaps the client's Sleep for
 * a recorder, which lets rate-limit pauses be measured without waiting. The two tests that cancel
 * during a pause or a request use real time and build their own client.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "api_server.h"
#include "base/timefmt.h"
#include "github/github.h"
#include "support/closed_port.h"

namespace rookhollow::github {
namespace {

using testing::ApiServer;
using Answer = ApiServer::Answer;
using namespace std::chrono_literals;

// The name is split at its first slash into owner and name. push and admin are set apart so that a
// test can grant one without the other, and id, pull and extra are there for the decoder to pass
// over.
std::string RepoJson(const std::string& full, bool push, bool admin = false, bool fork = false) {
  auto slash = full.find('/');
  std::string owner = full.substr(0, slash);
  std::string name = full.substr(slash + 1);
  return R"({"full_name":")" + full + R"(","name":")" + name + R"(","default_branch":"main",)" +
         R"("clone_url":"https://github.com/)" + full + R"(.git","html_url":"https://github.com/)" +
         full + R"(","private":true,"fork":)" + (fork ? "true" : "false") +
         R"(,"archived":false,"owner":{"login":")" + owner + R"(","id":7},"permissions":{"push":)" +
         (push ? "true" : "false") + R"(,"admin":)" + (admin ? "true" : "false") +
         R"(,"pull":true},"extra":[1,2]})";
}

// A client whose sleeps are recorded instead of waited.
struct Fixture {
  ApiServer api;
  std::vector<Client::Duration> slept;
  Client c;
  explicit Fixture(std::string token = "tok-123") {
    c = New(std::move(token), api.Base());
    // Holding this is sound because Fixture can be neither copied nor moved: ApiServer deletes its
    // copy operations.
    c.Sleep = [this](const Context&, Client::Duration d) { slept.push_back(d); };
  }
};

// The exact target of the first page, with the parameters in alphabetical order and the commas
// sent as %2C. Routes registered under it match character for character.
constexpr const char* kReposQuery =
    "/user/repos?affiliation=owner%2Ccollaborator%2Corganization_member&direction=asc&per_page="
    "100&sort=full_name";

TEST(GitHubNew, DefaultsAndTrailingSlashes) {
  Client c = New("t", "");
  EXPECT_EQ(c.API, "https://api.github.com");
  EXPECT_EQ(c.Token, "t");
  EXPECT_EQ(c.Timeout, 60s);
  EXPECT_TRUE(c.HTTP);
  EXPECT_TRUE(c.Sleep);
  // However many slashes end the base, none may remain, since paths such as "/user" are appended
  // to it.
  EXPECT_EQ(New("", "https://ghe.example.com/api/v3///").API, "https://ghe.example.com/api/v3");
}

TEST(GitHubClient, ViewerSendsApiHeadersAndTokenOnlyWhenSet) {
  Fixture f;
  f.api.On("/user", Answer{200, R"({"login":"octo","id":1})", {}});
  auto login = f.c.Viewer({});
  ASSERT_TRUE(login) << login.error().message;
  EXPECT_EQ(*login, "octo");
  auto rq = f.api.Requests();
  ASSERT_EQ(rq.size(), 1u);
  // A header that was not sent reads as an empty string here, so its absence fails the comparison.
  EXPECT_EQ(rq[0].headers["Authorization"], "Bearer tok-123");
  EXPECT_EQ(rq[0].headers["Accept"], "application/vnd.github+json");
  EXPECT_EQ(rq[0].headers["X-GitHub-Api-Version"], "2022-11-28");
  EXPECT_EQ(rq[0].headers["User-Agent"], "rookhollow");

  // With an empty token the header must be left out altogether, not sent with an empty value.
  Fixture anon("");
  anon.api.On("/user", Answer{200, R"({"login":"x"})", {}});
  ASSERT_TRUE(anon.c.Viewer({}));
  EXPECT_FALSE(anon.api.Requests().at(0).Has("Authorization"));
}

TEST(GitHubClient, TokenRefusedOnPlainHttpToAnotherHost) {
  // Refused before any connection is made.
  Client c = New("secret-token", "http://api.example.invalid");
  auto got = c.Viewer({});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message.find("secret-token"), std::string::npos);
  EXPECT_NE(got.error().message.find("https"), std::string::npos) << got.error().message;
}

// Page one holds a/one, a/readonly and b/admin; page two repeats a/one and adds c/two. Dropping
// the one without push rights and the repeat leaves three, in the order first seen.
TEST(GitHubClient, ListReposFollowsNextPagesFiltersAndDeduplicates) {
  Fixture f;
  std::string page2 = f.api.Base() + "/user/repos?page=2";
  std::string page3 = f.api.Base() + "/user/repos?page=3";
  f.api.On(kReposQuery,
           Answer{200,
                  "[" + RepoJson("a/one", true) + "," + RepoJson("a/readonly", false) + "," +
                      RepoJson("b/admin", false, true) + "]",
                  // The last page is listed before the next one.
                  {{"Link", "<" + page3 + ">; rel=\"last\", <" + page2 + ">; rel=\"next\""}}});
  f.api.On("/user/repos?page=2",
           Answer{200,
                  "[" + RepoJson("a/one", true) + "," + RepoJson("c/two", true) + "]",
                  {{"Link", "<" + page3 + ">; rel=\"last\""}}});
  auto got = f.c.ListRepos({});
  ASSERT_TRUE(got) << got.error().message;
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].FullName, "a/one");
  EXPECT_EQ((*got)[1].FullName, "b/admin");
  // b/admin was sent with push false and admin true, so admin rights alone are enough to set Push.
  EXPECT_TRUE((*got)[1].Push);
  EXPECT_EQ((*got)[2].FullName, "c/two");
  const Repo& r = (*got)[0];
  EXPECT_EQ(r.Owner, "a");
  EXPECT_EQ(r.Name, "one");
  EXPECT_EQ(r.DefaultBranch, "main");
  EXPECT_EQ(r.CloneURL, "https://github.com/a/one.git");
  EXPECT_EQ(r.HTMLURL, "https://github.com/a/one");
  EXPECT_TRUE(r.Private);
  EXPECT_FALSE(r.Fork);
  auto rq = f.api.Requests();
  // page3 is named only as the last page, so a request for it would mean that the wrong link had
  // been followed.
  ASSERT_EQ(rq.size(), 2u);
  EXPECT_EQ(rq[0].path, kReposQuery);
  EXPECT_EQ(rq[1].path, "/user/repos?page=2");
  EXPECT_EQ(rq[1].headers["Authorization"], "Bearer tok-123");
}

// ListRepos gives back either the whole list or an error, so the repository from the first page is
// lost here. PublicRepos differs: it fills its out parameter as it goes.
TEST(GitHubClient, ListReposFailsWholeWhenAPageFails) {
  Fixture f;
  f.api.On(kReposQuery, Answer{200,
                               "[" + RepoJson("a/one", true) + "]",
                               {{"Link", "<" + f.api.Base() + "/p2>; rel=\"next\""}}});
  f.api.On("/p2", Answer{500, "boom", {}});
  auto got = f.c.ListRepos({});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "GitHub API " + f.api.Base() + "/p2: HTTP 500: boom");
}

TEST(GitHubClient, NextLinkToAnotherOriginIsNotFollowed) {
  Fixture f;
  ApiServer other;
  other.On("/steal", Answer{200, "[]", {}});
  f.api.On(kReposQuery, Answer{200,
                               "[" + RepoJson("a/one", true) + "]",
                               {{"Link", "<" + other.Base() + "/steal>; rel=\"next\""}}});
  auto got = f.c.ListRepos({});
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message.find("not followed"), std::string::npos) << got.error().message;
  // An error is not enough: no request may have reached the other server, because this client's
  // requests carry the token.
  EXPECT_TRUE(other.Requests().empty());

  // A public listing keeps what it had before the refused link.
  f.api.On("/users/x/repos",
           Answer{200,
                  "[" + RepoJson("x/pub", false) + "]",
                  {{"Link", "<https://evil.example.invalid/users/x/repos?page=2>; rel=\"next\""}}});
  std::vector<Repo> out;
  // x/pub has no push rights and is kept all the same, since the public listing does not filter by
  // them.
  EXPECT_FALSE(f.c.PublicRepos({}, "x", out));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].FullName, "x/pub");
}

// A listing that never ends stops with a message: a next link back to a page already fetched,
// an endless chain past the page cap, or a chain past the repository cap.
TEST(GitHubClient, EndlessListingsStopAtTheirCaps) {
  struct Case {
    const char* name;
    int max_pages;
    size_t max_listed;
    // The next link of page n (n = 0 for the first page); empty for none.
    std::function<std::string(const std::string& base, int n)> next;
    const char* error;  // expected in the message
    size_t requests;    // pages fetched
  };
  const std::vector<Case> cases = {
      {"self", kMaxPages, kMaxListed,
       [](const std::string& base, int n) {
         // The first page leads to n=1, which names itself, so the loop is noticed after two
         // fetches.
         return base + (n == 0 ? "/chain?n=1" : "/chain?n=" + std::to_string(n));
       },
       "the next page link leads back to a page already listed; stopped there", 2},
      {"back to the first", kMaxPages, kMaxListed,
       [](const std::string& base, int n) {
         // The first page and n=1, 2 and 3 are fetched, then n=3 points back to the start: four
         // requests.
         return n < 3 ? base + "/chain?n=" + std::to_string(n + 1) : base + kReposQuery;
       },
       "the next page link leads back to a page already listed; stopped there", 4},
      {"endless chain", kMaxPages, kMaxListed,
       [](const std::string& base, int n) { return base + "/chain?n=" + std::to_string(n + 1); },
       "the listing goes on past 500 pages; stopped there", 500},
      {"too many repositories", kMaxPages, 5,
       [](const std::string& base, int n) { return base + "/chain?n=" + std::to_string(n + 1); },
       "the listing goes on past 5 repositories; stopped there", 3},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Fixture f;
    f.c.MaxPages = tc.max_pages;
    f.c.MaxListed = tc.max_listed;
    const std::string base = f.api.Base();
    // Each page brings two names made from n, so nothing is removed as a duplicate. With a cap of
    // 5 the third page would raise the total to 6, hence 3 requests in that case.
    auto page = [&](int n) {
      return Answer{200,
                    "[" + RepoJson("a/r" + std::to_string(n) + "x", true) + "," +
                        RepoJson("a/r" + std::to_string(n) + "y", true) + "]",
                    {{"Link", "<" + tc.next(base, n) + ">; rel=\"next\""}}};
    };
    f.api.On(kReposQuery, page(0));
    // One route without a query answers the whole chain and reads n back from the request.
    f.api.On("/chain",
             [&](const httplib::Request& rq) { return page(std::stoi(rq.get_param_value("n"))); });
    auto got = f.c.ListRepos({});
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().message.find(tc.error), std::string::npos) << got.error().message;
    // Counted before the public listing runs, because that one adds its requests to the same
    // server.
    EXPECT_EQ(f.api.Requests().size(), tc.requests);

    // The public listing keeps what it gathered, never more than the cap.
    f.api.On("/users/x/repos", page(0));
    std::vector<Repo> out;
    auto s = f.c.PublicRepos({}, "x", out);
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().message.find(tc.error), std::string::npos) << s.error().message;
    EXPECT_LE(out.size(), tc.max_listed);
  }
}

// A page costs what the listing may still take: the entries past its limit are found by a scan
// and never decoded, and a page larger than 100 entries can need is refused unread.
TEST(GitHubClient, ListingPagesAreBoundedBeforeTheyAreDecoded) {
  Fixture f;
  f.c.MaxListed = 5;
  std::string body = "[";
  // Five entries fill the limit exactly, which puts the malformed sixth just past it.
  for (int i = 0; i < 5; ++i) body += RepoJson("a/r" + std::to_string(i), true) + ",";
  body += R"({"full_name":7})";  // past the limit: never decoded, so no decode error
  for (int i = 0; i < 1000; ++i) body += ",{}";
  body += "]";
  f.api.On(kReposQuery, Answer{200, body, {}});
  auto got = f.c.ListRepos({});
  ASSERT_FALSE(got);
  // A message about full_name here would mean that the sixth entry had been decoded.
  EXPECT_EQ(got.error().message,
            "GitHub API: the listing goes on past 5 repositories; stopped there");
  f.api.On("/users/x/repos", Answer{200, body, {}});
  std::vector<Repo> out;
  auto s = f.c.PublicRepos({}, "x", out);
  ASSERT_FALSE(s);
  // The public listing fails as well but keeps the five entries up to the limit, a/r0 to a/r4.
  EXPECT_EQ(out.size(), 5u);
  EXPECT_EQ(out.back().FullName, "a/r4");

  Fixture big;
  // The description alone is as long as the bound, so the brackets and other members push the body
  // over it. Inserting at 1 puts the member right after the opening brace.
  const std::string huge =
      "[" +
      RepoJson("a/big", true)
          .insert(1, R"("description":")" + std::string(kMaxListingPage, 'x') + R"(",)") +
      "]";
  big.api.On(kReposQuery, Answer{200, huge, {}});
  got = big.c.ListRepos({});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "GitHub API " + big.api.Base() + kReposQuery +
                                     ": the answer is larger than " +
                                     std::to_string(kMaxListingPage) + " bytes; stopped there");
}

// The wanted offset is where the text can be cut to keep the first limit elements: in "[1,2,3]"
// with limit 2 that is 4, the second comma. With limit 0 it is just past the opening bracket, so "
// \n[ 1 ]" gives 3.
TEST(ListPrefixEnd, FindsTheEndOfTheFirstElements) {
  struct Case {
    std::string text;
    size_t limit;
    size_t want;
  };
  // Stands for nothing to cut: the list has no more elements than the limit, or the text is not a
  // list.
  const auto none = std::string_view::npos;
  const std::vector<Case> cases = {
      {"[1,2,3]", 2, 4},
      {"[1,2,3]", 1, 2},
      {"[1,2,3]", 3, none},
      {"[1,2,3]", 9, none},
      {"[1]", 0, 1},
      {" \n[ 1 ]", 0, 3},
      {"[]", 0, none},
      {"[ ]", 0, none},
      {"{\"a\":[1,2]}", 1, none},
      {"null", 0, none},
      {R"(["a,b",[1,2],{"c":[3,4]},5])", 2, 12},
      {R"(["a\",",2])", 1, 7},
      {R"([{"x":"]"},{}])", 1, 10},
  };
  for (const auto& c : cases) {
    // Commas and brackets inside strings or nested values must not count. In the row starting with
    // "a,b" and limit 2, the commas at 3 and 9 are skipped, those at 6 and 12 end elements, and 12
    // is the answer.
    EXPECT_EQ(ListPrefixEnd(c.text, c.limit), c.want) << c.text << " / " << c.limit;
  }
}

TEST(GitHubClient, PublicReposEscapesLoginKeepsEverythingAndPartialPages) {
  Fixture f;
  // The server matches the target as sent, so this route answers only if the blank in the login
  // goes out as %20.
  f.api.On("/users/we%20ird/repos?direction=asc&per_page=100&sort=full_name&type=owner",
           Answer{200,
                  "[" + RepoJson("w/a", false) + "," + RepoJson("w/a", false) + "]",
                  {{"Link", "<" + f.api.Base() + "/pub2>; rel=\"next\""}}});
  f.api.On("/pub2", Answer{403, "forbidden", {}});
  std::vector<Repo> out;
  // The second page fails, yet both entries of the first stay in out next to the error.
  auto s = f.c.PublicRepos({}, "we ird", out);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "GitHub API " + f.api.Base() + "/pub2: HTTP 403: forbidden");
  EXPECT_EQ(out.size(), 2u);  // neither filtered nor de-duplicated
}

TEST(GitHubClient, GetRepoDecodesAndEscapes) {
  Fixture f;
  // Push is false and admin true in this answer, so the check on Push below also covers the admin
  // rule for a single repository.
  f.api.On("/repos/o/n.x", Answer{200, RepoJson("o/n.x", false, true), {}});
  auto got = f.c.GetRepo({}, "o/n.x");
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->FullName, "o/n.x");
  EXPECT_TRUE(got->Push);

  // Nothing is registered for this path, so the server's own 404 answers.
  auto missing = f.c.GetRepo({}, "o/gone");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            "not found (404): " + f.api.Base() + "/repos/o/gone. The token may lack access to it");
}

// A name needs exactly one slash with text on both sides. Anything else is turned down before a
// URL is built into a request, which the empty request list confirms after the loop.
TEST(GitHubClient, GetRepoRejectsBadNamesWithoutARequest) {
  Fixture f;
  for (std::string bad : {"noslash", "/name", "owner/", "o/n/extra", ""}) {
    auto got = f.c.GetRepo({}, bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().message, "repository must be owner/name, got \"" + bad + "\"");
  }
  EXPECT_TRUE(f.api.Requests().empty());
}

TEST(GitHubClient, StatusErrors) {
  Fixture f;
  std::string long_body(300, 'x');
  f.api.On("/401", Answer{401, R"({"message":"Bad credentials"})", {}});
  // The blanks around the body are trimmed before it is shortened, so the message holds 200 of the
  // 300 letters and then "...".
  f.api.On("/500", Answer{500, "  \n" + long_body + "\n", {}});
  // 201 and 204 lie in HTTP's success range but are reported as errors like any other status, even
  // when the body is empty.
  f.api.On("/201", Answer{201, "{}", {}});
  f.api.On("/204", Answer{204, "", {}});
  // Five requests remain, so this 403 is an ordinary refusal and must not cause a pause; slept is
  // checked for that below.
  f.api.On("/403", Answer{403, "no", {{"X-RateLimit-Remaining", "5"}}});
  f.api.On("/json", Answer{200, "not json", {}});
  auto err = [&](const std::string& path) {
    auto got = f.c.Get({}, f.api.Base() + path, nullptr);
    return got ? std::string("ok") : got.error().message;
  };
  EXPECT_EQ(err("/401"), "GitHub rejected the token (401). Check that it is valid and not expired");
  // IsRejected tells a refused token (401) from a refused resource (403), as asking for another
  // token helps only with the first.
  EXPECT_TRUE(IsRejected(f.c.Get({}, f.api.Base() + "/401", nullptr).error()));
  EXPECT_FALSE(IsRejected(f.c.Get({}, f.api.Base() + "/403", nullptr).error()));
  EXPECT_EQ(err("/500"),
            "GitHub API " + f.api.Base() + "/500: HTTP 500: " + std::string(200, 'x') + "...");
  EXPECT_EQ(err("/201"), "GitHub API " + f.api.Base() + "/201: HTTP 201: {}");
  EXPECT_EQ(err("/204"), "GitHub API " + f.api.Base() + "/204: HTTP 204: ");
  EXPECT_EQ(err("/403"), "GitHub API " + f.api.Base() + "/403: HTTP 403: no");
  EXPECT_TRUE(f.slept.empty());

  f.api.On("/user", Answer{200, "not json", {}});
  auto v = f.c.Viewer({});
  ASSERT_FALSE(v);
  // Only the start is compared, because the parser's own wording follows it.
  EXPECT_TRUE(v.error().message.starts_with("GitHub returned unexpected JSON for " + f.api.Base() +
                                            "/user: "))
      << v.error().message;
  // Registering the path again replaces the earlier answer. This one is valid JSON with a member
  // of the wrong type, which has to fail too.
  f.api.On("/user", Answer{200, R"({"login":5})", {}});
  EXPECT_FALSE(f.c.Viewer({}));
}

// No answer at all (nothing listens): the host is named as unreachable, and the text is not
// that of a refused token.
TEST(GitHubClient, UnreachableHostIsNotARefusedToken) {
  rookhollow::testing::ClosedPort refused;
  ASSERT_GT(refused.port(), 0);
  const int port = refused.port();
  Client c = New("tok-123", "http://127.0.0.1:" + std::to_string(port));
  auto got = c.Viewer({});
  ASSERT_FALSE(got);
  // The message names the host together with its port; what follows "http: " is the transport's
  // text and is left open.
  EXPECT_TRUE(got.error().message.starts_with("could not reach 127.0.0.1:" + std::to_string(port) +
                                              ": http: "))
      << got.error().message;
  EXPECT_FALSE(IsRejected(got.error()));
  // Told by the kind, not by the text.
  EXPECT_FALSE(IsRejected(base::Error{std::string(kRejected)}));
}

// A decode error names the member that was wrong, never the program's own types.
TEST(GitHubClient, DecodeErrorsNameTheField) {
  Fixture f;
  const std::string prefix = "GitHub returned unexpected JSON for " + f.api.Base();
  // Each want begins where the base URL ends. Fields are named by their path from the top,
  // "owner.login", in lower case even though the body says LOGIN. List entries are counted from 1,
  // so the bad second entry is "repository 2".
  struct Case {
    std::string path, body, want;
  } cases[] = {
      {"/user", R"({"login":5})", "/user: field \"login\": expected a string, got a number"},
      {"/user", R"([1])", "/user: expected an object, got a list"},
      {"/repos/o/a", R"({"private":"yes"})",
       "/repos/o/a: field \"private\": expected true or false, got a string"},
      {"/repos/o/a", R"({"owner":{"LOGIN":[]}})",
       "/repos/o/a: field \"owner.login\": expected a string, got a list"},
      {"/repos/o/a", R"({"permissions":true})",
       "/repos/o/a: field \"permissions\": expected an object, got true or false"},
      {"/user/repos", R"({"message":"x"})",
       "/user/repos?affiliation=owner%2Ccollaborator%2Corganization_member&direction=asc&per_"
       "page=100&sort=full_name: expected a list of repositories, got an object"},
      {"/user/repos", R"([{"name":"a"},{"fork":1}])",
       "/user/repos?affiliation=owner%2Ccollaborator%2Corganization_member&direction=asc&per_"
       "page=100&sort=full_name: repository 2: field \"fork\": expected true or false, got a "
       "number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // The route for "/user/repos" has no query and still answers, while the error must show the
    // full query that the client sent.
    f.api.On(c.path, Answer{200, c.body, {}});
    std::string got;
    if (c.path == "/user") {
      auto v = f.c.Viewer({});
      got = v ? "ok" : v.error().message;
    } else if (c.path == "/user/repos") {
      auto v = f.c.ListRepos({});
      got = v ? "ok" : v.error().message;
    } else {
      auto v = f.c.GetRepo({}, "o/a");
      got = v ? "ok" : v.error().message;
    }
    EXPECT_EQ(got, prefix + c.want);
    EXPECT_EQ(got.find("Go value"), std::string::npos);
  }
}

TEST(GitHubClient, ErrorBodyCutNeverSplitsAUtf8Sequence) {
  Fixture f;
  // 199 ASCII bytes then a two-byte letter: the cut keeps 199 bytes.
  f.api.On("/e", Answer{500, std::string(199, 'a') + "\xC3\xA9" + std::string(50, 'b'), {}});
  auto got = f.c.Get({}, f.api.Base() + "/e", nullptr);
  ASSERT_FALSE(got);
  // A cut at 200 bytes would keep \xC3 without the byte that completes it, so the text ends one
  // byte sooner.
  EXPECT_EQ(got.error().message,
            "GitHub API " + f.api.Base() + "/e: HTTP 500: " + std::string(199, 'a') + "...");
}

// Records the request instead of sending it.
struct RecordingHTTP : base::http::Client {
  base::http::Request last;
  base::Result<base::http::Response> Do(const base::http::Request& req) override {
    last = req;
    base::http::Response rs;
    rs.status = 200;
    rs.body = R"({"login":"rec"})";
    return rs;
  }
};

TEST(GitHubClient, RequestLimits) {
  // The test keeps its own pointer so that it can read last after the client has used the
  // transport.
  auto http = std::make_shared<RecordingHTTP>();
  Client c = New("t", "https://ghe.example.com/api/v3/");
  c.HTTP = http;
  ASSERT_TRUE(c.Viewer({}));
  EXPECT_EQ(http->last.url, "https://ghe.example.com/api/v3/user");
  EXPECT_EQ(http->last.method, "GET");
  EXPECT_EQ(http->last.max_body, 32ll << 20);  // read up to 32 MiB, the rest is cut off
  EXPECT_TRUE(http->last.truncate_body);
  EXPECT_TRUE(http->last.secure_only);
  EXPECT_FALSE(http->last.follow_redirects);
  EXPECT_EQ(http->last.timeout, 60s);
}

// Gives a reset time as the header carries it, in whole Unix seconds. A negative argument gives a
// time already past.
std::string ResetIn(std::chrono::seconds s) {
  return std::to_string(base::timefmt::Unix(base::timefmt::Now()) + s.count());
}

TEST(GitHubClient, RateLimitWaitsOnceThenReportsTheStatus) {
  Fixture f;
  // Atomic because the handler runs on a server thread while the test reads the count.
  std::atomic<int> calls{0};
  std::string reset = ResetIn(600s);
  f.api.On("/user", [&](const httplib::Request&) {
    ++calls;
    return Answer{
        403, "rate limited", {{"X-RateLimit-Remaining", "0"}, {"X-RateLimit-Reset", reset}}};
  });
  auto got = f.c.Viewer({});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "GitHub API " + f.api.Base() + "/user: HTTP 403: rate limited");
  // One request, one pause, one retry. The second 403 carries the same headers but is reported as
  // a plain status error instead of starting another wait.
  EXPECT_EQ(calls.load(), 2);
  ASSERT_EQ(f.slept.size(), 1u);
  // The reset is a whole second worked out before the call, so the pause can fall a little short
  // of 600 seconds; the upper bound leaves one second of margin.
  EXPECT_GT(f.slept[0], 598s);
  EXPECT_LE(f.slept[0], 601s);
}

TEST(GitHubClient, RateLimitThenSuccess429) {
  Fixture f;
  std::atomic<int> calls{0};
  std::string reset = ResetIn(5s);
  f.api.On("/user", [&](const httplib::Request&) {
    // The old count is compared, so the first call is limited and the retry gets the login. A 429
    // with these headers must be waited out just like a 403.
    if (calls++ == 0) {
      return Answer{429, "", {{"X-RateLimit-Remaining", "0"}, {"X-RateLimit-Reset", reset}}};
    }
    return Answer{200, R"({"login":"after"})", {}};
  });
  auto got = f.c.Viewer({});
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, "after");
  EXPECT_EQ(f.slept.size(), 1u);
}

// Three resets that are not waited for: 20 minutes ahead, a minute ago, and one that is no number.
// As 600 seconds is waited for elsewhere, the longest accepted pause lies between 600 and 1200
// seconds.
TEST(GitHubClient, RateLimitTooFarOrPastIsReportedAtOnce) {
  for (auto [reset, hint] : std::vector<std::pair<std::string, std::string>>{
           {ResetIn(1200s), "20 minutes ahead"}, {ResetIn(-60s), "past"}, {"junk", "unreadable"}}) {
    Fixture f;
    f.api.On("/user",
             Answer{403, "", {{"X-RateLimit-Remaining", "0"}, {"X-RateLimit-Reset", reset}}});
    auto got = f.c.Viewer({});
    ASSERT_FALSE(got) << hint;
    EXPECT_TRUE(
        got.error().message.starts_with("GitHub API rate limit exhausted; try again after "))
        << hint << ": " << got.error().message;
    // Takes the last word of the message, a 12-hour time without a leading zero, such as "3:05PM".
    std::string at = got.error().message.substr(got.error().message.rfind(' ') + 1);
    EXPECT_TRUE(at.ends_with("AM") || at.ends_with("PM")) << at;
    EXPECT_NE(at[0], '0') << at;
    EXPECT_TRUE(f.slept.empty()) << hint;
    EXPECT_EQ(f.api.Requests().size(), 1u) << hint;
  }
}

TEST(GitHubClient, RateLimitPauseStopsOnCancel) {
  ApiServer api;
  std::string reset = ResetIn(600s);
  api.On("/user", Answer{403, "", {{"X-RateLimit-Remaining", "0"}, {"X-RateLimit-Reset", reset}}});
  Client c = New("t", api.Base());  // the real, interruptible sleep
  std::atomic<bool> stop{false};
  std::thread t([&] {
    // Once the answer is in: a cancel before it would end the request itself.
    for (int i = 0; i < 500 && api.Requests().empty(); ++i) std::this_thread::sleep_for(10ms);
    // Leaves the client time to read the answer and enter its pause, which is what the cancel has
    // to interrupt.
    std::this_thread::sleep_for(150ms);
    stop = true;
  });
  auto start = std::chrono::steady_clock::now();
  auto got = c.Viewer([&] { return stop.load(); });
  // Joined before the assertions: a failed ASSERT returns at once, and destroying a thread that is
  // still joinable ends the program.
  t.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "context canceled");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(api.Requests().size(), 1u);
}

// Ctrl+C ends a request the API never answers within about a second, not at its time-out.
TEST(GitHubClient, CancelEndsARequestInFlight) {
  ApiServer api;
  std::atomic<bool> stop{false}, over{false};
  api.On("/user", [&](const httplib::Request&) {
    // Holds the answer back for up to 10 seconds, far longer than the cancel needs, or until over
    // is set.
    for (int i = 0; i < 100 && !over; ++i) std::this_thread::sleep_for(100ms);
    return Answer{200, R"({"login":"late"})", {}};
  });
  Client c = New("t", api.Base());
  std::thread t([&] {
    std::this_thread::sleep_for(300ms);
    stop = true;
  });
  auto start = std::chrono::steady_clock::now();
  auto got = c.Viewer([&] { return stop.load(); });
  // Measured before the join so that it covers the client's call alone.
  auto took = std::chrono::steady_clock::now() - start;
  t.join();
  // Lets the waiting handler finish early; otherwise the server's shutdown could be held up for
  // the rest of its 10 seconds.
  over = true;
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "context canceled");
  // The cancel comes 300 ms in, which leaves about 1.2 seconds to notice it.
  EXPECT_LT(took, 1500ms);
}

TEST(GitHubClient, CancelledContextMakesNoRequest) {
  Fixture f;
  // The route would answer with success, so an error here can come only from the context being
  // checked before the request.
  f.api.On("/user", Answer{200, R"({"login":"x"})", {}});
  auto got = f.c.Viewer([] { return true; });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "context canceled");
  EXPECT_TRUE(f.api.Requests().empty());
}

TEST(GitHubURL, ParseAndSameOrigin) {
  struct Case {
    std::string url;
    bool ok;
    std::string scheme, host, port;
  };
  for (const auto& c : std::vector<Case>{
           {"https://api.github.com", true, "https", "api.github.com", ""},
           {"HTTPS://ghe.local:8443/api/v3?x=1#f", true, "https", "ghe.local", "8443"},
           {"http://user:pw@127.0.0.1:99/x", true, "http", "127.0.0.1", "99"},
           {"http://[::1]:8080/", true, "http", "[::1]", "8080"},
           {"api.github.com/x", true, "", "", ""},
           {"http://h:port/", false, "", "", ""},
           {"://x", false, "", "", ""},
           {"http://a\nb/", false, "", "", ""},
       }) {
    URLParts p = ParseURL(c.url);
    EXPECT_EQ(p.ok, c.ok) << c.url;
    // For a URL that does not parse, ok is the whole result and the parts are not compared.
    if (!c.ok) continue;
    // The scheme comes out in lower case, a user and password are left out of the host, and an
    // IPv6 host keeps its brackets. Text without a scheme still parses, with all parts empty.
    EXPECT_EQ(p.scheme, c.scheme) << c.url;
    EXPECT_EQ(p.host, c.host) << c.url;
    EXPECT_EQ(p.port, c.port) << c.url;
  }
  // The host is compared without regard to case, and a missing port equals the scheme's default,
  // here 443.
  EXPECT_TRUE(SameOrigin("https://api.github.com", "https://API.github.com:443/user/repos?page=2"));
  EXPECT_TRUE(SameOrigin("http://127.0.0.1:5000", "http://127.0.0.1:5000/x"));
  EXPECT_FALSE(SameOrigin("http://127.0.0.1:5000", "http://127.0.0.1:5001/x"));
  // Hosts are compared as text and not resolved, so localhost differs from 127.0.0.1.
  EXPECT_FALSE(SameOrigin("http://127.0.0.1:5000", "http://localhost:5000/x"));
  EXPECT_FALSE(SameOrigin("https://api.github.com", "http://api.github.com/x"));
  // The whole host has to match; beginning with the same text is not enough.
  EXPECT_FALSE(SameOrigin("https://api.github.com", "https://api.github.com.evil.example/x"));
  // A relative link names no origin and therefore never matches one.
  EXPECT_FALSE(SameOrigin("https://api.github.com", "/user/repos?page=2"));
  // Slash, semicolon, comma and question mark are escaped along with the blank, so the text stays
  // a single path segment; the other signs here pass unchanged.
  EXPECT_EQ(PathEscape("a b/c;d,e?f@g:h=i+j$k&l~m"), "a%20b%2Fc%3Bd%2Ce%3Ff@g:h=i+j$k&l~m");
}

}  // namespace
}  // namespace rookhollow::github
