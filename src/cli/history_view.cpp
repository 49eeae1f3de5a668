/*
 * Builds the text of the history views from journal events and protection entries, and reads the
 * --since value. The grouped view folds repeated findings into one row each and lists actions and
 * decisions after them, the flat view gives each event its own row, and a third view does similar
 * work for protect::Entry records. The functions return strings, print nothing and keep no state.
 * Label and Target return raw text, so whoever writes their result into a view must pass it
 * through esc.
 */
#include "cli/history_view.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <string>

#include "base/quote.h"
#include "base/strings.h"

namespace rookhollow::cli {
namespace {

namespace tf = base::timefmt;
namespace str = base::strings;
using base::json::Json;
using journal::Event;

std::string esc(std::string_view s) { return base::EscapeControls(s); }

// Left-aligns to `width` characters counted as code points.
std::string pad(std::string s, size_t width) {
  size_t n = str::RuneCount(s);
  if (n < width) s.append(width - n, ' ');
  return s;
}

// A journal time as the views show it: "2026-10-15 09:30".
std::string when(std::string_view ts) {
  std::string s(ts);
  if (s.size() > 15) {
    // Sixteen bytes reach to the minutes, and shorter text stays whole. Escaping comes last, so
    // even a malformed time reaches the view without raw control characters.
    s = std::string(str::CutBytes(s, 16));
    if (auto t = s.find('T'); t != std::string::npos) s[t] = ' ';
  }
  return esc(s);
}

// Returns a pointer into the event's own map, so it must not outlive the event. Null means the key
// is absent, which the views also use as a plain test for presence.
const Json* data(const Event& e, std::string_view key) {
  auto it = e.Data.find(std::string(key));
  return it == e.Data.end() ? nullptr : &it->second;
}

// A missing key and a value of another type both give null, so a number stored under "name" is
// treated as if there were no name.
const std::string* data_string(const Event& e, std::string_view key) {
  const Json* v = data(e, key);
  return v && v->is_string() ? v->get_ptr<const std::string*>() : nullptr;
}

// A missing key prints "<nil>", so a line built from several values keeps its shape when one of
// them was not recorded.
std::string data_value(const Event& e, std::string_view key) {
  const Json* v = data(e, key);
  return esc(v ? GoValue(*v) : std::string("<nil>"));
}

// Only an explicit false counts. An event without an outcome is not marked as failed.
bool failed(const Event& e) { return e.OK.has_value() && !*e.OK; }

// Strict about the type: the number 1 or the string "true" does not count as true.
bool data_true(const Event& e, std::string_view key) {
  const Json* v = data(e, key);
  return v && v->is_boolean() && v->get<bool>();
}

// Shortest digits that read back as v, exponent form below 1e-4 and from 1e6 on
// ("1.234567e+06").
std::string go_float(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char sci[64];
  auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  std::string s(sci, r.ptr);
  size_t e = s.find('e');
  // The scientific form is made first just to learn the exponent; stoi takes its sign and leading
  // zero, so "+06" is 6. 1234567 has exponent 6 and stays "1.234567e+06", while 123456 has
  // exponent 5 and is printed as "123456".
  int exp = std::stoi(s.substr(e + 1));
  if (exp < -4 || exp >= 6) {
    std::string mant = s.substr(0, e);
    int a = std::abs(exp);
    return fmt::format("{}e{}{}{}", mant, exp < 0 ? '-' : '+', a < 10 ? "0" : "", a);
  }
  // Exponents here lie between -4 and 5, so the fixed form is short and fits the buffer easily.
  char fixed[512];
  r = std::to_chars(fixed, fixed + sizeof fixed, v, std::chars_format::fixed);
  return std::string(fixed, r.ptr);
}

}  // namespace

// Calls itself for nested values, so an object with b as [1, 2] and a as null becomes "map[a:<nil>
// b:[1 2]]".
std::string GoValue(const Json& v) {
  if (v.is_null()) return "<nil>";
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  // Each number passes through double, integers included, so a count of 2500000 shows as
  // "2.5e+06".
  if (v.is_number()) return go_float(v.get<double>());
  if (v.is_array()) {
    std::string out = "[";
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out += ' ';
      out += GoValue(v[i]);
    }
    return out + "]";
  }
  if (v.is_object()) {
    std::vector<std::pair<std::string, const Json*>> items;
    for (auto it = v.begin(); it != v.end(); ++it) items.emplace_back(it.key(), &it.value());
    // Sorted by key so that the text does not depend on the order the container yields. The items
    // hold pointers into v, so no value is copied for it.
    std::sort(items.begin(), items.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string out = "map[";
    for (size_t i = 0; i < items.size(); ++i) {
      if (i) out += ' ';
      out += items[i].first + ":" + GoValue(*items[i].second);
    }
    return out + "]";
  }
  return v.dump();
}

// Empty text gives the default Time. Otherwise a date is tried first, then a whole number with one
// unit letter, and what fits neither is an error quoting the trimmed, lower-cased text.
base::Result<tf::Time> ParseSince(std::string_view text, tf::Time now) {
  const std::string s(str::TrimSpace(str::ToLower(text)));
  if (s.empty()) return tf::Time{};
  if (auto day = tf::Parse("2006-01-02", s)) return *day;
  if (s.size() >= 2) {
    int64_t unit = 0;
    switch (s.back()) {
      case 'm':
        unit = 60;
        break;
      case 'h':
        unit = 3600;
        break;
      case 'd':
        unit = 86400;
        break;
      case 'w':
        unit = 604800;
        break;
      default:
        break;
    }
    std::string_view num(s.data(), s.size() - 1);
    bool neg = false;
    // from_chars accepts no plus sign, so one leading sign is taken off by hand. After a minus
    // only zero is accepted: "+7d" works and "-7d" is refused.
    if (!num.empty() && (num[0] == '+' || num[0] == '-')) {
      neg = num[0] == '-';
      num.remove_prefix(1);
    }
    int64_t n = 0;
    auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), n);
    // The parse must use up the text before the unit, which refuses "1.5h", and ec refuses a
    // number too large for int64_t.
    bool digits = !num.empty() && ec == std::errc() && end == num.data() + num.size();
    if (unit > 0 && digits && (!neg || n == 0)) {
      // Saturates far below any real event time instead of wrapping around.
      const int64_t max_units = std::numeric_limits<int64_t>::max() / 1'000'000'000 / unit;
      // For days max_units is 106751, so 53375d is still computed and 53376d returns the earliest
      // time instead. Using half the limit also leaves room for the subtraction from now.
      if (n > max_units / 2) return tf::Time::min() + tf::Duration(1);
      return now - std::chrono::seconds(n * unit);
    }
  }
  return base::Fail(
      fmt::format("--since {}: use 30m, 24h, 7d, 2w or a date like 2026-10-01", base::Quote(s)));
}

