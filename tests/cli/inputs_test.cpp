// Bad input over every command: refused with exit 2 and one error line on standard error that
// names the input, before anything under HOME, the data directory or the current folder changes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "base/filepath.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "support/cli_run.h"

namespace rookhollow::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string first_signature() {
  auto text = base::fs::ReadFile(std::string(RH_SOURCE_DIR) + "/src/iocs/embed/iocs.json");
  auto j = base::json::Parse(*text);
  return (*j)["literal_signatures"][0].get<std::string>();
}

void write(const std::string& path, const std::string& text) {
  ASSERT_TRUE(base::fs::MkdirAll(base::filepath::Dir(path), 0700));
  ASSERT_TRUE(base::fs::WriteFile(path, text, 0600));
}

// Every entry below a folder: its kind, mode and content (files) or target (links).
void snapshot(const std::string& dir, const std::string& rel,
              std::map<std::string, std::string>& out) {
  auto entries = base::fs::ReadDir(dir);
  if (!entries) return;
  for (const auto& e : *entries) {
    const std::string& name = e.name;
    const std::string path = dir + "/" + name;
    const std::string key = rel + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    std::string v = std::to_string(st.st_mode);
    if (S_ISDIR(st.st_mode)) {
      out[key] = v;
      snapshot(path, key, out);
    } else if (S_ISREG(st.st_mode)) {
      auto text = base::fs::ReadFile(path);
      out[key] = v + ":" + (text ? *text : "?");
    } else {
      out[key] = v;
    }
  }
}

struct Case {
  std::vector<std::string> args;
  std::vector<std::string> named;  // what the error line names
};

// A home, a data directory with settings and a journal, and a current folder holding an
// infected project. PATH holds no program, so nothing a command might start reaches the host.
class BadInput : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(base::fs::MkdirAll(home() + "/bin", 0700));
    write(data() + "/config.json", "{\n  \"action\": \"report\",\n  \"deep\": true\n}\n");
    write(work() + "/app/.git/HEAD", "ref: refs/heads/main\n");
    ASSERT_TRUE(base::fs::MkdirAll(work() + "/app/.git/hooks", 0700));
    write(work() + "/app/package.json", "{\"name\":\"demo\"}\n");
    write(work() + "/app/tailwind.config.js",
          "module.exports = { content: [] };\n" + first_signature() + "\n");
    // An editor that harden would change.
    write(home() + "/.config/Code/User/settings.json", "{\n  \"editor.fontSize\": 14\n}\n");
  }
  std::string home() const { return tmp_.path() + "/home"; }
  std::string data() const { return tmp_.path() + "/data"; }
  std::string work() const { return tmp_.path() + "/work"; }
  std::map<std::string, std::string> state() const {
    std::map<std::string, std::string> s;
    snapshot(tmp_.path(), "", s);
    return s;
  }
  CliResult run(const std::vector<std::string>& args) const {
    return RunCli(args, {.cwd = work(),
                         .env = {{"HOME", home()},
                                 {"ROOKHOLLOW_HOME", data()},
                                 {"ROOKHOLLOW_INSTALL_DIR", tmp_.path() + "/install"},
                                 {"ROOKHOLLOW_SYSTEM_DIR", tmp_.path() + "/system"},
                                 {"ROOKHOLLOW_NO_BLOCK", "1"},
                                 {"PATH", home() + "/bin"}}});
  }

  base::fs::TempDir tmp_{"rh-inputs-"};

  // Each case: exit 2, nothing on standard output, the first error line names the input, and
  // nothing changed.
  void ExpectRefused(const std::vector<Case>& cases) const {
    for (const auto& c : cases) {
      const std::string shown = base::strings::Join(c.args, " ");
      SCOPED_TRACE(shown);
      const auto before = state();
      CliResult r = run(c.args);
      EXPECT_EQ(r.code, 2);
      EXPECT_EQ(r.out, "");
      const std::string line = r.err.substr(0, r.err.find('\n'));
      for (const auto& n : c.named) EXPECT_THAT(line, HasSubstr(n));
      EXPECT_EQ(state(), before);
    }
  }
};

