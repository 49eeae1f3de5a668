#include "base/http.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#ifndef CPPHTTPLIB_ZLIB_SUPPORT
#define CPPHTTPLIB_ZLIB_SUPPORT
#endif
#ifndef CPPHTTPLIB_BROTLI_SUPPORT
#define CPPHTTPLIB_BROTLI_SUPPORT
#endif
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "support/closed_port.h"
#include "support/scoped_env.h"

namespace rookhollow::base::http {
namespace {

using namespace std::chrono_literals;

// An HTTP server on 127.0.0.1 with a free port, run on its own thread.
class Peer {
 public:
  explicit Peer(std::unique_ptr<httplib::Server> s = std::make_unique<httplib::Server>())
      : srv_(std::move(s)) {}
  ~Peer() {
    srv_->stop();
    if (thread_.joinable()) thread_.join();
  }
  httplib::Server& srv() { return *srv_; }
  void Start(const std::string& address = "127.0.0.1") {
    address_ = address;
    port_ = srv_->bind_to_any_port(address);
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { srv_->listen_after_bind(); });
    for (int i = 0; i < 500 && !srv_->is_running(); ++i) std::this_thread::sleep_for(2ms);
  }
  std::string Url(const std::string& path, const std::string& scheme = "http") const {
    return scheme + "://" + address_ + ":" + std::to_string(port_) + path;
  }
  int port() const { return port_; }

 private:
  std::unique_ptr<httplib::Server> srv_;
  std::thread thread_;
  std::string address_;
  int port_ = 0;
};

TEST(HttpTest, SendsMethodHeadersAndBodyAndReadsTheAnswer) {
  Peer p;
  std::string method, agent, custom, body, ctype;
  p.srv().Post("/echo", [&](const httplib::Request& rq, httplib::Response& rs) {
    method = rq.method;
    agent = rq.get_header_value("User-Agent");
    custom = rq.get_header_value("X-Custom");
    ctype = rq.get_header_value("Content-Type");
    body = rq.body;
    rs.status = 201;
    rs.set_header("X-Answer", "42");
    rs.set_content("done", "text/plain");
  });
  p.srv().Put("/echo", [&](const httplib::Request& rq, httplib::Response& rs) {
    method = rq.method;
    body = rq.body;
    rs.status = 204;
  });
  p.Start();

  Request rq;
  rq.method = "POST";
  rq.url = p.Url("/echo");
  rq.headers = {
      {"Content-Type", "application/json"}, {"User-Agent", "rookhollow"}, {"X-Custom", "a b"}};
  rq.body = std::string("{\"a\":1}\0tail", 12);
  auto r = Do(rq);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "done");
  EXPECT_EQ(r->Get("x-answer"), "42");
  EXPECT_EQ(r->Get("missing"), "");
  EXPECT_EQ(method, "POST");
  EXPECT_EQ(agent, "rookhollow");
  EXPECT_EQ(custom, "a b");
  EXPECT_EQ(ctype, "application/json");
  EXPECT_EQ(body, std::string("{\"a\":1}\0tail", 12));

  rq.method = "PUT";
  rq.body = "x";
  r = Do(rq);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 204);
  EXPECT_EQ(method, "PUT");
  EXPECT_EQ(body, "x");
}

TEST(HttpTest, RedirectsAreReturnedUnlessFollowingIsAsked) {
  Peer p;
  std::atomic<int> target_hits = 0;
  p.srv().Get("/moved", [](const httplib::Request&, httplib::Response& rs) {
    rs.set_redirect("/target", 302);
    rs.set_content("see elsewhere", "text/plain");
  });
  p.srv().Get("/target", [&](const httplib::Request&, httplib::Response& rs) {
    ++target_hits;
    rs.set_content("arrived", "text/plain");
  });
  p.srv().Get("/to-file", [](const httplib::Request&, httplib::Response& rs) {
    rs.set_redirect("file:///etc/passwd", 302);
  });
  p.Start();

  Request rq;
  rq.url = p.Url("/moved");
  auto r = Do(rq);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->Get("Location"), "/target");
  EXPECT_EQ(target_hits, 0);

  rq.follow_redirects = true;
  r = Do(rq);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "arrived");
  EXPECT_EQ(target_hits, 1);

  // A secure-only request follows no redirect to plain http, even on loopback.
  rq.secure_only = true;
  r = Do(rq);
  EXPECT_FALSE(r);
  EXPECT_EQ(target_hits, 1);

  // A followed redirect never leaves http and https.
  rq.secure_only = false;
  rq.url = p.Url("/to-file");
  r = Do(rq);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message.find("root:"), std::string::npos) << r.error().message;
  EXPECT_EQ(r.error().message.find("passwd"), std::string::npos) << r.error().message;
}

