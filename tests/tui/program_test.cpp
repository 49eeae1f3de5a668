/*
 * Runs the complete program loop through RunWith on a scripted terminal, and tests the message
 * queue on its own. Draw keeps the text of the latest screen, and Wait hands out the next scripted
 * input once that text contains what the step waits for, so a script follows the screens and not
 * the clock. The slow backend keeps a pass going until it is cancelled, which lets the tests stop
 * the program in the middle of one and check that the pass had ended when RunWith returned.
 */
#include <gtest/gtest.h>
#include <poll.h>

#include <csignal>
#include <sstream>
#include <thread>

#include "fixture.h"

namespace rookhollow::tui {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// A terminal that plays keys once the drawn screen shows a text.
class FakeTerm : public Terminal {
 public:
  // Steps are used strictly in order: a later one is not looked at until the one before it has
  // been handed out.
  struct Step {
    std::string wait_for;
    Input in;
  };
  std::vector<Step> steps;
  bool failStart = false;
  bool started = false, stopped = false;
  std::string last;
  int draws = 0;

  base::Status Start() override {
    if (failStart) return base::Fail("cannot open the terminal (TERM=dumb)");
    started = true;
    return {};
  }
  void Stop() override { stopped = true; }
  // The first call reports the window size. After that a call returns the next step if its text is
  // on the screen, and otherwise empty input after a short wait, so the loop comes round and the
  // text is looked for again.
  Input Wait(int wake_fd, std::chrono::milliseconds timeout) override {
    if (!sized_) {
      sized_ = true;
      Input in;
      in.Events.push_back(WindowSizeMsg{80, 24});
      return in;
    }
    if (next_ < steps.size() && last.find(steps[next_].wait_for) != std::string::npos) {
      return steps[next_++].in;
    }
    // Counted from the construction of the terminal. A text that never appears thus ends the run
    // with a signal, and the test fails on its checks.
    if (std::chrono::steady_clock::now() - begin_ > 20s) {
      Input in;
      in.Signal = SIGTERM;  // never hang the test run
      return in;
    }
    // Sleeps 20 ms at most even if the caller allows more, and ends sooner when wake_fd becomes
    // readable.
    pollfd p{wake_fd, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(std::min(timeout, 20ms).count()));
    return {};
  }
  void Draw(const std::vector<Line>& lines) override {
    last = Plain(lines);
    ++draws;
  }
  static Input keys(std::vector<KeyMsg> ks) {
    Input in;
    for (auto& k : ks) in.Events.push_back(k);
    return in;
  }

