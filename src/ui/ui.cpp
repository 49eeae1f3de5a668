/*
 * Prints the console output of a scan: banner, progress, findings, summary and advice, in colour
 * with emojis and a redrawn meter on a terminal and as plain ASCII marks elsewhere. The
 * constructor settles once which of these the output may use. After that, each printing method
 * locks the mutex, gathers its text in a local buffer through AddLine or AddMeter, and hands it to
 * Write in one piece, so output from several threads doesn't interleave. The shared bar_live_ flag
 * tells whether an unfinished meter sits on the current line and must be erased first. With Quiet
 * set the buffers stay empty and nothing is written.
 */
#include "ui/ui.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <ostream>
#include <vector>

#include "base/quote.h"
#include "base/strings.h"
#include "findings/reasons.h"

namespace rookhollow::ui {
namespace {

namespace strings = base::strings;

struct Pair {
  std::string_view key;
  std::string_view value;
};

constexpr std::array<Pair, 12> kEmojis = {{
    {"ok", "\u2705"},
    {"info", "\u2139\uFE0F"},
    {"warn", "\u26A0\uFE0F"},
    {"err", "\u274C"},
    {"critical", "\U0001F534"},
    {"high", "\U0001F7E0"},
    {"warning", "\U0001F7E1"},
    {"note", "\U0001F535"},
    {"scan", "\U0001F50D"},
    {"shield", "\U0001F6E1\uFE0F"},
    {"step", "\u25B6\uFE0F"},
    {"alerts", "\U0001F514"},
}};

// The sequences starting with "0;" drop earlier attributes before setting their colour, while
// BOLD, DIM and the "1;" ones add to whatever is active. That is harmless as long as coloured text
// ends with kReset, as C does.
constexpr std::array<Pair, 9> kColors = {{
    {"BOLD", "\x1b[1m"},
    {"DIM", "\x1b[2m"},
    {"RED", "\x1b[0;31m"},
    {"BOLD_RED", "\x1b[1;31m"},
    {"BOLD_GREEN", "\x1b[1;32m"},
    {"YELLOW", "\x1b[0;33m"},
    {"BOLD_YELLOW", "\x1b[1;33m"},
    {"CYAN", "\x1b[0;36m"},
    {"BOLD_CYAN", "\x1b[1;36m"},
}};

constexpr std::string_view kReset = "\x1b[0m";
// Returns the cursor to column one and clears to the end of the line, so the next text replaces a
// meter in place.
constexpr std::string_view kEraseLine = "\r\x1b[K";

// The colour and key here are names to look up in kColors and kEmojis, not the sequences
// themselves.
struct SeverityStyle {
  std::string_view label;
  std::string_view color;
  std::string_view key;
};

SeverityStyle StyleOf(findings::Severity s) {
  switch (s) {
    case findings::Severity::kCritical:
      return {"CRITICAL", "BOLD_RED", "critical"};
    case findings::Severity::kHigh:
      return {"HIGH", "RED", "high"};
    case findings::Severity::kWarning:
      return {"WARNING", "BOLD_YELLOW", "warning"};
    case findings::Severity::kInfo:
      return {"INFO", "CYAN", "note"};
  }
  // Reached for a value outside the four cases; the empty key is what SeverityPrefix tests to
  // print no emoji.
  return {};
}

// A linear search that reports a miss through `found` and returns an empty view. The returned view
// points at string literals, so it stays valid for the whole run.
std::string_view Lookup(const auto& table, std::string_view key, bool& found) {
  for (const Pair& p : table) {
    if (p.key == key) {
      found = true;
      return p.value;
    }
  }
  found = false;
  return {};
}

const std::string& EqRule() {
  static const std::string rule(70, '=');
  return rule;
}

const std::string& DashRule() {
  static const std::string rule(70, '-');
  return rule;
}

// A variable set to the empty string counts as unset.
bool EnvSet(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

// Untrusted text as printed on the console.
std::string Safe(std::string_view s) { return base::EscapeControls(s); }

// The texts a finding carries from the scanned tree or the host that hold a line break: its path,
// each element of the path and the texts of its meta fields, each also in the shell-quoted form
// remediation commands use. Longest first.
std::vector<std::string> BrokenNames(const findings::Finding& f) {
  std::vector<std::string> names;
  auto add = [&names](std::string_view s) {
    // Names without a line break are skipped, since they cannot split a console line.
    if (s.find('\n') == std::string_view::npos) return;
    names.emplace_back(s);
    names.push_back(base::ShellQuote(s));
  };
  add(f.Path);
  for (std::string_view part : strings::Split(f.Path, "/")) {
    // Splitting on both separators covers Windows and POSIX paths, so a text that quotes just one
    // folder or file name is matched too.
    for (std::string_view piece : strings::Split(part, "\\")) add(piece);
  }
  for (const std::string* s : {&f.Meta.Cmd, &f.Meta.IP, &f.Meta.SystemdUnit, &f.Meta.LaunchdPlist,
                               &f.Meta.Schtask, &f.Meta.CronLine, &f.Meta.Matched}) {
    add(*s);
  }
  for (const auto& s : f.Meta.Evidence) add(s);
  for (const auto& s : f.Meta.StripLines) add(s);
  // Order matters because replacing a short name changes the text a longer one has to match. With
  // names "p\nq\nr" and "q\nr", doing the short one first would leave "p\nq\nr" unfindable and the
  // break after "p" in place.
  std::sort(names.begin(), names.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return names;
}

// A finding's details or remediation text with the line breaks inside its names escaped, so that
// only the text's own line breaks start a new console line (a file name cannot print lines).
std::string KeepNamesOnOneLine(const findings::Finding& f, std::string_view text) {
  std::string out(text);
  // Without a line break there is nothing to escape, which spares building and sorting the names
  // for ordinary one-line texts.
  if (out.find('\n') == std::string::npos) return out;
  for (const std::string& name : BrokenNames(f)) {
    if (out.find(name) != std::string::npos) out = strings::ReplaceAll(out, name, Safe(name));
  }
  return out;
}

// The last `n` bytes of `s`, moved forward to the next character boundary.
std::string_view Tail(std::string_view s, size_t n) {
  if (s.size() <= n) return s;
  size_t start = s.size() - n;
  // UTF-8 continuation bytes have the form 10xxxxxx, and a character has at most three of them, so
  // three steps suffice. If the cut lands on the second byte of a three-byte character, two bytes
  // are skipped and the result is n - 2 bytes long.
  for (int i = 0;
       i < 3 && start < s.size() && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80; ++i) {
    ++start;
  }
  return s.substr(start);
}

int FilledCells(int width, double fraction) {
  if (width <= 0 || std::isnan(fraction)) return 0;
  double v = fraction * width + 0.5;
  if (v <= 0) return 0;
  if (v >= width) return width;
  return static_cast<int>(v);
}

std::string Repeat(std::string_view unit, int n) {
  std::string out;
  // This must precede the reserve: a negative count cast to size_t would ask for an enormous
  // buffer.
  if (n <= 0) return out;
  out.reserve(unit.size() * static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

// printf's "%-30s": `s` padded on the right with blanks to `width` bytes.
std::string PadRight(std::string s, size_t width) {
  if (s.size() < width) s.append(width - s.size(), ' ');
  return s;
}

std::string PrintfFloat(const char* format, double v) {
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, format, v);
  if (n < 0) return {};
  // snprintf returns the length the full text would have had, so the count is capped at the 63
  // characters the buffer can really hold. A negative return means a formatting error and gives an
  // empty string.
  return std::string(buf, std::min<size_t>(static_cast<size_t>(n), sizeof buf - 1));
}

// CI set, or a terminal that cannot take escape sequences: plain output.
bool PlainEnv() {
  const char* term = std::getenv("TERM");
  // An unset TERM does not make the output plain; only the exact value "dumb" does.
  return EnvSet("CI") || (term != nullptr && std::string_view(term) == "dumb");
}

bool IsTerminal(int fd) { return ::isatty(fd) == 1 && !PlainEnv(); }

// CLICOLOR_FORCE or FORCE_COLOR set to anything but "", "0" or "false": colour on any output
// (NO_COLOR and the ci flag still turn it off).
bool ForcedColor() {
  // Either variable is enough, so CLICOLOR_FORCE=0 does not cancel FORCE_COLOR=1.
  for (const char* name : {"CLICOLOR_FORCE", "FORCE_COLOR"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0' && std::string_view(v) != "0" && std::string_view(v) != "false") {
      return true;
    }
  }
  return false;
}

// Whether standard output is a terminal that may take colour, by the environment alone.
bool Terminal() { return !EnvSet("NO_COLOR") && IsTerminal(STDOUT_FILENO); }

}  // namespace

Output Stdout() {
  return Output{&std::cout, IsTerminal(STDOUT_FILENO), &std::cerr, IsTerminal(STDERR_FILENO)};
}

Output Stderr() { return Output{&std::cerr, IsTerminal(STDERR_FILENO)}; }

// Works without a UI object, so it follows the environment and standard output alone and knows
// nothing of the ci or quiet flags. Unknown keys give an empty string, without the trailing blank.
std::string Prefix(std::string_view key) {
  bool found = false;
  std::string_view e = Lookup(kEmojis, key, found);
  if (!found || !Terminal()) return {};
  return std::string(e) + " ";
}

// The empty part is the remainder, so both parts together always make up `width` cells. Width 10
// at 0.25 gives 2.5 + 0.5 = 3 filled and 7 empty; a width of zero or less gives two empty strings.
Cells BarCells(int width, double fraction) {
  int filled = FilledCells(width, fraction);
  int empty = width > 0 ? width - filled : 0;
  return Cells{Repeat("\u2588", filled), Repeat("\u2591", empty)};
}

// The ASCII form used without colour: width 10 at 0.25 gives "[###-------]", two bytes wider than
// `width` because of the brackets.
std::string PlainBar(int width, double fraction) {
  int filled = FilledCells(width, fraction);
  int empty = width > 0 ? width - filled : 0;
  return "[" + std::string(static_cast<size_t>(filled), '#') +
         std::string(static_cast<size_t>(empty), '-') + "]";
}

UI New(bool ci, bool quiet) { return UI(ci, quiet, Stdout()); }

UI New(bool ci, bool quiet, Output out) { return UI(ci, quiet, out); }

// A null stream falls back to std::cout, while a null error stream is kept and handled in Err. The
// mutex lives on the heap because std::mutex cannot be moved and UI can.
UI::UI(bool ci, bool quiet, Output out)
    : CI(ci),
      Quiet(quiet),
      out_(out.stream != nullptr ? out.stream : &std::cout),
      err_(out.err),
      mu_(std::make_unique<std::mutex>()) {
  bool on = !ci && !EnvSet("NO_COLOR") && out.terminal;
  // Forcing affects colour alone. Output piped to a file with FORCE_COLOR=1 gets colour sequences
  // but no emojis and no redrawn meters, which need a real terminal. The ci flag and NO_COLOR beat
  // both.
  const bool forced = !ci && !EnvSet("NO_COLOR") && ForcedColor();
  color_ = on || forced;
  emoji_ = on;
  meters_ = on;
  err_color_ = (on && out.err_terminal) || forced;
}

// Moving takes the mutex along and leaves the source with a null mu_, so a moved-from UI must not
// print or be asked for Live until it is assigned again. Moving is not locked, so no other thread
// may be using either object.
UI::UI(UI&&) noexcept = default;
UI& UI::operator=(UI&&) noexcept = default;
UI::~UI() = default;

bool UI::Live() const {
  std::lock_guard lock(*mu_);
  return bar_live_;
}

// Does not escape its text: callers pass outside text through Safe first, as escaping afterwards
// would break the sequences added here. An unknown or empty colour name adds no opening sequence
// but still the reset. Since the reset ends all attributes, coloured pieces are joined side by
// side rather than nested.
std::string UI::C(std::string_view color, std::string_view text) const {
  if (!color_) return std::string(text);
  bool found = false;
  std::string_view seq = Lookup(kColors, color, found);
  std::string out;
  out.reserve(seq.size() + text.size() + kReset.size());
  out += seq;
  out += text;
  out += kReset;
  return out;
}

std::string UI::Mark(std::string_view key, std::string_view fallback) const {
  bool found = false;
  std::string_view e = Lookup(kEmojis, key, found);
  if (emoji_ && found) return std::string(e);
  return std::string(fallback);
}

std::string UI::EmojiPrefix(std::string_view key) const {
  bool found = false;
  std::string_view e = Lookup(kEmojis, key, found);
  if (emoji_ && found) return std::string(e) + " ";
  return {};
}

std::string UI::SeverityPrefix(findings::Severity s) const {
  SeverityStyle st = StyleOf(s);
  if (st.key.empty()) return {};
  return EmojiPrefix(st.key);
}

// The caller must hold mu_. One write and one flush per batch keep a block together and show a
// meter at once, although it has no line end.
void UI::Write(const std::string& buf) {
  if (buf.empty()) return;
  out_->write(buf.data(), static_cast<std::streamsize>(buf.size()));
  out_->flush();
  // Write errors are ignored; a later call tries again.
  out_->clear();
}

// The caller must hold mu_ and pass the buffer on to Write, because bar_live_ is cleared as soon
// as the erase sequence is queued. Erasing first keeps the line from being appended to an
// unfinished meter.
void UI::AddLine(std::string& buf, std::string_view text) {
  if (Quiet) return;
  if (bar_live_) {
    buf += kEraseLine;
    bar_live_ = false;
  }
  buf += text;
  buf += '\n';
}

// Takes the lock itself, and std::mutex is not recursive, so methods that already hold mu_ must
// use AddLine instead.
void UI::Line(std::string text) {
  std::lock_guard lock(*mu_);
  std::string buf;
  AddLine(buf, text);
  Write(buf);
}

std::string UI::Bar(std::string_view color, double fraction) const {
  constexpr int kWidth = 24;
  if (!color_) return PlainBar(kWidth, fraction);
  Cells cells = BarCells(kWidth, fraction);
  std::string out = C(color, cells.filled);
  // A full bar has no empty cells, and skipping them avoids a pair of sequences around nothing.
  if (!cells.empty.empty()) out += C("DIM", cells.empty);
  return out;
}

// Queues a redraw of the meter over the current line; the caller must hold mu_. Nothing is queued
// where the line can't be redrawn.
void UI::AddMeter(std::string& buf, std::string_view label, std::string_view text,
                  double fraction) {
  if (Quiet || !meters_) return;
  std::string shown;
  // Limits the text to 50 bytes and keeps its end: a 60-byte text becomes "..." plus its last 47
  // bytes, or slightly fewer if the cut falls inside a character. The cut is made before Safe so
  // that it can't split an escape.
  if (text.size() > 50) {
    shown = "...";
    shown += Tail(text, 47);
  } else {
    shown = std::string(text);
  }
  buf += kEraseLine;
  buf += "  ";
  buf += Bar("BOLD_CYAN", fraction);
  buf += "  ";
  buf += C("BOLD", Safe(label));
  buf += "  ";
  // The minimum width of three keeps the text after it in place as the number grows from " 5%"
  // with its padding to "100%".
  buf += C("DIM", PrintfFloat("%3.0f%%", 100 * fraction));
  buf += "  ";
  buf += C("DIM", Safe(shown));
  bar_live_ = true;
  // A finished meter gets its line end and stays on screen; clearing the flag keeps the next line
  // from erasing it.
  if (fraction >= 1) {
    buf += '\n';
    bar_live_ = false;
  }
}

void UI::Meter(std::string_view label, std::string_view text, double fraction) {
  std::lock_guard lock(*mu_);
  std::string buf;
  AddMeter(buf, label, text, fraction);
  Write(buf);
}

void UI::Step(int64_t index, int64_t total, std::string_view text) {
  std::lock_guard lock(*mu_);
  // Rejecting a total of zero or less also protects the division below.
  if (Quiet || total <= 0) return;
  std::string buf;
  // Three behaviours: a redrawn meter on a terminal, one line per step without meters, and just
  // the last step under CI to keep logs short. Step 3 of 4 on a terminal is labelled "3/4" with a
  // fraction of 0.75, which is 75% and 18 of 24 cells.
  if (meters_) {
    AddMeter(buf, fmt::format("{}/{}", index, total), text,
             static_cast<double>(index) / static_cast<double>(total));
  } else if (!CI || index == total) {
    AddLine(buf, fmt::format("  {} [{}/{}] {}", Mark("step", ">"), index, total, Safe(text)));
  }
  Write(buf);
}

void UI::Banner(std::string_view version, std::string_view ioc_version) {
  std::lock_guard lock(*mu_);
  std::string buf;
  AddLine(buf, "\n" + C("BOLD_CYAN", EqRule()));
  AddLine(buf, C("BOLD_CYAN", "  " + EmojiPrefix("shield") + "Rookhollow v" + Safe(version) +
                                  " - PolinRider / Contagious Interview protection"));
  AddLine(buf, C("BOLD_CYAN", "  Cross-platform | Indicators " + Safe(ioc_version)));
  AddLine(buf, C("BOLD_CYAN", EqRule()) + "\n");
  Write(buf);
}

void UI::Section(std::string_view title) {
  std::lock_guard lock(*mu_);
  std::string buf;
  AddLine(buf, fmt::format("\n{}\n{}\n{}", C("BOLD", DashRule()), C("BOLD", "  " + Safe(title)),
                           C("BOLD", DashRule())));
  Write(buf);
}

void UI::Finding(const findings::Finding& f) {
  std::lock_guard lock(*mu_);
  std::string buf;
  SeverityStyle st = StyleOf(f.Severity);
  AddLine(buf, fmt::format("  {}[{}] {}", SeverityPrefix(f.Severity), C(st.color, st.label),
                           C("BOLD", Safe(f.Title))));
  if (!f.Path.empty()) AddLine(buf, "      Path: " + Safe(f.Path));
  // Names are escaped before the text is split, so a break inside a file name never starts a line.
  // Safe is applied to each piece after the split, since escaping the whole text first would also
  // remove the breaks that are meant.
  const std::string details = KeepNamesOnOneLine(f, f.Details);
  for (std::string_view piece : strings::Split(strings::TrimSpace(details), "\n")) {
    if (strings::TrimSpace(piece).empty()) continue;
    AddLine(buf, "      " + C("DIM", Safe(piece)));
  }
  // Relies on kInfo ordering below the other severities in the enum.
  if (f.Severity > findings::Severity::kInfo) {
    AddLine(buf, "      " + C("CYAN", "Why: " + Safe(findings::Why(f))));
  }
  if (!f.Action.empty()) {
    // Green only for what was done; an action that did not happen is no success.
    AddLine(buf, "      " + C(findings::Handled(f) ? "BOLD_GREEN" : "BOLD_YELLOW",
                              "Action: " + Safe(f.Action)));
    AddLine(buf, "      " + C("CYAN", Safe(findings::WhyAction(f))));
  }
  Write(buf);
}

void UI::Progress(std::string_view text) {
  if (CI) return;
  Line("  > " + C("DIM", Safe(text)));
}

// Escapes `text` but not `fallback`, which the callers here give as a fixed ASCII mark. It must be
// called without the lock, because Line takes it.
void UI::Status(std::string_view key, std::string_view fallback, std::string_view color,
                std::string_view text) {
  Line(fmt::format("  {} {}", Mark(key, fallback), C(color, Safe(text))));
}

void UI::OK(std::string_view text) { Status("ok", "+", "BOLD_GREEN", text); }
void UI::Info(std::string_view text) { Status("info", "i", "CYAN", text); }
void UI::Warn(std::string_view text) { Status("warn", "!", "YELLOW", text); }
void UI::Alarm(std::string_view text) { Status("err", "x", "BOLD_RED", text); }

void UI::Err(std::string_view text) {
  // Without a separate error stream the message takes the ordinary path. This has to return before
  // the lock is taken, as Line locks the same mutex.
  if (err_ == nullptr || err_ == out_) return Status("err", "x", "BOLD_RED", text);
  std::lock_guard lock(*mu_);
  if (Quiet) return;
  // The meter was drawn on out_, so it is erased there, not on err_. Otherwise, with both streams
  // on one terminal, the message would land at the end of the meter.
  if (bar_live_) {
    Write(std::string(kEraseLine));
    bar_live_ = false;
  }
  std::string line;
  if (err_color_) {
    bool found = false;
    // Looks up the tables directly because C and Mark follow the settings of out_, while err_ may
    // be a terminal when out_ isn't coloured, or the reverse.
    line = fmt::format("  {} {}{}{}\n", Lookup(kEmojis, "err", found),
                       Lookup(kColors, "BOLD_RED", found), Safe(text), kReset);
  } else {
    line = fmt::format("  x {}\n", Safe(text));
  }
  // Pushes out earlier normal output first, so the two streams appear in the order they were
  // written.
  out_->flush();
  err_->write(line.data(), static_cast<std::streamsize>(line.size()));
  err_->flush();
  err_->clear();
}

// The first matching test wins, so the order ranks the verdicts. With 2 critical findings, both
// handled, one unread file gives INCOMPLETE and none gives INFECTIONS HANDLED; were just one
// handled, INFECTIONS DETECTED would win whatever was unread. CLEAN requires that no warning is
// left either, but ignores info findings.
ScanVerdict ScanStatus(const findings::Stats& s, const Outcome& o) {
  using Sev = findings::Severity;
  // Handled is indexed by the enum's numeric value, so its size and order must follow
  // findings::Severity.
  const auto left = [&](Sev sev, int64_t n) { return n - o.Handled[static_cast<size_t>(sev)]; };
  if (o.NothingScanned) return {"NOTHING SCANNED", "BOLD_RED"};
  if (left(Sev::kCritical, s.Critical) + left(Sev::kHigh, s.High) > 0) {
    return {"INFECTIONS DETECTED", "BOLD_RED"};
  }
  if (o.Unread > 0) return {"INCOMPLETE", "BOLD_YELLOW"};
  if (s.Critical + s.High > 0) return {"INFECTIONS HANDLED", "BOLD_YELLOW"};
  if (left(Sev::kWarning, s.Warning) > 0) return {"REVIEW WARNINGS", "BOLD_YELLOW"};
  return {"CLEAN", "BOLD_GREEN"};
}

void UI::Summary(const findings::Stats& s, const Outcome& o) {
  std::lock_guard lock(*mu_);
  std::string buf;
  AddLine(buf,
          fmt::format("\n{}\n{}\n{}", C("BOLD", EqRule()),
                      C("BOLD", "  " + EmojiPrefix("scan") + "SCAN SUMMARY"), C("BOLD", EqRule())));
  auto row = [&](std::string_view label, const std::string& value, std::string_view color) {
    std::string key = C("BOLD_CYAN", std::string(label) + ":");
    // The width counts bytes, including the 11 bytes of colour sequences when colour is on. Every
    // label carries the same overhead, so the values still line up, at 19 columns of label with
    // colour and 30 without.
    AddLine(buf, fmt::format("  {} {}", PadRight(std::move(key), 30), C(color, value)));
  };
  auto count = [](int64_t n, std::string_view hot, std::string_view cold) {
    return n > 0 ? hot : cold;
  };
  // The findings of a severity that are left, and the count as shown: "10 (8 handled, 2 left)"
  // once the response handled some of them.
  auto left = [&](findings::Severity sev, int64_t n) {
    return n - o.Handled[static_cast<size_t>(sev)];
  };
  auto shown = [&](findings::Severity sev, int64_t n) {
    const int64_t handled = o.Handled[static_cast<size_t>(sev)];
    if (handled <= 0) return fmt::format("{}", n);
    return fmt::format("{} ({} handled, {} left)", n, handled, n - handled);
  };
  using Sev = findings::Severity;
  // Colours follow what is left, not what was found: 3 critical findings, all handled, are shown
  // dimmed.
  const int64_t critical = left(Sev::kCritical, s.Critical), high = left(Sev::kHigh, s.High);
  const int64_t warning = left(Sev::kWarning, s.Warning);
  row("Platform", Safe(s.PlatformName), "");
  row("Duration", PrintfFloat("%.1fs", s.ScanDuration), "");
  row("Repos scanned", fmt::format("{}", s.ReposScanned), "");
  row("Repos infected", fmt::format("{}", s.ReposInfected),
      count(s.ReposInfected, "BOLD_RED", "BOLD_GREEN"));
  row("Files checked", fmt::format("{}", s.FilesChecked), "");
  if (o.Unread > 0)
    row("Not read", fmt::format("{} folder(s) or file(s)", o.Unread), "BOLD_YELLOW");
  AddLine(buf, "");
  row("CRITICAL", shown(Sev::kCritical, s.Critical), count(critical, "BOLD_RED", "DIM"));
  row("HIGH", shown(Sev::kHigh, s.High), count(high, "RED", "DIM"));
  row("WARNING", shown(Sev::kWarning, s.Warning), count(warning, "BOLD_YELLOW", "DIM"));
  row("INFO", shown(Sev::kInfo, s.Info), "DIM");
  AddLine(buf, "");
  const ScanVerdict v = ScanStatus(s, o);
  row("Status", std::string(v.Status), v.Color);
  AddLine(buf, C("BOLD", EqRule()));
  Write(buf);
}

void UI::Remediation(const findings::Findings& list, const findings::Findings& handled) {
  bool any = false;
  // Both lists count, so a run that handled everything still prints its record and the closing
  // advice. With nothing above info the method prints nothing at all.
  for (const auto& l : {&list, &handled}) {
    for (const auto& f : *l) {
      if (f && f->Severity > findings::Severity::kInfo) any = true;
    }
  }
  if (!any) return;

  std::lock_guard lock(*mu_);
  std::string buf;
  AddLine(buf, fmt::format("\n{}\n  {}", C("BOLD", "  REMEDIATION (by priority)"),
                           std::string(66, '-')));
  struct Group {
    findings::Severity severity;
    std::string_view heading;
  };
  constexpr std::array<Group, 3> kGroups = {{
      {findings::Severity::kCritical, "CRITICAL - act now"},
      {findings::Severity::kHigh, "HIGH - rotate credentials & audit"},
      {findings::Severity::kWarning, "WARNING - review"},
  }};
  for (const Group& g : kGroups) {
    // Each distinct text with the first finding that gave it.
    std::vector<std::pair<std::string_view, const findings::Finding*>> texts;
    // Findings of one severity often share a remediation text, which is printed once. The views
    // and pointers refer into `list`, so it must not change while this runs. The finding kept with
    // a text supplies the names whose line breaks are escaped.
    for (const auto& f : list) {
      if (!f || f->Severity != g.severity || f->Remediation.empty()) continue;
      bool seen = false;
      for (const auto& t : texts) seen = seen || t.first == f->Remediation;
      if (!seen) texts.emplace_back(f->Remediation, f.get());
    }
    if (texts.empty()) continue;
    AddLine(buf, fmt::format("\n  {}{}", SeverityPrefix(g.severity), g.heading));
    for (const auto& [t, f] : texts) {
      const std::string text = KeepNamesOnOneLine(*f, t);
      for (std::string_view piece : strings::Split(strings::TrimSpace(text), "\n")) {
        AddLine(buf, "    " + Safe(piece));
      }
    }
  }
  // What this run already did: nothing left to do about these but to check the history.
  bool heading = false;
  for (const auto& f : handled) {
    if (!f || f->Severity <= findings::Severity::kInfo) continue;
    // The heading waits for the first entry that qualifies, so a list of nulls or info findings
    // leaves no empty section.
    if (!heading) {
      AddLine(buf, fmt::format("\n  {}{}", EmojiPrefix("ok"),
                               "HANDLED - done by this run (undo: rookhollow history --restore "
                               "<path>)"));
      heading = true;
    }
    // A finding without a path is identified by its title instead.
    const std::string what = f->Path.empty() ? f->Title : f->Path;
    AddLine(buf, fmt::format(
                     "    [{}] {}: {}", StyleOf(f->Severity).label, Safe(what),
                     f->Action.empty() ? std::string("removed with its file") : Safe(f->Action)));
  }
  AddLine(buf, "");
  AddLine(buf, "  After ANY critical/high finding, regardless of what else you do:");
  AddLine(buf,
          "    1. Rotate: GitHub PATs, SSH keys, npm tokens, cloud/deploy tokens "
          "(Vercel/Netlify/AWS).");
  AddLine(buf, "    2. Revoke OAuth apps & GitHub App installs you don't recognise.");
  AddLine(buf, "    3. Enable hardware-backed 2FA on GitHub and npm.");
  AddLine(buf, "    4. Run: rookhollow harden   (turns off VS Code automatic tasks).");
  AddLine(buf, "    5. Report: https://github.com/ossf/malicious-packages");
  AddLine(buf, "");
  Write(buf);
}

}  // namespace rookhollow::ui
