// The rules of code hidden from a person reading the file: code pushed off-screen by long blank
// runs, machine-obfuscated code, and long runs of characters that draw nothing. Each judges a
// script (.js ... .htm) only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "findings/finding.h"
#include "scan/content.h"
#include "scan/rule.h"

namespace rookhollow::scan {

// Read caps of the hidden and invisible code rules and of the obfuscation rule.
inline constexpr int64_t kHiddenCodeCap = 8 * kMiB;
inline constexpr int64_t kObfuscationCap = 4 * kMiB;

// Code pushed off-screen by a run of at least hidden_padding_min blanks or tabs, when that code
// runs code. Reads up to 8 MiB.
findings::Findings HiddenCode(const RuleContext& repo, const ScannedFile& file);
// A machine-obfuscated script (score 3 or more) that runs code; minified and bundled file names
// are never scored. Reads up to 4 MiB.
findings::Findings ObfuscatedCode(const RuleContext& repo, const ScannedFile& file);
// 12 or more invisible characters in a row: CRITICAL when the file also decodes text and runs
// code, else WARNING. Reads up to 8 MiB.
findings::Findings InvisibleCode(const RuleContext& repo, const ScannedFile& file);

// The obfuscation score of a text (0 to 10) and the reasons, in the order of the tests.
struct Obfuscation {
  int Score = 0;
  std::vector<std::string> Reasons;
};
Obfuscation ObfuscationScore(std::string_view text);

}  // namespace rookhollow::scan
