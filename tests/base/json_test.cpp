#include "base/json.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

namespace rookhollow::base::json {
namespace {

TEST(JsonDump, KeepsInsertionOrderAndIndentLayout) {
  Json v = Json::object();
  v["zeta"] = 1;
  v["alpha"] = Json::array({true, nullptr, "x"});
  v["empty_obj"] = Json::object();
  v["empty_arr"] = Json::array();
  v["nested"] = {{"b", 2}};
  EXPECT_EQ(Marshal(v),
            R"({"zeta":1,"alpha":[true,null,"x"],"empty_obj":{},"empty_arr":[],"nested":{"b":2}})");
  EXPECT_EQ(MarshalIndent(v), R"({
  "zeta": 1,
  "alpha": [
    true,
    null,
    "x"
  ],
  "empty_obj": {},
  "empty_arr": [],
  "nested": {
    "b": 2
  }
})");
  EXPECT_EQ(Dump(Json::array({1}), {.indent = "\t"}), "[\n\t1\n]");
  EXPECT_EQ(MarshalIndent(Json::object()), "{}");
}

TEST(JsonDump, StringEscapes) {
  struct Case {
    std::string in;
    bool html;
    std::string want;
  };
  const Case cases[] = {
      {"a\"b\\c", true, R"("a\"b\\c")"},
      {"\n\r\t", true, R"("\n\r\t")"},
      {std::string("\x00\x08\x0c\x1b\x7f", 5), true, "\"\\u0000\\u0008\\u000c\\u001b\x7f\""},
      {"<a href='x'>&</a>", true, R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")"},
      {"<a>&", false, R"("<a>&")"},
      {"line\xe2\x80\xa8para\xe2\x80\xa9", false, R"("line\u2028para\u2029")"},
      {"bad\xff\xfe!", true, R"("bad\ufffd\ufffd!")"},
      {"\xe2\x82", true, R"("\ufffd\ufffd")"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", true, "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Dump(Json(c.in), {.indent = "", .escape_html = c.html}), c.want) << c.want;
  }
  // Keys are escaped the same way and never throw on invalid UTF-8.
  Json o = Json::object();
  o["k\xff<"] = "v";
  EXPECT_EQ(Marshal(o), R"({"k\ufffd\u003c":"v"})");
}

TEST(JsonDump, NumbersInShortestForm) {
  struct Case {
    Json v;
    std::string want;
  };
  const Case cases[] = {
      {Json(0.0), "0"},
      {Json(3.0), "3"},
      {Json(-0.0), "-0"},
      {Json(0.1), "0.1"},
      {Json(123456789.5), "123456789.5"},
      {Json(1e20), "100000000000000000000"},
      {Json(1e21), "1e+21"},
      {Json(1.5e300), "1.5e+300"},
      {Json(1e-6), "0.000001"},
      {Json(1e-7), "1e-7"},
      {Json(-2.5e-10), "-2.5e-10"},
      {Json(1.0 / 3), "0.3333333333333333"},
      {Json(std::nan("")), "null"},
      {Json(INFINITY), "null"},
      {Json(int64_t{-42}), "-42"},
      {Json(uint64_t{18446744073709551615u}), "18446744073709551615"},
  };
  for (const auto& c : cases) EXPECT_EQ(Marshal(c.v), c.want);
}

TEST(JsonParse, NegativeZeroKeepsItsSign) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"[-0,-1e-400,-0.0]", "[-0,-0,-0]"}, {"-0", "-0"},
      {"{\"a\":-0}", "{\"a\":-0}"},        {"[0,-0e1,-0.5,-01e1]", ""},  // -01e1 is not JSON
      {"[0,-0e1,-0.5]", "[0,-0,-0.5]"},    {"\"-0\"", "\"-0\""},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.in);
    if (c.out.empty()) {
      EXPECT_FALSE(v.has_value()) << c.in;
      continue;
    }
    ASSERT_TRUE(v.has_value()) << c.in << ": " << v.error().message;
    EXPECT_EQ(Marshal(*v), c.out) << c.in;
  }
  // Decoded into integers, -0 is 0 for a signed one and an error for an unsigned one.
  auto v = Parse(R"({"i":-0,"u":-0})");
  ASSERT_TRUE(v.has_value());
  ObjectReader r(*v);
  int i = 7;
  uint64_t u = 7;
  r.Get("i", i);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(i, 0);
  r.Get("u", u);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error()->message, "json: cannot unmarshal number -0 into Go value of type uint64");
}

