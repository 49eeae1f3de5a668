// The help command and the consistency of the embedded reference with the program.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "cli/commands.h"
#include "config/config.h"
#include "docs/docs.h"
#include "iocs/iocs.h"
#include "support/cli_run.h"

namespace rookhollow::testing {
namespace {

namespace str = base::strings;

// Builds the expected page from the docs library itself, so the tests follow the reference text as
// it changes. An unknown word gives an empty string, and a search for an empty string succeeds at
// position 0, so such a check would prove nothing.
std::string rendered(const std::string& word, int width) {
  auto t = docs::Lookup(word);
  if (!t) return "";
  return docs::Render("# " + t->Title + "\n\n" + t->Body, width);
}

int max_width(const std::string& text) {
  int w = 0;
  for (auto l : str::Split(text, "\n")) w = std::max(w, docs::DisplayWidth(l));
  return w;
}

// Runs the program with its standard streams on a pseudo-terminal; returns what the terminal
// showed (both streams) and the exit code.
CliResult RunOnPty(const std::vector<std::string>& args, std::map<std::string, std::string> env,
                   const std::string& cwd) {
  // Filled before the fork and not touched again: the child's envp holds bare pointers into these
  // strings, which would dangle if the vector grew afterwards.
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  winsize ws{};
  ws.ws_row = 24;
  ws.ws_col = 80;
  int master = -1;
  // In the child, standard input, output and error are all the terminal, so both output streams
  // reach the parent through master and r.err is not filled here.
  pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
  if (pid == 0) {
    // The child leaves with _exit, not exit or return, so that it neither runs the test program's
    // exit handlers nor goes on with the remaining tests. 126 means the folder could not be
    // entered, 127 that the program could not be started.
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    std::string bin = RH_BINARY;
    std::vector<char*> argv{bin.data()};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    ::execve(bin.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  CliResult r;
  if (pid < 0) return r;
  char buf[65536];
  // The output is drained before the child is waited for. In the other order, a child with more
  // output than the terminal buffers would block in write while the parent blocks in waitpid.
  while (true) {
    pollfd p{master, POLLIN, 0};
    // The 60 seconds bound one silence, not the whole run: each chunk read starts the wait anew.
    if (::poll(&p, 1, 60000) <= 0) break;
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the child side is closed
    r.out.append(buf, static_cast<size_t>(n));
  }
  ::close(master);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal has no exit code and is given -1, which no normal exit can produce.
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // The terminal's output processing turns each line feed into a carriage return and line feed;
  // undoing that lets the text be compared with what docs::Render gives.
  r.out = str::ReplaceAll(r.out, "\r\n", "\n");
  return r;
}

// A pager stand-in that records its arguments and its input, then exits with $PAGER_RC.
class PagerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(base::fs::MkdirAll(bin_dir(), 0700));
    ASSERT_TRUE(base::fs::MkdirAll(tmp_.path() + "/home/data", 0700));
  }
  std::string bin_dir() const { return tmp_.path() + "/bin"; }
  // The redirection after the loop creates the args file even when there are no arguments. That is
  // why paged() can test for the file, and why an empty args() means "ran without arguments". Mode
  // 0755 is needed for the script to be executed.
  void stub(const std::string& name) {
    std::string script =
        "#!/bin/sh\n"
        "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$REC/args\"\n"
        "cat > \"$REC/input\"\n"
        "exit \"${PAGER_RC:-0}\"\n";
    ASSERT_TRUE(base::fs::WriteFile(bin_dir() + "/" + name, script, 0755));
  }
  // The stub folder comes first in PATH, so a stub named less is found before the system's. REC
  // tells the stub where to write, and COLUMNS is the 80 that the tests pass to rendered().
  std::map<std::string, std::string> env() const {
    return {{"PATH", bin_dir() + ":/usr/bin:/bin"},
            {"HOME", tmp_.path() + "/home"},
            {"ROOKHOLLOW_HOME", tmp_.path() + "/home/data"},
            {"TZ", "UTC"},
            {"TERM", "dumb"},
            {"NO_COLOR", "1"},
            {"COLUMNS", "80"},
            {"REC", tmp_.path()}};
  }
  // Entries of extra replace those of env(), so a case can change a variable such as COLUMNS as
  // well as add one.
  CliResult run(const std::vector<std::string>& args, std::map<std::string, std::string> extra) {
    auto e = env();
    for (const auto& [k, v] : extra) e[k] = v;
    return RunOnPty(args, e, tmp_.path());
  }
  bool paged() const { return base::fs::Exists(tmp_.path() + "/args"); }
  // "?" stands for a record that could not be read, which keeps it apart from the empty record of
  // a stub run without arguments.
  std::string args() const { return base::fs::ReadFile(tmp_.path() + "/args").value_or("?"); }
  std::string input() const { return base::fs::ReadFile(tmp_.path() + "/input").value_or("?"); }

  base::fs::TempDir tmp_{"rh-help-"};
};

TEST_F(PagerFixture, LongPageOnTerminalGoesThroughPager) {
  stub("mypager");
  std::string text = rendered("scan", 80);
  // Guards the premise of the test: a topic shortened to 40 lines or fewer stops here with a clear
  // cause. The short-page case below checks the other side of the same limit.
  ASSERT_GT(std::count(text.begin(), text.end(), '\n'), 40);
  auto r = run({"help", "scan"}, {{"PAGER", bin_dir() + "/mypager"}});
  EXPECT_EQ(r.code, 0);
  ASSERT_TRUE(paged());
  EXPECT_EQ(args(), "");  // not less: no -FRX
  EXPECT_EQ(input(), text);
  // The stub prints nothing on the terminal, so an option name from the page could appear there
  // only if the program had also written the page itself.
  EXPECT_EQ(r.out.find("--no-report"), std::string::npos) << "printed besides the pager";
}

TEST_F(PagerFixture, DefaultPagerIsLessWithFRX) {
  stub("less");
  // An empty PAGER counts as not set and gives the default pager. A PAGER of blanks is different:
  // it turns paging off, as a case further down shows.
  auto r = run({"help", "all"}, {{"PAGER", ""}});
  EXPECT_EQ(r.code, 0);
  ASSERT_TRUE(paged());
  EXPECT_EQ(args(), "-FRX\n");
  EXPECT_EQ(input(), docs::Render(docs::Reference(), 80));
}

TEST_F(PagerFixture, PagerWordsBecomeArguments) {
  stub("more");
  // The value is split at runs of blanks: "  more   -s " gives the program more, found through
  // PATH, and the single argument "-s". An empty word from the extra blanks would show up as an
  // empty line in args().
  auto r = run({"help", "github-clean"}, {{"PAGER", "  more   -s "}});
  EXPECT_EQ(r.code, 0);
  ASSERT_TRUE(paged());
  EXPECT_EQ(args(), "-s\n");
}

TEST_F(PagerFixture, PrintedDirectlyWhenNotPaged) {
  // With this stub in place a case that wrongly pages leaves an args file behind, so the absence
  // of the file means something.
  stub("less");
  struct Case {
    std::string name, word;
    std::map<std::string, std::string> env;
  } cases[] = {
      {"short page", "version", {}},
      {"paging off", "scan", {{"ROOKHOLLOW_NO_PAGER", "1"}}},
      {"blank PAGER", "scan", {{"PAGER", "   "}}},
      {"pager missing", "scan", {{"PAGER", "no-such-pager-xyz"}}},
      {"pager fails", "scan", {{"PAGER_RC", "3"}}},
  };
  // The args file is removed at the start of each round; a record left by one case would otherwise
  // make paged() true for the next.
  for (const auto& c : cases) {
    (void)base::fs::Remove(tmp_.path() + "/args");
    auto r = run({"help", c.word}, c.env);
    EXPECT_EQ(r.code, 0) << c.name;
    std::string text = rendered(c.word, 80);
    // Searched for rather than compared whole, because the terminal also carries whatever the
    // program writes to standard error.
    EXPECT_NE(r.out.find(text), std::string::npos) << c.name << "\n" << r.out;
    // Here the stub does run and leaves its record, then exits with 3. The page must still reach
    // the terminal and the command must still succeed.
    if (c.name != "pager fails") {
      EXPECT_FALSE(paged()) << c.name;
    }
  }
  std::string text = rendered("version", 80);
  ASSERT_LE(std::count(text.begin(), text.end(), '\n'), 40);
}

TEST_F(PagerFixture, OutputToPipeIsNeverPaged) {
  stub("less");
  // The page is the one the first test pages on a terminal, and a less stub is on PATH, so only
  // the kind of output differs.
  auto r = RunCli(
      {"help", "scan"},
      {.cwd = "",
       .env = {{"PATH", bin_dir() + ":/usr/bin:/bin"}, {"REC", tmp_.path()}, {"COLUMNS", "80"}}});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, rendered("scan", 80));
  EXPECT_FALSE(paged());
}

TEST_F(PagerFixture, WidthFromColumnsThenTput) {
  // Finds the width in use by comparing the output with renderings at the candidate widths. -1
  // means that none fits: a width of 60, for example, would end there because it is not among the
  // candidates.
  auto width_of = [&](std::map<std::string, std::string> e) {
    // PATH holds the stub folder alone, so the system's tput cannot answer and the result does not
    // depend on the machine.
    e.emplace("PATH", bin_dir());
    auto r = RunCli({"help", "install"}, {.cwd = "", .env = e});
    EXPECT_EQ(r.code, 0);
    for (int w : {41, 50, 80, 100}) {
      if (r.out == rendered("install", w)) return w;
    }
    return -1;
  };
  // Widths are capped at 100, whether they come from COLUMNS (300 here) or from tput (500 below).
  EXPECT_EQ(width_of({{"COLUMNS", "300"}}), 100);
  EXPECT_EQ(width_of({{"COLUMNS", "41"}}), 41);
  EXPECT_EQ(width_of({{"COLUMNS", "40"}}), 80);  // not accepted; no tput on PATH
  ASSERT_TRUE(base::fs::WriteFile(bin_dir() + "/tput", "#!/bin/sh\necho \" 50 \"\n", 0755));
  // The blanks around tput's number are ignored: " 50 " is read as 50.
  EXPECT_EQ(width_of({{"COLUMNS", "40"}}), 50);
  EXPECT_EQ(width_of({{"COLUMNS", "wide"}}), 50);
  ASSERT_TRUE(base::fs::WriteFile(bin_dir() + "/tput", "#!/bin/sh\necho 500\n", 0755));
  EXPECT_EQ(width_of({}), 100);
  ASSERT_TRUE(base::fs::WriteFile(bin_dir() + "/tput", "#!/bin/sh\necho cols\n", 0755));
  EXPECT_EQ(width_of({}), 80);
  ASSERT_TRUE(base::fs::WriteFile(bin_dir() + "/tput", "#!/bin/sh\necho 60; exit 1\n", 0755));
  // The exit status counts, not just the output: 60 would be a usable width, but a tput that fails
  // is not believed and the default of 80 applies.
  EXPECT_EQ(width_of({}), 80);
  ASSERT_TRUE(base::fs::WriteFile(bin_dir() + "/tput", "#!/bin/sh\nexec sleep 20\n", 0755));
  EXPECT_EQ(width_of({}), 80);  // a hanging tput is given up after a few seconds
}

TEST(Help, FormsAndErrors) {
  const std::map<std::string, std::string> env = {{"COLUMNS", "80"}};
  auto bare = RunCli({"help"}, {.env = env});
  EXPECT_EQ(bare.code, 0);
  EXPECT_TRUE(
      bare.out.starts_with("Rookhollow 0.5.3 - PolinRider / Contagious Interview protection"))
      << bare.out;

  // The exact text shared by the usage output and the unknown-word error. A command or topic added
  // to the program has to be added here too, in the order shown.
  const std::string lists =
      "Commands:  scan, status, history, restore, alerts, github-clean, ui, feedback, cleanup, "
      "guard, install, uninstall, update, update-iocs, harden, protect, config, check-staged, "
      "version, help\n"
      "Topics:    config-keys, conventions, environment, files, quickstart, recipes, severities, "
      "troubleshooting, all\n"
      "\n"
      "Examples: rookhollow help install     rookhollow help github-clean     rookhollow help "
      "config-keys\n";
  for (const char* h : {"-h", "--help"}) {
    auto r = RunCli({"help", h}, {.env = env});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "Usage: rookhollow help <command|topic>\n\n" + lists);
  }

