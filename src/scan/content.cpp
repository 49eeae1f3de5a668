// The step reader: one open, one fstat and one read per file, into a reused buffer.

#include "scan/content.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/filepath.h"
#include "base/fs.h"
#include "helpers/helpers.h"
#include "helpers/readlog.h"

namespace rookhollow::scan {

namespace {

// Smallest buffer worth keeping between files.
constexpr size_t kMinBuffer = 64 * 1024;

}  // namespace

ReadBudget::Buffer ReadBudget::Take(size_t n, bool wait) {
  const size_t rounded = (n + small_ - 1) / small_ * small_;
  Buffer out;
  std::vector<Buffer> freed;  // freed once the lock is let go
  {
    std::unique_lock lock(mu_);
    // The bytes held belong to readers that are running: a waiting reader holds none (it gives
    // its buffer back first), an idle worker's reader holds none, and a running one never waits
    // for a reader that waits here (items of a ShareOut take without waiting). So each holder
    // gives its bytes back, and this wait ends.
    if (wait) cv_.wait(lock, [&] { return used_ == 0 || used_ + rounded <= limit_; });
    // The smallest kept buffer large enough, when holding it stays within the limit.
    auto best = kept_.end();
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      if (it->size >= n && (best == kept_.end() || it->size < best->size)) best = it;
    }
    if (best != kept_.end() && (!wait || used_ == 0 || used_ + best->size <= limit_)) {
      out = std::move(*best);
      kept_.erase(best);
      kept_bytes_ -= out.size;
    } else {
      // A new one; kept buffers make room for it.
      while (!kept_.empty() && used_ + kept_bytes_ + rounded > limit_) {
        kept_bytes_ -= kept_.back().size;
        freed.push_back(std::move(kept_.back()));
        kept_.pop_back();
      }
      out.size = rounded;
      ++made_;
    }
    used_ += out.size;
    peak_ = std::max(peak_, used_);
  }
  freed.clear();
  if (out.data) return out;
  try {
    out.data = std::make_unique_for_overwrite<char[]>(out.size);
  } catch (...) {
    Give(std::move(out));
    throw;
  }
  return out;
}

void ReadBudget::Give(Buffer b) {
  if (b.size == 0) return;
  {
    std::lock_guard lock(mu_);
    used_ -= b.size;
    if (b.data && (kept_.empty() || used_ + kept_bytes_ + b.size <= limit_)) {
      kept_bytes_ += b.size;
      kept_.push_back(std::move(b));
    }
  }
  cv_.notify_all();
}

size_t ReadBudget::Peak() {
  std::lock_guard lock(mu_);
  return peak_;
}

size_t ReadBudget::Made() {
  std::lock_guard lock(mu_);
  return made_;
}

namespace {

std::function<void()>& checked_hook() {
  static std::function<void()> hook;
  return hook;
}

}  // namespace

void TextReader::SetCheckedHookForTest(std::function<void()> hook) {
  checked_hook() = std::move(hook);
}

TextReader::~TextReader() { release(); }

void TextReader::give_large() {
  if (large_.size == 0) return;
  budget_->Give(std::exchange(large_, {}));
  buf_ = own_.get();
  cap_ = own_cap_;
}

void TextReader::release() {
  give_large();
  own_.reset();
  own_cap_ = 0;
  buf_ = nullptr;
  cap_ = 0;
}

void TextReader::reserve(size_t n, size_t keep) {
  if (n <= cap_) return;
  if (budget_ == nullptr || n <= budget_->Small()) {
    // The own buffer (the budget's is never smaller than one that fits here).
    const size_t want = std::max({n, own_cap_ * 2, kMinBuffer});
    const size_t size = budget_ == nullptr ? want : std::min(want, budget_->Small());
    auto next = std::make_unique_for_overwrite<char[]>(size);
    if (keep > 0) std::memcpy(next.get(), buf_, keep);
    own_ = std::move(next);
    own_cap_ = size;
    buf_ = own_.get();
    cap_ = size;
    return;
  }
  if (keep == 0) {
    // Nothing to keep: hold no large buffer while waiting for room.
    give_large();
    large_ = budget_->Take(n, wait_);
  } else {
    // The file grew while it was read: its first part stays, so no wait.
    ReadBudget::Buffer next = budget_->Take(n, /*wait=*/false);
    std::memcpy(next.data.get(), buf_, keep);
    give_large();
    large_ = std::move(next);
  }
  buf_ = large_.data.get();
  cap_ = large_.size;
}

