/*
 * Turns JSON text into nlohmann documents and back, and reads typed fields out of objects. Parse
 * first repairs and depth-checks the text in prepare, then feeds it to nlohmann's event parser,
 * whose events Builder assembles into a document; when that fails, go_syntax_error scans the
 * original text again just to word the error. Dump goes the other way through the recursive write.
 * ObjectReader sits on a parsed value and keeps the first error, so a caller can read a series of
 * fields and check status() once at the end.
 */
#include "base/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <new>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/quote.h"
#include "base/strings.h"

namespace rookhollow::base::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// ---- writing ----

void write_string(std::string& out, std::string_view s, bool html) {
  // Bytes that need no escape are not copied one by one: [start, i) is a pending run that flush
  // appends whole. Each branch that writes an escape must flush first and then move `start` past
  // the source bytes, or text would be lost or written twice.
  out.push_back('"');
  size_t start = 0, i = 0;
  auto flush = [&] { out.append(s.substr(start, i - start)); };
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      bool safe =
          c >= 0x20 && c != '"' && c != '\\' && !(html && (c == '<' || c == '>' || c == '&'));
      if (safe) {
        ++i;
        continue;
      }
      flush();
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
      }
      start = ++i;
      continue;
    }
    strings::Rune d = strings::DecodeRune(s.substr(i));
    // A valid character outside ASCII takes at least two bytes, so size 1 here marks an invalid
    // byte. It is written as the replacement character and the scan resumes at the next byte.
    if (d.size == 1) {
      flush();
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (d.r == 0x2028 || d.r == 0x2029) {
      flush();
      out += "\\u202";
      out.push_back(kHex[d.r & 0xF]);
      i += d.size;
      start = i;
      continue;
    }
    i += d.size;
  }
  flush();
  out.push_back('"');
}

// A double as the JSON writer prints it: shortest round-trip digits, exponent form from 1e21
// and below 1e-6.
void write_float(std::string& out, double f) {
  // JSON has no notation for infinity or NaN.
  if (!std::isfinite(f)) {
    out += "null";
    return;
  }
  double a = std::fabs(f);
  // Zero is excluded because it would pass the "below 1e-6" test and come out in exponent form. A
  // whole value gets no decimal point: 3.0 is written as 3.
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, f,
                         exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (exp) {
    // e-07 -> e-7.
    size_t n = s.size();
    // to_chars pads the exponent to two digits: 1e-07 has 'e' four places from the end, so the 7
    // moves over the 0 and the last character goes. Positive exponents start at 21 here and have
    // no padding.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
      s[n - 2] = s[n - 1];
      s.pop_back();
    }
  }
  out += s;
}

void newline(std::string& out, const DumpOptions& o, int depth) {
  out.push_back('\n');
  for (int i = 0; i < depth; ++i) out += o.indent;
}

// Appends one value; `depth` is the indent level of the line it starts on. It calls itself once
// per nesting level, so stack use grows with the depth of the document. An empty indent selects
// the compact form, and empty arrays and objects stay on one line in both forms.
void write(std::string& out, const Json& v, const DumpOptions& o, int depth) {
  bool pretty = !o.indent.empty();
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
    case Json::value_t::binary:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      out += std::to_string(v.get<int64_t>());
      return;
    case Json::value_t::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      return;
    case Json::value_t::number_float:
      write_float(out, v.get<double>());
      return;
    case Json::value_t::string:
      // Taken by reference so that a long string is not copied just to be escaped.
      write_string(out, v.get_ref<const std::string&>(), o.escape_html);
      return;
    case Json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        if (pretty) newline(out, o, depth + 1);
        write(out, e, o, depth + 1);
      }
      if (pretty) newline(out, o, depth);
      out.push_back(']');
      return;
    }
    case Json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out.push_back('{');
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out.push_back(',');
        first = false;
        if (pretty) newline(out, o, depth + 1);
        write_string(out, k, o.escape_html);
        out += pretty ? ": " : ":";
        write(out, e, o, depth + 1);
      }
      if (pretty) newline(out, o, depth);
      out.push_back('}');
      return;
    }
  }
}

