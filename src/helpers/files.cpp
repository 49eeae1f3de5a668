// Capped file reads, the read fence of named files, hashing and path containment.

#include <fcntl.h>
#include <fmt/format.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "base/filepath.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/quote.h"
#include "base/sha256.h"
#include "helpers/helpers.h"
#include "helpers/readlog.h"

namespace rookhollow::helpers {

namespace {

// SHA-256 of a regular file of at most `cap` bytes, read in pieces under the capped-read rules;
// "" when it cannot be read or is larger.
std::string hash_regular_file(int at, const std::string& path, bool nofollow, int64_t cap) {
  base::sha256::Digest digest;
  if (!digest.ok()) return "";
  auto read = base::fs::ReadCappedPiecesAt(at, path, cap, path, nofollow,
                                           [&](std::string_view p) { digest.Update(p); });
  if (!read) return "";
  return digest.Hex();
}

// `p` equals `root` or lies below it (both clean). A root ending in "/" (the file-system root)
// holds every path: unlike IsUnder, the fence of a scan of "/" keeps nothing out.
bool holds(std::string_view root, std::string_view p) {
  if (p == root) return true;
  return p.size() > root.size() && p.starts_with(root) &&
         (root.back() == '/' || p[root.size()] == '/');
}

// `p` below `root` as a relative path ("" for the root itself); `p` must be held by `root`.
std::string_view below(std::string_view root, std::string_view p) {
  if (p.size() <= root.size()) return {};
  return p.substr(root.back() == '/' ? root.size() : root.size() + 1);
}

}  // namespace

findings::FindingPtr OutsideLink(const std::string& link, std::string_view name,
                                 const std::string& target, bool target_is_folder) {
  const std::string folder = target_is_folder ? target : base::filepath::Dir(target);
  return findings::Make(
      {.Severity = findings::Severity::kWarning,
       .Category = "outside_link",
       .Title = std::string(name) + " links outside the scanned folder (" + target +
                "); scan that folder too",
       .Path = link,
       .Details = "The scan never reads outside the folder it was given, so what this link leads "
                  "to was not checked.",
       .Remediation =
           "Scan the folder it leads to as well: rookhollow scan " + base::ShellQuote(folder),
       .Meta = {.Matched = target}});
}

Fence::Fence(std::string_view root) : given_(base::filepath::Abs(root)) {
  auto real = base::fs::RealPath(given_);
  root_ = real ? base::filepath::Clean(*real) : given_;
}

bool Fence::Inside(const std::string& path) const {
  auto real = base::fs::RealPath(path);
  return real && holds(root_, *real);
}

Fence::Spot Fence::Locate(const std::string& path) const {
  using Kind = Spot::Kind;
  Spot spot;
  const std::string p = base::filepath::Abs(path);
  // Paths written below the root are looked at one element at a time from the root down, so
  // the link that leads out is the one named; any other path (a folder a setting names) is
  // resolved whole.
  std::string real;     // the elements looked at so far, resolved
  std::string lexical;  // the same as written
  std::string_view rest;
  const std::string* written = holds(given_, p) ? &given_ : holds(root_, p) ? &root_ : nullptr;
  if (written != nullptr) {
    real = root_;
    lexical = *written;
    rest = below(*written, p);
  } else {
    auto r = base::fs::RealPath(p);
    if (!r) return spot;
    if (!holds(root_, *r)) {
      spot.kind = Kind::kOutside;
      spot.link = OutsideLink(p, p, *r, base::fs::IsDir(*r));
      return spot;
    }
    real = std::move(*r);
  }

  std::optional<base::fs::FileInfo> info;
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    const std::string_view name = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (name.empty()) continue;
    std::string next = base::filepath::Join({real, name});
    lexical = base::filepath::Join({lexical, name});
    info = base::fs::Lstat(next).value_or(base::fs::FileInfo{});
    if (info->kind == base::fs::Kind::kNone) return spot;
    if (info->is_symlink()) {
      auto r = base::fs::RealPath(next);
      if (!r) return spot;  // dangling: nothing to read
      if (!holds(root_, *r)) {
        spot.kind = Kind::kOutside;
        const std::string_view shown =
            written != nullptr ? below(*written, lexical) : std::string_view(lexical);
        spot.link = OutsideLink(lexical, shown, *r, base::fs::IsDir(*r));
        return spot;
      }
      info = base::fs::Lstat(*r).value_or(base::fs::FileInfo{});
      if (info->kind == base::fs::Kind::kNone) return spot;
      next = std::move(*r);
    }
    real = std::move(next);
    if (!rest.empty() && !info->is_dir()) return spot;
  }
  if (!info) {
    info = base::fs::Lstat(real).value_or(base::fs::FileInfo{});
    if (info->kind == base::fs::Kind::kNone) return spot;
  }
  spot.kind = info->is_dir() ? Kind::kFolder : info->is_regular() ? Kind::kFile : Kind::kSpecial;
  spot.real = std::move(real);
  spot.info = *info;
  return spot;
}

