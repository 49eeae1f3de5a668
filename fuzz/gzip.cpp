// gzip: what is compressed decompresses to the same bytes (in memory and through files); any
// input decompresses in memory exactly as the streaming reader reads it, lines included.

#include "base/gzip.h"

#include <string>
#include <string_view>
#include <vector>

#include "base/fs.h"
#include "fuzz/fuzz.h"

namespace {

namespace gz = rookhollow::base::gzip;
namespace fz = rookhollow::fuzz;

// Uses each input twice: as plain data that is compressed and must come back, then as a gzip file
// exactly as it stands. For the second use, check_reader takes the result of Decompress as the
// reference and reads the same bytes through Reader, first in chunks and then by line. The input
// has to be in input.gz before that, because Reader opens a path while Decompress takes the bytes.
constexpr int64_t kLimit = 1 << 20;
constexpr size_t kShortLine = 64;

void check_round_trip(std::string_view data) {
  auto c = gz::Compress(data);
  RH_CHECK(c.has_value(), "Compress failed");
  // The limit is exactly the size of the data: 5 bytes must pass with limit 5 and be refused with
  // limit 4. Empty data skips the second test, whose limit would be -1.
  auto d = gz::Decompress(*c, static_cast<int64_t>(data.size()));
  RH_CHECK(d && *d == data, "Decompress(Compress(x)) is not x");
  if (!data.empty()) {
    RH_CHECK(!gz::Decompress(*c, static_cast<int64_t>(data.size()) - 1).has_value(),
             "output above the limit accepted");
  }
  const std::string src = fz::Scratch() + "/plain", dst = fz::Scratch() + "/plain.gz";
  fz::WriteFile(src, data);
  auto st = gz::CompressFile(src, dst);
  RH_CHECK(st.has_value(), "CompressFile failed");
  auto file = rookhollow::base::fs::ReadFile(dst);
  RH_CHECK(file.has_value(), "cannot read the compressed file");
  auto back = gz::Decompress(*file);
  RH_CHECK(back && *back == data, "Decompress(CompressFile(x)) is not x");
}

// The lines NextLine gives for `text`, up to the first longer than max_line (then `too_long`).
std::vector<std::string> lines_of(std::string_view text, size_t max_line, bool& too_long) {
  std::vector<std::string> out;
  too_long = false;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view raw = text.substr(0, nl);
    // The length is taken before the '\r' is dropped, so 64 characters and a '\r' count as 65 and
    // exceed a limit of 64.
    if (raw.size() > max_line) {
      too_long = true;
      break;
    }
    std::string line(raw);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

void check_reader(const std::string& path, std::string_view data) {
  auto mem = gz::Decompress(data, kLimit);
  // This relies on the exact message. After any other error the code goes on, and the reader must
  // fail as well.
  if (!mem && mem.error().message == "gzip: output larger than the limit") return;

  auto r = gz::Reader::Open(path);
  if (!r) {
    RH_CHECK(!mem, "Reader::Open failed on input that decompresses: " + r.error().message);
    return;
  }
  std::string streamed;
  bool failed = false;
  char buf[4096];
  for (;;) {
    auto n = r->Read(buf, sizeof buf);
    if (!n) {
      failed = true;
      break;
    }
    if (*n == 0) break;
    streamed.append(buf, *n);
    if (static_cast<int64_t>(streamed.size()) > kLimit) return;
  }
  RH_CHECK(failed == !mem.has_value(), std::string("Decompress ") +
                                           (mem ? "succeeds" : "fails: " + mem.error().message) +
                                           " but the reader " + (failed ? "fails" : "succeeds"));
  if (!mem) return;
  RH_CHECK(streamed == *mem, "the reader reads other bytes than Decompress");

  // With 64 a small input can reach the too-long case. With kLimit no line can, as the whole text
  // was held to that limit.
  for (size_t max_line : {kShortLine, static_cast<size_t>(kLimit)}) {
    auto lr = gz::Reader::Open(path);
    RH_CHECK(lr.has_value(), "second Reader::Open failed");
    bool too_long = false;
    const std::vector<std::string> want = lines_of(*mem, max_line, too_long);
    std::vector<std::string> got;
    std::string line;
    while (lr->NextLine(line, max_line)) got.push_back(line);
    RH_CHECK(got == want, "NextLine gives other lines than the text holds");
    // NextLine stops both at the end of the text and at a line that is too long; error() tells the
    // two apart.
    RH_CHECK(lr->error().has_value() == too_long, "NextLine end state");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16384) return 0;
  const std::string_view in = fz::Text(data, size);
  check_round_trip(in);
  const std::string path = fz::Scratch() + "/input.gz";
  fz::WriteFile(path, in);
  check_reader(path, in);
  return 0;
}
