// Semantic versions: Semantic Versioning 2.0 precedence, and npm's range grammar (node-semver's
// `^ ~ x * - || < <= > >= =` forms with its pre-release rule) evaluated against a version.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rookhollow::base::semver {

// Precedence of two version texts, leniently read (program versions): one leading lower-case
// "v" is dropped, build metadata is ignored, a missing or non-numeric core part counts 0.
// Returns -1, 0 or 1.
int Compare(std::string_view a, std::string_view b);

// A version with three numeric core parts and optional pre-release identifiers (build
// metadata dropped).
struct Version {
  uint64_t Major = 0;
  uint64_t Minor = 0;
  uint64_t Patch = 0;
  std::vector<std::string> Pre;

  bool operator==(const Version&) const = default;
};

// "1.2.3", "1.2.3-rc.1+build", also with a leading "v" or "=" and surrounding blanks; nothing
// for anything else.
std::optional<Version> ParseVersion(std::string_view text);

// Precedence of two versions: -1, 0 or 1.
int Compare(const Version& a, const Version& b);

// An npm version range: comparator sets joined by "||", each a list of comparators that must
// all hold. A version with a pre-release tag satisfies a set only when one of its comparators
// names the same major.minor.patch with a pre-release tag (npm's rule).
class Range {
 public:
  // Nothing when the text is not a valid range (npm then reads it as a dist-tag).
  static std::optional<Range> Parse(std::string_view text);

  bool Contains(const Version& v) const;

  // The one version the range admits when it is a plain version ("1.2.3", "=1.2.3").
  std::optional<Version> Exact() const;

 private:
  struct Comparator {
    enum class Op { kAny, kEq, kLt, kLe, kGt, kGe };
    Op op = Op::kAny;
    Version v;
    bool Test(const Version& x) const;
  };
  using Set = std::vector<Comparator>;

  static bool parse_set(std::string_view text, Set& out);
  static bool parse_comparator(std::string_view token, Set& out);
  static bool test_set(const Set& set, const Version& v);

  std::vector<Set> sets_;
};

}  // namespace rookhollow::base::semver
