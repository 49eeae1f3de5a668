/*
 * Remembers what fstat said about each file at the moment it was read, and later copies that
 * identity, with a SHA-256 where one can be had, onto the findings for that file. Reads reach the
 * log that LogReads has set for their thread, and a second read of a path is compared with the
 * first. StampReads runs after the reads and works from the log, hashing the file again only if no
 * digest was noted. StampRead and StampStreamed skip the log, for callers that still hold the
 * read's identity.
 */
#include "helpers/readlog.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>

#include "base/sha256.h"
#include "helpers/helpers.h"

namespace rookhollow::helpers {

namespace {

// Starts null in each thread, so a worker needs its own LogReads even when the log itself is
// shared.
thread_local ReadLog* current_log = nullptr;

std::mutex hook_mu;
std::shared_ptr<const ReadHook> read_hook;
// Lets NoteRead skip hook_mu when no hook is set; read_hook itself is touched only under the
// mutex.
std::atomic<bool> have_hook{false};

int64_t ns_of(const struct timespec& t) {
  // The cast comes first so the product is 64-bit: 2 s and 5 ns give 2000000005.
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

}  // namespace

// Reads from the descriptor's current offset, so `fd` must stand at the start of the file.
std::optional<std::string> DigestWhile(int fd, const findings::ReadIdentity& id) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !SameFile(id, IdentityOf(st))) return std::nullopt;
  // An empty text, unlike nullopt, makes StampReads keep the identity without a digest and without
  // marking it Changed.
  if (st.st_size > kHashCap) return std::string();
  base::sha256::Digest digest;
  if (!digest.ok()) return std::string();
  std::string buf(1 << 16, '\0');
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    digest.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  // The second look catches a write during the loop, after which the digest could mix old and new
  // bytes.
  if (::fstat(fd, &st) != 0 || !SameFile(id, IdentityOf(st))) return std::nullopt;
  return digest.Hex();
}

void ReadLog::Note(const std::string& path, const findings::ReadIdentity& id) {
  std::lock_guard lock(mu_);
  // try_emplace leaves an existing entry as it was, so the first read's identity is the one later
  // reads are compared with.
  auto [it, added] = ids_.try_emplace(path, id);
  if (!added) note(it->second, id);
}

void ReadLog::Merge(ReadLog& other) {
  // Locking the same mutex twice below would be undefined behaviour.
  if (&other == this) return;
  std::scoped_lock lock(mu_, other.mu_);
  // The paths not noted here move over whole; the others are noted as a second read.
  ids_.merge(other.ids_);
  // What merge left in `other` are the paths already present here, so find cannot miss.
  for (const auto& [path, id] : other.ids_) note(ids_.find(path)->second, id);
  other.ids_.clear();
}

void ReadLog::note(findings::ReadIdentity& was, const findings::ReadIdentity& id) {
  // A Changed carried in by Merge counts too, and a later matching read does not clear the mark.
  if (!SameFile(was, id) || id.Changed) {
    was.Changed = true;
  } else if (!id.SHA256.empty()) {
    // The same times and size, other bytes: a save that kept them (a write through a mapping,
    // one within the clock's tick).
    if (!was.SHA256.empty() && was.SHA256 != id.SHA256) was.Changed = true;
    // A partial read followed by a whole one gains the digest here, since the identities matched.
    if (was.SHA256.empty()) was.SHA256 = id.SHA256;
  }
}

void ReadLog::Clear() {
  std::lock_guard lock(mu_);
  ids_.clear();
}

std::optional<findings::ReadIdentity> ReadLog::Find(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = ids_.find(path);
  if (it == ids_.end()) return std::nullopt;
  return it->second;
}

ReadLog* CurrentReadLog() { return current_log; }

// prev_ is saved before the log is replaced; nested objects must end in reverse order, on the
// thread that made them.
LogReads::LogReads(ReadLog* log) : prev_(current_log) { current_log = log; }
LogReads::~LogReads() { current_log = prev_; }

findings::ReadIdentity IdentityOf(const struct stat& st) {
  findings::ReadIdentity id;
  id.Dev = static_cast<int64_t>(st.st_dev);
  id.Ino = static_cast<int64_t>(st.st_ino);
  id.Mode = static_cast<int64_t>(st.st_mode);
  id.Size = static_cast<int64_t>(st.st_size);
  id.MTimeNS = ns_of(st.st_mtim);
  id.CTimeNS = ns_of(st.st_ctim);
  return id;
}

findings::ReadIdentity IdentityOf(const base::fs::Capped& c) {
  findings::ReadIdentity id;
  id.Dev = static_cast<int64_t>(c.dev);
  id.Ino = static_cast<int64_t>(c.ino);
  id.Mode = static_cast<int64_t>(c.st_mode);
  id.Size = c.size;
  id.MTimeNS = c.mtime_ns;
  id.CTimeNS = c.ctime_ns;
  return id;
}

// Permission bits are part of Mode, and a chmod also moves the change time, so it makes a
// different file here even with the same bytes. SHA256 and Changed are not compared.
bool SameFile(const findings::ReadIdentity& was, const findings::ReadIdentity& now) {
  return was.Dev == now.Dev && was.Ino == now.Ino && was.Mode == now.Mode && was.Size == now.Size &&
         was.MTimeNS == now.MTimeNS && was.CTimeNS == now.CTimeNS;
}