namespace {

// An open of a file the listing or the fence took for a regular one that failed for a reason the
// file's reader should hear of (permissions, I/O): not a file gone, swapped for a link or a
// folder, or one of the special kinds that no read takes.
bool not_opened(int err) {
  return err != ENOENT && err != ENOTDIR && err != ELOOP && err != EISDIR && err != ENXIO;
}

}  // namespace

int TextReader::open_spot(const helpers::Fence::Spot& spot, FileText& out) {
  using Kind = helpers::Fence::Spot::Kind;
  switch (spot.kind) {
    case Kind::kMissing:
    case Kind::kOutside:
      return -1;
    case Kind::kFolder:
      out.state = FileText::State::kFolder;
      return -1;
    case Kind::kSpecial:
      out.state = FileText::State::kUnreadable;
      return -1;
    case Kind::kFile:
      break;
  }
  const int fd = helpers::Fence::Open(spot);
  if (fd < 0) {
    const int err = errno;
    out.state = err == ENOENT ? FileText::State::kMissing : FileText::State::kUnreadable;
    if (not_opened(err)) out.err = err;
  }
  return fd;
}

int TextReader::open_at(int dir_fd, const std::string& name, FileText& out) {
  const int fd = helpers::OpenEntryAt(dir_fd, name.c_str());
  if (fd < 0) {
    const int err = errno;
    if (err != ENOENT) out.state = FileText::State::kUnreadable;
    if (not_opened(err)) out.err = err;
  }
  return fd;
}

FileText TextReader::Read(const helpers::Fence::Spot& spot, int64_t cap, const std::string& as) {
  FileText out;
  const int fd = open_spot(spot, out);
  return fd < 0 ? out : read_open(fd, cap, &spot.info, as, true);
}

FileText TextReader::ReadAt(int dir_fd, const std::string& name, int64_t cap,
                            const std::string& as) {
  FileText out;
  const int fd = open_at(dir_fd, name, out);
  return fd < 0 ? out : read_open(fd, cap, nullptr, as, false);
}

FileText TextReader::Stream(const helpers::Fence::Spot& spot, int64_t max, size_t window,
                            size_t overlap, const Window& each, const std::string& as) {
  FileText out;
  const int fd = open_spot(spot, out);
  return fd < 0 ? out : stream_open(fd, max, window, overlap, &spot.info, each, as);
}

FileText TextReader::StreamAt(int dir_fd, const std::string& name, int64_t max, size_t window,
                              size_t overlap, const Window& each, const std::string& as) {
  FileText out;
  const int fd = open_at(dir_fd, name, out);
  return fd < 0 ? out : stream_open(fd, max, window, overlap, nullptr, each, as);
}

void TextReader::Shrink(size_t keep) {
  give_large();
  if (own_cap_ > keep) release();
}

bool TextReader::check_open(int fd, int64_t cap, const base::fs::FileInfo* expect, FileText& out) {
  using State = FileText::State;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    out.state = State::kUnreadable;
    out.err = errno;
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    out.state = State::kFolder;
    return false;
  }
  if (!S_ISREG(st.st_mode) ||
      (expect != nullptr && (static_cast<uint64_t>(st.st_dev) != expect->dev ||
                             static_cast<uint64_t>(st.st_ino) != expect->ino))) {
    out.state = State::kUnreadable;
    return false;
  }
  out.size = static_cast<int64_t>(st.st_size);
  out.id = helpers::IdentityOf(st);
  if (out.size > cap) {
    out.state = State::kTooLarge;
    return false;
  }
  if (const auto& hook = checked_hook()) hook();
  return true;
}

