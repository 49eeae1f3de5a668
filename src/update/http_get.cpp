#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <mutex>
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

GetError Status(const std::string& url, long code) {
  httpError he{url, code};
  return GetError{base::Error{he.Message()}, he};
}

// ---- Streaming transfer over libcurl ----
// The base client keeps a body in memory; the program file (up to 200 MiB) goes to disk as it
// arrives instead. The transfer keeps the base client's rules: http and https only (https only
// for a secure-only client, also on redirects), TLS verification on, loopback never proxied,
// error texts without the URL.

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct Stream {
  const Sink* sink = nullptr;
  CURL* easy = nullptr;
  bool started = false;  // on_ok has run
  bool stopped = false;  // the sink asked to stop
  long bad_status = 0;   // an answer other than 200 arrived with a body
  std::optional<base::Error> sink_error;
};

long ResponseCode(CURL* c) {
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  return code;
}

int64_t ContentLength(CURL* c) {
  curl_off_t cl = -1;
  if (curl_easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &cl) != CURLE_OK) return -1;
  return cl > 0 ? static_cast<int64_t>(cl) : -1;
}

bool Start(Stream& s) {
  if (s.started) return true;
  s.started = true;
  if (s.sink->on_ok) {
    if (auto st = s.sink->on_ok(ContentLength(s.easy)); !st) {
      s.sink_error = st.error();
      return false;
    }
  }
  return true;
}

size_t OnData(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<Stream*>(user);
  size_t len = size * n;
  long code = ResponseCode(s->easy);
  if (code != 200) {
    s->bad_status = code;
    return 0;  // the body of an error answer is not read
  }
  if (!Start(*s)) return 0;
  if (len == 0) return 0;
  if (!s->sink->on_data(std::string_view(data, len))) {
    s->stopped = true;
    return 0;
  }
  return len;
}

std::string NoProxy() {
  std::string list;
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') {
      list = v;
      break;
    }
  }
  if (list == "*") return list;
  if (!list.empty()) list += ",";
  return list + "localhost,127.0.0.1,::1";
}

}  // namespace

std::string httpError::Message() const { return fmt::format("{}: HTTP {}", url, code); }

GetResult<base::http::Response> get(const Client& client, const std::string& url,
                                    std::string_view accept, int64_t limit) {
  base::http::Request rq;
  rq.url = url;
  rq.headers = Headers(accept);
  rq.timeout = client.Timeout;
  rq.follow_redirects = true;
  rq.max_redirects = 10;
  rq.secure_only = client.SecureOnly;
  rq.max_body = limit < 0 ? 0 : limit;
  rq.truncate_body = true;
  auto r = base::http::Do(rq);
  if (!r) return std::unexpected(Transport(r.error()));
  if (r->status != 200) return std::unexpected(Status(url, r->status));
  return std::move(*r);
}

GetResult<void> getStream(const Client& client, const std::string& url, std::string_view accept,
                          const Sink& sink) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (auto s = base::http::CheckSecure(url); client.SecureOnly && !s) {
    return std::unexpected(Transport(s.error()));
  }
  if (url.find('\0') != std::string::npos) {
    return std::unexpected(Transport(base::Error{"http: invalid URL"}));
  }

  // No "Expect: 100-continue" round trip.
  std::unique_ptr<curl_slist, SlistDeleter> headers(curl_slist_append(nullptr, "Expect:"));
  if (!headers) return std::unexpected(Transport(base::Error{"http: out of memory"}));
  for (const auto& [name, value] : Headers(accept)) {
    if (value.find_first_of("\r\n") != std::string::npos) {
      return std::unexpected(Transport(base::Error{"http: invalid header"}));
    }
    curl_slist* next = curl_slist_append(headers.get(), (name + ": " + value).c_str());
    if (next == nullptr) return std::unexpected(Transport(base::Error{"http: out of memory"}));
    (void)headers.release();
    headers.reset(next);
  }

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return std::unexpected(Transport(base::Error{"http: cannot start a transfer"}));
  CURL* c = easy.get();
  Stream st;
  st.sink = &sink;
  st.easy = c;
  std::string no_proxy = NoProxy();

  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, client.SecureOnly ? "https" : "http,https");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_NOPROXY, no_proxy.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  if (client.Timeout.count() > 0) {
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(client.Timeout.count()));
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnData);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &st);

  CURLcode code = curl_easy_perform(c);
  if (st.sink_error) return std::unexpected(Transport(*st.sink_error));
  if (st.bad_status != 0) return std::unexpected(Status(url, st.bad_status));
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && st.stopped)) {
    // curl's own description of the code never holds the URL.
    return std::unexpected(
        Transport(base::Error{std::string("http: ") + curl_easy_strerror(code)}));
  }
  long status = ResponseCode(c);
  if (status != 200) return std::unexpected(Status(url, status));
  if (!Start(st)) return std::unexpected(Transport(*st.sink_error));
  return {};
}

}  // namespace rookhollow::update
