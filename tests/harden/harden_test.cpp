// Editor settings, ~/.npmrc and the git pre-commit hook, on real files in temp folders and on
// real git repositories.
#include "harden/harden.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "base/exec.h"
#include "base/filepath.h"
#include "base/fs.h"
#include "base/timefmt.h"
#include "support/git_env.h"
#include "support/scoped_env.h"

namespace rookhollow::harden {
namespace {

namespace fs = base::fs;
using base::filepath::Join;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// A failed read yields the text "<unreadable>" instead of ending the test, so a comparison with
// the expected content fails with that marker in the output, and a missing file cannot pass for an
// empty one.
std::string read(const std::string& path) {
  auto r = fs::ReadFile(path);
  return r ? *r : "<unreadable>";
}

// The parent folder is made first, so a test can name a path in a folder that does not exist yet.
// The ASSERT macros return only from this helper: a failed write marks the test as failed, but the
// caller carries on with its next line.
void write(const std::string& path, std::string_view data, mode_t mode = 0644) {
  ASSERT_TRUE(fs::MkdirAll(base::filepath::Dir(path), 0755));
  ASSERT_TRUE(fs::WriteFile(path, data, mode));
}

// Gives 0 when the path cannot be examined, which matches none of the modes the tests expect.
// Those are bare permission bits such as 0644, so the comparisons need a mode without file type
// bits.
mode_t mode_of(const std::string& path) {
  auto st = fs::Stat(path);
  return st ? st->mode : 0;
}

// Names in a folder that start with prefix.
std::vector<std::string> names(const std::string& dir, std::string_view prefix = "") {
  std::vector<std::string> out;
  auto entries = fs::ReadDir(dir);
  // A folder that cannot be listed looks the same as one without matches, so an expectation of an
  // empty list would not prove that the folder exists.
  if (!entries) return out;
  for (const auto& e : *entries) {
    if (e.name.starts_with(prefix)) out.push_back(e.name);
  }
  return out;
}

// A clock that stands still: each call gives the same second. Backup names carry that second, so a
// test knows the exact file name to look for.
Clock at(int64_t unix) {
  return [unix] { return base::timefmt::FromUnix(unix); };
}

// The order counts as well as the text, because the tests compare the whole vector. It is the
// order in which the settings are written to the file.
const std::vector<std::string> kAllUnset = {
    "task.allowAutomaticTasks: <unset> -> off",
    "security.workspace.trust.enabled: <unset> -> true",
    "security.workspace.trust.startupPrompt: <unset> -> always",
    "security.workspace.trust.untrustedFiles: <unset> -> prompt",
    "security.workspace.trust.emptyWindow: <unset> -> false",
    "git.openRepositoryInParentFolders: <unset> -> prompt",
};

// Compared byte for byte: four spaces of indent, no comma after the last entry and no newline
// after the closing brace. This is the form for a file that held no settings before.
constexpr std::string_view kAllSix =
    "{\n"
    "    \"task.allowAutomaticTasks\": \"off\",\n"
    "    \"security.workspace.trust.enabled\": true,\n"
    "    \"security.workspace.trust.startupPrompt\": \"always\",\n"
    "    \"security.workspace.trust.untrustedFiles\": \"prompt\",\n"
    "    \"security.workspace.trust.emptyWindow\": false,\n"
    "    \"git.openRepositoryInParentFolders\": \"prompt\"\n"
    "}";

// The path members build on the temp folder, so tmp_ has to stay declared first. The folder dir_
// is only named here, not created, which lets a test start from a home without any editor folder.
class EditorTest : public ::testing::Test {
 protected:
  fs::TempDir tmp_{"rh-harden-"};
  std::string dir_ = Join({tmp_.path(), "Code", "User"});
  std::string path_ = Join({dir_, "settings.json"});
};

TEST_F(EditorTest, MissingFileIsCreatedWithItsFolderAndNoBackup) {
  auto r = Editor(path_, false, at(1700000000));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->changed);
  EXPECT_EQ(r->lines, kAllUnset);
  EXPECT_EQ(read(path_), kAllSix);
  EXPECT_EQ(mode_of(path_), 0644u);
  EXPECT_THAT(names(dir_), ElementsAre("settings.json"));
  EXPECT_EQ(EditorStatus(path_), "off");
}

TEST_F(EditorTest, EmptyAndBlankFilesGetTheSixSettings) {
  // Each pass writes over the file hardened by the pass before, so one folder serves all three
  // inputs. A backup made in any pass would show up in the folder listing.
  for (std::string_view before : {"", "{}", " \n\t"}) {
    SCOPED_TRACE(before);
    write(path_, before);
    auto r = Editor(path_, false, at(1700000000));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->lines, kAllUnset);
    EXPECT_EQ(read(path_), kAllSix);
    EXPECT_THAT(names(dir_), ElementsAre("settings.json")) << "nothing worth a backup";
  }
}

// One input for several cases at once: comments before, inside and after entries, trailing commas
// at both levels, a wanted key with the wrong value, and an indent of two spaces where a new file
// gets four.
constexpr std::string_view kCommented =
    "// Settings\n"
    "{\n"
    "  /* font */\n"
    "  \"editor.fontSize\": 14, // big\n"
    "  \"task.allowAutomaticTasks\": \"on\", // was on\n"
    "  \"files.exclude\": {\n"
    "    \"**/.git\": true,\n"
    "  },\n"
    "}\n";

// Only the value "on" is replaced in place, so its remark "was on" stays. The five missing keys go
// in before the closing brace, with the file's own two-space indent and its habit of a trailing
// comma.
constexpr std::string_view kCommentedHardened =
    "// Settings\n"
    "{\n"
    "  /* font */\n"
    "  \"editor.fontSize\": 14, // big\n"
    "  \"task.allowAutomaticTasks\": \"off\", // was on\n"
    "  \"files.exclude\": {\n"
    "    \"**/.git\": true,\n"
    "  },\n"
    "  \"security.workspace.trust.enabled\": true,\n"
    "  \"security.workspace.trust.startupPrompt\": \"always\",\n"
    "  \"security.workspace.trust.untrustedFiles\": \"prompt\",\n"
    "  \"security.workspace.trust.emptyWindow\": false,\n"
    "  \"git.openRepositoryInParentFolders\": \"prompt\",\n"
    "}\n";

