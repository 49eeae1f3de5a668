// protect: install, refresh, remove, apply once, undo, show or preview the C2 block.
#include <unistd.h>

#include <string>
#include <string_view>

#include "base/strings.h"
#include "cli/commands.h"
#include "cli/common.h"
#include "cli/flags.h"
#include "cli/protect.h"
#include "netblock/elevate.h"
#include "netblock/netblock.h"

namespace rookhollow::cli {
namespace {

// An effective user id present in the platform info decides alone, 0 meaning root; the running
// process is asked only when the field is unset.
bool is_admin(const platform::Info& p) { return p.euid ? *p.euid == 0 : platform::IsAdmin(); }

// Without indicators both the list and the console stay null, which is enough for the Describe
// call after elevation. Tune runs last, so what it sets overrides the fields filled in here.
netblock::NetBlocker blocker(const ProtectHost& h, bool with_indicators) {
  netblock::NetBlocker b{
      .P = h.P, .I = with_indicators ? h.I : nullptr, .UI = with_indicators ? h.UI : nullptr};
  if (h.Tune) h.Tune(b);
  return b;
}

std::string joined(const Args& args) { return base::strings::Join(args, " "); }

}  // namespace

void Say(ui::UI& u, bool ok, std::string_view text) {
  // A message of several lines (a command's error output) is said line by line.
  for (std::string_view line : base::strings::Split(text, "\n")) {
    if (ok) {
      u.OK(line);
    } else {
      u.Err(line);
    }
  }
}

// Hands the whole command to an elevated run of this executable instead of continuing here, so
// callers return its result at once. Gives 0 when that run succeeded; any other code becomes 2,
// with the command to run by hand.
int ElevateOrHint(const ProtectHost& h, const Args& args) {
  ui::UI& u = *h.UI;
  const std::string exe = platform::Exe();
  u.Info("Asking for administrator rights to " + joined(args) + "...");
  // With no terminal on standard input, a password could not be typed there, so a graphical
  // request is preferred.
  const bool prefer_gui = ::isatty(STDIN_FILENO) != 1;
  netblock::Elevation e = h.Elevate ? h.Elevate(h.P, exe, args, prefer_gui)
                                    : netblock::Elevate(h.P, exe, args, prefer_gui);
  if (e.Code != 0) {
    u.Err(e.Text);  // the command fails: why goes to the error stream
    if (h.P.IsWindows()) {
      u.Info("Run in an elevated terminal:  rookhollow " + joined(args));
    } else {
      u.Info("Run:  sudo rookhollow " + joined(args));
    }
    return 2;
  }
  u.OK("done (via " + e.Text + ")");
  u.Info("Firewall: " + blocker(h, false).Describe());
  return 0;
}

// The modes are tested in turn and each returns, so install is what remains at the end. Exit
// codes: 0 done, 1 the operation failed, 2 bad options or rights not obtained.
int RunProtect(const Args& args, const ProtectHost& h) {
  FlagSet fs("protect",
             "[--install | --refresh | --uninstall | --status | --block-c2 | --unblock] "
             "[--dry-run]");
  // The returned pointer is dropped because install is the fall-through; registering the flag
  // still lets it parse and conflict with the other modes.
  fs.Bool("install", false,
          "block now and keep it blocked: boot-time job + daily refresh (default when no other "
          "option is given)");
  bool* refresh = fs.Bool(
      "refresh", false,
      "re-apply the block from the root-owned indicators and fetch newer ones (what the job runs)");
  bool* uninstall =
      fs.Bool("uninstall", false, "remove the job, the firewall rules and the hosts entries");
  bool* block_c2 = fs.Bool("block-c2", false, "one-shot block for this boot only (no job)");
  bool* unblock = fs.Bool("unblock", false,
                          "remove the firewall rules and hosts entries (keeps the job, if any)");
  bool* status = fs.Bool("status", false, "show whether blocking is active and persistent");
  bool* dry_run = fs.Bool("dry-run", false, "show what --install would do");
  if (!ParseNoArgs(fs, args)) return 2;
  if (!fs.Exclusive({"install", "refresh", "uninstall", "status", "block-c2", "unblock"})) return 2;
  // A second group, because --dry-run may accompany --install but no other mode: "--install
  // --dry-run" passes both checks and previews, "--dry-run --refresh" ends with 2.
  if (!fs.Exclusive({"dry-run", "refresh", "uninstall", "status", "block-c2", "unblock"})) return 2;

  ui::UI& u = *h.UI;
  netblock::NetBlocker b = blocker(h, true);
  const bool admin = is_admin(h.P);

  // Status and the preview are answered before any rights check, so neither prompts for elevation.
  if (*status) {
    u.Info("Firewall: " + b.Describe());
    return 0;
  }
  if (*dry_run) {
    const std::string preview = b.PreviewInstall();
    for (std::string_view piece : base::strings::Split(preview, "\n")) {
      u.Info("[dry-run] " + std::string(piece));
    }
    return 0;
  }
  if (*refresh) {
    // Unlike the other changing modes, refresh fails outright instead of elevating: a scheduled
    // job has nobody to answer a prompt.
    if (!admin) {
      u.Err("protect --refresh needs root/Administrator (it is what the scheduled job runs)");
      return 2;
    }
    base::Outcome r = b.Refresh();
    Say(u, r.ok, r.message);
    return r.ok ? 0 : 1;
  }
  if (*uninstall) {
    if (!admin) return ElevateOrHint(h, {"protect", "--uninstall"});
    base::Outcome r = b.UninstallPersistent();
    Say(u, r.ok, r.message);
    return r.ok ? 0 : 1;
  }
  if (*unblock) {
    if (!admin) return ElevateOrHint(h, {"protect", "--unblock"});
    base::Outcome r = b.Unblock();
    if (!r.ok) u.Err(r.message);
    return r.ok ? 0 : 1;
  }
  if (*block_c2) {
    if (!admin) return ElevateOrHint(h, {"protect", "--block-c2"});
    // Both steps run before either result is tested, so a firewall failure does not keep the hosts
    // entries from being tried. One failure is enough for exit code 1.
    const bool fw = b.BlockIPs();
    const bool hosts = b.SinkholeHosts();
    if (fw && hosts) return 0;
    u.Err(netblock::BlockSummary(fw, hosts));
    return 1;
  }
  // Names --install explicitly, even when the user gave no option.
  if (!admin) return ElevateOrHint(h, {"protect", "--install"});
  base::Outcome r = b.InstallPersistent();
  Say(u, r.ok, r.message);
  return r.ok ? 0 : 1;
}

// The indicators are loaded before the options are parsed, so a load failure gives 1 whatever was
// asked. The host keeps a pointer to the local console, which must outlive RunProtect.
int CmdProtect(const Args& args) {
  ui::UI u = ui::New(false, false);
  ProtectHost h{.P = platform::New(), .UI = &u};
  // The built-in indicators alone: protect neither creates nor reads the data directory.
  if (auto loaded = iocs::Load(""); loaded) {
    h.I = *loaded;
  } else {
    u.Err(loaded.error().message);
    return 1;
  }
  return RunProtect(args, h);
}

void RegisterProtectCommand() {
  Register("protect", "block C2 IPs and hostnames (needs admin)", CmdProtect);
}

}  // namespace rookhollow::cli
