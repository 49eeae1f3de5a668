// The JSON reader and writer: what is read writes back in a form that reads as the same value
// and writes the same again, numbers keep their value and sign as Go writes them, and the text
// written is valid UTF-8 with "<", ">" and "&" escaped.

#include "base/json.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/strings.h"
#include "fuzz/fuzz.h"

namespace {

namespace json = rookhollow::base::json;
using json::Json;
using rookhollow::fuzz::Q;

// The number literals of a text that is valid JSON, in order.
std::vector<std::string_view> number_literals(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == '"') {
      for (++i; i < s.size() && s[i] != '"'; ++i) {
        if (s[i] == '\\') ++i;
      }
      ++i;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      size_t start = i;
      while (i < s.size() &&
             std::string_view("+-.eE0123456789").find(s[i]) != std::string_view::npos) {
        ++i;
      }
      out.push_back(s.substr(start, i - start));
    } else {
      ++i;
    }
  }
  return out;
}

std::optional<double> to_double(std::string_view literal) {
  const std::string s(literal);
  errno = 0;
  char* end = nullptr;
  double d = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size() || std::isinf(d)) return std::nullopt;
  return d;
}

// A number written alone reads back as the same float64 as its literal, sign included (Go keeps
// every number as a float64, so -0 stays -0).
void check_number(std::string_view literal) {
  auto v = json::Parse(literal);
  if (!v) return;  // out of range for a float64
  RH_CHECK(v->is_number(), "number literal " + Q(literal) + " read as " + json::TypeName(*v));
  const std::string written = json::Marshal(*v);
  auto want = to_double(literal);
  auto got = to_double(written);
  RH_CHECK(want && got, "number " + Q(literal) + " written as " + Q(written));
  RH_CHECK(*want == *got && std::signbit(*want) == std::signbit(*got),
           "number " + Q(literal) + " written as " + Q(written));
}

// Reading every member through an ObjectReader never throws.
void read_members(const Json& v) {
  json::ObjectReader r(v);
  if (!v.is_object()) return;
  for (const auto& [k, item] : v.items()) {
    (void)item;
    std::string s;
    bool b = false;
    int i = 0;
    int64_t i64 = 0;
    uint64_t u64 = 0;
    double d = 0;
    std::vector<std::string> list;
    std::map<std::string, std::string> map;
    std::optional<int> oi;
    r.Get(k, s);
    r.Get(k, b);
    r.Get(k, i);
    r.Get(k, i64);
    r.Get(k, u64);
    r.Get(k, d);
    r.Get(k, list);
    r.Get(k, map);
    r.Get(k, oi);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  const std::string_view text = rookhollow::fuzz::Text(data, size);
  auto v = json::Parse(text);
  if (!v) return 0;
  for (std::string_view n : number_literals(text)) check_number(n);

  for (const json::DumpOptions& o : {json::DumpOptions{}, json::DumpOptions{.indent = "  "},
                                     json::DumpOptions{.indent = "\t", .escape_html = false}}) {
    const std::string out = json::Dump(*v, o);
    RH_CHECK(rookhollow::base::strings::ValidUTF8(out), "written text is not UTF-8: " + Q(out));
    if (o.escape_html) {
      RH_CHECK(out.find_first_of("<>&") == std::string::npos, "unescaped <, > or &: " + Q(out));
    }
    auto again = json::Parse(out);
    RH_CHECK(again.has_value(), "written text does not read: " + Q(out) +
                                    (again ? "" : " (" + again.error().message + ")"));
    RH_CHECK(*again == *v, "written text reads as another value: " + Q(out));
    RH_CHECK(json::Dump(*again, o) == out, "writing is not stable: " + Q(out));
  }
  read_members(*v);
  return 0;
}