TEST_F(EditorTest, CommentsAndTrailingCommasAreKeptAndABackupIsMade) {
  // Mode 0600 differs from the 0644 a new file gets, so the check further down can tell a kept
  // mode from a default one.
  write(path_, kCommented, 0600);
  auto r = Editor(path_, false, at(1700000123));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->changed);
  ASSERT_EQ(r->lines.size(), 6u);
  EXPECT_EQ(r->lines[0], "task.allowAutomaticTasks: on -> off");
  EXPECT_EQ(r->lines[1], "security.workspace.trust.enabled: <unset> -> true");
  EXPECT_EQ(read(path_), kCommentedHardened);
  EXPECT_EQ(mode_of(path_), 0600u) << "an existing file keeps its mode";

  // The name is the settings path, a fixed tag and the clock's second. The backup holds the bytes
  // from before the change, and it has the same mode as the original so that a private file does
  // not gain a readable copy.
  const std::string backup = path_ + ".rookhollow-1700000123.bak";
  EXPECT_EQ(read(backup), kCommented);
  EXPECT_EQ(mode_of(backup), 0600u);

  // The clock is moved on for the second run. A needless backup would therefore get the name
  // ending in 1700000999.bak and appear in the listing, instead of hiding behind the first one.
  auto again = Editor(path_, false, at(1700000999));
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->changed);
  EXPECT_THAT(again->lines, IsEmpty());
  EXPECT_THAT(names(dir_, "settings.json.rookhollow-"),
              ElementsAre("settings.json.rookhollow-1700000123.bak"));
}

TEST_F(EditorTest, SatisfiedSettingsAreLeftAlone) {
  // The string "true" satisfies the wanted boolean true.
  const std::string text =
      "{\"task.allowAutomaticTasks\":\"off\",\"security.workspace.trust.enabled\":\"true\","
      "\"security.workspace.trust.startupPrompt\":\"always\","
      "\"security.workspace.trust.untrustedFiles\":\"prompt\","
      "\"security.workspace.trust.emptyWindow\":\"false\","
      "\"git.openRepositoryInParentFolders\":\"prompt\"}";
  // The text has no spaces between its entries, so even a rewrite that kept all the values but
  // changed the layout would fail the byte comparison.
  write(path_, text);
  auto r = Editor(path_, false, at(1700000000));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->changed);
  EXPECT_THAT(r->lines, IsEmpty());
  EXPECT_EQ(read(path_), text);
  EXPECT_THAT(names(dir_), ElementsAre("settings.json"));
}

TEST_F(EditorTest, OldValuesArePrintedInTheirPlainForm) {
  struct Case {
    std::string json;
    std::string shown;
  };
  // Strings lose their quotes, 123456 stays as it is while 1000000 becomes 1e+06, null becomes
  // <nil>, and object keys come out sorted, so {"b", "a"} prints a first. A newline inside a
  // string is shown as backslash and n, which keeps each report on one line.
  const Case cases[] = {
      {R"("on")", "on"},      {"true", "true"},         {"1000000", "1e+06"},
      {"123456", "123456"},   {"1.5", "1.5"},           {"0.00001", "1e-05"},
      {"null", "<nil>"},      {R"([1, "a"])", "[1 a]"}, {R"({"b": 1, "a": [2]})", "map[a:[2] b:1]"},
      {R"("a\nb")", "a\\nb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    write(path_, "{\"task.allowAutomaticTasks\": " + c.json + "}");
    // A dry run is enough, since the old value is reported either way. No backup gets a name, so
    // the clock is left at its default.
    auto r = Editor(path_, true);
    ASSERT_TRUE(r) << r.error().message;
    // Fatal on purpose: going on with an empty list would index past its end on the next line.
    ASSERT_FALSE(r->lines.empty());
    EXPECT_EQ(r->lines[0], "task.allowAutomaticTasks: " + c.shown + " -> off");
  }
}

TEST_F(EditorTest, UnusableFilesAreErrorsAndStayUntouched) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"[1, 2]", path_ + " is not a JSON object"},
      {"\"off\"", path_ + " is not a JSON object"},
      {"{\n  \"a\": 1\n  \"b\": 2\n}",
       "could not parse " + path_ +
           " (line 3, column 3: invalid character '\"' after object value, expected ',' or "
           "'}'); set task.allowAutomaticTasks=off by hand"},
      {"{\"a\": 1", "could not parse " + path_},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    write(path_, c.text);
    auto r = Editor(path_, false, at(1700000000));
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message, StartsWith(c.error));
    EXPECT_EQ(read(path_), c.text);
    EXPECT_THAT(names(dir_), ElementsAre("settings.json"));
  }
}

TEST_F(EditorTest, UnreadableFileIsAnError) {
  // A folder fails to read as a file for every user, root included, while permission bits would
  // not stop root.
  ASSERT_TRUE(fs::MkdirAll(path_, 0755));  // a folder where the file should be
  auto r = Editor(path_, false);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message, HasSubstr(path_));
  EXPECT_TRUE(fs::IsDir(path_));
  // The status does not tell an unreadable path from a missing one: both give the same text,
  // whereas Editor reports an error here.
  EXPECT_EQ(EditorStatus(path_), "<no settings.json>");
}

TEST_F(EditorTest, DryRunReportsTheSameLinesAndWritesNothing) {
  auto missing = Editor(path_, true, at(1700000000));
  ASSERT_TRUE(missing);
  // In a dry run, changed means that a real run would change the file.
  EXPECT_TRUE(missing->changed);
  EXPECT_EQ(missing->lines, kAllUnset);
  EXPECT_FALSE(fs::Exists(dir_)) << "not even the folder";

  write(path_, kCommented);
  auto dry = Editor(path_, true, at(1700000000));
  ASSERT_TRUE(dry);
  EXPECT_EQ(read(path_), kCommented);
  EXPECT_THAT(names(dir_), ElementsAre("settings.json"));
  // Runs on the file the dry run left as it was, so both calls start from the same text and their
  // reports can be compared line by line.
  auto real = Editor(path_, false, at(1700000000));
  ASSERT_TRUE(real);
  EXPECT_EQ(dry->lines, real->lines);
}

TEST_F(EditorTest, OnlyTheTwoNewestBackupsRemain) {
  // By the time in the name, not by name order: "-10000" sorts before "-999".
  for (int64_t t : {999, 1000, 10000, 100000}) {
    // The unhardened text is put back on each pass. Without this the second run would find nothing
    // to change and would make no backup.
    write(path_, kCommented);
    auto r = Editor(path_, false, at(t));
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->changed);
  }
  // By time, 10000 and 100000 are the newest. Sorted by name the four would run 1000, 10000,
  // 100000, 999, so keeping the last two names would wrongly keep 999. The matcher checks order
  // too: the shorter number comes first because a dot sorts before a zero.
  EXPECT_THAT(
      names(dir_, "settings.json.rookhollow-"),
      ElementsAre("settings.json.rookhollow-10000.bak", "settings.json.rookhollow-100000.bak"));
}

