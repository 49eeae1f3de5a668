// Indicator database of the npm family and package manifest rule tests: the shared test set
// plus made-up packages, modules, worm file names and dependency sets.
#pragma once

#include <string>
#include <vector>

#include "fixture.h"

namespace rookhollow::scan::testing {

inline constexpr std::string_view kWormFile = "zq_worm.js";
inline constexpr std::string_view kWormWorkflow = "zq-worm-workflow.yml";
// Path and version are joined by one space, so the fence test can append the value to "require "
// and get a go.mod line; kGoModule2 carries no version.
inline constexpr std::string_view kGoModule = "github.com/zq-bad/mod v0.0.0-2024-abcdef";
inline constexpr std::string_view kGoModule2 = "github.com/zq-bad/other";
inline constexpr std::string_view kPackagist = "zq-vendor/bad-lib";
// Mixed case, and listed only with the versions dev-main and 1.2.3, while kPackagist is listed
// without versions.
inline constexpr std::string_view kPackagistBranches = "Zq-Vendor/Two-Factor";

// Not a superset of TestIOCs: xor_keys, wallets and file hashes, among others, are left out, so
// kXor1 is no indicator here.
inline iocs::IOCsPtr PackageIOCs() {
  base::json::Json j = {
      {"version", "1"},
      {"literal_signatures", {kSig1, kSig2}},
      {"marker_regexes", {kMarkerRegex}},
      {"malicious_ips", {kIP}},
      {"malicious_hosts", {kHost}},
      {"config_files", {"next.config.js"}},
      {"entry_files", {"server.js"}},
      {"compromised_npm",
       {{"zq-any", {"*"}},
        {"zq-pkg", {"1.0.1", "2.0.0"}},
        {"@zq/scoped", {"3.1.4"}},
        {"zq-clean", {"9.9.9"}},
        {"zq-pre", {"0.1.2-2773.beta.0"}}}},
      {"compromised_go", {kGoModule, kGoModule2}},
      {"compromised_packagist", {kPackagist}},
      {"compromised_packagist_versions", {{kPackagistBranches, {"dev-main", "1.2.3"}}}},
      {"worm_files", {kWormFile, kWormWorkflow}},
      {"suspicious_dep_sets", {{"zq-keys", "zq-screen"}, {"zq-alone"}}},
  };
  auto r = iocs::Parse(base::json::Dump(j), "test");
  EXPECT_TRUE(r.has_value()) << r.error().message;
  // EXPECT_TRUE does not stop the test, so a parse failure carries on with a null set.
  return r ? *r : nullptr;
}

class PackageTest : public ScanTest {
 protected:
  // Replaces the TestIOCs set from the base's member initializer before a test body calls Make()
  // or Context().
  PackageTest() { iocs_ = PackageIOCs(); }
};

}  // namespace rookhollow::scan::testing
