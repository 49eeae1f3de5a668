// Payload content analysis with the built-in indicators: evidence is short, unique and stable
// under a larger limit, a payload cut lies in the content at a line start or a blank run and
// keeps the indicator that caused it, stripped lines only lose text, and asset verdicts are
// one of the four.
//
// Input: one selector byte (the extension of the asset file), then the content.

#include "helpers/payload.h"

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/bundled.h"
#include "fuzz/fuzz.h"
#include "iocs/iocs.h"

namespace {

namespace fz = rookhollow::fuzz;
namespace helpers = rookhollow::helpers;
using fz::Q;

// Runs the payload helpers on one content with the built-in indicators and checks their results
// against the content and each other. The four text checks do not depend on one another.
// Afterwards the content is written to a scratch file, because AssetVerdict takes a path. The
// first byte is not part of the content; modulo the 14 entries below it picks the file's
// extension, so 16 gives index 2, ".ttf".
constexpr std::string_view kExts[] = {".woff2", ".woff", ".ttf",  ".otf",  ".eot", ".png", ".jpg",
                                      ".gif",   ".ico",  ".webp", ".dict", ".md",  ".js",  ""};

bool blank(char c) { return c == ' ' || c == '\t'; }

void check_evidence(std::string_view text, const rookhollow::iocs::IOCs& x) {
  const auto six = helpers::Evidence(text, x, 6);
  const auto twelve = helpers::Evidence(text, x, 12);
  RH_CHECK(six.size() <= 6 && twelve.size() <= 12, "more evidence lines than asked for");
  RH_CHECK(std::set<std::string>(twelve.begin(), twelve.end()).size() == twelve.size(),
           "repeated evidence line");
  // The limit may only shorten the list, not reorder it. With 9 lines to find, the first call must
  // give the first 6 of them; with 4, both calls must give the same 4.
  RH_CHECK(std::equal(six.begin(), six.end(), twelve.begin(), twelve.begin() + six.size()) &&
               (six.size() == 6 || six.size() == twelve.size()),
           "evidence with limit 6 is not the start of evidence with limit 12");
  for (const auto& line : twelve) RH_CHECK(!line.empty(), "an empty evidence line");
}

void check_cut(std::string_view text, const rookhollow::iocs::IOCs& x) {
  const int64_t cut = helpers::PayloadCut(text, x);
  // -1 stands for no cut. For 10 bytes the range is -1 to 9; for empty content 0 is allowed too.
  RH_CHECK(cut >= -1 && cut < static_cast<int64_t>(text.size()) + (text.empty() ? 1 : 0),
           "cut " + std::to_string(cut) + " outside the content");
  const bool marked = x.HasMarker(text);
  // This holds in one direction only: a cut without an indicator is accepted.
  if (marked) RH_CHECK(cut >= 0, "content with an indicator has no cut");
  if (cut < 0) return;
  const auto at = static_cast<size_t>(cut);
  // The test for 0 comes first, so neither index is used on empty content. In "a\nb" a cut at 2
  // passes, as a newline stands before it.
  RH_CHECK(at == 0 || text[at - 1] == '\n' || blank(text[at]),
           "cut " + std::to_string(cut) + " is neither a line start nor a blank run");
  if (marked) {
    RH_CHECK(x.HasMarker(text.substr(at)), "the cut leaves the indicator before it");
  }
  // The bound is tighter than for the cut above: the position must be on a space or tab, and a
  // line start alone is not enough. This is reached only when PayloadCut found a cut.
  const int64_t tail = helpers::detail::hidden_tail_cut(text, x);
  RH_CHECK(tail == -1 || (tail >= 0 && tail < static_cast<int64_t>(text.size()) &&
                          blank(text[static_cast<size_t>(tail)])),
           "hidden tail cut " + std::to_string(tail));
}

void check_lines(std::string_view text, const rookhollow::iocs::IOCs& x) {
  int n = 0;
  for (std::string_view line : fz::Split(text, '\n', 256)) {
    // Parts 1 to 255 are single lines. Part 256 may still contain newlines, so it is not checked
    // as a line.
    if (++n > 255) break;  // the last part holds the rest
    const std::string stripped = helpers::StripLiterals(line);
    // One extra byte is allowed: a line of 10 bytes may give 11.
    RH_CHECK(stripped.size() <= line.size() + 1, "StripLiterals grew " + Q(line));
    // The sink is looked up in the stripped line, not the original, so it has to come from what
    // StripLiterals leaves.
    const std::string sink = helpers::HiddenSink(line, x);
    RH_CHECK(sink.empty() || stripped.find(sink) != std::string::npos,
             "HiddenSink " + Q(sink) + " is not in the stripped line " + Q(stripped));
  }
}

void check_paths(std::string_view text, const rookhollow::iocs::IOCs& x) {
  for (const auto& p : x.C2URLPaths) {
    // Only a yes is checked. ContainsURLPath may say no although the plain search finds the path.
    if (helpers::ContainsURLPath(text, p)) {
      RH_CHECK(text.find(p) != std::string_view::npos, "ContainsURLPath without the path");
    }
  }
  // Lets the input supply the path as well: the bytes before the first \x01 are the path and the
  // rest is the text. "/a\x01x/a" looks for "/a" in "x/a". An empty path must not be reported as
  // found.
  const size_t cut = text.find('\x01');
  if (cut != std::string_view::npos) {
    const std::string_view path = text.substr(0, cut), rest = text.substr(cut + 1);
    if (helpers::ContainsURLPath(rest, path)) {
      RH_CHECK(!path.empty() && rest.find(path) != std::string_view::npos,
               "ContainsURLPath " + Q(path) + " in " + Q(rest));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fz::Bundled();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 65536) return 0;
  const auto& x = *fz::Bundled();
  const std::string_view text = fz::Text(data + 1, size - 1);
  check_evidence(text, x);
  check_cut(text, x);
  check_lines(text, x);
  check_paths(text, x);

  const std::string path =
      fz::Scratch() + "/asset" + std::string(kExts[data[0] % std::size(kExts)]);
  fz::WriteFile(path, text);
  const auto v = helpers::AssetVerdict(path, x.Marker);
  RH_CHECK(
      v.verdict == "real" || v.verdict == "code" || v.verdict == "text" || v.verdict == "unknown",
      "asset verdict " + Q(v.verdict));
  (void)helpers::IsAllowlisted(path, x);
  return 0;
}
