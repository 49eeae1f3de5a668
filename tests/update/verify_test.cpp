#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/base64.h"
#include "base/fs.h"
#include "update/fixture.h"
#include "update/update.h"

namespace rookhollow::update {
namespace {

using testing::Sha256Hex;
using testing::SigningKey;

TEST(VerifySignatureTest, AcceptsRawAndBase64SignaturesOfATrustedKey) {
  SigningKey key, other;
  std::string sums = Sha256Hex("x") + "  rookhollow-linux-amd64\n";
  std::string raw = key.Sign(sums);
  ASSERT_EQ(raw.size(), 64u);
  std::string b64 = base::base64::Encode(raw) + "\n";
  ASSERT_EQ(b64.size(), 89u);  // 88 characters and a line feed

  EXPECT_TRUE(VerifySignature(sums, raw, {key.PublicBase64()}));
  EXPECT_TRUE(VerifySignature(sums, b64, {key.PublicBase64()}));
  // Keys are tried in order; one that does not decode to 32 bytes is skipped.
  EXPECT_TRUE(VerifySignature(sums, raw, {"not-a-key", other.PublicBase64(), key.PublicBase64()}));
}

TEST(VerifySignatureTest, Refusals) {
  SigningKey key, other;
  std::string sums = "abc  file\n";
  std::string sig = key.Sign(sums);
  struct Case {
    std::string sums, sig;
    std::vector<std::string> keys;
    std::string want;
  } cases[] = {
      {sums, sig, {}, "no signing key is built into this version; refusing to update"},
      {sums, sig, {other.PublicBase64()}, "checksums.txt signature does not match any trusted key"},
      {sums + " ",
       sig,
       {key.PublicBase64()},
       "checksums.txt signature does not match any trusted key"},
      {sums, sig, {"AAAA"}, "checksums.txt signature does not match any trusted key"},
      {sums,
       sig.substr(0, 63),
       {key.PublicBase64()},
       "checksums.txt.sig is not an ed25519 signature"},
      {sums,
       "not base64 at all",
       {key.PublicBase64()},
       "checksums.txt.sig is not an ed25519 signature"},
      {sums,
       base::base64::Encode(sig.substr(0, 45)),
       {key.PublicBase64()},
       "checksums.txt.sig is not an ed25519 signature"},
  };
  for (const auto& c : cases) {
    auto s = VerifySignature(c.sums, c.sig, c.keys);
    ASSERT_FALSE(s) << c.want;
    EXPECT_EQ(s.error().message, c.want);
  }
}

TEST(ChecksumForTest, FindsTheFirstTwoFieldLineForTheName) {
  std::string digest(64, 'A');
  std::string sums =
      "# three fields are passed over\n"
      "ffff  rookhollow-linux-amd64 extra\n"
      "1111  rookhollow-linux-amd64.sig\r\n" +
      digest + " *rookhollow-linux-amd64\r\n" + "2222  rookhollow-linux-amd64\n";
  auto d = ChecksumFor(sums, "rookhollow-linux-amd64");
  ASSERT_TRUE(d) << d.error().message;
  EXPECT_EQ(*d, std::string(64, 'a'));  // lower case, first match wins

  auto none = ChecksumFor(sums, "rookhollow-darwin-arm64");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "checksums.txt has no entry for rookhollow-darwin-arm64");
  // The name must match exactly (no prefix, no second "*").
  EXPECT_FALSE(ChecksumFor("aa  **x\n", "x"));
  EXPECT_FALSE(ChecksumFor("aa  xy\n", "x"));
}

TEST(ChecksumForTest, StopsReadingAtAnOverlongLine) {
  std::string sums = std::string(64 * 1024 + 1, 'z') + "\n" + "abcd  name\n";
  EXPECT_FALSE(ChecksumFor(sums, "name"));
  std::string fits = std::string(64 * 1024, 'z') + "\n" + "abcd  name\n";
  EXPECT_EQ(ChecksumFor(fits, "name").value_or(""), "abcd");
}

TEST(FileSHA256Test, HashesAFileAndFailsForAMissingOne) {
  base::fs::TempDir dir;
  std::string path = dir.path() + "/f";
  std::string data(300000, 'q');
  ASSERT_TRUE(base::fs::WriteFile(path, data));
  EXPECT_EQ(file_sha256(path).value_or(""), Sha256Hex(data));
  EXPECT_EQ(file_sha256(dir.path() + "/empty").has_value(), false);
  ASSERT_TRUE(base::fs::WriteFile(dir.path() + "/empty", ""));
  EXPECT_EQ(file_sha256(dir.path() + "/empty").value_or(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(BuildSettingsTest, NamesAndDefaults) {
  Updater u;
  u.OS = "linux";
  u.Arch = "amd64";
  EXPECT_EQ(u.AssetName(), "rookhollow-linux-amd64");
  u.OS = "windows";
  u.Arch = "arm64";
  EXPECT_EQ(u.AssetName(), "rookhollow-windows-arm64.exe");
  // The build's own target, never a fixed one.
#if defined(__linux__) && defined(__x86_64__)
  EXPECT_EQ(Updater{}.AssetName(), "rookhollow-linux-amd64");
#endif
  EXPECT_FALSE(ReleaseHost().ends_with("/"));
  EXPECT_EQ(DefaultIOCURL(), ReleaseHost() + "/iocs.json");
  EXPECT_EQ(DefaultReleaseURL("beta"), ReleaseHost() + "/releases.json");
  EXPECT_EQ(DefaultReleaseURL("Beta"), ReleaseHost() + "/latest.json");
  EXPECT_EQ(DefaultReleaseURL(""), ReleaseHost() + "/latest.json");
  for (const auto& k : BuiltinKeys())
    EXPECT_EQ(base::base64::Decode(k).value_or("").size(), 32u) << k;

  u.Exe = "/opt/rh/bin/rookhollow";
  EXPECT_EQ(u.work_dir(), "/opt/rh/bin/.rookhollow-update-XXXXXX");
  EXPECT_EQ(u.OldPath(), "/opt/rh/bin/rookhollow.old");
  EXPECT_EQ(u.FailedPath(), "/opt/rh/bin/rookhollow.failed");
}

TEST(BuildSettingsTest, VersionTextStartsAsDevAndMakesTheUserAgent) {
  EXPECT_EQ(Version(), "dev");
  EXPECT_EQ(Updater{}.Current, "dev");
  SetVersion("0.5.3");
  EXPECT_EQ(UserAgent(), "rookhollow/0.5.3");
  EXPECT_EQ(Updater{}.Current, "0.5.3");
  SetVersion("dev");
}

}  // namespace
}  // namespace rookhollow::update