TEST_F(EditorTest, SymlinkedSettingsStayLinked) {
  const std::string target = Join({tmp_.path(), "dotfiles", "settings.json"});
  write(target, kCommented, 0640);
  ASSERT_TRUE(fs::MkdirAll(dir_, 0755));
  // The link text is resolved from the folder that holds the link: two levels up from Code/User is
  // the temp folder, where dotfiles lies.
  ASSERT_EQ(::symlink("../../dotfiles/settings.json", path_.c_str()), 0);
  auto r = Editor(path_, false, at(1700000000));
  ASSERT_TRUE(r) << r.error().message;
  // Lstat looks at the link itself. Replacing path_ with a new file would give the right content
  // when read, but it would cut the link and leave the file in dotfiles with the old settings.
  auto st = fs::Lstat(path_);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->is_symlink());
  EXPECT_EQ(read(target), kCommentedHardened);
  EXPECT_EQ(mode_of(target), 0640u);
  // The backup stands beside the link, not beside the file the link leads to.
  EXPECT_EQ(read(path_ + ".rookhollow-1700000000.bak"), kCommented);
}

TEST_F(EditorTest, StatusReadsTheTaskSetting) {
  struct Case {
    std::optional<std::string> text;  // nullopt: no file
    std::string status;
  };
  // An empty file is a parse error here although Editor treats it as a file without settings. A
  // root that is not an object also counts as a parse error, and the key must match in case, so
  // "Task.AllowAutomaticTasks" leaves the setting unset.
  const Case cases[] = {
      {std::nullopt, "<no settings.json>"},
      {"", "<parse error>"},
      {"{oops", "<parse error>"},
      {"[\"off\"]", "<parse error>"},
      {"{}", "<unset>"},
      {"{\n  // c\n  \"task.allowAutomaticTasks\": \"off\",\n}", "off"},
      {"{\"task.allowAutomaticTasks\": \"on\"}", "on"},
      {"{\"task.allowAutomaticTasks\": true}", "true"},
      {"{\"Task.AllowAutomaticTasks\": \"off\"}", "<unset>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.value_or("<none>"));
    (void)fs::Remove(path_);
    // For nullopt the file stays removed, so a case cannot see what the one before it wrote.
    if (c.text) write(path_, *c.text);
    EXPECT_EQ(EditorStatus(path_), c.status);
  }
}

// The number is accepted with or without the .bak ending. Anything that is not a whole number
// gives 0: a letter before the digits, no digits, no dash, or twenty nines, which do not fit in 64
// bits.
TEST(BackupNames, TimeIsReadFromTheName) {
  EXPECT_EQ(bak_time("/h/settings.json.rookhollow-1700000000.bak"), 1700000000);
  EXPECT_EQ(bak_time("settings.json.rookhollow-12"), 12);
  EXPECT_EQ(bak_time("settings.json.rookhollow-x1.bak"), 0);
  EXPECT_EQ(bak_time("settings.json.rookhollow-.bak"), 0);
  EXPECT_EQ(bak_time("nodash.bak"), 0);
  EXPECT_EQ(bak_time("a-99999999999999999999.bak"), 0);
}

TEST(Pointers, EscapeTildeAndSlash) {
  EXPECT_EQ(json_pointer("task.allowAutomaticTasks"), "/task.allowAutomaticTasks");
  // The tilde has to be escaped before the slash. In the other order a/b would first become a~1b,
  // and escaping its new tilde would give a~01b, which names a different key.
  EXPECT_EQ(json_pointer("a/b~c"), "/a~1b~0c");
  // The empty key still needs its slash: in a JSON pointer the empty text names the whole
  // document, and a lone slash names the member whose key is empty.
  EXPECT_EQ(json_pointer(""), "/");
}

// ~/.npmrc

constexpr std::string_view kWritten =
    "ignore-scripts=true written (run `npm install --ignore-scripts=false` for packages that "
    "need it)";

// The home folder is passed to the functions as an argument, so a temp folder can take its place
// and the real ~/.npmrc of whoever runs the tests is not involved.
class NpmTest : public ::testing::Test {
 protected:
  fs::TempDir home_{"rh-harden-home-"};
  std::string rc_ = Join({home_.path(), ".npmrc"});
};

TEST_F(NpmTest, SetsTheLine) {
  struct Case {
    std::optional<std::string> before;  // nullopt: no file
    bool changed;
    std::string after;
  };
  // Spaces around the name, the value and the equals sign, and a carriage return at the end, still
  // count as set, and the file keeps its bytes. Any other value is dropped and the wanted line
  // goes at the end, so false between a=1 and b=2 moves behind b=2. Blank lines at the end are
  // trimmed after real content but kept when the file holds nothing else.
  const Case cases[] = {
      {std::nullopt, true, "ignore-scripts=true\n"},
      {"", true, "ignore-scripts=true\n"},
      {"ignore-scripts = true\n", false, "ignore-scripts = true\n"},
      {"a=1\n  ignore-scripts=true  \r\nb=2", false, "a=1\n  ignore-scripts=true  \r\nb=2"},
      {"a=1\nignore-scripts=false\nb=2\n", true, "a=1\nb=2\nignore-scripts=true\n"},
      {"a=1\nignore-scripts=false", true, "a=1\nignore-scripts=true\n"},
      {"registry=x\n\n\n", true, "registry=x\nignore-scripts=true\n"},
      {"\n\n", true, "\n\nignore-scripts=true\n"},
      {"ignore-scripts=truely\n", true, "ignore-scripts=true\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before.value_or("<none>"));
    (void)fs::Remove(rc_);
    if (c.before) write(rc_, *c.before, 0600);
    Change r = NPM(home_.path(), false);
    EXPECT_EQ(r.changed, c.changed);
    EXPECT_EQ(r.message, c.changed ? std::string(kWritten) : "already set");
    EXPECT_EQ(read(rc_), c.after);
    // Holds for the file NPM creates as well as for one that was there: npm keeps registry tokens
    // in this file, so a new one is readable by its owner only.
    EXPECT_EQ(mode_of(rc_), 0600u);
  }
}

TEST_F(NpmTest, KeepsTokensModeAndLinkAndNeverShowsContent) {
  const std::string target = Join({home_.path(), "dotfiles", "npmrc"});
  // The false line forces a rewrite. Without it the file might be left alone, and the test would
  // not show that the token line survives one.
  write(target, "//registry.npmjs.org/:_authToken=SECRET-TOKEN\nignore-scripts=false\n", 0640);
  ASSERT_EQ(::symlink("dotfiles/npmrc", rc_.c_str()), 0);
  Change r = NPM(home_.path(), false);
  EXPECT_TRUE(r.changed);
  // The message is meant to be shown to the user, so it must not carry any part of the file.
  EXPECT_THAT(r.message, Not(HasSubstr("SECRET")));
  auto st = fs::Lstat(rc_);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->is_symlink());
  EXPECT_EQ(read(target), "//registry.npmjs.org/:_authToken=SECRET-TOKEN\nignore-scripts=true\n");
  EXPECT_EQ(mode_of(target), 0640u);
  EXPECT_FALSE(fs::Exists(target + ".tmp"));
}

TEST_F(NpmTest, DryRunWritesNothing) {
  Change r = NPM(home_.path(), true);
  EXPECT_TRUE(r.changed);
  EXPECT_EQ(r.message,
            "would write ignore-scripts=true (run `npm install --ignore-scripts=false` for "
            "packages that need it)");
  EXPECT_FALSE(fs::Exists(rc_));

  write(rc_, "a=1\n", 0600);
  EXPECT_TRUE(NPM(home_.path(), true).changed);
  EXPECT_EQ(read(rc_), "a=1\n");
}

TEST_F(NpmTest, UnreadableFileIsNeverReplaced) {
  // The inner folder is the witness: if the path were removed or replaced by a file, "keep" would
  // be gone. Both NPM and UndoNPM have to leave it.
  ASSERT_TRUE(fs::MkdirAll(Join({rc_, "keep"}), 0700));  // exists, but is not a readable file
  Change r = NPM(home_.path(), false);
  EXPECT_FALSE(r.changed);
  EXPECT_THAT(r.message, HasSubstr(rc_));
  EXPECT_TRUE(fs::IsDir(Join({rc_, "keep"})));
  EXPECT_FALSE(UndoNPM(home_.path()));
  EXPECT_TRUE(fs::IsDir(Join({rc_, "keep"})));
}

TEST_F(NpmTest, UndoRemovesOnlyTheTrueLine) {
  EXPECT_FALSE(UndoNPM(home_.path()));
  EXPECT_FALSE(fs::Exists(rc_)) << "a missing file is not created";

  // The value false is not something NPM writes, so undo treats the line as the user's own and
  // reports that nothing changed.
  write(rc_, "a=1\nignore-scripts=false\n", 0640);
  EXPECT_FALSE(UndoNPM(home_.path()));
  EXPECT_EQ(read(rc_), "a=1\nignore-scripts=false\n");

  write(rc_, "a=1\n ignore-scripts = true \nb=2\n", 0640);
  EXPECT_TRUE(UndoNPM(home_.path()));
  EXPECT_EQ(read(rc_), "a=1\nb=2\n");
  EXPECT_EQ(mode_of(rc_), 0640u);

  // A full round trip: the line is appended behind b=2 and then removed, which must give back the
  // same bytes as before.
  ASSERT_TRUE(NPM(home_.path(), false).changed);
  EXPECT_TRUE(UndoNPM(home_.path()));
  EXPECT_EQ(read(rc_), "a=1\nb=2\n");
}

// Pre-commit hook

// The hook as written for the program at `program`.
std::string HookHead(const std::string& program) {
  // The skip variable is tested first, so it works even when the program is gone. Then any
  // non-zero status of the check becomes exit 1, and a program that cannot run also ends in exit
  // 1. Only the skipped and passed branches get beyond the final fi, to the ending that the caller
  // appends. The path is in single quotes, so the shell expands nothing in it.
  return "#!/bin/sh\n"
         "# Rookhollow pre-commit hook: refuse to commit files with PolinRider indicators.\n"
         "# Commit without the check: ROOKHOLLOW_SKIP_PRECOMMIT=1 git commit ...\n"
         "rookhollow='" +
         program +
         "'\n"
         "if [ \"${ROOKHOLLOW_SKIP_PRECOMMIT:-}\" = 1 ]; then\n"
         "  echo \"rookhollow: pre-commit check skipped (ROOKHOLLOW_SKIP_PRECOMMIT=1)\" >&2\n"
         "elif [ -x \"$rookhollow\" ]; then\n"
         "  \"$rookhollow\" check-staged || exit 1\n"
         "else\n"
         "  echo \"rookhollow: commit blocked: the pre-commit check cannot run because $rookhollow "
         "is missing or not executable.\" >&2\n"
         "  echo \"rookhollow: install it again and run: rookhollow harden --pre-commit . ; or "
         "commit without the check: ROOKHOLLOW_SKIP_PRECOMMIT=1 git commit ...\" >&2\n"
         "  exit 1\n"
         "fi\n";
}

class HookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::MkdirAll(home_, 0700));
    ASSERT_TRUE(fs::MkdirAll(bin_, 0755));
    ASSERT_TRUE(fs::MkdirAll(repo_, 0755));
    // Has to come after the folders are made, because git() runs inside repo_.
    auto out = git({"init", "-q"});
    ASSERT_TRUE(out.ok()) << out.err;
  }

  // git with a controlled environment: no global or system configuration, a temp HOME and a
  // PATH that begins with the stub folder.
  base::exec::Output git(std::vector<std::string> args) {
    base::exec::Command c;
    c.name = "git";
    c.args = std::move(args);
    c.timeout = std::chrono::seconds(60);
    c.dir = repo_;
    // Built anew on each call, so a test that changes global_ affects the git commands after it. A
    // commit needs an author and a committer, and with the user's configuration shut out they have
    // to be given here.
    c.env = {"HOME=" + home_,
             "PATH=" + bin_ + ":/usr/bin:/bin",
             "GIT_CONFIG_GLOBAL=" + global_,
             "GIT_CONFIG_NOSYSTEM=1",
             "GIT_AUTHOR_NAME=t",
             "GIT_AUTHOR_EMAIL=t@example.invalid",
             "GIT_COMMITTER_NAME=t",
             "GIT_COMMITTER_EMAIL=t@example.invalid"};
    return base::exec::Run(c);
  }

  // A stub rookhollow on the temp PATH that records its arguments and exits with code.
  void stub(int code) {
    write(Join({bin_, "rookhollow"}),
          "#!/bin/sh\necho \"$@\" >> '" + calls_ + "'\nexit " + std::to_string(code) + "\n", 0755);
  }

  // Stages a file and commits it; true when git made the commit.
  bool commit(const std::string& name) {
    write(Join({repo_, name}), "x\n");
    EXPECT_TRUE(git({"add", name}).ok());
    // A refused commit leaves the file staged, so calling this again with the same name tries the
    // same commit once more.
    return git({"commit", "-q", "-m", name}).ok();
  }

  std::string global_ = "/dev/null";  // the user's git configuration
  // The members below are initialised in the order they are declared, and the hook texts need
  // prog_, which needs bin_, which needs this folder. Moving one above what it uses would read a
  // string that is not built yet.
  fs::TempDir tmp_{"rh-harden-git-"};
  std::string home_ = Join({tmp_.path(), "home"});
  std::string bin_ = Join({tmp_.path(), "bin"});
  std::string prog_ = Join({bin_, "rookhollow"});  // the program the hook runs
  std::string kFresh = HookHead(prog_) + "exit 0\n";
  // The exec hands the process over to the earlier hook, so that hook's exit status becomes the
  // answer git sees. It is found through the folder of $0 and gets the same arguments.
  std::string kChained =
      HookHead(prog_) + "exec \"$(dirname \"$0\")/pre-commit.pre-rookhollow\" \"$@\"\n";
  std::string repo_ = Join({tmp_.path(), "repo"});
  std::string calls_ = Join({tmp_.path(), "calls.log"});
  std::string chained_ = Join({tmp_.path(), "chained.log"});
  std::string hooks_ = Join({repo_, ".git", "hooks"});
  std::string hook_ = Join({hooks_, "pre-commit"});
  // Must lie in the same folder as the hook, since the chained text looks for it beside itself.
  std::string aside_ = Join({hooks_, "pre-commit.pre-rookhollow"});
};

