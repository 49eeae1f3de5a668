// The campaign content rule: literal signatures, markers, XOR keys, dead drops, C2 references,
// chat-bot exfiltration, known file hashes and PHP running node, in the text a scan step read.
// Every function here only reads its arguments: safe to run on several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "findings/finding.h"
#include "helpers/readlog.h"
#include "scan/content.h"
#include "scan/rule.h"

namespace rookhollow::scan {

// Read caps of the campaign content rule: files up to 20 MiB are searched whole, larger regular
// files in parts (kStreamWindow).
inline constexpr int64_t kSignatureCap = 20 * kMiB;
// Largest file read in parts; a larger one is not read, and its WARNING finding says so.
inline constexpr int64_t kStreamMax = 256 * kMiB;
// The parts of a file read in parts, and the bytes two of them share, so that no indicator or
// rule's match that spans the end of one part is missed.
inline constexpr size_t kStreamWindow = 8 * kMiB;
inline constexpr size_t kStreamOverlap = 256 * 1024;

// Appended to the details of a finding in a file too large for the protector to rewrite.
inline constexpr std::string_view kStreamNote =
    "\n(found in a file too large to clean automatically; it was read in parts)";

// The title opening of the INFO findings of a scan report this program wrote.
inline constexpr std::string_view kOwnReportTitle = "Rookhollow scan report quotes ";

// Whether `text`, the whole content of the file at `path`, is a scan report this program wrote:
// a .json file (not one of the names tools read as configuration) that holds exactly the
// document the report writer makes of the report it decodes to.
bool IsOwnReport(std::string_view path, std::string_view text);

// True when PHP code in the text runs node with inline code (-e, --eval, -p, --print), directly
// in a shell call or through a variable passed to one.
bool php_runs_node(std::string_view text);

// The rule on the file at `path`, read whole up to 20 MiB, else in its parts; raises `checked`
// by one for a file read.
findings::Findings CheckSignatures(const RuleContext& repo, const std::string& path,
                                   int64_t& checked);

// The rule given a step's read of the file: the whole text when it fits the cap, else a regular
// file larger than 20 MiB read in parts through the fence of its folder (streamed_findings).
// Raises `checked` where signatures_in does.
// `digest`, when given, is the digest of file.text that the file's other uses share.
findings::Findings signatures_of(const RuleContext& repo, const std::string& path,
                                 const FileText& file, int64_t& checked,
                                 const RunTwoParts* run_parts = nullptr,
                                 helpers::BytesDigest* digest = nullptr);

// The rule on text already read; raises `checked` by one. `from_start` says the text is the
// file's content from its first byte, so the allow marker test can look at the text instead of
// reading the file's head.
// `run_parts`, when given, runs the indicator search and the digest of a large text.
// `digest`, when given and made of `text`, is where the text's digest comes from.
findings::Findings signatures_in(const RuleContext& repo, const std::string& path,
                                 std::string_view text, bool from_start, int64_t& checked,
                                 const RunTwoParts* run_parts = nullptr,
                                 helpers::BytesDigest* digest = nullptr);

// The finding with Meta.Evidence filled (at most 12 lines) and the first 6 of them in its
// details.
// `offset`: the place of the text in its file.
findings::Finding with_evidence(const RuleContext& repo, findings::Finding f, std::string_view text,
                                int64_t offset = 0);

// Opens a file and streams it (TextReader::Stream) with the window function given.
using Streamer = std::function<FileText(TextReader&, const TextReader::Window&)>;
// The content rules of a file too large to read whole, on the windows `stream` reads through
// `reader`: the campaign content rule (its known-file digest over the whole file) and, with
// `code`, the hidden and invisible code rules. A file above kStreamMax gives its "File not
// scanned (over 256 MiB)" WARNING; findings of a file above kSignatureCap are not cleanable.
// The findings carry the identity of the read, with the digest of the bytes streamed.
// Raises `checked` by one for a file read.
findings::Findings streamed_findings(const RuleContext& repo, const std::string& path,
                                     TextReader& reader, const Streamer& stream, bool code,
                                     int64_t& checked);

}  // namespace rookhollow::scan
