/*
 * Turns command-line arguments into typed option values. A declaration stores its default in a
 * deque of its type and records a Flag with an untyped pointer to it; Parse finds the Flag by
 * name, and set_value converts the text and writes through that pointer. Declare the options
 * first, then parse, then call Exclusive, Requires and NonEmpty, which read the state the parse
 * left. Usage errors go through fail, so the message and the usage text are already printed when
 * the caller gets the error.
 */
#include "cli/flags.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include <fmt/format.h>

#include "base/quote.h"
#include "base/strings.h"
#include "ui/ui.h"

namespace rookhollow::cli {
namespace {

std::optional<bool> parse_bool(const std::string& s) {
  static const char* kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* t : kTrue) {
    if (s == t) return true;
  }
  for (const char* f : kFalse) {
    if (s == f) return false;
  }
  return std::nullopt;
}

// strconv.ParseInt(s, 0, 64): optional sign, then 0x / 0o / 0b / leading-0 octal prefixes.
std::string parse_int(const std::string& text, int64_t& out) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // A lone "0" stays decimal because a prefix needs a second character. "0x1F" gives 31 and "017"
  // gives 15, while "08" ends as a parse error since 8 is no octal digit. The 0x20 bit lowers a
  // letter and leaves a digit as it is.
  if (s.size() > 1 && s[0] == '0') {
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x') base = 16, s.remove_prefix(2);
    else if (p == 'o') base = 8, s.remove_prefix(2);
    else if (p == 'b') base = 2, s.remove_prefix(2);
    else base = 8, s.remove_prefix(1);
  }
  std::string digits;
  for (char c : s) {
    // Underscores are dropped only after a base prefix: "0x_ff" reads as 255, but "1_000" keeps
    // its underscore and fails below.
    if (c != '_' || base == 10) digits += c;
  }
  if (digits.empty()) return "parse error";
  uint64_t mag = 0;
  // Reading the magnitude as unsigned leaves room for that of INT64_MIN, and it refuses a second
  // sign, as in "--5". The end pointer is compared below so that "12abc" is an error and not 12.
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), mag, base);
  if (ec == std::errc::result_out_of_range) return "value out of range";
  if (ec != std::errc() || p != digits.data() + digits.size()) return "parse error";
  if (!neg && mag > static_cast<uint64_t>(INT64_MAX)) return "value out of range";
  if (neg && mag > static_cast<uint64_t>(INT64_MAX) + 1) return "value out of range";
  // The subtraction is done unsigned, where wrapping is defined: a magnitude of 2^63 becomes
  // INT64_MIN, which negating a signed value could not produce without overflow.
  out = neg ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
  return "";
}

std::string format_float(double v) {
  // Shortest digits that read back as v; exponent form below 1e-4 and from 1e6 on.
  char buf[64];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general);
  std::string s(buf, p);
  auto e = s.find('e');
  // Rebuilds the exponent with a sign and at least two digits: 1e-7 gives "1e-07", and 1e+100
  // keeps its three.
  if (e != std::string::npos) {
    std::string mant = s.substr(0, e), exp = s.substr(e + 1);
    char sign = exp[0] == '-' ? '-' : '+';
    if (exp[0] == '-' || exp[0] == '+') exp.erase(0, 1);
    while (exp.size() > 1 && exp[0] == '0') exp.erase(0, 1);
    if (exp.size() < 2) exp = "0" + exp;
    s = mant + "e" + sign + exp;
  }
  return s;
}

}  // namespace

FlagSet::FlagSet(std::string command, std::string synopsis)
    : command_(std::move(command)), synopsis_(std::move(synopsis)) {}

FlagSet::Flag& FlagSet::add(const std::string& name, Kind kind, const std::string& help,
                            std::string def_text, void* value) {
  // Names are not checked for duplicates. find returns the first match, so a second option of the
  // same name would keep its default.
  flags_.push_back(Flag{name, kind, help, std::move(def_text), value});
  return flags_.back();
}

bool* FlagSet::Bool(const std::string& name, bool def, const std::string& help) {
  // The value is stored before its address is taken. A deque keeps references to its elements
  // valid through push_back, so the pointers held by the caller and by the Flag survive later
  // declarations; a vector could move its elements. The other declarations rely on the same rule.
  bools_.push_back(def);
  add(name, Kind::kBool, help, def ? "true" : "false", &bools_.back());
  return &bools_.back();
}

std::string* FlagSet::String(const std::string& name, const std::string& def,
                             const std::string& help) {
  strings_.push_back(def);
  add(name, Kind::kString, help, def, &strings_.back());
  return &strings_.back();
}

int64_t* FlagSet::Int(const std::string& name, int64_t def, const std::string& help) {
  ints_.push_back(def);
  add(name, Kind::kInt, help, std::to_string(def), &ints_.back());
  return &ints_.back();
}

