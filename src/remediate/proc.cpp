/*
 * Builds a child process's environment from two entry lists, and separately puts a failed process
 * into a short text; neither function keeps state or depends on the other.
 */
#include "remediate/proc.h"

#include <fmt/format.h>
#include <signal.h>

#include <cstring>
#include <map>

namespace rookhollow::remediate::detail {
namespace {

// An entry without "=" is taken whole as its own name.
std::string name_of(const std::string& entry) {
  const auto eq = entry.find('=');
  return eq == std::string::npos ? entry : entry.substr(0, eq);
}

}  // namespace

std::vector<std::string> merge_env(const std::vector<std::string>& inherited,
                                   const std::vector<std::string>& overrides) {
  std::map<std::string, std::string> want;  // name -> whole entry (the last override wins)
  for (const auto& e : overrides) want[name_of(e)] = e;
  std::map<std::string, bool> placed;
  std::vector<std::string> out;
  out.reserve(inherited.size() + overrides.size());
  for (const auto& e : inherited) {
    const std::string name = name_of(e);
    auto it = want.find(name);
    // Inherited A=1, B=2, A=3 with overrides A=9, C=5 gives A=9, B=2, C=5: the second A finds its
    // name placed and is dropped.
    if (it == want.end()) {
      out.push_back(e);
    } else if (!placed[name]) {
      out.push_back(it->second);
      placed[name] = true;
    }
  }
  for (const auto& e : overrides) {
    const std::string name = name_of(e);
    if (placed[name]) continue;
    out.push_back(want[name]);
    placed[name] = true;
  }
  return out;
}

std::string cause_text(const base::exec::Output& r) {
  // Checked first, because without a start there is no exit status or signal to report.
  if (!r.started) return r.err;
  if (r.code >= 0) return fmt::format("exit status {}", r.code);
  if (r.signal == SIGKILL) return "signal: killed";
  return fmt::format("signal: {}", strsignal(r.signal));
}

}  // namespace rookhollow::remediate::detail
