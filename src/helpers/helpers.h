// File and path primitives shared by the detection rules and the protector, and the fixed
// extension and directory tables that decide which files the scanner looks at.
//
// Every read of a scanned file goes through a capped reader here. The readers open regular
// files only (O_NONBLOCK, fstat must say regular file) and never read more than cap+1 bytes, so a
// FIFO, a device or a link to /dev/zero yields nothing instead of hanging or exhausting memory.
// None of these operations reports an error: a missing, unreadable, oversized or special path
// gives the empty result stated for each.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "base/re.h"
#include "findings/finding.h"
#include "helpers/fence.h"

namespace rookhollow::helpers {

using StringSet = std::set<std::string, std::less<>>;

// One file signature: the bytes `sig` at byte offset `off`.
struct magic {
  int64_t off = 0;
  std::string sig;
};

// ".woff", ".woff2", ".ttf", ".otf", ".eot".
const StringSet& FontExts();
// ".dict": dictionary files treated like binary assets.
const StringSet& DictExts();
// The ten script and page extensions (.js ... .htm).
const StringSet& WebCodeExts();
// The 27 text extensions the whole-tree walk reads.
const StringSet& TextExts();
// Lower-case extension to the signatures of a genuine file of that type (any one matches).
const std::map<std::string, std::vector<magic>, std::less<>>& AssetMagic();
// The keys of AssetMagic plus DictExts.
const StringSet& AssetExts();
// The 32 directory names the walks do not enter (exact, case-sensitive).
const StringSet& SkipDirs();

// The extension of `path` (from the last "." after the last "/" or "\"), lower-cased; "" when
// there is none.
std::string LowerExt(std::string_view path);
bool IsFontExt(std::string_view ext);
bool IsAssetExt(std::string_view ext);
bool IsTextExt(std::string_view ext);
// Image, style and source-map text a loader can be saved as (node runs a file of any unknown
// extension as a script): ".svg", ".css", ".scss", ".sass", ".less", ".map". The whole-tree walk
// searches them for the campaign's signatures only.
bool IsCarrierExt(std::string_view ext);
// Whether a walk skips a directory of this name; with `deep`, "node_modules" and "vendor" are
// entered, and below them (`in_dependency`) so are the build-output names ("dist", "build",
// ".next", ".nuxt", "target"): a package's published code lives there.
// Browser-profile names are skipped only outside a project (`in_project` false): inside one a
// folder named "Google" or "Cache" is the project's own code.
bool IsSkipDir(std::string_view name, bool deep = false, bool in_dependency = false,
               bool in_project = false);
// Whether the name is one a browser or desktop application gives a profile or cache folder.
bool IsBrowserProfileDir(std::string_view name);
// Whether the file is prose: a documentation or notes file by its extension (Markdown, plain
// text, reStructuredText, AsciiDoc) or by a changelog-style name (CHANGELOG, NEWS, SECURITY, …,
// with or without such an extension).
bool IsProse(std::string_view path);
// Whether a folder of this name holds installed dependencies ("node_modules", "vendor").
bool IsDependencyDir(std::string_view name);

// True when `path` equals a root or lies below one. Both sides are made absolute, cleaned and
// resolved through existing links; "~" roots are expanded; empty roots are skipped.
bool IsUnder(std::string_view path, const std::vector<std::string>& roots);
// The comparison of IsUnder on paths already cleaned and resolved (detail::clean): byte-exact,
// and the separator must follow the root, so a root that ends in "/" (the file-system root)
// holds only itself.
bool IsUnderClean(std::string_view path, const std::vector<std::string>& roots);

// A leading "~" replaced by the home directory ($HOME): "~" is home, "~/src" and "~work" are
// home joined with "src" / "work". Other paths are returned unchanged.
std::string expand(std::string_view path);

// The path readers below are for the host's own files (the protector's, the guard's, the host
// checks'): the scanner opens what lies below a scanned root through helpers::Fence, and the
// build's fence check refuses them in the scanner.
//
// Lower-case hexadecimal SHA-256 of a regular file of at most 50 MiB, streamed; "" otherwise.
inline constexpr int64_t kHashCap = 50ll << 20;
std::string SHA256(const std::string& path);
// SHA256 of the entry `name` of the folder open at `dirfd`; "" for a link there.
std::string SHA256At(int dirfd, const std::string& name);
// SHA256 of a regular file of any size, streamed in pieces (the digest an allow decision is
// about: the files the scan streams are larger than the cap); "" when it cannot be read.
std::string SHA256Whole(const std::string& path);

// The last n bytes of a regular file (all of it when smaller); "" on any failure or n <= 0.
std::string ReadTail(const std::string& path, int64_t n);

// The whole content of a regular file of at most `max` bytes; none when larger or unreadable.
std::optional<std::string> ReadBytes(const std::string& path, int64_t max);

// The category of the finding for a file a scan could not read; such a scan is incomplete.
inline constexpr std::string_view kUnscannedFile = "unscanned_file";
// A size cap as said to the user: "1 MiB" for whole MiB, else "N bytes".
std::string CapText(int64_t cap);
// The WARNING finding of a file a rule wanted to read and could not: "File not scanned (<why>):
// <name>".
findings::FindingPtr NotScanned(const std::string& path, std::string_view why);
// A project file's JSON text decoded as its tools read it (base::json::ParseProjectFile); none
// when it does not decode, and then, when the text may be JSON that could not be decoded here
// (nested too deep, too little memory), its NotScanned finding in `unread`.
std::optional<base::json::Json> DecodeProjectFile(const std::string& path, std::string_view text,
                                                  findings::FindingPtr& unread);
// NotScanned of a file that holds more than `cap` bytes: "File not scanned (over 1 MiB): <name>".
findings::FindingPtr OverCap(const std::string& path, int64_t cap);

// The bytes of the padding blank (iocs::kPadBlankClass) that starts at text[i], or 0.
size_t PadBlankAt(std::string_view text, size_t i);
// The bytes of the padding blank that ends just before text[end], or 0.
size_t PadBlankBefore(std::string_view text, size_t end);
// Whether the text holds a padding blank other than a space or a tab.
bool HasWidePadBlank(std::string_view text);
// The padding blanks at the start of the text, in characters.
size_t LeadingPadBlanks(std::string_view text);

namespace detail {
// At least 40 padding blanks followed by a non-blank character.
const base::re::Regex& long_padding();
// At least 32 padding blanks.
const base::re::Regex& blank_run();
// Absolute, cleaned path with the longest existing prefix resolved through links; the part that
// does not exist yet is kept as written. Never fails.
std::string clean(std::string_view path);
// The first up to n bytes of a regular file; none when it cannot be opened. A read error after
// opening returns what was read so far.
std::optional<std::string> head(const std::string& path, int64_t n);
}  // namespace detail

}  // namespace rookhollow::helpers
