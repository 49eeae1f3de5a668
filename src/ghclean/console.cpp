/*
 * Reads what the user types, turns a typed pick into repository numbers, and writes the outcome of
 * a pass as JSON. Stdin() keeps one buffer for the whole process, so input read ahead for one
 * question is still there for the next. PublishedRun holds the address of the current run's
 * context in a single atomic slot that Current() reads. NamedRepos builds a repository list, and
 * InfectedOf later picks from such a list by index.
 */
#include "ghclean/console.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>

#include "base/fs.h"
#include "base/json.h"
#include "base/quote.h"
#include "base/strings.h"
#include "ghclean/ghclean.h"

namespace rookhollow::ghclean {
namespace {

namespace strs = base::strings;

constexpr size_t kMaxInputLine = 1 << 20;

std::atomic<const remediate::Context*> g_published_run{nullptr};

// from_chars takes no leading '+', so one is stripped first: "+5" gives 5, "++5" gives nothing.
// The whole text must be consumed, so "3x" fails, and so does a value too large for int.
std::optional<int> atoi_strict(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return std::nullopt;
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<std::string> StdinLines::Line(const remediate::Context* cancel) {
  for (;;) {
    if (auto nl = buf_.find('\n'); nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return line;
    }
    // A line that reaches the limit without a line feed is handed out as it stands, and its
    // remainder comes with later calls. At the end of input, or after a read error, an unfinished
    // last line is still returned once.
    if (eof_ || buf_.size() >= kMaxInputLine) {
      if (buf_.empty()) return std::nullopt;
      std::string line = std::move(buf_);
      buf_.clear();
      return line;
    }
    // Checked after the buffer, so a complete line already read is returned even when the run is
    // cancelled. The 100 ms poll below brings control back here regularly while nobody types.
    if (cancel != nullptr && cancel->Done()) return std::nullopt;
    pollfd p{STDIN_FILENO, POLLIN, 0};
    int r = ::poll(&p, 1, 100);
    if (r < 0) {
      if (errno != EINTR) eof_ = true;
      continue;
    }
    if (r == 0) continue;
    char chunk[4096];
    ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (n < 0) {
      if (errno != EINTR && errno != EAGAIN) eof_ = true;
      continue;
    }
    if (n == 0) {
      eof_ = true;
      continue;
    }
    buf_.append(chunk, static_cast<size_t>(n));
  }
}

StdinLines& Stdin() {
  static StdinLines lines;
  return lines;
}

base::Result<std::vector<int>> ParseSelection(std::string_view text, int n) {
  std::vector<int> picked;
  // Indexed directly by the 1-based number, hence the extra slot. The max keeps a negative n from
  // turning into a huge size.
  std::vector<bool> seen(static_cast<size_t>(std::max(n, 0)) + 1, false);
  auto add = [&](int k) -> base::Status {
    if (k < 1 || k > n) return base::Failf("{} is not in 1..{}", k, n);
    if (!seen[static_cast<size_t>(k)]) {
      seen[static_cast<size_t>(k)] = true;
      picked.push_back(k);
    }
    return {};
  };
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ',' || text[i] == ' ') {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < text.size() && text[j] != ',' && text[j] != ' ') ++j;
    const std::string_view field = text.substr(i, j - i);
    i = j;
    // A blank always separates fields, so "2 - 4" is three fields and the lone "-" fails as a
    // range. With n = 5, "3,1-3" gives 3, 1, 2: the second 3 is already marked as seen.
    if (auto dash = field.find('-'); dash != std::string_view::npos) {
      auto a = atoi_strict(strs::TrimSpace(field.substr(0, dash)));
      auto b = atoi_strict(strs::TrimSpace(field.substr(dash + 1)));
      if (!a || !b || *b < *a) return base::Failf("bad range {}", base::Quote(field));
      // The 64-bit counter lets a range end at the largest int without overflowing. add() stops at
      // the first number above n, so a huge upper end costs at most n + 1 steps.
      for (int64_t k = *a; k <= *b; ++k) {
        if (auto s = add(static_cast<int>(k)); !s) return std::unexpected(s.error());
      }
      continue;
    }
    auto k = atoi_strict(field);
    if (!k && strs::IsDecimal(field)) return base::Failf("{} is out of range", base::Quote(field));
    if (!k) return base::Failf("{} is not a number", base::Quote(field));
    if (auto s = add(*k); !s) return std::unexpected(s.error());
  }
  if (picked.empty()) return base::Fail("nothing selected");
  return picked;
}

// Only the address is kept, so ctx must outlive this object. There is one slot and no stack, so
// only one PublishedRun may live at a time.
PublishedRun::PublishedRun(const remediate::Context& ctx) { g_published_run.store(&ctx); }
PublishedRun::~PublishedRun() { g_published_run.store(nullptr); }
const remediate::Context* PublishedRun::Current() { return g_published_run.load(); }

base::Result<std::vector<github::Repo>> NamedRepos(const remediate::Context& ctx,
                                                   const github::Client& client,
                                                   const std::vector<std::string>& names) {
  const github::Context gctx = GitHubContext(ctx);
  std::vector<github::Repo> out;
  for (const auto& name : names) {
    // The first failed lookup or missing push right ends the whole call; no partial list is
    // returned.
    auto r = client.GetRepo(gctx, name);
    if (!r) return std::unexpected(r.error());
    if (!r->Push) return base::Failf("the token cannot push to {}", r->FullName);
    out.push_back(std::move(*r));
  }
  return out;
}

Verified VerifiedBefore(remediate::State& state) {
  Verified v;
  for (const auto& p : state.Progress()) {
    v.Branches += p.Clean + p.Pushed + p.Manual;
    // A repository with only infected branches is not counted. Entries of 3 clean + 1 pushed and
    // of 2 infected give Branches 4, Repos 1.
    if (p.Clean + p.Pushed + p.Manual > 0) ++v.Repos;
  }
  return v;
}

ToFix InfectedOf(const Pass& pass, const std::vector<github::Repo>& repos) {
  ToFix out;
  // Result i belongs to repository i, so `repos` must be the list the pass ran over. A cancelled
  // pass has fewer results than repositories, which the double bound allows for.
  for (size_t i = 0; i < pass.results.size() && i < repos.size(); ++i) {
    int64_t n = 0;
    for (const auto& b : pass.results[i].Branches) n += b.Status == remediate::kInfected ? 1 : 0;
    if (n > 0) out.Repos.push_back(repos[i]);
    out.Branches += n;
  }
  return out;
}

std::string HideToken(std::string text, const std::string& token) {
  if (token.empty()) return text;
  return strs::ReplaceAll(text, token, "***");
}

std::string ResultJSON(std::string_view version, const std::string& login, const Pass& last) {
  base::json::Json j = base::json::Json::object();
  j["version"] = std::string(version);
  j["user"] = login;
  j["apply"] = last.apply;
  j["started"] = base::timefmt::RFC3339(last.started);
  base::json::Json results = base::json::Json::array();
  for (const auto& r : last.results) results.push_back(remediate::ToJson(r));
  j["results"] = std::move(results);
  return base::json::Dump(j, {.indent = "  "});
}

base::Status WriteResult(const std::string& path, std::string_view version,
                         const std::string& login, const Pass& last) {
  mode_t mode = 0600;
  // The mask drops the file-type bits: 0100644 becomes 0644.
  if (auto st = base::fs::Stat(path); st && st->is_regular()) mode = st->mode & 07777;
  return base::fs::WriteAtomic(path, ResultJSON(version, login, last), mode);
}

}  // namespace rookhollow::ghclean
