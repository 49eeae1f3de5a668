/*
 * Cuts the embedded Markdown reference into topics and lays Markdown out as terminal text. Topics
 * splits the text at its headings, and Lookup and Names work on the resulting list; their
 * overloads without a list cut the embedded text anew. Render is a separate path: it goes through
 * the lines once, collects paragraph lines and table rows, and passes them through Plain, Wrap and
 * RenderTable when a line of another kind arrives. Widths are measured with DisplayWidth in
 * terminal columns before any styling, because a style may add characters that take no room.
 */
#include "docs/docs.h"

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <string>

#include "base/strings.h"

// The array is declared without a length, so its size comes from the separate symbol below.
extern "C" const unsigned char rh_embed_reference_md[];
extern "C" const unsigned long rh_embed_reference_md_size;

namespace rookhollow::docs {
namespace str = base::strings;

namespace {

// The heading has to equal the text after "## " exactly. The names must not be empty: Topics takes
// the first as the topic's name and the rest as aliases.
struct Section {
  std::string_view heading;
  std::vector<std::string_view> names;
};

const std::array<Section, 8>& sections() {
  static const std::array<Section, 8> kSections = {{
      {"Conventions", {"conventions"}},
      {"Quick start", {"quickstart", "quick-start", "start"}},
      {"Configuration keys", {"config-keys", "keys", "settings"}},
      {"Files and directories", {"files", "paths", "directories"}},
      {"Environment variables", {"environment", "env"}},
      {"Severities, actions and threat names", {"severities", "actions", "threats"}},
      {"Recipes", {"recipes", "examples"}},
      {"Troubleshooting", {"troubleshooting", "faq"}},
  }};
  return kSections;
}

// Matches with letter case. The pointer leads into the static table and stays valid; null tells
// Topics to skip a "## " heading and Names that a topic is a command.
const Section* find_section(std::string_view heading) {
  for (const auto& s : sections()) {
    if (s.heading == heading) return &s;
  }
  return nullptr;
}

// A negative count gives no blanks; converted to size_t unclamped it would become a huge length.
std::string blanks(int n) { return std::string(static_cast<size_t>(std::max(n, 0)), ' '); }

// Calling an empty std::function would throw, so a null style returns the text as it is.
std::string apply(const StyleFn& style, std::string_view kind, std::string_view text) {
  return style ? style(kind, text) : std::string(text);
}

// [text](target): an anchor becomes its text, an outside target follows in parentheses.
std::string replace_links(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    // "[set](#set)" becomes "set" and "[guide](guide.md)" becomes "guide (guide.md)". A bracket
    // without a directly following "(...)" is not a link and falls through to the plain copy
    // below.
    if (s[i] == '[') {
      size_t close = s.find(']', i + 1);
      if (close != std::string_view::npos && close + 1 < s.size() && s[close + 1] == '(') {
        size_t end = s.find(')', close + 2);
        if (end != std::string_view::npos) {
          std::string_view text = s.substr(i + 1, close - i - 1);
          std::string_view target = s.substr(close + 2, end - close - 2);
          out += text;
          if (!target.starts_with('#')) {
            out += " (";
            out += target;
            out += ")";
          }
          i = end + 1;
          continue;
        }
      }
    }
    out += s[i++];
  }
  return out;
}

// Replaces open+inside+close by the inside, where the inside is non-empty and holds no `stop`.
std::string replace_spans(std::string_view s, std::string_view mark, char stop) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    if (s.substr(i).starts_with(mark)) {
      // `stop` is the first character of the mark, so the first one found must begin the closing
      // mark. "**a*b**" therefore stays as written, as does "****" with nothing inside.
      size_t j = s.find(stop, i + mark.size());
      if (j != std::string_view::npos && j > i + mark.size() && s.substr(j).starts_with(mark)) {
        out += s.substr(i + mark.size(), j - i - mark.size());
        i = j + mark.size();
        continue;
      }
    }
    out += s[i++];
  }
  return out;
}

}  // namespace

std::string_view Reference() {
  return {reinterpret_cast<const char*>(rh_embed_reference_md),
          static_cast<size_t>(rh_embed_reference_md_size)};
}

std::vector<Topic> Topics() { return Topics(Reference()); }

