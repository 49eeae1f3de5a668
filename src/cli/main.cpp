/*
 * Prepares the process, then runs the command line under a guard.
 */
#include <cstdio>

#include "cli/commands.h"

int main(int argc, char** argv) {
  rookhollow::cli::GuardProcess();
  rookhollow::cli::AbsoluteEnvFolders();
  rookhollow::cli::Startup();
  // Skips the program name, unless argc is 0.
  rookhollow::cli::Args args(argv + (argc > 0 ? 1 : 0), argv + argc);
  int code = rookhollow::cli::RunGuarded([&] { return rookhollow::cli::Run(args); });
  std::fflush(stdout);
  return code;
}
