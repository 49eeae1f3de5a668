/*
 * Checks gzip compression in memory, from file to file, and through a streaming reader that hands
 * out lines or raw bytes. Pseudo-random data is used where the compressed form has to stay large
 * enough to damage or cut. The file tests share a fixture with a temporary directory, write their
 * sources or archives there and then open them by path. Where the file compressor gets non-empty
 * data, zlib reads the result back, so a mistake shared by both directions cannot hide.
 */
#include "base/gzip.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "base/fs.h"

namespace fs = rookhollow::base::fs;
namespace gzip = rookhollow::base::gzip;

namespace {

// Incompressible bytes, so sizes in and out stay comparable.
std::string Noise(size_t n, unsigned seed = 7) {
  // A fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Reads a gzip file with zlib's own gz* interface, as an independent check of the format.
std::string ZlibRead(const std::string& path) {
  gzFile g = gzopen(path.c_str(), "rb");
  if (g == nullptr) return "<open failed>";
  // gzread passes a file that is not gzip through unchanged, so without this check an uncompressed
  // copy would look like a good result.
  EXPECT_EQ(gzdirect(g), 0) << "not gzip: " << path;
  std::string out;
  char buf[4096];
  int n;
  while ((n = gzread(g, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  // The loop ends on 0 at the end of the data and on a negative value for an error; n tells the
  // two apart.
  EXPECT_EQ(n, 0) << "gzread failed";
  gzclose(g);
  return out;
}

class GzipTest : public ::testing::Test {
 protected:
  std::string P(const std::string& name) const { return dir_.path() + "/" + name; }
  // A failed ASSERT returns from this helper only; the calling test is marked failed but carries
  // on.
  void Put(const std::string& name, const std::string& data) {
    ASSERT_TRUE(fs::WriteFile(P(name), data).has_value());
  }
  // GoogleTest builds a new fixture for each test, so file names can be reused between tests.
  fs::TempDir dir_;
};

}  // namespace

TEST(Gzip, CompressRoundTrips) {
  const std::vector<std::string> inputs = {"",
                                           "a",
                                           "hello\nworld\n",
                                           std::string(1 << 20, 'x'),
                                           Noise(300'000),
                                           std::string("\0\xff\x1f\x8b", 4)};
  for (const auto& in : inputs) {
    auto z = gzip::Compress(in);
    ASSERT_TRUE(z.has_value());
    // A gzip member has at least a 10-byte header and an 8-byte trailer, even for empty input.
    ASSERT_GE(z->size(), 18u);  // header and trailer
    EXPECT_EQ(static_cast<unsigned char>((*z)[0]), 0x1f);
    EXPECT_EQ(static_cast<unsigned char>((*z)[1]), 0x8b);
    auto back = gzip::Decompress(*z);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(*back, in);
  }
}

TEST(Gzip, DecompressReadsEveryMember) {
  // The empty member in the middle checks that a member without output is not taken for the end of
  // the input.
  std::string both = *gzip::Compress("first\n") + *gzip::Compress("") + *gzip::Compress("second");
  auto r = gzip::Decompress(both);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(*r, "first\nsecond");
}

TEST(Gzip, DecompressRejectsDamagedInput) {
  std::string good = *gzip::Compress(Noise(5000));
  std::string bad_crc = good;
  // The trailer is four bytes of CRC-32, then four of length, so the CRC starts at size - 8 and
  // this is its third byte.
  bad_crc[bad_crc.size() - 6] ^= 0x55;  // inside the CRC-32 of the trailer
  std::string bad_data = good;
  bad_data[100] ^= 0x55;
  struct Case {
    const char* name;
    std::string data;
  } cases[] = {
      {"empty", ""},
      {"plain text", "just text\n"},
      {"zlib stream", std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8)},
      {"truncated", good.substr(0, good.size() / 2)},
      {"no trailer", good.substr(0, good.size() - 8)},
      {"bad crc", bad_crc},
      {"bad data", bad_data},
      {"trailing garbage", good + "garbage"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(gzip::Decompress(c.data).has_value()) << c.name;
  }
}

TEST(Gzip, DecompressHonoursTheOutputLimit) {
  std::string z = *gzip::Compress(std::string(10'000, 'a'));
  // The limit is inclusive: 10,000 bytes of output pass a limit of 10,000 and fail one of 9,999.
  EXPECT_TRUE(gzip::Decompress(z, 10'000).has_value());
  EXPECT_FALSE(gzip::Decompress(z, 9'999).has_value());
}

TEST_F(GzipTest, CompressFileWritesAPrivateGzipFile) {
  std::string data = Noise(200'000) + "tail\n";
  Put("src", data);
  ASSERT_TRUE(gzip::CompressFile(P("src"), P("dst.gz")).has_value());
  EXPECT_EQ(ZlibRead(P("dst.gz")), data);
  auto st = fs::Stat(P("dst.gz"));
  ASSERT_TRUE(st.has_value());
  // The mask drops the file type bits, leaving the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st->mode & 0777, 0600u);
  // An existing target is truncated, not appended to.
  Put("small", "x");
  ASSERT_TRUE(gzip::CompressFile(P("small"), P("dst.gz")).has_value());
  EXPECT_EQ(ZlibRead(P("dst.gz")), "x");
  // An empty source still gives a valid (empty) gzip file.
  Put("empty", "");
  ASSERT_TRUE(gzip::CompressFile(P("empty"), P("e.gz")).has_value());
  EXPECT_EQ(*gzip::Decompress(*fs::ReadFile(P("e.gz"))), "");
}

TEST_F(GzipTest, CompressFileReportsFailures) {
  EXPECT_FALSE(gzip::CompressFile(P("missing"), P("out.gz")).has_value());
  // A missing source must not leave an empty target behind.
  EXPECT_FALSE(fs::Exists(P("out.gz")));
  Put("src", "data");
  EXPECT_FALSE(gzip::CompressFile(P("src"), P("no/such/dir/out.gz")).has_value());
  // Reading a directory fails during the copy.
  ASSERT_TRUE(fs::MkdirAll(P("d")).has_value());
  EXPECT_FALSE(gzip::CompressFile(P("d"), P("d.gz")).has_value());
}

TEST_F(GzipTest, ReaderRejectsFilesWithoutAGzipHeader) {
  Put("empty.gz", "");
  Put("plain.gz", "{\"kind\":\"x\"}\n");
  Put("short.gz", "\x1f");
  // Open itself has to fail, before any read. "short.gz" holds just the first of the two magic
  // bytes.
  for (const char* name : {"empty.gz", "plain.gz", "short.gz", "missing.gz"}) {
    EXPECT_FALSE(gzip::Reader::Open(P(name)).has_value()) << name;
  }
}

TEST_F(GzipTest, ReaderSplitsLines) {
  // Lines spread over two members and many inflate chunks, CRLF endings, an empty line and a last
  // line without a line feed.
  std::string big(200'000, 'b');
  std::string text1 = "one\r\ntwo\n\n" + big + "\n";
  std::string text2 = "three\nlast";
  Put("f.gz", *gzip::Compress(text1) + *gzip::Compress(text2));
  auto r = gzip::Reader::Open(P("f.gz"));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  std::vector<std::string> lines;
  std::string line;
  while (r->NextLine(line, 1 << 20)) lines.push_back(line);
  // NextLine returns false both at the end and on failure; error() is what tells a complete read
  // from a broken one.
  EXPECT_FALSE(r->error().has_value());
  std::vector<std::string> want = {"one", "two", "", big, "three", "last"};
  EXPECT_EQ(lines, want);
}

TEST_F(GzipTest, ReaderStopsAtAnOverlongLineOrDamage) {
  std::string text = "a\nb\n" + std::string(5000, 'x') + "\nafter\n";
  Put("long.gz", *gzip::Compress(text));
  auto r = gzip::Reader::Open(P("long.gz"));
  ASSERT_TRUE(r.has_value());
  std::vector<std::string> lines;
  std::string line;
  while (r->NextLine(line, 4096)) lines.push_back(line);
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(r->error().has_value());
  // The limit is now large enough for the 5000-byte line, yet the reader must not resume or skip
  // ahead to "after".
  EXPECT_FALSE(r->NextLine(line, 1 << 20));  // stays stopped

  // A line of exactly the limit is fine.
  Put("exact.gz", *gzip::Compress(std::string(4096, 'y') + "\n"));
  // The line feed does not count towards the limit: 4096 bytes plus "\n" still pass.
  auto e = gzip::Reader::Open(P("exact.gz"));
  ASSERT_TRUE(e.has_value());
  ASSERT_TRUE(e->NextLine(line, 4096));
  EXPECT_EQ(line.size(), 4096u);

  // A truncated archive yields the lines before the damage, then an error.
  std::string z = *gzip::Compress("l1\nl2\n" + Noise(100'000));
  // Dropping 20 bytes removes the 8-byte trailer and the last 12 bytes before it.
  Put("cut.gz", z.substr(0, z.size() - 20));
  auto c = gzip::Reader::Open(P("cut.gz"));
  ASSERT_TRUE(c.has_value());
  lines.clear();
  while (c->NextLine(line, 1 << 20)) lines.push_back(line);
  // Noise contains line feeds of its own, so the number of lines is not fixed; only the first two
  // are known.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "l1");
  EXPECT_EQ(lines[1], "l2");
  EXPECT_TRUE(c->error().has_value());
}

TEST_F(GzipTest, ReaderReadsRawBytes) {
  std::string data = Noise(150'000);
  Put("r.gz", *gzip::Compress(data));
  auto r = gzip::Reader::Open(P("r.gz"));
  ASSERT_TRUE(r.has_value());
  std::string out;
  // An odd size that does not divide the data: 193 full buffers make 149,961 bytes, which leaves
  // 39 for a short read at the end.
  char buf[777];
  for (;;) {
    auto n = r->Read(buf, sizeof buf);
    ASSERT_TRUE(n.has_value()) << n.error().message;
    // Zero bytes means the end of the data; a failure arrives as an error instead and is caught
    // above.
    if (*n == 0) break;
    out.append(buf, *n);
  }
  EXPECT_EQ(out, data);
}
