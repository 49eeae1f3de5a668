// status: protection status, hardening and the latest report.
#include <fmt/format.h>
#include <utf8proc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "cli/cleanup.h"
#include "cli/feedback.h"
#include "cli/flags.h"
#include "cli/status.h"
#include "guard/guard.h"
#include "harden/harden.h"
#include "iocs/iocs.h"
#include "netblock/netblock.h"
#include "report/report.h"
#include "service/service.h"
#include "update/update.h"

namespace rookhollow::cli {
namespace {

namespace timefmt = base::timefmt;
using findings::Severity;

// WrapText compares this limit with byte counts, so a line holding multi-byte characters breaks a
// little early. Only the colour header in StatusHeader wraps; the plain one prints its sentence on
// a single line.
constexpr size_t kWrapWidth = 58;
// Wide enough for the longest label StatusText adds itself: "Action / auto-kill / prompt" is 27
// columns and its colon makes 28. A longer label is not cut, it pushes its own value to the right.
constexpr size_t kLabelWidth = 28;
// Checks compares with a strict "greater than", so indicators aged exactly 720 hours still earn
// full points.
constexpr auto kIOCOld = std::chrono::hours(30 * 24);
constexpr auto kSweepFresh = std::chrono::hours(24);

// Text read from files that other processes write, safe to print on a terminal.
std::string esc(std::string_view s) { return base::EscapeControls(s); }

std::string sweep_time(timefmt::Time t) { return timefmt::Format(t, "2006-01-02 15:04"); }

// Right-pads to `width` columns.
std::string pad(std::string_view s, size_t width) {
  // Counts display columns rather than bytes, so names with multi-byte characters still line up.
  // Text already at or beyond the width comes back unchanged.
  std::string out(s);
  for (size_t w = DisplayWidth(s); w < width; ++w) out += ' ';
  return out;
}

std::string trim_right_blanks(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

}  // namespace

// Walks the text one code point at a time and adds up terminal columns. A two-byte "é" adds one, a
// combining mark adds none. Colour codes would be counted as ordinary characters, so callers
// measure and pad text before colouring it.
size_t DisplayWidth(std::string_view s) {
  size_t width = 0;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    // Stepping one byte on failure keeps the loop moving; without it, a negative result would be
    // added to the pointer and the remaining length.
    if (n <= 0) {  // an invalid byte counts as one column
      ++width;
      ++p;
      --left;
      continue;
    }
    int w = utf8proc_charwidth(cp);
    width += w > 0 ? static_cast<size_t>(w) : 0;
    p += n;
    left -= n;
  }
  return width;
}

// Built on the first call and kept until the program ends, so the returned reference stays valid.
// StatusHeader takes the width of the first row for the blank filler below the logo, so rows need
// equal display width or the text column beside them shifts.
const std::vector<std::string>& Logo() {
  static const std::vector<std::string> logo = {
      "  ▄██████████████▄  ", "  ████████████████  ", "  ██████▀  ▀██████  ",
      "  █████  ██  █████  ", "  ██████▄  ▄██████  ", "  ▀██████████████▀  ",
      "    ▀██████████▀    ", "      ▀██████▀      ", "        ▀▀▀▀        ",
  };
  return logo;
}

// Only exactly 1 takes the singular, so zero reads as "0 editors".
std::string Plural(int64_t n, std::string_view singular, std::string_view plural) {
  if (n == 1) return fmt::format("1 {}", singular);
  return fmt::format("{} {}", n, plural);
}

std::vector<std::string> SortedKeys(const std::map<std::string, std::string>& m) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : m) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  return keys;
}

// Greedy wrapping: a word joins the current line while the result fits. With width 58 and 50 bytes
// in the line, a 7-byte word fits (50 + 1 + 7 = 58) and an 8-byte word starts a new line. A word
// longer than the width gets a line to itself, unbroken. Text without words gives one empty line,
// not an empty list.
std::vector<std::string> WrapText(std::string_view text, size_t width) {
  std::vector<std::string> lines;
  std::string cur;
  bool any = false;
  for (const auto& word : base::strings::Fields(text)) {
    if (!any) {
      cur = word;
      any = true;
    } else if (!cur.empty() && cur.size() + 1 + word.size() > width) {
      lines.push_back(cur);
      cur = word;
    } else {
      cur += " " + std::string(word);
    }
  }
  lines.push_back(cur);
  return lines;
}

