// What every command shares: the command context and small helpers.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "iocs/iocs.h"
#include "journal/journal.h"
#include "platform/platform.h"

namespace rookhollow::cli {

// Built once per command, then only read.
struct Ctx {
  platform::Info P;
  std::string DataDir;
  config::Config Cfg;
  iocs::IOCsPtr I;
  // Why config.json could not be read (Cfg then holds the defaults); empty when it was read or
  // is absent. NewCtx warns about it once on standard error.
  std::string CfgProblem;
  // Why the data directory cannot be used (no home folder, or one where it cannot be created);
  // empty when it can. A context built without state then has an empty DataDir, the default
  // settings and the embedded indicators.
  std::string DataDirProblem;
};

// The context. With `need_state` off, a data directory that cannot be used is no failure: the
// command runs without state (DataDirProblem says why).
base::Result<Ctx> NewCtx(bool need_state = true);
// NewCtx, or the error on standard error and exit 2.
Ctx MustCtx(bool need_state = true);

// The journal of the context: 10 MiB rotation, the journal settings, the protection history
// imported into a journal that has no file yet.
journal::JournalPtr OpenJournal(const Ctx& c);

// The lowest severity the journal records: journal_min_severity by name, else HIGH.
findings::Severity JournalMinSeverity(const config::Config& cfg);

// Each entry made absolute; "~" stands for the home directory. Fails with
// "not a directory: <path>" on the first entry that is not an existing directory.
base::Result<std::vector<std::string>> AbsDirs(const std::vector<std::string>& dirs);

// Standard input is a terminal.
bool IsTTY();

// Whether a file can be written at `path`, given with `option`, before the command acts: the
// folder it goes in exists and is writable, and the path is no folder. "-" (standard output)
// passes. The error names the option and the path.
base::Status CheckOutputPath(std::string_view option, const std::string& path);
// Whether a file can be created in the folder `dir`, for output whose name the command chooses
// (`option` names the way to choose another place).
base::Status CheckOutputFolder(const std::string& dir, std::string_view option);
// An input error found before the command acts: an error line of the console (standard error).
void InputError(std::string_view message);

// From here on SIGTERM, SIGHUP and SIGINT (those not ignored) end the program as they do by
// default, after killing the process group of every child still running; for commands with no
// orderly stop of their own, such as scan.
void KillChildrenOnSignals();

// Writes text to standard output / standard error as it is.
void Out(std::string_view text);
void ErrOut(std::string_view text);

// The first detail rows of `status`: (label, value) pairs. Starts as the base link; command
// files wrap it once at start-up (the new link holds and calls the previous one).
using StatusRow = std::pair<std::string, std::string>;
using StatusRowsFn = std::function<std::vector<StatusRow>(const Ctx&)>;
std::vector<StatusRow> BaseStatusRows(const Ctx& c);
extern StatusRowsFn StatusRows;

// Keeps the housekeeping task and the event upload apart: 0 free, 1 taken. Take with
// compare-and-swap 0 -> 1, release with a store of 0 on every way out.
extern std::atomic<std::uint32_t> JobBusy;
// Takes JobBusy; false when it is already taken.
bool TryTakeJobBusy();
void ReleaseJobBusy();

}  // namespace rookhollow::cli
