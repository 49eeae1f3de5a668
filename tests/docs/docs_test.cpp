/*
 * Checks how Markdown help text becomes terminal output and is cut into topics. The early tests
 * give short strings to the single steps, the middle ones pass small documents through Render and
 * Topics, and the last ones put the embedded reference through the same functions. Styling goes
 * through a callback that gets a kind and a text, so tests can pass one that leaves visible marks.
 */
#include "docs/docs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/strings.h"

namespace rookhollow::docs {
namespace {

namespace str = base::strings;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  for (auto l : str::Split(text, "\n")) out.emplace_back(l);
  return out;
}

// Marks each styled text so tests can see which kind it got.
std::string tag_style(std::string_view kind, std::string_view text) {
  return "<" + std::string(kind) + ">" + std::string(text) + "</>";
}

// A link to an anchor such as #scan keeps just its text, while another target follows in
// parentheses. Double asterisks and backticks go, single asterisks and underscores stay, and
// unclosed markup is left as it stands. Blanks inside a bold pair survive, hence the double blanks
// in "a  b  c".
TEST(Plain, InlineMarkup) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"see [scan](#scan) now", "see scan now"},
      {"see [site](https://x.test/a)", "see site (https://x.test/a)"},
      {"**bold** and *emph* and _under_", "bold and *emph* and _under_"},
      {"run `rookhollow scan`", "run rookhollow scan"},
      {"a ** b ** c", "a  b  c"},
      {"unclosed [link](x and `tick", "unclosed [link](x and `tick"},
      {"** **x**", " x**"},  // "** **" holds no asterisk inside: it matches first
  };
  for (const auto& c : cases) EXPECT_EQ(Plain(c.in), c.want) << c.in;
}

TEST(Wrap, WordsPrefixAndLongWords) {
  EXPECT_EQ(Wrap("aa bb cc", 5, ""), (std::vector<std::string>{"aa bb", "cc"}));
  // The three words take 13 columns even without the prefix, so the last one moves down. Later
  // lines start with as many blanks as the prefix has columns, here 4.
  EXPECT_EQ(Wrap("one two three", 12, "  - "),
            (std::vector<std::string>{"  - one two", "    three"}));
  // The first word always goes on the first line; a long word is never split.
  EXPECT_EQ(Wrap("abcdefghij xy", 4, "> "), (std::vector<std::string>{"> abcdefghij", "  xy"}));
  // Blank text gives no line when the prefix is empty, but a prefix is still printed by itself.
  EXPECT_EQ(Wrap("   ", 10, ""), std::vector<std::string>{});
  EXPECT_EQ(Wrap("", 10, "  1. "), std::vector<std::string>{"  1. "});
  // Widths count terminal columns: "é" is two bytes but one column.
  EXPECT_EQ(Wrap("ééé ééé", 7, ""), std::vector<std::string>{"ééé ééé"});
}

// The digits must come first and the blank must be there: Render reads "1.no" as ordinary text in
// the list test below.
TEST(Numbered, MarkerNeedsDigitsDotBlank) {
  EXPECT_TRUE(Numbered("12. word"));
  EXPECT_TRUE(Numbered("1. x"));
  EXPECT_FALSE(Numbered("12.word"));
  EXPECT_FALSE(Numbered("1."));
  EXPECT_FALSE(Numbered(". x"));
  EXPECT_FALSE(Numbered("a1. x"));
}

TEST(RenderTable, CapsCutsAndWrapsLastColumn) {
  std::vector<std::vector<std::string>> rows = {
      {"Layer", "Points", "Fix"},
      {"Editors cannot auto-run tasks", "10", "rookhollow harden now please"},
      {"Guard", "25"},
  };
  auto out = RenderTable(rows, 60, nullptr);
  // Column widths 28 (capped) and 6; fixed = 30 + 8 = 38; last column wraps at 60-38-2 = 20.
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0], "  Layer                         Points  Fix");
  // The label has 29 characters, one over the cap, so 27 are kept and the ellipsis takes column
  // 28. In the last cell "rookhollow harden" takes 17 columns and " now" would make 21, over the
  // 20 available.
  EXPECT_EQ(out[1], "  Editors cannot auto-run tas…  10      rookhollow harden");
  EXPECT_EQ(out[2], std::string(40, ' ') + "now please");
  // The missing third cell counts as empty; the padding of "25" to 6 columns and the gap of 2 stay
  // at the end.
  EXPECT_EQ(out[3], "  Guard                         25      ");
  // A narrow width still leaves the last column 20 columns.
  auto narrow = RenderTable({{"a", "one two three four five six"}}, 10, nullptr);
  EXPECT_EQ(narrow, (std::vector<std::string>{"  a  one two three four", "     five six"}));
}

