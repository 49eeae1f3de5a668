// github-clean: resolves the token, authenticates, chooses the repositories, runs a clean-up
// pass through the session, prints the results and a summary, offers to fix what a dry run
// found, and writes the result file.
//
// Ctrl+C is caught for the run: a signal watch cancels the run context. The pass then stops
// after the repository in progress and the command still prints its summary and writes its
// result file.
#include <fmt/format.h>

#include <chrono>
#include <csignal>
#include <optional>

#include "base/exec.h"
#include "base/http.h"
#include "base/quote.h"
#include "base/signals.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "cli/flags.h"
#include "cli/ghclean_output.h"
#include "cli/github_clean.h"
#include "ghclean/console.h"
#include "ghclean/ghclean.h"

namespace rookhollow::cli {
namespace {

namespace strs = base::strings;
namespace tf = base::timefmt;

// Runs one pass over `repos` and returns it with its start, duration and results. RunGitHubClean
// can call it twice, so the mode is stored in the pass itself: after a confirmed fix, `last.apply`
// is true while `o.apply` is still false.
ghclean::Pass run_pass(ui::UI& u, const ghclean::Session& session, const remediate::Context& ctx,
                       const std::vector<github::Repo>& repos, bool apply, bool fresh) {
  ghclean::Pass p;
  p.apply = apply;
  p.started = tf::Now();
  // The duration comes from the steady clock, so a change of the system time during a long run
  // cannot distort it; `p.started` is wall-clock time for the record.
  const auto t0 = std::chrono::steady_clock::now();
  p.results = session.Run(ctx, repos, apply, SessionEvents(u));
  // Asked after Run has returned, so the results gathered up to the interruption are still in `p`.
  // `fresh` only changes the wording here; the reset itself is done by RunGitHubClean.
  if (ctx.Done()) {
    // Run again with --fresh, the progress just saved would be forgotten.
    u.Warn(std::string("Interrupted. Progress is saved: run the same command again") +
           (fresh ? " without --fresh" : "") + " to continue where it stopped.");
  }
  p.took = std::chrono::steady_clock::now() - t0;
  return p;
}

constexpr std::string_view kSynopsis =
    "[options]\n"
    "\n"
    "Clones every repository the token can push to, checks every branch, strips or deletes\n"
    "PolinRider files, commits and pushes (one normal commit per branch; never a force-push).\n"
    "Without --apply it only reports what would change.\n"
    "Progress is remembered per commit: a re-run skips branches that were verified and have not\n"
    "moved since, so an interrupted run continues where it stopped. --fresh checks everything.";

}  // namespace

// Returns 2 when the run cannot start or its result file cannot be written, 0 for `--progress`,
// `--list` and an empty selection, and otherwise the code Summarize gives for the last pass. The
// steps go from local checks to network calls to changes of the saved state, so a run that fails
// early leaves earlier progress as it was.
int RunGitHubClean(const Ctx& c, const GhOpts& o) {
  // Must be set before the console is made, because the next line reads it to choose the stream.
  // With `--json -` standard output carries the JSON, and messages mixed into it would make it
  // unparsable.
  ResultOnStdout() = o.json == "-";
  ui::UI u = ui::New(o.ci, false, ResultOnStdout() ? ui::Stderr() : ui::Stdout());
  if (!o.ci) u.Banner(ProgramVersion(), c.I->Version);

  // Loaded ahead of the git and token checks because `--progress` needs the saved state and
  // nothing else.
  remediate::StatePtr state = remediate::LoadState(c.DataDir);
  if (o.progress) {
    PrintProgress(u, *state);
    return 0;
  }
  if (!base::exec::LookPath("git")) {
    u.Err("git is not installed or not on PATH");
    return 2;
  }

  const std::string token = ResolveToken(u, o);
  if (token.empty()) {
    u.Err(
        "No token. Pass --token, set GITHUB_TOKEN, pipe it with --token-stdin, or log in with "
        "`gh auth login`.");
    u.Info(
        "Fine-grained token: Repository permissions > Contents: Read and write, on the repos "
        "to clean.");
    u.Info("Classic token: scope `repo`.");
    return 2;
  }

  // Declared before the signal watch, whose callback holds a reference to it. Locals are destroyed
  // in reverse order, so the watch is gone before the context it cancels.
  remediate::Context run;
  // SIGINT, SIGTERM and SIGHUP (those not ignored) cancel the run while it lasts, which kills
  // the running git at once; later ones do nothing.
  base::signals::Watch interrupts({SIGINT, SIGTERM, SIGHUP}, [&run](int) { run.Cancel(); });
  ghclean::PublishedRun active(run);

  github::Client client = github::New(token, o.api);
  // Has to stay ahead of Viewer, the first call that uses the token: `--api` can name any address,
  // and one that fails this check must not be sent the token.
  if (!base::http::CheckSecure(client.API)) {
    u.Err(std::string(kInsecureAPI));
    return 2;
  }
  auto login = client.Viewer(ghclean::GitHubContext(run));
  if (!login) {
    // Error text from a request could repeat the token, so it goes through HideToken before it
    // reaches the terminal. The repository listing below does the same.
    u.Err(ghclean::HideToken(login.error().message, token));
    return 2;
  }
  u.Info("Authenticated as " + *login);

  auto picked = PickRepos(run, client, u, o);
  if (!picked) {
    u.Err(ghclean::HideToken(picked.error().message, token));
    return 2;
  }
  const std::vector<github::Repo> repos = std::move(*picked);
  if (repos.empty()) {
    if (o.fresh) {
      // Forgetting was asked for whether or not anything is checked now.
      state->Reset();
      u.Info("--fresh: earlier progress is forgotten.");
    }
    u.Warn("No repositories selected.");
    return 0;
  }
  // Leaves before the reset and the pruning below, so listing changes neither the saved progress
  // nor the kept clones.
  if (o.list) {
    PrintRepoList(u, repos);
    return 0;
  }

  // Only warns: a matching repository stays in the selection. The owner must equal the login
  // because the message speaks of the user's own account; a matching name under an organisation is
  // passed over.
  for (const auto& r : repos) {
    const std::string glob = c.I->MatchExfilRepo(r.Name);
    if (!glob.empty() && r.Owner == *login) {
      u.Warn(
          fmt::format("{} looks like a repository a worm creates in your account to publish "
                      "stolen data (matches {}). If you did not create it, your tokens were "
                      "probably stolen: rotate them and review it at {}",
                      r.FullName, glob, r.HTMLURL));
    }
  }

  u.Section("GITHUB CLEAN");
  u.P("  {}",
      u.C("BOLD", o.apply ? "APPLY: fixes are committed and pushed to every infected branch."
                          : "DRY RUN: nothing will be committed or pushed. Re-run with "
                            "--apply to fix."));
  u.P("  {} repositories, branches: {}", repos.size(),
      o.branches.empty() ? std::string("all") : base::EscapeControls(strs::Join(o.branches, ", ")));

  // Placed after the login and the selection, so that a bad token or a failed listing does not
  // cost the user the earlier progress. It must also come before run_pass, since the session works
  // with this same state.
  if (o.fresh) {
    state->Reset();
    u.Info("--fresh: earlier progress is forgotten, every branch is checked.");
  } else {
    const ghclean::Verified before = ghclean::VerifiedBefore(*state);
    if (before.Branches > 0) {
      u.Info(
          fmt::format("Resuming: {} branches in {} repositories were verified by earlier runs. "
                      "Only branches that changed since, or were not finished, are checked. "
                      "--fresh checks everything.",
                      before.Branches, before.Repos));
    }
  }

  // The same size limit is used for this pruning and for the session's own clones. The result is
  // dropped on purpose: failing to tidy old clones is no reason to stop the clean-up.
  const int64_t clone_max = config::Mebibytes(c.Cfg.CloneKeepMB);
  (void)state->PruneClones(config::Days(c.Cfg.CloneKeepDays), clone_max, false);

  // One session serves both the dry run and the fix that may follow, so both share the state, the
  // journal and the clone settings. `WorkDir` stays empty unless `--keep-clones` was given.
  ghclean::Session session;
  session.Token = token;
  session.API = o.api;
  session.Author = o.author;
  session.Version = ProgramVersion();
  session.Branches = o.branches;
  session.WorkDir = o.keep;
  session.State = state;
  session.CloneMaxBytes = clone_max;
  session.Journal = OpenJournal(c);
  session.P = c.P;
  session.I = c.I;
  session.DataDir = c.DataDir;

  // `last` and `code` describe the most recent pass. If the user accepts the fix they are both
  // replaced, so the JSON and the exit code tell of the fix and not of the dry run before it.
  ghclean::Pass last = run_pass(u, session, run, repos, o.apply, o.fresh);
  int code = Summarize(u, last.results, last.apply, last.took);

  const ghclean::ToFix to_fix = ghclean::InfectedOf(last, repos);
  // The offer needs a dry run that found something and was not interrupted, since a cancelled
  // context would stop the second pass too. `--ci` and `--no-ask` rule out the question, so
  // scripts do not hang on it.
  if (!o.apply && to_fix.Branches > 0 && !run.Done() && !o.ci && !o.noAsk) {
    const std::string question =
        fmt::format("Fix and push these {} branches in {} repositories now?", to_fix.Branches,
                    to_fix.Repos.size());
    if (ConfirmPrompt(u, question)) {
      u.Section("GITHUB CLEAN");
      u.P("  {}", u.C("BOLD",
                      "APPLY: fixes are committed and pushed to the infected branches "
                      "found above."));
      // Passes a literal true because `o.apply` is false on this path, and only the infected
      // repositories. If the dry run covered 12 and `to_fix.Repos` holds 2, the second pass visits
      // 2. The state is not reset again, even with `--fresh`.
      last = run_pass(u, session, run, to_fix.Repos, true, o.fresh);
      code = Summarize(u, last.results, last.apply, last.took);
    } else {
      u.Info(
          fmt::format("Nothing was changed. `rookhollow github-clean --apply` reuses the "
                      "downloaded repositories for {} days.",
                      c.Cfg.CloneKeepDays));
    }
  }

  if (o.json == "-") {
    Out(ghclean::ResultJSON(ProgramVersion(), *login, last) + "\n");
  } else if (!o.json.empty()) {
    // A failed write returns 2 in place of the pass's own code, even when fixes have already been
    // pushed.
    if (auto w = ghclean::WriteResult(o.json, ProgramVersion(), *login, last); !w) {
      u.Err("Could not write JSON: " + w.error().message);
      return 2;
    }
    u.Info("JSON written to " + o.json);
  }
  return code;
}

// Turns the command line into GhOpts and rejects bad input with 2 before anything is loaded or
// contacted. The pointers from the flag set hold the user's values only after ParseNoArgs, which
// is why they are copied into `o` further down.
int CmdGitHubClean(const Args& args) {
  FlagSet fs("github-clean", std::string(kSynopsis));
  GhOpts o;
  auto* token =
      fs.String("token", "", "GitHub `PAT` (or GITHUB_TOKEN / GH_TOKEN env, or the gh CLI login)");
  auto* token_stdin = fs.Bool("token-stdin", false, "read the token from standard input");
  auto* api =
      fs.String("api", std::string(github::kPublicAPI), "GitHub API base URL (GitHub Enterprise)");
  auto* apply = fs.Bool("apply", false, "commit and push the fixes (default: dry run)");
  auto* repos = fs.List("repo", "only this `owner/name`, in the order given (repeatable)");
  auto* sel = fs.Bool("select", false,
                      "list the reachable repos and pick which to clean, and in what order");
  auto* list = fs.Bool("list", false, "list the reachable repos and exit");
  auto* owners = fs.List("owner", "only repos under this user/org (repeatable)");
  auto* branches =
      fs.List("branch", "only branches matching this `glob` (repeatable; default all)");
  auto* forks = fs.Bool("include-forks", false, "also clean forks");
  auto* archived = fs.Bool("include-archived", false,
                           "also clean archived repos (pushes to them fail unless unarchived)");
  auto* author =
      fs.String("author", "", "commit identity \"Name <email>\" (default: your git config)");
  auto* keep = fs.String("keep-clones", "", "keep the clones under `DIR` for inspection");
  auto* json = fs.String("json", "", "write the full result to `FILE`");
  auto* ci = fs.Bool("ci", false, "no colour, no interactive prompts");
  auto* fresh =
      fs.Bool("fresh", false, "forget the progress of earlier runs and check every branch again");
  auto* no_ask = fs.Bool("no-ask", false, "after a dry run, do not offer to fix what was found");
  auto* progress = fs.Bool(
      "progress", false, "show what earlier runs already verified and exit (no token, no network)");
  if (!ParseNoArgs(fs, args)) return 2;
  // Later code reads an empty text as "option not given", so `--json ""` has to be refused here or
  // the run would end without writing a file.
  if (!fs.NonEmpty({"token", "api", "repo", "owner", "branch", "author", "keep-clones", "json"})) {
    return 2;
  }
  // --progress only shows and --list only lists: nothing for a run's options to act on.
  for (const char* shows : {"progress", "list"}) {
    // Tests four pairs: each of progress and list against each of apply and fresh. `--progress`
    // with `--list` is let through, and RunGitHubClean then acts on `--progress`, which it looks
    // at first.
    for (const char* acts : {"apply", "fresh"}) {
      if (!fs.Exclusive({shows, acts})) return 2;
    }
  }
  if (!author->empty() && !remediate::ValidAuthor(*author)) {
    InputError("--author " + base::Quote(*author) + ": not of the form \"Name <email>\"");
    return 2;
  }

  o.token = *token;
  o.api = *api;
  o.author = *author;
  o.json = *json;
  o.keep = *keep;
  o.repos = *repos;
  o.owners = *owners;
  o.branches = *branches;
  o.apply = *apply;
  o.sel = *sel;
  o.list = *list;
  o.forks = *forks;
  o.archived = *archived;
  o.ci = *ci;
  o.tokenStdin = *token_stdin;
  o.fresh = *fresh;
  o.progress = *progress;
  o.noAsk = *no_ask;
  // Checked up front so that an unusable path is reported now and not after a long run whose
  // result would then have nowhere to go.
  if (!o.json.empty()) {
    if (auto ok = CheckOutputPath("--json", o.json); !ok) {
      InputError(ok.error().message);
      return 2;
    }
  }

  Ctx c = MustCtx();
  return RunGitHubClean(c, o);
}

void RegisterGithubCleanCommand() {
  Register("github-clean",
           "remove PolinRider from every branch of every GitHub repo you can push to",
           CmdGitHubClean);
}

}  // namespace rookhollow::cli
