// Redacted upload of journal events to a team's table endpoint.
//
// The journal's events are numbered in one sequence: the events of pruned archives (only their
// count survives), then each archive oldest first, then "journal.jsonl". The upload position
// `Sent` in "upload-state.json" says that every event below it went out, so rotation and
// pruning move no event to another position. Every row carries an identifier made from its
// position; the endpoint answers a row it already holds with 409.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/http.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "feedback/redact.h"
#include "journal/journal.h"

namespace rookhollow::feedback {

inline constexpr std::string_view kStateFile = "upload-state.json";

// Whether a URL may be used as `upload_url`: https, or plain http to "localhost" or a loopback
// address. The error text never holds the URL.
base::Status CheckURL(std::string_view url);

// The same rule for another setting (`feedback_url`); the error texts name that setting.
base::Status CheckSettingURL(std::string_view setting, std::string_view url);

// The content of "upload-state.json".
struct State {
  std::string URL{};                          // "url": mark of the upload URL (never the URL)
  int64_t Sent = 0;                           // "sent": every event below it was stored
  std::map<std::string, int64_t> Archives{};  // "archives": archive name -> valid events
  std::string Synced{};                       // "synced": journal mark after a complete run
  std::string LastAttempt{};                  // "last_attempt"
  std::string LastSuccess{};                  // "last_success"
  std::string LastError{};                    // "last_error"
  std::string FailingSince{};                 // "failing_since"
  int64_t Failures = 0;                       // "failures": failed runs in a row
};

base::json::Json ToJson(const State& s);

// One uploaded event. Optional members are written as null when absent.
struct Row {
  std::string EventID{};
  std::string MachineID{};
  std::string TS{};
  std::string Ver{};
  std::string IOCs{};
  std::string OS{};
  std::string Ctx{};
  std::string Kind{};
  std::optional<std::string> Sev{}, Category{}, Threat{}, Title{}, Path{}, Cmd{}, Matched{}, Why{},
      Response{}, Action{};
  std::optional<bool> OK{};
  std::optional<std::vector<std::string>> Evidence{};
  std::optional<std::string> Sweep{}, FindingKey{}, Note{};
  std::optional<base::json::Json> Data{};
};

base::json::Json ToJson(const Row& r);

// The row of the event at `position`: texts masked by `red` (when given) and stripped of NUL
// characters; the process id is never sent.
Row ToRow(std::string_view machine_id, std::string_view os, int64_t position,
          const std::optional<Redactor>& red, const journal::Event& e);

struct RunResult {
  int64_t Sent = 0;         // events stored in this run
  int64_t Waiting = 0;      // events still waiting
  base::Status Err{};       // why the run failed
  bool BackOnline = false;  // succeeded after failed runs
  int64_t Failures = 0;     // failure streak after the run
};

struct PendingResult {
  std::vector<Row> Rows{};
  int64_t Waiting = 0;
};

struct UploadStatus {
  int64_t Uploaded = 0;
  int64_t Waiting = 0;
  base::timefmt::Time LastSuccess{};   // zero when none
  base::timefmt::Time FailingSince{};  // zero when not failing
  std::string LastError{};
  int64_t Failures = 0;
};

struct Uploader {
  std::string DataDir{};
  std::string URL{};  // empty: upload off
  std::string Key{};  // sent as "apikey" and as a bearer token; may be empty
  std::string MachineID{};
  std::string OS{};
  std::optional<Redactor> Red{};
  int BatchSize = 0;                           // 0 or less: 200 rows per request
  int64_t MaxEvents = 0;                       // 0 or less: 20000 events per run
  std::chrono::milliseconds Timeout{0};        // 0 or less: 5 minutes per run
  std::shared_ptr<base::http::Client> HTTP{};  // null: 30 s per request, no redirects followed

  // One upload run: sends the waiting events in batches, saving the position after each.
  RunResult Run() const;
  // Whether the background task should run now (retry spacing after failures).
  bool Due(base::timefmt::Time now) const;
  // The next rows exactly as they would be sent, and the number waiting; nothing is saved.
  PendingResult Pending(int64_t limit) const;
  UploadStatus Status() const;
  // Sets each event's Uploaded mark to whether it was sent.
  void Mark(std::vector<journal::Event>& events) const;
  // Whether the archive still holds events that were not sent (for pruning).
  bool Unsent(const std::string& archive_path) const;
};

}  // namespace rookhollow::feedback
