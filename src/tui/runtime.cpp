/*
 * Provides the terminal layer: styled text measured in screen columns, a text input, a pipe that
 * wakes a poll, and an ncurses terminal. On the way in, Wait turns signals, window changes and key
 * codes into messages, naming keys through Key so that TextInput and the screens can compare plain
 * strings. On the way out, Draw cleans and cuts styled lines before curses sees them. Text is
 * decoded one character at a time throughout, because bytes, characters and columns can differ in
 * number. The terminal must be started before Wait or Draw has any effect.
 */
#include "tui/runtime.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>

// Has to precede the curses header, which declares the wide-character calls such as wget_wch only
// when this is set.
#define NCURSES_WIDECHAR 1
#include <ncursesw/curses.h>

#include "base/signals.h"
#include "base/strings.h"

namespace rookhollow::tui {
namespace {

namespace strs = base::strings;

// One character with its style and width.
struct Cell {
  std::string ch;
  Style st;
  int w = 0;
};

// Columns taken on the screen: control characters count 0, as do combining marks, and East Asian
// wide characters count 2. A negative answer is treated as 0 so that sums cannot shrink.
int rune_width(char32_t r) {
  if (r < 0x20 || (r >= 0x7f && r < 0xa0)) return 0;
  int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(r));
  return w < 0 ? 0 : w;
}

std::vector<Cell> cells(const Line& line) {
  std::vector<Cell> out;
  for (const auto& sp : line) {
    std::string_view s = sp.text;
    while (!s.empty()) {
      auto r = strs::DecodeRune(s);
      // At least one byte is consumed each time, so the loop ends whatever size the decoder
      // reports.
      size_t n = static_cast<size_t>(std::max(r.size, 1));
      out.push_back({std::string(s.substr(0, n)), sp.style, rune_width(r.r)});
      s.remove_prefix(n);
    }
  }
  return out;
}

// Takes the half-open range from..to and merges neighbours of equal style, so a run of one style
// becomes a single span again.
Line join_cells(const std::vector<Cell>& cs, size_t from, size_t to) {
  Line out;
  for (size_t i = from; i < to; ++i) {
    if (!out.empty() && out.back().style == cs[i].st) {
      out.back().text += cs[i].ch;
    } else {
      out.push_back({cs[i].ch, cs[i].st});
    }
  }
  return out;
}

std::string to_utf8(const std::u32string& s) {
  std::string out;
  for (char32_t r : s) strs::AppendRune(out, r);
  return out;
}

std::u32string to_u32(std::string_view s) {
  std::u32string out;
  while (!s.empty()) {
    auto r = strs::DecodeRune(s);
    out.push_back(r.r);
    s.remove_prefix(static_cast<size_t>(std::max(r.size, 1)));
  }
  return out;
}

const char* const kSpecialKeys[] = {"up",     "down",      "left",   "right",    "pgup",
                                    "pgdown", "home",      "end",    "enter",    "esc",
                                    "tab",    "backspace", "delete", "shift+tab"};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Styled text

Line operator+(Line a, const Line& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Line& operator+=(Line& a, const Line& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Line T(std::string text) { return Line{Span{std::move(text), Style{}}}; }
Line S(const Style& style, std::string text) { return Line{Span{std::move(text), style}}; }

std::string Plain(const Line& line) {
  std::string out;
  for (const auto& sp : line) out += sp.text;
  return out;
}

std::string Plain(const std::vector<Line>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += Plain(lines[i]);
  }
  return out;
}

// Turns tabs and line ends into one blank each and drops the other control characters, so an
// escape sequence inside a text loses its ESC and shows as plain characters. U+FFFD decoded from a
// single byte means a malformed byte, since the real character takes three; it is written out as
// valid UTF-8.
std::string Clean(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    auto r = strs::DecodeRune(s);
    size_t n = static_cast<size_t>(std::max(r.size, 1));
    if (r.r == '\t' || r.r == '\n' || r.r == '\r') {
      out += ' ';
    } else if (r.r < 0x20 || r.r == 0x7f || (r.r >= 0x80 && r.r < 0xa0)) {
      // dropped
    } else if (r.r == 0xFFFD && n == 1) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(0, n));
    }
    s.remove_prefix(n);
  }
  return out;
}

Line Clean(const Line& line) {
  Line out;
  out.reserve(line.size());
  for (const auto& sp : line) out.push_back({Clean(sp.text), sp.style});
  return out;
}

