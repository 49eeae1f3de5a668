// Capped readers, hashing, path containment and the file tables.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/filepath.h"
#include "base/fs.h"
#include "helpers/helpers.h"
#include "helpers/payload.h"

namespace rookhollow::helpers {
namespace {

using base::filepath::Join;

// Gives each test a temporary folder and points HOME into it, so that paths starting with ~
// resolve to known places. HOME belongs to the whole process, hence the restore after every test.
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("HOME");
    // The value is copied at once because the later setenv may invalidate the pointer that getenv
    // returned.
    if (old) old_home_ = old;
    // The path is cleaned first so that home_ has its links resolved. Otherwise a temporary folder
    // reached through a link would make comparisons with resolved paths fail.
    home_ = detail::clean(Join({tmp_.path(), "home"}));
    ASSERT_TRUE(base::fs::MkdirAll(home_));
    setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    // An empty optional means HOME was not set at all, which differs from set but empty, so it is
    // removed again instead of being set to "".
    if (old_home_) {
      setenv("HOME", old_home_->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
  }

  // Creates the parent folders too and overwrites an existing file. It uses EXPECT because ASSERT
  // cannot be used in a function that returns a value. The returned path is not link-resolved.
  std::string Write(const std::string& name, const std::string& data) {
    std::string p = Join({tmp_.path(), name});
    EXPECT_TRUE(base::fs::MkdirAll(base::filepath::Dir(p)));
    EXPECT_TRUE(base::fs::WriteFile(p, data));
    return p;
  }

  base::fs::TempDir tmp_;
  std::string home_;
  std::optional<std::string> old_home_;
};

TEST_F(FilesTest, ReadBytesAtTheCap) {
  const std::string p = Write("ten.txt", "0123456789");
  // The cap is inclusive and the read is all or nothing: ten bytes fit caps 10 and 11, while cap 9
  // gives nullopt, not the first nine bytes.
  EXPECT_EQ(ReadBytes(p, 10), "0123456789");
  EXPECT_EQ(ReadBytes(p, 11), "0123456789");
  EXPECT_EQ(ReadBytes(p, 9), std::nullopt);
  // An empty file fits even a cap of 0 and gives an empty string, which callers can tell from the
  // nullopt of a missing file or a folder.
  EXPECT_EQ(ReadBytes(Write("empty", ""), 0), "");
  EXPECT_EQ(ReadBytes(Join({tmp_.path(), "missing"}), 100), std::nullopt);
  EXPECT_EQ(ReadBytes(tmp_.path(), 1 << 20), std::nullopt);
}

TEST_F(FilesTest, ReadTailAndHead) {
  const std::string p = Write("ten.txt", "0123456789");
  EXPECT_EQ(ReadTail(p, 3), "789");
  EXPECT_EQ(ReadTail(p, 10), "0123456789");
  EXPECT_EQ(ReadTail(p, 4096), "0123456789");
  // ReadTail answers "" for a zero length, a folder and a missing file alike, so its result cannot
  // tell failure from emptiness.
  EXPECT_EQ(ReadTail(p, 0), "");
  EXPECT_EQ(ReadTail(tmp_.path(), 10), "");
  EXPECT_EQ(ReadTail(Join({tmp_.path(), "missing"}), 10), "");

  EXPECT_EQ(detail::head(p, 8192), "0123456789");
  EXPECT_EQ(detail::head(p, 4), "0123");
  // Unlike ReadTail, head separates the two: an empty file gives "", a missing one nullopt.
  EXPECT_EQ(detail::head(Write("empty", ""), 8192), "");
  EXPECT_EQ(detail::head(Join({tmp_.path(), "missing"}), 8192), std::nullopt);
}

TEST_F(FilesTest, SHA256) {
  EXPECT_EQ(SHA256(Write("empty", "")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(SHA256(Write("abc", "abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Failure is an empty string, which cannot be mistaken for the digest of an empty file, since
  // that has 64 hex digits.
  EXPECT_EQ(SHA256(tmp_.path()), "");
  EXPECT_EQ(SHA256(Join({tmp_.path(), "missing"})), "");

  // Sparse files of exactly the cap (hashed) and one byte more (not hashed).
  const std::string at_cap = Write("at-cap", "");
  // truncate lengthens the file without writing data, so a file of the cap's size needs hardly any
  // disk space. The expected digest covers exactly kHashCap zero bytes and has to be replaced if
  // the cap changes.
  ASSERT_EQ(truncate(at_cap.c_str(), kHashCap), 0);
  EXPECT_EQ(SHA256(at_cap), "8565a714dca840f8652c5bae9249ab05f5fb5a4f9f13fbe23304b10f68252da2");
  const std::string over = Write("over-cap", "");
  ASSERT_EQ(truncate(over.c_str(), kHashCap + 1), 0);
  EXPECT_EQ(SHA256(over), "");
}

// A FIFO without a writer and a link to an endless device must neither block nor be read
// without limit. The checks run in a child process killed by an alarm if anything hangs.
TEST_F(FilesTest, SpecialFilesYieldNothingAndNeverHang) {
  // In this style the child starts the test program afresh and runs this test again up to the
  // death check, instead of carrying on from a bare fork. The setup below must therefore work in
  // the child as well.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string fifo = Join({tmp_.path(), "pipe.txt"});
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string zero = Join({tmp_.path(), "zero.md"});
  ASSERT_EQ(symlink("/dev/zero", zero.c_str()), 0);

  auto iocs = iocs::Parse(R"({"version":"1","literal_signatures":["x"],"marker_regexes":["y"],
                              "config_files":["z"]})",
                          "test");
  ASSERT_TRUE(iocs) << iocs.error().message;
  for (const std::string& p : {fifo, zero}) {
    SCOPED_TRACE(p);
    // A hang ends in SIGALRM after ten seconds and a wrong answer exits with 1, so both miss the
    // expected code 0. The checks are folded into one bool because the exit code is what the
    // parent sees.
    EXPECT_EXIT(
        {
          alarm(10);
          bool ok = ReadBytes(p, 1 << 20) == std::nullopt && ReadTail(p, 4096).empty() &&
                    SHA256(p).empty() && detail::head(p, 8192) == std::nullopt &&
                    AssetVerdict(p, (*iocs)->Marker).verdict == "unknown" &&
                    !IsAllowlisted(p, **iocs);
          std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

TEST_F(FilesTest, Expand) {
  // Only a leading ~ is expanded, and the result is cleaned, so "~/a/../b/" becomes home/b.
  // "~work" means work below the own home, not the home of a user called work as in a shell.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"~", home_},
      {"~/src", home_ + "/src"},
      {"~work", home_ + "/work"},
      {"~/a/../b/", home_ + "/b"},
      {"a/~b", "a/~b"},
      {"/x/~", "/x/~"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(expand(c.in), c.want) << c.in;

  // Without HOME the home part is empty: "~/src" turns into "/src" and "~work" into the relative
  // "work". TearDown puts HOME back.
  unsetenv("HOME");
  EXPECT_EQ(expand("~/src"), "/src");
  EXPECT_EQ(expand("~work"), "work");
}

TEST_F(FilesTest, IsUnder) {
  ASSERT_TRUE(base::fs::MkdirAll(Join({home_, "work", "app"})));
  // As text, "workshop" begins with "work". The folder is there to show that paths are compared by
  // whole components and not by string prefix.
  ASSERT_TRUE(base::fs::MkdirAll(Join({home_, "workshop"})));
  const std::string target = Join({tmp_.path(), "target"});
  ASSERT_TRUE(base::fs::MkdirAll(target));
  const std::string link = Join({tmp_.path(), "link"});
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);

  // Both sides may need work before comparing: roots can start with ~ or end in a slash, and
  // either side can pass through a link. An empty list of roots contains nothing.
  struct Case {
    std::string path;
    std::vector<std::string> roots;
    bool want;
  } cases[] = {
      {Join({home_, "work", "app", "x.js"}), {"~/work"}, true},
      {Join({home_, "work"}), {"~/work"}, true},
      {Join({home_, "workshop", "x.js"}), {"~/work"}, false},
      // A root that is a link matches paths inside its target, existing or not.
      {Join({target, "x.js"}), {link}, true},
      {Join({link, "new", "deeper", "x.js"}), {target}, true},
      {Join({link, "x.js"}), {link + "/"}, true},
      {Join({tmp_.path(), "other", "x.js"}), {link}, false},
      // Empty roots are skipped; the next root still counts.
      {Join({home_, "work", "x"}), {"", "~/work"}, true},
      {Join({home_, "work", "x"}), {""}, false},
      {Join({home_, "work", "x"}), {}, false},
      // The file-system root matches only itself.
      {"/etc/passwd", {"/"}, false},
      {"/", {"/"}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsUnder(c.path, c.roots), c.want) << c.path;
  }
}

// The fence of named files: what each kind of path leads to, and what is read.
TEST_F(FilesTest, FenceLocatesBeforeItOpens) {
  using Kind = Fence::Spot::Kind;
  const std::string outside = Write("outside/package.json", R"({"scripts":{"postinstall":"x"}})");
  Write("outside/dir/f.json", "outside");
  const std::string inner = Write("repo/real.json", "inside");
  const std::string repo = Join({tmp_.path(), "repo"});
  // The target is not checked, since a symbolic link may point at nothing; the dangling case
  // depends on that.
  auto link = [&](const std::string& target, const std::string& rel) {
    EXPECT_EQ(symlink(target.c_str(), Join({repo, rel}).c_str()), 0) << rel;
  };
  link(outside, "package.json");
  link(Join({tmp_.path(), "outside", "dir"}), "linked-dir");
  link(inner, "alias.json");
  link("/dev/null", "null.json");
  link(Join({repo, "gone"}), "dangling.json");
  ASSERT_EQ(mkfifo(Join({repo, "fifo.json"}).c_str(), 0600), 0);
  ASSERT_TRUE(base::fs::MkdirAll(Join({repo, "sub"})));
  // Warnings name the resolved target, so the expected titles must be built from the cleaned path.
  const std::string real_outside = detail::clean(outside);

  const Fence fence(repo);
  // Expectations for Locate, which classifies a path, and Read, which also returns the text or a
  // finding. Only kFile comes with text. A missing or special file gives neither text nor a
  // warning, while a path leading outside gives a warning.
  struct Case {
    std::string rel;
    Kind kind;
    std::optional<std::string> text;
    std::string link;  // the title of the WARNING finding, "" for none
  } cases[] = {
      {"real.json", Kind::kFile, "inside", ""},
      {"alias.json", Kind::kFile, "inside", ""},  // a link that stays inside is followed
      {"sub", Kind::kFolder, std::nullopt, ""},
      {"missing.json", Kind::kMissing, std::nullopt, ""},
      {"dangling.json", Kind::kMissing, std::nullopt, ""},
      {"fifo.json", Kind::kSpecial, std::nullopt, ""},
      {"package.json", Kind::kOutside, std::nullopt,
       "package.json links outside the scanned folder (" + real_outside +
           "); scan that folder too"},
      {"null.json", Kind::kOutside, std::nullopt,
       "null.json links outside the scanned folder (/dev/null); scan that folder too"},
      // Through a linked folder: the link named is the folder.
      {"linked-dir/f.json", Kind::kOutside, std::nullopt,
       "linked-dir links outside the scanned folder (" +
           detail::clean(Join({tmp_.path(), "outside", "dir"})) + "); scan that folder too"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    const std::string path = Join({repo, c.rel});
    const Fence::Spot spot = fence.Locate(path);
    EXPECT_EQ(spot.kind, c.kind);
    const Fence::Named named = fence.Read(path, 1 << 20);
    EXPECT_EQ(named.text, c.text);
    ASSERT_EQ(named.link != nullptr, !c.link.empty());
    if (named.link) {
      EXPECT_EQ(named.link->Title, c.link);
      EXPECT_EQ(named.link->Severity, findings::Severity::kWarning);
      EXPECT_EQ(named.link->Category, "outside_link");
      // The finding sits on the link itself: "linked-dir/f.json" is cut at the slash to
      // "linked-dir". Without a slash, find returns npos and substr keeps the whole name.
      EXPECT_EQ(named.link->Path, Join({repo, c.rel.substr(0, c.rel.find('/'))}));
    }
  }
  // Every path through one link names the same link: one finding after de-duplication.
  const Fence::Named twice = fence.Read(Join({repo, "linked-dir", "other.json"}), 10);
  ASSERT_TRUE(twice.link);
  EXPECT_EQ(twice.link->Key(), fence.Read(Join({repo, "linked-dir/f.json"}), 10).link->Key());

  // A file swapped after it was looked at is not read.
  const Fence::Spot looked = fence.Locate(inner);
  const std::string swapped = Write("repo/swap.json", "swapped");
  // rename puts another file at the same path in one step, so the path stays valid while the file
  // behind it changes.
  ASSERT_EQ(rename(swapped.c_str(), inner.c_str()), 0);
  // Passing the earlier info ties the read to the file that was located. The path alone would
  // yield "swapped" here.
  EXPECT_FALSE(base::fs::ReadCapped(looked.real, 100, looked.info).has_value());
  // A fresh Read locates the file anew and so accepts the replacement.
  EXPECT_EQ(fence.Read(inner, 100).text, "swapped");
  // Puts back six bytes of text for the cap checks below: "inside" is refused at cap 5 and read at
  // cap 6.
  ASSERT_TRUE(base::fs::WriteFile(inner, "inside"));

  // The cap: a file above it is not read, and its WARNING says so.
  const Fence::Named over = fence.Read(inner, 5);
  EXPECT_EQ(over.text, std::nullopt);
  // The link field also carries the warning about size, although no link is involved. Callers have
  // to look at the category to tell the two apart.
  ASSERT_NE(over.link, nullptr);
  EXPECT_EQ(over.link->Category, kUnscannedFile);
  EXPECT_EQ(over.link->Title, "File not scanned (over 5 bytes): real.json");
  EXPECT_EQ(over.link->Path, inner);
  EXPECT_EQ(fence.Read(inner, 6).text, "inside");
  EXPECT_EQ(fence.Read(inner, 6).link, nullptr);
  // Whole mebibytes are shortened, so 1 << 20 = 1048576 reads "1 MiB", while the small cap above
  // is spelled out as "5 bytes".
  EXPECT_EQ(CapText(int64_t{1} << 20), "1 MiB");
  EXPECT_EQ(CapText(int64_t{50} << 20), "50 MiB");

  // A device node inside the fence is never opened (making one needs the right to do so).
  const std::string device = Join({repo, "tty.json"});
  // If mknod fails for lack of rights the block is skipped and the test still passes.
  if (mknod(device.c_str(), S_IFCHR | 0600, makedev(5, 0)) == 0) {
    EXPECT_EQ(fence.Locate(device).kind, Kind::kSpecial);
    EXPECT_EQ(fence.Read(device, 10).text, std::nullopt);
  }
  // A fence on the file-system root keeps nothing out.
  EXPECT_EQ(Fence("/").Locate(Join({repo, "null.json"})).kind, Kind::kSpecial);
}

TEST_F(FilesTest, CleanKeepsTheMissingTail) {
  const std::string target = Join({tmp_.path(), "t"});
  ASSERT_TRUE(base::fs::MkdirAll(target));
  const std::string link = Join({tmp_.path(), "l"});
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  const std::string real_target = *base::fs::RealPath(target);
  EXPECT_EQ(detail::clean(link), real_target);
  // None of a, b and c exists. The link is resolved, then the rest is tidied as text: "." and the
  // double slash vanish and "b/.." cancels out, leaving a/c.
  EXPECT_EQ(detail::clean(link + "/./a//b/../c"), real_target + "/a/c");
  EXPECT_EQ(detail::clean("/no-such-rookhollow-dir/x"), "/no-such-rookhollow-dir/x");
}

TEST(Tables, Sizes) {
  // The counts make any change to a table show up here, so adding or removing an entry means
  // updating its number.
  EXPECT_EQ(FontExts().size(), 5u);
  EXPECT_EQ(DictExts().size(), 1u);
  EXPECT_EQ(WebCodeExts().size(), 10u);
  EXPECT_EQ(TextExts().size(), 27u);
  EXPECT_EQ(AssetMagic().size(), 11u);
  EXPECT_EQ(AssetExts().size(), 12u);
  EXPECT_EQ(SkipDirs().size(), 32u);
  // The tables depend on each other: web code must also count as text, and every font type needs
  // an entry in AssetMagic. A new extension may have to go into two tables.
  for (const auto& ext : WebCodeExts()) EXPECT_TRUE(IsTextExt(ext)) << ext;
  for (const auto& ext : FontExts()) EXPECT_TRUE(AssetMagic().contains(ext)) << ext;
}

TEST(Tables, Lookups) {
  EXPECT_TRUE(IsAssetExt(".dict"));
  EXPECT_TRUE(IsAssetExt(".jpeg"));
  EXPECT_FALSE(IsAssetExt(".svg"));
  EXPECT_TRUE(IsFontExt(".eot"));
  EXPECT_FALSE(IsFontExt(".png"));
  EXPECT_TRUE(IsTextExt(".env"));
  EXPECT_FALSE(IsTextExt(".JS"));  // callers lower-case first

  EXPECT_TRUE(IsSkipDir("Cache"));
  EXPECT_TRUE(IsSkipDir("Local Storage"));
  EXPECT_TRUE(IsSkipDir("Service Worker"));
  // Folder names are matched with their case, so "Cache" is skipped but a source folder named
  // "cache" is not.
  EXPECT_FALSE(IsSkipDir("cache"));
  EXPECT_FALSE(IsSkipDir("src"));
  EXPECT_TRUE(IsSkipDir("node_modules"));
  EXPECT_TRUE(IsSkipDir("vendor"));
  // The second argument opens up node_modules and vendor, but not .git, which stays skipped either
  // way.
  EXPECT_FALSE(IsSkipDir("node_modules", true));
  EXPECT_FALSE(IsSkipDir("vendor", true));
  EXPECT_TRUE(IsSkipDir(".git", true));

  // Both slash styles end a folder name, so the dot in "dir.d\file" does not count. A name like
  // ".env" is its own extension, and of "x.tar.GZ" only the last part is taken, in lower case.
  struct Case {
    std::string path, want;
  } cases[] = {
      {"a/b/FONT.WOFF2", ".woff2"},
      {"C:\\x\\Logo.PNG", ".png"},
      {"dir.d/file", ""},
      {"dir.d\\file", ""},
      {".env", ".env"},
      {"x.tar.GZ", ".gz"},
      {"noext", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(LowerExt(c.path), c.want) << c.path;
}

}  // namespace
}  // namespace rookhollow::helpers
