/*
 * Runs a table of patterns and names through two matching functions and checks that their answers
 * agree. Each row says whether the pattern is well formed and, if it is, whether it covers the
 * whole name. Match reports a malformed pattern as an error, while Matches folds that error into
 * false. No row depends on another, so a new case can go anywhere in the table.
 */
#include "base/glob.h"

#include <gtest/gtest.h>

namespace glob = rookhollow::base::glob;

TEST(Glob, MatchTable) {
  // Stars, question marks, classes and escapes, within one element and across "/".
  struct Case {
    const char* pattern;
    const char* name;
    // With "a*b?c*x" and "abxbbxdbxebxczzx", the first star takes "bxbbxdbxe", "b?c" takes "bxc"
    // and the second star takes "zz". Settling for the first "b" would miss this match.
    bool match;
    // Holds whatever the name is: "a[" is an error even against "x", which differs at the first
    // character. match is not looked at in such rows.
    bool err;
  } cases[] = {
      {"abc", "abc", true, false},
      {"*", "abc", true, false},
      {"*c", "abc", true, false},
      {"a*", "a", true, false},
      {"a*", "abc", true, false},
      {"a*", "ab/c", false, false},
      {"a*/b", "abc/b", true, false},
      {"a*/b", "a/c/b", false, false},
      {"a*b*c*d*e*/f", "axbxcxdxe/f", true, false},
      {"a*b*c*d*e*/f", "axbxcxdxexxx/f", true, false},
      {"a*b*c*d*e*/f", "axbxcxdxe/xxx/f", false, false},
      {"a*b*c*d*e*/f", "axbxcxdxexxx/fff", false, false},
      {"a*b?c*x", "abxbbxdbxebxczzx", true, false},
      {"a*b?c*x", "abxbbxdbxebxczzy", false, false},
      {"ab[c]", "abc", true, false},
      {"ab[b-d]", "abc", true, false},
      {"ab[e-g]", "abc", false, false},
      {"ab[^c]", "abc", false, false},
      {"ab[^b-d]", "abc", false, false},
      {"ab[^e-g]", "abc", true, false},
      {"a\\*b", "a*b", true, false},
      {"a\\*b", "ab", false, false},
      {"a?b",
       "a\xe2\x98\xba"
       "b",
       true, false},
      {"a[^a]b",
       "a\xe2\x98\xba"
       "b",
       true, false},
      {"a???b",
       "a\xe2\x98\xba"
       "b",
       false, false},
      {"a[^a][^a][^a]b",
       "a\xe2\x98\xba"
       "b",
       false, false},
      {"[a-\xce\xb6]*", "\xce\xb1", true, false},
      {"*[a-\xce\xb6]", "A", false, false},
      {"a?b", "a/b", false, false},
      {"a*b", "a/b", false, false},
      {"[\\]a]", "]", true, false},
      {"[\\-]", "-", true, false},
      {"[x\\-]", "x", true, false},
      {"[x\\-]", "-", true, false},
      {"[x\\-]", "z", false, false},
      {"[\\-x]", "x", true, false},
      {"[\\-x]", "-", true, false},
      {"[\\-x]", "a", false, false},
      {"[]a]", "]", false, true},
      {"[-]", "-", false, true},
      {"[x-]", "x", false, true},
      {"[x-]", "-", false, true},
      {"[x-]", "z", false, true},
      {"[-x]", "x", false, true},
      {"[-x]", "-", false, true},
      {"[-x]", "a", false, true},
      {"\\", "a", false, true},
      {"[a-b-c]", "a", false, true},
      {"[", "a", false, true},
      {"[^", "a", false, true},
      {"[^bc", "a", false, true},
      {"a[", "a", false, true},
      {"a[", "ab", false, true},
      {"a[", "x", false, true},
      {"a/b[", "x", false, true},
      {"*x", "xxx", true, false},
      {"[a-", "a", false, true},
      // "!" is not a negation: "[!x]" is the class of "!" and "x".
      {"[!x]", "!", true, false},
      {"[!x]", "x", true, false},
      {"[!x]", "y", false, false},
      {"*.js", "index.js", true, false},
      {"*.js", "lib/index.js", false, false},
      {"node_modules/*/package.json", "node_modules/x/package.json", true, false},
      {"", "", true, false},
      {"", "a", false, false},
      {"?", "", false, false},
  };
  for (const auto& c : cases) {
    auto r = glob::Match(c.pattern, c.name);
    if (c.err) {
      ASSERT_FALSE(r.has_value()) << c.pattern << " " << c.name;
      EXPECT_EQ(r.error().message, "syntax error in pattern");
      EXPECT_FALSE(glob::Matches(c.pattern, c.name));
    } else {
      // An ASSERT because *r below needs a value; a failure here ends the test, so later rows do
      // not run.
      ASSERT_TRUE(r.has_value()) << c.pattern << " " << c.name;
      EXPECT_EQ(*r, c.match) << c.pattern << " " << c.name;
      EXPECT_EQ(glob::Matches(c.pattern, c.name), c.match);
    }
  }
}
