// Command-line options: one or two dashes, "name=value" or the next
// argument as the value, booleans never take the next argument, "--" ends a parse.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"

namespace rookhollow::cli {

class FlagSet {
 public:
  FlagSet(std::string command, std::string synopsis);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Each declaration returns a pointer that stays valid for the set's lifetime.
  bool* Bool(const std::string& name, bool def, const std::string& help);
  std::string* String(const std::string& name, const std::string& def, const std::string& help);
  int64_t* Int(const std::string& name, int64_t def, const std::string& help);
  double* Float(const std::string& name, double def, const std::string& help);
  base::timefmt::Duration* Duration(const std::string& name, base::timefmt::Duration def,
                                    const std::string& help);
  // Repeatable: each occurrence appends its value.
  std::vector<std::string>* List(const std::string& name, const std::string& help);

  // One parse: stops at the first positional argument and leaves it
  // (and everything after it) in Args(). Errors and help go to standard error.
  base::Status Parse(const std::vector<std::string>& args);
  const std::vector<std::string>& Args() const { return rest_; }
  // Whether the option was given on the command line.
  bool Set(const std::string& name) const;
  // Given on the command line and, for a boolean option, switched on.
  bool Active(const std::string& name) const;

  // A usage error found after the parse: the message and the usage text on standard error.
  base::Status Fail(const std::string& message) { return fail(message); }
  // Fails naming the first two of `names` that are active together.
  base::Status Exclusive(const std::vector<std::string>& names);
  // Fails when `name` is active without `needed`.
  base::Status Requires(const std::string& name, const std::string& needed);
  // Fails naming the first of `names` given with an empty value (for a repeatable option, an
  // empty occurrence): an empty value is a mistake, never "not given".
  base::Status NonEmpty(const std::vector<std::string>& names);

  // The usage text ("Usage: rookhollow <cmd> <synopsis>", options, documentation pointer).
  std::string UsageText() const;
  void PrintUsage() const;
  const std::string& command() const { return command_; }

 private:
  enum class Kind { kBool, kString, kInt, kFloat, kDuration, kList };
  struct Flag {
    std::string name;
    Kind kind;
    std::string help;
    std::string def_text;
    void* value;
    bool set = false;
  };
  Flag* find(const std::string& name);
  const Flag* find(const std::string& name) const;
  Flag& add(const std::string& name, Kind kind, const std::string& help, std::string def_text,
            void* value);
  std::string set_value(Flag& f, const std::string& value);  // "" or an error text
  base::Status fail(const std::string& message);

  std::string command_;
  std::string synopsis_;
  std::deque<Flag> flags_;
  std::deque<bool> bools_;
  std::deque<std::string> strings_;
  std::deque<int64_t> ints_;
  std::deque<double> floats_;
  std::deque<base::timefmt::Duration> durations_;
  std::deque<std::vector<std::string>> lists_;
  std::vector<std::string> rest_;
};

// Parses with options anywhere among the positional arguments; returns the positional ones.
base::Result<std::vector<std::string>> ParseInterspersed(FlagSet& fs,
                                                         const std::vector<std::string>& args);

// ParseInterspersed for a command that takes no positional argument: one is a usage error.
base::Status ParseNoArgs(FlagSet& fs, const std::vector<std::string>& args);

}  // namespace rookhollow::cli
