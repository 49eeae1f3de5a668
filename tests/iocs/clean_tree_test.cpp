// rookhollow:allow-signatures (this file holds indicator text)
//
// Every built-in indicator that rules search for in file contents must find nothing in a clean
// tree: the project's own sources (files that carry the allow marker are exempt, as they are in a
// scan) and a bounded sample of real files under /usr/share, which also meet the command-line and
// shell start-up expressions.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/re.h"
#include "iocs/iocs.h"

namespace rookhollow::iocs {
namespace {

constexpr int64_t kReadCap = 1 << 20;

// Regular files under root in name order, at most `limit`, not entering the named folders and
// never following links.
void Walk(const std::string& root, const std::vector<std::string>& skip_dirs, size_t limit,
          std::vector<std::string>& out) {
  auto entries = base::fs::ReadDir(root);
  if (!entries) return;
  for (const auto& e : *entries) {
    if (out.size() >= limit) return;
    const std::string path = root + "/" + e.name;
    if (e.kind == base::fs::Kind::kDirectory) {
      bool skip = false;
      for (const auto& s : skip_dirs) skip = skip || e.name == s || e.name.starts_with(s + "-");
      if (!skip) Walk(path, skip_dirs, limit, out);
    } else if (e.kind == base::fs::Kind::kRegular) {
      out.push_back(path);
    }
  }
}

// A C2 URL path counts only as a whole path (the content rule's test).
bool ContainsURLPath(std::string_view text, std::string_view path) {
  if (path.empty()) return false;
  if (path.ends_with('/') || path.ends_with('=') || path.ends_with('?')) {
    return text.find(path) != std::string_view::npos;
  }
  for (size_t at = text.find(path); at != std::string_view::npos; at = text.find(path, at + 1)) {
    const size_t end = at + path.size();
    if (end == text.size()) return true;
    const char c = text[end];
    const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_';
    if (!word) return true;
  }
  return false;
}

class CleanTree : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = Parse(Bundled(), "bundled");
    ASSERT_TRUE(r) << r.error().message;
    x_ = *r;
    // Content expressions: what a scan of a tree searches file text and git changes for.
    for (const auto& e : x_->MarkerRegexes) content_.push_back("(?i:" + e + ")");
    content_.push_back(x_->HistoryPayloadRegex);
    // Command-line and shell start-up expressions: a project's own sources may name the tools
    // they detect (a folder name, a domain), so these are held to real third-party files only.
    for (const auto* list : {&x_->ProcessRegexes, &x_->ProcessKillRegexes, &x_->ShellRegexes}) {
      for (const auto& e : *list) command_.push_back("(?i:" + e + ")");
    }
    for (auto* exprs : {&content_, &command_}) {
      auto set = base::re::RegexSet::Compile(*exprs, {.max_mem = 256 << 20});
      ASSERT_TRUE(set) << set.error().message;
      (exprs == &content_ ? content_set_ : command_set_) = std::move(*set);
    }
  }

  // Describes every indicator found in the text.
  std::vector<std::string> Hits(std::string_view text, bool with_commands) const {
    std::vector<std::string> out;
    const TextHits h = x_->Scan(text);
    auto add = [&](const char* what, const std::vector<int>& idx,
                   const std::vector<std::string>& list) {
      for (int i : idx) out.push_back(std::string(what) + " " + list[static_cast<size_t>(i)]);
    };
    add("literal", h.literals, x_->LiteralSignatures);
    add("xor key", h.xor_keys, x_->XorKeys);
    add("rpc host", h.rpc_hosts, x_->BlockchainRPCHosts);
    add("wallet", h.wallets, x_->Wallets);
    add("ip", h.ips, x_->MaliciousIPs);
    add("host", h.hosts, x_->MaliciousHosts);
    add("telegram", h.telegram, x_->TelegramIndicators);
    if (h.has_http) {
      for (int i : h.url_paths) {
        const auto& p = x_->C2URLPaths[static_cast<size_t>(i)];
        if (ContainsURLPath(text, p)) out.push_back("c2 path " + p);
      }
    }
    auto add_expr = [&](const base::re::RegexSet& set, const std::vector<std::string>& exprs) {
      for (int i : set.Match(text)) {
        const auto& e = exprs[static_cast<size_t>(i)];
        auto re = base::re::Regex::Compile(e);
        auto m = re ? re->FindString(text) : std::nullopt;
        out.push_back("expression " + e + " matched " + (m ? m->substr(0, 80) : "?"));
      }
    };
    add_expr(content_set_, content_);
    if (with_commands) add_expr(command_set_, command_);
    return out;
  }

  void ExpectClean(const std::vector<std::string>& files, bool with_commands, size_t* scanned) {
    for (const auto& f : files) {
      auto data = base::fs::ReadCapped(f, kReadCap);
      if (!data || data->data.empty()) continue;
      if (data->data.substr(0, 512).find(kAllowMarker) != std::string::npos) continue;
      ++*scanned;
      for (const auto& hit : Hits(data->data, with_commands)) {
        ADD_FAILURE() << f << ": " << hit << " (a file that must hold indicator text carries \""
                      << kAllowMarker << "\" in its first 512 bytes)";
      }
    }
  }

  IOCsPtr x_;
  std::vector<std::string> content_, command_;
  base::re::RegexSet content_set_, command_set_;
};

TEST_F(CleanTree, ProjectSources) {
  std::vector<std::string> files;
  Walk(RH_SOURCE_DIR, {".git", "build", ".cache", "node_modules"}, 100000, files);
  ASSERT_FALSE(files.empty());
  size_t scanned = 0;
  ExpectClean(files, false, &scanned);
  EXPECT_GT(scanned, 0u);
}

TEST_F(CleanTree, SystemFiles) {
  std::vector<std::string> files;
  for (const char* root : {"/usr/share/doc", "/usr/share/perl5", "/usr/share/javascript",
                           "/usr/share/common-licenses"}) {
    std::vector<std::string> some;
    Walk(root, {}, 300, some);
    files.insert(files.end(), some.begin(), some.end());
  }
  if (files.empty()) GTEST_SKIP() << "no files under /usr/share";
  size_t scanned = 0;
  ExpectClean(files, true, &scanned);
  EXPECT_GT(scanned, 0u);
}

// The checks above must be able to fail: the indicator file itself, read without its marker
// exemption, is full of hits.
TEST_F(CleanTree, DetectsIndicators) {
  const auto hits = Hits(Bundled(), true);
  EXPECT_GT(hits.size(), 100u);
  // At least one hit from each family of checks.
  for (const char* what : {"literal ", "xor key ", "wallet ", "ip ", "host ", "telegram ",
                           "c2 path ", "expression "}) {
    EXPECT_TRUE(std::any_of(hits.begin(), hits.end(), [&](const std::string& h) {
      return h.starts_with(what);
    })) << what;
  }
}

}  // namespace
}  // namespace rookhollow::iocs
