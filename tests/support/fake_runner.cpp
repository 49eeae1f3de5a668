/*
 * Stands in for running real commands. On stores rules, and Run records each call before answering
 * it from the newest rule that fits, or with Missing. One mutex guards rules and record, so
 * threads may run commands while a test reads Calls or CallLines.
 */
#include "support/fake_runner.h"

#include <algorithm>

namespace rookhollow::testing {

using base::exec::Command;
using base::exec::Output;

void FakeRunner::On(std::string name, std::vector<std::string> args_prefix, Output reply) {
  On(std::move(name), std::move(args_prefix), [reply](const Command&) { return reply; });
}

void FakeRunner::On(std::string name, std::vector<std::string> args_prefix, Handler handler) {
  std::lock_guard lock(mu_);
  rules_.push_back({std::move(name), std::move(args_prefix), std::move(handler)});
}

Output FakeRunner::Run(const Command& cmd) {
  Handler handler;
  {
    std::lock_guard lock(mu_);
    calls_.push_back(cmd);
    for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
      // The size check must come first: std::equal reads as many arguments as the prefix holds. An
      // empty prefix fits any arguments.
      if (it->name != cmd.name || it->prefix.size() > cmd.args.size()) continue;
      if (std::equal(it->prefix.begin(), it->prefix.end(), cmd.args.begin())) {
        handler = it->handler;
        break;
      }
    }
  }
  if (!handler) return Missing(cmd.name);
  // Runs a copy with the lock released, so a handler may itself call On, Run or Calls without
  // deadlock.
  return handler(cmd);
}

std::vector<Command> FakeRunner::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<std::string> FakeRunner::CallLines() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> lines;
  for (const auto& c : calls_) {
    std::string line = c.name;
    for (const auto& a : c.args) line += " " + a;
    lines.push_back(std::move(line));
  }
  return lines;
}

// Forgets the recorded calls only; the rules stay in force.
void FakeRunner::Clear() {
  std::lock_guard lock(mu_);
  calls_.clear();
}

Output FakeRunner::Exit(int code, std::string out, std::string err) {
  Output o;
  o.code = code;
  o.out = std::move(out);
  o.err = std::move(err);
  o.started = true;
  return o;
}

Output FakeRunner::Missing(const std::string& name) {
  Output o;
  o.code = base::exec::kCannotStart;
  o.err = "exec: \"" + name + "\": executable file not found in $PATH";
  return o;
}

}  // namespace rookhollow::testing
