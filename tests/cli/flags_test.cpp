/*
 * Checks that a FlagSet takes options and positionals in any order, turns bad input into errors,
 * and prints its usage. Tests define flags, keep the returned pointers, and read parsed values
 * through them after ParseInterspersed has run. That call returns the positionals, or an error
 * whose message the tests compare word for word.
 */
#include "cli/flags.h"

#include <gtest/gtest.h>

namespace rookhollow::cli {
namespace {

TEST(Flags, InterspersedPositionalsAndOptions) {
  FlagSet fs("scan", "[options] [directories]");
  bool* deep = fs.Bool("deep", false, "walk dependencies");
  bool* ci = fs.Bool("ci", false, "plain output");
  std::string* json = fs.String("json", "", "write the report to `file`");
  // One or two dashes mean the same, and "--" ends option parsing, so "-weird" after it is kept as
  // a positional.
  auto pos = ParseInterspersed(fs, {"a", "--deep", "b", "-ci", "--json=out.json", "--", "-weird",
                                    "c"});
  ASSERT_TRUE(pos.has_value());
  EXPECT_EQ(*pos, (std::vector<std::string>{"a", "b", "-weird", "c"}));
  EXPECT_TRUE(*deep);
  EXPECT_TRUE(*ci);
  EXPECT_EQ(*json, "out.json");
  EXPECT_TRUE(fs.Set("json"));
}

TEST(Flags, ValuesAndBooleans) {
  FlagSet fs("x", "");
  bool* b = fs.Bool("b", true, "");
  int64_t* n = fs.Int("n", 0, "");
  std::vector<std::string>* l = fs.List("l", "");
  // A boolean takes its value only after "=", so the separate "false" is a positional, as is a
  // lone "-". 0x10 is read as hexadecimal 16, and repeating -l appends to the list.
  auto pos = ParseInterspersed(fs, {"-b=false", "false", "-n", "0x10", "-l", "a", "--l=b", "-"});
  ASSERT_TRUE(pos.has_value());
  EXPECT_FALSE(*b);
  EXPECT_EQ(*n, 16);
  EXPECT_EQ(*l, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(*pos, (std::vector<std::string>{"false", "-"}));
}

TEST(Flags, Errors) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {{"--nope"}, "flag provided but not defined: -nope"},
           {{"-n"}, "flag needs an argument: -n"},
           {{"-n", "x"}, "invalid value \"x\" for flag -n: parse error"},
           {{"-b=maybe"}, "invalid boolean value \"maybe\" for -b: parse error"},
           {{"---b"}, "bad flag syntax: ---b"},
           {{"-h"}, "flag: help requested"},
           {{"--help"}, "flag: help requested"},
       }) {
    // A new set for each case keeps values from carrying over.
    FlagSet fs("x", "");
    fs.Bool("b", false, "");
    fs.Int("n", 0, "");
    testing::internal::CaptureStderr();
    auto r = ParseInterspersed(fs, c.args);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r.has_value()) << c.args[0];
    EXPECT_EQ(r.error().message, c.message);
    // Help also comes back as an error, but its message is not printed before the usage.
    if (c.message != "flag: help requested") {
      EXPECT_TRUE(err.starts_with(c.message + "\nUsage: rookhollow x \n\nOptions:\n")) << err;
    } else {
      EXPECT_TRUE(err.starts_with("Usage: rookhollow x ")) << err;
    }
  }
}

TEST(Flags, UsageLayout) {
  ::setenv("CI", "1", 1);
  FlagSet fs("scan", "[options] [directories]");
  fs.Bool("v", false, "verbose");
  fs.Bool("fix", false, "act without asking");
  fs.String("json", "", "write the report to `file`");
  fs.String("mode", "auto", "response mode\nsecond line");
  fs.Int("max", 5, "limit");
  fs.List("dir", "repeatable");
  // Flags are sorted by name, a backquoted word names the value, and false or empty defaults are
  // not shown.
  EXPECT_EQ(fs.UsageText(),
            "Usage: rookhollow scan [options] [directories]\n\nOptions:\n"
            "  -dir value\n    \trepeatable\n"
            "  -fix\n    \tact without asking\n"
            "  -json file\n    \twrite the report to file\n"
            "  -max int\n    \tlimit (default 5)\n"
            "  -mode string\n    \tresponse mode\n    \tsecond line (default \"auto\")\n"
            "  -v\tverbose\n"
            "\nFull documentation: rookhollow help scan\n");
}

}  // namespace
}  // namespace rookhollow::cli
