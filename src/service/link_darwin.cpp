// The macOS half of the command link: the start-up files of zsh and of bash's login shells.
#include "service/backend.h"

namespace rookhollow::service::internal {
namespace {

class DarwinUserLink final : public UserLink {
 public:
  std::vector<std::string> ShellFiles() const override {
    return {".zshrc", ".zprofile", ".bash_profile"};
  }
  std::string BashFile() const override { return ".bash_profile"; }
  std::string OtherShellFile() const override { return ".zprofile"; }
};

}  // namespace

const UserLink& DarwinLink() {
  static const DarwinUserLink l;
  return l;
}

}  // namespace rookhollow::service::internal
