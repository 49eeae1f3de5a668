// File access on Windows, through the wide-character Win32 API (paths are UTF-8 here).
//
// Permission bits do not exist on Windows: files get the access rules of their folder, the
// mode arguments are not applied, and Stat reports fixed modes (0666, or 0444 for a read-only
// file; 0777 for a folder). Links are symbolic links and junctions (reparse points); the
// operations that must not follow links open them with FILE_FLAG_OPEN_REPARSE_POINT. Handles
// are never inheritable.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <random>

#include "base/fs.h"
#include "base/wide_windows.h"

namespace rookhollow::base::fs {

namespace {

using win::Handle;
using win::Widen;

// The text of a failed call: "op path: reason".
std::unexpected<Error> path_error(std::string_view op, const std::string& path,
                                  DWORD err = GetLastError()) {
  // The default `err` is evaluated at the call, so this has to be called before another Win32 call
  // can overwrite the last error. Where a call comes in between, the callers save the code first
  // and pass it in.
  return Fail(std::string(op) + " " + path + ": " + win::ErrorText(err));
}

bool is_link_tag(DWORD tag) {
  // Other reparse tags are not links here: info_of and ReadDir then go by the folder attribute
  // alone.
  return tag == IO_REPARSE_TAG_SYMLINK || tag == IO_REPARSE_TAG_MOUNT_POINT;
}

// Lets others read, write, rename or delete the file while a handle opened with this is held.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

Handle open_path(const std::string& path, DWORD access, bool follow) {
  // CreateFileW opens a folder only with FILE_FLAG_BACKUP_SEMANTICS; without it Stat and RealPath
  // would fail on folders.
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  return Handle(
      CreateFileW(Widen(path).c_str(), access, kShareAll, nullptr, OPEN_EXISTING, flags, nullptr));
}

timefmt::Time filetime(const FILETIME& ft) {
  // 100-nanosecond ticks since 1601-01-01.
  constexpr int64_t kEpochDiff = 11644473600LL;
  int64_t ticks = (static_cast<int64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  // Whole seconds are shifted to 1970 and the rest of the ticks becomes nanoseconds:
  // 116444736001234567 ticks are 11644473600 s and 1234567 ticks, so second 0 and 123456700 ns.
  return timefmt::FromUnix(ticks / 10000000 - kEpochDiff, (ticks % 10000000) * 100);
}

Result<FileInfo> info_of(const std::string& op, const std::string& path, bool follow) {
  Handle h = open_path(path, FILE_READ_ATTRIBUTES, follow);
  if (!h.valid()) return path_error(op, path);
  BY_HANDLE_FILE_INFORMATION bi{};
  if (!GetFileInformationByHandle(h.get(), &bi)) return path_error(op, path);
  FileInfo fi;
  bool link = false;
  // Only an open that did not follow can show a link; otherwise the handle is already on the
  // target. When the tag cannot be read, `link` stays false and the attributes decide the kind.
  if (!follow && (bi.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    FILE_ATTRIBUTE_TAG_INFO tag{};
    link = GetFileInformationByHandleEx(h.get(), FileAttributeTagInfo, &tag, sizeof tag) &&
           is_link_tag(tag.ReparseTag);
  }
  // Tested before the folder attribute, because a junction or a link to a folder carries that
  // attribute too and would be taken for a real folder, which RemoveAll and DiskUsage would then
  // walk into.
  if (link) {
    fi.kind = Kind::kSymlink;
  } else if (bi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    fi.kind = Kind::kDirectory;
  } else {
    fi.kind = GetFileType(h.get()) == FILE_TYPE_DISK ? Kind::kRegular : Kind::kOther;
  }
  fi.size = (static_cast<int64_t>(bi.nFileSizeHigh) << 32) | bi.nFileSizeLow;
  if (fi.kind == Kind::kDirectory) {
    fi.mode = 0777;
  } else {
    fi.mode = (bi.dwFileAttributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
  }
  fi.mtime = filetime(bi.ftLastWriteTime);
  // Volume serial number and file index together identify the file, as device and inode do
  // elsewhere.
  fi.dev = bi.dwVolumeSerialNumber;
  fi.ino = (static_cast<uint64_t>(bi.nFileIndexHigh) << 32) | bi.nFileIndexLow;
  return fi;
}

// Opens a regular file for a bounded read; anything else is an error before any read.
Result<Handle> open_regular(const std::string& path, int64_t& size, bool follow = true) {
  // There is no FILE_FLAG_BACKUP_SEMANTICS here, so a folder normally fails in this call already,
  // with the system's reason. With `follow` false a link is opened as itself and refused by the
  // attribute test below.
  Handle h(CreateFileW(Widen(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT),
                       nullptr));
  if (!h.valid()) return path_error("open", path);
  BY_HANDLE_FILE_INFORMATION bi{};
  if (GetFileType(h.get()) != FILE_TYPE_DISK || !GetFileInformationByHandle(h.get(), &bi) ||
      (bi.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) {
    return Fail("open " + path + ": not a regular file");
  }
  // The size at the time of opening; the file may grow or shrink afterwards, so the readers limit
  // themselves by a byte count of their own.
  size = (static_cast<int64_t>(bi.nFileSizeHigh) << 32) | bi.nFileSizeLow;
  return h;
}

// Reads up to n bytes; stops at end of file.
Result<std::string> read_up_to(HANDLE h, const std::string& path, int64_t n) {
  std::string out;
  size_t want = static_cast<size_t>(n);
  // The buffer starts at 64 KiB at most and doubles as data arrives, so a large limit costs no
  // memory for a small file. For n = 100000 it is 65536 bytes, then min(100000, 131072) = 100000.
  // With n = 0 the loop is never entered.
  out.resize(std::min<size_t>(want, 1 << 16));
  size_t got = 0;
  while (got < want) {
    if (got == out.size()) out.resize(std::min(want, out.size() * 2));
    // The count is a DWORD, so one call asks for 1 GiB at most and the loop fetches the rest.
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(out.size() - got, 1 << 30));
    DWORD r = 0;
    // The leading :: picks the Win32 call; without it the name would find this namespace's own
    // ReadFile.
    if (!::ReadFile(h, out.data() + got, chunk, &r, nullptr)) return path_error("read", path);
    if (r == 0) break;
    got += r;
  }
  out.resize(got);
  return out;
}

Status write_all(HANDLE h, const std::string& path, std::string_view data) {
  while (!data.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1 << 30));
    DWORD w = 0;
    if (!::WriteFile(h, data.data(), chunk, &w, nullptr)) return path_error("write", path);
    // Advances by what was really written, so a short write continues at the first byte left over.
    data.remove_prefix(w);
  }
  return {};
}

Status write_with(const std::string& path, std::string_view data, bool append) {
  // FILE_APPEND_DATA without general write access makes each write land at the end of the file.
  // Sharing leaves out writing, so a second writer is refused while this handle is open.
  Handle h(CreateFileW(Widen(path).c_str(), append ? FILE_APPEND_DATA : GENERIC_WRITE,
                       FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return path_error("open", path);
  // The position is still 0 after opening, so this empties the file; it has to come before the
  // first write. A handle that is not on a disk has no end to set.
  if (!append && GetFileType(h.get()) == FILE_TYPE_DISK && !SetEndOfFile(h.get())) {
    return path_error("truncate", path);
  }
  if (auto s = write_all(h.get(), path, data); !s) return s;
  // Closed by hand so that a failure is reported; release() first gives up ownership, or the
  // destructor would close the handle again.
  if (!CloseHandle(h.release())) return path_error("close", path);
  return {};
}

bool is_sep(char c) { return c == '\\' || c == '/'; }

}  // namespace

Result<FileInfo> Stat(const std::string& path) { return info_of("stat", path, true); }

Result<FileInfo> Lstat(const std::string& path) { return info_of("lstat", path, false); }

// The files of a folder are stamped by this machine's clock there.
std::optional<timefmt::Time> FileSystemNow(const std::string& dir) {
  (void)dir;
  return std::nullopt;
}

Result<Folder> Folder::Open(const std::string& path) {
  // Qualified, since a plain Stat would name the member function inside Folder.
  auto st = base::fs::Stat(path);
  if (!st) return std::unexpected(st.error());
  if (!st->is_dir()) return Fail(path + ": not a folder");
  // The Fd stays empty: no handle is held, and later lookups join their names to the path.
  return Folder(Fd(), path);
}

Result<Folder> Folder::OpenBelow(const std::string& rel) const {
  std::string path = path_;
  // Adds a separator only where none is there: "C:\a" and "b" give "C:\a\b", while "C:\" gets no
  // second one.
  if (!path.empty() && !is_sep(path.back())) path += '\\';
  return Open(path + rel);
}

std::optional<std::vector<std::string>> Folder::ExactNames(size_t) const {
  return std::nullopt;  // names are looked up without regard to case
}

Result<FileInfo> Folder::Stat(const char* rel) const {
  std::string path = path_;
  // An empty `rel` leaves the path untouched, so the folder itself is looked at. `rel` must not be
  // null.
  if (*rel != '\0') {
    if (!path.empty() && !is_sep(path.back())) path += '\\';
    path += rel;
  }
  return base::fs::Stat(path);
}

bool Exists(const std::string& path) {
  // The attributes are those of a link itself, so a link whose target is gone still exists here.
  // Any failure, a refused access included, reads as false.
  return GetFileAttributesW(Widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool IsDir(const std::string& path) {
  auto st = Stat(path);
  // Goes through Stat, so a link to a folder counts, and a path that cannot be looked at is simply
  // false.
  return st && st->is_dir();
}

bool IsRegular(const std::string& path) {
  auto st = Stat(path);
  return st && st->is_regular();
}

Result<std::vector<DirEntry>> ReadDir(const std::string& path) {
  std::string pattern = path;
  if (pattern.empty() || !is_sep(pattern.back())) pattern += '\\';
  pattern += '*';
  WIN32_FIND_DATAW fd{};
  // This call already delivers the first entry, hence the do-while; `continue` in the loop still
  // runs FindNextFileW in its condition.
  HANDLE find = FindFirstFileExW(Widen(pattern).c_str(), FindExInfoBasic, &fd,
                                 FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (find == INVALID_HANDLE_VALUE) return path_error("open", path);
  std::vector<DirEntry> out;
  do {
    std::wstring_view name(fd.cFileName);
    if (name == L"." || name == L"..") continue;
    DirEntry de;
    de.name = win::Narrow(name);
    // dwReserved0 holds the reparse tag only when the reparse attribute is set, so the attribute
    // is tested first.
    if ((fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && is_link_tag(fd.dwReserved0)) {
      de.kind = Kind::kSymlink;
    } else if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      de.kind = Kind::kDirectory;
    } else {
      de.kind = Kind::kRegular;
    }
    out.push_back(std::move(de));
  } while (FindNextFileW(find, &fd));
  // Read before FindClose, which could overwrite it. Anything but ERROR_NO_MORE_FILES means the
  // listing broke off, and the partial list is dropped.
  DWORD err = GetLastError();
  FindClose(find);
  if (err != ERROR_NO_MORE_FILES) return path_error("readdirent", path, err);
  // Sorted after the names became UTF-8, because UTF-16 order differs: U+1F600 starts with D83D
  // and would sort before U+FF5E, but its first UTF-8 byte F0 comes after EF.
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

Result<Capped> ReadCapped(const std::string& path, int64_t cap) {
  if (cap < 0) cap = 0;
  int64_t size = 0;
  auto h = open_regular(path, size);
  if (!h) return std::unexpected(h.error());
  // One byte past the cap tells a full file from a cut one: with cap 100, a file of 150 bytes
  // yields 101 and is cut to 100 with `truncated` set, while one of exactly 100 is whole. At
  // INT64_MAX adding one would overflow.
  auto data = read_up_to(h->get(), path, cap < INT64_MAX ? cap + 1 : cap);
  if (!data) return std::unexpected(data.error());
  Capped c;
  c.size = size;
  c.data = std::move(*data);
  if (static_cast<int64_t>(c.data.size()) > cap) {
    c.truncated = true;
    c.data.resize(static_cast<size_t>(cap));
  }
  return c;
}

Result<std::string> ReadTail(const std::string& path, int64_t n) {
  if (n < 0) n = 0;
  int64_t size = 0;
  auto h = open_regular(path, size);
  if (!h) return std::unexpected(h.error());
  // A file of 1000 bytes with n = 300 is read from 700; one no larger than n is read from its
  // start without a seek.
  int64_t start = size > n ? size - n : 0;
  LARGE_INTEGER at{};
  at.QuadPart = start;
  if (start > 0 && !SetFilePointerEx(h->get(), at, nullptr, FILE_BEGIN)) {
    return path_error("seek", path);
  }
  // Never more than n bytes, even when the file grew meanwhile.
  return read_up_to(h->get(), path, n);
}

Status WriteAtomic(const std::string& path, std::string_view data, mode_t) {
  // Beside the target, so the move stays within one folder and never has to copy between volumes.
  const std::string tmp = path + ".tmp";
  const std::wstring wtmp = Widen(tmp);
  {
    // A link left at the temporary name is replaced, never written through.
    Handle h(CreateFileW(wtmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h.valid()) return path_error("open", tmp);
    Status s = write_all(h.get(), tmp, data);
    // Flushed before the move, so that `path` is not given to bytes that may still be only in the
    // cache.
    if (s && !FlushFileBuffers(h.get())) s = path_error("sync", tmp);
    // The handle shares nothing, so it must be closed before the file can be moved.
    if (s && !CloseHandle(h.release())) s = path_error("close", tmp);
    if (!s) {
      // An open handle that does not share deletion would make DeleteFileW fail and leave the
      // temporary file behind.
      h.reset();
      DeleteFileW(wtmp.c_str());
      return s;
    }
  }
  // MOVEFILE_WRITE_THROUGH makes the call return only once the move has reached the disk.
  if (!MoveFileExW(wtmp.c_str(), Widen(path).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    DWORD err = GetLastError();
    DeleteFileW(wtmp.c_str());
    return Fail("rename " + tmp + " " + path + ": " + win::ErrorText(err));
  }
  return {};
}

// As WriteAtomic: the flush is kept here, where such writes are few (a tick is 15 s at least).
Status WriteAtomicUnsynced(const std::string& path, std::string_view data, mode_t mode) {
  return WriteAtomic(path, data, mode);
}

Status WriteFile(const std::string& path, std::string_view data, mode_t) {
  return write_with(path, data, false);
}

Status AppendFile(const std::string& path, std::string_view data, mode_t) {
  return write_with(path, data, true);
}

Status MkdirAll(const std::string& path, mode_t mode) {
  if (auto st = Stat(path)) {
    if (st->is_dir()) return {};
    return Fail("mkdir " + path + ": not a directory");
  }
  // Create the parent first; a drive ("C:") or share root stops it.
  size_t end = path.size();
  while (end > 1 && is_sep(path[end - 1])) end--;
  // Finds the separator before the last name, trailing ones skipped: for "C:\a\b\" the parent is
  // "C:\a", whose own separator follows the colon and so ends the recursion.
  size_t sep = path.find_last_of("\\/", end - 1);
  if (sep != std::string::npos && sep > 0 && path[sep - 1] != ':') {
    std::string parent = path.substr(0, sep);
    if (auto s = MkdirAll(parent, mode); !s) return s;
  }
  if (!CreateDirectoryW(Widen(path).c_str(), nullptr)) {
    DWORD err = GetLastError();
    // Someone else may have made the folder since the look above, which is as good as making it
    // here. IsDir can change the last error, so it was saved before.
    if (IsDir(path)) return {};
    return path_error("mkdir", path, err);
  }
  return {};
}

int64_t DiskUsage(const std::string& path) {
  auto info = Lstat(path);
  if (!info) return 0;
  // A link comes back from Lstat as kSymlink, so it is counted by its own size and never walked
  // into.
  if (!info->is_dir()) return info->size;
  int64_t total = 0;
  auto entries = ReadDir(path);
  if (!entries) return 0;
  // Only the entries add up; a folder itself adds nothing, and one that cannot be listed counts 0.
  for (const auto& e : *entries) total += DiskUsage(path + "\\" + e.name);
  return total;
}

// DiskUsage sums file sizes here rather than allocated blocks, so the same walk answers both.
int64_t ApparentSize(const std::string& path) { return DiskUsage(path); }

Status RemoveAll(const std::string& path) {
  if (path.empty()) return {};
  std::wstring w = Widen(path);
  DWORD attrs = GetFileAttributesW(w.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    DWORD err = GetLastError();
    // Something already gone counts as removed.
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return {};
    return path_error("lstat", path, err);
  }
  auto st = Lstat(path);
  if (!st) return std::unexpected(st.error());
  // Windows refuses to delete a read-only file, so the attribute is cleared first. A failure here
  // is not reported itself; the removal below then tells.
  if (attrs & FILE_ATTRIBUTE_READONLY) {
    SetFileAttributesW(w.c_str(), attrs & ~FILE_ATTRIBUTE_READONLY);
  }
  // Taken from the attributes rather than from `st`: a link to a folder is kSymlink there and is
  // not walked into, yet only RemoveDirectoryW can remove it.
  const bool dir_entry = (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
  Status first = {};
  // A link to a folder is removed as the link itself; its target stays.
  if (st->is_dir()) {
    auto ents = ReadDir(path);
    if (!ents) return std::unexpected(ents.error());
    for (const auto& e : *ents) {
      Status s = RemoveAll(path + "\\" + e.name);
      // Keeps the first error and goes on, so that one stuck entry does not keep its neighbours.
      if (!s && first) first = s;
    }
  }
  BOOL ok = dir_entry ? RemoveDirectoryW(w.c_str()) : DeleteFileW(w.c_str());
  if (!ok) {
    DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return first;
    // A folder with an entry left cannot be removed, so the entry's error is the cause and is
    // returned instead of "not empty".
    if (!first) return first;
    return path_error(dir_entry ? "rmdir" : "unlink", path, err);
  }
  return first;
}

Status Remove(const std::string& path) {
  std::wstring w = Widen(path);
  if (DeleteFileW(w.c_str())) return {};
  DWORD err = GetLastError();
  if (RemoveDirectoryW(w.c_str())) return {};
  // DeleteFileW answers ERROR_ACCESS_DENIED for a folder, so the reason RemoveDirectoryW gave,
  // such as a folder that is not empty, says more. With any other code the first error stands.
  if (err == ERROR_ACCESS_DENIED) err = GetLastError();
  return path_error("remove", path, err);
}

Status Rename(const std::string& from, const std::string& to) {
  // Without MOVEFILE_COPY_ALLOWED a move of a file to another volume fails instead of becoming a
  // copy.
  if (!MoveFileExW(Widen(from).c_str(), Widen(to).c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return Fail("rename " + from + " " + to + ": " + win::ErrorText(GetLastError()));
  }
  return {};
}

Status CopyFile(const std::string& from, const std::string& to, std::optional<mode_t>) {
  int64_t size = 0;
  // Opened without following, so a link at `from` is refused as not a regular file.
  auto in = open_regular(from, size, false);
  if (!in) return std::unexpected(in.error());
  Handle out(CreateFileW(Widen(to).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!out.valid()) return path_error("open", to);
  char buf[1 << 16];
  while (true) {
    DWORD r = 0;
    if (!::ReadFile(in->get(), buf, sizeof buf, &r, nullptr)) return path_error("read", from);
    if (r == 0) break;
    if (auto s = write_all(out.get(), to, std::string_view(buf, r)); !s) return s;
  }
  if (!CloseHandle(out.release())) return path_error("close", to);
  return {};
}

Result<std::string> RealPath(const std::string& path) {
  // Access 0 is enough to ask for the name, so a file whose content may not be read still
  // resolves.
  Handle h = open_path(path, 0, true);
  if (!h.valid()) return path_error("realpath", path);
  std::wstring buf(MAX_PATH, L'\0');
  while (true) {
    DWORD n = GetFinalPathNameByHandleW(h.get(), buf.data(), static_cast<DWORD>(buf.size()),
                                        FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return path_error("realpath", path);
    // On success n is the length without the terminating null, so it is below the buffer size.
    // Otherwise n is the size needed, and the loop asks again with more room.
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(n + 1);
  }
  std::string out = win::Narrow(buf);
  // "\\?\UNC\srv\share" becomes "\\srv\share" and "\\?\C:\a" becomes "C:\a". The UNC form is
  // tested first, since the shorter prefix matches it as well.
  if (out.starts_with("\\\\?\\UNC\\")) return "\\\\" + out.substr(8);
  if (out.starts_with("\\\\?\\")) return out.substr(4);
  return out;
}

Result<std::string> ReadLink(const std::string& path) {
  std::error_code ec;
  auto target = std::filesystem::read_symlink(std::filesystem::path(Widen(path)), ec);
  if (ec) return Fail("readlink " + path + ": " + ec.message());
  return win::Narrow(target.native());
}

Result<LineReader> LineReader::Open(const std::string& path, size_t max_line, int64_t max_bytes) {
  int64_t size = 0;
  auto h = open_regular(path, size);
  if (!h) return std::unexpected(h.error());
  // Next reads with ::read, which needs a descriptor. _O_BINARY turns off newline translation and
  // the Ctrl-Z end mark, so offset() counts the real bytes of the file.
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h->get()), _O_RDONLY | _O_BINARY);
  if (fd < 0) return Fail("open " + path + ": no descriptor left");
  h->release();  // owned by the descriptor now
  LineReader r;
  r.fd_ = fd;
  r.max_line_ = max_line;
  r.max_bytes_ = max_bytes;
  return r;
}

TempDir::TempDir(std::string_view prefix) {
  wchar_t tmp[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, tmp);
  // On failure path_ stays empty, which callers can see through path() and which makes the
  // destructor do nothing.
  if (n == 0 || n > MAX_PATH) return;
  std::string base = win::Narrow(std::wstring_view(tmp, n));
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    // GetTempPathW ends its path with a backslash, so the prefix follows directly.
    std::string p = base + std::string(prefix) + std::to_string(rd());
    // Fails when the name exists, so a folder made by someone else is never taken over. Only that
    // failure leads to another random name; any other one ends the attempts.
    if (CreateDirectoryW(Widen(p).c_str(), nullptr)) {
      path_ = p;
      return;
    }
    if (GetLastError() != ERROR_ALREADY_EXISTS) return;
  }
}

TempDir::~TempDir() {
  // A destructor has nobody to report to, so the result is dropped.
  if (!path_.empty()) (void)RemoveAll(path_);
}

}  // namespace rookhollow::base::fs
