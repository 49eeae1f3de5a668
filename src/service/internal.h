// Helpers shared by the service sources; not for other packages.
#pragma once

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/exec.h"
#include "base/fs.h"
#include "base/strings.h"

namespace rookhollow::service::internal {

// The failure text of a command: its error output (or start error) trimmed, cut to n bytes.
inline std::string ErrText(const base::exec::Output& o, size_t n = 200) {
  return std::string(base::strings::CutBytes(base::strings::TrimSpace(o.err), n));
}

// "program arg1 arg2".
inline std::string CommandLine(std::string_view program, const std::vector<std::string>& args) {
  std::string out(program);
  for (const auto& a : args) out += " " + a;
  return out;
}

// Everything before the last separator ("/", and "\" on Windows), kept as written so that a
// Windows path handled on another system stays one name.
inline std::string ParentDir(std::string_view path, bool windows) {
  size_t i = windows ? path.find_last_of("/\\") : path.rfind('/');
  if (i == std::string_view::npos) return ".";
  if (i == 0) return "/";
  return std::string(path.substr(0, i));
}

// The environment variable's value, "" when unset.
inline std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// A path that exists and is not a folder.
inline bool IsFile(const std::string& path) {
  auto st = base::fs::Stat(path);
  return st && !st->is_dir();
}

// A line break in any value would end a setting early and let the rest be read as another
// setting of the definition.
inline base::Status OneLine(const std::vector<std::string>& values) {
  for (const auto& v : values) {
    if (v.find_first_of("\r\n") != std::string::npos) {
      return base::Fail(
          "refusing to write a service definition for a path with a line break: " +
          base::strings::ReplaceAll(base::strings::ReplaceAll(v, "\n", "\\n"), "\r", "\\r"));
    }
  }
  return {};
}

}  // namespace rookhollow::service::internal
