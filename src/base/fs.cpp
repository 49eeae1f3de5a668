#include "base/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef __linux__
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/vfs.h>
#endif

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/filepath.h"

namespace rookhollow::base::fs {

namespace {

std::string errno_text(int err) { return std::strerror(err); }

std::unexpected<Error> path_error(std::string_view op, const std::string& path, int err) {
  return PathError(op, path, err);
}

Kind kind_of(mode_t m) {
  if (S_ISREG(m)) return Kind::kRegular;
  if (S_ISDIR(m)) return Kind::kDirectory;
  if (S_ISLNK(m)) return Kind::kSymlink;
  return Kind::kOther;
}

FileInfo info_of(const struct stat& st) {
  FileInfo fi;
  fi.kind = kind_of(st.st_mode);
  fi.size = static_cast<int64_t>(st.st_size);
  fi.mode = st.st_mode & 07777;
  fi.mtime = timefmt::FromUnix(static_cast<int64_t>(st.st_mtim.tv_sec),
                               static_cast<int64_t>(st.st_mtim.tv_nsec));
  fi.dev = static_cast<uint64_t>(st.st_dev);
  fi.ino = static_cast<uint64_t>(st.st_ino);
  return fi;
}

// Opens a regular file for a bounded read; anything else is an error before any read. `at` and
// `flags` let the file be named relative to an open folder (O_NOFOLLOW refuses a link there).
// With `expect`, the file opened must be that one (same device and inode).
Result<int> open_regular_at(int at, const std::string& name, int flags, const std::string& shown,
                            struct stat& st, const FileInfo* expect = nullptr) {
  BeforeOpen(at, name);
  int fd = ::openat(at, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | flags);
  if (fd < 0) return path_error("open", shown, errno);
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return path_error("stat", shown, err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail("open " + shown + ": not a regular file");
  }
  if (expect != nullptr && (static_cast<uint64_t>(st.st_dev) != expect->dev ||
                            static_cast<uint64_t>(st.st_ino) != expect->ino)) {
    ::close(fd);
    return Fail("open " + shown + ": changed while it was read");
  }
  return fd;
}

Result<int> open_regular(const std::string& path, struct stat& st) {
  return open_regular_at(AT_FDCWD, path, 0, path, st);
}

// Reads up to n bytes, retrying short reads; stops at end of file.
// Reads up to n bytes; `size_hint` (the file's size when known) makes a whole file one
// allocation of its size instead of doubling steps that hold up to twice as much at once.
Result<std::string> read_up_to(int fd, const std::string& path, int64_t n, int64_t size_hint = 0) {
  std::string out;
  size_t want = static_cast<size_t>(n);
  const size_t first = size_hint > 0 ? static_cast<size_t>(size_hint) + 1 : size_t{1} << 16;
  out.resize(std::min<size_t>(want, std::max<size_t>(first, 1 << 16)));
  size_t got = 0;
  while (got < want) {
    if (got == out.size()) out.resize(std::min(want, out.size() * 2));
    const ssize_t r = ReadFull(fd, out.data() + got, out.size() - got);
    if (r < 0) return path_error("read", path, errno);
    got += static_cast<size_t>(r);
    if (got < out.size()) break;  // end of file
  }
  out.resize(got);
  return out;
}

// Reads at most cap+1 bytes of the regular file open at `fd`, which fstat described as `st`.
Result<Capped> read_capped_open(int fd, const struct stat& st, int64_t cap,
                                const std::string& shown) {
  auto data = read_up_to(fd, shown, cap < INT64_MAX ? cap + 1 : cap, st.st_size);
  if (!data) return std::unexpected(data.error());
  Capped c;
  c.size = static_cast<int64_t>(st.st_size);
  c.mode = st.st_mode & 07777;
  c.dev = static_cast<uint64_t>(st.st_dev);
  c.ino = static_cast<uint64_t>(st.st_ino);
  c.st_mode = static_cast<uint32_t>(st.st_mode);
  c.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  c.ctime_ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  c.data = std::move(*data);
  if (static_cast<int64_t>(c.data.size()) > cap) {
    c.truncated = true;
    c.data.resize(static_cast<size_t>(cap));
  }
  return c;
}

Result<Capped> read_capped_at(int dirfd, const std::string& name, int64_t cap,
                              const std::string& shown, int flags, const FileInfo* expect) {
  if (cap < 0) cap = 0;
  struct stat st {};
  auto fd_r = open_regular_at(dirfd, name, flags, shown, st, expect);
  if (!fd_r) return std::unexpected(fd_r.error());
  Fd fd(*fd_r);
  return read_capped_open(fd.get(), st, cap, shown);
}

// Opens `path` for writing with `flags`, created with `mode` when missing, without waiting: a
// FIFO (with or without a reader) or a device there is refused, and with `nofollow` a link at the
// last element too. The descriptor is returned blocking again.
Result<Fd> open_stored(const std::string& path, int flags, mode_t mode, bool nofollow) {
  const int extra = O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (nofollow ? O_NOFOLLOW : 0);
  Fd fd(::open(path.c_str(), flags | extra, mode));
  if (!fd.is_open()) {
    // ENXIO: a FIFO without a reader.
    if (errno == ENXIO) return Fail("open " + path + ": not a regular file");
    return path_error("open", path, errno);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return path_error("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return Fail("open " + path + ": not a regular file");
  const int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl < 0 || ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) {
    return path_error("fcntl", path, errno);
  }
  return fd;
}

// Tells the test seam of a change about to be made.
void note(std::string_view call, const std::string& path) {
  if (OnDurableStep) OnDurableStep(call, path);
}

// Writes `data` in place (O_TRUNC) or appended (O_APPEND) to a regular file, following links;
// a FIFO or device in its place is refused rather than waited on.
Status write_with_flags(const std::string& path, std::string_view data, mode_t mode, int flags) {
  auto fd = open_stored(path, flags | O_WRONLY, mode, false);
  if (!fd) return std::unexpected(fd.error());
  if (::fchmod(fd->get(), mode) != 0) return path_error("chmod", path, errno);
  if (auto s = WriteAll(fd->get(), path, data); !s) return s;
  int f = fd->release();
  if (::close(f) != 0) return path_error("close", path, errno);
  return {};
}

Status remove_at(int dirfd, const std::string& name, const std::string& shown);

// Removes the contents of the directory open at dirfd, never following links. Every entry is
// tried; the first failure is returned.
Status remove_contents(int dirfd, const std::string& path) {
  auto entries = ReadDirAt(dirfd, path);
  if (!entries) return std::unexpected(entries.error());
  Status first = {};
  for (const DirEntry& e : *entries) {
    Status s = remove_at(dirfd, e.name, path + "/" + e.name);
    if (!s && first) first = s;
  }
  return first;
}

// Removes the entry `name` of the folder open at dirfd, a whole tree for a folder, never
// following links. A failure names the call that failed and its errno, not what followed.
Status remove_at(int dirfd, const std::string& name, const std::string& shown) {
  if (::unlinkat(dirfd, name.c_str(), 0) == 0) return {};
  const int err = errno;
  if (err == ENOENT) return {};
  struct stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return path_error("unlinkat", shown, err);
  }
  if (!S_ISDIR(st.st_mode)) return path_error("unlinkat", shown, err);
  int sub = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (sub < 0) {
    if (errno == ENOENT) return {};
    return path_error("openat", shown, errno);
  }
  Status s = remove_contents(sub, shown);
  ::close(sub);
  if (!s) return s;
  if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return path_error("unlinkat", shown, errno);
  }
  return {};
}

}  // namespace

