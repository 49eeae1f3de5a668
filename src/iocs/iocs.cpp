#include "iocs/iocs.h"

#include <fmt/format.h>
#include <re2/filtered_re2.h>
#include <re2/re2.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <set>
#include <system_error>
#if !defined(_WIN32)
#include <regex.h>
#endif
#include <thread>
#include <utility>

#include "base/cpus.h"
#include "base/filepath.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/quote.h"
#include "base/strings.h"
#include "iocs/automaton.h"
#include "iocs/squeeze.h"

extern "C" const unsigned char rh_embed_iocs_json[];
extern "C" const unsigned long rh_embed_iocs_json_size;

namespace rookhollow::iocs {

namespace {

using base::Fail;
using base::Result;
using base::re::Regex;
using Json = base::json::Json;

// Budget of the combined alternations.
constexpr int64_t kCombinedMaxMem = int64_t{256} << 20;

// A list of lists of strings ("suspicious_dep_sets").
std::string decode_string_lists(const Json& v, std::vector<std::vector<std::string>>& out) {
  if (!v.is_array()) return base::json::TypeError(v, "[][]string");
  std::vector<std::vector<std::string>> lists;
  for (const auto& inner : v) {
    std::vector<std::string> list;
    if (inner.is_array()) {
      for (const auto& s : inner) {
        if (s.is_string()) {
          list.push_back(s.get<std::string>());
        } else if (s.is_null()) {
          list.emplace_back();
        } else {
          return base::json::TypeError(s, "string");
        }
      }
    } else if (!inner.is_null()) {
      return base::json::TypeError(inner, "[]string");
    }
    lists.push_back(std::move(list));
  }
  out = std::move(lists);
  return "";
}

// An object of package name to a list of versions.
std::string decode_version_map(const Json& v,
                               std::map<std::string, std::vector<std::string>>& out) {
  if (!v.is_object()) return base::json::TypeError(v, "map[string][]string");
  std::map<std::string, std::vector<std::string>> m;
  for (const auto& [key, inner] : v.items()) {
    std::vector<std::string> list;
    if (inner.is_array()) {
      for (const auto& s : inner) {
        if (s.is_string()) {
          list.push_back(s.get<std::string>());
        } else if (s.is_null()) {
          list.emplace_back();
        } else {
          return base::json::TypeError(s, "string");
        }
      }
    } else if (!inner.is_null()) {
      return base::json::TypeError(inner, "[]string");
    }
    m[key] = std::move(list);  // the last of duplicate keys wins
  }
  out = std::move(m);
  return "";
}

// An object of group name to its releases.
std::string decode_groups(const Json& v, std::map<std::string, Group>& out) {
  if (!v.is_object()) return base::json::TypeError(v, "map[string]iocs.Group");
  std::map<std::string, Group> m;
  for (const auto& [name, inner] : v.items()) {
    Group g;
    base::json::ObjectReader rd(inner, "group " + base::Quote(name));
    rd.Get("source", g.Source);
    rd.With("compromised_npm",
            [&](const Json& j) { return decode_version_map(j, g.CompromisedNPM); });
    rd.Get("compromised_go", g.CompromisedGo);
    rd.With("compromised_packagist_versions",
            [&](const Json& j) { return decode_version_map(j, g.CompromisedPackagistVersions); });
    if (!rd.ok()) return rd.error()->message;
    m[name] = std::move(g);  // the last of duplicate keys wins
  }
  out = std::move(m);
  return "";
}

// Moves each group's releases into the lists of the keys, leaving in the group those the keys
// (or an earlier group) did not list already.
void merge_groups(Raw& r) {
  auto add = [](std::vector<std::string>& listed, std::vector<std::string>& group) {
    std::erase_if(group, [&](const std::string& v) {
      if (std::find(listed.begin(), listed.end(), v) != listed.end()) return true;
      listed.push_back(v);
      return false;
    });
  };
  auto add_versions = [&](std::map<std::string, std::vector<std::string>>& listed,
                          std::map<std::string, std::vector<std::string>>& group) {
    for (auto it = group.begin(); it != group.end();) {
      if (!it->second.empty()) add(listed[it->first], it->second);
      it = it->second.empty() ? group.erase(it) : std::next(it);
    }
  };
  for (auto& [name, g] : r.Groups) {
    add_versions(r.CompromisedNPM, g.CompromisedNPM);
    add(r.CompromisedGo, g.CompromisedGo);
    add_versions(r.CompromisedPackagistVersions, g.CompromisedPackagistVersions);
  }
}

base::Status decode_raw(const Json& doc, Raw& r) {
  base::json::ObjectReader rd(doc);
  rd.Get("version", r.Version);
  rd.Get("literal_signatures", r.LiteralSignatures);
  rd.Get("xor_keys", r.XorKeys);
  rd.Get("marker_regexes", r.MarkerRegexes);
  rd.Get("history_payload_regex", r.HistoryPayloadRegex);
  rd.Get("blockchain_rpc_hosts", r.BlockchainRPCHosts);
  rd.Get("wallets", r.Wallets);
  rd.Get("malicious_ips", r.MaliciousIPs);
  rd.Get("malicious_hosts", r.MaliciousHosts);
  rd.Get("c2_url_paths", r.C2URLPaths);
  rd.Get("telegram_indicators", r.TelegramIndicators);
  rd.Get("fake_font_sha256", r.FakeFontSHA256);
  rd.Get("fake_font_names", r.FakeFontNames);
  rd.Get("config_files", r.ConfigFiles);
  rd.Get("entry_files", r.EntryFiles);
  rd.Get("propagation_scripts", r.PropagationScripts);
  rd.Get("gitignore_iocs", r.GitignoreIOCs);
  rd.With("compromised_npm",
          [&](const Json& v) { return decode_version_map(v, r.CompromisedNPM); });
  rd.Get("compromised_go", r.CompromisedGo);
  rd.Get("compromised_packagist", r.CompromisedPackagist);
  rd.With("compromised_packagist_versions",
          [&](const Json& v) { return decode_version_map(v, r.CompromisedPackagistVersions); });
  rd.Get("malicious_file_sha256", r.MaliciousFileSHA256);
  rd.Get("rat_dir_names", r.RatDirNames);
  rd.Get("rat_service_names", r.RatServiceNames);
  rd.Get("rat_env_keys", r.RatEnvKeys);
  rd.Get("rat_files", r.RatFiles);
  rd.Get("process_regexes", r.ProcessRegexes);
  rd.Get("process_kill_regexes", r.ProcessKillRegexes);
  rd.Get("shell_regexes", r.ShellRegexes);
  rd.Get("scheduled_task_keywords", r.ScheduledTaskKeywords);
  rd.Get("scheduled_task_critical", r.ScheduledTaskCritical);
  rd.Get("ci_evasion_hostnames", r.CIEvasionHostnames);
  rd.Get("tasks_json_loader_keywords", r.TasksJSONLoaderKeywords);
  rd.Get("download_exec_regexes", r.DownloadExecRegexes);
  rd.Get("exec_sink_regexes", r.ExecSinkRegexes);
  rd.Get("hidden_padding_min", r.HiddenPaddingMin);
  rd.Get("worm_files", r.WormFiles);
  rd.Get("ai_cli_abuse_regexes", r.AICLIAbuse);
  rd.With("suspicious_dep_sets",
          [&](const Json& v) { return decode_string_lists(v, r.SuspiciousDepSet); });
  rd.Get("exfil_repo_names", r.ExfilRepoNames);
  rd.With("campaigns", [&](const Json& v) { return decode_version_map(v, r.Campaigns); });
  rd.With("groups", [&](const Json& v) { return decode_groups(v, r.Groups); });
  return rd.status();
}

constexpr int64_t kDefaultMaxMem = base::re::Options{}.max_mem;

// The expressions of an indicator file, compiled ahead on several threads; the checks then take
// them one by one, in the order that decides which error is reported. One not compiled ahead
// compiles when it is taken. Every compile takes from one budget (kMaxInstructions, at most
// kMaxExpressionInstructions each but for the combined alternations), on at most kCompileThreads
// threads, so what compiles at once is bounded whatever the file and the machine.
class Compiled {
 public:
  static constexpr size_t kCompileThreads = 8;

