/*
 * Checks trimming, splitting, case mapping and UTF-8 decoding against exact bytes. Non-ASCII text
 * is written as hex escapes, and a literal is broken off after an escape when the next character
 * could be read as one more hex digit. Stray and truncated bytes appear among the inputs to fix
 * what each helper does with text that is not valid UTF-8.
 */
#include "base/strings.h"

#include <gtest/gtest.h>

namespace rookhollow::base::strings {
namespace {

using SV = std::vector<std::string_view>;

TEST(Strings, TrimSpaceIsUnicodeAware) {
  EXPECT_EQ(TrimSpace(" \t\n x y \r\v\f"), "x y");
  // No-break space, ideographic space and line separator all count as space.
  EXPECT_EQ(TrimSpace("\xc2\xa0\xe3\x80\x80"
                      "x\xe2\x80\xa8"),
            "x");
  EXPECT_EQ(TrimSpace("\xe2\x80\x8bx"), "\xe2\x80\x8bx");  // zero-width space is not space
  EXPECT_EQ(TrimSpace(" \xff "), "\xff");
  EXPECT_EQ(TrimSpace("   "), "");
  // Repeats are stripped, not just one: both x's go at each end, and TrimLeft below takes both
  // leading dashes while leaving the trailing one.
  EXPECT_EQ(Trim("xxhixx", "x"), "hi");
  EXPECT_EQ(Trim("\xc3\xa9"
                 "a\xc3\xa9",
                 "\xc3\xa9"),
            "a");
  EXPECT_EQ(TrimLeft("--a-", "-"), "a-");
  EXPECT_EQ(TrimRight("--a-", "-"), "--a");
  EXPECT_EQ(TrimPrefix("prefix-x", "prefix-"), "x");
  EXPECT_EQ(TrimSuffix("x.json", ".json"), "x");
}

TEST(Strings, Fields) {
  EXPECT_EQ(Fields("  a b\t\tc\n"), (SV{"a", "b", "c"}));
  EXPECT_EQ(Fields("a\xc2\xa0"
                   "b\xe3\x80\x80"
                   "c"),
            (SV{"a", "b", "c"}));
  // An invalid byte is ordinary field content, neither a separator nor an error.
  EXPECT_EQ(Fields("a\xff b"), (SV{"a\xff", "b"}));
  EXPECT_TRUE(Fields(" \n ").empty());
  EXPECT_TRUE(Fields("").empty());
}

TEST(Strings, SplitEdgeCases) {
  EXPECT_EQ(Split("a,b,,c", ","), (SV{"a", "b", "", "c"}));
  // Empty text still has one empty piece when the separator is not empty. With an empty separator
  // the text is cut between characters, so empty text gives no pieces and an invalid byte becomes
  // a piece of its own.
  EXPECT_EQ(Split("", ","), (SV{""}));
  EXPECT_EQ(Split(",", ","), (SV{"", ""}));
  EXPECT_EQ(Split("abc", ""), (SV{"a", "b", "c"}));
  EXPECT_EQ(Split("\xc3\xa9\xff", ""), (SV{"\xc3\xa9", "\xff"}));
  EXPECT_TRUE(Split("", "").empty());
  // The limit counts pieces, and the last one keeps the rest uncut.
  EXPECT_EQ(SplitN("a=b=c", "=", 2), (SV{"a", "b=c"}));
  EXPECT_TRUE(SplitN("a=b", "=", 0).empty());
  EXPECT_EQ(SplitN("abc", "", 2), (SV{"a", "bc"}));
  EXPECT_EQ(Join(std::vector<std::string>{"a", "b"}, ", "), "a, b");
  EXPECT_EQ(Join(SV{}, ","), "");
  EXPECT_EQ(ReplaceAll("a.b.c", ".", "::"), "a::b::c");
  // An empty pattern matches before each character and at the end, so two characters get three
  // insertions.
  EXPECT_EQ(ReplaceAll("ab", "", "-"), "-a-b-");
}

TEST(Strings, CaseMapping) {
  EXPECT_EQ(ToLower("HeLLo \xc3\x89\xce\xa3"), "hello \xc3\xa9\xcf\x83");
  EXPECT_EQ(ToUpper("stra\xc3\x9f"
                    "e \xc3\xa9"),
            "STRA\xc3\x9f"
            "E \xc3\x89");  // no simple ß upper
  EXPECT_EQ(ToLower("A\xffZ"), "a\xffz");
  // Every ASCII byte, the neighbours of the letters included, and the Kelvin sign after them.
  std::string ascii, lower, upper;
  // Upper and lower case lie 32 apart: 'A' is 65 and 'a' 97. Going through all 128 values catches
  // a range that is one too wide, which would change '@' or '['.
  for (int c = 0; c < 0x80; ++c) {
    ascii += static_cast<char>(c);
    lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    upper += static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  }
  // The three-byte Kelvin sign lowers to a one-byte k, so the result can be shorter than the
  // input.
  EXPECT_EQ(ToLower(ascii + "\xe2\x84\xaa"), lower + "k");
  EXPECT_EQ(ToUpper(ascii), upper);
  // Only A to Z change here; the accented capital stays as it is.
  EXPECT_EQ(AsciiLower("\xc3\x89"
                       "AB"),
            "\xc3\x89"
            "ab");

  struct Case {
    std::string a, b;
    bool want;
  };
  const Case cases[] = {
      {"Go", "GO", true},
      {"\xc3\x89t\xc3\xa9", "\xc3\xa9T\xc3\x89", true},
      {"k", "\xe2\x84\xaa", true},     // Kelvin sign
      {"s", "\xc5\xbf", true},         // long s
      {"\xcf\x83", "\xcf\x82", true},  // sigma / final sigma
      {"i", "\xc4\xb0", false},        // dotted capital I
      {"i", "\xc4\xb1", false},        // dotless i
      {"abc", "abcd", false},
      {"\xff", "\xef\xbf\xbd", true},  // both decode as U+FFFD
  };
  for (const auto& c : cases) EXPECT_EQ(EqualFold(c.a, c.b), c.want) << c.a << " vs " << c.b;
  EXPECT_TRUE(ContainsFold("Hello World", "o wOR"));
  EXPECT_FALSE(ContainsFold("Hello", "hellox"));
}

TEST(Strings, UTF8) {
  EXPECT_TRUE(ValidUTF8("abc \xc3\xa9 \xf0\x9f\x98\x80"));
  EXPECT_FALSE(ValidUTF8("\xff"));
  EXPECT_FALSE(ValidUTF8("\xed\xa0\x80"));      // surrogate
  EXPECT_FALSE(ValidUTF8("\xc0\x80"));          // overlong
  EXPECT_FALSE(ValidUTF8("\xf4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(ValidUTF8("\xe2\x82"));          // truncated
  // In long ASCII text, at every offset: a bad byte is found, a whole sequence is not one.
  for (size_t at = 0; at < 24; ++at) {
    std::string text(24, 'a');
    // These two checks insert into copies, because the third changes text itself and needs it
    // still to be plain ASCII.
    EXPECT_FALSE(ValidUTF8(std::string(text).insert(at, "\xff"))) << at;
    EXPECT_FALSE(ValidUTF8(std::string(text).insert(at, "\xe2\x82"))) << at;
    EXPECT_TRUE(ValidUTF8(text.insert(at, "\xf0\x9f\x98\x80"))) << at;
  }

  // One replacement per invalid byte, never one for a run.
  EXPECT_EQ(ToValidUTF8("a\xff\xfe"
                        "b\xe2\x82"),
            "a\xef\xbf\xbd\xef\xbf\xbd"
            "b\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(ToValidUTF8("a\xffz", "?"), "a?z");

  EXPECT_EQ(DecodeRune("\xe2\x82\xac").r, U'\u20ac');
  EXPECT_EQ(DecodeRune("\xe2\x82\xac").size, 3);
  // A failed decode still takes one byte and only empty input takes none, so a loop that advances
  // by size always moves on.
  EXPECT_EQ(DecodeRune("\xe2\x82").size, 1);
  EXPECT_EQ(DecodeRune("").size, 0);
  EXPECT_EQ(DecodeLastRune("a\xe2\x82\xac").size, 3);
  EXPECT_EQ(DecodeLastRune("a\x82\xac").size, 1);
  // The stray byte at the end is taken alone, although a complete sequence stands before it.
  EXPECT_EQ(DecodeLastRune("\xe2\x82\xac\x80").size, 1);
  EXPECT_EQ(RuneCount("a\xc3\xa9\xff"), 3u);

  std::string out;
  AppendRune(out, U'\U0001F600');
  // A surrogate is no character of its own, so U+FFFD is appended in its place.
  AppendRune(out, 0xD800);
  EXPECT_EQ(out, "\xf0\x9f\x98\x80\xef\xbf\xbd");
}

TEST(Strings, CutBytesNeverSplitsASequence) {
  const std::string s =
      "ab\xe2\x82\xac"
      "c";  // a b € c
  // The text has six bytes, with the euro sign at offsets 2 to 4. Limits 3 and 4 fall inside it
  // and back up to 2; limit 5 takes it whole.
  EXPECT_EQ(CutBytes(s, 10), s);
  EXPECT_EQ(CutBytes(s, 2), "ab");
  EXPECT_EQ(CutBytes(s, 3), "ab");
  EXPECT_EQ(CutBytes(s, 4), "ab");
  EXPECT_EQ(CutBytes(s, 5), "ab\xe2\x82\xac");
  EXPECT_EQ(CutBytes(s, 0), "");
  // Stray continuation bytes are not a sequence: cut where asked.
  EXPECT_EQ(CutBytes("a\x80\x80\x80\x80", 3), "a\x80\x80");
  // When even the first sequence is longer than the limit, nothing is left.
  EXPECT_EQ(CutBytes("\xf0\x9f\x98\x80", 3), "");
}

}  // namespace
}  // namespace rookhollow::base::strings