TEST_F(HookTest, NotARepository) {
  const std::string plain = Join({tmp_.path(), "plain"});
  ASSERT_TRUE(fs::MkdirAll(plain, 0755));
  Change r = PreCommit(plain, false, {}, prog_);
  EXPECT_FALSE(r.changed);
  EXPECT_EQ(r.message, plain + " is not a git repository");
  EXPECT_FALSE(fs::Exists(Join({plain, ".git"})));
}

TEST_F(HookTest, FreshHookThenAlreadyInstalled) {
  // The dry run comes first, on the untouched repository, so the absence of the hook file
  // afterwards proves that nothing was written.
  Change dry = PreCommit(repo_, true, {}, prog_);
  EXPECT_TRUE(dry.changed);
  EXPECT_EQ(dry.message, "would install " + hook_);
  EXPECT_FALSE(fs::Exists(hook_));

  Change r = PreCommit(repo_, false, {}, prog_);
  EXPECT_TRUE(r.changed);
  EXPECT_EQ(r.message, "installed " + hook_);
  EXPECT_EQ(read(hook_), kFresh);
  EXPECT_EQ(mode_of(hook_), 0755u);
  EXPECT_FALSE(fs::Exists(aside_));

  Change again = PreCommit(repo_, false, {}, prog_);
  EXPECT_FALSE(again.changed);
  EXPECT_EQ(again.message, "already installed");
  EXPECT_EQ(read(hook_), kFresh);
}