  // Letter case and leading dashes of the word do not matter, the option may come before the
  // topic, and words after the topic are ignored.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"help", "SCAN"}, {"help", "--scan"}, {"-h", "scan"}, {"--help", "scan", "extra"}}) {
    auto r = RunCli(args, {.env = env});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, rendered("scan", 80)) << args[1];
    EXPECT_TRUE(r.out.starts_with("scan\n\n"));
  }

  // A command without a page of its own title: "restore" leads to the page it shares with history.
  auto restore = RunCli({"help", "restore"}, {.env = env});
  EXPECT_EQ(restore.code, 0);
  EXPECT_TRUE(restore.out.starts_with("history and restore\n\n")) << restore.out;

  for (const char* word : {"nothing", "-all-x"}) {
    auto r = RunCli({"help", word}, {.env = env});
    // The word is echoed as typed, so "-all-x" keeps the dash that is ignored when a known topic
    // is looked up.
    EXPECT_EQ(r.code, 2);
    // A failure: all of it on standard error.
    EXPECT_EQ(r.err, std::string("no documentation for \"") + word + "\"\n\n" + lists);
    EXPECT_EQ(r.out, "");
  }
}

TEST(Help, WholeReferenceAtCommonWidths) {
  for (int w : {60, 80, 100}) {
    auto r = RunCli({"help", "all"}, {.env = {{"COLUMNS", std::to_string(w)}}});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, docs::Render(docs::Reference(), w));
    EXPECT_TRUE(r.out.starts_with("Rookhollow command-line reference\n\n"));
    EXPECT_EQ(r.out.find("rookhollow:allow-signatures"), std::string::npos);
    // At width 60 the bound is 80, since code lines are not wrapped to fit; at 100 it is 100.
    EXPECT_LE(max_width(r.out), std::max(w, 80));  // code lines fit 80 columns
  }
}