TEST_F(BadInput, SettingsOutsideTheirTypeOrRange) {
  ExpectRefused({
      {{"config", "--set", "realtime=ture"}, {"realtime", "\"ture\""}},
      {{"config", "--set", "prompt="}, {"prompt", "\"\""}},
      {{"config", "--set", "deep=true", "--set", "block_c2=YESS"}, {"block_c2", "YESS"}},
      {{"config", "--set", "action=quarantin"}, {"action", "quarantin"}},
      {{"config", "notify_min_severity=hgh"}, {"notify_min_severity", "hgh"}},
      {{"config", "--set", "journal_min_severity="}, {"journal_min_severity"}},
      {{"config", "--set", "update_channel=nightly"}, {"update_channel", "nightly"}},
      {{"config", "--set", "quick_interval=1"}, {"quick_interval", "1"}},
      {{"config", "--set", "full_interval=0"}, {"full_interval", "0"}},
      {{"config", "--set", "prompt_timeout=-5"}, {"prompt_timeout", "-5"}},
      {{"config", "--set", "ioc_update_url=http://example.com/iocs.json"}, {"ioc_update_url"}},
      {{"config", "--set", "update_api_url=releases"}, {"update_api_url", "releases"}},
      {{"config", "--set", "webhook_url=ftp://hooks.example.com/x"}, {"webhook_url"}},
      {{"config", "--set", "upload_url=http://db.example.com/rest"}, {"upload_url"}},
      {{"install", "--roots", "/nonexistent/projects"}, {"/nonexistent/projects"}},
      {{"install", "--dry-run", "/nonexistent/projects"}, {"/nonexistent/projects"}},
      {{"install", "--webhook", "hooks.example.com"}, {"webhook_url"}},
  });
}

TEST_F(BadInput, OutputPathsCheckedFirst) {
  ExpectRefused({
      {{"scan", "--no-system", "--fix", "--json", "/nonexistent/d/out.json", "app"},
       {"/nonexistent/d/out.json"}},
      {{"scan", "--json", "app", "app"}, {"--json", "\"app\""}},
      {{"github-clean", "--json", "/nonexistent/d/r.json"}, {"/nonexistent/d/r.json"}},
      {{"feedback", "--out", "/nonexistent/d/fb.zip"}, {"/nonexistent/d/fb.zip"}},
  });
}

TEST_F(BadInput, StrayArguments) {
  ExpectRefused({
      {{"alerts", "5"}, {"\"5\""}},
      {{"cleanup", "now"}, {"\"now\""}},
      {{"feedback", "--digest", "extra"}, {"\"extra\""}},
      {{"github-clean", "owner/repo"}, {"\"owner/repo\""}},
      {{"guard", "--once", "--dry-run", "extra"}, {"\"extra\""}},
      {{"harden", "stray-word"}, {"\"stray-word\""}},
      {{"history", "x.js"}, {"\"x.js\""}},
      {{"protect", "--status", "now"}, {"\"now\""}},
      {{"status", "x"}, {"\"x\""}},
      {{"uninstall", "extra"}, {"\"extra\""}},
      {{"update", "--check", "now"}, {"\"now\""}},
      {{"update-iocs", "now"}, {"\"now\""}},
      {{"ui", "now"}, {"\"now\""}},
      // check-staged takes file names (the pre-commit framework passes the staged ones).
      {{"version", "x"}, {"\"x\""}},
  });
}

