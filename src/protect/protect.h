// The reversible responder: the protection history ("quarantine/index.jsonl"), the quarantine
// tree of copies, the allow decisions ("decisions.json" in the data directory), the response
// policy that acts on CRITICAL findings (kill, quarantine, payload strip, ignore-file line
// removal, confirmed delete, persistence removal), quarantine expiry and the link from the
// history to the journal.
//
// Every action that changes or removes a file, a deletion the user confirmed aside, first copies
// it into the quarantine and then appends one Entry to the history, so that Restore can put the
// copy back. Findings are shared records: the actions write Action, Meta.Cut and
// Meta.MidFileInjection into the objects they are given.
//
// Files are changed only where it is safe: never through a symbolic link, and, when Roots is
// set, only at a path whose resolved location lies under one of the roots; anything else is
// reported in the finding's action text and left alone. Rewrites go to a temp file in the same
// folder, keep the mode and replace the file by rename; removals never follow links.
//
// One Protector may be used by several threads at once (in the guard: the sweep loop, the
// real-time watcher and the dialog worker). Its mutex guards the place counter, the allow
// decisions and the history append together with the OnRecord call, so the lock order is always
// the Protector's, then the journal's.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "findings/finding.h"
#include "iocs/iocs.h"
#include "journal/journal.h"
#include "platform/platform.h"
#include "prompt/prompt.h"
#include "ui/ui.h"

namespace rookhollow::protect {

// Largest file the strip and the line removal read, in bytes.
inline constexpr int64_t kCleanCap = 20ll << 20;
// Longest history line read back, in bytes.
inline constexpr size_t kHistoryLineMax = 1 << 20;
// How long an allow decision holds.
inline constexpr base::timefmt::Duration kDecisionTTL = std::chrono::hours(24 * 30);

// One line of the protection history, and the argument of OnRecord. Every key except "ts" and
// "type" is left out when its value is empty, zero or false; keys follow the field order.
struct Entry {
  std::string TS{};        // "ts": local "2006-01-02T15:04:05", no zone
  std::string Type{};      // "type": quarantine clean delete kill schtask cron restore purge
  std::string Original{};  // "original"
  std::string Copy{};      // "copy"
  std::string Title{};     // "title"
  std::string Threat{};    // "threat"
  std::vector<std::string> Evidence{};  // "evidence"
  int64_t PID = 0;                      // "pid"
  std::string Cmd{};                    // "cmd"
  std::optional<bool> OK{};             // "ok": absent when unset
  int64_t Cut = 0;                      // "cut"
  int64_t RemovedBytes = 0;             // "removed_bytes"
  std::string SHA256{};                 // "sha256"
  std::string Name{};                   // "name"
  std::string Line{};                   // "line"
  int64_t Copies = 0;                   // "copies"
  bool DryRun = false;                  // "dry_run"
  std::string Reason{};                 // "reason"

  bool operator==(const Entry&) const = default;
};

base::json::Json ToJson(const Entry& e);
// Go's decoding rules: keys exact or without regard to case, unknown keys ignored, a value of the
// wrong type fails the decode.
base::Result<Entry> EntryFromJson(const base::json::Json& v);

// One allow decision of "decisions.json".
struct decision {
  std::string Decision{};  // "decision": only "keep" is written
  std::string SHA256{};    // "sha256": the file's digest when decided, "" when it had none
  double TS = 0;           // "ts": seconds since 1970, whole seconds when written
  std::string Title{};     // "title"

  bool operator==(const decision&) const = default;
};

// Called with a finding and the label of the offered action; returns the user's answer.
using Asker = prompt::Asker;
// Called for every entry appended to the history, with the Protector's mutex held.
using RecordHook = std::function<void(const Entry&)>;

class Protector {
 public:
  platform::Info P{};     // OS name, commands with deadlines, process killing
  iocs::IOCsPtr I{};      // read by the payload strip; a long-running owner may replace it
  ui::UI* UI = nullptr;   // action messages; null is silent
  bool DryRun = false;    // same texts and (marked) history entries; nothing changed
  std::string QDir{};     // data directory + "quarantine"
  std::string Index{};    // QDir + "index.jsonl"
  RecordHook OnRecord{};  // set by AttachJournal
  // Folders the actions may change files in: a path whose resolved location lies outside all of
  // them is reported in its action text, not touched. Empty sets no limit by location (the
  // link rules still hold). The scanned roots, or the worktree in the GitHub clean-up.
  std::vector<std::string> Roots{};

  // A bare protector: only what its owner sets. `New` makes a complete one.
  Protector() = default;
  Protector(const Protector&) = delete;
  Protector& operator=(const Protector&) = delete;

  // --- store ---

