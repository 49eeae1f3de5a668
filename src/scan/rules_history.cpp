// History blob scan: every file version reachable from any ref, read through one
// `git cat-file --batch`, tested for campaign markers.
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/exec.h"
#include "base/filepath.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "scan/git.h"
#include "scan/repo.h"

namespace rookhollow::scan {

using findings::Finding;
using findings::Findings;
using findings::Severity;
namespace strs = base::strings;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kMaxCandidates = 400000;
constexpr int64_t kMaxBlob = kMiB;
constexpr size_t kMaxLine = kMiB;
constexpr size_t kReadBuffer = kMiB;
constexpr size_t kWriteBuffer = 4096;

// A git child with piped standard output (and input when asked), in its own process group.
class Child {
 public:
  bool Start(const std::string& repo, const std::vector<std::string>& args, bool with_input) {
    if (gitProgram().empty()) return false;
    base::exec::Command cmd = gitCommand(repo, args);
    if (with_input) cmd.input = "";  // a pipe that the feeder serves
    return proc_.Start(cmd);
  }
  // Hands the input descriptor to the caller (the feeder owns and closes it).
  int TakeInput() { return proc_.TakeInput(); }
  int Output() const { return proc_.Output(); }
  // Closes the output, kills the process group and reaps the child.
  void Stop() { proc_.Stop(); }

 private:
  base::exec::Process proc_;
};

// Buffered reads from a pipe that give up at a deadline.
class Reader {
 public:
  Reader(int fd, Clock::time_point deadline) : fd_(fd), deadline_(deadline) {
    buf_.resize(kReadBuffer);
  }

  // One line without its line feed; false at the end, on an error, at the deadline or when the
  // line is longer than kMaxLine. A last line without a line feed is returned.
  bool Line(std::string& line) {
    line.clear();
    for (;;) {
      if (pos_ < len_) {
        const char* start = buf_.data() + pos_;
        const void* nl = std::memchr(start, '\n', len_ - pos_);
        const size_t n = nl ? static_cast<const char*>(nl) - start : len_ - pos_;
        if (line.size() + n > kMaxLine) return false;
        line.append(start, n);
        pos_ += n;
        if (nl) {
          ++pos_;
          return true;
        }
      }
      if (!Fill()) return !line.empty() && eof_;
    }
  }

  // Exactly n bytes into `out` (or discarded when out is null); false on a short read.
  bool Bytes(size_t n, std::string* out) {
    if (out) out->clear();
    while (n > 0) {
      if (pos_ == len_ && !Fill()) return false;
      const size_t take = std::min(n, len_ - pos_);
      if (out) out->append(buf_.data() + pos_, take);
      pos_ += take;
      n -= take;
    }
    return true;
  }

 private:
  bool Fill() {
    pos_ = len_ = 0;
    for (;;) {
      const auto left = deadline_ - Clock::now();
      if (left <= Clock::duration::zero()) return false;
      const int ms = static_cast<int>(std::min<int64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1, 60000));
      pollfd p{fd_, POLLIN, 0};
      const int r = poll(&p, 1, ms);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return false;
      if (r == 0) continue;
      const ssize_t got = read(fd_, buf_.data(), buf_.size());
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        eof_ = true;
        return false;
      }
      len_ = static_cast<size_t>(got);
      return true;
    }
  }

  int fd_;
  Clock::time_point deadline_;
  std::string buf_;
  size_t pos_ = 0, len_ = 0;
  bool eof_ = false;
};

// Writes every hash and a line feed through a small buffer, then closes the descriptor.
void feed(int fd, const std::vector<std::string>* hashes) {
  std::string buf;
  buf.reserve(kWriteBuffer + 128);
  bool failed = false;
  auto flush = [&] {
    size_t at = 0;
    while (!failed && at < buf.size()) {
      const ssize_t n = write(fd, buf.data() + at, buf.size() - at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0)
        failed = true;
      else
        at += static_cast<size_t>(n);
    }
    buf.clear();
  };
  for (const auto& h : *hashes) {
    if (failed) break;
    buf += h;
    buf += '\n';
    if (buf.size() >= kWriteBuffer) flush();
  }
  flush();
  close(fd);
}

}  // namespace

