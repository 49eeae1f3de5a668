/*
 * Parses JSON with comments and trailing commas into a tree that keeps the source text around
 * every value, so a document can be patched and written back with its comments in place. Parser
 * walks the text once by recursive descent and hands each stretch of white space and comments,
 * here called trivia, to the member, container or document it stands beside. The writer emits
 * those pieces in source order, either verbatim or as standard JSON with comments and trailing
 * commas blanked out. ApplyPatch edits a copy of the tree, sending new values through the same
 * Parser, and stores the copy only once all operations have succeeded.
 */
#include "base/jsonc.h"

#include <fmt/format.h>

#include <cstddef>
#include <optional>
#include <utility>

#include "base/json.h"
#include "base/quote.h"

namespace rookhollow::base::jsonc {

namespace {

// Containers open at once: the 1000th level is accepted and the 1001st refused. Both the parser
// and the writer recurse once per level, so this also bounds their call stack.
constexpr int kMaxDepth = 1000;

const base::json::DumpOptions kPlainDump{.indent = "", .escape_html = false};

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Text with only white space (no comment).
bool is_blank(std::string_view s) {
  for (char c : s) {
    if (!is_ws(c)) return false;
  }
  return true;
}

// Scans white space and comments: the offsets of the line feeds outside block comments, and
// whether the text ends inside a line comment.
struct TriviaScan {
  std::vector<size_t> newlines;
  bool ends_in_line_comment = false;
};

TriviaScan scan_trivia(std::string_view t) {
  TriviaScan out;
  size_t i = 0;
  while (i < t.size()) {
    // Reset for each item, so the flag survives only if a line comment with no line feed is the
    // last thing scanned.
    out.ends_in_line_comment = false;
    if (t[i] == '/' && i + 1 < t.size() && t[i + 1] == '/') {
      size_t nl = t.find('\n', i);
      // Stops on the line feed, not past it, so that the next round records it.
      i = nl == std::string_view::npos ? t.size() : nl;
      out.ends_in_line_comment = nl == std::string_view::npos;
    } else if (t[i] == '/' && i + 1 < t.size() && t[i + 1] == '*') {
      size_t end = t.find("*/", i + 2);
      i = end == std::string_view::npos ? t.size() : end + 2;
    } else {
      if (t[i] == '\n') out.newlines.push_back(i);
      i++;
    }
  }
  return out;
}

// How a character is shown in an error: 'x' for a printable ASCII one, else quoted.
std::string show_char(char c) {
  if (c >= 0x20 && c < 0x7f && c != '\'') return fmt::format("'{}'", c);
  return base::Quote(std::string_view(&c, 1));
}

// Single use: one call of document or bare_value per instance. The methods returning bool report
// failure through fail and leave the position and the half-filled node as they were at that point,
// so a caller must stop at the first false.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  std::optional<Document> document() {
    Document d;
    if (!trivia(d.before)) return std::nullopt;
    if (!value(d.root)) return std::nullopt;
    if (!trivia(d.after)) return std::nullopt;
    if (pos_ < s_.size()) {
      fail(fmt::format("invalid character {} after top-level value", show_char(s_[pos_])));
      return std::nullopt;
    }
    return d;
  }

  // A value alone, with nothing around it.
  std::optional<Node> bare_value() {
    // No trivia is skipped on either side, so even a leading or trailing blank is an error here.
    Node n;
    if (!value(n)) return std::nullopt;
    if (pos_ < s_.size()) {
      fail(fmt::format("invalid character {} after value", show_char(s_[pos_])));
      return std::nullopt;
    }
    return n;
  }

  const std::string& error() const { return error_; }

 private:
  bool fail(std::string message) {
    if (!error_.empty()) return false;
    size_t at = std::min(pos_, s_.size());
    int line = 1, column = 1;
    for (size_t i = 0; i < at; i++) {
      if (s_[i] == '\n') {
        line++;
        column = 1;
      } else {
        column++;
      }
    }
    error_ = fmt::format("line {}, column {}: {}", line, column, message);
    return false;
  }

  bool at_end() const { return pos_ >= s_.size(); }

  // White space and comments, appended to out.
  bool trivia(std::string& out) {
    // On success pos_ is at the end or on a character that is neither white space nor the start of
    // a comment. On failure it stays on the offending "/", which is where the error then points.
    size_t start = pos_;
    while (!at_end()) {
      char c = s_[pos_];
      if (is_ws(c)) {
        pos_++;
      } else if (c == '/' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '/') {
        size_t nl = s_.find('\n', pos_);
        pos_ = nl == std::string_view::npos ? s_.size() : nl;
      } else if (c == '/' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '*') {
        size_t end = s_.find("*/", pos_ + 2);
        if (end == std::string_view::npos) {
          out.append(s_.substr(start, pos_ - start));
          return fail("unterminated block comment");
        }
        pos_ = end + 2;
      } else if (c == '/') {
        out.append(s_.substr(start, pos_ - start));
        return fail("invalid character '/' outside a comment");
      } else {
        break;
      }
    }
    out.append(s_.substr(start, pos_ - start));
    return true;
  }

