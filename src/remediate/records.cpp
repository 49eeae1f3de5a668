// The fixer's outcome records and the folder-name rule.
#include <string>

#include "remediate/remediate.h"

namespace rookhollow::remediate {

using base::json::Json;

const Context& Background() {
  // Built once on first use and kept until the program ends, so the returned reference never
  // dangles.
  static const Context never;
  return never;
}

// An interrupted branch, or one with an unlisted status, is counted nowhere, so the sum can be
// less than the number of branches.
Counts Result::Counts() const {
  remediate::Counts c;
  for (const auto& b : Branches) {
    if (b.Status == kClean) {
      ++c.Clean;
    } else if (b.Status == kInfected) {
      ++c.Infected;
    } else if (b.Status == kPushed) {
      ++c.Pushed;
    } else if (b.Status == kError || b.Status == kPushFailed) {
      ++c.Failed;
    } else if (b.Status == kManual) {
      ++c.Manual;
    }
  }
  return c;
}

Json ToJson(const Branch& b) {
  Json j = Json::object();
  j["name"] = b.Name;
  j["status"] = b.Status;
  if (!b.Findings.empty()) j["findings"] = findings::ToJson(b.Findings);
  if (!b.Fixed.empty()) j["fixed"] = b.Fixed;
  if (!b.Commit.empty()) j["commit"] = b.Commit;
  if (!b.Error.empty()) j["error"] = b.Error;
  if (!b.SHA.empty()) j["sha"] = b.SHA;
  if (b.Resumed) j["resumed"] = true;
  if (!b.At.empty()) j["checked_at"] = b.At;
  return j;
}

Json ToJson(const Result& r) {
  Json j = Json::object();
  j["repo"] = r.Repo;
  if (!r.Clone.empty()) j["clone"] = r.Clone;
  if (r.Branches.empty()) {
    j["branches"] = nullptr;
  } else {
    Json list = Json::array();
    for (const auto& b : r.Branches) list.push_back(ToJson(b));
    j["branches"] = std::move(list);
  }
  if (!r.History.empty()) j["history"] = findings::ToJson(r.History);
  if (!r.Error.empty()) j["error"] = r.Error;
  if (r.Interrupted) j["interrupted"] = true;
  j["duration_s"] = r.Duration;
  return j;
}

// Works byte by byte: "o//r" gives "o_r", while "a/_b" gives "a__b" because a kept underscore ends
// the run. Different names can give the same result ("a/b" and "a_b"), so the result alone is no
// unique key; clone_path adds a digest for that.
std::string SafeName(std::string_view name) {
  std::string out;
  bool in_run = false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (ok) {
      out += c;
      in_run = false;
    } else if (!in_run) {
      out += '_';
      in_run = true;
    }
  }
  // Only ASCII bytes were kept, so the cut cannot split a multi-byte character.
  if (out.size() > 60) out.resize(60);
  return out;
}

}  // namespace rookhollow::remediate