// ---- reading ----

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The code unit of a "\uXXXX" escape at s[i] (s[i] == '\\'), or -1.
int escape_unit(std::string_view s, size_t i) {
  // The length is tested before any character is read, so callers may pass an index near or past
  // the end, as prepare does when it looks for a second escape.
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    if (!is_hex(s[k])) return -1;
    char c = s[k];
    v = v * 16 + (c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return v;
}

// A byte of a syntax error in single quotes, escaped as in a quoted string.
std::string quote_char(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string one;
  strings::AppendRune(one, c);  // the byte is quoted as the character of that value
  // Quote puts double quotes around its result; they are cut off and replaced by single ones. The
  // two quote characters are handled above because their escaping differs between the styles.
  std::string q = Quote(one);
  return "'" + q.substr(1, q.size() - 2) + "'";
}

// The end of the error of a text nested too deep.
constexpr std::string_view kTooDeep = " exceeded max depth";

// Prepares text for nlohmann: each invalid UTF-8 byte becomes U+FFFD and each lone surrogate
// escape becomes \ufffd, -0 becomes the float -0.0, and nesting deeper
// than max_depth is refused.
Result<std::string> prepare(std::string_view text, int max_depth) {
  std::string out;
  out.reserve(text.size());
  // Tracked because brackets inside a string must not count as nesting, and escapes have a meaning
  // only there.
  bool in_str = false;
  int depth = 0;
  size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      strings::Rune d = strings::DecodeRune(text.substr(i));
      // As in write_string, size 1 means an invalid byte. This runs outside strings too, where the
      // replacement character is still a syntax error for the parser.
      if (d.size == 1) {
        out += "\xEF\xBF\xBD";
      } else {
        out.append(text.substr(i, d.size));
      }
      i += d.size;
      continue;
    }
    if (in_str) {
      if (c == '"') {
        in_str = false;
      } else if (c == '\\') {
        int u = escape_unit(text, i);
        if (u >= 0xD800 && u <= 0xDBFF) {
          int lo = escape_unit(text, i + 6);
          if (lo >= 0xDC00 && lo <= 0xDFFF) {
            out.append(text.substr(i, 12));
            i += 12;
          } else {
            out += "\\ufffd";
            i += 6;
          }
          continue;
        }
        if (u >= 0xDC00 && u <= 0xDFFF) {
          out += "\\ufffd";
          i += 6;
          continue;
        }
        // The backslash and the character after it are copied together, so an escaped quote does
        // not end the string and an escaped backslash does not begin a new escape. A byte outside
        // ASCII is left to the loop, which checks its encoding.
        out.push_back('\\');
        ++i;
        if (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) {
          out.push_back(text[i]);
          ++i;
        }
        continue;
      }
    } else if (c == '"') {
      in_str = true;
    } else if (c == '-' && text.substr(i, 2) == "-0" &&
               (i + 2 == text.size() ||
                std::string_view(".eE0123456789").find(text[i + 2]) == std::string_view::npos)) {
      // Every number reads as a double, so -0 keeps its sign; an integer cannot.
      out += "-0.0";
      i += 2;
      continue;
    } else if (c == '{' || c == '[') {
      // With a limit of 1, [1] passes and the second bracket of [[1]] is refused. As the whole
      // text is scanned before parsing, this error wins even over a syntax error earlier in the
      // text.
      if (++depth > max_depth && max_depth != kNoDepthLimit) {
        return Fail("invalid character " + quote_char(c) + std::string(kTooDeep),
                    ErrorKind::kTooDeep);
      }
    } else if ((c == '}' || c == ']') && depth > 0) {
      --depth;
    }
    out.push_back(static_cast<char>(c));
    ++i;
  }
  return out;
}

