// help: the full documentation.
#include "cli/commands.h"

namespace rookhollow::cli {

int CmdHelp(const Args& /*args*/) {
  Usage();
  return 0;
}

void RegisterHelpCommand() {
  Register("help", "full documentation: rookhollow help <command|topic>", CmdHelp);
}

}  // namespace rookhollow::cli