std::string Label(const Event& e) {
  std::string l = e.Threat;
  // A finding below CRITICAL shows its title even when a threat name is recorded. Other kinds of
  // event use the threat name and fall back to the title only when it is empty.
  if (l.empty() || (e.Kind == "finding" && e.Sev != "CRITICAL")) l = e.Title;
  // At most 43 bytes remain before the ellipsis, which pad counts as one character, so a cut label
  // still fits the 44-wide threat column.
  if (l.size() > 44) l = std::string(str::CutBytes(l, 43)) + "\u2026";
  return l;
}

// Takes the first that is present: path, process id, name, then line. A PID of 0 counts as none,
// and an empty name is skipped so that the line gets its turn.
std::string Target(const Event& e) {
  if (!e.Path.empty()) return e.Path;
  if (e.PID > 0) return fmt::format("pid {}", e.PID);
  if (const std::string* name = data_string(e, "name"); name && !name->empty()) return *name;
  if (const std::string* line = data_string(e, "line")) return *line;
  return {};
}

// Reads the state out of the action's wording, and the order of the tests matters: "kept" wins
// over "failed", and "failed" over "would". Any other non-empty text counts as handled, so new
// action wording has to be checked against these tests.
std::string State(const Event& e) {
  const std::string& a = e.Action;
  if (a.starts_with("kept")) return "allowed";
  if (a.find("failed") != std::string::npos) return "FAILED";
  if (a.starts_with("would")) return "dry-run";
  // Nothing was done to the file: it is still there to deal with.
  if (a.find("left in place") != std::string::npos) return "open";
  if (!a.empty()) return "handled";
  return "open";
}

