// Python code that runs what it downloads or decodes, whatever names its imports gave the
// functions involved: the imports are read first, then each exec/eval argument's calls.

#include "scan/python_calls.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace rookhollow::scan {

namespace {

// Bytes of an exec/eval argument examined, and of a parenthesised import list.
constexpr size_t kArgSpan = 600;
// A list with no ")" within this span is read as far as the span goes, so one import scans a
// bounded amount of text.
constexpr size_t kImportSpan = 2000;

// Modules whose every call counts as fetching.
constexpr std::array<std::string_view, 5> kFetchModules = {"requests", "httpx", "urllib", "urllib2",
                                                           "urllib3"};
// Names a star import from a fetching module brings in that fetch.
constexpr std::array<std::string_view, 8> kFetchNames = {"get",     "post",    "request", "urlopen",
                                                         "Request", "Session", "Client",  "stream"};

struct Decoders {
  std::string_view module;
  // base64 fills all ten slots, so an eleventh name needs a larger array. Code that walks the
  // slots must skip the empty ones.
  std::array<std::string_view, 10> names;  // unused slots are empty
};
constexpr std::array<Decoders, 8> kDecoders = {{
    {"base64",
     {"b64decode", "urlsafe_b64decode", "standard_b64decode", "b32decode", "b32hexdecode",
      "b16decode", "a85decode", "b85decode", "decodebytes", "decodestring"}},
    {"zlib", {"decompress"}},
    {"gzip", {"decompress"}},
    {"bz2", {"decompress"}},
    {"lzma", {"decompress"}},
    {"marshal", {"loads"}},
    {"codecs", {"decode"}},
    {"binascii", {"a2b_base64", "unhexlify", "a2b_hex"}},
}};

// Without a dot, find gives npos and the whole name comes back; "urllib.request" gives "urllib".
std::string_view top_of(std::string_view dotted) { return dotted.substr(0, dotted.find('.')); }

bool fetch_module(std::string_view module) {
  const std::string_view top = top_of(module);
  return std::find(kFetchModules.begin(), kFetchModules.end(), top) != kFetchModules.end();
}

// The pointer leads into the constant table, so it stays valid; it is null for a module that is
// not listed.
const Decoders* decoders_of(std::string_view module) {
  const std::string_view top = top_of(module);
  for (const auto& d : kDecoders) {
    if (d.module == top) return &d;
  }
  return nullptr;
}

bool decoder(std::string_view module, std::string_view name) {
  const Decoders* d = decoders_of(module);
  // An empty name would match an unused slot, so it is refused before the search.
  return d != nullptr && !name.empty() &&
         std::find(d->names.begin(), d->names.end(), name) != d->names.end();
}

bool known_module(std::string_view module) {
  return fetch_module(module) || decoders_of(module) != nullptr;
}

// The cast matters: isalnum on a negative char is undefined, and source bytes above 127 may be
// negative.
bool ident_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The result is a view into the same buffer; read_import subtracts data pointers and depends on
// that.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// What a name stands for: a module (attr empty) or a name imported from one.
struct Binding {
  // Kept dotted as the import wrote it, except for a plain "import a.b", which binds only the top
  // name.
  std::string module;
  std::string attr;
};
using Bindings = std::map<std::string, Binding, std::less<>>;

// "name" or "name as alias": the name and the name it is bound to.
std::pair<std::string_view, std::string_view> item_of(std::string_view item) {
  item = trim(item);
  const size_t sp = item.find_first_of(" \t");
  if (sp == std::string_view::npos) return {item, item};
  const std::string_view name = item.substr(0, sp);
  std::string_view rest = trim(item.substr(sp));
  // "b64decode as d" leaves "as d" here and gives {b64decode, d}. The space after "as" is
  // required; any other trailing text is ignored and the name is bound to itself.
  if (rest.starts_with("as") && rest.size() > 2 &&
      std::isspace(static_cast<unsigned char>(rest[2]))) {
    return {name, trim(rest.substr(2))};
  }
  return {name, name};
}

// Calls f with each piece between commas, stripped of brackets and backslashes. The view f gets
// points into a string local to the loop, so f must copy what it keeps.
template <typename F>
void each_item(std::string_view list, F f) {
  while (!list.empty()) {
    const size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    std::string cleaned;
    for (char c : item) {
      // A line break becomes a space rather than vanishing, so a name and an "as" on the next line
      // stay apart.
      if (c != '(' && c != ')' && c != '\\') cleaned += (c == '\n' || c == '\r') ? ' ' : c;
    }
    // A trailing comma, common in bracketed lists, leaves an empty piece that is dropped.
    if (!trim(cleaned).empty()) f(trim(cleaned));
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
}

// One import statement that starts at `stmt` (its text runs to the end of the line).
void read_import(std::string_view text, size_t stmt, Bindings& names) {
  std::string_view rest = text.substr(stmt);
  const size_t eol = rest.find_first_of("\n;#");
  const std::string_view line = rest.substr(0, eol);
  // The character after the keyword is checked so that "importlib" is not read as an import
  // statement.
  if (line.starts_with("import") && line.size() > 6 && !ident_char(line[6])) {
    each_item(line.substr(6), [&](std::string_view item) {
      const auto [name, bound] = item_of(item);
      if (!known_module(name)) return;
      if (bound != name) {
        names[std::string(bound)] = {std::string(name), ""};
      } else {
        // Python binds only the top package here: after "import urllib.request" the code can use
        // the name urllib. With an alias, the alias stands for the full dotted module.
        names[std::string(top_of(name))] = {std::string(top_of(name)), ""};
      }
    });
    return;
  }
  if (!line.starts_with("from") || line.size() < 5 || ident_char(line[4])) return;
  const size_t imp = line.find(" import");
  if (imp == std::string_view::npos) return;
  // For "from base64 import b64decode", imp is 11, so the module is cut from offset 4 to 11 and
  // the list begins at 18, past the seven characters of " import".
  const std::string_view module = trim(line.substr(4, imp - 4));
  if (!known_module(module)) return;
  std::string_view list = trim(line.substr(imp + 7));
  if (list.starts_with('(')) {
    // A parenthesised list may run over several lines.
    const size_t from = stmt + static_cast<size_t>(list.data() - rest.data());
    // `line` stopped at the first line end, so the list is taken again from the full text,
    // starting at its "(".
    const std::string_view span = text.substr(from, kImportSpan);
    list = span.substr(0, span.find(')'));
  }
  each_item(list, [&](std::string_view item) {
    const auto [name, bound] = item_of(item);
    if (name == "*") {
      if (fetch_module(module)) {
        // These names are bound whether or not the module defines them; a star import does not say
        // what it brings in.
        for (auto n : kFetchNames) names[std::string(n)] = {std::string(module), std::string(n)};
      } else if (const Decoders* d = decoders_of(module)) {
        for (auto n : d->names) {
          if (!n.empty()) names[std::string(n)] = {std::string(module), std::string(n)};
        }
      }
      return;
    }
    // Any name from a known module is bound, even one that does not decode; fetches_or_decodes
    // decides later. A later import of the same name replaces the earlier binding.
    names[std::string(bound)] = {std::string(module), std::string(name)};
  });
}

// `alias = __import__("m")` or `alias = importlib.import_module("m")` around `at`, where the
// call's name begins.
void read_dynamic_import(std::string_view text, size_t at, size_t name_len, Bindings& names) {
  // Walks back from the call over "importlib.", blanks and one "=" to the alias, then forward to
  // the quoted module. In `z = __import__("zlib")` the call starts at 4, the "=" is at 2 and the
  // alias is the single character at 0.
  size_t b = at;
  if (b >= 10 && text.substr(b - 10, 10) == "importlib.") b -= 10;
  while (b > 0 && (text[b - 1] == ' ' || text[b - 1] == '\t')) --b;
  if (b == 0 || text[b - 1] != '=') return;
  --b;
  while (b > 0 && (text[b - 1] == ' ' || text[b - 1] == '\t')) --b;
  const size_t end = b;
  while (b > 0 && ident_char(text[b - 1])) --b;
  // No identifier before the "=" means nothing to bind; "x == __import__(...)" ends here, since
  // the second "=" is not part of a name.
  if (b == end) return;
  const std::string_view alias = text.substr(b, end - b);
  size_t f = at + name_len;
  auto skip = [&] {
    while (f < text.size() && (text[f] == ' ' || text[f] == '\t')) ++f;
  };
  skip();
  if (f >= text.size() || text[f] != '(') return;
  ++f;
  skip();
  // Only a literal module name can be resolved; a variable or expression binds nothing.
  if (f >= text.size() || (text[f] != '"' && text[f] != '\'')) return;
  const char q = text[f++];
  const size_t close = text.find(q, f);
  // The literal must close with the same quote within 64 characters, which keeps a stray quote
  // from swallowing later code.
  if (close == std::string_view::npos || close - f > 64) return;
  const std::string_view module = text.substr(f, close - f);
  if (known_module(module)) names[std::string(alias)] = {std::string(module), ""};
}

Bindings bindings_of(std::string_view text) {
  Bindings names;
  // Each known module starts out bound to its own name, so base64.b64decode(...) is recognised
  // even where no import was read. Imports found below add to these bindings or replace them.
  for (auto m : kFetchModules) names[std::string(m)] = {std::string(m), ""};
  for (const auto& d : kDecoders) names[std::string(d.module)] = {std::string(d.module), ""};
  for (size_t at = text.find("import"); at != std::string_view::npos;
       at = text.find("import", at + 6)) {
    // `at` is on the "import" inside "__import__", so the call's name begins two characters
    // earlier and is ten long.
    if (at >= 2 && text.substr(at - 2, 2) == "__" && text.substr(at, 8) == "import__") {
      read_dynamic_import(text, at - 2, 10, names);
      continue;
    }
    if (text.substr(at, 13) == "import_module") {
      read_dynamic_import(text, at, 13, names);
      continue;
    }
    // A statement begins the line (after indentation) or follows a ";".
    size_t s = at;
    while (s > 0 && text[s - 1] != '\n' && text[s - 1] != ';') --s;
    while (s < at && std::isspace(static_cast<unsigned char>(text[s]))) ++s;
    // Either the keyword opens the statement, or the statement opens with "from" and the keyword
    // stands further along. Other uses of the word are passed over.
    if (s == at || text.substr(s, 5) == "from ") read_import(text, s, names);
  }
  return names;
}

// Whether a call of the dotted name fetches or decodes under these bindings.
bool fetches_or_decodes(std::string_view dotted, const Bindings& names) {
  const std::string_view head = top_of(dotted);
  const auto it = names.find(head);
  if (it == names.end()) return false;
  const Binding& b = it->second;
  const std::string_view rest = dotted.substr(head.size());
  // Without a dot, rfind gives npos, and adding one wraps to 0, so the whole name is kept.
  const std::string_view last = dotted.substr(dotted.rfind('.') + 1);
  if (b.attr.empty()) {
    // A module itself is not callable, so a bare zlib(...) does not count.
    if (rest.empty()) return false;
    return fetch_module(b.module) || decoder(b.module, last);
  }
  // Anything reached through a name from a fetching module counts, such as Session.get. An
  // imported decoder counts only when called directly, hence the test for an empty rest below.
  if (fetch_module(b.module)) return true;
  return rest.empty() && decoder(b.module, b.attr);
}

// The end of the argument list that opens at `open` (one past its ")"), skipping quoted text;
// at most kArgSpan bytes on.
size_t argument_end(std::string_view text, size_t open) {
  // The opening bracket itself raises the depth to 1. In "exec(f(x))", open is 4, depth reaches 2
  // at 6, falls to 1 at 8 and to 0 at 9, so the result is 10.
  const size_t limit = std::min(text.size(), open + kArgSpan);
  int depth = 0;
  char quote = 0;
  for (size_t i = open; i < limit; ++i) {
    const char c = text[i];
    if (quote != 0) {
      if (c == '\\') {
        // Steps over the escaped character, so a backslashed quote does not end the string.
        ++i;
      } else if (c == quote) {
        quote = 0;
      }
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')' && --depth == 0) {
      return i + 1;
    }
  }
  return limit;
}

// Whether the argument calls a fetching or decoding function.
bool argument_fetches_or_decodes(std::string_view arg, const Bindings& names) {
  for (size_t i = 0; i < arg.size();) {
    // A name counts from its first character and not after a dot, so the "get" of "f().get(" is
    // not taken for an imported get.
    const bool starts = (std::isalpha(static_cast<unsigned char>(arg[i])) || arg[i] == '_') &&
                        (i == 0 || (!ident_char(arg[i - 1]) && arg[i - 1] != '.'));
    if (!starts) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < arg.size() && (ident_char(arg[j]) || arg[j] == '.')) ++j;
    std::string_view dotted = arg.substr(i, j - i);
    while (dotted.ends_with('.')) dotted.remove_suffix(1);
    size_t k = j;
    while (k < arg.size() && (arg[k] == ' ' || arg[k] == '\t')) ++k;
    if (k < arg.size() && arg[k] == '(' && fetches_or_decodes(dotted, names)) return true;
    // Goes on just past the name, not past its brackets, so calls nested in its arguments are
    // examined too.
    i = j;
  }
  return false;
}

}  // namespace

