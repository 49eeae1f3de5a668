// The option parser: any argument list parses or fails without throwing, positional arguments
// come back in their order as arguments that were given, and the same list parses the same
// way twice.
//
// Input: the arguments, separated by NUL bytes.

#include "cli/flags.h"

#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "base/timefmt.h"
#include "fuzz/fuzz.h"

namespace {

namespace fz = rookhollow::fuzz;
namespace cli = rookhollow::cli;

// Options of every kind, named like the scan command's and a few others.
struct Set {
  // Comes first because members are initialised in order: each pointer below is the result of a
  // call on fs.
  cli::FlagSet fs{"scan", "[options] [directories]"};
  bool* fix = fs.Bool("fix", false, "act on CRITICAL findings");
  bool* ci = fs.Bool("ci", false, "CI mode");
  bool* dry = fs.Bool("dry-run", true, "show what --fix would do");
  std::string* out = fs.String("json", "", "write a JSON report to `FILE`");
  std::string* set = fs.String("set", "x", "a setting");
  int64_t* n = fs.Int("n", 3, "a count");
  double* ratio = fs.Float("ratio", 0.5, "a ratio");
  rookhollow::base::timefmt::Duration* every =
      fs.Duration("every", std::chrono::seconds(90), "an interval");
  std::vector<std::string>* repo = fs.List("repo", "a repository (repeatable)");

  // Joins the values into one text, so two sets compare with a single ==. As text, a ratio of NaN
  // would also equal itself.
  std::string state() const {
    std::string s = std::to_string(*fix) + std::to_string(*ci) + std::to_string(*dry) + "|" + *out +
                    "|" + *set + "|" + std::to_string(*n) + "|" + std::to_string(*ratio) + "|" +
                    std::to_string(every->count());
    for (const auto& r : *repo) s += "|" + r;
    return s;
  }
};

// Greedy match in one pass: each element of whole serves at most one of part. {a, b} in {a, x, b}
// takes j to 2 and passes; {b, a} in {a, b} stops at j = 1 and fails. An empty part passes.
bool subsequence(const std::vector<std::string>& part, const std::vector<std::string>& whole) {
  size_t j = 0;
  for (const auto& w : whole) {
    if (j < part.size() && part[j] == w) ++j;
  }
  return j == part.size();
}

void check(const std::vector<std::string>& args) {
  Set a;
  auto st = a.fs.Parse(args);
  if (st) {
    const auto& rest = a.fs.Args();
    // The size test must come first, or args.end() minus the count could point before the
    // beginning. With 5 arguments and 2 left over, the last two are compared.
    RH_CHECK(rest.size() <= args.size() &&
                 std::equal(rest.begin(), rest.end(), args.end() - static_cast<long>(rest.size())),
             "Args() is not the end of the argument list");
  }
  (void)a.fs.UsageText();

  // Parsing writes through the flags, so each run starts from a fresh Set with the defaults.
  Set b, c;
  auto pos = cli::ParseInterspersed(b.fs, args);
  auto again = cli::ParseInterspersed(c.fs, args);
  RH_CHECK(pos.has_value() == again.has_value(), "a second parse ends otherwise");
  // When both runs fail there are no positional arguments to compare, and the values are left
  // unchecked.
  if (!pos) return;
  RH_CHECK(*pos == *again && b.state() == c.state(), "a second parse gives other values");
  RH_CHECK(subsequence(*pos, args), "positional arguments that were not given, or reordered");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  std::vector<std::string> args;
  if (size > 0) {
    // Split returns one empty part for empty text, so the size test keeps empty input an empty
    // list. After 255 splits the last argument keeps its further NUL bytes.
    for (std::string_view a : fz::Split(fz::Text(data, size), '\0', 256)) args.emplace_back(a);
  }
  try {
    check(args);
    // With "--" in front, even a first argument such as "-n" has to come back as positional.
    std::vector<std::string> after = {"--"};
    after.insert(after.end(), args.begin(), args.end());
    Set s;
    auto pos = cli::ParseInterspersed(s.fs, after);
    if (pos && !args.empty()) {
      RH_CHECK(!pos->empty() && pos->front() == args.front(),
               "the argument after \"--\" is not positional");
    }
  } catch (const std::exception& e) {
    // Fail aborts, so an exception counts as a broken invariant; a parse error returned as a value
    // does not.
    fz::Fail("the option parser threw", e.what());
  } catch (...) {
    fz::Fail("the option parser threw");
  }
  return 0;
}
