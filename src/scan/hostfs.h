// File helpers of the host checks: capped reads that give "" for anything unreadable, listings
// that give nothing for a missing folder, and a name-ordered tree walk.
//
// host paths: the host checks' own files (the home folder, /etc, ...), never a scanned root's.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs.h"
#include "helpers/helpers.h"
#include "platform/platform.h"

namespace rookhollow::scan::hostfs {

inline constexpr int64_t kMiB = 1 << 20;

// The whole file when it is a regular file of at most `cap` bytes, else "".
inline std::string Read(const std::string& path, int64_t cap) {
  return helpers::ReadBytes(path, cap).value_or(std::string());
}

// The folder's entries in name order; nothing when it is missing or unreadable.
inline std::vector<base::fs::DirEntry> List(const std::string& dir) {
  auto r = base::fs::ReadDir(dir);
  return r ? std::move(*r) : std::vector<base::fs::DirEntry>{};
}

// Every entry below `root`, depth first in name order, built with the OS's path rules. Folders
// are entered unless `skip_dir` says otherwise; links are reported, never followed. A folder
// that cannot be listed is passed over.
inline void Walk(
    const platform::Info& p, const std::string& root,
    const std::function<bool(std::string_view name)>& skip_dir,
    const std::function<void(const std::string& path, const base::fs::DirEntry&)>& visit) {
  for (const auto& e : List(root)) {
    std::string path = p.Join({root, e.name});
    visit(path, e);
    if (e.kind == base::fs::Kind::kDirectory && !(skip_dir && skip_dir(e.name))) {
      Walk(p, path, skip_dir, visit);
    }
  }
}

}  // namespace rookhollow::scan::hostfs
