// github-clean: resolves the token, authenticates, chooses the repositories, runs a clean-up
// pass through the session, prints the results and a summary, offers to fix what a dry run
// found, and writes the result file.
//
// Ctrl+C is caught for the run: a handler only writes a byte to a pipe, and a thread reading
// that pipe cancels the run context. The pass then stops after the repository in progress and
// the command still prints its summary and writes its result file.
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <new>
#include <optional>
#include <system_error>
#include <thread>

#include "base/exec.h"
#include "base/fs.h"
#include "base/http.h"
#include "base/json.h"
#include "base/quote.h"
#include "base/signal_pipe.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "cli/flags.h"
#include "cli/ghclean_output.h"
#include "cli/github_clean.h"
#include "ghclean/ghclean.h"

namespace rookhollow::cli {
namespace {

namespace strs = base::strings;
namespace tf = base::timefmt;

constexpr size_t kMaxInputLine = 1 << 20;

// The run context of the command while it runs; questions on the terminal give up once it is
// cancelled.
std::atomic<const remediate::Context*> g_run_ctx{nullptr};

// Lines of standard input through one buffer for the whole command (token, selection, fix
// question). Waiting for input gives up when the given context is cancelled.
class StdinLines {
 public:
  // One line without its line feed; the rest of the input at its end; nullopt at the end of
  // the input with nothing read, on a read error, or once `cancel` is cancelled.
  std::optional<std::string> Line(const remediate::Context* cancel) {
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      if (eof_ || buf_.size() >= kMaxInputLine) {
        if (buf_.empty()) return std::nullopt;
        std::string line = std::move(buf_);
        buf_.clear();
        return line;
      }
      if (cancel != nullptr && cancel->Done()) return std::nullopt;
      pollfd p{STDIN_FILENO, POLLIN, 0};
      int r = ::poll(&p, 1, 100);
      if (r < 0) {
        if (errno != EINTR) eof_ = true;
        continue;
      }
      if (r == 0) continue;
      char chunk[4096];
      ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
      if (n < 0) {
        if (errno != EINTR && errno != EAGAIN) eof_ = true;
        continue;
      }
      if (n == 0) {
        eof_ = true;
        continue;
      }
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  std::string buf_;
  bool eof_ = false;
};

StdinLines& stdin_lines() {
  static StdinLines lines;
  return lines;
}

// The interrupt pipe, for the handler.
base::SignalPipe g_interrupts;

extern "C" void on_interrupt(int) { g_interrupts.Notify('i'); }

// Catches SIGINT, SIGTERM and SIGHUP (those not ignored) while it lives: the first one cancels
// the context, which kills the running git at once; later ones do nothing.
class InterruptWatch {
 public:
  explicit InterruptWatch(remediate::Context& ctx) {
    if (!g_interrupts.Open()) return;
    open_ = true;
    struct sigaction sa {};
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (size_t i = 0; i < std::size(kSignals); ++i) {
      if (::sigaction(kSignals[i], nullptr, &old_[i]) != 0 || old_[i].sa_handler == SIG_IGN) {
        continue;  // ignored by the caller (nohup): stays ignored
      }
      ::sigaction(kSignals[i], &sa, nullptr);
      caught_[i] = true;
    }
    try {
      thread_ = std::thread([this, &ctx] {
        for (;;) {
          pollfd p{g_interrupts.ReadEnd(), POLLIN, 0};
          if (::poll(&p, 1, -1) < 0) {
            if (errno == EINTR) continue;
            return;
          }
          char buf[64];
          ssize_t n = ::read(p.fd, buf, sizeof buf);
          if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
          if (n <= 0) return;
          for (ssize_t i = 0; i < n; ++i) {
            if (buf[i] == 'q') return;
            ctx.Cancel();
          }
        }
      });
    } catch (const std::system_error&) {
      // No thread reads the pipe: the signals keep their own actions for the run.
      release();
    } catch (const std::bad_alloc&) {
      release();
      throw;
    }
  }
  ~InterruptWatch() {
    if (!open_) return;
    restore_signals();
    g_interrupts.Send('q');
    if (thread_.joinable()) thread_.join();
    g_interrupts.Close();
  }
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

