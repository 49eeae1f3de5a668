/*
 * Compresses and decompresses gzip data through zlib, in memory or from files. Both ways of
 * decompressing share Inflater: its read() asks refill() for input, from a descriptor or from
 * bytes in memory, and runs inflate across any number of joined members. Decompress gathers that
 * output up to a limit, while Reader hands it out in blocks or, through a buffer of unread text,
 * in lines. Compress works in memory; CompressFile streams into a temp file that replaces the
 * target only after it was finished and closed without error.
 */
#include "base/gzip.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "base/fs.h"

namespace rookhollow::base::gzip {

namespace {

constexpr size_t kChunk = 64 * 1024;
// gzip wrapper only (no zlib or raw deflate streams), 32 KiB window.
constexpr int kGzipWindowBits = 15 + 16;

// Takes errno as an argument, so the string building in here cannot change it before it is used.
std::unexpected<Error> errno_error(std::string_view op, const std::string& path, int err) {
  return Fail(std::string(op) + " " + path + ": " + std::strerror(err));
}

std::string zlib_message(const z_stream& z, int ret, std::string_view fallback) {
  if (z.msg != nullptr) return std::string("gzip: ") + z.msg;
  if (ret == Z_MEM_ERROR) return "gzip: out of memory";
  return std::string(fallback);
}

bool has_gzip_magic(std::string_view b) {
  // Plain char may be signed, which would make 0x8b negative; hence the casts.
  return b.size() >= 3 && static_cast<unsigned char>(b[0]) == 0x1f &&
         static_cast<unsigned char>(b[1]) == 0x8b && static_cast<unsigned char>(b[2]) == 8;
}

// Inflate state over a file (fd >= 0) or over bytes in memory.
struct Inflater {
  z_stream z{};
  // Set only once inflateInit2 has succeeded, so the destructor ends no stream that was never
  // started.
  bool z_ready = false;
  int fd = -1;
  std::string path;
  std::string buf;       // input read from the file
  std::string_view mem;  // input in memory
  bool mem_given = false;
  bool input_eof = false;
  bool done = false;  // clean end after the last member
  bool failed = false;

  Inflater() = default;
  // A copy would end the same zlib stream and close the same descriptor a second time.
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
  ~Inflater() {
    if (z_ready) inflateEnd(&z);
    if (fd >= 0) ::close(fd);
  }

  // Makes more input available; false at the end of the input. Errors are returned as text.
  Result<bool> refill() {
    // Unused input must be consumed first: z.next_in may point into buf, which the read below
    // overwrites.
    if (z.avail_in > 0) return true;
    if (fd < 0) {
      if (mem_given || mem.empty()) {
        input_eof = true;
        return false;
      }
      // zlib counts in uInt: hand large inputs over in pieces.
      size_t n = std::min(mem.size(), static_cast<size_t>(UINT_MAX / 2));
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(mem.data()));
      z.avail_in = static_cast<uInt>(n);
      mem.remove_prefix(n);
      // True once the last piece is handed over. With a 32-bit uInt, 5 GiB goes out as two pieces
      // of 2147483647 bytes and one of 1073741826.
      mem_given = mem.empty();
      return true;
    }
    if (input_eof) return false;
    buf.resize(kChunk);
    ssize_t r;
    do {
      r = ::read(fd, buf.data(), buf.size());
    } while (r < 0 && errno == EINTR);
    if (r < 0) return errno_error("read", path, errno);
    if (r == 0) {
      input_eof = true;
      return false;
    }
    z.next_in = reinterpret_cast<Bytef*>(buf.data());
    z.avail_in = static_cast<uInt>(r);
    return true;
  }

  Status init() {
    if (inflateInit2(&z, kGzipWindowBits) != Z_OK) return Fail("gzip: cannot start inflate");
    z_ready = true;
    return {};
  }

