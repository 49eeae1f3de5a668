// A small full-screen runtime over a model with Init, Update and View: messages are a
// std::variant, commands run off the loop and post their result message back, timers tick,
// and a quit command ends the loop. View returns lines of styled spans, so everything but the
// terminal itself can be driven and checked as plain text; only the ncurses terminal touches
// the screen.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"

namespace rookhollow::tui {

// ---------------------------------------------------------------------------------------------
// Styled text

// Palette colours are 0..7; -1 is the terminal's default.
struct Style {
  bool bold = false;
  bool faint = false;
  bool underline = false;
  bool reverse = false;
  int fg = -1;
  int bg = -1;

  bool operator==(const Style&) const = default;
};

struct Span {
  std::string text;
  Style style;

  bool operator==(const Span&) const = default;
};

// One screen line.
using Line = std::vector<Span>;

// Concatenation of lines (a + b keeps each span's style).
Line operator+(Line a, const Line& b);
Line& operator+=(Line& a, const Line& b);

// An unstyled span; a styled one.
Line T(std::string text);
Line S(const Style& style, std::string text);

// The text without styles.
std::string Plain(const Line& line);
// Every line's text, joined by "\n".
std::string Plain(const std::vector<Line>& lines);

// Text fit for a terminal: C0 and C1 control characters and DEL removed, invalid UTF-8 bytes
// replaced by U+FFFD.
std::string Clean(std::string_view s);
// The same for every span of a line.
Line Clean(const Line& line);

// Display width of a text / a line in terminal columns (wide characters count two, combining
// marks zero).
int Width(std::string_view s);
int Width(const Line& line);

// The text padded with blanks to `width` columns (unchanged when already as wide).
std::string Pad(std::string_view s, int width);

// The line cut to at most `width` columns, never inside a character.
Line Cut(const Line& line, int width);

// The line word-wrapped at `width` columns: breaks at blanks (dropped at the break) and at
// "\n"; a word wider than the limit is broken where it must.
std::vector<Line> Wrap(const Line& line, int width);

// ---------------------------------------------------------------------------------------------
// Messages of the runtime

enum class KeyType { Runes, Special, CtrlC };

// One key. Key names: "up", "down", "left", "right", "pgup", "pgdown", "home", "end",
// "enter", "esc", "tab", "backspace", "delete", " " for the space bar, the character itself
// for a character key, "ctrl+<letter>" for control keys ("ctrl+c" has its own type).
struct KeyMsg {
  KeyType Type = KeyType::Special;
  std::string Key;
  // The typed text (rune keys only).
  std::string Text;
};

KeyMsg Key(std::string_view name);  // a special key, or a rune key for one character
KeyMsg CtrlC();

struct WindowSizeMsg {
  int Width = 0;
  int Height = 0;
};

struct SpinnerTickMsg {
  int ID = 0;
  int Tag = 0;
};

// ---------------------------------------------------------------------------------------------
// Commands

// What Update asks the runtime to do next: tasks run on threads of their own and their result
// message is posted back to the loop; timers post their message when due (built on the loop);
// quit ends the loop. An empty command does nothing.
template <class Msg>
struct Cmd {
  struct Timer {
    std::chrono::milliseconds after{0};
    std::function<Msg()> make;
  };
  std::vector<std::function<Msg()>> Tasks;
  std::vector<Timer> Timers;
  bool Quit = false;

  bool Empty() const { return Tasks.empty() && Timers.empty() && !Quit; }
  Cmd& Add(Cmd other) {
    for (auto& t : other.Tasks) Tasks.push_back(std::move(t));
    for (auto& t : other.Timers) Timers.push_back(std::move(t));
    Quit = Quit || other.Quit;
    return *this;
  }
};

template <class Msg>
Cmd<Msg> Task(std::function<Msg()> fn) {
  Cmd<Msg> c;
  c.Tasks.push_back(std::move(fn));
  return c;
}

template <class Msg>
Cmd<Msg> Tick(std::chrono::milliseconds after, std::function<Msg()> make) {
  Cmd<Msg> c;
  c.Timers.push_back({after, std::move(make)});
  return c;
}

template <class Msg>
Cmd<Msg> Quit() {
  Cmd<Msg> c;
  c.Quit = true;
  return c;
}

template <class Msg>
Cmd<Msg> Batch(std::vector<Cmd<Msg>> cmds) {
  Cmd<Msg> out;
  for (auto& c : cmds) out.Add(std::move(c));
  return out;
}

// ---------------------------------------------------------------------------------------------
// Widgets

// The waiting mark: frames advanced by its own tick message.
class Spinner {
 public:
  std::vector<std::string> Frames{"|", "/", "-", "\\"};
  std::chrono::milliseconds Interval{100};