TEST_F(HookTest, RealCommitIsRefusedOrPassedByTheCheck) {
  // The program does not exist yet at this point. Installing only writes its path into the hook,
  // and the hook looks for it when a commit is made.
  ASSERT_TRUE(PreCommit(repo_, false, {}, prog_).changed);
  stub(1);
  EXPECT_FALSE(commit("a.txt"));
  // In a repository without commits HEAD cannot be resolved, so this shows that the refusal left
  // no commit behind, beyond git's own exit status.
  EXPECT_FALSE(git({"rev-parse", "--verify", "-q", "HEAD"}).ok()) << "no commit was made";
  EXPECT_EQ(read(calls_), "check-staged\n");

  stub(0);
  EXPECT_TRUE(commit("a.txt"));
  EXPECT_EQ(read(calls_), "check-staged\ncheck-staged\n");
}

// The hook runs the program by its path and fails closed: with the program gone (or not
// executable) the commit is refused and the hook says why, whatever PATH holds; the documented
// variable lets the user commit without the check.
TEST_F(HookTest, AMissingProgramBlocksTheCommitAndSaysWhy) {
  ASSERT_TRUE(PreCommit(repo_, false, {}, prog_).changed);
  const std::string elsewhere = Join({tmp_.path(), "path"});
  ASSERT_TRUE(fs::MkdirAll(elsewhere, 0755));
  // A rookhollow on PATH that would pass every commit is never asked.
  write(Join({elsewhere, "rookhollow"}), "#!/bin/sh\nexit 0\n", 0755);
  struct Case {
    const char* name;
    int mode;  // of the program at prog_; -1: missing
    std::vector<std::string> env;
    bool committed;
  };
  const std::vector<Case> cases = {
      {"missing", -1, {}, false},
      {"not executable", 0644, {}, false},
      {"missing, check skipped", -1, {"ROOKHOLLOW_SKIP_PRECOMMIT=1"}, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)fs::Remove(prog_);
    // Mode 0644 leaves a file that would pass the check if it ran, so the refusal can only come
    // from the hook's test for an executable file.
    if (c.mode >= 0) write(prog_, "#!/bin/sh\nexit 0\n", static_cast<mode_t>(c.mode));
    // A new name per pass gives each commit something to stage. The files of the two refused
    // commits stay staged and go in with the third.
    const std::string name = "f" + std::to_string(n++) + ".txt";
    write(Join({repo_, name}), "x\n");
    ASSERT_TRUE(git({"add", name}).ok());
    base::exec::Command cmd;
    cmd.name = "git";
    cmd.args = {"commit", "-q", "-m", name};
    cmd.timeout = std::chrono::seconds(60);
    cmd.dir = repo_;
    // The passing stub comes first on PATH, so a hook that looked the program up by name would let
    // the commit through.
    cmd.env = rookhollow::testing::IsolatedGitEnv(
        {"HOME=" + home_, "PATH=" + elsewhere + ":/usr/bin:/bin"});
    for (const auto& e : c.env) cmd.env.push_back(e);
    auto out = base::exec::Run(cmd);
    EXPECT_EQ(out.ok(), c.committed) << out.err;
    if (!c.committed) {
      EXPECT_THAT(out.err, HasSubstr("commit blocked: the pre-commit check cannot run because " +
                                     prog_ + " is missing or not executable."));
    } else {
      EXPECT_THAT(out.err, HasSubstr("pre-commit check skipped (ROOKHOLLOW_SKIP_PRECOMMIT=1)"));
    }
  }
}