std::vector<Topic> Topics(std::string_view text) {
  std::vector<Topic> out;
  std::optional<Topic> open;
  std::vector<std::string_view> body;
  // Ends the open topic, if there is one. Body becomes a string of its own, so a finished topic
  // does not refer to the text it was cut from.
  auto close = [&] {
    if (!open) return;
    open->Body = std::string(str::TrimSpace(str::Join(body, "\n")));
    out.push_back(std::move(*open));
    open.reset();
    body.clear();
  };
  for (std::string_view line : str::Split(text, "\n")) {
    if (line.starts_with("### ")) {
      close();
      std::string heading(str::TrimSpace(line.substr(4)));
      // "### start and stop" gives the name "start", the alias "stop" and the title "start and
      // stop".
      auto parts = str::Split(heading, " and ");
      Topic t;
      t.Name = std::string(parts.front());
      for (size_t i = 1; i < parts.size(); ++i) t.Aliases.emplace_back(str::TrimSpace(parts[i]));
      t.Title = heading;
      open = std::move(t);
    } else if (line.starts_with("## ")) {
      close();
      std::string heading(str::TrimSpace(line.substr(3)));
      // A heading that is not in the table leaves no topic open, so the lines under it are dropped
      // until the next heading that opens one.
      if (const Section* s = find_section(heading)) {
        Topic t;
        t.Name = std::string(s->names.front());
        for (size_t i = 1; i < s->names.size(); ++i) t.Aliases.emplace_back(s->names[i]);
        t.Title = heading;
        open = std::move(t);
      }
    } else if (line.starts_with("# ") || line == "---") {
      close();
    } else if (open) {
      body.push_back(line);
    }
  }
  // The last topic has no heading after it to close it.
  close();
  return out;
}

std::optional<Topic> Lookup(std::string_view word) { return Lookup(Topics(), word); }

std::optional<Topic> Lookup(const std::vector<Topic>& topics, std::string_view word) {
  // "--Set" is looked up as "set". The match is returned as a copy, so it outlives the temporary
  // list of the one-argument overload.
  std::string w = str::ToLower(str::TrimLeft(word, "-"));
  for (const auto& t : topics) {
    if (str::EqualFold(t.Name, w)) return t;
    for (const auto& a : t.Aliases) {
      if (str::EqualFold(a, w)) return t;
    }
  }
  return std::nullopt;
}

NameLists Names() { return Names(Topics()); }

NameLists Names(const std::vector<Topic>& topics) {
  NameLists n;
  for (const auto& t : topics) {
    // A Topic does not record its kind, so the title is checked against the section table again.
    // Sections give only their main name, commands their aliases too.
    if (find_section(t.Title)) {
      n.Sections.push_back(t.Name);
    } else {
      n.Commands.push_back(t.Name);
      n.Commands.insert(n.Commands.end(), t.Aliases.begin(), t.Aliases.end());
    }
  }
  std::sort(n.Sections.begin(), n.Sections.end());
  return n;
}

int DisplayWidth(std::string_view s) {
  int w = 0;
  while (!s.empty()) {
    auto r = str::DecodeRune(s);
    // U+FFFD with size 1 marks an invalid byte; a genuine U+FFFD takes three bytes in UTF-8 and is
    // measured like other characters.
    if (r.r == U'\uFFFD' && r.size == 1) {
      w += 1;
    } else {
      w += std::max(0, utf8proc_charwidth(static_cast<utf8proc_int32_t>(r.r)));
    }
    s.remove_prefix(static_cast<size_t>(r.size));
  }
  return w;
}

std::string Plain(std::string_view text) {
  std::string s = replace_links(text);
  // Bold goes before code so that nested marks vanish in turn: "**`set`**" becomes "`set`", then
  // "set".
  s = replace_spans(s, "**", '*');
  return replace_spans(s, "`", '`');
}

std::vector<std::string> Wrap(std::string_view text, int width, std::string_view prefix) {
  std::vector<std::string> lines;
  std::string cur(prefix);
  int cur_w = DisplayWidth(prefix);
  bool first = true;
  for (std::string_view word : str::Fields(text)) {
    int ww = DisplayWidth(word);
    // The first word follows the prefix without a blank and without a width check. A word that is
    // too long is never split; it overruns its line.
    if (first) {
      cur += word;
      cur_w += ww;
      first = false;
    } else if (cur_w + 1 + ww <= width) {
      cur += ' ';
      cur += word;
      cur_w += 1 + ww;
    } else {
      lines.push_back(cur);
      // With width 7 and prefix "- ", "aa bb cc" gives "- aa bb" and "  cc". The indent counts the
      // prefix in bytes, which equals its columns for the ASCII prefixes Render builds.
      cur = blanks(static_cast<int>(prefix.size())) + std::string(word);
      cur_w = static_cast<int>(prefix.size()) + ww;
    }
  }
  if (!cur.empty()) lines.push_back(cur);
  return lines;
}

