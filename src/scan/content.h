// Reading a scanned file once for every content rule of a scan step.
//
// The step reads the file whole with the largest cap among its rules and hands the text to each
// rule; a rule whose own cap is lower sees the file as unreadable when it is larger than that cap
// (`FileText::Capped`). The reader keeps one buffer for all the files of a step, so a walk over
// many files allocates only when a file is larger than every file before it.
//
// The read follows the capped-read safety rules: opened O_RDONLY|O_NONBLOCK|O_CLOEXEC|O_NOCTTY,
// fstat must say regular file, a file whose size is above the cap is not read at all, and at
// most cap+1 bytes are read whatever the size said (a file that grows past the cap while it is
// read counts as too large).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/fs.h"
#include "base/quote.h"
#include "helpers/helpers.h"

namespace rookhollow::scan {

// 1 MiB, 8 MiB and 20 MiB.
inline constexpr int64_t kMiB = 1 << 20;

// What one read of a path found.
struct FileText {
  enum class State {
    kMissing,     // nothing at the path (or its metadata cannot be had)
    kFolder,      // a folder, or a link to one
    kUnreadable,  // exists, but cannot be opened or read, or is not a regular file
    kTooLarge,    // a regular file above the read cap; not read
    kRead,        // read whole: `text`
  };
  State state = State::kMissing;
  // Size reported by fstat for kTooLarge and kRead; -1 otherwise.
  int64_t size = -1;
  // The whole content for kRead, else empty. Valid until the reader's next Read.
  std::string_view text;
  // For kUnreadable: the error number when a regular file (or what the listing took for one)
  // could not be opened or read, such as EACCES; 0 for what is no regular file at all.
  int err = 0;
  // For kTooLarge and kRead: which file was read, as its fstat before the read said.
  findings::ReadIdentity id{};

  // The path exists and is not a folder.
  bool IsFile() const { return state != State::kMissing && state != State::kFolder; }
  // The text as a rule reading with its own cap sees it: empty when the file was not read whole
  // or holds more than `cap` bytes.
  std::string_view Capped(int64_t cap) const {
    return state == State::kRead && static_cast<int64_t>(text.size()) <= cap ? text
                                                                             : std::string_view();
  }
};

// The large read buffers that the readers of several threads share. A reader whose buffer grows
// past `small` bytes takes one here, waiting (with no large buffer of its own) while the others
// hold more than `limit` bytes; alone, it may take more than the limit. A reader that another
// thread waits for (one running an item of FilePool::ShareOut) never waits: it takes its buffer
// at once, and the limit is exceeded for as long as it holds it. A buffer given back is kept for
// the next reader that needs one as large (its pages stay mapped, so a large file costs no page
// faults), as long as the buffers held and kept stay within the limit; one is kept whatever its
// size.
class ReadBudget {
 public:
  struct Buffer {
    std::unique_ptr<char[]> data;
    size_t size = 0;
  };

  ReadBudget(size_t small, size_t limit) : small_(small), limit_(limit) {}
  ReadBudget(const ReadBudget&) = delete;
  ReadBudget& operator=(const ReadBudget&) = delete;
  size_t Small() const { return small_; }
  // A buffer of at least n bytes: a kept one when one is large enough, else a new one (whole
  // multiples of `small` bytes). Waits for room unless `wait` is false.
  Buffer Take(size_t n, bool wait);
  void Give(Buffer b);
  // The most bytes held at once so far.
  size_t Peak();
  // Buffers made so far.
  size_t Made();

 private:
  const size_t small_, limit_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Buffer> kept_;  // under mu_
  size_t used_ = 0, kept_bytes_ = 0, peak_ = 0, made_ = 0;
};

class TextReader {
 public:
  // A reader of one thread; with a budget, its buffers above the budget's small size count
  // against it.
  explicit TextReader(ReadBudget* budget = nullptr) : budget_(budget) {}
  ~TextReader();
  TextReader(const TextReader&) = delete;
  TextReader& operator=(const TextReader&) = delete;

