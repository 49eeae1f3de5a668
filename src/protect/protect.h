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
// reported in the finding's action text and left alone. Every read, copy, rewrite and removal
// goes through a handle on the file's folder, opened from its root one component at a time
// without following links (helpers::Folder), so a parent swapped for a link meanwhile never
// redirects it. Rewrites go to a temp file in the same folder, keep the mode and replace the
// file by rename; removals never follow links.
//
// One Protector may be used by several threads at once (in the guard: the sweep loop, the
// real-time watcher and the dialog worker). Its mutex guards the place counter, the allow
// decisions and the history append together with the OnRecord call, so the lock order is always
// the Protector's, then the journal's.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "findings/finding.h"
#include "helpers/folder.h"
#include "iocs/iocs.h"
#include "journal/journal.h"
#include "platform/platform.h"
#include "prompt/prompt.h"
#include "protect/tree.h"
#include "ui/ui.h"

namespace rookhollow::protect {

// The action text of a delete the `action = delete` setting answered for, nobody asked.
inline constexpr std::string_view kDeletedByPolicy = "deleted (delete policy; nobody was asked)";
// Largest file the strip and the line removal read, in bytes.
inline constexpr int64_t kCleanCap = 20ll << 20;
// Longest history line read back, in bytes.
inline constexpr size_t kHistoryLineMax = 1 << 20;
// The layout of an entry's "ts" (local time, no zone).
inline constexpr std::string_view kHistoryTime = "2006-01-02T15:04:05";
// Longest text field and most evidence lines a history entry is written with, so that a line
// stays far below kHistoryLineMax (paths are never cut).
inline constexpr size_t kHistoryFieldMax = 4096;
inline constexpr size_t kHistoryEvidenceMax = 16;
// How long an allow decision holds.
inline constexpr base::timefmt::Duration kDecisionTTL = std::chrono::hours(24 * 30);
// What an action says, after its failure word and the path, of a file that is no longer the one
// its rule read: nothing is done to it.
inline constexpr std::string_view kChangedSinceScan = "changed since it was scanned; left as it is";
// What an allow says, after its failure word and the path, of a file that no longer holds what
// was scanned (and shown): nothing is allowed.
inline constexpr std::string_view kChangedNotAllowed =
    "changed since it was scanned; nothing was allowed";
// The lock file in the data directory that the responses of all processes take turns on.
inline constexpr std::string_view kRespondLock = "respond.lock";
// How long a response waits for its turn on kRespondLock before it fails. One turn is one action
// (a quarantine copies at most QuarantineMax bytes), so a turn held longer is not a response.
inline constexpr std::chrono::milliseconds kRespondWait{30000};
// The action text of a response that found the lock held for all of RespondWait.
inline constexpr std::string_view kAnotherResponse =
    "another response is running on this data directory (its lock is held); left as it is";
// The action of a finding on content the user allowed, unchanged since.
inline constexpr std::string_view kKeptAction = "kept (user decision, unchanged file)";
// The action of a finding the user answered "allow" for: this exact content is not flagged again.
inline constexpr std::string_view kAllowedAction = "kept by user (allowed)";
// The action of a finding the user answered "keep" for: left as it is and reported again.
inline constexpr std::string_view kLeftByUser = "left in place by user (still reported)";
// Where an allow decision came from ("source" in decisions.json). Decisions written before
// sources were recorded have none; see Protector::KeptByUser.
inline constexpr std::string_view kAllowedByAnswer = "answer";
inline constexpr std::string_view kAllowedByHistory = "history --allow";
inline constexpr std::string_view kAllowedAfterQuarantine = "restore & allow";
// The decision word of an allow (the only one today's readers honour) and of one taken back.
inline constexpr std::string_view kAllowWord = "keep";
inline constexpr std::string_view kRevokedWord = "revoked";

// The title of the entry of what a restore moved out of the way (the user's own content).
inline constexpr std::string_view kAsideTitle = "moved aside by a restore";

// The mark beside a quarantine place ("<stamp>/<number>" + this) while its copy is not yet
// recorded: its copier holds an exclusive lock on it, so a mark nobody holds is one whose copier
// stopped, and expiry removes the place if the history does not name it.
inline constexpr std::string_view kPendingMark = ".pending";
// The mark at `path` locked, when no one else holds it (its copier stopped); none otherwise.
std::optional<base::fs::Fd> hold_stopped_mark(const std::string& path);
// A mark of a place whose copier stopped, held.
struct StoppedMark {
  std::string stamp{};  // the stamp folder
  std::string place{};  // the place it marks ("<stamp>/<number>")
  base::fs::Fd held{};
};
// The marks no one else holds in the stamp folders `stamps`, each held now.
std::vector<StoppedMark> stopped_marks(const std::vector<std::string>& stamps);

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
  std::string Root{};                   // "root": the allowed folder the original lay under
  int64_t Mode = 0;                     // "mode": the original's permission bits; 0 unknown
  bool Partial = false;                 // "partial": removal stopped part-way; copy whole
  int64_t Uid = 0;                      // "uid": the original's owner
  int64_t Gid = 0;                      // "gid": the original's group
  int64_t DirMode = 0;                  // "dir_mode": permission bits of its folder; 0 unknown
  std::string RootReal{};               // "root_real": where Root led when the action ran
  int64_t RemovedLines = 0;             // "removed_lines": lines a line removal took out; "line"
                                        // names each removed text once
  // "undone": the change recorded before under the same copy was not made (with "ok": false
  // when it failed; without "ok" when there was nothing left to change).
  bool Undone = false;
  int64_t MTimeNS = 0;  // "mtime_ns": the original's modification time, ns since 1970; 0 unknown
  // "run": the response run that recorded it; what stood at a path before a run that acted on
  // it more than once is the copy of the run's first entry for it.
  std::string Run{};
  // "expired_copy": the copy a purge of the quarantine's limit removed (it names no copy left).
  std::string ExpiredCopy{};
  // "not_copied": the sockets and devices inside a copied folder, each "<path below it> (<kind>,
  // mode <octal>)": they hold no data, so the copy does not hold them and a restore does not
  // make them again.
  std::vector<std::string> NotCopied{};

