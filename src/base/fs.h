// File access: atomic replacement, sorted listings, safe capped reads, bounded line reading.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"

namespace rookhollow::base::fs {

enum class Kind { kNone, kRegular, kDirectory, kSymlink, kOther };

// The text of a failed call: "op path: reason"; of kind kNotFound for ENOENT and ENOTDIR.
std::unexpected<Error> PathError(std::string_view op, const std::string& path, int err);

// A descriptor closed on every way out; moving it hands the descriptor over.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  int get() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  // Closes the descriptor held, then holds `fd`.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

struct FileInfo {
  Kind kind = Kind::kNone;
  int64_t size = 0;
  mode_t mode = 0;  // permission bits (and set-id bits)
  timefmt::Time mtime{};
  uint64_t dev = 0;
  uint64_t ino = 0;
  bool is_dir() const { return kind == Kind::kDirectory; }
  bool is_regular() const { return kind == Kind::kRegular; }
  bool is_symlink() const { return kind == Kind::kSymlink; }
};

// What a stat call said, as a FileInfo.
FileInfo InfoOf(const struct stat& st);

// A test seam, empty in real use: called just before each open of a file or folder to read it,
// by the readers here and by the scanner's fence, with the folder the name is opened from
// (AT_FDCWD for a path) and the name (a test swaps the tree there). Set it only while nothing
// else opens files.
void SetBeforeOpenForTest(std::function<void(int at, std::string_view name)> hook);
// Calls the test seam, when one is set.
void BeforeOpen(int at, std::string_view name);

// stat (follows links) / lstat (does not). Error for a missing path.
Result<FileInfo> Stat(const std::string& path);
Result<FileInfo> Lstat(const std::string& path);
bool Exists(const std::string& path);  // lstat succeeds
bool IsDir(const std::string& path);   // stat says directory
bool IsRegular(const std::string& path);
// The time a file made in `dir` now is given: the clock that stamps the files of that folder,
// which the caller's own clock may disagree with (one set ahead, a folder on another machine).
// Nothing is left behind. None when no file can be made there.
std::optional<timefmt::Time> FileSystemNow(const std::string& dir);

// A folder held open so that names below it are looked up without walking the folder's own
// path again. Where the system has no folder handles, the names are joined to the path.
class Folder {
 public:
  // The folder at `path`, links followed; an error when it cannot be opened as a folder, of kind
  // kNotFound when it does not exist (or a part of the path is not a folder).
  static Result<Folder> Open(const std::string& path);
  // Open of the folder `rel` below this one (a name relative to it), without walking this
  // folder's own path again.
  Result<Folder> OpenBelow(const std::string& rel) const;
  // Stat of the relative name `rel` below the folder (empty: the folder itself), links followed:
  // what Stat of the joined path gives, with errors of the kinds Open gives.
  Result<FileInfo> Stat(const char* rel) const;
  // The names in the folder, sorted, when its file system finds a name exactly when it lists
  // it (a local file system, no case folding) and there are at most `limit`; none otherwise.
  std::optional<std::vector<std::string>> ExactNames(size_t limit) const;
  const std::string& path() const { return path_; }

