// Size-rotated logs: a full log is moved to "<stem>-YYYYMMDD-HHMMSSmmm<ext>" (local time) and
// compressed to that name plus ".gz". Appends and rotation of one file are serialised between
// processes with an exclusive flock on the live file, so a line is never written into a file that
// is being archived.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/timefmt.h"

namespace rookhollow::base::rotate {

// The 18-character archive stamp of `t` in local time: "20260307-140509123".
std::string Stamp(timefmt::Time t);

// The archive path of `path` at `t`, before compression: stem, "-", Stamp(t), extension, where
// the extension runs from the last "." of the file name (filepath::Ext).
// "/d/journal.jsonl" -> "/d/journal-20260307-140509123.jsonl"; "/a.b/notes" -> "/a.b/notes-...".
std::string ArchivePath(std::string_view path, timefmt::Time t);

// The largest archive that rotation compresses at once. Rotation holds the log's lock, so a log
// far past its limit (a sparse or foreign file of gigabytes) is only moved: compressing it would
// stop every writer of the log for as long as that takes. Housekeeping compresses it later.
inline constexpr int64_t kCompressAtRotationMax = 32ll << 20;

// Moves `path` to its archive name (waiting for the next millisecond when that name, or its
// ".gz" twin, is taken) and, unless it is larger than kCompressAtRotationMax, compresses it
// (Compress). Returns the archive left behind; an error only when the move failed (the file
// stays in place). Takes no lock: the caller holds the file's lock or otherwise owns the file.
Result<std::string> Archive(const std::string& path);

// Compresses the plain archive `path` to `path` + ".gz" (mode 0600) and removes the plain file.
// When compression fails the ".gz" file is removed and the plain archive stays.
Status Compress(const std::string& path);

// Archives `path` when it exists, `limit` is above 0 and its size has reached `limit`, holding
// the file's lock. True when the file was archived. Must not be called while this process holds
// the lock of the same file through another descriptor (AppendLocked releases it on return).
bool RotateIfLarger(const std::string& path, int64_t limit);

// Appends `data` to `path` (created with `mode` when missing; fs::OpenStored) in one write under
// the file's lock (fs::AppendWhole: on a line of its own, nothing left of a failed write), then,
// still under the lock, archives the file when `rotate_at` is above 0 and the file's size has
// reached it: the append that fills the file is the last one in its archive.
Status AppendLocked(const std::string& path, std::string_view data, mode_t mode = 0600,
                    int64_t rotate_at = 0);

}  // namespace rookhollow::base::rotate
