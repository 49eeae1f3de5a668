// Capped file reads, hashing and path containment.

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
  // host path: the host readers below (by path, links followed) and SHA256At (one entry of a
  // held folder, never through a link).
  auto read = base::fs::ReadCappedPiecesAt(at, path, cap, path, nofollow,
                                           [&](std::string_view p) { digest.Update(p); });
  if (!read) return "";
  return digest.Hex();
}

}  // namespace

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
    // host path: resolved to be compared (the readers below serve the protector, the guard and
    // the host checks; the scanner reads below a root through the fence).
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
  auto r = base::fs::ReadCapped(path, n);  // host path: a host file's first bytes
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
    // host path: compared as resolved, never opened.
    if (!root.empty()) clean_roots.push_back(detail::clean(expand(root)));
  }
  return IsUnderClean(detail::clean(path), clean_roots);  // host path: compared, never opened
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
    return hash_regular_file(AT_FDCWD, path, /*nofollow=*/false, kHashCap);  // host path: hashed
  }
  // Noted as one read: the identity and the digest of the same open file, unchanged throughout.
  // host path: a host file the protector hashes.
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
  return hash_regular_file(AT_FDCWD, path, /*nofollow=*/false, INT64_MAX);  // host path: hashed
}

std::string SHA256At(int dirfd, const std::string& name) {
  return hash_regular_file(dirfd, name, /*nofollow=*/true, kHashCap);
}

std::string ReadTail(const std::string& path, int64_t n) {
  if (n <= 0) return "";
  auto r = base::fs::ReadTail(path, n);  // host path: a host log's tail
  if (!r) return "";
  return std::move(*r);
}

std::optional<std::string> ReadBytes(const std::string& path, int64_t max) {
  if (max < 0) return std::nullopt;
  auto r = base::fs::ReadCapped(path, max);  // host path: a host file read whole
  if (r) NoteRead(path, IdentityOf(*r), r->data);
  if (!r || r->truncated || static_cast<int64_t>(r->data.size()) > max) return std::nullopt;
  return std::move(r->data);
}

}  // namespace rookhollow::helpers
