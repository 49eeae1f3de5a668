// Starting a program that the caller does not wait for.
#include "service/service.h"

namespace rookhollow::service {

base::Result<int> StartDetached(const std::string& program, const std::vector<std::string>& args,
                                bool reap) {
  base::exec::Command c;
  c.name = program;
  c.args = args;
  return base::exec::StartDetached(c, reap);
}

}  // namespace rookhollow::service