TEST_F(BadInput, ConflictingOptionsAndFilterValues) {
  ExpectRefused({
      // Options that conflict, or qualify one that is missing.
      {{"protect", "--install", "--uninstall"}, {"--install", "--uninstall"}},
      {{"protect", "--status", "--unblock"}, {"--status", "--unblock"}},
      {{"protect", "--dry-run", "--uninstall"}, {"--dry-run", "--uninstall"}},
      {{"feedback", "--digest", "--preview"}, {"--preview", "--digest"}},
      {{"feedback", "--false-positive", "x.js", "--digest"}, {"--false-positive", "--digest"}},
      {{"feedback", "--digest", "--out", "fb.zip"}, {"--digest", "--out"}},
      {{"feedback", "--note", "a font"}, {"--note", "--false-positive"}},
      {{"history", "--note", "a font"}, {"--note", "--allow"}},
      {{"history", "--restore", "/p/a.js", "--remove", "/p/a.js"}, {"--restore", "--remove"}},
      {{"harden", "--undo-npm", "--dry-run"}, {"--undo-npm", "--dry-run"}},
      // Filters with a fixed set of values, on an empty history.
      {{"history", "--severity", "bogus"}, {"--severity", "bogus"}},
      {{"history", "--kind", "findings"}, {"--kind", "findings"}},
      {{"history", "--since", "10x"}, {"--since", "10x"}},
      // --no-prompt neither asks nor changes a file; --gui asks; --no-repos leaves the
      // repository options nothing to do; --progress and --list only show.
      {{"scan", "--fix", "--no-prompt", "app"}, {"--fix", "--no-prompt"}},
      {{"scan", "--no-system", "--gui", "--no-prompt", "app"}, {"--gui", "--no-prompt"}},
      {{"scan", "--no-system", "--gui", "--ci", "app"}, {"--gui", "--ci"}},
      {{"scan", "--no-system", "--gui", "--fix", "app"}, {"--gui", "--fix"}},
      {{"scan", "--no-system", "--gui", "--dry-run", "app"}, {"--gui", "--dry-run"}},
      {{"scan", "--no-repos", "--home"}, {"--no-repos", "--home"}},
      {{"scan", "--no-repos", "--deep"}, {"--no-repos", "--deep"}},
      {{"github-clean", "--progress", "--apply"}, {"--progress", "--apply"}},
      {{"github-clean", "--list", "--fresh"}, {"--list", "--fresh"}},
  });
}

// An empty value is a mistake, not "option not given"; a value of the wrong form and a path
// that cannot serve are refused before the editors, the history or a repository change.
TEST_F(BadInput, EmptyAndMalformedValues) {
  ExpectRefused({
      {{"feedback", "--false-positive", ""}, {"--false-positive", "\"\""}},
      {{"feedback", "--out", ""}, {"--out", "\"\""}},
      {{"history", "--restore", ""}, {"--restore", "\"\""}},
      {{"history", "--allow", ""}, {"--allow", "\"\""}},
      {{"history", "--since", ""}, {"--since", "\"\""}},
      {{"history", "--kind", ""}, {"--kind", "\"\""}},
      {{"restore", ""}, {"--restore", "\"\""}},
      {{"scan", "--no-system", "--json", "", "app"}, {"--json", "\"\""}},
      {{"github-clean", "--author", "bad"}, {"--author", "\"bad\"", "Name <email>"}},
      {{"github-clean", "--author", "Name <>"}, {"--author", "\"Name <>\""}},
      {{"github-clean", "--author", "<me@example.com>"}, {"--author"}},
      {{"github-clean", "--author", ""}, {"--author", "\"\""}},
      {{"github-clean", "--repo", ""}, {"--repo", "\"\""}},
      {{"github-clean", "--json", ""}, {"--json", "\"\""}},
      {{"harden", "--pre-commit", "/nonexistent/repo"}, {"--pre-commit", "/nonexistent/repo"}},
      {{"harden", "--pre-commit", "app", "--pre-commit", "/nonexistent/repo"},
       {"/nonexistent/repo", "not a git repository"}},
      {{"harden", "--pre-commit", ""}, {"--pre-commit", "\"\""}},
  });
}

// A mistyped folder, a number too large for its setting and an API base that is no URL.
TEST_F(BadInput, MistypedFolderHugeNumberAndNoURL) {
  ExpectRefused({
      {{"fx/nonexist"}, {"no such folder: fx/nonexist"}},
      {{"./nonexist", "--ci"}, {"no such folder: ./nonexist"}},
      {{"config", "--set", "report_keep=99999999999999999999"},
       {"report_keep", "99999999999999999999 is out of range"}},
      {{"ui", "--api", "notaurl"}, {"--api must be an https URL"}},
      {{"ui", "--api", "http://example.com"}, {"--api must be an https URL"}},
  });
}

TEST_F(BadInput, HelpOptionShowsUsageForEveryCommand) {
  for (const char* cmd : {"alerts", "check-staged", "cleanup", "config", "feedback", "github-clean",
                          "guard", "harden", "history", "install", "protect", "restore", "scan",
                          "status", "ui", "uninstall", "update", "update-iocs", "version"}) {
    SCOPED_TRACE(cmd);
    const auto before = state();
    CliResult r = run({cmd, "-h"});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, StartsWith(std::string("Usage: rookhollow ") + cmd + " "));
    EXPECT_THAT(r.err, HasSubstr(std::string("\nFull documentation: rookhollow help ") + cmd));
    EXPECT_EQ(state(), before);
  }
}