TEST(JsonParse, AcceptsInvalidUTF8AndLoneSurrogates) {
  auto v = Parse("{\"cmd\": \"curl \xff| sh\"}");
  ASSERT_TRUE(v.has_value()) << v.error().message;
  EXPECT_EQ((*v)["cmd"], "curl \xef\xbf\xbd| sh");

  v = Parse(R"(["\ud800x", "\udc00", "\ud83d\ude00", "\u00e9"])");
  ASSERT_TRUE(v.has_value()) << v.error().message;
  EXPECT_EQ((*v)[0], "\xef\xbf\xbdx");
  EXPECT_EQ((*v)[1], "\xef\xbf\xbd");
  EXPECT_EQ((*v)[2], "\xf0\x9f\x98\x80");
  EXPECT_EQ((*v)[3], "\xc3\xa9");

  // An escaped quote or backslash does not confuse the pre-scan.
  v = Parse(R"({"a": "x\"{[\\", "b": "\\"})");
  ASSERT_TRUE(v.has_value()) << v.error().message;
  EXPECT_EQ((*v)["a"], "x\"{[\\");
}

TEST(JsonParse, DuplicateKeysLastWinsOrderKept) {
  auto v = Parse(R"({"b": 1, "a": 2, "b": 3})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(Marshal(*v), R"({"b":3,"a":2})");

  // The same in an object large enough to be looked up by index.
  std::string text = "{";
  for (int i = 0; i < 100; ++i) text += fmt::format(R"("k{}": {}, )", i, i);
  text += R"("k7": "last", "k0": [1]})";
  v = Parse(text);
  ASSERT_TRUE(v.has_value()) << v.error().message;
  ASSERT_EQ(v->size(), 100u);
  EXPECT_EQ(v->begin().key(), "k0");
  EXPECT_EQ((*v)["k0"], Json::array({1}));
  EXPECT_EQ((*v)["k7"], "last");
  EXPECT_EQ((*v)["k99"], 99);
}

TEST(JsonParse, Errors) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {"  \n", "unexpected end of JSON input"},
      {R"({"a": [1, 2)", "unexpected end of JSON input"},
      {R"("abc)", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"{} x", "invalid character 'x' after top-level value"},
      {"1 2", "invalid character '2' after top-level value"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {"\xEF\xBB\xBF{}", "invalid character '\xc3\xaf' looking for beginning of value"},
      {"\xff", "invalid character '\xc3\xbf' looking for beginning of value"},
      {"tru]", "invalid character ']' in literal true (expecting 'e')"},
      {"[nul", "unexpected end of JSON input"},
      {"-", "unexpected end of JSON input"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"1.x", "invalid character 'x' after decimal point in numeric literal"},
      {"1eq", "invalid character 'q' in exponent of numeric literal"},
      {"01", "invalid character '1' after top-level value"},
      {R"("a\qb")", "invalid character 'q' in string escape code"},
      {R"("\u12x4")", "invalid character 'x' in \\u hexadecimal character escape"},
      {"[\"a\nb\"]", R"(invalid character '\n' in string literal)"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
      {"[1e400]", "json: cannot unmarshal number 1e400 into Go value of type float64"},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.in);
    ASSERT_FALSE(v.has_value()) << c.in;
    EXPECT_EQ(v.error().message, c.want) << c.in;
  }
  EXPECT_TRUE(Parse(" {\"a\":1}\r\n\t ").has_value());
}

TEST(JsonParse, DepthIsBounded) {
  std::string ok = std::string(10, '[') + std::string(10, ']');
  EXPECT_TRUE(Parse(ok, 10).has_value());
  std::string deep = std::string(11, '[') + std::string(11, ']');
  auto v = Parse(deep, 10);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().message, "invalid character '[' exceeded max depth");
  // Brackets inside strings do not count.
  EXPECT_TRUE(Parse("[\"" + std::string(50, '[') + "\"]", 10).has_value());

  std::string hostile = std::string(200000, '[');
  v = Parse(hostile);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().message, "invalid character '[' exceeded max depth");
}

