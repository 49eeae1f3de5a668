// What the harnesses of the scanner's rules share: the built-in indicators, a quiet console, a
// project folder in the scratch folder, and the checks every list of findings must pass.
#pragma once

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

#include "findings/finding.h"
#include "fuzz/bundled.h"
#include "fuzz/fuzz.h"
#include "iocs/iocs.h"
#include "scan/repo.h"
#include "ui/ui.h"

namespace rookhollow::fuzz {

struct ScanEnv {
  iocs::IOCsPtr iocs;
  std::ostringstream out;
  ui::UI ui = ui::New(true, true, {&out, false});
  std::string folder;  // empty at the start of each input (Reset)

  // Empties the project folder.
  void Reset() const {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
      std::filesystem::remove_all(e.path(), ec);
    }
  }
  // Writes `data` to `rel` below the project folder, creating its folders.
  std::string Put(std::string_view rel, std::string_view data) const {
    const std::string path = folder + "/" + std::string(rel);
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    WriteFile(path, data);
    return path;
  }
};

inline ScanEnv& Env() {
  static ScanEnv* e = [] {
    auto* x = new ScanEnv;
    x->iocs = Bundled();
    x->folder = Scratch() + "/project";
    std::filesystem::create_directories(x->folder);
    return x;
  }();
  return *e;
}

// Every finding is set, with a severity in range, a category, a title and a remediation, about a
// file of the folder, and no finding comes twice.
inline void CheckFindings(const findings::Findings& list, const std::string& folder,
                          std::string_view rule) {
  std::set<std::string> keys;
  for (const auto& f : list) {
    RH_CHECK(f != nullptr, std::string(rule) + ": a null finding");
    const int sev = static_cast<int>(f->Severity);
    RH_CHECK(sev >= 0 && sev <= 3, std::string(rule) + ": severity out of range");
    RH_CHECK(!f->Category.empty() && !f->Title.empty() && !f->Remediation.empty(),
             std::string(rule) + ": a finding without category, title or remediation");
    RH_CHECK(f->Path.starts_with(folder + "/"),
             std::string(rule) + ": path outside the folder " + Q(f->Path));
    RH_CHECK(keys.insert(f->Key()).second, std::string(rule) + ": finding twice: " + Q(f->Key()));
  }
}

inline std::string KeysOf(const findings::Findings& list) {
  std::string out;
  for (const auto& f : list) out += f->Key() + "\n";
  return out;
}

}  // namespace rookhollow::fuzz