  bool operator==(const Entry&) const = default;
};

// The JSON line of an entry. "original", "copy" and "root" hold text; when one is not valid
// UTF-8 its exact bytes are kept as well, base64, under "original_raw", "copy_raw",
// "root_raw" or "expired_copy_raw", which the reader prefers.

base::json::Json ToJson(const Entry& e);
// Keys match exactly or without regard to case, unknown keys are ignored, and a value of the
// wrong type fails the decode.
base::Result<Entry> EntryFromJson(const base::json::Json& v);

// A history line longer than kHistoryLineMax, passed over by the reader.
struct SkippedLine {
  int64_t Line = 0;   // its number, from 1
  int64_t Bytes = 0;  // its length without the line feed
};
// Every entry of the history file `index` that decodes, oldest first. A line over
// kHistoryLineMax is passed over (and listed in `skipped` when given); the lines after it are
// read all the same.
std::vector<Entry> ReadHistory(const std::string& index,
                               std::vector<SkippedLine>* skipped = nullptr);

// What a quarantine is about to do, written into the mark of its place before it takes the
// file or folder out of the way: the name of the private folder beside the original that it
// takes it into, and the entry it will record. A run stopped before the entry was recorded
// leaves the mark, from which a later run settles what was taken (Protector::SettleStopped).
struct Intent {
  std::string capture;  // the private folder, a name in the original's folder
  Entry entry;
};
// The intent a mark open at `fd` holds; none for a mark without one (any other copy's).
std::optional<Intent> read_intent(int fd);
// The places the copies of `entries` are in.
std::set<std::string> recorded_places(const std::vector<Entry>& entries);

// One allow decision of "decisions.json".
struct decision {
  std::string Decision{};  // "decision": kAllowWord ("keep"), or kRevokedWord once taken back
  std::string SHA256{};    // "sha256": the file's digest when decided, "" when it had none
  double TS = 0;           // "ts": seconds since 1970, whole seconds when written
  std::string Title{};     // "title"
  std::string Source{};    // "source": where the allow came from; empty in older files

  bool operator==(const decision&) const = default;
};

// Called with a finding and the label of the offered action; returns the user's answer.
using Asker = prompt::Asker;
// Called for every entry appended to the history, with the Protector's mutex held.
using RecordHook = std::function<void(const Entry&)>;

