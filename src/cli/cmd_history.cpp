// history and restore: the journal views, the protection history, and undoing a response.
#include <fmt/format.h>
#ifndef _WIN32
#include <sys/statvfs.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/filepath.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "cli/commands.h"
#include "cli/common.h"
#include "cli/flags.h"
#include "cli/history_view.h"
#include "findings/finding.h"
#include "guard/guard.h"
#include "helpers/helpers.h"
#include "journal/journal.h"
#include "protect/protect.h"
#include "report/report.h"
#include "ui/ui.h"

namespace rookhollow::cli {
namespace {

namespace json = base::json;

// The value with every invalid UTF-8 byte in its texts written as "\\xNN", as the history view
// shows it and --restore takes it back, where JSON would carry U+FFFD.
json::Json shown_bytes(json::Json v) {
  if (v.is_string()) return base::EscapeInvalidUTF8(v.get_ref<const std::string&>());
  if (v.is_array() || v.is_object()) {
    for (auto& item : v) item = shown_bytes(std::move(item));
  }
  return v;
}

template <class T, class F>
void print_json(const std::vector<T>& list, F to_json) {
  json::Json arr = json::Json::array();
  for (const auto& item : list) arr.push_back(shown_bytes(to_json(item)));
  Out(json::MarshalIndent(arr) + "\n");
}

// The journal's event kinds, as `--kind` names them.
constexpr std::string_view kKinds[] = {"finding", "action", "decision", "sweep",
                                       "guard",   "update", "error",    "feedback"};

bool known_severity(std::string_view name) {
  using findings::Severity;
  for (Severity s : {Severity::kInfo, Severity::kWarning, Severity::kHigh, Severity::kCritical}) {
    if (base::strings::EqualFold(name, findings::String(s))) return true;
  }
  return false;
}

// The path as the history records it: the text given, or, when no entry names that but one
// names what it stands for as shown (a name that is not UTF-8, "\\xff"), the recorded bytes.
std::string recorded_path(const protect::Protector& p, const std::string& given) {
  const std::string raw = base::UnescapeControls(given);
  if (raw == given) return given;
  bool exact = false, shown = false;
  for (const auto& e : p.Entries()) {
    exact = exact || e.Original == given;
    shown = shown || e.Original == raw;
  }
  return !exact && shown ? raw : given;
}

// The file a quarantined copy named by its own path was taken from; any other path as given.
std::string original_of(const protect::Protector& p, const std::string& given) {
  for (const auto& e : p.Entries()) {
    if (e.Copy == given && e.Type != "restore" && !e.Original.empty()) return e.Original;
  }
  return given;
}

// Says why a restore did not happen; true when it did. `removed_note`: say so when the copies
// were removed from the quarantine.
bool restored(ui::UI& u, const std::string& path, const protect::Restored& r,
              bool removed_note = false) {
  if (base::FailedWith(r.status, base::ErrorKind::kNotFound)) {
    u.Err(removed_note && r.removed
              ? "The quarantined copies of " + path +
                    " were removed from the quarantine; there is nothing to restore"
              : "No quarantine entry for " + path);
    return false;
  }
  if (!r) {
    u.Err("Not restored: " + r.status.error().message + " (the copy stays in " + r.copy + ")");
    return false;
  }
  return true;
}

// Says where what stood at the path went before the restore, and how to get it back.
void moved_aside(ui::UI& u, const std::string&, const protect::Restored& r) {
  for (const auto& [at, copy] : r.asides) {
    u.Info("What was at " + at + " differed from the quarantined copy and was moved aside to " +
           copy + "; get it back with: rookhollow restore " + at);
  }
  for (const auto& [at, copy] : r.settled_asides) {
    u.Info("What a stopped response had left beside " + at + " was kept in the quarantine as " +
           copy + "; get it back with: rookhollow history --restore " + copy);
  }
}

// What the restore left off on purpose, and what it could not tidy away.
void restore_notes(ui::UI& u, const std::string& path, const protect::Restored& r) {
  if (r.dropped != 0) {
    u.Warn(
        fmt::format("{} was restored without its set-user-ID, set-group-ID and sticky bits (it had "
                    "mode {:04o}); "
                    "set them again by hand only if you trust it",
                    path, r.dropped));
  }
  if (!r.kept.empty()) {
    u.Warn("What stood at " + path + " changed while it was moved aside; it is kept at " + r.kept);
  }
  if (!r.not_made.empty()) {
    u.Info(path + " held sockets or devices, which hold no data and were not made again: " +
           base::strings::Join(r.not_made, ", "));
  }
}

// Whether the data directory (and so its quarantine) can be written: a read-only mount or
// missing rights say no.
bool writable(const std::string& dir) {
#ifdef _WIN32
  (void)dir;
  return true;
#else
  struct statvfs vfs {};
  if (::statvfs(dir.c_str(), &vfs) == 0 && (vfs.f_flag & ST_RDONLY)) return false;
  return ::access(dir.c_str(), W_OK) == 0;
#endif
}

// Says which other copies of `path` the quarantine holds, each reachable by its own path.
void other_copies(ui::UI& u, const protect::Protector& p, const std::string& path,
                  const protect::Restored& r) {
  std::vector<std::string> others;
  for (const auto& e : p.Entries()) {
    if (e.Original != path || e.Copy.empty() || e.DryRun || e.Type == "restore") continue;
    // What restores moved aside is named by their own lines.
    if (e.Title == protect::kAsideTitle) continue;
    if (e.Copy == r.copy || !base::fs::Exists(e.Copy)) continue;
    if (std::find(others.begin(), others.end(), e.Copy) == others.end()) others.push_back(e.Copy);
  }
  for (const auto& copy : others) {
    u.Info("Another copy of " + path + " is kept at " + copy +
           "; put that one back with: rookhollow history --restore " + copy);
  }
}

// A "feedback" event of the command line about one path.
void write_feedback(journal::Journal& j, std::string title, const std::string& path,
                    const std::string& note) {
  journal::Event e;
  e.Ctx = "cli";
  e.Kind = "feedback";
  e.Title = std::move(title);
  e.Path = path;
  e.Note = note;
  j.Write(std::move(e));
}

// A decision time as the views show it: "2026-10-15 09:30".
std::string decided_at(double ts) {
  auto t = base::timefmt::FromUnixSeconds(ts);
  return t ? base::timefmt::Format(*t, "2006-01-02 15:04") : std::string("?");
}

// The allow decisions in force, one row each, with whether the file still holds what was allowed.
std::string format_allowed(const std::map<std::string, protect::decision>& allowed) {
  std::string out =
      "  ALLOWED (not flagged while unchanged; take one back: rookhollow history --disallow "
      "<path>)\n";
  out += fmt::format("  {:<16} {:<16} {:<10} {}\n", "allowed", "until", "content", "path");
  for (const auto& [path, d] : allowed) {
    const bool same = helpers::SHA256Whole(path) == d.SHA256;
    out += fmt::format("  {:<16} {:<16} {:<10} {}\n", decided_at(d.TS),
                       decided_at(d.TS + 30 * 86400.0), same ? "unchanged" : "changed",
                       base::EscapeControls(path));
    if (!d.Title.empty()) out += "      finding: " + base::EscapeControls(d.Title) + "\n";
  }
  return out;
}

// Whether the quarantine holds a copy of `path` that a restore can put back.
bool has_copy(const protect::Protector& p, const std::string& path) {
  for (const auto& e : p.Entries()) {
    if ((e.Original == path || e.Copy == path) && !e.Copy.empty() && !e.DryRun &&
        e.Type != "restore" && e.Type != "purge" && e.Title != protect::kAsideTitle &&
        base::fs::Exists(e.Copy)) {
      return true;
    }
  }
  return false;
}

// Allows the file the latest scan flagged, left where it is, for the content that scan read.
int allow_flagged(ui::UI& u, protect::Protector& p, journal::Journal& j, const Ctx& c,
                  const std::string& path, const std::string& note) {
  const findings::FindingPtr f = FlaggedInLatest(c.DataDir, path);
  const std::string shown = base::EscapeControls(path);
  if (!f) {
    u.Err("No quarantine entry for " + shown +
          ", and the latest scan flagged nothing there: there is nothing to allow. To stop "
          "scanning a folder, add it to the exclude setting (rookhollow config --set "
          "exclude=FOLDER)");
    return 1;
  }
  if (f->Meta.Read.empty()) {
    u.Err("No quarantine entry for " + shown +
          ", and the latest report does not say what it read of it: scan it again, then allow "
          "it");
    return 1;
  }
  auto saved = p.AllowScanned(*f, "allowed by user", protect::kAllowedByHistory);
  if (saved && !*saved) {
    u.Err("No quarantine entry for " + shown +
          ", and it changed since the latest scan flagged it: nothing was allowed. Scan it "
          "again, then allow it");
    return 1;
  }
  if (!saved) {
    u.Err("The decision to allow " + shown + " could not be saved (" + saved.error().message +
          "): it will be flagged again. Fix the data directory " + c.DataDir +
          " and run this again.");
    return 1;
  }
  write_feedback(j, "marked as a false positive", path, note);
  u.OK("Allowed " + shown + " (this exact content will not be flagged again for 30 days)");
  return 0;
}

}  // namespace

findings::FindingPtr FlaggedInLatest(const std::string& data_dir, const std::string& path) {
  auto latest = report::Latest(data_dir);
  if (!latest) return nullptr;
  findings::FindingPtr best;
  for (const auto& f : latest->Findings) {
    if (!f || f->Path != path || f->Severity <= findings::Severity::kInfo) continue;
    if (!best || f->Severity > best->Severity) best = f;
  }
  return best;
}

AllowKind AllowWorks(const protect::Protector& p, const std::string& data_dir,
                     const std::string& path) {
  if (has_copy(p, path)) return AllowKind::kRestore;
  const findings::FindingPtr f = FlaggedInLatest(data_dir, path);
  if (!f || f->Meta.Read.empty() || f->Meta.Read.Changed) return AllowKind::kNone;
  const std::string now = helpers::SHA256Whole(path);
  const bool same = f->Meta.Read.SHA256.empty() ? !now.empty() : now == f->Meta.Read.SHA256;
  return same ? AllowKind::kInPlace : AllowKind::kNone;
}

UploadMarker& HistoryUploadMarker() {
  static UploadMarker marker;
  return marker;
}

int CmdHistory(const Args& args) {
  FlagSet fs("history",
             "[filters] [--all] [--details] | --restore PATH | --allow PATH [--note TEXT] | "
             "--remove PATH");
  std::string* restore = fs.String("restore", "", "put the original back (it is still malicious)");
  std::string* allow = fs.String("allow", "", "restore and stop flagging this exact file content");
  std::string* remove = fs.String("remove", "", "delete the quarantined copies permanently");
  bool* allowed = fs.Bool("allowed", false,
                          "list the allowed files (not flagged while their content is unchanged)");
  std::string* disallow =
      fs.String("disallow", "", "take back the allow of this `PATH`: it is flagged again");
  int64_t* limit = fs.Int("limit", 50, "number of entries to show");
  bool* details = fs.Bool("details", false, "show the evidence behind each entry");
  bool* as_json = fs.Bool("json", false, "print the raw entries as JSON");
  bool* all = fs.Bool("all", false, "every recorded event in time order, nothing collapsed");
  std::string* severity =
      fs.String("severity", "", "only findings at this `LEVEL` or above (warning, high, critical)");
  std::vector<std::string>* kinds =
      fs.List("kind",
              "only this `KIND`: finding, action, decision, sweep, guard, update, error, feedback "
              "(repeatable)");
  std::string* since =
      fs.String("since", "", "only events newer than `WHEN`: 30m, 24h, 7d, 2w or a date");
  std::string* path_text =
      fs.String("path", "", "only events whose path, title or command contains `TEXT`");
  bool* archive = fs.Bool("archive", false, "also read the rotated journal archives");
  bool* not_uploaded =
      fs.Bool("not-uploaded", false,
              "only events still waiting to be uploaded to upload_url (implies --all --archive)");
  std::string* note =
      fs.String("note", "", "with --allow: why this is a false positive (recorded as feedback)");
  if (!ParseNoArgs(fs, args)) return 2;
  if (!fs.NonEmpty({"restore", "allow", "remove", "disallow", "severity", "kind", "since", "path",
                    "note"})) {
    return 2;
  }
  if (!fs.Exclusive({"restore", "allow", "remove", "disallow", "allowed"})) return 2;
  if (!fs.Requires("note", "allow")) return 2;
  // The filters are checked whether or not there is anything to filter.
  if (!severity->empty() && !known_severity(*severity)) {
    InputError("--severity " + base::Quote(*severity) +
               ": not one of info, warning, high, critical");
    return 2;
  }
  for (const auto& k : *kinds) {
    if (std::find(std::begin(kKinds), std::end(kKinds), k) == std::end(kKinds)) {
      InputError("--kind " + base::Quote(k) +
                 ": not one of finding, action, decision, sweep, guard, update, error, feedback");
      return 2;
    }
  }
  auto bound = ParseSince(*since, base::timefmt::Now());
  if (!bound) {
    InputError(bound.error().message);
    return 2;
  }

  Ctx c = MustCtx();
  ui::UI u = ui::New(false, false);
  protect::ProtectorPtr p = protect::New(c.P, c.I, c.DataDir, &u, false);
  // Where a restore of an entry that recorded no root starts its chain (else at "/").
  if (!c.P.Home.empty()) p->Roots = {c.P.Home};
  journal::JournalPtr j = OpenJournal(c);
  p->AttachJournal(j, "cli");
  // A quarantine that stopped before it recorded its copy is settled first, so what it took
  // aside is found (and said).
  if (!restore->empty() && !base::filepath::IsAbs(*restore)) {
    // The history names files by absolute path; one given relative to here means the same.
    *restore = base::filepath::Clean(base::filepath::Abs(*restore));
  }
  const std::vector<protect::Stopped> stopped = p->SettleStopped();
  auto back_at = [&stopped](const std::string& path) {
    return std::any_of(stopped.begin(), stopped.end(),
                       [&](const protect::Stopped& s) { return s.back && s.original == path; });
  };
  if (!*as_json) {
    for (const auto& s : stopped) {
      if (s.back && s.original == *restore) continue;  // said by the restore
      const std::string& at = s.original;              // (the console escapes what it prints)
      const std::string stop = "A quarantine of " + at + " stopped before it recorded its copy";
      if (s.back) {
        u.Info(stop + "; it is back at its path as it was (still flagged: scan it again)");
      } else if (!s.copy.empty()) {
        u.Info(stop + ", and something else took its name since: what it had taken is kept in " +
               "the quarantine as " + s.copy + " (put back with: rookhollow history --restore " +
               at + ")");
      } else {
        u.Warn(stop + "; what it took stays beside its path: " + s.left);
      }
    }
  }

  if (!restore->empty()) {
    *restore = recorded_path(*p, *restore);
    // A copy named by its path goes back to its original, which is what the messages name.
    const std::string original = original_of(*p, *restore);
    const protect::Restored r =
        back_at(*restore) ? protect::Restored{.settled = true} : p->Restore(*restore);
    if (!restored(u, *restore, r, true)) {
      moved_aside(u, original, r);
      return 1;
    }
    u.OK("Restored " + original +
         ". It is malicious as far as the scanner knows: re-scan before use.");
    if (r.settled) {
      u.Info(
          "A quarantine of it stopped before it recorded its copy; what it had taken aside is "
          "back at its path, as it was.");
    }
    moved_aside(u, original, r);
    restore_notes(u, original, r);
    other_copies(u, *p, original, r);
    if (guard::GuardHolding(c.DataDir)) {
      u.Warn("A guard is running on this data folder: it will act on " + original +
             " again unless it is allowed (rookhollow history --allow " + original + ")");
    }
    return 0;
  }
  if (!allow->empty()) {
    if (!base::filepath::IsAbs(*allow)) *allow = base::filepath::Clean(base::filepath::Abs(*allow));
    *allow = recorded_path(*p, *allow);
    // The decision is about the original, also when a copy is named by its path.
    const std::string copy = *allow;
    *allow = original_of(*p, copy);
    // A file the latest scan flagged and nothing copied: allowed where it is.
    if (!has_copy(*p, copy)) return allow_flagged(u, *p, *j, c, *allow, *note);
    const protect::Restored r = p->Restore(copy);
    if (!restored(u, copy, r)) {
      moved_aside(u, *allow, r);
      return 1;
    }
    // What was put back (the copy's content), not what stands at the path by now.
    auto saved = p->AllowContent(*allow, "allowed by user", protect::kAllowedByHistory,
                                 helpers::SHA256Whole(r.copy));
    if (saved && !*saved) {
      u.Err("Restored " + *allow + ", but it changed since it was put back; nothing was allowed");
      moved_aside(u, *allow, r);
      return 1;
    }
    if (!saved) {
      u.Err("Restored " + *allow + ", but the decision to allow it could not be saved (" +
            saved.error().message + "): it will be flagged again. Fix the data directory " +
            c.DataDir + " and run this again.");
      moved_aside(u, *allow, r);
      return 1;
    }
    write_feedback(*j, "marked as a false positive", *allow, *note);
    u.OK("Restored and allowed " + *allow +
         " (this exact content will not be flagged again for 30 days)");
    moved_aside(u, *allow, r);
    return 0;
  }
  if (!disallow->empty()) {
    if (!base::filepath::IsAbs(*disallow)) {
      *disallow = base::filepath::Clean(base::filepath::Abs(*disallow));
    }
    // A name that is not UTF-8, given as --allowed shows it ("\\xff"), names its bytes.
    if (const auto list = p->Allowed(); !list.contains(*disallow)) {
      const std::string raw = base::UnescapeControls(*disallow);
      if (list.contains(raw)) *disallow = raw;
    }
    auto gone = p->Forget(*disallow);
    if (!gone) {
      u.Err("The allow of " + *disallow + " could not be taken back: " + gone.error().message);
      return 1;
    }
    if (!*gone) {
      u.Err("No allow decision in force for " + *disallow + " (see: rookhollow history --allowed)");
      return 1;
    }
    write_feedback(*j, "allow taken back", *disallow, "");
    u.OK("No longer allowed: " + *disallow + " is flagged again by the next scan");
    return 0;
  }
  if (*allowed) {
    const auto list = p->Allowed();
    if (*as_json) {
      json::Json arr = json::Json::array();
      for (const auto& [path, d] : list) {
        json::Json v = json::Json::object();
        v["path"] = path;
        v["sha256"] = d.SHA256;
        v["ts"] = d.TS;
        v["title"] = d.Title;
        if (!d.Source.empty()) v["source"] = d.Source;
        v["unchanged"] = helpers::SHA256Whole(path) == d.SHA256;
        arr.push_back(shown_bytes(std::move(v)));
      }
      Out(json::MarshalIndent(arr) + "\n");
      return 0;
    }
    if (list.empty()) {
      u.Info("No file is allowed: every finding is reported.");
      return 0;
    }
    Out(format_allowed(list));
    return 0;
  }
  if (!remove->empty()) {
    *remove = recorded_path(*p, *remove);
    const protect::Purged purged = p->Purge(*remove);
    const int64_t n = purged.count;
    if (!purged.status) {
      const std::string& failure = purged.status.error().message;
      // Say what stands in the way: most often the data directory cannot be written.
      const std::string why = writable(c.DataDir) ? failure
                                                  : "the data directory " + c.DataDir +
                                                        " is read-only (" + failure + ")";
      u.Err(n == 0
                ? fmt::format("The quarantined copies of {} could not be removed: {}", *remove, why)
                : fmt::format("Removed {} quarantined cop{} of {}; the others could not be "
                              "removed: {}",
                              n, n == 1 ? "y" : "ies", *remove, why));
      return 1;
    }
    if (n == 0) {
      u.Err("No quarantined copy of " + *remove);
      return 1;
    }
    u.OK(fmt::format("Removed {} quarantined cop{} of {}", n, n == 1 ? "y" : "ies", *remove));
    return 0;
  }

  if (journal::Exists(c.DataDir)) {
    journal::Filter f;
    f.Kinds = *kinds;
    f.Text = *path_text;
    f.WithArchives = *archive || *not_uploaded;
    if (!severity->empty()) {
      f.MinSeverity = findings::ParseSeverity(*severity);
      if (kinds->empty()) f.Kinds = {"finding"};
    }
    f.Since = *bound;

    std::vector<journal::Event> events = journal::Read(c.DataDir, f);
    if (!c.Cfg.UploadURL.empty() && HistoryUploadMarker()) HistoryUploadMarker()(c, events);

    bool every = *all;
    if (*not_uploaded) {
      if (c.Cfg.UploadURL.empty()) {
        u.Err(
            "upload_url is not set, so nothing is uploaded from this machine. See: rookhollow "
            "help feedback");
        return 2;
      }
      std::vector<journal::Event> waiting;
      for (auto& e : events) {
        if (e.Uploaded.has_value() && !*e.Uploaded) waiting.push_back(std::move(e));
      }
      events = std::move(waiting);
      every = true;
    }

    if (*as_json) {
      print_json(Tail(events, *limit), [](const journal::Event& e) { return journal::ToJson(e); });
      return 0;
    }
    if (events.empty()) {
      u.Info("Nothing recorded for this selection.");
      return 0;
    }
    if (every || !kinds->empty()) {
      Out(FormatJournalAll(events, *limit, *details));
    } else {
      Out(FormatJournal(events, *limit, *details));
      if (const auto list = p->Allowed(); !list.empty()) Out("\n" + format_allowed(list));
    }
    return 0;
  }

  std::vector<protect::Entry> entries = Tail(p->Entries(), *limit);
  if (*as_json) {
    print_json(entries, [](const protect::Entry& e) { return protect::ToJson(e); });
    return 0;
  }
  if (entries.empty()) {
    u.Info("Protection history is empty.");
    return 0;
  }
  Out(FormatHistory(entries, *details));
  if (const auto list = p->Allowed(); !list.empty()) Out("\n" + format_allowed(list));
  return 0;
}

int CmdRestore(const Args& args) {
  if (!args.empty()) {
    const std::string& first = args.front();
    if (first == "-h" || first == "-help" || first == "--h" || first == "--help") {
      FlagSet fs("restore", "PATH");
      (void)fs.Parse({first});
      return 2;
    }
  }
  if (args.empty() || args.front().starts_with("-")) return CmdHistory({});
  return CmdHistory({"--restore", args.front()});
}

void RegisterHistoryCommands() {
  Register("history", "protection history: restore, allow or remove quarantined files", CmdHistory);
  Register("restore", "put a quarantined file back (alias for history --restore)", CmdRestore);
}

}  // namespace rookhollow::cli
