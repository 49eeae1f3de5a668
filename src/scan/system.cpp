// The host scanner's entry points and the order in which its checks run.
#include "scan/system.h"

#include <iterator>

#include "helpers/readlog.h"

namespace rookhollow::scan {
namespace {

void append(findings::Findings& out, findings::Findings more) {
  out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

}  // namespace

findings::Findings System::Quick() const {
  findings::Findings out = CheckProcesses();
  append(out, CheckNetwork());
  return out;
}

findings::Findings System::ScanAll(bool infected) const {
  I.PrepareProcessChecks();
  // Every file a check reads is noted, so each finding carries what its check read.
  helpers::ReadLog log;
  const helpers::LogReads logging(&log);
  findings::Findings out;
  append(out, CheckProcesses());
  append(out, CheckNetwork());
  append(out, CheckRAT());
  append(out, CheckCron());
  append(out, CheckSystemdUser());
  append(out, CheckXDGAutostart());
  append(out, CheckLaunchd());
  append(out, CheckWindowsTasks());
  append(out, CheckShellRC());
  append(out, CheckEditorInjection());
  append(out, CheckHosts());
  append(out, CheckPortableRuntime());
  // Credentials last: their severity depends on whether the host counts as infected.
  append(out, CheckCredentials(infected || findings::AnyAtLeast(out, findings::Severity::kHigh)));
  helpers::StampReads(out, log);
  return out;
}

bool contains_any(std::string_view text, const std::vector<std::string>& words) {
  for (const auto& w : words) {
    if (text.find(w) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace rookhollow::scan
