// The pre-commit check: the staged content of a repository, read from git's object store and
// scanned on a private copy, so that what is committed is what is checked.
#include "scan/staged.h"

#include <fmt/format.h>

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/filepath.h"
#include "base/fs.h"
#include "base/strings.h"
#include "scan/git.h"
#include "scan/lockfiles.h"
#include "scan/repo.h"

namespace rookhollow::scan {

namespace strs = base::strings;
using findings::Findings;
using findings::Severity;

namespace {

constexpr auto kListTimeout = std::chrono::seconds(30);
constexpr auto kReadTimeout = std::chrono::seconds(120);
constexpr int64_t kStagedCap = kSignatureCap;  // a staged file is read whole up to this
constexpr int64_t kContextCap = 50 * kMiB;     // the lockfiles beside a package.json
constexpr int64_t kBatchBytes = 16 * kMiB;     // content read by one cat-file call

const std::string_view kNul("\0", 1);

// One index entry to read: its blob and its repository path.
struct Blob {
  std::string mode;
  std::string hash;
  std::string path;
  bool staged = true;  // false: only read as context for a staged file's rules
  int64_t size = -1;
};

// What cat-file --batch prints before a blob's content.
std::string header_of(const Blob& b) { return fmt::format("{} blob {}\n", b.hash, b.size); }

// A staged path is a plain relative path: no empty, "." or ".." element, not absolute.
bool plain_path(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  for (std::string_view part : strs::Split(path, "/")) {
    if (part.empty() || part == "." || part == "..") return false;
  }
  return true;
}

std::string folder_of(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? "" : std::string(path.substr(0, slash));
}

std::string joined(const std::string& folder, std::string_view name) {
  return folder.empty() ? std::string(name) : folder + "/" + std::string(name);
}

class Staged {
 public:
  Staged(const std::string& worktree, StagedScan& out) : worktree_(worktree), out_(out) {}

  // git's answer, or none with the reason recorded.
  std::optional<std::string> Git(const std::vector<std::string>& args,
                                 std::chrono::nanoseconds timeout,
                                 std::optional<std::string> input = std::nullopt) {
    auto r = run_git(timeout, worktree_, args, GitScope::kHook, nullptr, std::move(input));
    if (const std::string why = git_failure(r, args, timeout); !why.empty()) {
      out_.Unread.emplace_back("", why);
      return std::nullopt;
    }
    return std::move(r.out);
  }

  // The staged regular files: added, copied, modified or changed in type, renames seen as
  // additions.
  std::optional<std::vector<Blob>> List() {
    auto raw = Git({"diff", "--cached", "--no-textconv", "--no-ext-diff", "--no-renames", "--raw",
                    "-z", "--no-abbrev", "--diff-filter=ACMT"},
                   kListTimeout);
    if (!raw) return std::nullopt;
    std::vector<Blob> list;
    auto fields = strs::Split(*raw, kNul);
    for (size_t i = 0; i + 1 < fields.size(); i += 2) {
      // ":<old mode> <new mode> <old hash> <new hash> <status>", then the path.
      auto meta = strs::Fields(fields[i]);
      const std::string path(fields[i + 1]);
      if (meta.size() < 5) continue;
      const std::string mode(meta[1]);
      if (mode == "120000" || mode == "160000") continue;  // a link's target, a submodule
      if (!plain_path(path)) {
        out_.Unread.emplace_back(path, "not a path inside the repository");
        continue;
      }
      list.push_back({mode, std::string(meta[3]), path});
    }
    return list;
  }

