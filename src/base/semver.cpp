// Semantic version precedence and npm ranges.
#include "base/semver.h"

#include <limits>

#include "base/strings.h"

namespace rookhollow::base::semver {

namespace {

// An empty string counts as not numeric, so number() refuses it and compare_identifier ranks it
// with the non-numeric ones.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Digits as a number; nothing when they are not all digits or do not fit.
std::optional<uint64_t> number(std::string_view s) {
  if (!all_digits(s)) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, since v * 10 + d would wrap silently. With v at
    // 1844674407370955161, a next digit of 5 just reaches the 64-bit maximum and is kept, while 6
    // is refused.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Compares instead of subtracting, because the difference of two unsigned values wraps when a is
// the smaller.
int sign(uint64_t a, uint64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

int compare_bytes(std::string_view a, std::string_view b) {
  const int c = a.compare(b);
  // string_view::compare promises only the sign of its result, so it is narrowed to -1, 0 or 1
  // here.
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Numeric identifiers by length, then bytes (so any length compares without overflow); a
// numeric identifier ranks below a non-numeric one; others byte-wise.
int compare_identifier(std::string_view a, std::string_view b) {
  const bool an = all_digits(a);
  const bool bn = all_digits(b);
  if (an && bn) {
    // The shorter number is the smaller one: "9" ranks below "10", which a plain byte comparison
    // would put the other way round.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return compare_bytes(a, b);
  }
  // Just one side can be numeric from here on, so "1" ranks below "alpha" whatever their lengths.
  if (an) return -1;
  if (bn) return 1;
  return compare_bytes(a, b);
}

// Pre-release lists: none ranks above any; then identifier by identifier; more ranks higher.
template <typename List>
int compare_pre(const List& a, const List& b) {
  // A release ranks above its own pre-releases: 1.0.0 against 1.0.0-rc gives 1.
  if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? 1 : -1);
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (int c = compare_identifier(a[i], b[i]); c != 0) return c;
  }
  // The shared identifiers are equal here, so length decides: "alpha" ranks below "alpha.1".
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// A core part of a leniently read version: 0 when it is not all digits or does not fit.
uint64_t lenient_part(std::string_view s) { return number(s).value_or(0); }

bool is_ident_byte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Dot-separated identifiers of [0-9A-Za-z-], none empty.
bool parse_identifiers(std::string_view s, std::vector<std::string>* out) {
  if (s.empty()) return false;
  for (std::string_view id : strings::Split(s, ".")) {
    if (id.empty()) return false;
    for (char c : id) {
      if (!is_ident_byte(c)) return false;
    }
    // A null `out` asks for validation alone, as for build metadata. On failure `out` may already
    // hold the identifiers before the bad one, so callers must drop it.
    if (out != nullptr) out->emplace_back(id);
  }
  return true;
}

// A version of a range: up to three parts, each a number or a wildcard (x, X, *); a missing
// part, or any part after a wildcard, is a wildcard. Pre-release only after three numbers.
struct Partial {
  // Parts not given, or following a wildcard, stay 0, which lets the lower bounds of a range use
  // them directly.
  uint64_t n[3] = {0, 0, 0};
  int numbers = 0;  // leading numeric parts (0 to 3)
  std::vector<std::string> pre;

  // Leaves out this partial's own `pre`; a bound gets a tag only when the caller passes one.
  Version at(uint64_t major, uint64_t minor, uint64_t patch,
             std::vector<std::string> pre_ids = {}) const {
    return Version{major, minor, patch, std::move(pre_ids)};
  }
  Version full() const { return Version{n[0], n[1], n[2], pre}; }
};

bool is_wild(std::string_view s) { return s == "x" || s == "X" || s == "*"; }

// Strips a whole run of these characters, so "=v1.2.3" reads as 1.2.3. The caller must take off
// comparison operators first, as "<" or "^" would stop it.
std::string_view drop_prefix(std::string_view s) {
  while (!s.empty() &&
         (s.front() == 'v' || s.front() == '=' || s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  return s;
}

// On false, `out` may be partly filled and must not be used.
bool parse_partial(std::string_view s, Partial& out) {
  s = drop_prefix(s);
  if (s.empty()) return false;
  // Build metadata goes first, so that a "-" or "." inside it is not taken for part of the
  // version. It must be well formed but is not kept, as it has no say in precedence.
  if (size_t plus = s.find('+'); plus != std::string_view::npos) {
    if (!parse_identifiers(s.substr(plus + 1), nullptr)) return false;
    s = s.substr(0, plus);
  }
  // The pre-release starts at the first "-" after the third part.
  std::string_view core = s;
  std::string_view pre;
  bool has_pre = false;
  {
    size_t dots = 0;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '.') ++dots;
      // Stopping at the first such "-" leaves later ones in the tag: "1.2.3-a-b" has the
      // pre-release "a-b". With fewer than two dots the "-" stays in the core, so "1.2-beta" fails
      // as a number.
      if (s[i] == '-' && dots == 2) {
        core = s.substr(0, i);
        pre = s.substr(i + 1);
        has_pre = true;
        break;
      }
    }
  }
  const auto parts = strings::Split(core, ".");
  if (parts.size() > 3) return false;
  bool wild = false;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (is_wild(parts[i])) {
      wild = true;
      continue;
    }
    auto v = number(parts[i]);
    if (!v) return false;
    // Numbers after a wildcard are checked but not stored: "1.x.3" ends with numbers = 1 and n =
    // {1, 0, 0}.
    if (!wild) {
      out.n[i] = *v;
      out.numbers = static_cast<int>(i) + 1;
    }
  }
  if (has_pre) {
    if (out.numbers < 3 || !parse_identifiers(pre, &out.pre)) return false;
  }
  return true;
}

}  // namespace

// Lenient comparison that takes any text: "v1.2" equals "1.2.0", since missing parts count as 0,
// and parts past the third are ignored. ParseVersion is the strict reader.
int Compare(std::string_view a, std::string_view b) {
  auto strip = [](std::string_view v) {
    if (v.starts_with('v')) v.remove_prefix(1);
    // Cutting at "+" before looking for "-" keeps "1.0.0+a-b" from being read as a pre-release.
    if (size_t plus = v.find('+'); plus != std::string_view::npos) v = v.substr(0, plus);
    return v;
  };
  auto split = [](std::string_view v, std::string_view& core, std::string_view& pre) {
    const size_t dash = v.find('-');
    // Without a dash, `dash` is npos and substr takes the whole text as the core.
    core = v.substr(0, dash);
    pre = dash == std::string_view::npos ? std::string_view() : v.substr(dash + 1);
  };
  std::string_view a_core, a_pre, b_core, b_pre;
  split(strip(a), a_core, a_pre);
  split(strip(b), b_core, b_pre);

  const auto a_parts = strings::Split(a_core, ".");
  const auto b_parts = strings::Split(b_core, ".");
  for (size_t i = 0; i < 3; ++i) {
    const uint64_t x = i < a_parts.size() ? lenient_part(a_parts[i]) : 0;
    const uint64_t y = i < b_parts.size() ? lenient_part(b_parts[i]) : 0;
    if (int c = sign(x, y); c != 0) return c;
  }
  // An empty pre-release part is none.
  std::vector<std::string_view> a_ids, b_ids;
  if (!a_pre.empty()) a_ids = strings::Split(a_pre, ".");
  if (!b_pre.empty()) b_ids = strings::Split(b_pre, ".");
  return compare_pre(a_ids, b_ids);
}

std::optional<Version> ParseVersion(std::string_view text) {
  text = strings::TrimSpace(text);
  if (text.starts_with('v') || text.starts_with('=')) text.remove_prefix(1);
  Partial p;
  // A wildcard part leaves fewer than three numbers.
  if (text.empty() || !parse_partial(text, p) || p.numbers < 3) return std::nullopt;
  return p.full();
}

// Build metadata is dropped in parsing, so versions that differ only there compare equal.
int Compare(const Version& a, const Version& b) {
  if (int c = sign(a.Major, b.Major); c != 0) return c;
  if (int c = sign(a.Minor, b.Minor); c != 0) return c;
  if (int c = sign(a.Patch, b.Patch); c != 0) return c;
  return compare_pre(a.Pre, b.Pre);
}

bool Range::Comparator::Test(const Version& x) const {
  if (op == Op::kAny) return true;
  const int c = Compare(x, v);
  switch (op) {
    case Op::kEq:
      return c == 0;
    case Op::kLt:
      return c < 0;
    case Op::kLe:
      return c <= 0;
    case Op::kGt:
      return c > 0;
    case Op::kGe:
      return c >= 0;
    case Op::kAny:
      break;
  }
  return true;
}

bool Range::parse_comparator(std::string_view token, Set& out) {
  using Op = Comparator::Op;
  // Comparators are appended to the set and must all hold, so two calls make an interval.
  auto add = [&](Op op, Version v) { out.push_back({op, std::move(v)}); };
  // Upper bounds below the next release exclude its pre-releases ("-0" is the lowest tag).
  const std::vector<std::string> zero = {"0"};

  if (token.empty() || token == "*" || token == "x" || token == "X") {
    add(Op::kAny, {});
    return true;
  }
  enum class Kind { kPlain, kCaret, kTilde, kLt, kLe, kGt, kGe, kEq } kind = Kind::kPlain;
  // Longer operators are tested before their own prefixes: if "~" came before "~>", or ">" before
  // ">=", the rest of the operator would be left in the version and fail to parse.
  if (token.starts_with('^')) {
    kind = Kind::kCaret;
    token.remove_prefix(1);
  } else if (token.starts_with("~>")) {
    kind = Kind::kTilde;
    token.remove_prefix(2);
  } else if (token.starts_with('~')) {
    kind = Kind::kTilde;
    token.remove_prefix(1);
  } else if (token.starts_with(">=")) {
    kind = Kind::kGe;
    token.remove_prefix(2);
  } else if (token.starts_with("<=")) {
    kind = Kind::kLe;
    token.remove_prefix(2);
  } else if (token.starts_with('>')) {
    kind = Kind::kGt;
    token.remove_prefix(1);
  } else if (token.starts_with('<')) {
    kind = Kind::kLt;
    token.remove_prefix(1);
  } else if (token.starts_with('=')) {
    kind = Kind::kEq;
    token.remove_prefix(1);
  }
  Partial p;
  if (!parse_partial(token, p)) return false;
  const uint64_t M = p.n[0], m = p.n[1], pt = p.n[2];

  switch (kind) {
    case Kind::kCaret:
      // Caret lets everything change to the right of the first nonzero part: "^1.2.3" is >=1.2.3
      // <2.0.0-0, "^0.2.3" is <0.3.0-0 above, and "^0.0.3" is <0.0.4-0 above.
      if (p.numbers == 0) {
        add(Op::kAny, {});
      } else if (p.numbers == 1) {
        add(Op::kGe, p.at(M, 0, 0));
        add(Op::kLt, p.at(M + 1, 0, 0, zero));
      } else if (p.numbers == 2) {
        add(Op::kGe, p.at(M, m, 0));
        // "^0.0" has no patch to pin, so it runs to <0.1.0-0.
        add(Op::kLt, M == 0 ? p.at(0, m + 1, 0, zero) : p.at(M + 1, 0, 0, zero));
      } else {
        add(Op::kGe, p.full());
        if (M != 0) {
          add(Op::kLt, p.at(M + 1, 0, 0, zero));
        } else if (m != 0) {
          add(Op::kLt, p.at(0, m + 1, 0, zero));
        } else {
          add(Op::kLt, p.at(0, 0, pt + 1, zero));
        }
      }
      return true;
    case Kind::kTilde:
      // Tilde fixes the minor when one is given: "~1.2.3" is >=1.2.3 <1.3.0-0, while "~1" runs to
      // <2.0.0-0.
      if (p.numbers == 0) {
        add(Op::kAny, {});
      } else if (p.numbers == 1) {
        add(Op::kGe, p.at(M, 0, 0));
        add(Op::kLt, p.at(M + 1, 0, 0, zero));
      } else {
        add(Op::kGe, p.numbers == 2 ? p.at(M, m, 0) : p.full());
        add(Op::kLt, p.at(M, m + 1, 0, zero));
      }
      return true;
    case Kind::kPlain:
    case Kind::kEq:
      // A full version is one equality, the form Range::Exact looks for; a partial is an interval,
      // so "1.2" means >=1.2.0 <1.3.0-0.
      if (p.numbers == 3) {
        add(Op::kEq, p.full());
      } else if (p.numbers == 0) {
        add(Op::kAny, {});
      } else if (p.numbers == 1) {
        add(Op::kGe, p.at(M, 0, 0));
        add(Op::kLt, p.at(M + 1, 0, 0, zero));
      } else {
        add(Op::kGe, p.at(M, m, 0));
        add(Op::kLt, p.at(M, m + 1, 0, zero));
      }
      return true;
    case Kind::kLt:
    case Kind::kLe:
    case Kind::kGt:
    case Kind::kGe:
      break;
  }
  // Primitive comparators.
  if (p.numbers == 3) {
    const Op op = kind == Kind::kLt   ? Op::kLt
                  : kind == Kind::kLe ? Op::kLe
                  : kind == Kind::kGt ? Op::kGt
                                      : Op::kGe;
    add(op, p.full());
    return true;
  }
  if (p.numbers == 0) {
    // "<*" and ">*" admit nothing; "<=*" and ">=*" everything.
    if (kind == Kind::kLt || kind == Kind::kGt) {
      // 0.0.0-0 is the lowest version there is, so nothing lies below it.
      add(Op::kLt, p.at(0, 0, 0, zero));
    } else {
      add(Op::kAny, {});
    }
    return true;
  }
  // A partial: the missing parts are zero, and ">" and "<=" move to the next release.
  const bool minor_wild = p.numbers == 1;
  // ">1.2" becomes >=1.3.0, "<=1.2" becomes <1.3.0-0, ">=1" becomes >=1.0.0 and "<1.2" becomes
  // <1.2.0-0.
  switch (kind) {
    case Kind::kGt:
      add(Op::kGe, minor_wild ? p.at(M + 1, 0, 0) : p.at(M, m + 1, 0));
      break;
    case Kind::kGe:
      add(Op::kGe, p.at(M, minor_wild ? 0 : m, 0));
      break;
    case Kind::kLe:
      add(Op::kLt, minor_wild ? p.at(M + 1, 0, 0, zero) : p.at(M, m + 1, 0, zero));
      break;
    default:
      add(Op::kLt, p.at(M, minor_wild ? 0 : m, 0, zero));
      break;
  }
  return true;
}

bool Range::parse_set(std::string_view text, Set& out) {
  const auto fields = strings::Fields(text);
  // A blank alternative is accepted, not refused as a syntax error.
  if (fields.empty()) {
    out.push_back({});
    return true;
  }
  // A hyphen range: "A - B".
  if (fields.size() == 3 && fields[1] == "-") {
    using Op = Comparator::Op;
    Partial from, to;
    // Both ends are bare versions here; an operator on either side makes the range invalid.
    if (!parse_partial(fields[0], from) || !parse_partial(fields[2], to)) return false;
    if (from.numbers == 0) {
      out.push_back({});
    } else {
      out.push_back({Op::kGe, from.numbers == 3 ? from.full() : from.at(from.n[0], from.n[1], 0)});
    }
    const std::vector<std::string> zero = {"0"};
    // A partial upper end takes in its whole release line: "1.2 - 2.3" is >=1.2.0 <2.4.0-0,
    // whereas "1.2 - 2.3.4" is <=2.3.4. A wildcard end adds no upper bound.
    if (to.numbers == 1) {
      out.push_back({Op::kLt, to.at(to.n[0] + 1, 0, 0, zero)});
    } else if (to.numbers == 2) {
      out.push_back({Op::kLt, to.at(to.n[0], to.n[1] + 1, 0, zero)});
    } else if (to.numbers == 3) {
      out.push_back({Op::kLe, to.full()});
    }
    return true;
  }
  // An operator standing alone belongs to the version after it (">= 1.2.3").
  static constexpr std::string_view kOps[] = {"<", "<=", ">", ">=", "=", "~", "~>", "^"};
  std::string pending;
  for (std::string_view f : fields) {
    bool lone = false;
    for (std::string_view op : kOps) lone = lone || f == op;
    if (lone) {
      // Two operators in a row, as in "> < 1.2.3", make the range invalid.
      if (!pending.empty()) return false;
      pending = std::string(f);
      continue;
    }
    const std::string token = pending + std::string(f);
    pending.clear();
    if (!parse_comparator(token, out)) return false;
  }
  // An operator left over at the end has no version to apply to.
  return pending.empty();
}

std::optional<Range> Range::Parse(std::string_view text) {
  Range r;
  for (std::string_view part : strings::Split(text, "||")) {
    Set set;
    // One bad alternative refuses the whole range; the good ones are not kept.
    if (!parse_set(part, set)) return std::nullopt;
    r.sets_.push_back(std::move(set));
  }
  return r;
}

bool Range::test_set(const Set& set, const Version& v) {
  for (const auto& c : set) {
    if (!c.Test(v)) return false;
  }
  // A pre-release inside the bounds must also be asked for by a comparator with a tag on the same
  // three numbers. ">=1.2.3-rc.1 <2.0.0" admits 1.2.3-rc.2 but not 1.3.0-rc.1.
  if (v.Pre.empty()) return true;
  for (const auto& c : set) {
    if (c.op == Comparator::Op::kAny || c.v.Pre.empty()) continue;
    // The "-0" added to upper bounds cannot let a pre-release in here: for "^1.2.3", 2.0.0-alpha
    // has the same numbers as the bound 2.0.0-0 but has already failed the "<" test.
    if (c.v.Major == v.Major && c.v.Minor == v.Minor && c.v.Patch == v.Patch) return true;
  }
  return false;
}

// Alternatives are tried independently; a version cannot meet the bounds of one and borrow the
// pre-release tag of another.
bool Range::Contains(const Version& v) const {
  for (const auto& set : sets_) {
    if (test_set(set, v)) return true;
  }
  return false;
}

std::optional<Version> Range::Exact() const {
  // Judged by form, not meaning: "1.2.3" and "=1.2.3" give a version, while "1.2.3 || 1.2.3" has
  // two sets and gives none.
  if (sets_.size() != 1 || sets_[0].size() != 1) return std::nullopt;
  const Comparator& c = sets_[0][0];
  if (c.op != Comparator::Op::kEq) return std::nullopt;
  return c.v;
}

}  // namespace rookhollow::base::semver
