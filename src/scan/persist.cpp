// The persistence checks of the host scanner: the crontab and the system cron folders, systemd
// user units, XDG autostart entries, LaunchAgents and LaunchDaemons, and on Windows scheduled
// tasks, Startup items and Run-key values.
//
// host paths: every file here is the host's own (cron, unit, autostart and launch folders),
// named by the checks, never one below a scanned root.
//
// The guard's own service entries are passed over only when they are exactly what the
// installer writes (name and content), so nothing can hide behind the program's name.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/filepath.h"
#include "base/fs.h"
#include "base/quote.h"
#include "base/re.h"
#include "base/strings.h"
#include "scan/hostfs.h"
#include "scan/system.h"

namespace rookhollow::scan {
namespace {

using namespace std::chrono_literals;
using base::strings::CutBytes;
using base::strings::ToLower;
using base::strings::TrimSpace;
using findings::Finding;
using findings::Findings;
using findings::Severity;

// The limit passed with each hostfs::Read in these checks, so the word searches below see no more
// of a cron, unit, autostart or plist file than that call returns.
constexpr int64_t kCap = hostfs::kMiB;

// Kept in lower case, because CheckCron lowers a file's text before searching it for these.
const std::vector<std::string>& system_cron_words() {
  static const std::vector<std::string> w = {"runtimedev", "vscodeupdater", "node -e", "curl",
                                             "wget"};
  return w;
}
// Searched in the unit's text as it stands, without lowering, so the capitals here count.
const std::vector<std::string>& unit_words() {
  static const std::vector<std::string> w = {"VSCodeUpdater", "runtimedev", "node -e",
                                             "start.sh",      "SSTAR_",     "SvcHostUpdate"};
  return w;
}
// The text of the .desktop file is not lowered first, which is why "runtimedev" and "RuntimeDev"
// are both listed.
const std::vector<std::string>& autostart_words() {
  static const std::vector<std::string> w = {"runtimedev", "VSCodeUpdater", "node -e",
                                             "RuntimeDev", "start.sh",      "SvcHostUpdate"};
  return w;
}
const std::vector<std::string>& launchd_words() {
  static const std::vector<std::string> w = {"runtimedev", "VSCodeUpdater", "SSTAR_",
                                             "node -e",    "SvcHostUpdate", ".woff2"};
  return w;
}
// Looked for in a whole lowered row of the task list, so a hit in any column counts, be it the
// name, the command or another. New words must be in lower case.
const std::vector<std::string>& task_words() {
  static const std::vector<std::string> w = {
      "runtimedev",      "vscodeupdater", "microsoftclroptimization", "svchostupdate", "node -e",
      "wscript.exe //b", "python -c"};
  return w;
}
// Compared with the lowered name of a Startup item, never with its content. These are short
// fragments, so a new one must not occur in "rookhollowguard.vbs", or the guard's own launcher
// would be reported.
const std::vector<std::string>& startup_words() {
  static const std::vector<std::string> w = {"runtimedev", "vscode", "updater", "svchost",
                                             "clroptim"};
  return w;
}
// Compared with the lowered data of a Run value, that is the command it starts, and not with the
// value's name.
const std::vector<std::string>& run_key_words() {
  static const std::vector<std::string> w = {
      "runtimedev", "vscodeupdater", "microsoftclroptimization", "svchostupdate", "node -e",
      "python -c",  ".woff2"};
  return w;
}

// The task name: the second column of a row of the task list.
const base::re::Regex& schtask_name_re() {
  // Compiled once, on first use. For a row that begins "PC","\Updater", the first group is
  // \Updater, leading backslash included. Both columns must be quoted and the second must not be
  // empty, or nothing matches.
  static const base::re::Regex re = [] {
    auto r = base::re::Regex::Compile(R"re(^"[^"]*","([^"]+)")re");
    return r ? std::move(*r) : base::re::Regex();
  }();
  return re;
}

// ---- The guard's own entries, as the installer writes them ----

constexpr std::string_view kOwnUnit = "rookhollow-guard.service";
constexpr std::string_view kOwnPlist = "com.rookhollow.guard.plist";
// Written without the leading backslash that schtasks puts before a task in the root folder;
// own_task takes that off before comparing.
constexpr std::string_view kOwnTask = "Rookhollow Guard";

// The per-user installed program.
std::string installed_exe(const platform::Info& p) { return p.Join({p.InstallDir(), p.ExeName()}); }

// An ExecStart word as the installer writes it: shell-quoted, "%" and "$" made literal.
std::string unit_word(std::string_view s) {
  const std::string word =
      base::ShellQuote(s, {.apostrophe = base::ShellApostrophe::kDoubleQuoted});
  // systemd expands "%" specifiers and "$" variables in ExecStart, so each is doubled to stand for
  // itself: a folder named 50%$x becomes 50%%$$x. Neither replacement adds the other's character,
  // so they cannot disturb each other.
  return base::strings::ReplaceAll(base::strings::ReplaceAll(word, "%", "%%"), "$", "$$");
}

// The Scheduled Task's command text: the program in double quotes, then " guard".
std::string task_run(const std::string& exe) { return "\"" + exe + "\" guard"; }

// One line of an installer-written file: literal text, or text with one "{}" slot for a value
// the installer fills in (a path, a PATH list).
struct TemplateLine {
  std::string text;
  // The line may be missing from the file; when present it must still match at this place in the
  // order.
  bool optional = false;
  bool no_blanks = false;  // the slot holds no white space or quotes
};

// Angle brackets are refused so that a value in a plist cannot close its element and open another
// on the same line. The loop reads unsigned char because the bytes of non-ASCII path names, 0x80
// and up, would be negative in a signed char and fail the test against 0x20. An empty value never
// fits.
bool slot_ok(std::string_view v, bool no_blanks) {
  if (v.empty()) return false;
  for (unsigned char c : v) {
    if (c < 0x20 || c == 0x7f || c == '<' || c == '>') return false;
    if (no_blanks && (c == ' ' || c == '"' || c == '\'')) return false;
  }
  return true;
}

// The text around the slot must match exactly, and what lies between goes to slot_ok. For
// "<string>{}</string>" the fixed parts take 8 and 9 bytes, so the 27 bytes of
// "<string>/tmp/g.log</string>" leave a slot of 10. The length test comes first because a shorter
// line could satisfy the prefix and the suffix with the same bytes, and the subtraction below
// would then wrap around.
bool line_matches(std::string_view line, const TemplateLine& t) {
  auto slot = t.text.find("{}");
  if (slot == std::string::npos) return line == t.text;
  std::string_view pre = std::string_view(t.text).substr(0, slot);
  std::string_view post = std::string_view(t.text).substr(slot + 2);
  if (line.size() < pre.size() + post.size() || !line.starts_with(pre) || !line.ends_with(post)) {
    return false;
  }
  return slot_ok(line.substr(pre.size(), line.size() - pre.size() - post.size()), t.no_blanks);
}

// Whether `content` is the template line for line and ends with a line feed. With `trim`, the
// lines are compared without their surrounding white space.
bool matches_template(std::string_view content, const std::vector<TemplateLine>& tmpl, bool trim) {
  // Text that ends with a line feed splits into its lines plus one empty piece. That piece proves
  // the line feed and is dropped, so that it is not counted as a line.
  auto lines = base::strings::Split(content, "\n");
  if (!lines.back().empty()) return false;
  lines.pop_back();
  // `i` moves on only when a line matches, so a line that does not fit an optional entry is tried
  // against the next one. In a unit without ROOKHOLLOW_HOME, the StandardOutput line fails the
  // Environment entry, which is skipped, and then meets its own.
  size_t i = 0;
  for (const auto& t : tmpl) {
    if (i < lines.size() && line_matches(trim ? TrimSpace(lines[i]) : lines[i], t)) {
      ++i;
    } else if (!t.optional) {
      return false;
    }
  }
  // Lines left over after the last entry mean something was added to the file, so it is not the
  // installer's text.
  return i == lines.size();
}

// The program path is computed for this user and must match exactly, while the log paths may be
// any value slot_ok accepts. Lines are not trimmed, so even a trailing blank turns the file into a
// unit like any other. A change to the unit the installer writes has to be made here too, or the
// guard's own unit loses its exemption.
bool own_systemd_unit(const platform::Info& p, std::string_view name, std::string_view content) {
  if (name != kOwnUnit) return false;
  const std::vector<TemplateLine> tmpl = {
      {"[Unit]"},
      {"Description=Rookhollow guard (PolinRider detector / responder)"},
      {""},
      {"[Service]"},
      {"Type=simple"},
      {"ExecStart=" + unit_word(installed_exe(p)) + " guard"},
      {"Restart=always"},
      {"RestartSec=30"},
      {"Nice=10"},
      {"IOSchedulingClass=idle"},
      {"Environment=ROOKHOLLOW_HOME={}", true, true},
      {"StandardOutput=append:{}"},
      {"StandardError=append:{}"},
      {""},
      {"[Install]"},
      {"WantedBy=default.target"},
  };
  return matches_template(content, tmpl, false);
}

// Lines are trimmed before the comparison, so indentation does not matter, but their order and
// number do. The program path is XML-escaped first because the file holds it in that form: a
// folder named "a&b" appears there as "a&amp;b".
bool own_launch_agent(const platform::Info& p, std::string_view name, std::string_view content) {
  if (name != kOwnPlist) return false;
  const std::vector<TemplateLine> tmpl = {
      {"<?xml {}?>"},
      {"<!DOCTYPE plist {}>"},
      {"<plist version=\"1.0\">"},
      {"<dict>"},
      {"<key>Label</key>"},
      {"<string>com.rookhollow.guard</string>"},
      {"<key>ProgramArguments</key>"},
      {"<array>"},
      {"<string>" + base::XmlEscape(installed_exe(p), base::XmlQuotes::kKeep) + "</string>"},
      {"<string>guard</string>"},
      {"</array>"},
      {"<key>RunAtLoad</key>"},
      {"<true/>"},
      {"<key>KeepAlive</key>"},
      {"<true/>"},
      {"<key>ThrottleInterval</key>"},
      {"<integer>10</integer>"},
      {"<key>ProcessType</key>"},
      {"<string>Background</string>"},
      {"<key>LowPriorityIO</key>"},
      {"<true/>"},
      {"<key>Nice</key>"},
      {"<integer>10</integer>"},
      {"<key>StandardOutPath</key>"},
      {"<string>{}</string>"},
      {"<key>StandardErrorPath</key>"},
      {"<string>{}</string>"},
      {"<key>EnvironmentVariables</key>"},
      {"<dict>"},
      {"<key>PATH</key>"},
      {"<string>{}</string>"},
      {"<key>ROOKHOLLOW_HOME</key>", true},
      {"<string>{}</string>", true},
      {"</dict>"},
      {"</dict>"},
      {"</plist>"},
  };
  return matches_template(content, tmpl, true);
}

// The fields of one CSV row ("" quoting, doubled quotes inside).
std::vector<std::string> csv_fields(std::string_view row) {
  // Starts with one empty field, so an empty row yields one field, and a row that ends in a comma
  // yields an empty last one.
  std::vector<std::string> out(1);
  bool quoted = false;
  for (size_t i = 0; i < row.size(); ++i) {
    char c = row[i];
    if (quoted) {
      if (c != '"') {
        out.back() += c;
      } else if (i + 1 < row.size() && row[i + 1] == '"') {
        // Two quotes inside a quoted field stand for one, and the second is stepped over: """C:\a
        // b.exe"" guard" gives "C:\a b.exe" guard with its inner quotes kept.
        out.back() += '"';
        ++i;
      } else {
        quoted = false;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      out.emplace_back();
    } else if (c != '\r') {
      // A carriage return outside quotes is dropped: rows are split at the line feed, so with CRLF
      // line ends it would otherwise stick to the last field.
      out.back() += c;
    }
  }
  return out;
}

// The guard's task: its name in the second column and the installer's command in a column.
bool own_task(const platform::Info& p, std::string_view row) {
  // The size test guards fields[1], since a blank or cut row may have a single field.
  auto fields = csv_fields(row);
  if (fields.size() < 2 || base::strings::TrimPrefix(fields[1], "\\") != kOwnTask) return false;
  const std::string run = task_run(installed_exe(p));
  // The whole field must equal the command, so an extra argument or another path ends the
  // exemption. All columns are searched, which avoids relying on the position of the command in
  // the verbose listing.
  return std::find(fields.begin(), fields.end(), run) != fields.end();
}

// ---- Findings ----

findings::FindingPtr unit_finding(const std::string& path, const std::string& name,
                                  std::string_view content) {
  // The steps of the remedy are ordered: the unit is disabled while its file is still there, then
  // the file is removed, and the reload makes systemd notice that it is gone.
  Finding f{.Severity = Severity::kCritical,
            .Category = "persistence_systemd",
            .Title = "RAT systemd --user unit: " + name,
            .Path = path,
            .Details = std::string(CutBytes(content, 300)),
            .Remediation = fmt::format(
                "systemctl --user disable --now {}\n  rm {}\n  systemctl --user daemon-reload",
                name, path)};
  f.Meta.Quarantine = true;
  f.Meta.SystemdUnit = name;
  f.Meta.Evidence = {"unit references RAT indicators"};
  return findings::Make(std::move(f));
}

}  // namespace

// Reads the user's crontab through the command, then the files of three system folders. A crontab
// line needs a scheduled-task keyword or "@reboot" to be reported at all; a critical word only
// raises the severity of a line that got that far. The exit status is not looked at, so a user
// without a crontab simply contributes no matching line.
Findings System::CheckCron() const {
  Findings out;
  if (P.IsWindows()) return out;
  auto listed = P.RunRC(15s, "crontab", {"-l"});
  for (auto line : base::strings::Split(listed.out, "\n")) {
    auto text = TrimSpace(line);
    if (text.empty() || text.starts_with('#')) continue;
    std::string lower = ToLower(text);
    if (!contains_any(lower, I.ScheduledTaskKeywords) &&
        lower.find("@reboot") == std::string::npos) {
      continue;
    }
    Finding f{.Severity = Severity::kWarning,
              .Category = "persistence_cron",
              .Title = "Suspicious crontab entry",
              .Details = std::string(CutBytes(text, 160)),
              .Remediation = "crontab -e   # remove the line you didn't add"};
    if (contains_any(lower, I.ScheduledTaskCritical)) {
      f.Severity = Severity::kCritical;
      // The line as listed, neither trimmed nor cut, unlike Details; it is set for critical
      // entries alone.
      f.Meta.CronLine = std::string(line);
    }
    out.push_back(findings::Make(std::move(f)));
  }
  for (std::string_view dir : {"/etc/cron.d", "/etc/cron.daily", "/etc/cron.hourly"}) {
    const std::string folder = P.root + std::string(dir);
    for (const auto& e : hostfs::List(folder)) {
      if (e.kind == base::fs::Kind::kDirectory) continue;
      const std::string path = base::filepath::Join({folder, e.name});
      // The content decides here; the file's name plays no part.
      if (!contains_any(ToLower(hostfs::Read(path, kCap)), system_cron_words())) continue;
      out.push_back(findings::Make({.Severity = Severity::kHigh,
                                    .Category = "persistence_cron",
                                    .Title = "Suspicious system cron file: " + e.name,
                                    .Path = path,
                                    .Remediation = "sudo rm " + path}));
    }
  }
  return out;
}

// Joins two views of the same units, the files on disk and what systemd has loaded. They are not
// merged, so a unit seen in both gives two findings, while one whose file was deleted but which is
// still loaded gives the second alone.
Findings System::CheckSystemdUser() const {
  Findings out;
  if (!P.IsLinux()) return out;

  // Unit files, every depth. A unit enabled through a "*.wants/" link is reached twice: the
  // link is reported only when its target is not reported on its own.
  struct Hit {
    std::string path, name, real;
    bool link = false;
    std::string content;
  };
  std::vector<Hit> hits;
  const std::string dir = P.Join({P.Home, ".config", "systemd", "user"});
  hostfs::Walk(P, dir, nullptr, [&](const std::string& path, const base::fs::DirEntry& e) {
    if (e.kind == base::fs::Kind::kDirectory || !path.ends_with(".service")) return;
    if (!base::fs::Stat(path)) return;  // a dangling link
    std::string content = hostfs::Read(path, kCap);
    // A "*.wants/" link to the guard's unit passes here as well, since it bears the same name and
    // its content is read through the link.
    if (own_systemd_unit(P, e.name, content)) return;
    if (!contains_any(e.name, I.RatServiceNames) && !contains_any(content, unit_words())) return;
    // If the path cannot be resolved, the hit stands for itself under its own path, so it is still
    // reported.
    auto real = base::fs::RealPath(path);
    hits.push_back({path, e.name, real ? *real : path, e.kind == base::fs::Kind::kSymlink,
                    std::move(content)});
  });
  // The targets of plain files are gathered before any link is judged, because the walk may reach
  // a link before its file. With x.service and default.target.wants/x.service pointing to it, the
  // file alone is reported. When two links lead to one unit outside the folder, the first insert
  // succeeds and the second fails, which leaves one finding.
  std::set<std::string> reported;
  for (const auto& h : hits) {
    if (!h.link) reported.insert(h.real);
  }
  for (const auto& h : hits) {
    if (h.link && !reported.insert(h.real).second) continue;
    out.push_back(unit_finding(h.path, h.name, h.content));
  }

  // Units systemd has loaded.
  auto listed =
      P.RunRC(15s, "systemctl", {"--user", "list-units", "--all", "--no-pager", "--plain"});
  for (auto line : base::strings::Split(listed.out, "\n")) {
    // The whole row is searched, so a name in the description column counts too.
    if (!contains_any(line, I.RatServiceNames)) continue;
    out.push_back(findings::Make({.Severity = Severity::kCritical,
                                  .Category = "persistence_systemd",
                                  .Title = "RAT unit loaded in systemd --user",
                                  .Details = std::string(TrimSpace(line)),
                                  .Remediation = "systemctl --user disable --now "
                                                 "runtimedev-link.service"}));
  }
  return out;
}

// Has no platform test, unlike the other checks here; the folder's content decides. A file is
// judged by its text alone, since a .desktop file's name need not tell what it starts.
Findings System::CheckXDGAutostart() const {
  Findings out;
  const std::string dir = P.Join({P.Home, ".config", "autostart"});
  for (const auto& e : hostfs::List(dir)) {
    if (!e.name.ends_with(".desktop")) continue;
    const std::string path = P.Join({dir, e.name});
    std::string content = hostfs::Read(path, kCap);
    if (!contains_any(content, autostart_words())) continue;
    Finding f{.Severity = Severity::kCritical,
              .Category = "persistence_autostart",
              .Title = "RAT XDG autostart: " + e.name,
              .Path = path,
              .Details = std::string(CutBytes(content, 200)),
              .Remediation = "rm " + path};
    f.Meta.Quarantine = true;
    out.push_back(findings::Make(std::move(f)));
  }
  return out;
}

// Covers the user's agents and the system-wide agents and daemons in one pass. Either the file's
// name or its text is enough for a finding.
Findings System::CheckLaunchd() const {
  Findings out;
  if (!P.IsMac()) return out;
  const std::string agents = P.Join({P.Home, "Library", "LaunchAgents"});
  for (const std::string& dir :
       {agents, P.root + "/Library/LaunchAgents", P.root + "/Library/LaunchDaemons"}) {
    for (const auto& e : hostfs::List(dir)) {
      if (!e.name.ends_with(".plist")) continue;
      const std::string path = base::filepath::Join({dir, e.name});
      std::string content = hostfs::Read(path, kCap);
      // The exemption holds in the user's own LaunchAgents folder alone; the same plist in a
      // system folder goes through the word search like any other.
      if (dir == agents && own_launch_agent(P, e.name, content)) continue;
      if (!contains_any(e.name, I.RatServiceNames) && !contains_any(content, launchd_words())) {
        continue;
      }
      Finding f{
          .Severity = Severity::kCritical,
          .Category = "persistence_launchd",
          .Title = "RAT LaunchAgent: " + e.name,
          .Path = path,
          .Details = std::string(CutBytes(content, 200)),
          .Remediation = fmt::format("launchctl bootout gui/$(id -u) {}\n  rm {}", path, path)};
      f.Meta.Quarantine = true;
      f.Meta.LaunchdPlist = path;
      out.push_back(findings::Make(std::move(f)));
    }
  }
  return out;
}

// A RunKeys source set on the System takes the place of the host's registry. The values come back
// in a map, so findings follow the order of the value names.
std::map<std::string, std::string> System::run_keys() const {
  return (RunKeys ? *RunKeys : HostRunKeys()).Values();
}

// Looks at three places in turn: the task list, the Startup folder and the Run values. Each adds
// to the same result, and nothing is merged between them.
Findings System::CheckWindowsTasks() const {
  Findings out;
  if (!P.IsWindows()) return out;

  auto listed = P.RunRC(40s, "schtasks", {"/query", "/fo", "CSV", "/v"});
  for (auto row : base::strings::Split(listed.out, "\n")) {
    // The word search runs first, so the CSV fields are parsed just for rows that hold a task
    // word. Each remaining row gives a finding, and a task listed on several rows gives several.
    if (!contains_any(ToLower(row), task_words()) || own_task(P, row)) continue;
    auto m = schtask_name_re().FindStringSubmatch(row);
    // The name keeps its leading backslash, which schtasks accepts after /TN. It stays empty when
    // the row does not have the expected quoted columns.
    std::string name = m.size() > 1 ? m[1] : std::string();
    Finding f{.Severity = Severity::kCritical,
              .Category = "persistence_schtasks",
              .Title = "RAT scheduled task",
              .Details = std::string(CutBytes(row, 200)),
              .Remediation = fmt::format("schtasks /Delete /TN \"{}\" /F", name)};
    f.Meta.Schtask = name;
    out.push_back(findings::Make(std::move(f)));
  }

  const std::string startup =
      P.Join({P.AppData(), "Microsoft", "Windows", "Start Menu", "Programs", "Startup"});
  for (const auto& e : hostfs::List(startup)) {
    const std::string path = P.Join({startup, e.name});
    // A link to a folder is passed over like a folder. IsDir is asked for links alone, as the
    // listing already tells the kind of the others.
    if (e.kind == base::fs::Kind::kDirectory ||
        (e.kind == base::fs::Kind::kSymlink && base::fs::IsDir(path))) {
      continue;
    }
    // The guard's own launcher, "RookhollowGuard.vbs", holds no Startup word.
    if (!contains_any(ToLower(e.name), startup_words())) continue;
    // Rated high rather than critical: only the item's name was matched, and its content is not
    // read.
    out.push_back(findings::Make({.Severity = Severity::kHigh,
                                  .Category = "persistence_startup",
                                  .Title = "Suspicious Startup item: " + e.name,
                                  .Path = path,
                                  .Remediation = "del \"" + path + "\""}));
  }

  // A harmless-looking value name does not hide its command, because the data is what gets
  // searched; the name serves the title and the delete command.
  for (const auto& [name, data] : run_keys()) {
    if (!contains_any(ToLower(data), run_key_words())) continue;
    out.push_back(findings::Make(
        {.Severity = Severity::kCritical,
         .Category = "persistence_registry",
         .Title = "Suspicious HKCU Run key: " + name,
         .Details = std::string(CutBytes(data, 200)),
         .Remediation = fmt::format(
             "reg delete \"HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run\" /v \"{}\" /f",
             name)}));
  }
  return out;
}

}  // namespace rookhollow::scan
