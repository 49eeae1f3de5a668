// The token path end to end: git over HTTP to git http-backend behind basic auth on 127.0.0.1,
// with this test program standing in as the askpass program (it answers exactly as the
// program's credential helper does).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>

#include "base/strings.h"
#include "fixture.h"

namespace rookhollow::remediate::testing {
namespace {

namespace strs = base::strings;
using ::testing::HasSubstr;
using ::testing::Not;

// The server accepts this value and TokenOpts hands the same one to the fixer. The leak checks
// search files and results for it, so it has to be text that nothing else would contain.
constexpr std::string_view kToken = "ghs_e2eTOKENvalue42";

// When git starts this program as its askpass program, answer and exit before any test runs.
struct AskpassMode {
  // Runs while the global askpass_mode is initialised, before main. A normal test run, with
  // RH_TEST_ASKPASS unset or empty, returns at once and goes on to the tests.
  AskpassMode() {
    const char* on = std::getenv("RH_TEST_ASKPASS");
    if (!on || !*on) return;
    auto cmdline = fs::ReadFile("/proc/self/cmdline");
    std::vector<std::string> args;
    if (cmdline) {
      // Arguments in cmdline are separated by NUL bytes. The explicit length 1 is needed because a
      // view built from the bare literal would stop at the NUL and be empty.
      for (auto part : strs::Split(*cmdline, std::string_view("\0", 1))) args.emplace_back(part);
    }
    if (!args.empty()) args.erase(args.begin());
    // The NUL that ends the last argument can leave an empty part behind: "prog\0prompt\0" splits
    // into prog, prompt and "", and after both removals only the prompt is left.
    if (!args.empty() && args.back().empty()) args.pop_back();
    const char* token = std::getenv(std::string(kTokenEnv).c_str());
    const char* host = std::getenv(std::string(kHostEnv).c_str());
    auto answer = AskpassAnswer(args, token ? token : "", host ? host : "");
    // With no answer nothing is printed, and the non-zero exit tells git that askpass failed.
    if (!answer) _exit(1);
    *answer += '\n';
    // Writes straight to descriptor 1, since _exit does not flush stdio buffers.
    ssize_t w = ::write(1, answer->data(), answer->size());
    _exit(w < 0 ? 1 : 0);
  }
} askpass_mode;

std::string Base64(std::string_view s) {
  // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock adds a NUL.
  // For 4 bytes that is 4 * 2 + 1 = 9; the call returns 8, and the resize drops the NUL.
  std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// git http-backend as CGI behind basic auth.
class GitServer {
 public:
  explicit GitServer(std::string root) : root_(std::move(root)) {
    auto handle = [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); };
    srv_.Get(".*", handle);
    srv_.Post(".*", handle);
    // Binding before the thread starts means port_ is already set when the constructor returns,
    // and the wait below keeps a test from using or stopping a server that is not yet running.
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~GitServer() {
    // stop() must come first: it makes listen_after_bind return, and without that the join would
    // wait forever.
    srv_.stop();
    thread_.join();
  }
  std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }
  // Returns a copy, because handlers on the server's threads may still be appending.
  std::vector<std::string> Auths() {
    std::lock_guard l(mu_);
    return auths_;
  }

 private:
  void serve(const httplib::Request& req, httplib::Response& res) {
    const std::string auth = req.get_header_value("Authorization");
    {
      // Recorded before the check, so refused requests are listed too; one without the header adds
      // "". The lock ends here and is not held while the backend runs.
      std::lock_guard l(mu_);
      auths_.push_back(auth);
    }
    // Git first asks without credentials and only looks for them, through askpass, after this 401
    // challenge.
    if (auth != "Basic " + Base64("x-access-token:" + std::string(kToken))) {
      res.status = 401;
      res.set_header("WWW-Authenticate", "Basic realm=\"git\"");
      return;
    }
    base::exec::Command c;
    c.name = "/usr/lib/git-core/git-http-backend";
    c.input = req.body;
    c.timeout = std::chrono::seconds(60);
    // GIT_HTTP_EXPORT_ALL serves repositories that have no export marker file, and a set
    // REMOTE_USER is what makes the backend accept pushes by default.
    c.env = {"GIT_PROJECT_ROOT=" + root_,
             "GIT_HTTP_EXPORT_ALL=1",
             "REQUEST_METHOD=" + req.method,
             "PATH_INFO=" + req.path,
             "QUERY_STRING=" + query(req),
             "CONTENT_TYPE=" + req.get_header_value("Content-Type"),
             "CONTENT_LENGTH=" + std::to_string(req.body.size()),
             "HTTP_CONTENT_ENCODING=" + req.get_header_value("Content-Encoding"),
             "GIT_PROTOCOL=" + req.get_header_value("Git-Protocol"),
             "REMOTE_USER=x-access-token",
             "REMOTE_ADDR=127.0.0.1"};
    auto out = base::exec::Run(c);
    // CGI output is a header block, a blank line and then the body, so the body starts 4 bytes
    // after this position.
    const auto split = out.out.find("\r\n\r\n");
    if (!out.ok() || split == std::string::npos) {
      res.status = 500;
      return;
    }
    // A CGI program may leave out Status on success, so 200 stands unless a header replaces it.
    // From "404 Not Found" atoi reads 404 and stops at the space.
    res.status = 200;
    std::string type = "application/octet-stream";
    for (auto line : strs::Split(std::string_view(out.out).substr(0, split), "\r\n")) {
      auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      const std::string name(line.substr(0, colon));
      const std::string value(strs::TrimSpace(line.substr(colon + 1)));
      if (strs::EqualFold(name, "Status")) {
        res.status = std::atoi(value.c_str());
      } else if (strs::EqualFold(name, "Content-Type")) {
        // Kept aside because set_content below sets the Content-Type itself.
        type = value;
      } else {
        res.set_header(name, value);
      }
    }
    res.set_content(out.out.substr(split + 4), type);
  }
  static std::string query(const httplib::Request& req) {
    std::string q;
    // Rebuilds the string from the parsed parameters, for example service=git-upload-pack; the &
    // goes in only from the second pair on.
    for (const auto& [k, v] : req.params) q += (q.empty() ? "" : "&") + k + "=" + v;
    return q;
  }

  std::string root_;
  httplib::Server srv_;
  std::thread thread_;
  int port_ = 0;
  // Guards auths_, which the server's threads write and the test reads.
  std::mutex mu_;
  std::vector<std::string> auths_;
};

// Joins the contents of every readable file below dir, so one substring check covers the tree. A
// directory that can't be listed adds nothing.
std::string ReadAll(const std::string& dir) {
  std::string all;
  auto entries = fs::ReadDir(dir);
  if (!entries) return all;
  for (const auto& e : *entries) {
    const std::string p = Join({dir, e.name});
    if (e.kind == fs::Kind::kDirectory) {
      all += ReadAll(p);
    } else if (auto t = fs::ReadFile(p)) {
      all += *t;
    }
  }
  return all;
}

class AskpassTest : public RemediateTest {
 protected:
  void SetUp() override {
    RemediateTest::SetUp();
    if (!fs::Exists("/usr/lib/git-core/git-http-backend")) GTEST_SKIP() << "no git-http-backend";
    // Set for the child processes: git inherits it and passes it to the askpass copy of this
    // program. This process is already past the AskpassMode check.
    SetEnv("RH_TEST_ASKPASS", "1");
  }
  Options TokenOpts(Seen& seen, std::string host) {
    Options o = Opts(seen, true, LoadState(data_));
    o.Token = std::string(kToken);
    // Resolved to a real path here, because in git's process /proc/self/exe would name git.
    auto self = fs::RealPath("/proc/self/exe");
    o.AskPass = self ? *self : "";
    o.Host = std::move(host);
    return o;
  }
};

TEST_F(AskpassTest, CloneFixAndPushWithTheToken) {
  MakeRemote("acme");
  Commit("acme", "main", {{"next.config.js", std::string(kGood) + std::string(kPayload)}});
  const std::string before = Tip("acme", "main");
  GitServer server(remotes_);
  const std::string url = "http://" + server.Host() + "/acme.git";

  Seen seen;
  auto f = Fixer(TokenOpts(seen, server.Host()));
  f.Journal = journal::Open(data_, "0.5.3", "1");
  Result r = f.Run(Background(), "acme/site", url, "main");
  ASSERT_EQ(r.Error, "");
  ASSERT_EQ(r.Branches.size(), 1u);
  EXPECT_EQ(r.Branches[0].Status, "pushed") << r.Branches[0].Error;
  EXPECT_NE(Tip("acme", "main"), before);
  EXPECT_EQ(r.Branches[0].SHA, Tip("acme", "main"));
  EXPECT_THAT(server.Auths(),
              ::testing::Contains("Basic " + Base64("x-access-token:" + std::string(kToken))));
  // The token never reached a file of the data directory, the result or the remote's config.
  EXPECT_THAT(ReadAll(data_), Not(HasSubstr(kToken)));
  EXPECT_THAT(base::json::Dump(ToJson(r)), Not(HasSubstr(kToken)));
  EXPECT_THAT(ReadAll(temp_), Not(HasSubstr(kToken)));
}

// The server still sends its challenge, but the token is bound to github.com, so askpass must
// decline and the clone must fail with git's own error.
TEST_F(AskpassTest, NoAnswerForAnotherHost) {
  MakeRemote("acme");
  Commit("acme", "main", {{"README.md", "x\n"}});
  GitServer server(remotes_);
  Seen seen;
  auto f = Fixer(TokenOpts(seen, "github.com"));  // the token belongs to another host
  Result r = f.Run(Background(), "acme/site", "http://" + server.Host() + "/acme.git", "main");
  EXPECT_THAT(r.Error, ::testing::StartsWith("clone failed: git clone: "));
  EXPECT_THAT(r.Error, Not(HasSubstr(kToken)));
  // An empty entry is a request that carried no Authorization header.
  for (const auto& a : server.Auths()) EXPECT_EQ(a, "") << "credentials were sent";
}

}  // namespace
}  // namespace rookhollow::remediate::testing
