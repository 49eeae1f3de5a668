/*
 * Checks that arguments quoted for a Windows command line come back unchanged when a program
 * splits them. The Split below stands in for the receiving program, so Quote and CommandLine are
 * tested both against literal text and by a round trip. Batch files are treated separately: there,
 * certain arguments are refused instead of quoted.
 */
#include "base/winargs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rookhollow::base::winargs {
namespace {

// How a Windows program splits the arguments after its name (the C runtime's and
// CommandLineToArgvW's rules): 2n backslashes before a quote give n backslashes and the quote
// toggles quoting; 2n+1 give n backslashes and a literal quote; other backslashes are literal.
std::vector<std::string> Split(std::string_view line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (true) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    // Spaces at the end of the line start no further argument.
    if (i == line.size()) return out;
    std::string arg;
    bool quoted = false;
    while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
      // Backslashes are counted before any is written, because what they mean depends on whether a
      // quote follows the run.
      size_t n = 0;
      while (i < line.size() && line[i] == '\\') ++n, ++i;
      if (i < line.size() && line[i] == '"') {
        // Three backslashes and a quote give 3 / 2 = 1 backslash, and the odd one left over makes
        // the quote literal.
        arg.append(n / 2, '\\');
        if (n % 2 == 1) {
          arg += '"';
        } else if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          arg += '"';  // "" inside quotes: a literal quote
          ++i;
        } else {
          // The quote itself adds nothing, but the argument has begun and will be stored, which is
          // how "" yields an empty one.
          quoted = !quoted;
        }
        ++i;
        continue;
      }
      arg.append(n, '\\');
      // The run of backslashes may have ended at the end of the line or at an unquoted space, so
      // both are tested again before a character is taken.
      if (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) arg += line[i++];
    }
    out.push_back(std::move(arg));
  }
}

TEST(WinArgs, QuoteAndSplitBack) {
  struct Case {
    std::string arg;
    std::string quoted;
  } cases[] = {
      {"plain", "plain"},
      {"", R"("")"},
      {"a b", R"("a b")"},
      {"tab\there", "\"tab\there\""},
      {"line\nbreak", "\"line\nbreak\""},
      {R"(a"b)", R"("a\"b")"},
      {R"(C:\dir\file)", R"(C:\dir\file)"},
      {R"(C:\Program Files\x\)", R"("C:\Program Files\x\\")"},
      {R"(a\"b)", R"("a\\\"b")"},
      {R"(a\\"b)", R"("a\\\\\"b")"},
      {R"(\)", R"(\)"},
      {R"(\\server\share\a b)", R"("\\server\share\a b")"},
      {R"(end\\)", R"(end\\)"},
      {R"(q"\)", R"("q\"\\")"},
      {R"("C:\a b\rookhollow.exe" guard)", R"("\"C:\a b\rookhollow.exe\" guard")"},
      {"name=Rookhollow C2 block", R"("name=Rookhollow C2 block")"},
      {"h\xC3\xA9llo w", "\"h\xC3\xA9llo w\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.arg), c.quoted) << c.arg;
    EXPECT_EQ(Split(Quote(c.arg)), std::vector<std::string>{c.arg}) << c.arg;
  }
}

TEST(WinArgs, CommandLineKeepsEveryArgument) {
  std::vector<std::string> args = {
      "/Create", "/TN",  "Rookhollow Guard", "/TR", R"("C:\Users\a b\rookhollow.exe" guard)",
      "",        R"(x\)"};
  std::string line = CommandLine(R"(C:\Windows\System32\schtasks.exe)", args);
  EXPECT_EQ(line, R"(C:\Windows\System32\schtasks.exe /Create /TN "Rookhollow Guard" /TR )"
                  R"("\"C:\Users\a b\rookhollow.exe\" guard" "" x\)");
  // The program path goes through the same splitter, which works because it has no spaces or
  // quotes. It comes back as the first element, hence one more than args.
  auto back = Split(line);
  ASSERT_EQ(back.size(), args.size() + 1);
  EXPECT_EQ(std::vector<std::string>(back.begin() + 1, back.end()), args);
  EXPECT_EQ(CommandLine(R"(C:\Program Files\Git\cmd\git.exe)", {"status"}),
            R"("C:\Program Files\Git\cmd\git.exe" status)");
}

TEST(WinArgs, BatchFiles) {
  // The last extension decides, in any case, so a.bat.exe is no batch file.
  for (const char* p : {R"(C:\nodejs\npm.cmd)", "run.BAT", "x.Cmd"}) EXPECT_TRUE(IsBatchFile(p));
  for (const char* p : {"npm.exe", "cmd", "a.bat.exe", "batch"}) EXPECT_FALSE(IsBatchFile(p));
  for (const char* a : {"root", "-g", "a b", R"(C:\x\y)", "name=value"}) {
    EXPECT_TRUE(SafeForBatch(a)) << a;
  }
  // cmd.exe reads a batch file's command line by its own rules, in which characters like % and &
  // have a meaning.
  for (const char* a :
       {"%PATH%", "a&calc", "x|y", "<in", ">out", "(a)", "^", "!v!", "\"q", "two\nlines"}) {
    EXPECT_FALSE(SafeForBatch(a)) << a;
  }
  // An empty string means no objection. The git.exe case below shows that an & matters only when
  // the program is a batch file.
  EXPECT_EQ(BatchRefusal(R"(C:\n\npm.cmd)", {"root", "-g"}), "");
  EXPECT_EQ(BatchRefusal(R"(C:\n\npm.cmd)", {"x", "a&calc"}),
            R"(fork/exec C:\n\npm.cmd: argument cannot be passed safely to a batch file)");
  EXPECT_EQ(BatchRefusal(R"(C:\g\git.exe)", {"a&b"}), "");
}

}  // namespace
}  // namespace rookhollow::base::winargs
