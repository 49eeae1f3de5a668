// The repository pick typed as numbers.
#include "ghclean/console.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rookhollow::ghclean {
namespace {

TEST(Console, ParseSelection) {
  struct Case {
    std::string text;
    std::vector<int> want;
    std::string err;
  };
  // Numbers are checked against a list of 4. Typed order is kept and repeats are dropped, so
  // "2-4,3" gives 2, 3, 4. A range is checked number by number: "3-9" fails at 5, the first one
  // past the end.
  const Case cases[] = {
      {"3,1 2", {3, 1, 2}, ""},
      {"2-4,3", {2, 3, 4}, ""},
      {" 1,,  1 ", {1}, ""},
      {"2 - 3", {}, "bad range \"-\""},  // blanks split fields
      {"2-3 ", {2, 3}, ""},
      {"4-2", {}, "bad range \"4-2\""},
      {"a-2", {}, "bad range \"a-2\""},
      {"0", {}, "0 is not in 1..4"},
      {"3-9", {}, "5 is not in 1..4"},
      {"x", {}, "\"x\" is not a number"},
      {"99999999999", {}, "\"99999999999\" is out of range"},
      {"", {}, "nothing selected"},
      {", ,", {}, "nothing selected"},
  };
  for (const auto& c : cases) {
    auto got = ParseSelection(c.text, 4);
    if (c.err.empty()) {
      // Stops the test here on failure, since the next line reads the value.
      ASSERT_TRUE(got) << c.text << ": " << got.error().message;
      EXPECT_EQ(*got, c.want) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().message, c.err) << c.text;
    }
  }
}

}  // namespace
}  // namespace rookhollow::ghclean