// The syntax error text for the first fault of `s` ("invalid character 'x' ..."), or "" when
// it is well formed.
std::string go_syntax_error(std::string_view s) {
  // A small state machine with its own stack of open brackets, so deep nesting costs no call
  // depth. The helpers share `i`; `bad` reads s[i], so the end of the text must be ruled out
  // before it is called.
  const std::string eof = "unexpected end of JSON input";
  size_t i = 0;
  const size_t n = s.size();
  std::vector<char> stack;
  auto ws = [&] {
    while (i < n && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  };
  auto bad = [&](std::string_view ctx) {
    return "invalid character " + quote_char(static_cast<unsigned char>(s[i])) + " " +
           std::string(ctx);
  };
  auto digit = [&] { return i < n && s[i] >= '0' && s[i] <= '9'; };
  // Each returns "" on success with i past the token.
  auto string_lit = [&]() -> std::string {
    ++i;
    while (true) {
      if (i == n) return eof;
      auto c = static_cast<unsigned char>(s[i]);
      if (c == '"') {
        ++i;
        return {};
      }
      // Raw control characters are not allowed in a JSON string, while bytes from 0x80 up pass
      // here unchecked.
      if (c < 0x20) return bad("in string literal");
      if (c != '\\') {
        ++i;
        continue;
      }
      if (++i == n) return eof;
      if (std::string_view("\"\\/bfnrt").find(s[i]) != std::string_view::npos) {
        ++i;
      } else if (s[i] == 'u') {
        ++i;
        for (int k = 0; k < 4; ++k, ++i) {
          if (i == n) return eof;
          if (!is_hex(s[i])) return bad("in \\u hexadecimal character escape");
        }
      } else {
        return bad("in string escape code");
      }
    }
  };
  auto number_lit = [&]() -> std::string {
    if (s[i] == '-') {
      if (++i == n) return eof;
    }
    // A leading zero ends the integer part. In 01 the number is 0, and the 1 is then reported as
    // following the top-level value.
    if (s[i] == '0') {
      ++i;
    } else if (digit()) {
      while (digit()) ++i;
    } else {
      return bad("in numeric literal");
    }
    if (i < n && s[i] == '.') {
      if (++i == n) return eof;
      if (!digit()) return bad("after decimal point in numeric literal");
      while (digit()) ++i;
    }
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
      if (++i == n) return eof;
      if (s[i] == '+' || s[i] == '-') {
        if (++i == n) return eof;
      }
      if (!digit()) return bad("in exponent of numeric literal");
      while (digit()) ++i;
    }
    return {};
  };
  auto word_lit = [&](std::string_view word) -> std::string {
    for (size_t k = 0; k < word.size(); ++k, ++i) {
      if (i == n) return eof;
      // For "trux" this reports 'x' in literal true, expecting 'e'.
      if (s[i] != word[k]) {
        return bad("in literal " + std::string(word) + " (expecting " +
                   quote_char(static_cast<unsigned char>(word[k])) + ")");
      }
    }
    return {};
  };

  // kValue expects a value, kColon the colon after a key, and kAfter a comma, a closing bracket
  // or, with nothing open, the end of the text.
  enum class State { kValue, kColon, kAfter } state = State::kValue;
  while (true) {
    ws();
    std::string err;
    switch (state) {
      case State::kValue: {
        if (i == n) return eof;
        char c = s[i];
        if (c == '{') {
          stack.push_back('{');
          ++i;
          ws();
          if (i == n) return eof;
          if (s[i] == '}') {
            stack.pop_back();
            ++i;
            state = State::kAfter;
          } else if (s[i] == '"') {
            err = string_lit();
            state = State::kColon;
          } else {
            return bad("looking for beginning of object key string");
          }
        } else if (c == '[') {
          // If the array is not empty the state stays kValue, so the next round reads the first
          // element.
          stack.push_back('[');
          ++i;
          ws();
          if (i == n) return eof;
          if (s[i] == ']') {
            stack.pop_back();
            ++i;
            state = State::kAfter;
          }
        } else if (c == '"') {
          err = string_lit();
          state = State::kAfter;
        } else if (c == '-' || (c >= '0' && c <= '9')) {
          err = number_lit();
          state = State::kAfter;
        } else if (c == 't' || c == 'f' || c == 'n') {
          err = word_lit(c == 't' ? "true" : c == 'f' ? "false" : "null");
          state = State::kAfter;
        } else {
          return bad("looking for beginning of value");
        }
        break;
      }
      case State::kColon:
        if (i == n) return eof;
        if (s[i] != ':') return bad("after object key");
        ++i;
        state = State::kValue;
        break;
      case State::kAfter:
        // The sole successful exit: a complete value was read, no bracket is open, and only white
        // space followed.
        if (stack.empty()) return i == n ? std::string() : bad("after top-level value");
        if (i == n) return eof;
        if (stack.back() == '{') {
          if (s[i] == '}') {
            stack.pop_back();
            ++i;
          } else if (s[i] == ',') {
            ++i;
            ws();
            if (i == n) return eof;
            // After a comma a key is required, so {"a":1,} is refused at the closing brace.
            if (s[i] != '"') return bad("looking for beginning of object key string");
            err = string_lit();
            state = State::kColon;
          } else {
            return bad("after object key:value pair");
          }
        } else if (s[i] == ']') {
          stack.pop_back();
          ++i;
        } else if (s[i] == ',') {
          ++i;
          state = State::kValue;
        } else {
          return bad("after array element");
        }
        break;
    }
    // Errors of the token helpers are collected here, after the switch; the state already set for
    // the next token is then irrelevant.
    if (!err.empty()) return err;
  }
}

