// HTTP(S) client over libcurl.
//
// Only the http and https protocols are ever spoken (also on redirects), TLS peer and host
// verification is always on, and every request has an overall deadline. Redirects are not
// followed unless the request asks: the redirect answer itself comes back as the response. The
// response body is capped. Error texts never hold the URL (a URL may carry a key): they are the
// transport's own description of what failed, behind "http: ".
//
// A request that carries a key or token, or fetches data that drives kills, firewall rules or
// the hosts file, sets `secure_only`: the URL must be https, or plain http to a loopback address
// (CheckSecure), and a followed redirect may only lead to https. A request with an Authorization
// header or a user or password in its URL is held to the same rule. A loopback address is never
// reached through a proxy, whatever the proxy settings say.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace rookhollow::base::http {

using Duration = std::chrono::milliseconds;
using Header = std::pair<std::string, std::string>;
struct Response;

inline constexpr int64_t kDefaultMaxBody = 16ll << 20;

struct Request {
  std::string method = "GET";       // GET, POST, PUT, PATCH, DELETE, HEAD, ...
  std::string url;                  // http:// or https:// only
  std::vector<Header> headers;      // sent as given; a name or value with CR, LF or NUL is refused
  std::optional<std::string> body;  // request body (sent with its length)
  Duration timeout{30000};          // the whole exchange; zero or less means no deadline
  Duration connect_timeout{0};      // connection set-up; zero or less leaves it to `timeout`
  bool follow_redirects = false;    // false: a 3xx answer is returned as it came
  int max_redirects = 10;
  bool secure_only = false;  // see the file comment
  // Largest body kept. A longer body is an error, unless `truncate_body` is set: then the body
  // is cut at the cap, `Response::truncated` is set and the transfer stops there. With
  // max_body 0 and truncate_body the body is not read at all (closed unread).
  int64_t max_body = kDefaultMaxBody;
  bool truncate_body = false;
  // Download progress: bytes received so far and in all (-1 when the length is unknown).
  std::function<void(int64_t done, int64_t total)> progress;
  // Streams the body instead of keeping it: each piece of the answer's body as it arrives, with
  // that answer's status and headers in `head` (whose body stays empty). Returning false stops
  // the transfer there, which is no error: the response then comes back with `truncated` set.
  // max_body and truncate_body do not apply.
  std::function<bool(const Response& head, std::string_view piece)> on_body;
  // Asked about once a second and whenever data moves (also while connecting or waiting for an
  // answer): true ends the exchange with the error kCanceled.
  std::function<bool()> cancelled;
};

// The error text of an exchange its `cancelled` ended.
inline constexpr std::string_view kCanceled = "http: request canceled";

struct Response {
  long status = 0;
  std::vector<Header> headers;  // of the final response, in order, names as sent
  std::string body;
  bool truncated = false;  // the body was cut at the cap (only with truncate_body)

  // The first value of a header, name compared without regard to ASCII case; "" when absent.
  std::string Get(std::string_view name) const;
};

// Performs one exchange. Any HTTP status is a response; only a refused URL or header, a
// transport failure, a time-out or an over-long body is an error.
Result<Response> Do(const Request& req);

// The seam for callers that hold an HTTP client; the default performs requests with Do.
class Client {
 public:
  virtual ~Client() = default;
  virtual Result<Response> Do(const Request& req) { return http::Do(req); }
};

// Success when the URL may carry a secret or fetch trusted data: scheme https, or scheme http
// with a loopback host (127.0.0.0/8, ::1, ::ffff:127.x.y.z or "localhost"). The error text does
// not hold the URL.
Status CheckSecure(std::string_view url);

// Success when the URL parses, with the scheme http or https and a host. The error text does
// not hold the URL.
Status CheckURL(std::string_view url);

// Whether a host name (brackets around an IPv6 address allowed) is a loopback address or
// "localhost". Addresses are parsed, never compared as text: 127.0.0.0/8, ::1 and
// ::ffff:127.x.y.z are loopback; "127.example.com" or "127.1" are not.
bool IsLoopbackHost(std::string_view host);

}  // namespace rookhollow::base::http