TEST_F(BadInput, ScanReportOnStandardOutput) {
  CliResult r = run({"scan", "--no-system", "--ci", "--no-report", "--json", "-", "app"});
  EXPECT_EQ(r.code, 1);
  auto rep = base::json::Parse(r.out);
  ASSERT_TRUE(rep) << r.out;
  EXPECT_EQ((*rep)["findings"][0]["category"], "config_injection");
  // The verdict of the summary and the count of what could not be read travel with it.
  EXPECT_EQ((*rep)["status"], "INFECTIONS DETECTED");
  // git cannot read the fixture's bare .git (and no git is on PATH): one part not read.
  EXPECT_EQ((*rep)["not_read"], 1);
  EXPECT_THAT(r.err, HasSubstr("1 folder(s) or file(s)"));
  EXPECT_THAT(r.err, HasSubstr("SCAN SUMMARY"));
  EXPECT_FALSE(base::fs::Exists(work() + "/-"));

  write(work() + "/plain/package.json", "{\"name\":\"plain\"}\n");
  CliResult clean = run({"scan", "--no-system", "--ci", "--no-report", "--json", "-", "plain"});
  EXPECT_EQ(clean.code, 0) << clean.err;
  auto ok = base::json::Parse(clean.out);
  ASSERT_TRUE(ok) << clean.out;
  EXPECT_EQ((*ok)["status"], "CLEAN");
}

// "-" is standard output for every file a command writes; the console goes to standard error.
// A bundle of the same minute never replaces an earlier one.
TEST_F(BadInput, FilesOnStandardOutput) {
  CliResult fb = run({"feedback", "--out", "-"});
  EXPECT_EQ(fb.code, 0) << fb.err;
  EXPECT_TRUE(fb.out.starts_with("PK\x03\x04")) << fb.out.substr(0, 40);
  EXPECT_THAT(fb.err, HasSubstr("Feedback bundle written to standard output"));
  EXPECT_FALSE(base::fs::Exists(work() + "/-"));

  for (int i = 0; i < 2; ++i) ASSERT_EQ(run({"feedback"}).code, 0);
  std::vector<std::string> bundles;
  const auto entries = base::fs::ReadDir(work());
  ASSERT_TRUE(entries);
  for (const auto& e : *entries) {
    if (e.name.starts_with("rookhollow-feedback-")) bundles.push_back(e.name);
  }
  EXPECT_EQ(bundles.size(), 2u) << base::strings::Join(bundles, " ");
}

// config --json: standard output carries the settings alone.
TEST_F(BadInput, ConfigJsonAlone) {
  CliResult r = run({"config", "--set", "deep=false", "--set", "scan_roots=/mnt/later", "--json"});
  EXPECT_EQ(r.code, 0) << r.err;
  auto j = base::json::Parse(r.out);
  ASSERT_TRUE(j) << r.out;
  EXPECT_EQ((*j)["deep"], false);
  EXPECT_THAT(r.err, HasSubstr("config saved"));
  EXPECT_THAT(r.err, HasSubstr("/mnt/later is not a folder"));
}

// A command that fails says so on standard error alone, whatever it prints around it.
TEST_F(BadInput, FailuresOnStandardErrorAlone) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"help", "nosuch"}, {"nosuch"}}) {
    SCOPED_TRACE(args[0]);
    CliResult r = run(args);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, HasSubstr("\"nosuch\""));
  }
}

// CLICOLOR_FORCE and FORCE_COLOR colour output that is not a terminal; NO_COLOR and --ci win.
TEST_F(BadInput, ForcedColour) {
  const std::vector<std::string> scan = {"scan", "--no-system", "--no-report", "app"};
  const auto coloured = [&](std::map<std::string, std::string> env,
                            std::vector<std::string> args) {
    env.merge(std::map<std::string, std::string>{{"HOME", home()},
                                                 {"ROOKHOLLOW_HOME", data()},
                                                 {"PATH", home() + "/bin"}});
    CliResult r = RunCli(args, {.cwd = work(), .env = env});
    EXPECT_EQ(r.code, 1) << r.err;
    return r.out.find("\x1b[") != std::string::npos;
  };
  EXPECT_FALSE(coloured({}, scan));
  EXPECT_TRUE(coloured({{"CLICOLOR_FORCE", "1"}}, scan));
  EXPECT_TRUE(coloured({{"FORCE_COLOR", "1"}}, scan));
  EXPECT_TRUE(coloured({{"FORCE_COLOR", "true"}}, scan));
  EXPECT_FALSE(coloured({{"FORCE_COLOR", "0"}}, scan));
  EXPECT_FALSE(coloured({{"CLICOLOR_FORCE", "0"}}, scan));
  EXPECT_FALSE(coloured({{"FORCE_COLOR", "1"}, {"NO_COLOR", "1"}}, scan));
  std::vector<std::string> ci = scan;
  ci.push_back("--ci");
  EXPECT_FALSE(coloured({{"FORCE_COLOR", "1"}}, ci));
}

