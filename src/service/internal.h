// Helpers shared by the service sources; not for other packages.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/exec.h"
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

}  // namespace rookhollow::service::internal
