/*
 * Joins a program and its arguments into one Windows command line, and finds arguments that a
 * batch file cannot be given. CommandLine does not consult BatchRefusal, so a caller that may
 * start a batch file has to ask it first.
 */
#include "base/winargs.h"

#include "base/strings.h"

namespace rookhollow::base::winargs {

std::string Quote(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    return std::string(arg);
  }
  std::string out = "\"";
  // Held back until the next character decides: one backslash before a quote is written as three,
  // then the quote; before a letter it stays one.
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are literal unless a quote follows them.
    out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  // The closing quote follows, so a backslash at the end of the argument is doubled.
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

std::string CommandLine(std::string_view program, const std::vector<std::string>& args) {
  std::string out = Quote(program);
  for (const auto& a : args) {
    out += ' ';
    out += Quote(a);
  }
  return out;
}

bool IsBatchFile(std::string_view path) {
  std::string lower = strings::AsciiLower(path);
  return lower.ends_with(".bat") || lower.ends_with(".cmd");
}

bool SafeForBatch(std::string_view arg) {
  return arg.find_first_of("%!^&|<>()\"\r\n") == std::string_view::npos;
}

std::string BatchRefusal(std::string_view path, const std::vector<std::string>& args) {
  if (!IsBatchFile(path)) return {};
  for (const auto& a : args) {
    if (!SafeForBatch(a)) {
      return "fork/exec " + std::string(path) +
             ": argument cannot be passed safely to a batch file";
    }
  }
  return {};
}

}  // namespace rookhollow::base::winargs