// Builds the document from the parser's events on an explicit stack, moving every value into
// its place, so no value is ever copied however deep it nests (an ordered_json object copies its
// members when its vector grows, and a copy recurses). An object's members are gathered first
// and placed once their number is known. A repeated key keeps its first place and takes the last
// value.
class Builder {
 public:
  bool null() { return put(Json(nullptr)); }
  bool boolean(bool b) { return put(Json(b)); }
  bool number_integer(Json::number_integer_t n) { return put(Json(n)); }
  bool number_unsigned(Json::number_unsigned_t n) { return put(Json(n)); }
  bool number_float(Json::number_float_t f, const std::string&) { return put(Json(f)); }
  bool string(std::string& s) { return put(Json(std::move(s))); }
  bool binary(Json::binary_t&) { return false; }  // text JSON has none
  bool start_object(std::size_t) {
    stack_.push_back(Frame{.object = true});
    return true;
  }
  bool key(std::string& k) {
    Frame& f = stack_.back();
    // A repeated key points `slot` back at its first member, whose value the next put overwrites:
    // {"a":1,"b":2,"a":3} becomes {"a":3,"b":2}.
    if (auto at = f.find(k)) {
      f.slot = *at;
    } else {
      f.slot = f.members.size();
      // Must come before the next line, which moves the text out of `k` and would add the member a
      // second time to an index built from the list.
      f.index_key(k, f.slot);
      f.members.emplace_back(std::move(k), Json());
    }
    return true;
  }
  bool end_object() {
    // The frame is taken off the stack before put is called, since put stores into the top frame,
    // which by then has to be the parent.
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    Json obj = Json::object();
    auto& members = obj.get_ref<Json::object_t&>();
    members.reserve(f.members.size());  // placed without growing: nothing is copied
    for (auto& [k, v] : f.members) members.emplace_back(std::move(k), std::move(v));
    return put(std::move(obj));
  }
  bool start_array(std::size_t) {
    stack_.push_back(Frame{.object = false});
    return true;
  }
  bool end_array() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    Json arr = Json::array();
    arr.get_ref<Json::array_t&>() = std::move(f.items);
    return put(std::move(arr));
  }
  bool parse_error(std::size_t, const std::string& token, const nlohmann::detail::exception& e) {
    // The token is kept so that parse can name the number in its error. Returning false ends the
    // parse.
    constexpr int kNumberOverflow = 406;  // nlohmann's id for a number too large for a double
    if (e.id == kNumberOverflow) overflow_ = token;
    return false;
  }

  Json release() { return std::move(root_); }
  const std::optional<std::string>& overflow() const { return overflow_; }

 private:
  // One open array or object. Only the containers matching `object` are used, and the finished
  // value is made when the closing bracket arrives.
  struct Frame {
    bool object = false;
    std::vector<std::pair<std::string, Json>> members{};  // an object's, in first-seen order
    std::vector<Json> items{};                            // an array's
    size_t slot = 0;                                      // the member the next value fills
    std::unordered_map<std::string, size_t> index{};      // key to member, for large objects

    std::optional<size_t> find(const std::string& k) const {
      // The index is either empty or holds every member, so a miss in it is final and needs no
      // scan.
      if (!index.empty()) {
        auto it = index.find(k);
        if (it == index.end()) return std::nullopt;
        return it->second;
      }
      for (size_t i = 0; i < members.size(); ++i) {
        if (members[i].first == k) return i;
      }
      return std::nullopt;
    }
    // Past a few members a lookup by scanning costs too much (a hostile object may hold
    // hundreds of thousands of keys).
    void index_key(const std::string& k, size_t at) {
      constexpr size_t kScanMembers = 32;
      // The first 32 members go unindexed. When the 33rd arrives, the 32 before it are entered and
      // then the new one; after that each new key is added as it comes.
      if (index.empty() && members.size() < kScanMembers) return;
      if (index.empty()) {
        for (size_t i = 0; i < members.size(); ++i) index.emplace(members[i].first, i);
      }
      index.emplace(k, at);
    }
  };

  // Stores a finished value where it belongs: as the root when nothing is open, in the member
  // picked by the last key event, or at the end of the array. An object frame must have seen a key
  // first.
  bool put(Json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
    } else if (Frame& f = stack_.back(); f.object) {
      f.members[f.slot].second = std::move(v);
    } else {
      f.items.push_back(std::move(v));
    }
    return true;
  }

  std::vector<Frame> stack_;
  Json root_;
  std::optional<std::string> overflow_;
};

