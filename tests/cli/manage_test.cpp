/*
 * Runs the command line program as a separate user would and checks its exit code, its two output
 * streams and the files it leaves behind, chiefly for the harden and config commands. A Home gives
 * a test its own folders, Home::Run points the program at them through HOME and ROOKHOLLOW_HOME,
 * and the result is then compared with files read back by read_file or config::Load. Runs on the
 * same Home share those folders, so where a test makes several runs their order matters: a later
 * one sees what an earlier one wrote. The expected text is matched exactly in many places, so a
 * change to the wording or order of the program's messages has to be made here too.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/exec.h"
#include "base/filepath.h"
#include "base/fs.h"
#include "base/json.h"
#include "config/config.h"
#include "support/cli_run.h"
#include "support/git_env.h"

namespace rookhollow::testing {
namespace {

using base::filepath::Join;

// A private HOME and data directory for one run of the program.
class Home {
 public:
  // Only the home folder is created. The data folder is left for the program to make, which lets a
  // test tell from its absence that a command wrote nothing there.
  Home() : home_(tmp_.path() + "/home"), data_(tmp_.path() + "/data") {
    (void)base::fs::MkdirAll(home_, 0700);
  }
  const std::string& home() const { return home_; }
  const std::string& data() const { return data_; }
  // Both variables have to be passed on each run; without them the program would not be pointed at
  // this object's folders. Standard input and other options stay at RunCli's defaults.
  CliResult Run(const std::vector<std::string>& args) const {
    return RunCli(args, {.env = {{"HOME", home_}, {"ROOKHOLLOW_HOME", data_}}});
  }
  // Makes the editor's configuration folder, which marks it as installed.
  std::string AddEditor(const std::string& folder) const {
    // The returned settings path is not created, nor is its User folder, so read_file on it gives
    // "<missing>" until a test or the program writes the file.
    std::string dir = Join({home_, ".config", folder});
    EXPECT_TRUE(base::fs::MkdirAll(dir, 0700));
    return Join({dir, "User", "settings.json"});
  }

 private:
  // Has to stay the first member: members are initialised in declaration order, and home_ and
  // data_ are built from tmp_.path().
  base::fs::TempDir tmp_{"rh-manage-"};
  std::string home_;
  std::string data_;
};

// Makes the parent folders first, so callers can name a file deep in an empty home. A failed
// ASSERT here leaves only this helper; the calling test records the failure and carries on.
void write_file(const std::string& path, const std::string& text) {
  ASSERT_TRUE(base::fs::MkdirAll(base::filepath::Dir(path), 0700));
  ASSERT_TRUE(base::fs::WriteFile(path, text, 0600));
}

// Returns the text "<missing>" for any failed read, not just an absent file. That lets one
// EXPECT_EQ check either the content or the absence, as long as no test file holds that very text.
std::string read_file(const std::string& path) {
  auto r = base::fs::ReadFile(path);
  return r ? *r : std::string("<missing>");
}

// What harden prints below an editor's own line when none of the six settings is present yet. An
// editor that already had one of them set would need a different list.
constexpr const char* kChangeLines =
    "  i    task.allowAutomaticTasks: <unset> -> off\n"
    "  i    security.workspace.trust.enabled: <unset> -> true\n"
    "  i    security.workspace.trust.startupPrompt: <unset> -> always\n"
    "  i    security.workspace.trust.untrustedFiles: <unset> -> prompt\n"
    "  i    security.workspace.trust.emptyWindow: <unset> -> false\n"
    "  i    git.openRepositoryInParentFolders: <unset> -> prompt\n";

constexpr const char* kNpmNotChanged =
    "  i npm: ignore-scripts not changed (opt in with --npm-ignore-scripts)\n";

constexpr const char* kNpmWouldWrite =
    "  + npm: would write ignore-scripts=true (run `npm install --ignore-scripts=false` for "
    "packages that need it)\n";

constexpr const char* kNpmWritten =
    "  + npm: ignore-scripts=true written (run `npm install --ignore-scripts=false` for packages "
    "that need it)\n";

TEST(HardenCommand, NoEditorFound) {
  Home h;
  CliResult r = h.Run({"harden"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, std::string("  i No VS Code-family editor found (VS Code, Cursor, VSCodium, "
                               "Windsurf).\n") +
                       kNpmNotChanged);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file(Join({h.home(), ".npmrc"})), "<missing>");
}

TEST(HardenCommand, DryRunListsChangesAndWritesNothing) {
  Home h;
  // This editor has a folder but no settings file, while the next one has a file with a comment in
  // it. Both count as having all six settings unset, so both print the same change lines.
  std::string code = h.AddEditor("Code");
  std::string cursor = h.AddEditor("Cursor");
  write_file(cursor, "{\n  // mine\n  \"editor.fontSize\": 14\n}\n");
  CliResult r = h.Run({"harden", "--dry-run", "--npm-ignore-scripts"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "  + Cursor: would update " + cursor + "\n" + kChangeLines +
                       "  + VS Code: would update " + code + "\n" + kChangeLines + kNpmWouldWrite);
  // The settings file must not come into being, and the existing one must keep its comment and
  // layout byte for byte.
  EXPECT_EQ(read_file(code), "<missing>");
  EXPECT_EQ(read_file(cursor), "{\n  // mine\n  \"editor.fontSize\": 14\n}\n");
  EXPECT_EQ(read_file(Join({h.home(), ".npmrc"})), "<missing>");
}

TEST(HardenCommand, HardensThenReportsAlreadyHardened) {
  Home h;
  std::string code = h.AddEditor("Code");
  std::string cursor = h.AddEditor("Cursor");
  // An unreadable settings file must not stop the run: it earns a warning and stays as it is,
  // while the other editor and npm are still handled and the exit code is 0.
  write_file(cursor, "{ not json");
  write_file(Join({h.home(), ".npmrc"}), "//registry.npmjs.org/:_authToken=SECRET-TOKEN\n");

  CliResult first = h.Run({"harden", "--npm-ignore-scripts"});
  EXPECT_EQ(first.code, 0);
  // The parser's reason sits between the parentheses.
  const std::string warn = first.out.substr(0, first.out.find('\n') + 1);
  EXPECT_TRUE(warn.starts_with("  ! Cursor: could not parse " + cursor + " (")) << warn;
  EXPECT_TRUE(warn.ends_with("); set task.allowAutomaticTasks=off by hand\n")) << warn;
  EXPECT_EQ(first.out.substr(warn.size()),
            "  + VS Code: updated " + code + "\n" + kChangeLines + kNpmWritten);
  EXPECT_EQ(read_file(cursor), "{ not json");
  auto settings = base::json::Parse(read_file(code));
  ASSERT_TRUE(settings);
  EXPECT_EQ((*settings)["task.allowAutomaticTasks"], "off");
  // The new line is appended after the token line, which has to survive unchanged.
  EXPECT_EQ(read_file(Join({h.home(), ".npmrc"})),
            "//registry.npmjs.org/:_authToken=SECRET-TOKEN\nignore-scripts=true\n");

  // Now that the file parses, the next run hardens it. That run leaves out the npm option, and the
  // run after it must then find both editors and npm already done.
  write_file(cursor, "{}");
  (void)h.Run({"harden"});
  CliResult again = h.Run({"harden", "--npm-ignore-scripts"});
  EXPECT_EQ(again.code, 0);
  EXPECT_EQ(again.out,
            "  + Cursor: already hardened\n  + VS Code: already hardened\n  i npm: already set\n");
  for (const auto& out : {first.out, again.out}) {
    EXPECT_EQ(out.find("SECRET-TOKEN"), std::string::npos);
  }
}

TEST(HardenCommand, UndoNpmRefusesDryRunAndDoesNothingElse) {
  Home h;
  // An editor is present so that the check on its settings file further down can show that
  // --undo-npm does not also harden editors.
  std::string code = h.AddEditor("Code");
  const std::string npmrc = Join({h.home(), ".npmrc"});
  const std::string npm_text =
      "//registry.npmjs.org/:_authToken=SECRET-TOKEN\nignore-scripts=true\n";
  write_file(npmrc, npm_text);

  CliResult dry = h.Run({"harden", "--undo-npm", "--dry-run"});
  EXPECT_EQ(dry.code, 2);
  // Only the start is compared, so further text after this message does not matter.
  EXPECT_TRUE(dry.err.starts_with("--undo-npm and --dry-run cannot be used together\n")) << dry.err;
  EXPECT_EQ(read_file(npmrc), npm_text);

  CliResult r = h.Run({"harden", "--undo-npm"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "  + npm ignore-scripts removed\n");
  // Just the ignore-scripts line goes; the registry line before it is kept.
  EXPECT_EQ(read_file(npmrc), "//registry.npmjs.org/:_authToken=SECRET-TOKEN\n");
  EXPECT_EQ(read_file(code), "<missing>");

  CliResult again = h.Run({"harden", "--undo-npm"});
  EXPECT_EQ(again.code, 0);
  EXPECT_EQ(again.out, "  i npm ignore-scripts was not set\n");
}

TEST(HardenCommand, PreCommitPathsInOrder) {
  Home h;
  const std::string repo = Join({h.home(), "repo"});
  // The .git folder is made by hand, without running git, and the program is expected to accept it
  // as a repository.
  ASSERT_TRUE(base::fs::MkdirAll(Join({repo, ".git", "hooks"}), 0700));
  const std::string hook = Join({repo, ".git", "hooks", "pre-commit"});
  const std::string missing = Join({h.home(), "not-a-repo"});
  // The editor and npm lines come before the hook lines, so the expected output in this test is
  // this text followed by one line for the repository.
  const std::string tail =
      "  i No VS Code-family editor found (VS Code, Cursor, VSCodium, Windsurf).\n" +
      std::string(kNpmNotChanged);

  CliResult dry = h.Run({"harden", "--dry-run", "--pre-commit", repo});
  EXPECT_EQ(dry.out, tail + "  + " + repo + ": would install " + hook + "\n");
  EXPECT_EQ(read_file(hook), "<missing>");

  // A folder that is no repository is refused before anything is done (standard error, exit 2).
  CliResult bad = h.Run({"harden", "--pre-commit=" + repo, "--pre-commit", missing});
  // The run names the valid repository first and the bad path second, using both spellings of the
  // option. A program that installed hooks as it went through the list would leave one behind,
  // which the last check of this group would catch.
  EXPECT_EQ(bad.code, 2);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err, "  x --pre-commit \"" + missing + "\": not a git repository\n");
  EXPECT_EQ(read_file(hook), "<missing>");

  CliResult r = h.Run({"harden", "--pre-commit", repo});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, tail + "  + " + repo + ": installed " + hook + "\n");
  EXPECT_NE(read_file(hook).find("\"$rookhollow\" check-staged"), std::string::npos);

  CliResult again = h.Run({"harden", "--pre-commit", repo});
  EXPECT_EQ(again.out, tail + "  ! " + repo + ": already installed\n");
}

// The hook goes where git runs hooks, so git refuses an infected commit: core.hooksPath relative
// and absolute; husky's generated folder is refused with what to do instead.
TEST(HardenCommand, PreCommitWhereGitRunsHooks) {
  auto text = base::fs::ReadFile(std::string(RH_SOURCE_DIR) + "/src/iocs/embed/iocs.json");
  ASSERT_TRUE(text);
  // The first entry of the signature list in the source tree is read at run time, so editing that
  // list needs no change here, provided it still starts with a literal string.
  const std::string signature =
      (*base::json::Parse(*text))["literal_signatures"][0].get<std::string>();
  struct Case {
    std::string name;
    std::string setting;  // core.hooksPath; "<home>" stands for the home folder
    bool refused = false;
  } cases[] = {
      {"relative", ".githooks"},
      {"absolute", "<home>/hooks"},
      {"husky", ".husky/_", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Home h;
    const std::string repo = Join({h.home(), "app"});
    ASSERT_TRUE(base::fs::MkdirAll(repo, 0755));
    // Runs git inside the repository with a controlled environment. Git hands its environment to
    // hooks, so the program started by the pre-commit hook also uses this Home's folders.
    auto git = [&](std::vector<std::string> args) {
      base::exec::Command cmd;
      cmd.name = "git";
      cmd.args = std::move(args);
      cmd.dir = repo;
      cmd.timeout = std::chrono::seconds(120);
      cmd.env =
          rookhollow::testing::IsolatedGitEnv({"HOME=" + h.home(), "ROOKHOLLOW_HOME=" + h.data()});
      return base::exec::Run(cmd);
    };
    ASSERT_TRUE(git({"init", "-q"}).ok());
    std::string setting = c.setting;
    // Six is the length of "<home>", so "<home>/hooks" becomes the home path followed by "/hooks".
    // The other settings pass through unchanged.
    if (setting.starts_with("<home>")) setting = h.home() + setting.substr(6);
    ASSERT_TRUE(git({"config", "core.hooksPath", setting}).ok());
    // Git resolves a relative core.hooksPath from the top of the work tree here, so ".githooks"
    // means the folder of that name inside the repository.
    const std::string folder = base::filepath::IsAbs(setting) ? setting : Join({repo, setting});
    // A hook that lets everything through is already in place, so a commit refused later on cannot
    // be this script's doing.
    write_file(Join({folder, "pre-commit"}), "#!/bin/sh\nexit 0\n");
    // write_file creates the file with mode 0600, and git skips hooks that are not executable.
    ASSERT_EQ(::chmod(Join({folder, "pre-commit"}).c_str(), 0755), 0);

    // Calls RunCli directly because Home::Run passes only two variables. The extra ones keep the
    // machine's global and system git settings, such as another core.hooksPath, out of the lookup.
    CliResult r =
        RunCli({"harden", "--pre-commit", repo}, {.env = {{"HOME", h.home()},
                                                          {"ROOKHOLLOW_HOME", h.data()},
                                                          {"GIT_CONFIG_GLOBAL", "/dev/null"},
                                                          {"GIT_CONFIG_NOSYSTEM", "1"}}});
    // Holds for the refused case as well: with core.hooksPath set, git would not run a hook placed
    // in the default folder.
    EXPECT_FALSE(base::fs::Exists(Join({repo, ".git", "hooks", "pre-commit"})));
    if (c.refused) {
      EXPECT_EQ(r.code, 2);
      EXPECT_EQ(r.out.find("installed"), std::string::npos) << r.out;
      EXPECT_NE(r.err.find("core.hooksPath = .husky/_"), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("add this line to .husky/pre-commit"), std::string::npos) << r.err;
      continue;
    }
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("installed " + Join({folder, "pre-commit"})), std::string::npos) << r.out;
    // An ordinary config file with the signature on its own line; it must be staged, since the
    // hook runs check-staged.
    write_file(Join({repo, "tailwind.config.js"}), "module.exports = {};\n" + signature + "\n");
    ASSERT_TRUE(git({"add", "tailwind.config.js"}).ok());
    const auto refused = git({"commit", "-q", "-m", "x"});
    EXPECT_FALSE(refused.ok()) << refused.out << refused.err;
    // The repository starts without commits, so HEAD resolves only if the commit went through
    // despite the error code.
    EXPECT_FALSE(git({"rev-parse", "--verify", "-q", "HEAD"}).ok()) << "no commit was made";
  }
}

TEST(HardenCommand, OptionErrorsAndHelpExitTwo) {
  Home h;
  // The loop deduces its element type from the first list, which is why that one spells the type
  // out and the others need not.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"harden", "--nosuch"},
                                               {"harden", "-h"},
                                               {"harden", "--pre-commit"},
                                               {"harden", "stray-word"}}) {
    CliResult r = h.Run(args);
    EXPECT_EQ(r.code, 2) << args.back();
    EXPECT_EQ(r.out, "") << args.back();
    EXPECT_NE(r.err.find("Usage: rookhollow harden [options]"), std::string::npos);
  }
  // Home is shared by the four runs, so this one check covers them all: a rejected command line
  // must not create the data folder.
  EXPECT_FALSE(base::fs::Exists(h.data()));
}

// The settings as config prints them: non-empty secrets replaced.
std::string shown(config::Config cfg) {
  // Starts from the config's own JSON, so new settings appear in the expected text by themselves.
  // A new secret does not: its key has to be added to the list below.
  base::json::Json j = cfg.ToJson();
  for (const char* key : {"upload_key", "webhook_url", "feedback_url", "upload_url"}) {
    // An empty secret stays empty, so the output still shows whether one is set.
    if (!j[key].get<std::string>().empty()) j[key] = "<redacted>";
  }
  return base::json::Dump(j, {.indent = "  ", .escape_html = false}) + "\n";
}

TEST(ConfigCommand, ShowsSettingsWithoutWriting) {
  Home h;
  CliResult r = h.Run({"config"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, shown(config::Default()));
  // The first 19 characters are spelled out here, which pins the indentation and the first key
  // independently of the helper that built the text above.
  EXPECT_EQ(r.out.substr(0, 19), "{\n  \"scan_roots\": [");
  EXPECT_FALSE(base::fs::Exists(Join({h.data(), "config.json"})));
}

TEST(ConfigCommand, SetConvertsByType) {
  struct Case {
    std::vector<std::string> args;
    std::string key;
    base::json::Json want;
  };
  const std::vector<Case> cases = {
      {{"--set", "block_c2=YES"}, "block_c2", true},
      {{"--set", "block_c2=TRUE"}, "block_c2", true},
      {{"--set=block_c2=on"}, "block_c2", true},
      {{"realtime=1"}, "realtime", true},
      {{"realtime=0"}, "realtime", false},
      {{"realtime=no"}, "realtime", false},
      {{"realtime=Off"}, "realtime", false},
      {{"exclude=a,,b"}, "exclude", {"a", "b"}},
      {{"--set", "exclude=a, b"}, "exclude", {"a", " b"}},
      {{"exclude=x", "exclude="}, "exclude", base::json::Json::array()},
      {{"quick_interval=+30"}, "quick_interval", 30},
      {{"report_keep=-4"}, "report_keep", -4},
      {{"--set", "notify_min_severity=warning"}, "notify_min_severity", "WARNING"},
      {{"ioc_update_url=https://h.example/i?a=b&c=d"},
       "ioc_update_url",
       "https://h.example/i?a=b&c=d"},
      {{"--set", "action=report", "action=delete"}, "action", "delete"},
  };
  for (const auto& c : cases) {
    Home h;
    std::vector<std::string> args = {"config"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    CliResult r = h.Run(args);
    // Loaded from disk, so the checks cover what was saved and that the printed settings agree
    // with it.
    config::Config stored = config::Load(h.data());
    EXPECT_EQ(r.code, 0) << c.args.back();
    EXPECT_EQ(stored.ToJson()[c.key], c.want) << c.args.back();
    EXPECT_EQ(r.out, "  + config saved\n" + shown(stored)) << c.args.back();
  }
}

// Concurrent writers of different keys: every acknowledged change is in the file afterwards.
TEST(ConfigCommand, ConcurrentSetsKeepEveryChange) {
  // Each writer sets a different key, so no change may overwrite another. A value equal to its
  // key's default would hide a lost change.
  const std::vector<std::pair<std::string, base::json::Json>> sets = {
      {"quick_interval", 31}, {"report_keep", 7},     {"deep", true},
      {"realtime", false},    {"prompt_timeout", 42}, {"journal_keep_days", 9},
  };
  // The writers may happen not to overlap in a single round, so the race is tried three times,
  // each with a new Home.
  for (int round = 0; round < 3; ++round) {
    Home h;
    // Sized before the threads start, so each one writes its own element and nothing is
    // reallocated. The index is captured by value because the loop goes on changing it.
    std::vector<CliResult> results(sets.size());
    std::vector<std::thread> writers;
    for (size_t i = 0; i < sets.size(); ++i) {
      writers.emplace_back([&, i] {
        results[i] = h.Run({"config", "--set", sets[i].first + "=" + sets[i].second.dump()});
      });
    }
    // The results and the file may only be read once all writers have finished.
    for (auto& t : writers) t.join();
    const base::json::Json stored = config::Load(h.data()).ToJson();
    for (size_t i = 0; i < sets.size(); ++i) {
      EXPECT_EQ(results[i].code, 0) << results[i].err;
      EXPECT_EQ(stored[sets[i].first], sets[i].second)
          << "round " << round << ": " << sets[i].first;
    }
  }
}

TEST(ConfigCommand, BadItemsChangeNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Where a valid item comes before a bad one, as in "journal=false" then "nosuch=1", the valid
  // one must be dropped too. Key names are case-sensitive, and a number may not have a unit or a
  // leading space.
  const std::vector<Case> cases = {
      {{"--set", "quick_interval=30s"}, "  x quick_interval: not a number\n"},
      {{"quick_interval= 30"}, "  x quick_interval: not a number\n"},
      {{"quick_interval="}, "  x quick_interval: not a number\n"},
      {{"journal=false", "nosuch=1"}, "  x unknown key nosuch\n"},
      {{"Journal=false"}, "  x unknown key Journal\n"},
      {{"--set", "deep=true", "deep"}, "  x expected key=value, got deep\n"},
      {{"realtime="}, "  x realtime: \"\" is not true or false\n"},
      {{"quick_interval=-4"}, "  x quick_interval: -4 is below the minimum of 2\n"},
      {{"deep=true", "action=nuke"},
       "  x action: \"nuke\" is not one of ask, delete, report, quarantine\n"},
  };
  for (const auto& c : cases) {
    Home h;
    const std::string file = Join({h.data(), "config.json"});
    write_file(file, "{\"deep\": false}\n");
    std::vector<std::string> args = {"config"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    CliResult r = h.Run(args);
    EXPECT_EQ(r.code, 2) << c.args.back();
    EXPECT_EQ(r.out, "") << c.args.back();
    EXPECT_EQ(r.err, c.err) << c.args.back();
    // Compared as bytes, so even a rewrite with the same values but other formatting would fail.
    EXPECT_EQ(read_file(file), "{\"deep\": false}\n") << c.args.back();
  }
}

// A config.json that does not decode is kept byte for byte: readers warn once on standard
// error and use the defaults; writers refuse with exit 2.
TEST(ConfigCommand, BrokenFileIsNeverReplaced) {
  // Cut off after a complete action entry. A reader that kept the part it could parse would report
  // "report", whereas the defaults give "quarantine", which the plain config case checks.
  const std::string broken = "{\"action\": \"report\",";
  const std::string warning =
      "config.json could not be read: unexpected end of JSON input; "
      "using defaults until it is fixed\n";
  struct Case {
    std::vector<std::string> args;
    int code;
    bool refused;  // says it will not write the file
  } cases[] = {
      {{"config"}, 0, false},
      {{"status"}, 0, false},
      {{"config", "--set", "prompt=false"}, 2, true},
      {{"config", "realtime=false"}, 2, true},
      {{"install", "--unattended", "--no-block-c2", "--no-harden"}, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front() + " " + c.args.back());
    Home h;
    write_file(Join({h.data(), "config.json"}), broken);
    CliResult r = h.Run(c.args);
    EXPECT_EQ(r.code, c.code) << r.out << r.err;
    EXPECT_EQ(read_file(Join({h.data(), "config.json"})), broken);
    // The warning comes once, whatever else the command prints.
    const size_t at = r.err.find(warning);
    // Must stop the case here: with at equal to npos, at + 1 would wrap to 0 and the search for a
    // second warning would start from the beginning.
    ASSERT_NE(at, std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(warning, at + 1), std::string::npos) << r.err;
    const std::string all = r.out + r.err;
    // Checks both directions: writers must print the refusal, and commands that only read must
    // not.
    EXPECT_EQ(all.find("fix or remove it before changing settings") != std::string::npos, c.refused)
        << all;
    EXPECT_EQ(all.find("config saved"), std::string::npos) << all;
    if (c.args == std::vector<std::string>{"config"}) {
      EXPECT_NE(r.out.find("\"action\": \"quarantine\""), std::string::npos);  // the defaults
    }
  }
}

TEST(ConfigCommand, SecretsAreRedacted) {
  Home h;
  CliResult r = h.Run({"config", "--set", "upload_key=KEY-123", "--set",
                       "webhook_url=https://hooks.example/T0/SECRET", "feedback_url=https://f/x",
                       "upload_url=https://u/y"});
  EXPECT_EQ(r.code, 0);
  config::Config stored = config::Load(h.data());
  // Redaction applies to the display only; the stored values have to stay usable.
  EXPECT_EQ(stored.UploadKey, "KEY-123");
  EXPECT_EQ(stored.WebhookURL, "https://hooks.example/T0/SECRET");
  EXPECT_EQ(r.out, "  + config saved\n" + shown(stored));
  for (const char* secret : {"KEY-123", "SECRET", "https://f/x", "https://u/y"}) {
    EXPECT_EQ(r.out.find(secret), std::string::npos) << secret;
  }
  EXPECT_NE(r.out.find("\"upload_key\": \"<redacted>\""), std::string::npos);

  // Shown again later, and empty secrets stay empty.
  Home fresh;
  CliResult plain = fresh.Run({"config"});
  EXPECT_NE(plain.out.find("\"upload_key\": \"\""), std::string::npos);
  // A later run that changes nothing must hide the stored secrets in the same way.
  EXPECT_EQ(h.Run({"config"}).out, shown(stored));
}

}  // namespace
}  // namespace rookhollow::testing
