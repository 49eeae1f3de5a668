// A fake command runner: records every call and answers from a script.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/exec.h"

namespace rookhollow::testing {

class FakeRunner : public base::exec::Runner {
 public:
  using Handler = std::function<base::exec::Output(const base::exec::Command&)>;

  // Answers calls of `name` whose arguments begin with `args_prefix`. The rule added last wins.
  // A call that no rule answers gets 127 as if the program were missing.
  void On(std::string name, std::vector<std::string> args_prefix, base::exec::Output reply);
  void On(std::string name, std::vector<std::string> args_prefix, Handler handler);

  base::exec::Output Run(const base::exec::Command& cmd) override;

  std::vector<base::exec::Command> Calls() const;
  // Each call as "name arg1 arg2 ...".
  std::vector<std::string> CallLines() const;
  void Clear();

  // Replies: a finished run, and the reply of a program that cannot start.
  static base::exec::Output Exit(int code, std::string out = {}, std::string err = {});
  static base::exec::Output Ok(std::string out = {}, std::string err = {}) {
    return Exit(0, std::move(out), std::move(err));
  }
  static base::exec::Output Missing(const std::string& name);

 private:
  struct Rule {
    std::string name;
    std::vector<std::string> prefix;
    Handler handler;
  };
  mutable std::mutex mu_;
  std::vector<Rule> rules_;
  std::vector<base::exec::Command> calls_;
};

}  // namespace rookhollow::testing
