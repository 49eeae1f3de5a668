// Indicator database of the configuration, propagation, editor and asset rule tests: the
// values of the shared test set plus made-up script, artefact, keyword and font entries.
#pragma once

#include <string>
#include <vector>

#include "fixture.h"

namespace rookhollow::scan::testing {

// Orchestrator script names; kBothName is also an artefact of .gitignore.
inline constexpr std::string_view kScriptName = "zq_push.sh";
inline constexpr std::string_view kBothName = "zq_both.bat";
// Artefacts the campaign adds to .gitignore.
inline constexpr std::string_view kArtefact = "zq_artefact.log";
inline constexpr std::string_view kBranchFile = "branch_structure.json";
// Campaign font names.
inline constexpr std::string_view kFontName = "zq-solid.woff2";
inline constexpr std::string_view kTtfName = "zq-font.ttf";
// Loader keywords of task bodies, in list order.
inline const std::vector<std::string> kKeywords = {"zqkw-1", "zqkw-2", "zqkw-3",
                                                   "zqkw-4", "zqkw-5", "zqkw-6"};

// `font_hashes` fill fake_font_sha256, `keywords` tasks_json_loader_keywords.
inline iocs::IOCsPtr RulesIOCs(const std::vector<std::string>& font_hashes = {},
                               const std::vector<std::string>& keywords = kKeywords) {
  base::json::Json j = {
      {"version", "1"},
      {"literal_signatures", {kSig1, kSig2}},
      {"marker_regexes", {kMarkerRegex}},
      {"xor_keys", {kXor1, kXor2}},
      {"blockchain_rpc_hosts", {kRPC}},
      {"wallets", {kWallet}},
      {"malicious_ips", {kIP}},
      {"malicious_hosts", {kHost, "zq-second.example.test"}},
      {"c2_url_paths", {kURLPath}},
      {"telegram_indicators", {kTelegram}},
      {"config_files", {"next.config.js", "vite.config.mjs"}},
      {"entry_files", {"src/index.js", "server.js"}},
      {"propagation_scripts", {kScriptName, kBothName}},
      {"gitignore_iocs", {kBothName, kBranchFile, kArtefact}},
      {"tasks_json_loader_keywords", keywords},
      {"fake_font_names", {kFontName, kTtfName}},
      {"fake_font_sha256", font_hashes},
  };
  auto r = iocs::Parse(base::json::Dump(j), "test");
  EXPECT_TRUE(r.has_value()) << r.error().message;
  return r ? *r : nullptr;
}

class RulesTest : public ScanTest {
 protected:
  RulesTest() { iocs_ = RulesIOCs(); }
};

}  // namespace rookhollow::scan::testing
