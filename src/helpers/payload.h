// Payload content analysis: questions several rules ask about a file's or a line's content with
// the compiled indicator database. Pure functions of their input (bar the short head reads of
// AssetVerdict and IsAllowlisted); nothing here reports an error.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/re.h"
#include "helpers/fence.h"
#include "iocs/iocs.h"

namespace rookhollow::helpers {

// The allow marker ("rookhollow:allow-signatures"): in a file's first 512 bytes it exempts the
// file from the campaign signature rule.
using iocs::kAllowMarker;

// Result of AssetVerdict. `verdict` is "real", "code", "text" or "unknown"; an empty file is
// "text" with the detail kEmptyAssetNote.
inline constexpr std::string_view kEmptyAssetNote = "file is empty";
struct AssetResult {
  std::string verdict;
  std::string detail;
};

// Whether an asset file (font, image, dictionary) is what its extension says, judged from its
// first 8,192 bytes. `marker` is the compiled campaign marker expression (IOCs::Marker). Code
// tokens count anywhere in a text head (past a leading comment too), and never in markup without
// a script; a binary head is
// code only by a campaign marker; a magic counts only before binary data.
AssetResult AssetVerdict(const std::string& path, const base::re::Regex& marker);
// The same judgement of bytes already read: `bytes` is the file from its first byte (its head
// at least). `start`, when given, reads the file's first 20 MiB and one byte more for a head
// that reads as a script behind its magic; without it, `bytes` serves. `path` gives the
// extension only.
AssetResult AssetVerdictOf(std::string_view path, std::string_view bytes,
                           const base::re::Regex& marker,
                           const std::function<std::optional<std::string_view>()>& start = {});

// Whether the file carries the allow marker in its first 512 bytes and may carry it: never a
// named configuration, entry or fake-font file, an asset or dictionary file, or a script or page.
bool IsAllowlisted(const std::string& path, const iocs::IOCs& iocs);
// The same of the file a fence located at `path`, its head read on the fence's handle.
bool IsAllowlistedAt(const Fence::Spot& file, const std::string& path, const iocs::IOCs& iocs);
// The same judged on the file's bytes already read from its first one (`head`); no read.
bool IsAllowlistedHead(const std::string& path, std::string_view head, const iocs::IOCs& iocs);

// Short evidence lines describing the indicators found in `text`, de-duplicated, at most `max`;
// offsets are counted from `offset`, the place of the text in its file.
std::vector<std::string> Evidence(std::string_view text, const iocs::IOCs& iocs, int max,
                                  int64_t offset = 0);

// Whether `text` holds the URL path `path` as a whole path: not followed by a letter, digit, "-"
// or "_" (a path ending in "/", "=" or "?" counts anywhere).
bool ContainsURLPath(std::string_view text, std::string_view path);

// The line with string literal contents emptied and comments removed; "" for a comment line.
// With `marks` (offsets into the line, ascending), `live` gets for each whether the reading
// reached it as code: from there on, the result is that of the rest of the line read alone.
std::string StripLiterals(std::string_view line, std::span<const size_t> marks = {},
                          std::vector<bool>* live = nullptr);

// The leftmost ExecSink match in the live code of the line (StripLiterals), or "". `marks` and
// `live` as for StripLiterals.
std::string HiddenSink(std::string_view line, const iocs::IOCs& iocs,
                       std::span<const size_t> marks = {}, std::vector<bool>* live = nullptr);
// Whether the expression can match at the start of a text where it cannot after a blank (it
// holds "^" or "\A"): a suffix's answer then differs from the whole line's.
bool AnchorsAtStart(const base::re::Regex& re);

// The first stage-1 entry hook in `text`: a base64 decode of an environment value
// ("atob(process.env...)" or "Buffer.from(process.env..., 'base64')"), else an eval of a decode
// ("eval(atob...)").
std::optional<base::re::Span> EntryHook(std::string_view text);

// A script's text as node reads its tokens: the escapes of string and template literals decoded
// (hex, \u, octal, line continuations; a quote or backslash stays escaped), \u escapes of names
// decoded, each comment (with the white space around it) one blank, string literals joined by
// "+" made one literal, and the name `globalThis` written `global`. Everything else, regular
// expression literals included, is copied. One pass; the text never grows. With `map`, `from`
// holds for each byte of `text` the offset in the source of the token it comes from. nullopt
// when the reading changes nothing.
struct ScriptText {
  std::string text;
  std::vector<uint32_t> from;
};
std::optional<ScriptText> ScriptForm(std::string_view text, bool map = false);
// Whether the text holds what ScriptForm reads otherwise and a marker may be hidden with: an
// escape of a letter, digit or marker punctuation, globalThis indexed, a short comment between
// tokens on a line, or a short string literal joined to another. Quick (a few searches of the
// text), so that only such texts are read by ScriptForm for hidden markers.
bool HidesTokens(std::string_view text);

// UTF-16 to UTF-8; a unit that is no character, or a trailing odd byte, is U+FFFD.
std::string DecodeUTF16(std::string_view s, bool big_endian);
// A text that starts with a UTF-16 byte-order mark (FF FE little-endian, FE FF big-endian), as
// PowerShell, Windows Script Host and Python read it, or a UTF-32 one (FF FE 00 00, 00 00 FE FF),
// as PowerShell reads it: decoded to UTF-8 without the mark. nullopt for any other text.
std::optional<std::string> FromUTF16Marked(std::string_view text);

// Byte offset where an appended payload starts in `content`, or -1 when none is found. The
// payload starts at the earliest campaign marker, literal signature or XOR key (in the text as
// written, else in its ScriptForm); without one, at a hidden tail's blank run, else at an entry
// hook.
int64_t PayloadCut(std::string_view content, const iocs::IOCs& iocs);

namespace detail {
// Words after which "/" opens a regular expression rather than dividing.
bool regex_after_word(std::string_view word);
// Where the body of a regular-expression literal of script text `s` that starts at `i` (just
// after its opening "/") ends: just after the "/" that closes it (an escaped one, or one inside
// a [...] class, does not), else at the line end (\n, \r, U+2028, U+2029) or the text's end that
// comes first; `closed` says which.
size_t regex_literal_end(std::string_view s, size_t i, bool& closed);
// Whether the bytes read as a script from their first byte (as node reads a file it is told to
// run): every byte outside comments and string, template and regular-expression literals is
// one a script may hold (no NUL or other control byte but white space, valid UTF-8, no U+FFFD),
// every comment and literal closes (unless `cut`: the bytes are only the file's start), and
// there is code after the first word. A real font or image fails on its first binary bytes;
// one whose binary part sits inside a comment after its magic ("wOF2/*...*/=0;...") passes.
bool reads_as_script(std::string_view s, bool cut);
// A head is binary when it holds a NUL byte or when most of its bytes are neither printable
// ASCII (blanks included) nor part of a valid UTF-8 sequence.
bool binary_head(std::string_view head);
// The text (leading blanks removed) begins as a markup document: a tag, a declaration or a
// processing instruction ("<svg", "<!DOCTYPE", "<?xml"), possibly after comments that each end
// their line. A script cannot begin so.
bool markup_start(std::string_view text);
// Offset of a long blank run on the last line when the code after it runs code, or -1.
int64_t hidden_tail_cut(std::string_view content, const iocs::IOCs& iocs);
}  // namespace detail

}  // namespace rookhollow::helpers