TEST(RenderTable, StylesHeaderAndLabels) {
  // The tags are longer than the cells, yet the columns stay one wide: padding is worked out from
  // the unstyled text.
  auto out = RenderTable({{"K", "V"}, {"a", "b"}}, 80, tag_style);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], "  <heading>K</>  <heading>V</>");
  EXPECT_EQ(out[1], "  <label>a</>  b");
}

TEST(Render, ParagraphsHeadingsAndBlankRuns) {
  std::string md =
      "<!-- rookhollow:allow-signatures -->\n"
      "# Title\n"
      "first line with **bold**\n"
      "  second *line* and [scan](#scan)\n"
      "third [site](https://x.test)\n"
      "\n\n\n"
      "## Next\n"
      "end";
  // The comment line vanishes, both heading levels get the same kind, and the lines of a paragraph
  // are joined with single blanks. A heading is followed by a blank line even where the source has
  // none.
  EXPECT_EQ(Render(md, 80, tag_style),
            "<heading>Title</>\n"
            "\n"
            "first line with bold second *line* and scan third site (https://x.test)\n"
            "\n"
            "<heading>Next</>\n"
            "\n"
            "end\n");
  EXPECT_EQ(Render("", 80), "\n");
  EXPECT_EQ(Render("a\n\n\n\nb\n\n\n", 80), "a\n\nb\n");
}

TEST(Render, WidthBelowFortyIsForty) {
  std::string words;
  for (int i = 0; i < 20; ++i) words += "abcd ";
  std::string out = Render(words, 30);
  for (const auto& l : lines_of(out)) EXPECT_LE(l.size(), 40u) << l;
  // A ninth word would need 44 columns; at a width of 30 the line would stop after six words.
  EXPECT_EQ(lines_of(out).front().size(), 39u);  // eight words of 4 and seven blanks
}

TEST(Render, CodeBlocksKeepLinesUntrimmed) {
  std::string md = "before\n```sh\n  indented **x**\n| not a table\n```\nafter\n";
  // Code lines get four blanks in front of their own indent, so two become six. Inside the fence
  // neither ** nor a leading bar has a meaning, so the fence must be checked before tables and
  // inline markup.
  EXPECT_EQ(Render(md, 80, tag_style),
            "before\n"
            "\n"
            "<code>      indented **x**</>\n"
            "<code>    | not a table</>\n"
            "\n"
            "after\n");
}

TEST(Render, TablesAndSeparators) {
  std::string md = "intro\n| A | B |\n|---|:-:|\n| `x` | **y** |\ntext after\n";
  // Column widths are taken after the markup is stripped: `x` counts as 1 column, not 3.
  EXPECT_EQ(Render(md, 80),
            "intro\n"
            "\n"
            "  A  B\n"
            "  x  y\n"
            "\n"
            "text after\n");
}

TEST(Render, ListsDoNotAbsorbFollowingLines) {
  std::string md =
      "- first item that is long enough to wrap around\n"
      "12. numbered\n"
      "   continuation\n"
      "1.no\n";
  // A list item ends with its source line, so "continuation" starts a paragraph. The first item
  // breaks at 34 columns although " to" would end at 37, so list items wrap at less than the given
  // 40.
  EXPECT_EQ(Render(md, 40),
            "  - first item that is long enough\n"
            "    to wrap around\n"
            "  12. numbered\n"
            "continuation 1.no\n");
}

