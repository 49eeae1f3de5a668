/*
 * Runs the guided screens as a state machine: Update takes one message, changes the fields and
 * returns the next command. Sign-in and listing run as tasks and a pass runs in its own thread;
 * they work on copies and answer with messages, so they do not reach into the model. The path goes
 * from accounts to sign-in, the repository list, a dry run and its report, then after a
 * confirmation to a second pass that applies changes. Shutdown has a fixed order in RunWith:
 * cancel the context, end the pass, then wait for the tasks.
 */
#include "tui/model.h"

#include <algorithm>
#include <cstdio>
#include <iostream>

#include "base/strings.h"
#include "ghclean/ssh.h"

namespace rookhollow::tui {
namespace {

namespace strs = base::strings;

// Joins several lambdas into one callable for std::visit; the using line puts their call operators
// in one overload set, so the held type picks the lambda. An alternative that no lambda accepts is
// a compile error.
template <class... F>
struct overloaded : F... {
  using F::operator()...;
};
template <class... F>
overloaded(F...) -> overloaded<F...>;

constexpr size_t kQueueSize = 64;

std::string lower(std::string_view s) { return strs::ToLower(s); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// The live backend

backend live(std::shared_ptr<ghclean::Session> s, std::function<std::vector<std::string>()> dirs) {
  backend be;
  be.accounts = [s](const remediate::Context& ctx) { return ghclean::AllAccounts(ctx, s->API); };
  be.viewer = [s](const remediate::Context& ctx, const std::string& token) {
    return github::New(token, s->API).Viewer(ghclean::GitHubContext(ctx));
  };
  be.listRepos = [s, dirs](const remediate::Context& ctx, const ghclean::Account& a) {
    repoListing out;
    // An account with an SSHHost is listed through a client without a token and returns early.
    // This is the one branch that sets out.from, so an unset origin map marks a token account.
    if (!a.SSHHost.empty()) {
      github::Client c = github::New("", s->API);
      auto l = ghclean::SSHRepos(ctx, c, dirs ? dirs() : std::vector<std::string>{}, a);
      out.repos = std::move(l.Repos);
      out.from = std::move(l.Origin);
      return out;
    }
    auto l = ghclean::ListRepos(ctx, github::New(a.Token, s->API), {}, true, true);
    if (!l) {
      out.err = l.error().message;
    } else {
      out.repos = std::move(l->Repos);
    }
    return out;
  };
  be.run = [s](const remediate::Context& ctx, const ghclean::Account& a,
               const std::vector<github::Repo>& repos, bool apply,
               const ghclean::EventFunc& on_event) {
    // The session is shared between passes, so both credentials are set again before each Run.
    // Without the clear, a token account used after an SSH one would still carry the old SSH
    // command.
    s->Token = a.Token;
    s->SSHCommand.clear();
    if (!a.SSHHost.empty()) s->SSHCommand = ghclean::BatchSSH(ctx);
    return s->Run(ctx, repos, apply, on_event);
  };
  be.local = [dirs] { return ghclean::LocalClones(dirs ? dirs() : std::vector<std::string>{}); };
  be.history = [s] { return ghclean::RepoHistory(s->State, s->API); };
  // The token page of the web host behind the API (github.com for the public API).
  const std::string scheme =
      std::string_view(s->API).starts_with("http://") ? "http://" : "https://";
  be.tokenPage = scheme + ghclean::gh_host(s->API) + "/settings/personal-access-tokens/new";
  return be;
}

// ---------------------------------------------------------------------------------------------
// The model

passTask::~passTask() {
  // Closes before joining, so the thread is not left working with an open queue that nobody reads
  // any more. The joinable test covers a task whose thread was never started.
  if (events) events->Close();
  if (thread.joinable()) thread.join();
}

model::model(backend b) : be(std::move(b)), ctx(std::make_shared<remediate::Context>()) {
  cancel = [c = ctx] { c->Cancel(); };
  input.Prompt = "  Token: ";
  input.Placeholder = "paste the token here";
  input.Hidden = true;
  input.EchoChar = "*";
  filter.Prompt = "  Filter: ";
  add.Prompt = "  Add owner/name: ";
  // A non-empty busy makes key_token ignore keys until the account search started by Init has
  // answered.
  busy = "Looking for a GitHub login";
}

model::~model() { EndPass(); }

// Cancels before dropping the task, because the passTask destructor joins and would otherwise wait
// for the whole pass. Without a pass it does nothing, so the destructor may call it again after
// RunWith has.
void model::EndPass() {
  if (!events) return;
  cancel();
  events.reset();  // closes the queue and joins the thread
}

Command model::Init() {
  auto be_accounts = be.accounts;
  auto c = ctx;
  return Batch<Msg>(
      {spin.Tick<Msg>(), Task<Msg>([be_accounts, c] {
         return Msg(accountsMsg{be_accounts ? be_accounts(*c) : std::vector<ghclean::Account>{}});
       })});
}

Command model::Update(const Msg& msg) {
  Command out;
  std::visit(overloaded{
                 [&](const std::monostate&) {},
                 [&](const KeyMsg& k) { out = key(k); },
                 [&](const WindowSizeMsg& m) {
                   w = m.Width;
                   h = m.Height;
                 },
                 [&](const SpinnerTickMsg& m) { out = spin.Update<Msg>(m); },
                 [&](const accountsMsg& m) {
                   accounts = m.accounts;
                   if (accounts.size() == 1) {
                     out = sign_in(0, accounts[0].Token);
                   } else {
                     out = choose_account();
                   }
                 },
                 [&](const viewerMsg& m) { on_viewer(m, out); },
                 [&](const reposMsg& m) { on_repos(m); },
                 [&](const eventMsg& m) {
                   on_event(m.e);
                   // Each wait delivers one message, so it is started again here; otherwise the
                   // rest of the pass, passDoneMsg included, would stay in the queue. passDoneMsg
                   // comes last and starts no new wait.
                   out = wait_for();
                 },
                 [&](const passDoneMsg& m) {
                   if (stopping) {
                     interrupted = true;
                     out = Quit<Msg>();
                   } else {
                     report(m.results);
                   }
                 },
             },
             msg);
  return out;
}

// The window height less 13, but at least 3. Before the first WindowSizeMsg h is 0 and 24 is
// assumed, giving 11; a height of 14 gives 1, which is raised to 3.
int model::body_height() const { return std::max((h ? h : 24) - 13, 3); }

int model::report_page() const { return std::max((h ? h : 24) - 8, 3); }

// Returns positions in all, so cur counts rows of this result and must be mapped back through it:
// with {2, 5} and cur 1 the repository is all[5]. An empty filter passes every name, because
// finding an empty string gives 0.
std::vector<int> model::visible() const {
  std::string f = lower(strs::TrimSpace(filter.Value()));
  std::vector<int> out;
  for (size_t i = 0; i < all.size(); ++i) {
    const auto& r = all[i];
    if (r.Fork && !forks) continue;
    if (r.Archived && !archived) continue;
    if (lower(r.FullName).find(f) == std::string::npos) continue;
    out.push_back(static_cast<int>(i));
  }
  return out;
}

// Ignores the filter text, so a ticked repository stays selected while the filter hides it. The
// two switches do count: a ticked fork is left out while forks is off, yet stays in picked and
// returns when forks is on again.
std::vector<github::Repo> model::selection() const {
  std::vector<github::Repo> out;
  for (const auto& r : all) {
    if (!picked.contains(r.FullName)) continue;
    if (r.Fork && !forks) continue;
    if (r.Archived && !archived) continue;
    out.push_back(r);
  }
  return out;
}

// index is a position in accounts, or -1 for a pasted token; on_viewer reads it back from signing
// when the answer arrives. An account with an SSHHost already has its login, so its task answers
// without be.viewer and then takes the same path through on_viewer.
Command model::sign_in(int index, std::string tok) {
  signing = index;
  token = std::move(tok);
  busy = "Signing in to GitHub";
  err.clear();
  if (index >= 0 && index < static_cast<int>(accounts.size()) &&
      !accounts[static_cast<size_t>(index)].SSHHost.empty()) {
    std::string l = accounts[static_cast<size_t>(index)].Login;
    return Task<Msg>([l] { return Msg(viewerMsg{l, ""}); });
  }
  auto viewer = be.viewer;
  auto c = ctx;
  std::string t = token;
  return Task<Msg>([viewer, c, t] {
    if (!viewer) return Msg(viewerMsg{"", "no sign-in available"});
    auto r = viewer(*c, t);
    if (!r) {
      // The error text must not be empty, since on_viewer takes an empty err as success.
      return Msg(viewerMsg{"", r.error().message.empty() ? "sign-in failed" : r.error().message,
                           github::IsRejected(r.error())});
    }
    return Msg(viewerMsg{*r, ""});
  });
}

// Empties the input so that an earlier token does not stay in it, and goes straight to pasting
// when there are no accounts. err is left alone, because on_viewer sets it just before calling
// this.
Command model::choose_account() {
  scr = signInScreen;
  busy.clear();
  pasting = accounts.empty();
  input.SetValue("");
  if (pasting) {
    input.Focus();
  } else {
    input.Blur();
  }
  return {};
}

std::string model::busy_after_sign_in() const {
  return me.SSHHost.empty()
             ? "Listing the repositories you can push to"
             : "Looking for this account's repositories on this computer and on GitHub";
}

void model::on_viewer(const viewerMsg& m, Command& out) {
  if (!m.err.empty()) {
    err = m.err;
    // Only a token GitHub refused is blamed on the token (not a host that cannot be reached).
    if (signing >= 0 && signing < static_cast<int>(accounts.size()) && m.rejected) {
      err = "The token from " + accounts[static_cast<size_t>(signing)].Source +
            " did not work: " + m.err;
    }
    token.clear();
    out = choose_account();
    return;
  }
  if (signing < 0 || signing >= static_cast<int>(accounts.size())) {
    accounts.push_back(ghclean::Account{"", "entered", token, ""});
    signing = static_cast<int>(accounts.size()) - 1;
  }
  // Taken after the push_back above, which may move the elements. The login is stored before the
  // copy into me, so load_repos and the passes get it too.
  auto& a = accounts[static_cast<size_t>(signing)];
  a.Login = m.login;
  me = a;
  login = m.login;
  acct = signing;
  scr = chooseScreen;
  picked.clear();
  all.clear();
  cur = 0;
  from.clear();
  adding = false;
  filter.SetValue("");
  err.clear();
  busy = busy_after_sign_in();
  out = load_repos();
}

Command model::load_repos() {
  auto list = be.listRepos;
  auto loc = be.local;
  auto c = ctx;
  ghclean::Account a = me;
  return Task<Msg>([list, loc, c, a] {
    reposMsg m;
    if (list) {
      repoListing l = list(*c, a);
      m.repos = std::move(l.repos);
      m.from = std::move(l.from);
      m.err = std::move(l.err);
    }
    if (loc) m.local = loc();
    return Msg(std::move(m));
  });
}

void model::on_repos(const reposMsg& m) {
  busy.clear();
  if (!m.err.empty()) {
    err = m.err;
    return;
  }
  all = m.repos;
  from = m.from ? *m.from : std::map<std::string, std::string>{};
  local = m.local;
  history = be.history ? be.history() : std::map<std::string, ghclean::History>{};
}

Command model::key(const KeyMsg& k) {
  // Handled ahead of the screens, so Ctrl+C also works while text is being typed or busy blocks
  // the other keys.
  if (k.Type == KeyType::CtrlC) return leave();
  switch (scr) {
    case signInScreen:
      return key_token(k);
    case chooseScreen:
      return key_repos(k);
    case runScreen:
      if (k.Key == "q") return leave();
      return {};
    case reportScreen:
      return key_report(k);
    case confirmScreen:
      return key_confirm(k);
  }
  return {};
}

Command model::key_token(const KeyMsg& k) {
  if (!busy.empty()) return {};
  const std::string& s = k.Key;
  if (pasting) {
    if (s == "enter") {
      std::string value(strs::TrimSpace(input.Value()));
      if (value.empty()) return {};
      input.Blur();
      for (size_t j = 0; j < accounts.size(); ++j) {
        if (accounts[j].Token == value) return sign_in(static_cast<int>(j), value);
      }
      return sign_in(-1, value);
    }
    if (s == "esc") {
      if (!accounts.empty()) return choose_account();
      return Quit<Msg>();
    }
    input.Update(k);
    return {};
  }
  const int n = static_cast<int>(accounts.size());
  if (s == "up" || s == "k") {
    acct = std::max(acct - 1, 0);
  } else if (s == "down" || s == "j") {
    // The highest position is n, one past the last account, and stands for pasting another token:
    // with two accounts, 0 and 1 sign in and 2 opens the input.
    acct = std::min(acct + 1, n);
  } else if (s == "enter") {
    if (acct >= 0 && acct < n) return sign_in(acct, accounts[static_cast<size_t>(acct)].Token);
    pasting = true;
    err.clear();
    input.Focus();
  } else if (s == "q" || s == "esc") {
    return Quit<Msg>();
  }
  return {};
}

void model::close_add() {
  adding = false;
  err.clear();
  add.SetValue("");
  add.Blur();
}

// Looks the name up in lower case; from[key] makes an empty entry for a new name, which is then
// filled. A known name is not added twice, only ticked in the spelling it has in all. The filter
// is cleared so that its text cannot hide the row the cursor should move to.
void model::add_repo(const std::string& name) {
  std::string key = lower(name);
  if (from[key].empty()) {
    from[key] = "added";
    all.push_back(ghclean::SSHRepo(me, name));
  }
  for (size_t i = 0; i < all.size(); ++i) {
    if (!strs::EqualFold(all[i].FullName, name)) continue;
    picked.insert(all[i].FullName);
    filter.SetValue("");
    auto vis = visible();
    auto it = std::find(vis.begin(), vis.end(), static_cast<int>(i));
    if (it != vis.end()) cur = static_cast<int>(it - vis.begin());
  }
}

// The modes are tested in order: busy, error, filter, add field, and last the list. Each one
// returns after its key, so a letter typed into a field does not also act as a list command.
Command model::key_repos(const KeyMsg& k) {
  const std::string& s = k.Key;
  if (!busy.empty()) {
    if (s == "q") return Quit<Msg>();
    return {};
  }
  // While adding, err holds the message about the form of the name; without the second test the
  // next key would go to the retry keys instead of the field.
  if (!err.empty() && !adding) {
    if (s == "enter") {
      err.clear();
      busy = busy_after_sign_in();
      return load_repos();
    }
    if (s == "s") {
      err.clear();
      return choose_account();
    }
    if (s == "q" || s == "esc") return Quit<Msg>();
    return {};
  }
  if (filtering) {
    if (s == "enter") {
      filtering = false;
      filter.Blur();
    } else if (s == "esc") {
      filter.SetValue("");
      filtering = false;
      filter.Blur();
    } else {
      filter.Update(k);
    }
    cur = 0;
    return {};
  }
  if (adding) {
    if (s == "enter") {
      std::string value(strs::TrimSpace(add.Value()));
      // For example, my-org/site.git has 15 characters and is cut to the 11 of my-org/site.
      if (value.size() > 3 && value.ends_with(".git")) value.resize(value.size() - 4);
      if (!ghclean::IsFullName(value)) {
        err = "Type it as owner/name, for example my-org/website.";
        return {};
      }
      add_repo(value);
      close_add();
    } else if (s == "esc") {
      close_add();
    } else {
      add.Update(k);
    }
    return {};
  }

  hint.clear();
  const auto vis = visible();
  const int nvis = static_cast<int>(vis.size());
  const int last = std::max(nvis - 1, 0);
  // The list may have shrunk since the last key. With no rows last is 0 and so is cur, which is
  // why the space key still tests cur against nvis.
  cur = std::clamp(cur, 0, last);
  auto lower_name = [&](int vi) {
    return lower(all[static_cast<size_t>(vis[static_cast<size_t>(vi)])].FullName);
  };
  auto name_at = [&](int vi) -> const std::string& {
    return all[static_cast<size_t>(vis[static_cast<size_t>(vi)])].FullName;
  };
  if (s == " ") {
    if (cur >= 0 && cur < nvis) {
      const std::string& n = name_at(cur);
      if (!picked.erase(n)) picked.insert(n);
    }
  } else if (s == "a" || s == "n") {
    // Only visible rows change; ticks on repositories hidden by the filter or the switches stay as
    // they are.
    for (int i = 0; i < nvis; ++i) {
      if (s == "a") {
        picked.insert(name_at(i));
      } else {
        picked.erase(name_at(i));
      }
    }
  } else if (s == "l") {
    for (int i = 0; i < nvis; ++i) {
      // local and history are looked up by lower-case name, while picked keeps the spelling found
      // in all.
      if (local.contains(lower_name(i))) picked.insert(name_at(i));
    }
  } else if (s == "u") {
    for (int i = 0; i < nvis; ++i) {
      if (!history.contains(lower_name(i))) picked.insert(name_at(i));
    }
  } else if (s == "f") {
    forks = !forks;
    cur = 0;
  } else if (s == "r") {
    archived = !archived;
    cur = 0;
  } else if (s == "/") {
    filtering = true;
    filter.Focus();
  } else if (s == "+") {
    if (!me.SSHHost.empty()) {
      adding = true;
      add.Focus();
    }
  } else if (s == "j" || s == "down") {
    cur = std::min(cur + 1, last);
  } else if (s == "k" || s == "up") {
    cur = std::max(cur - 1, 0);
  } else if (s == "pgdown") {
    cur = std::min(cur + body_height(), last);
  } else if (s == "pgup") {
    cur = std::max(cur - body_height(), 0);
  } else if (s == "esc") {
    filter.SetValue("");
    cur = 0;
  } else if (s == "s") {
    err.clear();
    return choose_account();
  } else if (s == "enter") {
    auto sel = selection();
    if (!sel.empty()) return start_pass(false, std::move(sel));
    if (!all.empty()) {
      hint =
          "Nothing is selected yet. Space ticks a repository, a ticks all, u ticks those not "
          "checked yet.";
    }
  } else if (s == "q") {
    return Quit<Msg>();
  }
  return {};
}

Command model::key_report(const KeyMsg& k) {
  const std::string& s = k.Key;
  if (s == "j" || s == "down") {
    ++scroll;
  } else if (s == "k" || s == "up") {
    scroll = std::max(scroll - 1, 0);
  } else if (s == " " || s == "pgdown") {
    scroll += report_page();
  } else if (s == "pgup") {
    scroll = std::max(scroll - report_page(), 0);
  } else if (s == "b") {
    scr = chooseScreen;
    hint.clear();
  } else if (s == "s") {
    if (final) {
      err.clear();
      return choose_account();
    }
  } else if (s == "enter") {
    if (final) return Quit<Msg>();
    scr = confirmScreen;
  } else if (s == "q" || s == "esc") {
    return Quit<Msg>();
  }
  return {};
}

Command model::key_confirm(const KeyMsg& k) {
  const std::string& s = k.Key;
  if (s == "y" || s == "Y") return start_pass(true, todo);
  if (s == "n" || s == "N" || s == "q" || s == "esc") scr = reportScreen;
  return {};
}

// Resets the run screen, then starts a thread that sends events and finally one passDoneMsg. rows
// and passRepos keep the order of repos, because events and results are matched to them by
// position.
Command model::start_pass(bool apply_, std::vector<github::Repo> repos) {
  // The previous pass has sent its last message; its thread is at its end.
  events.reset();
  scr = runScreen;
  apply = apply_;
  passRepos = repos;
  at = 0;
  logLine.clear();
  started = now();
  rows.clear();
  for (const auto& r : repos) rows.push_back(row{r, false, {}, nullptr});

  auto task = std::make_shared<passTask>();
  task->events = std::make_shared<Queue<Msg>>(kQueueSize);
  // The thread gets the queue and not the task. If it owned the task, dropping events would not
  // destroy it, and so would neither close the queue nor join.
  auto q = task->events;
  auto run = be.run;
  auto c = ctx;
  ghclean::Account a = me;
  task->thread = std::thread([q, run, c, a, repos = std::move(repos), apply_] {
    std::vector<remediate::Result> res;
    try {
      if (run) {
        res =
            run(*c, a, repos, apply_, [q](const ghclean::Event& e) { q->Send(Msg(eventMsg{e})); });
      }
    } catch (...) {
    }
    q->Send(Msg(passDoneMsg{std::move(res)}));
  });
  events = task;
  return wait_for();
}

Command model::wait_for() {
  if (!events) return {};
  auto q = events->events;
  return Task<Msg>([q] {
    auto m = q->Recv();
    return m ? std::move(*m) : Msg(std::monostate{});
  });
}

// Finished branches and results go to the row chosen by the latest RepoStarted, so the order of
// events matters. An index outside rows is ignored and at keeps its value.
void model::on_event(const ghclean::Event& e) {
  const int n = static_cast<int>(rows.size());
  const bool ok = at >= 0 && at < n;
  std::visit(overloaded{
                 [&](const ghclean::RepoStarted& s) {
                   if (s.Index >= 0 && s.Index < n) {
                     at = s.Index;
                     rows[static_cast<size_t>(at)].started = true;
                   }
                 },
                 [&](const ghclean::Log& l) { logLine = l.Msg; },
                 [&](const ghclean::BranchDone& b) {
                   if (ok) rows[static_cast<size_t>(at)].branches.push_back(b.Branch);
                 },
                 [&](const ghclean::RepoDone& d) {
                   if (ok) {
                     rows[static_cast<size_t>(at)].res =
                         std::make_shared<remediate::Result>(d.Result);
                   }
                 },
             },
             e);
}

void model::report(std::vector<remediate::Result> res) {
  scr = reportScreen;
  results = std::move(res);
  scroll = 0;
  history = be.history ? be.history() : std::map<std::string, ghclean::History>{};
  sum = ghclean::Summarize(results, apply);
  code = sum.ExitCode();
  todo.clear();
  todoBranches = 0;
  if (!apply) {
    for (size_t i = 0; i < results.size(); ++i) {
      int infected = 0;
      for (const auto& b : results[i].Branches) {
        if (b.Status == remediate::kInfected) ++infected;
      }
      if (infected > 0 && i < passRepos.size()) {
        todo.push_back(passRepos[i]);
        todoBranches += infected;
      }
    }
  }
  final = apply || todoBranches == 0;
}

// On the run screen the first call only cancels, and the program quits when passDoneMsg arrives. A
// second call quits at once and marks the run as interrupted. On the other screens it quits
// directly with interrupted false, so no stopped line is printed.
Command model::leave() {
  if (scr != runScreen || stopping) {
    interrupted = scr == runScreen;
    return Quit<Msg>();
  }
  stopping = true;
  cancel();
  return {};
}

// ---------------------------------------------------------------------------------------------
// Running

RunResult RunWith(backend be, Terminal& term, std::ostream& out) {
  RunResult rr;
  auto m = std::make_unique<model>(std::move(be));
  {
    Program<model> prog(*m, term);
    auto r = prog.Run();
    m->cancel();
    if (!r) {
      rr.err = std::unexpected(r.error());
    } else if (*r != 0 && m->scr == runScreen && m->events) {
      // A terminating signal while a pass ran: it is stopped like a second stop.
      m->interrupted = true;
    }
    if (m->interrupted) {
      out << "Stopped. Progress is saved: open Rookhollow again to continue where it stopped.\n";
      out.flush();
    }
    // The pass ends after its current repository; only then are the shared objects let go.
    m->EndPass();
    prog.WaitTasks(std::chrono::milliseconds(2000));
  }
  // The code comes from the latest report and stays 0 if there was none. After a stop it is at
  // least 1: 0 becomes 1, while 2 stays 2.
  rr.code = m->code;
  // A stopped pass did not finish: like an interrupted github-clean.
  if (m->interrupted) rr.code = std::max(rr.code, 1);
  return rr;
}

RunResult Run(ghclean::Session session, std::function<std::vector<std::string>()> repoDirs) {
  auto s = std::make_shared<ghclean::Session>(std::move(session));
  auto term = NewTerminal();
  return RunWith(live(s, std::move(repoDirs)), *term, std::cout);
}

}  // namespace rookhollow::tui