// Reads the age from the first ten characters, a year.month.day stamp, and ignores whatever
// follows. A false second value means the age is unknown, because the version is too short, does
// not parse, or Since gives no age for it. The zero duration returned then must not be read as
// "brand new".
std::pair<timefmt::Duration, bool> IOCAge(std::string_view version, timefmt::Time now) {
  if (version.size() < 10) return {timefmt::Duration::zero(), false};
  auto t = timefmt::Parse("2006.01.02", version.substr(0, 10), true);
  const auto age = t ? timefmt::Since(*t, now) : std::nullopt;
  if (!age) return {timefmt::Duration::zero(), false};
  return {*age, true};
}

// Gathers what Checks and VerdictOf judge into one snapshot, so neither of them touches the disk.
// The clock is read once, so the ages worked out here and in Checks share the same "now". Later
// blocks override earlier ones: the unsaved-report record has to be read after the saved report.
Health ReadHealth(const Ctx& c) {
  Health h;
  h.Now = timefmt::Now();
  h.IOCVersion = c.I ? c.I->Version : "";
  h.IOCPassedOver = c.I ? c.I->PassedOver : "";
  guard::HeartbeatStatus hb = guard::ReadHeartbeat(c.DataDir, h.Now);
  h.GuardAlive = hb.Alive;
  h.GuardStale = hb.Stale;
  // Tested separately from Alive: a heartbeat that could be read still supplies the last sweep
  // time and repository count when the guard is not alive.
  if (hb.HB) {
    h.GuardVersion = hb.HB->Version;
    h.Realtime = hb.HB->Realtime;
    // A sweep time ahead of the clock is no sweep this computer can vouch for.
    if (const auto at = timefmt::FromUnix(hb.HB->LastFull);
        hb.HB->LastFull > 0 && timefmt::AgeOf(at, h.Now)) {
      // When the time is rejected, LastFull keeps its initial value. Checks takes an empty time to
      // mean that no sweep has happened.
      h.LastFull = at;
    }
    h.Repos = hb.HB->Repos;
  }
  service::Manager m = service::New(c.P, c.DataDir);
  h.ServiceStatus = m.Status();
  h.SystemService = m.System;
  // Kept as text. Checks scores it by its opening words, so the wording Describe returns is part
  // of the contract between the two.
  h.Firewall = netblock::NetBlocker{.P = c.P, .I = c.I}.Describe();
  for (const auto& [name, path] : c.P.EditorSettings())
    h.Editors[name] = harden::EditorStatus(path);
  // A report without statistics is treated like no report at all: ReportKnown is not set here and
  // the counts are not touched.
  if (auto r = report::Latest(c.DataDir); r && r->Stats) {
    h.ReportKnown = true;
    h.ReportTime = r->Generated;
    h.Critical = r->Stats->Critical;
    h.High = r->Stats->High;
    // Splits the findings into those dealt with and those still open. The handled ones are counted
    // first, because an open one found below resets that count.
    const findings::Settled settled = findings::Settle(r->Findings);
    for (const auto& f : settled.handled) {
      if (f->Severity >= findings::Severity::kHigh) ++h.Handled;
    }
    // Collects each folder once, in the order found. An empty folder name is dropped; if no folder
    // remains, Checks suggests scanning the home folder instead.
    const auto threat_in = [&](const std::string& dir) {
      if (!dir.empty() && std::find(h.ThreatDirs.begin(), h.ThreatDirs.end(), dir) ==
                              h.ThreatDirs.end()) {
        h.ThreatDirs.push_back(dir);
      }
    };
    // A CRITICAL or HIGH finding left undone keeps the report a threat, whatever its counts say.
    for (const auto& f : settled.left) {
      if (f->Severity < findings::Severity::kHigh) continue;
      // Example: 3 critical and 1 high with 3 handled. The one left sets Handled back to 0, so
      // VerdictOf sees 4 > 0 and reports a threat.
      h.Handled = 0;
      threat_in(report::ScanDirOf(f->Path, r->Stats->ScanDirs));
    }
    // So does one an earlier run found on a file this one did not scan, while it is there.
    for (const auto& e : r->OpenEarlier) {
      // The null test must come before the dereferences. Lstat looks at the path itself without
      // following a symbolic link, so a link whose target is gone still counts as present.
      if (!e.Finding || e.Finding->Severity < findings::Severity::kHigh ||
          !base::fs::Lstat(e.Finding->Path)) {
        continue;
      }
      ++h.Earlier;
      threat_in(e.ScanDir);
    }
  }
  // A report older than one that could not be saved is not the latest truth.
  if (auto u = report::LastUnsaved(c.DataDir); u) {
    h.ReportUnsaved = true;
    h.UnsavedError = u->Error;
    // Both counts must have been recorded. If one is missing, the zeros filled in below mean
    // "unknown", and this flag keeps them from being read as "nothing found".
    h.ReportKnown = u->Critical.has_value() && u->High.has_value();
    h.ReportTime = u->Generated;
    h.Critical = u->Critical.value_or(0);
    h.High = u->High.value_or(0);
    // The handled count belongs to the older saved report and must not offset the findings of the
    // unsaved one.
    h.Handled = 0;
  }
  return h;
}

