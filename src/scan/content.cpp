// The step reader: one open, one fstat and one read per file, into a reused buffer.

#include "scan/content.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/filepath.h"
#include "base/fs.h"
#include "helpers/helpers.h"

namespace rookhollow::scan {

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

// Smallest buffer worth keeping between files.
constexpr size_t kMinBuffer = 64 * 1024;

}  // namespace

void TextReader::reserve(size_t n, size_t keep) {
  if (n <= cap_) return;
  const size_t want = std::max({n, cap_ * 2, kMinBuffer});
  auto next = std::make_unique_for_overwrite<char[]>(want);
  if (keep > 0) std::memcpy(next.get(), buf_.get(), keep);
  buf_ = std::move(next);
  cap_ = want;
}

FileText TextReader::Read(const std::string& path, int64_t cap) {
  using State = FileText::State;
  FileText out;
  if (cap < 0) cap = 0;

  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) return out;
    // Exists but cannot be opened (permissions, a dangling link loop, ...): ask the path.
    auto info = base::fs::Stat(path);
    if (!info) return out;
    out.state = info->is_dir() ? State::kFolder : State::kUnreadable;
    return out;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    out.state = State::kUnreadable;
    return out;
  }
  if (S_ISDIR(st.st_mode)) {
    out.state = State::kFolder;
    return out;
  }
  if (!S_ISREG(st.st_mode)) {
    out.state = State::kUnreadable;
    return out;
  }
  const int64_t size = static_cast<int64_t>(st.st_size);
  if (size > cap) {
    out.state = State::kTooLarge;
    out.size = size;
    return out;
  }

  // Room for the file plus one byte, so a file that grew shows up without a second read size.
  const size_t limit = static_cast<size_t>(cap) + 1;
  size_t room = std::min(limit, static_cast<size_t>(size) + 1);
  reserve(room, 0);
  size_t got = 0;
  for (;;) {
    if (got == room) {
      if (room == limit) break;
      room = std::min(limit, room * 2);
      reserve(room, got);
    }
    const ssize_t r = ::read(fd.get(), buf_.get() + got, room - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      out.state = State::kUnreadable;
      return out;
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  if (got > static_cast<size_t>(cap)) {
    out.state = State::kTooLarge;
    out.size = static_cast<int64_t>(got);
    return out;
  }
  out.state = State::kRead;
  out.size = static_cast<int64_t>(got);
  out.text = std::string_view(buf_.get(), got);
  return out;
}

RootFence::RootFence(std::string_view root) {
  const std::string abs = base::filepath::Abs(root);
  auto real = base::fs::RealPath(abs);
  root_ = real ? base::filepath::Clean(*real) : abs;
}

bool RootFence::Inside(const std::string& path) const {
  auto real = base::fs::RealPath(path);
  if (!real) return false;
  const std::string_view p = *real;
  if (p == root_) return true;
  return p.size() > root_.size() && p.starts_with(root_) &&
         (root_.back() == '/' || p[root_.size()] == '/');
}

std::string ReadInside(const RootFence& fence, const std::string& path, int64_t cap) {
  if (!fence.Inside(path)) return {};
  return helpers::ReadBytes(path, cap).value_or(std::string());
}

std::string ShellQuote(std::string_view s) {
  auto plain = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("._/@%+=:,-").find(c) != std::string_view::npos;
  };
  if (!s.empty() && std::all_of(s.begin(), s.end(), plain)) return std::string(s);
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

}  // namespace rookhollow::scan