  // Expects pos_ on the first character of the value; callers consume the trivia before it.
  bool value(Node& n) {
    if (at_end()) return fail("unexpected end of input");
    char c = s_[pos_];
    switch (c) {
      case '{':
        return container(n, Node::Kind::kObject);
      case '[':
        return container(n, Node::Kind::kArray);
      case '"':
        n.kind = Node::Kind::kLiteral;
        return string(n.literal);
      case 't':
        return word(n, "true");
      case 'f':
        return word(n, "false");
      case 'n':
        return word(n, "null");
      default:
        if (c == '-' || is_digit(c)) return number(n);
        return fail(
            fmt::format("invalid character {} looking for beginning of value", show_char(c)));
    }
  }

  bool word(Node& n, std::string_view w) {
    // Only the prefix is compared. In "nullx" the word is accepted and the caller then refuses the
    // "x" that follows.
    if (s_.substr(pos_, w.size()) != w) {
      return fail(fmt::format("invalid literal, expected {}", w));
    }
    n.kind = Node::Kind::kLiteral;
    n.literal = std::string(w);
    pos_ += w.size();
    return true;
  }

  bool number(Node& n) {
    size_t start = pos_;
    if (s_[pos_] == '-') pos_++;
    if (at_end() || !is_digit(s_[pos_])) return fail("invalid number: expected a digit");
    // A leading zero ends the integer part, so "01" reads as 0 and the "1" is refused by the
    // caller.
    if (s_[pos_] == '0') {
      pos_++;
    } else {
      while (!at_end() && is_digit(s_[pos_])) pos_++;
    }
    if (!at_end() && s_[pos_] == '.') {
      pos_++;
      if (at_end() || !is_digit(s_[pos_])) return fail("invalid number: expected a digit");
      while (!at_end() && is_digit(s_[pos_])) pos_++;
    }
    if (!at_end() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      pos_++;
      if (!at_end() && (s_[pos_] == '+' || s_[pos_] == '-')) pos_++;
      if (at_end() || !is_digit(s_[pos_])) return fail("invalid number: expected a digit");
      while (!at_end() && is_digit(s_[pos_])) pos_++;
    }
    n.kind = Node::Kind::kLiteral;
    // The number stays as spelled and is never converted, so 1.0 or a value too large for a double
    // is written back unchanged.
    n.literal = std::string(s_.substr(start, pos_ - start));
    return true;
  }

  // A string literal, quotes included, as written.
  bool string(std::string& raw) {
    size_t start = pos_;
    pos_++;  // opening quote
    while (true) {
      if (at_end()) return fail("unterminated string");
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        pos_++;
        break;
      }
      if (c < 0x20) return fail("invalid control character in string");
      if (c == '\\') {
        pos_++;
        if (at_end()) return fail("unterminated string");
        char e = s_[pos_];
        if (e == 'u') {
          for (int i = 1; i <= 4; i++) {
            if (pos_ + i >= s_.size() || !is_hex(s_[pos_ + i])) {
              return fail("invalid escape in string: expected four hex digits");
            }
          }
          // pos_ is on the "u" here; five steps pass it and its four digits.
          pos_ += 5;
          continue;
        }
        if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
          return fail(fmt::format("invalid escape {} in string", show_char(e)));
        }
      }
      // Steps over an ordinary byte or over the character after a backslash, which is why an
      // escaped quote does not end the string.
      pos_++;
    }
    raw = std::string(s_.substr(start, pos_ - start));
    return true;
  }

  bool container(Node& n, Node::Kind kind) {
    const bool object = kind == Node::Kind::kObject;
    const char close = object ? '}' : ']';
    if (++depth_ > kMaxDepth) return fail("exceeded the nesting limit");
    n.kind = kind;
    pos_++;  // opening brace or bracket
    std::string lead;
    if (!trivia(lead)) return false;
    if (!at_end() && s_[pos_] == close) {
      n.close = std::move(lead);
      pos_++;
      depth_--;
      return true;
    }
    while (true) {
      Member m;
      if (object) {
        m.before_key = std::move(lead);
        if (at_end() || s_[pos_] != '"') {
          if (at_end()) return fail("unexpected end of input");
          return fail(fmt::format("invalid character {} looking for beginning of object key",
                                  show_char(s_[pos_])));
        }
        if (!string(m.key_raw)) return false;
        auto decoded = base::json::Parse(m.key_raw);
        m.key = decoded && decoded->is_string() ? decoded->get<std::string>()
                                                : m.key_raw.substr(1, m.key_raw.size() - 2);
        if (!trivia(m.before_colon)) return false;
        if (at_end() || s_[pos_] != ':') return fail("expected ':' after object key");
        pos_++;
        if (!trivia(m.before_value)) return false;
      } else {
        m.before_value = std::move(lead);
      }
      if (!value(m.value)) return false;
      std::string tail;
      if (!trivia(tail)) return false;
      if (at_end()) return fail("unexpected end of input");
      if (s_[pos_] == ',') {
        pos_++;
        m.after_value = std::move(tail);
        // Also set on a last member that has a trailing comma, which is how that style is
        // remembered.
        m.comma = true;
        n.members.push_back(std::move(m));
        // lead was moved from and trivia appends, so it must be emptied first.
        lead.clear();
        if (!trivia(lead)) return false;
        if (!at_end() && s_[pos_] == close) {
          n.close = std::move(lead);
          break;
        }
        continue;
      }
      if (s_[pos_] == close) {
        n.members.push_back(std::move(m));
        n.close = std::move(tail);
        break;
      }
      return fail(fmt::format("invalid character {} after {} value, expected ',' or '{}'",
                              show_char(s_[pos_]), object ? "object" : "array", close));
    }
    pos_++;  // closing brace or bracket
    depth_--;
    return true;
  }

  // A view, so the text must outlive the parser; the nodes hold their own copies.
  std::string_view s_;
  size_t pos_ = 0;
  int depth_ = 0;
  std::string error_;
};