 private:
  Folder(Fd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  Fd fd_;
  std::string path_;
};

struct DirEntry {
  std::string name;
  Kind kind = Kind::kNone;  // as lstat reports: a link is kSymlink
};
// Entries in byte order of their names, without "." and "..".
Result<std::vector<DirEntry>> ReadDir(const std::string& path);
// The same for the folder open at `fd`, read from its start; `fd` stays open. `path` names the
// folder in error texts. `fresh`: nothing has read the handle yet, so it is at its start already.
Result<std::vector<DirEntry>> ReadDirAt(int fd, const std::string& path, bool fresh = false);

// Reads at most `cap` bytes of a regular file: opened O_RDONLY|O_NONBLOCK|O_NOCTTY|O_CLOEXEC, fstat
// must say regular file (a FIFO, device or directory is an error), at most cap+1 bytes are read
// whatever the size said. `truncated` is set when the file holds more than cap bytes.
struct Capped {
  std::string data;
  bool truncated = false;
  int64_t size = 0;  // size reported by fstat
  mode_t mode = 0;   // permission bits reported by fstat
  // The rest of what fstat said before the read: which file was read, and when it last changed.
  uint64_t dev = 0, ino = 0;
  uint32_t st_mode = 0;  // type and permission bits
  int64_t mtime_ns = 0, ctime_ns = 0;
};
Result<Capped> ReadCapped(const std::string& path, int64_t cap);
// ReadCapped of the very file `expect` describes (as Stat or Lstat gave it): opened without
// following a link at the last element, and fstat must give the same device and inode, so a
// file swapped after it was looked at is never read.
Result<Capped> ReadCapped(const std::string& path, int64_t cap, const FileInfo& expect);
// ReadCapped of the entry `name` of the folder open at `dirfd`; with `nofollow` a link there is
// an error. `shown` is the path used in error texts.
Result<Capped> ReadCappedAt(int dirfd, const std::string& name, int64_t cap,
                            const std::string& shown, bool nofollow = true);
// ReadCapped of the file open at `fd` (left open): fstat must say regular file and, with
// `expect`, the same device and inode. `shown` is the path used in error texts.
Result<Capped> ReadCappedOpen(int fd, int64_t cap, const std::string& shown,
                              const FileInfo* expect = nullptr);
// ReadCappedAt (links followed) into `buf`, whose room is kept for the next call: the bytes
// read (cut to `cap`), valid until `buf` changes; none when the file cannot be opened as a
// regular file or read. For many small reads in a row, without an error text.
std::optional<std::string_view> ReadCappedInto(int dirfd, const char* name, int64_t cap,
                                               std::string& buf);
// ReadCappedAt in pieces, for a file too large to hold at once: each piece goes to `piece` as it
// is read. A file of more than `cap` bytes (as fstat says, or grown while it is read) is an
// error, found before any read where fstat tells.
Status ReadCappedPiecesAt(int dirfd, const std::string& name, int64_t cap, const std::string& shown,
                          bool nofollow, const std::function<void(std::string_view)>& piece);
// Reads from `fd` until `n` bytes are in `buf` or the file ends, retrying interrupted reads: the
// count read, or -1 with errno set.
ssize_t ReadFull(int fd, char* buf, size_t n);
// The last `n` bytes of a regular file (all of it when smaller), same safety rules.
Result<std::string> ReadTail(const std::string& path, int64_t n);
// Whole regular file up to `cap` bytes; a larger file is an error.
Result<std::string> ReadFile(const std::string& path, int64_t cap = 256ll << 20);

// Replaces `path` atomically: a fresh temp file beside it (CreateTempAt: an entry of another
// owner, a link or a FIFO that happens to carry its name is never opened) gets `data` and `mode`,
// is synced and renamed over `path`, and the folder is synced. On any failure the temp file is
// removed and `path` keeps its old content.
Status WriteAtomic(const std::string& path, std::string_view data, mode_t mode = 0600);
// WriteAtomic of the entry `name` of the folder open at `dirfd`, through CreateTempAt there.
// `shown` is the path used in error texts.
Status WriteAtomicAt(int dirfd, const std::string& name, std::string_view data, mode_t mode,
                     const std::string& shown);
// WriteAtomic without making anything durable: readers still see the old bytes or the new, never
// a part, but neither the file nor the folder is synced, so a crash may lose the new file. For a
// file rewritten very often whose worth ends with the process that writes it.
Status WriteAtomicUnsynced(const std::string& path, std::string_view data, mode_t mode = 0600);
// A temp name for `name` that fits NAME_MAX whatever the length of `name` and ends in ".tmp":
// "<name>.tmp" for try 0 when it fits, else "." + a cut of `name` + "." + a random part + ".tmp".
std::string TempName(std::string_view name, int attempt);
// True for a name TempName makes with a random part: "." + a cut + "." + 12 hex digits + ".tmp".
bool IsRandomTempName(std::string_view name);
// A temporary file of an atomic write this old has no writer left at work on it.
inline constexpr auto kTempAge = std::chrono::minutes(10);
// Creates a fresh temp file for `name` in the folder open at `dirfd` (O_CREAT|O_EXCL|O_NOFOLLOW:
// never an existing entry, never through a link, never a FIFO) with `mode`; sets `tmp` to its
// name. `shown` is the path of `name` in error texts. A leftover of an earlier write at the plain
// name "<name>.tmp" of a state file ("….json") in a folder only this user may enter (a regular
// file of this user with one link, unchanged for kTempAge) is removed and the plain name taken;
// anything else there is left alone and a random name used.
Result<int> CreateTempAt(int dirfd, std::string_view name, mode_t mode, const std::string& shown,
                         std::string& tmp);
// renameat2 RENAME_NOREPLACE, falling back to a look and renameat where the file system cannot
// refuse a replacement itself: 0, or -1 with errno set (EEXIST when something is at `to`).
int RenameNoReplaceAt(int fromfd, const std::string& from, int tofd, const std::string& to);
// Makes what was written to `fd` durable; EINVAL (a file system that cannot sync) counts as done.
Status Sync(int fd, const std::string& shown);
// Sync of the folder open at `dirfd`, or of the folder `path`.
Status SyncDir(const std::string& path);
// Writes in place (create or truncate) and sets mode on the file. A FIFO or device at `path` is
// an error, never waited on.
Status WriteFile(const std::string& path, std::string_view data, mode_t mode = 0600);
// Opens a stored file of this program's own for writing with `flags` (O_WRONLY or O_RDWR, plus
// O_APPEND, O_TRUNC...), created with `mode` when missing: never through a link at the last
// element and never waiting on a FIFO or device put in its place; anything but a regular file is
// an error ("open <path>: not a regular file"). The descriptor returned is blocking.
Result<Fd> OpenStored(const std::string& path, int flags, mode_t mode = 0600);
// Appends `data` (whole lines) in one write to the regular file open at `fd` for reading and
// appending. When the file ends inside a line (an earlier append torn by a crash) a line feed goes
// first, so the new text starts a line of its own; a write that fails part way (disk full, file
// size limit) is cut back to the old size before the error is returned, so no fragment stays. The
// caller serialises the appenders of one file (flock), since the cut would take another's line.
Status AppendWhole(int fd, const std::string& shown, std::string_view data);
// Takes an exclusive flock of the file open at `fd`, waiting for it (through EINTR).
Status LockExclusive(int fd, const std::string& shown);
// Opens the lock file `path` with OpenStored (created 0600 when missing) and takes an exclusive
// flock of it, held until the descriptor returned closes. With `wait` false, none when another
// descriptor holds it already.
Result<std::optional<Fd>> HoldLock(const std::string& path, bool wait = true);
// Test seams, empty in real use: OnReplace runs in WriteAtomic with the path about to be
// replaced, just before the rename; OnLockBusy runs with the file's path when LockExclusive (a
// waiting HoldLock too) finds the lock taken, just before it waits. Set them only while no other
// thread writes files.
extern std::function<void(const std::string&)> OnReplace;
extern std::function<void(const std::string&)> OnLockBusy;
// OpenStored and AppendWhole under an exclusive flock of the file; sets `mode` on it.
Status AppendFile(const std::string& path, std::string_view data, mode_t mode = 0600);
// Creates every missing directory with `mode`.
Status MkdirAll(const std::string& path, mode_t mode = 0700);
// Removes a file or a whole tree, never following links (a link is removed, not its target).
// Every entry of a tree is tried; the error names the first call that failed and its errno.
Status RemoveAll(const std::string& path);
// RemoveAll of the entry `name` of the folder open at `dirfd`; `shown` is its path in errors.
Status RemoveAllAt(int dirfd, const std::string& name, const std::string& shown);
Status Remove(const std::string& path);
Status Rename(const std::string& from, const std::string& to);
// ---- Durable writes: every file that replaces another, or whose loss would lose data, goes
// through these ----
// Writes all of `data` to `fd`, retrying short and interrupted writes. `shown` names the file in
// the error text.
Status WriteAll(int fd, const std::string& shown, std::string_view data);
// WriteAll with pwrite from `offset` on: the file position is left alone.
Status WriteAllAt(int fd, const std::string& shown, std::string_view data, off_t offset);
// Copies the bytes of the regular file open at `in`, up to the size fstat gives at the start, to
// the same offsets of the new file open at `out`, keeping holes (SEEK_DATA/SEEK_HOLE); anything
// else at `in` is read to its end and written at `out`'s position. Then syncs `out`. `from` and
// `to` name the files in errors.
Status CopyBytes(int in, int out, const std::string& from, const std::string& to);
// Copies a regular file's bytes (never through a link at `from`) into a new file `to`, opened
// O_CREAT|O_EXCL|O_NOFOLLOW: an entry already at `to`, a link there included, is never opened,
// followed or truncated (an error instead). `to` gets `mode`, by default that of `from`, and its
// bytes (CopyBytes: holes kept) are synced before it is closed. On any failure a `to` made here
// is removed.
Status CopyFile(const std::string& from, const std::string& to, std::optional<mode_t> mode = {});
// Puts the regular file at `from` (never a link, FIFO or device) in the place of `to` so that a
// crash leaves either the old `to` or all of the new bytes: syncs the file, renames it, then syncs the folder of `to` (and that of
// `from` when it is another one). An error means `to` was not replaced.
Status ReplaceDurably(const std::string& from, const std::string& to);
// Copies `from` to `to` through the name `tmp` beside it: anything at `tmp` is removed (a link
// itself, never its target), the copy made there fresh (CopyFile, with `mode`), then put in the
// place of `to` (ReplaceDurably). On failure `tmp` is removed and `to` is as it was.
Status CopyReplace(const std::string& from, const std::string& to, const std::string& tmp,
                   mode_t mode);
// Test seam, empty in real use: runs just before each sync, rename and removal made through
// Sync, SyncDir, Rename, Remove, RemoveAll, WriteAtomic and the durable writes above, with the
// call ("fsync", "fsync-dir", "rename", "unlink") and the path it is about (a rename's target).
// Set it only while no other thread writes files.
extern std::function<void(std::string_view call, const std::string& path)> OnDurableStep;
// The disk space the file or tree at `path` takes, as du counts it: the allocated blocks of
// every entry, folders included (a sparse file counts what it holds, not its size); links are
// not followed; an entry that cannot be read counts nothing. Where the system does not tell
// blocks, the sizes of the files.
int64_t DiskUsage(const std::string& path);
// The bytes the file or tree at `path` holds: the sizes of every entry that is not a folder,
// links not followed. Both walks stop 256 folders deep.
int64_t ApparentSize(const std::string& path);
// Resolves links (realpath); error when the path does not exist.
Result<std::string> RealPath(const std::string& path);
// Reads a link's target.
Result<std::string> ReadLink(const std::string& path);
Result<std::string> ReadLinkAt(int dirfd, const std::string& name, const std::string& shown);

// Visits every line of a text, without its "\n" (and "\r" before it); lines longer than
// max_line are cut to max_line bytes. Stops when f returns false.
void ForEachLine(std::string_view text, size_t max_line,
                 const std::function<bool(std::string_view)>& f);

// Bounded line reader over a regular file, for logs: each line at most max_line bytes, the whole
// read at most max_bytes.
class LineReader {
 public:
  static Result<LineReader> Open(const std::string& path, size_t max_line = 1 << 20,
                                 int64_t max_bytes = -1);
  LineReader(LineReader&& o) noexcept;
  LineReader& operator=(LineReader&& o) noexcept;
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;
  ~LineReader();
  // Next line without its newline; false at the end.
  bool Next(std::string& line);
  // Byte offset just after the last line returned.
  int64_t offset() const { return offset_; }

 private:
  LineReader() = default;
  int fd_ = -1;
  size_t max_line_ = 0;
  int64_t max_bytes_ = -1;
  int64_t offset_ = 0;
  int64_t read_total_ = 0;
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;
};

// A temporary directory removed (without following links) when destroyed.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "rookhollow-");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace rookhollow::base::fs
