// What the npm lockfiles of a project lock: package name to the versions installed, read from
// every current form of package-lock.json (v1 to v3) and of npm-shrinkwrap.json (the same format,
// which npm installs from ahead of package-lock.json), yarn.lock (Yarn 1 and Yarn 2+),
// pnpm-lock.yaml (the /name/version, /name@version and name@version keys) and bun.lock, plus
// every registry tarball path (name/-/last-version.tgz) the text names.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "findings/finding.h"

namespace rookhollow::scan {

// Package name to the versions locked, each once, in the order first met. A package locked
// without a version (a malformed entry) has an empty version.
using LockedVersions = std::map<std::string, std::vector<std::string>, std::less<>>;

// The packages `wanted` accepts that the lockfile named `lock_name` ("npm-shrinkwrap.json",
// "package-lock.json", "yarn.lock", "pnpm-lock.yaml" or "bun.lock") locks. A package-lock.json or
// npm-shrinkwrap.json is read up to its first syntax error; the tarball paths are taken from the
// whole text of every lockfile. When such a lockfile could not be read to its end although it
// may be valid (nested over
// base::json::kProjectDepth, too little memory), `unread` is set to why.
LockedVersions ParseLockfile(std::string_view lock_name, std::string_view text,
                             const std::function<bool(std::string_view)>& wanted,
                             std::string* unread = nullptr);

// The lockfiles the package rules read in a folder, in their fixed order.
inline constexpr std::string_view kLockfiles[] = {"npm-shrinkwrap.json", "package-lock.json",
                                                  "pnpm-lock.yaml", "yarn.lock", "bun.lock"};

// One lockfile of a folder and what it locks of the listed packages.
struct Lockfile {
  std::string Name;  // "package-lock.json", ...
  std::string Path;
  LockedVersions Locked;
  // What could not be read of it: a lockfile that links outside the scanned folder, over its
  // cap or not decoded whole; its WARNING.
  findings::FindingPtr Link;
  // For a lockfile the tree walk read that locks a listed package: that read's identity and
  // text, which its findings are stamped with.
  findings::ReadIdentity Read{};
  std::string Bytes{};
};

}  // namespace rookhollow::scan