bool historySkip(std::string_view path) {
  static const std::set<std::string, std::less<>> locks = {
      "go.sum",        "bun.lock",       "bun.lockb",        "yarn.lock",
      "composer.lock", "pnpm-lock.yaml", "package-lock.json"};
  static const std::set<std::string, std::less<>> exts = {
      ".gz",  ".svg", ".ttf", ".tgz", ".zip", ".otf", ".pdf", ".png", ".mp3",
      ".mp4", ".map", ".mov", ".ico", ".jpg", ".eot", ".gif", ".jpeg"};
  const size_t slash = path.rfind('/');
  const std::string base =
      strs::AsciiLower(slash == std::string_view::npos ? path : path.substr(slash + 1));
  if (locks.contains(base)) return true;
  const std::string framed = "/" + std::string(path);
  if (framed.find("/node_modules/") != std::string::npos ||
      framed.find("/vendor/") != std::string::npos)
    return true;
  const size_t dot = base.rfind('.');
  if (dot != std::string::npos && exts.contains(std::string_view(base).substr(dot))) return true;
  return base.ends_with(".min.js");
}

Findings Repo::CheckHistoryBlobs(const std::string& root) {
  if (!History || !I) return {};
  const bool budgeted = gitBudget_ && gitBudget_->repo == root;
  if (budgeted && !gitBudget_->failure.empty()) return {};
  const auto deadline = Clock::now() + historyDeadline;
  // Past the deadline the scan is cut short: the repository is not reported clean.
  auto cut_short = [&] {
    if (budgeted && Clock::now() >= deadline) {
      gitBudget_->failure = "the git history scan did not finish within " +
                            base::timefmt::DurationString(historyDeadline);
    }
  };
  base::IgnoreSigpipe();

  // Candidates: object hash to its first listed path, in listing order.
  std::vector<std::string> hashes;
  std::unordered_map<std::string, std::string> paths;
  {
    Child list;
    if (!list.Start(root, {"rev-list", "--objects", "--all"}, false)) return {};
    Reader r(list.Output(), deadline);
    std::string line;
    while (hashes.size() < kMaxCandidates && r.Line(line)) {
      const size_t sp = line.find(' ');
      if (sp == std::string::npos) continue;
      std::string hash = line.substr(0, sp), path = line.substr(sp + 1);
      if (path.empty() || hash.size() < 40 || historySkip(path) || paths.contains(hash)) continue;
      paths.emplace(hash, std::move(path));
      hashes.push_back(std::move(hash));
    }
    list.Stop();
  }
  cut_short();
  if (hashes.empty() || Clock::now() >= deadline) return {};

  std::vector<historyHit> hits;
  {
    Child cat;
    if (!cat.Start(root, {"cat-file", "--batch"}, true)) return {};
    std::thread feeder(feed, cat.TakeInput(), &hashes);
    Reader r(cat.Output(), deadline);
    std::string header, content;
    for (const auto& hash : hashes) {
      if (!r.Line(header)) break;
      auto fields = strs::Fields(header);
      if (fields.size() < 3) continue;
      int64_t size = 0;
      for (char c : fields[2]) {
        if (c < '0' || c > '9' || size > (int64_t{1} << 50)) {
          size = 0;
          break;
        }
        size = size * 10 + (c - '0');
      }
      if (fields[1] == "blob" && size <= kMaxBlob) {
        if (!r.Bytes(static_cast<size_t>(size) + 1, &content)) break;
        content.pop_back();
        if (I->HasMarker(content)) hits.push_back({hash, paths[hash]});
      } else if (!r.Bytes(static_cast<size_t>(size) + 1, nullptr)) {
        break;
      }
    }
    cat.Stop();
    feeder.join();
  }
  cut_short();
  if (hits.empty()) return {};

  std::vector<std::string> lines;
  for (size_t i = 0; i < hits.size() && i < 8; ++i)
    lines.push_back(hits[i].blob.substr(0, 10) + " " + hits[i].path);
  if (hits.size() > 8) lines.push_back(fmt::format("... and {} more", hits.size() - 8));
  std::vector<std::string> options;
  std::set<std::string> seen;
  for (const auto& h : hits) {
    if (options.size() >= 6) break;
    if (seen.insert(h.path).second)
      options.push_back("--path " +
                        base::ShellQuote(h.path, {.bare = base::ShellBare::kUnspecial}));
  }
  return {findings::Make(Finding{
      .Severity = Severity::kHigh,
      .Category = "history_payload",
      .Title = fmt::format("{} old file version(s) in git history carry campaign indicators in {}",
                           hits.size(), base::filepath::Base(root)),
      .Path = root + "/.git",
      .Details = strs::Join(lines, "\n") +
                 "\nThese versions are still reachable, so a fresh clone downloads them. "
                 "Nothing was changed.",
      .Remediation = "To remove them from history (everyone must re-clone afterwards, and GitHub "
                     "keeps unreachable objects until it collects them):\n  git filter-repo "
                     "--invert-paths " +
                     strs::Join(options, " ") + "   # review first; this is not run for you",
  })};
}

}  // namespace rookhollow::scan