// Trivia with every comment byte but the line feeds turned into a blank.
std::string blank_comments(std::string_view t) {
  std::string out(t);
  size_t i = 0;
  while (i < out.size()) {
    if (out[i] == '/' && i + 1 < out.size() && (out[i + 1] == '/' || out[i + 1] == '*')) {
      bool line = out[i + 1] == '/';
      size_t end = line ? out.find('\n', i) : out.find("*/", i + 2);
      end = end == std::string::npos ? out.size() : (line ? end : end + 2);
      for (size_t k = i; k < end; k++) {
        if (out[k] != '\n') out[k] = ' ';
      }
      i = end;
    } else {
      i++;
    }
  }
  return out;
}

// Each piece is written where the parser found it, so an unpatched tree reproduces its input byte
// for byte when standard is false.
void write(const Node& n, std::string& out, bool standard) {
  auto trivia = [&](const std::string& t) {
    if (standard) {
      out += blank_comments(t);
    } else {
      out += t;
    }
  };
  if (n.kind == Node::Kind::kLiteral) {
    out += n.literal;
    return;
  }
  const bool object = n.kind == Node::Kind::kObject;
  out += object ? '{' : '[';
  for (size_t i = 0; i < n.members.size(); i++) {
    const Member& m = n.members[i];
    if (object) {
      trivia(m.before_key);
      out += m.key_raw;
      trivia(m.before_colon);
      out += ':';
    }
    trivia(m.before_value);
    write(m.value, out, standard);
    trivia(m.after_value);
    // A trailing comma turns into a blank in standard form, keeping the length: "[1,2,]" becomes
    // "[1,2 ]".
    if (m.comma) out += standard && i + 1 == n.members.size() ? ' ' : ',';
    trivia(m.after_comma);
  }
  trivia(n.close);
  out += object ? '}' : ']';
}

// Decodes a JSON Pointer that names one member of the root ("/key", "~1" for "/", "~0" for
// "~").
base::Result<std::string> pointer_key(const std::string& pointer) {
  if (pointer.empty()) return base::Fail("patching the whole document is not supported");
  if (pointer[0] != '/') return base::Failf("invalid JSON Pointer {}", base::Quote(pointer));
  // Escapes are decoded in one pass from left to right, so "/a~1b" names "a/b", and "/~01" names
  // "~1" because the decoded "~" is not looked at again. "/" alone names the member with the empty
  // key.
  std::string key;
  for (size_t i = 1; i < pointer.size(); i++) {
    char c = pointer[i];
    if (c == '/') {
      return base::Failf("unsupported path {}: only members of the top-level object",
                         base::Quote(pointer));
    }
    if (c == '~') {
      // A "~" at the very end yields a NUL here and is refused like any other bad escape.
      char e = i + 1 < pointer.size() ? pointer[i + 1] : '\0';
      if (e != '0' && e != '1') {
        return base::Failf("invalid JSON Pointer {}", base::Quote(pointer));
      }
      key += e == '0' ? '~' : '/';
      i++;
      continue;
    }
    key += c;
  }
  return key;
}