FileInfo InfoOf(const struct stat& st) { return info_of(st); }

std::unexpected<Error> PathError(std::string_view op, const std::string& path, int err) {
  return Fail(std::string(op) + " " + path + ": " + errno_text(err),
              err == ENOENT || err == ENOTDIR ? ErrorKind::kNotFound : ErrorKind::kOther);
}

Result<FileInfo> Stat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return path_error("stat", path, errno);
  return info_of(st);
}

std::optional<timefmt::Time> FileSystemNow(const std::string& dir) {
  struct stat st {};
  int fd = -1;
#ifdef O_TMPFILE
  fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
#endif
  if (fd < 0) {
    std::string name = base::filepath::Join({dir, ".clock-XXXXXX"});
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    ::unlink(name.c_str());
  }
  const bool ok = ::fstat(fd, &st) == 0;
  ::close(fd);
  if (!ok) return std::nullopt;
  return timefmt::FromUnix(static_cast<int64_t>(st.st_mtim.tv_sec),
                           static_cast<int64_t>(st.st_mtim.tv_nsec));
}

Result<FileInfo> Lstat(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return path_error("lstat", path, errno);
  return info_of(st);
}

namespace {

// A folder named relative to `at` opened for lookups and listing: see Folder::Open.
Fd open_folder(int at, const char* name) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  BeforeOpen(at, name);
#ifdef O_NOATIME
  // Listing it leaves its access time alone where the owner may ask for that.
  Fd fd(::openat(at, name, kFlags | O_NOATIME));
  if (!fd.is_open() && errno == EPERM) fd.reset(::openat(at, name, kFlags));
#else
  Fd fd(::openat(at, name, kFlags));
#endif
#ifdef O_PATH
  // A folder that cannot be listed can still be searched.
  if (!fd.is_open() && errno == EACCES)
    fd.reset(::openat(at, name, O_PATH | O_DIRECTORY | O_CLOEXEC));
#endif
  return fd;
}

}  // namespace

