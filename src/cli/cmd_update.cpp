// update and update-iocs.
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "cli/commands.h"
#include "cli/common.h"
#include "cli/flags.h"
#include "platform/platform.h"
#include "ui/ui.h"
#include "update/update.h"

namespace rookhollow::cli {
namespace {

// The update command's log: its console lines say everything the user needs.
void silentLog(const std::string&) {}

// Redraws the download meter of the release being installed.
std::function<void(int64_t, int64_t)> updateProgress(ui::UI& u, const std::string& version) {
  return [&u, version](int64_t done, int64_t total) {
    constexpr double kMB = 1048576.0;
    double fraction = total > 0 ? static_cast<double>(done) / static_cast<double>(total) : 0;
    u.Meter(fmt::format("{:.1f}/{:.1f} MB", static_cast<double>(done) / kMB,
                        static_cast<double>(total) / kMB),
            "Rookhollow " + version, fraction);
  };
}

int cmdUpdate(const Args& args) {
  FlagSet fs("update", "[--check]");
  bool* check = fs.Bool("check", false, "only report whether a newer release exists");
  if (!ParseInterspersed(fs, args)) return 2;
  Ctx c = MustCtx();
  ui::UI u = ui::New(false, false);

  update::Updater up;
  up.DataDir = c.DataDir;
  up.Current = update::Version();
  up.Exe = platform::Exe();
  up.APIURL = c.Cfg.UpdateAPIURL;
  up.Channel = c.Cfg.UpdateChannel;
  up.Client.Timeout = std::chrono::seconds(600);
  up.Log = silentLog;

  auto found = up.Check();
  if (!found) {
    u.Err("Update check failed: " + found.error().message);
    return 1;
  }
  if (!*found) {
    u.OK("Rookhollow " + ProgramVersion() + " is up to date");
    return 0;
  }
  const update::Release& rel = **found;
  const std::string version = rel.Version();
  if (*check) {
    u.Info(fmt::format("Rookhollow {} is available (you have {}). Install:  rookhollow update",
                       version, ProgramVersion()));
    return 0;
  }

  u.Info("Downloading and verifying Rookhollow " + version + "...");
  up.Progress = updateProgress(u, version);
  if (auto st = up.Apply(rel); !st) {
    u.Err("Update refused: " + st.error().message);
    return 1;
  }
  u.OK("Installed Rookhollow " + version + " at " + up.Exe);
  return 0;
}

int cmdUpdateIOCs(const Args& args) {
  FlagSet fs("update-iocs", "[--url URL]");
  std::string* url = fs.String("url", "", "download from `URL` instead of the project repository");
  if (!ParseInterspersed(fs, args)) return 2;
  Ctx c = MustCtx();
  ui::UI u = ui::New(false, false);

  config::Config settings = c.Cfg;
  if (!url->empty()) settings.IOCUpdateURL = *url;
  update::IOCUpdate res = update::UpdateIOCs(c.DataDir, c.I ? c.I->Version : "", &settings);
  if (res.updated) {
    u.OK(res.message);
  } else {
    u.Info(res.message);
  }
  return 0;
}

}  // namespace

void RegisterUpdateCommands() {
  update::SetVersion(ProgramVersion());
  Register("update", "update Rookhollow to the latest release", cmdUpdate);
  Register("update-iocs", "download the latest indicator file", cmdUpdateIOCs);
}

}  // namespace rookhollow::cli
