/*
 * Exercises the file helpers on real files, links, FIFOs and folders inside a temporary folder
 * that each fixture test gets for itself. Tests plant their entries first, make the call, then
 * read the folder back, often counting its entries to show that no temp file stayed behind. Calls
 * that could block run through Bounded, and the order of syncs and renames is read from a
 * DurableSteps object that must exist before the call it watches. Since the fixture sets files up
 * with WriteFile, a fault there shows up in many tests at once.
 */
#include "base/fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <ctime>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "support/durable_steps.h"
#include "support/pinned.h"

namespace base = rookhollow::base;
namespace fs = rookhollow::base::fs;

namespace {

// The test framework builds a new fixture for every test, so each starts in an empty folder. The
// exact entry counts below depend on that.
class FsTest : public ::testing::Test {
 protected:
  // Plain joining with a slash, so name may reach into subfolders, as in "sub/b.js".
  std::string P(const std::string& name) const { return dir_.path() + "/" + name; }
  // A failed ASSERT here leaves only this helper; the calling test is marked failed but runs on.
  // Tests that write into a subfolder make it first.
  void Put(const std::string& name, const std::string& data) {
    ASSERT_TRUE(fs::WriteFile(P(name), data, 0644).has_value());
  }
  // Deletes the folder and what is in it when the fixture goes away.
  fs::TempDir dir_;
};

// Runs f on another thread and fails the test if it does not finish within a few seconds.
template <class F>
auto Bounded(F f) {
  // The async policy forces a real thread. With a deferred one, f would not start until get(), and
  // the timed wait could not measure it.
  auto fut = std::async(std::launch::async, f);
  if (fut.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    ADD_FAILURE() << "call did not return";
    // Returning instead would hang as well, because the destructor of a future from std::async
    // waits for its thread.
    std::abort();  // the call is stuck on a descriptor; nothing sensible is left to test
  }
  return fut.get();
}

}  // namespace

TEST_F(FsTest, TempDirIsCreatedAndRemoved) {
  // Declared outside the block so that the path can still be checked after the TempDir is gone.
  std::string path;
  {
    fs::TempDir t("fs-test-");
    path = t.path();
    ASSERT_FALSE(path.empty());
    EXPECT_TRUE(fs::IsDir(path));
    // Leaves the folder non-empty, so a plain rmdir would not be enough to remove it.
    ASSERT_TRUE(fs::WriteFile(path + "/f", "x").has_value());
  }
  EXPECT_FALSE(fs::Exists(path));
}

TEST_F(FsTest, ReadCappedBoundaries) {
  Put("f", "abcde");  // 5 bytes
  // The caps sit just below, at and just above the 5 bytes of the file. A cap equal to the size is
  // not a truncation.
  struct Case {
    int64_t cap;
    const char* data;
    bool truncated;
  } cases[] = {{4, "abcd", true}, {5, "abcde", false}, {6, "abcde", false}, {0, "", true}};
  for (const auto& c : cases) {
    auto r = fs::ReadCapped(P("f"), c.cap);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->data, c.data) << c.cap;
    EXPECT_EQ(r->truncated, c.truncated) << c.cap;
    // The size is that of the whole file, even when the cap let fewer bytes through.
    EXPECT_EQ(r->size, 5);
  }
  Put("empty", "");
  // A cap of 0 cuts nothing off an empty file, so truncated stays false, unlike the 5-byte file
  // with the same cap.
  auto e = fs::ReadCapped(P("empty"), 0);
  ASSERT_TRUE(e.has_value());
  EXPECT_FALSE(e->truncated);

  auto whole = fs::ReadFile(P("f"), 5);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(*whole, "abcde");
  // For ReadFile the limit is a condition: one byte too many is an error, where ReadCapped would
  // return the first part.
  EXPECT_FALSE(fs::ReadFile(P("f"), 4).has_value());
  EXPECT_FALSE(fs::ReadCapped(P("missing"), 10).has_value());
  EXPECT_FALSE(fs::ReadCapped(dir_.path(), 10).has_value());
}

TEST_F(FsTest, ReadCappedIntoReusesItsBuffer) {
  const std::string big(10000, 'x');
  Put("big", big);
  Put("small", "abc");
  int dir = ::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  // One buffer serves all the calls, and big and small files alternate. After 10000 bytes the read
  // of "small" must give 3 bytes, with nothing left over from the earlier content.
  std::string buf;
  // The fallback "?" matches no file's content, so a failed read shows up as a mismatch.
  EXPECT_EQ(fs::ReadCappedInto(dir, "big", 1 << 20, buf).value_or("?"), big);
  EXPECT_EQ(fs::ReadCappedInto(dir, "small", 1 << 20, buf).value_or("?"), "abc");
  EXPECT_EQ(fs::ReadCappedInto(dir, "big", 9999, buf).value_or("?"), big.substr(0, 9999));
  EXPECT_EQ(fs::ReadCappedInto(dir, "small", 2, buf).value_or("?"), "ab");
  EXPECT_FALSE(fs::ReadCappedInto(dir, "missing", 10, buf).has_value());
  EXPECT_FALSE(fs::ReadCappedInto(dir, ".", 10, buf).has_value());  // a folder
  ::close(dir);
}