  // `alone`: a combined alternation, compiled with no other but its like.
  void Ahead(std::string pattern, int64_t max_mem = kDefaultMaxMem, bool alone = false) {
    ahead_.push_back(
        {std::move(pattern), {.max_mem = max_mem, .budget = &budget_, .alone = alone}});
  }
  // Whether every one compiled.
  bool Run() {
    const size_t threads = std::min(static_cast<size_t>(base::UsableThreads()), kCompileThreads);
    auto results = base::re::CompileEach(ahead_, threads);
    bool all = true;
    for (size_t i = 0; i < ahead_.size(); ++i) {
      all = all && results[i].has_value();
      done_.try_emplace({std::move(ahead_[i].pattern), ahead_[i].opts.max_mem},
                        std::move(results[i]));
    }
    ahead_.clear();
    return all;
  }
  Result<Regex> Compile(const std::string& pattern, int64_t max_mem = kDefaultMaxMem,
                        bool alone = false) {
    if (auto it = done_.find({pattern, max_mem}); it != done_.end()) return it->second;
    return Regex::Compile(pattern, {.max_mem = max_mem, .budget = &budget_, .alone = alone});
  }
  base::re::Budget& budget() { return budget_; }

 private:
  base::re::Budget budget_{kMaxInstructions, kMaxExpressionInstructions};
  std::vector<base::re::Pattern> ahead_;
  std::map<std::pair<std::string, int64_t>, Result<Regex>> done_;
};

// An expression of at most kMaxRegexLen bytes, case-insensitive when asked.
std::string limited_pattern(std::string_view expr, bool case_insensitive) {
  return case_insensitive ? "(?i)" + std::string(expr) : std::string(expr);
}

void ahead_limited(Compiled& c, const std::vector<std::string>& exprs, bool case_insensitive) {
  for (const auto& e : exprs) {
    if (e.size() <= kMaxRegexLen) c.Ahead(limited_pattern(e, case_insensitive));
  }
}

Result<Regex> compile_limited(Compiled& c, std::string_view expr, bool case_insensitive) {
  if (expr.size() > kMaxRegexLen) return Fail("regex too long");
  return c.Compile(limited_pattern(expr, case_insensitive));
}

// compile_limited, compiled when first used.
Result<Regex> later_limited(std::string_view expr, bool case_insensitive) {
  if (expr.size() > kMaxRegexLen) return Fail("regex too long");
  return Regex::Later(limited_pattern(expr, case_insensitive));
}

// A marker as the matcher runs it on its own.
std::string matcher_pattern(const std::string& marker) {
  return "(?i:" + WithScriptSpaces(marker) + ")";
}

// The markers as they are compiled: white space as scripts read it.
std::vector<std::string> script_spaced(const std::vector<std::string>& markers) {
  std::vector<std::string> out;
  out.reserve(markers.size());
  for (const auto& m : markers) out.push_back(WithScriptSpaces(m));
  return out;
}

// "(?:a)|(?:b)|…"
std::string alternation(const std::vector<std::string>& exprs) {
  std::string out;
  for (size_t i = 0; i < exprs.size(); ++i) {
    if (i > 0) out += '|';
    out += "(?:";
    out += exprs[i];
    out += ')';
  }
  return out;
}

bool is_dotted_quad(std::string_view s) {
  int groups = 0;
  size_t i = 0;
  while (true) {
    size_t digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      ++i;
      ++digits;
    }
    if (digits < 1 || digits > 3) return false;
    ++groups;
    if (i == s.size()) return groups == 4;
    if (s[i] != '.' || groups == 4) return false;
    ++i;
  }
}

bool is_sha256_hex(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// ASCII bytes of JavaScript sources from the most to the least common, letters of both cases
// together (counted over popular npm packages); a byte not listed is rarer than those listed.
constexpr std::string_view kCommonBytes =
    "etarisnoclupdhmf.gby*v,/()wx=;:\"012kq-}{z3_4'5j6987?[]|`>&@!<+\\$#%^~";

// How rare a byte is: higher for rarer.
size_t byte_rank(char c) {
  const char folded = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  const size_t at = kCommonBytes.find(folded);
  return at == std::string_view::npos ? kCommonBytes.size() : at;
}

// The index of a literal's rarest byte (the first of equals).
size_t rarest_byte(std::string_view lit) {
  size_t best = 0;
  for (size_t i = 1; i < lit.size(); ++i) {
    if (byte_rank(lit[i]) > byte_rank(lit[best])) best = i;
  }
  return best;
}

char only_byte(const ByteSet& s) {
  size_t c = 0;
  while (c < s.size() && !s.test(c)) ++c;
  return static_cast<char>(c);
}

bool contains(std::string_view text, std::string_view needle) {
  return text.find(needle) != std::string_view::npos;
}

}  // namespace

// The one-pass matcher. Every plain indicator, every wallet (ASCII case folded), the text
// "http", the required substrings ("atoms") of the marker expressions and three runes that
// need slower answers are patterns of one automaton; markers run only when their atoms occur.
struct IOCs::Matcher {
  enum class Kind : unsigned char {
    kLiteral,  // the first eight kinds follow the order of TextHits' lists
    kXorKey,
    kRPCHost,
    kWallet,
    kIP,
    kHost,
    kURLPath,
    kTelegram,
    kAtom,
    kHTTP,
    kDotlessI,  // U+0130: lower-cases to "i"
    kKelvin,    // U+212A: lower-cases to "k" and folds with it
    kLongS,     // U+017F: folds with "s"
  };
  static constexpr size_t kListKinds = 8;
  // Candidate markers run one by one up to this many; more run as the alternation.
  static constexpr size_t kSeparateMarkers = 3;
  // Shortest required substring of a marker that the automaton looks for.
  static constexpr int kMinAtomLen = 3;
  // Fewest characters of a shape looked for before a marker runs.
  static constexpr size_t kMinShapeLen = 5;
  // Largest automaton table, in cells (4 bytes each).
  static constexpr size_t kMaxCells = size_t{16} << 20;

  Automaton ac;
  std::vector<Kind> kind;  // by pattern id
  std::vector<int> index;  // by pattern id: entry of the kind's list, or atom number
  // Without a table (a huge indicator file) every entry is tested on its own.
  bool table = false;
  // Chooses the markers worth running from the atoms found; null runs every marker.
  std::shared_ptr<re2::FilteredRE2> prefilter;
  size_t longest_atom = 0;  // bytes
  // Per marker: every script leaves it possible (no literal to look for but keywords).
  std::vector<bool> every_script;
  std::vector<Regex> markers;  // each marker expression, case-insensitive
  Regex marker;                // the record's Marker (shares its compiled form)
  bool ascii_wallets = true;
  size_t longest_wallet = 0;  // bytes
  // The SqueezedLiterals of the markers, in one automaton scanned over the text without its
  // whitespace, and the ids each marker needs (by marker; none: it runs on its atoms alone).
  Automaton squeezed;
  std::vector<std::vector<int>> needs;  // each list rarest literal first
  std::vector<size_t> anchor;           // by squeezed id: the index of its rarest byte
  // By marker: shapes it needs once whitespace is left out, each with the position of its
  // rarest one-byte character, rarest first. Looked for after its squeezed literals.
  struct Shape {
    std::vector<ByteSet> at;
    size_t anchor = 0;
  };
  std::vector<std::vector<Shape>> shapes;
  size_t longest_squeezed = 0;  // positions of the longest squeezed literal or shape

