// The user Path store off Windows: there is no registry, so every call fails.
#include "service/service.h"

namespace rookhollow::service {
namespace {

class NoRegistry final : public UserPathStore {
 public:
  base::Result<UserPathValue> Read() override {
    return base::Fail("the Windows registry is not available on this system");
  }
  base::Status Write(const UserPathValue&) override {
    return base::Fail("the Windows registry is not available on this system");
  }
};

}  // namespace

std::shared_ptr<UserPathStore> RegistryUserPathStore(std::string) {
  return std::make_shared<NoRegistry>();
}

}  // namespace rookhollow::service