namespace {

// The bytes a part hands on to the next: the last `overlap` of them that are not white space (or
// part of a multi-byte character, which may be white space to a script), with the white space
// among them, at most `most`. The rules allow any run of white space between a marker's tokens,
// so a marker padded with more than `overlap` blanks across the end of a part is still whole in
// the next.
size_t carried(std::string_view part, size_t overlap, size_t most) {
  most = std::min(most, part.size());
  size_t kept = 0;
  size_t solid = 0;
  while (kept < most && solid < overlap) {
    const auto c = static_cast<unsigned char>(part[part.size() - 1 - kept]);
    const bool blank = c == ' ' || (c >= '\t' && c <= '\r') || c >= 0x80;
    if (!blank) ++solid;
    ++kept;
  }
  return std::max(kept, std::min(overlap, part.size()));
}

}  // namespace

FileText TextReader::stream_open(int raw_fd, int64_t max, size_t window, size_t overlap,
                                 const base::fs::FileInfo* expect, const Window& each,
                                 const std::string& as) {
  using State = FileText::State;
  FileText out;
  if (max < 0) max = 0;
  base::fs::Fd fd(raw_fd);
  if (!check_open(fd.get(), max, expect, out)) return out;
  window = std::max<size_t>(window, 2);
  overlap = std::min(overlap, window / 2);
  reserve(std::min(window, static_cast<size_t>(out.size) + 1), 0);
  size_t len = 0;      // bytes in the buffer
  int64_t offset = 0;  // of the buffer's first byte in the file
  int64_t total = 0;   // bytes read
  bool fresh = false;  // the buffer holds bytes no window has shown
  for (;;) {
    if (len == cap_) reserve(std::min(window, cap_ * 2), len);
    const size_t room = std::min(cap_, window);
    const ssize_t r = ::read(fd.get(), buf_ + len, room - len);
    if (r < 0) {
      if (errno == EINTR) continue;
      out.state = State::kUnreadable;
      out.err = errno;
      return out;
    }
    if (r == 0) {
      if (fresh) each(std::string_view(buf_, len), offset);
      break;
    }
    len += static_cast<size_t>(r);
    total += r;
    fresh = true;
    if (total > max) {  // it grew past the cap while it was read
      out.state = State::kTooLarge;
      out.size = total;
      return out;
    }
    if (len < window) continue;
    if (!each(std::string_view(buf_, len), offset)) {
      out.size = total;
      out.state = State::kRead;
      return out;
    }
    fresh = false;
    const size_t carry = carried(std::string_view(buf_, len), overlap, window / 2);
    std::memmove(buf_, buf_ + len - carry, carry);
    offset += static_cast<int64_t>(len - carry);
    len = carry;
  }
  out.state = State::kRead;
  out.size = total;
  if (!as.empty()) helpers::NoteRead(as, out.id);
  return out;
}

FileText TextReader::read_open(int raw_fd, int64_t cap, const base::fs::FileInfo* expect,
                               const std::string& as, bool digest) {
  using State = FileText::State;
  FileText out;
  if (cap < 0) cap = 0;
  base::fs::Fd fd(raw_fd);
  if (!check_open(fd.get(), cap, expect, out)) return out;
  const int64_t size = out.size;

  // Room for the file plus one byte, so a file that grew shows up without a second read size.
  const size_t limit = static_cast<size_t>(cap) + 1;
  size_t room = std::min(limit, static_cast<size_t>(size) + 1);
  reserve(room, 0);
  size_t got = 0;
  for (;;) {
    const ssize_t r = ::read(fd.get(), buf_ + got, room - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      out.state = State::kUnreadable;
      out.err = errno;
      return out;
    }
    if (r == 0) break;  // end of file
    got += static_cast<size_t>(r);
    // As many bytes as the file had when opened, with room left: its end, without a read that
    // returns nothing (a file that grew since fills the room and is read on).
    if (got == static_cast<size_t>(size) && got < room) break;
    if (got < room) continue;
    if (room == limit) break;  // one byte past the cap
    room = std::min(limit, room * 2);
    reserve(room, got);
  }
  if (got > static_cast<size_t>(cap)) {
    out.state = State::kTooLarge;
    out.size = static_cast<int64_t>(got);
    return out;
  }
  out.state = State::kRead;
  out.size = static_cast<int64_t>(got);
  out.text = std::string_view(buf_, got);
  if (!as.empty()) {
    helpers::NoteRead(as, out.id, digest ? std::optional(out.text) : std::nullopt);
  }
  return out;
}

}  // namespace rookhollow::scan