std::string number_text(const Json& v) {
  std::string s;
  if (v.is_number_float()) {
    write_float(s, v.get<double>());
  } else {
    DumpOptions o;
    write(s, v, o, 0);
  }
  return s;
}

std::string number_error(const Json& v, std::string_view go_type) {
  return "json: cannot unmarshal number " + number_text(v) + " into Go value of type " +
         std::string(go_type);
}

// Returns "" on success or the error text, and leaves `out` alone on failure. The range test is
// made in 64 bits before narrowing: 3000000000 into a 32-bit int is refused, not wrapped. A number
// with a fraction is refused as well, because AsInt and AsUint give no value for it.
template <class T>
std::string to_int(const Json& v, T& out, std::string_view go_type) {
  if (!v.is_number()) return TypeError(v, go_type);
  if constexpr (std::is_signed_v<T>) {
    auto n = AsInt(v);
    if (!n || *n < std::numeric_limits<T>::min() || *n > std::numeric_limits<T>::max()) {
      return number_error(v, go_type);
    }
    out = static_cast<T>(*n);
  } else {
    auto n = AsUint(v);
    if (!n || *n > std::numeric_limits<T>::max()) return number_error(v, go_type);
    out = static_cast<T>(*n);
  }
  return {};
}

}  // namespace

std::string Dump(const Json& v, const DumpOptions& opts) {
  std::string out;
  write(out, v, opts, 0);
  return out;
}

namespace {

Result<Json> parse(std::string_view text, int max_depth) {
  // nlohmann itself skips a leading byte order mark, so without this test the text would be
  // accepted. ParseProjectFile removes the mark before it gets here.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return Fail("invalid character " + quote_char(0xEF) + " looking for beginning of value");
  }
  auto clean = prepare(text, max_depth);
  if (!clean) return std::unexpected(clean.error());
  Builder builder;
  bool ok = false;
  try {
    ok = Json::sax_parse(*clean, &builder);
  } catch (const std::bad_alloc&) {
    // Passed on ahead of the general handler, which would otherwise report a lack of memory as bad
    // syntax; Parse turns it into its own error kind.
    throw;
  } catch (const std::exception&) {
    ok = false;
  }
  if (ok) return builder.release();
  // Asked before the syntax scan, which checks only the form of a number and would find nothing
  // wrong with 1e999.
  if (builder.overflow()) {
    // A number too large for a float64.
    return Fail("json: cannot unmarshal number " + *builder.overflow() +
                " into Go value of type float64");
  }
  // The syntax error text, found on the original text.
  std::string msg = go_syntax_error(text);
  // The fallback covers a text that the parser refused but the scan above finds well formed.
  return Fail(msg.empty() ? std::string("invalid JSON input") : msg);
}

}  // namespace