Fence::Named Fence::Read(const std::string& path, int64_t cap) const {
  Named out;
  Spot spot = Locate(path);
  if (spot.kind == Spot::Kind::kOutside) {
    out.link = std::move(spot.link);
    return out;
  }
  if (spot.kind != Spot::Kind::kFile || cap < 0) return out;
  if (spot.info.size > cap) {
    out.link = OverCap(path, cap);
    return out;
  }
  auto r = base::fs::ReadCapped(spot.real, cap, spot.info);
  if (r) NoteRead(path, IdentityOf(*r), r->data);
  if (r && r->truncated) {
    out.link = OverCap(path, cap);  // it grew past the cap while read
  } else if (r) {
    out.text = std::move(r->data);
  }
  return out;
}

std::string CapText(int64_t cap) {
  constexpr int64_t kMiB = int64_t{1} << 20;
  if (cap >= kMiB && cap % kMiB == 0) return fmt::format("{} MiB", cap / kMiB);
  return fmt::format("{} bytes", cap);
}

findings::FindingPtr NotScanned(const std::string& path, std::string_view why) {
  return findings::Make(
      {.Severity = findings::Severity::kWarning,
       .Category = std::string(kUnscannedFile),
       .Title = "File not scanned (" + std::string(why) + "): " + base::filepath::Base(path),
       .Path = path,
       .Details = "The scan could not read this file, so it was not checked.",
       .Remediation = "Check it by hand: " + base::ShellQuote(path)});
}

std::optional<base::json::Json> DecodeProjectFile(const std::string& path, std::string_view text,
                                                  findings::FindingPtr& unread) {
  auto doc = base::json::ParseProjectFile(text);
  if (doc) return std::move(*doc);
  if (const std::string why = base::json::Undecoded(doc.error()); !why.empty()) {
    unread = NotScanned(path, why);
  }
  return std::nullopt;
}

findings::FindingPtr OverCap(const std::string& path, int64_t cap) {
  return NotScanned(path, "over " + CapText(cap));
}

namespace detail {

std::string clean(std::string_view path) {
  const std::string p = base::filepath::Abs(path);
  std::string probe = p;
  std::string tail;
  for (;;) {
    if (auto resolved = base::fs::RealPath(probe)) {
      return tail.empty() ? base::filepath::Clean(*resolved)
                          : base::filepath::Join({*resolved, tail});
    }
    std::string parent = base::filepath::Dir(probe);
    std::string last = base::filepath::Base(probe);
    if (parent == probe || last.empty()) return p;
    tail = tail.empty() ? last : base::filepath::Join({last, tail});
    probe = std::move(parent);
  }
}

std::optional<std::string> head(const std::string& path, int64_t n) {
  if (n < 0) n = 0;
  auto r = base::fs::ReadCapped(path, n);
  if (!r) return std::nullopt;
  NoteRead(path, IdentityOf(*r), r->data);
  if (static_cast<int64_t>(r->data.size()) > n) r->data.resize(static_cast<size_t>(n));
  return std::move(r->data);
}

}  // namespace detail

std::string expand(std::string_view path) {
  if (path.empty() || path.front() != '~') return std::string(path);
  const char* home = std::getenv("HOME");
  std::string_view rest = path.substr(1);
  if (home == nullptr || *home == '\0') return base::filepath::Join({rest});
  return base::filepath::Join({std::string_view(home), rest});
}

bool IsUnder(std::string_view path, const std::vector<std::string>& roots) {
  std::vector<std::string> clean_roots;
  for (const auto& root : roots) {
    if (!root.empty()) clean_roots.push_back(detail::clean(expand(root)));
  }
  return IsUnderClean(detail::clean(path), clean_roots);
}

bool IsUnderClean(std::string_view path, const std::vector<std::string>& roots) {
  for (const auto& r : roots) {
    if (r.empty()) continue;
    if (path == r) return true;
    if (path.size() > r.size() && path.starts_with(r) && path[r.size()] == '/') return true;
  }
  return false;
}

std::string SHA256(const std::string& path) {
  if (CurrentReadLog() == nullptr) {
    return hash_regular_file(AT_FDCWD, path, /*nofollow=*/false, kHashCap);
  }
  // Noted as one read: the identity and the digest of the same open file, unchanged throughout.
  base::fs::Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
  findings::ReadIdentity id = IdentityOf(st);
  auto digest = DigestWhile(fd.get(), id);
  if (!digest) id.Changed = true;
  if (digest) id.SHA256 = *digest;
  if (id.Changed || !id.SHA256.empty()) NoteRead(path, id);
  return digest.value_or("");
}

std::string SHA256Whole(const std::string& path) {
  return hash_regular_file(AT_FDCWD, path, /*nofollow=*/false, INT64_MAX);
}

std::string SHA256At(int dirfd, const std::string& name) {
  return hash_regular_file(dirfd, name, /*nofollow=*/true, kHashCap);
}

std::string ReadTail(const std::string& path, int64_t n) {
  if (n <= 0) return "";
  auto r = base::fs::ReadTail(path, n);
  if (!r) return "";
  return std::move(*r);
}

std::optional<std::string> ReadBytes(const std::string& path, int64_t max) {
  if (max < 0) return std::nullopt;
  auto r = base::fs::ReadCapped(path, max);
  if (r) NoteRead(path, IdentityOf(*r), r->data);
  if (!r || r->truncated || static_cast<int64_t>(r->data.size()) > max) return std::nullopt;
  return std::move(r->data);
}

}  // namespace rookhollow::helpers