// Turns the snapshot into a scored list. The maxima are 25, 15, 10, 10, 10, 5, 5 and 20, adding up
// to 100. The header prints the score out of 100 and VerdictOf has fixed cut-offs on that scale,
// so a new or reweighted check must keep the total. An empty fix means StatusChecks prints no
// "fix:" line.
std::vector<Check> Checks(const Health& h) {
  std::vector<Check> out;
  // Where the user's service manager cannot be reached, installing again fails the same way:
  // the guard runs in a terminal instead.
  const std::string install = h.ServiceStatus == service::kUnreachableStatus
                                  ? "rookhollow guard   (in a terminal; no systemd --user here)"
                                  : "rookhollow install";

  if (h.GuardAlive) {
    out.push_back({"Background guard", 25, 25, "alive, v" + esc(h.GuardVersion), ""});
  } else {
    out.push_back({"Background guard", 0, 25,
                   h.GuardStale.empty() ? "not running" : "state unknown: " + h.GuardStale,
                   install});
  }

  // Starts with no points and the install fix; the branches below add points, and clear the fix
  // where installing again is not the remedy. The guard is tested first because Realtime may still
  // hold the mode recorded by a guard that is no longer alive.
  Check rt{"Real-time file protection", 0, 15, "", install};
  if (!h.GuardAlive) {
    rt.note = "needs the guard";
  } else if (h.Realtime.empty() || h.Realtime == "off") {
    rt.note = "off: files are only checked by the scheduled sweeps";
  } else if (h.Realtime == "poll" || h.Realtime == "polling") {
    rt.points = 8;
    rt.note = "polling: a new file is noticed with a delay";
  } else if (h.Realtime.ends_with("+poll")) {
    // Past the system's watch limit: some folders are polled.
    rt.points = 8;
    // The system's watch limit is the cause here, and installing again does not raise it.
    rt.note =
        "partly polling: some folders could not be watched (the system's watch limit), "
        "a new file there is noticed with a delay";
    rt.fix.clear();
  } else {
    // Any mode not named above earns full points, so a new weaker mode needs its own branch before
    // this one.
    rt.points = 15;
    rt.note = "every file is checked as it is written (" + esc(h.Realtime) + ")";
    rt.fix.clear();
  }
  out.push_back(rt);

  Check svc{h.SystemService ? "Starts at boot" : "Starts when you sign in", 0, 10,
            esc(h.ServiceStatus), ""};
  // Exact matches only: any other status text, including the unreachable one, scores nothing. The
  // system-wide service gets its own command because installing it needs root.
  const std::string& s = h.ServiceStatus;
  if (s == "active" || s == "running" || s == "startup launcher" ||
      s == "scheduled task registered") {
    svc.points = 10;
  } else {
    svc.fix = h.SystemService ? "sudo rookhollow install --server" : install;
  }
  out.push_back(svc);

  Check fw{"Malware servers blocked", 0, 10, "not blocked", "rookhollow protect --install"};
  // The narrower test has to come first, since "active (persistent" also starts with "active". A
  // persistent status that contains " - " drops to the next branch and gets 5 points instead of
  // 10.
  if (h.Firewall.starts_with("active (persistent") && h.Firewall.find(" - ") == std::string::npos) {
    // The braced value is built in full, with its own copy of the name, before it is assigned, so
    // reading fw.name here is fine.
    fw = {fw.name, 10, 10, "in the firewall, kept across restarts", ""};
  } else if (h.Firewall.starts_with("active")) {
    fw.points = 5;
    fw.note = "blocked now, but not reliably kept";
  }
  out.push_back(fw);

  Check ed{"Editors cannot auto-run tasks", 10, 10, "", ""};
  const int64_t found = static_cast<int64_t>(h.Editors.size());
  int64_t hardened = 0;
  for (const auto& [name, status] : h.Editors) hardened += status == "off" ? 1 : 0;
  // Having no editor leaves the full 10 points in place, and also keeps the division below from
  // dividing by zero.
  if (found == 0) {
    ed.note = "no VS Code-family editor found";
  } else if (hardened == found) {
    ed.note = Plural(found, "editor", "editors") + " hardened";
  } else {
    // Multiplies before dividing, because hardened / found alone would be 0. The result rounds
    // down: 2 of 3 gives 20 / 3 = 6 points.
    ed.points = static_cast<int>(hardened * 10 / found);
    ed.note = fmt::format("{} of {} editors hardened", hardened, found);
    ed.fix = "rookhollow harden";
  }
  out.push_back(ed);

  auto [age, ok] = IOCAge(h.IOCVersion, h.Now);
  // Tested before the age, so even recent built-in indicators get only 2 points while a stored
  // file is being refused.
  if (!h.IOCPassedOver.empty()) {
    // The indicators meant to be in use are not: the stored file was refused.
    out.push_back({"Indicators up to date", 2, 5,
                   "the stored indicator file was passed over (" + esc(h.IOCPassedOver) +
                       "); the built-in indicators " + esc(h.IOCVersion) + " apply",
                   "rookhollow update-iocs"});
  } else if (ok && age > kIOCOld) {
    // Whole days, rounded down: 30 days and 5 hours is 725 hours, shown as 30 days old.
    const int64_t days = std::chrono::duration_cast<std::chrono::hours>(age).count() / 24;
    out.push_back({"Indicators up to date", 2, 5,
                   fmt::format("{}, {} days old", esc(h.IOCVersion), days),
                   "rookhollow update-iocs"});
  } else {
    out.push_back({"Indicators up to date", 5, 5, esc(h.IOCVersion), ""});
  }

  const std::string scan_home = "rookhollow scan --home";
  // This check reads the guard's own sweeps: a scan does not change it, a guard does (one that
  // starts within 15 minutes of a scan takes that scan's report as its sweep). A running guard
  // sweeps by itself: there is nothing to run.
  const std::string sweep_fix = h.GuardAlive ? "" : install;
  // ReadHealth has already dropped times ahead of the clock, so the subtraction in the next branch
  // does not go negative. A sweep exactly 24 hours old still counts as fresh.
  if (h.LastFull == timefmt::Time{}) {
    std::string note = "never";
    if (h.GuardAlive) {
      note = "the guard's first full sweep has not finished yet";
    } else if (h.ReportKnown) {
      note = "none by the guard yet (the latest report is from " + esc(h.ReportTime) +
             "; a guard started within 15 minutes of a scan takes its report as its sweep)";
    }
    out.push_back({"Recent full sweep", 0, 5, note, sweep_fix});
  } else if (h.Now - h.LastFull <= kSweepFresh) {
    out.push_back({"Recent full sweep", 5, 5,
                   sweep_time(h.LastFull) + ", " + Plural(h.Repos, "repository", "repositories"),
                   ""});
  } else {
    out.push_back({"Recent full sweep", 0, 5, "last one " + sweep_time(h.LastFull), sweep_fix});
  }

  const std::string unsaved = "the last scan's report could not be saved";
  // The scan that looks again where the open findings are.
  std::string fix_threats = "rookhollow scan --home --fix";
  if (!h.ThreatDirs.empty()) {
    fix_threats = "rookhollow scan --fix";
    // Quoted first so that a folder with spaces can be pasted into a shell as one argument, then
    // escaped for the terminal.
    for (const auto& dir : h.ThreatDirs) fix_threats += " " + esc(base::ShellQuote(dir));
  }
  // Starts with "; " because it is appended to a finished note. It is empty when nothing earlier
  // is open, so it can be appended without a test.
  const std::string earlier =
      h.Earlier > 0 ? fmt::format("; {} critical or high found earlier, in folders it did not scan, "
                                  "still open",
                                  h.Earlier)
                    : "";
  // The unsaved cases come first because the counts then describe the unsaved scan. Their fix
  // names the home folder, not ThreatDirs, which was filled from the older saved report.
  if (h.ReportUnsaved && !h.ReportKnown) {
    out.push_back({"Nothing critical or high found", 0, 20, unsaved, scan_home});
  } else if (h.ReportUnsaved && h.Critical + h.High > 0) {
    out.push_back({"Nothing critical or high found", 0, 20,
                   fmt::format("{}; it found {} critical and {} high", unsaved, h.Critical, h.High),
                   "rookhollow scan --home --fix"});
  } else if (h.ReportUnsaved) {
    out.push_back({"Nothing critical or high found", 20, 20, unsaved + "; it found none", ""});
  } else if (!h.ReportKnown) {
    out.push_back(
        {"Nothing critical or high found", 0, 20, "no sweep has finished yet", scan_home});
  } else if (h.Critical + h.High > 0 && h.Handled >= h.Critical + h.High) {
    // ReadHealth zeroes Handled if a critical or high finding was left undone, so reaching this
    // point means none was. With 2 critical and 1 high, Handled must be at least 3. Findings from
    // earlier runs that are still open cost the 20 points even so.
    const std::string note = fmt::format(
        "the latest report found {} critical and {} high, all handled by that run", h.Critical,
        h.High);
    if (h.Earlier > 0) {
      out.push_back({"Nothing critical or high found", 0, 20, note + earlier, fix_threats});
    } else {
      out.push_back({"Nothing critical or high found", 20, 20, note, ""});
    }
  } else if (h.Critical + h.High > 0) {
    out.push_back(
        {"Nothing critical or high found", 0, 20,
         fmt::format("the latest report found {} critical and {} high", h.Critical, h.High) +
             earlier,
         fix_threats});
  } else if (h.Earlier > 0) {
    out.push_back(
        {"Nothing critical or high found", 0, 20, "the latest report found none" + earlier,
         fix_threats});
  } else {
    out.push_back({"Nothing critical or high found", 20, 20, "the latest report found none", ""});
  }
  return out;
}

