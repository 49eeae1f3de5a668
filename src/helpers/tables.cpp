// The fixed extension and directory tables.

#include <new>

#include "base/filepath.h"
#include "base/strings.h"
#include "helpers/helpers.h"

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

const StringSet& TextExts() {
  static const StringSet s = {".js",  ".mjs",  ".cjs",   ".ts",   ".tsx", ".jsx",  ".mts",
                              ".cts", ".json", ".jsonc", ".php",  ".py",  ".sh",   ".bash",
                              ".zsh", ".bat",  ".cmd",   ".ps1",  ".vbs", ".html", ".htm",
                              ".env", ".yml",  ".yaml",  ".toml", ".txt", ".md"};
  return s;
}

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
  static const base::re::Regex re = compile_fixed(R"([ \t]{40,}\S)");
  return re;
}

const base::re::Regex& blank_run() {
  static const base::re::Regex re = compile_fixed(R"([ \t]{32,})");
  return re;
}

}  // namespace detail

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

bool IsSkipDir(std::string_view name, bool deep, bool in_dependency, bool in_project) {
  if (deep && IsDependencyDir(name)) return false;
  if (in_project && IsBrowserProfileDir(name)) return false;
  if (deep && in_dependency &&
      (name == "dist" || name == "build" || name == ".next" || name == ".nuxt" ||
       name == "target")) {
    return false;
  }
  return SkipDirs().contains(name);
}

}  // namespace rookhollow::helpers