TEST_F(BadInput, ErrorsOnStandardErrorResultsOnStandardOutput) {
  // A failure of the command itself: the error line alone on standard error.
  CliResult up = run({"feedback", "--upload"});
  EXPECT_EQ(up.code, 2);
  EXPECT_EQ(up.out, "");
  EXPECT_EQ(up.err, "  x upload_url is not set. See: rookhollow help feedback\n");

  // The digest and the preview print only their JSON on standard output.
  for (const char* mode : {"--digest", "--preview"}) {
    SCOPED_TRACE(mode);
    CliResult r = run({"feedback", mode});
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(base::json::Parse(r.out)) << r.out;
    EXPECT_THAT(r.err, StartsWith("  i "));
  }

  // A setting that is accepted: the confirmation and the settings on standard output; a root
  // that is not there yet is a warning, and it is kept.
  CliResult ok = run({"config", "--set", "realtime=FALSE", "--set", "action=ASK", "--set",
                      "scan_roots=/mnt/later"});
  EXPECT_EQ(ok.code, 0) << ok.err;
  EXPECT_EQ(ok.err, "");
  EXPECT_THAT(ok.out, HasSubstr("  ! scan_roots: /mnt/later is not a folder (yet); it is skipped "
                                "until it exists\n  + config saved\n"));
  auto saved = base::json::Parse(*base::fs::ReadFile(data() + "/config.json"));
  EXPECT_EQ((*saved)["realtime"], false);
  EXPECT_EQ((*saved)["action"], "ask");
  EXPECT_EQ((*saved)["scan_roots"], base::json::Json::array({"/mnt/later"}));
}

TEST_F(BadInput, HelpWordsIgnoreLetterCase) {
  std::string all;
  for (const char* word : {"all", "All", "ALL", "--all"}) {
    SCOPED_TRACE(word);
    CliResult r = run({"help", word});
    EXPECT_EQ(r.code, 0);
    EXPECT_THAT(r.out, HasSubstr("Rookhollow command-line reference"));
    if (all.empty()) all = r.out;
    EXPECT_EQ(r.out, all);
  }
  for (const char* word : {"-H", "--HELP"}) {
    CliResult r = run({"help", word});
    EXPECT_EQ(r.code, 0);
    EXPECT_THAT(r.out, StartsWith("Usage: rookhollow help <command|topic>\n\n"));
  }
}