double* FlagSet::Float(const std::string& name, double def, const std::string& help) {
  floats_.push_back(def);
  add(name, Kind::kFloat, help, format_float(def), &floats_.back());
  return &floats_.back();
}

base::timefmt::Duration* FlagSet::Duration(const std::string& name, base::timefmt::Duration def,
                                           const std::string& help) {
  durations_.push_back(def);
  add(name, Kind::kDuration, help, base::timefmt::DurationString(def), &durations_.back());
  return &durations_.back();
}

std::vector<std::string>* FlagSet::List(const std::string& name, const std::string& help) {
  lists_.emplace_back();
  add(name, Kind::kList, help, "", &lists_.back());
  return &lists_.back();
}

FlagSet::Flag* FlagSet::find(const std::string& name) {
  for (auto& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

const FlagSet::Flag* FlagSet::find(const std::string& name) const {
  return const_cast<FlagSet*>(this)->find(name);
}

bool FlagSet::Set(const std::string& name) const {
  const Flag* f = find(name);
  return f && f->set;
}

// The kind decides which type the untyped pointer is cast back to, so it must match the deque the
// declaration used. On an error both the old value and `set` stay untouched. A repeated option
// overwrites its value, except a list, which grows.
std::string FlagSet::set_value(Flag& f, const std::string& value) {
  switch (f.kind) {
    case Kind::kBool: {
      auto b = parse_bool(value);
      if (!b) return "parse error";
      *static_cast<bool*>(f.value) = *b;
      break;
    }
    case Kind::kString:
      *static_cast<std::string*>(f.value) = value;
      break;
    case Kind::kInt: {
      int64_t v = 0;
      std::string err = parse_int(value, v);
      if (!err.empty()) return err;
      *static_cast<int64_t*>(f.value) = v;
      break;
    }
    case Kind::kFloat: {
      double v = 0;
      std::string_view s = value;
      // std::from_chars accepts a leading minus but no plus, so the plus is removed here.
      if (!s.empty() && s[0] == '+') s.remove_prefix(1);
      auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
      if (ec == std::errc::result_out_of_range) return "value out of range";
      if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return "parse error";
      *static_cast<double*>(f.value) = v;
      break;
    }
    case Kind::kDuration: {
      auto d = base::timefmt::ParseDuration(value);
      if (!d) return "parse error";
      *static_cast<base::timefmt::Duration*>(f.value) = *d;
      break;
    }
    case Kind::kList:
      static_cast<std::vector<std::string>*>(f.value)->push_back(value);
      break;
  }
  f.set = true;
  return "";
}

bool FlagSet::Active(const std::string& name) const {
  const Flag* f = find(name);
  if (!f || !f->set) return false;
  return f->kind != Kind::kBool || *static_cast<const bool*>(f->value);
}

base::Status FlagSet::Exclusive(const std::vector<std::string>& names) {
  const std::string* first = nullptr;
  for (const auto& n : names) {
    // An option given as "--x=false" is not active and conflicts with nothing. A name that was
    // never declared also counts as inactive, so a misspelled one switches the check off without a
    // message.
    if (!Active(n)) continue;
    if (first == nullptr) {
      first = &n;
      continue;
    }
    return fail(fmt::format("--{} and --{} cannot be used together", *first, n));
  }
  return {};
}

base::Status FlagSet::Requires(const std::string& name, const std::string& needed) {
  if (Active(name) && !Active(needed)) return fail(fmt::format("--{} needs --{}", name, needed));
  return {};
}

base::Status FlagSet::NonEmpty(const std::vector<std::string>& names) {
  for (const auto& n : names) {
    const Flag* f = find(n);
    if (!f || !f->set) continue;
    bool empty = false;
    if (f->kind == Kind::kString) empty = static_cast<const std::string*>(f->value)->empty();
    // One empty occurrence among several is enough to fail: "--x a --x=" is refused. Options of
    // the other kinds are left alone here.
    if (f->kind == Kind::kList) {
      const auto& list = *static_cast<const std::vector<std::string>*>(f->value);
      empty = std::find(list.begin(), list.end(), std::string()) != list.end();
    }
    if (empty) return fail(fmt::format("--{} needs a value, not \"\"", n));
  }
  return {};
}

base::Status FlagSet::fail(const std::string& message) {
  std::string line = message + "\n";
  std::fflush(stdout);
  std::fwrite(line.data(), 1, line.size(), stderr);
  PrintUsage();
  return base::Fail(message);
}

base::Status FlagSet::Parse(const std::vector<std::string>& args) {
  size_t i = 0;
  rest_.clear();
  while (i < args.size()) {
    const std::string& s = args[i];
    // A lone "-" and an empty argument are positional, so they end the parse and stay in Args().
    if (s.size() < 2 || s[0] != '-') break;
    size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) {
        ++i;
        break;
      }
    }
    std::string name = s.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: " + s);
    }
    ++i;
    bool has_value = false;
    std::string value;
    // Splits at the first "=", so "--x=a=b" gives the value "a=b". "--x=" counts as having a
    // value, an empty one, and does not take the next argument.
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      has_value = true;
      name.resize(eq);
    }
    Flag* f = find(name);
    if (!f) {
      // Reached only when the command declares no option of that name. Help is returned as an
      // error too, so the caller stops instead of running the command.
      if (name == "help" || name == "h") {
        PrintUsage();
        return base::Fail("flag: help requested");
      }
      return fail("flag provided but not defined: -" + name);
    }
    if (f->kind == Kind::kBool) {
      if (has_value) {
        if (!set_value(*f, value).empty()) {
          return fail(fmt::format("invalid boolean value {} for -{}: parse error",
                                  base::Quote(value), name));
        }
      } else {
        // The next argument is left alone: in "-v false" the option is switched on and "false"
        // becomes positional.
        set_value(*f, "true");
      }
      continue;
    }
    // The next argument is taken even when it starts with a dash, which lets "--n -5" pass a
    // negative number.
    if (!has_value && i < args.size()) {
      value = args[i++];
      has_value = true;
    }
    if (!has_value) return fail("flag needs an argument: -" + name);
    std::string err = set_value(*f, value);
    if (!err.empty()) {
      return fail(fmt::format("invalid value {} for flag -{}: {}", base::Quote(value), name, err));
    }
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