// What Restore did. `status` is its error when nothing was put back: of kind kNotFound when
// there was no usable copy (`removed` says whether the path's copies were removed from the
// quarantine), else why the copy `copy` could not be put back.
struct [[nodiscard]] Restored {
  base::Status status{};
  std::string copy{};   // the copy put back (or that could not be)
  std::string aside{};  // where what stood at the path was moved first, when it differed
  std::string kept{};   // what stood there and changed while it was moved aside, left here
  int64_t dropped = 0;  // the recorded mode when its set-id or sticky bits were left off
  // Every path whose content was moved aside into the quarantine, with its copy: what stood at
  // the path, and what arrived in the way while the copy was put back.
  std::vector<std::pair<std::string, std::string>> asides{};
  // What stopped responses had left beside paths (a capture, or the user's file a stopped
  // restore took out of the way) that the restore, settling them first, kept in the quarantine:
  // each path with its copy, which `history --restore <copy>` puts back.
  std::vector<std::pair<std::string, std::string>> settled_asides{};
  // The sockets and devices the copy noted but does not hold (Entry::NotCopied): not made again.
  std::vector<std::string> not_made{};
  // Nothing was recorded for the path, but a quarantine of it that stopped before it recorded
  // its copy had taken it aside, and it is back at its path now (SettleStopped).
  bool settled = false;
  // Nothing was restored (only_as_left): the path holds something the response did not leave.
  bool changed = false;
  bool removed = false;  // no copy was found, and the path's copies were removed from quarantine
  explicit operator bool() const { return status.has_value(); }
};

// What SettleStopped did about one quarantine that stopped before it recorded its copy.
struct Stopped {
  std::string original{};
  bool back = false;   // what it had taken is back at the original path
  std::string copy{};  // the name was taken since: what it had taken is kept as this copy
  std::string left{};  // why it could not be settled now (a later run tries again)
};

// What Purge did: the number of copies deleted, and the first removal that failed (the copies
// it names were not counted).
struct [[nodiscard]] Purged {
  int64_t count = 0;
  base::Status status{};
};

class Protector {
 public:
  platform::Info P{};     // OS name, commands with deadlines, process killing
  iocs::IOCsPtr I{};      // read by the payload strip; a long-running owner may replace it
  ui::UI* UI = nullptr;   // action messages; null is silent
  bool DryRun = false;    // same texts and (marked) history entries; nothing changed
  std::string QDir{};     // data directory + "quarantine"
  std::string Index{};    // QDir + "index.jsonl"
  RecordHook OnRecord{};  // set by AttachJournal
  // Folders the actions may change project files in: a project finding is acted on only below
  // the one of them that holds its path (the deepest), through that root held open (`Held`, or
  // held when first needed), never through a link that leads out of it. The scanned roots, or
  // the worktree in the GitHub clean-up.
  std::vector<std::string> Roots{};
  // Where the host checks look: a finding that lies below none of Roots but below one of these
  // is acted on only within its own folder (the location the host check named), held when it
  // is acted on. Roots and HostRoots both empty set no limit by location (the link rules still
  // hold); a path below none of them is reported in its action text, not touched.
  std::vector<std::string> HostRoots{};
  // Roots held when the scan started, so a root swapped for a link since is refused rather
  // than followed. Roots not held here are held when first acted under.
  helpers::Roots Held{};
  // Test seam: called with the name of every file-system step of an action ("check", "open",
  // "open <name>", "read", "copy", "record", "write", "remove", "stash"), so a test can change
  // the tree between two steps. Empty in real use.
  helpers::StepHook OnStep{};
  // The largest copy the quarantine takes, in bytes (the quarantine's size limit); 0 or less
  // sets none. A copy that would not fit this or the free space of the data directory is
  // refused before it starts.
  int64_t QuarantineMax = 500ll << 20;
  // How long a response waits for its turn (kRespondLock) before it fails.
  std::chrono::milliseconds RespondWait = kRespondWait;

  // A bare protector: only what its owner sets. `New` makes a complete one.
  Protector() = default;
  Protector(const Protector&) = delete;
  Protector& operator=(const Protector&) = delete;

  // --- store ---

