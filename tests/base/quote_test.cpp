/*
 * Pins the exact output of the text escapers, and how Wrap builds one error from another. Three
 * tests run tables of input and wanted text through one function each; EXPECT lets the later rows
 * run after one fails, and the streamed text tells which row it was. Some inputs are split into
 * adjacent literals because a \x escape takes in every hex digit that follows, so a "b" or "e"
 * after it would become part of the byte.
 */
#include "base/quote.h"

#include <gtest/gtest.h>

#include "base/error.h"

namespace rookhollow::base {
namespace {

TEST(Quote, QuotesWithBackslashEscapes) {
  struct Case {
    std::string in, want;
  };
  // Raw strings hold the wanted backslashes as written, but rows whose UTF-8 is kept need ordinary
  // literals, since a raw string would not turn \xc3 into a byte. The row starting with NUL passes
  // its length, 3, because a plain C string would end there.
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"bad\xff\xfe", R"("bad\xff\xfe")"},
      {"\xe2\x82", R"("\xe2\x82")"},          // truncated sequence: each byte
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // encoded surrogate
      {"\xc0\xaf", R"("\xc0\xaf")"},          // overlong
      {"caf\xc3\xa9 \xe6\x97\xa5", "\"caf\xc3\xa9 \xe6\x97\xa5\""},  // printable kept
      {"a\xe2\x80\x8b"
       "b",
       R"("a\u200bb")"},                             // zero-width space
      {"\xc2\xa0", R"("\u00a0")"},                   // no-break space
      {"\xc2\x85", R"("\u0085")"},                   // C1 control
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},          // real U+FFFD is printable
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // emoji
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},       // language tag (format)
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},       // unassigned
      {"\xe2\x80\xae", R"("\u202e")"},               // bidi override
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(IsPrint, Categories) {
  EXPECT_TRUE(IsPrint(' '));
  EXPECT_TRUE(IsPrint('~'));
  EXPECT_TRUE(IsPrint(0x301));    // combining mark
  EXPECT_FALSE(IsPrint(0x3000));  // ideographic space
  EXPECT_FALSE(IsPrint(0xE000));  // private use
  // One past 0x10FFFF, the last Unicode code point: a value out of range must answer false.
  EXPECT_FALSE(IsPrint(0x110000));
}

// Unlike Quote, this adds no surrounding quotes and keeps backslashes and the zero-width space.
// The result cannot be reversed: a newline and a typed backslash-n come out the same.
TEST(EscapeControls, TerminalSafe) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"a\nb\tc\rd", R"(a\nb\tc\rd)"},
      {"\x1b[31mred", R"(\x1b[31mred)"},
      {"del\x7f", R"(del\x7f)"},
      {"c1\xc2\x9b"
       "x",
       R"(c1\u009bx)"},
      {"keep \xc3\xa9 \"q\" \\ \xef\xbf\xbd", "keep \xc3\xa9 \"q\" \\ \xef\xbf\xbd"},
      // Invalid UTF-8, and the bidi controls that redraw a line in another order.
      {"bad \xff\xc3 end", R"(bad \xff\xc3 end)"},
      {"\xe2\x80\xae"
       "evil\xe2\x80\xac \xe2\x81\xa6x\xe2\x81\xa9",
       R"(\u202eevil\u202c \u2066x\u2069)"},
      {"zero\xe2\x80\x8bwidth \xe2\x80\xa9", "zero\xe2\x80\x8bwidth \xe2\x80\xa9"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeControls(c.in), c.want) << c.want;
}

TEST(XmlEscape, QuoteModes) {
  // The input already holds an escaped ampersand, which is escaped again, so escaping is not
  // idempotent. The apostrophe stays bare in both modes.
  EXPECT_EQ(XmlEscape("a&b<c>d\"e'f&amp;", XmlQuotes::kKeep), "a&amp;b&lt;c&gt;d\"e'f&amp;amp;");
  EXPECT_EQ(XmlEscape("a&b<c>d\"e'f&amp;", XmlQuotes::kDouble),
            "a&amp;b&lt;c&gt;d&quot;e'f&amp;amp;");
  EXPECT_EQ(XmlEscape("caf\xc3\xa9", XmlQuotes::kDouble), "caf\xc3\xa9");
}