  // Returns as soon as there is some output, so fewer than n bytes is normal; for n above zero, 0
  // means the clean end. An error is final: later calls fail without touching the stream.
  Result<size_t> read(char* out, size_t n) {
    if (failed) return Fail("gzip: read after error");
    if (done || n == 0) return 0;
    n = std::min(n, static_cast<size_t>(UINT_MAX / 2));
    z.next_out = reinterpret_cast<Bytef*>(out);
    z.avail_out = static_cast<uInt>(n);
    while (z.avail_out == n) {
      auto more = refill();
      if (!more) {
        failed = true;
        return std::unexpected(more.error());
      }
      // Input that ends inside a member is truncated data, unlike the end right after a member,
      // handled below.
      if (!*more) {
        failed = true;
        return Fail("gzip: unexpected EOF");
      }
      int ret = inflate(&z, Z_NO_FLUSH);
      if (ret == Z_STREAM_END) {
        // Another member may follow; the end of the input after a member is a clean end.
        auto next = refill();
        if (!next) {
          failed = true;
          return std::unexpected(next.error());
        }
        if (!*next) {
          done = true;
          break;
        }
        // The bytes that follow must form a new gzip member; anything else makes the next inflate
        // fail on its header.
        if (inflateReset(&z) != Z_OK) {
          failed = true;
          return Fail("gzip: cannot restart inflate");
        }
        continue;
      }
      if (ret == Z_BUF_ERROR && z.avail_in == 0) continue;  // needs more input
      if (ret != Z_OK) {
        failed = true;
        return Fail(zlib_message(z, ret, "gzip: invalid data"));
      }
    }
    return n - z.avail_out;
  }
};

}  // namespace

struct Reader::State : Inflater {};

Result<std::string> Compress(std::string_view data) {
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return Fail("gzip: cannot start deflate");
  }
  std::string out;
  char chunk[kChunk];
  int ret = Z_OK;
  do {
    if (z.avail_in == 0 && !data.empty()) {
      size_t n = std::min(data.size(), static_cast<size_t>(UINT_MAX / 2));
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
      z.avail_in = static_cast<uInt>(n);
      data.remove_prefix(n);
    }
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    z.avail_out = sizeof chunk;
    // Once data is empty its last piece has been handed to zlib, so this and all later calls
    // finish the stream. Empty input finishes at once and still gives a valid gzip member.
    ret = deflate(&z, data.empty() ? Z_FINISH : Z_NO_FLUSH);
    if (ret == Z_STREAM_ERROR) break;
    out.append(chunk, sizeof chunk - z.avail_out);
  } while (ret != Z_STREAM_END);
  deflateEnd(&z);
  if (ret != Z_STREAM_END) return Fail("gzip: deflate failed");
  return out;
}

// A negative max_size means no limit. The size is checked before each append, so the result never
// grows past it: with a limit of 100000, a block of 34465 bytes after the first 65536 is refused.
Result<std::string> Decompress(std::string_view data, int64_t max_size) {
  if (!has_gzip_magic(data)) return Fail("gzip: invalid header");
  Inflater st;
  st.mem = data;
  if (auto s = st.init(); !s) return std::unexpected(s.error());
  std::string out;
  char chunk[kChunk];
  for (;;) {
    auto n = st.read(chunk, sizeof chunk);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    if (max_size >= 0 && static_cast<int64_t>(out.size() + *n) > max_size) {
      return Fail("gzip: output larger than the limit");
    }
    out.append(chunk, *n);
  }
  return out;
}

Status CompressFile(const std::string& src, const std::string& dst, mode_t mode) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return errno_error("open", src, errno);
  // Written to a fresh temp file beside `dst` and put in its place once synced: `dst` is never
  // seen partly written, and nothing already there is opened or followed.
  std::string tmp;
  auto made = fs::CreateTempAt(AT_FDCWD, dst, mode, dst, tmp);
  if (!made) {
    ::close(in);
    return std::unexpected(made.error());
  }
  int out = *made;
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    ::close(in);
    ::close(out);
    return Fail("gzip: cannot start deflate");
  }
  // Keeps the first failure; it tests true as long as everything has succeeded.
  Status first = {};
  std::string ibuf(kChunk, '\0');
  std::string obuf(kChunk, '\0');
  // Runs deflate over the pending input with `flush`, writing every output byte.
  auto pump = [&](int flush) -> Status {
    int ret;
    do {
      z.next_out = reinterpret_cast<Bytef*>(obuf.data());
      z.avail_out = static_cast<uInt>(obuf.size());
      ret = deflate(&z, flush);
      // Only this result is fatal. Z_BUF_ERROR just means there was nothing left to do, as when
      // the previous call filled obuf exactly.
      if (ret == Z_STREAM_ERROR) return Fail("gzip: deflate failed");
      const size_t n = obuf.size() - z.avail_out;
      // A full output buffer may hide more pending output, so the loop goes on until deflate
      // leaves room; a finish also runs until the stream end is reported.
      if (auto s = fs::WriteAll(out, tmp, std::string_view(obuf.data(), n)); !s) return s;
    } while (z.avail_out == 0 || (flush == Z_FINISH && ret != Z_STREAM_END));
    return {};
  };
  for (;;) {
    ssize_t r = ::read(in, ibuf.data(), ibuf.size());
    if (r < 0) {
      if (errno == EINTR) continue;
      first = errno_error("read", src, errno);
      break;
    }
    if (r == 0) break;
    z.next_in = reinterpret_cast<Bytef*>(ibuf.data());
    z.avail_in = static_cast<uInt>(r);
    if (auto s = pump(Z_NO_FLUSH); !s) {
      first = s;
      break;
    }
  }
  // Closing the gzip writer writes the trailer.
  if (first) {
    z.avail_in = 0;
    if (auto s = pump(Z_FINISH); !s) first = s;
  }
  deflateEnd(&z);
  // close() can report a delayed write error, so it counts as a failure, but it does not hide an
  // earlier one.
  if (::close(out) != 0 && first) first = errno_error("close", tmp, errno);
  ::close(in);
  if (first) first = fs::ReplaceDurably(tmp, dst);
  if (!first) (void)::unlink(tmp.c_str());
  return first;
}