  // Stamps the entry (time, dry-run mark), appends it to the history in one write and calls
  // OnRecord. An entry that cannot be appended is lost, does not reach OnRecord and gives false.
  bool record(Entry e);
  // An information line on the console: what was done, or in dry-run mode what would be.
  void say(std::string_view done, std::string_view would);
  // A fresh quarantine place QDir/<stamp>/<number>/<base>; nothing is created. A dry-run
  // protector names "dry-run-<number>" folders, which no real copy ever uses.
  std::string slot(std::string_view base);
  // Copies the file or folder at `path` (opened below Roots) into a new quarantine place, whose
  // number folder is created exclusively; in dry-run mode only the place is returned. On a copy
  // error the place is returned with the error.
  std::pair<std::string, base::Status> stash(const std::string& path);
  // Records a decision for `path` with the file's current digest. Outside dry-run mode the
  // decisions file is re-read, merged and replaced atomically under an exclusive lock; when
  // that fails the decision holds in memory only and the error is returned.
  base::Status Remember(const std::string& path, std::string_view title, std::string_view word,
                        std::string_view source = "allow");
  // Allows exactly the content the finding's rule read (the digest it carries from its read),
  // only while the file still holds it: false, with nothing recorded, when the file changed
  // since it was scanned. A finding that carries nothing read allows the file's current
  // content. An error is Remember's: the decision holds in memory only.
  base::Result<bool> AllowScanned(const findings::Finding& f, std::string_view title,
                                  std::string_view source);
  // Allows the content of digest `digest` at `path`, only while the file holds exactly that
  // (false otherwise, nothing recorded).
  base::Result<bool> AllowContent(const std::string& path, std::string_view title,
                                  std::string_view source, const std::string& digest);
  // Takes back the allow decision for `path` (it is stored as revoked, so that every process
  // that holds it in memory lets go of it too); false when there was none in force.
  base::Result<bool> Forget(const std::string& path);
  // True when the user allowed this path within the last 30 days and its content is unchanged.
  // A decision from before sources were recorded holds only when it was an explicit allow:
  // titled "allowed by user" (history --allow), or taken right after a restore of the path
  // (the guard's "Restore & allow"). The others were the question's default answer, which
  // never meant to allow: they no longer silence a finding.
  bool KeptByUser(const findings::Finding& f);
  // The allow decisions in force (those KeptByUser would honour for unchanged content), by path.
  std::map<std::string, decision> Allowed();
  // Reports what the user allowed as allowed: every finding on a path KeptByUser holds for
  // becomes INFO with the kept action. The paths so marked, in order of first finding.
  std::vector<std::string> MarkAllowed(const findings::Findings& list);
  // Every history entry that decodes, oldest first (ReadHistory of Index). The first time a
  // reading passes over an over-long line, it is reported on the console's error stream.
  std::vector<Entry> Entries() const;
  // Settles every quarantine that stopped after it took a file or folder aside and before it
  // recorded its copy (its mark holds an intent and no one holds the mark): what it took goes
  // back to its path when nothing took the name since, else it is kept in the quarantine as a
  // recorded copy of its path, so a restore of that path finds it. The place of the copy that
  // was not finished goes. Nothing in a dry run.
  std::vector<Stopped> SettleStopped();
  // Puts the newest usable copy of `path` back, below the root recorded with it (an older
  // entry: below the one of Roots that holds it, else "/"), through folders opened without
  // following any link; records a "restore" entry and restores
  // the recorded permission bits. Whatever stands at the path and holds anything the copy does
  // not (byte for byte) is first quarantined as an entry of its own. A folder copy is merged in,
  // so a folder whose removal stopped part-way gets back what was removed.
  // Settles the stopped quarantines first: one of `path` that is back at its path is restored.
  // With `only_as_left`, nothing is restored while the path holds anything but what the
  // response left there (nothing, what the copy holds, or what a strip kept): `changed` says so.
  // What arrives while the copy is put back is moved aside all the same (`asides`).
  Restored Restore(const std::string& path, bool only_as_left = false);
  // Deletes every usable copy of `path`; records one "purge" entry when any went.
  Purged Purge(const std::string& path);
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
  // The action the question offers (its label): strip, persistence removal or quarantine.
  bool offered(findings::Finding& f);
  // What a finding's file was when it was flagged (or asked about): its identity and, for a
  // regular file, its digest.
  struct Flagged {
    std::optional<tree::Identity> id;
    std::string digest;
    bool scanned = false;  // it is what the finding's rule read (else a look taken since)
    bool changed = false;  // the file changed while it was scanned: nothing may match it
  };
  Flagged flagged(const findings::Finding& f);
  // `flag`: the file as it was asked about (none: as it is when the delete starts); `asked`:
  // someone answered (else the policy answered for the user).
  bool confirmed(findings::Finding& f, const Flagged* flag = nullptr, bool asked = true);
  bool Kill(findings::Finding& f);
  bool Quarantine(findings::Finding& f);
  bool Clean(findings::Finding& f);
  bool cleanLines(findings::Finding& f);
  // Removes the file only while it is exactly the one flagged: it is captured first, checked
  // (device, inode, type, size, times, digest) and put back when it is not.
  bool Delete(findings::Finding& f, const Flagged* flag = nullptr, bool asked = true);
  bool RemovePersistence(findings::Finding& f);