// Unset is a third state beside true and false and gives an empty string, which leaves a blank
// cell in the flat view.
std::string UploadState(const Event& e) {
  if (!e.Uploaded) return {};
  return *e.Uploaded ? "uploaded" : "waiting";
}

std::string GroupKey(const Event& e) {
  // These two categories are grouped by what matched, even when the event has a key. The same
  // match seen under another process or path therefore adds to the count instead of opening a new
  // row.
  if (e.Category == "c2_connection" || e.Category == "malicious_process") {
    return e.Category + "|" + e.Matched;
  }
  if (!e.Key.empty()) return e.Key;
  return e.Category + "|" + e.Title + "|" + e.Path;
}

std::vector<group> Collapse(const std::vector<Event>& events) {
  std::vector<group> groups;
  std::map<std::string, size_t> index;
  for (const auto& e : events) {
    if (e.Kind != "finding") continue;
    // The map holds positions in groups, and the size before the push is the new group's position.
    // Events must come oldest first, because the first one met stays as first and each later one
    // replaces last.
    auto [it, fresh] = index.try_emplace(GroupKey(e), groups.size());
    if (fresh) {
      groups.push_back(group{e, e, 1});
    } else {
      groups[it->second].last = e;
      ++groups[it->second].count;
    }
  }
  // Comparing the times as text gives time order only while they share one format. Sorting moves
  // the groups, so the positions in index no longer hold after this line.
  std::stable_sort(groups.begin(), groups.end(),
                   [](const group& a, const group& b) { return a.last.TS < b.last.TS; });
  return groups;
}

void Details(std::string& out, const Event& e) {
  // The title is printed only when the row does not already show it. If Label had to shorten the
  // title the two differ, and the full text appears here.
  if (!e.Title.empty() && e.Title != Label(e)) out += "      finding: " + esc(e.Title) + "\n";
  if (!e.Matched.empty()) out += "      matched: " + esc(e.Matched) + "\n";
  for (const auto& ev : e.Evidence) out += "      - " + esc(ev) + "\n";
  if (!e.Cmd.empty()) out += "      cmd: " + esc(e.Cmd) + "\n";
  if (const std::string* copy = data_string(e, "copy")) out += "      copy: " + esc(*copy) + "\n";
  if (!e.Note.empty()) out += "      note: " + esc(e.Note) + "\n";
  out += fmt::format("      via: {}, v{}, indicators {}\n", esc(e.Ctx), esc(e.Ver), esc(e.IOCs));
  if (e.Uploaded) out += "      central upload: " + UploadState(e) + "\n";
}

