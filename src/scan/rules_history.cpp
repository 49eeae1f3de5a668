// History blob scan: every file version reachable from any ref, read through one
// `git cat-file --batch`, tested for campaign markers.
#include "scan/rules_history.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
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
constexpr size_t kMaxShownPath = 4096;  // longer paths are cut in the details, not offered

// A git child with piped standard output (and input when asked), in its own process group.
class Child {
 public:
  bool Start(const std::string& repo, const std::vector<std::string>& args, bool with_input) {
    if (git_program().empty()) return false;
    base::exec::Command cmd = git_command(repo, args);
    if (with_input) cmd.input = "";  // a pipe that the feeder serves
    return proc_.Start(cmd);
  }
  // Hands the input descriptor to the caller (the feeder owns and closes it).
  int TakeInput() { return proc_.TakeInput(); }
  int Output() const { return proc_.Output(); }
  // The exit code of a child that ends by itself before the deadline (its output read to the
  // end); -1 when it was ended by a signal or is still running at the deadline, which kills it.
  int Wait(Clock::time_point deadline) { return proc_.Wait(deadline); }
  // Closes the output, kills the process group and reaps the child.
  void Stop() { proc_.Stop(); }

 private:
  base::exec::Process proc_;
};

// Buffered reads from a pipe that give up at a deadline.
class Reader {
 public:
  Reader(int fd, Clock::time_point deadline, const base::exec::Cancellation* cancel = nullptr)
      : fd_(fd), deadline_(deadline), cancel_(cancel) {
    buf_.resize(kReadBuffer);
  }