  // Resolves a private folder a stopped response of any run may have left as the entry `name`
  // of the folder open at `dirfd` (`dir` is its path), against the recorded copies of that
  // folder's files (tree::resolve_leftover). A dry run changes nothing: the folder is not taken
  // for ours. For Repo::Leftovers.
  helpers::Leftover ResolveLeftover(int dirfd, const std::string& dir, const std::string& name);

  // --- journal link ---

  // Every appended entry is also written to `j` as eventFor(ctx, entry); null does nothing.
  void AttachJournal(journal::JournalPtr j, std::string ctx);

 private:
  friend std::shared_ptr<Protector> New(platform::Info, iocs::IOCsPtr, const std::string&, ui::UI*,
                                        bool);
  friend std::shared_ptr<Protector> DecisionsOf(const std::string&);

  // Reads the decisions file again when it is no longer the one last read (another process
  // decided since), merging what it holds into the decisions in memory. Under mu_.
  void refresh_decisions();

  // The quarantine place of `slot`, with its number folder created exclusively (an existing
  // number moves on to the next one).
  base::Result<std::string> claim(std::string_view base);
  // The next copy number (the sequence plus the clock, so processes rarely meet) and its time.
  std::pair<base::timefmt::Time, int64_t> number();
  struct Stash {
    std::string copy;
    int64_t mode = 0;  // permission bits of what was copied
    int64_t uid = 0, gid = 0;
    int64_t mtime_ns = 0;  // modification time of what was copied (a regular file); 0 unknown
    std::vector<std::string> not_copied;  // sockets and devices noted, not copied
    base::Status status;
    bool refused = false;  // too large for the quarantine or the free space
    bool claimed = false;  // the place was made for this copy (it is this protector's to drop)
    std::shared_ptr<base::fs::Fd> pending;  // the locked mark of the place until it is recorded
  };
  // Copies the entry `name` of an open folder into a new quarantine place (links as links,
  // folders whole, with the permission bits of a folder's contents beside the copy).
  Stash stash_at(const helpers::Folder& dir, const std::string& name, bool dry_run);
  // Copies the entry `entry` of the folder open at `dirfd` into a new place named `base`, synced
  // with its folders; what was copied goes into `ids`.
  Stash stash_from(int dirfd, const std::string& entry, const std::string& base,
                   const std::string& shown, tree::Identities* ids);
  // The two halves of stash_from: a place claimed for a copy of the entry as large as it is now
  // (false, with `out` holding why, when there is none), then the copy into that place (the
  // place is dropped when it fails).
  bool place_for(int dirfd, const std::string& entry, const std::string& base,
                 const std::string& shown, Stash& out);
  void fill(Stash& out, int dirfd, const std::string& entry, const std::string& shown,
            tree::Identities* ids);
  // Writes the intent of a quarantine into the mark of its place `s`, synced.
  base::Status note_intent(const Stash& s, const std::string& capture, const Entry& e);
  // Settles what the stopped quarantine `in` took aside (see SettleStopped).
  Stopped settle(const Intent& in);
  // Resolves a private folder (ResolveLeftover), moving what must stay aside with `aside`.
  helpers::Leftover resolve_here(int dirfd, const std::string& dir, const std::string& name,
                                 const tree::MoveAside& aside);
  // A new place named `base` holding `data`, synced (only the place in a dry run).
  Stash stash_bytes(const std::string& base, std::string_view data, int64_t mode,
                    const std::string& shown);
  // Removes the place claimed for a copy that failed or could not be recorded, so that no
  // unrecorded copy stays in the quarantine.
  void drop(const Stash& s);
  // Claims a place for a copy of `bytes` into `out`; false with `out` holding the refusal.
  bool place(const std::string& base, int64_t bytes, const std::string& shown, Stash& out);
  // An error when a copy of `bytes` would not fit the quarantine limit or the free space.
  base::Status fits(int64_t bytes, const std::string& shown) const;
  // record without the dry-run mark of this protector.
  bool append(Entry e);
  // Appends the entries in one write (all of them or none reach OnRecord).
  bool append_all(std::vector<Entry> entries);
  bool stripped_form(const Entry& e, int dirfd, const std::string& name) const;
  // Copies the entry `name` of an open folder into the quarantine, records it as moved aside
  // from `original` and removes what is still exactly what was copied; true when all of it went.
  // The copy it was kept as goes into `kept` when given.
  bool keep_aside(int dirfd, const std::string& name, const std::string& shown,
                  const std::string& original, std::string* kept = nullptr);
  // ResolveLeftover, adding to `kept` each path whose content it kept in the quarantine (what a
  // stopped quarantine had taken, or what was left beside a name taken since), with its copy.
  helpers::Leftover resolve_noting(int dirfd, const std::string& dir, const std::string& name,
                                   std::vector<std::pair<std::string, std::string>>* kept);
  // The history entry of what a restore (or the settling of a stopped one) moved aside.
  Entry aside_entry(const std::string& original, const Stash& copy, std::string reason) const;
  // Names the copy `copy` in `e`, with what it recorded of the original (mode, owner, time,
  // what it did not copy).
  static void name_copy(Entry& e, const Stash& copy);
  // The checks every file action makes first: something is at the finding's path, the path
  // may be changed there (`rewrite`: not a link), and its folder opens below the roots; `name`
  // gets the file's name. A refusal sets the action text (`failed` + ": " + why); nothing at
  // the path leaves it unchanged.
  std::optional<helpers::Folder> open_for(findings::Finding& f, std::string_view failed,
                                          bool rewrite, std::string& name);
  // open_for a strip, and the file's content read through the folder (none, with the action
  // text unchanged, when it is not a regular file of at most kCleanCap bytes), with what the
  // file was when read.
  struct Rewritable {
    helpers::Folder dir;
    std::string name;
    std::string content;
    tree::Identity id{};
    int64_t mode = 0;
    int64_t uid = 0, gid = 0;
    tree::Xattrs xattrs{};
    findings::ReadIdentity read{};  // `id` in the form a finding carries
  };
  std::optional<Rewritable> open_to_rewrite(findings::Finding& f);
  // What the file at a finding's path must still be for a response to act on it, given what
  // stands there now: what its rule read, or what a rewrite of this protector made of exactly
  // that. None when the finding carries nothing read.
  std::optional<findings::ReadIdentity> expected(const findings::Finding& f,
                                                 const findings::ReadIdentity& now);
  // False, with the action text `failed` + ": <path> changed since it was scanned; left as it
  // is", unless `now` (with the digest of its bytes, when known) is what `expected` says.
  bool as_scanned(findings::Finding& f, std::string_view failed, const findings::ReadIdentity& now,
                  const std::string* digest);
  // The lock that makes the responses of every process on this data directory take turns, held
  // while the descriptor lives: waited for at most RespondWait. None in a dry run or without a
  // data directory. An error when it is held longer (kAnotherResponse), or when what stands at
  // its path is not a regular file of its own (a link, FIFO or folder is never followed).
  base::Result<std::optional<base::fs::Fd>> hold_responses() const;
  // hold_responses for the action on `f`: false, with its failure text, when there is no turn.
  bool take_turn(findings::Finding& f, std::optional<base::fs::Fd>& turn) const;
  // Copies the content read into the quarantine, records `entry` of the copy, then replaces the
  // file with `data` (not in a dry run); a failure sets the strip's failure text.
  std::optional<Stash> replace_keeping(findings::Finding& f, const Rewritable& file,
                                       std::string_view data,
                                       const std::function<Entry(const Stash&)>& entry);
  // entryFor with the copy, its root and its permission bits.
  Entry entry_with(const findings::Finding& f, std::string_view type, const helpers::Folder& dir,
                   const Stash& copy) const;
  // The folder options of the actions, with OnStep.
  helpers::FolderOptions where() const;
  void step(std::string_view name) const;
  Restored restore_from(const Entry& e, bool only_as_left = false);
  // Opens the folder the entry's original lies in, below the root recorded with it (which must
  // still lead where it led), never through a link; `create` makes missing folders.
  base::Result<helpers::Folder> open_original(const Entry& e, bool create, std::string& name);
  // The root a finding at `path` is acted on under, and whether links inside it that stay
  // inside it may be followed; an error saying why it may not be changed at all. With no roots
  // at all, no root (no limit by location).
  struct Under {
    helpers::Roots roots;
    bool follow_inside = true;
  };
  base::Result<Under> root_for(const std::string& path);
  // Empty when the actions may change the file at `path`; else the reason they may not. With
  // `rewrite`, a symbolic link at the path is refused too.
  std::string refuse(const std::string& path, bool rewrite);
  // Replaces the regular file `name` of an open folder with `data`, keeping its mode and owner,
  // only while it is still the file `was` read: the new content is exchanged in, and what it
  // displaced is checked and put back when it is not that file.
  base::Status rewrite(const helpers::Folder& dir, const std::string& name, const Rewritable& was,
                       std::string_view data);
  base::Status persist(const std::string& path, const decision& d);
  base::Status remember_digest(const std::string& path, std::string_view title,
                               std::string_view word, std::string_view source, std::string digest);
  // What one response run learnt per path: the answer given (one question per file) and the
  // action text of the first finding acted on.
  struct Run {
    std::map<std::string, std::string> answers;
    std::map<std::string, std::string> acted;
  };
  bool decide(findings::Finding& f, bool autoKill, bool act, const Asker& ask, Run& run);
  // Whether a decision without a source was an explicit allow (see KeptByUser). Under mu_.
  bool legacy_allow(const std::string& path, const decision& d);
  std::map<std::string, std::pair<double, bool>> legacy_;
  // A warning on the console when the quarantine now takes more than QuarantineMax.
  void warn_over_limit();
  // After the copies `made` went into the quarantine: older copies of the same files that hold
  // exactly the same bytes go, then, while the quarantine takes more than QuarantineMax, the
  // oldest copies, never those of `made`; each is recorded as purged. Taken in turn with the
  // other responses.
  void keep_within_limit(const std::vector<std::string>& made);

