// Payload content analysis over file heads and texts.

#include "helpers/payload.h"

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <optional>
#include <unordered_set>

#include "base/filepath.h"
#include "base/quote.h"
#include "base/strings.h"
#include "helpers/helpers.h"
#include "iocs/squeeze.h"

namespace rookhollow::helpers {

namespace {

// Judges from bytes whether an asset is what its extension says, and finds, describes and locates
// payload code in text. The asset side looks at a short head first and asks for the longer content
// only when a matching magic is followed by what reads as a script. The text side turns indicator
// hits into evidence lines, looks for execution calls outside literals and comments, and works out
// the offset where a payload begins. Files are reached only through a Fence spot, and nothing is
// kept between calls except constant tables and patterns built on first use.
constexpr int64_t kAssetHead = 8192;
// The allow marker counts only within this many bytes from the start of a file; further down it
// has no effect.
constexpr int64_t kAllowHead = 512;
constexpr size_t kShownMatch = 60;
constexpr size_t kShownWallet = 14;
// Leading white space shorter than this is left out of a verdict's detail, so an ordinary blank
// line or indent is not reported as padding.
constexpr size_t kPaddingNote = 32;

// The opening of a Git LFS pointer's version line.
constexpr std::string_view kLFSPointer = "version https://git-lfs";

// Byte strings whose presence makes an asset's content code, tested in this order.
constexpr std::array<std::string_view, 14> kCodeTokens = {
    "<html", "<!doc",  "<script", "require(", "global[", "global.",     "function",
    "eval(", "const ", "var ",    "let ",     "#!/",     "process.env", "=>"};

// Script extensions: never exempted by the allow marker, like the web code extensions.
const StringSet& script_exts() {
  static const StringSet s = {".js",  ".mjs", ".cjs", ".ts",   ".tsx",  ".jsx", ".mts",
                              ".cts", ".php", ".py",  ".sh",   ".bash", ".zsh", ".bat",
                              ".cmd", ".ps1", ".vbs", ".html", ".htm"};
  return s;
}

// The bytes that continue a URL path segment for ContainsURLPath. "-" and "_" belong to it, so
// "/api" is not found in "/api-v2".
bool is_word_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

std::string_view span_of(std::string_view text, const base::re::Span& sp) {
  return text.substr(sp.begin, sp.size());
}

}  // namespace

// Largest asset read whole when its head reads as a script behind its magic.
constexpr int64_t kScriptAssetCap = 20 * 1024 * 1024;

// Reads only the head up front. The callback reads the longer content from the same located spot,
// and only when AssetVerdictOf asks for it. An unreadable head gives "unknown", not "text", so a
// failed read is never taken for an empty file.
AssetResult AssetVerdict(const std::string& path, const base::re::Regex& marker) {
  // Read through a fence of its folder, as every file the scan judges.
  const Fence::Spot spot = Fence(base::filepath::Dir(path)).Locate(path);
  const std::optional<std::string> head = Fence::Head(spot, kAssetHead, path);
  if (!head) return {"unknown", ""};
  // Declared outside the callback because the view it returns points into this string, which must
  // live until AssetVerdictOf is done.
  std::optional<std::string> more;
  return AssetVerdictOf(path, *head, marker, [&]() -> std::optional<std::string_view> {
    // One byte more than the cap is asked for, so that the receiver can tell a file of exactly the
    // cap from a longer one.
    more = Fence::Head(spot, kScriptAssetCap + 1, path);
    if (!more) return std::nullopt;
    return std::string_view(*more);
  });
}

// Tests run from the strongest proof to the weakest: magic, LFS pointer, code tokens or marker,
// dictionary extension, then plain encoding. `bytes` may be longer than the head, since only its
// first kAssetHead bytes are judged at first; `start` supplies the longer content and may be
// empty, in which case `bytes` itself is used.
AssetResult AssetVerdictOf(std::string_view path, std::string_view bytes,
                           const base::re::Regex& marker,
                           const std::function<std::optional<std::string_view>()>& start) {
  const std::string_view h = bytes.substr(0, static_cast<size_t>(kAssetHead));
  if (h.empty()) return {"text", std::string(kEmptyAssetNote)};

  // Code tokens count only in text: compressed image or font data holds "=>" or "let " by
  // chance. A text head behind a magic is a script that starts with the magic ("GIF89a=0;").
  const bool binary = detail::binary_head(h);
  const std::string ext = LowerExt(path);
  // A magic counts only in a binary head. A text file that merely opens with the signature goes on
  // to the code token test below.
  if (auto it = AssetMagic().find(ext); binary && it != AssetMagic().end()) {
    for (const magic& m : it->second) {
      const size_t off = static_cast<size_t>(m.off);
      // The size test comes first, so a head too short for the offset and the signature does not
      // match and substr is never called past its end.
      if (h.size() >= off + m.sig.size() && h.substr(off, m.sig.size()) == m.sig) {
        // The magic of a script that hides the binary part in a comment or literal: node runs
        // the file all the same.
        if (!detail::reads_as_script(h, h.size() >= static_cast<size_t>(kAssetHead))) {
          return {"real", ""};
        }
        const std::optional<std::string_view> first =
            start ? start() : std::optional<std::string_view>(bytes);
        // When the longer content cannot be read, the matching magic decides.
        if (!first) return {"real", ""};
        // Above the cap the text is a prefix again, so the second test must tolerate an unfinished
        // end just as the first one did.
        const bool cut = first->size() > static_cast<size_t>(kScriptAssetCap);
        const std::optional<std::string_view> whole =
            first->substr(0, static_cast<size_t>(kScriptAssetCap));
        if (!detail::reads_as_script(*whole, cut)) return {"real", ""};
        std::string detail =
            "JavaScript behind the " + ext.substr(ext.empty() ? 0 : 1) + " magic bytes";
        // The marker only adds detail here; the verdict is "code" with or without it.
        if (marker.valid()) {
          if (auto mk = marker.Find(*whole)) {
            detail += "; campaign marker: ";
            detail += base::strings::CutBytes(span_of(*whole, *mk), kShownMatch);
          }
        }
        return {"code", std::move(detail)};
      }
    }
  }
  // A pointer is a small text file standing in for the asset, so it has no magic to match. It must
  // be accepted before the text tests, which would otherwise report it as plain text.
  if (h.size() >= kLFSPointer.size() && h.starts_with(kLFSPointer)) return {"real", ""};

  // For a head of nothing but white space `t` is empty and `removed` is the whole head, so the
  // note still tells how much padding there was.
  const size_t first = h.find_first_not_of(" \t\r\n\f\v");
  const std::string_view t = first == std::string_view::npos ? std::string_view() : h.substr(first);
  const size_t removed = h.size() - t.size();
  const std::string note =
      removed >= kPaddingNote ? fmt::format(" after {} bytes of whitespace padding", removed) : "";
  // Builds the "code" verdict. The span must come from a search in `t`, not in `h`, because it is
  // cut out of `t`.
  auto code = [&](std::optional<base::re::Span> m) {
    std::string detail = "JavaScript/HTML" + note;
    if (m) {
      detail += "; campaign marker: ";
      detail += base::strings::CutBytes(span_of(t, *m), kShownMatch);
    }
    return AssetResult{"code", std::move(detail)};
  };
  auto find_marker = [&]() -> std::optional<base::re::Span> {
    if (!marker.valid()) return std::nullopt;
    return marker.Find(t);
  };

  bool markup = false;
  if (!binary) {
    // The whole head: a leading comment of a few KiB (a licence) hides no script behind it.
    const std::string lower = base::strings::ToLower(t);
    // A page or drawing without a script (a failed download saved as a font) runs nowhere.
    markup = detail::markup_start(t) && lower.find("<script") == std::string::npos;
    if (!markup) {
      for (std::string_view token : kCodeTokens) {
        if (lower.find(token) != std::string::npos) return code(find_marker());
      }
    }
  } else if (auto m = find_marker()) {
    return code(m);
  }

  // Dictionaries have no signature to check, so the extension is accepted, but only after the code
  // tests above have found nothing.
  if (DictExts().contains(ext)) return {"real", ""};
  // What is neither a known signature nor readable text gets no claim either way.
  if (h.find('\0') != std::string_view::npos || !base::strings::ValidUTF8(h)) {
    return {"unknown", ""};
  }
  return {"text", (markup ? "HTML/XML markup without script" : "plain text") + note};
}

namespace {

// Whether a file of this name may carry the allow marker.
bool may_allow(const std::string& path, const iocs::IOCs& iocs) {
  const std::string base_name = base::filepath::Base(path);
  if (iocs.IsConfig(base_name) || iocs.IsEntry(base_name) || iocs.IsFontName(base_name)) {
    return false;
  }
  const std::string ext = LowerExt(path);
  return !(AssetMagic().contains(ext) || DictExts().contains(ext) || WebCodeExts().contains(ext) ||
           script_exts().contains(ext));
}

}  // namespace

bool IsAllowlisted(const std::string& path, const iocs::IOCs& iocs) {
  return IsAllowlistedAt(Fence(base::filepath::Dir(path)).Locate(path), path, iocs);
}

bool IsAllowlistedAt(const Fence::Spot& file, const std::string& path, const iocs::IOCs& iocs) {
  // The name is checked before the read, so a file that may not carry the marker is not opened for
  // it.
  if (!may_allow(path, iocs)) return false;
  const std::optional<std::string> head = Fence::Head(file, kAllowHead, path);
  // An unreadable file is not allowlisted.
  return head && head->find(kAllowMarker) != std::string::npos;
}

// The same decision for a caller that already holds the start of the file. A longer `head` is cut
// to kAllowHead first, so the answer does not depend on how much was read.
bool IsAllowlistedHead(const std::string& path, std::string_view head, const iocs::IOCs& iocs) {
  return head.substr(0, static_cast<size_t>(kAllowHead)).find(kAllowMarker) != std::string::npos &&
         may_allow(path, iocs);
}

// Collects candidate lines in a fixed order, then removes duplicates and keeps the first `max`.
// The order of the blocks is therefore the priority: with `max` 2, two literal signatures leave no
// room for a marker or a host. `offset` is where `text` starts in its source, so a marker at byte
// 10 of a piece starting at 4096 is reported at 4106.
std::vector<std::string> Evidence(std::string_view text, const iocs::IOCs& iocs, int max,
                                  int64_t offset) {
  if (max <= 0) return {};
  const iocs::TextHits hits = iocs.Scan(text);
  std::vector<std::string> lines;

  // Hits are indices into the lists of `iocs`, so they hold only for the same object that made the
  // scan. Empty entries are skipped in every block because they would name nothing.
  for (int i : hits.literals) {
    const std::string& sig = iocs.LiteralSignatures[i];
    if (!sig.empty()) lines.push_back("literal signature " + base::Quote(sig));
  }
  if (iocs.Marker.valid()) {
    // More than `max` matches could never be shown, so the search stops there.
    for (const auto& m : iocs.Marker.FindAll(text, max)) {
      lines.push_back(
          fmt::format("campaign marker {} at offset {}",
                      base::Quote(base::strings::CutBytes(span_of(text, m), kShownMatch)),
                      offset + static_cast<int64_t>(m.begin)));
    }
  }
  for (int i : hits.xor_keys) {
    const std::string& key = iocs.XorKeys[i];
    if (!key.empty()) lines.push_back("payload XOR key " + base::Quote(key));
  }
  for (int i : hits.wallets) {
    const std::string& wallet = iocs.Wallets[i];
    if (!wallet.empty()) {
      lines.push_back("dead-drop wallet " +
                      std::string(base::strings::CutBytes(wallet, kShownWallet)) + "...");
    }
  }
  for (int i : hits.hosts) {
    const std::string& host = iocs.MaliciousHosts[i];
    if (!host.empty()) lines.push_back("C2 host " + host);
  }
  for (int i : hits.ips) {
    const std::string& ip = iocs.MaliciousIPs[i];
    if (!ip.empty()) lines.push_back("C2 IP " + ip);
  }
  // Short path names occur in ordinary code, so they count as evidence only in a text that also
  // holds "http".
  if (text.find("http") != std::string_view::npos) {
    for (int i : hits.url_paths) {
      const std::string& p = iocs.C2URLPaths[i];
      // The scan hit is only a candidate; this confirms that the path does not run on into a
      // longer name.
      if (ContainsURLPath(text, p)) lines.push_back("C2 path " + p);
    }
  }
  for (int i : hits.telegram) {
    if (!iocs.TelegramIndicators[i].empty()) {
      lines.push_back("Telegram exfiltration bot id");
      // One line stands for all bot indicators, so the first non-empty one ends the loop.
      break;
    }
  }
  if (auto m = detail::long_padding().Find(text)) {
    // The match also covers the code byte after the run, so the blanks are counted from its start
    // instead of taking its length, which would also count a multi-byte blank more than once.
    lines.push_back(fmt::format("{} whitespace characters hiding code on one line",
                                LeadingPadBlanks(span_of(text, *m))));
  }

  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (auto& line : lines) {
    // The limit is tested before each insert, so duplicates do not use up places.
    if (static_cast<int>(out.size()) >= max) break;
    if (seen.insert(line).second) out.push_back(std::move(line));
  }
  return out;
}

// Finds `path` as a whole path, not as the beginning of a longer one. With "/a" in "/ab /a", the
// hit at 0 is followed by "b" and rejected, the search goes on from 1, and the hit at 4 ends the
// text and is accepted.
bool ContainsURLPath(std::string_view text, std::string_view path) {
  if (path.empty()) return false;
  const char last = path.back();
  // After one of these endings any text may follow as the next segment or value, so no boundary is
  // needed.
  if (last == '/' || last == '=' || last == '?') return text.find(path) != std::string_view::npos;
  size_t from = 0;
  for (;;) {
    const size_t pos = text.find(path, from);
    if (pos == std::string_view::npos) return false;
    const size_t end = pos + path.size();
    if (end == text.size() || !is_word_byte(static_cast<unsigned char>(text[end]))) return true;
    from = pos + 1;
  }
}

// Reduces one line to its live code: each string becomes an empty pair of quotes, a block comment
// becomes one space, and a line comment is dropped. `f("x")//b` gives `f("")`. `marks` are byte
// offsets into `line` in ascending order without repeats; `live` gets true for those the scan
// stops at, which are code bytes and the byte that opens a literal or comment. Each line is read
// on its own, with no state carried over from the line before.
std::string StripLiterals(std::string_view line, std::span<const size_t> marks,
                          std::vector<bool>* live) {
  if (live != nullptr) live->assign(marks.size(), false);
  const std::string_view trimmed = base::strings::TrimSpace(line);
  if (trimmed.starts_with("//") || (trimmed.starts_with("*") && !trimmed.starts_with("*/"))) {
    return "";
  }
  std::string out;
  out.reserve(line.size());
  size_t i = 0;
  const size_t n = line.size();
  size_t mark = 0;  // the first mark not passed yet
  while (i < n) {
    // `i` jumps over literals and comments, so marks it has passed stay false, and only a mark it
    // lands on exactly is live.
    if (live != nullptr) {
      while (mark < marks.size() && marks[mark] < i) ++mark;
      if (mark < marks.size() && marks[mark] == i) (*live)[mark++] = true;
    }
    const char c = line[i];
    if (c == '"' || c == '\'' || c == '`') {
      size_t j = i + 1;
      while (j < n && line[j] != c) j += line[j] == '\\' ? 2 : 1;
      // Both quotes are written even for an unclosed literal, so a pattern still sees that a
      // string argument stood here.
      out.push_back(c);
      out.push_back(c);
      if (j >= n) break;  // unclosed: the literal swallows the rest of the line
      i = j + 1;
      continue;
    }
    if (c == '/' && i + 1 < n && line[i + 1] == '*') {
      // The space keeps the words on both sides of a comment from joining into one.
      out.push_back(' ');
      const size_t close = line.find("*/", i + 2);
      if (close == std::string_view::npos) break;
      i = close + 2;
      continue;
    }
    if (c == '/' && i + 1 < n && line[i + 1] == '/') break;
    out.push_back(c);
    ++i;
  }
  return out;
}

// Returns the execution call found in the live code of the line, or "" when there is none. Since
// StripLiterals empties strings first, a call merely named in a string or comment does not count,
// and the text returned shows `""` where a string argument stood.
std::string HiddenSink(std::string_view line, const iocs::IOCs& iocs, std::span<const size_t> marks,
                       std::vector<bool>* live) {
  // Sized and cleared before the early returns, so a caller can index `live` by mark whatever the
  // result.
  if (live != nullptr) live->assign(marks.size(), false);
  if (!iocs.ExecSink.valid()) return "";
  const std::string code = StripLiterals(line, marks, live);
  if (code.empty()) return "";
  auto m = iocs.ExecSink.Find(code);
  if (!m) return "";
  return code.substr(m->begin, m->size());
}

// Tells whether the pattern has "^" or "\A" as an anchor anywhere, even in one alternative or
// group: `(a|^b)` is true, while `[^a]b` and `\^a` are false.
bool AnchorsAtStart(const base::re::Regex& re) {
  const std::string& p = re.pattern();
  bool in_class = false;
  for (size_t i = 0; i < p.size(); ++i) {
    const char c = p[i];
    if (c == '\\') {
      if (!in_class && i + 1 < p.size() && p[i + 1] == 'A') return true;
      ++i;  // the escaped character
    } else if (in_class) {
      in_class = c != ']';
    } else if (c == '[') {
      in_class = true;
      // A "]" right after "[" or "[^" is a member, not the end.
      if (i + 1 < p.size() && p[i + 1] == '^') ++i;
      if (i + 1 < p.size() && p[i + 1] == ']') ++i;
    } else if (c == '^') {
      return true;
    }
  }
  return false;
}

// Finds the span of a decode-and-run entry. The environment decode is tried first over the whole
// text, so it wins even over an eval that stands earlier.
std::optional<base::re::Span> EntryHook(std::string_view text) {
  // Either pattern needs one of these words, so most texts are turned away without running a
  // regular expression.
  if (text.find("atob") == std::string_view::npos &&
      text.find("Buffer.from") == std::string_view::npos) {
    return std::nullopt;
  }
  // A pattern that does not compile becomes an invalid Regex, which the valid() tests below skip.
  static const auto compile = [](std::string_view pattern) {
    auto re = base::re::Regex::Compile(pattern);
    return re ? std::move(*re) : base::re::Regex();
  };
  // atob(process.env.X), or the same decode as Buffer.from(process.env.X, 'base64').
  static const base::re::Regex env_decode = compile(
      R"(atob\s*\(\s*process\.env[^)]*\)?|Buffer\.from\s*\(\s*process\.env(?:\.[\w$]+|\[[^\]\n]{1,80}\])\s*,\s*['"`]base64['"`]\s*\))");
  static const base::re::Regex eval_decode = compile(R"(eval\s*\(\s*atob[^)]*\)?)");
  std::optional<base::re::Span> m = env_decode.valid() ? env_decode.Find(text) : std::nullopt;
  if (!m && eval_decode.valid()) m = eval_decode.Find(text);
  return m;
}

