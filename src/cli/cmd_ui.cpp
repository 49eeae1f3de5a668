// ui: the guided full-screen GitHub clean-up. The command only prepares (terminal, git, the
// remembered progress, a session without an identity) and hands over to the screens.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/exec.h"
#include "base/http.h"
#include "base/quote.h"
#include "cli/commands.h"
#include "cli/common.h"
#include "cli/flags.h"
#include "cli/github_clean.h"
#include "ghclean/ghclean.h"
#include "github/github.h"
#include "remediate/remediate.h"
#include "scan/repo.h"
#include "tui/model.h"
#include "ui/ui.h"

namespace rookhollow::cli {
namespace {

constexpr char kSynopsis[] =
    "[options]\n"
    "\n"
    "The easy way to clean your GitHub repositories. Guided screens walk you through it:\n"
    "sign in, choose the repositories, check them (nothing is changed), review what was\n"
    "found, then fix and push after you confirm. An interrupted run continues where it stopped.";

constexpr char kGitDownload[] = "https://git-scm.com/downloads";

bool stdout_is_char_device() {
  struct stat st {};
  return ::fstat(STDOUT_FILENO, &st) == 0 && S_ISCHR(st.st_mode);
}

// The message on standard error; with --pause, waits for Enter (or the end of input).
int fail_and_pause(bool pause, std::string_view message) {
  ErrOut(ui::Prefix("err") + "rookhollow: " + base::EscapeControls(message) + "\n");
  if (!pause) return 2;
  ErrOut("\nPress Enter to close. ");
  int ch;
  while ((ch = std::fgetc(stdin)) != EOF && ch != '\n') {
  }
  return 2;
}

// The git repositories below the configured project roots (or the common project folders).
std::vector<std::string> discover_repos(const Ctx& c) {
  std::vector<std::string> out;
  auto roots = c.Cfg.Roots([&] { return c.P.CommonProjectDirs(); });
  for (const auto& root : roots) {
    ui::UI quiet = ui::New(true, true);
    scan::Repo r = scan::NewRepo(root, quiet, c.I);
    auto found = r.Discover();
    out.insert(out.end(), found.Repos.begin(), found.Repos.end());
  }
  return out;
}

}  // namespace

int CmdUI(const Args& args) {
  FlagSet fs("ui", kSynopsis);
  std::string* api =
      fs.String("api", std::string(github::kPublicAPI), "GitHub API base URL (GitHub Enterprise)");
  bool* fresh =
      fs.Bool("fresh", false, "forget the progress of earlier runs and check every branch again");
  bool* pause =
      fs.Bool("pause", false,
              "if it cannot start, wait for Enter before closing (the desktop shortcuts use this)");
  if (!ParseNoArgs(fs, args)) return 2;
  // Checked before anything else: the screens would only fail at the sign-in.
  if (!base::http::CheckSecure(*api)) return fail_and_pause(false, kInsecureAPI);

  if (!IsTTY() || !stdout_is_char_device()) {
    ErrOut(ui::Prefix("err") +
           "rookhollow: ui needs an interactive terminal; use `rookhollow github-clean` instead\n");
    return 2;
  }
  if (!base::exec::LookPath("git")) {
    return fail_and_pause(*pause,
                          std::string("git is not installed or not on PATH. Rookhollow uses it to "
                                      "download and fix your repositories: ") +
                              kGitDownload);
  }
  Ctx c = MustCtx();

  remediate::StatePtr state = remediate::LoadState(c.DataDir);
  if (*fresh) state->Reset();
  const int64_t max_bytes = config::Mebibytes(c.Cfg.CloneKeepMB);
  state->PruneClones(config::Days(c.Cfg.CloneKeepDays), max_bytes, false);

  // The screens find, and let the user paste, GitHub tokens.
  ghclean::KeepTokenOutOfDumps();
  ghclean::Session s;
  s.API = *api;
  s.Version = ProgramVersion();
  s.State = state;
  s.CloneMaxBytes = max_bytes;
  s.Journal = OpenJournal(c);
  s.P = c.P;
  s.I = c.I;
  s.DataDir = c.DataDir;

  auto ctx = std::make_shared<Ctx>(c);
  tui::RunResult r = tui::Run(std::move(s), [ctx] { return discover_repos(*ctx); });
  if (!r.err) return fail_and_pause(*pause, r.err.error().message);
  return r.code;
}

void RegisterUICommand() {
  Register("ui", "guided screens for github-clean: sign in, pick repositories, check, fix", CmdUI);
}

}  // namespace rookhollow::cli