// A home folder this user may not write, or none at all: the commands that need their data
// directory say which folder and how to choose another; those that need no state still work.
// The program runs as nobody (root may write anywhere).
TEST_F(BadInput, OddHomes) {
  constexpr int kNobody = 65534;
  ASSERT_EQ(::chmod(tmp_.path().c_str(), 0755), 0);
  const std::string ro = tmp_.path() + "/ro-home";  // root's, so read-only for nobody
  ASSERT_TRUE(base::fs::MkdirAll(ro, 0755));
  for (const auto& dir : {work(), work() + "/app", work() + "/app/.git"}) {
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  }
  for (const auto& file : {"/app/package.json", "/app/tailwind.config.js", "/app/.git/HEAD"}) {
    ASSERT_EQ(::chmod((work() + file).c_str(), 0644), 0);
  }
  struct Home {
    std::string name, home, data_dir, said;
  };
  // An empty HOME counts as none: the account's own home (/nonexistent for nobody) is used,
  // and never made.
  for (const Home& h :
       {Home{"read-only home", ro, ro + "/.rookhollow", ro + "/.rookhollow\" cannot be created"},
        Home{"no home", "", "/nonexistent", "the home folder \"/nonexistent\" does not exist"}}) {
    SCOPED_TRACE(h.name);
    const auto as_nobody = [&](const std::vector<std::string>& args) {
      return RunCli(args, {.cwd = work(),
                           .env = {{"HOME", h.home},
                                   {"ROOKHOLLOW_HOME", ""},
                                   {"PATH", "/usr/bin:/bin"}},
                           .uid = kNobody});
    };
    const auto before = state();
    CliResult v = as_nobody({"version"});
    if (v.code == kCannotDropPrivileges) GTEST_SKIP() << "cannot run the program as nobody here";
    if (v.code == kCannotReachProgram) GTEST_SKIP() << "no copy of the program nobody may run";
    EXPECT_EQ(v.code, 0);
    EXPECT_EQ(v.out, "Rookhollow 0.5.3\n");
    EXPECT_EQ(as_nobody({"help", "scan"}).code, 0);
    EXPECT_EQ(as_nobody({"check-staged"}).code, 0);

    CliResult scan = as_nobody({"scan", "--no-system", "--no-report", "--ci", "app"});
    EXPECT_EQ(scan.code, 1) << scan.err;
    EXPECT_THAT(scan.out, HasSubstr("[CRITICAL] PolinRider signature in tailwind.config.js"));
    EXPECT_THAT(scan.err, HasSubstr(h.data_dir));
    EXPECT_THAT(scan.err, HasSubstr("changes nothing"));

    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"status"}, {"scan", "--no-system", "app"}, {"history"}}) {
      SCOPED_TRACE(args[0]);
      CliResult r = as_nobody(args);
      EXPECT_EQ(r.code, 2);
      EXPECT_EQ(r.out, "");
      EXPECT_THAT(r.err, HasSubstr(h.said));
      EXPECT_THAT(r.err, HasSubstr("set ROOKHOLLOW_HOME to a folder you may write, or HOME"));
      EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;  // one line
    }
    EXPECT_EQ(state(), before);
  }

  // A home folder that does not exist (HOME=/nonexistent of a system user, even as root): it is
  // never made; what needs the data folder stops and names the home, the rest still runs.
  const std::string missing = tmp_.path() + "/nonexistent";
  for (const std::string& home : {missing, missing + "/deeper"}) {
    SCOPED_TRACE(home);
    const auto run = [&](const std::vector<std::string>& args) {
      return RunCli(args,
                    {.cwd = work(),
                     .env = {{"HOME", home}, {"ROOKHOLLOW_HOME", ""}, {"PATH", "/usr/bin:/bin"}}});
    };
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"status"}, {"scan", "--no-system", "app"}, {"history"}}) {
      SCOPED_TRACE(args[0]);
      CliResult r = run(args);
      EXPECT_EQ(r.code, 2);
      EXPECT_EQ(r.out, "");
      EXPECT_THAT(r.err, HasSubstr("no data folder: the home folder \"" + home +
                                   "\" does not exist; set ROOKHOLLOW_HOME"));
    }
    CliResult scan = run({"scan", "--no-system", "--no-report", "--ci", "app"});
    EXPECT_EQ(scan.code, 1) << scan.err;
    EXPECT_THAT(scan.out, HasSubstr("[CRITICAL] PolinRider signature in tailwind.config.js"));
    EXPECT_FALSE(base::fs::Exists(missing));
  }

  // A bundle whose default place, the current folder, may not be written: refused first.
  const std::string own = tmp_.path() + "/nobody";
  ASSERT_TRUE(base::fs::MkdirAll(own + "/data", 0700));
  for (const auto& dir : {own, own + "/data"}) ASSERT_EQ(::chown(dir.c_str(), kNobody, kNobody), 0);
  const auto before = state();
  CliResult fb = RunCli({"feedback"}, {.cwd = work(),
                                       .env = {{"HOME", own}, {"ROOKHOLLOW_HOME", own + "/data"}},
                                       .uid = kNobody});
  EXPECT_EQ(fb.code, 2);
  EXPECT_EQ(fb.out, "");
  EXPECT_THAT(fb.err, HasSubstr("folder \"" + work() + "\" is not writable"));
  EXPECT_THAT(fb.err, HasSubstr("--out FILE"));
  EXPECT_EQ(state(), before);
}

}  // namespace
}  // namespace rookhollow::testing