int Score(const std::vector<Check>& checks) {
  int sum = 0;
  for (const auto& c : checks) sum += c.points;
  return sum;
}

// Open threats outrank the score: with every other check perfect the score would still be 80,
// which would otherwise read as partly protected.
Verdict VerdictOf(const Health& h, int score) {
  if (h.ReportKnown && (h.Critical + h.High > h.Handled || h.Earlier > 0)) {
    return {"BOLD_RED", "THREATS FOUND",
            "The latest sweep found malware indicators on this computer. See them with "
            "`rookhollow history`."};
  }
  if (score >= 90) {
    return {"BOLD_GREEN", "PROTECTED",
            "Files are checked as they are written, the malware's servers are blocked and editors "
            "cannot auto-run tasks."};
  }
  // A guard that is not alive loses its own 25 points and the 15 for real-time protection. That
  // leaves 60 at best, so such a computer falls through to the last verdict.
  if (score >= 65) {
    return {"BOLD_YELLOW", "PARTLY PROTECTED",
            "The main protection is working, but some layers are missing. The list below says "
            "which, and how to add them."};
  }
  return {"BOLD_RED", "AT RISK",
          "This computer is not being watched for the malware. Run `rookhollow install` to turn "
          "the protection on."};
}

// Builds the top block in one of two layouts. Without colour it is plain lines with no logo. With
// colour, the text is collected in a column first and then joined row by row to the logo, whose
// colour follows the verdict.
std::vector<std::string> StatusHeader(const ui::UI& u, const std::vector<Check>& checks,
                                      const Health& h) {
  const int score = Score(checks);
  const Verdict v = VerdictOf(h, score);
  // The floating-point divisor matters: whole-number division would give 0 for any score below
  // 100.
  const std::string bar = u.Bar(v.style, score / 100.0);
  std::vector<std::string> out = {""};
  if (!u.Color()) {
    out.push_back("  Rookhollow " + ProgramVersion() +
                  " - PolinRider / Contagious Interview protection");
    out.push_back("");
    out.push_back(fmt::format("  Protection:  {}  {}/100  {}", v.word, score, bar));
    out.push_back("  " + v.sentence);
    return out;
  }
  std::vector<std::string> col = {
      u.C("BOLD", "Rookhollow " + ProgramVersion()),
      u.C("DIM", "PolinRider / Contagious Interview protection"),
      "",
      fmt::format("{}  {}  {}", u.C(v.style, v.word), bar,
                  u.C("BOLD", fmt::format("{}/100", score))),
  };
  for (auto& line : WrapText(v.sentence, kWrapWidth)) col.push_back(std::move(line));
  col.push_back("");
  if (h.GuardAlive) {
    col.push_back(u.C("BOLD_GREEN", "● ") + "watching " +
                  Plural(h.Repos, "repository", "repositories"));
  } else if (!h.GuardStale.empty()) {
    col.push_back(u.C("BOLD_RED", "● ") + "the guard's state is unknown");
  } else {
    col.push_back(u.C("BOLD_RED", "● ") + "the guard is not running");
  }
  const auto& logo = Logo();
  // Filler for rows below the end of the logo. It is measured in columns because the block
  // characters take several bytes each, and a byte count would indent too far.
  const std::string blank(DisplayWidth(logo.front()), ' ');
  // Runs to the longer of the two columns, so neither the logo nor the text is cut off when the
  // other ends.
  const size_t rows = std::max(logo.size(), col.size());
  for (size_t i = 0; i < rows; ++i) {
    std::string line = "  ";
    line += i < logo.size() ? u.C(v.style, logo[i]) : blank;
    line += "   ";
    if (i < col.size()) line += col[i];
    out.push_back(trim_right_blanks(std::move(line)));
  }
  return out;
}

