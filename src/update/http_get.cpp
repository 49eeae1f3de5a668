/*
 * Fetches a URL with HTTP GET, either whole into memory or piece by piece into a caller's sink.
 * Both ways build the same request and treat a status other than 200 as a failure. The streaming
 * way announces the body's length to the sink before handing over the first piece.
 */
#include <charconv>
#include <optional>
#include <utility>
#include <vector>

#include "update/internal.h"

namespace rookhollow::update {
namespace {

std::vector<base::http::Header> Headers(std::string_view accept) {
  std::vector<base::http::Header> h = {{"User-Agent", UserAgent()}};
  if (!accept.empty()) h.emplace_back("Accept", std::string(accept));
  return h;
}

GetError Transport(base::Error e) { return GetError{std::move(e), std::nullopt}; }

// Keeps the status beside the message, so a caller can tell an HTTP answer from a transport
// failure, which leaves that second field empty. A 404 reads "<url>: HTTP 404".
GetError Status(const std::string& url, long code) {
  httpError he{url, code};
  return GetError{base::Error{he.Message()}, he};
}

// The answer's Content-Length, -1 when it names none (or zero).
int64_t ContentLength(const base::http::Response& head) {
  const std::string v = head.Get("Content-Length");
  int64_t n = -1;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // The whole value must be a number: "12a" stops at the "a" and gives -1, and download then uses
  // the release's listed size for progress.
  if (ec != std::errc() || end != v.data() + v.size() || n <= 0) return -1;
  return n;
}

base::http::Request GetRequest(const Client& client, const std::string& url,
                               std::string_view accept) {
  base::http::Request rq;
  rq.url = url;
  rq.headers = Headers(accept);
  rq.timeout = client.Timeout;
  rq.connect_timeout = client.ConnectTimeout;
  rq.cancelled = client.Cancel;
  rq.follow_redirects = true;
  rq.max_redirects = 10;
  rq.secure_only = client.SecureOnly;
  return rq;
}

}  // namespace

std::string httpError::Message() const { return fmt::format("{}: HTTP {}", url, code); }

GetResult<base::http::Response> get(const Client& client, const std::string& url,
                                    std::string_view accept, int64_t limit) {
  base::http::Request rq = GetRequest(client, url, accept);
  rq.max_body = limit < 0 ? 0 : limit;
  rq.truncate_body = true;
  auto r = base::http::Do(rq);
  if (!r) return std::unexpected(Transport(r.error()));
  if (r->status != 200) return std::unexpected(Status(url, r->status));
  return std::move(*r);
}

GetResult<void> get_stream(const Client& client, const std::string& url, std::string_view accept,
                           const Sink& sink) {
  bool started = false;  // on_ok has run
  long bad_status = 0;   // an answer other than 200 arrived with a body
  std::optional<base::Error> sink_error;
  // Runs on_ok at most once; download opens its file there, so on_data must not run earlier.
  auto start = [&](const base::http::Response& head) {
    if (started) return true;
    started = true;
    if (sink.on_ok) {
      if (auto st = sink.on_ok(ContentLength(head)); !st) {
        sink_error = st.error();
        return false;
      }
    }
    return true;
  };

  base::http::Request rq = GetRequest(client, url, accept);
  rq.on_body = [&](const base::http::Response& head, std::string_view piece) {
    if (head.status != 200) {
      bad_status = head.status;
      return false;  // the body of an error answer is not read
    }
    return start(head) && sink.on_data(piece);
  };
  auto r = base::http::Do(rq);
  // The causes noted by the callbacks come before the result of Do, since stopping the body early
  // may itself show up there as an error.
  if (sink_error) return std::unexpected(Transport(*sink_error));
  if (bad_status != 0) return std::unexpected(Status(url, bad_status));
  if (!r) return std::unexpected(Transport(r.error()));
  if (r->status != 200) return std::unexpected(Status(url, r->status));
  // With no body piece, on_ok has not run yet; calling it here still lets download create its
  // file, empty. Otherwise start returns true at once.
  if (!start(*r)) return std::unexpected(Transport(*sink_error));
  return {};
}

}  // namespace rookhollow::update
