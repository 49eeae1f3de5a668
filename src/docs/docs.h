// The embedded command reference: its topics, look-up by name or alias, and the Markdown
// renderer for a terminal.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rookhollow::docs {

// One command or reference section of the reference.
struct Topic {
  std::string Name;                  // the word the topic is looked up by
  std::vector<std::string> Aliases;  // further words that find it
  std::string Title;                 // the heading as written
  std::string Body;                  // the Markdown under the heading, trimmed
};

// Styles a text of a kind ("heading", "label" or "code") for the terminal.
using StyleFn = std::function<std::string(std::string_view kind, std::string_view text)>;

// The whole embedded reference.
std::string_view Reference();

// The topics of the embedded reference (or of `text`) in document order, cut anew each call.
std::vector<Topic> Topics();
std::vector<Topic> Topics(std::string_view text);

// The first topic whose name or an alias equals the word without its leading dashes, ignoring
// case.
std::optional<Topic> Lookup(std::string_view word);
std::optional<Topic> Lookup(const std::vector<Topic>& topics, std::string_view word);

struct NameLists {
  std::vector<std::string> Commands;  // command topics' names and aliases, in document order
  std::vector<std::string> Sections;  // section topics' names, in byte order
};
NameLists Names();
NameLists Names(const std::vector<Topic>& topics);

// Markdown for a terminal of `width` columns (at least 40); ends in exactly one newline.
// A null style leaves every text unchanged.
std::string Render(std::string_view markdown, int width, const StyleFn& style = nullptr);

// Building blocks of Render, exposed for tests.
// Inline Markdown to plain text: links, bold and code spans.
std::string Plain(std::string_view text);
// Word wrap to `width` display columns; the first line starts with `prefix`, the others with as
// many blanks.
std::vector<std::string> Wrap(std::string_view text, int width, std::string_view prefix);
// The table rows (the first is the header) as terminal lines.
std::vector<std::string> RenderTable(const std::vector<std::vector<std::string>>& rows, int width,
                                     const StyleFn& style);
// One or more digits, ".", a blank.
bool Numbered(std::string_view t);
// Terminal columns of a UTF-8 text (an invalid byte counts one).
int DisplayWidth(std::string_view s);

}  // namespace rookhollow::docs
