// Errors as values.
#pragma once

#include <fmt/format.h>

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace rookhollow::base {

// What kind of failure an error is, for callers that act on it; the text is for people.
enum class ErrorKind {
  kOther,          // any failure without a kind of its own
  kNotFound,       // the path (or a folder on the way) does not exist: ENOENT, ENOTDIR
  kNoMemory,       // an allocation failed
  kTooDeep,        // a JSON text nests deeper than its reader's bound
  kAlreadyStored,  // the server holds the record already (HTTP 409 on upload)
  kRejected,       // the server refused the credentials (HTTP 401)
  kBusy,           // another process held a lock for longer than the caller waits
  kOverBudget,     // a compile found the budget it shares with others spent
};

// An error: its message text and its kind.
struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::kOther;

  bool Is(ErrorKind k) const { return kind == k; }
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

inline std::unexpected<Error> Fail(std::string message, ErrorKind kind = ErrorKind::kOther) {
  return std::unexpected(Error{std::move(message), kind});
}

// The result's error is of kind k (false for a value).
template <class T>
bool FailedWith(const std::expected<T, Error>& r, ErrorKind k) {
  return !r.has_value() && r.error().Is(k);
}

template <class... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected(Error{fmt::format(f, std::forward<Args>(args)...)});
}

// The outer text with the inner message in place of "%w", of the inner error's kind.
// Wrap("reading config: %w", inner) -> "reading config: <inner>".
Error Wrap(std::string_view outer_with_w, const Error& inner);

// The system's text for an errno value, first letter in lower case
// ("no such file or directory").
std::string ErrnoText(int err);

// Ignores SIGPIPE once per process unless someone installed a handler, so a write to a closed
// pipe fails with EPIPE instead of ending the program.
void IgnoreSigpipe();

}  // namespace rookhollow::base