Result<Reader> Reader::Open(const std::string& path) {
  Reader r;
  r.st_ = std::make_unique<State>();
  State& st = *r.st_;
  st.path = path;
  st.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (st.fd < 0) return errno_error("open", path, errno);
  // The header's first three bytes must be there: ID1, ID2 and the deflate method.
  std::string head;
  // A read may return fewer bytes than asked for, so the loop goes on until three are there or the
  // file ends.
  while (head.size() < 3) {
    char b[3];
    ssize_t n = ::read(st.fd, b, 3 - head.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_error("read", path, errno);
    }
    if (n == 0) break;
    head.append(b, static_cast<size_t>(n));
  }
  if (head.empty()) return Fail("gzip: " + path + ": empty file");
  if (!has_gzip_magic(head)) return Fail("gzip: " + path + ": invalid header");
  if (auto s = st.init(); !s) return std::unexpected(s.error());
  // The descriptor is already past these bytes, so they become the first input; inflate has to see
  // the whole header.
  st.buf = head;
  st.z.next_in = reinterpret_cast<Bytef*>(st.buf.data());
  st.z.avail_in = static_cast<uInt>(st.buf.size());
  return r;
}

// Defaulted here, where State is complete, as destroying the owned state requires.
Reader::Reader(Reader&&) noexcept = default;
Reader& Reader::operator=(Reader&&) noexcept = default;
Reader::~Reader() = default;

Result<size_t> Reader::Read(char* buf, size_t n) {
  if (!st_) return Fail("gzip: reader not open");
  auto r = st_->read(buf, n);
  // Only the first error is kept: later reads report just "read after error", while error_ still
  // names the cause.
  if (!r && !error_) error_ = r.error();
  return r;
}

// False means the end or an error, told apart by error_. Text is read ahead into pending_, so a
// direct Read afterwards continues behind the buffered part. The limit counts a "\r" before the
// newline: with max_line 10, ten letters and "\r\n" are too long.
bool Reader::NextLine(std::string& line, size_t max_line) {
  if (error_) return false;
  size_t scanned = pos_;
  for (;;) {
    size_t nl = pending_.find('\n', scanned);
    if (nl != std::string::npos) {
      if (nl - pos_ > max_line) break;
      line.assign(pending_, pos_, nl - pos_);
      pos_ = nl + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return true;
    }
    // Checked before reading more, so a text without newlines cannot grow pending_ beyond max_line
    // plus one chunk.
    if (pending_.size() - pos_ > max_line) break;
    if (eof_) {
      // Text that ends in a newline gives no extra empty line; a last line without one is still
      // returned below.
      if (pos_ == pending_.size()) return false;
      line.assign(pending_, pos_);
      pending_.clear();
      pos_ = 0;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return true;
    }
    // Keep only the unread part before reading more.
    pending_.erase(0, pos_);
    pos_ = 0;
    // The kept part holds no newline, so the next search starts at the new bytes.
    scanned = pending_.size();
    char chunk[kChunk];
    auto n = Read(chunk, sizeof chunk);
    // A partial line before a failed read is not returned.
    if (!n) return false;
    if (*n == 0) {
      eof_ = true;
      continue;
    }
    pending_.append(chunk, *n);
  }
  error_ = Error{"gzip: line too long"};
  return false;
}

}  // namespace rookhollow::base::gzip
