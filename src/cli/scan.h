// The scan run, shared by `scan` and the first scan of `install`.
#pragma once

#include <string>
#include <vector>

#include "cli/common.h"

namespace rookhollow::cli {

struct ScanOpts {
  std::vector<std::string> dirs;
  bool home = false;
  bool verbose = false;
  bool noSystem = false;
  bool noRepos = false;
  bool ci = false;
  bool configsOnly = false;
  bool deep = false;
  bool fix = false;
  bool dryRun = false;
  bool gui = false;
  bool noPrompt = false;
  bool notify = false;
  bool noReport = false;
  bool history = false;
  std::string json;
};

int RunScan(const Ctx& c, const ScanOpts& o);

}  // namespace rookhollow::cli
