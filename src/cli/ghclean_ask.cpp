// The questions of github-clean and the choice of its token and repositories.
#include <fmt/format.h>

#include <string>
#include <vector>

#include "base/strings.h"
#include "cli/common.h"
#include "cli/ghclean_output.h"
#include "cli/github_clean.h"
#include "ghclean/console.h"
#include "ghclean/ghclean.h"

namespace rookhollow::cli {

namespace strs = base::strings;

// The function-local static is one flag for the whole process, handed out by reference so that
// callers can both read and set it. It is false until something sets it, and ConfirmPrompt looks
// at it on each call, so a change applies from the next question on.
bool& ResultOnStdout() {
  static bool on_stdout = false;
  return on_stdout;
}

ConfirmFn ConfirmPrompt = [](ui::UI&, std::string_view question) -> bool {
  if (!IsTTY()) return false;
  const auto say = ResultOnStdout() ? ErrOut : Out;
  say(fmt::format("\n  {}{} [y/N] ", ui::Prefix("warn"), question));
  auto line = ghclean::Stdin().Line(ghclean::PublishedRun::Current());
  // Getting no line counts as a no. The extra newline ends the prompt line, which was printed
  // without one.
  if (!line) {
    say("\n");
    return false;
  }
  // " YES " passes after trimming and lower-casing. An empty line or other text means no, as the
  // capital N in the prompt promises.
  const std::string answer = strs::ToLower(strs::TrimSpace(*line));
  return answer == "y" || answer == "yes";
};

// Asks again after an unusable selection, but a missing line is an error. An empty line or "q" is
// a success with an empty vector, so the caller can tell a deliberate "nothing" from failed input.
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
    auto line = ghclean::Stdin().Line(ghclean::PublishedRun::Current());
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
    auto nums = ghclean::ParseSelection(text, static_cast<int>(repos.size()));
    if (!nums) {
      u.Warn(nums.error().message);
      continue;
    }
    std::vector<github::Repo> out;
    // The numbers are the 1-based ones PrintRepoList shows, so 3 takes repos[2]. The index is not
    // checked here: ParseSelection gets the list size and has to keep each number within it.
    for (int k : *nums) out.push_back(repos[static_cast<size_t>(k - 1)]);
    return out;
  }
}

std::string ResolveToken(ui::UI& u, const GhOpts& o) {
  // Called before the read from standard input below, so it has already run when that token enters
  // memory.
  if (!o.token.empty() || o.tokenStdin) ghclean::KeepTokenOutOfDumps();
  if (!o.token.empty()) {
    u.Warn(
        "--token on the command line is visible to other local users (process list, shell "
        "history); prefer --token-stdin or GITHUB_TOKEN.");
    return o.token;
  }
  // Once --token-stdin is given there is no fallback: a missing line yields an empty token and
  // FindToken is not tried.
  if (o.tokenStdin) {
    auto line = ghclean::Stdin().Line(nullptr);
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
  // Named repositories return here, so the owner, fork and archived filters and the interactive
  // pick do not apply to them.
  if (!o.repos.empty()) return ghclean::NamedRepos(ctx, client, o.repos);
  u.Progress("Listing repositories the token can push to...");
  auto listed = ghclean::ListRepos(ctx, client, o.owners, o.forks, o.archived);
  if (!listed) return std::unexpected(listed.error());
  if (listed->Hidden > 0 && !o.list) {
    u.Info(
        fmt::format("{} repos hidden by filters (forks, archived, --owner); use "
                    "--include-forks / --include-archived",
                    listed->Hidden));
  }
  // --list wins over --select: the listing comes back whole and no question is asked.
  if (o.sel && !o.list) return SelectRepos(listed->Repos, u);
  return std::move(listed->Repos);
}

}  // namespace rookhollow::cli