std::string FormatJournal(const std::vector<Event>& events, int64_t limit, bool details) {
  std::string out;
  // Collapsing comes before the limit, so the limit counts distinct findings and not sightings.
  std::vector<group> groups = Tail(Collapse(events), limit);
  if (!groups.empty()) {
    out += "  DETECTIONS (each finding once; --all shows every sighting)\n";
    out += fmt::format("  {} {} {} {} {}\n", pad("last seen", 16), pad("severity", 9),
                       pad("state", 8), pad("seen", 6), "what");
    for (const auto& g : groups) {
      // The latest sighting supplies the severity, state and wording of the row; the first one is
      // used only for its time.
      const Event& e = g.last;
      out += fmt::format("  {} {} {} {} {}  {}\n", pad(when(e.TS), 16), pad(esc(e.Sev), 9),
                         pad(State(e), 8), pad(fmt::format("{}x", g.count), 6), esc(Label(e)),
                         esc(Target(e)));
      out += "      why: " + esc(e.Why) + "\n";
      if (!e.Response.empty()) out += "      response: " + esc(e.Response) + "\n";
      if (g.count > 1) out += "      first seen: " + when(g.first.TS) + "\n";
      if (details) Details(out, e);
    }
    out += "\n";
  }

  // A change recorded before it was made and then undone is not listed as done: only its
  // failure is, and nothing when there was nothing left to change.
  std::set<std::string> undone;
  // Needs a full pass of its own, because the record that marks a copy as undone can come after
  // the one it cancels, and the path in "copy" is what links the two.
  for (const auto& e : events) {
    const std::string* copy = data_string(e, "copy");
    if (e.Kind == "action" && copy && data_true(e, "undone")) undone.insert(*copy);
  }
  std::vector<Event> acts;
  for (const auto& e : events) {
    if (e.Kind == "action") {
      const std::string* copy = data_string(e, "copy");
      // Take an action with copy X, then a second one with copy X marked undone. If the second has
      // OK false, the first is dropped and the failure is listed; if its OK is true or unset, both
      // are dropped.
      if (copy && undone.contains(*copy) && (!data_true(e, "undone") || !failed(e))) continue;
    }
    if (e.Kind == "action" || e.Kind == "decision" || e.Kind == "feedback" || e.Kind == "error") {
      acts.push_back(e);
    }
  }
  // The limit is applied again here, apart from the detections, so a limit of 20 can show 20 of
  // each. Dropped records are already gone and use up none of it.
  acts = Tail(acts, limit);
  if (!acts.empty()) {
    out += "  ACTIONS AND DECISIONS\n";
    out += fmt::format("  {} {} {} {}\n", pad("when", 16), pad("action", 11), pad("threat", 44),
                       "target");
    for (const auto& e : acts) {
      std::string word = e.Action;
      if (e.Kind == "error") word = "ERROR";
      if (e.Kind == "decision") word = "user:" + e.Action;
      if (e.Kind == "feedback") word = "feedback";
      std::string suffix;
      if (data(e, "removed_bytes")) {
        suffix += "  (" + data_value(e, "removed_bytes") + " bytes stripped)";
      }
      if (failed(e)) suffix += "  [failed]";
      if (data_true(e, "partial")) suffix += "  [partial]";
      if (data_true(e, "dry_run")) suffix += "  [dry-run]";
      out += fmt::format("  {} {} {} {}{}\n", pad(when(e.TS), 16), pad(esc(word), 11),
                         pad(esc(Label(e)), 44), esc(Target(e)), suffix);
      if (!e.Response.empty()) out += "      why: " + esc(e.Response) + "\n";
      if (!e.Note.empty() && e.Kind != "action") out += "      note: " + esc(e.Note) + "\n";
      if (details) Details(out, e);
    }
    out += "\n";
  }

  // Still empty only when neither section had rows; the command hints are then left out too.
  if (out.empty()) return "  Nothing recorded for this selection.\n";
  out +=
      "  rookhollow history --all | --details | --severity critical | --since 7d | --kind sweep "
      "| --path TEXT | --archive\n";
  out +=
      "  rookhollow history --restore <path> | --allow <path> [--note \"why\"] | --remove "
      "<path>\n";
  return out;
}