  // What the strips of this protector left, by path: a later finding on a file that still
  // holds exactly that is reported as handled by the strip.
  struct Strip {
    size_t hash = 0;
    size_t size = 0;
    std::string action;
  };
  std::map<std::string, Strip> stripped_;
  // What the rewrites of this protector left, by path: the file they made, and the digests of
  // the contents it was made from (a finding scanned before still holds for it). Under mu_.
  struct Left {
    std::set<std::string> from;
    findings::ReadIdentity to;
  };
  std::map<std::string, Left> left_;
  std::map<std::string, helpers::RootPtr> held_;  // roots held when first acted under
  std::map<std::string, decision> decisions_;
  std::string dec_path_;
  // The decisions file as last read: device, inode, size and modification time.
  std::optional<std::array<int64_t, 4>> dec_stamp_;
  mutable std::atomic<bool> skip_reported_{false};
  std::atomic<int64_t> placed_{0};  // quarantine places claimed
  std::mutex mu_;
  int64_t seq_ = 0;
};

using ProtectorPtr = std::shared_ptr<Protector>;

// The response run the calling thread is in (Respond), "" outside one.
const std::string& current_run();
// While set, the copies named by the entries the calling thread records are added here.
std::vector<std::string>*& recorded_copies();

// A protector on the data directory: creates "quarantine" (0700, in every mode) and loads the
// allow decisions of "decisions.json", dropping those older than 30 days (in memory only).
ProtectorPtr New(platform::Info p, iocs::IOCsPtr i, const std::string& data_dir, ui::UI* ui,
                 bool dry_run);