Result<Folder> Folder::Open(const std::string& path) {
  Fd fd = open_folder(AT_FDCWD, path.c_str());
  if (!fd.is_open()) return PathError("open", path, errno);
  return Folder(std::move(fd), path);
}

Result<Folder> Folder::OpenBelow(const std::string& rel) const {
  Fd fd = open_folder(fd_.get(), rel.c_str());
  const int err = errno;
  std::string path = filepath::Join({path_, rel});
  if (!fd.is_open()) return PathError("open", path, err);
  return Folder(std::move(fd), std::move(path));
}

Result<FileInfo> Folder::Stat(const char* rel) const {
  struct stat st {};
  if (::fstatat(fd_.get(), rel, &st, *rel == '\0' ? AT_EMPTY_PATH : 0) != 0) {
    const int err = errno;
    return PathError("stat", *rel == '\0' ? path_ : filepath::Join({path_, rel}), err);
  }
  return info_of(st);
}

std::optional<std::vector<std::string>> Folder::ExactNames(size_t limit) const {
#ifdef __linux__
  // Local file systems whose lookups match names byte for byte, unless a folder is marked to
  // fold case (ext4, f2fs and tmpfs can do that per folder).
  struct statfs sf {};
  if (::fstatfs(fd_.get(), &sf) != 0) return std::nullopt;
  switch (static_cast<unsigned long>(sf.f_type)) {
    case EXT4_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case F2FS_SUPER_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:
      break;
    default:
      return std::nullopt;
  }
  int flags = 0;
  if (::ioctl(fd_.get(), FS_IOC_GETFLAGS, &flags) != 0 || (flags & FS_CASEFOLD_FL)) {
    return std::nullopt;
  }
  int dup = ::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return std::nullopt;
  DIR* d = ::fdopendir(dup);
  if (!d) {
    ::close(dup);
    return std::nullopt;
  }
  ::rewinddir(d);
  std::vector<std::string> names;
  bool ok = true;
  while (true) {
    errno = 0;
    const struct dirent* e = ::readdir(d);
    if (!e) {
      ok = errno == 0;
      break;
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    if (names.size() == limit) {
      ok = false;
      break;
    }
    names.emplace_back(e->d_name);
  }
  ::closedir(d);
  if (!ok) return std::nullopt;
  std::sort(names.begin(), names.end());
  return names;
#else
  (void)limit;
  return std::nullopt;
#endif
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool IsDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsRegular(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Result<std::vector<DirEntry>> ReadDir(const std::string& path) {
  BeforeOpen(AT_FDCWD, path);
  Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return path_error("open", path, errno);
  return ReadDirAt(fd.get(), path);
}

namespace {

// Adds a listed entry (not "." or "..") of the folder open at dir_fd, of the type the listing
// gave; an unknown type is asked of the folder without following a link.
void add_entry(std::vector<DirEntry>& out, int dir_fd, const char* name, unsigned char type) {
  if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return;
  DirEntry de;
  de.name = name;
  switch (type) {
    case DT_REG:
      de.kind = Kind::kRegular;
      break;
    case DT_DIR:
      de.kind = Kind::kDirectory;
      break;
    case DT_LNK:
      de.kind = Kind::kSymlink;
      break;
    case DT_UNKNOWN: {
      struct stat st {};
      de.kind = ::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 ? kind_of(st.st_mode)
                                                                       : Kind::kNone;
      break;
    }
    default:
      de.kind = Kind::kOther;
      break;
  }
  out.push_back(std::move(de));
}

}  // namespace

Result<std::vector<DirEntry>> ReadDirAt(int dir_fd, const std::string& path, bool fresh) {
  std::vector<DirEntry> out;
#ifdef __linux__
  // Straight from the handle, from its start: a stream would copy the handle and make and free
  // a buffer for each folder (most of a tree walk's allocations).
  if (!fresh && ::lseek(dir_fd, 0, SEEK_SET) < 0) return path_error("open", path, errno);
  alignas(struct dirent64) char buf[32768];
  for (bool first = true;; first = false) {
    const ssize_t n = ::getdents64(dir_fd, buf, sizeof buf);
    if (n < 0) return path_error(first ? "open" : "readdirent", path, errno);
    if (n == 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const struct dirent64*>(buf + at);
      add_entry(out, dir_fd, e->d_name, e->d_type);
      at += e->d_reclen;
    }
  }
#else
  // The stream owns a duplicate, so `dir_fd` stays open (the two share the read position).
  int fd = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return path_error("open", path, errno);
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int err = errno;
    ::close(fd);
    return path_error("open", path, err);
  }
  ::rewinddir(d);
  while (true) {
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (!e) {
      if (errno != 0) {
        int err = errno;
        ::closedir(d);
        return path_error("readdirent", path, err);
      }
      break;
    }
    add_entry(out, ::dirfd(d), e->d_name, e->d_type);
  }
  ::closedir(d);
#endif
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

Result<Capped> ReadCapped(const std::string& path, int64_t cap) {
  return read_capped_at(AT_FDCWD, path, cap, path, 0, nullptr);
}

Result<Capped> ReadCapped(const std::string& path, int64_t cap, const FileInfo& expect) {
  return read_capped_at(AT_FDCWD, path, cap, path, O_NOFOLLOW, &expect);
}

Result<Capped> ReadCappedAt(int dirfd, const std::string& name, int64_t cap,
                            const std::string& shown, bool nofollow) {
  return read_capped_at(dirfd, name, cap, shown, nofollow ? O_NOFOLLOW : 0, nullptr);
}

Result<Capped> ReadCappedOpen(int fd, int64_t cap, const std::string& shown,
                              const FileInfo* expect) {
  if (cap < 0) cap = 0;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return path_error("stat", shown, errno);
  if (!S_ISREG(st.st_mode)) return Fail("open " + shown + ": not a regular file");
  if (expect != nullptr && (static_cast<uint64_t>(st.st_dev) != expect->dev ||
                            static_cast<uint64_t>(st.st_ino) != expect->ino)) {
    return Fail("open " + shown + ": changed while it was read");
  }
  return read_capped_open(fd, st, cap, shown);
}

std::optional<std::string_view> ReadCappedInto(int dirfd, const char* name, int64_t cap,
                                               std::string& buf) {
  if (cap < 0) cap = 0;
  BeforeOpen(dirfd, name);
  Fd fd(::openat(dirfd, name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st {};
  if (!fd.is_open() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const size_t want = cap < INT64_MAX ? static_cast<size_t>(cap) + 1 : static_cast<size_t>(cap);
  if (buf.size() < 4096) buf.resize(4096);
  size_t got = 0;
  while (got < want) {
    if (got == buf.size()) buf.resize(std::min(want, buf.size() * 2));
    const size_t room = std::min(want, buf.size()) - got;
    const ssize_t r = ReadFull(fd.get(), buf.data() + got, room);
    if (r < 0) return std::nullopt;
    got += static_cast<size_t>(r);
    if (static_cast<size_t>(r) < room) break;  // end of file
  }
  return std::string_view(buf.data(), std::min(got, static_cast<size_t>(cap)));
}

Status ReadCappedPiecesAt(int dirfd, const std::string& name, int64_t cap, const std::string& shown,
                          bool nofollow, const std::function<void(std::string_view)>& piece) {
  if (cap < 0) cap = 0;
  struct stat st {};
  auto fd_r = open_regular_at(dirfd, name, nofollow ? O_NOFOLLOW : 0, shown, st);
  if (!fd_r) return std::unexpected(fd_r.error());
  Fd fd(*fd_r);
  auto too_large = [&] { return Failf("read {}: larger than {} bytes", shown, cap); };
  if (static_cast<int64_t>(st.st_size) > cap) return too_large();
  const int64_t limit = cap < INT64_MAX ? cap + 1 : cap;  // one byte more tells a longer file
  char buf[64 * 1024];
  int64_t total = 0;
  for (;;) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(sizeof buf, limit - total));
    const ssize_t r = ReadFull(fd.get(), buf, want);
    if (r < 0) return path_error("read", shown, errno);
    total += r;
    if (total > cap) return too_large();
    if (r > 0) piece(std::string_view(buf, static_cast<size_t>(r)));
    if (static_cast<size_t>(r) < want) return {};
  }
}

ssize_t ReadFull(int fd, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, buf + got, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

Result<std::string> ReadTail(const std::string& path, int64_t n) {
  if (n < 0) n = 0;
  struct stat st {};
  auto fd_r = open_regular(path, st);
  if (!fd_r) return std::unexpected(fd_r.error());
  Fd fd(*fd_r);
  int64_t size = static_cast<int64_t>(st.st_size);
  int64_t start = size > n ? size - n : 0;
  if (start > 0 && ::lseek(fd.get(), static_cast<off_t>(start), SEEK_SET) < 0) {
    return path_error("seek", path, errno);
  }
  // Never more than n bytes, even when the file grew after fstat.
  return read_up_to(fd.get(), path, n);
}

namespace {

// WriteAtomicAt; with `durable` false neither the file nor the folder is synced.
Status write_atomic_at(int dirfd, const std::string& name, std::string_view data, mode_t mode,
                       const std::string& shown, bool durable) {
  // The temp file is created fresh (CreateTempAt: O_EXCL, never through a link, never a FIFO):
  // whatever stands at a name tried is never opened, truncated or followed.
  std::string tmp;
  auto created = CreateTempAt(dirfd, name, mode, shown, tmp);
  if (!created) return std::unexpected(created.error());
  const std::string tmp_shown = filepath::Join({filepath::Dir(shown), filepath::Base(tmp)});
  Fd fd(*created);
  Status s = {};
  if (::fchmod(fd.get(), mode) != 0) {
    s = path_error("chmod", tmp_shown, errno);
  } else if (s = WriteAll(fd.get(), tmp_shown, data); s && durable) {
    s = Sync(fd.get(), tmp_shown);
  }
  if (::close(fd.release()) != 0 && s) s = path_error("close", tmp_shown, errno);
  if (s && OnReplace) OnReplace(shown);
  if (s) note("rename", shown);
  if (s && ::renameat(dirfd, tmp.c_str(), dirfd, name.c_str()) != 0) {
    s = Fail("rename " + tmp_shown + " " + shown + ": " + errno_text(errno));
  }
  if (!s) {
    ::unlinkat(dirfd, tmp.c_str(), 0);
    return s;
  }
  if (!durable) return {};
  // The rename itself is made durable too; a file system that cannot sync a folder is no error.
  const size_t slash = name.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : name.substr(0, slash + 1);
  Fd dir(::openat(dirfd, folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.is_open()) {
    note("fsync-dir", filepath::Dir(shown));
    (void)::fsync(dir.get());
  }
  return {};
}

}  // namespace

Status WriteAtomic(const std::string& path, std::string_view data, mode_t mode) {
  return write_atomic_at(AT_FDCWD, path, data, mode, path, true);
}

Status WriteAtomicUnsynced(const std::string& path, std::string_view data, mode_t mode) {
  return write_atomic_at(AT_FDCWD, path, data, mode, path, false);
}

Status WriteAtomicAt(int dirfd, const std::string& name, std::string_view data, mode_t mode,
                     const std::string& shown) {
  return write_atomic_at(dirfd, name, data, mode, shown, true);
}

namespace {

// A plain temp name's entry that a write of ours left behind: a state file's temp name
// ("….json.tmp") in a folder only this user may enter, a regular file of this user with one
// link, unchanged for kTempAge (no writer is at work on it any more). A user's own "x.tmp" beside
// a file of theirs that is rewritten (shell start-up files, editor settings) is never taken.
bool leftover_temp_at(int dirfd, std::string_view folder, const std::string& tmp) {
  if (!tmp.ends_with(".json.tmp")) return false;
  struct stat dir {};
  const std::string at = folder.empty() ? "." : std::string(folder);
  if (::fstatat(dirfd, at.c_str(), &dir, 0) != 0 || !S_ISDIR(dir.st_mode) ||
      dir.st_uid != ::geteuid() || (dir.st_mode & 077) != 0) {
    return false;
  }
  struct stat st {};
  if (::fstatat(dirfd, tmp.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1) return false;
  const auto changed = std::chrono::system_clock::time_point(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  return std::chrono::system_clock::now() - changed >= kTempAge;
}

}  // namespace

std::string TempName(std::string_view name, int attempt) {
  constexpr size_t kMax = NAME_MAX;
  if (attempt == 0 && name.size() + 4 <= kMax) return std::string(name) + ".tmp";
  // A random part, so that a name someone else chose is never waited for in turn.
  static std::atomic<uint64_t> counter{0};
  uint64_t x = (static_cast<uint64_t>(::getpid()) << 32) ^
               static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
               (++counter * 0x9E3779B97F4A7C15ull);
  x ^= x >> 31;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 27;
  const std::string part = fmt::format("{:012x}", x & 0xFFFFFFFFFFFFull);
  // "." + cut + "." + part + ".tmp", within NAME_MAX: a cut of at most 32 bytes keeps it short.
  std::string_view cut = name.substr(0, std::min<size_t>(name.size(), 32));
  return "." + std::string(cut) + "." + part + ".tmp";
}

bool IsRandomTempName(std::string_view name) {
  constexpr std::string_view kEnd = ".tmp";
  if (name.size() < 1 + 1 + 12 + kEnd.size() || name.front() != '.' || !name.ends_with(kEnd)) {
    return false;
  }
  const std::string_view part = name.substr(name.size() - kEnd.size() - 12, 12);
  return name[name.size() - kEnd.size() - 13] == '.' &&
         std::all_of(part.begin(), part.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Result<int> CreateTempAt(int dirfd, std::string_view name, mode_t mode, const std::string& shown,
                         std::string& tmp) {
  // A name with folders in it (relative to `dirfd`, or absolute) keeps them before the temp name.
  const size_t slash = name.rfind('/');
  const std::string_view folder = slash == std::string_view::npos ? "" : name.substr(0, slash + 1);
  const std::string_view base = name.substr(folder.size());
  int err = 0;
  bool settled = false;
  for (int n = 0; n < 100; ++n) {
    tmp = std::string(folder) + TempName(base, n);
    int fd = ::openat(dirfd, tmp.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
    if (fd >= 0) return fd;
    err = errno;
    if (err != EEXIST && err != ENAMETOOLONG) break;
    if (n == 0 && err == EEXIST && !settled && leftover_temp_at(dirfd, folder, tmp)) {
      // What a write that never finished left at the plain name goes; the name is tried again.
      settled = true;
      if (::unlinkat(dirfd, tmp.c_str(), 0) == 0 || errno == ENOENT) --n;
    }
  }
  return path_error("open", filepath::Join({filepath::Dir(shown), filepath::Base(tmp)}), err);
}

int RenameNoReplaceAt(int fromfd, const std::string& from, int tofd, const std::string& to) {
  if (::renameat2(fromfd, from.c_str(), tofd, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  struct stat st {};
  if (::fstatat(tofd, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return -1;
  }
  return ::renameat(fromfd, from.c_str(), tofd, to.c_str());
}

Status Sync(int fd, const std::string& shown) {
  note("fsync", shown);
  if (::fsync(fd) == 0 || errno == EINVAL || errno == EROFS) return {};
  return path_error("sync", shown, errno);
}

Status SyncDir(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return path_error("open", path, errno);
  note("fsync-dir", path);
  if (::fsync(fd.get()) == 0 || errno == EINVAL || errno == EROFS) return {};
  return path_error("sync", path, errno);
}

namespace {

// Folders below this depth are not entered: each level holds a descriptor and a frame.
constexpr int kMaxUsageDepth = 256;

// `blocks`: the allocated blocks of every entry; else the sizes of entries that are not folders.
int64_t disk_usage_at(int dirfd, const char* name, int depth, bool blocks) {
  struct stat st {};
  if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
  if (!blocks && !S_ISDIR(st.st_mode)) return static_cast<int64_t>(st.st_size);
  int64_t total = blocks ? static_cast<int64_t>(st.st_blocks) * 512 : 0;
  if (!S_ISDIR(st.st_mode) || depth > kMaxUsageDepth) return total;
  int fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return total;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return total;
  }
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    total += disk_usage_at(::dirfd(d), e->d_name, depth + 1, blocks);
  }
  ::closedir(d);
  return total;
}

}  // namespace

int64_t DiskUsage(const std::string& path) {
  if (path.empty()) return 0;
  return disk_usage_at(AT_FDCWD, path.c_str(), 0, true);
}

int64_t ApparentSize(const std::string& path) {
  if (path.empty()) return 0;
  return disk_usage_at(AT_FDCWD, path.c_str(), 0, false);
}

Status WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  return write_with_flags(path, data, mode, O_TRUNC);
}

Result<Fd> OpenStored(const std::string& path, int flags, mode_t mode) {
  return open_stored(path, flags, mode, true);
}

Status AppendWhole(int fd, const std::string& shown, std::string_view data) {
  if (data.empty()) return {};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return path_error("stat", shown, errno);
  const off_t old = st.st_size;
  std::string line;
  char last = '\n';
  if (old > 0) {
    ssize_t r;
    do {
      r = ::pread(fd, &last, 1, old - 1);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return path_error("read", shown, errno);
  }
  if (last != '\n') {
    line.reserve(data.size() + 1);
    line.push_back('\n');
    line.append(data);
    data = line;
  }
  Status s = WriteAll(fd, shown, data);
  if (!s && ::ftruncate(fd, old) != 0) {
    return Fail(s.error().message + "; " + PathError("truncate", shown, errno).error().message);
  }
  return s;
}

Status LockExclusive(int fd, const std::string& shown) {
  if (OnLockBusy && ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    OnLockBusy(shown);
  }
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return path_error("lock", shown, errno);
  }
  return {};
}

Result<std::optional<Fd>> HoldLock(const std::string& path, bool wait) {
  auto fd = OpenStored(path, O_RDWR, 0600);
  if (!fd) return std::unexpected(fd.error());
  if (wait) {
    if (auto s = LockExclusive(fd->get(), path); !s) return std::unexpected(s.error());
    return std::optional<Fd>(std::move(*fd));
  }
  while (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::optional<Fd>();
    if (errno != EINTR) return path_error("lock", path, errno);
  }
  return std::optional<Fd>(std::move(*fd));
}

Status AppendFile(const std::string& path, std::string_view data, mode_t mode) {
  auto fd = OpenStored(path, O_RDWR | O_APPEND, mode);
  if (!fd) return std::unexpected(fd.error());
  if (::fchmod(fd->get(), mode) != 0) return path_error("chmod", path, errno);
  if (auto s = LockExclusive(fd->get(), path); !s) return s;
  if (auto s = AppendWhole(fd->get(), path, data); !s) return s;
  int f = fd->release();
  if (::close(f) != 0) return path_error("close", path, errno);
  return {};
}

Status MkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail("mkdir " + path + ": not a directory");
  }
  // Create the parent first.
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') end--;
  size_t slash = path.rfind('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    std::string parent = path.substr(0, slash);
    if (auto s = MkdirAll(parent, mode); !s) return s;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return path_error("mkdir", path, err);
  }
  return {};
}

Status RemoveAll(const std::string& path) {
  if (path.empty()) return {};
  note("unlink", path);
  return remove_at(AT_FDCWD, path, path);
}

Status RemoveAllAt(int dirfd, const std::string& name, const std::string& shown) {
  return remove_at(dirfd, name, shown);
}

Status Remove(const std::string& path) {
  note("unlink", path);
  if (::unlink(path.c_str()) == 0) return {};
  int err = errno;
  if (::rmdir(path.c_str()) == 0) return {};
  if (errno != ENOTDIR) err = errno;
  return path_error("remove", path, err);
}

Status Rename(const std::string& from, const std::string& to) {
  note("rename", to);
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return Fail("rename " + from + " " + to + ": " + errno_text(errno));
  }
  return {};
}

Status WriteAll(int fd, const std::string& shown, std::string_view data) {
  while (!data.empty()) {
    ssize_t w = ::write(fd, data.data(), data.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return path_error("write", shown, errno);
    }
    data.remove_prefix(static_cast<size_t>(w));
  }
  return {};
}

Status WriteAllAt(int fd, const std::string& shown, std::string_view data, off_t offset) {
  while (!data.empty()) {
    ssize_t w = ::pwrite(fd, data.data(), data.size(), offset);
    if (w < 0) {
      if (errno == EINTR) continue;
      return path_error("write", shown, errno);
    }
    data.remove_prefix(static_cast<size_t>(w));
    offset += w;
  }
  return {};
}

namespace {

// Copies [from, to) of `in` to the same place in `out`.
Status copy_range(int in, int out, off_t from, off_t to, const std::string& src,
                  const std::string& dst) {
  char buf[1 << 16];
  while (from < to) {
    const size_t want = static_cast<size_t>(std::min<off_t>(to - from, sizeof buf));
    ssize_t r = ::pread(in, buf, want, from);
    if (r < 0) {
      if (errno == EINTR) continue;
      return path_error("read", src, errno);
    }
    if (r == 0) break;  // the file shrank while copied: callers that mind check its identity
    if (auto s = WriteAllAt(out, dst, std::string_view(buf, static_cast<size_t>(r)), from); !s) {
      return s;
    }
    from += r;
  }
  return {};
}

}  // namespace

Status CopyBytes(int in, int out, const std::string& from, const std::string& to) {
  struct stat st {};
  if (::fstat(in, &st) != 0) return path_error("stat", from, errno);
  if (!S_ISREG(st.st_mode)) {
    // Not seekable: stream it.
    char buf[1 << 16];
    for (;;) {
      ssize_t r = ::read(in, buf, sizeof buf);
      if (r < 0) {
        if (errno == EINTR) continue;
        return path_error("read", from, errno);
      }
      if (r == 0) break;
      if (auto s = WriteAll(out, to, std::string_view(buf, static_cast<size_t>(r))); !s) return s;
    }
    return Sync(out, to);
  }
  const off_t size = st.st_size;
  off_t at = 0;
  Status s = {};
  while (s && at < size) {
    off_t data = ::lseek(in, at, SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) break;                    // only a hole is left
      s = copy_range(in, out, at, size, from, to);  // no hole support: all of it
      break;
    }
    off_t hole = ::lseek(in, data, SEEK_HOLE);
    if (hole < 0) hole = size;
    s = copy_range(in, out, data, std::min(hole, size), from, to);
    at = hole;
  }
  if (s && ::ftruncate(out, size) != 0) s = path_error("truncate", to, errno);
  if (s) s = Sync(out, to);
  return s;
}

Status CopyFile(const std::string& from, const std::string& to, std::optional<mode_t> mode) {
  Fd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (in.get() < 0) return path_error("open", from, errno);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return path_error("stat", from, errno);
  if (!S_ISREG(st.st_mode)) return Fail("open " + from + ": not a regular file");
  mode_t m = mode ? *mode : (st.st_mode & 07777);
  Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                m & 0700));
  if (out.get() < 0) return path_error("open", to, errno);
  // From here the file at `to` is this copy's own.
  auto fail = [&](Status s) {
    out.reset();
    (void)::unlink(to.c_str());
    return s;
  };
  if (::fchmod(out.get(), m) != 0) return fail(path_error("chmod", to, errno));
  if (auto s = CopyBytes(in.get(), out.get(), from, to); !s) return fail(s);
  if (::close(out.release()) != 0) return fail(path_error("close", to, errno));
  return {};
}

Status ReplaceDurably(const std::string& from, const std::string& to) {
  {
    Fd fd(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return path_error("open", from, errno);
    // Only a file is put in place: a FIFO there would open and "sync" as well.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return path_error("stat", from, errno);
    if (!S_ISREG(st.st_mode)) return Fail("open " + from + ": not a regular file");
    if (auto s = Sync(fd.get(), from); !s) return s;
  }
  note("rename", to);
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return Fail("rename " + from + " " + to + ": " + errno_text(errno));
  }
  // Done: `to` is the new file. The folders are synced so the rename is durable too; a
  // failure there does not undo it, and so is not reported as one.
  const std::string to_dir = filepath::Dir(to);
  (void)SyncDir(to_dir);
  if (const std::string from_dir = filepath::Dir(from); from_dir != to_dir) (void)SyncDir(from_dir);
  return {};
}

Status CopyReplace(const std::string& from, const std::string& to, const std::string& tmp,
                   mode_t mode) {
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return path_error("remove", tmp, errno);
  if (auto s = CopyFile(from, tmp, mode); !s) return s;
  if (auto s = ReplaceDurably(tmp, to); !s) {
    if (Exists(tmp)) (void)::unlink(tmp.c_str());
    return s;
  }
  return {};
}

Result<std::string> RealPath(const std::string& path) {
  char* r = ::realpath(path.c_str(), nullptr);
  if (!r) return path_error("realpath", path, errno);
  std::string out(r);
  ::free(r);
  return out;
}

Result<std::string> ReadLink(const std::string& path) { return ReadLinkAt(AT_FDCWD, path, path); }

Result<std::string> ReadLinkAt(int dirfd, const std::string& name, const std::string& shown) {
  std::string buf(256, '\0');
  while (true) {
    ssize_t n = ::readlinkat(dirfd, name.c_str(), buf.data(), buf.size());
    if (n < 0) return path_error("readlink", shown, errno);
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

Result<LineReader> LineReader::Open(const std::string& path, size_t max_line, int64_t max_bytes) {
  struct stat st {};
  auto fd = open_regular(path, st);
  if (!fd) return std::unexpected(fd.error());
  LineReader r;
  r.fd_ = *fd;
  r.max_line_ = max_line;
  r.max_bytes_ = max_bytes;
  return r;
}

TempDir::TempDir(std::string_view prefix) {
  const char* env = ::getenv("TMPDIR");
  std::string base = (env && *env) ? env : "/tmp";
  std::string tmpl = filepath::Join({base, std::string(prefix) + "XXXXXX"});
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) != nullptr) path_ = buf.data();
}

TempDir::~TempDir() {
  if (!path_.empty()) (void)RemoveAll(path_);
}

}  // namespace rookhollow::base::fs
