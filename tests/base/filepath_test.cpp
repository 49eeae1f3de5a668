/*
 * Checks path handling by text alone, for Unix rules and then for Windows rules on the same host.
 * The free functions are checked against slash paths, while Windows behaviour goes through the
 * object from fp::Windows(), so both sets run wherever the tests are built. Most checks are tables
 * of input and wanted output walked by a loop, where a failing row prints its input and the later
 * rows still run. Rel reports failure through its return value and hands the path back through an
 * out parameter, so its tables mark failing rows with a null want.
 */
#include "base/filepath.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace fp = rookhollow::base::filepath;

namespace {

struct Pair {
  const char* in;
  const char* want;
};

}  // namespace

// Dot-dot elements cancel the name before them, pile up at the front of a relative path and vanish
// at the root. In "abc/def/../../../ghi/jkl/../../../mno" the first three leave "..", the next
// three cancel ghi and jkl and add another, which gives "../../mno". An empty result is written as
// ".".
TEST(FilepathUnix, Clean) {
  const Pair cases[] = {
      {"", "."},
      {"abc", "abc"},
      {"abc/def", "abc/def"},
      {"a/b/c", "a/b/c"},
      {".", "."},
      {"..", ".."},
      {"../..", "../.."},
      {"../../abc", "../../abc"},
      {"/abc", "/abc"},
      {"/", "/"},
      {"abc/", "abc"},
      {"abc/def/", "abc/def"},
      {"/abc/", "/abc"},
      {"//abc", "/abc"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/..", "abc"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"/../abc", "/abc"},
      {"a/../b:/../../c", "../c"},
      {"abc/./../def", "def"},
      {"abc//./../def", "def"},
  };
  for (const auto& c : cases) EXPECT_EQ(fp::Clean(c.in), c.want) << c.in;
}

TEST(FilepathUnix, BaseDirExt) {
  // Base drops trailing slashes but does not clean first: "/." gives ".", not "/". Only an input
  // made of slashes alone gives "/".
  const Pair bases[] = {{"", "."},        {".", "."},       {"/.", "."},       {"/", "/"},
                        {"////", "/"},    {"x/", "x"},      {"abc", "abc"},    {"abc/def", "def"},
                        {"a/b/.x", ".x"}, {"a/b/c.", "c."}, {"a/b/c.x", "c.x"}};
  for (const auto& c : bases) EXPECT_EQ(fp::Base(c.in), c.want) << c.in;
  // Dir keeps what stands before the last slash and cleans it, so a trailing slash costs only
  // itself: "x/" gives "x", and "/a//b/" gives "/a/b".
  const Pair dirs[] = {{"", "."},          {".", "."},        {"/.", "/"},       {"/", "/"},
                       {"////", "/"},      {"/foo", "/"},     {"x/", "x"},       {"abc", "."},
                       {"abc/def", "abc"}, {"a/b/.x", "a/b"}, {"a/b/c.", "a/b"}, {"a/b/c.x", "a/b"},
                       {"/a//b/", "/a/b"}};
  for (const auto& c : dirs) EXPECT_EQ(fp::Dir(c.in), c.want) << c.in;
  // The extension starts at the last dot of the last element. The dot in "a.dir/b" belongs to a
  // folder and does not count, while ".env" is all extension.
  const Pair exts[] = {{"path.go", ".go"},       {"path.pb.go", ".go"}, {"a.dir/b", ""},
                       {"a.dir/b.go", ".go"},    {"a.dir/", ""},        {".env", ".env"},
                       {"x/.bashrc", ".bashrc"}, {"noext", ""},         {"trail.", "."}};
  for (const auto& c : exts) EXPECT_EQ(fp::Ext(c.in), c.want) << c.in;
}

TEST(FilepathUnix, JoinAbsSplit) {
  EXPECT_EQ(fp::Join({"a", "b", "c"}), "a/b/c");
  // Nothing to join stays empty, although Clean("") is ".".
  EXPECT_EQ(fp::Join({"", "", ""}), "");
  EXPECT_EQ(fp::Join({"", "a"}), "a");
  EXPECT_EQ(fp::Join({"a", ""}), "a");
  EXPECT_EQ(fp::Join({"/", "a"}), "/a");
  // The joined text is cleaned as a whole, so the ".." in the second element cancels the first.
  EXPECT_EQ(fp::Join({"a/", "../b"}), "b");
  EXPECT_EQ(fp::Join({"", "/a"}), "/a");
  EXPECT_EQ(fp::Join(std::vector<std::string>{"x", "/y/"}), "x/y");
  EXPECT_TRUE(fp::IsAbs("/a"));
  EXPECT_FALSE(fp::IsAbs("a/b"));
  EXPECT_FALSE(fp::IsAbs(""));
  EXPECT_EQ(fp::Unix().VolumeName("/a"), "");
  // An empty list has no elements, yet an empty entry between two colons is kept as an empty
  // string.
  EXPECT_EQ(fp::Unix().SplitList(""), std::vector<std::string>{});
  EXPECT_EQ(fp::Unix().SplitList("/a:/b::c"), (std::vector<std::string>{"/a", "/b", "", "c"}));
  // A backslash is an ordinary character in a Unix path and must survive.
  EXPECT_EQ(fp::Unix().ToSlash("a\\b"), "a\\b");

  char buf[4096];
  ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
  // A relative path is put after the working directory and then cleaned, so x cancels and only y
  // is added.
  EXPECT_EQ(fp::Abs("x/../y"), fp::Join({buf, "y"}));
  EXPECT_EQ(fp::Abs("/a/./b/"), "/a/b");
}

// Both paths are cleaned, then compared element by element: "/ab/cd" and "/ab/cde" share only
// "/ab", which gives "../cde". From ".." to "a" there is no answer, because the name of the folder
// to come back down into is unknown. Mixing a rooted and an unrooted path fails too.
TEST(FilepathUnix, Rel) {
  struct Case {
    const char* base;
    const char* targ;
    const char* want;  // nullptr: error
  } cases[] = {
      {"a/b", "a/b", "."},         {"a/b/.", "a/b", "."},       {"a/b", "a/b/.", "."},
      {"./a/b", "a/b", "."},       {"a/b", "a/b/c", "c"},       {"a/b", "a/b/c/d", "c/d"},
      {"a/b", "a/c", "../c"},      {"a/b", "a/b/../c", "../c"}, {"a/b/c", "a/c/d", "../../c/d"},
      {"a/b", "c/d", "../../c/d"}, {".", "a/b", "a/b"},         {"/a/b", "/a/b/c", "c"},
      {"/", "/a/b", "a/b"},        {"/a/b/c", "/a", "../.."},   {"/ab/cd", "/ab/cde", "../cde"},
      {"..", "a", nullptr},        {"/a", "a", nullptr},        {"a", "/a", nullptr},
      {"../a", "a", nullptr},
  };
  for (const auto& c : cases) {
    std::string out;
    bool ok = fp::Unix().Rel(c.base, c.targ, out);
    if (c.want == nullptr) {
      EXPECT_FALSE(ok) << c.base << " " << c.targ;
    } else {
      EXPECT_TRUE(ok) << c.base << " " << c.targ;
      EXPECT_EQ(out, c.want) << c.base << " " << c.targ;
    }
  }
}

TEST(FilepathWindows, Clean) {
  const auto& w = fp::Windows();
  const Pair cases[] = {
      {"c:", "c:."},
      {"c:\\", "c:\\"},
      {"c:\\abc", "c:\\abc"},
      {"c:abc\\..\\..\\.\\.\\..\\def", "c:..\\..\\def"},
      {"c:\\abc\\def\\..\\..", "c:\\"},
      {"c:\\..\\abc", "c:\\abc"},
      {"c:..\\abc", "c:..\\abc"},
      {"c:/a/b", "c:\\a\\b"},
      {"/", "\\"},
      {"\\", "\\"},
      {"/abc/def", "\\abc\\def"},
      {"\\\\host\\share", "\\\\host\\share"},
      {"\\\\host\\share\\", "\\\\host\\share\\"},
      {"//host/share/foo/../baz", "\\\\host\\share\\baz"},
      {"\\\\a\\b\\..\\c", "\\\\a\\b\\c"},
      {"a/../c:", ".\\c:"},
      {"a\\b\\..\\..\\c:\\x", ".\\c:\\x"},
      {"abc/../..", ".."},
      {"\\??\\c:\\x", "\\??\\c:\\x"},
      {"/a/../?"
       "?/a",
       "\\.\\??\\a"},
      {"\\\\?\\C:\\a\\..\\..", "\\\\?\\C:\\"},
  };
  for (const auto& c : cases) EXPECT_EQ(w.Clean(c.in), c.want) << c.in;
}

TEST(FilepathWindows, Parts) {
  const auto& w = fp::Windows();
  EXPECT_EQ(w.VolumeName("c:\\a"), "c:");
  EXPECT_EQ(w.VolumeName("\\\\host\\share\\x"), "\\\\host\\share");
  // The volume comes back with backslashes even when the input used slashes.
  EXPECT_EQ(w.VolumeName("//host/share/x"), "\\\\host\\share");
  EXPECT_EQ(w.VolumeName("\\\\.\\UNC\\h\\s\\x"), "\\\\.\\UNC\\h\\s");
  EXPECT_EQ(w.VolumeName("\\\\?\\c:\\x"), "\\\\?\\c:");
  EXPECT_EQ(w.VolumeName("\\a"), "");

  EXPECT_TRUE(w.IsAbs("c:\\a"));
  EXPECT_TRUE(w.IsAbs("C:/a"));
  // Absolute needs both a volume and a root: "c:a" depends on the drive's current folder, and "\a"
  // on the current drive. A bare host and share counts as rooted.
  EXPECT_FALSE(w.IsAbs("c:a"));
  EXPECT_FALSE(w.IsAbs("c:"));
  EXPECT_FALSE(w.IsAbs("\\a"));
  EXPECT_FALSE(w.IsAbs("/a"));
  EXPECT_TRUE(w.IsAbs("\\\\host\\share"));
  EXPECT_TRUE(w.IsAbs("\\\\host\\share\\x"));
  EXPECT_FALSE(w.IsAbs("a\\b"));

  EXPECT_EQ(w.Base("c:\\a\\b.txt"), "b.txt");
  EXPECT_EQ(w.Base("c:/a/b/"), "b");
  EXPECT_EQ(w.Base("c:\\"), "\\");
  // With the volume taken off nothing is left, and that gives a separator rather than ".".
  EXPECT_EQ(w.Base("c:"), "\\");
  EXPECT_EQ(w.Base("\\\\host\\share\\x"), "x");
  EXPECT_EQ(w.Dir("c:\\a\\b"), "c:\\a");
  EXPECT_EQ(w.Dir("c:a"), "c:.");
  EXPECT_EQ(w.Dir("c:\\"), "c:\\");
  EXPECT_EQ(w.Dir("\\\\host\\share\\a"), "\\\\host\\share\\");
  EXPECT_EQ(w.Dir("\\\\host\\share"), "\\\\host\\share");
  EXPECT_EQ(w.Ext("c:\\a.b\\c"), "");
  EXPECT_EQ(w.Ext("c:\\a\\c.EXE"), ".EXE");

  EXPECT_EQ(w.Join({"a", "b"}), "a\\b");
  // No separator goes in after a bare drive, since "c:\f" would name a file at the root instead of
  // in the drive's current folder.
  EXPECT_EQ(w.Join({"c:", "f"}), "c:f");
  EXPECT_EQ(w.Join({"c:", "\\f"}), "c:\\f");
  EXPECT_EQ(w.Join({"c:\\", "f"}), "c:\\f");
  // Lone separators must not add up to the double backslash that starts a host name; in the next
  // case the first element brings its own.
  EXPECT_EQ(w.Join({"\\", "\\", "a"}), "\\a");
  EXPECT_EQ(w.Join({"\\\\host", "share", "x"}), "\\\\host\\share\\x");
  EXPECT_EQ(w.Join({"\\", "??", "c:"}), "\\.\\??\\c:");
  EXPECT_EQ(w.Join({"", "a/b"}), "a\\b");

  EXPECT_EQ(w.ToSlash("c:\\a\\b"), "c:/a/b");
  EXPECT_EQ(w.FromSlash("c:/a/b"), "c:\\a\\b");
  // Quotes shield the semicolon inside them and are dropped from the result.
  EXPECT_EQ(w.SplitList("a;\"b;c\";d"), (std::vector<std::string>{"a", "b;c", "d"}));
  EXPECT_EQ(fp::Flavor::ForOS("windows").Separator(), '\\');
  EXPECT_EQ(fp::Flavor::ForOS("darwin").Separator(), '/');
}

// Names and drive letters compare without regard to case. Different drives have no relative path
// between them, nor do a rooted and an unrooted path on one drive, as in "c:\a" and "c:b".
TEST(FilepathWindows, Rel) {
  const auto& w = fp::Windows();
  struct Case {
    const char* base;
    const char* targ;
    const char* want;  // nullptr: error
  } cases[] = {
      {"C:a\\b\\c", "C:a/b/d", "..\\d"},
      {"C:\\", "D:\\", nullptr},
      {"C:", "D:", nullptr},
      {"C:\\Projects", "c:\\projects\\src", "src"},
      {"C:\\Projects", "c:\\projects", "."},
      {"C:\\Projects\\a\\..", "c:\\projects", "."},
      {"\\\\host\\share", "\\\\host\\share\\file.txt", "file.txt"},
      {"c:\\a", "c:b", nullptr},
  };
  for (const auto& c : cases) {
    std::string out;
    bool ok = w.Rel(c.base, c.targ, out);
    if (c.want == nullptr) {
      EXPECT_FALSE(ok) << c.base << " " << c.targ;
    } else {
      EXPECT_TRUE(ok) << c.base << " " << c.targ;
      EXPECT_EQ(out, c.want) << c.base << " " << c.targ;
    }
  }
}
