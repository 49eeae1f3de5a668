// rookhollow:allow-signatures (this file holds indicator text)
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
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

// The least number of entries of each list: the built-in file carries at least these, more where
// public research names more.
const std::map<std::string, size_t>& MinimumCounts() {
  static const std::map<std::string, size_t> counts = {
      {"literal_signatures", 26},
      {"xor_keys", 4},
      {"marker_regexes", 17},
      {"blockchain_rpc_hosts", 10},
      {"wallets", 8},
      {"malicious_ips", 25},
      {"malicious_hosts", 15},
      {"c2_url_paths", 21},
      {"telegram_indicators", 2},
      {"fake_font_sha256", 6},
      {"fake_font_names", 7},
      {"config_files", 50},
      {"entry_files", 20},
      {"propagation_scripts", 6},
      {"gitignore_iocs", 3},
      {"compromised_npm", 30},
      {"compromised_go", 16},
      {"compromised_packagist", 10},
      {"compromised_packagist_versions", 1},
      {"malicious_file_sha256", 8},
      {"rat_dir_names", 6},
      {"rat_service_names", 3},
      {"rat_env_keys", 4},
      {"rat_files", 3},
      {"process_regexes", 30},
      {"process_kill_regexes", 17},
      {"shell_regexes", 9},
      {"scheduled_task_keywords", 15},
      {"scheduled_task_critical", 6},
      {"ci_evasion_hostnames", 4},
      {"tasks_json_loader_keywords", 11},
      {"download_exec_regexes", 13},
      {"exec_sink_regexes", 11},
      {"worm_files", 5},
      {"ai_cli_abuse_regexes", 4},
      {"suspicious_dep_sets", 1},
      {"exfil_repo_names", 3},
      {"sources", 13},
  };
  return counts;
}

bool IsReserved(const std::string& key, const Json& v) {
  if (!v.is_string()) return false;
  const std::string s = v.get<std::string>();
  if (key == "malicious_ips") {
    return s.starts_with("192.0.2.") || s.starts_with("198.51.100.") || s.starts_with("203.0.113.");
  }
  if (key.find("sha256") != std::string::npos) {
    for (int n = 1; n <= 64; ++n) {
      if (s == Sha256Hex(fmt::format("reserved:{}:{}", key, n))) return true;
    }
    return false;
  }
  return s.find("rookhollow-reserved-") != std::string::npos;
}

TEST(BuiltinFile, KeysAndCounts) {
  const Json d = BundledJson();
  for (const auto& [key, n] : MinimumCounts()) {
    ASSERT_TRUE(d.contains(key)) << key;
    EXPECT_GE(d[key].size(), n) << key;
    if (d[key].is_array()) {
      std::set<std::string> distinct;
      for (const auto& e : d[key]) distinct.insert(e.dump());
      EXPECT_EQ(distinct.size(), d[key].size()) << "duplicate entry in " << key;
    }
  }
  // 40 keys of the record plus the five notes and metadata keys.
  EXPECT_EQ(d.size(), 45u);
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

  size_t versions = 0;
  for (const auto& [name, list] : d["compromised_npm"].items()) {
    versions += list.size();
    EXPECT_FALSE(list.empty()) << name;
  }
  EXPECT_GE(versions, 33u);
  EXPECT_EQ(d["compromised_packagist_versions"]["visanduma/nova-two-factor"].size(), 4u);
  EXPECT_EQ(d["suspicious_dep_sets"][0].size(), 2u);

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
  EXPECT_EQ(x->TronWallets.size(), 4u);
}

// Reserved fillers must be recognisably inert.
TEST(BuiltinFile, ReservedValuesAreInert) {
  const Json d = BundledJson();
  const std::string_view kPrefix = "rookhollow-reserved-";
  for (const auto& [key, v] : d.items()) {
    if (!v.is_array()) continue;
    for (size_t i = 0; i < v.size(); ++i) {
      if (!v[i].is_string()) continue;
      const std::string s = v[i].get<std::string>();
      if (s.find("reserved") == std::string::npos) continue;
      if (key.find("sha256") != std::string::npos) continue;
      const bool host_like = key == "blockchain_rpc_hosts" || key == "malicious_hosts";
      if (host_like) {
        EXPECT_TRUE(s.starts_with(kPrefix) && s.ends_with(".invalid")) << key << ": " << s;
      } else if (key == "c2_url_paths") {
        EXPECT_TRUE(s.starts_with("/" + std::string(kPrefix))) << key << ": " << s;
      } else {
        EXPECT_TRUE(s.starts_with(kPrefix)) << key << ": " << s;
      }
    }
  }
  // Hash fillers are the SHA-256 of "reserved:<key>:<n>", numbered from 1 within the reserved run.
  for (const char* key : {"fake_font_sha256", "malicious_file_sha256"}) {
    int n = 0;
    for (const auto& h : d[key]) {
      const std::string want = Sha256Hex(fmt::format("reserved:{}:{}", key, n + 1));
      if (h == want) ++n;
    }
    if (std::string_view(key) == "fake_font_sha256") {
      EXPECT_EQ(n, 6) << key;
    }
  }
}

// Fillers only make up the least count of a list whose published values are fewer: a list with
// fillers holds exactly that count, and the fillers come after every published value.
TEST(BuiltinFile, ReservedValuesOnlyFillUpToTheMinimum) {
  const Json d = BundledJson();
  for (const auto& [key, minimum] : MinimumCounts()) {
    const Json& list = d[key];
    if (!list.is_array()) continue;
    size_t reserved = 0;
    bool after_reserved = false;
    for (const auto& v : list) {
      if (IsReserved(key, v)) {
        ++reserved;
        after_reserved = true;
      } else {
        EXPECT_FALSE(after_reserved) << key << ": published value after a filler: " << v;
      }
    }
    if (reserved > 0) {
      EXPECT_EQ(list.size(), minimum) << key;
    }
  }
  EXPECT_EQ(std::count_if(d["malicious_ips"].begin(), d["malicious_ips"].end(),
                          [](const Json& v) { return IsReserved("malicious_ips", v); }),
            10);
}

}  // namespace
}  // namespace rookhollow::iocs
