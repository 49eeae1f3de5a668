// The content rules with the built-in indicators: a changed file of any content, under any of
// the names the rules look at, yields well-formed findings about that file, the same on a
// second run, with at most twelve evidence lines each; the campaign rule finds the same in the
// text as in the file.
//
// Input: one selector byte (the file's name), then its content.

#include <string>
#include <string_view>

#include "fuzz/fuzz.h"
#include "fuzz/scan_env.h"
#include "scan/repo.h"

namespace {

namespace fz = rookhollow::fuzz;
namespace scan = rookhollow::scan;

// Names with a rule of their own, and plain script, page and text files.
constexpr std::string_view kNames[] = {
    "next.config.js",
    "tailwind.config.js",
    "vite.config.ts",
    "app.js",
    "src/index.js",
    "server.mjs",
    "lib/util.js",
    "index.php",
    "page.html",
    "styles.css.ts",
    "setup.py",
    "package.json",
    ".vscode/tasks.json",
    ".vscode/settings.json",
    ".github/workflows/ci.yml",
    ".claude/settings.json",
    "CLAUDE.md",
    ".cursorrules",
    ".devcontainer.json",
    ".husky/pre-commit",
    ".gitignore",
    "fonts/fa-solid-400.woff2",
    "public/logo.png",
    "data/words.dict",
    "notes.md",
    "run.sh",
    ".env",
    "README",
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fz::Env();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 65536) return 0;
  fz::ScanEnv& e = fz::Env();
  const std::string_view name = kNames[data[0] % std::size(kNames)];
  const std::string_view text = fz::Text(data + 1, size - 1);
  e.Reset();
  const std::string path = e.Put(name, text);

  scan::Repo repo = scan::NewRepo(e.folder, e.ui, e.iocs);
  const auto found = repo.ScanFile(path);
  fz::CheckFindings(found, e.folder, "ScanFile");
  for (const auto& f : found) {
    RH_CHECK(f->Meta.Evidence.size() <= 12, "more than twelve evidence lines");
  }
  RH_CHECK(fz::KeysOf(repo.ScanFile(path)) == fz::KeysOf(found),
           "ScanFile gives other findings on a second run");

  const auto from_file = CheckSignatures(repo.context(), path, repo.FilesChecked);
  const auto from_text =
      signatures_in(repo.context(), path, text, /*from_start=*/false, repo.FilesChecked);
  fz::CheckFindings(from_text, e.folder, "signatures_in");
  RH_CHECK(fz::KeysOf(from_file) == fz::KeysOf(from_text),
           "the campaign rule finds other things in the file than in its text");
  return 0;
}
