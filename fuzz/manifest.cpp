// The manifest and lockfile readers of the package rules: any package.json, lockfile, go.mod,
// go.sum, composer.json or composer.lock yields well-formed findings about files of the
// folder, the same on every run, each finding once.
//
// Input: one selector byte choosing a pair of manifest files, then their two contents split by
// a NUL.

#include <functional>
#include <string>
#include <string_view>

#include "fuzz/fuzz.h"
#include "fuzz/scan_env.h"
#include "scan/repo.h"
#include "scan/rules_manifest.h"
#include "scan/rules_npm.h"

namespace {

namespace fz = rookhollow::fuzz;
namespace scan = rookhollow::scan;
using rookhollow::findings::Findings;

constexpr std::string_view kPairs[][2] = {
    {"package.json", "package-lock.json"}, {"pnpm-lock.yaml", "yarn.lock"},
    {"bun.lock", "package.json"},          {"go.mod", "go.sum"},
    {"composer.json", "composer.lock"},    {"package.json", ".env"},
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fz::Env();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 65536) return 0;
  fz::ScanEnv& e = fz::Env();
  const auto& pair = kPairs[data[0] % std::size(kPairs)];
  auto parts = fz::Split(fz::Text(data + 1, size - 1), '\0', 2);
  e.Reset();
  e.Put(pair[0], parts[0]);
  if (parts.size() > 1) e.Put(pair[1], parts[1]);

  scan::Repo repo = scan::NewRepo(e.folder, e.ui, e.iocs);
  const scan::RuleContext rules = repo.context();
  struct Rule {
    std::string_view name;
    std::function<Findings(const std::string&)> run;
  };
  for (const Rule& r :
       {Rule{"CheckPackageJSON",
             [&](const std::string& f) {
               return CheckPackageJSON(repo.context(), f, repo.FilesChecked);
             }},
        Rule{"CheckLockfiles",
             [&](const std::string& f) { return CheckLockfiles(repo.context(), f); }},
        Rule{"CheckGoMod", [&](const std::string& f) { return scan::CheckGoMod(rules, f); }},
        Rule{"CheckComposer", [&](const std::string& f) { return scan::CheckComposer(rules, f); }},
        Rule{"CheckEnvFiles", [&](const std::string& f) { return scan::CheckEnvFiles(rules, f); }},
        Rule{"CheckWormFiles",
             [&](const std::string& f) { return scan::CheckWormFiles(rules, f); }}}) {
    const Findings first = r.run(e.folder);
    fz::CheckFindings(first, e.folder, r.name);
    RH_CHECK(fz::KeysOf(r.run(e.folder)) == fz::KeysOf(first),
             std::string(r.name) + " gives other findings on a second run");
  }
  return 0;
}
