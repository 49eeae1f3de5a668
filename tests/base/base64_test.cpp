/*
 * Round-trips bytes through the base64 coder and checks that malformed text is refused.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace rookhollow::base::base64 {
namespace {

TEST(Base64Test, RoundTripsAndRejectsWhatIsNotStandardBase64) {
  // Lengths 0 to 4 reach every padding case; the explicit 3 keeps the byte after the NUL.
  for (std::string raw : {std::string(), std::string("f"), std::string("fo"), std::string("foo"),
                          std::string("foob"), std::string("\xff\x00\xfe", 3)}) {
    auto enc = Encode(raw);
    EXPECT_EQ(enc.size() % 4, 0u);
    auto dec = Decode(enc);
    ASSERT_TRUE(dec) << enc;
    EXPECT_EQ(*dec, raw);
  }
  EXPECT_EQ(Encode("foob"), "Zm9vYg==");
  EXPECT_EQ(Decode("Zm9v\r\nYmFy"), "foobar");  // line ends inside are skipped
  // In turn: no padding, short padding, URL-safe digits, padding inside, three pads, a leading
  // space.
  for (const char* bad : {"Zm9vYg", "Zm9vYg=", "Zm9v-_==", "Zm=vYg==", "Zm9vY===", " Zm9v"}) {
    EXPECT_FALSE(Decode(bad)) << bad;
  }
}

}  // namespace
}  // namespace rookhollow::base::base64
