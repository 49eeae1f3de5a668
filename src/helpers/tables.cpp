// The fixed extension and directory tables.

#include <new>

#include "base/filepath.h"
#include "base/strings.h"
#include "helpers/helpers.h"
#include "iocs/iocs.h"

namespace rookhollow::helpers {

namespace {

// The expressions are fixed and tested, so a compile fails only for lack of memory: that ends
// the command as an allocation failure does (a message and exit 2), never with a bare abort.
base::re::Regex compile_fixed(std::string_view pattern) {
  auto r = base::re::Regex::Compile(pattern);
  if (!r) throw std::bad_alloc();
  return std::move(*r);
}

}  // namespace

// The set is built on the first call and lives until exit, so callers may hold the reference.
// Being local to the function, it is also ready when another static's initialiser asks for it.
// Entries are lower case with the leading dot, the form LowerExt gives.
const StringSet& FontExts() {
  static const StringSet s = {".woff", ".woff2", ".ttf", ".otf", ".eot"};
  return s;
}

const StringSet& DictExts() {
  static const StringSet s = {".dict"};
  return s;
}

const StringSet& WebCodeExts() {
  static const StringSet s = {".js",  ".mjs", ".cjs", ".ts",   ".tsx",
                              ".jsx", ".mts", ".cts", ".html", ".htm"};
  return s;
}

// Repeats every entry of WebCodeExts as a literal. Neither set is derived from the other, so an
// extension added there must be added here too if it is to count as text.
const StringSet& TextExts() {
  static const StringSet s = {".js",  ".mjs",  ".cjs",   ".ts",   ".tsx", ".jsx",  ".mts",
                              ".cts", ".json", ".jsonc", ".php",  ".py",  ".sh",   ".bash",
                              ".zsh", ".bat",  ".cmd",   ".ps1",  ".vbs", ".html", ".htm",
                              ".env", ".yml",  ".yaml",  ".toml", ".txt", ".md"};
  return s;
}

// Each signature is an offset and the bytes expected there. The "s" suffix keeps the full length:
// a plain C string would end at the first zero byte and leave an empty signature for
// "\x00\x01\x00\x00".
const std::map<std::string, std::vector<magic>, std::less<>>& AssetMagic() {
  using namespace std::string_literals;
  static const std::map<std::string, std::vector<magic>, std::less<>> m = {
      {".woff2", {{0, "wOF2"s}}},
      {".woff", {{0, "wOFF"s}}},
      {".ttf", {{0, "\x00\x01\x00\x00"s}, {0, "true"s}, {0, "OTTO"s}, {0, "ttcf"s}}},
      {".otf", {{0, "OTTO"s}, {0, "\x00\x01\x00\x00"s}}},
      {".eot", {{34, "LP"s}}},
      {".png", {{0, "\x89PNG"s}}},
      {".jpg", {{0, "\xFF\xD8\xFF"s}}},
      {".jpeg", {{0, "\xFF\xD8\xFF"s}}},
      {".gif", {{0, "GIF87a"s}, {0, "GIF89a"s}}},
      {".ico", {{0, "\x00\x00\x01\x00"s}, {0, "\x00\x00\x02\x00"s}}},
      {".webp", {{0, "RIFF"s}}},
  };
  return m;
}

const StringSet& AssetExts() {
  static const StringSet s = [] {
    // ".dict" has no signature in AssetMagic, so it comes from DictExts. The other extensions are
    // the map's keys, so a format added to the map becomes an asset extension too.
    StringSet out(DictExts());
    for (const auto& [ext, sigs] : AssetMagic()) out.insert(ext);
    return out;
  }();
  return s;
}

const StringSet& SkipDirs() {
  static const StringSet s = {
      "node_modules",  ".git",           ".hg",         ".svn",          "vendor",
      "__pycache__",   ".venv",          "venv",        "dist",          "build",
      ".next",         ".nuxt",          ".cache",      "target",        ".gradle",
      ".idea",         ".rookhollow",    ".cindervale", "google-chrome", "chromium",
      "BraveSoftware", "microsoft-edge", "Google",      "Mozilla",       "firefox",
      "Extensions",    "Service Worker", "Cache",       "Code Cache",    "GPUCache",
      "IndexedDB",     "Local Storage"};
  return s;
}

namespace detail {

const base::re::Regex& long_padding() {
  // Needs a non-blank after the run: 40 spaces and "x" match, while 39 spaces and "x", or 40
  // spaces ending the text, do not.
  static const base::re::Regex re = compile_fixed(std::string(iocs::kPadBlankClass) + R"({40,}\S)");
  return re;
}

const base::re::Regex& blank_run() {
  // Unlike long_padding, it ignores what follows the run, so 35 spaces match here even at the end
  // of the text.
  static const base::re::Regex re = compile_fixed(std::string(iocs::kPadBlankClass) + "{32,}");
  return re;
}

}  // namespace detail

// Returns the byte length of the blank starting at i, or 0 if there is none, if i is past the end
// or if the sequence is cut short.
size_t PadBlankAt(std::string_view text, size_t i) {
  if (i >= text.size()) return 0;
  // Where char is signed, a byte such as 0xC2 reads as negative and would never equal the
  // constants below.
  const auto b = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = b(i);
  if (c == ' ' || c == '\t') return 1;
  if (c == 0xC2) return i + 1 < text.size() && b(i + 1) == 0xA0 ? 2 : 0;
  if ((c != 0xE2 && c != 0xE3) || i + 2 >= text.size()) return 0;
  const unsigned char c1 = b(i + 1), c2 = b(i + 2);
  if (c == 0xE3) return c1 == 0x80 && c2 == 0x80 ? 3 : 0;                   // U+3000
  // U+200B (E2 80 8B) falls just outside the range, so a zero-width space is not a blank.
  if (c1 == 0x80) return (c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xAF ? 3 : 0;  // U+2000-200A, U+202F
  return c1 == 0x81 && c2 == 0x9F ? 3 : 0;                                  // U+205F
}

size_t PadBlankBefore(std::string_view text, size_t end) {
  for (size_t n = 1; n <= 3 && n <= end; ++n) {
    // The length must equal n so that the blank stops exactly at end. After C2 A0, n = 1 sees a
    // bare A0 and gets 0, then n = 2 finds the pair.
    if (PadBlankAt(text, end - n) == n) return n;
  }
  return 0;
}

bool HasWidePadBlank(std::string_view text) {
  // Every Unicode padding blank starts with one of three lead bytes, which ASCII text lacks.
  for (const char lead : {'\xC2', '\xE2', '\xE3'}) {
    // Resumes one byte on, since a lead byte may open another character, such as the euro sign (E2
    // 82 AC).
    for (size_t i = text.find(lead); i != std::string_view::npos; i = text.find(lead, i + 1)) {
      if (PadBlankAt(text, i) > 1) return true;
    }
  }
  return false;
}

// Counts characters, not bytes: C2 A0 followed by a space gives 2 though it spans 3 bytes, so the
// result is no offset into text.
size_t LeadingPadBlanks(std::string_view text) {
  size_t chars = 0;
  for (size_t i = 0, n; (n = PadBlankAt(text, i)) > 0; i += n) ++chars;
  return chars;
}

std::string LowerExt(std::string_view path) {
  // The Windows flavour stops at both "/" and "\".
  return base::strings::ToLower(base::filepath::Windows().Ext(path));
}

bool IsFontExt(std::string_view ext) { return FontExts().contains(ext); }
bool IsAssetExt(std::string_view ext) { return AssetExts().contains(ext); }
bool IsTextExt(std::string_view ext) { return TextExts().contains(ext); }
bool IsCarrierExt(std::string_view ext) {
  static const StringSet s = {".svg", ".css", ".scss", ".sass", ".less", ".map"};
  return s.contains(ext);
}

bool IsProse(std::string_view path) {
  static const StringSet kExts = {".md",  ".markdown", ".txt",     ".text",
                                  ".rst", ".adoc",     ".asciidoc"};
  static const StringSet kNames = {"changelog",     "changes",      "history", "news",
                                   "security",      "readme",       "notes",   "release_notes",
                                   "release-notes", "releasenotes", "authors", "contributing"};
  const std::string ext = LowerExt(path);
  if (kExts.contains(ext)) return true;
  // Bare names count only without an extension: "docs/CHANGELOG" is prose, "readme.js" is not.
  return ext.empty() &&
         kNames.contains(base::strings::ToLower(base::filepath::Windows().Base(path)));
}

bool IsDependencyDir(std::string_view name) { return name == "node_modules" || name == "vendor"; }

bool IsBrowserProfileDir(std::string_view name) {
  static const StringSet kNames = {
      "google-chrome", "chromium", "BraveSoftware", "microsoft-edge", "Google",
      "Mozilla",       "firefox",  "Extensions",    "Service Worker", "Cache",
      "Code Cache",    "GPUCache", "IndexedDB",     "Local Storage"};
  return kNames.contains(name);
}

// True means the directory is skipped. The exceptions must come first, because SkipDirs also holds
// every name they let through.
bool IsSkipDir(std::string_view name, bool deep, bool in_dependency, bool in_project) {
  if (deep && IsDependencyDir(name)) return false;
  if (in_project && IsBrowserProfileDir(name)) return false;
  // Build output is entered only inside a dependency on a deep run; a "dist" elsewhere is still
  // skipped.
  if (deep && in_dependency &&
      (name == "dist" || name == "build" || name == ".next" || name == ".nuxt" ||
       name == "target")) {
    return false;
  }
  return SkipDirs().contains(name);
}

}  // namespace rookhollow::helpers