// A bare protector that answers KeptByUser from the decisions of `data_dir`; nothing is created.
ProtectorPtr DecisionsOf(const std::string& data_dir);

// Copies a file or folder tree (links inside a folder are re-created as links; a link given as
// the source is copied as the file it points to). Folders 0700, files 0600.
base::Status copyTree(const std::string& src, const std::string& dst);
// Copies one regular file (following a link) to a new 0600 file, creating its parents.
base::Status copyFile(const std::string& src, const std::string& dst);
// The finding part of a history entry: original, title, threat, evidence and reason.
Entry entryFor(const findings::Finding& f, std::string_view type);
// What a payload strip keeps of `content` when the payload starts at `cut`: the part before it
// with trailing blanks and tabs trimmed, ending in a line feed.
std::string kept_part(std::string_view content, int64_t cut);
// What a line removal keeps of `content`: every line (with its own line feed) but those whose
// text, white space trimmed and one leading "/" taken off, is one of `texts`. Each text removed
// goes once into `removed`, in file order, and the number of lines removed into `lines`.
std::string kept_lines(std::string_view content, const std::set<std::string, std::less<>>& texts,
                       std::vector<std::string>* removed = nullptr, int64_t* lines = nullptr);

// A persistence category: "persistence_*", "rat_footprint" or "stage4_runtime".
bool isPersistence(std::string_view category);
// A CRITICAL finding with a path that is Cleanable, Quarantine or of a persistence category.
bool NeedsDecision(const findings::Finding& f);

