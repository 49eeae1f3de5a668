// What every command shares: the command context and small helpers.
#pragma once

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
};

base::Result<Ctx> NewCtx();
// NewCtx, or the error on standard error and exit 2.
Ctx MustCtx();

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

// Writes text to standard output / standard error as it is.
void Out(std::string_view text);
void ErrOut(std::string_view text);

}  // namespace rookhollow::cli
