// A GitHub API stand-in on 127.0.0.1 for the client tests, run on its own thread.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace rookhollow::github::testing {

// Names in headers are matched by exact case, and a header sent twice keeps the last value copied.
struct Seen {
  std::string path;  // path with the query, as requested
  std::map<std::string, std::string> headers;
  bool Has(const std::string& name) const { return headers.count(name) != 0; }
};

class ApiServer {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  using Handler = std::function<Answer(const httplib::Request&)>;

  ApiServer() {
    srv_.Get(R"(/.*)", [this](const httplib::Request& rq, httplib::Response& rs) {
      // The handler is copied out under the lock and run after it is released, so a slow one does
      // not block On() or Requests().
      Handler h;
      {
        Seen s;
        s.path = rq.target;
        for (const auto& [k, v] : rq.headers) s.headers[k] = v;
        std::lock_guard lock(mu_);
        seen_.push_back(std::move(s));
        auto it = routes_.find(rq.target);
        // A route for "/chain" thus serves "/chain?n=2" unless that exact target has its own.
        if (it == routes_.end()) it = routes_.find(rq.path);
        if (it != routes_.end()) h = it->second;
      }
      if (!h) {
        rs.status = 404;
        rs.set_content(R"({"message":"Not Found"})", "application/json");
        return;
      }
      Answer a = h(rq);
      rs.status = a.status;
      for (const auto& [k, v] : a.headers) rs.set_header(k, v);
      if (!a.body.empty()) rs.set_content(a.body, "application/json");
    });
    // Binding before the thread starts lets the system pick a free port that is known by the time
    // Base() is called.
    port_ = srv_.bind_to_any_port("127.0.0.1");
    EXPECT_GT(port_, 0);
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    // Waits at most about a second (500 times 2 ms) for the server to run.
    for (int i = 0; i < 500 && !srv_.is_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  ~ApiServer() {
    // stop() makes listen_after_bind() return; without it the join would wait forever.
    srv_.stop();
    if (thread_.joinable()) thread_.join();
  }
  ApiServer(const ApiServer&) = delete;
  ApiServer& operator=(const ApiServer&) = delete;

  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

  // Answers a path (with or without its query; the full target is tried first).
  void On(const std::string& target, Handler h) {
    std::lock_guard lock(mu_);
    routes_[target] = std::move(h);
  }
  void On(const std::string& target, Answer a) {
    On(target, [a](const httplib::Request&) { return a; });
  }

  std::vector<Seen> Requests() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  httplib::Server srv_;
  std::thread thread_;
  int port_ = 0;
  // Guards routes_ and seen_, which the test and the server's threads both use; mutable so that
  // Requests() can be const.
  mutable std::mutex mu_;
  std::map<std::string, Handler> routes_;
  std::vector<Seen> seen_;
};

}  // namespace rookhollow::github::testing
