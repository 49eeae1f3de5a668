// gzip streams over zlib: in-memory compression, file compression and a streaming file reader.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace rookhollow::base::gzip {

// One gzip member holding `data`, at zlib's default compression level.
Result<std::string> Compress(std::string_view data);

// Every member of a gzip stream, concatenated. Error for a bad header, corrupt or truncated
// data, trailing bytes that are not another member, or more than `max_size` bytes of output
// (no limit when negative).
Result<std::string> Decompress(std::string_view data, int64_t max_size = -1);

// Copies `src` through a gzip writer at the default level into a fresh temp file beside `dst`
// (mode `mode`), which, synced, then takes the place of `dst` (fs::ReplaceDurably): once this
// succeeds the compressed bytes are on disk, so the source may go. The result is the first
// failure among the copy, the gzip close, the sync, the close and the rename; on failure the
// temp file is removed and `dst` is as it was.
Status CompressFile(const std::string& src, const std::string& dst, mode_t mode = 0600);

// Streaming reader of a gzip file (every member, as one stream).
class Reader {
 public:
  // Opens the file and checks the gzip header: an empty file or one that does not begin with a
  // gzip header is an error.
  static Result<Reader> Open(const std::string& path);

  Reader(Reader&&) noexcept;
  Reader& operator=(Reader&&) noexcept;
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader();

  // Up to `n` decompressed bytes; 0 at the end of the stream. Corrupt or truncated data is an
  // error, and so is every call after one.
  Result<size_t> Read(char* buf, size_t n);

  // The next line without its line feed (nor a carriage return just before it); a last line
  // without a line feed counts too. False at the end, on an error, or when a line holds more
  // than `max_line` bytes; error() then tells which (none at a clean end).
  bool NextLine(std::string& line, size_t max_line);
  const std::optional<Error>& error() const { return error_; }

 private:
  struct State;
  Reader() = default;
  std::unique_ptr<State> st_;
  std::string pending_;  // decompressed bytes; those from pos_ on are not yet returned as lines
  size_t pos_ = 0;
  bool eof_ = false;
  std::optional<Error> error_;
};

}  // namespace rookhollow::base::gzip