// Returns the byte offset where the payload starts, or -1 when nothing points to one. Known
// indicators are tried first, then the same ones in the script form, then padding with a call
// behind it, then an entry hook; a later step runs only when the earlier ones found nothing. The
// position is then moved back to the padding before it or to the start of its line. With `a();`,
// 40 spaces and an indicator at byte 44, the cut is 4 and the host code stays.
int64_t PayloadCut(std::string_view content, const iocs::IOCs& iocs) {
  std::optional<size_t> at;
  if (iocs.Marker.valid()) {
    if (auto m = iocs.Marker.Find(content)) at = m->begin;
  }
  auto consider = [&](const std::vector<std::string>& list) {
    for (const std::string& s : list) {
      if (s.empty()) continue;  // an empty indicator would cut the whole file
      const size_t pos = content.find(s);
      // The earliest hit wins whatever list it comes from, since all later ones lie behind the
      // cut.
      if (pos != std::string_view::npos && (!at || pos < *at)) at = pos;
    }
  };
  consider(iocs.LiteralSignatures);
  consider(iocs.XorKeys);
  if (!at) {
    // Spelled with escapes, comments or joined strings: where the script form's earliest
    // indicator comes from.
    if (auto form = ScriptForm(content, /*map=*/true)) {
      std::optional<size_t> in_form;
      if (iocs.Marker.valid()) {
        if (auto m = iocs.Marker.Find(form->text)) in_form = m->begin;
      }
      for (const auto* list : {&iocs.LiteralSignatures, &iocs.XorKeys}) {
        for (const std::string& s : *list) {
          if (s.empty()) continue;
          const size_t pos = form->text.find(s);
          if (pos != std::string::npos && (!in_form || pos < *in_form)) in_form = pos;
        }
      }
      // The hit is an offset in the rewritten text, so it must be mapped back before it can be
      // used on `content`.
      if (in_form) at = form->from[*in_form];
    }
  }
  if (!at) {
    // This offset is already the start of the padding, so it is returned without the line
    // adjustment below.
    if (const int64_t hidden = detail::hidden_tail_cut(content, iocs); hidden >= 0) return hidden;
    // An entry hook: its statement starts the payload, so the cut is at the start of its line.
    auto hook = EntryHook(content);
    if (!hook) return -1;
    at = hook->begin;
  }

  const size_t a = *at;
  // At offset 0 there is no byte before the hit, and `a - 1` would wrap round and make rfind
  // search the whole text.
  const size_t nl = a == 0 ? std::string_view::npos : content.rfind('\n', a - 1);
  const size_t line_start = nl == std::string_view::npos ? 0 : nl + 1;
  // Only the part of the line before the hit is searched, so a blank run behind it cannot move the
  // cut forward.
  if (auto m = detail::blank_run().Find(content.substr(line_start, a - line_start))) {
    return static_cast<int64_t>(line_start + m->begin);
  }
  return static_cast<int64_t>(line_start);
}