TEST(Topics, CutsAtHeadingsAndRules) {
  // Text before the first topic, the Contents section and text between a --- rule and the next
  // heading belong to no topic. Commands makes no topic itself, but each ### heading inside it
  // does, while a #### heading stays in the body around it.
  std::string md =
      "<!-- marker -->\n"
      "# Title\n"
      "intro\n"
      "## Contents\n"
      "- list\n"
      "## Conventions\n"
      "\n  conv body  \n\n"
      "---\n"
      "dropped\n"
      "## Commands\n"
      "also dropped\n"
      "### scan\n"
      "scan body\n"
      "### history and restore\n"
      "hist\n"
      "#### sub\n"
      "more\n"
      "## Troubleshooting\n"
      "faq body";
  auto topics = Topics(md);
  ASSERT_EQ(topics.size(), 4u);
  EXPECT_EQ(topics[0].Name, "conventions");
  EXPECT_EQ(topics[0].Title, "Conventions");
  EXPECT_EQ(topics[0].Body, "conv body");
  EXPECT_EQ(topics[1].Name, "scan");
  EXPECT_TRUE(topics[1].Aliases.empty());
  EXPECT_EQ(topics[1].Body, "scan body");
  EXPECT_EQ(topics[2].Name, "history");
  EXPECT_EQ(topics[2].Aliases, std::vector<std::string>{"restore"});
  EXPECT_EQ(topics[2].Title, "history and restore");
  EXPECT_EQ(topics[2].Body, "hist\n#### sub\nmore");
  EXPECT_EQ(topics[3].Name, "troubleshooting");
  EXPECT_EQ(topics[3].Aliases, std::vector<std::string>{"faq"});
  EXPECT_EQ(topics[3].Body, "faq body");

  auto n = Names(topics);
  // A command's alias follows its name; section aliases such as faq are left out.
  EXPECT_EQ(n.Commands, (std::vector<std::string>{"scan", "history", "restore"}));
  EXPECT_EQ(n.Sections, (std::vector<std::string>{"conventions", "troubleshooting"}));
}

TEST(Lookup, IgnoresCaseAndLeadingDashes) {
  struct Case {
    std::string word, want;
  } cases[] = {
      {"--Scan", "scan"},        {"restore", "history"},  {"faq", "troubleshooting"},
      {"-KEYS", "config-keys"},  {"start", "quickstart"}, {"env", "environment"},
      {"threats", "severities"}, {"paths", "files"},      {"check-staged", "check-staged"},
  };
  for (const auto& c : cases) {
    auto t = Lookup(c.word);
    // Stops the test on a miss, since the next line dereferences the result.
    ASSERT_TRUE(t) << c.word;
    EXPECT_EQ(t->Name, c.want) << c.word;
  }
  EXPECT_FALSE(Lookup("nothing"));
  EXPECT_FALSE(Lookup(""));
  EXPECT_FALSE(Lookup("all"));
}

// The embedded reference: its structure and every topic in document order.
TEST(Reference, StructureAndTopics) {
  std::string_view ref = Reference();
  ASSERT_TRUE(
      ref.starts_with("<!-- rookhollow:allow-signatures -->\n"
                      "# Rookhollow command-line reference\n"));
  auto lines = lines_of(std::string(ref));
  int rules = 0;
  bool in_code = false;
  std::vector<std::string> sections;
  for (const auto& l : lines) {
    if (str::TrimSpace(l).starts_with("```")) {
      in_code = !in_code;
      continue;
    }
    if (in_code) {
      // Topics cuts at headings and rules, so a shell comment or a --- line in an example could be
      // taken for structure.
      EXPECT_FALSE(l.starts_with("# ") || l.starts_with("## ") || l.starts_with("### "))
          << "heading line in a code block: " << l;
      EXPECT_NE(l, "---");
      continue;
    }
    if (l == "---") ++rules;
    // "### " does not match, as its third character is not a blank, so command headings stay out.
    if (l.starts_with("## ")) sections.push_back(l.substr(3));
  }
  EXPECT_FALSE(in_code);
  EXPECT_EQ(rules, 2);
  EXPECT_EQ(sections, (std::vector<std::string>{
                          "Contents", "Conventions", "Quick start", "Commands",
                          "Configuration keys", "Files and directories", "Environment variables",
                          "Severities, actions and threat names", "Recipes", "Troubleshooting"}));

  std::vector<std::string> names;
  for (const auto& t : Topics()) {
    names.push_back(t.Name);
    EXPECT_FALSE(t.Body.empty()) << t.Name;
  }
  EXPECT_EQ(names, (std::vector<std::string>{
                       "conventions", "quickstart",     "scan",      "status",       "history",
                       "alerts",      "github-clean",   "ui",        "feedback",     "cleanup",
                       "guard",       "install",        "uninstall", "update",       "update-iocs",
                       "harden",      "protect",        "config",    "check-staged", "version",
                       "help",        "config-keys",    "files",     "environment",  "severities",
                       "recipes",     "troubleshooting"}));

  auto n = Names();
  EXPECT_EQ(n.Commands, (std::vector<std::string>{"scan",    "status",       "history", "restore",
                                                  "alerts",  "github-clean", "ui",      "feedback",
                                                  "cleanup", "guard",        "install", "uninstall",
                                                  "update",  "update-iocs",  "harden",  "protect",
                                                  "config",  "check-staged", "version", "help"}));
  // Sections come sorted by name, unlike commands, which keep document order.
  EXPECT_EQ(n.Sections,
            (std::vector<std::string>{"config-keys", "conventions", "environment", "files",
                                      "quickstart", "recipes", "severities", "troubleshooting"}));
}

