// A small client of the GitHub REST API: the token's login, the repositories it may push to,
// an account's public repositories and one named repository.
//
// The token is sent only to an https API base or to plain http on a loopback address, and a
// "next" page link is followed only while it stays on the API base's scheme, host and port.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/http.h"
#include "base/json.h"

namespace rookhollow::github {

// The public GitHub service.
inline constexpr std::string_view kPublicAPI = "https://api.github.com";
inline constexpr std::string_view kPublicAPIHost = "api.github.com";
inline constexpr std::string_view kPublicWebHost = "github.com";

// Largest answer read.
inline constexpr int64_t kMaxAnswer = 32ll << 20;
// Largest listing page read: 100 repositories (the page size asked for) of at most 64 KiB each,
// well above what the API sends for one (a few KiB). A listing's decoded form costs many
// times its text, so a page never gets the whole answer cap.
inline constexpr int64_t kMaxListingPage = 100 * (64ll << 10);
// A listing stops with an error past this many pages or repositories (100 per page asked).
inline constexpr int kMaxPages = 500;
inline constexpr size_t kMaxListed = 50000;

// The cancellation of a call: answers true once the caller has given up (Ctrl+C). An empty one
// never cancels. The request in flight ends within about a second; the rate-limit pause and
// every later request stop at once.
using Context = std::function<bool()>;
inline bool Canceled(const Context& ctx) { return ctx && ctx(); }

// The error text of a cancelled call.
inline constexpr std::string_view kCanceled = "context canceled";
// The error text of a token GitHub refused (HTTP 401), of kind kRejected; IsRejected tells it
// from every other failure, such as a host that cannot be reached ("could not reach <host>: ...").
inline constexpr std::string_view kRejected =
    "GitHub rejected the token (401). Check that it is valid and not expired";
inline bool IsRejected(const base::Error& e) { return e.Is(base::ErrorKind::kRejected); }

// One repository as the rest of the program sees it.
struct Repo {
  std::string FullName;  // owner/name
  std::string Owner;     // the owner's login
  std::string Name;
  std::string DefaultBranch;
  std::string CloneURL;  // HTTPS clone URL
  std::string HTMLURL;   // web page
  bool Private = false;
  bool Fork = false;
  bool Archived = false;
  bool Push = false;  // the token's user has the push or the admin permission

  bool operator==(const Repo&) const = default;
};

// JSON form with the keys "full_name", "owner", "name", "default_branch", "clone_url",
// "html_url", "private", "fork", "archived", "push".
base::json::Json ToJson(const Repo& r);

class Client {
 public:
  using Duration = std::chrono::nanoseconds;
  // The pause while a rate limit runs out; it returns early when the context is cancelled.
  using SleepFunc = std::function<void(const Context&, Duration)>;

  std::string Token;  // bearer token; empty: no authorisation header
  std::string API;    // API base URL without a trailing "/"
  std::shared_ptr<base::http::Client> HTTP;
  std::chrono::milliseconds Timeout{60000};  // whole-request time-out
  SleepFunc Sleep;
  int MaxPages = kMaxPages;       // pages one listing fetches at most
  size_t MaxListed = kMaxListed;  // repositories one listing gathers at most

  // The login the token belongs to (GET /user).
  base::Result<std::string> Viewer(const Context& ctx) const;
  // Every repository the token may push to, each once, in the API's order.
  base::Result<std::vector<Repo>> ListRepos(const Context& ctx) const;
  // The public repositories owned by `login`. The repositories of the pages fetched before a
  // failure are appended to `out` even when an error is returned.
  base::Status PublicRepos(const Context& ctx, std::string_view login,
                           std::vector<Repo>& out) const;
  // One repository by "owner/name" (push permission not tested).
  base::Result<Repo> GetRepo(const Context& ctx, std::string_view full_name) const;

  // One GET with the API headers. Decodes a 200 answer through `decode` (when given; it returns
  // an error text, "" for fine) and returns the next page's URL ("" when none), unchecked:
  // the pagination follows it only on the API base's origin.
  base::Result<std::string> Get(
      const Context& ctx, const std::string& url,
      const std::function<std::string(const base::json::Json&)>& decode) const;

 private:
  base::Status Pages(const Context& ctx, std::string url, std::vector<Repo>& out) const;
  // Get with the answer read up to max_body bytes (a longer one is an error) and decoded from its
  // text.
  base::Result<std::string> fetch(const Context& ctx, const std::string& url, int64_t max_body,
                                  const std::function<std::string(std::string_view)>& decode) const;
};

// A client for `token` and the API base (empty: the public API), every trailing "/" removed,
// with the real HTTP client, a 60 s time-out and a real (interruptible) sleep.
Client New(std::string token, std::string_view api);

// A sleep that returns early (within 50 ms) when the context is cancelled.
void InterruptibleSleep(const Context& ctx, Client::Duration d);

// The parts of a URL that decide where it leads. `ok` is false when the text does not parse.
struct URLParts {
  bool ok = false;
  std::string scheme;  // lower case; empty when the text has none
  std::string host;    // host as written (brackets kept for IPv6), without the port
  std::string port;    // as written; empty when none
  // "host:port" when a port is written, else the host.
  std::string HostPort() const { return port.empty() ? host : host + ":" + port; }
};
URLParts ParseURL(std::string_view url);

// Where the text of a JSON list holding more than `limit` elements stops holding the first
// `limit` of them: the offset of the separator after the last one (just after the "[" for a
// limit of 0), so the text before it, closed with "]", is those elements. npos when the text
// is no list or holds at most `limit` elements. Found by one scan, without decoding.
size_t ListPrefixEnd(std::string_view text, size_t limit);

// Escapes a text for use as one path segment: all but letters, digits and -._~$&+:=@
// percent-encoded.
std::string PathEscape(std::string_view s);

// Whether `next` leads to the same scheme, host and port as `base` (default ports filled in,
// scheme and host compared without regard to ASCII case).
bool SameOrigin(std::string_view base, std::string_view next);

}  // namespace rookhollow::github
