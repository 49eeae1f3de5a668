// The link from the protection history to the journal.
#include "base/filepath.h"
#include "base/fs.h"
#include "protect/protect.h"

namespace rookhollow::protect {

namespace timefmt = base::timefmt;
using base::json::Json;

// Turns protection history entries into journal events, either as each one is appended or by
// importing the stored history into a journal that has no files yet. Both paths go through
// eventFor, so live and imported events share one shape. The hook keeps its own journal reference
// and runs with the Protector's mutex held, so nothing it calls may take that mutex again.
void Protector::AttachJournal(journal::JournalPtr j, std::string ctx) {
  if (!j) return;
  std::lock_guard lock(mu_);
  OnRecord = [j = std::move(j), ctx = std::move(ctx)](const Entry& e) {
    j->Write(eventFor(ctx, e));
  };
}

journal::Event eventFor(std::string_view ctx, const Entry& e) {
  journal::Event ev;
  // A time that does not parse leaves TS at its default.
  if (auto t = timefmt::Parse("2006-01-02T15:04:05", e.TS)) ev.TS = timefmt::RFC3339(*t);
  ev.Ctx = std::string(ctx);
  ev.Kind = "action";
  ev.Threat = e.Threat;
  ev.Title = e.Title;
  ev.Path = e.Original;
  ev.PID = e.PID;
  ev.Cmd = e.Cmd;
  ev.Response = e.Reason;
  ev.Action = e.Type;
  ev.OK = e.OK;
  ev.Evidence = e.Evidence;
  // Unset values add no key, so a missing key means empty, zero or false.
  if (!e.Copy.empty()) ev.Data["copy"] = e.Copy;
  if (e.RemovedBytes > 0) ev.Data["removed_bytes"] = e.RemovedBytes;
  if (!e.SHA256.empty()) ev.Data["sha256"] = e.SHA256;
  if (!e.Name.empty()) ev.Data["name"] = e.Name;
  if (!e.Line.empty()) ev.Data["line"] = e.Line;
  if (e.RemovedLines > 0) ev.Data["removed_lines"] = e.RemovedLines;
  if (e.Copies > 0) ev.Data["copies"] = e.Copies;
  if (e.DryRun) ev.Data["dry_run"] = true;
  if (e.Partial) ev.Data["partial"] = true;
  if (e.Undone) ev.Data["undone"] = true;
  return ev;
}

void ImportHistory(const journal::JournalPtr& j, const std::string& data_dir) {
  if (!j || j->Disabled || journal::Exists(data_dir)) return;
  const std::string index = base::filepath::Join({data_dir, "quarantine", "index.jsonl"});
  for (const Entry& e : ReadHistory(index)) {
    if (!e.Type.empty()) j->Write(eventFor("imported", e));
  }
}

}  // namespace rookhollow::protect