// A hook this program wrote in its older form, which let a commit through when "rookhollow" was
// not on PATH, is rewritten to run the program by its path, the chain to an earlier hook kept.
TEST_F(HookTest, AnOlderHookOfOursIsUpdated) {
  const std::string old_head =
      "#!/bin/sh\n"
      "# Rookhollow pre-commit hook: refuse to commit files with PolinRider indicators.\n"
      "if command -v rookhollow >/dev/null 2>&1; then\n"
      "  rookhollow check-staged || exit 1\n"
      "fi\n";
  const std::string chain_end = "exec \"$(dirname \"$0\")/pre-commit.pre-rookhollow\" \"$@\"\n";
  struct Case {
    const char* name;
    std::string before;
    std::string after;
  };
  // The last case is already in the current form, but it names another program. The path is part
  // of the hook's text, so it has to be rewritten when the program moves.
  const std::vector<Case> cases = {
      {"fresh", old_head + "exit 0\n", kFresh},
      {"chained", old_head + chain_end, kChained},
      {"another program path", HookHead("/old/place/rookhollow") + "exit 0\n", kFresh},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Nothing lies at aside_ in this test, so in the chained case the link to the earlier hook can
    // only be taken from the exec line of the old text.
    write(hook_, c.before, 0755);
    Change dry = PreCommit(repo_, true, {}, prog_);
    EXPECT_EQ(dry.message, "would update " + hook_);
    EXPECT_EQ(read(hook_), c.before);
    Change r = PreCommit(repo_, false, {}, prog_);
    EXPECT_TRUE(r.changed);
    EXPECT_EQ(r.message, "updated " + hook_);
    EXPECT_EQ(read(hook_), c.after);
    EXPECT_EQ(PreCommit(repo_, false, {}, prog_).message, "already installed");
  }
}

TEST_F(HookTest, EarlierHookIsMovedAsideAndChained) {
  // Running this hook leaves a trace in chained_, which lets the test tell whether it was reached.
  const std::string earlier = "#!/bin/sh\necho ran >> '" + chained_ + "'\nexit 0\n";
  write(hook_, earlier, 0755);
  Change dry = PreCommit(repo_, true, {}, prog_);
  EXPECT_TRUE(dry.changed);
  EXPECT_EQ(dry.message, "would move the existing hook to " + aside_ + " and install " + hook_);
  EXPECT_EQ(read(hook_), earlier);
  EXPECT_FALSE(fs::Exists(aside_));

  Change r = PreCommit(repo_, false, {}, prog_);
  EXPECT_TRUE(r.changed);
  EXPECT_EQ(read(aside_), earlier);
  EXPECT_EQ(mode_of(aside_), 0755u);
  EXPECT_EQ(read(hook_), kChained);
  EXPECT_EQ(mode_of(hook_), 0755u);

  stub(1);
  EXPECT_FALSE(commit("a.txt"));
  EXPECT_FALSE(fs::Exists(chained_)) << "a refused check never reaches the earlier hook";

  stub(0);
  EXPECT_TRUE(commit("a.txt"));
  // Two commits were tried but only one line is here: the check runs both times, and the chain is
  // reached only after it passes.
  EXPECT_EQ(read(chained_), "ran\n");
  EXPECT_EQ(read(calls_), "check-staged\ncheck-staged\n");
}

// The hook goes where git runs hooks: the folder core.hooksPath names, relative or absolute,
// chained to the hook in place there; a folder husky generates is refused with what to do.
TEST_F(HookTest, InstalledWhereGitRunsHooks) {
  // Only the settings of this test's repository and home count.
  rookhollow::testing::ScopedEnv env;
  // The configuration is named twice: here for the code that runs in this process, and in global_
  // for the git commands, which get an environment of their own. Both must point to the same file,
  // or the hook could be installed in one folder and looked for in another.
  env.Set("GIT_CONFIG_GLOBAL", Join({home_, ".gitconfig"}));
  env.Set("GIT_CONFIG_NOSYSTEM", "1");
  global_ = Join({home_, ".gitconfig"});
  // An empty setting means that the folder comes from the user's ~/.gitconfig instead of the
  // repository's own configuration. The second case gets no hook in advance, so it also covers
  // making the folder, and it alone expects the unchained text.
  struct Case {
    std::string name;
    std::string setting;  // core.hooksPath
    std::string folder;   // where git runs hooks from
    bool husky = false;
  } cases[] = {
      {"relative", ".githooks", Join({repo_, ".githooks"})},
      {"absolute, made when missing", Join({home_, "hooks"}), Join({home_, "hooks"})},
      {"the user's setting", "", Join({home_, "global-hooks"})},
      {"husky's generated folder", ".husky/_", Join({repo_, ".husky", "_"}), true},
  };
  const std::string earlier = "#!/bin/sh\necho ran >> '" + chained_ + "'\n";
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)git({"config", "--unset", "core.hooksPath"});
    (void)fs::Remove(Join({home_, ".gitconfig"}));
    if (c.setting.empty()) {
      // Git expands the tilde from HOME, which is home_ both for the commits and in the call to
      // PreCommit.
      write(Join({home_, ".gitconfig"}), "[core]\n\thooksPath = ~/global-hooks\n");
    } else {
      ASSERT_TRUE(git({"config", "core.hooksPath", c.setting}).ok());
    }
    if (c.name != "absolute, made when missing")
      write(Join({c.folder, "pre-commit"}), earlier, 0755);
    (void)fs::Remove(chained_);
    (void)fs::Remove(calls_);

    Change r = PreCommit(repo_, false, home_, prog_);
    EXPECT_FALSE(fs::Exists(hook_)) << "never in .git/hooks, which git does not run";
    stub(1);
    if (c.husky) {
      EXPECT_FALSE(r.changed);
      // A refusal is marked as failed, not merely unchanged, so that it differs from "already
      // installed".
      EXPECT_TRUE(r.failed);
      EXPECT_THAT(r.message, HasSubstr("core.hooksPath = .husky/_"));
      EXPECT_THAT(r.message, HasSubstr("add this line to .husky/pre-commit instead: '" + prog_ +
                                       "' check-staged || exit 1"));
      EXPECT_EQ(read(Join({c.folder, "pre-commit"})), earlier);
      // Nothing was installed for husky, so the commit checks below do not apply.
      continue;
    }
    const std::string hook = Join({c.folder, "pre-commit"});
    EXPECT_EQ(r.message, "installed " + hook);
    const std::string file = std::to_string(++n) + ".txt";
    // A hook in the wrong folder would look right on disk but let this commit pass. Only a real
    // refusal proves that git runs the file just written.
    EXPECT_FALSE(commit(file)) << "the check git runs refuses the commit";
    EXPECT_EQ(read(calls_), "check-staged\n");
    stub(0);
    EXPECT_TRUE(commit(file));
    if (c.name != "absolute, made when missing") {
      EXPECT_EQ(read(hook), kChained);
      EXPECT_EQ(read(chained_), "ran\n") << "the hook in place still runs";
    } else {
      EXPECT_EQ(read(hook), kFresh);
    }
    EXPECT_EQ(PreCommit(repo_, false, home_, prog_).message, "already installed");
    ASSERT_TRUE(fs::RemoveAll(c.folder));
  }
}

