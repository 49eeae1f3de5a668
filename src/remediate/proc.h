// The process runner of the clean-up's git calls: base::exec's rules (argument list, own process
// group killed as a whole, both pipes drained, close-on-exec descriptors, SIGPIPE ignored) plus
// a cancellation context that kills the running group at once.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "remediate/remediate.h"

namespace rookhollow::remediate::detail {

struct ProcResult {
  bool started = false;
  int code = -1;       // exit code; -1 when ended by a signal
  int signal = 0;      // the signal that ended it
  bool ended = false;  // the deadline passed or the context was cancelled
  std::string out;
  std::string err;
  std::string start_error;  // why it could not start
};

struct ProcSpec {
  std::string program;            // absolute path
  std::vector<std::string> args;  // after the program name
  std::vector<std::string> env;   // "NAME=value", each replacing the inherited entry in place
  std::string dir;                // empty: the current directory
  std::optional<std::string> input;
  bool discard_stdout = false;
  std::chrono::nanoseconds timeout{0};
};

ProcResult runProc(const Context& ctx, const ProcSpec& spec);

// The inherited environment with `overrides` put in place of entries of the same name (the
// first inherited one keeps its position, later duplicates are dropped); names not inherited are
// appended in order.
std::vector<std::string> mergeEnv(const std::vector<std::string>& inherited,
                                  const std::vector<std::string>& overrides);

// Go's texts of a failed process: "exit status 1", "signal: killed".
std::string causeText(const ProcResult& r);

}  // namespace rookhollow::remediate::detail
