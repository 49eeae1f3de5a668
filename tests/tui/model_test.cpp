/*
 * Feeds keys and messages to the screens' model and checks its fields and drawn text, with a Fake
 * behind it for accounts, sign-in, listing and passes. `press` and `drive` run the resulting tasks
 * on the test's own thread and feed their messages back, so a sign-in, listing or pass has ended
 * by the next line. Where a state in between is needed, a test sets fields such as `scr` or `cur`
 * by hand, or calls Update and leaves the tasks alone. The backend holds the Fake by shared
 * pointer, so a change made to it halfway through a test shows in the next call.
 */
#include <gtest/gtest.h>

#include "fixture.h"

namespace rookhollow::tui {
namespace {

using namespace testing;

// Two accounts whose tokens work, a third token (tok-new) that no listed account has, and four
// repositories: a plain one, a private one, a fork and an archived one. Tests rely on this order,
// because they compare indexes into it.
std::shared_ptr<Fake> twoAccounts() {
  auto f = std::make_shared<Fake>();
  f->accounts = {{"", "$GITHUB_TOKEN", "tok-env", ""}, {"octo", "gh login", "tok-gh", ""}};
  f->logins = {{"tok-env", "envuser"}, {"tok-gh", "octo"}, {"tok-new", "newbie"}};
  f->repos = {repo("octo/app"), repo("octo/site", true), repo("octo/fork", false, true),
              repo("octo/old", false, false, true)};
  return f;
}

// Signs in with the first account and waits for the listing.
std::unique_ptr<model> onChoose(std::shared_ptr<Fake> f) {
  auto m = std::make_unique<model>(fakeBackend(f));
  drive(*m, m->Init());
  // With two accounts the model waits on the list, so Enter has to choose one. The sign-in and the
  // listing both run inside this press.
  press(*m, "enter");
  return m;
}

// No key is pressed here: Init alone finds the single account, signs it in and lists its
// repositories. The account starts without a login and gets the one the viewer returned.
TEST(SignIn, OneAccountSignsInAtOnceAndFailureShowsTheList) {
  auto f = std::make_shared<Fake>();
  f->accounts = {{"", "$GITHUB_TOKEN", "tok-env", ""}};
  f->logins = {{"tok-env", "envuser"}};
  f->repos = {repo("envuser/a")};
  model m(fakeBackend(f));
  // Set by the constructor, before a task has run. It must be empty again once the listing is in.
  EXPECT_EQ(m.busy, "Looking for a GitHub login");
  drive(m, m.Init());
  EXPECT_EQ(m.scr, chooseScreen);
  EXPECT_EQ(m.login, "envuser");
  EXPECT_EQ(m.accounts[0].Login, "envuser");
  ASSERT_EQ(m.all.size(), 1u);
  EXPECT_TRUE(m.busy.empty());

  // The fake now rejects tok-env, so the same automatic sign-in has to end on the list, with the
  // token's source named in the message and the token itself dropped.
  f->logins.clear();
  model bad(fakeBackend(f));
  drive(bad, bad.Init());
  EXPECT_EQ(bad.scr, signInScreen);
  EXPECT_FALSE(bad.pasting);
  EXPECT_EQ(bad.err,
            "The token from $GITHUB_TOKEN did not work: GitHub rejected the token (401). Check "
            "that it is valid and not expired");
  EXPECT_TRUE(bad.token.empty());

  // No network: the host is named, the token is not blamed.
  f->viewerErr = "could not reach api.github.com: http: Could not resolve host: api.github.com";
  model offline(fakeBackend(f));
  drive(offline, offline.Init());
  EXPECT_EQ(offline.scr, signInScreen);
  EXPECT_EQ(offline.err, f->viewerErr);
}

// With no account to choose, the token field is open and focused from the start. There is no list
// to go back to, so Esc quits instead of leaving the field.
TEST(SignIn, NoAccountOpensPasteModeAndEscQuits) {
  auto f = std::make_shared<Fake>();
  model m(fakeBackend(f));
  drive(m, m.Init());
  EXPECT_TRUE(m.pasting);
  EXPECT_TRUE(m.input.Focused());
  EXPECT_TRUE(press(m, "esc"));
}

// The token screen links to the token page of the host behind the API base.
TEST(SignIn, TokenPageOfTheAPIHost) {
  struct Case {
    std::string api, page;
  };
  for (const auto& c : std::vector<Case>{
           {"https://api.github.com", "https://github.com/settings/personal-access-tokens/new"},
           {"https://ghe.example.test/api/v3",
            "https://ghe.example.test/settings/personal-access-tokens/new"}}) {
    SCOPED_TRACE(c.api);
    auto s = std::make_shared<ghclean::Session>();
    s->API = c.api;
    // `live` works out the page from the API base. Just that string is carried over to the fake
    // backend, so the screen is driven without the live functions.
    backend be = live(s, {});
    EXPECT_EQ(be.tokenPage, c.page);
    auto f = std::make_shared<Fake>();
    backend shown = fakeBackend(f);
    shown.tokenPage = be.tokenPage;
    model m(shown);
    drive(m, m.Init());
    ASSERT_TRUE(m.pasting);
    // The newline is part of the searched text, so a link with anything after the expected page
    // fails.
    EXPECT_NE(screenText(m).find("1. Open " + c.page + "\n"), std::string::npos)
        << screenText(m);
  }
}

TEST(SignIn, PastedTokens) {
  auto f = twoAccounts();
  // A pasted token equal to a known one signs in as that account.
  {
    model m(fakeBackend(f));
    drive(m, m.Init());
    // Rows 0 and 1 are the accounts and row 2 opens the token field.
    press(m, "down");
    press(m, "down");
    press(m, "down");  // stays on the last row
    EXPECT_EQ(m.acct, 2);
    press(m, "enter");
    ASSERT_TRUE(m.pasting);
    // The spaces around the token must be dropped before it is compared. It then matches the
    // second account, so acct moves from 2 to 1 and no third account appears.
    for (char c : std::string(" tok-gh ")) press(m, std::string(1, c));
    press(m, "enter");
    EXPECT_EQ(m.scr, chooseScreen);
    EXPECT_EQ(m.acct, 1);
    EXPECT_EQ(m.accounts.size(), 2u);
    EXPECT_EQ(m.me.Source, "gh login");
  }
  // Another token becomes an "entered" account after it worked; a bad one shows the bare error.
  {
    model m(fakeBackend(f));
    drive(m, m.Init());
    // Puts the cursor on the token row directly, in place of two "down" presses.
    m.acct = 2;
    press(m, "enter");
    for (char c : std::string("nope")) press(m, std::string(1, c));
    press(m, "enter");
    EXPECT_EQ(m.err, github::kRejected);
    EXPECT_EQ(m.accounts.size(), 2u);
    EXPECT_FALSE(m.pasting);
    // Opening the field again must clear both the old error and the old text. If "nope" were left
    // in it, the next token would be sent as "nopetok-new" and be rejected.
    m.acct = 2;
    press(m, "enter");
    EXPECT_TRUE(m.err.empty());
    EXPECT_TRUE(m.input.Value().empty());
    for (char c : std::string("tok-new")) press(m, std::string(1, c));
    press(m, "enter");
    // The new account is appended at index 2 with the login the viewer returned, and becomes the
    // current one.
    ASSERT_EQ(m.accounts.size(), 3u);
    EXPECT_EQ(m.accounts[2], (ghclean::Account{"newbie", "entered", "tok-new", ""}));
    EXPECT_EQ(m.acct, 2);
  }
}

// This account has an SSH host and no token, so the model goes to the listing without asking the
// viewer who it is. The listing's `from` map, which tells how a repository was found, must reach
// the model.
TEST(SignIn, SSHAccountMakesNoRequest) {
  auto f = std::make_shared<Fake>();
  f->accounts = {{"sshuser", "SSH (github.com)", "", "github.com"}};
  f->repos = {repo("sshuser/a")};
  f->from = std::map<std::string, std::string>{{"sshuser/a", "public"}};
  model m(fakeBackend(f));
  drive(m, m.Init());
  EXPECT_EQ(m.scr, chooseScreen);
  EXPECT_TRUE(f->viewerCalls.empty());
  EXPECT_EQ(m.from.at("sshuser/a"), "public");
  // "+" opens the add field only for an SSH account.
  press(m, "+");
  EXPECT_TRUE(m.adding);
}

TEST(Choose, SwitchesSelectionAndFilter) {
  auto f = twoAccounts();
  auto m = onChoose(f);
  ASSERT_EQ(m->scr, chooseScreen);
  // `visible` gives indexes into `all`. The fork (2) and the archived repository (3) are hidden
  // until "f" and "r" show them.
  EXPECT_EQ(m->visible(), (std::vector<int>{0, 1}));
  // Ticks what is visible, here 0 and 1, and not the two hidden ones.
  press(*m, "a");
  EXPECT_EQ(m->picked.size(), 2u);
  press(*m, "f");
  press(*m, "r");
  EXPECT_EQ(m->visible().size(), 4u);
  press(*m, "down");
  press(*m, "down");
  press(*m, " ");  // ticks octo/fork
  press(*m, "down");
  press(*m, "down");
  // The cursor stood on 2, so two more presses would give 4 without the limit.
  EXPECT_EQ(m->cur, 3);  // at most the last
  press(*m, " ");        // ticks octo/old
  EXPECT_EQ(m->selection().size(), 4u);
  // Ticked repositories hidden by the switches leave the selection, those hidden by the filter
  // do not.
  press(*m, "f");
  press(*m, "r");
  // `selection` is narrower than the ticks: octo/fork and octo/old drop out of it once their
  // switches are off, which leaves octo/app and octo/site.
  EXPECT_EQ(m->selection().size(), 2u);
  press(*m, "/");
  for (char c : std::string("SITE")) press(*m, std::string(1, c));
  // The filter ignores case, so "SITE" finds octo/site.
  EXPECT_EQ(m->visible(), (std::vector<int>{1}));
  // Enter leaves the filter field but keeps its text in force. The Esc further down is what clears
  // it.
  press(*m, "enter");
  EXPECT_FALSE(m->filtering);
  EXPECT_EQ(m->filter.Value(), "SITE");
  EXPECT_EQ(m->selection().size(), 2u);
  // "n" unticks only the visible ones.
  press(*m, "n");
  // octo/site was the one visible row and loses its tick; octo/app, hidden by the filter, keeps
  // its own.
  EXPECT_EQ(m->selection().size(), 1u);
  press(*m, "esc");
  EXPECT_TRUE(m->filter.Value().empty());

  // An empty visible list never indexes.
  press(*m, "/");
  for (char c : std::string("zzz")) press(*m, std::string(1, c));
  press(*m, "enter");
  EXPECT_TRUE(m->visible().empty());
  // Each of these keys moves the cursor or ticks rows, and with no row to act on each must leave
  // the cursor at 0. The drawing after it must cope with the empty list as well.
  for (auto k : {" ", "down", "pgdown", "up", "pgup", "l", "u", "a"}) press(*m, k);
  EXPECT_EQ(m->cur, 0);
  screenText(*m);
}

TEST(Choose, EnterWithNothingTickedHintsAndLocalAndUnchecked) {
  auto f = twoAccounts();
  f->local = {{"octo/site", "/src/site"}};
  // A history entry makes octo/app count as checked, so "u" is left with octo/site alone.
  f->history = {{"octo/app", {1, 0, 0, "2026-03-07T09:05:00Z"}}};
  auto m = onChoose(f);
  press(*m, "enter");
  EXPECT_EQ(m->scr, chooseScreen);
  EXPECT_EQ(m->hint,
            "Nothing is selected yet. Space ticks a repository, a ticks all, u ticks "
            "those not checked yet.");
  press(*m, "l");
  EXPECT_TRUE(m->hint.empty());
  EXPECT_EQ(m->picked, (std::set<std::string>{"octo/site"}));
  // Clears the tick that "l" made. Without this the last check would pass even if "u" did nothing.
  press(*m, "n");
  press(*m, "u");
  EXPECT_EQ(m->picked, (std::set<std::string>{"octo/site"}));
}

TEST(Choose, AddByName) {
  auto f = std::make_shared<Fake>();
  f->accounts = {{"me", "SSH (work)", "", "work"}};
  f->repos = {repo("me/one"), repo("me/two")};
  f->from = std::map<std::string, std::string>{{"me/one", "local clone"}, {"me/two", "public"}};
  model m(fakeBackend(f));
  drive(m, m.Init());
  // A filter that would hide the repository added further down, to show that adding clears it.
  m.filter.SetValue("one");
  struct Case {
    std::string typed;
    bool ok;
  } cases[] = {{"not a name", false}, {".git", false}, {"-x/y", false}};
  // The first two texts have no slash, and the third has an owner that begins with a dash. Each
  // time the field stays open with the typed text still in it, so it can be corrected, and Esc
  // drops both the field and the error.
  for (const auto& c : cases) {
    press(m, "+");
    for (char ch : c.typed) press(m, std::string(1, ch));
    press(m, "enter");
    EXPECT_TRUE(m.adding) << c.typed;
    EXPECT_EQ(m.err, "Type it as owner/name, for example my-org/website.");
    EXPECT_EQ(m.add.Value(), c.typed);
    press(m, "esc");
    EXPECT_FALSE(m.adding);
    EXPECT_TRUE(m.err.empty());
  }
  press(m, "+");
  // The ".git" ending is cut off, so the repository is listed as other/lib.
  for (char ch : std::string("other/lib.git")) press(m, std::string(1, ch));
  press(m, "enter");
  EXPECT_FALSE(m.adding);
  ASSERT_EQ(m.all.size(), 3u);
  EXPECT_EQ(m.all[2].FullName, "other/lib");
  EXPECT_EQ(m.from.at("other/lib"), "added");
  EXPECT_TRUE(m.picked.contains("other/lib"));
  EXPECT_TRUE(m.filter.Value().empty());
  // The new entry is the third of the list, and with the filter gone its visible position is 2 as
  // well.
  EXPECT_EQ(m.cur, 2);
  // A name already listed is ticked and put under the cursor, not added again.
  press(m, "+");
  // Names are matched without regard to case, and the entry keeps the spelling it was listed with.
  for (char ch : std::string("ME/TWO")) press(m, std::string(1, ch));
  press(m, "enter");
  EXPECT_EQ(m.all.size(), 3u);
  EXPECT_TRUE(m.picked.contains("me/two"));
  EXPECT_EQ(m.cur, 1);
}

TEST(Choose, CursorPastAShrunkListIsClamped) {
  auto f = twoAccounts();
  auto m = onChoose(f);
  // Two rows are visible, so 9 must be brought down to 1, both where the cursor is drawn and where
  // Space ticks. Used as it is, it would index past the list.
  m->cur = 9;  // as after a new, shorter listing
  std::string s = Plain(m->View());
  EXPECT_NE(s.find("  > [ ] octo/site"), std::string::npos) << s;
  press(*m, " ");
  EXPECT_EQ(m->picked, (std::set<std::string>{"octo/site"}));
  EXPECT_EQ(m->cur, 1);
}

TEST(Choose, ListingErrorRetriesAndSwitches) {
  auto f = twoAccounts();
  f->listErr = "GitHub API 500: boom";
  auto m = onChoose(f);
  EXPECT_EQ(m->err, "GitHub API 500: boom");
  // A key with no meaning here must not wipe the error, or the reason for the empty list would be
  // lost.
  press(*m, "x");
  EXPECT_EQ(m->err, "GitHub API 500: boom");
  f->listErr.clear();
  // With nothing listed because of the error, Enter asks for the listing again instead of starting
  // a pass.
  press(*m, "enter");
  EXPECT_TRUE(m->err.empty());
  EXPECT_EQ(m->all.size(), 4u);
  press(*m, "s");
  EXPECT_EQ(m->scr, signInScreen);
  EXPECT_EQ(m->acct, 0);
}

// Goes through both passes. The check finds one infected branch in octo/app, and the fix pass,
// which the fake answers from its `fix` table, reports that branch as pushed.
TEST(Pass, CheckReviewConfirmFix) {
  auto f = twoAccounts();
  f->check = {{"octo/app",
               {branch("main", remediate::kInfected, {"a.js: payload stripped"}),
                branch("dev", remediate::kClean)}},
              {"octo/site", {branch("main", remediate::kClean)}}};
  f->fix = {{"octo/app", {branch("main", remediate::kPushed, {"a.js: payload stripped"})}}};
  auto m = onChoose(f);
  press(*m, "a");
  press(*m, "enter");
  ASSERT_EQ(m->scr, reportScreen);
  EXPECT_FALSE(m->final);
  EXPECT_EQ(m->code, 1);
  EXPECT_EQ(m->todoBranches, 1);
  ASSERT_EQ(m->todo.size(), 1u);
  EXPECT_EQ(m->todo[0].FullName, "octo/app");
  ASSERT_EQ(m->rows.size(), 2u);
  EXPECT_EQ(m->rows[0].branches.size(), 2u);
  EXPECT_TRUE(m->rows[1].res);
  // The log line keeps the latest message, which came from the second repository.
  EXPECT_EQ(m->logLine, "cloning octo/site");
  press(*m, "s");  // not honoured on a report that offers a fix
  EXPECT_EQ(m->scr, reportScreen);
  press(*m, "enter");
  EXPECT_EQ(m->scr, confirmScreen);
  press(*m, "n");
  EXPECT_EQ(m->scr, reportScreen);
  press(*m, "enter");
  press(*m, "y");
  // Two passes and not three: the "n" on the confirm screen went back without starting one. The
  // second pass gets just the repository that needs a fix, although two were ticked.
  ASSERT_EQ(f->passes.size(), 2u);
  EXPECT_EQ(f->passes[1], (std::vector<std::string>{"octo/app"}));
  EXPECT_TRUE(f->passApply[1]);
  EXPECT_EQ(m->scr, reportScreen);
  EXPECT_TRUE(m->final);
  EXPECT_EQ(m->code, 0);
  press(*m, "b");
  EXPECT_EQ(m->scr, chooseScreen);
  // Going back keeps the ticks of both repositories, not just of the one that was fixed.
  EXPECT_EQ(m->picked.size(), 2u);
}

TEST(Pass, CleanCheckIsFinalAndReportKeys) {
  auto f = twoAccounts();
  f->check = {{"octo/app", {branch("main", remediate::kClean)}}};
  auto m = onChoose(f);
  press(*m, " ");
  press(*m, "enter");
  ASSERT_EQ(m->scr, reportScreen);
  EXPECT_TRUE(m->final);
  EXPECT_EQ(m->code, 0);
  press(*m, "up");
  EXPECT_EQ(m->scroll, 0);
  press(*m, "down");
  press(*m, "pgdown");
  // The keys move `scroll` without looking at the length of the report, so it can run past the end
  // until the next drawing brings it back.
  EXPECT_EQ(m->scroll, 17);
  m->View();  // clamps
  EXPECT_EQ(m->scroll, 0);
  press(*m, "s");
  EXPECT_EQ(m->scr, signInScreen);
}

TEST(Pass, QuitKeysAndCodes) {
  auto f = twoAccounts();
  f->check = {{"octo/app", {branch("main", remediate::kInfected)}}};
  auto m = onChoose(f);
  // Quitting is just a flag in the returned command, so the same model can be used again below.
  EXPECT_TRUE(press(*m, "q"));
  EXPECT_FALSE(m->interrupted);
  EXPECT_EQ(m->code, 0);
  // Declining the fix after infected branches leaves code 1.
  press(*m, " ");
  press(*m, "enter");
  EXPECT_TRUE(press(*m, "q"));
  EXPECT_EQ(m->code, 1);
  EXPECT_FALSE(m->interrupted);
}

TEST(Pass, StopOnTheRunScreen) {
  auto f = twoAccounts();
  auto m = onChoose(f);
  // The run screen by hand, so the stop lands while the pass is "running".
  m->scr = runScreen;
  // The first stop does not quit. It cancels the context and waits for the pass to report its end;
  // the passDoneMsg fed in below is what quits.
  EXPECT_FALSE(press(*m, "q"));
  EXPECT_TRUE(m->stopping);
  EXPECT_TRUE(m->ctx->Done());
  EXPECT_TRUE(drive(*m, m->Update(Msg(passDoneMsg{}))));
  EXPECT_TRUE(m->interrupted);

  auto m2 = onChoose(f);
  m2->scr = runScreen;
  // Update is called directly because the Quit flag is all that matters here. The second Ctrl+C
  // quits without waiting for a passDoneMsg.
  EXPECT_FALSE(m2->Update(Msg(CtrlC())).Quit);
  EXPECT_TRUE(m2->Update(Msg(CtrlC())).Quit);
  EXPECT_TRUE(m2->interrupted);

  // Ctrl+C elsewhere quits without the stopped line.
  auto m3 = onChoose(f);
  EXPECT_TRUE(m3->Update(Msg(CtrlC())).Quit);
  EXPECT_FALSE(m3->interrupted);
}

TEST(Pass, EventsOutOfRangeAreIgnored) {
  auto f = twoAccounts();
  auto m = onChoose(f);
  // With no rows, index 5 is out of range and so is the current row 0 that the other two events
  // refer to. Each event must be dropped, and `at` must not move to 5.
  m->rows.clear();
  m->at = 0;
  for (ghclean::Event e :
       {ghclean::Event(ghclean::RepoStarted{5, 1, {}}),
        ghclean::Event(ghclean::BranchDone{"x", {}}), ghclean::Event(ghclean::RepoDone{{}})}) {
    m->Update(Msg(eventMsg{e}));
  }
  EXPECT_EQ(m->at, 0);
  // The run screen must also draw when it has no rows.
  m->scr = runScreen;
  screenText(*m);
}

}  // namespace
}  // namespace rookhollow::tui
