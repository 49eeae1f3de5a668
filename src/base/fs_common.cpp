// The parts of fs that are the same on every system: whole-file reads over ReadCapped, line
// splitting and the line reader over an open descriptor.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>

#include "base/fs.h"

namespace rookhollow::base::fs {

namespace {

using OpenHook = std::function<void(int, std::string_view)>;
std::atomic<bool> have_open_hook{false};
std::mutex open_hook_mu;
std::shared_ptr<const OpenHook> open_hook;  // under open_hook_mu

}  // namespace

void SetBeforeOpenForTest(OpenHook hook) {
  std::lock_guard lock(open_hook_mu);
  open_hook = hook ? std::make_shared<const OpenHook>(std::move(hook)) : nullptr;
  have_open_hook.store(open_hook != nullptr, std::memory_order_release);
}

void BeforeOpen(int at, std::string_view name) {
  if (!have_open_hook.load(std::memory_order_acquire)) return;
  std::shared_ptr<const OpenHook> hook;
  {
    std::lock_guard lock(open_hook_mu);
    hook = open_hook;
  }
  if (hook) (*hook)(at, name);
}

std::function<void(const std::string&)> OnReplace;
std::function<void(const std::string&)> OnLockBusy;
std::function<void(std::string_view, const std::string&)> OnDurableStep;

Result<std::string> ReadFile(const std::string& path, int64_t cap) {
  auto too_large = [&] {
    return Fail("read " + path + ": file larger than " + std::to_string(cap) + " bytes");
  };
  // A file that says it is larger is refused before anything is read (a huge sparse file would
  // otherwise cost a read of the whole cap).
  if (auto info = Stat(path); info && info->is_regular() && info->size > cap) return too_large();
  auto c = ReadCapped(path, cap);
  if (!c) return std::unexpected(c.error());
  if (c->truncated) return too_large();
  return std::move(c->data);
}

void ForEachLine(std::string_view text, size_t max_line,
                 const std::function<bool(std::string_view)>& f) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = nl == std::string_view::npos ? text : text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > max_line) line = line.substr(0, max_line);
    if (!f(line)) return;
  }
}

LineReader::LineReader(LineReader&& o) noexcept
    : fd_(o.fd_),
      max_line_(o.max_line_),
      max_bytes_(o.max_bytes_),
      offset_(o.offset_),
      read_total_(o.read_total_),
      buf_(std::move(o.buf_)),
      pos_(o.pos_),
      eof_(o.eof_) {
  o.fd_ = -1;
}

LineReader& LineReader::operator=(LineReader&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    max_line_ = o.max_line_;
    max_bytes_ = o.max_bytes_;
    offset_ = o.offset_;
    read_total_ = o.read_total_;
    buf_ = std::move(o.buf_);
    pos_ = o.pos_;
    eof_ = o.eof_;
    o.fd_ = -1;
  }
  return *this;
}

LineReader::~LineReader() {
  if (fd_ >= 0) ::close(fd_);
}

bool LineReader::Next(std::string& line) {
  line.clear();
  bool any = false;  // consumed at least one byte of this line
  bool cut = false;  // the line is over max_line: skip the rest
  while (true) {
    if (pos_ == buf_.size()) {
      buf_.clear();
      pos_ = 0;
      if (eof_ || fd_ < 0) break;
      size_t want = 1 << 16;
      if (max_bytes_ >= 0) {
        int64_t left = max_bytes_ - read_total_;
        if (left <= 0) {
          eof_ = true;
          break;
        }
        want = std::min<size_t>(want, static_cast<size_t>(left));
      }
      buf_.resize(want);
      ssize_t r;
      do {
        r = ::read(fd_, buf_.data(), want);
      } while (r < 0 && errno == EINTR);
      if (r <= 0) {
        buf_.clear();
        eof_ = true;
        break;
      }
      buf_.resize(static_cast<size_t>(r));
      read_total_ += r;
    }
    std::string_view avail = std::string_view(buf_).substr(pos_);
    size_t nl = avail.find('\n');
    std::string_view part = nl == std::string_view::npos ? avail : avail.substr(0, nl);
    if (!cut) {
      size_t room = max_line_ > line.size() ? max_line_ - line.size() : 0;
      // Keep one byte beyond the cap so a "\r" before the newline can still be dropped.
      if (part.size() > room + 1) {
        line.append(part.substr(0, room + 1));
        cut = true;
      } else {
        line.append(part);
      }
    }
    any = true;
    if (nl == std::string_view::npos) {
      offset_ += static_cast<int64_t>(avail.size());
      pos_ = buf_.size();
      continue;
    }
    offset_ += static_cast<int64_t>(nl + 1);
    pos_ += nl + 1;
    if (!line.empty() && line.back() == '\r' && !cut) line.pop_back();
    if (line.size() > max_line_) line.resize(max_line_);
    return true;
  }
  if (!any) return false;
  if (!line.empty() && line.back() == '\r' && !cut) line.pop_back();
  if (line.size() > max_line_) line.resize(max_line_);
  return true;
}

}  // namespace rookhollow::base::fs