// The options a command declares, read from its usage text.
std::vector<std::string> declared_options(const std::string& command) {
  CliResult r = RunCli({command, "-h"});
  std::vector<std::string> names;
  // "?usage" is a made-up option that no topic documents. Returning it makes the caller fail
  // visibly, where an empty list would pass as a command without options.
  if (r.err.find("Usage: rookhollow " + command + " ") == std::string::npos) return {"?usage"};
  for (auto line : str::Split(r.err, "\n")) {
    // Option lines start with two blanks and one dash. From "  -limit N", substr(3) leaves "limit
    // N" and the first field is "limit", which the caller looks for as "`--limit".
    if (!line.starts_with("  -")) continue;
    auto fields = str::Fields(line.substr(3));
    if (!fields.empty()) names.emplace_back(fields.front());
  }
  return names;
}

TEST(Reference, EveryCommandAndOptionIsDocumented) {
  cli::Startup();
  // Commands that take no options.
  const std::set<std::string> no_options = {"help", "status", "check-staged", "version", "restore"};
  // An empty table would let the loop below pass without checking a single command.
  ASSERT_FALSE(cli::CommandTable().empty());
  for (const auto& c : cli::CommandTable()) {
    auto t = docs::Lookup(c.name);
    ASSERT_TRUE(t) << "no topic for " << c.name;
    // Finding some topic is not enough: the command must be the topic's own name or one of its
    // aliases.
    bool named = t->Name == c.name;
    for (const auto& a : t->Aliases) named = named || a == c.name;
    EXPECT_TRUE(named) << c.name << " found topic " << t->Name;
    if (no_options.contains(c.name)) continue;
    for (const auto& opt : declared_options(c.name)) {
      // Only the opening backquote is searched for, so an option written together with its value
      // in one code span is found too.
      EXPECT_NE(t->Body.find("`--" + opt), std::string::npos)
          << c.name << " option --" << opt << " is not in its topic";
    }
  }
}