std::string FormatJournalAll(const std::vector<Event>& events, int64_t limit, bool details) {
  std::string out;
  // The first event decides for the whole table, so the header and the rows agree on their
  // columns. A later event without an upload value just gets a blank cell.
  const bool upload = !events.empty() && events.front().Uploaded.has_value();
  if (upload) {
    out += fmt::format("  {} {} {} {} {}\n", pad("when", 16), pad("kind", 9), pad("severity", 9),
                       pad("upload", 9), "what");
  } else {
    out +=
        fmt::format("  {} {} {} {}\n", pad("when", 16), pad("kind", 9), pad("severity", 9), "what");
  }
  for (const auto& e : Tail(events, limit)) {
    std::string what = esc(e.Title);
    // The counts are shown only when "seconds" was recorded; a sweep event without it keeps its
    // plain title.
    if (e.Kind == "sweep" && data(e, "seconds")) {
      what = fmt::format("{}: {} repos, {} critical, {} high, {} warning in {}s", esc(e.Title),
                         data_value(e, "repos"), data_value(e, "critical"), data_value(e, "high"),
                         data_value(e, "warning"), data_value(e, "seconds"));
    } else if (e.Kind == "action") {
      what = esc(e.Action) + "  " + esc(Label(e)) + "  " + esc(Target(e));
      if (failed(e)) what += "  [failed]";
      if (data_true(e, "partial")) what += "  [partial]";
    } else if (e.Kind == "finding") {
      what = esc(Label(e)) + "  " + esc(Target(e));
      if (!e.Action.empty()) what += "  -> " + esc(e.Action);
    } else if (e.Kind == "decision") {
      what = "user answered " + esc(e.Action) + "  " + esc(Target(e));
    }
    // Label and Target can be empty, which would leave stray blanks at the ends of the joined
    // text.
    what = std::string(str::TrimSpace(what));
    if (upload) {
      out += fmt::format("  {} {} {} {} {}\n", pad(when(e.TS), 16), pad(esc(e.Kind), 9),
                         pad(esc(e.Sev), 9), pad(UploadState(e), 9), what);
    } else {
      out += fmt::format("  {} {} {} {}\n", pad(when(e.TS), 16), pad(esc(e.Kind), 9),
                         pad(esc(e.Sev), 9), what);
    }
    if (e.Kind == "finding" || e.Kind == "action") {
      if (!e.Why.empty()) out += "      why: " + esc(e.Why) + "\n";
      if (!e.Response.empty()) out += "      response: " + esc(e.Response) + "\n";
    }
    // With details on, Details prints the note itself, so it is left out here to avoid showing it
    // twice.
    if (e.Kind == "error" && !details && !e.Note.empty()) out += "      " + esc(e.Note) + "\n";
    if (details) Details(out, e);
  }
  return out;
}

std::string FormatHistory(const std::vector<protect::Entry>& entries, bool details) {
  std::string out =
      fmt::format("  {} {} {} {}\n", pad("when", 19), pad("action", 11), pad("threat", 38), "path");
  std::set<std::string> undone;
  for (const auto& e : entries) {
    if (e.Undone && !e.Copy.empty()) undone.insert(e.Copy);
  }
  for (const auto& e : entries) {
    // The same rule as in FormatJournal: of the entries sharing an undone copy, only one that is
    // itself undone and has an explicit false in OK is kept.
    if (!e.Copy.empty() && undone.contains(e.Copy) && (!e.Undone || !e.OK.has_value() || *e.OK)) {
      continue;
    }
    // Cut to the column width without an ellipsis. The shortened text is also what the title is
    // compared with below, so with details on a title that was cut here is printed in full.
    std::string threat(str::CutBytes(e.Threat.empty() ? e.Title : e.Threat, 38));
    std::string path = e.Original;
    if (path.empty() && e.PID > 0) path = fmt::format("pid {}", e.PID);
    if (path.empty()) path = e.Name;
    if (path.empty()) path = e.Line;
    std::string suffix;
    if (e.RemovedBytes > 0) suffix += fmt::format("  ({} bytes stripped)", e.RemovedBytes);
    if (e.OK.has_value() && !*e.OK) suffix += "  [failed]";
    if (e.Partial) suffix += "  [partial]";
    if (e.DryRun) suffix += "  [dry-run]";
    out += fmt::format("  {} {} {} {}{}\n", pad(esc(e.TS), 19), pad(esc(e.Type), 11),
                       pad(esc(threat), 38), esc(path), suffix);
    // The first piece of evidence stands in when no reason was recorded, and without either the
    // entry has no "why" line.
    if (!e.Reason.empty()) {
      out += "      why: " + esc(e.Reason) + "\n";
    } else if (!e.Evidence.empty() && !e.Evidence.front().empty()) {
      out += "      why: " + esc(e.Evidence.front()) + "\n";
    }
    if (details) {
      if (!e.Title.empty() && e.Title != threat) out += "      finding: " + esc(e.Title) + "\n";
      for (const auto& ev : e.Evidence) out += "      - " + esc(ev) + "\n";
      if (!e.Cmd.empty()) out += "      cmd: " + esc(e.Cmd) + "\n";
      if (!e.Copy.empty()) out += "      copy: " + esc(e.Copy) + "\n";
    }
  }
  out += "\n  rookhollow history --details | --restore <path> | --allow <path> | --remove <path>\n";
  return out;
}

}  // namespace rookhollow::cli
