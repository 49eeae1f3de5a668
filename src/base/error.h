// Errors as values.
#pragma once

#include <fmt/format.h>

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace rookhollow::base {

// An error carries only its message text.
struct Error {
  std::string message;
};

// A value or an error. Dropping one does not compile: a failure must be handled or
// deliberately ignored with a (void) cast.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(std::expected<T, Error> e) : std::expected<T, Error>(std::move(e)) {}
};

// A result without a value: `Status s = {};` is success.
using Status = Result<void>;

// Outcome of an operation that reports to the user.
struct [[nodiscard]] Outcome {
  bool ok = false;
  std::string message;
};

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected(Error{std::move(message)});
}

template <class... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected(Error{fmt::format(f, std::forward<Args>(args)...)});
}

// The outer text with the inner message in place of "%w".
// Wrap("reading config: %w", inner) -> "reading config: <inner>".
Error Wrap(std::string_view outer_with_w, const Error& inner);

// The system's text for an errno value, first letter in lower case
// ("no such file or directory").
std::string ErrnoText(int err);

// Ignores SIGPIPE once per process unless someone installed a handler, so a write to a closed
// pipe fails with EPIPE instead of ending the program.
void IgnoreSigpipe();

}  // namespace rookhollow::base
