#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <sstream>
#include <string>

#include "prompt/prompt.h"
#include "ui/ui.h"

namespace rookhollow::prompt {
namespace {

using findings::Finding;
using findings::Severity;

Finding Critical() {
  Finding f;
  f.Severity = Severity::kCritical;
  f.Category = "config_injection";
  f.Title = "Loader in config: next.config.js";
  f.Path = "/p/next.config.js";
  return f;
}

// A pseudo-terminal: the test types on the master side, the question reads the slave side.
class Pty {
 public:
  Pty() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    slave_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ >= 0) {
      termios t{};
      ::tcgetattr(slave_, &t);
      t.c_lflag &= ~static_cast<tcflag_t>(ECHO);  // keep the master side free of echoes
      ::tcsetattr(slave_, TCSANOW, &t);
    }
  }
  ~Pty() {
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
  }
  bool ok() const { return slave_ >= 0; }
  int slave() const { return slave_; }
  void Type(const std::string& s) {
    ASSERT_EQ(::write(master_, s.data(), s.size()), ssize_t(s.size()));
  }

 private:
  int master_ = -1;
  int slave_ = -1;
};

Verdict AskOnPty(const std::string& typed, std::string_view label, std::string* shown = nullptr) {
  Pty pty;
  if (!pty.ok()) return "no pty";
  pty.Type(typed);
  std::ostringstream out;
  Verdict v = AskTerminalOn(pty.slave(), out, Critical(), label);
  if (shown) *shown = out.str();
  return v;
}

// Only the listed answers count: the label's first letter, "a" to allow, "d" beside the offered
// quarantine, "k", or Enter for the marked default; anything else asks again, at most three
// times, and then leaves the file alone.
TEST(AskTerminalTest, Answers) {
  struct Case {
    const char* typed;
    const char* label;
    std::string_view verdict;
  };
  const Case cases[] = {
      {"D\n", "Delete the file", kDelete},
      {"  d  \n", "Delete the file", kDelete},
      {"r\n", "Remove payload", kDelete},
      {"R\n", "Remove persistence", kDelete},
      {"k\n", "Remove payload", kKeep},
      {"K\n", "Delete the file", kKeep},
      {"\n", "Remove payload", kKeep},
      // The default keeps; allowing is its own answer.
      {"\n", "Quarantine the file", kKeep},
      {"a\n", "Quarantine the file", kAllow},
      {" A \n", "Remove payload", kAllow},
      // The quarantine is the offered action; deleting for good is an extra choice.
      {"q\n", "Quarantine the file", kDelete},
      {"d\n", "Quarantine the file", kDeleteForGood},
      {"d\nr\n", "Remove payload", kDelete},
      // Not listed: asked again, then the listed answer counts.
      {"yes\nd\n", "Delete the file", kDelete},
      {"delete\nremove\nk\n", "Delete the file", kKeep},
      {"r\n\n", "Delete the file", kKeep},
      // Three answers that are not listed: no decision.
      {"y\nyes please\nn\nd\n", "Delete the file", kNoAnswer},
      // The input ends (end-of-file) before a line feed.
      {"d\x04\x04", "Delete the file", kUnavailable},
      {"x\nd\x04\x04", "Delete the file", kUnavailable},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AskOnPty(c.typed, c.label), c.verdict) << c.typed << " / " << c.label;
  }
}

TEST(AskTerminalTest, ShowsMessageAndChoices) {
  std::string shown;
  ASSERT_EQ(AskOnPty("k\n", "Delete the file", &shown), kKeep);
  const std::string explained =
      "  k leaves the file as it is and it is reported again by the next scan; a allows this "
      "exact content: it is not flagged again while it stays unchanged (see rookhollow history "
      "--allowed).\n";
  EXPECT_EQ(shown, "\n" + ui::Prefix("warn") + BuildMessage(Critical(), "Delete the file") + "\n" +
                       explained + "  [d] Delete the file / [a] allow / [k] keep (default) > ");
  ASSERT_EQ(AskOnPty("k\n", "Quarantine the file", &shown), kKeep);
  EXPECT_TRUE(shown.ends_with(explained +
                              "  [q] Quarantine the file / [d] delete permanently / [a] allow / "
                              "[k] keep (default) > "))
      << shown;
  ASSERT_EQ(AskOnPty("\n", "Remove hidden entries", &shown), kKeep);
  EXPECT_TRUE(shown.ends_with("\n  [r] Remove hidden entries / [a] allow / [k] keep (default) > "))
      << shown;
  ASSERT_EQ(AskOnPty("y\nyes\nok\n", "Remove payload", &shown), kNoAnswer);
  EXPECT_TRUE(
      shown.ends_with("  [r] Remove payload / [a] allow / [k] keep (default) > "
                      "  Please answer r, a or k (or press Enter to keep it).\n"
                      "  [r] Remove payload / [a] allow / [k] keep (default) > "
                      "  Please answer r, a or k (or press Enter to keep it).\n"
                      "  [r] Remove payload / [a] allow / [k] keep (default) > "
                      "  No valid answer: the file is left as it is.\n"))
      << shown;
}

// Not a terminal: no question is printed and nothing is read.
TEST(AskTerminalTest, NotATerminalIsUnavailable) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ASSERT_EQ(::write(p[1], "d\n", 2), 2);
  std::ostringstream out;
  EXPECT_EQ(AskTerminalOn(p[0], out, Critical(), "Delete the file"), kUnavailable);
  EXPECT_EQ(out.str(), "");
  char buf[4];
  EXPECT_EQ(::read(p[0], buf, sizeof buf), 2);  // the answer was left unread
  ::close(p[0]);
  ::close(p[1]);

  int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(null, 0);
  EXPECT_EQ(AskTerminalOn(null, out, Critical(), "Delete the file"), kUnavailable);
  EXPECT_EQ(out.str(), "");
  ::close(null);
}

// The standard-input form: a pipe on standard input gives "unavailable" without any output.
TEST(AskTerminalTest, StandardInputFromAPipe) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ::close(p[1]);
  int saved = ::dup(STDIN_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_GE(::dup2(p[0], STDIN_FILENO), 0);
  ::testing::internal::CaptureStdout();
  Verdict v = AskTerminal(Critical(), "Delete the file");
  std::string printed = ::testing::internal::GetCapturedStdout();
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
  ::close(p[0]);
  EXPECT_EQ(v, kUnavailable);
  EXPECT_EQ(printed, "");
}

}  // namespace
}  // namespace rookhollow::prompt
