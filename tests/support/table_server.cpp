/*
 * Runs a small HTTP server on its own thread while the test thread steers it and reads what it
 * holds. A request to the table passes the key check, the failure switch, the body parse and the
 * duplicate check in that order, and the first one to refuse it gives the answer, so a refused
 * batch stores no row. The handlers share rows, counters and switches with the test thread under
 * one mutex, and the getters hand out copies, so a test can look while the server runs.
 */
#include "support/table_server.h"

#include <chrono>
#include <set>

namespace rookhollow::testing {

TableServer::TableServer(std::string key) : key_(std::move(key)) {
  srv_.Post("/rest/v1/events", [this](const httplib::Request& rq, httplib::Response& rs) {
    std::lock_guard lock(mu_);
    // Recorded before the key check, so the values of a request that is then refused are kept too.
    for (const auto& [name, value] : rq.headers) headers_.push_back(value);
    // An empty key_ turns the check off. Otherwise both headers must match: a right apikey without
    // the Bearer value still gets 401.
    if (!key_.empty() && (rq.get_header_value("apikey") != key_ ||
                          rq.get_header_value("Authorization") != "Bearer " + key_)) {
      unauthorized_++;
      rs.status = 401;
      rs.set_content(
          echoing_ ? R"({"message":"Invalid API key )" + rq.get_header_value("apikey") + R"("})"
                   : std::string(R"({"message":"Invalid API key"})"),
          "application/json");
      return;
    }
    if (failing_) {
      failures_++;
      rs.status = 500;
      rs.set_content(echoing_ ? "upstream database is down; request had apikey=" +
                                    rq.get_header_value("apikey") +
                                    " Authorization: " + rq.get_header_value("Authorization")
                              : std::string("  upstream database is down\n"),
                     "text/plain");
      return;
    }
    // With exceptions off, broken JSON gives a discarded value. That is no array either, so it
    // ends in the same 400.
    auto body = nlohmann::json::parse(rq.body, nullptr, false);
    if (!body.is_array()) {
      rs.status = 400;
      return;
    }
    requests_.push_back(body.size());
    // Ids of this request, to catch a repeat inside it. For rows a, b, a the third insert fails
    // and the answer is 409. Storing waits for the second loop, so neither a nor b is kept.
    std::set<std::string> batch;
    for (const auto& row : body) {
      std::string id = row.value("event_id", "");
      if (id.empty() || rows_.contains(id) || !batch.insert(id).second) {
        rs.status = 409;
        rs.set_content(R"({"code":"23505","message":"duplicate key value"})", "application/json");
        return;
      }
    }
    for (const auto& row : body) rows_[row["event_id"].get<std::string>()] = row;
    rs.status = 201;
  });
  srv_.Post("/moved", [this](const httplib::Request&, httplib::Response& rs) {
    std::lock_guard lock(mu_);
    redirects_++;
    rs.set_redirect("/rest/v1/events", 302);
    rs.set_content("moved to the table", "text/plain");
  });
  // Bound before the thread starts, so port_ is set by the time URL can be called.
  port_ = srv_.bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { srv_.listen_after_bind(); });
  for (int i = 0; i < 500 && !srv_.is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

TableServer::~TableServer() {
  // Stopping makes the listen call return; without it the join would wait forever.
  srv_.stop();
  thread_.join();
}

std::string TableServer::URL(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::map<std::string, nlohmann::json> TableServer::Rows() const {
  std::lock_guard lock(mu_);
  return rows_;
}

std::vector<size_t> TableServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

int TableServer::Redirects() const {
  std::lock_guard lock(mu_);
  return redirects_;
}

void TableServer::SetEchoing(bool echoing) {
  std::lock_guard lock(mu_);
  echoing_ = echoing;
}

void TableServer::SetFailing(bool failing) {
  std::lock_guard lock(mu_);
  failing_ = failing;
}

int TableServer::Failures() const {
  std::lock_guard lock(mu_);
  return failures_;
}

int TableServer::Unauthorized() const {
  std::lock_guard lock(mu_);
  return unauthorized_;
}

std::vector<std::string> TableServer::HeaderValues() const {
  std::lock_guard lock(mu_);
  return headers_;
}

void TableServer::Insert(const nlohmann::json& row) {
  std::lock_guard lock(mu_);
  // Replaces a row of the same id without a duplicate check, and leaves requests_ as it is.
  rows_[row["event_id"].get<std::string>()] = row;
}

}  // namespace rookhollow::testing