void NoteRead(const std::string& path, const findings::ReadIdentity& id,
              std::optional<std::string_view> bytes) {
  if (current_log != nullptr) {
    // A read of 4096 bytes from a 10000-byte file is noted without a digest. The hash is made
    // before Note takes the log's lock, so other threads do not wait for it.
    if (bytes && static_cast<int64_t>(bytes->size()) == id.Size && id.Size <= kHashCap) {
      findings::ReadIdentity whole = id;
      whole.SHA256 = base::sha256::Hex(*bytes);
      current_log->Note(path, whole);
    } else {
      current_log->Note(path, id);
    }
  }
  if (!have_hook.load(std::memory_order_acquire)) return;
  // The hook is copied under the lock and called outside it, so it may read files itself without
  // deadlock and stays alive if it is replaced meanwhile.
  std::shared_ptr<const ReadHook> hook;
  {
    std::lock_guard lock(hook_mu);
    hook = read_hook;
  }
  if (hook && *hook) (*hook)(path);
}

void SetReadHook(ReadHook hook) {
  std::lock_guard lock(hook_mu);
  // Taken before the move below, which leaves `hook` in an unspecified state.
  const bool set = static_cast<bool>(hook);
  read_hook = set ? std::make_shared<const ReadHook>(std::move(hook)) : nullptr;
  have_hook.store(set, std::memory_order_release);
}

void StampReads(const findings::Findings& list, const ReadLog& log, const StampOpen& opener) {
  // One digest per path, however many findings it has.
  std::unordered_map<std::string, findings::ReadIdentity> done;
  for (const auto& f : list) {
    // An identity already given, by StampRead for instance, is kept.
    if (!f || f->Path.empty() || !f->Meta.Read.empty()) continue;
    if (auto it = done.find(f->Path); it != done.end()) {
      f->Meta.Read = it->second;
      continue;
    }
    auto id = log.Find(f->Path);
    if (!id) continue;
    // O_NONBLOCK keeps a FIFO without a writer from blocking the open, and O_NOFOLLOW yields the
    // ELOOP tested below.
    base::fs::Fd fd(opener ? opener(f->Path)
                           // host path: the host checks' own files (the scan passes its fence's)
                           : ::open(f->Path.c_str(),
                                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0 && errno == ELOOP) continue;
    std::optional<std::string> digest;
    // A noted digest is used even if the file can no longer be opened, for example because it was
    // deleted since.
    if (!id->SHA256.empty()) {
      digest = id->SHA256;  // of the bytes a rule read
    } else if (fd.get() >= 0 && !id->Changed) {
      digest = DigestWhile(fd.get(), *id);
    }
    if (digest) {
      id->SHA256 = std::move(*digest);
    } else {
      // Reached without a noted digest when the open failed, the log already held Changed, or
      // DigestWhile found another file or a read error.
      id->Changed = true;
    }
    // Copied into the map before the move on the next line empties `id`.
    done.emplace(f->Path, *id);
    f->Meta.Read = std::move(*id);
  }
}

const std::string& BytesDigest::Hex() {
  // The bytes are only viewed, so their buffer must outlive the first call. A failed digest is
  // kept as "" and not tried again.
  if (!hex_) hex_ = base::sha256::Hex(bytes_);
  return *hex_;
}

void StampRead(const findings::Findings& list, const std::string& path,
               const findings::ReadIdentity& id, std::string_view bytes) {
  BytesDigest digest(bytes);
  StampRead(list, path, id, digest);
}

void StampRead(const findings::Findings& list, const std::string& path,
               const findings::ReadIdentity& id, BytesDigest& bytes) {
  std::optional<findings::ReadIdentity> stamp;
  for (const auto& f : list) {
    if (!f || f->Path != path || !f->Meta.Read.empty()) continue;
    // Built at the first matching finding, so a file without findings is never hashed for this.
    // Over the hash cap the stamp has neither a digest nor a new Changed mark.
    if (!stamp) {
      stamp = id;
      if (static_cast<int64_t>(bytes.bytes().size()) != id.Size) {
        stamp->Changed = true;  // grew or shrank while it was read
      } else if (id.Size <= kHashCap) {
        stamp->SHA256 = bytes.Hex();
      }
    }
    f->Meta.Read = *stamp;
  }
}

void StampStreamed(const findings::Findings& list, const std::string& path,
                   const findings::ReadIdentity& id, int64_t size, const std::string& sha256) {
  std::optional<findings::ReadIdentity> stamp;
  for (const auto& f : list) {
    if (!f || f->Path != path || !f->Meta.Read.empty()) continue;
    if (!stamp) {
      stamp = id;
      if (size != id.Size) {
        stamp->Changed = true;  // grew or shrank while it was read
      } else if (id.Size <= kHashCap) {
        stamp->SHA256 = sha256;
        // Within the cap a missing digest counts as Changed, because the bytes read cannot be
        // vouched for.
        stamp->Changed = sha256.empty();
      }
    }
    f->Meta.Read = *stamp;
  }
}

}  // namespace rookhollow::helpers
