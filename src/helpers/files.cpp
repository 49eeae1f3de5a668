// Capped file reads, hashing and path containment.

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "base/filepath.h"
#include "base/fs.h"
#include "helpers/helpers.h"

namespace rookhollow::helpers {

namespace {

// Closes a descriptor on every way out.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Streams a regular file of at most `cap` bytes through SHA-256. The same safety rules as the
// capped readers: O_NONBLOCK so a FIFO cannot block the open, regular files only, and never more
// than cap+1 bytes read whatever the size said.
std::string hash_regular_file(int at, const std::string& path, int flags, int64_t cap) {
  Fd fd(::openat(at, path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | flags));
  if (fd.get() < 0) return "";
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > cap) return "";

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return "";
  char buf[64 * 1024];
  int64_t total = 0;
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return "";
    }
    if (n == 0) break;
    total += n;
    if (total > cap) return "";  // grew past the cap while we read
    if (EVP_DigestUpdate(ctx.get(), buf, static_cast<size_t>(n)) != 1) return "";
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) return "";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  return out;
}

}  // namespace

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
  const std::string p = detail::clean(path);
  for (const auto& root : roots) {
    if (root.empty()) continue;
    const std::string r = detail::clean(expand(root));
    if (p == r) return true;
    if (p.size() > r.size() && p.compare(0, r.size(), r) == 0 && p[r.size()] == '/') return true;
  }
  return false;
}

std::string SHA256(const std::string& path) {
  return hash_regular_file(AT_FDCWD, path, 0, kHashCap);
}

std::string SHA256At(int dirfd, const std::string& name) {
  return hash_regular_file(dirfd, name, O_NOFOLLOW, kHashCap);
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
  if (!r || r->truncated || static_cast<int64_t>(r->data.size()) > max) return std::nullopt;
  return std::move(r->data);
}

}  // namespace rookhollow::helpers