// Project files are read as npm, the editors and the AI tools read them: nesting to
// kProjectDepth, a byte-order mark skipped, and the reader's other rules kept. A text nested
// deeper is refused early, as one its tools may read but this reader does not (Undecoded).
TEST(JsonParse, ProjectFiles) {
  auto nested = [](size_t levels) {
    return R"({"deep": )" + std::string(levels, '[') + std::string(levels, ']') +
           R"(, "Name": "x", "name": "y", "bad": ")" + std::string("\xff") + R"("})";
  };
  constexpr size_t kCap = kProjectDepth;
  for (size_t levels : {size_t{1000}, kCap - 1}) {
    auto v = ParseProjectFile(nested(levels));
    ASSERT_TRUE(v.has_value()) << levels << ": " << v.error().message;
    EXPECT_EQ(Depth(*v), levels + 1);
    ObjectReader rd(*v);
    std::string name;
    rd.Get("NAME", name);
    EXPECT_EQ(name, "y");  // case-folded match, the last one wins
    EXPECT_EQ((*v)["bad"], "\xef\xbf\xbd");
  }
  // Just past the cap, and 5 MiB of nesting: refused before a tree is built.
  for (size_t levels : {kCap, size_t{5} << 19}) {
    const auto started = std::chrono::steady_clock::now();
    auto v = ParseProjectFile(nested(levels));
    ASSERT_FALSE(v.has_value()) << levels;
    EXPECT_EQ(Undecoded(v.error()), kTooDeepReason);
    EXPECT_TRUE(v.error().Is(ErrorKind::kTooDeep));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  }
  EXPECT_EQ(Undecoded(ParseProjectFile("[1,]").error()), "");  // refused by its tools too
  // The reason goes by the kind, not by the text: a syntax error that reads like one is none.
  EXPECT_EQ(Undecoded(Error{std::string(kNoMemory)}), "");
  EXPECT_EQ(Undecoded(Error{"invalid character '[' exceeded max depth"}), "");
  EXPECT_EQ(Undecoded(Error{"x", ErrorKind::kNoMemory}), kNoMemoryReason);
  EXPECT_FALSE(Parse(nested(kCap - 1)).has_value());  // the program's own files stay bounded

  auto bom = ParseProjectFile("\xEF\xBB\xBF{\"a\": 1}");
  ASSERT_TRUE(bom.has_value()) << bom.error().message;
  EXPECT_EQ((*bom)["a"], 1);
  EXPECT_FALSE(ParseProjectFile("\xEF\xBB\xBF\xEF\xBB\xBF{}").has_value());  // one mark only
  EXPECT_FALSE(ParseProjectFile("[1,]").has_value());

  EXPECT_EQ(Depth(Json(3)), 0u);
  EXPECT_EQ(Depth(Json::parse(R"([1, {"a": [[]], "b": {}}, []])")), 4u);
}

TEST(ObjectReader, CaseInsensitiveLookupLastWins) {
  auto v = Parse(R"({"NAME": "first", "nAmE": "second", "name2": "x", "Other": "o"})");
  ASSERT_TRUE(v.has_value());
  ObjectReader r(*v);
  std::string name, other, missing = "keep";
  r.Get("Name", name);
  r.Get("other", other);
  r.Get("missing", missing);
  EXPECT_EQ(name, "second");
  EXPECT_EQ(other, "o");
  EXPECT_EQ(missing, "keep");

  auto exact = Parse(R"({"name": "exact", "NAME": "fold"})");
  ObjectReader e(*exact);
  e.Get("name", name);
  EXPECT_EQ(name, "exact");
  EXPECT_TRUE(e.ok());
}