TEST(ShellQuote, BareSetsAndApostrophes) {
  // With the default fields an apostrophe closes the quotes, is written as backslash-apostrophe
  // and opens them again: it's becomes 'it'\''s'. kDoubleQuoted puts it in double quotes between
  // the two pieces instead.
  constexpr ShellQuoting kPortable{};
  constexpr ShellQuoting kPortableDq{.apostrophe = ShellApostrophe::kDoubleQuoted};
  constexpr ShellQuoting kUnspecial{.bare = ShellBare::kUnspecial};
  constexpr ShellQuoting kUnspecialDq{.bare = ShellBare::kUnspecial,
                                      .apostrophe = ShellApostrophe::kDoubleQuoted};
  constexpr ShellQuoting kNever{.bare = ShellBare::kNever};
  struct Case {
    std::string in;
    ShellQuoting how;
    std::string want;
  };
  const Case cases[] = {
      {"/usr/local/bin/rookhollow", kPortableDq, "/usr/local/bin/rookhollow"},
      {"a@b%c+d=e:f,g.h/i-j_k", kPortableDq, "a@b%c+d=e:f,g.h/i-j_k"},
      {"", kPortableDq, "''"},
      {"/home/a b/x", kPortableDq, "'/home/a b/x'"},
      {"it's", kPortableDq, "'it'\"'\"'s'"},
      {"it's", kPortable, R"('it'\''s')"},
      {"a&b", kPortable, "'a&b'"},
      {"caf\xc3\xa9", kPortable, "'caf\xc3\xa9'"},
      {"a^b", kPortable, "'a^b'"},
      // Only the shell's special characters force quotes.
      {"/usr/local/bin/rookhollow", kUnspecialDq, "/usr/local/bin/rookhollow"},
      {"--install", kUnspecialDq, "--install"},
      {"%u", kUnspecialDq, "%u"},
      {"caf\xc3\xa9", kUnspecial, "caf\xc3\xa9"},
      {"a^b", kUnspecial, "a^b"},
      {"", kUnspecialDq, "''"},
      {"", kUnspecial, "''"},
      {"a b", kUnspecialDq, "'a b'"},
      {"it's", kUnspecialDq, "'it'\"'\"'s'"},
      {"it's.js", kUnspecial, R"('it'\''s.js')"},
      {"$HOME", kUnspecialDq, "'$HOME'"},
      {"$(x)", kUnspecial, "'$(x)'"},
      {"~", kUnspecial, "'~'"},
      {"x\ny", kUnspecialDq, "'x\ny'"},
      {"a\tb", kUnspecial, "'a\tb'"},
      {"x\ny", kUnspecial, "'x\ny'"},
      // Always quoted.
      {"/Applications/rookhollow", kNever, "'/Applications/rookhollow'"},
      {"/Users/o'neil", kNever, R"('/Users/o'\''neil')"},
  };
  for (const auto& c : cases) EXPECT_EQ(ShellQuote(c.in, c.how), c.want) << c.in;
  // Each character follows a letter, so # and ~ must force quotes even away from the start of a
  // word. Only a change from the bare text is checked, not its form.
  for (char c : std::string_view(" \t\n'\"\\$`!&|;<>()*?[]{}~#")) {
    EXPECT_NE(ShellQuote(std::string("a") + c, kUnspecial), std::string("a") + c) << c;
  }
}

TEST(Wrap, ReplacesW) {
  EXPECT_EQ(Wrap("reading config: %w", Error{"no such file"}).message,
            "reading config: no such file");
  // A percent sign inside the wrapped message is kept, as is the text after the verb.
  EXPECT_EQ(Wrap("%w (retry later)", Error{"100%"}).message, "100% (retry later)");
  // Without %w the wrapped message is dropped and the format alone is the result.
  EXPECT_EQ(Wrap("no verb", Error{"x"}).message, "no verb");
  // The kind goes with the wrapped error.
  EXPECT_EQ(Wrap("reading: %w", Error{"gone", ErrorKind::kNotFound}).kind, ErrorKind::kNotFound);
  EXPECT_EQ(Wrap("reading: %w", Error{"x"}).kind, ErrorKind::kOther);
  EXPECT_EQ(Fail("x").error().kind, ErrorKind::kOther);
}

}  // namespace
}  // namespace rookhollow::base