Result<Json> Parse(std::string_view text, int max_depth) {
  try {
    return parse(text, max_depth);
  } catch (const std::bad_alloc&) {
    // What was built is freed on the way out; the caller learns the text was not decoded.
    return Fail(std::string(kNoMemory), ErrorKind::kNoMemory);
  }
}

Result<Json> ParseProjectFile(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return Parse(text, kProjectDepth);
}

std::string Undecoded(const Error& e) {
  // Breaks the build if the depth changes while the fixed reason text does not.
  static_assert(kProjectDepth == 10000, "kTooDeepReason names the depth");
  if (e.Is(ErrorKind::kNoMemory)) return std::string(kNoMemoryReason);
  if (e.Is(ErrorKind::kTooDeep)) return std::string(kTooDeepReason);
  // Empty tells the caller that the failure was neither memory nor depth.
  return "";
}

size_t Depth(const Json& v) {
  // Walks with an explicit stack so that deep documents cannot exhaust the call stack. A scalar
  // has depth 0 and [] has 1; for [[1]] the outer array gives 1, the inner one 2, and the number
  // adds nothing.
  std::vector<std::pair<const Json*, size_t>> stack = {{&v, 0}};
  size_t deepest = 0;
  while (!stack.empty()) {
    auto [value, depth] = stack.back();
    stack.pop_back();
    if (!value->is_structured()) continue;
    deepest = std::max(deepest, depth + 1);
    for (const auto& child : *value) stack.emplace_back(&child, depth + 1);
  }
  return deepest;
}

std::string TypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    case Json::value_t::string:
    case Json::value_t::binary:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    case Json::value_t::discarded:
      break;
  }
  return "null";
}

std::string TypeError(const Json& v, std::string_view go_type) {
  return "json: cannot unmarshal " + TypeName(v) + " into Go value of type " + std::string(go_type);
}

std::optional<int64_t> AsInt(const Json& v) {
  // nlohmann's is_number_integer is true for unsigned values too, so those are excluded here and
  // tested below against the int64 maximum before the cast.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  // -0 is read as a float to keep its sign; as an integer it is 0.
  if (v.is_number_float() && v.get<double>() == 0 && std::signbit(v.get<double>())) return 0;
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return static_cast<int64_t>(u);
    }
  }
  return std::nullopt;
}

std::optional<uint64_t> AsUint(const Json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer()) {
    // Parsed non-negative numbers are unsigned already; this serves signed values that a program
    // put into the document.
    int64_t n = v.get<int64_t>();
    if (n >= 0) return static_cast<uint64_t>(n);
  }
  return std::nullopt;
}

std::optional<double> AsFloat(const Json& v) {
  // Integers convert as well, and beyond 2^53 they may be rounded: 9007199254740993 becomes
  // 9007199254740992.
  if (v.is_number()) return v.get<double>();
  return std::nullopt;
}

// ---- ObjectReader ----

namespace {
const Json& empty_object() {
  // One shared object for the life of the program, so a reader of something that is not an object
  // still has a valid obj_ and finds no keys.
  static const Json kEmpty = Json::object();
  return kEmpty;
}
}  // namespace

ObjectReader::ObjectReader(const Json& v, std::string context) : context_(std::move(context)) {
  if (v.is_object()) {
    // Only the address is kept, so the value must outlive the reader. A null reads as an object
    // without fields and is no error.
    obj_ = &v;
  } else {
    obj_ = &empty_object();
    if (!v.is_null()) SetError(TypeError(v, "object"));
  }
}

const Json* ObjectReader::Find(std::string_view key) const {
  // An exact match wins. Failing that, the keys are compared without regard to case and the loop
  // runs to the end, so the last match counts: "name" finds 2 in {"NAME":1,"Name":2}.
  auto it = obj_->find(std::string(key));
  if (it != obj_->end()) return &*it;
  const Json* found = nullptr;
  for (auto i = obj_->begin(); i != obj_->end(); ++i) {
    if (strings::EqualFold(i.key(), key)) found = &*i;
  }
  return found;
}

void ObjectReader::SetError(std::string message) {
  // Only the first error is kept. Later fields are still read, so their targets may be filled even
  // though status() reports a failure.
  if (error_) return;
  if (!context_.empty()) message = context_ + ": " + message;
  error_ = Error{std::move(message)};
}