  // Reads the regular file a fence located (helpers::Fence::Spot) whole when it holds at most
  // `cap` bytes: only a regular file inside the fence is opened, from its folder's handle
  // (without following a link, and only while it is still that file). A link out of the fence
  // reads as missing, a device or FIFO as unreadable. Each read of a file (here and below) is
  // noted as `as` (helpers::NoteRead); a whole read by Read with the digest of its bytes (a walk's
  // ReadAt stamps its findings itself).
  FileText Read(const helpers::Fence::Spot& spot, int64_t cap, const std::string& as = {});
  // The entry `name` of the folder open at `dir_fd`, opened without following a link (a walk's
  // regular file, whatever the length of its path).
  FileText ReadAt(int dir_fd, const std::string& name, int64_t cap, const std::string& as = {});
  // A window of a streamed file: its bytes and the offset of the first of them in the file.
  // Answering false ends the stream.
  using Window = std::function<bool(std::string_view text, int64_t offset)>;
  // Streams a regular file opened as the Read of the same arguments opens it, at most `max`
  // bytes: `each` gets windows of at most `window` bytes, the first from the file's first byte,
  // each next one beginning with the last `overlap` bytes of the one before (so a match of at
  // most `overlap` bytes lies whole in some window). The state is that of Read (its `text` is
  // empty); kRead once every byte was passed on, with `size` the bytes read, and kTooLarge for a
  // file of more than `max` bytes (nothing is read when fstat says so). The buffer is this
  // reader's, of `window` bytes. A stream read whole is noted in the thread's read log, under
  // `as`.
  FileText Stream(const helpers::Fence::Spot& spot, int64_t max, size_t window, size_t overlap,
                  const Window& each, const std::string& as = {});
  FileText StreamAt(int dir_fd, const std::string& name, int64_t max, size_t window, size_t overlap,
                    const Window& each, const std::string& as = {});
  // Gives the budget's buffer back, and frees the own one when it holds more than `keep` bytes.
  void Shrink(size_t keep);
  // Test seam: called on the reading thread once an opened file passed its checks, before its
  // first byte is read (a test changes the file there). Empty: nothing. Set it only while no
  // read runs.
  static void SetCheckedHookForTest(std::function<void()> hook);
  // While false, a large buffer is taken from the budget without waiting for room (the reader
  // runs work that another thread waits for).
  bool SetWaitForBudget(bool wait) { return std::exchange(wait_, wait); }

 private:
  // The opens of Read and ReadAt: a descriptor, or -1 with `out` saying why.
  static int open_spot(const helpers::Fence::Spot& spot, FileText& out);
  static int open_at(int dir_fd, const std::string& name, FileText& out);
  // The checks of an opened file before any byte is read: fills `out` and answers false when
  // it is not a regular file (or not the one expected) or holds more than `cap` bytes.
  static bool check_open(int fd, int64_t cap, const base::fs::FileInfo* expect, FileText& out);
  // Reads the file open at `fd` (closed here); with `expect`, only while it is that file.
  // `digest`: the read is noted with the digest of its bytes.
  FileText read_open(int fd, int64_t cap, const base::fs::FileInfo* expect, const std::string& as,
                     bool digest);
  // Streams the file open at `fd` (closed here) as Stream says.
  FileText stream_open(int fd, int64_t max, size_t window, size_t overlap,
                       const base::fs::FileInfo* expect, const Window& each, const std::string& as);
  // Makes room for at least n bytes, keeping the first `keep` bytes.
  void reserve(size_t n, size_t keep);
  // Gives the budget's buffer back; the own one is in use again.
  void give_large();

  // Frees the own buffer and gives the budget's back.
  void release();

  // The buffer in use: the own one, or the budget's.
  char* buf_ = nullptr;
  size_t cap_ = 0;
  std::unique_ptr<char[]> own_;
  size_t own_cap_ = 0;
  ReadBudget* budget_ = nullptr;
  ReadBudget::Buffer large_;
  bool wait_ = true;
};

// A file name as one POSIX shell word (base::ShellQuote).
using base::ShellQuote;

}  // namespace rookhollow::scan