  // The staged .gitignore and lockfiles beside each staged file whose rules read them.
  void AddContext(std::vector<Blob>& list) {
    std::set<std::string> have;
    for (const auto& b : list) have.insert(b.path);
    std::set<std::string> wanted;
    for (const auto& b : list) {
      const std::string folder = folder_of(b.path);
      wanted.insert(joined(folder, ".gitignore"));
      for (std::string_view lock : kLockfiles) wanted.insert(joined(folder, lock));
    }
    std::vector<std::string> args = {"ls-files", "--stage", "-z", "--"};
    for (const auto& w : wanted) {
      if (!have.contains(w)) args.push_back(":(literal)" + w);
    }
    if (args.size() == 4) return;
    auto r = run_git(kListTimeout, worktree_, args, GitScope::kHook);
    if (!r.ok()) return;  // context only: the rules then judge without it
    for (std::string_view entry : strs::Split(r.out, kNul)) {
      // "<mode> <hash> <stage>\t<path>"
      const size_t tab = entry.find('\t');
      if (tab == std::string_view::npos) continue;
      auto meta = strs::Fields(entry.substr(0, tab));
      const std::string path(entry.substr(tab + 1));
      if (meta.size() < 3 || meta[0] == "120000" || meta[0] == "160000") continue;
      if (!plain_path(path) || have.contains(path)) continue;
      have.insert(path);
      list.push_back({std::string(meta[0]), std::string(meta[1]), path, false});
    }
  }

  // The size of every blob; a staged one that is missing or too large is unread.
  bool Sizes(std::vector<Blob>& list) {
    std::string input;
    for (const auto& b : list) input += b.hash + "\n";
    auto r = Git({"cat-file", "--batch-check"}, kListTimeout, std::move(input));
    if (!r) return false;
    auto lines = strs::Split(*r, "\n");
    for (size_t i = 0; i < list.size(); ++i) {
      Blob& b = list[i];
      auto f = i < lines.size() ? strs::Fields(lines[i]) : std::vector<std::string_view>{};
      int64_t size = -1;
      if (f.size() == 3 && f[0] == b.hash && f[1] == "blob") {
        size = 0;
        for (char c : f[2]) {
          if (c < '0' || c > '9' || size > (int64_t{1} << 50)) {
            size = -1;
            break;
          }
          size = size * 10 + (c - '0');
        }
      }
      const int64_t cap = b.staged ? kStagedCap : kContextCap;
      if (size < 0) {
        if (b.staged) out_.Unread.emplace_back(b.path, "its staged content cannot be read");
      } else if (size > cap) {
        if (b.staged) {
          out_.Unread.emplace_back(b.path,
                                   fmt::format("larger than {} MiB, not checked", cap / kMiB));
        }
      } else {
        b.size = size;
      }
    }
    return true;
  }

  // Writes the content of every blob with a size into the copy at `dir`, at most kBatchBytes a
  // call (a larger blob alone), each call allowed exactly the output its blobs make. A staged
  // blob whose content does not arrive whole is unread; those before it are taken.
  void Copy(std::vector<Blob>& list, const std::string& dir) {
    std::vector<Blob*> todo;
    for (auto& b : list) {
      if (b.size >= 0) todo.push_back(&b);
    }
    for (size_t at = 0; at < todo.size();) {
      std::vector<Blob*> batch;
      int64_t bytes = 0;
      size_t expected = 0;
      std::string input;
      while (at < todo.size() && (batch.empty() || bytes + todo[at]->size <= kBatchBytes)) {
        Blob* b = todo[at++];
        bytes += b->size;
        expected += header_of(*b).size() + static_cast<size_t>(b->size) + 1;
        input += b->hash + "\n";
        batch.push_back(b);
      }
      const std::vector<std::string> args = {"cat-file", "--batch"};
      auto r = run_git(kReadTimeout, worktree_, args, GitScope::kHook, nullptr, std::move(input),
                       expected);
      const std::string why = git_failure(r, args, kReadTimeout);
      std::string_view rest = r.out;
      for (Blob* b : batch) {
        const std::string header = header_of(*b);
        const bool whole = rest.starts_with(header) &&
                           rest.size() >= header.size() + static_cast<size_t>(b->size) + 1;
        if (!whole) {
          const std::string missing = b->hash + " missing\n";
          const bool gone = rest.starts_with(missing);
          if (b->staged) {
            b->size = -1;
            out_.Unread.emplace_back(
                b->path, why.empty() || gone ? "its staged content cannot be read" : why);
          }
          // Past a missing object the next one follows; anything else ends the batch's output.
          rest = gone ? rest.substr(missing.size()) : std::string_view();
          continue;
        }
        const std::string_view content = rest.substr(header.size(), b->size);
        rest.remove_prefix(header.size() + b->size + 1);
        const std::string path = base::filepath::Join({dir, b->path});
        // host path: the scan's own private copy, written before it is scanned.
        if (!base::fs::MkdirAll(base::filepath::Dir(path), 0700) ||
            !base::fs::WriteFile(path, content, b->mode == "100755" ? 0700 : 0600)) {
          if (b->staged) {
            b->size = -1;
            out_.Unread.emplace_back(b->path, "a private copy of it could not be written");
          }
        }
      }
    }
  }