namespace detail {

namespace {

bool is_ident_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '$' || c == '\\' || c >= 0x80;
}

// The script line terminators beyond "\n" and "\r": U+2028 and U+2029.
bool wide_line_end(std::string_view s, size_t i) {
  return i + 2 < s.size() && static_cast<unsigned char>(s[i]) == 0xE2 &&
         static_cast<unsigned char>(s[i + 1]) == 0x80 &&
         (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
          static_cast<unsigned char>(s[i + 2]) == 0xA9);
}

}  // namespace

// After these words an expression must follow, so a "/" opens a regular expression, as in
// `typeof/a/`. After any other word, as in `count/2`, it divides.
bool regex_after_word(std::string_view word) {
  static constexpr std::string_view kWords[] = {"return", "typeof", "instanceof", "in",    "of",
                                                "new",    "delete", "void",       "throw", "case",
                                                "do",     "else",   "yield",      "await"};
  for (std::string_view w : kWords) {
    if (word == w) return true;
  }
  return false;
}

// `i` is the byte after the opening "/"; the result is the byte after the closing one, before any
// flags. A "/" inside a class does not close: for `[/]/g` from 0 the result is 4. When a line end
// or the end of the text comes first, `closed` is false and the result is that position.
size_t regex_literal_end(std::string_view s, size_t i, bool& closed) {
  bool in_class = false;
  closed = false;
  while (i < s.size() && !closed && s[i] != '\n' && s[i] != '\r' && !wide_line_end(s, i)) {
    const char d = s[i];
    if (d == '\\' && i + 1 < s.size()) {
      i += 2;
      continue;
    }
    ++i;
    if (d == '[') in_class = true;
    if (d == ']') in_class = false;
    closed = d == '/' && !in_class;
  }
  return i;
}