TEST(HttpTest, RefusesOtherSchemesBadUrlsAndBadHeaders) {
  for (const char* url : {"file:///etc/passwd", "ftp://127.0.0.1/x", "gopher://127.0.0.1/",
                          "dict://127.0.0.1/", "FILE:///etc/hosts"}) {
    Request rq;
    rq.url = url;
    auto r = Do(rq);
    ASSERT_FALSE(r) << url;
    EXPECT_NE(r.error().message.find("unsupported protocol scheme"), std::string::npos)
        << r.error().message;
  }
  Request bad;
  bad.url = "not a url";
  EXPECT_FALSE(Do(bad));

  Peer p;
  std::atomic<int> hits = 0;
  p.srv().Get("/", [&](const httplib::Request&, httplib::Response&) { ++hits; });
  p.Start();
  for (Header h : {Header{"X-A", "v\r\nInjected: 1"}, Header{"X-A", "v\nx"},
                   Header{"Bad Name", "v"}, Header{"", "v"}, Header{"A:B", "v"}}) {
    Request rq;
    rq.url = p.Url("/");
    rq.headers = {h};
    auto r = Do(rq);
    ASSERT_FALSE(r) << h.first;
    EXPECT_EQ(r.error().message, "http: invalid header");
  }
  EXPECT_EQ(hits, 0);
}

TEST(HttpTest, CapsTheResponseBody) {
  Peer p;
  p.srv().Get("/big", [](const httplib::Request&, httplib::Response& rs) {
    rs.set_content(std::string(100000, 'x'), "text/plain");
  });
  p.Start();

  Request rq;
  rq.url = p.Url("/big");
  rq.max_body = 100000;
  auto r = Do(rq);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->body.size(), 100000u);
  EXPECT_FALSE(r->truncated);

  rq.max_body = 99999;
  r = Do(rq);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "http: response body larger than 99999 bytes");

  rq.truncate_body = true;
  rq.max_body = 10;
  r = Do(rq);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "xxxxxxxxxx");
  EXPECT_TRUE(r->truncated);

  // Closed unread.
  rq.max_body = 0;
  r = Do(rq);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "");
}

TEST(HttpTest, StreamsTheBodyToOnBody) {
  Peer p;
  p.srv().Get("/file", [](const httplib::Request&, httplib::Response& rs) {
    rs.set_content(std::string(300000, 'z'), "application/octet-stream");
  });
  p.srv().Get("/moved", [](const httplib::Request&, httplib::Response& rs) {
    rs.status = 302;
    rs.set_header("Location", "/file");
    rs.set_content("moved", "text/plain");
  });
  p.Start();

  Request rq;
  rq.url = p.Url("/moved");
  rq.follow_redirects = true;
  rq.max_body = 10;  // does not apply to a streamed body
  std::string got;
  std::vector<long> statuses;
  std::string length;
  rq.on_body = [&](const Response& head, std::string_view piece) {
    statuses.push_back(head.status);
    length = head.Get("content-length");
    got += piece;
    return true;
  };
  auto r = Do(rq);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "");
  EXPECT_FALSE(r->truncated);
  EXPECT_EQ(got, std::string(300000, 'z'));
  EXPECT_EQ(length, "300000");
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.front(), 200);  // the redirect's own body is not streamed

  // Stopping is no error.
  got.clear();
  rq.on_body = [&](const Response&, std::string_view piece) {
    got += piece;
    return false;
  };
  r = Do(rq);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->truncated);
  EXPECT_LT(got.size(), 300000u);
}

TEST(HttpTest, ReportsProgress) {
  Peer p;
  p.srv().Get("/file", [](const httplib::Request&, httplib::Response& rs) {
    rs.set_content(std::string(300000, 'y'), "application/octet-stream");
  });
  p.Start();
  Request rq;
  rq.url = p.Url("/file");
  int64_t last_done = 0, last_total = 0;
  rq.progress = [&](int64_t done, int64_t total) {
    last_done = done;
    last_total = total;
  };
  auto r = Do(rq);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(last_done, 300000);
  EXPECT_EQ(last_total, 300000);
}