  Spinner();
  const std::string& Frame() const { return Frames[frame_ % Frames.size()]; }
  int ID() const { return id_; }

  // The command that sends the next tick.
  template <class Msg>
  Cmd<Msg> Tick() const {
    SpinnerTickMsg m{id_, tag_};
    return tui::Tick<Msg>(Interval, [m] { return Msg(m); });
  }
  // Advances on its own tick (a stale or foreign tick is ignored) and schedules the next one.
  template <class Msg>
  Cmd<Msg> Update(const SpinnerTickMsg& m) {
    if (m.ID != id_ || m.Tag != tag_) return {};
    ++frame_;
    ++tag_;
    return Tick<Msg>();
  }

 private:
  int id_;
  int tag_ = 0;
  size_t frame_ = 0;
};

// A single-line text field with a prompt, a placeholder and an optional hidden echo.
class TextInput {
 public:
  std::string Prompt;
  std::string Placeholder;
  // Each character is shown as EchoChar when set.
  bool Hidden = false;
  std::string EchoChar = "*";

  void Focus() { focused_ = true; }
  void Blur() { focused_ = false; }
  bool Focused() const { return focused_; }

  std::string Value() const;
  void SetValue(std::string_view v);

  // Edits the text when focused: typed characters, backspace, delete, left, right, home, end,
  // ctrl+a, ctrl+e, ctrl+u (to the start), ctrl+k (to the end).
  void Update(const KeyMsg& k);
  Line View() const;

 private:
  std::u32string value_;
  size_t pos_ = 0;
  bool focused_ = false;
};

// ---------------------------------------------------------------------------------------------
// Queues

// A queue between threads with a fixed capacity: Send blocks while it is full, Recv while it is
// empty; Close wakes both, after which Send drops and Recv gives nothing.
template <class Msg>
class Queue {
 public:
  explicit Queue(size_t capacity) : cap_(capacity) {}

  bool Send(Msg m) {
    std::unique_lock lk(mu_);
    ++waiting_;
    not_full_.wait(lk, [&] { return closed_ || q_.size() < cap_; });
    --waiting_;
    if (closed_) return false;
    q_.push_back(std::move(m));
    not_empty_.notify_one();
    return true;
  }
  std::optional<Msg> Recv() {
    std::unique_lock lk(mu_);
    not_empty_.wait(lk, [&] { return closed_ || !q_.empty(); });
    if (q_.empty()) return std::nullopt;
    Msg m = std::move(q_.front());
    q_.pop_front();
    not_full_.notify_one();
    return m;
  }
  void Close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    not_full_.notify_all();
    not_empty_.notify_all();
  }
  size_t Size() {
    std::lock_guard lk(mu_);
    return q_.size();
  }
  // Senders inside Send that have not yet queued their message or failed.
  size_t Waiting() {
    std::lock_guard lk(mu_);
    return waiting_;
  }

 private:
  size_t cap_;
  size_t waiting_ = 0;
  std::mutex mu_;
  std::condition_variable not_full_, not_empty_;
  std::deque<Msg> q_;
  bool closed_ = false;
};

// Wakes a poll: a pipe whose read end becomes readable after Wake.
class Waker {
 public:
  Waker();
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  int Fd() const { return fds_[0]; }
  void Wake();
  void Drain();

 private:
  int fds_[2] = {-1, -1};
};

// ---------------------------------------------------------------------------------------------
// The terminal

// What a terminal delivered during one wait.
struct Input {
  std::vector<std::variant<KeyMsg, WindowSizeMsg>> Events;
  int Signal = 0;  // a terminating signal (SIGTERM, SIGHUP, SIGQUIT); SIGINT comes as ctrl+c
};