TEST_F(FsTest, ReadCappedPiecesBoundaries) {
  Put("f", "abcde");
  const std::string big(200000, 'q');  // several pieces
  Put("big", big);
  ASSERT_EQ(symlink(P("f").c_str(), P("link").c_str()), 0);
  // Here a file over the cap is an error, not a cut: 200000 bytes pass with a cap of 200000 and
  // fail with 199999. The link is read or refused by the nofollow flag alone.
  struct Case {
    std::string name;
    int64_t cap;
    bool nofollow;
    bool ok;
    std::string want;
  } cases[] = {
      {"f", 5, true, true, "abcde"},      {"f", 6, true, true, "abcde"},
      {"f", 4, true, false, ""},          {"f", 0, true, false, ""},
      {"big", 200000, true, true, big},   {"big", 199999, true, false, ""},
      {"link", 10, false, true, "abcde"}, {"link", 10, true, false, ""},
      {"missing", 10, false, false, ""},
  };
  fs::Fd dir(::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir.is_open());
  for (const auto& c : cases) {
    std::string got;
    // The pieces are appended as they arrive, so a lost, repeated or reordered piece would make
    // the result differ from the file. What arrives before a failure is not checked.
    auto s = fs::ReadCappedPiecesAt(dir.get(), c.name, c.cap, P(c.name), c.nofollow,
                                    [&](std::string_view piece) { got += piece; });
    EXPECT_EQ(s.has_value(), c.ok) << c.name << " " << c.cap;
    if (c.ok) {
      EXPECT_EQ(got, c.want) << c.name << " " << c.cap;
    }
  }
  // The path is absolute, so the folder descriptor plays no part in finding it. The fourth
  // argument is only the name shown in errors, which is why the message says "f" and not the full
  // path.
  auto over = fs::ReadCappedPiecesAt(AT_FDCWD, P("f"), 4, "f", false, [](std::string_view) {});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "read f: larger than 4 bytes");
}

TEST_F(FsTest, ReadTail) {
  Put("f", "0123456789");
  // Asking for the file's 10 bytes or more gives all of it; a smaller number counts back from the
  // end, so 3 gives "789".
  EXPECT_EQ(fs::ReadTail(P("f"), 3).value(), "789");
  EXPECT_EQ(fs::ReadTail(P("f"), 10).value(), "0123456789");
  EXPECT_EQ(fs::ReadTail(P("f"), 11).value(), "0123456789");
  EXPECT_EQ(fs::ReadTail(P("f"), 0).value(), "");
}

TEST_F(FsTest, FifoAndDevZeroFailFast) {
  // No process opens this FIFO for writing, so a plain blocking open for reading would wait
  // forever. /dev/zero opens at once but has no end, and its reported size says nothing about
  // that.
  ASSERT_EQ(mkfifo(P("fifo").c_str(), 0600), 0);
  ASSERT_EQ(symlink("/dev/zero", P("zero").c_str()), 0);
  for (const std::string name : {"fifo", "zero"}) {
    const std::string path = P(name);
    // Every reader must turn both files down, not merely stop at the 1 MiB cap, so even ReadCapped
    // has to return an error here.
    EXPECT_FALSE(Bounded([&] { return fs::ReadCapped(path, 1 << 20).has_value(); })) << name;
    EXPECT_FALSE(Bounded([&] { return fs::ReadTail(path, 1 << 20).has_value(); })) << name;
    EXPECT_FALSE(Bounded([&] {
      return fs::ReadCappedPiecesAt(AT_FDCWD, path, 1 << 20, path, false, [](std::string_view) {})
          .has_value();
    })) << name;
    EXPECT_FALSE(Bounded([&] { return fs::ReadFile(path).has_value(); })) << name;
    EXPECT_FALSE(Bounded([&] { return fs::LineReader::Open(path).has_value(); })) << name;
    EXPECT_FALSE(Bounded([&] { return fs::CopyFile(path, P("copy")).has_value(); })) << name;
  }
}