  // Stamps the entry (time, dry-run mark), appends it to the history in one write and calls
  // OnRecord. An entry that cannot be appended is lost and does not reach OnRecord.
  void record(Entry e);
  // An information line on the console ("[dry-run] " in front in dry-run mode).
  void say(std::string_view message);
  // A fresh quarantine place QDir/<stamp>/<number>/<base>; nothing is created.
  std::string slot(std::string_view base);
  // Copies the file or folder at `path` into a new quarantine place, whose number folder is
  // created exclusively; in dry-run mode only the place is returned. On a copy error the place
  // is returned with the error.
  std::pair<std::string, base::Status> stash(const std::string& path);
  // Records a decision for `path` with the file's current digest. Outside dry-run mode the
  // decisions file is re-read, merged and replaced atomically under an exclusive lock.
  void Remember(const std::string& path, std::string_view title, std::string_view word);
  // True when the user kept this path within the last 30 days and its content is unchanged.
  bool KeptByUser(const findings::Finding& f);
  // Every history entry that decodes, oldest first.
  std::vector<Entry> Entries() const;
  // Puts the newest usable copy of `path` back; records a "restore" entry.
  bool Restore(const std::string& path);
  // Deletes every usable copy of `path`; records one "purge" entry when any went.
  int64_t Purge(const std::string& path);
  // The allow decisions held in memory.
  std::map<std::string, decision> Decisions();

  // --- response ---

  // Acts on each CRITICAL finding with the owner's policy; returns those acted on, in order.
  findings::Findings Respond(const findings::Findings& list, bool autoKill, bool act,
                             const Asker& ask);
  // The label the asker shows on its act button.
  std::string ActionWord(const findings::Finding& f) const;
  // The action taken without the user's word, and the one taken on a "delete" answer.
  bool reversible(findings::Finding& f);
  bool confirmed(findings::Finding& f);
  bool Kill(findings::Finding& f);
  bool Quarantine(findings::Finding& f);
  bool Clean(findings::Finding& f);
  bool cleanLines(findings::Finding& f);
  bool Delete(findings::Finding& f);
  bool RemovePersistence(findings::Finding& f);

  // --- journal link ---

  // Every appended entry is also written to `j` as eventFor(ctx, entry); null does nothing.
  void AttachJournal(journal::JournalPtr j, std::string ctx);

 private:
  friend std::shared_ptr<Protector> New(platform::Info, iocs::IOCsPtr, const std::string&, ui::UI*,
                                        bool);

  // The quarantine place of `slot`, with its number folder created exclusively (an existing
  // number moves on to the next one).
  base::Result<std::string> claim(std::string_view base);
  // Empty when the actions may change the file at `path`; else the reason they may not. With
  // `rewrite`, a symbolic link at the path is refused too.
  std::string refuse(const std::string& path, bool rewrite) const;
  // Replaces the regular file at `path` with `data` through a temp file in the same folder,
  // keeping its mode.
  base::Status rewrite(const std::string& path, std::string_view data) const;
  void persist(const std::string& path, const decision& d);
  bool decide(findings::Finding& f, bool autoKill, bool act, const Asker& ask);

  std::map<std::string, decision> decisions_;
  std::string decPath_;
  std::mutex mu_;
  int64_t seq_ = 0;
};

using ProtectorPtr = std::shared_ptr<Protector>;

// A protector on the data directory: creates "quarantine" (0700, in every mode) and loads the
// allow decisions of "decisions.json", dropping those older than 30 days (in memory only).
ProtectorPtr New(platform::Info p, iocs::IOCsPtr i, const std::string& data_dir, ui::UI* ui,
                 bool dry_run);

// Copies a file or folder tree (links inside a folder are re-created as links; a link given as
// the source is copied as the file it points to). Folders 0700, files 0600.
base::Status copyTree(const std::string& src, const std::string& dst);
// Copies one regular file (following a link) to a new 0600 file, creating its parents.
base::Status copyFile(const std::string& src, const std::string& dst);
// The finding part of a history entry: original, title, threat, evidence and reason.
Entry entryFor(const findings::Finding& f, std::string_view type);

// A persistence category: "persistence_*", "rat_footprint" or "stage4_runtime".
bool isPersistence(std::string_view category);
// A CRITICAL finding with a path that is Cleanable, Quarantine or of a persistence category.
bool NeedsDecision(const findings::Finding& f);

// --- expiry ---

// The total size of every non-folder entry below `path` (links count their own size).
int64_t dirSize(const std::string& path);

struct Expired {
  int64_t Slots = 0;  // stamp folders removed (or that would be, in a dry run)
  int64_t Bytes = 0;  // bytes they held
};
// Removes whole stamp folders of the quarantine, oldest first, while one is older than max_age
// or the quarantine is above max_bytes (0 or less switches a limit off), and records one
// "purge" entry per file that had a copy in a removed folder (journalled with the context
// "housekeeping" when `j` is set). A dry run counts and changes nothing.
Expired ExpireQuarantine(const std::string& data_dir, base::timefmt::Duration max_age,
                         int64_t max_bytes, bool dry_run, const journal::JournalPtr& j,
                         base::timefmt::Time now);

// --- journal link ---

// The journal event of kind "action" made from one history entry.
journal::Event eventFor(std::string_view ctx, const Entry& e);
// Copies the whole history into a journal that is being started: only when `j` is set and
// enabled and the data directory holds no journal file or archive yet.
void ImportHistory(const journal::JournalPtr& j, const std::string& data_dir);

}  // namespace rookhollow::protect