class Terminal {
 public:
  virtual ~Terminal() = default;
  // Takes the screen (alternate screen, raw keys); the first Wait reports the window size.
  virtual base::Status Start() = 0;
  // Gives the screen back as it was; safe to call more than once.
  virtual void Stop() = 0;
  // Waits up to `timeout` for keys, a resize, a signal or `wake_fd` becoming readable.
  virtual Input Wait(int wake_fd, std::chrono::milliseconds timeout) = 0;
  virtual void Draw(const std::vector<Line>& lines) = 0;
};

// The ncurses terminal on standard input and output. Started with newterm (a TERM that cannot
// be used is an error, not an exit); the terminal is restored on every way out: Stop, the
// destructor, a terminating signal and a crash.
std::unique_ptr<Terminal> NewTerminal();

// ---------------------------------------------------------------------------------------------
// The program loop

// Runs a model: M has `using Msg`, `Cmd<Msg> Init()`, `Cmd<Msg> Update(const Msg&)` and
// `std::vector<Line> View()`; Msg holds KeyMsg and WindowSizeMsg.
template <class M>
class Program {
 public:
  using Msg = typename M::Msg;

  Program(M& model, Terminal& term) : m_(model), term_(term), shared_(std::make_shared<Shared>()) {}
  ~Program() { WaitTasks(std::chrono::milliseconds(0)); }

  // Runs until a quit command (0) or a terminating signal (its number). The terminal is
  // stopped before this returns.
  base::Result<int> Run() {
    if (auto st = term_.Start(); !st) return std::unexpected(st.error());
    int sig = 0;
    bool quit = exec(m_.Init());
    term_.Draw(m_.View());
    while (!quit) {
      auto wait = std::chrono::milliseconds(100);
      auto now = Clock::now();
      for (const auto& t : timers_) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t.due - now);
        if (left < wait) wait = std::max(left, std::chrono::milliseconds(0));
      }
      Input in = term_.Wait(shared_->waker.Fd(), wait);
      std::vector<Msg> msgs;
      for (auto& e : in.Events) std::visit([&](auto& v) { msgs.emplace_back(std::move(v)); }, e);
      shared_->waker.Drain();
      {
        std::lock_guard lk(shared_->mu);
        for (auto& p : shared_->posted) msgs.push_back(std::move(p));
        shared_->posted.clear();
      }
      now = Clock::now();
      for (size_t i = 0; i < timers_.size();) {
        if (timers_[i].due <= now) {
          msgs.push_back(timers_[i].make());
          timers_.erase(timers_.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
          ++i;
        }
      }
      for (auto& msg : msgs) {
        if (exec(m_.Update(msg))) {
          quit = true;
          break;
        }
      }
      if (in.Signal != 0) {
        sig = in.Signal;
        break;
      }
      if (!quit) term_.Draw(m_.View());
    }
    term_.Stop();
    return sig;
  }

  // Waits until every running task has ended, at most `limit`; the ones still running go on
  // holding only what they captured (their results are dropped).
  void WaitTasks(std::chrono::milliseconds limit) {
    std::unique_lock lk(shared_->mu);
    shared_->done_cv.wait_for(lk, limit, [&] { return shared_->running == 0; });
    shared_->closed = true;
  }

 private:
  using Clock = std::chrono::steady_clock;
  struct Shared {
    std::mutex mu;
    std::condition_variable done_cv;
    std::vector<Msg> posted;
    int running = 0;
    bool closed = false;
    Waker waker;
  };
  struct PendingTimer {
    Clock::time_point due;
    std::function<Msg()> make;
  };

  // Starts the command; true when it asks to quit.
  bool exec(Cmd<Msg> c) {
    for (auto& t : c.Timers) timers_.push_back({Clock::now() + t.after, std::move(t.make)});
    for (auto& fn : c.Tasks) {
      {
        std::lock_guard lk(shared_->mu);
        ++shared_->running;
      }
      std::thread([sh = shared_, fn = std::move(fn)] {
        std::optional<Msg> result;
        try {
          result = fn();
        } catch (...) {
        }
        std::lock_guard lk(sh->mu);
        if (result && !sh->closed) sh->posted.push_back(std::move(*result));
        --sh->running;
        sh->done_cv.notify_all();
        sh->waker.Wake();
      }).detach();
    }
    return c.Quit;
  }

  M& m_;
  Terminal& term_;
  std::shared_ptr<Shared> shared_;
  std::vector<PendingTimer> timers_;
};

}  // namespace rookhollow::tui
