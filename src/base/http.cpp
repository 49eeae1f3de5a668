/*
 * Runs one HTTP exchange as a blocking libcurl easy transfer and hands back its outcome as a
 * Response or an error. Do parses and vets the URL, builds the header list, sets the options and
 * performs; meanwhile libcurl calls back into OnHeader, OnBody and OnProgress, which share one
 * Transfer on Do's stack. A callback can stop the transfer only through its return value, so it
 * notes the reason in a flag of Transfer, and Do weighs those flags together with libcurl's result
 * code. CheckURL and CheckSecure parse with the same helper and apply the same scheme test as Do.
 */
#include "base/http.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/curl.h"
#include "base/quote.h"
#include "base/strings.h"

namespace rookhollow::base::http {
namespace {

// libcurl is called through the curl::Api table, so the deleter has to carry a pointer to it. The
// table must outlive the handle.
struct EasyDeleter {
  const curl::Api* api;
  void operator()(CURL* c) const { api->easy_cleanup(c); }
};
struct SlistDeleter {
  const curl::Api* api;
  void operator()(curl_slist* l) const { api->slist_free_all(l); }
};

struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // IPv6 in brackets
  std::string user, password, path, query, fragment;
};

Result<UrlParts> ParseUrl(std::string_view url) {
  auto read = curl::Url::Parse(url, 0);
  // Two separate failures: an error of the parsing call is passed on, while a result without a
  // value means the text is not a URL.
  if (!read) return std::unexpected(read.error());
  if (!*read) return Fail("http: invalid URL");
  const curl::Url& u = **read;
  UrlParts p;
  // Lower-cased once here so that later comparisons can be exact: "HTTPS" counts as "https".
  p.scheme = strings::AsciiLower(u.Part(CURLUPART_SCHEME));
  p.host = u.Part(CURLUPART_HOST);
  p.user = u.Part(CURLUPART_USER);
  p.password = u.Part(CURLUPART_PASSWORD);
  p.path = u.Part(CURLUPART_PATH);
  p.query = u.Part(CURLUPART_QUERY);
  p.fragment = u.Part(CURLUPART_FRAGMENT);
  return p;
}

Status CheckScheme(const UrlParts& p) {
  if (p.scheme == "http" || p.scheme == "https") return {};
  return Failf("http: unsupported protocol scheme {}", Quote(p.scheme));
}

bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  // The unsigned type matters: as signed char, bytes from 0x80 up would be negative and fail the
  // <= 0x20 test.
  for (unsigned char c : name) {
    if (c <= 0x20 || c == 0x7F || c == ':') return false;
  }
  return true;
}

bool ValidHeaderValue(std::string_view value) {
  // The length 3 is given because the view would otherwise end at the NUL and search for CR and LF
  // only.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string EnvValue(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

// Hosts that never go through a proxy: the environment's list plus the loopback names.
std::string NoProxy() {
  std::string list;
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    const char* v = std::getenv(name);
    // An empty variable counts as unset, so an empty no_proxy still lets NO_PROXY be read.
    if (v != nullptr && *v != '\0') {
      list = v;
      break;
    }
  }
  if (list == "*") return list;
  if (!list.empty()) list += ",";
  return list + "localhost,127.0.0.1,::1";
}

// What the callbacks of one transfer share. The pointers are borrowed: table, request and handle
// must stay alive until the transfer has ended.
struct Transfer {
  const curl::Api* api = nullptr;
  const Request* req = nullptr;
  CURL* easy = nullptr;
  Response resp;
  bool cut = false;       // stopped at the cap on purpose
  bool overflow = false;  // body over the cap without truncate_body
  bool canceled = false;  // ended by the request's `cancelled`
  int64_t last_progress = -1;
};

// Returning anything but the length received makes libcurl stop with a write error. With a cap of
// 10 and 8 bytes kept, a piece of 5 finds room for 2: with truncate_body those 2 are appended and
// `cut` is set, without it nothing is added and `overflow` is set. A body of exactly the cap
// passes.
size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t->req->on_body) {
    // Do fills in the status only after the transfer, so a streaming callback needs it fetched
    // here, before it sees the response head.
    t->api->easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &t->resp.status);
    if (t->req->on_body(t->resp, std::string_view(data, len))) return len;
    t->resp.truncated = true;
    t->cut = true;
    return 0;  // stops the transfer
  }
  int64_t cap = t->req->max_body < 0 ? 0 : t->req->max_body;
  int64_t room = cap - static_cast<int64_t>(t->resp.body.size());
  if (static_cast<int64_t>(len) <= room) {
    t->resp.body.append(data, len);
    return len;
  }
  if (!t->req->truncate_body) {
    t->overflow = true;
    return 0;
  }
  if (room > 0) t->resp.body.append(data, static_cast<size_t>(room));
  t->resp.truncated = true;
  t->cut = true;
  return 0;  // stops the transfer
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    // A new response (an interim 1xx or a followed redirect before): start its headers afresh.
    t->resp.headers.clear();
    return len;
  }
  auto colon = line.find(':');
  // Lines without a colon, such as the blank one that ends the headers, are skipped. The full
  // length is still returned, since a shorter one would abort the transfer.
  if (colon == std::string_view::npos) return len;
  std::string_view name = strings::TrimSpace(line.substr(0, colon));
  std::string_view value = strings::TrimSpace(line.substr(colon + 1));
  if (!name.empty()) t->resp.headers.emplace_back(std::string(name), std::string(value));
  return len;
}