// Walks the bytes as a JavaScript tokenizer would and fails at the first thing no script could
// hold. It checks tokens, not grammar. Bytes inside comments, strings, templates and regular
// expressions are passed over unchecked, which is how binary data may sit in a script. With `cut`
// the text is a prefix, so a literal or comment open at its end is accepted. `GIF89a=0;` is a
// script, because "=" is live after the first word; `GIF89a` alone is not.
bool reads_as_script(std::string_view s, bool cut) {
  const size_t n = s.size();
  size_t i = 0;
  // The first word (a magic such as "wOF2" or "GIF89a") ends at the first byte that is no
  // letter of it; live code after that is what runs.
  bool past_first = false;
  // The result at the end: without live code after the first word, the bytes are just a magic and
  // not a script.
  bool code_after = false;
  char prev = 0;                        // the last live byte that is not white space
  size_t word_start = 0, word_end = 0;  // the last live word: [word_start, word_end)
  bool line_start = true;
  std::vector<int> templates;  // brace depth at each open template substitution
  int depth = 0;

  auto live = [&](char c) {
    code_after = code_after || past_first;
    prev = c;
    line_start = false;
  };
  // A template literal's text from s[i] (after "`" or the "}" of a substitution) up to its end
  // or its next substitution; false when it does not close.
  auto template_text = [&]() {
    while (i < n) {
      if (s[i] == '\\') {
        i += 2;
        continue;
      }
      if (s[i] == '`') {
        ++i;
        return true;
      }
      if (s[i] == '$' && i + 1 < n && s[i + 1] == '{') {
        i += 2;
        templates.push_back(depth);
        return true;
      }
      ++i;
    }
    return cut;
  };
  auto line_end_at = [&](size_t k) { return s[k] == '\n' || s[k] == '\r' || wide_line_end(s, k); };

  if (s.starts_with("#!")) {
    while (i < n && !line_end_at(i)) ++i;
  }
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (is_ident_byte(c) && c < 0x80) {
      // A byte that directly follows the last word extends it; otherwise a new word starts here. A
      // `word_end` of 0 means there has been no word yet.
      if (word_end != i || word_end == 0) word_start = i;
      ++i;
      word_end = i;
      live(static_cast<char>(c));
      continue;
    }
    if (c >= 0x80) {
      if (wide_line_end(s, i)) {
        i += 3;
        line_start = true;
        past_first = true;
        continue;
      }
      if (const size_t w = iocs::WideSpaceAt(s.substr(i, 3)); w > 0) {
        i += w;
        past_first = true;
        continue;
      }
      const base::strings::Rune r = base::strings::DecodeRune(s.substr(i));
      // An invalid sequence rules a script out, unless it is a character split by the end of a cut
      // prefix, which leaves fewer than four bytes.
      if (r.size <= 1 || r.r == 0xFFFD) return cut && n - i < 4 && code_after;
      // A letter of a word.
      if (word_end != i || word_end == 0) word_start = i;
      i += static_cast<size_t>(r.size);
      word_end = i;
      live('a');
      continue;
    }
    past_first = true;
    if (c == '\n' || c == '\r') {
      ++i;
      line_start = true;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\v' || c == '\f') {
      ++i;
      continue;
    }
    // Control bytes outside literals and comments are not legal in a script; this is what turns
    // real image and font data away.
    if (c < 0x20 || c == 0x7F) return false;
    // Comments.
    if (c == '/' && i + 1 < n && s[i + 1] == '*') {
      const size_t close = s.find("*/", i + 2);
      if (close == std::string_view::npos) return cut;
      // A "-->" opens a comment only at the start of a line, and a block comment spanning lines
      // counts as a line break for that.
      if (s.substr(i + 2, close - i - 2).find_first_of("\n\r") != std::string_view::npos) {
        line_start = true;
      }
      i = close + 2;
      continue;
    }
    const bool html_open = c == '<' && s.substr(i, 4) == "<!--";
    const bool html_close = line_start && c == '-' && s.substr(i, 3) == "-->";
    if ((c == '/' && i + 1 < n && s[i + 1] == '/') || html_open || html_close) {
      while (i < n && !line_end_at(i)) ++i;
      continue;
    }
    // Literals.
    if (c == '"' || c == '\'') {
      ++i;
      bool closed = false;
      while (i < n && !closed) {
        if (s[i] == '\\') {
          i += 2;
          continue;
        }
        if (s[i] == '\n' || s[i] == '\r') return false;
        closed = s[i++] == static_cast<char>(c);
      }
      if (!closed) return cut;
      live('"');
      continue;
    }
    // A "}" ends a substitution only at the depth where it was opened. In `${ {a:1} }` inside a
    // template, the first "}" finds depth 1 against the stored 0 and closes the object; the second
    // finds 0 and returns to the template text.
    if (c == '`' || (c == '}' && !templates.empty() && templates.back() == depth)) {
      if (c == '}') templates.pop_back();
      ++i;
      if (!template_text()) return false;
      live('`');
      continue;
    }
    if (c == '/') {
      const std::string_view word = word_end == i && word_end > 0
                                        ? s.substr(word_start, word_end - word_start)
                                        : std::string_view();
      // A "/" starts a regular expression at the start of the text, after an operator or opening
      // bracket, or after a word such as "return". After a value it divides. Getting this wrong
      // would read the quotes that follow as the wrong kind of text.
      const bool regex =
          prev == 0 ||
          std::string_view("(,=:[!&|?{};+-*%<>~^").find(prev) != std::string_view::npos ||
          regex_after_word(word);
      if (regex) {
        bool closed = false;
        i = regex_literal_end(s, i + 1, closed);
        if (!closed) return i < n ? false : cut;  // a line end, or the end of the bytes
        while (i < n && std::isalpha(static_cast<unsigned char>(s[i]))) ++i;
        live(')');  // a value: a "/" after it divides
        continue;
      }
    }
    // Punctuation.
    if (c == '{') ++depth;
    if (c == '}') --depth;
    ++i;
    live(static_cast<char>(c));
  }
  return code_after;
}

