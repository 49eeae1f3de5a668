/*
 * Generates AppleScript for two small applets, compiles it into app bundles and removes those
 * bundles again. Both installers answer a dry run first, then check the platform and hand their
 * script and property-list settings to one shared build routine, which compiles, edits Info.plist
 * and signs, in that order. The bundle identifier written there later serves as the proof of
 * ownership that lets the launcher be replaced or deleted. No state is kept between calls except
 * what lies on disk.
 */
#include "notify/macapp.h"

#include <chrono>
#include <vector>

#include "base/exec.h"
#include "base/filepath.h"
#include "base/fs.h"
#include "base/quote.h"
#include "base/strings.h"

namespace rookhollow::notify {
namespace {

using namespace std::chrono_literals;

// Lies beside the applet during a build only. The name is fixed, so two builds in the same folder
// must not overlap.
constexpr std::string_view kScriptName = ".rookhollow-applet.applescript";
constexpr int64_t kPlistCap = 1 << 20;

// Passed in this order to "plutil -replace": key, type, value.
struct PlistSetting {
  std::string key;
  std::string type;  // "-string" or "-bool"
  std::string value;
};

// The program as a shell word, always single-quoted.
std::string shell_word(std::string_view s) {
  return base::ShellQuote(s, {.bare = base::ShellBare::kNever});
}

// The inside of an AppleScript string literal.
std::string AppleScriptEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // Applied to the finished shell command, since AppleScript undoes its escapes before the shell
    // sees the text: say "hi" becomes say \"hi\", and each backslash is doubled.
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

bool IsMacLauncher(const std::string& app) {
  // Looks for the identifier anywhere in the file's bytes instead of parsing it. A missing or
  // unreadable Info.plist counts as not ours, so the application is neither overwritten nor
  // deleted.
  auto plist =
      base::fs::ReadCapped(base::filepath::Join({app, "Contents", "Info.plist"}), kPlistCap);
  return plist && plist->data.find(kLauncherBundleID) != std::string::npos;
}

// Removes the script file on every way out of buildApplet.
class ScriptFile {
 public:
  // Owns the file, not just its name; copying is disabled because a copy's destructor would delete
  // the script while it is still needed.
  explicit ScriptFile(std::string path) : path_(std::move(path)) {}
  ~ScriptFile() { (void)base::fs::Remove(path_); }
  ScriptFile(const ScriptFile&) = delete;
  ScriptFile& operator=(const ScriptFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

base::Status BuildApplet(const platform::Info& info, const std::string& app,
                         const std::string& script, const std::vector<PlistSetting>& settings) {
  // Checked before anything is touched, so a missing tool leaves an applet from an earlier build
  // intact.
  for (std::string_view tool : {"osacompile", "plutil"}) {
    if (!base::exec::LookPath(tool)) return base::Failf("{} not found", tool);
  }
  std::string dir = base::filepath::Dir(app);
  if (auto s = base::fs::MkdirAll(dir, 0755); !s) return s;
  std::string script_path = base::filepath::Join({dir, kScriptName});
  if (auto s = base::fs::WriteFile(script_path, script, 0644); !s) return s;
  ScriptFile guard(script_path);

  (void)base::fs::RemoveAll(app);
  // The old bundle is deleted just above, so nothing of it can survive in the new one.
  auto r = info.RunRC(60s, "osacompile", {"-o", app, script_path});
  if (r.code != 0) {
    return base::Fail("osacompile failed: " + std::string(base::strings::TrimSpace(r.err)));
  }
  std::string plist = base::filepath::Join({app, "Contents", "Info.plist"});
  // osacompile creates the Info.plist, so the edits come after it. They also precede codesign,
  // because the signature covers that file and a later change would invalidate it.
  for (const auto& s : settings) {
    r = info.RunRC(20s, "plutil", {"-replace", s.key, s.type, s.value, plist});
    if (r.code != 0) {
      return base::Fail("plutil failed: " + std::string(base::strings::TrimSpace(r.err)));
    }
  }
  (void)info.RunRC(60s, "codesign", {"-s", "-", "-f", "--deep", app});
  // The codesign result is ignored, so a bundle that could not be signed still counts as built.
  return {};
}

}  // namespace

std::string MacAppPath(std::string_view install_dir) {
  return base::filepath::Join({install_dir, "Rookhollow Notifier.app"});
}

std::string MacLauncherPath(std::string_view home) {
  return base::filepath::Join({home, "Applications", "Rookhollow.app"});
}

std::string NotifierScript(std::string_view program) {
  // "do shell script" waits until the command's output is closed; the redirections and the final
  // "&" let the applet return at once while the alert window stays open.
  std::string cmd = AppleScriptEscape(shell_word(program) + " alerts --gui >/dev/null 2>&1 &");
  // Three arguments are title, subtitle and message, and two are title and message. With fewer, as
  // when the user opens the applet, the alert list is shown.
  return "on run argv\n"
         "\tset n to count of argv\n"
         "\tif n >= 3 then\n"
         "\t\tdisplay notification (item 3 of argv) with title (item 1 of argv) subtitle (item 2 "
         "of argv)\n"
         "\telse if n = 2 then\n"
         "\t\tdisplay notification (item 2 of argv) with title (item 1 of argv)\n"
         "\telse\n"
         "\t\topenAlerts()\n"
         "\tend if\n"
         "end run\n"
         "\n"
         "on reopen\n"
         "\topenAlerts()\n"
         "end reopen\n"
         "\n"
         "on openAlerts()\n"
         "\tdo shell script \"" +
         cmd +
         "\"\n"
         "end openAlerts\n";
}

std::string LauncherScript(std::string_view program) {
  // With exec the program replaces the Terminal window's shell, so no prompt is left behind when
  // it ends.
  std::string cmd = AppleScriptEscape("exec " + shell_word(program) + " ui --pause");
  return "on run\n"
         "\ttell application \"Terminal\"\n"
         "\t\tactivate\n"
         "\t\tdo script \"" +
         cmd +
         "\"\n"
         "\tend tell\n"
         "end run\n";
}

std::pair<std::string, std::string> MacArgs(std::string_view body) {
  // Trimming first keeps a leading blank line from becoming an empty subtitle: "\nA\n\n B\n" gives
  // "A" and "B".
  std::string_view b = base::strings::TrimSpace(body);
  auto nl = b.find('\n');
  if (nl == std::string_view::npos) return {std::string(b), ""};
  return {std::string(base::strings::TrimSpace(b.substr(0, nl))),
          std::string(base::strings::TrimSpace(b.substr(nl + 1)))};
}

base::Result<std::string> InstallMacNotifier(const platform::Info& info,
                                             std::string_view install_dir, std::string_view program,
                                             bool dry_run) {
  std::string app = MacAppPath(install_dir);
  // Answered before the platform check, so a preview works on other systems too.
  if (dry_run) {
    return "would build " + app + " (osacompile) with bundle id " + std::string(kNotifierBundleID);
  }
  if (!info.IsMac()) return base::Fail("macOS only");
  // LSUIElement keeps the notifier out of the Dock, so showing a notification does not make an
  // icon appear there.
  std::vector<PlistSetting> settings = {
      {"CFBundleIdentifier", "-string", std::string(kNotifierBundleID)},
      {"CFBundleName", "-string", "Rookhollow"},
      {"CFBundleDisplayName", "-string", "Rookhollow"},
      {"LSUIElement", "-bool", "true"},
  };
  if (auto s = BuildApplet(info, app, NotifierScript(program), settings); !s) {
    return std::unexpected(s.error());
  }
  return "built " + app;
}

base::Result<std::string> InstallMacLauncher(const platform::Info& info, std::string_view home,
                                             std::string_view program, bool dry_run) {
  std::string app = MacLauncherPath(home);
  if (dry_run) return "would build " + app + " (opens `rookhollow ui` in Terminal)";
  if (!info.IsMac()) return base::Fail("macOS only");
  // Must come before BuildApplet, which deletes whatever is at this path.
  if (base::fs::Exists(app) && !IsMacLauncher(app)) {
    return base::Fail(app + " exists and is not Rookhollow's");
  }
  std::vector<PlistSetting> settings = {
      {"CFBundleIdentifier", "-string", std::string(kLauncherBundleID)},
      {"CFBundleName", "-string", "Rookhollow"},
      {"CFBundleDisplayName", "-string", "Rookhollow"},
  };
  if (auto s = BuildApplet(info, app, LauncherScript(program), settings); !s) {
    return std::unexpected(s.error());
  }
  return "built " + app;
}

void RemoveMacNotifier(std::string_view install_dir) {
  (void)base::fs::RemoveAll(MacAppPath(install_dir));
}

void RemoveMacLauncher(std::string_view home) {
  std::string app = MacLauncherPath(home);
  if (IsMacLauncher(app)) (void)base::fs::RemoveAll(app);
}

}  // namespace rookhollow::notify