  // One line without its line feed; false at the end, on an error or at the deadline. A line
  // longer than kMaxLine is cut to its first kMaxLine bytes (`cut` says so) and the rest is
  // passed over. A last line without a line feed is returned.
  bool Line(std::string& line, bool* cut = nullptr) {
    line.clear();
    if (cut) *cut = false;
    for (;;) {
      if (pos_ < len_) {
        const char* start = buf_.data() + pos_;
        const void* nl = std::memchr(start, '\n', len_ - pos_);
        const size_t n = nl ? static_cast<const char*>(nl) - start : len_ - pos_;
        const size_t keep = std::min(n, kMaxLine - std::min(kMaxLine, line.size()));
        if (keep < n && cut) *cut = true;
        line.append(start, keep);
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
      const size_t chunk = std::min(n, len_ - pos_);
      if (out) out->append(buf_.data() + pos_, chunk);
      pos_ += chunk;
      n -= chunk;
    }
    return true;
  }

 private:
  bool Fill() {
    pos_ = len_ = 0;
    for (;;) {
      const auto left = deadline_ - Clock::now();
      if (left <= Clock::duration::zero() || (cancel_ && cancel_->Done())) return false;
      const int ms = static_cast<int>(
          std::min<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1,
                            cancel_ ? 100 : 60000));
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
  const base::exec::Cancellation* cancel_;
  std::string buf_;
  size_t pos_ = 0, len_ = 0;
  bool eof_ = false;
};

// Writes every hash and a line feed through a small buffer on the stack (the thread allocates
// nothing, so an exhausted heap cannot end it by an exception), then closes the descriptor
// unless more are to follow (`keep_open`).
void feed(int fd, const std::vector<std::string>* hashes, bool keep_open) {
  char buf[kWriteBuffer];
  size_t used = 0;
  bool failed = false;
  auto flush = [&] {
    size_t at = 0;
    while (!failed && at < used) {
      const ssize_t n = write(fd, buf + at, used - at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0)
        failed = true;
      else
        at += static_cast<size_t>(n);
    }
    used = 0;
  };
  auto put = [&](const char* p, size_t len) {
    while (len > 0 && !failed) {
      if (used == sizeof buf) flush();
      const size_t take = std::min(len, sizeof buf - used);
      std::memcpy(buf + used, p, take);
      used += take;
      p += take;
      len -= take;
    }
  };
  for (const auto& h : *hashes) {
    if (failed) break;
    put(h.data(), h.size());
    put("\n", 1);
  }
  flush();
  if (!keep_open) close(fd);
}

// The thread that feeds a git child its object names, joined on every way out: when the reading
// side unwinds (an allocation failure), `stop` first ends the child so that a feeder blocked on
// a full pipe returns.
class Feeder {
 public:
  Feeder(std::function<void()> stop, int fd, const std::vector<std::string>* hashes, bool keep_open)
      : stop_(std::move(stop)) {
    try {
      thread_ = std::thread(feed, fd, hashes, keep_open);
    } catch (const std::system_error&) {
      if (!keep_open) close(fd);
    } catch (const std::bad_alloc&) {
      if (!keep_open) close(fd);
    }
  }
  ~Feeder() {
    if (!thread_.joinable()) return;
    stop_();
    thread_.join();
  }
  Feeder(const Feeder&) = delete;
  Feeder& operator=(const Feeder&) = delete;
  // False when the thread could not start (nothing was written).
  bool Started() const { return thread_.joinable(); }
  void Join() { thread_.join(); }

 private:
  std::function<void()> stop_;
  std::thread thread_;
};

// A decimal object size; false when the text is not one.
bool decimal_size(std::string_view text, int64_t& size) {
  size = 0;
  if (text.empty()) return false;
  for (char ch : text) {
    if (ch < '0' || ch > '9' || size > (int64_t{1} << 50)) return false;
    size = size * 10 + (ch - '0');
  }
  return true;
}

}  // namespace

bool history_skip(std::string_view path) {
  static const std::set<std::string, std::less<>> locks = {
      "go.sum",        "bun.lock",       "bun.lockb",        "yarn.lock",
      "composer.lock", "pnpm-lock.yaml", "package-lock.json"};
  // Drawings (.svg) and source maps (.map) are text that node runs as a script when told to:
  // they are read.
  static const std::set<std::string, std::less<>> exts = {
      ".gz",  ".ttf", ".tgz", ".zip", ".otf", ".pdf", ".png", ".mp3",
      ".mp4", ".mov", ".ico", ".jpg", ".eot", ".gif", ".jpeg"};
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

namespace {

// An object to read and the repository path it was met under ("" for a root folder or a tagged
// object).
struct Candidate {
  std::string hash;
  std::string path;
};

// The content reading of one blob scan, over one or more `cat-file --batch` runs: blobs are
// tested for markers, and folder listings (trees) are parsed so that an object first listed under
// a skipped path is read after all when it also lies under one that is not skipped.
class BlobReader {
 public:
  BlobReader(const iocs::IOCs& i, Clock::time_point deadline) : i_(i), deadline_(deadline) {}

  std::vector<historyHit> hits;
  // Objects rev-list listed only under skipped paths, by hash: their path.
  std::unordered_map<std::string, std::string> hidden;
  // Folders read under a path whose every entry is skipped (a node_modules or vendor folder),
  // and, when the listing holds such folders (`track`), the folders met under a path whose
  // entries are not all skipped: one met both ways is read again under the second path.
  std::unordered_set<std::string> unclean;
  std::unordered_map<std::string, std::string> clean;
  bool track = false;
  // Objects met under a path that is not skipped after all: the next run reads them.
  std::vector<Candidate> promoted;
  int64_t oversize = 0;  // blobs over kMaxBlob, not read
  int64_t missing = 0;   // objects git does not have
  int64_t big_trees = 0;
  bool ended = false;  // a run ended before its last object (deadline, read error)

  void Run(const std::string& root, const std::vector<Candidate>& list) {
    std::vector<std::string> hashes;
    hashes.reserve(list.size());
    for (const auto& c : list) hashes.push_back(c.hash);
    Child cat;
    if (!cat.Start(root, {"cat-file", "--batch"}, true)) {
      ended = true;
      return;
    }
    Feeder feeder([&] { cat.Stop(); }, cat.TakeInput(), &hashes, false);
    if (!feeder.Started()) {
      ended = true;
      cat.Stop();
      return;
    }
    Reader r(cat.Output(), deadline_);
    std::string header, content;
    size_t done = 0;
    for (const auto& c : list) {
      if (!r.Line(header)) break;
      auto fields = strs::Fields(header);
      if (fields.size() < 3) {
        ++missing;
        ++done;
        continue;
      }
      int64_t size = 0;
      if (!decimal_size(fields[2], size)) size = 0;
      const bool blob = fields[1] == "blob", tree = fields[1] == "tree";
      if (testing::OnHistoryObject) testing::OnHistoryObject();
      if ((blob && size <= kMaxBlob) || (tree && size <= kMaxTree)) {
        if (!r.Bytes(static_cast<size_t>(size) + 1, &content)) break;
        content.pop_back();
        if (blob && i_.HasMarker(content) && !IsOwnReport(c.path, content)) {
          hits.push_back({c.hash, c.path});
        }
        if (tree) Tree(c, content);
      } else {
        if (blob) ++oversize;
        if (tree) ++big_trees;
        if (!r.Bytes(static_cast<size_t>(size) + 1, nullptr)) break;
      }
      ++done;
    }
    if (done < list.size()) ended = true;
    cat.Stop();
    feeder.Join();
  }

  // Whether nothing below a folder at `path` is read (it is or lies in node_modules or vendor).
  static bool skips_all(const std::string& path) { return history_skip(path + "/-"); }

 private:
  static constexpr int64_t kMaxTree = 16 * kMiB;

  void promote(const std::string& hash, const std::string& path) {
    promoted.push_back({hash, path});
  }

  // The entries of a folder listing, "<mode> <name>\0<raw hash>" each.
  void Tree(const Candidate& c, std::string_view data) {
    if (skips_all(c.path)) {
      if (auto it = clean.find(c.hash); it != clean.end()) {
        promote(c.hash, it->second);
      } else {
        unclean.insert(c.hash);
      }
      return;
    }
    if (hidden.empty() && !track) return;
    const size_t raw = c.hash.size() / 2;
    size_t at = 0;
    while (at < data.size()) {
      const size_t sp = data.find(' ', at);
      if (sp == std::string_view::npos) return;
      const std::string_view mode = data.substr(at, sp - at);
      const size_t nul = data.find('\0', sp + 1);
      if (nul == std::string_view::npos || nul + 1 + raw > data.size()) return;
      const std::string_view name = data.substr(sp + 1, nul - sp - 1);
      const std::string hash = base::strings::Hex(data.substr(nul + 1, raw));
      at = nul + 1 + raw;
      if (mode == "160000") continue;  // a submodule's commit
      const std::string path =
          c.path.empty() ? std::string(name) : c.path + "/" + std::string(name);
      if (history_skip(path)) continue;
      if (auto it = hidden.find(hash); it != hidden.end()) {
        hidden.erase(it);
        promote(hash, path);
      } else if (track && mode == "40000" && !skips_all(path)) {
        if (unclean.erase(hash) > 0) {
          promote(hash, path);
        } else {
          clean.emplace(hash, path);
        }
      }
    }
  }

  const iocs::IOCs& i_;
  Clock::time_point deadline_;
};

std::string versions(int64_t n) { return fmt::format("{} file version{}", n, n == 1 ? "" : "s"); }

}  // namespace

Findings CheckHistoryBlobs(GitRun& run, const std::string& root) {
  if (!run.Rules.History) return {};
  std::optional<GitBudget>& budget = run.Budget;
  const bool budgeted = budget && budget->repo == root;
  if (budgeted && !budget->failure.empty()) return {};
  std::string limit;
  const auto allowed = run.git_allowance(historyDeadline, limit);
  if (limit.empty()) limit = " within " + base::timefmt::DurationString(historyDeadline);
  if (allowed <= std::chrono::nanoseconds::zero()) {
    if (budgeted) budget->failure = "the git history scan could not start" + limit;
    return {};
  }
  const auto start = Clock::now();
  const auto deadline = start + allowed;
  // The time of both git processes counts against the scan's git time.
  struct Spend {
    GitTime* clock;
    Clock::time_point start;
    ~Spend() {
      if (clock) clock->Spend(Clock::now() - start);
    }
  } spend{budgeted ? run.Time.get() : nullptr, start};
  // Past the deadline the scan is cut short: the repository is not reported clean.
  auto cut_short = [&] {
    if (budgeted && Clock::now() >= deadline) {
      budget->failure = "the git history scan did not finish" + limit;
    }
  };
  base::IgnoreSigpipe();

  BlobReader reader(run.Rules.I, deadline);
  // Candidates: every object with a path (folders, and the root folders and tagged objects with
  // an empty one), in listing order; objects met only under skipped paths wait in `hidden`.
  // History cut by a shallow file is read whole when its objects are all there.
  std::vector<Candidate> candidates;
  bool shallow = false, capped = false;
  int64_t missing = 0;
  std::unordered_set<std::string> listed;
  // Lists the objects rev-list gives for `args` into the candidates; the exit code of git (0
  // when the candidates filled up first), none when git could not start.
  auto list_objects = [&](const std::vector<std::string>& args) -> std::optional<int> {
    Child list;
    if (!list.Start(root, args, false)) return std::nullopt;
    Reader r(list.Output(), deadline);
    std::string line;
    bool long_line = false;
    while (r.Line(line, &long_line)) {
      if (line.starts_with("?")) {
        ++missing;
        continue;
      }
      const size_t sp = line.find(' ');
      if (sp == std::string::npos || sp < 40) continue;  // a commit or a tag
      std::string hash = line.substr(0, sp), path = line.substr(sp + 1);
      if (!listed.insert(hash).second) continue;
      // A path cut at the line limit cannot be judged by its end: it is read.
      if (!long_line && history_skip(path)) {
        if (reader.hidden.size() < kMaxCandidates) {
          reader.hidden.emplace(std::move(hash), std::move(path));
        } else {
          capped = true;
        }
        continue;
      }
      if (candidates.size() >= kMaxCandidates) {
        capped = true;
        break;
      }
      if (!reader.track && !path.empty() && BlobReader::skips_all(path)) reader.track = true;
      candidates.push_back({std::move(hash), std::move(path)});
    }
    const int code = capped ? 0 : list.Wait(deadline);
    list.Stop();
    return code;
  };
  int list_code = 0;
  for (bool whole : {true, false}) {
    candidates.clear();
    reader.hidden.clear();
    reader.track = false;
    listed.clear();
    missing = 0;
    capped = false;
    // What only the reflog still holds (a commit amended away) is read too.
    std::vector<std::string> args = {"rev-list", "--objects", "--all", "--reflog",
                                     "--missing=print"};
    if (whole) args.insert(args.begin(), {"--shallow-file", ""});
    const std::optional<int> code = list_objects(args);
    if (!code) return {};
    list_code = *code;
    if (list_code == 0 || !whole || Clock::now() >= deadline) break;
    shallow = true;  // read again as git sees the history
  }
  // What is staged is history too: one checkout writes it. The index is listed by itself, so
  // that an index git cannot read leaves the rest of the history read.
  int index_code = 0;
  if (list_code == 0 && !capped && Clock::now() < deadline) {
    index_code =
        list_objects({"rev-list", "--objects", "--indexed-objects", "--missing=print"}).value_or(0);
  }
  cut_short();
  if (Clock::now() >= deadline) return {};
  if (shallow && list_code == 0) {
    run.git_note("the repository is a shallow clone, so history before its cut was not read");
  } else if (list_code != 0) {
    run.git_note(fmt::format("git rev-list ended with exit status {} before listing every object",
                             list_code));
  }
  if (index_code != 0) {
    run.git_note(fmt::format("the staged files could not be listed (git rev-list exit status {})",
                             index_code));
  }

  for (std::vector<Candidate> batch = std::move(candidates); !batch.empty();) {
    reader.Run(root, batch);
    if (reader.ended) break;
    batch = std::move(reader.promoted);
    reader.promoted.clear();
  }
  cut_short();
  missing += reader.missing;
  if (missing > 0) {
    run.git_note(fmt::format("{} object{} of the history {} missing", missing,
                             missing == 1 ? "" : "s", missing == 1 ? "is" : "are"));
  }
  if (reader.oversize > 0) {
    run.git_note(versions(reader.oversize) +
                 (reader.oversize == 1 ? " over 1 MiB was not read" : " over 1 MiB were not read"));
  }
  if (reader.big_trees > 0) {
    run.git_note(fmt::format("{} folder listing(s) over 16 MiB were not read", reader.big_trees));
  }
  if (capped) {
    run.git_note(fmt::format("the history holds more than {} objects; only the first were read",
                             kMaxCandidates));
  }
  if (reader.ended && !(budgeted && !budget->failure.empty())) {
    run.git_note("git cat-file ended before every object was read");
  }
  std::vector<historyHit>& hits = reader.hits;
  if (hits.empty()) return {};

  std::vector<std::string> lines;
  for (size_t i = 0; i < hits.size() && i < 8; ++i)
    lines.push_back(hits[i].blob.substr(0, 10) + " " +
                    std::string(strs::CutBytes(hits[i].path, kMaxShownPath)));
  if (hits.size() > 8) lines.push_back(fmt::format("... and {} more", hits.size() - 8));
  std::vector<std::string> options;
  std::set<std::string> seen;
  for (const auto& h : hits) {
    if (options.size() >= 6) break;
    if (!h.path.empty() && h.path.size() <= kMaxShownPath && seen.insert(h.path).second)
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

namespace {

// One folder listing of a tree count: the entries that are files, its sub-folders (an index
// each, once per entry) and its file contents (an index each into the blob list).
struct TreeNode {
  std::string hash;
  int64_t files = 0;
  std::vector<uint32_t> folders{};
  std::vector<uint32_t> blobs{};
};

constexpr size_t kMaxCountedTrees = 1000000;  // distinct folder listings read by one count
constexpr size_t kMaxCountedEntries = 20000000;
constexpr int64_t kMaxCountedTree = 16 * kMiB;

int64_t saturating(int64_t a, int64_t b, int64_t cap) {
  const int64_t sum = a + b;
  return sum > cap ? cap + 1 : sum;
}

// One `cat-file` run (`--batch` or `--batch-check`) asked for objects in rounds, so that a
// walk that learns the next hashes from the last answers starts git once, however deep it goes.
class CatFile {
 public:
  using Each = std::function<bool(const std::vector<std::string_view>&, std::string&)>;

  CatFile(const std::string& repo, bool contents, Clock::time_point deadline,
          const base::exec::Cancellation* cancel)
      : contents_(contents) {
    if (!cat_.Start(repo, {"cat-file", contents ? "--batch" : "--batch-check"}, true)) return;
    in_ = cat_.TakeInput();
    reader_.emplace(cat_.Output(), deadline, cancel);
  }
  ~CatFile() {
    if (in_ >= 0) close(in_);
    cat_.Stop();
  }
  CatFile(const CatFile&) = delete;
  CatFile& operator=(const CatFile&) = delete;

  // The objects of `hashes`: `each` gets the header fields and, with --batch, the content;
  // false when the run ended early (or `each` said so), after which every round fails.
  bool Round(const std::vector<std::string>& hashes, const Each& each) {
    if (!reader_ || failed_) return false;
    Feeder feeder(
        [this] {
          failed_ = true;
          cat_.Stop();
        },
        in_, &hashes, true);
    if (!feeder.Started()) {
      failed_ = true;
      cat_.Stop();
      return false;
    }
    std::string header, content;
    bool ok = true;
    for (size_t i = 0; i < hashes.size() && ok; ++i) {
      if (!reader_->Line(header)) {
        ok = false;
        break;
      }
      auto fields = strs::Fields(header);
      content.clear();
      if (contents_ && fields.size() >= 3) {
        int64_t size = 0;
        if (!decimal_size(fields[2], size) || size > kMaxCountedTree ||
            !reader_->Bytes(static_cast<size_t>(size) + 1, &content)) {
          ok = false;
          break;
        }
        content.pop_back();
      }
      if (testing::OnHistoryObject) testing::OnHistoryObject();
      ok = each(fields, content);
    }
    // A feeder still writing is stopped by the end of git.
    if (!ok) {
      failed_ = true;
      cat_.Stop();
    }
    feeder.Join();
    return ok;
  }

 private:
  bool contents_;
  Child cat_;
  int in_ = -1;
  std::optional<Reader> reader_;
  bool failed_ = false;
};

}  // namespace

TreeCount CountTrees(const std::string& repo, const std::vector<std::string>& revs,
                     int64_t path_cap, int64_t byte_cap, Clock::time_point deadline,
                     const base::exec::Cancellation* cancel) {
  TreeCount out;
  base::IgnoreSigpipe();
  auto fail = [&](std::string why) {
    out.error = std::move(why);
    return out;
  };
  // The root trees, each once.
  std::vector<TreeNode> nodes;
  std::unordered_map<std::string, uint32_t> index;
  std::vector<uint32_t> roots;
  auto node = [&](const std::string& hash) {
    auto [it, fresh] = index.emplace(hash, static_cast<uint32_t>(nodes.size()));
    if (fresh) nodes.push_back(TreeNode{.hash = hash});
    return it->second;
  };
  {
    std::vector<std::string> args = {"log", "--format=%T"};
    args.insert(args.end(), revs.begin(), revs.end());
    Child log;
    if (!log.Start(repo, args, false)) return fail("git log could not start");
    Reader r(log.Output(), deadline, cancel);
    std::string line;
    std::unordered_set<std::string> seen;
    while (r.Line(line)) {
      if (line.size() < 40) continue;
      if (!seen.insert(line).second) continue;
      if (nodes.size() >= kMaxCountedTrees) return fail("the history has too many trees to count");
      roots.push_back(node(line));
    }
    const int code = log.Wait(deadline);
    log.Stop();
    if (code != 0) {
      if (Clock::now() >= deadline || (cancel && cancel->Done())) {
        return fail("counting the trees did not finish in time");
      }
      out.unlisted = true;
      return fail("git log could not list the commits");
    }
  }
  // Every folder listing below them, level by level.
  std::vector<std::string> blob_hashes;
  std::unordered_map<std::string, uint32_t> blob_index;
  size_t entries = 0;
  std::vector<uint32_t> level(roots.begin(), roots.end());
  CatFile trees(repo, true, deadline, cancel);
  while (!level.empty()) {
    std::vector<std::string> hashes;
    for (uint32_t n : level) hashes.push_back(nodes[n].hash);
    std::vector<uint32_t> next;
    size_t at = 0;
    std::string why;
    const bool read =
        trees.Round(hashes, [&](const std::vector<std::string_view>& fields, std::string& data) {
          const uint32_t n = level[at++];
          if (fields.size() < 3 || fields[1] != "tree") {
            why = "a tree of the history is missing";
            return false;
          }
          const size_t raw = nodes[n].hash.size() / 2;
          size_t pos = 0;
          while (pos < data.size()) {
            const size_t sp = data.find(' ', pos);
            const size_t nul = sp == std::string::npos ? sp : data.find('\0', sp + 1);
            if (nul == std::string::npos || nul + 1 + raw > data.size()) break;
            const std::string_view mode(data.data() + pos, sp - pos);
            const std::string_view id = std::string_view(data).substr(nul + 1, raw);
            pos = nul + 1 + raw;
            if (++entries > kMaxCountedEntries) {
              why = "the history has too many folder entries to count";
              return false;
            }
            // Only folders, and files whose bytes are counted, need their hash written out.
            if (mode == "40000") {
              const size_t before = nodes.size();
              const uint32_t child = node(base::strings::Hex(id));
              if (nodes.size() > before) next.push_back(child);
              if (nodes.size() > kMaxCountedTrees) {
                why = "the history has too many trees to count";
                return false;
              }
              nodes[n].folders.push_back(child);
              continue;
            }
            ++nodes[n].files;
            if (byte_cap > 0 && mode != "160000") {
              auto [it, fresh] = blob_index.emplace(base::strings::Hex(id),
                                                    static_cast<uint32_t>(blob_hashes.size()));
              if (fresh) blob_hashes.push_back(it->first);
              nodes[n].blobs.push_back(it->second);
            }
          }
          return true;
        });
    if (!why.empty()) return fail(why);
    if (!read) {
      return fail(Clock::now() >= deadline || (cancel && cancel->Done())
                      ? "counting the trees did not finish in time"
                      : "git cat-file ended before every tree was read");
    }
    level = std::move(next);
  }
  std::vector<int64_t> sizes(blob_hashes.size(), 0);
  if (!blob_hashes.empty()) {
    size_t at = 0;
    CatFile blobs(repo, false, deadline, cancel);
    const bool read =
        blobs.Round(blob_hashes, [&](const std::vector<std::string_view>& fields, std::string&) {
          int64_t size = 0;
          if (fields.size() >= 3) (void)decimal_size(fields[2], size);
          sizes[at++] = size;
          return true;
        });
    if (!read) return fail("counting the trees did not finish in time");
  }
  // Paths and bytes of each listing, children first (git trees cannot hold themselves).
  const int64_t bcap = byte_cap > 0 ? byte_cap : INT64_MAX - 1;
  std::vector<int64_t> paths(nodes.size(), -1), bytes(nodes.size(), 0);
  std::vector<std::pair<uint32_t, size_t>> stack;
  for (uint32_t root : roots) {
    stack.push_back({root, 0});
    while (!stack.empty()) {
      auto& [n, i] = stack.back();
      if (paths[n] >= 0) {
        stack.pop_back();
        continue;
      }
      if (i < nodes[n].folders.size()) {
        const uint32_t child = nodes[n].folders[i++];
        if (paths[child] < 0) stack.push_back({child, 0});
        continue;
      }
      int64_t p = std::min(nodes[n].files, path_cap + 1), b = 0;
      for (uint32_t c : nodes[n].folders) {
        p = saturating(p, paths[c], path_cap);
        b = saturating(b, bytes[c], bcap);
      }
      for (uint32_t blob : nodes[n].blobs) b = saturating(b, sizes[blob], bcap);
      paths[n] = p;
      bytes[n] = b;
      stack.pop_back();
    }
    out.paths = std::max(out.paths, paths[root]);
    out.bytes = std::max(out.bytes, bytes[root]);
  }
  return out;
}

}  // namespace rookhollow::scan