// An install stopped at any of its steps (as by a kill) leaves the user's hook chained once it
// is run again, and no temp file behind.
TEST_F(HookTest, AnInterruptedInstallIsFinishedByTheNextRun) {
  const std::string earlier = "#!/bin/sh\necho ran >> '" + chained_ + "'\n";
  struct Stop {};
  for (const std::string_view at : {"move aside", "write"}) {
    SCOPED_TRACE(std::string(at));
    // Clears both the hook and the one moved aside in the pass before, so each pass starts with
    // the user's hook alone.
    ASSERT_TRUE(fs::RemoveAll(hooks_));
    write(hook_, earlier, 0755);
    (void)fs::Remove(chained_);
    // The exception stands in for the kill: it leaves PreCommit at the named step, and the steps
    // after it do not happen.
    harden::testing::OnHookStep = [&](std::string_view step) {
      if (step != at) return;
      // Killed while the temp file was being written: part of it is there.
      if (step == "write") write(Join({hooks_, "pre-commit.tmp"}), "#!/bin/sh\n", 0600);
      throw Stop{};
    };
    EXPECT_THROW(PreCommit(repo_, false, {}, prog_), Stop);
    // Cleared before the second run, which would otherwise stop at the same step. The callback
    // also refers to locals of this pass, so it must not outlive them.
    harden::testing::OnHookStep = nullptr;

    Change r = PreCommit(repo_, false, {}, prog_);
    EXPECT_TRUE(r.changed) << r.message;
    EXPECT_THAT(r.message, ::testing::StartsWith("installed " + hook_));
    EXPECT_EQ(read(hook_), kChained);
    EXPECT_EQ(read(aside_), earlier);
    EXPECT_THAT(names(hooks_), Not(::testing::Contains("pre-commit.tmp")));
    stub(0);
    EXPECT_TRUE(commit(std::string(at) + ".txt"));
    EXPECT_EQ(read(chained_), "ran\n") << "the user's hook runs after the check";
  }

  // A hook of ours written without the chain by an earlier run is chained again.
  write(hook_, kFresh, 0755);
  // The earlier hook is still at aside_ from the last pass. The hook in place does not mention it,
  // so the chain has to be restored from that file's presence.
  Change r = PreCommit(repo_, false, {}, prog_);
  EXPECT_EQ(r.message, "updated " + hook_);
  EXPECT_EQ(read(hook_), kChained);
}