std::string python_exec_of_fetch_or_decode(std::string_view source) {
  // Cheap test first: no exec/eval, nothing to judge.
  if (source.find("exec") == std::string_view::npos &&
      source.find("eval") == std::string_view::npos) {
    return "";
  }
  // Built once, and only when a real exec or eval call turns up, because it reads the whole
  // source.
  std::optional<Bindings> names;
  size_t next_exec = source.find("exec");
  size_t next_eval = source.find("eval");
  while (next_exec != std::string_view::npos || next_eval != std::string_view::npos) {
    // npos is the largest size_t, so when one word has run out the other is chosen; calls are thus
    // judged in source order.
    const size_t at = std::min(next_exec, next_eval);
    if (at == next_exec) {
      next_exec = source.find("exec", at + 4);
    } else {
      next_eval = source.find("eval", at + 4);
    }
    // Rejects names that merely end in the word, such as my_exec; a dot before it is accepted, as
    // in builtins.exec.
    if (at > 0 && ident_char(source[at - 1])) continue;
    size_t open = at + 4;
    while (open < source.size() && (source[open] == ' ' || source[open] == '\t')) ++open;
    // Also rejects longer words: in "execute(" the character after "exec" is not a bracket.
    if (open >= source.size() || source[open] != '(') continue;
    const size_t end = argument_end(source, open);
    if (!names) names = bindings_of(source);
    // `end` is at least open + 1, so the length cannot wrap below zero, even when the bracket is
    // the last byte.
    if (argument_fetches_or_decodes(source.substr(open + 1, end - open - 1), *names)) {
      return std::string(source.substr(at, end - at));
    }
  }
  return "";
}

}  // namespace rookhollow::scan