int OnProgress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->req->cancelled && t->req->cancelled()) {
    t->canceled = true;
    return 1;  // aborts the transfer
  }
  if (!t->req->progress) return 0;
  // libcurl also calls when nothing has moved, so repeated counts are dropped. Starting at -1 lets
  // the first report through even at 0 bytes.
  if (dlnow != t->last_progress) {
    t->last_progress = dlnow;
    t->req->progress(static_cast<int64_t>(dlnow), dltotal > 0 ? static_cast<int64_t>(dltotal) : -1);
  }
  return 0;
}

// The transport's own message when it names no part of the URL that may hold a secret, else
// the generic text of the error code.
std::string ErrorText(const curl::Api& api, CURLcode code, const char* errbuf, const UrlParts& p,
                      std::string_view url, CURL* easy) {
  std::string detail = errbuf != nullptr ? std::string(strings::TrimSpace(errbuf)) : "";
  if (!detail.empty()) {
    std::vector<std::string> secrets = {std::string(url), p.user, p.password, p.query, p.fragment};
    // A path of just "/" is left out: it reveals nothing, yet would discard any message with a
    // slash in it.
    if (p.path.size() > 1) secrets.push_back(p.path);
    char* eff = nullptr;
    if (api.easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &eff) == CURLE_OK && eff != nullptr) {
      secrets.emplace_back(eff);
    }
    char* redirect = nullptr;
    if (api.easy_getinfo(easy, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK &&
        redirect != nullptr) {
      secrets.emplace_back(redirect);
    }
    for (const auto& s : secrets) {
      if (!s.empty() && detail.find(s) != std::string::npos) {
        detail.clear();
        break;
      }
    }
    // A URL of another request (a redirect target) may show up too.
    if (detail.find("://") != std::string::npos) detail.clear();
  }
  if (detail.empty()) detail = api.easy_strerror(code);
  return "http: " + detail;
}

bool CarriesCredential(const Request& req, const UrlParts& p) {
  if (!p.user.empty() || !p.password.empty()) return true;
  // Only a non-empty Authorization header is recognised. A key sent under another header name does
  // not count here, so such a request has to set secure_only itself.
  for (const auto& [name, value] : req.headers) {
    const std::string n = strings::AsciiLower(name);
    if (n == "authorization" && !value.empty()) return true;
  }
  return false;
}

}  // namespace

std::string Response::Get(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (strings::AsciiLower(k) == strings::AsciiLower(name)) return v;
  }
  return {};
}

bool IsLoopbackHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  std::string h = strings::AsciiLower(host);
  if (h == "localhost" || h == "localhost.") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    // In a mapped address the IPv4 bytes are numbers 12 to 15, so byte 12 is the leading one.
    if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127;
  }
  return false;
}

Status CheckURL(std::string_view url) {
  auto p = ParseUrl(url);
  if (!p) return std::unexpected(p.error());
  if (auto s = CheckScheme(*p); !s) return s;
  if (p->host.empty()) return Fail("http: invalid URL");
  return {};
}

Status CheckSecure(std::string_view url) {
  auto p = ParseUrl(url);
  if (!p) return std::unexpected(p.error());
  if (auto s = CheckScheme(*p); !s) return s;
  if (p->scheme == "https") return {};
  if (IsLoopbackHost(p->host)) return {};
  return Fail("http: refusing plain http to a host that is not a loopback address (https needed)");
}

