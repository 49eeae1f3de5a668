// The rules of framework configuration and entry files: their shape and the stage-1 hook.
#pragma once

#include "findings/finding.h"
#include "scan/rule.h"

namespace rookhollow::scan {

// A framework configuration file's shape: the INFO size finding above 4,096 bytes, then the
// first line above 400 bytes (HIGH when it hides code after 40 or more white-space characters,
// else INFO). Reads up to 20 MiB; the size of a file not read comes from the file system.
findings::Findings SizeAndLines(const RuleContext& repo, const ScannedFile& file);
// The stage-1 hook of an entry file: a base64 decode of an environment variable, or code
// evaluated straight from a base64 decode. Reads up to 20 MiB.
findings::Findings EntryHook(const RuleContext& repo, const ScannedFile& file);

}  // namespace rookhollow::scan