// Any NUL makes the head binary; otherwise it is binary when less than half of its bytes are text.
// Of 10 bytes, 4 text bytes give 8 < 10 and binary, while 5 give 10 < 10 and text. An empty head
// is not binary.
bool binary_head(std::string_view h) {
  if (h.find('\0') != std::string_view::npos) return true;
  size_t text = 0;
  for (size_t i = 0; i < h.size();) {
    const auto c = static_cast<unsigned char>(h[i]);
    if (c < 0x80) {
      if ((c >= 0x20 && c < 0x7f) || (c >= '\t' && c <= '\r')) ++text;
      ++i;
      continue;
    }
    const base::strings::Rune r = base::strings::DecodeRune(h.substr(i));
    const size_t n = r.size > 0 ? static_cast<size_t>(r.size) : 1;
    if (n > 1) text += n;  // a valid sequence; an invalid byte decodes alone
    i += n;
  }
  return text * 2 < h.size();
}

// Whether the text opens as HTML, XML or a similar markup after a byte order mark, white space and
// comments. `<!-- x -->` with `<svg` on the next line is markup; the same comment followed by
// `a()` on its own line is not.
bool markup_start(std::string_view t) {
  if (t.starts_with("\xEF\xBB\xBF")) t.remove_prefix(3);
  for (;;) {
    // On blank text the search gives npos, and the min turns that into an empty view.
    t = t.substr(std::min(t.size(), t.find_first_not_of(" \t\r\n\f\v")));
    if (!t.starts_with("<!--")) break;
    // Only comments that end their line: node reads "<!--" as a comment to the end of the line,
    // so markup that starts a later line can never run as a script.
    const size_t end = t.find("-->", 4);
    if (end == std::string_view::npos) return false;
    t = t.substr(end + 3);
    const std::string_view rest = t.substr(0, t.find('\n'));
    if (rest.find_first_not_of(" \t\r") != std::string_view::npos) return false;
  }
  if (t.size() < 2 || t[0] != '<') return false;
  const char c = t[1];
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '?' || c == '!';
}