  // The automata and the prefilter, from the record's lists (and nothing Parse sets). The
  // prefilter's expressions take from `budget` when it is set; once it is spent the rest of the
  // prefilter is left out (the caller refuses the file).
  static std::shared_ptr<Matcher> Build(const IOCs& x, base::re::Budget* budget = nullptr);
  // The markers, once the record holds them compiled.
  void AddMarkers(const IOCs& x, Compiled& c);

  // The lists a text fills, by kind.
  static std::vector<int>* ListOf(TextHits& h, Kind k) {
    std::vector<int>* lists[kListKinds] = {&h.literals, &h.xor_keys, &h.rpc_hosts, &h.wallets,
                                           &h.ips,      &h.hosts,    &h.url_paths, &h.telegram};
    return lists[static_cast<size_t>(k)];
  }

  struct Found {
    std::vector<int> atoms;
    bool dotless_i = false, kelvin = false, long_s = false;
  };
  // `possible`: set when the atoms leave some marker with literals other than keywords possible
  // (always without a prefilter).
  bool AnyMarker(std::string_view text, const Found& f, bool* possible = nullptr) const;
  // Adds to `wallets` the ASCII wallets that the lower-cased text holds only through the runes
  // that lower-case to ASCII letters (U+0130, U+212A); the others the scan found already.
  void WalletsThroughFoldingRunes(std::string_view text, std::vector<int>& wallets) const;
  // Which squeezed literals the text holds, by id.
  std::vector<uint8_t> SqueezedHits(std::string_view text) const;
};

void IOCs::Matcher::AddMarkers(const IOCs& x, Compiled& c) {
  for (const auto& e : x.MarkerRegexes) {
    // Compiled alone before; cannot fail here.
    if (auto re = c.Compile(matcher_pattern(e), kCombinedMaxMem); re) {
      markers.push_back(std::move(*re));
    }
  }
  marker = x.Marker;
}

std::shared_ptr<IOCs::Matcher> IOCs::Matcher::Build(const IOCs& x, base::re::Budget* budget) {
  auto m = std::make_shared<Matcher>();
  auto add = [&](std::string_view pattern, bool exact, Kind k, int i) {
    m->ac.Add(pattern, exact);
    m->kind.push_back(k);
    m->index.push_back(i);
  };
  const std::vector<std::string>* lists[kListKinds] = {
      &x.LiteralSignatures, &x.XorKeys,        &x.BlockchainRPCHosts, &x.Wallets,
      &x.MaliciousIPs,      &x.MaliciousHosts, &x.C2URLPaths,         &x.TelegramIndicators};
  for (size_t k = 0; k < kListKinds; ++k) {
    const auto kind = static_cast<Kind>(k);
    if (kind == Kind::kWallet) continue;
    for (size_t i = 0; i < lists[k]->size(); ++i) {
      add((*lists[k])[i], true, kind, static_cast<int>(i));
    }
  }
  m->ascii_wallets = std::all_of(x.Wallets.begin(), x.Wallets.end(), is_ascii);
  for (const auto& w : x.Wallets) m->longest_wallet = std::max(m->longest_wallet, w.size());
  if (m->ascii_wallets) {
    for (size_t i = 0; i < x.Wallets.size(); ++i) {
      add(x.Wallets[i], false, Kind::kWallet, static_cast<int>(i));
    }
  }
  add("http", true, Kind::kHTTP, 0);
  add("\xC4\xB0", true, Kind::kDotlessI, 0);
  add("\xE2\x84\xAA", true, Kind::kKelvin, 0);
  add("\xC5\xBF", true, Kind::kLongS, 0);

  auto prefilter = std::make_shared<re2::FilteredRE2>(kMinAtomLen);
  RE2::Options opts;
  opts.set_log_errors(false);
  opts.set_encoding(RE2::Options::EncodingUTF8);
  opts.set_max_mem(kCombinedMaxMem);
  // Adds a marker's expression to a prefilter, within the budget.
  auto add_within = [&](re2::FilteredRE2& f, const std::string& e, int* id) {
    bool by_share = false;
    if (budget != nullptr) {
      if (budget->Spent() || budget->Left() <= 0) {
        budget->MarkSpent();
        return false;
      }
      opts.set_max_mem(budget->Cap(kCombinedMaxMem, false, &by_share));
    }
    if (const auto code = f.Add(matcher_pattern(e), opts, id); code != re2::RE2::NoError) {
      // Too large for what was left of the budget, not for its own memory budget (one too
      // large for its share fails as the matcher's expression too).
      if (budget != nullptr && opts.max_mem() < kCombinedMaxMem && !by_share &&
          code == re2::RE2::ErrorPatternTooLarge) {
        budget->MarkSpent();
      }
      return false;
    }
    if (budget == nullptr) return true;
    const int size = f.GetRE2(*id).ProgramSize();
    return size <= budget->Share() && budget->Take(size);
  };
  bool ok = true;
  for (const auto& e : x.MarkerRegexes) {
    int id = 0;
    ok = ok && add_within(*prefilter, e, &id);
  }
  std::vector<std::string> atoms;
  if (ok) prefilter->Compile(&atoms);
  // Atoms are lower case; the automaton folds ASCII only, so a non-ASCII atom disables the
  // prefilter rather than miss a marker.
  ok = ok && std::all_of(atoms.begin(), atoms.end(), is_ascii);
  if (ok) {
    m->prefilter = std::move(prefilter);
    for (size_t i = 0; i < atoms.size(); ++i) {
      add(atoms[i], false, Kind::kAtom, static_cast<int>(i));
    }
    for (const auto& a : atoms) m->longest_atom = std::max(m->longest_atom, a.size());
    // A marker whose literals are at most JavaScript's keywords is left possible by every
    // script, as one without literals is.
    static const std::set<std::string, std::less<>> kKeywords = {
        "var",    "let",     "const", "function", "return", "typeof", "require", "module",
        "object", "exports", "this",  "new",      "else",   "true",   "false"};
    m->every_script.assign(x.MarkerRegexes.size(), true);
    for (size_t p = 0; p < x.MarkerRegexes.size(); ++p) {
      re2::FilteredRE2 one(kMinAtomLen);
      int id = 0;
      if (!add_within(one, x.MarkerRegexes[p], &id)) continue;
      std::vector<std::string> own;
      one.Compile(&own);
      m->every_script[p] = std::all_of(own.begin(), own.end(),
                                       [&](const std::string& a) { return kKeywords.contains(a); });
    }
  }
  m->table = m->ac.Build(kMaxCells);
  if (m->prefilter) {
    m->squeezed.Skip(kRegexSpaces);
    std::vector<std::string> squeezed;
    for (const auto& e : x.MarkerRegexes) {
      std::vector<int>& ids = m->needs.emplace_back();
      for (const auto& lit : SqueezedLiterals(e, kMinAtomLen)) {
        auto it = std::find(squeezed.begin(), squeezed.end(), lit);
        ids.push_back(static_cast<int>(it - squeezed.begin()));
        if (it == squeezed.end()) {
          squeezed.push_back(lit);
          m->squeezed.Add(lit, false);
        }
      }
    }
    if (!m->squeezed.Build(kMaxCells)) m->needs.clear();
    for (const auto& e : x.MarkerRegexes) {
      std::vector<Shape>& list = m->shapes.emplace_back();
      for (auto& shape : SqueezedShapes(e, kMinShapeLen)) {
        std::optional<size_t> best;
        for (size_t i = 0; i < shape.size(); ++i) {
          if (shape[i].count() != 1) continue;
          if (!best || byte_rank(only_byte(shape[i])) > byte_rank(only_byte(shape[*best]))) {
            best = i;
          }
        }
        if (best) list.push_back({std::move(shape), *best});
      }
      std::stable_sort(list.begin(), list.end(), [](const Shape& a, const Shape& b) {
        return byte_rank(only_byte(a.at[a.anchor])) > byte_rank(only_byte(b.at[b.anchor]));
      });
    }
    for (const auto& lit : squeezed) {
      m->anchor.push_back(rarest_byte(lit));
      m->longest_squeezed = std::max(m->longest_squeezed, lit.size());
    }
    for (const auto& list : m->shapes) {
      for (const auto& s : list) m->longest_squeezed = std::max(m->longest_squeezed, s.at.size());
    }
    for (auto& ids : m->needs) {
      std::stable_sort(ids.begin(), ids.end(), [&](int a, int b) {
        return byte_rank(squeezed[static_cast<size_t>(a)][m->anchor[static_cast<size_t>(a)]]) >
               byte_rank(squeezed[static_cast<size_t>(b)][m->anchor[static_cast<size_t>(b)]]);
      });
    }
  }
  return m;
}

std::vector<uint8_t> IOCs::Matcher::SqueezedHits(std::string_view text) const {
  std::vector<uint8_t> got(squeezed.size(), 0);
  squeezed.Scan(text, [&](int id) {
    got[static_cast<size_t>(id)] = 1;
    return true;
  });
  return got;
}

bool IOCs::Matcher::AnyMarker(std::string_view text, const Found& f, bool* possible) const {
  if (possible != nullptr) *possible = true;
  if (prefilter == nullptr) return marker.Match(text);
  // Folding maps U+212A to "k" and U+017F to "s", which the ASCII searches cannot see: what the
  // text holds through them lies in stretches around them, where they are written as letters.
  const bool folds = f.kelvin || f.long_s;
  std::vector<int> potential;
  if (folds) {
    const auto around =
        FoldedStretches(text, longest_atom > 0 ? longest_atom - 1 : 0, false, text.size() / 4);
    if (!around) return marker.Match(text);
    std::vector<int> found = f.atoms;
    ac.Scan(*around, [&](int id) {
      if (kind[static_cast<size_t>(id)] == Kind::kAtom) {
        found.push_back(index[static_cast<size_t>(id)]);
      }
      return true;
    });
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    prefilter->AllPotentials(found, &potential);
  } else {
    prefilter->AllPotentials(f.atoms, &potential);
  }
  // Only a marker whose own literals the text holds is left possible: one the prefilter
  // cannot narrow, or narrows by keywords alone, passes every script.
  if (possible != nullptr) {
    *possible = std::any_of(potential.begin(), potential.end(), [&](int p) {
      return static_cast<size_t>(p) >= every_script.size() || !every_script[static_cast<size_t>(p)];
    });
  }
  if (potential.empty()) return false;
  // Of those, only the markers whose squeezed literals all occur can match.
  auto needs_any = [&](int p) {
    return static_cast<size_t>(p) < needs.size() && !needs[static_cast<size_t>(p)].empty();
  };
  // The automaton and the shapes step over one-byte white space; across the multi-byte kinds
  // they look in the seams those leave (or, where they are many, in a copy without them).
  std::string narrowed;
  std::optional<std::string> seams;
  std::optional<std::string_view> squeezed_text;
  std::optional<std::string> folded;  // squeezed stretches around the folding runes
  if (folds && longest_squeezed > 0) {
    folded = FoldedStretches(text, longest_squeezed - 1, true, text.size() / 4);
    if (!folded) return marker.Match(text);
  }
  auto squeezable_text = [&]() -> std::string_view {
    if (!squeezed_text) {
      squeezed_text = text;
      if (longest_squeezed > 0) seams = WideSpaceSeams(text, longest_squeezed - 1, text.size() / 4);
      if (!seams) {
        narrowed = WithoutWideSpaces(text);
        squeezed_text = narrowed;
      } else if (seams->empty()) {
        seams.reset();
      }
    }
    return *squeezed_text;
  };
  // Whether `test` holds on the squeezed text: on the text itself or in its seams; nullopt when
  // neither said yes and one did not decide.
  auto in_squeezed = [&](auto&& test) -> std::optional<bool> {
    const std::optional<bool> whole = test(squeezable_text());
    if (whole && *whole) return true;
    bool decided = whole.has_value();
    for (const auto* more : {&seams, &folded}) {
      if (!*more) continue;
      const std::optional<bool> in_more = test(std::string_view(**more));
      if (in_more && *in_more) return true;
      decided = decided && in_more.has_value();
    }
    if (!decided) return std::nullopt;
    return false;
  };
  if (std::any_of(potential.begin(), potential.end(), needs_any)) {
    // Each literal is first looked for around the occurrences of its rarest byte (most texts
    // lack one of a candidate's literals); the squeezed scan decides what that leaves open, where
    // such a byte is too common in the text for this to pay.
    std::vector<int8_t> has(squeezed.size(), -1);  // by id: 1 held, 0 not, 2 left to the scan
    std::vector<int> open;
    std::erase_if(potential, [&](int p) {
      if (!needs_any(p)) return false;
      bool unsure = false;
      for (int id : needs[static_cast<size_t>(p)]) {
        int8_t& h = has[static_cast<size_t>(id)];
        if (h < 0) {
          const auto held = in_squeezed([&](std::string_view t) {
            return squeezed.Occurs(t, id, anchor[static_cast<size_t>(id)], t.size() / 64);
          });
          h = held ? static_cast<int8_t>(*held) : 2;
        }
        if (h == 0) return true;
        unsure = unsure || h == 2;
      }
      if (unsure) open.push_back(p);
      return false;
    });
    if (!open.empty()) {
      std::vector<uint8_t> got = SqueezedHits(squeezable_text());
      for (const auto* extra : {&seams, &folded}) {
        if (!*extra) continue;
        const std::vector<uint8_t> more = SqueezedHits(**extra);
        for (size_t i = 0; i < got.size(); ++i) got[i] |= more[i];
      }
      std::erase_if(potential, [&](int p) {
        if (std::find(open.begin(), open.end(), p) == open.end()) return false;
        const auto& ids = needs[static_cast<size_t>(p)];
        return std::any_of(ids.begin(), ids.end(),
                           [&](int id) { return got[static_cast<size_t>(id)] == 0; });
      });
    }
    if (potential.empty()) return false;
  }
  auto shaped = [&](int p) {
    return static_cast<size_t>(p) < shapes.size() && !shapes[static_cast<size_t>(p)].empty();
  };
  if (std::any_of(potential.begin(), potential.end(), shaped)) {
    std::erase_if(potential, [&](int p) {
      if (!shaped(p)) return false;
      const auto& list = shapes[static_cast<size_t>(p)];
      return std::any_of(list.begin(), list.end(), [&](const Shape& s) {
        return !*in_squeezed([&](std::string_view t) -> std::optional<bool> {
          return ShapeOccurs(t, s.at, s.anchor);
        });
      });
    });
    if (potential.empty()) return false;
  }
  // A pass per candidate while there are few (one expression alone runs several times faster
  // than the whole alternation), else the alternation.
  const bool each = potential.size() <= kSeparateMarkers &&
                    std::all_of(potential.begin(), potential.end(),
                                [&](int p) { return static_cast<size_t>(p) < markers.size(); });
  if (each) {
    return std::any_of(potential.begin(), potential.end(),
                       [&](int p) { return markers[static_cast<size_t>(p)].Match(text); });
  }
  return marker.Match(text);
}

void IOCs::Matcher::WalletsThroughFoldingRunes(std::string_view text,
                                               std::vector<int>& wallets) const {
  if (longest_wallet == 0) return;
  // Lower-casing maps each rune to one rune; only these two become ASCII, so a wallet found in
  // the lower-cased text through one of them lies within the wallet's length of it (three bytes
  // a character at most). Those stretches are searched with the runes mapped to their letters.
  constexpr std::string_view kDotted = "\xC4\xB0", kKelvinSign = "\xE2\x84\xAA";
  const size_t reach = 3 * (longest_wallet - 1);
  auto search = [&](size_t from, size_t to) {
    const std::string mapped =
        RunesAsLetters(text.substr(from, to - from), {{kDotted, 'i'}, {kKelvinSign, 'k'}});
    ac.Scan(mapped, [&](int id) {
      if (kind[static_cast<size_t>(id)] == Kind::kWallet) {
        wallets.push_back(index[static_cast<size_t>(id)]);
      }
      return true;
    });
  };
  size_t from = 0, to = 0;  // the stretch gathered so far
  bool open = false;
  EachOfTwoRunes(text, kDotted, kKelvinSign, [&](size_t at, size_t len) {
    const size_t start = at > reach ? at - reach : 0;
    const size_t end = std::min(text.size(), at + len + reach);
    if (open && start > to) search(from, to);
    if (!open || start > to) from = start;
    to = end;
    open = true;
    return true;
  });
  if (open) search(from, to);
  std::sort(wallets.begin(), wallets.end());
  wallets.erase(std::unique(wallets.begin(), wallets.end()), wallets.end());
}

bool TextHits::Any() const {
  return marker || !literals.empty() || !xor_keys.empty() || !rpc_hosts.empty() ||
         !wallets.empty() || !ips.empty() || !hosts.empty() || !url_paths.empty() ||
         !telegram.empty();
}

std::string_view Bundled() {
  return {reinterpret_cast<const char*>(rh_embed_iocs_json),
          static_cast<size_t>(rh_embed_iocs_json_size)};
}

std::string UserPath(std::string_view data_dir) {
  return base::filepath::Join({data_dir, "iocs.json"});
}

int CompareVersions(std::string_view a, std::string_view b) {
  const auto pa = base::strings::Split(a, "."), pb = base::strings::Split(b, ".");
  auto digits = [](std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  auto sign = [](auto c) { return c < 0 ? -1 : (c > 0 ? 1 : 0); };
  for (size_t i = 0; i < pa.size() && i < pb.size(); ++i) {
    std::string_view x = pa[i], y = pb[i];
    if (digits(x) && digits(y)) {
      x.remove_prefix(std::min(x.find_first_not_of('0'), x.size() - 1));
      y.remove_prefix(std::min(y.find_first_not_of('0'), y.size() - 1));
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
    }
    if (const int c = x.compare(y); c != 0) return sign(c);  // bytes compare as unsigned char
  }
  return sign(static_cast<int64_t>(pa.size()) - static_cast<int64_t>(pb.size()));
}

const std::string& BundledVersion() {
  static const std::string version = [] {
    Raw raw;
    auto doc = base::json::Parse(Bundled());
    if (!doc || !decode_raw(*doc, raw)) return std::string();
    return raw.Version;
  }();
  return version;
}

Result<IOCsPtr> Parse(std::string_view data, std::string_view source) {
  return IOCs::parse(data, source, false);
}

namespace {

// The keys of an indicator file, checked for its size and required keys.
Result<Raw> decode_file(std::string_view data) {
  if (data.size() > kMaxFileSize) return Fail("indicator file too large");
  Raw raw;
  auto doc = base::json::Parse(data);
  if (!doc) return std::unexpected(base::Wrap("not JSON: %w", doc.error()));
  if (auto st = decode_raw(*doc, raw); !st) {
    return std::unexpected(base::Wrap("not JSON: %w", st.error()));
  }
  if (raw.Version.empty() || raw.LiteralSignatures.empty() || raw.MarkerRegexes.empty() ||
      raw.ConfigFiles.empty()) {
    return Fail("missing required keys");
  }
  return raw;
}

template <class T>
void add_missing(std::vector<T>& to, const std::vector<T>& from) {
  for (const auto& v : from) {
    if (std::find(to.begin(), to.end(), v) == to.end()) to.push_back(v);
  }
}

// Adds each set of `from` that no set of `to` holds with the same names, in any order.
void add_missing_sets(std::vector<std::vector<std::string>>& to,
                      const std::vector<std::vector<std::string>>& from) {
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  for (const auto& set : from) {
    const auto names = sorted(set);
    if (std::none_of(to.begin(), to.end(), [&](const auto& t) { return sorted(t) == names; })) {
      to.push_back(set);
    }
  }
}

void add_missing(std::map<std::string, std::vector<std::string>>& to,
                 const std::map<std::string, std::vector<std::string>>& from) {
  for (const auto& [key, values] : from) add_missing(to[key], values);
}

// Adds to a file's keys every built-in entry it lacks (before the groups are merged, so that
// GroupOf still tells the releases of a group apart).
void add_bundled(Raw& r, const Raw& b) {
  for (auto list : {&Raw::LiteralSignatures,
                    &Raw::XorKeys,
                    &Raw::MarkerRegexes,
                    &Raw::BlockchainRPCHosts,
                    &Raw::Wallets,
                    &Raw::MaliciousIPs,
                    &Raw::MaliciousHosts,
                    &Raw::C2URLPaths,
                    &Raw::TelegramIndicators,
                    &Raw::FakeFontSHA256,
                    &Raw::FakeFontNames,
                    &Raw::ConfigFiles,
                    &Raw::EntryFiles,
                    &Raw::PropagationScripts,
                    &Raw::GitignoreIOCs,
                    &Raw::CompromisedGo,
                    &Raw::CompromisedPackagist,
                    &Raw::MaliciousFileSHA256,
                    &Raw::RatDirNames,
                    &Raw::RatServiceNames,
                    &Raw::RatEnvKeys,
                    &Raw::RatFiles,
                    &Raw::ProcessRegexes,
                    &Raw::ProcessKillRegexes,
                    &Raw::ShellRegexes,
                    &Raw::ScheduledTaskKeywords,
                    &Raw::ScheduledTaskCritical,
                    &Raw::CIEvasionHostnames,
                    &Raw::TasksJSONLoaderKeywords,
                    &Raw::DownloadExecRegexes,
                    &Raw::ExecSinkRegexes,
                    &Raw::WormFiles,
                    &Raw::AICLIAbuse,
                    &Raw::ExfilRepoNames}) {
    add_missing(r.*list, b.*list);
  }
  add_missing(r.SuspiciousDepSet, b.SuspiciousDepSet);
  for (auto map : {&Raw::CompromisedNPM, &Raw::CompromisedPackagistVersions, &Raw::Campaigns}) {
    add_missing(r.*map, b.*map);
  }
  for (const auto& [name, g] : b.Groups) {
    auto [it, fresh] = r.Groups.try_emplace(name, g);
    if (fresh) continue;
    Group& mine = it->second;
    if (mine.Source.empty()) mine.Source = g.Source;
    add_missing(mine.CompromisedNPM, g.CompromisedNPM);
    add_missing(mine.CompromisedGo, g.CompromisedGo);
    add_missing(mine.CompromisedPackagistVersions, g.CompromisedPackagistVersions);
  }
  if (r.HistoryPayloadRegex.empty()) {
    r.HistoryPayloadRegex = b.HistoryPayloadRegex;
  } else if (!b.HistoryPayloadRegex.empty() && r.HistoryPayloadRegex != b.HistoryPayloadRegex) {
    // Plain groups: git searches the history with this expression too, and its extended
    // expressions know no "(?:".
    r.HistoryPayloadRegex = "(" + r.HistoryPayloadRegex + ")|(" + b.HistoryPayloadRegex + ")";
  }
  // A padding out of range stays, so that the file is refused as it would be alone.
  auto effective = [](int v) { return v == 0 ? kDefaultHiddenPadding : v; };
  const int mine = effective(r.HiddenPaddingMin);
  if (mine >= kMinHiddenPadding && mine <= kMaxHiddenPadding) {
    r.HiddenPaddingMin = std::min(mine, effective(b.HiddenPaddingMin));
  }
}

}  // namespace

Result<IOCsPtr> ParseWithBundled(std::string_view data, std::string_view source) {
  auto raw = decode_file(data);
  if (!raw) return std::unexpected(raw.error());
  auto bundled = decode_file(Bundled());
  if (!bundled)
    return std::unexpected(base::Wrap("bundled indicator file invalid: %w", bundled.error()));
  add_bundled(*raw, *bundled);
  return IOCs::compile(std::move(*raw), source, false);
}

Result<IOCsPtr> IOCs::parse(std::string_view data, std::string_view source, bool own) {
  auto raw = decode_file(data);
  if (!raw) return std::unexpected(raw.error());
  return compile(std::move(*raw), source, own);
}

Result<IOCsPtr> IOCs::compile(Raw raw, std::string_view source, bool own) {
  merge_groups(raw);

  auto out = std::make_shared<IOCs>();
  IOCs& x = *out;
  static_cast<Raw&>(x) = std::move(raw);
  x.Source = std::string(source);

  const auto& download_exec =
      x.DownloadExecRegexes.empty() ? BuiltinDownloadExecRegexes() : x.DownloadExecRegexes;
  const auto& exec_sink = x.ExecSinkRegexes.empty() ? BuiltinExecSinkRegexes() : x.ExecSinkRegexes;
  // The family lists: the file's entries, then every built-in one the file lacks.
  std::vector<std::string> ai_cli = x.AICLIAbuse;
  add_missing(ai_cli, BuiltinAICLIAbuseRegexes());
  size_t expressions = x.HistoryPayloadRegex.empty() ? 0 : 1;
  const std::vector<std::string>* lists[] = {
      &x.MarkerRegexes, &x.ProcessRegexes, &x.ProcessKillRegexes,
      &x.ShellRegexes,  &download_exec,    &exec_sink,
      &ai_cli};
  for (const auto* list : lists) {
    expressions += list->size();
  }
  if (expressions > kMaxExpressions) {
    return base::Failf("{} expressions, more than the {} an indicator file may hold", expressions,
                       kMaxExpressions);
  }
  const std::vector<std::string> markers = script_spaced(x.MarkerRegexes);
  Compiled pre;
  base::re::Budget& budget = pre.budget();
  for (size_t i = 0; i < markers.size(); ++i) {
    if (x.MarkerRegexes[i].size() <= kMaxRegexLen) pre.Ahead(limited_pattern(markers[i], true));
  }
  for (const auto& m : x.MarkerRegexes) pre.Ahead(matcher_pattern(m), kCombinedMaxMem);
  if (!own) {
    for (const auto* list : {&x.ProcessRegexes, &x.ProcessKillRegexes, &x.ShellRegexes}) {
      ahead_limited(pre, *list, true);
    }
  }
  ahead_limited(pre, download_exec, true);
  ahead_limited(pre, ai_cli, true);
  ahead_limited(pre, exec_sink, false);
  pre.Ahead(x.HistoryPayloadRegex);
  pre.Ahead(std::string(kLoaderExtPattern));
  // The matcher's automata are built while the expressions compile.
  std::future<std::shared_ptr<IOCs::Matcher>> building;
  try {
    building =
        std::async(std::launch::async, [&x, &budget] { return IOCs::Matcher::Build(x, &budget); });
  } catch (const std::system_error&) {
    // built below instead
  }
  // Which expression finds the budget spent depends on the threads: the file is refused as a
  // whole.
  auto over_budget = [] {
    return base::Failf(
        "its expressions together compile to more than {} instructions, the budget of an "
        "indicator file",
        kMaxInstructions);
  };
  const bool each = pre.Run();
  if (budget.Spent()) return over_budget();
  // The combined alternations once each expression compiles: they cost about what their members
  // cost together. (Otherwise the checks below name the one that does not.)
  if (each) {
    pre.Ahead("(?i)" + alternation(markers), kCombinedMaxMem, true);
    pre.Ahead(alternation(exec_sink), kCombinedMaxMem, true);
    pre.Run();
    if (budget.Spent()) return over_budget();
  }

  // Markers: each must compile alone (its length counted as written); the record keeps their
  // alternation.
  for (size_t i = 0; i < markers.size(); ++i) {
    const std::string& m = x.MarkerRegexes[i];
    if (m.size() > kMaxRegexLen)
      return base::Failf("marker regex {}: regex too long", base::Quote(m));
    auto re = pre.Compile(limited_pattern(markers[i], true));
    if (!re) return base::Failf("marker regex {}: {}", base::Quote(m), re.error().message);
  }
  {
    auto re = pre.Compile("(?i)" + alternation(markers), kCombinedMaxMem, true);
    if (!re) {
      return base::Failf("marker regex {}: {}", base::Quote(x.MarkerRegexes.back()),
                         re.error().message);
    }
    x.Marker = std::move(*re);
  }

  const std::pair<const std::vector<std::string>*, std::vector<Regex>*> process_lists[] = {
      {&x.ProcessRegexes, &x.Process},
      {&x.ProcessKillRegexes, &x.ProcessKill},
      {&x.ShellRegexes, &x.Shell},
  };
  for (const auto& [exprs, compiled] : process_lists) {
    for (const auto& e : *exprs) {
      auto re = own ? later_limited(e, true) : compile_limited(pre, e, true);
      if (!re) return base::Failf("regex {}: {}", base::Quote(e), re.error().message);
      compiled->push_back(std::move(*re));
    }
  }

  if (auto re = pre.Compile(x.HistoryPayloadRegex); !re) {
    return std::unexpected(base::Wrap("history regex: %w", re.error()));
  }
#if !defined(_WIN32)
  // git searches the history with this expression as an extended POSIX one: one it cannot read
  // would end the search for the built-in payloads too.
  if (!own && !x.HistoryPayloadRegex.empty()) {
    regex_t posix;
    if (regcomp(&posix, x.HistoryPayloadRegex.c_str(), REG_EXTENDED | REG_NOSUB) != 0) {
      return base::Failf("history regex {}: not an extended expression git can search with",
                         base::Quote(x.HistoryPayloadRegex));
    }
    regfree(&posix);
  }
#endif

  for (const auto& ip : x.MaliciousIPs) {
    if (!is_dotted_quad(ip)) return base::Failf("bad ip {}", base::Quote(ip));
  }
  const std::pair<const std::vector<std::string>*, StringSet*> hash_lists[] = {
      {&x.FakeFontSHA256, &x.FontHashes},
      {&x.MaliciousFileSHA256, &x.FileHashes},
  };
  for (const auto& [hashes, set] : hash_lists) {
    for (const auto& h : *hashes) {
      if (!is_sha256_hex(h)) return base::Failf("bad sha256 {}", base::Quote(h));
      set->insert(h);
    }
  }

  for (const auto& w : x.Wallets) {
    if (w.starts_with('T')) x.TronWallets.push_back(w);
  }
  for (const auto& [campaign, members] : x.Campaigns) {
    for (const auto& m : members) {
      if (!m.empty() && !campaign.empty() && campaign != "PolinRider") {
        x.campaign_of_.emplace(m, campaign);
      }
    }
  }

  if (auto re = pre.Compile(std::string(kLoaderExtPattern)); re) {
    x.LoaderExt = std::move(*re);
  } else {
    return std::unexpected(re.error());
  }

  // Generic keys.
  for (const auto& e : download_exec) {
    auto re = compile_limited(pre, e, true);
    if (!re) return base::Failf("download_exec regex {}: {}", base::Quote(e), re.error().message);
    x.DownloadExec.push_back(std::move(*re));
  }
  for (const auto& e : exec_sink) {
    if (auto re = compile_limited(pre, e, false); !re) {
      return base::Failf("exec_sink regex {}: {}", base::Quote(e), re.error().message);
    }
  }
  {
    auto re = pre.Compile(alternation(exec_sink), kCombinedMaxMem, true);
    if (!re) {
      return base::Failf("exec_sink regex {}: {}", base::Quote(exec_sink.back()),
                         re.error().message);
    }
    x.ExecSink = std::move(*re);
  }
  const int padding = x.HiddenPaddingMin == 0 ? kDefaultHiddenPadding : x.HiddenPaddingMin;
  if (padding < kMinHiddenPadding || padding > kMaxHiddenPadding) {
    return base::Failf("hidden_padding_min {}: must be {} to {}", padding, kMinHiddenPadding,
                       kMaxHiddenPadding);
  }
  if (auto re = Regex::Compile(fmt::format("[ \\t]{{{},}}\\S", padding)); re) {
    x.HiddenPad = std::move(*re);
  } else {
    return std::unexpected(re.error());
  }
  if (auto re = Regex::Compile(fmt::format("{}{{{},}}\\S", kPadBlankClass, padding)); re) {
    x.HiddenPadWide = std::move(*re);
  } else {
    return std::unexpected(re.error());
  }

  // Family keys.
  x.worm_set_.insert(x.WormFiles.begin(), x.WormFiles.end());
  x.worm_set_.insert(BuiltinWormFiles().begin(), BuiltinWormFiles().end());
  for (const auto& e : ai_cli) {
    auto re = compile_limited(pre, e, true);
    if (!re) return base::Failf("ai_cli_abuse regex {}: {}", base::Quote(e), re.error().message);
    x.AICLIAbuseRe.push_back(std::move(*re));
  }
  add_missing_sets(x.SuspiciousDepSet, BuiltinSuspiciousDepSets());

  x.config_set_.insert(x.ConfigFiles.begin(), x.ConfigFiles.end());
  x.entry_set_.insert(x.EntryFiles.begin(), x.EntryFiles.end());
  x.font_name_set_.insert(x.FakeFontNames.begin(), x.FakeFontNames.end());
  x.propagation_set_.insert(x.PropagationScripts.begin(), x.PropagationScripts.end());

  std::shared_ptr<IOCs::Matcher> m =
      building.valid() ? building.get() : IOCs::Matcher::Build(x, &budget);
  if (budget.Spent()) return over_budget();
  m->AddMarkers(x, pre);
  x.matcher_ = std::move(m);
  return out;
}

void IOCs::PrepareProcessChecks() const {
  std::vector<const Regex*> all;
  for (const auto* list : {&Process, &ProcessKill, &Shell}) {
    for (const auto& re : *list) all.push_back(&re);
  }
  Regex::Prepare(all, static_cast<size_t>(base::UsableThreads()));
}

Result<IOCsPtr> Load(std::string_view data_dir) {
  auto bundled_raw = decode_file(Bundled());
  auto bundled = bundled_raw ? IOCs::compile(*bundled_raw, "bundled", true)
                             : Result<IOCsPtr>(std::unexpected(bundled_raw.error()));
  if (!bundled) {
    return std::unexpected(base::Wrap("bundled indicator file invalid: %w", bundled.error()));
  }
  if (data_dir.empty()) return bundled;

  const std::string path = UserPath(data_dir);
  // The built-in copy, noting why the stored file was not used.
  auto passed_over = [&](std::string why) -> Result<IOCsPtr> {
    auto noted = std::make_shared<IOCs>(**bundled);
    noted->PassedOver = std::move(why);
    return noted;
  };
  auto data = base::fs::ReadCapped(path, static_cast<int64_t>(kMaxFileSize));
  if (!data) {
    if (data.error().Is(base::ErrorKind::kNotFound)) return bundled;
    return passed_over("it cannot be read: " + data.error().message);
  }
  if (data->truncated) return passed_over("indicator file too large");
  auto user = decode_file(data->data);
  if (!user) return passed_over(user.error().message);
  // A version dated ahead or malformed would outrank every genuine file to come. An older file
  // is no fault: the program brought newer indicators with it.
  const std::string& floor = (*bundled)->Version;
  const auto now = base::timefmt::Now();
  if (CompareVersions(user->Version, floor) < 0 && CheckVersion(user->Version, "", now)) {
    return bundled;
  }
  if (auto st = CheckVersion(user->Version, floor, now); !st) {
    return passed_over(st.error().message);
  }
  add_bundled(*user, *bundled_raw);
  auto merged = IOCs::compile(std::move(*user), path, false);
  if (!merged) return passed_over(merged.error().message);
  return merged;
}

std::string_view IOCs::CampaignOf(std::string_view indicator) const {
  const auto it = campaign_of_.find(indicator);
  return it == campaign_of_.end() ? std::string_view() : std::string_view(it->second);
}

std::string_view IOCs::GroupOf(std::string_view release) const {
  auto lists = [](const std::vector<std::string>& versions, std::string_view v) {
    return std::any_of(versions.begin(), versions.end(),
                       [&](const std::string& l) { return l == v || l == "*"; });
  };
  const size_t at = release.rfind('@');
  for (const auto& [name, g] : Groups) {
    if (std::find(g.CompromisedGo.begin(), g.CompromisedGo.end(), release) !=
        g.CompromisedGo.end()) {
      return name;
    }
    if (at == std::string_view::npos || at == 0) continue;
    const std::string package(release.substr(0, at));
    for (const auto* m : {&g.CompromisedNPM, &g.CompromisedPackagistVersions}) {
      const auto it = m->find(package);
      if (it != m->end() && lists(it->second, release.substr(at + 1))) return name;
    }
  }
  return {};
}

namespace {

// The same download-and-run in the other spellings shells and interpreters accept, tried after
// the indicator file's expressions: the shell named by a path or started through env, sudo,
// doas, command, exec, nice, nohup, timeout, xargs or busybox with options; a download passed
// through other commands of the pipeline, with quoted arguments (a URL's "&") and redirections;
// a download run by process substitution, a here-string, eval, source, "." or an interpreter's
// inline-code option; a download piped into Windows' cmd; a download saved with curl's or wget's
// combined short options ("-sLo file") and then made executable or run; and Python and node
// code that executes what it fetches.
const std::vector<const base::re::Regex*>& download_exec_spellings() {
  static constexpr std::string_view kFetch = R"((?:curl|wget)\b)";
  // The fetch's arguments up to the end of its pipeline stage.
  static constexpr std::string_view kArgs =
      R"((?:[^|;&\n"']|"[^"\n]*"|'[^'\n]*'|[0-9]?>&[0-9-]){0,300})";
  static constexpr std::string_view kShell = R"((?:(?:ba|z|da|k|a|mk|y)?sh|fish))";
  static constexpr std::string_view kRunner =
      R"((?:(?:(?:ba|z|da|k|a|mk|y)?sh|fish|node|python[0-9.]*|perl|ruby|php|cmd(?:\.exe)?)\b))";
  // What may stand before the shell: "/bin/", "env [-i] [NAME=value]", "sudo -E [-u user]",
  // "timeout 60", "xargs -0".
  static constexpr std::string_view kLauncher =
      R"((?:(?:/[^\s/|;&]+)*/?(?:env|sudo|doas|command|exec|nice|nohup|timeout|xargs|busybox|stdbuf)(?:\s+-[^\s|;&]+(?:\s+[a-z_][a-z0-9_-]*)?|\s+[a-z_][a-z0-9_]*=[^\s|;&]*|\s+[0-9][0-9.]*[smhd]?)*\s+)*(?:/[^\s|;&]*/)?)";
  // A command substitution of a download: "$(curl …" or "`wget …".
  static constexpr std::string_view kSubst = R"(["']?(?:\$\(|`)\s*(?:sudo\s+)?)";
  static constexpr std::string_view kJsSink =
      R"((?:\beval\s*(?:\?\.\s*)?[(),]|\[\s*['"`]eval['"`]\s*\]|\bnew\s+Function\s*\(|\brunIn(?:This|New)?Context\s*\(|\bmodule\._compile\s*\())";
  static const auto list = [] {
    const std::string fetch(kFetch), args(kArgs), shell(kShell), runner(kRunner),
        launcher(kLauncher), subst(kSubst), sink(kJsSink);
    // The end of a pipeline that runs what it reads.
    const std::string runs =
        R"(\|\s*(?:)" + launcher + runner + R"(|(?:source|\.)\s+/dev/(?:stdin|fd/0)\b))";
    const std::string sourcing = R"((?:\b)" + runner + R"(|\bsource|(?:^|[\s;&|(])\.))";
    static std::vector<base::re::Regex> res;
    for (
        const std::string& p : {
            // curl … | /bin/bash, | env sh, | sudo -E bash, | tee x | sh, "…?a=1&b=2" | sh
            R"((?i)\b)" + fetch + args + R"((?:\|[^|;&\n]{1,200}){0,4})" + runs,
            // curl -sLo /tmp/.a URL && chmod +x /tmp/.a && /tmp/.a, wget -qO x URL; sh x
            R"((?i)\b)" + fetch +
                R"([^\n]{0,300}\s-[a-z]+o\s*\S+[^\n]{0,120}(?:&&|;)\s*(?:chmod\s+\+x|\./|(?:ba)?sh\s|node\s|python[0-9.]*\s))",
            // { curl …; } | sh
            R"((?i)\{\s*)" + fetch + R"([^}\n]{0,300}\}\s*)" + runs,
            // bash <(curl …), source <(wget …), . <(curl …), sh < <(curl …)
            R"((?im))" + sourcing + R"((?:\s+-[^\s<]+)*\s+(?:<\s*)?<\(\s*(?:sudo\s+)?)" + fetch,
            // bash <<< "$(curl …)", source /dev/stdin <<< "$(wget …)"
            R"((?im))" + sourcing + R"([^\n|;&<]{0,80}<<<\s*)" + subst + fetch,
            // eval "$(curl …)", sh -c "`curl …`", bash -lc "$(curl …)", python3 -c "$(curl …)"
            R"((?i)\b(?:eval|)" + shell +
                R"(\s+(?:-[a-z]+\s+)*-[a-z]*c[a-z]*|python[0-9.]*\s+-c|(?:node|perl|ruby)\s+(?:-e|--eval|-p)|php\s+-r)\s+)" +
                subst + fetch,
            // Python: exec(urlopen(…).read()), exec(requests.get(…).text)
            std::string(
                R"((?i)\b(?:exec|eval)\s*\([^\n]{0,120}\b(?:urlopen|urlretrieve|requests\.(?:get|post)|httpx\.(?:get|post)|urllib3?\.request)\b)"),
            std::string(
                R"((?i)\burlopen\s*\([^\n]{0,200}\)\s*\.read\(\)[^\n]{0,80}\b(?:exec|eval)\b)"),
            // node: require('https').get(URL, … eval(d)), import('https'), fetch(URL)….then(eval)
            R"((?:\brequire|\bimport)\s*\(\s*['"`](?:node:)?https?['"`]\s*\)(?s:.{0,600}?))" + sink,
            R"(\bfrom\s+['"`](?:node:)?https?['"`](?s:.{0,600}?))" + sink,
            R"(\bfetch\s*\(\s*(?:['"`]https?:|[A-Za-z_$][\w$.]*\s*[,)])(?s:.{0,400}?))" + sink,
        }) {
      auto re = base::re::Regex::Compile(p);
      if (re) res.push_back(std::move(*re));
    }
    std::vector<const base::re::Regex*> out;
    for (const auto& re : res) out.push_back(&re);
    return out;
  }();
  return list;
}

}  // namespace

std::string IOCs::FindDownloadExec(std::string_view text) const {
  // A shell joins a line ending in a backslash with the next: `curl … \<newline> | sh` is one
  // pipeline, and is matched as the shell reads it.
  std::string joined;
  if (text.find("\\\n") != std::string_view::npos ||
      text.find("\\\r\n") != std::string_view::npos) {
    joined.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\\') {
        if (text.substr(i + 1, 1) == "\n") {
          ++i;
          continue;
        }
        if (text.substr(i + 1, 2) == "\r\n") {
          i += 2;
          continue;
        }
      }
      joined.push_back(text[i]);
    }
    text = joined;
  }
  for (const auto& re : DownloadExec) {
    if (auto m = re.Find(text); m && m->size() > 0) {
      return std::string(text.substr(m->begin, m->size()));
    }
  }
  for (const auto* re : download_exec_spellings()) {
    if (auto m = re->Find(text); m && m->size() > 0) {
      return std::string(text.substr(m->begin, m->size()));
    }
  }
  return "";
}

std::string IOCs::FindAICLIAbuse(std::string_view text) const {
  for (const auto& re : AICLIAbuseRe) {
    if (auto m = re.Find(text); m && m->size() > 0) {
      return std::string(text.substr(m->begin, m->size()));
    }
  }
  return "";
}

TextHits IOCs::Scan(std::string_view text) const {
  TextHits h;
  const Matcher& m = *matcher_;
  if (!m.table) {
    const std::vector<std::string>* lists[Matcher::kListKinds] = {
        &LiteralSignatures, &XorKeys,        &BlockchainRPCHosts, &Wallets,
        &MaliciousIPs,      &MaliciousHosts, &C2URLPaths,         &TelegramIndicators};
    for (size_t k = 0; k < Matcher::kListKinds; ++k) {
      if (static_cast<Matcher::Kind>(k) == Matcher::Kind::kWallet) continue;
      auto* out = Matcher::ListOf(h, static_cast<Matcher::Kind>(k));
      for (size_t i = 0; i < lists[k]->size(); ++i) {
        if (contains(text, (*lists[k])[i])) out->push_back(static_cast<int>(i));
      }
    }
    h.has_http = contains(text, "http");
    h.marker = Marker.Match(text);
    h.unsettled = true;
  } else {
    Matcher::Found f;
    m.ac.Scan(text, [&](int id) {
      const auto k = m.kind[static_cast<size_t>(id)];
      const int i = m.index[static_cast<size_t>(id)];
      switch (k) {
        case Matcher::Kind::kAtom:
          f.atoms.push_back(i);
          break;
        case Matcher::Kind::kHTTP:
          h.has_http = true;
          break;
        case Matcher::Kind::kDotlessI:
          f.dotless_i = true;
          break;
        case Matcher::Kind::kKelvin:
          f.kelvin = true;
          break;
        case Matcher::Kind::kLongS:
          f.long_s = true;
          break;
        default:
          Matcher::ListOf(h, k)->push_back(i);
          break;
      }
      return true;
    });
    for (size_t k = 0; k < Matcher::kListKinds; ++k) {
      auto* l = Matcher::ListOf(h, static_cast<Matcher::Kind>(k));
      std::sort(l->begin(), l->end());
    }
    h.marker = m.AnyMarker(text, f, &h.unsettled);
    // Folded ASCII equals lower-casing unless a rune lower-cases to an ASCII letter.
    if (m.ascii_wallets) {
      if (f.dotless_i || f.kelvin) m.WalletsThroughFoldingRunes(text, h.wallets);
      return h;
    }
  }
  // Wallets compare as lower-cased texts.
  h.wallets.clear();
  if (!Wallets.empty()) {
    const std::string lower = base::strings::ToLower(text);
    for (size_t i = 0; i < Wallets.size(); ++i) {
      if (contains(lower, base::strings::ToLower(Wallets[i])))
        h.wallets.push_back(static_cast<int>(i));
    }
  }
  return h;
}

bool IOCs::HasMarker(std::string_view text) const {
  const Matcher& m = *matcher_;
  auto in_text = [&](const std::string& s) { return contains(text, s); };
  if (!m.table) {
    return Marker.Match(text) || std::any_of(XorKeys.begin(), XorKeys.end(), in_text) ||
           std::any_of(LiteralSignatures.begin(), LiteralSignatures.end(), in_text);
  }
  Matcher::Found f;
  bool hit = false;
  m.ac.Scan(text, [&](int id) {
    switch (m.kind[static_cast<size_t>(id)]) {
      case Matcher::Kind::kLiteral:
      case Matcher::Kind::kXorKey:
        hit = true;
        return false;
      case Matcher::Kind::kAtom:
        f.atoms.push_back(m.index[static_cast<size_t>(id)]);
        break;
      case Matcher::Kind::kKelvin:
        f.kelvin = true;
        break;
      case Matcher::Kind::kLongS:
        f.long_s = true;
        break;
      default:
        break;
    }
    return true;
  });
  return hit || m.AnyMarker(text, f);
}

}  // namespace rookhollow::iocs
