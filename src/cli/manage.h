// harden and config: the preventive settings and the settings file.
#pragma once

#include "cli/commands.h"
#include "platform/platform.h"
#include "ui/ui.h"

namespace rookhollow::cli {

int CmdHarden(const Args& args);
int CmdConfig(const Args& args);

// Hardens every installed VS Code-family editor and, with npm_opt_in, sets ignore-scripts in
// ~/.npmrc; every outcome is a console line. Also run by install.
void DoHarden(const platform::Info& p, ui::UI& u, bool npm_opt_in, bool dry_run);

}  // namespace rookhollow::cli
