/*
 * Builds error texts and keeps a closed pipe from ending the process.
 */
#include "base/error.h"

#include <signal.h>

#include <cstring>
#include <mutex>

namespace rookhollow::base {

std::string ErrnoText(int err) {
  char buf[256];
#ifdef _WIN32
  std::string s = strerror_s(buf, sizeof buf, err) == 0 ? buf : "";
#else
  // This strerror_r returns the text, which need not lie in buf, so its result is used.
  std::string s = strerror_r(err, buf, sizeof buf);
#endif
  // "No such file" becomes "no such file"; a word starting with two capitals, such as an acronym,
  // stays as it is.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

void IgnoreSigpipe() {
#ifndef _WIN32  // no SIGPIPE on Windows: a write to a closed pipe fails with an error
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction old {};
    if (sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL &&
        !(old.sa_flags & SA_SIGINFO)) {
      signal(SIGPIPE, SIG_IGN);
    }
  });
#endif
}

Error Wrap(std::string_view outer_with_w, const Error& inner) {
  std::string out(outer_with_w);
  // Only the first "%w" is replaced.
  if (size_t at = out.find("%w"); at != std::string::npos) out.replace(at, 2, inner.message);
  return Error{std::move(out), inner.kind};
}

}  // namespace rookhollow::base