 private:
  bool sized_ = false;
  size_t next_ = 0;
  std::chrono::steady_clock::time_point begin_ = std::chrono::steady_clock::now();
};

// A fake whose pass floods the queue and then works until it is cancelled.
struct SlowPass {
  // Atomic because the pass writes these while the program loop runs on another thread.
  std::atomic<bool> ended{false};
  std::atomic<int> sent{0};
};

backend slowBackend(std::shared_ptr<Fake> f, std::shared_ptr<SlowPass> sp) {
  backend be = fakeBackend(f);
  // Holds both shared pointers by value, so the fake and the counters live as long as this
  // function does.
  be.run = [f, sp](const remediate::Context& ctx, const ghclean::Account&,
                   const std::vector<github::Repo>& repos, bool, const ghclean::EventFunc& ev) {
    ev(ghclean::RepoStarted{0, static_cast<int>(repos.size()), repos[0]});
    // Far more messages than the queue takes, so a send must block here if the loop falls behind.
    // The loop also ends on a cancel.
    for (int i = 0; i < 300 && !ctx.Done(); ++i) {
      ev(ghclean::Log{"step " + std::to_string(i)});
      ++sp->sent;
    }
    while (!ctx.Done()) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(100ms);  // the repository in progress finishes
    remediate::Result r;
    r.Repo = repos[0].FullName;
    r.Error = "context canceled";
    ev(ghclean::RepoDone{r});
    // Touches what it shares after the screens have quit.
    f->history.clear();
    // Set after the last use of the shared fake, so a true value shows that the pass is done with
    // it.
    sp->ended = true;
    return std::vector<remediate::Result>{r};
  };
  return be;
}

// A single account signs in without a key, so the scripts can begin at the choose screen.
std::shared_ptr<Fake> oneAccount() {
  auto f = std::make_shared<Fake>();
  f->accounts = {{"", "$GH_TOKEN", "tok", ""}};
  f->logins = {{"tok", "octo"}};
  f->repos = {repo("octo/app"), repo("octo/site")};
  return f;
}

// "q" cancels the pass, and Ctrl+C follows once "Stopping." is drawn. The pass takes another 100
// ms after the cancel, which leaves time for that second stop to come before its end.
TEST(Program, SecondStopQuitsAtOnceAndWaitsForThePass) {
  auto f = oneAccount();
  auto sp = std::make_shared<SlowPass>();
  FakeTerm term;
  term.steps = {{"Choose the repositories", FakeTerm::keys({Key("a"), Key("enter")})},
                {"step ", FakeTerm::keys({Key("q")})},
                {"Stopping.", FakeTerm::keys({CtrlC()})}};
  std::ostringstream out;
  RunResult r = RunWith(slowBackend(f, sp), term, out);
  // `err` is a status that is true on success.
  EXPECT_TRUE(r.err);
  EXPECT_EQ(r.code, 1);  // a stopped check is not done
  EXPECT_TRUE(term.started);
  EXPECT_TRUE(term.stopped);
  EXPECT_TRUE(sp->ended);           // the pass ended before RunWith returned
  EXPECT_LT(sp->sent.load(), 300);  // held back by the queue of 64, then cancelled
  EXPECT_EQ(out.str(),
            "Stopped. Progress is saved: open Rookhollow again to continue where it stopped.\n");
}

// With no second stop, the program leaves by itself when the cancelled pass reports its end.
TEST(Program, FirstStopEndsWithThePass) {
  auto f = oneAccount();
  auto sp = std::make_shared<SlowPass>();
  FakeTerm term;
  term.steps = {{"Choose the repositories", FakeTerm::keys({Key(" "), Key("enter")})},
                {"step ", FakeTerm::keys({Key("q")})}};
  std::ostringstream out;
  RunResult r = RunWith(slowBackend(f, sp), term, out);
  EXPECT_TRUE(r.err);
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(sp->ended);
  EXPECT_NE(out.str().find("Stopped."), std::string::npos);
}

// Quitting on a report that still offers a fix gives code 1. No pass is running by then, so the
// "Stopped." line is not printed.
TEST(Program, WholeRunAndExitCode) {
  auto f = oneAccount();
  f->check = {{"octo/app", {branch("main", remediate::kInfected, {"a.js: deleted"})}}};
  FakeTerm term;
  term.steps = {{"Choose the repositories", FakeTerm::keys({Key(" "), Key("enter")})},
                {"Press Enter to fix", FakeTerm::keys({Key("q")})}};
  std::ostringstream out;
  RunResult r = RunWith(fakeBackend(f), term, out);
  EXPECT_TRUE(r.err);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(out.str(), "");
}

// A signal must do what the stop keys do: cancel the pass, wait for it, restore the terminal and
// print the line.
TEST(Program, TerminatingSignalDuringAPass) {
  auto f = oneAccount();
  auto sp = std::make_shared<SlowPass>();
  FakeTerm term;
  Input sig;
  sig.Signal = SIGTERM;
  term.steps = {{"Choose the repositories", FakeTerm::keys({Key(" "), Key("enter")})},
                {"step ", sig}};
  std::ostringstream out;
  RunResult r = RunWith(slowBackend(f, sp), term, out);
  EXPECT_TRUE(term.stopped);
  EXPECT_TRUE(sp->ended);
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(out.str().find("Stopped."), std::string::npos);
}

TEST(Program, TerminalThatCannotStart) {
  FakeTerm term;
  term.failStart = true;
  std::ostringstream out;
  RunResult r = RunWith(fakeBackend(oneAccount()), term, out);
  // The failure is reported in `err` alone and the code stays 0, so a caller has to look at `err`
  // as well.
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.err.error().message, "cannot open the terminal (TERM=dumb)");
  EXPECT_EQ(r.code, 0);
}

// Waits until n senders are blocked in q.Send; false when none gets there in 10 s.
template <typename Q>
bool senders_wait(Q& q, size_t n) {
  auto until = std::chrono::steady_clock::now() + 10s;
  while (q.Waiting() != n) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

// The queue holds 1 and 2 while 3 waits. Receiving 1 lets 3 in, and then 4 waits until Close
// refuses it. After that 2 and 3 still come out, and then nullopt marks the end.
TEST(Queue, CapacityAndClose) {
  Queue<int> q(2);
  EXPECT_TRUE(q.Send(1));
  EXPECT_TRUE(q.Send(2));
  EXPECT_EQ(q.Waiting(), 0u);
  // A send to a full queue waits for room, and is delivered once a receive makes it.
  std::thread room([&] { EXPECT_TRUE(q.Send(3)); });
  if (!senders_wait(q, 1)) {
    // Closing frees a sender that may be blocked. The join has to come before FAIL, which returns
    // from the test: destroying a thread that was not joined ends the process.
    q.Close();
    room.join();
    FAIL() << "a send to a full queue did not wait";
  }
  // The waiting value is not counted in Size.
  EXPECT_EQ(q.Size(), 2u);
  EXPECT_EQ(q.Recv(), 1);
  room.join();
  EXPECT_EQ(q.Waiting(), 0u);
  EXPECT_EQ(q.Size(), 2u);
  // One that is still waiting when the queue closes fails; what was queued is still received.
  std::thread t([&] { EXPECT_FALSE(q.Send(4)); });
  EXPECT_TRUE(senders_wait(q, 1)) << "a send to a full queue did not wait";
  q.Close();
  t.join();
  EXPECT_EQ(q.Recv(), 2);
  EXPECT_EQ(q.Recv(), 3);
  EXPECT_EQ(q.Recv(), std::nullopt);
}

}  // namespace
}  // namespace rookhollow::tui