std::string FlagSet::UsageText() const {
  std::string out = fmt::format("{}Usage: rookhollow {} {}\n\nOptions:\n", ui::Prefix("shield"),
                                command_, synopsis_);
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  for (const Flag* f : sorted) {
    std::string head = "  -" + f->name;
    std::string usage = f->help;
    std::string value_name;
    bool quoted = false;
    // A name in backquotes replaces the type name: "write to `file`" shows "file" after the option
    // and "write to file" as its text. An unpaired backquote stays as it is.
    if (auto a = usage.find('`'); a != std::string::npos) {
      if (auto b = usage.find('`', a + 1); b != std::string::npos) {
        value_name = usage.substr(a + 1, b - a - 1);
        usage = usage.substr(0, a) + value_name + usage.substr(b + 1);
        quoted = true;
      }
    }
    if (!quoted) {
      switch (f->kind) {
        case Kind::kBool: value_name = ""; break;
        case Kind::kString: value_name = "string"; break;
        case Kind::kInt: value_name = "int"; break;
        case Kind::kFloat: value_name = "float"; break;
        case Kind::kDuration: value_name = "duration"; break;
        case Kind::kList: value_name = "value"; break;
      }
    }
    if (!value_name.empty()) head += " " + value_name;
    // Four characters are just "  -v", a one-letter option without a value name; its help fits on
    // the same line. Longer heads put it on the next.
    head += head.size() <= 4 ? "\t" : "\n    \t";
    head += base::strings::ReplaceAll(usage, "\n", "\n    \t");
    bool zero = false;
    // Defaults that equal the type's zero value are not shown. The comparison is on text, so these
    // literals must match what the declarations store in def_text.
    switch (f->kind) {
      case Kind::kBool: zero = f->def_text == "false"; break;
      case Kind::kString: zero = f->def_text.empty(); break;
      case Kind::kInt: zero = f->def_text == "0"; break;
      case Kind::kFloat: zero = f->def_text == "0"; break;
      case Kind::kDuration: zero = f->def_text == "0s"; break;
      case Kind::kList: zero = true; break;
    }
    if (!zero) {
      head += f->kind == Kind::kString ? " (default " + base::Quote(f->def_text) + ")"
                                       : " (default " + f->def_text + ")";
    }
    out += head + "\n";
  }
  out += fmt::format("\nFull documentation: rookhollow help {}\n", command_);
  return out;
}

void FlagSet::PrintUsage() const {
  std::string text = UsageText();
  std::fflush(stdout);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

base::Result<std::vector<std::string>> ParseInterspersed(FlagSet& fs,
                                                         const std::vector<std::string>& args) {
  std::vector<std::string> positional;
  std::vector<std::string> rest = args;
  // Each round parses up to the next positional argument, moves that one out and parses what
  // follows it. With "a -v b" the rounds collect "a", then set v and collect "b", then find
  // nothing left. This works because Parse resets only rest_, so options set in earlier rounds
  // keep their values, and each round removes one argument, so the loop ends.
  while (true) {
    auto st = fs.Parse(rest);
    if (!st) return std::unexpected(st.error());
    if (fs.Args().empty()) return positional;
    positional.push_back(fs.Args().front());
    rest.assign(fs.Args().begin() + 1, fs.Args().end());
  }
}

base::Status ParseNoArgs(FlagSet& fs, const std::vector<std::string>& args) {
  auto pos = ParseInterspersed(fs, args);
  if (!pos) return std::unexpected(pos.error());
  if (!pos->empty()) return fs.Fail("unexpected argument " + base::Quote(pos->front()));
  return {};
}

}  // namespace rookhollow::cli