// Looks only at the last line that is not blank, and returns where its padding starts when live
// code behind the padding holds an execution call, else -1. With that line starting at byte 3 and
// the padding matched at column 2, the result is 5.
int64_t hidden_tail_cut(std::string_view content, const iocs::IOCs& iocs) {
  if (!iocs.HiddenPad.valid()) return -1;
  const size_t last = content.find_last_not_of(" \t\r\n");
  if (last == std::string_view::npos) return -1;
  const std::string_view trimmed = content.substr(0, last + 1);
  const size_t nl = trimmed.rfind('\n');
  const size_t line_start = nl == std::string_view::npos ? 0 : nl + 1;
  const std::string_view line = trimmed.substr(line_start);
  // The wide pattern is used only when the line holds a blank other than a space or tab and the
  // pattern compiled; otherwise the plain one serves.
  const base::re::Regex& pad =
      HasWidePadBlank(line) && iocs.HiddenPadWide.valid() ? iocs.HiddenPadWide : iocs.HiddenPad;
  auto m = pad.Find(line);
  if (!m) return -1;
  std::string_view code = line.substr(m->begin);
  // The padding is removed before the call is looked for, so HiddenSink sees the code from its
  // first byte.
  for (size_t n; (n = PadBlankAt(code, 0)) > 0;) code.remove_prefix(n);
  if (HiddenSink(code, iocs).empty()) return -1;
  return static_cast<int64_t>(line_start + m->begin);
}

}  // namespace detail

}  // namespace rookhollow::helpers
