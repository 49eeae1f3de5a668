/*
 * Drives the terminal screens through a fake backend with key presses and messages, then compares
 * the rendered text with golden files or with exact fragments. listing() supplies the fake data,
 * signedIn() takes a model past the account list, and reported() goes on through a check pass to
 * its report. Some tests write the model's fields directly to reach a state without running a
 * pass. The time zone and home directory are fixed for the whole process before the first test,
 * since dates and paths on screen depend on them. The last tests check measuring, formatting and
 * text input without a model.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>

#include "fixture.h"

namespace rookhollow::tui {
namespace {

using namespace testing;

class Env : public ::testing::Environment {
 public:
  // tzset() makes the C library read the new TZ; with both fixed, the expected dates hold in any
  // zone and /home/u is shortened to ~ on any machine.
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    setenv("HOME", "/home/u", 1);
  }
};
// Registered while globals are initialised, ahead of the test run. GoogleTest owns the object from
// here and deletes it, so nothing else may.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Env);

// Prints the screen when RH_DUMP is set (to refresh the goldens by eye).
std::string shot(model& m) {
  std::string s = screenText(m);
  if (std::getenv("RH_DUMP")) std::cerr << "-----\n" << s << "\n-----\n";
  return s;
}

// The golden screen `name` (tests/tui/golden/<name>.txt); RH_UPDATE_GOLDEN=1 rewrites it.
std::string golden(const std::string& name, const std::string& actual) {
  // The goldens are found beside this source by the path the compiler recorded:
  // tests/tui/view_test.cpp gives tests/tui/golden/. That path must still resolve when the test
  // runs.
  std::string dir = std::string(__FILE__);
  dir = dir.substr(0, dir.rfind('/')) + "/golden/";
  std::string path = dir + name + ".txt";
  if (std::getenv("RH_UPDATE_GOLDEN")) {
    // The temporary stream is closed at the end of this statement, so the file is complete on
    // return. The directory must exist already, as a stream does not create it.
    std::ofstream(path, std::ios::binary) << actual;
    return actual;
  }
  // Binary mode keeps the comparison exact to the byte. A file that cannot be opened yields an
  // empty string, so a missing golden fails against a screen with text.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Tokens join the accounts to their logins, and repository names join the list to the local copies
// and the history, so a renamed entry must change everywhere. Account 1, octo, is the one the
// tests sign in with.
std::shared_ptr<Fake> listing() {
  auto f = std::make_shared<Fake>();
  f->accounts = {{"", "$GITHUB_TOKEN", "tok-env", ""}, {"octo", "gh login", "tok-gh", ""}};
  f->logins = {{"tok-env", "envuser"}, {"tok-gh", "octo"}};
  f->repos = {repo("octo/app"), repo("octo/site", true), repo("octo/website-with-a-long-name"),
              repo("octo/fork", false, true)};
  f->local = {{"octo/site", "/home/u/src/site"}};
  f->history = {{"octo/app", {2, 1, 0, "2026-03-07T09:05:00Z"}}};
  return f;
}

// Runs the start-up work to its end, since the accounts must be loaded before one is picked, then
// moves the cursor by index and presses enter. The index must exist in f->accounts.
std::unique_ptr<model> signedIn(std::shared_ptr<Fake> f, int account) {
  auto m = std::make_unique<model>(fakeBackend(f));
  drive(*m, m->Init());
  m->acct = account;
  press(*m, "enter");
  return m;
}

TEST(View, AccountList80x24) {
  auto f = listing();
  model m(fakeBackend(f));
  drive(m, m.Init());
  m.login = "octo";
  // The screen is rendered once for each argument, so rendering must give the same text when
  // nothing has changed. The second copy is what gets written when the goldens are refreshed.
  EXPECT_EQ(shot(m), golden("account_list_80x24", shot(m)));
}

TEST(View, PasteModeWrapsOnNarrowScreens) {
  // With no accounts in the fake, the model asks for a token instead of showing a list.
  auto f = std::make_shared<Fake>();
  model m(fakeBackend(f));
  drive(m, m.Init());
  size(m, 40, 24);
  for (char c : std::string("secret")) press(m, std::string(1, c));
  std::string s = shot(m);
  // Six typed characters show as six stars, and the typed text must not appear anywhere on the
  // screen.
  EXPECT_NE(s.find("  Token: ****** "), std::string::npos);
  EXPECT_EQ(s.find("secret"), std::string::npos);
  // The first line is 36 columns wide; a space and "read" would make it 41, one more than the
  // window has, so the wrap falls there.
  EXPECT_NE(s.find("  Rookhollow needs a GitHub token to\n  read and fix your repositories.\n"),
            std::string::npos);
  for (const auto& l : m.View()) EXPECT_LE(Width(l), 40) << Plain(l);
}

TEST(View, ChooseScreenGoldens) {
  auto f = listing();
  auto m = signedIn(f, 1);
  press(*m, "down");
  press(*m, " ");
  EXPECT_EQ(shot(*m), golden("choose_80x24", shot(*m)));

  size(*m, 40, 24);
  EXPECT_EQ(shot(*m), golden("choose_40x24", shot(*m)));

  // The smallest window keeps 3 list rows and says which are shown.
  size(*m, 40, 10);
  press(*m, "f");
  press(*m, "down");
  press(*m, "down");
  press(*m, "down");
  std::string tiny = shot(*m);
  // Four rows with room for three: the cursor on the last row gives a window of rows 2 to 4, so
  // octo/app, row 1, has scrolled off.
  EXPECT_NE(tiny.find("    showing 2-4 of 4"), std::string::npos) << tiny;
  EXPECT_NE(tiny.find("  > [ ] octo/fork"), std::string::npos) << tiny;
  EXPECT_EQ(tiny.find("octo/app"), std::string::npos) << tiny;
  for (const auto& l : m->View()) EXPECT_LE(Width(l), 40);

  // Below 40 x 10 the key bar could not be read: the window is said to be too small, in
  // lines that fit it.
  for (auto [w, h] : {std::pair{39, 24}, std::pair{80, 9}, std::pair{12, 5}}) {
    size(*m, w, h);
    const auto lines = m->View();
    std::string all;
    for (const auto& l : lines) {
      EXPECT_LE(Width(l), w);
      all += Plain(l) + "\n";
    }
    EXPECT_LE(lines.size(), 4u);
    // The longest line of the message has 17 columns and cannot stand whole at width 12; there the
    // test checks just that the lines fit.
    if (w >= 20) {
      EXPECT_EQ(all, "Window too small:\nmake it at least\n40 x 10.\nctrl+c quits.\n");
    }
  }
}

TEST(View, ChooseScreenSSHAndEmpty) {
  auto f = std::make_shared<Fake>();
  // An account with a host and no token, which is what brings up the SSH notes. The fake has no
  // repositories, so the empty-list text is shown too.
  f->accounts = {{"me", "SSH (github.com)", "", "github.com"}};
  model m(fakeBackend(f));
  drive(m, m.Init());
  std::string s = shot(m);
  EXPECT_NE(s.find("  SSH cannot list private repositories that are not on this computer.\n"
                   "  Press + to add one by name, or switch to a token account for the complete "
                   "list\n"),
            std::string::npos);
  // This line is cut at column 80, not wrapped, so it ends inside a word.
  EXPECT_NE(s.find("  No repository of this account was found on this computer or among its "
                   "public o\n"),
            std::string::npos);
  EXPECT_NE(s.find("space select · + add a repository · a all"), std::string::npos) << s;
}

TEST(View, RunScreen) {
  auto f = listing();
  auto m = signedIn(f, 1);
  auto t0 = std::chrono::steady_clock::now();
  // A fixed clock, 75 seconds after `started`, keeps the elapsed time the same on every render and
  // in the golden.
  m->now = [t0] { return t0 + std::chrono::seconds(75); };
  m->scr = runScreen;
  m->started = t0;
  m->apply = false;
  m->rows = {row{repo("octo/app"), true, {branch("main", remediate::kClean)}, nullptr},
             row{repo("octo/site"), true, {}, nullptr}, row{repo("octo/x"), false, {}, nullptr}};
  remediate::Result r;
  r.Repo = "octo/app";
  r.Branches = {branch("main", remediate::kClean), branch("dev", remediate::kInfected)};
  m->rows[0].res = std::make_shared<remediate::Result>(r);
  // The row gets the same second branch as its result, so that the two agree on what was found.
  m->rows[0].branches.push_back(branch("dev", remediate::kInfected));
  m->at = 1;
  m->logLine = "cloning octo/site";
  EXPECT_EQ(shot(*m), golden("run_80x24", shot(*m)));
  press(*m, "q");
  std::string s = shot(*m);
  // The rule right after the blank line shows that the notice is the last text above the key bar.
  EXPECT_NE(s.find("  Stopping. What is finished stays saved; the next run continues from "
                   "here.\n\n───"),
            std::string::npos);
  EXPECT_TRUE(s.ends_with("  ctrl+c quit now"));
}

// Signs in, selects with "a" and starts the check with enter. The results are put in the fake
// first, because the pass reads them as it runs: one infected branch, one clean and one failed.
std::unique_ptr<model> reported(std::shared_ptr<Fake> f) {
  f->check = {{"octo/app",
               {branch("main", remediate::kInfected, {"a.js: payload stripped"}),
                branch("dev", remediate::kClean)}},
              {"octo/site", {branch("main", remediate::kError)}}};
  f->check["octo/site"][0].Error = "git worktree: failed";
  auto m = signedIn(f, 1);
  press(*m, "a");
  press(*m, "enter");
  return m;
}

TEST(View, ReportTilesAndTable) {
  auto m = reported(listing());
  ASSERT_EQ(m->scr, reportScreen);
  size(*m, 80, 40);
  EXPECT_EQ(shot(*m), golden("report_80x40", shot(*m)));

  size(*m, 40, 40);
  std::string s = shot(*m);
  // The counts come from reported(): octo/app has dev clean and main infected, and octo/site
  // failed. Three of the four listed repositories were checked.
  EXPECT_NE(s.find("  Repositories:               3\n"
                   "  Branches clean:             1\n"
                   "  Branches infected:          1\n"
                   "  Failed:                     1\n"),
            std::string::npos)
      << s;

  // A short window pages the report and says it scrolls.
  size(*m, 80, 11);
  s = shot(*m);
  EXPECT_NE(s.find("  up/down scroll · enter fix and push"), std::string::npos) << s;
  for (int i = 0; i < 50; ++i) press(*m, "down");
  s = shot(*m);
  // Fifty presses go past the end, so the offset must stop at its limit: at height 11 three report
  // lines fit, and the last offset is the line count less 3.
  EXPECT_EQ(m->scroll, static_cast<int>(m->report_lines().size()) - 3);
  EXPECT_NE(s.find("  Archived repositories must be unarchived first."), std::string::npos);
}

TEST(View, ConfirmBox) {
  auto m = reported(listing());
  press(*m, "enter");
  ASSERT_EQ(m->scr, confirmScreen);
  EXPECT_EQ(shot(*m), golden("confirm_80x24", shot(*m)));
  size(*m, 10, 24);
  // At 10 columns just the width is checked: no line may run past the edge.
  for (const auto& l : m->View()) EXPECT_LE(Width(l), 10) << Plain(l);
}

TEST(View, FixReportAdvice) {
  auto f = listing();
  auto m = signedIn(f, 1);
  m->apply = true;
  remediate::Result now_pushed;
  now_pushed.Repo = "octo/app";
  now_pushed.Branches = {branch("main", remediate::kPushed, {"a.js: deleted"})};
  now_pushed.Branches[0].Commit = "abc1234";
  // Copied before Resumed is set, so the two results differ in that flag alone and any change on
  // screen comes from it.
  remediate::Result earlier = now_pushed;
  earlier.Branches[0].Resumed = true;
  m->Update(Msg(eventMsg{ghclean::Log{"x"}}));  // no pass: ignored
  m->passRepos = {repo("octo/app")};
  m->scr = runScreen;
  // Through the pass end so that report() runs.
  m->Update(Msg(passDoneMsg{{now_pushed}}));
  size(*m, 80, 40);
  std::string s = shot(*m);
  EXPECT_NE(s.find("  + octo/app @ main  fixed 1 file, pushed abc1234\n      - a.js: deleted"),
            std::string::npos)
      << s;
  EXPECT_NE(s.find("  The fixes are pushed. Now:\n    1. Rotate this token"), std::string::npos);
  EXPECT_NE(s.find("  1 Sign in  »  2 Choose  »  3 Check  »  4 Review  »  5 Fix"),
            std::string::npos);
  // The same fix, now from an earlier run: its row and the token advice go, and a count takes
  // their place.
  m->Update(Msg(passDoneMsg{{earlier}}));
  s = shot(*m);
  EXPECT_EQ(s.find("The fixes are pushed"), std::string::npos);
  EXPECT_EQ(s.find("octo/app @ main"), std::string::npos);
  EXPECT_NE(s.find("  1 of the fixed branches were fixed in earlier runs."), std::string::npos);
}

// A branch whose fixes went out but that still holds a CRITICAL finding: the review says it
// needs review, lists what was fixed and what is left, and the run's code is 1.
TEST(View, PushedFixesWithAFindingLeftNeedReview) {
  auto f = listing();
  auto m = signedIn(f, 1);
  m->apply = true;
  remediate::Result r;
  r.Repo = "octo/app";
  r.Branches = {branch("dev", remediate::kManual, {"next.config.js: payload stripped"})};
  r.Branches[0].Commit = "abc1234";
  r.Branches[0].Findings = {findings::Make({.Severity = findings::Severity::kCritical,
                                            .Category = "c2_reference",
                                            .Title = "C2 reference in index.js",
                                            .Path = "index.js"})};
  m->passRepos = {repo("octo/app")};
  m->scr = runScreen;
  m->Update(Msg(passDoneMsg{{r}}));
  size(*m, 80, 40);
  const std::string s = shot(*m);
  EXPECT_NE(s.find("  ! octo/app @ dev  needs review: findings Rookhollow does not fix "
                   "automatically\n"
                   "      fixed 1 file, pushed abc1234:\n"
                   "      - next.config.js: payload stripped\n"
                   "      ! C2 reference in index.js  index.js"),
            std::string::npos)
      << s;
  // A commit was pushed, but the general advice must stay away while a finding is left.
  EXPECT_EQ(s.find("The fixes are pushed"), std::string::npos);
  EXPECT_EQ(m->code, 1);
}

TEST(View, OutsideTextIsCleaned) {
  auto f = listing();
  f->repos = {repo("octo/\x1b]0;pwned\x07x")};
  f->listErr = "";
  auto m = signedIn(f, 1);
  m->err = "";
  std::string s = shot(*m);
  EXPECT_EQ(s.find('\x1b'), std::string::npos);
  EXPECT_EQ(s.find('\x07'), std::string::npos);
  // Only the control bytes are dropped; the printable rest of the sequence stays as plain text.
  EXPECT_NE(s.find("octo/]0;pwnedx"), std::string::npos);
  // The literal is split because a hex escape takes in every hex digit after it, and "31" would
  // join \x9b. C2 9B is a control character in UTF-8 and is dropped; the lone FF is invalid and
  // becomes U+FFFD.
  m->err =
      "bad\xC2\x9b"
      "31m\xff";
  s = shot(*m);
  EXPECT_NE(s.find("x bad31m\xEF\xBF\xBD"), std::string::npos) << s;
}

TEST(Helpers, TextMeasures) {
  EXPECT_EQ(Width("abc"), 3);
  EXPECT_EQ(Width("日本"), 4);
  EXPECT_EQ(Width("e\xCC\x81"), 1);  // combining accent
  // "a" and the first wide character take 3 columns and the next would make 5, so the result stays
  // at 3 without padding.
  EXPECT_EQ(Plain(Cut(T("a日本"), 4)), "a日");
  EXPECT_EQ(Plain(Cut(strong("ab") + dim("cd"), 3)), "abc");
  // "one two" fills 7 of 8 columns. The last word has 11 letters, more than a whole line, so it is
  // split after 8.
  auto w = Wrap(T("one two three fourfivesix"), 8);
  std::vector<std::string> got;
  for (const auto& l : w) got.push_back(Plain(l));
  EXPECT_EQ(got, (std::vector<std::string>{"one two", "three", "fourfive", "six"}));
  // Empty text still gives one line, so it keeps its row in a layout.
  EXPECT_EQ(Wrap(T(""), 5).size(), 1u);
  // A tab becomes a space, while escape, delete and the two-byte control character vanish.
  EXPECT_EQ(Clean("a\tb\x1b[31m\x7f\xC2\x85z"), "a b[31mz");
  EXPECT_EQ(Pad("日", 4), "日  ");
}

TEST(Helpers, Formats) {
  EXPECT_EQ(when("2026-03-07T09:05:00Z"), "7 Mar 09:05");
  // 23:59:59 at +02:00 is 21:59:59 in UTC, and the seconds are dropped.
  EXPECT_EQ(when("2026-12-25T23:59:59+02:00"), "25 Dec 21:59");
  EXPECT_EQ(when("yesterday"), "yesterday");
  // Text that does not parse as a time but starts like one keeps its first 16 characters, with the
  // T turned into a space.
  EXPECT_EQ(when("2026-03-07T09:05:00 junk"), "2026-03-07 09:05");
  // 3725 seconds are 62 minutes and 5 seconds: minutes run past 59, and part seconds are dropped,
  // not rounded.
  EXPECT_EQ(clock(std::chrono::seconds(3725)), "62:05");
  EXPECT_EQ(clock(std::chrono::milliseconds(999)), "0:00");
  EXPECT_EQ(tilde("/home/u/src/a"), "~/src/a");
  // The home directory must match up to a slash; a bare prefix test on /home/u would give ~ser2/a.
  EXPECT_EQ(tilde("/home/user2/a"), "/home/user2/a");
  EXPECT_EQ(repo_tag(repo("a/b", true, true, true)), "private, fork, archived");
  EXPECT_EQ(count(1, "file", "files"), "1 file");
  EXPECT_EQ(count(0, "file", "files"), "0 files");
  // "aa · bb" is exactly 7 columns, though more bytes, so the width is measured in columns. Empty
  // input gives one empty line.
  EXPECT_EQ(wrap_keys("aa · bb · cc", 7), (std::vector<std::string>{"aa · bb", "cc"}));
  EXPECT_EQ(wrap_keys("", 7), (std::vector<std::string>{""}));
  Line k = style_keys("q stop (progress is saved) · enter");
  EXPECT_EQ(Plain(k), "q stop (progress is saved) · enter");
  EXPECT_EQ(k[0].style, accentStyle);
  EXPECT_EQ(k[2].style, dimStyle);
  // One tile needs 20 columns; below that no tiles are returned.
  EXPECT_FALSE(tiles(19, {{"repositories", 1, strongStyle}}).has_value());
  auto t = tiles(20, {{"repositories", 0, strongStyle}});
  ASSERT_TRUE(t);
  EXPECT_EQ((*t)[1][3].style, dimStyle);  // a zero is dim
}

TEST(Helpers, TextInput) {
  TextInput in;
  in.Prompt = "> ";
  in.Placeholder = "type";
  EXPECT_EQ(Plain(in.View()), "> type");
  in.Focus();
  // Two lefts put the cursor after "a", backspace removes it and X takes its place, giving "Xbc";
  // ctrl+u at the end then clears it all.
  for (auto k : {"a", "b", "c", "left", "left", "backspace", "X", "end", "ctrl+u"})
    in.Update(Key(k));
  EXPECT_EQ(in.Value(), "");
  // Delete at the start removes "h". The two-byte é counts as one character, both in editing and
  // in the two stars below.
  for (auto k : {"h", "é", "y", "home", "delete"}) in.Update(Key(k));
  EXPECT_EQ(in.Value(), "éy");
  in.Hidden = true;
  EXPECT_EQ(Plain(in.View()), "> **");
  in.Blur();
  // Without focus a key changes nothing.
  in.Update(Key("z"));
  EXPECT_EQ(in.Value(), "éy");
}

}  // namespace
}  // namespace rookhollow::tui