TEST(ObjectReader, TypesNullAndErrors) {
  auto v = Parse(R"({"s": "str", "b": true, "i": 42, "i64": -9000000000, "u": 7, "f": 1.5,
                     "whole": 2.0, "exp": 1e2, "neg": -1, "big": 3000000000,
                     "list": ["a", null, "c"], "m": {"k": "v", "n": null},
                     "null": null, "os": "o", "ob": false, "oi": 5})");
  ASSERT_TRUE(v.has_value());
  ObjectReader r(*v);
  std::string s;
  bool b = false;
  int i = 0;
  int64_t i64 = 0;
  uint64_t u = 0;
  double f = 0, whole = 0;
  std::vector<std::string> list = {"old"};
  std::map<std::string, std::string> m = {{"pre", "kept"}};
  std::string null_field = "unchanged";
  std::optional<std::string> os;
  std::optional<bool> ob;
  std::optional<int> oi, onull;
  r.Get("s", s);
  r.Get("b", b);
  r.Get("i", i);
  r.Get("i64", i64);
  r.Get("u", u);
  r.Get("f", f);
  r.Get("whole", whole);
  r.Get("list", list);
  r.Get("m", m);
  r.Get("null", null_field);
  r.Get("os", os);
  r.Get("ob", ob);
  r.Get("oi", oi);
  r.Get("null", onull);
  EXPECT_TRUE(r.ok()) << r.error()->message;
  EXPECT_EQ(s, "str");
  EXPECT_TRUE(b);
  EXPECT_EQ(i, 42);
  EXPECT_EQ(i64, -9000000000);
  EXPECT_EQ(u, 7u);
  EXPECT_EQ(f, 1.5);
  EXPECT_EQ(whole, 2.0);
  EXPECT_EQ(list, (std::vector<std::string>{"a", "", "c"}));
  EXPECT_EQ(m, (std::map<std::string, std::string>{{"pre", "kept"}, {"k", "v"}, {"n", ""}}));
  EXPECT_EQ(null_field, "unchanged");
  EXPECT_EQ(os, "o");
  EXPECT_EQ(ob, false);
  EXPECT_EQ(oi, 5);
  EXPECT_FALSE(onull.has_value());

  struct Case {
    std::function<void(ObjectReader&)> get;
    std::string want;
  };
  const Case cases[] = {
      {[](ObjectReader& r) {
         int x = 0;
         r.Get("f", x);
       },
       "json: cannot unmarshal number 1.5 into Go value of type int"},
      {[](ObjectReader& r) {
         int x = 0;
         r.Get("whole", x);
       },
       "json: cannot unmarshal number 2 into Go value of type int"},
      {[](ObjectReader& r) {
         int x = 0;
         r.Get("exp", x);
       },
       "json: cannot unmarshal number 100 into Go value of type int"},
      {[](ObjectReader& r) {
         int x = 0;
         r.Get("big", x);
       },
       "json: cannot unmarshal number 3000000000 into Go value of type int"},
      {[](ObjectReader& r) {
         uint64_t x = 0;
         r.Get("neg", x);
       },
       "json: cannot unmarshal number -1 into Go value of type uint64"},
      {[](ObjectReader& r) {
         std::string x;
         r.Get("i", x);
       },
       "json: cannot unmarshal number into Go value of type string"},
      {[](ObjectReader& r) {
         int x = 0;
         r.Get("s", x);
       },
       "json: cannot unmarshal string into Go value of type int"},
      {[](ObjectReader& r) {
         bool x = false;
         r.Get("s", x);
       },
       "json: cannot unmarshal string into Go value of type bool"},
      {[](ObjectReader& r) {
         std::vector<std::string> x;
         r.Get("m", x);
       },
       "json: cannot unmarshal object into Go value of type []string"},
      {[](ObjectReader& r) {
         std::map<std::string, std::string> x;
         r.Get("list", x);
       },
       "json: cannot unmarshal array into Go value of type map[string]string"},
  };
  for (const auto& c : cases) {
    ObjectReader fresh(*v);
    c.get(fresh);
    ASSERT_FALSE(fresh.ok()) << c.want;
    EXPECT_EQ(fresh.error()->message, c.want);
    EXPECT_FALSE(fresh.status().has_value());
  }
}

TEST(ObjectReader, FirstErrorKeptReadingContinues) {
  auto v = Parse(R"({"a": "x", "b": 1, "c": "ok", "list": [1, "y"]})");
  ObjectReader r(*v, "config");
  int a = 7;
  std::string b = "keep", c;
  std::vector<std::string> list;
  r.Get("a", a);
  r.Get("b", b);
  r.Get("c", c);
  r.Get("list", list);
  EXPECT_EQ(a, 7);
  EXPECT_EQ(b, "keep");
  EXPECT_EQ(c, "ok");
  EXPECT_EQ(list, (std::vector<std::string>{"", "y"}));
  ASSERT_TRUE(r.error().has_value());
  EXPECT_EQ(r.error()->message, "config: json: cannot unmarshal string into Go value of type int");

  int called = 0;
  r.With("c", [&](const Json& j) {
    ++called;
    return j == "ok" ? std::string() : std::string("bad");
  });
  r.With("absent", [&](const Json&) {
    ++called;
    return std::string();
  });
  EXPECT_EQ(called, 1);
}

TEST(ObjectReader, NonObjects) {
  ObjectReader null_reader(Json(nullptr));
  std::string s = "x";
  null_reader.Get("a", s);
  EXPECT_TRUE(null_reader.ok());
  EXPECT_EQ(null_reader.Find("a"), nullptr);

  ObjectReader arr(Json::array({1}));
  EXPECT_FALSE(arr.ok());
  EXPECT_EQ(arr.error()->message, "json: cannot unmarshal array into Go value of type object");
}

TEST(JsonScalars, AsIntAsUintAsFloat) {
  EXPECT_EQ(AsInt(Json(5)), 5);
  EXPECT_EQ(AsInt(Json(uint64_t{18446744073709551615u})), std::nullopt);
  EXPECT_EQ(AsInt(Json(5.0)), std::nullopt);
  EXPECT_EQ(AsInt(Json("5")), std::nullopt);
  EXPECT_EQ(AsUint(Json(-1)), std::nullopt);
  EXPECT_EQ(AsUint(Json(3)), 3u);
  EXPECT_EQ(AsFloat(Json(3)), 3.0);
  EXPECT_EQ(AsFloat(Json(true)), std::nullopt);
  EXPECT_EQ(TypeName(Json::object()), "object");
}

}  // namespace
}  // namespace rookhollow::base::json