 private:
  const std::string& worktree_;
  StagedScan& out_;
};

// The reason in the title of a finding for what a scan could not read ("File not scanned (over
// 1 MiB): pre-commit" gives "over 1 MiB").
std::string unread_reason(std::string_view title) {
  const size_t open = title.find('(');
  const size_t close = title.rfind("): ");
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return std::string(title);
  }
  return std::string(title.substr(open + 1, close - open - 1));
}

// `text` with the copy's folder replaced by the repository's top level.
std::string moved(std::string_view text, const std::string& copy, const std::string& top) {
  return strs::ReplaceAll(text, copy, top);
}

}  // namespace

StagedScan ScanStaged(const std::string& folder, ui::UI& ui, iocs::IOCsPtr i) {
  StagedScan out;
  const std::vector<std::string> args = {"rev-parse", "--show-toplevel"};
  auto top = run_git(kListTimeout, folder, args, GitScope::kHook);
  // Without git nothing staged can be read: that blocks the commit it was asked about.
  if (!top.started) {
    out.Repository = true;
    out.Unread.emplace_back("", git_program().empty() ? "git is not installed or not on PATH"
                                                      : git_failure(top, args, kListTimeout));
    return out;
  }
  // No repository here: nothing to check. A git that stalls is no such answer.
  if (!top.timed_out && !top.ok()) return out;
  out.Repository = true;
  if (top.timed_out) {
    out.Unread.emplace_back("", git_failure(top, args, kListTimeout));
    return out;
  }
  // The folder's name as it is: only git's own line feed is taken off.
  out.Top = std::string(strs::TrimSuffix(top.out, "\n"));

  Staged staged(folder, out);
  auto list = staged.List();
  if (!list || list->empty()) return out;
  staged.AddContext(*list);
  if (!staged.Sizes(*list)) return out;
  base::fs::TempDir copy("rookhollow-staged-");
  if (copy.path().empty()) {
    out.Unread.emplace_back("", "no private folder for copies of the staged files could be made");
    return out;
  }
  staged.Copy(*list, copy.path());

  Repo r = NewRepo(copy.path(), ui, std::move(i));
  for (const auto& b : *list) {
    if (!b.staged || b.size < 0) continue;
    for (const auto& f : r.ScanFile(base::filepath::Join({copy.path(), b.path}))) {
      if (f && NotRead(*f)) {
        // A rule could not read it (over the rule's own cap, nested too deep): not checked.
        out.Unread.emplace_back(b.path, unread_reason(f->Title));
        continue;
      }
      if (!f || f->Severity < Severity::kHigh) continue;
      findings::Finding shown = *f;
      shown.Path = moved(f->Path, copy.path(), out.Top);
      shown.Details = moved(f->Details, copy.path(), out.Top);
      shown.Remediation = moved(f->Remediation, copy.path(), out.Top);
      out.Found.push_back(findings::Make(std::move(shown)));
    }
  }
  return out;
}

}  // namespace rookhollow::scan
