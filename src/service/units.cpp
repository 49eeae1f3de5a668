// The texts of the service definitions and the quoting that builds them.
#include <cstdlib>
#include <set>

#include "base/quote.h"
#include "base/strings.h"
#include "service/service.h"

namespace rookhollow::service {
namespace {

// Builds texts only; writing the files and running the service managers is left to the callers.
// Results depend on the arguments alone, apart from launchd_path without an argument, which reads
// PATH. Values are escaped for their target format before they are joined: the systemd helpers
// serve both units, xml_text the property list, and task_run the Windows command line, which
// vbs_launcher wraps in a second layer of quoting. A line break passes through environment and
// sd_specifiers unchanged, so values for a unit have to be checked for one beforehand.
constexpr std::string_view kDescription =
    "Description=Rookhollow guard (PolinRider detector / responder)\n";

// systemd expands "%" specifiers in every setting written here; "%%" is a literal "%".
std::string sd_specifiers(std::string_view s) { return base::strings::ReplaceAll(s, "%", "%%"); }

// Text inside a property list element: "&", "<" and ">" as entities.
std::string xml_text(std::string_view s) { return base::XmlEscape(s, base::XmlQuotes::kKeep); }

// One ExecStart word: shell-quoted, then "%" and "$" (variable expansion) made literal.
std::string exec_word(std::string_view s) {
  const std::string word =
      base::ShellQuote(s, {.apostrophe = base::ShellApostrophe::kDoubleQuoted});
  // Quoting does not stop systemd from expanding these signs, so they are doubled after it: a$b%c
  // inside a word becomes a$$b%%c.
  return base::strings::ReplaceAll(sd_specifiers(word), "$", "$$");
}

std::string exec_start(const std::vector<std::string>& command) {
  std::string out = "ExecStart=";
  for (size_t i = 0; i < command.size(); ++i) {
    if (i > 0) out += ' ';
    out += exec_word(command[i]);
  }
  return out + "\n";
}

// "Environment=NAME=value"; a value holding a blank, a quote or a backslash is written as one
// double-quoted assignment with C escapes for the quote and the backslash.
std::string environment(std::string_view name, std::string_view value) {
  std::string assignment = std::string(name) + "=" + sd_specifiers(value);
  // The quotes enclose the name as well: /srv/my data gives Environment="ROOKHOLLOW_HOME=/srv/my
  // data". A "$" needs no doubling, as systemd does not expand variables in this setting.
  if (value.find_first_of(" \t\"\\") == std::string_view::npos) {
    return "Environment=" + assignment + "\n";
  }
  // Backslashes go first; the other way round, the backslash added before each quote would itself
  // be doubled.
  std::string quoted = base::strings::ReplaceAll(assignment, "\\", "\\\\");
  quoted = base::strings::ReplaceAll(quoted, "\"", "\\\"");
  return "Environment=\"" + quoted + "\"\n";
}

}  // namespace

std::string launchd_path(std::string_view path_env) {
  std::vector<std::string> entries;
  for (auto e : base::strings::Split(path_env, ":")) entries.emplace_back(e);
  for (const char* extra :
       {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
    entries.emplace_back(extra);
  }
  std::set<std::string> seen;
  std::vector<std::string> kept;
  for (auto& e : entries) {
    // The first of equal entries stays, so the order of path_env wins: "/usr/bin::/x/bin" gives
    // /usr/bin:/x/bin:/opt/homebrew/bin:/usr/local/bin:/bin:/usr/sbin:/sbin.
    if (e.empty() || !seen.insert(e).second) continue;
    kept.push_back(e);
  }
  return base::strings::Join(kept, ":");
}

std::string launchd_path() {
  const char* path = std::getenv("PATH");
  return launchd_path(path ? path : "");
}

std::string SystemdUnit(const std::vector<std::string>& command, std::string_view log,
                        std::string_view home) {
  std::string out = "[Unit]\n";
  out += kDescription;
  out += "\n[Service]\nType=simple\n";
  out += exec_start(command);
  out += "Restart=always\nRestartSec=30\nNice=10\nIOSchedulingClass=idle\n";
  if (!home.empty()) out += environment("ROOKHOLLOW_HOME", home);
  out += "StandardOutput=append:" + sd_specifiers(log) + "\n";
  out += "StandardError=append:" + sd_specifiers(log) + "\n";
  out += "\n[Install]\nWantedBy=default.target\n";
  return out;
}

std::string SystemUnit(const std::vector<std::string>& command, std::string_view data_dir) {
  std::string out = "[Unit]\n";
  out += kDescription;
  out += "After=network-online.target\nWants=network-online.target\n\n[Service]\nType=simple\n";
  out += exec_start(command);
  out += "Restart=always\nRestartSec=30\nNice=10\nIOSchedulingClass=idle\n";
  out += environment("ROOKHOLLOW_HOME", data_dir);
  // The "-" lets the unit start without the file. Values in it override Environment= lines, so a
  // ROOKHOLLOW_HOME set there wins over data_dir.
  out += "EnvironmentFile=-" + std::string(kEnvFile) + "\n";
  out += "StandardOutput=journal\nStandardError=journal\nNoNewPrivileges=yes\n";
  out += "\n[Install]\nWantedBy=multi-user.target\n";
  return out;
}

std::string EnvFileTemplate() {
  return "# Extra environment for the Rookhollow guard (systemd EnvironmentFile).\n"
         "# Uncomment and fill in what you need, then: sudo systemctl restart rookhollow-guard\n"
         "#\n";
}

std::string LaunchdPlist(const std::vector<std::string>& command, std::string_view log,
                         std::string_view home, std::string_view path_list) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n";
  auto key = [&](std::string_view k) { out += "\t<key>" + std::string(k) + "</key>\n"; };
  // Writes v unescaped, so values from outside go through xml_text first; fixed words are passed
  // directly.
  auto str = [&](std::string_view indent, std::string_view v) {
    out += std::string(indent) + "<string>" + std::string(v) + "</string>\n";
  };
  key("Label");
  str("\t", kLaunchdLabel);
  key("ProgramArguments");
  out += "\t<array>\n";
  // One string per argument: launchd hands them to the program as they are, so blanks need no
  // shell quoting.
  for (const auto& c : command) str("\t\t", xml_text(c));
  out += "\t</array>\n";
  key("RunAtLoad");
  out += "\t<true/>\n";
  key("KeepAlive");
  out += "\t<true/>\n";
  // With KeepAlive, a guard that keeps exiting is started again at most once in 10 seconds.
  key("ThrottleInterval");
  out += "\t<integer>10</integer>\n";
  key("ProcessType");
  str("\t", "Background");
  key("LowPriorityIO");
  out += "\t<true/>\n";
  key("Nice");
  out += "\t<integer>10</integer>\n";
  key("StandardOutPath");
  str("\t", xml_text(log));
  key("StandardErrorPath");
  str("\t", xml_text(log));
  key("EnvironmentVariables");
  out += "\t<dict>\n\t\t<key>PATH</key>\n";
  str("\t\t", xml_text(path_list));
  if (!home.empty()) {
    out += "\t\t<key>ROOKHOLLOW_HOME</key>\n";
    str("\t\t", xml_text(home));
  }
  out += "\t</dict>\n</dict>\n</plist>\n";
  return out;
}

std::string task_run(const std::vector<std::string>& command) {
  if (command.empty()) return {};
  std::string out = "\"" + command[0] + "\"";
  for (size_t i = 1; i < command.size(); ++i) {
    const auto& e = command[i];
    out += ' ';
    // Arguments are quoted only for a space, the program in any case: C:\g.exe, guard and C:\my
    // data become "C:\g.exe" guard "C:\my data".
    out += e.find(' ') != std::string::npos ? "\"" + e + "\"" : e;
  }
  return out;
}

std::string vbs_launcher(const std::vector<std::string>& command) {
  // VBScript writes a quote inside a string as two, so the line "C:\g.exe" guard becomes s.Run
  // """C:\g.exe"" guard", 0, False. The 0 hides the window, and False lets the script end without
  // waiting for the guard.
  return "Set s = CreateObject(\"WScript.Shell\")\r\ns.Run \"" +
         base::strings::ReplaceAll(task_run(command), "\"", "\"\"") + "\", 0, False\r\n";
}

}  // namespace rookhollow::service
