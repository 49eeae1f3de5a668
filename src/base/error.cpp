#include "base/error.h"

namespace rookhollow::base {

Error Wrap(std::string_view outer_with_w, const Error& inner) {
  std::string out(outer_with_w);
  if (size_t at = out.find("%w"); at != std::string::npos) out.replace(at, 2, inner.message);
  return Error{std::move(out)};
}

}  // namespace rookhollow::base