// Every settings key of the reference, with its default, equals the program's.
TEST(Reference, SettingsKeysAndDefaultsMatchTheCode) {
  auto t = docs::Lookup("config-keys");
  ASSERT_TRUE(t);
  std::map<std::string, std::string> documented;
  for (auto line : str::Split(t->Body, "\n")) {
    if (!line.starts_with("| `")) continue;
    // Trimming the outer bars makes the key cell 0: "| `journal` | `true` | text |" splits into
    // the key, the default and the description. Untrimmed, cell 0 would be empty.
    auto cells = str::Split(str::Trim(line, "|"), "|");
    ASSERT_GE(cells.size(), 3u) << line;
    documented[docs::Plain(str::TrimSpace(cells[0]))] = docs::Plain(str::TrimSpace(cells[1]));
  }
  const base::json::Json defaults = config::Default().ToJson();
  std::set<std::string> keys;
  for (auto k : config::Keys()) {
    keys.emplace(k);
    auto it = documented.find(std::string(k));
    ASSERT_NE(it, documented.end()) << "setting " << k << " is not documented";
    // With the last argument false a malformed default gives a discarded value instead of an
    // exception, so the failure can name the key.
    auto parsed = base::json::Json::parse(it->second, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << k << ": " << it->second;
    // Both sides are compared as JSON values, not as text, so a string default has to be
    // documented with its quotes.
    EXPECT_EQ(parsed, defaults[std::string(k)]) << k;
  }
  // The opposite direction: a key still documented after it left the program fails here.
  for (const auto& [k, v] : documented) EXPECT_TRUE(keys.contains(k)) << "unknown key " << k;
}

// The reference says which indicator versions the update refuses as dated ahead the way the
// code decides it: the last day accepted passes, the day after is refused with the reason the
// reference gives.
TEST(Reference, IndicatorVersionWindowMatchesTheCode) {
  auto t = docs::Lookup("update-iocs");
  ASSERT_TRUE(t);
  // Runs of white space become single blanks, so a phrase broken over two lines of the reference
  // is still found.
  const std::string said = str::Join(str::Fields(docs::Plain(t->Body)), " ");
  const auto now = base::timefmt::FromUnix(1797422400);  // 2026-12-16 12:00:00 UTC
  // With the clock on 16 December the 18th is the last day accepted, two days ahead, and the 19th
  // is the first one refused.
  EXPECT_TRUE(iocs::CheckVersion("2026.12.18.1", "", now));
  auto refused = iocs::CheckVersion("2026.12.19.1", "", now);
  ASSERT_FALSE(refused);
  // Takes the reason after the first ": " of the message; the reference has to contain it word for
  // word after "is ".
  const std::string why = refused.error().message.substr(refused.error().message.find(": ") + 2);
  EXPECT_NE(said.find("is " + why), std::string::npos) << why << "\n" << said;
}

// The bounds of a file's expressions, as the code has them.
TEST(Reference, ExpressionBoundsMatchTheCode) {
  auto t = docs::Lookup("update-iocs");
  ASSERT_TRUE(t);
  const std::string said = str::Join(str::Fields(docs::Plain(t->Body)), " ");
  auto grouped = [](int64_t n) {
    std::string s = std::to_string(n);
    // Inserts from the right so that earlier positions stay valid: 1234567 has 7 digits, a comma
    // goes in at 4 and then at 1, giving 1,234,567. A number of up to three digits is left alone.
    // Meant for numbers that are not negative, as a minus sign would count as a digit.
    for (int i = static_cast<int>(s.size()) - 3; i > 0; i -= 3)
      s.insert(static_cast<size_t>(i), ",");
    return s;
  };
  // The phrases are built from the constants, so changing a bound in the code fails here until the
  // reference says the same.
  for (const std::string& bound :
       {"at most " + std::to_string(iocs::kMaxExpressions) + " of them",
        "at most " + grouped(iocs::kMaxInstructions) + " instructions",
        "(" + grouped(iocs::kMaxExpressionInstructions) + " for one expression"}) {
    EXPECT_NE(said.find(bound), std::string::npos) << bound << "\n" << said;
  }
}

}  // namespace
}  // namespace rookhollow::testing
