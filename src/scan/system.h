// The host scanner: checks that examine the machine itself (running processes, live
// connections to command-and-control addresses, and the host checks that join them) and turn
// what they see into findings. Printing, journaling and responding are the callers' work.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/re.h"
#include "findings/finding.h"
#include "iocs/iocs.h"
#include "platform/platform.h"
#include "scan/runkeys.h"
#include "ui/ui.h"

namespace rookhollow::scan {

// The process check's answers for the command lines of the last pass, for a caller that checks
// the running processes with the same indicators again and again (the guard's quick pass): a
// program name and command line seen then is not matched again. The caller empties it when the
// indicators change. Long command lines are matched every time and never kept.
struct ProcessMemo {
  static constexpr size_t kMaxKey = 4096;
  // Name, a NUL and the command line -> the broad and the strict expression (-1: none).
  using Answers = std::unordered_map<std::string, std::pair<int, int>>;
  Answers Last;  // the last pass
  Answers Now;   // the pass under way
};

// One host pass: three references the caller owns, built as a value for each pass and only
// read by the checks. Every check returns a possibly empty list of findings and never fails.
struct System {
  const platform::Info& P;  // host facts, runner, process and connection tables
  ui::UI& UI;               // receives the progress lines
  const iocs::IOCs& I;      // the indicator database
  // The Windows Run key to read; null reads this host's registry.
  const RunKeyReader* RunKeys = nullptr;
  // Answers of the process check kept from pass to pass; null matches every process.
  ProcessMemo* Memo = nullptr;
  // The addresses of the hosts this machine needs (update::NeededAddresses), asked once a pass
  // when a connection to a listed address is seen; null: GitHub's published ranges only.
  std::function<std::vector<iocs::Resolved>()> Needed{};

  // The process and connection checks, in that order (the guard's quick pass).
  findings::Findings Quick() const;
  // Every host check once, in fixed order; `infected` is true when the repository scan of the
  // same run found an infected repository.
  findings::Findings ScanAll(bool infected) const;

  // Running processes whose command line matches a process indicator ("malicious_process").
  findings::Findings CheckProcesses() const;
  // Live TCP connections to a command-and-control address ("c2_connection"). A listed address
  // of a host this machine needs (iocs::NeededAddress) is no command-and-control address here,
  // whatever the indicators say: its connections are never reported nor their owners killed.
  findings::Findings CheckNetwork() const;

  // Persistence entries. Each returns nothing at once on an OS where it does not apply.
  // The user's crontab and the system cron folders, all but Windows ("persistence_cron").
  findings::Findings CheckCron() const;
  // systemd user unit files and loaded user units, Linux ("persistence_systemd").
  findings::Findings CheckSystemdUser() const;
  // XDG autostart entries, every OS ("persistence_autostart").
  findings::Findings CheckXDGAutostart() const;
  // LaunchAgents and LaunchDaemons, macOS ("persistence_launchd").
  findings::Findings CheckLaunchd() const;
  // Scheduled tasks, Startup items and Run-key values, Windows ("persistence_schtasks",
  // "persistence_startup", "persistence_registry").
  findings::Findings CheckWindowsTasks() const;
  // Value name to data of the current user's Run key (through `RunKeys`).
  std::map<std::string, std::string> run_keys() const;

  // Host artefacts.
  // Directories, files, configuration, log and environment of the RAT ("rat_footprint").
  findings::Findings CheckRAT() const;
  // Injected code in the shell start-up files ("shell_injection").
  findings::Findings CheckShellRC() const;
  // Injected editor/app scripts and the global npm installation ("editor_injection",
  // "compromised_package").
  findings::Findings CheckEditorInjection() const;
  // Hosts-file lines that redirect a package registry ("hosts_tampering").
  findings::Findings CheckHosts() const;
  // A dropped portable Python (Windows, "stage4_python") or Node runtime ("stage4_runtime").
  findings::Findings CheckPortableRuntime() const;
  // Credential files, SSH private keys and authorized keys ("credential_exposure"); `infected`
  // raises their severity.
  findings::Findings CheckCredentials(bool infected) const;

  // The broad expression that matched a process and the strict one, each possibly null.
  struct ProcessMatch {
    const base::re::Regex* broad = nullptr;
    const base::re::Regex* strict = nullptr;
  };
  ProcessMatch match_process(std::string_view name, std::string_view cmd) const;
  // match_process through Memo.
  ProcessMatch remembered_match(std::string_view name, std::string_view cmd) const;
};

// True when at least one of the words occurs in text (case-sensitive); false for no words.
bool contains_any(std::string_view text, const std::vector<std::string>& words);

// The global npm package folder, found without running npm: NPM_CONFIG_PREFIX, else `prefix=`
// of the user npmrc, else of the global npmrc, else the folder that holds the npm found on
// PATH; the prefix's "lib/node_modules" ("node_modules" on Windows, where the default prefix is
// %APPDATA%\npm). Empty when none is known.
std::string global_npm_root(const platform::Info& p);

// Process ids never matched: `self` and every process for which `same_binary` holds, with all
// their descendants (children listed by PPID, followed depth first).
std::set<int64_t> own_process_tree(const std::vector<platform::Proc>& procs, int64_t self,
                                   const std::function<bool(const platform::Proc&)>& same_binary);

// `Name` without an exact trailing ".exe" (when longer than three bytes), lowered.
std::string program_base_name(std::string_view name);
// Whether the program is a viewer, pager, editor or search tool, which runs nothing its
// operands name.
bool reader_tool(std::string_view name);
// For a sandbox launcher, the command line with its mount and sandbox option arguments blanked.
std::string strip_sandbox_mounts(std::string_view name, std::string_view cmd);
// For git, the command line with the patterns of its search options removed.
std::string strip_git_patterns(std::string_view name, std::string_view cmd);

// The finding of one malicious process; `strict` may be null. `ppid` is not used. A reader
// tool's process is HIGH and never marked for killing.
findings::FindingPtr process_finding(int64_t pid, int64_t ppid, std::string_view name,
                                     std::string_view cmd, const base::re::Regex& broad,
                                     const base::re::Regex* strict, bool windows);

// The finding of one connection to a command-and-control address. `killable` says whether its
// owner may be offered for killing (a known PID that is not 1, not ours, not a kernel thread).
findings::FindingPtr c2Finding(std::string_view ip, uint32_t port, int64_t pid,
                               std::string_view cmd, std::string_view version, std::string_view os,
                               bool killable);

}  // namespace rookhollow::scan
