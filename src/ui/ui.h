// The console writer: status lines with an icon, section titles, bars and a live one-line
// meter, finding blocks, the scan summary and the remediation advice. Colour and emoji are used
// only on an interactive terminal (isatty) without the ci flag, NO_COLOR, CI or TERM=dumb;
// everywhere else the output is ASCII marks and plain text, with no cursor movement. Error lines
// go to the output's error stream when it has one (standard error beside standard output).
//
// One UI may be shared by threads: every call holds the writer's lock for its whole duration and
// writes its output in one piece, so lines from different threads never interleave.
//
// Untrusted text handed to the typed operations (titles, paths, details, actions, remediation
// texts, status, progress, step and meter texts) is printed with its control characters, bidi
// controls and invalid UTF-8 escaped (base::EscapeControls). Details and remediation texts keep
// their own line breaks, while a line break inside a name the finding carries (its path, an
// element of it, a meta text) shows as "\n", so a file name cannot print lines of its own.
// P writes its formatted line as it is: callers escape untrusted values they pass to it.
#pragma once

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "findings/finding.h"

namespace rookhollow::ui {

// Where a UI writes, and whether that is an interactive terminal.
struct Output {
  std::ostream* stream = nullptr;  // nullptr: std::cout
  bool terminal = false;
  // Where error lines go; nullptr: `stream`.
  std::ostream* err = nullptr;
  bool err_terminal = false;
};

// Standard output, errors on standard error. Each counts as a terminal when isatty() holds and
// neither CI nor TERM=dumb is set in the environment.
Output Stdout();
// Standard error alone (the console of a command whose standard output carries data).
Output Stderr();

// The emoji of `key` followed by one blank when standard output is a terminal and neither CI,
// NO_COLOR nor TERM=dumb is set in the environment, else "". Needs no UI (usage texts, start-up
// errors, prompts).
std::string Prefix(std::string_view key);

// The filled and empty cells of a bar of `width` cells: round(fraction x width) copies of U+2588
// and the rest copies of U+2591.
struct Cells {
  std::string filled;
  std::string empty;
};
Cells BarCells(int width, double fraction);

// "[" + "#" per filled cell + "-" per empty cell + "]".
std::string PlainBar(int width, double fraction);

// What a scan's summary says beside its counts: the findings of each severity that its response
// dealt with (indexed by severity value 0..3), the folders and files it could not read, and
// whether nothing was scanned at all.
struct Outcome {
  std::array<int64_t, 4> Handled{};
  int64_t Unread = 0;
  bool NothingScanned = false;
};

// The verdict of a scan, as the summary's "Status:" row shows it, and its colour.
struct ScanVerdict {
  std::string_view Status;  // CLEAN, REVIEW WARNINGS, INFECTIONS HANDLED, INFECTIONS DETECTED,
                            // INCOMPLETE or NOTHING SCANNED
  std::string_view Color;
};
ScanVerdict ScanStatus(const findings::Stats& s, const Outcome& o);

class UI {
 public:
  // Continuous-integration mode: no colour, no progress lines, only the last step line.
  bool CI = false;
  // Print nothing at all.
  bool Quiet = false;

  UI(bool ci, bool quiet, Output out);
  UI(UI&&) noexcept;
  UI& operator=(UI&&) noexcept;
  ~UI();

  // Whether ANSI colour codes are written.
  bool Color() const { return color_; }
  // Whether a live meter line is on screen and not yet ended by a line feed.
  bool Live() const;

  // `text` wrapped in the named colour and the reset when colour is on, else unchanged.
  std::string C(std::string_view color, std::string_view text) const;
  // The emoji of `key` when emoji is on and the key is known, else `fallback`.
  std::string Mark(std::string_view key, std::string_view fallback) const;
  // The severity's emoji and a blank when emoji is on, else "".
  std::string SeverityPrefix(findings::Severity s) const;

  // One line: the fmt-formatted text and a line feed. Erases a live meter line first.
  template <class... Args>
  void P(fmt::format_string<Args...> format, Args&&... args) {
    Line(fmt::format(format, std::forward<Args>(args)...));
  }

  // A 24-cell bar: the filled cells in `color` and the empty ones dim, or PlainBar without
  // colour.
  std::string Bar(std::string_view color, double fraction) const;
  // Rewrites the live meter line (terminal only); a fraction of 1 or more ends the line.
  void Meter(std::string_view label, std::string_view text, double fraction);
  // One step of a counted progress: the meter on a terminal, else a "[i/n]" line (in CI mode
  // only the last one).
  void Step(int64_t index, int64_t total, std::string_view text);
  // The start banner.
  void Banner(std::string_view version, std::string_view ioc_version);
  // An upper-case section title between rules.
  void Section(std::string_view title);
  // The finding block: severity and title, path, details, why, action and response.
  void Finding(const findings::Finding& f);
  // A dim progress line (nothing in CI mode).
  void Progress(std::string_view text);
  // Status lines with a mark. Err writes to the error stream.
  void OK(std::string_view text);
  void Info(std::string_view text);
  void Warn(std::string_view text);
  void Err(std::string_view text);
  // A line with the error mark that belongs to the output itself (a result, not an error).
  void Alarm(std::string_view text);
  // The scan summary block with its "Status:" verdict. A severity some of whose findings were
  // handled shows both parts ("10 (8 handled, 2 left)"); the verdict speaks of what is left.
  void Summary(const findings::Stats& s, const Outcome& o = {});
  // The remediation advice for the findings still to deal with, grouped by severity, then the
  // findings `handled` by this run with their actions; nothing when neither list holds a
  // finding above INFO.
  void Remediation(const findings::Findings& list, const findings::Findings& handled = {});

 private:
  void Line(std::string text);
  void AddLine(std::string& buf, std::string_view text);
  void AddMeter(std::string& buf, std::string_view label, std::string_view text, double fraction);
  void Status(std::string_view key, std::string_view fallback, std::string_view color,
              std::string_view text);
  std::string EmojiPrefix(std::string_view key) const;
  void Write(const std::string& buf);

  bool color_ = false;
  bool emoji_ = false;
  bool meters_ = false;  // live meter lines: only on a terminal, even when colour is forced
  bool bar_live_ = false;
  std::ostream* out_ = nullptr;
  std::ostream* err_ = nullptr;  // nullptr: out_
  bool err_color_ = false;
  std::unique_ptr<std::mutex> mu_;
};

// A UI on standard output. Colour and emoji are on only when ci is false, NO_COLOR is empty or
// unset and standard output is a terminal (Stdout); CLICOLOR_FORCE or FORCE_COLOR turns colour
// (not emoji) on whatever the output is.
UI New(bool ci, bool quiet);
// The same on a chosen output (tests, other streams).
UI New(bool ci, bool quiet, Output out);

}  // namespace rookhollow::ui