 private:
  void restore_signals() {
    for (size_t i = 0; i < std::size(kSignals); ++i) {
      if (caught_[i]) ::sigaction(kSignals[i], &old_[i], nullptr);
      caught_[i] = false;
    }
  }
  // Without the reading thread: the signals get their own actions back and the pipe closes.
  void release() {
    restore_signals();
    g_interrupts.Close();
    open_ = false;
  }
  static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
  bool open_ = false;
  struct sigaction old_[std::size(kSignals)]{};
  bool caught_[std::size(kSignals)] = {};
  std::thread thread_;
};

// Publishes the run context to the terminal questions while the run lasts.
class ActiveRun {
 public:
  explicit ActiveRun(const remediate::Context& ctx) { g_run_ctx.store(&ctx); }
  ~ActiveRun() { g_run_ctx.store(nullptr); }
  ActiveRun(const ActiveRun&) = delete;
  ActiveRun& operator=(const ActiveRun&) = delete;
};

// Error texts from outside pass through here before they are printed: the token never shows.
std::string hide_token(std::string text, const std::string& token) {
  if (token.empty()) return text;
  return strs::ReplaceAll(text, token, "***");
}

// A whole decimal integer with an optional sign, within the range of int.
std::optional<int> atoi_strict(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return std::nullopt;
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

struct Pass {
  std::vector<remediate::Result> results;
  tf::Time started{};
  std::chrono::nanoseconds took{0};
  bool apply = false;
};

Pass run_pass(ui::UI& u, const ghclean::Session& session, const remediate::Context& ctx,
              const std::vector<github::Repo>& repos, bool apply, bool fresh) {
  Pass p;
  p.apply = apply;
  p.started = tf::Now();
  const auto t0 = std::chrono::steady_clock::now();
  p.results = session.Run(ctx, repos, apply, SessionEvents(u));
  if (ctx.Done()) {
    // Run again with --fresh, the progress just saved would be forgotten.
    u.Warn(std::string("Interrupted. Progress is saved: run the same command again") +
           (fresh ? " without --fresh" : "") + " to continue where it stopped.");
  }
  p.took = std::chrono::steady_clock::now() - t0;
  return p;
}

// The result file: written through "<file>.tmp" and a rename; a new file gets 0600, an existing
// one keeps its mode.
std::string result_json(const std::string& login, const Pass& last) {
  base::json::Json j = base::json::Json::object();
  j["version"] = ProgramVersion();
  j["user"] = login;
  j["apply"] = last.apply;
  j["started"] = tf::RFC3339(last.started);
  base::json::Json results = base::json::Json::array();
  for (const auto& r : last.results) results.push_back(remediate::ToJson(r));
  j["results"] = std::move(results);
  return base::json::Dump(j, {.indent = "  "});
}

base::Status write_result(const std::string& path, const std::string& login, const Pass& last) {
  mode_t mode = 0600;
  if (auto st = base::fs::Stat(path); st && st->is_regular()) mode = st->mode & 07777;
  return base::fs::WriteAtomic(path, result_json(login, last), mode);
}

// With the result on standard output (--json -) the console and the question go to standard
// error.
bool g_result_on_stdout = false;

constexpr std::string_view kSynopsis =
    "[options]\n"
    "\n"
    "Clones every repository the token can push to, checks every branch, strips or deletes\n"
    "PolinRider files, commits and pushes (one normal commit per branch; never a force-push).\n"
    "Without --apply it only reports what would change.\n"
    "Progress is remembered per commit: a re-run skips branches that were verified and have not\n"
    "moved since, so an interrupted run continues where it stopped. --fresh checks everything.";

}  // namespace

ConfirmFn ConfirmPrompt = [](ui::UI&, std::string_view question) -> bool {
  if (!IsTTY()) return false;
  const auto say = g_result_on_stdout ? ErrOut : Out;
  say(fmt::format("\n  {}{} [y/N] ", ui::Prefix("warn"), question));
  auto line = stdin_lines().Line(g_run_ctx.load());
  if (!line) {
    say("\n");
    return false;
  }
  const std::string answer = strs::ToLower(strs::TrimSpace(*line));
  return answer == "y" || answer == "yes";
};

base::Result<std::vector<int>> ParseSelection(std::string_view text, int n) {
  std::vector<int> picked;
  std::vector<bool> seen(static_cast<size_t>(std::max(n, 0)) + 1, false);
  auto add = [&](int k) -> base::Status {
    if (k < 1 || k > n) return base::Failf("{} is not in 1..{}", k, n);
    if (!seen[static_cast<size_t>(k)]) {
      seen[static_cast<size_t>(k)] = true;
      picked.push_back(k);
    }
    return {};
  };
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ',' || text[i] == ' ') {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < text.size() && text[j] != ',' && text[j] != ' ') ++j;
    const std::string_view field = text.substr(i, j - i);
    i = j;
    if (auto dash = field.find('-'); dash != std::string_view::npos) {
      auto a = atoi_strict(strs::TrimSpace(field.substr(0, dash)));
      auto b = atoi_strict(strs::TrimSpace(field.substr(dash + 1)));
      if (!a || !b || *b < *a) return base::Failf("bad range {}", base::Quote(field));
      for (int64_t k = *a; k <= *b; ++k) {
        if (auto s = add(static_cast<int>(k)); !s) return std::unexpected(s.error());
      }
      continue;
    }
    auto k = atoi_strict(field);
    if (!k && strs::IsDecimal(field)) return base::Failf("{} is out of range", base::Quote(field));
    if (!k) return base::Failf("{} is not a number", base::Quote(field));
    if (auto s = add(*k); !s) return std::unexpected(s.error());
  }
  if (picked.empty()) return base::Fail("nothing selected");
  return picked;
}

base::Result<std::vector<github::Repo>> SelectRepos(const std::vector<github::Repo>& repos,
                                                    ui::UI& u) {
  if (!IsTTY()) {
    return base::Fail("--select needs an interactive terminal; use --repo owner/name instead");
  }
  PrintRepoList(u, repos);
  u.P("");
  u.P("  Pick repositories to clean, first ones first. Examples: 3   1,4,2   5-9   all   q");
  for (;;) {
    Out("  " + ui::Prefix("info") + "Select: ");
    auto line = stdin_lines().Line(g_run_ctx.load());
    if (!line) {
      Out("\n");
      return base::Fail("no selection");
    }
    const std::string text(strs::TrimSpace(*line));
    const std::string lower = strs::ToLower(text);
    if (lower == "all" || lower == "*") return repos;
    if (lower.empty() || lower == "q" || lower == "exit" || lower == "quit") {
      return std::vector<github::Repo>{};
    }
    auto nums = ParseSelection(text, static_cast<int>(repos.size()));
    if (!nums) {
      u.Warn(nums.error().message);
      continue;
    }
    std::vector<github::Repo> out;
    for (int k : *nums) out.push_back(repos[static_cast<size_t>(k - 1)]);
    return out;
  }
}

std::string ResolveToken(ui::UI& u, const GhOpts& o) {
  if (!o.token.empty() || o.tokenStdin) ghclean::KeepTokenOutOfDumps();
  if (!o.token.empty()) {
    u.Warn(
        "--token on the command line is visible to other local users (process list, shell "
        "history); prefer --token-stdin or GITHUB_TOKEN.");
    return o.token;
  }
  if (o.tokenStdin) {
    auto line = stdin_lines().Line(nullptr);
    return line ? std::string(strs::TrimSpace(*line)) : std::string();
  }
  ghclean::FoundToken found = ghclean::FindToken(o.api);
  if (found.Source.starts_with("$")) {
    u.Info("Using token from " + found.Source);
  } else if (!found.Source.empty()) {
    u.Info("Using the token from " + found.Source);
  }
  return found.Token;
}

base::Result<std::vector<github::Repo>> PickRepos(const remediate::Context& ctx,
                                                  const github::Client& client, ui::UI& u,
                                                  const GhOpts& o) {
  const github::Context gctx = ghclean::GitHubContext(ctx);
  if (!o.repos.empty()) {
    std::vector<github::Repo> out;
    for (const auto& name : o.repos) {
      auto r = client.GetRepo(gctx, name);
      if (!r) return std::unexpected(r.error());
      if (!r->Push) return base::Failf("the token cannot push to {}", r->FullName);
      out.push_back(std::move(*r));
    }
    return out;
  }
  u.Progress("Listing repositories the token can push to...");
  auto listed = ghclean::ListRepos(ctx, client, o.owners, o.forks, o.archived);
  if (!listed) return std::unexpected(listed.error());
  if (listed->Hidden > 0 && !o.list) {
    u.Info(
        fmt::format("{} repos hidden by filters (forks, archived, --owner); use "
                    "--include-forks / --include-archived",
                    listed->Hidden));
  }
  if (o.sel && !o.list) return SelectRepos(listed->Repos, u);
  return std::move(listed->Repos);
}

int RunGitHubClean(const Ctx& c, const GhOpts& o) {
  g_result_on_stdout = o.json == "-";
  ui::UI u = ui::New(o.ci, false, g_result_on_stdout ? ui::Stderr() : ui::Stdout());
  if (!o.ci) u.Banner(ProgramVersion(), c.I->Version);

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

  remediate::Context run;
  InterruptWatch interrupts(run);
  ActiveRun active(run);

  github::Client client = github::New(token, o.api);
  if (!base::http::CheckSecure(client.API)) {
    u.Err(std::string(kInsecureAPI));
    return 2;
  }
  auto login = client.Viewer(ghclean::GitHubContext(run));
  if (!login) {
    u.Err(hide_token(login.error().message, token));
    return 2;
  }
  u.Info("Authenticated as " + *login);

  auto picked = PickRepos(run, client, u, o);
  if (!picked) {
    u.Err(hide_token(picked.error().message, token));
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
  if (o.list) {
    PrintRepoList(u, repos);
    return 0;
  }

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

  if (o.fresh) {
    state->Reset();
    u.Info("--fresh: earlier progress is forgotten, every branch is checked.");
  } else {
    const auto progress = state->Progress();
    int64_t verified = 0, repos = 0;
    for (const auto& p : progress) {
      verified += p.Clean + p.Pushed + p.Manual;
      if (p.Clean + p.Pushed + p.Manual > 0) ++repos;
    }
    if (verified > 0) {
      u.Info(
          fmt::format("Resuming: {} branches in {} repositories were verified by earlier runs. "
                      "Only branches that changed since, or were not finished, are checked. "
                      "--fresh checks everything.",
                      verified, repos));
    }
  }

  const int64_t clone_max = config::Mebibytes(c.Cfg.CloneKeepMB);
  (void)state->PruneClones(config::Days(c.Cfg.CloneKeepDays), clone_max, false);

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

  Pass last = run_pass(u, session, run, repos, o.apply, o.fresh);
  int code = Summarize(u, last.results, last.apply, last.took);

  int64_t infected = 0;
  std::vector<github::Repo> to_fix;
  for (size_t i = 0; i < last.results.size() && i < repos.size(); ++i) {
    int64_t n = 0;
    for (const auto& b : last.results[i].Branches) n += b.Status == remediate::kInfected ? 1 : 0;
    if (n > 0) to_fix.push_back(repos[i]);
    infected += n;
  }
  if (!o.apply && infected > 0 && !run.Done() && !o.ci && !o.noAsk) {
    const std::string question = fmt::format(
        "Fix and push these {} branches in {} repositories now?", infected, to_fix.size());
    if (ConfirmPrompt(u, question)) {
      u.Section("GITHUB CLEAN");
      u.P("  {}", u.C("BOLD",
                      "APPLY: fixes are committed and pushed to the infected branches "
                      "found above."));
      last = run_pass(u, session, run, to_fix, true, o.fresh);
      code = Summarize(u, last.results, last.apply, last.took);
    } else {
      u.Info(
          fmt::format("Nothing was changed. `rookhollow github-clean --apply` reuses the "
                      "downloaded repositories for {} days.",
                      c.Cfg.CloneKeepDays));
    }
  }

  if (o.json == "-") {
    Out(result_json(*login, last) + "\n");
  } else if (!o.json.empty()) {
    if (auto w = write_result(o.json, *login, last); !w) {
      u.Err("Could not write JSON: " + w.error().message);
      return 2;
    }
    u.Info("JSON written to " + o.json);
  }
  return code;
}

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
  if (!fs.NonEmpty({"token", "api", "repo", "owner", "branch", "author", "keep-clones", "json"})) {
    return 2;
  }
  // --progress only shows and --list only lists: nothing for a run's options to act on.
  for (const char* shows : {"progress", "list"}) {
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
