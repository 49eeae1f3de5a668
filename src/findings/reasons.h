// Reason sentences: why a finding has its severity, and why its response was (or was not)
// taken. Built from the finding alone; nothing here fails.
#pragma once

#include <string>

#include "findings/finding.h"

namespace rookhollow::findings {

// The text that matched: Meta.Matched, else the quoted part of the first evidence line that
// begins with a known evidence prefix, else the first evidence line, else "".
std::string Because(const Finding& f);

// The reason for the finding's severity, plus the matched text when known.
std::string Why(const Finding& f);

// The reason for the response recorded in Action, or for the lack of one.
std::string WhyAction(const Finding& f);

// The action of a finding on a file the response rewrote, when the file checked again no
// longer shows it: what it found was in the part that was removed.
inline constexpr std::string_view kGoneWithPayload = "removed with the payload";

// The action of a finding whose file was no longer there when the response came (removed while
// the question was asked, or by another response meanwhile).
inline constexpr std::string_view kGoneBeforeResponse =
    "already gone when the response came; nothing left to do";

// The start of the evidence line of a process that only names an indicator as an operand of a
// viewer, pager, editor or search tool.
inline constexpr std::string_view kReaderOperandEvidence = "named only as an operand of ";

// "Why: " + Why, then (when worth telling) a second line "Response: " + WhyAction; lines are
// joined by one line feed, with no final line feed.
std::string Explain(const Finding& f);

}  // namespace rookhollow::findings