// --- expiry ---

// The disk space the tree at `path` takes, as du counts it (fs::DiskUsage): the quarantine limit
// is a limit on disk use, which many small copies exceed long before their bytes do.
int64_t dirSize(const std::string& path);

// The disk space the stamp folders of the quarantine folder `qdir` take (what its size limit
// counts; the history is not part of it).
int64_t quarantine_use(const std::string& qdir);

struct Expired {
  int64_t Slots = 0;   // stamp folders removed whole (or that would be, in a dry run)
  int64_t Bytes = 0;   // bytes they held
  int64_t Copies = 0;  // copies removed, one per number folder
};
// Removes the quarantine's copies oldest first: whole stamp folders older than max_age, then,
// while the quarantine is above max_bytes, single copies in the order they were taken, until
// it is within the limit (0 or less switches a limit off). Records one "purge" entry per file
// that had a copy in a removed folder (journalled with the context "housekeeping" when `j` is
// set). Then, with an age limit, the history is compacted (CompactHistory). A dry run counts
// and changes nothing.
Expired ExpireQuarantine(const std::string& data_dir, base::timefmt::Duration max_age,
                         int64_t max_bytes, bool dry_run, const journal::JournalPtr& j,
                         base::timefmt::Time now);

// ExpireQuarantine of the quarantine of `pr`, recording its purges through `pr`: the copies
// whose number folders `spare` names never go, and with `name_copies` each purge of one copy
// names it ("expired_copy").
Expired expire_in(Protector& pr, base::timefmt::Duration max_age, int64_t max_bytes, bool dry_run,
                  base::timefmt::Time now, const std::set<std::string>& spare, bool name_copies);

// Removes the quarantine place `place` (a number folder) and records one purge of it titled
// `reason`, naming the copy; false when it could not be removed (it stays).
bool expire_copy(Protector& pr, const std::string& place, const std::string& reason);

// Whether `copy` names a place inside the quarantine folder `qdir`: below one of its stamp
// folders and number folders, each a real folder (never a link), with nothing leading out.
bool in_quarantine(const std::string& qdir, const std::string& copy);

// Drops from the history at `index` the entries older than max_age of every file none of whose
// copies is left in the quarantine folder `qdir` (dry-run entries, and those of purged or
// restored copies); every other line stays as it was written, in order. Done under the
// history's lock and by one rename; nothing is read in full while the oldest entry is within
// the age. Returns the number of entries dropped.
int64_t CompactHistory(const std::string& qdir, const std::string& index,
                       base::timefmt::Duration max_age, base::timefmt::Time now);

// --- journal link ---

// The journal event of kind "action" made from one history entry.
journal::Event eventFor(std::string_view ctx, const Entry& e);
// Copies the whole history into a journal that is being started: only when `j` is set and
// enabled and the data directory holds no journal file or archive yet.
void ImportHistory(const journal::JournalPtr& j, const std::string& data_dir);

}  // namespace rookhollow::protect
