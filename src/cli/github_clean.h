// github-clean: removes PolinRider from every branch of the GitHub repositories a token may push
// to, through the clean-up session, and prints each result and a summary.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cli/commands.h"
#include "cli/common.h"
#include "github/github.h"
#include "remediate/remediate.h"
#include "ui/ui.h"

namespace rookhollow::cli {

// Why an --api base is refused: the token goes only to https, or to plain http on a loopback
// address.
inline constexpr std::string_view kInsecureAPI =
    "--api must be an https URL, or plain http on a loopback address: the token is never sent "
    "unencrypted to another host.";

// The parsed options of github-clean.
struct GhOpts {
  std::string token;
  std::string api;
  std::string author;
  std::string json;
  std::string keep;
  std::vector<std::string> repos;
  std::vector<std::string> owners;
  std::vector<std::string> branches;
  bool apply = false;
  bool sel = false;
  bool list = false;
  bool forks = false;
  bool archived = false;
  bool ci = false;
  bool tokenStdin = false;
  bool fresh = false;
  bool progress = false;
  bool noAsk = false;
};

// The yes/no question of the fix offer. The default answers false at once when standard input
// is not a terminal; otherwise it asks "<question> [y/N]" and takes "y" or "yes".
using ConfirmFn = std::function<bool(ui::UI&, std::string_view question)>;
extern ConfirmFn ConfirmPrompt;

// With the result on standard output (--json -) the console and the questions go to standard
// error.
bool& ResultOnStdout();

int CmdGitHubClean(const Args& args);
int RunGitHubClean(const Ctx& c, const GhOpts& o);

// --token (as typed), else a line of standard input with --token-stdin, else the environment
// or the gh client; empty when none.
std::string ResolveToken(ui::UI& u, const GhOpts& o);

// The repositories of the run: --repo names in their order (each must allow a push), else
// every repository the token may push to after the filters, or the user's pick with --select.
base::Result<std::vector<github::Repo>> PickRepos(const remediate::Context& ctx,
                                                  const github::Client& client, ui::UI& u,
                                                  const GhOpts& o);

// The interactive pick of --select (a terminal is needed).
base::Result<std::vector<github::Repo>> SelectRepos(const std::vector<github::Repo>& repos,
                                                    ui::UI& u);

}  // namespace rookhollow::cli
