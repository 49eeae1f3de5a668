// install and uninstall: settings, hardening, first scan, the guard's service, the command
// link, the macOS applets and the C2 block; and the service rows of `status`.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "cli/commands.h"
#include "cli/common.h"
#include "cli/scan.h"
#include "config/config.h"
#include "netblock/elevate.h"
#include "netblock/netblock.h"
#include "service/service.h"
#include "ui/ui.h"

namespace rookhollow::cli {

int CmdInstall(const Args& args);
int CmdUninstall(const Args& args);

// What install and uninstall work on; every seam left empty reaches the real host.
struct InstallHost {
  ui::UI* UI = nullptr;                           // null: standard output
  std::function<Ctx()> MakeCtx{};                 // null: MustCtx
  std::function<void(service::Manager&)> Tune{};  // adjusts every service manager built
  std::function<void(netblock::NetBlocker&)> TuneBlocker{};
  std::function<netblock::Elevation(const platform::Info&, const std::string&, const Args&, bool)>
      Elevate{};                                           // null: netblock::Elevate
  std::function<int(const Ctx&, const ScanOpts&)> Scan{};  // null: RunScan
  std::function<bool()> Interactive{};        // standard input is a terminal; null: IsTTY
  std::function<std::string()> ReadAnswer{};  // one line of standard input
  std::function<bool()> IsAdmin{};            // null: euid 0 / platform::IsAdmin
  service::StartFunc Start{};                 // detached first scan; null: StartDetached
  std::function<void(const Ctx&, const std::string&, const std::string&)> Desktop{};
  std::string Exe{};  // the running program; empty: platform::Exe()
};

int RunInstall(const Args& args, const InstallHost& h);
int RunUninstall(const Args& args, const InstallHost& h);

// The server folders watched by `install --server` when they exist.
const std::vector<std::string>& ServerFolders();

// Server defaults: no dialogs or desktop notifications, report-only when asked, the server
// folders as roots when none were given. Returns the notes to print.
std::vector<std::string> apply_server_profile(
    config::Config& cfg, bool report_only, bool roots_given,
    const std::function<bool(const std::string&)>& dir_exists);
bool dir_exists(const std::string& path);

// The C2 block step of install: state, install as administrator, or elevation.
void install_block(ui::UI& u, const Ctx& c, const std::string& installed, bool dry_run,
                   bool unattended, const InstallHost& h = {});

// "Service" and "Binary" after the first "Guard" row of the previous link (in front when there
// is none).
std::vector<StatusRow> install_status_rows(const Ctx& c, const StatusRowsFn& previous,
                                           const InstallHost& h = {});

// Deletes what Rookhollow keeps in the data directory, then the directory when nothing else is
// left in it. Refuses "/", the home folder and every folder above it. Gives whether the
// directory itself went.
base::Result<bool> PurgeDataDir(const std::string& dir, const std::string& home);

}  // namespace rookhollow::cli
