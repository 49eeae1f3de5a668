#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "update/update.h"

namespace rookhollow::update {
namespace {

TEST(CompareVersionsTest, FollowsSemverPrecedenceInOrder) {
  // Each entry is lower than the next.
  const std::vector<std::string> ordered = {
      "0.0.0",      "0.0.1",        "1.0.0-alpha",   "1.0.0-alpha.1", "1.0.0-alpha.beta",
      "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",    "1.0.0",
      "1.2.3",      "1.2.4",        "1.3.0",         "1.10.0",        "2.0.0",
  };
  for (size_t i = 0; i < ordered.size(); ++i) {
    for (size_t j = 0; j < ordered.size(); ++j) {
      int want = i < j ? -1 : (i > j ? 1 : 0);
      EXPECT_EQ(CompareVersions(ordered[i], ordered[j]), want)
          << ordered[i] << " vs " << ordered[j];
    }
  }
}

TEST(CompareVersionsTest, Equivalences) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"v1.2.3", "1.2.3", 0},         // one leading "v" is dropped
      {"1.2.3+build.7", "1.2.3", 0},  // build metadata ignored
      {"1.2.3-rc.1+x", "1.2.3-rc.1", 0},
      {"1.2", "1.2.0", 0},      // missing parts count 0
      {"1.2.3.9", "1.2.3", 0},  // parts after the third ignored
      {"dev", "0.0.0", 0},      // not a number: 0
      {"dev", "0.0.1", -1},
      {"1.x.3", "1.0.3", 0},
      {"1.+2.0", "1.0.0", 0},                    // a sign is not a digit
      {"99999999999999999999.0.0", "0.0.0", 0},  // overflow counts 0, no exception
      {"1.0.0-", "1.0.0", 0},                    // an empty pre-release part is none
      {"vv1.0.0", "1.0.0", -1},                  // only one "v" is dropped
      {"V1.0.0", "1.0.0", -1},                   // and only a lower-case one
      // Numeric identifiers of any length: by length, then bytes.
      {"1.0.0-99999999999999999999999", "1.0.0-100000000000000000000000", -1},
      {"1.0.0-2", "1.0.0-10", -1},
      {"1.0.0-9", "1.0.0-a", -1},   // numeric below non-numeric
      {"1.0.0-a.b", "1.0.0-a", 1},  // more identifiers rank higher
      {"0.5.3", "0.5.3-dev", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(CompareVersions(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

TEST(IsWithdrawnTest, CoversPreReleasesAndBuildsOfTheListedVersion) {
  for (const char* v : {"6.0.0", "v6.0.0", "6.0.0-rc.1", "6.0.0+build", "v6.0.0-beta+x"}) {
    EXPECT_TRUE(IsWithdrawn(v)) << v;
  }
  for (const char* v : {"6.0.1", "6.0", "5.9.9", "16.0.0", "", "vv6.0.0"}) {
    EXPECT_FALSE(IsWithdrawn(v)) << v;
  }
}

TEST(ReleaseTest, VersionDropsOneLowerCaseV) {
  auto version = [](const char* tag) {
    Release r;
    r.Tag = tag;
    return r.Version();
  };
  EXPECT_EQ(version("v1.2.3"), "1.2.3");
  EXPECT_EQ(version("1.2.3"), "1.2.3");
  EXPECT_EQ(version("vv1"), "v1");
  EXPECT_EQ(version("V1"), "V1");
}

}  // namespace
}  // namespace rookhollow::update
