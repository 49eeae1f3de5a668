// What the reads of a scan found: each file a rule reads is noted with its identity (ReadIdentity)
// as the read's own fstat gave it, and the findings on that file carry it, with the SHA-256 of
// the file, so a response can tell the file it is about to act on from the one that was scanned.
//
// The log of a thread is set for the length of a scan step (LogReads); reads made while no log
// is set are not noted. A log may be shared by the worker threads of one step.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/fs.h"
#include "findings/finding.h"

namespace rookhollow::helpers {

class ReadLog {
 public:
  // A second read of the path that found another file, or other bytes of it, marks it Changed.
  // An `id` with a SHA256 is a read of the whole file: its digest is what the file held then.
  void Note(const std::string& path, const findings::ReadIdentity& id);
  // Notes here every read noted in `other`, as Note would have, and empties it (the reads of a
  // batch of files, noted on a worker without sharing this log's lock).
  void Merge(ReadLog& other);
  std::optional<findings::ReadIdentity> Find(const std::string& path) const;
  // Forgets every read noted.
  void Clear();

 private:
  void note(findings::ReadIdentity& was, const findings::ReadIdentity& id);  // under mu_

  mutable std::mutex mu_;
  std::unordered_map<std::string, findings::ReadIdentity> ids_;
};

// The log the reads of this thread go to, or null.
ReadLog* CurrentReadLog();
// Sets the log of this thread while it lives (null: none), then the one before.
class LogReads {
 public:
  explicit LogReads(ReadLog* log);
  ~LogReads();
  LogReads(const LogReads&) = delete;
  LogReads& operator=(const LogReads&) = delete;

 private:
  ReadLog* prev_;
};

findings::ReadIdentity IdentityOf(const struct stat& st);
findings::ReadIdentity IdentityOf(const base::fs::Capped& c);

// Notes a read of `path` in this thread's log (when it has one), then calls the read hook.
// `bytes`: what the read gave; when that is the whole file (as long as `id` says, and within the
// hash cap) its SHA-256 is noted too, so the findings on the file carry the digest of exactly
// those bytes, not of a later look.
void NoteRead(const std::string& path, const findings::ReadIdentity& id,
              std::optional<std::string_view> bytes = std::nullopt);

// A seam for tests: called with each path noted, right after the read (on the reading thread).
// Empty: nothing. Set it only while no scan runs.
using ReadHook = std::function<void(const std::string& path)>;
void SetReadHook(ReadHook hook);

// Opens the file a finding names for reading, for StampReads: the descriptor, or -1 with errno
// set (ELOOP: the path is a link).
using StampOpen = std::function<int(const std::string& path)>;

// Fills Meta.Read of each finding in `list` that has a path noted in `log` and no identity yet:
// the identity noted with the digest of the whole-file read noted with it; when only parts were
// read, the SHA-256 of the file now when it is still that file (device, inode, type, size and
// both times, before and after hashing), opened by `opener` (a scan's through its fence; without
// it, by the path, for the host checks' files), else it is marked Changed. A path that is a
// link, or that nothing was noted for, is left alone.
void StampReads(const findings::Findings& list, const ReadLog& log, const StampOpen& opener = {});

// The SHA-256 of bytes at hand, made the first time it is asked for and kept: the rules of a
// file and the identity of their findings share one digest of the one read.
class BytesDigest {
 public:
  explicit BytesDigest(std::string_view bytes) : bytes_(bytes) {}
  std::string_view bytes() const { return bytes_; }
  // 64 lower-case hex digits; "" when the digest cannot be made.
  const std::string& Hex();

 private:
  std::string_view bytes_;
  std::optional<std::string> hex_;
};

// The same for the findings on `path` made from `bytes`, the read whose identity is `id`.
void StampRead(const findings::Findings& list, const std::string& path,
               const findings::ReadIdentity& id, std::string_view bytes);
void StampRead(const findings::Findings& list, const std::string& path,
               const findings::ReadIdentity& id, BytesDigest& bytes);
// The same for the findings on `path` made from a read in parts, `size` bytes in all, whose
// digest over the whole file is `sha256` ("" when it was not made).
void StampStreamed(const findings::Findings& list, const std::string& path,
                   const findings::ReadIdentity& id, int64_t size, const std::string& sha256);

// The SHA-256 of the file open at `fd` while it stays `id` (an empty text for one over the hash
// cap); none when it is not that file, or changed while it was hashed.
std::optional<std::string> DigestWhile(int fd, const findings::ReadIdentity& id);

// True when `now` is the file `was` describes: same device, inode, type, size and times.
bool SameFile(const findings::ReadIdentity& was, const findings::ReadIdentity& now);

}  // namespace rookhollow::helpers
