// Test peers for the update tests: a loopback HTTP server and Ed25519 release keys.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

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

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/base64.h"
#include "iocs/iocs.h"
#include "update/update.h"

namespace rookhollow::update::testing {

// An HTTP server on 127.0.0.1 with a free port, run on its own thread.
class Peer {
 public:
  Peer() = default;
  ~Peer() {
    srv_.stop();
    if (thread_.joinable()) thread_.join();
  }
  httplib::Server& srv() { return srv_; }
  void Start() {
    port_ = srv_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    for (int i = 0; i < 500 && !srv_.is_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Serves fixed bytes at a path with status 200.
  void Serve(const std::string& path, std::string body,
             std::string type = "application/octet-stream") {
    srv_.Get(path, [body = std::move(body), type](const httplib::Request&, httplib::Response& rs) {
      rs.set_content(body, type.c_str());
    });
  }
  void Status(const std::string& path, int status) {
    srv_.Get(path,
             [status](const httplib::Request&, httplib::Response& rs) { rs.status = status; });
  }

 private:
  httplib::Server srv_;
  std::thread thread_;
  int port_ = 0;
};

// A proxy on 127.0.0.1 that records the first request it gets and then hangs up, so a test can
// see where a request would have gone without reaching that place. It is installed as
// HTTPS_PROXY and HTTP_PROXY for its lifetime.
class ProxyCatcher {
 public:
  ProxyCatcher() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "proxy socket";
      return;
    }
    std::string url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) {
      ::setenv(name, url.c_str(), 1);
    }
    ::unsetenv("NO_PROXY");
    ::unsetenv("no_proxy");
    thread_ = std::thread([this] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string got;
      char buf[1024];
      while (got.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      std::lock_guard lock(mu_);
      first_ = got.substr(0, got.find("\r\n"));
      done_ = true;
      ::close(c);
    });
  }
  ~ProxyCatcher() {
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) {
      ::unsetenv(name);
    }
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (thread_.joinable()) thread_.join();
  }
  // The request line of the first request, e.g. "CONNECT host:443 HTTP/1.1".
  std::string FirstLine() {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(mu_);
        if (done_) return first_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {};
  }

 private:
  int fd_ = -1;
  std::thread thread_;
  std::mutex mu_;
  std::string first_;
  bool done_ = false;
};

// The built-in indicator file with another version.
inline std::string IndicatorsWithVersion(const std::string& version) {
  std::string data(iocs::Bundled());
  const std::string key = "\"version\": \"";
  size_t at = data.find(key);
  size_t end = data.find('"', at + key.size());
  return data.replace(at + key.size(), end - at - key.size(), version);
}

// An Ed25519 key pair made for the test.
class SigningKey {
 public:
  SigningKey() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &key_);
    EVP_PKEY_CTX_free(ctx);
  }
  ~SigningKey() { EVP_PKEY_free(key_); }
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;

  // The public key as the updater takes it: standard base64 of its 32 bytes.
  std::string PublicBase64() const {
    unsigned char raw[32];
    size_t len = sizeof raw;
    EVP_PKEY_get_raw_public_key(key_, raw, &len);
    return base::base64::Encode(std::string(reinterpret_cast<char*>(raw), len));
  }
  // The raw 64-byte signature of msg.
  std::string Sign(const std::string& msg) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_);
    unsigned char sig[64];
    size_t len = sizeof sig;
    EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
    EVP_MD_CTX_free(ctx);
    return std::string(reinterpret_cast<char*>(sig), len);
  }

 private:
  EVP_PKEY* key_ = nullptr;
};

// Lower-case hex SHA-256 of bytes.
inline std::string Sha256Hex(const std::string& data) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(kDigits[md[i] >> 4]);
    out.push_back(kDigits[md[i] & 0xF]);
  }
  return out;
}

}  // namespace rookhollow::update::testing