int Width(std::string_view s) {
  int w = 0;
  while (!s.empty()) {
    auto r = strs::DecodeRune(s);
    w += rune_width(r.r);
    s.remove_prefix(static_cast<size_t>(std::max(r.size, 1)));
  }
  return w;
}

int Width(const Line& line) {
  int w = 0;
  for (const auto& sp : line) w += Width(sp.text);
  return w;
}

// Counts columns, not bytes, and does not shorten: two double-width characters measure 4 and get
// one blank for width 5, while a longer text comes back unchanged.
std::string Pad(std::string_view s, int width) {
  std::string out(s);
  int w = Width(s);
  if (w < width) out.append(static_cast<size_t>(width - w), ' ');
  return out;
}

// Stops before the first character that would pass the width, so a double-width one is not split:
// two of them cut to 3 leave one, 2 columns wide. Zero-width marks after the last character that
// fits are kept with it.
Line Cut(const Line& line, int width) {
  auto cs = cells(line);
  int w = 0;
  size_t i = 0;
  for (; i < cs.size(); ++i) {
    if (w + cs[i].w > width) break;
    w += cs[i].w;
  }
  if (i == cs.size()) return line;
  return join_cells(cs, 0, i);
}

// Breaks at blanks and holds them back until the next word is known to fit. For "ab cde fg" and
// width 6, "ab cde" fills the line exactly; "fg" would need 6 + 1 + 2 = 9, so it starts a new line
// and the blank is dropped. Blanks at the start of the text or after a line end are kept as
// indentation. An empty input still gives one empty line.
std::vector<Line> Wrap(const Line& line, int width) {
  if (width < 1) width = 1;
  auto cs = cells(line);
  std::vector<Line> out;
  std::vector<Cell> cur;
  int curw = 0;
  std::vector<Cell> pending;  // blanks before the next word
  int pendw = 0;
  auto flush = [&] {
    out.push_back(join_cells(cur, 0, cur.size()));
    cur.clear();
    curw = 0;
  };
  size_t i = 0;
  while (i < cs.size()) {
    if (cs[i].ch == "\n") {
      flush();
      pending.clear();
      pendw = 0;
      ++i;
      continue;
    }
    if (cs[i].ch == " ") {
      while (i < cs.size() && cs[i].ch == " ") {
        pending.push_back(cs[i]);
        pendw += cs[i].w;
        ++i;
      }
      continue;
    }
    size_t j = i;
    int ww = 0;
    while (j < cs.size() && cs[j].ch != " " && cs[j].ch != "\n") ww += cs[j++].w;
    if (!cur.empty() && curw + pendw + ww > width) {
      flush();
    } else {
      for (auto& p : pending) cur.push_back(p);
      curw += pendw;
    }
    pending.clear();
    pendw = 0;
    for (; i < j; ++i) {
      // Splits a word wider than a whole line: "abcdef" at width 3 gives "abc" and "def".
      if (!cur.empty() && curw + cs[i].w > width) flush();
      cur.push_back(cs[i]);
      curw += cs[i].w;
    }
  }
  if (!cur.empty() || out.empty()) flush();
  return out;
}

// ---------------------------------------------------------------------------------------------
// Keys

KeyMsg Key(std::string_view name) {
  if (name == "ctrl+c") return CtrlC();
  for (const char* k : kSpecialKeys) {
    if (name == k) return KeyMsg{KeyType::Special, std::string(name), ""};
  }
  if (name.starts_with("ctrl+")) return KeyMsg{KeyType::Special, std::string(name), ""};
  // Any other name counts as typed text and carries itself as Text, which is what TextInput
  // inserts.
  return KeyMsg{KeyType::Runes, std::string(name), std::string(name)};
}

KeyMsg CtrlC() { return KeyMsg{KeyType::CtrlC, "ctrl+c", ""}; }

// ---------------------------------------------------------------------------------------------
// Widgets

Spinner::Spinner() {
  static std::atomic<int> next{1};
  id_ = next++;
}

std::string TextInput::Value() const { return to_utf8(value_); }

void TextInput::SetValue(std::string_view v) {
  value_ = to_u32(v);
  pos_ = value_.size();
}