std::vector<std::string> RenderTable(const std::vector<std::vector<std::string>>& rows, int width,
                                     const StyleFn& style) {
  constexpr int kCap = 28;
  size_t ncols = 0;
  for (const auto& r : rows) ncols = std::max(ncols, r.size());
  // Without this return, `ncols - 1` below would wrap around for a table without cells.
  if (ncols == 0) return {};
  std::vector<int> widths(ncols, 0);
  for (const auto& r : rows) {
    for (size_t c = 0; c < r.size(); ++c) widths[c] = std::max(widths[c], DisplayWidth(r[c]));
  }
  int fixed = 0;
  for (size_t c = 0; c + 1 < ncols; ++c) {
    // Every column but the last is capped, and each is followed by a gap of two.
    widths[c] = std::min(widths[c], kCap);
    fixed += widths[c] + 2;
  }
  // The 2 is the left indent. At width 80, columns of 10 and 40 give fixed = 12 + 30 = 42 and
  // leave 36 for the last column. The minimum of 20 wins on narrow terminals, where lines may then
  // exceed the width.
  const int last_width = std::max(width - fixed - 2, 20);
  std::vector<std::string> out;
  for (size_t ri = 0; ri < rows.size(); ++ri) {
    const bool header = ri == 0;
    std::vector<std::string> cells = rows[ri];
    // Short rows get empty cells, so indexing up to the last column is valid.
    cells.resize(ncols);
    std::string line = "  ";
    for (size_t c = 0; c + 1 < ncols; ++c) {
      std::string cell = cells[c];
      int shown = DisplayWidth(cell);
      if (shown > widths[c]) {
        cell = std::string(str::CutBytes(cell, static_cast<size_t>(widths[c] - 1))) + "…";
        shown = widths[c];
      }
      line += apply(style, header ? "heading" : "label", cell);
      // The padding is computed from the unstyled width and added outside the styled text, so
      // style sequences cannot shift the columns.
      line += blanks(widths[c] + 2 - shown);
    }
    std::vector<std::string> wrapped = Wrap(cells[ncols - 1], last_width, "");
    // Wrap gives no lines for an empty cell, and front() needs one.
    if (wrapped.empty()) wrapped.emplace_back();
    line += header ? apply(style, "heading", wrapped.front()) : wrapped.front();
    out.push_back(std::move(line));
    for (size_t i = 1; i < wrapped.size(); ++i) out.push_back(blanks(fixed + 2) + wrapped[i]);
  }
  return out;
}

bool Numbered(std::string_view t) {
  size_t i = 0;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
  // "12. Run" passes; "3.5 ms" and a bare "1." do not.
  return i > 0 && i + 1 < t.size() && t[i] == '.' && t[i + 1] == ' ';
}

std::string Render(std::string_view markdown, int width, const StyleFn& style) {
  width = std::max(width, 40);
  std::vector<std::string> out;
  std::vector<std::string> paragraph;
  std::vector<std::vector<std::string>> table;
  bool in_code = false;

  auto flush_paragraph = [&] {
    if (paragraph.empty()) return;
    for (auto& l : Wrap(Plain(str::Join(paragraph, " ")), width, "")) out.push_back(std::move(l));
    out.emplace_back();
    paragraph.clear();
  };
  auto flush_table = [&] {
    if (table.empty()) return;
    for (auto& l : RenderTable(table, width, style)) out.push_back(std::move(l));
    out.emplace_back();
    table.clear();
  };

  for (std::string_view line : str::Split(markdown, "\n")) {
    std::string_view t = str::TrimSpace(line);
    // Fences are tested first, so that inside a code block no other Markdown is interpreted.
    if (t.starts_with("```")) {
      flush_paragraph();
      flush_table();
      if (in_code) out.emplace_back();
      in_code = !in_code;
      continue;
    }
    if (in_code) {
      // Uses the untrimmed line to keep the code's own indentation.
      out.push_back(apply(style, "code", "    " + std::string(line)));
      continue;
    }
    if (t.starts_with("|")) {
      flush_paragraph();
      // A separator such as "|---|:--:|" trims to nothing and is skipped; the header is simply the
      // first row kept.
      if (!str::Trim(t, "|-: ").empty()) {
        std::vector<std::string> row;
        for (std::string_view cell : str::Split(str::Trim(t, "|"), "|")) {
          row.push_back(Plain(str::TrimSpace(cell)));
        }
        table.push_back(std::move(row));
      }
      continue;
    }
    if (t.starts_with("#")) {
      flush_paragraph();
      flush_table();
      out.push_back(apply(style, "heading", str::TrimSpace(str::TrimLeft(t, "#"))));
      out.emplace_back();
      continue;
    }
    if (t.starts_with("- ") || Numbered(t)) {
      flush_paragraph();
      flush_table();
      size_t sp = t.find(' ');
      std::string prefix = "  " + std::string(t.substr(0, sp)) + " ";
      // Wrap counts the prefix within the width it is given. No blank line follows an item, so a
      // list stays together.
      for (auto& l : Wrap(Plain(t.substr(sp + 1)), width - 4, prefix)) out.push_back(std::move(l));
      continue;
    }
    if (!t.empty()) {
      // A comment line is dropped without a flush, so the paragraph around it runs on.
      if (t.starts_with("<!--")) continue;
      flush_table();
      // Lines are collected rather than rendered singly, so a bold span or link broken across
      // source lines is still recognised after the join.
      paragraph.emplace_back(t);
      continue;
    }
    flush_paragraph();
    flush_table();
  }
  // The text may end without a blank line, leaving a paragraph or table pending.
  flush_paragraph();
  flush_table();

  std::vector<std::string> kept;
  for (auto& l : out) {
    // Each block adds its own closing blank line; runs of them shrink to one.
    if (l.empty() && !kept.empty() && kept.back().empty()) continue;
    kept.push_back(std::move(l));
  }
  std::string text = str::Join(kept, "\n");
  while (text.ends_with('\n')) text.pop_back();
  text += '\n';
  return text;
}

}  // namespace rookhollow::docs
