/*
 * Calls Resolve with one fixed list of names under three set-ups and compares the whole map it
 * returns. ROOKHOLLOW_RESOLVE_FILE names a temporary hosts file, and a function on Info can take
 * its place.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs.h"
#include "platform/platform.h"
#include "support/scoped_env.h"

namespace rookhollow::platform {
namespace {

using Answers = std::map<std::string, std::vector<std::string>>;

// Every name asked is a key of the answer; the resolver seam wins over the file, and the file
// (hosts-file lines, names in any case) over the system's resolver. An unreadable file answers
// nothing.
TEST(ResolveTest, SeamThenFileEveryNameAKey) {
  base::fs::TempDir tmp("rh-resolve-");
  const std::string file = tmp.path() + "/hosts";
  ASSERT_TRUE(base::fs::WriteFile(file,
                                  "# comment 192.0.2.99 github.com\n"
                                  "140.82.112.3 GitHub.com www.github.com\n"
                                  "2001:db8::3 github.com  # a second address\n"
                                  "198.51.100.80 registry.npmjs.org\n"));
  const std::vector<std::string> names = {"github.com", "registry.npmjs.org", "absent.example"};
  struct Case {
    std::string name, file;
    bool seam;
    Answers want;
  };
  const Case cases[] = {
      {"file",
       file,
       false,
       {{"github.com", {"140.82.112.3", "2001:db8::3"}},
        {"registry.npmjs.org", {"198.51.100.80"}},
        {"absent.example", {}}}},
      {"unreadable file",
       tmp.path() + "/missing",
       false,
       {{"github.com", {}}, {"registry.npmjs.org", {}}, {"absent.example", {}}}},
      {"seam",
       file,
       true,
       {{"github.com", {"203.0.113.1"}}, {"registry.npmjs.org", {}}, {"absent.example", {}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set in the seam case as well, so that case shows the function winning over a readable file.
    rookhollow::testing::ScopedEnv env("ROOKHOLLOW_RESOLVE_FILE", c.file.c_str());
    Info p;
    if (c.seam) {
      // Knows nothing of registry.npmjs.org, though the file does; the empty answer expected there
      // shows that a missing name is not looked up in the file afterwards.
      p.resolver = [](std::string_view n) -> std::vector<std::string> {
        if (n == "github.com") return {"203.0.113.1"};
        return {};
      };
    }
    EXPECT_EQ(p.Resolve(names, std::chrono::seconds(1)), c.want);
  }
}

}  // namespace
}  // namespace rookhollow::platform
