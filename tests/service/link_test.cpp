/*
 * Checks how the program becomes reachable by name from a terminal, and how that is undone.
 * LinkCLI makes a link and, for a user install, may add one PATH line to shell start-up files;
 * with true it only reports what it would do. UnlinkCLI works from what it finds on disk, taking
 * out its own link and line and leaving other people's files alone. For Windows the same two calls
 * edit a Path value through a UserPathStore, which a fake replaces here. The tests run in the
 * fixture's temp home, and within one test the steps build on the files left by the steps before.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/fs.h"
#include "service/fixture.h"

namespace rookhollow::testing {
namespace {

// The whole line is compared, trailing remark included. $HOME and $PATH stay unexpanded in the
// file, so the shell fills them in when it starts.
const std::string kLine = "export PATH=\"$HOME/.local/bin:$PATH\"  # added by rookhollow install";

// Reads the link itself and does not follow it, so the program it points to need not exist.
std::string Target(const std::string& link) {
  auto t = base::fs::ReadLink(link);
  return t ? *t : "<none>";
}

TEST_F(ServiceTest, LinkCreatesTheLinkAndAddsThePathLine) {
  auto m = Make("linux");
  const std::string link = home + "/.local/bin/rookhollow";
  const std::string exe = install + "/rookhollow";
  // No .zshrc, a .bashrc without a final newline, no .profile: a bash user's files only.
  env.Set("SHELL", "/bin/zsh");
  // This existing file decides where the line goes: SHELL names zsh, yet .bashrc is changed and no
  // .zshrc is made.
  ASSERT_TRUE(base::fs::WriteFile(home + "/.bashrc", "alias ll='ls -l'", 0600));
  EXPECT_EQ(m.LinkCLI(true), "would link " + link + " -> " + exe);
  EXPECT_FALSE(base::fs::Exists(link));
  EXPECT_FALSE(base::fs::Exists(home + "/.zshrc"));

  EXPECT_EQ(
      m.LinkCLI(false),
      link + " -> " + exe + "\nadded ~/.local/bin to PATH in ~/.bashrc (open a new terminal)");
  EXPECT_EQ(Target(link), exe);
  EXPECT_FALSE(base::fs::Exists(link + ".new"));
  EXPECT_FALSE(base::fs::Exists(home + "/.zshrc"));
  // The added block is a line feed, the line and a closing line feed. Here the leading line feed
  // ends the user's unfinished last line; after a finished line it would show as a blank line.
  EXPECT_EQ(Read(home + "/.bashrc"), "alias ll='ls -l'\n" + kLine + "\n");
  EXPECT_EQ(base::fs::Stat(home + "/.bashrc")->mode & 0777, 0600u);
  EXPECT_FALSE(base::fs::Exists(home + "/.profile"));

  // Again: the link is current and the file already mentions .local/bin.
  EXPECT_EQ(m.LinkCLI(true), link + " -> " + exe);
  // Nothing is added to .bashrc a second time, but PATH in this process still lacks the directory,
  // so the result carries a hint for doing it by hand.
  EXPECT_EQ(m.LinkCLI(false), link + " -> " + exe + "\nadd " + home +
                                  "/.local/bin to your PATH (e.g. echo 'export PATH=\"" + home +
                                  "/.local/bin:$PATH\"' >> ~/.zshrc)");

  // The user's own lines stay; the PATH line and the blank line before it go, mode kept.
  ASSERT_TRUE(
      base::fs::WriteFile(home + "/.bashrc", Read(home + "/.bashrc") + "export A=1\n", 0600));
  m.UnlinkCLI();
  EXPECT_FALSE(base::fs::Exists(link));
  EXPECT_EQ(Read(home + "/.bashrc"), "alias ll='ls -l'\nexport A=1\n");
  EXPECT_EQ(base::fs::Stat(home + "/.bashrc")->mode & 0777, 0600u);
}

// Uninstall takes out what install added and leaves the file's last byte as it was, with or
// without a final line feed, and with lines the user added after it.
TEST_F(ServiceTest, UnlinkLeavesTheStartupFileAsItWas) {
  struct Case {
    std::string name, before, added;  // added: what the user appended after install
  };
  // The cases cross a first text with and without a final line feed with lines added or not added
  // after the install, since the line feed before the PATH line plays a different part in each.
  for (const auto& c : std::vector<Case>{{"final line feed", "alias ll='ls -l'\n", ""},
                                         {"no final line feed", "alias ll='ls -l'", ""},
                                         {"lines added after", "alias ll='ls -l'", "export A=1\n"},
                                         {"lines added, line feed", "x=1\n", "export A=1\n"}}) {
    SCOPED_TRACE(c.name);
    auto m = Make("linux");
    ASSERT_TRUE(base::fs::WriteFile(home + "/.bashrc", c.before, 0600));
    ASSERT_THAT(m.LinkCLI(false), ::testing::HasSubstr("added ~/.local/bin to PATH in ~/.bashrc"));
    // Rewrites the file as a user's editor would, with the extra text after the PATH line. With an
    // empty addition the content stays as LinkCLI left it.
    ASSERT_TRUE(base::fs::WriteFile(home + "/.bashrc", Read(home + "/.bashrc") + c.added, 0600));
    m.UnlinkCLI();
    std::string want = c.before;
    // When the first text has no final line feed and the user added a line, one line feed must
    // stay between them: "alias ll='ls -l'" and "export A=1\n" give two lines, not one joined
    // line. "x=1\n" needs no extra line feed.
    if (!c.added.empty()) want += (want.ends_with('\n') ? "" : "\n") + c.added;
    EXPECT_EQ(Read(home + "/.bashrc"), want);
  }
}

// With no start-up file at all, the one of the user's shell is made, and uninstall removes it
// again; a start-up file that is a link is changed where it points.
TEST_F(ServiceTest, StartupFileOfTheUsersShell) {
  struct Case {
    std::string os, shell, made;
  };
  // Bash maps to .bashrc on Linux but to .bash_profile on macOS. A shell that is neither bash nor
  // zsh, here dash, gets .profile, and macOS with an empty SHELL gets .zshrc.
  for (const auto& c : std::vector<Case>{{"linux", "/bin/bash", ".bashrc"},
                                         {"linux", "/usr/bin/zsh", ".zshrc"},
                                         {"linux", "/bin/dash", ".profile"},
                                         {"darwin", "/bin/bash", ".bash_profile"},
                                         {"darwin", "", ".zshrc"}}) {
    SCOPED_TRACE(c.os + " " + c.shell);
    // Home is emptied for each case, because an existing start-up file would be picked instead of
    // the one the shell calls for.
    ASSERT_TRUE(base::fs::RemoveAll(home));
    ASSERT_TRUE(base::fs::MkdirAll(home, 0755));
    env.Set("SHELL", c.shell);
    auto m = Make(c.os);
    EXPECT_THAT(m.LinkCLI(false), ::testing::HasSubstr("PATH in ~/" + c.made + " (open"));
    auto left = base::fs::ReadDir(home);
    ASSERT_TRUE(left);
    size_t files = 0;
    // Counts the entries that are not directories, so .local, made for the link, is left out and
    // exactly one start-up file must remain.
    for (const auto& e : *left) files += e.kind != base::fs::Kind::kDirectory;
    EXPECT_EQ(files, 1u);
    // A new file gets the same block as an existing one, so it starts with an empty line. Once the
    // block is taken out nothing is left, and the file itself goes.
    EXPECT_EQ(Read(home + "/" + c.made), "\n" + kLine + "\n");
    m.UnlinkCLI();
    EXPECT_FALSE(base::fs::Exists(home + "/" + c.made));
  }
  // A linked .bashrc.
  const std::string dotfiles = home + "/dotfiles/bashrc";
  ASSERT_TRUE(base::fs::MkdirAll(home + "/dotfiles", 0755));
  ASSERT_TRUE(base::fs::WriteFile(dotfiles, "set -o vi\n\n" + kLine + "\n", 0640));
  ASSERT_EQ(::symlink(dotfiles.c_str(), (home + "/.bashrc").c_str()), 0);
  // This Manager never ran LinkCLI: the line is recognised by its text in the file, not by
  // anything remembered from an install.
  Make("linux").UnlinkCLI();
  // Lstat looks at .bashrc itself. Renaming a new file over that name would have turned the link
  // into a plain file and cut it off from the dotfiles directory.
  EXPECT_TRUE(base::fs::Lstat(home + "/.bashrc")->is_symlink());
  EXPECT_EQ(Read(dotfiles), "set -o vi\n");
  EXPECT_EQ(base::fs::Stat(dotfiles)->mode & 0777, 0640u);
}

TEST_F(ServiceTest, LinkOnThePathTouchesNoStartupFile) {
  // The entry ends in a slash, so a plain text comparison with the link directory would miss it
  // and a start-up file would be changed for nothing.
  env.Set("PATH", "/usr/bin:" + home + "/.local/bin/:/bin");
  auto m = Make("linux");
  EXPECT_EQ(m.LinkCLI(false), home + "/.local/bin/rookhollow -> " + install + "/rookhollow");
  EXPECT_FALSE(base::fs::Exists(home + "/.zshrc"));
  // A doubled slash and a "." element name the same directory, so this spelling must match as
  // well.
  env.Set("PATH", "/usr/bin:" + home + "//.local/./bin");
  EXPECT_EQ(m.LinkCLI(false), home + "/.local/bin/rookhollow -> " + install + "/rookhollow");
  EXPECT_FALSE(base::fs::Exists(home + "/.zshrc"));
}

TEST_F(ServiceTest, MacStartupFiles) {
  ASSERT_TRUE(base::fs::WriteFile(home + "/.zshrc", "# mine\n", 0644));
  // This file mentions .local/bin in another form than the added line, and that is enough for it
  // to be skipped.
  ASSERT_TRUE(base::fs::WriteFile(home + "/.bash_profile", "PATH=~/.local/bin:$PATH\n", 0644));
  ASSERT_TRUE(base::fs::WriteFile(home + "/.bashrc", "", 0644));
  auto m = Make("darwin");
  // Returns the files it changed, in short form. The existing .bashrc is not among them on macOS,
  // and a missing .zprofile is not created.
  EXPECT_THAT(m.add_to_shell_path(), ::testing::ElementsAre("~/.zshrc"));
  EXPECT_EQ(Read(home + "/.zshrc"), "# mine\n\n" + kLine + "\n");
  EXPECT_EQ(Read(home + "/.bashrc"), "");
  EXPECT_FALSE(base::fs::Exists(home + "/.zprofile"));
}

TEST_F(ServiceTest, LinkLeavesForeignFilesAndRepointsOwnName) {
  auto m = Make("linux");
  const std::string dir = home + "/.local/bin";
  const std::string link = dir + "/rookhollow";
  ASSERT_TRUE(base::fs::MkdirAll(dir, 0755));
  // An older launcher script.
  ASSERT_TRUE(base::fs::WriteFile(link, "#!/bin/sh\nexec old\n", 0755));
  const std::string kept =
      "kept existing launcher " + link + " (v5); it is replaced by the v5.2 migration";
  // The dry run and the real run give the same text, because a plain file under the link name is
  // kept in both.
  EXPECT_EQ(m.LinkCLI(true), kept);
  EXPECT_EQ(m.LinkCLI(false), kept);
  m.UnlinkCLI();
  EXPECT_EQ(Read(link), "#!/bin/sh\nexec old\n");
  // A link to another program is replaced; unlinking leaves a foreign link alone.
  ASSERT_TRUE(base::fs::Remove(link));
  // Same link name, other target. The two calls treat it differently: UnlinkCLI removes a link
  // only if it points to the installed program, while LinkCLI takes the name over.
  ASSERT_EQ(::symlink("/opt/other/rookhollow", link.c_str()), 0);
  m.UnlinkCLI();
  EXPECT_EQ(Target(link), "/opt/other/rookhollow");
  EXPECT_EQ(m.LinkCLI(true), "would link " + link + " -> " + install + "/rookhollow");
  // Only the start is compared, since a note about PATH follows.
  EXPECT_TRUE(m.LinkCLI(false).starts_with(link + " -> " + install + "/rookhollow"));
  EXPECT_EQ(Target(link), install + "/rookhollow");
  // The link directory cannot be made.
  ASSERT_TRUE(base::fs::RemoveAll(home + "/.local"));
  // A plain file now has the name of the parent directory, so .local/bin cannot be made. The
  // system's own error text follows the prefix and is left out of the comparison.
  ASSERT_TRUE(base::fs::WriteFile(home + "/.local", "file", 0644));
  EXPECT_TRUE(m.LinkCLI(false).starts_with("could not create " + dir + ": ")) << m.LinkCLI(false);
}

TEST_F(ServiceTest, SystemLink) {
  auto m = Make("linux", true);
  const std::string link = root + "/usr/local/bin/rookhollow";
  const std::string exe = root + "/usr/local/lib/rookhollow/rookhollow";
  EXPECT_EQ(m.LinkCLI(true), "would link " + link + " -> " + exe);
  EXPECT_FALSE(base::fs::Exists(link));
  // The result has no PATH note and no start-up file appears, although the link directory below
  // root is not on PATH. The fixture's admin is false, and the link is made all the same.
  EXPECT_EQ(m.LinkCLI(false), link + " -> " + exe);
  EXPECT_EQ(Target(link), exe);
  EXPECT_EQ(m.LinkCLI(true), link + " -> " + exe);
  EXPECT_FALSE(base::fs::Exists(home + "/.zshrc"));
  m.UnlinkCLI();
  EXPECT_FALSE(base::fs::Exists(link));
  ASSERT_TRUE(base::fs::WriteFile(link, "someone else's", 0755));
  EXPECT_EQ(m.LinkCLI(false), "kept existing " + link + " (not a link Rookhollow made)");
  m.UnlinkCLI();
  EXPECT_EQ(Read(link), "someone else's");
}

// ---- Windows user Path ----

class FakePathStore : public service::UserPathStore {
 public:
  base::Result<service::UserPathValue> Read() override {
    if (!read_error.empty()) return base::Fail(read_error);
    return value;
  }
  base::Status Write(const service::UserPathValue& v) override {
    // Recorded before write_error is looked at, so writes counts attempts, while value changes
    // only when the write succeeds.
    writes.push_back(v);
    if (!write_error.empty()) return base::Fail(write_error);
    value = v;
    return {};
  }
  // Starts as an empty, expandable value, the state the tests use for a user without a Path of
  // their own.
  service::UserPathValue value{"", true};
  std::string read_error, write_error;
  std::vector<service::UserPathValue> writes;
};

TEST(UserPath, SplitAndSame) {
  // Both the empty piece between the two semicolons and the one after the last are dropped.
  EXPECT_THAT(service::split_path("a;;b;"), ::testing::ElementsAre("a", "b"));
  // Case and any number of trailing backslashes, two here, do not matter in the comparison.
  EXPECT_TRUE(service::same_path("D:\\Users\\A\\X\\\\", "d:\\users\\a\\x"));
  EXPECT_FALSE(service::same_path("D:\\Users\\A\\X", "D:\\Users\\A\\Y"));
}

TEST(UserPath, AddAndRemove) {
  const std::string dir = "d:\\users\\a\\appdata\\local\\programs\\rookhollow";
  FakePathStore s;
  s.value = {"D:\\Tools;;D:\\Users\\a\\AppData\\Local\\Programs\\Rookhollow\\", false};
  // The entry differs from dir in case and by a trailing backslash but still counts as present, so
  // nothing is written.
  EXPECT_EQ(service::add_user_path(s, dir, false), dir + " is on your user PATH");
  EXPECT_TRUE(s.writes.empty());

  // No value yet: created as REG_EXPAND_SZ holding only dir.
  FakePathStore empty;
  EXPECT_EQ(service::add_user_path(empty, dir, true), "would add " + dir + " to your user PATH");
  EXPECT_TRUE(empty.writes.empty());
  EXPECT_EQ(service::add_user_path(empty, dir, false),
            "added " + dir + " to your user PATH (open a new terminal to use 'rookhollow')");
  ASSERT_EQ(empty.writes.size(), 1u);
  EXPECT_EQ(empty.writes[0].Value, dir);
  EXPECT_TRUE(empty.writes[0].Expand);

  // REG_SZ stays REG_SZ; empty entries are dropped by the rewrite.
  FakePathStore sz;
  sz.value = {"C:\\A;;C:\\B", false};
  service::add_user_path(sz, "C:\\R", false);
  // The two existing entries keep their order and the new one goes last. Expand must pass through
  // unchanged, as it decides whether Windows expands %NAME% parts of the value.
  EXPECT_EQ(sz.value.Value, "C:\\A;C:\\B;C:\\R");
  EXPECT_FALSE(sz.value.Expand);
  service::remove_user_path(sz, "c:\\r\\");
  EXPECT_EQ(sz.value.Value, "C:\\A;C:\\B");
  EXPECT_FALSE(sz.value.Expand);
  service::remove_user_path(sz, "C:\\R");
  // One write from the add and one from the first removal. The second removal finds no matching
  // entry and leaves the value alone.
  EXPECT_EQ(sz.writes.size(), 2u);  // nothing dropped: nothing written

  FakePathStore bad;
  bad.read_error = "access denied";
  EXPECT_EQ(service::add_user_path(bad, dir, false), "could not read the user PATH: access denied");
  // After a failed read the old entries are unknown, so a write here could replace the user's
  // whole Path.
  service::remove_user_path(bad, dir);
  EXPECT_TRUE(bad.writes.empty());
  FakePathStore ro;
  ro.write_error = "access denied";
  EXPECT_EQ(service::add_user_path(ro, dir, false),
            "could not update the user PATH: access denied");
}

TEST(UserPath, RegistryIsWindowsOnly) {
  auto store = service::RegistryUserPathStore();
  // The real store reports an error for both operations on the system these tests run on, rather
  // than pretending to succeed.
  EXPECT_FALSE(store->Read());
  EXPECT_FALSE(store->Write({"x", true}));
}

TEST_F(ServiceTest, WindowsLinkUsesTheUserPath) {
  env.Set("ROOKHOLLOW_INSTALL_DIR", "C:\\Users\\a\\AppData\\Local\\Programs\\Rookhollow");
  auto store = std::make_shared<FakePathStore>();
  // Must come before Make, which copies the pointer into the Manager.
  path_store = store;
  auto m = Make("windows");
  EXPECT_EQ(m.LinkCLI(false),
            "added C:\\Users\\a\\AppData\\Local\\Programs\\Rookhollow to your "
            "user PATH (open a new terminal to use 'rookhollow')");
  EXPECT_EQ(store->value.Value, "C:\\Users\\a\\AppData\\Local\\Programs\\Rookhollow");
  m.UnlinkCLI();
  // The only entry is gone, so an empty value is written back.
  EXPECT_EQ(store->value.Value, "");
  EXPECT_FALSE(base::fs::Exists(home + "/.local"));
}

}  // namespace
}  // namespace rookhollow::testing