// Appends a member after the last one, in the object's trailing-comma style.
void append(Node& obj, Member m) {
  // With `{"a":1 // c\n}` and a new "b" of 2, the result is `{"a":1, // c\n"b":2\n}`: the comma
  // goes before the comment, and the rest of close stays ahead of the brace. In an empty object
  // the member is simply put before whatever close holds.
  if (!obj.members.empty()) {
    Member& last = obj.members.back();
    // Must be copied before last.comma is set below, or the new member would gain a trailing comma
    // in every object.
    m.comma = last.comma;
    // What stands on the last member's line before the closing brace (a comment about it)
    // stays with it, after its comma.
    std::vector<size_t> nl = Newlines(obj.close);
    size_t cut = nl.empty() ? obj.close.size() : nl.front();
    std::string same_line = obj.close.substr(0, cut);
    obj.close.erase(0, cut);
    if (!is_blank(same_line)) {
      // A line comment runs to the end of its line: the new member starts on the next one.
      if (scan_trivia(same_line).ends_in_line_comment) m.before_key = "\n";
      last.after_comma += same_line;
    }
    last.comma = true;
  }
  obj.members.push_back(std::move(m));
}

}  // namespace

// Takes trivia only: a "//" inside a string literal would be taken for a comment.
std::vector<size_t> Newlines(std::string_view t) { return scan_trivia(t).newlines; }

base::Result<Document> Parse(std::string_view text) {
  Parser p(text);
  std::optional<Document> d = p.document();
  if (!d) return base::Fail(p.error());
  return std::move(*d);
}

std::string Document::Text() const {
  std::string out = before;
  write(root, out, false);
  out += after;
  return out;
}

// Has the same length as Text, so an offset or line reported by a strict JSON parser on this form
// also fits the commented text.
std::string Document::Standard() const {
  std::string out = blank_comments(before);
  write(root, out, true);
  out += blank_comments(after);
  return out;
}

base::Status Document::ApplyPatch(std::string_view patch) {
  auto ops = base::json::Parse(patch);
  if (!ops) return base::Fail("invalid patch: " + ops.error().message);
  if (!ops->is_array()) return base::Fail("invalid patch: not a JSON array");
  if (!root.is_object()) return base::Fail("patch: the document is not a JSON object");
  // Operations work on this copy, each seeing the effect of those before it. A failure at any of
  // them returns with root untouched.
  Node patched = root;
  for (const base::json::Json& op : *ops) {
    if (!op.is_object()) return base::Fail("invalid patch: an operation is not a JSON object");
    auto name = op.find("op");
    auto path = op.find("path");
    auto value = op.find("value");
    if (name == op.end() || !name->is_string()) return base::Fail("invalid patch: missing op");
    if (path == op.end() || !path->is_string()) return base::Fail("invalid patch: missing path");
    const std::string verb = name->get<std::string>();
    if (verb != "add" && verb != "replace") {
      return base::Failf("unsupported patch operation {}", base::Quote(verb));
    }
    // Only an absent value is an error; an explicit null is written as null.
    if (value == op.end()) return base::Failf("{}: missing value", verb);
    auto key = pointer_key(path->get<std::string>());
    if (!key) return std::unexpected(key.error());

    // Dumping and parsing again turns the decoded value into nodes. Its spelling is therefore that
    // of Dump, for example 1 for a patch value of 1.0.
    const std::string value_text = base::json::Dump(*value, kPlainDump);
    Parser vp(value_text);
    std::optional<Node> node = vp.bare_value();
    if (!node) return base::Failf("{}: invalid value: {}", verb, vp.error());

    bool found = false;
    for (Member& m : patched.members) {
      if (m.key == *key) {
        // No early exit: with duplicate keys every match gets the value, so it does not matter
        // which one a reader picks. Only the value is replaced, so the key's spelling and the
        // comments around the member stay, while comments inside the old value go with it.
        m.value = *node;
        found = true;
      }
    }
    if (found) continue;
    // An "add" for an existing key has already acted as a replacement above; only an "add" for a
    // new key goes on to append.
    if (verb == "replace") {
      return base::Failf("replace {}: no such member", base::Quote(path->get<std::string>()));
    }
    Member m;
    m.key = *key;
    m.key_raw = base::json::Dump(base::json::Json(*key), kPlainDump);
    m.value = std::move(*node);
    append(patched, std::move(m));
  }
  root = std::move(patched);
  return {};
}

}  // namespace rookhollow::base::jsonc
