#include "base/rotate.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/filepath.h"
#include "base/fs.h"
#include "base/gzip.h"

namespace rookhollow::base::rotate {

namespace {

// Attempts to lock a file that keeps being replaced under us before giving up.
constexpr int kLockAttempts = 64;
// Milliseconds to wait at most for a free archive name.
constexpr int kNameAttempts = 1000;

std::unexpected<Error> errno_error(std::string_view op, const std::string& path, int err) {
  return Fail(std::string(op) + " " + path + ": " + std::strerror(err));
}

// Opens `path` with `flags` and takes an exclusive flock on it. Since a rotation renames the
// file while holding the lock, a waiter may wake up holding the lock of a file that is no longer
// at `path`; it then starts over with whatever is there now.
// With `stored` the file is opened as fs::OpenStored does (created when missing, regular files
// only, no link at the last element).
Result<int> open_locked(const std::string& path, int flags, mode_t mode, bool stored = false) {
  for (int i = 0; i < kLockAttempts; i++) {
    int fd;
    if (stored) {
      auto f = fs::OpenStored(path, flags, mode);
      if (!f) return std::unexpected(f.error());
      fd = f->release();
    } else {
      fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
      if (fd < 0) return errno_error("open", path, errno);
    }
    int rc;
    do {
      rc = ::flock(fd, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    // A file system without flock still gets the append, unserialised.
    struct stat held {
    }, now{};
    if (::fstat(fd, &held) == 0 && ::stat(path.c_str(), &now) == 0 && held.st_dev == now.st_dev &&
        held.st_ino == now.st_ino) {
      return fd;
    }
    ::close(fd);
  }
  return Fail("lock " + path + ": the file keeps being replaced");
}

}  // namespace

std::string Stamp(timefmt::Time t) {
  int64_t ns = t.time_since_epoch().count() % 1'000'000'000;
  if (ns < 0) ns += 1'000'000'000;
  return timefmt::Format(t, "20060102-150405") + fmt::format("{:03d}", ns / 1'000'000);
}

std::string ArchivePath(std::string_view path, timefmt::Time t) {
  std::string ext = filepath::Ext(path);
  std::string_view stem = path.substr(0, path.size() - ext.size());
  return std::string(stem) + "-" + Stamp(t) + ext;
}

Result<std::string> Archive(const std::string& path) {
  // Two rotations within one millisecond would share a name: wait for a free one rather than
  // replace an earlier archive.
  std::string target;
  bool free_name = false;
  for (int i = 0; i < kNameAttempts; i++) {
    target = ArchivePath(path, timefmt::Now());
    if (!fs::Exists(target) && !fs::Exists(target + ".gz")) {
      free_name = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!free_name) return Fail("rotate " + path + ": no free archive name");
  if (auto s = fs::Rename(path, target); !s) return std::unexpected(s.error());
  if (auto st = fs::Lstat(target); st && st->size > kCompressAtRotationMax) return target;
  if (Compress(target)) return target + ".gz";
  return target;
}

Status Compress(const std::string& path) {
  const std::string gz = path + ".gz";
  if (auto s = gzip::CompressFile(path, gz, 0600); !s) {
    (void)fs::Remove(gz);
    return s;
  }
  return fs::Remove(path);
}

bool RotateIfLarger(const std::string& path, int64_t limit) {
  if (limit <= 0) return false;
  auto fd = open_locked(path, O_RDONLY | O_NONBLOCK, 0);
  if (!fd) return false;
  struct stat st {};
  bool rotated = false;
  if (::fstat(*fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<int64_t>(st.st_size) >= limit) {
    rotated = Archive(path).has_value();
  }
  ::close(*fd);
  return rotated;
}

Status AppendLocked(const std::string& path, std::string_view data, mode_t mode,
                    int64_t rotate_at) {
  auto fd = open_locked(path, O_RDWR | O_APPEND, mode, true);
  if (!fd) return std::unexpected(fd.error());
  Status result = fs::AppendWhole(*fd, path, data);
  struct stat st {};
  if (rotate_at > 0 && ::fstat(*fd, &st) == 0 && static_cast<int64_t>(st.st_size) >= rotate_at) {
    (void)Archive(path);
  }
  if (::close(*fd) != 0 && result) result = errno_error("close", path, errno);
  return result;
}

}  // namespace rookhollow::base::rotate
