// The Run-key reader off Windows: there is no registry, so no values.
#include "scan/runkeys.h"

namespace rookhollow::scan {
namespace {

class NoRunKeys final : public RunKeyReader {
 public:
  std::map<std::string, std::string> Values() const override { return {}; }
};

}  // namespace

const RunKeyReader& HostRunKeys() {
  static const NoRunKeys reader;
  return reader;
}

}  // namespace rookhollow::scan