std::vector<std::string> StatusChecks(const ui::UI& u, const std::vector<Check>& checks) {
  std::vector<std::string> out = {"", "  " + u.C("BOLD", "PROTECTION")};
  // The widest name has to be known before the first row is printed, hence two passes over the
  // checks.
  size_t width = 0;
  for (const auto& c : checks) width = std::max(width, DisplayWidth(c.name));
  for (const auto& c : checks) {
    // Each mark is two columns wide, including the leading blank in " !", so the names after it
    // line up.
    std::string mark = c.points == 0      ? u.C("BOLD_RED", "!!")
                       : c.points < c.max ? u.C("BOLD_YELLOW", " !")
                                          : u.C("BOLD_GREEN", "OK");
    out.push_back(fmt::format("    {}  {}  {}", mark, pad(c.name, width), u.C("DIM", c.note)));
    if (!c.fix.empty()) {
      // Places "fix:" directly under the note: 4 blanks, the 2-column mark and 2 blanks make the 8
      // here, followed by the name column and its 2 blanks.
      out.push_back(
          fmt::format("        {}  {} {}", std::string(width, ' '), u.C("CYAN", "fix:"), c.fix));
    }
  }
  return out;
}

// Puts the page together in order: header, checks, details, latest sweep, editors. The first two
// and the editor list come from the snapshot; the details and the list of findings are read again
// through the context, because Health keeps only counts and folders.
std::string StatusText(const Ctx& c, const ui::UI& u, const Health& h) {
  const auto checks = Checks(h);
  std::string out;
  auto line = [&out](std::string_view s) {
    out += s;
    out += '\n';
  };
  for (const auto& l : StatusHeader(u, checks, h)) line(l);
  for (const auto& l : StatusChecks(u, checks)) line(l);
  line("");
  line("  " + u.C("BOLD", "DETAILS"));

  // The hook may be unset, in which case there are no extra rows. Its rows come before the ones
  // added below.
  std::vector<StatusRow> rows = StatusRows ? StatusRows(c) : std::vector<StatusRow>{};
  // A downloaded file adds to the built-in lists, which always apply.
  std::string indicators;
  if (c.I && !c.I->PassedOver.empty()) {
    indicators = c.I->Version + " (bundled; the stored file " + iocs::UserPath(c.DataDir) +
                 " was passed over: " + c.I->PassedOver + ")";
  } else if (c.I) {
    indicators = c.I->Source == "bundled"
                     ? c.I->Version + " (bundled)"
                     : c.I->Version + " (" + c.I->Source + ", added to the built-in " +
                           iocs::BundledVersion() + ")";
  }
  rows.emplace_back("Indicators", indicators);
  update::Updater updater;
  updater.DataDir = c.DataDir;
  rows.emplace_back("Program update", updater.LoadState().Describe());
  rows.emplace_back("Action / auto-kill / prompt",
                    fmt::format("{} / {} / {}", c.Cfg.Action, c.Cfg.AutoKill, c.Cfg.Prompt));
  // Shows only whether an address is set, since webhook addresses often carry a secret token.
  rows.emplace_back("Webhook", c.Cfg.WebhookURL.empty() ? "none" : "configured");
  rows.emplace_back("Event upload", UploadSummary(ViewUploader(c.DataDir, c.Cfg)));
  rows.emplace_back("Firewall", netblock::NetBlocker{.P = c.P, .I = c.I}.Describe());
  rows.emplace_back("Data dir", c.DataDir);
  rows.emplace_back("Disk use", DiskSummary(c));
  for (const auto& [label, value] : rows) {
    // Values are escaped here, in one place, so the rows above can be built from raw text. The
    // label is padded before it is coloured, otherwise the colour codes would count towards its
    // width.
    out += fmt::format("    {} {}\n", u.C("BOLD_CYAN", pad(label + ":", kLabelWidth)), esc(value));
  }

  // An unsaved scan replaces this whole section, so findings of an older report are not shown as
  // the latest.
  if (h.ReportUnsaved) {
    out += fmt::format("\n  {} ({}): {}{}\n", u.C("BOLD", "LATEST SWEEP"),
                       h.ReportTime.empty() ? "time unknown" : esc(h.ReportTime),
                       "the report could not be saved",
                       h.UnsavedError.empty() ? "" : ": " + esc(h.UnsavedError));
  } else if (auto r = report::Latest(c.DataDir); r && r->Stats) {
    out += fmt::format("\n  {} ({}): {} repos, {} critical, {} high, {} warning\n",
                       u.C("BOLD", "LATEST SWEEP"), esc(r->Generated), r->Stats->ReposScanned,
                       r->Stats->Critical, r->Stats->High, r->Stats->Warning);
    // Lists critical and high findings whether or not they were handled; the action at the end of
    // the line shows what was done. Lower ones appear only in the warning count above.
    for (const auto& f : r->Findings) {
      if (!f || f->Severity < Severity::kHigh) continue;
      out += fmt::format("    [{}] {}  {}  {}\n", findings::String(f->Severity), esc(f->Title),
                         esc(f->Path), esc(f->Action));
    }
    for (const auto& e : r->OpenEarlier) {
      const auto& f = e.Finding;
      // The same conditions ReadHealth uses for Earlier, so this list agrees with the number in
      // the checks unless a file disappears between the two reads.
      if (!f || f->Severity < Severity::kHigh || !base::fs::Lstat(f->Path)) continue;
      out += fmt::format("    [{}] {}  {}  still open: found {}, not scanned since\n",
                         findings::String(f->Severity), esc(f->Title), esc(f->Path),
                         esc(e.Generated));
    }
  }

  line("");
  line("  " + u.C("BOLD", "EDITOR HARDENING"));
  for (const auto& name : SortedKeys(h.Editors)) {
    // The name comes from this same map, so at() cannot throw. As in Checks, only "off" counts as
    // hardened.
    const std::string& status = h.Editors.at(name);
    const std::string mark = status == "off" ? u.C("BOLD_GREEN", "OK") : u.C("BOLD_RED", "!!");
    out += fmt::format("    {}  {} task.allowAutomaticTasks = {}\n", mark, pad(esc(name), 18),
                       esc(status));
  }
  line("");
  return out;
}

// Returns 2 when the arguments do not parse, before any context is created. Otherwise returns 0
// whatever the verdict, so a script cannot detect threats from the exit code.
int CmdStatus(const Args& args) {
  FlagSet fs("status", "");
  if (!ParseNoArgs(fs, args)) return 2;
  Ctx c = MustCtx();
  ui::UI u = ui::New(false, false);
  Health h = ReadHealth(c);
  Out(StatusText(c, u, h));
  return 0;
}

void RegisterStatusCommand() {
  Register("status", "protection status, hardening and the latest report", CmdStatus);
}

}  // namespace rookhollow::cli
