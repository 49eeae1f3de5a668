// A team table endpoint on 127.0.0.1 for upload tests: a real store of rows keyed by a UNIQUE
// event_id, answering 201 for a stored batch and 409 when any row of it is already held (the
// whole batch is then refused, as a database insert would be). It checks the key headers.
//
//   POST /rest/v1/events  the table
//   POST /moved           302 to /rest/v1/events
#pragma once

#include <httplib.h>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace rookhollow::testing {

class TableServer {
 public:
  explicit TableServer(std::string key = "");
  ~TableServer();
  TableServer(const TableServer&) = delete;
  TableServer& operator=(const TableServer&) = delete;

  std::string URL(const std::string& path = "/rest/v1/events") const;

  // Stored rows by event_id.
  std::map<std::string, nlohmann::json> Rows() const;
  // Row counts of every request that reached the table, in order (refused ones included).
  std::vector<size_t> Requests() const;
  // While failing, the table answers 500 with a body.
  void SetFailing(bool failing);
  // Every refusal and failure body then echoes the key headers it was sent.
  void SetEchoing(bool echoing);
  // Requests to /moved, and requests answered 500.
  int Redirects() const;
  int Failures() const;
  // Requests refused for a wrong or missing key.
  int Unauthorized() const;
  // Every header value seen by the table, for secret checks.
  std::vector<std::string> HeaderValues() const;
  // Adds a row as if stored before.
  void Insert(const nlohmann::json& row);

 private:
  std::string key_;
  httplib::Server srv_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::map<std::string, nlohmann::json> rows_;
  std::vector<size_t> requests_;
  std::vector<std::string> headers_;
  bool failing_ = false;
  bool echoing_ = false;
  int redirects_ = 0, failures_ = 0, unauthorized_ = 0;
};

}  // namespace rookhollow::testing