TEST(HttpTest, TransportErrorsNeverShowTheUrl) {
  Peer p;
  p.srv().Get(R"(/slow/.*)", [](const httplib::Request&, httplib::Response& rs) {
    std::this_thread::sleep_for(1500ms);
    rs.set_content("late", "text/plain");
  });
  p.Start();

  Request rq;
  rq.url = p.Url("/slow/SECRETPATH?key=SECRETKEY");
  rq.timeout = 200ms;
  auto start = std::chrono::steady_clock::now();
  auto r = Do(rq);
  ASSERT_FALSE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1400ms);
  const std::string& msg = r.error().message;
  EXPECT_TRUE(msg.starts_with("http: ")) << msg;
  EXPECT_EQ(msg.find("SECRET"), std::string::npos) << msg;

  // Nothing listens on port 1.
  rq.url = "http://user:SECRETPW@127.0.0.1:1/hook/SECRETPATH?token=SECRETKEY";
  r = Do(rq);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message.find("SECRET"), std::string::npos) << r.error().message;

  rq.url = "http://nonexistent.invalid/hook/SECRETPATH";
  r = Do(rq);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message.find("SECRET"), std::string::npos) << r.error().message;
}

TEST(HttpTest, SecureUrlRule) {
  struct Case {
    const char* url;
    bool ok;
  };
  for (auto [url, ok] : std::initializer_list<Case>{
           {"https://example.com/x?key=1", true},
           {"HTTPS://example.com/", true},
           {"http://127.0.0.1:8080/", true},
           {"http://127.5.6.7/", true},
           {"http://localhost/", true},
           {"http://LocalHost:99/", true},
           {"http://[::1]:8080/", true},
           {"http://[::ffff:127.0.0.1]/", true},
           {"http://example.com/", false},
           {"http://10.0.0.1/", false},
           {"http://127.0.0.1.evil.example/", false},
           {"http://localhost.evil.example/", false},
           {"http://[::2]/", false},
           {"http://[::ffff:10.0.0.1]/", false},
           {"ftp://127.0.0.1/", false},
           {"file:///etc/passwd", false},
           {"no scheme", false},
           {"", false},
       }) {
    EXPECT_EQ(CheckSecure(url).has_value(), ok) << url;
  }
  // Any http or https URL with a host; the error never repeats the URL.
  for (const auto& [url, ok] : std::vector<std::pair<std::string, bool>>{
           {"http://example.com/hook", true},
           {"HTTPS://example.com", true},
           {"ftp://example.com/x", false},
           {"example.com/hook", false},
           {"https://", false},
           {"", false},
       }) {
    auto st = CheckURL(url);
    EXPECT_EQ(st.has_value(), ok) << url;
    if (!st && !url.empty()) {
      EXPECT_EQ(st.error().message.find(url), std::string::npos) << url;
    }
  }
  EXPECT_TRUE(IsLoopbackHost("[::1]"));
  EXPECT_FALSE(IsLoopbackHost("example.com"));

  // A secure-only request to plain http elsewhere is refused before any connection.
  Request rq;
  rq.url = "http://example.invalid/upload?key=SECRET";
  rq.secure_only = true;
  auto r = Do(rq);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message.find("SECRET"), std::string::npos);
  EXPECT_NE(r.error().message.find("loopback"), std::string::npos);
}