// pos_ counts characters, not bytes, and stays between 0 and the length of value_; each branch
// tests the edge before it moves or erases. Without focus, keys are ignored.
void TextInput::Update(const KeyMsg& k) {
  if (!focused_) return;
  if (k.Type == KeyType::Runes) {
    std::u32string add = to_u32(k.Text);
    add.erase(
        std::remove_if(add.begin(), add.end(), [](char32_t r) { return r < 0x20 || r == 0x7f; }),
        add.end());
    value_.insert(pos_, add);
    pos_ += add.size();
    return;
  }
  const std::string& key = k.Key;
  if (key == "backspace" || key == "ctrl+h") {
    if (pos_ > 0) value_.erase(--pos_, 1);
  } else if (key == "delete" || key == "ctrl+d") {
    if (pos_ < value_.size()) value_.erase(pos_, 1);
  } else if (key == "left" || key == "ctrl+b") {
    if (pos_ > 0) --pos_;
  } else if (key == "right" || key == "ctrl+f") {
    if (pos_ < value_.size()) ++pos_;
  } else if (key == "home" || key == "ctrl+a") {
    pos_ = 0;
  } else if (key == "end" || key == "ctrl+e") {
    pos_ = value_.size();
  } else if (key == "ctrl+u") {
    // Erases what lies before the cursor, and ctrl+k what lies after it: with "abcd" and the
    // cursor at 2, this leaves "cd" and ctrl+k would leave "ab".
    value_.erase(0, pos_);
    pos_ = 0;
  } else if (key == "ctrl+k") {
    value_.erase(pos_);
  }
}

