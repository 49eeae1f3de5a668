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

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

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

  // The path exists and is not a folder.
  bool IsFile() const { return state != State::kMissing && state != State::kFolder; }
  // The text as a rule reading with its own cap sees it: empty when the file was not read whole
  // or holds more than `cap` bytes.
  std::string_view Capped(int64_t cap) const {
    return state == State::kRead && static_cast<int64_t>(text.size()) <= cap ? text
                                                                             : std::string_view();
  }
};

class TextReader {
 public:
  // Reads the regular file at `path` whole when it holds at most `cap` bytes.
  FileText Read(const std::string& path, int64_t cap);

 private:
  // Makes room for at least n bytes, keeping the first `keep` bytes.
  void reserve(size_t n, size_t keep);

  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0;
};

// Keeps a scan's reads inside its root: a path is inside when it exists and resolves, through
// every link on the way, to the root or a place below it. A link out of the root is never read.
class RootFence {
 public:
  // The root is resolved once; one that cannot be resolved is compared made absolute and clean.
  explicit RootFence(std::string_view root);
  bool Inside(const std::string& path) const;
  const std::string& Root() const { return root_; }

 private:
  std::string root_;
};

// The content of a regular file of at most `cap` bytes that lies inside the fence; empty for a
// missing, outside, special, unreadable or larger file.
std::string ReadInside(const RootFence& fence, const std::string& path, int64_t cap);

// A file name as one POSIX shell word: unchanged when it is not empty and every byte is one of
// [A-Za-z0-9._/@%+=:,-], else single-quoted with each "'" written as '\''.
std::string ShellQuote(std::string_view s);

}  // namespace rookhollow::scan