// A loopback peer, whatever form its address takes, is reached directly: the proxy of the
// environment never sees the request or the token in it. A credential never goes over plain
// http to another host, proxy or not.
TEST(HttpTest, LoopbackRequestsNeverGoThroughAProxy) {
  std::atomic<int> proxied = 0;
  Peer proxy;
  proxy.srv().Get(".*", [&](const httplib::Request&, httplib::Response& rs) {
    ++proxied;
    rs.set_content("proxy", "text/plain");
  });
  proxy.Start();
  auto answer = [](const httplib::Request&, httplib::Response& rs) {
    rs.set_content("direct", "text/plain");
  };
  Peer first, second;
  first.srv().Get("/", answer);
  first.Start();
  second.srv().Get("/", answer);
  second.Start("127.0.0.2");

  const std::string proxy_url = proxy.Url("");
  rookhollow::testing::ScopedEnv env;
  for (const char* name : {"http_proxy", "HTTPS_PROXY", "ALL_PROXY"}) env.Set(name, proxy_url);
  env.Unset("no_proxy");
  env.Unset("NO_PROXY");
  const std::string port = std::to_string(first.port());
  for (const std::string& url : {second.Url("/"), "http://[::ffff:127.0.0.1]:" + port + "/",
                                 first.Url("/"), "http://localhost:" + port + "/"}) {
    Request rq;
    rq.url = url;
    rq.timeout = 5s;
    rq.headers = {{"Authorization", "Bearer ghp_SECRET"}};
    auto r = Do(rq);
    ASSERT_TRUE(r) << url << ": " << r.error().message;
    EXPECT_EQ(r->body, "direct") << url;
  }
  EXPECT_EQ(proxied.load(), 0);

  // Elsewhere the proxy is used, but a credential is not sent over plain http at all.
  Request anon;
  anon.url = "http://rookhollow.invalid/x";
  anon.timeout = 5s;
  auto r = Do(anon);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->body, "proxy");
  EXPECT_EQ(proxied.load(), 1);
  for (const auto& [url, header] : std::vector<std::pair<std::string, Header>>{
           {"http://rookhollow.invalid/x", {"Authorization", "Bearer ghp_SECRET"}},
           {"http://user:SECRET@rookhollow.invalid/x", {"Accept", "*/*"}},
       }) {
    Request rq;
    rq.url = url;
    rq.timeout = 5s;
    rq.headers = {header};
    auto refused = Do(rq);
    ASSERT_FALSE(refused) << url;
    EXPECT_NE(refused.error().message.find("loopback"), std::string::npos);
    EXPECT_EQ(refused.error().message.find("SECRET"), std::string::npos);
  }
  EXPECT_EQ(proxied.load(), 1);
}

// A self-signed certificate for 127.0.0.1, written as PEM files.
bool WriteSelfSigned(const std::string& cert_path, const std::string& key_path) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (key == nullptr) return false;
  X509* x = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  bool ok = X509_sign(x, key, EVP_sha256()) > 0;
  FILE* cf = std::fopen(cert_path.c_str(), "w");
  FILE* kf = std::fopen(key_path.c_str(), "w");
  ok = ok && cf != nullptr && kf != nullptr && PEM_write_X509(cf, x) == 1 &&
       PEM_write_PrivateKey(kf, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  if (cf != nullptr) std::fclose(cf);
  if (kf != nullptr) std::fclose(kf);
  X509_free(x);
  EVP_PKEY_free(key);
  return ok;
}

TEST(HttpTest, VerifiesTlsPeers) {
  fs::TempDir dir;
  std::string cert = dir.path() + "/cert.pem", key = dir.path() + "/key.pem";
  ASSERT_TRUE(WriteSelfSigned(cert, key));
  Peer p(std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str()));
  std::atomic<int> hits = 0;
  p.srv().Get("/", [&](const httplib::Request&, httplib::Response& rs) {
    ++hits;
    rs.set_content("secret data", "text/plain");
  });
  p.Start();

  Request rq;
  rq.url = p.Url("/", "https");
  rq.timeout = 5s;
  auto r = Do(rq);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("certificate"), std::string::npos) << r.error().message;
  EXPECT_EQ(hits, 0);
}

