// Code hidden from a person reading the file: code pushed off-screen by long blank runs,
// machine-obfuscated code, and long runs of characters that draw nothing.

#include "scan/rules_code.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/filepath.h"
#include "base/quote.h"
#include "base/re.h"
#include "base/strings.h"
#include "helpers/helpers.h"
#include "helpers/payload.h"
#include "scan/invisible.h"
#include "scan/rule_text.h"

namespace rookhollow::scan {

namespace {

using findings::Findings;
using findings::Severity;

// Padding runs and invisible runs considered per file.
constexpr int kMaxRuns = 50;
// Bytes of the hidden code kept in the meta fields.
constexpr size_t kShownCode = 80;
// Lines longer than this count as an obfuscation sign.
constexpr size_t kLongObfuscatedLine = 2000;

bool is_script(std::string_view path) {
  static const helpers::StringSet kScriptExts = {
      ".js", ".mjs",  ".cjs", ".ts",  ".tsx", ".jsx", ".mts", ".cts",  ".php", ".py",
      ".sh", ".bash", ".zsh", ".bat", ".cmd", ".ps1", ".vbs", ".html", ".htm"};
  return kScriptExts.contains(helpers::LowerExt(path));
}

// The bytes of the padding blank at text[i] (or ending before text[end]), or 0; spaces and tabs
// without a call.
size_t blank_at(std::string_view text, size_t i) {
  if (i >= text.size()) return 0;
  const auto c = static_cast<unsigned char>(text[i]);
  if (c == ' ' || c == '\t') return 1;
  return c >= 0x80 ? helpers::PadBlankAt(text, i) : 0;
}
size_t blank_before(std::string_view text, size_t end) {
  if (end == 0) return 0;
  const auto c = static_cast<unsigned char>(text[end - 1]);
  if (c == ' ' || c == '\t') return 1;
  return c >= 0x80 ? helpers::PadBlankBefore(text, end) : 0;
}

// Whether the text holds `n` or more padding blanks in a row (spaces, tabs or the Unicode blanks
// of iocs::kPadBlankClass): a necessary condition of a HiddenPad or HiddenPadWide match, tested
// without the expression engine.
bool has_blank_run(std::string_view text, size_t n) {
  if (n == 0) return true;
  // Such a run covers one of every n consecutive bytes (a blank takes one byte or more): look at
  // every n-th byte and measure the run around a blank one. No run of n lies wholly before `i`.
  // An ASCII byte other than a blank or tab settles the sample at once.
  size_t i = n - 1;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    size_t at = i;
    if (c >= 0x80) {
      // The start of the character the byte belongs to.
      while (at > 0 && i - at < 3 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
    }
    const size_t width = blank_at(text, at);
    if (width == 0) {
      i += n;
      continue;
    }
    size_t lo = at;
    size_t chars = 1;
    for (size_t w; chars < n && (w = blank_before(text, lo)) > 0; lo -= w) ++chars;
    size_t hi = at + width;
    for (size_t w; chars < n && (w = blank_at(text, hi)) > 0; hi += w) ++chars;
    if (chars >= n) return true;
    i = hi + n;
  }
  return false;
}

// The padding HiddenPad was built with.
size_t padding_min(const iocs::IOCs& x) {
  const int n = x.HiddenPaddingMin == 0 ? iocs::kDefaultHiddenPadding : x.HiddenPaddingMin;
  return static_cast<size_t>(std::clamp(n, iocs::kMinHiddenPadding, iocs::kMaxHiddenPadding));
}

// 1-based line of a byte offset.
int64_t line_of(std::string_view text, size_t pos) {
  return static_cast<int64_t>(
             std::count(text.begin(), text.begin() + static_cast<ptrdiff_t>(pos), '\n')) +
         1;
}

std::string_view trimmed(std::string_view s) { return base::strings::TrimSpace(s); }

std::string_view match_text(std::string_view text, const base::re::Span& m) {
  return text.substr(m.begin, m.size());
}

size_t count(const base::re::Regex& re, std::string_view text, int limit) {
  return re.valid() ? re.FindAll(text, limit).size() : 0;
}

}  // namespace

bool IsInvisible(char32_t r) {
  return (r >= 0x200B && r <= 0x200F) || (r >= 0x2060 && r <= 0x2064) ||
         (r >= 0x202A && r <= 0x202E) || (r >= 0x2066 && r <= 0x2069) ||
         (r >= 0xFE00 && r <= 0xFE0F) || (r >= 0xE0000 && r <= 0xE007F) ||
         (r >= 0xE0100 && r <= 0xE01EF) || r == 0x3164 || r == 0x115F || r == 0x1160;
}

std::vector<InvisibleRun> InvisibleRuns(std::string_view text, int limit) {
  std::vector<InvisibleRun> out;
  InvisibleRun run;
  auto close = [&](size_t at) {
    if (run.chars >= kInvisibleRunMin) out.push_back({run.begin, at, run.chars});
    run.chars = 0;
  };
  const size_t n = text.size();
  size_t i = 0;
  while (i < n && (limit < 0 || out.size() < static_cast<size_t>(limit))) {
    if (run.chars == 0) {
      // Outside a run, ASCII is skipped eight bytes at a time.
      uint64_t word;
      while (i + sizeof word <= n) {
        std::memcpy(&word, text.data() + i, sizeof word);
        if ((word & 0x8080808080808080ull) != 0) break;
        i += sizeof word;
      }
      if (i >= n) break;
    }
    // Every invisible character starts with a byte of at least 0xE1, and no continuation byte
    // is that large: smaller bytes are neither decoded nor part of a run.
    if (static_cast<unsigned char>(text[i]) < 0xE1) {
      if (run.chars > 0) close(i);
      ++i;
      continue;
    }
    const base::strings::Rune d = base::strings::DecodeRune(text.substr(i));
    if (d.size > 1 && IsInvisible(d.r)) {
      if (run.chars == 0) run.begin = i;
      ++run.chars;
    } else if (run.chars > 0) {
      close(i);
    }
    i += static_cast<size_t>(d.size);
  }
  if (run.chars > 0 && (limit < 0 || out.size() < static_cast<size_t>(limit))) close(i);
  return out;
}

Findings HiddenCode(const RuleContext& repo, const ScannedFile& file) {
  const iocs::IOCs& x = repo.I;
  const std::string& path = file.Path;
  const std::string_view text = file.Capped(kHiddenCodeCap);
  if (text.empty() || !is_script(path) || !x.HiddenPad.valid()) return {};
  if (!has_blank_run(text, padding_min(x))) return {};

  // Unicode blanks pad code off-screen as spaces do; the run is then counted in characters.
  const base::re::Regex& pad =
      x.HiddenPadWide.valid() && helpers::HasWidePadBlank(text) ? x.HiddenPadWide : x.HiddenPad;
  const std::vector<base::re::Span> runs = pad.FindAll(text, kMaxRuns);
  // Where the hidden code of each run starts: the visible character after its blanks; and the
  // blanks of the run.
  std::vector<size_t> starts;
  std::vector<size_t> widths;
  starts.reserve(runs.size());
  widths.reserve(runs.size());
  for (const auto& m : runs) {
    size_t code = m.begin;
    size_t extra = 0;  // bytes of the run beyond one a blank
    for (;;) {
      while (code < m.end && (text[code] == ' ' || text[code] == '\t')) ++code;
      const size_t w = code < m.end ? helpers::PadBlankAt(text, code) : 0;
      if (w < 2) break;
      code += w;
      extra += w - 1;
    }
    starts.push_back(code);
    widths.push_back(code - m.begin - extra);
  }
  // A line's runs share one reading of it. Once the live code read from an earlier run of the
  // line holds no sink, a later run that this reading reached as code needs no reading of its
  // own: the rest of the line from there reads the same and can hold no sink either (its start
  // follows a blank, which no sink tells from the start of a text unless it anchors there).
  const bool anchored = helpers::AnchorsAtStart(x.ExecSink);
  std::vector<bool> settled(runs.size(), false);
  for (size_t k = 0; k < runs.size(); ++k) {
    if (settled[k]) continue;
    // The run is the blanks; the visible character after it starts the hidden code.
    const size_t code = starts[k];
    const size_t blanks = widths[k];
    size_t eol = text.find('\n', code);
    if (eol == std::string_view::npos) eol = text.size();
    const std::string_view line_rest = text.substr(code, eol - code);
    const std::string_view hidden = trimmed(line_rest);
    if (hidden.empty()) continue;
    // The later runs of this line, as offsets into the hidden code.
    std::vector<size_t> marks;
    for (size_t j = k + 1; !anchored && j < runs.size() && starts[j] < eol; ++j) {
      marks.push_back(starts[j] - code);
    }
    std::vector<bool> live;
    const std::string sink = helpers::HiddenSink(hidden, x, marks, &live);
    if (sink.empty()) {
      for (size_t j = 0; j < marks.size(); ++j) settled[k + 1 + j] = live[j];
      continue;
    }

    const size_t first = code + static_cast<size_t>(hidden.data() - line_rest.data());
    const size_t nl = first == 0 ? std::string_view::npos : text.rfind('\n', first - 1);
    const size_t line_start = nl == std::string_view::npos ? 0 : nl + 1;
    const int64_t column = static_cast<int64_t>(first - line_start + 1);
    const int64_t line = line_of(text, first);
    const std::string shown(base::strings::CutBytes(hidden, kShownCode));
    return {findings::Make(
        {.Severity = Severity::kCritical,
         .Category = "hidden_code",
         .Title = fmt::format("Code hidden off-screen at line {}, column {}", line, column),
         .Path = path,
         .Details = fmt::format(
             "{} spaces or tabs push code past the edge of the editor; the hidden part calls {}.",
             blanks, trimmed(sink)),
         .Remediation = "Remove the hidden code, or restore " + base::filepath::Base(path) +
                        " from a clean commit; to remove it run: rookhollow scan --fix " +
                        ShellQuote(base::filepath::Dir(path)),
         .Meta = {.Cleanable = true,
                  .Evidence = {fmt::format("{} whitespace characters before code on line {}",
                                           blanks, line),
                               "hidden code runs code: " + base::Quote(shown)},
                  .Matched = shown}})};
  }
  return {};
}

Obfuscation ObfuscationScore(std::string_view text) {
  static const base::re::Regex names = fixed_regex(R"(_0x[0-9a-fA-F]{4,6})");
  static const base::re::Regex rotation = fixed_regex(R"(while\s*\(\s*!!\s*\[\s*\]\s*\))");
  static const base::re::Regex checksum = fixed_regex(R"(parseInt\s*\(\s*_0x)");
  static const base::re::Regex hex = fixed_regex(R"(\\x[0-9a-fA-F]{2})");
  static const base::re::Regex uni = fixed_regex(R"(\\u[0-9a-fA-F]{4})");
  static const base::re::Regex char_code = fixed_regex(R"(String\.fromCharCode\s*\()");
  static const base::re::Regex packed =
      fixed_regex(R"((?:'[^'\n]{0,60}'|"[^"\n]{0,60}")\s*,\s*(?:'|"))");

  Obfuscation o;
  auto add = [&](int points, std::string reason) {
    o.Score += points;
    o.Reasons.push_back(std::move(reason));
  };
  if (size_t n = count(names, text, 200); n >= 20) {
    add(2, fmt::format("{} obfuscator-style _0x names", n));
  }
  if (rotation.valid() && rotation.Match(text)) add(2, "while(!![]) string-array rotation loop");
  if (checksum.valid() && checksum.Match(text)) add(1, "parseInt(_0x...) checksum");
  if (size_t n = count(hex, text, 400); n >= 100) add(1, fmt::format("{} \\x escapes", n));
  if (size_t n = count(uni, text, 400); n >= 100) add(1, fmt::format("{} \\u escapes", n));
  if (size_t n = count(char_code, text, 20); n >= 5) {
    add(1, fmt::format("{} String.fromCharCode calls", n));
  }
  if (size_t n = count(packed, text, 400); n >= 300) {
    add(1, fmt::format("{} packed string literals", n));
  }
  for (size_t start = 0; start <= text.size();) {
    size_t eol = text.find('\n', start);
    if (eol == std::string_view::npos) eol = text.size();
    if (eol - start > kLongObfuscatedLine) {
      add(1, fmt::format("a {}-character line", eol - start));
      break;
    }
    start = eol + 1;
  }
  return o;
}

Findings ObfuscatedCode(const RuleContext& repo, const ScannedFile& file) {
  static const base::re::Regex bundled = fixed_regex(R"((?i)[.-]min\.[cm]?js$|\.bundle\.[cm]?js$)");
  const std::string& path = file.Path;
  const std::string_view text = file.Capped(kObfuscationCap);
  if (text.empty() || !is_script(path) || bundled.Match(path)) return {};
  const Obfuscation o = ObfuscationScore(text);
  if (o.Score < 3 || !repo.I.ExecSink.valid()) return {};
  const auto sink = repo.I.ExecSink.Find(text);
  if (!sink) return {};
  const std::string base = base::filepath::Base(path);
  const std::string reasons = base::strings::Join(o.Reasons, ", ");
  return {findings::Make(
      {.Severity = Severity::kHigh,
       .Category = "obfuscated_code",
       .Title = "Obfuscated code in " + base,
       .Path = path,
       .Details = "Looks machine-obfuscated (" + reasons + ") and calls " +
                  std::string(trimmed(match_text(text, *sink))) + ".",
       .Remediation = "Compare " + base +
                      " with its last trusted version; a hand-written file has no reason to be "
                      "obfuscated.",
       .Meta = {.Evidence = o.Reasons, .Matched = reasons}})};
}

Findings InvisibleCode(const RuleContext& repo, const ScannedFile& file) {
  static const base::re::Regex hints = fixed_regex(
      R"(codePointAt|fromCodePoint|fromCharCode|0xFE00|0xfe00|0xE0100|0xe0100|\batob\s*\(|Buffer\.from\s*\(|TextDecoder)");
  const std::string& path = file.Path;
  const std::string_view text = file.Capped(kHiddenCodeCap);
  if (text.empty() || !is_script(path)) return {};
  const std::vector<InvisibleRun> runs = InvisibleRuns(text, kMaxRuns);
  if (runs.empty()) return {};
  const InvisibleRun* longest = &runs.front();
  for (const auto& r : runs) {
    if (r.chars > longest->chars) longest = &r;
  }
  const int64_t line = line_of(text, longest->begin);

  const auto sink = repo.I.ExecSink.valid() ? repo.I.ExecSink.Find(text) : std::nullopt;
  const auto hint = hints.valid() ? hints.Find(text) : std::nullopt;
  findings::Finding f{
      .Severity = Severity::kWarning,
      .Category = "invisible_code",
      .Title = fmt::format("{} invisible characters in a row at line {}", longest->chars, line),
      .Path = path,
      .Meta = {.Evidence = {fmt::format("{} zero-width or hidden characters in a row on line {}",
                                        longest->chars, line)}}};
  if (sink && hint) {
    const std::string sink_text(trimmed(match_text(text, *sink)));
    const std::string hint_text(trimmed(match_text(text, *hint)));
    f.Severity = Severity::kCritical;
    f.Details = fmt::format(
        "The characters draw nothing, and the same file decodes text ({}) and runs code ({}).",
        hint_text, sink_text);
    f.Remediation =
        "Restore the file from a clean commit; the line with the invisible characters is the "
        "hidden payload.";
    f.Meta.Matched = fmt::format("{} invisible characters", longest->chars);
    f.Meta.Evidence.push_back("decodes text with " + hint_text);
    f.Meta.Evidence.push_back("runs code with " + sink_text);
  } else {
    f.Details =
        "Hidden characters in source code can carry a payload. Nothing here decodes and runs "
        "them, so this is only a warning.";
    f.Remediation = "Open " + path +
                    " in a hex or Unicode-aware viewer, or restore it from a clean commit if you "
                    "did not add them.";
  }
  return {findings::Make(std::move(f))};
}

}  // namespace rookhollow::scan
