// The JSON-with-comments reader and patcher: byte-exact round trips, standard JSON, errors,
// patches and the layout of added members.
#include "harden/jsonc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "base/json.h"

namespace rookhollow::harden {
namespace {

using ::testing::HasSubstr;

// One input and the compact JSON it should decode to. The text itself doubles as the expected
// output of Text(), so a case needs no separate field for the round trip.
struct RoundTrip {
  std::string name;
  std::string text;
  std::string standard;  // the compact JSON the standard text decodes to
};

TEST(Jsonc, ReadsAndWritesBackEveryByte) {
  // Comments appear here in each place the grammar leaves a gap: before and after the root, around
  // a key, its colon and its value. The markers inside strings must stay data, so "a//b" keeps
  // both slashes.
  const RoundTrip cases[] = {
      {"empty object", "{}", "{}"},
      {"blank object", " {\n\n } \n", "{}"},
      {"scalars", R"({"a":1,"b":-2.5e+3,"c":true,"d":false,"e":null,"f":"x"})",
       R"({"a":1,"b":-2500,"c":true,"d":false,"e":null,"f":"x"})"},
      {"line comments", "// head\n{\n  // a\n  \"a\": 1 // tail\n}\n// end", R"({"a":1})"},
      {"block comments", "/* h */{/* k */\"a\"/* c */:/* v */1/* t */}/* e */", R"({"a":1})"},
      {"multi-line block comment", "{\n  /* one\n     two */\n  \"a\": 1\n}", R"({"a":1})"},
      {"comment markers in strings", R"({"u": "http://x/*y*/", "v": "a//b"})",
       R"({"u":"http://x/*y*/","v":"a//b"})"},
      {"trailing commas", "{\n  \"a\": [1, 2, ],\n  \"b\": {\"c\": 3,},\n}",
       R"({"a":[1,2],"b":{"c":3}})"},
      {"comment before a trailing comma", "{\"a\": 1 /* x */ , }", R"({"a":1})"},
      {"crlf and tabs", "{\r\n\t\"a\": 1,\r\n\t\"b\": 2\r\n}\r\n", R"({"a":1,"b":2})"},
      {"escapes and unicode", R"({"k\u00e9\"y": "caf\u00e9 \\ ü"})", R"({"ké\"y":"café \\ ü"})"},
      {"nested arrays", "[[], [[1]], {\"a\": []}]", R"([[],[[1]],{"a":[]}])"},
      {"top-level scalar", " \"x\" ", R"("x")"},
      {"line comment at the very end", "{}//", "{}"},
  };
  for (const RoundTrip& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = jsonc::Parse(c.text);
    ASSERT_TRUE(doc) << doc.error().message;
    // Text() has to return the input byte for byte, including comments, blanks, CRLF and the
    // original spelling of numbers and escapes. Patching relies on this to leave untouched parts
    // as they were.
    EXPECT_EQ(doc->Text(), c.text);
    const std::string standard = doc->Standard();
    auto v = base::json::Parse(standard);
    ASSERT_TRUE(v) << standard;
    EXPECT_EQ(base::json::Dump(*v, {.indent = "", .escape_html = false}), c.standard);
    EXPECT_EQ(standard.size(), c.text.size()) << "comments and commas become blanks";
    // Line breaks inside or after comments must survive the blanking. The "line comments" case has
    // five of them, and replacing one by a space would shift later line numbers while the size
    // check still passed.
    EXPECT_EQ(std::count(standard.begin(), standard.end(), '\n'),
              std::count(c.text.begin(), c.text.end(), '\n'));
  }
}

TEST(Jsonc, DecodesKeys) {
  auto doc = jsonc::Parse(R"({"a\/b": 1, "\u0074ask": 2})");
  ASSERT_TRUE(doc);
  ASSERT_EQ(doc->root.members.size(), 2u);
  EXPECT_EQ(doc->root.members[0].key, "a/b");
  EXPECT_EQ(doc->root.members[1].key, "task");
  EXPECT_EQ(doc->root.members[1].key_raw, R"("\u0074ask")");
}

TEST(Jsonc, RejectsWhatIsNotJsonWithComments) {
  struct Bad {
    std::string text;
    std::string error;
  };
  const Bad cases[] = {
      {"", "line 1, column 1: unexpected end of input"},
      {"  // only a comment\n", "unexpected end of input"},
      {"{\n  \"a\": 1\n  \"b\": 2\n}", "line 3, column 3: invalid character '\"' after object"},
      {"{\"a\" 1}", "expected ':' after object key"},
      {"{a: 1}", "invalid character 'a' looking for beginning of object key"},
      {"{'a': 1}", "looking for beginning of object key"},
      {"{,}", "looking for beginning of object key"},
      {"{\"a\": 1,,}", "looking for beginning of object key"},
      {"[1,,]", "looking for beginning of value"},
      {"{\"a\": tru}", "invalid literal, expected true"},
      {"{\"a\": 01}", "after object value"},
      {"{\"a\": 1.}", "invalid number"},
      {"{\"a\": -}", "invalid number"},
      {"{\"a\": \"x\ny\"}", "invalid control character in string"},
      {"{\"a\": \"\\x\"}", "invalid escape 'x' in string"},
      {"{\"a\": \"\\u12\"}", "expected four hex digits"},
      {"{\"a\": \"open}", "unterminated string"},
      {"{} /* open", "unterminated block comment"},
      {"{} / x", "invalid character '/' outside a comment"},
      {"{} {}", "invalid character '{' after top-level value"},
      {"{\"a\": 1", "unexpected end of input"},
      {std::string(2000, '[') + std::string(2000, ']'), "exceeded the nesting limit"},
  };
  for (const Bad& c : cases) {
    // The nesting case is 4000 characters long, so the trace shows just the first 40.
    SCOPED_TRACE(c.text.substr(0, 40));
    auto doc = jsonc::Parse(c.text);
    ASSERT_FALSE(doc);
    // Matching a substring lets most cases leave out the position; the cases that spell out line
    // and column pin it.
    EXPECT_THAT(doc.error().message, HasSubstr(c.error));
  }
}

// A document, the patch for it and the exact text wanted afterwards. The texts include blanks and
// comments because placement is what these cases test.
struct PatchCase {
  std::string name;
  std::string text;
  std::string patch;
  std::set<std::string> added;  // laid out with indent_added; empty: patch alone
  std::string want;
};

TEST(Jsonc, PatchesMembersInPlace) {
  // The layout cases fix where a new member's indent comes from. With "x" on the brace's line and
  // "y" on its own line after a tab, "z" gets the tab. If no member has its own line, as in {} or
  // {"y": 1 }, four blanks are used. A new last member ends with a comma just when the old last
  // member did.
  const PatchCase cases[] = {
      {"replace keeps everything around the value",
       "{\n  // c\n  \"a\" /* k */ : /* v */ \"on\" /* t */,\n  \"b\": 1\n}",
       R"([{"op":"replace","path":"/a","value":"off"}])",
       {},
       "{\n  // c\n  \"a\" /* k */ : /* v */ \"off\" /* t */,\n  \"b\": 1\n}"},
      {"replace a compound value",
       R"({"a": {"x": [1, 2]}})",
       R"([{"op":"replace","path":"/a","value":false}])",
       {},
       R"({"a": false})"},
      {"replace every member of a duplicated name",
       R"({"a": 1, "a": 2})",
       R"([{"op":"replace","path":"/a","value":3}])",
       {},
       R"({"a": 3, "a": 3})"},
      {"add on a present member replaces it",
       R"({"a": 1})",
       R"([{"op":"add","path":"/a","value":"x"}])",
       {},
       R"({"a": "x"})"},
      {"add without layout",
       R"({"a": 1})",
       R"([{"op":"add","path":"/b","value":2}])",
       {},
       R"({"a": 1,"b":2})"},
      {"pointer escapes",
       R"({"a/b": 1})",
       R"([{"op":"replace","path":"/a~1b","value":2},{"op":"add","path":"/c~0d","value":3}])",
       {},
       R"({"a/b": 2,"c~d":3})"},
      {"empty object gets four blanks",
       "{}",
       R"([{"op":"add","path":"/a","value":"off"},{"op":"add","path":"/b","value":true}])",
       {"a", "b"},
       "{\n    \"a\": \"off\",\n    \"b\": true\n}"},
      {"indent of the first member on its own line",
       "{\"x\": 0,\n\t\"y\": 1\n}",
       R"([{"op":"add","path":"/z","value":2}])",
       {"z"},
       "{\"x\": 0,\n\t\"y\": 1,\n\t\"z\": 2\n}"},
      {"indent after a comment line",
       "{\n  // note\n  \"y\": 1\n}",
       R"([{"op":"add","path":"/z","value":2}])",
       {"z"},
       "{\n  // note\n  \"y\": 1,\n  \"z\": 2\n}"},
      {"indent is the blanks before a comment",
       "{\n  /* a\n  b */ \"y\": 1\n}",
       R"([{"op":"add","path":"/z","value":2}])",
       {"z"},
       "{\n  /* a\n  b */ \"y\": 1,\n  \"z\": 2\n}"},
      {"trailing comma style kept",
       "{\n  \"y\": 1,\n}",
       R"([{"op":"add","path":"/z","value":2},{"op":"add","path":"/w","value":3}])",
       {"z", "w"},
       "{\n  \"y\": 1,\n  \"z\": 2,\n  \"w\": 3,\n}"},
      {"same-line comment stays with its member",
       "{\n  \"y\": 1 // why\n}",
       R"([{"op":"add","path":"/z","value":2}])",
       {"z"},
       "{\n  \"y\": 1, // why\n  \"z\": 2\n}"},
      {"same-line comment after a trailing comma",
       "{\n  \"y\": 1, /* why */\n}",
       R"([{"op":"add","path":"/z","value":2}])",
       {"z"},
       "{\n  \"y\": 1, /* why */\n  \"z\": 2,\n}"},
      {"one-line object gets its brace on a new line",
       R"({"y": 1 })",
       R"([{"op":"add","path":"/z","value":2}])",
       {"z"},
       "{\"y\": 1,\n    \"z\": 2\n}"},
      {"comment before the brace is kept",
       R"({"y": 1 /* c */})",
       R"([{"op":"replace","path":"/y","value":2}])",
       {"none"},
       "{\"y\": 2 /* c */\n}"},
      {"comment lines before the brace stay before it",
       "{\n  \"y\": 1\n  // end\n}",
       R"([{"op":"add","path":"/z","value":2}])",
       {"z"},
       "{\n  \"y\": 1,\n  \"z\": 2\n  // end\n}"},
  };
  for (const PatchCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = jsonc::Parse(c.text);
    ASSERT_TRUE(doc) << doc.error().message;
    // The patch runs before the layout because indent_added is given names of members that the
    // patch has just put into the document.
    auto s = doc->ApplyPatch(c.patch);
    ASSERT_TRUE(s) << s.error().message;
    // An empty set skips the layout entirely. A set whose names match nothing still moves the
    // closing brace to its own line, which the {"none"} case shows: the value is replaced, the
    // comment stays, and the brace goes below it.
    if (!c.added.empty()) indent_added(*doc, c.added);
    EXPECT_EQ(doc->Text(), c.want);
    // The wanted text is typed by hand, so reading it again guards against a case that expects
    // broken output, such as a comma or member swallowed by a line comment.
    auto back = jsonc::Parse(doc->Text());
    ASSERT_TRUE(back) << "the patched text reads again: " << back.error().message;
    EXPECT_TRUE(base::json::Parse(back->Standard()));
  }
}

TEST(Jsonc, AppendAfterLineCommentWithoutLayoutStaysValid) {
  auto doc = jsonc::Parse("{\"y\": 1 // why\n}");
  ASSERT_TRUE(doc);
  ASSERT_TRUE(doc->ApplyPatch(R"([{"op":"add","path":"/z","value":2}])"));
  // The comma goes right after the value 1, before the comment, and the new member starts on the
  // next line. Put directly behind "// why", either of them would become part of the comment and
  // the object would lose "z".
  EXPECT_EQ(doc->Text(), "{\"y\": 1, // why\n\"z\":2\n}");
  // Decoding the result shows that "z" is a real member with value 2, not just characters in the
  // text.
  auto v = base::json::Parse(jsonc::Parse(doc->Text())->Standard());
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["z"], 2);
}

TEST(Jsonc, RefusedPatchesChangeNothing) {
  struct Bad {
    std::string text;
    std::string patch;
    std::string error;
  };
  // Each patch breaks one rule: it must be an array, every operation needs op and, for add, a
  // value, and the path must name a direct member of an object root. An empty pointer means the
  // whole document, and "/~2" fails because a pointer knows only the escapes ~0 and ~1.
  const Bad cases[] = {
      {R"({"a": 1})", "{}", "not a JSON array"},
      {R"({"a": 1})", "[", "invalid patch"},
      {R"({"a": 1})", R"([{"op":"remove","path":"/a"}])", "unsupported patch operation \"remove\""},
      {R"({"a": 1})", R"([{"op":"add","path":"/b"}])", "add: missing value"},
      {R"({"a": 1})", R"([{"path":"/b","value":1}])", "missing op"},
      {R"({"a": 1})", R"([{"op":"add","path":"/a/b","value":1}])", "only members of the top-level"},
      {R"({"a": 1})", R"([{"op":"add","path":"","value":1}])", "whole document"},
      {R"({"a": 1})", R"([{"op":"add","path":"a","value":1}])", "invalid JSON Pointer"},
      {R"({"a": 1})", R"([{"op":"add","path":"/~2","value":1}])", "invalid JSON Pointer"},
      {"[1]", R"([{"op":"add","path":"/a","value":1}])", "not a JSON object"},
      // The first operation would apply; the second fails, so neither does.
      {R"({"a": 1})",
       R"([{"op":"add","path":"/b","value":1},{"op":"replace","path":"/c","value":1}])",
       "replace \"/c\": no such member"},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.patch);
    auto doc = jsonc::Parse(c.text);
    ASSERT_TRUE(doc);
    auto s = doc->ApplyPatch(c.patch);
    ASSERT_FALSE(s);
    EXPECT_THAT(s.error().message, HasSubstr(c.error));
    // A refused patch must leave the text as it was, even when an earlier operation was valid.
    // Operations therefore cannot become visible one at a time: in the last case "/b" must not
    // remain after "/c" fails.
    EXPECT_EQ(doc->Text(), c.text);
  }
}

TEST(Jsonc, IndentAddedLeavesOtherRootsAlone) {
  auto doc = jsonc::Parse("[1 ]");
  ASSERT_TRUE(doc);
  // Layout applies to object roots only. The blank before the bracket stays here, whereas the same
  // call on an object would move the closing brace to a new line.
  indent_added(*doc, {"a"});
  EXPECT_EQ(doc->Text(), "[1 ]");
}

}  // namespace
}  // namespace rookhollow::harden
