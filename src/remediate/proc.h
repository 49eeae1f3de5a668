// Small functions around the clean-up's git calls (the runner itself is base::exec's).
#pragma once

#include <string>
#include <vector>

#include "base/exec.h"

namespace rookhollow::remediate::detail {

// The inherited environment with `overrides` put in place of entries of the same name (the
// first inherited one keeps its position, later duplicates are dropped); names not inherited are
// appended in order.
std::vector<std::string> merge_env(const std::vector<std::string>& inherited,
                                   const std::vector<std::string>& overrides);

// The text of a failed process: "exit status 1", "signal: killed"; the start error when it
// could not start.
std::string cause_text(const base::exec::Output& r);

}  // namespace rookhollow::remediate::detail