// A hook of the user's is ours to leave alone only when it runs the check itself; one that merely
// names the program is chained. A file the user keeps at our temp name stays.
TEST_F(HookTest, OnlyAHookRunningTheCheckCountsAsInstalled) {
  struct Case {
    const char* name;
    std::string hook;
    bool installed;
  };
  // What counts is a command that runs the check, by name or by path. The same words inside a
  // comment, or the name inside a quoted text for echo, do not, since such a hook would let every
  // commit through unchecked.
  const std::vector<Case> cases = {
      {"runs the check", "#!/bin/sh\nnpx lint-staged\nrookhollow check-staged || exit 1\n", true},
      {"by its path", "#!/bin/sh\n'" + prog_ + "' check-staged\n", true},
      {"a comment", "#!/bin/sh\n# TODO: add rookhollow check-staged here\nexit 0\n", false},
      {"another command", "#!/bin/sh\necho 'see the rookhollow docs'\nexit 0\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fs::RemoveAll(hooks_));
    write(hook_, c.hook, 0755);
    Change r = PreCommit(repo_, false, {}, prog_);
    if (c.installed) {
      EXPECT_EQ(r.message, "already installed");
      EXPECT_EQ(read(hook_), c.hook);
    } else {
      EXPECT_TRUE(r.changed) << r.message;
      EXPECT_EQ(read(hook_), kChained);
      EXPECT_EQ(read(aside_), c.hook);
    }
  }

  ASSERT_TRUE(fs::RemoveAll(hooks_));
  const std::string mine = "#!/bin/sh\necho my draft\n";
  // This draft is not the beginning of our hook text, unlike the partial file in the interrupted
  // install, which is cleaned up. It must survive, and the install must still succeed with the
  // name taken.
  write(Join({hooks_, "pre-commit.tmp"}), mine, 0755);
  EXPECT_TRUE(PreCommit(repo_, false, {}, prog_).changed);
  EXPECT_EQ(read(Join({hooks_, "pre-commit.tmp"})), mine);
  EXPECT_EQ(read(hook_), kFresh);
}

TEST_F(HookTest, FailingEarlierHookStillRefusesTheCommit) {
  // The stub passes below, so the refusal comes from status 3 of this hook, handed to git through
  // the exec. An install that ran the hook but dropped its status would let the commit through.
  write(hook_, "#!/bin/sh\necho ran >> '" + chained_ + "'\nexit 3\n", 0755);
  ASSERT_TRUE(PreCommit(repo_, false, {}, prog_).changed);
  stub(0);
  EXPECT_FALSE(commit("a.txt"));
  EXPECT_EQ(read(chained_), "ran\n");
}

TEST_F(HookTest, NonExecutableEarlierHookIsKeptButNotChained) {
  const std::string earlier = "#!/bin/sh\nexit 1\n";
  // Git runs a hook only when it is executable, so this one had no effect before. Chaining it
  // would make the exec fail and block every commit, so it is moved aside and the unchained text
  // is written.
  write(hook_, earlier, 0644);
  Change r = PreCommit(repo_, false, {}, prog_);
  EXPECT_TRUE(r.changed);
  EXPECT_EQ(read(aside_), earlier);
  EXPECT_EQ(read(hook_), kFresh);
  stub(0);
  EXPECT_TRUE(commit("a.txt")) << "git ignored the old hook before, and still does";
}

TEST_F(HookTest, ExistingAsideFileIsNeverOverwritten) {
  write(hook_, "#!/bin/sh\necho newer\n", 0755);
  write(aside_, "#!/bin/sh\necho older\n", 0755);
  // Both modes have to refuse: a dry run that promised the move would be wrong, and a real move
  // would destroy the older hook already kept there.
  for (bool dry_run : {true, false}) {
    Change r = PreCommit(repo_, dry_run, {}, prog_);
    EXPECT_FALSE(r.changed);
    EXPECT_THAT(r.message, HasSubstr(aside_ + " already exists"));
    EXPECT_EQ(read(hook_), "#!/bin/sh\necho newer\n");
    EXPECT_EQ(read(aside_), "#!/bin/sh\necho older\n");
  }
}

TEST_F(HookTest, UnreadableEarlierHookIsLeftInPlace) {
  // A folder with content at the hook's path can neither be read as a script nor be taken for a
  // free place.
  ASSERT_TRUE(fs::MkdirAll(Join({hook_, "inner"}), 0755));
  Change r = PreCommit(repo_, false, {}, prog_);
  EXPECT_FALSE(r.changed);
  EXPECT_THAT(r.message, HasSubstr(hook_));
  EXPECT_TRUE(fs::IsDir(Join({hook_, "inner"})));
  EXPECT_FALSE(fs::Exists(aside_));

  ASSERT_TRUE(fs::RemoveAll(hook_));
  // A link that leads nowhere looks like a missing file when it is followed. The install must
  // still see that the name is taken and leave the link alone.
  ASSERT_EQ(::symlink("missing-hook", hook_.c_str()), 0);
  EXPECT_FALSE(PreCommit(repo_, false, {}, prog_).changed);
  EXPECT_TRUE(fs::Lstat(hook_)->is_symlink());
  EXPECT_FALSE(fs::Exists(aside_));
}

TEST_F(HookTest, LinkedGitFoldersLeadingOutsideAreRefused) {
  const std::string outside = Join({tmp_.path(), "outside"});
  const std::string git_dir = Join({repo_, ".git"});
  // Each case moves a real folder away and puts a link in its place, so git's data stays reachable
  // and only the location differs. Links that end in the repository or in home are followed, all
  // others are refused.
  struct Case {
    const char* name;
    std::string link;    // replaced by a link to `target`
    std::string target;  // moved here first
    bool refused;
    std::string written;  // where the hook lands when it is not refused
  } cases[] = {
      {"hooks to an outside folder", hooks_, Join({outside, "hooks"}), true, ""},
      {".git to an outside folder", git_dir, Join({outside, "gitdir"}), true, ""},
      {"hooks to a folder in home", hooks_, Join({home_, "dotfiles", "hooks"}), false,
       Join({home_, "dotfiles", "hooks", "pre-commit"})},
      {"hooks to a folder in the repository", hooks_, Join({repo_, "tools", "hooks"}), false,
       Join({repo_, "tools", "hooks", "pre-commit"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fs::MkdirAll(base::filepath::Dir(c.target), 0755));
    ASSERT_EQ(::rename(c.link.c_str(), c.target.c_str()), 0);
    ASSERT_EQ(::symlink(c.target.c_str(), c.link.c_str()), 0);
    // The dry run goes first and must give the same answer as the real run, for refusals too.
    for (bool dry_run : {true, false}) {
      Change r = PreCommit(repo_, dry_run, home_, prog_);
      EXPECT_EQ(r.changed, !c.refused) << r.message;
      if (c.refused) {
        EXPECT_EQ(r.message, hooks_ + " leads outside the repository and the home folder");
      }
    }
    if (c.refused) {
      // When .git itself was moved, the hooks folder lies one level further down in the target.
      EXPECT_THAT(names(Join({c.target, c.link == hooks_ ? "" : "hooks"})),
                  Not(::testing::Contains("pre-commit")));
    } else {
      EXPECT_EQ(read(c.written), kFresh);
      EXPECT_EQ(mode_of(c.written), 0755u);
    }
    // Back to a plain repository.
    ASSERT_TRUE(fs::Remove(c.link));
    ASSERT_EQ(::rename(c.target.c_str(), c.link.c_str()), 0);
    (void)fs::Remove(hook_);
  }
}

TEST_F(HookTest, SettingsAndNpmrcLinkedOutsideHomeAreNeverWritten) {
  // A sibling of home inside the temp folder, so it is outside home while still being removed with
  // the rest.
  const std::string outside = Join({tmp_.path(), "outside"});
  ASSERT_TRUE(fs::MkdirAll(outside, 0755));
  // A settings folder that is a link to a folder outside home.
  const std::string user = Join({home_, ".config", "Code", "User"});
  ASSERT_TRUE(fs::MkdirAll(base::filepath::Dir(user), 0755));
  ASSERT_EQ(::symlink(outside.c_str(), user.c_str()), 0);
  const std::string settings = Join({user, "settings.json"});
  for (bool dry_run : {true, false}) {
    // The fourth argument gives the home folder that bounds the write. The tests above leave it
    // out and can therefore use a settings path in any folder.
    auto r = Editor(settings, dry_run, at(1700000000), home_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, settings + " leads outside the home folder");
  }
  // A ~/.npmrc that is a link to a file outside home.
  write(Join({outside, "npmrc"}), "ignore-scripts=false\n", 0600);
  ASSERT_EQ(::symlink(Join({outside, "npmrc"}).c_str(), Join({home_, ".npmrc"}).c_str()), 0);
  Change npm = NPM(home_, false);
  EXPECT_FALSE(npm.changed);
  EXPECT_EQ(npm.message, Join({home_, ".npmrc"}) + " leads outside the home folder");
  // The listing covers both attempts: neither a settings file nor a backup was written through the
  // linked folder, and npmrc was there from the start.
  EXPECT_THAT(names(outside), ElementsAre("npmrc"));
  EXPECT_EQ(read(Join({outside, "npmrc"})), "ignore-scripts=false\n");

  // Inside home the same settings folder is hardened, backup and all.
  ASSERT_TRUE(fs::Remove(user));
  write(settings, "{\"a\": 1}", 0644);
  auto r = Editor(settings, false, at(1700000000), home_);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(fs::Exists(settings + ".rookhollow-1700000000.bak"));
}

TEST_F(HookTest, FailedWritePutsTheEarlierHookBack) {
  const std::string earlier = "#!/bin/sh\nexit 0\n";
  write(hook_, earlier, 0755);
  // The hook cannot be written: no file may grow past a few bytes while it runs. (A folder at
  // the temp name no longer stops it: the temp file is always a fresh one.)
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Passing the size limit raises SIGXFSZ, which ends the process by default. With the signal
  // ignored the write fails with an error that the install can handle.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  // Only the soft limit is lowered, to 16 bytes, which is less than the hook text needs. The hard
  // limit is kept because a process without privileges could not raise it again.
  struct rlimit small = {16, old.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  Change r = PreCommit(repo_, false, {}, prog_);
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);
  EXPECT_FALSE(r.changed);
  EXPECT_THAT(r.message, HasSubstr(hook_ + ".tmp"));
  // The limit stops files from growing but not from being renamed, so the user's hook can still be
  // put back under its own name, and nothing may remain at the aside name.
  EXPECT_EQ(read(hook_), earlier);
  EXPECT_FALSE(fs::Exists(aside_));
}

}  // namespace
}  // namespace rookhollow::harden
