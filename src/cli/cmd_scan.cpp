// scan, check-staged and version.
#include <cstdio>

#include <fmt/format.h>

#include "cli/commands.h"
#include "ui/ui.h"

namespace rookhollow::cli {

int CmdScan(const Args& /*args*/) {
  std::fputs("scan: not built yet\n", stderr);
  return 2;
}

namespace {

int version_command(const Args&) {
  std::string line = fmt::format("{}Rookhollow {}\n", ui::Prefix("shield"), ProgramVersion());
  std::fwrite(line.data(), 1, line.size(), stdout);
  return 0;
}

}  // namespace

void RegisterScanCommands() {
  Register("version", "print the version", version_command);
}

}  // namespace rookhollow::cli
