// The git configuration as git reads it, checked against git itself.
#include "helpers/githooks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/exec.h"
#include "base/filepath.h"
#include "base/fs.h"
#include "base/strings.h"

namespace rookhollow::helpers {
namespace {

// What `git config --list` says of the file: its settings in file order.
std::vector<GitSetting> as_git_reads(const std::string& file) {
  base::exec::Command c;
  c.name = "git";
  c.args = {"config", "--file", file, "--list", "-z"};
  c.timeout = std::chrono::seconds(30);
  c.dir = base::filepath::Dir(file);
  c.env = {"GIT_CONFIG_GLOBAL=/dev/null", "GIT_CONFIG_NOSYSTEM=1"};
  const auto out = base::exec::Run(c);
  std::vector<GitSetting> got;
  if (!out.ok()) return got;
  for (std::string_view item : base::strings::Split(out.out, std::string_view("\0", 1))) {
    if (item.empty()) continue;
    const size_t nl = item.find('\n');
    // git prints the section and the name lower-cased, the subsection as written.
    got.push_back({std::string(item.substr(0, nl)),
                   nl == std::string_view::npos ? "" : std::string(item.substr(nl + 1))});
  }
  return got;
}

TEST(GitSettings, ReadAsGitReadsThem) {
  base::fs::TempDir tmp("rh-gitcfg-");
  const std::string file = base::filepath::Join({tmp.path(), "config"});
  const char* cases[] = {
      "[core]\n\thooksPath = .githooks\n",
      "[core] hooksPath = .githooks\n",
      "[core]\n\thooksPath = .githooks ; local hooks\n",
      "[core]\n\thooksPath = .githooks # ours\n",
      "[core]\n\thooksPath = \"my hooks ;#1\"  \n",
      "[core]\n\thooksPath = a\"b c\"d\\\"e \\\\ f\n",
      "[core]\n\thooksPath = one \\\n two\n",
      "[Core]\n\tHOOKSPATH=x\n\thookspath = y\n",
      "[includeIf \"gitdir:~/w/\"]\n\tpath = x.inc\n[remote \"Origin\"]\n\turl = u\n",
      "[core.Sub]\n\tkey = v\n",
      "; c\n# d\n[core]\n\tbare\n\tx = \t spaced   out \t\n",
      "[alias]\r\n\tco = checkout\r\n",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(base::fs::WriteFile(file, text));
    const auto want = as_git_reads(file);
    ASSERT_FALSE(want.empty());
    const auto got = ParseGitSettings(text);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].key, want[i].key);
      // A name alone is true; git prints no value for it.
      if (!want[i].value.empty() || !got[i].value.empty()) EXPECT_EQ(got[i].value, want[i].value);
    }
  }
}

}  // namespace
}  // namespace rookhollow::helpers