// Cells that a table may cut are cut in bytes: they must be ASCII.
TEST(Reference, CuttableCellsAreAscii) {
  bool in_code = false;
  for (const auto& l : lines_of(std::string(Reference()))) {
    std::string_view t = str::TrimSpace(l);
    if (t.starts_with("```")) in_code = !in_code;
    if (in_code || !t.starts_with("|")) continue;
    // Without the trim the split would give an empty cell at each end, and the last real column
    // would be checked too.
    auto cells = str::Split(str::Trim(t, "|"), "|");
    // The last column is wrapped, not cut, so it is left out.
    for (size_t i = 0; i + 1 < cells.size(); ++i) {
      // In UTF-8 each byte of a non-ASCII character has the high bit set, and a cut between such
      // bytes would leave half a character.
      for (char c : cells[i]) EXPECT_EQ(static_cast<unsigned char>(c) & 0x80, 0) << l;
    }
  }
}

// The whole reference renders without Markdown left over and within the width.
TEST(Reference, RendersCleanlyAtCommonWidths) {
  // Code lines get a control byte in front, so the checks below can tell them from prose.
  auto mark = [](std::string_view kind, std::string_view text) {
    return (kind == "code" ? std::string("\x01") : std::string()) + std::string(text);
  };
  for (int width : {60, 80, 100}) {
    std::string out = Render(Reference(), width, mark);
    ASSERT_TRUE(out.ends_with("\n") && !out.ends_with("\n\n"));
    EXPECT_TRUE(out.starts_with("Rookhollow command-line reference\n\n")) << width;
    std::string prev = "x";
    for (const auto& l : lines_of(out.substr(0, out.size() - 1))) {
      EXPECT_FALSE(l.empty() && prev.empty()) << "double blank line at width " << width;
      prev = l;
      if (l.starts_with("\x01")) {
        // Code is not wrapped, so the limit is 80 even at width 60; the mark is removed before
        // measuring.
        EXPECT_LE(DisplayWidth(l.substr(1)), 80) << l;  // code fits 80 columns
        continue;
      }
      for (std::string_view bad : {"```", "**", "](", "<!--", "`"}) {
        EXPECT_EQ(l.find(bad), std::string::npos) << width << ": " << l;
      }
      EXPECT_FALSE(l.starts_with("|")) << l;
      if (DisplayWidth(l) > width) {
        // Only a single word too long for any line may stick out.
        auto words = str::Fields(l);
        bool lone = false;
        // The word must be wider than 16 columns at width 60, 36 at 80 and 56 at 100.
        for (auto w : words) lone = lone || DisplayWidth(w) > width - 44;
        EXPECT_TRUE(lone) << "width " << width << ": " << l;
      }
    }
  }
}

}  // namespace
}  // namespace rookhollow::docs
