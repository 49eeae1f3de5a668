// protect: the system-wide block of the command-and-control servers.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "cli/commands.h"
#include "iocs/iocs.h"
#include "netblock/netblock.h"
#include "platform/platform.h"
#include "ui/ui.h"

namespace rookhollow::cli {

int CmdProtect(const Args& args);

// What protect works on: the host facts, the indicators and the console, plus the block
// manager's seams (left empty they reach the real host).
struct ProtectHost {
  platform::Info P{};
  iocs::IOCsPtr I{};
  ui::UI* UI = nullptr;                              // required
  std::function<void(netblock::NetBlocker&)> Tune{};  // adjusts every block manager built
  std::function<netblock::Elevation(const platform::Info&, const std::string&, const Args&, bool)>
      Elevate{};  // null: netblock::Elevate
};

// The protect command on the given host; CmdProtect runs it on the real one.
int RunProtect(const Args& args, const ProtectHost& h);

// Re-runs the program elevated with args, or prints how to run it by hand (exit 2).
int ElevateOrHint(const ProtectHost& h, const Args& args);

// A success line when ok, else an error line.
void Say(ui::UI& u, bool ok, std::string_view text);

}  // namespace rookhollow::cli