Result<Response> Do(const Request& req) {
  auto parts = ParseUrl(req.url);
  if (!parts) return std::unexpected(parts.error());
  if (auto s = CheckScheme(*parts); !s) return std::unexpected(s.error());
  // A credential (an Authorization header, a user or password in the URL) travels like a
  // secure_only request: never in clear text beyond this machine.
  if (req.secure_only || CarriesCredential(req, *parts)) {
    if (auto s = CheckSecure(req.url); !s) return std::unexpected(s.error());
  }
  // A loopback peer is this machine: never reached through a proxy, which would see a plain
  // http request (and any token in it) in clear text.
  const bool loopback = IsLoopbackHost(parts->host);

  const curl::Api& api = **curl::Load();  // loaded by ParseUrl
  std::unique_ptr<curl_slist, SlistDeleter> headers(nullptr, SlistDeleter{&api});
  auto add_header = [&](const std::string& line) {
    // slist_append returns the head of the list, usually the pointer already owned. Ownership is
    // therefore released before the reset, which would otherwise free the list just extended. On
    // failure the old list is still owned and gets freed.
    curl_slist* next = api.slist_append(headers.get(), line.c_str());
    if (next == nullptr) return false;
    (void)headers.release();
    headers.reset(next);
    return true;
  };
  // No "Expect: 100-continue" round trip before a body.
  if (!add_header("Expect:")) return Fail("http: out of memory");
  for (const auto& [name, value] : req.headers) {
    // Checked before the line is joined: a CR LF inside a value would begin another header line.
    if (!ValidHeaderName(name) || !ValidHeaderValue(value)) {
      return Fail("http: invalid header");
    }
    // "Name;" is curl's way to send a header with an empty value.
    if (!add_header(value.empty() ? name + ";" : name + ": " + value)) {
      return Fail("http: out of memory");
    }
  }

  // Declared after `headers`, so it is destroyed first: the handle goes before the list it points
  // to.
  std::unique_ptr<CURL, EasyDeleter> easy(api.easy_init(), EasyDeleter{&api});
  if (!easy) return Fail("http: cannot start a transfer");
  CURL* c = easy.get();
  Transfer t;
  t.api = &api;
  t.req = &req;
  t.easy = c;
  char errbuf[CURL_ERROR_SIZE] = {0};
  // "*" switches the proxy off for the whole transfer, redirects included.
  std::string no_proxy = loopback ? std::string("*") : NoProxy();
  // With secure_only even a request that began at a loopback http URL may be redirected only to
  // https.
  const char* redir_protocols = req.secure_only ? "https" : "http,https";

  api.easy_setopt(c, CURLOPT_URL, req.url.c_str());
  api.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  api.easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, redir_protocols);
  api.easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  api.easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // Keeps libcurl from using signals for its time-outs, which would disturb a program with several
  // threads.
  api.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  api.easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  api.easy_setopt(c, CURLOPT_NOPROXY, no_proxy.c_str());
  // A private CA is trusted the usual way: OpenSSL's certificate file and folder variables.
  const std::string ca_file = EnvValue("SSL_CERT_FILE"), ca_dir = EnvValue("SSL_CERT_DIR");
  if (!ca_file.empty()) api.easy_setopt(c, CURLOPT_CAINFO, ca_file.c_str());
  if (!ca_dir.empty()) api.easy_setopt(c, CURLOPT_CAPATH, ca_dir.c_str());
  // libcurl keeps the pointer and does not copy the list, so `headers` must live until the
  // transfer is over.
  api.easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  api.easy_setopt(c, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
  api.easy_setopt(c, CURLOPT_MAXREDIRS, static_cast<long>(req.max_redirects));
  if (req.timeout.count() > 0)
    api.easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  if (req.connect_timeout.count() > 0) {
    api.easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connect_timeout.count()));
  }
  api.easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  api.easy_setopt(c, CURLOPT_WRITEDATA, &t);
  api.easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  api.easy_setopt(c, CURLOPT_HEADERDATA, &t);
  // Asked once before any connection is made, so a request already cancelled causes no traffic.
  if (req.cancelled && req.cancelled()) return Fail(std::string(kCanceled));
  if (req.progress || req.cancelled) {
    // libcurl does not call the progress function unless NOPROGRESS is turned off; cancelling
    // depends on it as much as progress reports do.
    api.easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    api.easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
    api.easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  }

  std::string method = strings::ToUpper(req.method.empty() ? "GET" : req.method);
  if (method == "HEAD") {
    api.easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (method == "GET" && !req.body) {
    api.easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    // Also taken by a GET with a body and by methods such as DELETE without one, which then send a
    // body of length zero.
    const std::string empty;
    const std::string& body = req.body ? *req.body : empty;
    api.easy_setopt(c, CURLOPT_POST, 1L);
    // The size must be set before COPYPOSTFIELDS, which copies that many bytes; without it the
    // copy would end at the first NUL.
    api.easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    api.easy_setopt(c, CURLOPT_COPYPOSTFIELDS, body.c_str());
    if (method != "POST") api.easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  CURLcode code = api.easy_perform(c);
  // The flags come before the code: a stop from a callback shows up there only as a general abort
  // or write error.
  if (t.canceled) return Fail(std::string(kCanceled));
  if (t.overflow) {
    return Failf("http: response body larger than {} bytes", req.max_body);
  }
  if (code == CURLE_UNSUPPORTED_PROTOCOL && req.follow_redirects) {
    // The URL itself was checked above, so a redirect led to a protocol not allowed here.
    const std::string to = strings::AsciiLower(t.resp.Get("Location"));
    const bool plain =
        to.starts_with("http:") || (to.find("://") == std::string::npos && parts->scheme == "http");
    if (plain) return Fail("http: redirect to http refused (https needed)");
    return Fail(req.secure_only ? "http: redirect to a protocol other than https refused"
                                : "http: redirect to a protocol other than http or https refused");
  }
  // A write error is accepted only when OnBody stopped on purpose; the response so far is then the
  // result.
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && t.cut)) {
    return Fail(ErrorText(api, code, errbuf, *parts, req.url, c));
  }
  long status = 0;
  api.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  t.resp.status = status;
  return std::move(t.resp);
}

}  // namespace rookhollow::base::http