Line TextInput::View() const {
  Style faint{.faint = true};
  Style cursor{.reverse = true};
  Line out = T(Prompt);
  if (value_.empty() && !Placeholder.empty()) {
    std::u32string ph = to_u32(Placeholder);
    if (focused_) {
      out += S(cursor, to_utf8(ph.substr(0, 1)));
      out += S(faint, to_utf8(ph.substr(1)));
    } else {
      out += S(faint, Placeholder);
    }
    return out;
  }
  std::u32string shown = value_;
  if (Hidden) {
    // Replaces each character by the echo, so only the length shows: four characters with "*" give
    // "****". One echo per character also keeps pos_ valid for the cursor below.
    std::u32string echo = to_u32(EchoChar);
    shown.clear();
    for (size_t i = 0; i < value_.size(); ++i) shown += echo;
    // The cursor position counts characters of the value; the echo may be wider.
    if (echo.size() != 1) return out + T(to_utf8(shown));
  }
  if (!focused_) return out + T(to_utf8(shown));
  out += T(to_utf8(shown.substr(0, pos_)));
  if (pos_ < shown.size()) {
    out += S(cursor, to_utf8(shown.substr(pos_, 1)));
    out += T(to_utf8(shown.substr(pos_ + 1)));
  } else {
    out += S(cursor, " ");
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Waker

Waker::Waker() {
  // Both ends are non-blocking: Drain reads until the pipe is empty and would hang otherwise, and
  // Wake must not stall its caller. If the pipe cannot be made, -1 turns both calls into no-ops.
  if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) fds_[0] = fds_[1] = -1;
}

Waker::~Waker() {
  for (int fd : fds_) {
    if (fd >= 0) ::close(fd);
  }
}

void Waker::Wake() {
  if (fds_[1] < 0) return;
  char c = 1;
  // The result can be ignored: a full pipe refuses the byte, but it is readable already and wakes
  // the poll anyway.
  [[maybe_unused]] auto n = ::write(fds_[1], &c, 1);
}

void Waker::Drain() {
  if (fds_[0] < 0) return;
  char buf[64];
  while (::read(fds_[0], buf, sizeof buf) > 0) {
  }
}

// ---------------------------------------------------------------------------------------------
// The ncurses terminal

namespace {

// Terminating signals are blocked and read by the loop from a signal descriptor; a crash
// restores the terminal settings and leaves the alternate screen before the default action runs.
struct termios g_saved_termios;
// Set only after g_saved_termios has been filled, so restore_raw does not apply settings that were
// never read. Both are globals because the crash hook is a plain function without an object.
std::atomic<bool> g_have_termios{false};

// Runs during a crash, so it uses just tcsetattr and write, which POSIX allows in signal handlers,
// and no curses or stdio. The minus 1 leaves out the closing zero byte of the string.
void restore_raw() noexcept {
  if (g_have_termios.load()) ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_termios);
  static const char kReset[] = "\x1b[0m\x1b[?25h\x1b[?1049l";
  [[maybe_unused]] auto n = ::write(STDOUT_FILENO, kReset, sizeof kReset - 1);
}

// Connects the Terminal interface to one curses screen. Start and Stop may be repeated, since
// started_ makes a second call do nothing, and the destructor stops a terminal that is still
// running.
class CursesTerminal : public Terminal {
 public:
  ~CursesTerminal() override { Stop(); }

  base::Status Start() override {
    if (started_) return {};
    if (!::isatty(STDIN_FILENO) || !::isatty(STDOUT_FILENO)) {
      return base::Fail("the screens need an interactive terminal");
    }
    // Wide characters need a UTF-8 character type; the rest of the locale stays "C".
    const char* ct = std::setlocale(LC_CTYPE, "");
    std::string cts = ct ? ct : "";
    if (cts.find("UTF-8") == std::string::npos && cts.find("utf8") == std::string::npos &&
        cts.find("UTF8") == std::string::npos && cts.find("utf-8") == std::string::npos) {
      std::setlocale(LC_CTYPE, "C.UTF-8");
    }
    // Read before newterm, because curses changes these settings.
    if (::tcgetattr(STDIN_FILENO, &g_saved_termios) == 0) g_have_termios.store(true);
    install_signals();
    screen_ = ::newterm(nullptr, stdout, stdin);
    if (!screen_) {
      remove_signals();
      const char* term = std::getenv("TERM");
      return base::Failf("cannot open the terminal (TERM={})", term ? term : "");
    }
    ::set_term(screen_);
    // Raw mode delivers Ctrl+C as character 3 instead of raising SIGINT, and nodelay lets
    // read_keys return when no input is left. The 25 is the time in milliseconds curses waits to
    // tell a lone Escape from the start of a key sequence.
    started_ = true;
    ::raw();
    ::noecho();
    ::nonl();
    ::keypad(stdscr, TRUE);
    ::nodelay(stdscr, TRUE);
    ::set_escdelay(25);
    ::curs_set(0);
    if (::has_colors()) {
      ::start_color();
      ::use_default_colors();
      colors_ = true;
    }
    first_ = true;
    return {};
  }

  void Stop() override {
    if (!started_) return;
    started_ = false;
    ::endwin();
    ::delscreen(screen_);
    screen_ = nullptr;
    // Must come before remove_signals, which clears the flag tested here.
    if (g_have_termios.load()) ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_termios);
    remove_signals();
    std::fflush(stdout);
  }

  Input Wait(int wake_fd, std::chrono::milliseconds timeout) override {
    Input in;
    if (!started_) return in;
    // The first call reports the window size without waiting, so the screens know their size
    // before any key arrives.
    if (first_) {
      first_ = false;
      in.Events.push_back(WindowSizeMsg{COLS, LINES});
      return in;
    }
    const int sig_fd = signals_ ? signals_->Fd() : -1;
    pollfd fds[3] = {{STDIN_FILENO, POLLIN, 0}, {wake_fd, POLLIN, 0}, {sig_fd, POLLIN, 0}};
    ::poll(fds, 3, static_cast<int>(timeout.count()));
    if (signals_) {
      // Empties the pending signals. SIGINT becomes a Ctrl+C key, so both ways of stopping meet in
      // the same handler; of the others, the first is kept and later ones do not replace it.
      while (int sig = signals_->Next()) {
        if (sig == SIGINT) {
          in.Events.push_back(CtrlC());
        } else if (in.Signal == 0) {
          in.Signal = sig;
        }
      }
    }
    // Keys are read whatever poll returned, since curses may hold a KEY_RESIZE after a window
    // change that stdin does not show as input.
    read_keys(in);
    return in;
  }

  void Draw(const std::vector<Line>& lines) override {
    if (!started_) return;
    ::erase();
    int rows = LINES, cols = COLS;
    for (int y = 0; y < rows && y < static_cast<int>(lines.size()); ++y) {
      // Cleans before cutting, because a tab measures 0 columns but becomes a blank that takes 1.
      Line l = Cut(Clean(lines[static_cast<size_t>(y)]), cols);
      // Writing the very last cell of the screen would scroll it.
      if (y == rows - 1) l = Cut(l, cols - 1);
      ::move(y, 0);
      for (const auto& sp : l) {
        ::attrset(attr(sp.style));
        ::addstr(sp.text.c_str());
      }
    }
    ::attrset(A_NORMAL);
    ::refresh();
  }

 private:
  attr_t attr(const Style& s) {
    attr_t a = A_NORMAL;
    if (s.bold) a |= A_BOLD;
    if (s.faint) a |= A_DIM;
    if (s.underline) a |= A_UNDERLINE;
    if (s.reverse) a |= A_REVERSE;
    if (colors_ && (s.fg >= 0 || s.bg >= 0)) {
      auto key = std::make_pair(s.fg, s.bg);
      auto it = pairs_.find(key);
      if (it == pairs_.end()) {
        // Pair 0 is the terminal's default, so numbers begin at 1: with two pairs stored, the next
        // is 3. Pairs are kept for reuse, and once COLOR_PAIRS is reached a new combination is
        // drawn without colour.
        short n = static_cast<short>(pairs_.size() + 1);
        if (n < COLOR_PAIRS) {
          ::init_pair(n, static_cast<short>(s.fg), static_cast<short>(s.bg));
          it = pairs_.emplace(key, n).first;
        }
      }
      if (it != pairs_.end()) a |= COLOR_PAIR(it->second);
    }
    return a;
  }

  void read_keys(Input& in) {
    for (;;) {
      wint_t ch = 0;
      int rc = ::wget_wch(stdscr, &ch);
      if (rc == ERR) return;
      if (rc == KEY_CODE_YES) {
        switch (ch) {
          case KEY_RESIZE:
            in.Events.push_back(WindowSizeMsg{COLS, LINES});
            break;
          case KEY_UP:
            in.Events.push_back(Key("up"));
            break;
          case KEY_DOWN:
            in.Events.push_back(Key("down"));
            break;
          case KEY_LEFT:
            in.Events.push_back(Key("left"));
            break;
          case KEY_RIGHT:
            in.Events.push_back(Key("right"));
            break;
          case KEY_PPAGE:
            in.Events.push_back(Key("pgup"));
            break;
          case KEY_NPAGE:
            in.Events.push_back(Key("pgdown"));
            break;
          case KEY_HOME:
            in.Events.push_back(Key("home"));
            break;
          case KEY_END:
            in.Events.push_back(Key("end"));
            break;
          case KEY_BACKSPACE:
            in.Events.push_back(Key("backspace"));
            break;
          case KEY_DC:
            in.Events.push_back(Key("delete"));
            break;
          case KEY_ENTER:
            in.Events.push_back(Key("enter"));
            break;
          case KEY_BTAB:
            in.Events.push_back(Key("shift+tab"));
            break;
          default:
            break;
        }
        continue;
      }
      char32_t r = static_cast<char32_t>(ch);
      if (r == 3) {
        in.Events.push_back(CtrlC());
      } else if (r == '\r' || r == '\n') {
        in.Events.push_back(Key("enter"));
      } else if (r == 27) {
        in.Events.push_back(Key("esc"));
      } else if (r == 127 || r == 8) {
        in.Events.push_back(Key("backspace"));
      } else if (r == '\t') {
        // The named control characters are tested before the general range, which contains them
        // too: 9 must become tab and not ctrl+i. What is left maps to its letter, so 21 gives 'a'
        // + 20 and thus ctrl+u.
        in.Events.push_back(Key("tab"));
      } else if (r >= 1 && r <= 26) {
        in.Events.push_back(Key(std::string("ctrl+") + static_cast<char>('a' + r - 1)));
      } else if (r >= 0x20 && r != 0x7f && !(r >= 0x80 && r < 0xa0)) {
        std::string s;
        strs::AppendRune(s, r);
        in.Events.push_back(KeyMsg{KeyType::Runes, s, s});
      }
    }
  }

  void install_signals() {
    signals_.emplace({SIGINT, SIGTERM, SIGHUP, SIGQUIT});
    crash_.emplace(restore_raw);
  }

  // Undoes install_signals in reverse order; it serves both Stop and a Start that could not open
  // the screen.
  void remove_signals() {
    crash_.reset();
    signals_.reset();
    g_have_termios.store(false);
  }

  SCREEN* screen_ = nullptr;
  bool started_ = false;
  bool first_ = false;
  bool colors_ = false;
  std::map<std::pair<int, int>, short> pairs_;
  std::optional<base::signals::Blocked> signals_;
  std::optional<base::signals::OnCrash> crash_;
};

}  // namespace

std::unique_ptr<Terminal> NewTerminal() { return std::make_unique<CursesTerminal>(); }

}  // namespace rookhollow::tui
