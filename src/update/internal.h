// HTTP steps shared by the indicator and the program update.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http.h"
#include "update/update.h"

namespace rookhollow::update {

// An answer other than 200.
struct httpError {
  std::string url;
  long code = 0;
  std::string Message() const;  // "<url>: HTTP <code>"
};

// The error of a GET: the text callers wrap, and the status when the answer was not 200.
struct GetError {
  base::Error error;
  std::optional<httpError> status;
};

template <class T>
using GetResult = std::expected<T, GetError>;

// One GET with the User-Agent "rookhollow/<version>" and, when not empty, the Accept header.
// Redirects are followed (only to https when the client is secure-only). At most `limit` bytes
// of the body are kept; a longer body is cut there. Only a status of exactly 200 is a success.
GetResult<base::http::Response> get(const Client& client, const std::string& url,
                                    std::string_view accept, int64_t limit);

// The same GET, with the body of a 200 answer handed to `sink` piece by piece as it arrives
// (content_length is -1 when the answer names none). The sink returns false to stop reading,
// which is not an error. A sink is called only for a 200 answer; `on_ok` runs once the status
// is known to be 200, before the first piece (also for an empty body).
struct Sink {
  std::function<base::Status(int64_t content_length)> on_ok;
  std::function<bool(std::string_view piece)> on_data;
};
GetResult<void> get_stream(const Client& client, const std::string& url, std::string_view accept,
                           const Sink& sink);

}  // namespace rookhollow::update