TEST_F(FsTest, WriteAtomicReplacesWithMode) {
  Put("f", "old");
  ASSERT_TRUE(fs::WriteAtomic(P("f"), "new content", 0600).has_value());
  EXPECT_EQ(fs::ReadFile(P("f")).value(), "new content");
  // Put asked for 0644, so the mode comes from the call and not from the file being replaced.
  EXPECT_EQ(fs::Stat(P("f"))->mode, 0600u);
  EXPECT_FALSE(fs::Exists(P("f.tmp")));
  ASSERT_TRUE(fs::WriteAtomic(P("g"), "", 0644).has_value());
  EXPECT_EQ(fs::Stat(P("g"))->mode, 0644u);

  // Whatever stands at the temp name (a link, someone's own file, a FIFO) is left alone: the
  // write goes through a fresh name, and never waits on a FIFO.
  Put("victim", "keep");
  ASSERT_EQ(symlink(P("victim").c_str(), P("h.tmp").c_str()), 0);
  Put("i.tmp", "the user's own");
  ASSERT_EQ(::mkfifo(P("j.tmp").c_str(), 0600), 0);
  for (const char* name : {"h", "i", "j"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(Bounded([&] { return fs::WriteAtomic(P(name), "new").has_value(); }));
    EXPECT_EQ(fs::ReadFile(P(name)).value(), "new");
  }
  EXPECT_EQ(fs::ReadFile(P("victim")).value(), "keep");
  EXPECT_EQ(fs::ReadFile(P("i.tmp")).value(), "the user's own");
  // Lstat looks at the entry itself: kOther shows that the FIFO is still there and was not
  // replaced by a regular file.
  EXPECT_EQ(fs::Lstat(P("j.tmp"))->kind, fs::Kind::kOther);
  EXPECT_EQ(fs::ReadDir(dir_.path())->size(), 9u);  // f g victim h h.tmp i i.tmp j j.tmp
  // A missing parent folder is an error; it is not created on the way.
  EXPECT_FALSE(fs::WriteAtomic(P("nodir/x"), "y").has_value());

  // A name too long for a ".tmp" after it still gets a temp name that fits.
  const std::string longest(NAME_MAX, 'n');
  ASSERT_TRUE(fs::WriteAtomic(P(longest), "long").has_value());
  EXPECT_EQ(fs::ReadFile(P(longest)).value(), "long");
  // Later attempts give other names, and each of them must fit and keep the suffix too.
  for (int attempt = 0; attempt < 3; ++attempt) {
    EXPECT_LE(fs::TempName(longest, attempt).size(), size_t{NAME_MAX});
    EXPECT_TRUE(fs::TempName(longest, attempt).ends_with(".tmp"));
  }
}

// The temp file is always a fresh one: what stands at a name it might have taken (a link, a
// FIFO, a user's own file) is neither followed, opened nor truncated, and a long name fits.
TEST_F(FsTest, WriteAtomicLeavesWhatStandsAtTempNamesAlone) {
  Put("victim", "keep");
  ASSERT_EQ(symlink(P("victim").c_str(), P("h.tmp").c_str()), 0);
  ASSERT_EQ(::mkfifo(P("i.tmp").c_str(), 0600), 0);
  Put("j.tmp", "the user's own");
  // 250 bytes plus ".tmp" make 254, which just fits in 255, but anything more added to the name
  // would not.
  const std::string long_name(250, 'n');
  for (const std::string& name :
       {std::string("h"), std::string("i"), std::string("j"), long_name}) {
    // Bounded matters for "i", whose plain temp name is a FIFO: opening that for writing could
    // wait for a reader.
    auto w = Bounded([&] { return fs::WriteAtomic(P(name), "new"); });
    ASSERT_TRUE(w.has_value()) << w.error().message;
    EXPECT_EQ(fs::ReadFile(P(name)).value_or(""), "new");
  }
  EXPECT_EQ(fs::ReadFile(P("victim")).value(), "keep");
  EXPECT_EQ(fs::ReadFile(P("j.tmp")).value(), "the user's own");
  EXPECT_EQ(fs::Lstat(P("i.tmp"))->kind, fs::Kind::kOther);
  // victim, the three planted names and the four files: no temp file is left.
  EXPECT_EQ(fs::ReadDir(dir_.path())->size(), 8u);
}

// What a crashed write left at the plain temp name is settled by the next write: an old regular
// file of this user with one link goes, and the write takes the plain name again, leaving no temp
// file; an old entry that is anything else stays, and the write takes a random name.
TEST_F(FsTest, WriteAtomicSettlesItsOwnLeftoverTempFile) {
  // Each row after the first breaks one condition for clearing the old entry: link count, file
  // type, the kind of file name, or the folder's mode. The defaults for file and folder_mode
  // describe the case that is cleared, so a row names only what it changes.
  struct Case {
    const char* name;
    std::function<void(const std::string& tmp)> make;
    bool settled;
    const char* file = "state.json";
    mode_t folder_mode = 0700;
  };
  const auto leftover = [&](const std::string& tmp) { Put(tmp, "half a state"); };
  const Case cases[] = {
      {"leftover", leftover, true},
      {"second link",
       [&](const std::string& tmp) {
         Put("other", "linked");
         // Gives the file two links, so removing the temp name would drop a name that someone
         // else's file also has.
         ASSERT_EQ(::link(P("other").c_str(), P(tmp).c_str()), 0);
       },
       false},
      {"link", [&](const std::string& tmp) { ASSERT_EQ(symlink("victim", P(tmp).c_str()), 0); },
       false},
      // A user's own file beside one of theirs that is rewritten is theirs, however old.
      {"not a state file", leftover, false, ".bashrc"},
      {"folder others may enter", leftover, false, "state.json", 0755},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one folder, so it is emptied and made again each time. The chmod sets the
    // exact mode, which the umask could otherwise narrow.
    ASSERT_TRUE(fs::RemoveAll(dir_.path()));
    ASSERT_TRUE(fs::MkdirAll(dir_.path(), 0700));
    ASSERT_EQ(::chmod(dir_.path().c_str(), c.folder_mode), 0);
    const std::string tmp = std::string(c.file) + ".tmp";
    c.make(tmp);
    // Older than any write at work.
    const timespec old[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
    // Must come after make, which creates the entry. Without the no-follow flag the link row would
    // fail, since its target "victim" does not exist in this folder.
    ASSERT_EQ(::utimensat(AT_FDCWD, P(tmp).c_str(), old, AT_SYMLINK_NOFOLLOW), 0);
    const size_t before = fs::ReadDir(dir_.path())->size();
    ASSERT_TRUE(fs::WriteAtomic(P(c.file), "new"));
    EXPECT_EQ(fs::ReadFile(P(c.file)).value_or(""), "new");
    // Lstat also finds a link whose target is missing, so a link left in place counts as present.
    EXPECT_EQ(fs::Lstat(P(tmp)).has_value(), !c.settled);
    // When settled, the temp file goes and the state file comes: 1 entry before, 1 after.
    // Otherwise the new file is added to what was there, as in the second-link row, which goes
    // from 2 to 3.
    EXPECT_EQ(fs::ReadDir(dir_.path())->size(), c.settled ? before : before + 1);
  }
}

// A write that fails part-way (a full disk, here a file-size limit in a child) leaves the old
// file whole and no temp file.
TEST_F(FsTest, WriteAtomicThatFailsKeepsTheOldFile) {
  Put("state.json", "old state");
  // The size limit is set in a child because it holds for the whole process and would break later
  // tests.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // With SIGXFSZ ignored, a write past the 4096-byte limit returns an error instead of killing
    // the child. The content is 1 MiB, so the limit is hit part-way.
    struct rlimit lim {
      4096, 4096
    };
    ::setrlimit(RLIMIT_FSIZE, &lim);
    // The child leaves through _exit, which skips destructors and so keeps it from deleting the
    // folder that the parent still checks. Exit code 0 means the write failed as wanted.
    auto w = fs::WriteAtomic(P("state.json"), std::string(1 << 20, 'x'));
    ::_exit(w.has_value() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Tells a normal exit from death by a signal, for which the exit status has no meaning.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the write did not fail";
  EXPECT_EQ(fs::ReadFile(P("state.json")).value(), "old state");
  EXPECT_EQ(fs::ReadDir(dir_.path())->size(), 1u);
}

// A whole-file read refuses a file that says it is larger than the cap before reading any of it
// (a huge sparse file would otherwise cost a read of the whole cap).
TEST_F(FsTest, HugeSparseFileIsRefusedUnread) {
  const std::string path = P("sparse");
  Put("sparse", "");
  // Growing the file this way sets its size to 2 GiB without writing any data.
  ASSERT_EQ(::truncate(path.c_str(), 2ll << 30), 0);
  // rchar counts the bytes this process has asked for through read calls. The 7 skipped characters
  // are "rchar: ", and stoll stops at the end of the number. A missing counter gives -1.
  auto read_so_far = [] {
    auto io = fs::ReadFile("/proc/self/io", 4096).value_or("");
    const size_t at = io.find("rchar: ");
    return at == std::string::npos ? -1ll : std::stoll(io.substr(at + 7));
  };
  const long long before = read_so_far();
  // 256 shifted left by 20 is 268435456, the number in the message below.
  auto r = fs::ReadFile(path, 256ll << 20);
  const long long after = read_so_far();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "read " + path + ": file larger than 268435456 bytes");
  // The bound is not zero because reading the counter file adds a few bytes itself. Reading up to
  // the cap would add 256 MiB, far above this 1 MiB margin.
  EXPECT_LT(after - before, 1 << 20) << "bytes read";
}

// A copy is made only into a new file, never through or over what stands at the target, and
// its bytes are synced before it is closed.
TEST_F(FsTest, CopyFileMakesANewSyncedFileOnly) {
  Put("src", "program bytes");
  Put("elsewhere", "someone's file");
  // arrange puts something, or nothing, at the target path before the copy; copied says whether
  // the copy may then succeed.
  struct Case {
    const char* name;
    std::function<void(const std::string& to)> arrange;
    bool copied;
  } cases[] = {
      {"nothing there", [](const std::string&) {}, true},
      {"a link to another file",
       [&](const std::string& to) { ASSERT_EQ(::symlink(P("elsewhere").c_str(), to.c_str()), 0); },
       false},
      {"a dangling link",
       [&](const std::string& to) { ASSERT_EQ(::symlink(P("nowhere").c_str(), to.c_str()), 0); },
       false},
      {"a file", [&](const std::string& to) { ASSERT_TRUE(fs::WriteFile(to, "kept")); }, false},
  };
  for (const auto& c : cases) {
    // Each row has its own target name, so what one row leaves behind does not stand in the way of
    // the next.
    const std::string to = P(std::string("to-") + c.name);
    c.arrange(to);
    // Holds a value only when arrange left an entry, and is used only in the rows where the copy
    // is refused.
    auto before = fs::Lstat(to);
    rookhollow::testing::DurableSteps steps;
    auto s = fs::CopyFile(P("src"), to, 0751);
    ASSERT_EQ(s.has_value(), c.copied) << c.name;
    if (c.copied) {
      EXPECT_EQ(fs::ReadFile(to).value_or(""), "program bytes") << c.name;
      EXPECT_EQ(fs::Stat(to)->mode, 0751u) << c.name;
      EXPECT_TRUE(steps.Has("fsync " + to)) << c.name << "\n" << steps.Text();
    } else {
      // Lstat is needed for the link rows: the same inode number and kind show that the link
      // itself was neither replaced nor removed.
      auto after = fs::Lstat(to);
      ASSERT_TRUE(after) << c.name;
      EXPECT_EQ(after->ino, before->ino) << c.name;
      EXPECT_EQ(after->kind, before->kind) << c.name;
    }
    EXPECT_EQ(fs::ReadFile(P("elsewhere")).value_or(""), "someone's file") << c.name;
    // Creating through the dangling link would have made this file.
    EXPECT_FALSE(fs::Exists(P("nowhere"))) << c.name;
  }
}

// The new bytes are on disk before the rename, and the rename before the call returns; a link or
// file left at the temp name is removed, never written through.
TEST_F(FsTest, ReplaceDurablySyncsTheFileThenRenamesThenSyncsTheFolder) {
  Put("new", "new bytes");
  Put("target", "old bytes");
  {
    rookhollow::testing::DurableSteps steps;
    ASSERT_TRUE(fs::ReplaceDurably(P("new"), P("target")));
    // Were the rename to reach the disk before the data, a crash could leave the target name on an
    // incomplete file. The folder sync comes last because it is what makes the rename itself last.
    EXPECT_TRUE(
        steps.InOrder({"fsync " + P("new"), "rename " + P("target"), "fsync-dir " + dir_.path()}))
        << steps.Text();
    EXPECT_EQ(fs::ReadFile(P("target")).value_or(""), "new bytes");
    EXPECT_FALSE(fs::Exists(P("new")));
  }
  // A missing file replaces nothing.
  EXPECT_FALSE(fs::ReplaceDurably(P("missing"), P("target")));
  EXPECT_EQ(fs::ReadFile(P("target")).value_or(""), "new bytes");

  Put("src", "copied bytes");
  Put("elsewhere", "someone's file");
  ASSERT_EQ(::symlink(P("elsewhere").c_str(), P("target.new").c_str()), 0);
  rookhollow::testing::DurableSteps steps;
  // The caller picks the temp name here, and whatever stands there is cleared away. WriteAtomic
  // does the opposite and leaves such an entry alone.
  ASSERT_TRUE(fs::CopyReplace(P("src"), P("target"), P("target.new"), 0755));
  EXPECT_TRUE(steps.InOrder(
      {"fsync " + P("target.new"), "rename " + P("target"), "fsync-dir " + dir_.path()}))
      << steps.Text();
  EXPECT_EQ(fs::ReadFile(P("target")).value_or(""), "copied bytes");
  EXPECT_EQ(fs::Stat(P("target"))->mode, 0755u);
  // Shows that the planted link was not written through on the way.
  EXPECT_EQ(fs::ReadFile(P("elsewhere")).value_or(""), "someone's file");
  EXPECT_FALSE(fs::Exists(P("target.new")));
  // A copy that cannot be made leaves the target as it was and nothing at the temp name.
  EXPECT_FALSE(fs::CopyReplace(P("missing"), P("target"), P("target.new"), 0755));
  EXPECT_EQ(fs::ReadFile(P("target")).value_or(""), "copied bytes");
  EXPECT_FALSE(fs::Exists(P("target.new")));
}

TEST_F(FsTest, WriteAppendCopy) {
  ASSERT_TRUE(fs::WriteFile(P("a"), "one\n", 0640).has_value());
  ASSERT_TRUE(fs::AppendFile(P("a"), "two\n").has_value());
  EXPECT_EQ(fs::ReadFile(P("a")).value(), "one\ntwo\n");
  ASSERT_TRUE(fs::CopyFile(P("a"), P("b")).has_value());
  EXPECT_EQ(fs::ReadFile(P("b")).value(), "one\ntwo\n");
  // With no mode given, the copy takes the mode of its source; the next copy passes 0600 and gets
  // that instead.
  EXPECT_EQ(fs::Stat(P("b"))->mode, fs::Stat(P("a"))->mode);
  ASSERT_TRUE(fs::CopyFile(P("a"), P("c"), 0600).has_value());
  EXPECT_EQ(fs::Stat(P("c"))->mode, 0600u);
  ASSERT_EQ(symlink(P("a").c_str(), P("link").c_str()), 0);
  // A link is refused as the source even though it leads to a regular file that could be copied.
  EXPECT_FALSE(fs::CopyFile(P("link"), P("d")).has_value());
  ASSERT_TRUE(fs::Rename(P("c"), P("e")).has_value());
  EXPECT_TRUE(fs::IsRegular(P("e")));
  // The first rename took "c" away, so there is nothing left to move.
  EXPECT_FALSE(fs::Rename(P("c"), P("e")).has_value());
}

TEST_F(FsTest, ReadDirSortedWithKinds) {
  Put("b", "");
  Put("B", "");
  Put("a.txt", "");
  ASSERT_TRUE(fs::MkdirAll(P("dir")).has_value());
  ASSERT_EQ(symlink(P("dir").c_str(), P("link").c_str()), 0);
  ASSERT_EQ(mkfifo(P("pipe").c_str(), 0600), 0);
  auto r = fs::ReadDir(dir_.path());
  ASSERT_TRUE(r.has_value());
  std::vector<std::string> names;
  for (const auto& e : *r) names.push_back(e.name);
  // The order is by byte value, not by alphabet: "B" is 66 and comes before "a" at 97. The indexes
  // checked below rely on this order.
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a.txt", "b", "dir", "link", "pipe"}));
  EXPECT_EQ((*r)[0].kind, fs::Kind::kRegular);
  EXPECT_EQ((*r)[3].kind, fs::Kind::kDirectory);
  // The link leads to a folder but is listed as a link, so kinds describe the entry and not its
  // target.
  EXPECT_EQ((*r)[4].kind, fs::Kind::kSymlink);
  EXPECT_EQ((*r)[5].kind, fs::Kind::kOther);
  EXPECT_FALSE(fs::ReadDir(P("missing")).has_value());
  EXPECT_FALSE(fs::ReadDir(P("b")).has_value());
}

TEST_F(FsTest, StatAndLinks) {
  Put("f", "12345");
  ASSERT_EQ(symlink("f", P("l").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", P("dangling").c_str()), 0);
  EXPECT_EQ(fs::Stat(P("l"))->kind, fs::Kind::kRegular);
  EXPECT_EQ(fs::Stat(P("l"))->size, 5);
  EXPECT_EQ(fs::Lstat(P("l"))->kind, fs::Kind::kSymlink);
  // Exists asks about the entry, so a link to nothing exists, while Stat follows the link and
  // fails.
  EXPECT_TRUE(fs::Exists(P("dangling")));
  EXPECT_FALSE(fs::Stat(P("dangling")).has_value());
  // Gives the text stored in the link, not a path joined to its folder.
  EXPECT_EQ(fs::ReadLink(P("l")).value(), "f");
  // Both sides are resolved because the path of the temp folder may itself contain links.
  EXPECT_EQ(fs::RealPath(P("l")).value(), fs::RealPath(P("f")).value());
  EXPECT_FALSE(fs::RealPath(P("dangling")).has_value());
  EXPECT_FALSE(fs::Stat(P("missing")).has_value());
  EXPECT_FALSE(fs::IsDir(P("f")));
}

TEST_F(FsTest, MkdirAllAndRemove) {
  ASSERT_TRUE(fs::MkdirAll(P("x/y/z"), 0700).has_value());
  EXPECT_TRUE(fs::IsDir(P("x/y/z")));
  // The mode goes to the folders made along the way too, not just to the last one.
  EXPECT_EQ(fs::Stat(P("x/y"))->mode, 0700u);
  // A folder that is already there is a success, and a trailing slash changes nothing.
  EXPECT_TRUE(fs::MkdirAll(P("x/y/z/"), 0700).has_value());
  Put("file", "");
  EXPECT_FALSE(fs::MkdirAll(P("file/sub")).has_value());
  // A regular file in the way is an error even as the last element, where the name exists but is
  // not a folder.
  EXPECT_FALSE(fs::MkdirAll(P("file")).has_value());
  EXPECT_FALSE(fs::Remove(P("x")).has_value());  // not empty
  EXPECT_TRUE(fs::Remove(P("x/y/z")).has_value());
  EXPECT_TRUE(fs::Remove(P("file")).has_value());
  // Removing something that is gone is an error here, whereas RemoveAll accepts a missing path.
  EXPECT_FALSE(fs::Remove(P("file")).has_value());
}

TEST_F(FsTest, RemoveAllNeverFollowsLinks) {
  // Outside the tree: a directory and a file the links point at.
  ASSERT_TRUE(fs::MkdirAll(P("outside/keep")).has_value());
  Put("outside/keep/data", "precious");
  Put("outside/file", "precious");

  ASSERT_TRUE(fs::MkdirAll(P("tree/a/b")).has_value());
  Put("tree/a/b/f", "x");
  Put("tree/top", "x");
  // Planted below the top level, so the walk meets a link to a folder while it is already inside
  // the tree. Going into it would delete the data outside.
  ASSERT_EQ(symlink(P("outside/keep").c_str(), P("tree/a/dirlink").c_str()), 0);
  ASSERT_EQ(symlink(P("outside/file").c_str(), P("tree/filelink").c_str()), 0);
  ASSERT_TRUE(fs::RemoveAll(P("tree")).has_value());
  EXPECT_FALSE(fs::Exists(P("tree")));
  EXPECT_EQ(fs::ReadFile(P("outside/keep/data")).value(), "precious");
  EXPECT_EQ(fs::ReadFile(P("outside/file")).value(), "precious");

  // A link to a directory given directly is unlinked, its target untouched.
  ASSERT_EQ(symlink(P("outside/keep").c_str(), P("toplink").c_str()), 0);
  ASSERT_TRUE(fs::RemoveAll(P("toplink")).has_value());
  EXPECT_FALSE(fs::Exists(P("toplink")));
  EXPECT_EQ(fs::ReadFile(P("outside/keep/data")).value(), "precious");

  EXPECT_TRUE(fs::RemoveAll(P("missing")).has_value());
  Put("plain", "x");
  EXPECT_TRUE(fs::RemoveAll(P("plain")).has_value());
  EXPECT_FALSE(fs::Exists(P("plain")));
}

TEST_F(FsTest, RemoveAllNamesTheCallThatFailedAndRemovesTheRest) {
  ASSERT_TRUE(fs::MkdirAll(P("tree/held")).has_value());
  // "a" and "z" lie on either side of "held", so a walk in name order, from either end, must carry
  // on after the failure to remove both.
  Put("tree/a", "x");
  Put("tree/held/locked", "x");
  Put("tree/z", "x");
  rookhollow::testing::Pinned locked(P("tree/held/locked"));
  if (!locked.ok()) GTEST_SKIP() << "no way to make a file unremovable here";
  auto s = fs::RemoveAll(P("tree"));
  ASSERT_FALSE(s.has_value());
  // The failing unlinkat and its errno, not the rmdir of the folders that stayed behind.
  const std::string why = ::geteuid() == 0 ? "Operation not permitted" : "Permission denied";
  EXPECT_EQ(s.error().message, "unlinkat " + P("tree/held/locked") + ": " + why);
  EXPECT_FALSE(fs::Exists(P("tree/a")));
  EXPECT_FALSE(fs::Exists(P("tree/z")));
  EXPECT_TRUE(fs::Exists(P("tree/held/locked")));
}

TEST_F(FsTest, CallsOnAnOpenFolderNeverFollowALinkThere) {
  Put("target", "precious");
  ASSERT_EQ(symlink(P("target").c_str(), P("link").c_str()), 0);
  ASSERT_EQ(symlink(P("target").c_str(), P("file.tmp").c_str()), 0);
  int dir = ::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  // By default a link as the last name is refused; passing false in the next call lets the same
  // read follow it.
  EXPECT_FALSE(fs::ReadCappedAt(dir, "link", 100, P("link")).has_value());
  EXPECT_EQ(fs::ReadCappedAt(dir, "link", 100, P("link"), false)->data, "precious");
  // The temp name is a link: the write goes through a fresh name rather than through it.
  ASSERT_TRUE(fs::WriteAtomicAt(dir, "file", "new", 0600, P("file")).has_value());
  EXPECT_EQ(fs::ReadFile(P("file")).value(), "new");
  EXPECT_EQ(fs::ReadFile(P("target")).value(), "precious");
  ASSERT_TRUE(fs::WriteAtomicAt(dir, "plain", "new", 0640, P("plain")).has_value());
  // The result also carries the mode of the file, so no separate stat is needed.
  EXPECT_EQ(fs::ReadCappedAt(dir, "plain", 100, P("plain"))->mode, 0640u);
  ASSERT_TRUE(fs::RemoveAllAt(dir, "link", P("link")).has_value());
  EXPECT_EQ(fs::ReadFile(P("target")).value(), "precious");
  EXPECT_EQ(fs::ReadDirAt(dir, dir_.path())->size(), 4u);  // target, file, file.tmp, plain
  // Reading a folder moves the position of its open descriptor. If the call did not start over,
  // this second listing would come out empty.
  EXPECT_EQ(fs::ReadDirAt(dir, dir_.path())->size(), 4u);  // again from the start
  ::close(dir);
}

TEST(PathError, KindByErrno) {
  // ENOTDIR counts as not found because a path that runs through a regular file cannot exist.
  // Other errors, such as a link loop or missing permission, leave it open whether something is
  // there.
  struct Case {
    int err;
    base::ErrorKind kind;
  } cases[] = {{ENOENT, base::ErrorKind::kNotFound},
               {ENOTDIR, base::ErrorKind::kNotFound},
               {EACCES, base::ErrorKind::kOther},
               {ELOOP, base::ErrorKind::kOther},
               {ENOMEM, base::ErrorKind::kOther}};
  for (const auto& c : cases) {
    auto e = fs::PathError("open", "/x", c.err).error();
    EXPECT_EQ(e.kind, c.kind) << c.err;
    EXPECT_EQ(e.message, "open /x: " + std::string(std::strerror(c.err))) << c.err;
  }
  EXPECT_TRUE(base::FailedWith(fs::Stat("/nonexistent/x"), base::ErrorKind::kNotFound));
}

TEST_F(FsTest, FolderLooksNamesUpAsStatOfTheJoinedPath) {
  Put("a.js", "a");
  ASSERT_TRUE(fs::MkdirAll(P("sub")).has_value());
  Put("sub/b.js", "b");
  Put("file", "f");
  ASSERT_TRUE(fs::MkdirAll(P("real")).has_value());
  Put("real/x.js", "x");
  ASSERT_EQ(symlink(P("real").c_str(), P("linkdir").c_str()), 0);
  ASSERT_EQ(symlink(P("nowhere").c_str(), P("dangling").c_str()), 0);
  // The link points at itself, so resolving it fails with a loop error and not with a missing
  // file.
  ASSERT_EQ(symlink(P("loop").c_str(), P("loop").c_str()), 0);
  // Takes auto because the results passed in hold different types: folders and stat values.
  const auto not_found = [](const auto& r) {
    return base::FailedWith(r, base::ErrorKind::kNotFound);
  };

  // A folder that does not exist is told apart from one that cannot be opened (a link loop).
  EXPECT_TRUE(not_found(fs::Folder::Open(P("nope"))));
  // "a.js" is a regular file, so nothing can lie below it and this too is reported as not found.
  EXPECT_TRUE(not_found(fs::Folder::Open(P("a.js/x"))));
  auto loop = fs::Folder::Open(P("loop"));
  ASSERT_FALSE(loop.has_value());
  EXPECT_FALSE(not_found(loop));
  EXPECT_TRUE(loop.error().message.starts_with("open " + P("loop") + ": ")) << loop.error().message;
  auto f = fs::Folder::Open(dir_.path());
  ASSERT_TRUE(f.has_value());

  struct Case {
    const char* rel;
    bool found;
  } cases[] = {{"a.js", true},    {"sub/b.js", true},     {"", true},
               {"sub", true},     {"linkdir/x.js", true}, {"nope", false},
               {"file/x", false}, {"dangling", false},    {"sub/nope/c.js", false}};
  for (const auto& c : cases) {
    // An empty name stands for the folder itself. P("") would add a trailing slash, so the plain
    // path is used.
    const std::string whole = c.rel[0] ? P(c.rel) : dir_.path();
    auto want = fs::Stat(whole);
    auto got = f->Stat(c.rel);
    ASSERT_EQ(got.has_value(), c.found) << c.rel;
    ASSERT_EQ(want.has_value(), c.found) << c.rel;
    EXPECT_EQ(not_found(got), !c.found) << c.rel;
    if (!c.found) {
      // The texts must be equal, so the folder's errors name the whole path and not the short name
      // passed in.
      EXPECT_EQ(got.error().message, want.error().message) << c.rel;
    }
    if (c.found) {
      // The same inode number proves that both ways reached the same file, also through "linkdir".
      EXPECT_EQ(got->ino, want->ino) << c.rel;
      EXPECT_EQ(got->mtime, want->mtime) << c.rel;
    }
  }

  // A folder below an open one.
  EXPECT_FALSE(not_found(f->Stat("loop")));
  EXPECT_FALSE(not_found(f->OpenBelow("loop")));
  auto sub = f->OpenBelow("sub");
  ASSERT_TRUE(sub.has_value());
  EXPECT_EQ(sub->path(), P("sub"));
  EXPECT_TRUE(sub->Stat("b.js").has_value());
  EXPECT_TRUE(f->OpenBelow("linkdir").has_value());
  // "a.js" does exist, but as a file, and for opening a folder that counts as not found, like a
  // missing name or a dangling link.
  for (const char* gone : {"nope", "a.js", "dangling"}) {
    auto below = f->OpenBelow(gone);
    EXPECT_TRUE(not_found(below)) << gone;
    if (!below) {
      EXPECT_TRUE(below.error().message.starts_with("open " + P(gone) + ": ")) << gone;
    }
  }

  // The argument is the largest number of names accepted; the setup above makes exactly 7 entries
  // at the top level.
  auto names = f->ExactNames(7);
  if (!names) GTEST_SKIP() << "the temp folder's file system does not list names exactly";
  EXPECT_EQ(*names, (std::vector<std::string>{"a.js", "dangling", "file", "linkdir", "loop", "real",
                                              "sub"}));
  EXPECT_FALSE(f->ExactNames(6).has_value());  // more names than asked for

  // Listing leaves the folder's access time alone.
  struct timespec old_access[2] = {{1, 0}, {0, UTIME_OMIT}};
  ASSERT_EQ(::utimensat(AT_FDCWD, dir_.path().c_str(), old_access, 0), 0);
  // Opens the folder anew, so opening and listing are both covered by the check that follows.
  ASSERT_TRUE(fs::Folder::Open(dir_.path())->ExactNames(7).has_value());
  struct stat st {};
  ASSERT_EQ(::stat(dir_.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_atim.tv_sec, 1);
}

TEST(ForEachLine, SplitsAndCuts) {
  std::vector<std::string> got;
  // The limit of 6 cuts "longer-line" to "longer", and the rest is dropped instead of coming back
  // as another line. A "\r" before the newline goes too, and the last line needs no newline.
  fs::ForEachLine("one\r\ntwo\n\nlonger-line\nlast", 6, [&](std::string_view l) {
    got.emplace_back(l);
    return true;
  });
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two", "", "longer", "last"}));
  got.clear();
  fs::ForEachLine("a\nb\nc\n", 10, [&](std::string_view l) {
    got.emplace_back(l);
    // Returning false ends the walk after the current line, so "b" is still delivered and "c" is
    // not.
    return l != "b";
  });
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));
}

TEST_F(FsTest, LineReaderBoundsAndOffsets) {
  std::string long_line(200000, 'x');
  // The second line is far longer than the 10-byte line limit, so the reader has to skip the rest
  // of it to find "third".
  Put("log", "first\r\n" + long_line + "\nthird\n\nlast");
  auto r = fs::LineReader::Open(P("log"), 10);
  ASSERT_TRUE(r.has_value());
  std::string line;
  std::vector<std::pair<std::string, int64_t>> got;
  while (r->Next(line)) got.emplace_back(line, r->offset());
  const int64_t after_long = 7 + 200001;
  std::vector<std::pair<std::string, int64_t>> want = {{"first", 7},
                                                       {std::string(10, 'x'), after_long},
                                                       {"third", after_long + 6},
                                                       {"", after_long + 7},
                                                       {"last", after_long + 11}};
  EXPECT_EQ(got, want);
  // Once the end is reached, another call keeps returning false.
  EXPECT_FALSE(r->Next(line));

  // max_bytes stops the read; a line cut by the bound is still returned.
  auto b = fs::LineReader::Open(P("log"), 1 << 20, 9);
  ASSERT_TRUE(b.has_value());
  ASSERT_TRUE(b->Next(line));
  EXPECT_EQ(line, "first");
  ASSERT_TRUE(b->Next(line));
  EXPECT_EQ(line, "xx");
  EXPECT_EQ(b->offset(), 9);
  EXPECT_FALSE(b->Next(line));

  // Moving keeps the position.
  auto c = fs::LineReader::Open(P("log"), 10);
  ASSERT_TRUE(c.has_value());
  ASSERT_TRUE(c->Next(line));
  // The move comes after one line has been read, so the new reader must go on with the second line
  // and not start over or lose what was buffered.
  fs::LineReader moved = std::move(*c);
  ASSERT_TRUE(moved.Next(line));
  EXPECT_EQ(line, std::string(10, 'x'));
  EXPECT_FALSE(fs::LineReader::Open(P("missing")).has_value());
}
