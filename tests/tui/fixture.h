// A fake backend and helpers that drive the screens' model without a terminal.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tui/model.h"

namespace rookhollow::tui::testing {

inline github::Repo repo(std::string full, bool priv = false, bool fork = false,
                         bool archived = false) {
  github::Repo r;
  r.FullName = full;
  r.Owner = full.substr(0, full.find('/'));
  r.Name = full.substr(full.find('/') + 1);
  r.DefaultBranch = "main";
  r.CloneURL = "http://127.0.0.1:1/" + full + ".git";
  r.Private = priv;
  r.Fork = fork;
  r.Archived = archived;
  r.Push = true;
  return r;
}

inline remediate::Branch branch(std::string name, std::string_view status,
                                std::vector<std::string> fixed = {}) {
  remediate::Branch b;
  b.Name = std::move(name);
  b.Status = std::string(status);
  b.Fixed = std::move(fixed);
  return b;
}

// What the fake backend answers and what it saw.
struct Fake {
  std::vector<ghclean::Account> accounts;
  std::map<std::string, std::string> logins;  // token -> login; others fail
  std::string viewerErr;                      // when set, every sign-in fails with it
  std::vector<github::Repo> repos;
  std::optional<std::map<std::string, std::string>> from;
  std::string listErr;
  std::map<std::string, std::string> local;
  std::map<std::string, ghclean::History> history;
  // Per repository full name: the branches a pass reports (check pass / fix pass).
  std::map<std::string, std::vector<remediate::Branch>> check, fix;

  std::mutex mu;
  std::vector<std::string> viewerCalls;
  std::vector<std::vector<std::string>> passes;  // repository names of each pass
  std::vector<bool> passApply;
};

inline backend fakeBackend(std::shared_ptr<Fake> f) {
  backend be;
  be.accounts = [f](const remediate::Context&) { return f->accounts; };
  be.viewer = [f](const remediate::Context&,
                  const std::string& token) -> base::Result<std::string> {
    {
      std::lock_guard lk(f->mu);
      f->viewerCalls.push_back(token);
    }
    if (!f->viewerErr.empty()) return base::Fail(f->viewerErr);
    auto it = f->logins.find(token);
    if (it == f->logins.end())
      return base::Fail(std::string(github::kRejected), base::ErrorKind::kRejected);
    return it->second;
  };
  be.listRepos = [f](const remediate::Context&, const ghclean::Account&) {
    repoListing l;
    l.repos = f->repos;
    l.from = f->from;
    l.err = f->listErr;
    return l;
  };
  be.run = [f](const remediate::Context& ctx, const ghclean::Account&,
               const std::vector<github::Repo>& repos, bool apply, const ghclean::EventFunc& ev) {
    {
      std::lock_guard lk(f->mu);
      std::vector<std::string> names;
      for (const auto& r : repos) names.push_back(r.FullName);
      f->passes.push_back(names);
      f->passApply.push_back(apply);
    }
    std::vector<remediate::Result> out;
    for (size_t i = 0; i < repos.size(); ++i) {
      ev(ghclean::RepoStarted{static_cast<int>(i), static_cast<int>(repos.size()), repos[i]});
      ev(ghclean::Log{"cloning " + repos[i].FullName});
      remediate::Result r;
      r.Repo = repos[i].FullName;
      auto& table = apply ? f->fix : f->check;
      for (const auto& b : table[repos[i].FullName]) {
        ev(ghclean::BranchDone{r.Repo, b});
        r.Branches.push_back(b);
      }
      out.push_back(r);
      ev(ghclean::RepoDone{r});
      if (ctx.Done()) break;
    }
    return out;
  };
  be.local = [f] { return f->local; };
  be.history = [f] { return f->history; };
  return be;
}

// Runs the command's tasks on this thread and feeds their messages back, depth first (timers
// are left out). True when a quit was asked.
inline bool drive(model& m, Command c) {
  bool quit = c.Quit;
  for (auto& t : c.Tasks) quit = drive(m, m.Update(t())) || quit;
  return quit;
}

inline bool press(model& m, std::string_view k) { return drive(m, m.Update(Msg(Key(k)))); }

inline void size(model& m, int w, int h) { m.Update(Msg(WindowSizeMsg{w, h})); }

inline std::string screenText(model& m) { return Plain(m.View()); }

}  // namespace rookhollow::tui::testing
