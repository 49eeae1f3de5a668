// rookhollow:allow-signatures (this file holds indicator text)
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "base/re.h"
#include "base/strings.h"
#include "iocs/iocs.h"

namespace rookhollow::iocs {
namespace {

using Json = base::json::Json;

std::string Sha256Hex(std::string_view s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EXPECT_EQ(EVP_Digest(s.data(), s.size(), md, &n, EVP_sha256(), nullptr), 1);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

Json BundledJson() { return Json::parse(Bundled()); }

IOCsPtr BundledIOCs() {
  auto r = Parse(Bundled(), "bundled");
  EXPECT_TRUE(r) << r.error().message;
  return r ? *r : nullptr;
}

TEST(BuiltinFile, ParsesAsBundled) {
  auto x = BundledIOCs();
  ASSERT_TRUE(x);
  EXPECT_EQ(x->Source, "bundled");
  auto loaded = Load("");
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ((*loaded)->Version, x->Version);
}

// The keys that hold indicator values; the generic keys hold the program's own expressions
// (checked against its built-in lists below) and the rest is metadata.
bool IsIndicatorKey(const std::string& key) {
  static const std::set<std::string> kNotIndicators = {"_note",
                                                       "schema",
                                                       "version",
                                                       "updated",
                                                       "sources",
                                                       "_generic_note",
                                                       "hidden_padding_min",
                                                       "download_exec_regexes",
                                                       "exec_sink_regexes",
                                                       "ai_cli_abuse_regexes",
                                                       "campaigns",
                                                       "groups"};
  return !kNotIndicators.contains(key);
}

// Every indicator value of the built-in file as (key, value): a list entry as its string, an
// entry of a name-to-versions table as [name, version], a dependency set as its list of names.
std::vector<std::pair<std::string, Json>> IndicatorValues(const Json& d) {
  std::vector<std::pair<std::string, Json>> out;
  for (const auto& [key, v] : d.items()) {
    if (!IsIndicatorKey(key)) continue;
    if (v.is_string()) {
      out.emplace_back(key, v);
    } else if (v.is_object()) {
      for (const auto& [name, versions] : v.items()) {
        for (const auto& ver : versions) out.emplace_back(key, Json::array({name, ver}));
      }
    } else {
      for (const auto& e : v) out.emplace_back(key, e);
    }
  }
  return out;
}

// Every release of a group of the built-in file as (key, value), in the form of IndicatorValues.
std::vector<std::pair<std::string, Json>> GroupValues(const Json& group) {
  std::vector<std::pair<std::string, Json>> out;
  for (const auto& [key, v] : group.items()) {
    if (v.is_object()) {
      for (const auto& [name, versions] : v.items()) {
        for (const auto& ver : versions) out.emplace_back(key, Json::array({name, ver}));
      }
    } else if (v.is_array()) {
      for (const auto& e : v) out.emplace_back(key, e);
    }
  }
  return out;
}

// A value that only pads a list: a documentation address, a host under .invalid, a
// "rookhollow-reserved-" name or the SHA-256 of "reserved:<key>:<n>".
bool IsFiller(const std::string& key, const Json& v) {
  if (!v.is_string()) return false;
  const std::string s = v.get<std::string>();
  if (s.find("rookhollow-reserved") != std::string::npos || s.ends_with(".invalid")) return true;
  if (key == "malicious_ips") {
    return s.starts_with("192.0.2.") || s.starts_with("198.51.100.") || s.starts_with("203.0.113.");
  }
  if (key.find("sha256") != std::string::npos) {
    for (int n = 1; n <= 64; ++n) {
      if (s == Sha256Hex(fmt::format("reserved:{}:{}", key, n))) return true;
    }
  }
  return false;
}

Json Provenance() {
  auto text =
      base::fs::ReadFile(std::string(RH_SOURCE_DIR) + "/tests/fixtures/indicator-provenance.json");
  EXPECT_TRUE(text.has_value());
  return text ? Json::parse(*text) : Json::object();
}

TEST(BuiltinFile, KeysAndForm) {
  const Json d = BundledJson();
  for (const auto& [key, v] : d.items()) {
    if (!v.is_array()) continue;
    std::set<std::string> distinct;
    for (const auto& e : v) distinct.insert(e.dump());
    EXPECT_EQ(distinct.size(), v.size()) << "duplicate entry in " << key;
  }
  // 42 keys of the record plus the five notes and metadata keys.
  EXPECT_EQ(d.size(), 47u);
  // A campaign names only indicators that the other keys list: their values, and the package
  // names of compromised_npm and compromised_packagist_versions.
  std::set<std::string> listed;
  for (const auto& [key, v] : IndicatorValues(d)) {
    if (v.is_string()) listed.insert(v.get<std::string>());
  }
  for (const char* key : {"compromised_npm", "compromised_packagist_versions"}) {
    for (const auto& [name, versions] : d[key].items()) listed.insert(name);
  }
  ASSERT_TRUE(d["campaigns"].is_object());
  for (const auto& [campaign, members] : d["campaigns"].items()) {
    for (const auto& m : members) {
      EXPECT_TRUE(listed.contains(m.get<std::string>())) << campaign << ": " << m.dump();
    }
  }
  for (const char* key : {"version", "history_payload_regex", "hidden_padding_min", "_note",
                          "schema", "updated", "_generic_note"}) {
    EXPECT_TRUE(d.contains(key)) << key;
  }
  EXPECT_EQ(d["schema"], 1);
  EXPECT_EQ(d["hidden_padding_min"], 150);
  EXPECT_TRUE(
      base::re::Regex::Compile(R"(^\d+\.\d+\.\d+\.\d+$)")->Match(d["version"].get<std::string>()));
  EXPECT_TRUE(
      base::re::Regex::Compile(R"(^\d{4}-\d{2}-\d{2}$)")->Match(d["updated"].get<std::string>()));
  EXPECT_TRUE(d["version"].get<std::string>().starts_with(
      base::strings::ReplaceAll(d["updated"].get<std::string>(), "-", ".") + "."));
  for (const auto& [name, list] : d["compromised_npm"].items()) EXPECT_FALSE(list.empty()) << name;
  for (const auto& k : d["xor_keys"]) {
    const std::string key = k.get<std::string>();
    EXPECT_EQ(key.size(), 16u) << key;
    for (char c : key) EXPECT_TRUE(c > 0x20 && c < 0x7f) << key;
  }
  // The one-line note carries the allow marker within the first 512 bytes.
  EXPECT_NE(Bundled().substr(0, 512).find(kAllowMarker), std::string_view::npos);
  EXPECT_EQ(d["_note"].get<std::string>().find('\n'), std::string::npos);
  EXPECT_NE(d["_note"].get<std::string>().find(kAllowMarker), std::string::npos);
}

TEST(BuiltinFile, GenericAndFamilyListsMatchTheProgramDefaults) {
  auto x = BundledIOCs();
  ASSERT_TRUE(x);
  EXPECT_EQ(x->DownloadExecRegexes, BuiltinDownloadExecRegexes());
  EXPECT_EQ(x->ExecSinkRegexes, BuiltinExecSinkRegexes());
  EXPECT_EQ(x->AICLIAbuse, BuiltinAICLIAbuseRegexes());
  EXPECT_EQ(x->HiddenPaddingMin, 150);
}

// The file holds published values only: no list is padded to a count.
TEST(BuiltinFile, HoldsNoFiller) {
  for (const auto& [key, v] : IndicatorValues(BundledJson())) {
    EXPECT_FALSE(IsFiller(key, v)) << key << ": " << v.dump();
  }
}

// Every indicator value has its public source in the provenance list checked in beside the
// tests, each source naming what publishes it.
TEST(BuiltinFile, EveryValueHasAPublishedSource) {
  const Json p = Provenance();
  ASSERT_TRUE(p.contains("values") && p.contains("sources"));
  std::map<std::pair<std::string, std::string>, std::string> source;
  for (const auto& e : p["values"]) {
    source[{e["key"].get<std::string>(), e["value"].dump()}] = e["source"].get<std::string>();
  }
  const auto values = IndicatorValues(BundledJson());
  ASSERT_FALSE(values.empty());
  const auto sref = base::re::Regex::Compile(R"(\bS\d+\b)");
  ASSERT_TRUE(sref);
  for (const auto& [key, v] : values) {
    const auto it = source.find({key, v.dump()});
    ASSERT_NE(it, source.end()) << key << ": " << v.dump() << " has no source";
    EXPECT_FALSE(it->second.empty()) << key << ": " << v.dump();
    // A source number names an entry of the source list.
    for (const auto& m : sref->FindAll(it->second)) {
      const std::string ref = it->second.substr(m.begin, m.size());
      EXPECT_TRUE(p["sources"].contains(ref)) << it->second;
    }
  }
  // A group's releases share the group's source.
  ASSERT_TRUE(p.contains("groups"));
  const Json bundled = BundledJson();
  for (const auto& [name, group] : bundled["groups"].items()) {
    ASSERT_TRUE(p["groups"].contains(name)) << name << " has no source";
    const std::string src = p["groups"][name]["source"].get<std::string>();
    const auto refs = sref->FindAll(src);
    ASSERT_FALSE(refs.empty()) << src;
    for (const auto& m : refs) EXPECT_TRUE(p["sources"].contains(src.substr(m.begin, m.size())));
    EXPECT_FALSE(GroupValues(group).empty()) << name;
  }
}

// The second research round: a sample of each of its sources as the rules look it up, and the
// releases of the one secondary compilation told apart as its group.
TEST(BuiltinFile, CarriesTheSecondResearchRound) {
  auto x = BundledIOCs();
  ASSERT_TRUE(x);
  ASSERT_EQ(x->Groups.size(), 1u);
  const std::string group = x->Groups.begin()->first;
  auto npm = [&](const std::string& name, const std::string& version) {
    const auto it = x->CompromisedNPM.find(name);
    return it != x->CompromisedNPM.end() &&
           std::find(it->second.begin(), it->second.end(), version) != it->second.end();
  };
  struct Release {
    std::string name, version;
    bool grouped;
  };
  const Release listed[] = {
      {"vant", "4.9.14", false},                       // S33, S32, S34
      {"@rspack/core", "1.1.7", false},                // S35
      {"eslint-config-prettier", "10.1.7", false},     // S36, S37
      {"got-fetch", "5.1.12", false},                  // S38
      {"is", "3.3.1", false},                          // S32
      {"nx", "21.5.0", false},                         // S39
      {"@lottiefiles/lottie-player", "2.0.6", false},  // S40
      {"@solana/web3.js", "1.95.7", false},            // S41
      {"@antv/g2", "5.5.8", false},                    // S43, S44
      {"@fairwords/websocket", "1.0.39", false},       // S46
      {"@mistralai/mistralai", "2.2.4", false},        // S47
      {"art-template", "4.13.7", false},               // S48
      {"prebid-universal-creative", "1.17.3", false},  // S50
      {"kill-port", "2.0.3", false},                   // S54
      {"keyv", "6.0.0", true},                         // the compilation alone
      {"@ctrl/deluge", "7.2.1", true},
      {"@mastra/auth", "1.0.3", true},
      {"@redhat-cloud-services/types", "3.6.4", true},
  };
  for (const auto& r : listed) {
    EXPECT_TRUE(npm(r.name, r.version)) << r.name << "@" << r.version;
    EXPECT_EQ(x->GroupOf(r.name + "@" + r.version), r.grouped ? group : "") << r.name;
  }
  // What the notes call the clean bait, a withdrawn flag or a clean neighbour is not listed.
  for (const auto& [name, version] : std::vector<std::pair<std::string, std::string>>{
           {"easy-day-js", "1.11.21"}, {"@nx/key", "5.0.7"}, {"@solana/web3.js", "1.95.8"}}) {
    EXPECT_FALSE(npm(name, version)) << name << "@" << version;
  }
  const auto go = [&](const std::string& module) {
    return std::find(x->CompromisedGo.begin(), x->CompromisedGo.end(), module) !=
           x->CompromisedGo.end();
  };
  EXPECT_TRUE(go("github.com/boltdb-go/bolt v1.3.1"));      // S52
  EXPECT_TRUE(go("github.com/shopsprint/decimal v1.3.3"));  // S53
  const std::string vape = "github.com/juxtaposition1/v.a.p.e v0.0.0-20260806100501-bde6a26bd440";
  EXPECT_TRUE(go(vape));
  EXPECT_EQ(x->GroupOf(vape), group);
  EXPECT_EQ(x->GroupOf("github.com/boltdb-go/bolt v1.3.1"), "");

  // Text indicators, found by the one pass and named as their campaign's.
  struct Text {
    std::string text, entry, campaign;
    std::vector<int> TextHits::*hits;
    const std::vector<std::string> Raw::*list;
  };
  const Text texts[] = {
      {"x='niagA oG eW ereH :duluH-iahS'", "niagA oG eW ereH :duluH-iahS", "Shai-Hulud",
       &TextHits::literals, &Raw::LiteralSignatures},  // S31
      {"q('firedalazer')", "firedalazer", "Nx Console compromise", &TextHits::literals,
       &Raw::LiteralSignatures},  // S45
      {"http://80.78.28.72/tokens", "80.78.28.72", "vant compromise", &TextHits::ips,
       &Raw::MaliciousIPs},  // S33, S34
      {"fetch('https://sol-rpc.xyz/')", "sol-rpc.xyz", "solana web3.js compromise",
       &TextHits::hosts, &Raw::MaliciousHosts},  // S42
      {"https://t.m-kosche.com/api", "t.m-kosche.com", "Shai-Hulud", &TextHits::hosts,
       &Raw::MaliciousHosts},  // S44
      {"wss://memory.whalent.com", "memory.whalent.com", "whalent agent compromise",
       &TextHits::hosts, &Raw::MaliciousHosts},  // S49
      {"https://npmjs.help/", "npmjs.help", "chalk and debug compromise", &TextHits::hosts,
       &Raw::MaliciousHosts},  // S51
      {"https://www.npnjs.com/", "npnjs.com", "eslint-config-prettier compromise", &TextHits::hosts,
       &Raw::MaliciousHosts},  // S55
      {"to 0x7e28d9889f414b06c19a22a9bd316f0ac279a4d6",
       "0x7e28D9889f414B06c19a22A9Bd316f0AC279a4d6", "IronWorm", &TextHits::wallets, &Raw::Wallets},
  };
  for (const auto& t : texts) {
    const TextHits hits = x->Scan(t.text);
    const auto& found = hits.*t.hits;
    ASSERT_FALSE(found.empty()) << t.text;
    const std::string& entry = ((*x).*t.list)[static_cast<size_t>(found.front())];
    EXPECT_EQ(entry, t.entry);
    EXPECT_EQ(x->CampaignOf(entry), t.campaign) << entry;
  }
  const std::string vant_js = "92c486bcc03a68b5b0b914417bca063bf40ad08db246a1c3f11bb8999afedf43";
  EXPECT_TRUE(x->FileHashes.contains(vant_js));
  EXPECT_EQ(x->CampaignOf(vant_js), "vant compromise");
  // Listed npm packages of other campaigns are named by their package names; PolinRider's own
  // are named by none.
  for (const auto& [package, campaign] : std::vector<std::pair<std::string, std::string>>{
           {"chalk", "chalk and debug compromise"},
           {"debug", "chalk and debug compromise"},
           {"axios", "axios compromise"},
           {"@ctrl/tinycolor", "Shai-Hulud"},
           {"@ctrl/ngx-rightclick", "Shai-Hulud"},
           {"@antv/g2", "Shai-Hulud"},
           {"@shadanai/openclaw", "axios compromise"},
           {"eslint-plugin-prettier", "eslint-config-prettier compromise"},
           {"nx", "Nx s1ngularity compromise"},
           {"@rspack/core", "rspack compromise"},
           {"tailwind-mainanimation", ""},
           {"tailwindcss-style-animate", ""}}) {
    EXPECT_TRUE(x->CompromisedNPM.contains(package)) << package;
    EXPECT_EQ(x->CampaignOf(package), campaign) << package;
  }
  // So are Packagist packages.
  for (const auto& [package, campaign] : std::vector<std::pair<std::string, std::string>>{
           {"laravel-lang/lang", "laravel-lang compromise"},
           {"laravel-lang/attributes", "laravel-lang compromise"},
           {"intercom/intercom-php", "Shai-Hulud"},
           {"visanduma/nova-two-factor", ""}}) {
    EXPECT_EQ(x->CampaignOf(package), campaign) << package;
  }
  EXPECT_TRUE(x->IsWormFile("gh-token-monitor.sh"));
}

// The research notes the provenance list was taken from: ../shared beside the clone, or the file
// RH_INDICATOR_RESEARCH names; the later rounds stand beside it ("-2.md" and its appendix).
std::string ResearchNotes() {
  if (const char* env = std::getenv("RH_INDICATOR_RESEARCH"); env && *env) return env;
  return std::string(RH_SOURCE_DIR) + "/../shared/indicators-research.md";
}

// Each value of the provenance list stands in the research notes: a text whole, a name and its
// version (or a module and its version) on one line, a dependency set's names on one line; and
// each release of a group stands on one line of the notes with its name and version quoted.
TEST(BuiltinFile, ProvenanceStandsInTheResearchNotes) {
  const std::string path = ResearchNotes();
  auto notes = base::fs::ReadFile(path);
  if (!notes) GTEST_SKIP() << "no indicator research notes at " << path;
  const std::string stem = path.substr(0, path.size() - std::string_view(".md").size());
  for (const char* later : {"-2.md", "-2-appendix.md"}) {
    auto more = base::fs::ReadFile(stem + later);
    ASSERT_TRUE(more) << "no " << stem << later;
    *notes += "\n" + *more;
  }
  const auto lines = base::strings::Split(*notes, "\n");
  auto on_one_line = [&](const std::vector<std::string>& parts) {
    return std::any_of(lines.begin(), lines.end(), [&](std::string_view l) {
      return std::all_of(parts.begin(), parts.end(), [&](const std::string& part) {
        return l.find(part) != std::string_view::npos;
      });
    });
  };
  // A marker expression may be the published one widened to take white space between its
  // tokens (as a script reads them): both are compared without their optional white space.
  auto without_spaces = [](std::string_view text) {
    std::string out(text);
    for (size_t at; (at = out.find("\\s*")) != std::string::npos;) out.erase(at, 3);
    return out;
  };
  std::vector<std::string> narrow_lines;
  for (auto l : lines) narrow_lines.push_back(without_spaces(l));
  const Json provenance = Provenance();
  for (const auto& e : provenance["values"]) {
    const std::string key = e["key"].get<std::string>();
    const Json& v = e["value"];
    std::vector<std::string> parts;
    if (key == "marker_regexes" && v.is_string()) {
      const std::string narrow = without_spaces(v.get<std::string>());
      EXPECT_TRUE(std::any_of(narrow_lines.begin(), narrow_lines.end(),
                              [&](const std::string& l) { return l.find(narrow) != l.npos; }))
          << key << ": " << v.dump() << " is not in " << path;
      continue;
    }
    if (v.is_string()) {
      const std::string s = v.get<std::string>();
      if (key == "compromised_go") {
        for (auto part : base::strings::Split(s, " ")) parts.emplace_back(part);
      } else {
        parts.push_back(s);
      }
    } else {
      for (const auto& part : v) parts.push_back(part.get<std::string>());
      // "*" stands for a package listed for every version.
      if (parts.size() == 2 && parts[1] == "*") parts.pop_back();
    }
    EXPECT_TRUE(on_one_line(parts)) << key << ": " << v.dump() << " is not in " << path;
  }
  // Lines by the texts they quote, as the group lists are long.
  std::map<std::string, std::vector<size_t>, std::less<>> quoting;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string_view l = lines[i];
    for (size_t a = l.find('`'); a != std::string_view::npos;) {
      const size_t b = l.find('`', a + 1);
      if (b == std::string_view::npos) break;
      quoting[std::string(l.substr(a + 1, b - a - 1))].push_back(i);
      a = l.find('`', b + 1);
    }
  }
  const Json bundled = BundledJson();
  for (const auto& [name, group] : bundled["groups"].items()) {
    for (const auto& [key, v] : GroupValues(group)) {
      std::vector<std::string> parts;
      if (v.is_string()) {
        const std::string module = v.get<std::string>();
        for (auto part : base::strings::Split(module, " ")) parts.emplace_back(part);
      } else {
        for (const auto& part : v) parts.push_back(part.get<std::string>());
      }
      const auto it = quoting.find(parts.front());
      const bool found =
          it != quoting.end() && std::any_of(it->second.begin(), it->second.end(), [&](size_t i) {
            return std::all_of(parts.begin() + 1, parts.end(), [&](const std::string& part) {
              return lines[i].find("`" + part + "`") != std::string_view::npos;
            });
          });
      EXPECT_TRUE(found) << name << ": " << key << " " << v.dump() << " is not in the notes";
    }
  }
}

}  // namespace
}  // namespace rookhollow::iocs
