// Folders opened below an allowed root, component by component, without following links.
#include "helpers/folder.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/filepath.h"
#include "base/fs.h"
#include "helpers/helpers.h"

namespace rookhollow::helpers {
namespace {

namespace fs = base::fs;
using base::filepath::Join;
using ::testing::ElementsAre;

class FolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::MkdirAll(Join({root_, "a", "b"})));
    ASSERT_TRUE(fs::MkdirAll(Join({root_, "real"})));
    ASSERT_TRUE(fs::MkdirAll(outside_));
    ASSERT_EQ(::symlink(outside_.c_str(), Join({root_, "out"}).c_str()), 0);
    ASSERT_EQ(::symlink("real", Join({root_, "in"}).c_str()), 0);
  }
  // Where an open folder really is.
  static std::string Where(const Folder& f) {
    return fs::ReadLink("/proc/self/fd/" + std::to_string(f.fd())).value_or("?");
  }

  fs::TempDir tmp_{"rh-folder-"};
  std::string base_ = detail::clean(tmp_.path());
  std::string root_ = Join({base_, "root"});
  std::string outside_ = Join({base_, "outside"});
};

TEST_F(FolderTest, OpensOnlyBelowTheRootsAndNeverThroughALinkLeavingThem) {
  struct Case {
    const char* name;
    std::string dir;
    bool follow_inside;
    std::string error;  // empty: opens, at `at`
    std::string at;
  } cases[] = {
      {"the root itself", root_, true, "", root_},
      {"a folder below", Join({root_, "a", "b"}), true, "", Join({root_, "a", "b"})},
      {"outside", outside_, true, outside_ + " lies outside the scanned folders", ""},
      {"a link leading outside", Join({root_, "out"}), true,
       Join({root_, "out"}) + " lies outside the scanned folders", ""},
      {"a link staying inside", Join({root_, "in"}), true, "", Join({root_, "real"})},
      {"any link when strict", Join({root_, "in"}), false,
       Join({root_, "in"}) + " is a symbolic link", ""},
      {"a missing folder", Join({root_, "a", "none"}), true,
       "openat " + Join({root_, "a", "none"}) + ": No such file or directory", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = OpenFolder(c.dir, {root_}, {.follow_inside = c.follow_inside});
    if (!c.error.empty()) {
      ASSERT_FALSE(f);
      EXPECT_EQ(f.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(f) << f.error().message;
    EXPECT_EQ(Where(*f), c.at);
    EXPECT_EQ(f->root(), root_);
    EXPECT_EQ(f->path(), c.dir);
    EXPECT_TRUE(f->Check());
  }

  // No roots: anywhere, but still no link below "/".
  auto free = OpenFolder(outside_, std::vector<std::string>{});
  ASSERT_TRUE(free);
  EXPECT_EQ(free->root(), "");
  EXPECT_FALSE(
      OpenFolder(Join({root_, "in"}), std::vector<std::string>{}, {.follow_inside = false}));

  // The parent of a file, and the outside text of the caller.
  std::string name;
  auto parent =
      OpenParent(Join({root_, "out", "x.js"}), {root_}, name, {.outside = "leads elsewhere"});
  ASSERT_FALSE(parent);
  EXPECT_EQ(parent.error().message, Join({root_, "out", "x.js"}) + " leads elsewhere");
  EXPECT_EQ(name, "x.js");
}

TEST_F(FolderTest, CreatesMissingFoldersAndNoticesAFolderMovedAway) {
  auto made = OpenFolder(Join({root_, "new", "deeper"}), {root_}, {.create = true, .mode = 0750});
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(fs::Lstat(Join({root_, "new", "deeper"}))->mode & 0777, 0750u);

  auto f = OpenFolder(Join({root_, "a", "b"}), {root_});
  ASSERT_TRUE(f);
  ASSERT_EQ(::rename(Join({root_, "a"}).c_str(), Join({base_, "moved"}).c_str()), 0);
  auto s = f->Check();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, Join({root_, "a", "b"}) + " lies outside the scanned folders");
}

TEST_F(FolderTest, APartSwappedForALinkBetweenTwoStepsIsRefused) {
  std::vector<std::string> steps;
  StepHook swap = [&](std::string_view step) {
    steps.emplace_back(step);
    if (step == "open b") {
      ASSERT_EQ(::renameat2(AT_FDCWD, Join({root_, "a", "b"}).c_str(), AT_FDCWD,
                            Join({root_, "out"}).c_str(), RENAME_EXCHANGE),
                0);
    }
  };
  // "a/b" is now the link and "out" the real folder: the open stops at the link.
  auto f = OpenFolder(Join({root_, "a", "b"}), {root_}, {.step = &swap});
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message, Join({root_, "a", "b"}) + " is a symbolic link");
  EXPECT_THAT(steps, ElementsAre("open a", "open b"));
}

// A root held once: a later folder opened below it starts from the handle, the root's path
// swapped for a link (or a folder above it) is refused, and the check that a folder lies below
// the root follows the folders themselves, not /proc.
TEST_F(FolderTest, AHeldRootIsNeverReResolved) {
  auto held = Root::Hold(root_);
  ASSERT_TRUE(held) << held.error().message;
  const Roots roots = {*held};
  auto f = OpenFolder(Join({root_, "a", "b"}), roots);
  ASSERT_TRUE(f);
  EXPECT_TRUE(FdUnder(f->fd(), **held));
  fs::Fd out(::open(outside_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_FALSE(FdUnder(out.get(), **held));

  ASSERT_EQ(::rename(root_.c_str(), (root_ + ".real").c_str()), 0);
  ASSERT_EQ(::symlink(outside_.c_str(), root_.c_str()), 0);
  auto again = OpenFolder(Join({root_, "a"}), roots);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, root_ + " now leads to " + outside_ + ", not to " + root_ +
                                       " as when it was opened; nothing was done there");
  EXPECT_FALSE(f->Check());
  ASSERT_EQ(::unlink(root_.c_str()), 0);
  ASSERT_EQ(::rename((root_ + ".real").c_str(), root_.c_str()), 0);
  EXPECT_TRUE(f->Check());
}

}  // namespace
}  // namespace rookhollow::helpers