Status ObjectReader::status() const {
  if (error_) return std::unexpected(*error_);
  return {};
}

void ObjectReader::With(std::string_view key, const std::function<std::string(const Json&)>& f) {
  const Json* v = Find(key);
  // An absent key and a null are treated alike: the target keeps what it held, which lets callers
  // set defaults beforehand.
  if (v == nullptr || v->is_null()) return;
  std::string err = f(*v);
  if (!err.empty()) SetError(std::move(err));
}

void ObjectReader::Get(std::string_view key, std::string& out) {
  With(key, [&](const Json& v) -> std::string {
    if (!v.is_string()) return TypeError(v, "string");
    out = v.get<std::string>();
    return {};
  });
}

void ObjectReader::Get(std::string_view key, bool& out) {
  With(key, [&](const Json& v) -> std::string {
    if (!v.is_boolean()) return TypeError(v, "bool");
    out = v.get<bool>();
    return {};
  });
}

void ObjectReader::Get(std::string_view key, int& out) {
  With(key, [&](const Json& v) { return to_int(v, out, "int"); });
}

void ObjectReader::Get(std::string_view key, int64_t& out) {
  With(key, [&](const Json& v) { return to_int(v, out, "int64"); });
}

void ObjectReader::Get(std::string_view key, uint64_t& out) {
  With(key, [&](const Json& v) { return to_int(v, out, "uint64"); });
}

void ObjectReader::Get(std::string_view key, double& out) {
  With(key, [&](const Json& v) -> std::string {
    auto f = AsFloat(v);
    if (!f) return TypeError(v, "float64");
    out = *f;
    return {};
  });
}

void ObjectReader::Get(std::string_view key, std::vector<std::string>& out) {
  With(key, [&](const Json& v) -> std::string {
    if (!v.is_array()) return TypeError(v, "[]string");
    std::string err;
    // Filled apart and then moved, so the old contents are replaced. Elements that are not strings
    // keep their place as "": ["a",null,3] gives "a", "", "" and an error for the 3, while the
    // null alone is no error.
    std::vector<std::string> items;
    items.reserve(v.size());
    for (const auto& e : v) {
      if (e.is_string()) {
        items.push_back(e.get<std::string>());
      } else {
        if (!e.is_null() && err.empty()) err = TypeError(e, "string");
        items.emplace_back();
      }
    }
    out = std::move(items);
    return err;
  });
}

void ObjectReader::Get(std::string_view key, std::map<std::string, std::string>& out) {
  With(key, [&](const Json& v) -> std::string {
    if (!v.is_object()) return TypeError(v, "map[string]string");
    std::string err;
    // Unlike the list reader, this adds to the map: entries already in `out` stay unless the
    // object has the same key.
    for (const auto& [k, e] : v.items()) {
      if (e.is_string()) {
        out[k] = e.get<std::string>();
      } else {
        if (!e.is_null() && err.empty()) err = TypeError(e, "string");
        out[k] = std::string();
      }
    }
    return err;
  });
}

void ObjectReader::Get(std::string_view key, std::optional<std::string>& out) {
  With(key, [&](const Json& v) -> std::string {
    if (!v.is_string()) return TypeError(v, "string");
    out = v.get<std::string>();
    return {};
  });
}

void ObjectReader::Get(std::string_view key, std::optional<bool>& out) {
  With(key, [&](const Json& v) -> std::string {
    if (!v.is_boolean()) return TypeError(v, "bool");
    out = v.get<bool>();
    return {};
  });
}

void ObjectReader::Get(std::string_view key, std::optional<int>& out) {
  With(key, [&](const Json& v) {
    // Read into a local first, so a value out of range leaves the optional as it was instead of
    // setting it to 0.
    int n = 0;
    std::string err = to_int(v, n, "int");
    if (err.empty()) out = n;
    return err;
  });
}

// Makes the internal helper available to callers outside, with the same result of -1 when there is
// no complete escape at `i`.
int EscapeUnit(std::string_view s, size_t i) { return escape_unit(s, i); }

}  // namespace rookhollow::base::json