// A private CA and a certificate for 127.0.0.1 that it signed, as PEM files; the CA also under
// its hashed name in `ca_dir`, as an OpenSSL certificate folder holds it.
bool WritePrivateCA(const std::string& ca_path, const std::string& ca_dir,
                    const std::string& cert_path, const std::string& key_path) {
  auto make = [](X509* x, EVP_PKEY* key, const char* cn, long serial) {
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  };
  auto extend = [](X509* x, X509* issuer, int nid, const char* value) {
    X509V3_CTX v3;
    X509V3_set_ctx(&v3, issuer, x, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    bool ok = ext != nullptr && X509_add_ext(x, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
  };
  EVP_PKEY* ca_key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* ca = X509_new();
  X509* leaf = X509_new();
  make(ca, ca_key, "Test Private CA", 1);
  X509_set_issuer_name(ca, X509_get_subject_name(ca));
  bool ok = extend(ca, ca, NID_basic_constraints, "critical,CA:TRUE") &&
            extend(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign") &&
            X509_sign(ca, ca_key, EVP_sha256()) > 0;
  make(leaf, key, "127.0.0.1", 2);
  X509_set_issuer_name(leaf, X509_get_subject_name(ca));
  ok = ok && extend(leaf, ca, NID_subject_alt_name, "IP:127.0.0.1") &&
       X509_sign(leaf, ca_key, EVP_sha256()) > 0;
  const std::string hashed = fmt::format("{}/{:08x}.0", ca_dir, X509_subject_name_hash(ca));
  for (const auto& [path, cert] : {std::pair{ca_path, ca}, std::pair{hashed, ca}}) {
    FILE* f = std::fopen(path.c_str(), "w");
    ok = ok && f != nullptr && PEM_write_X509(f, cert) == 1;
    if (f != nullptr) std::fclose(f);
  }
  FILE* cf = std::fopen(cert_path.c_str(), "w");
  FILE* kf = std::fopen(key_path.c_str(), "w");
  ok = ok && cf != nullptr && kf != nullptr && PEM_write_X509(cf, leaf) == 1 &&
       PEM_write_PrivateKey(kf, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  if (cf != nullptr) std::fclose(cf);
  if (kf != nullptr) std::fclose(kf);
  X509_free(ca);
  X509_free(leaf);
  EVP_PKEY_free(ca_key);
  EVP_PKEY_free(key);
  return ok;
}

// A server whose certificate a private CA signed is trusted once SSL_CERT_FILE or SSL_CERT_DIR
// names that CA, and only then.
TEST(HttpTest, TrustsAPrivateCANamedByTheEnvironment) {
  fs::TempDir dir;
  const std::string ca = dir.path() + "/ca.pem", ca_dir = dir.path() + "/certs";
  const std::string cert = dir.path() + "/cert.pem", key = dir.path() + "/key.pem";
  ASSERT_TRUE(fs::MkdirAll(ca_dir, 0700));
  ASSERT_TRUE(WritePrivateCA(ca, ca_dir, cert, key));
  Peer p(std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str()));
  p.srv().Get("/", [](const httplib::Request&, httplib::Response& rs) {
    rs.set_content("enterprise", "text/plain");
  });
  p.Start();

  struct Case {
    const char* name;
    std::string file, folder;  // SSL_CERT_FILE, SSL_CERT_DIR ("" unset)
    bool trusted;
  } cases[] = {
      {"system roots only", "", "", false},
      {"SSL_CERT_FILE", ca, "", true},
      {"SSL_CERT_DIR", "", ca_dir, true},
      {"SSL_CERT_FILE without the CA", cert + ".missing", "", false},
  };
  for (const auto& c : cases) {
    for (const auto& [name, value] :
         {std::pair{"SSL_CERT_FILE", c.file}, {"SSL_CERT_DIR", c.folder}}) {
      if (value.empty()) {
        ::unsetenv(name);
      } else {
        ::setenv(name, value.c_str(), 1);
      }
    }
    Request rq;
    rq.url = p.Url("/", "https");
    rq.timeout = 5s;
    auto r = Do(rq);
    if (c.trusted) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message;
      EXPECT_EQ(r->body, "enterprise") << c.name;
    } else {
      EXPECT_FALSE(r) << c.name;
    }
  }
  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("SSL_CERT_DIR");
}

// A request to a host that accepts and then never answers, or answers one byte a second,
// ends within about a second of its cancellation.
TEST(HttpTest, ACancelledRequestEndsPromptly) {
  Peer p;
  std::atomic<bool> over = false;
  p.srv().Get("/slow", [&](const httplib::Request&, httplib::Response& rs) {
    rs.set_chunked_content_provider("text/plain", [&](size_t, httplib::DataSink& sink) {
      std::this_thread::sleep_for(1s);
      return !over && sink.write("x", 1);
    });
  });
  p.Start();
  rookhollow::testing::SilentPort silent;
  ASSERT_GT(silent.port(), 0);
  const std::string silent_url = silent.Url("/");

  for (const std::string& url : {p.Url("/slow"), silent_url}) {
    std::atomic<bool> stop = false;
    Request rq;
    rq.url = url;
    rq.timeout = 60s;
    rq.cancelled = [&] { return stop.load(); };
    std::thread canceller([&] {
      std::this_thread::sleep_for(500ms);
      stop = true;
    });
    auto start = std::chrono::steady_clock::now();
    auto r = Do(rq);
    auto took = std::chrono::steady_clock::now() - start;
    canceller.join();
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error().message, kCanceled) << url;
    EXPECT_LT(took, 2500ms) << url;
  }
  over = true;
}

}  // namespace
}  // namespace rookhollow::base::http
