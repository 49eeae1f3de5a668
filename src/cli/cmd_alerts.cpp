// alerts: recent alerts with the reason for each one.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <string>

#include "base/filepath.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/quote.h"
#include "base/strings.h"
#include "cli/alerts.h"
#include "cli/flags.h"
#include "findings/finding.h"
#include "prompt/prompt.h"
#include "ui/ui.h"

namespace rookhollow::cli {
namespace {

namespace str = base::strings;
using findings::Severity;

constexpr std::string_view kNoAlerts =
    "No alerts yet. The guard writes one here for every HIGH or CRITICAL finding.";
constexpr auto kDialogTimeout = std::chrono::seconds(120);

std::string esc(std::string_view s) { return base::EscapeControls(s); }

// The alert's time with its first "T" replaced by a blank.
std::string alert_time(const notify::Alert& a) {
  std::string t = a.TS;
  if (auto i = t.find('T'); i != std::string::npos) t[i] = ' ';
  return t;
}

// An alert without a finding counts as kInfo, so label_of then falls through to the plain severity
// name.
Severity severity_of(const notify::Alert& a) {
  return a.Finding ? a.Finding->Severity : Severity::kInfo;
}

// The threat name for CRITICAL and above, else the severity name.
std::string label_of(const notify::Alert& a) {
  Severity s = severity_of(a);
  if (s >= Severity::kCritical && a.Finding) return prompt::ThreatName(*a.Finding);
  return std::string(findings::String(s));
}

// The first n code points of s.
std::string first_runes(std::string_view s, size_t n) {
  size_t at = 0;
  for (size_t i = 0; i < n && at < s.size(); ++i) {
    // Each step moves on by at least one byte, so the loop advances even where the decoder reports
    // a size of 0. The cut falls between decoded code points, not inside one.
    at += static_cast<size_t>(std::max(1, str::DecodeRune(s.substr(at)).size));
  }
  return std::string(s.substr(0, at));
}

// The last n code points of s.
std::string last_runes(std::string_view s, size_t n) {
  size_t end = s.size();
  for (size_t i = 0; i < n && end > 0; ++i) {
    // The same walk from the end: end moves back one code point at a time and stops at 0 when s
    // has fewer than n.
    end -= static_cast<size_t>(std::max(1, str::DecodeLastRune(s.substr(0, end)).size));
  }
  return std::string(s.substr(end));
}

}  // namespace

std::string Clip(std::string_view text, size_t n) {
  std::string s = str::Join(str::Fields(text), " ");
  if (str::RuneCount(s) <= n) return s;
  // The ellipsis takes one of the n places: for n = 96 and a text of 100 code points, 95 are kept.
  // With n = 0 the subtraction would wrap to a huge size_t, so 0 is passed and the ellipsis stands
  // alone.
  return first_runes(s, n > 0 ? n - 1 : 0) + "\u2026";
}

std::string ClipMiddle(std::string_view path) {
  if (str::RuneCount(path) <= 96) return std::string(path);
  // 39 + 1 + 56 = 96, so a shortened path has just the length tested above. The tail gets the
  // larger share because it holds the file name.
  return first_runes(path, 39) + "\u2026" + last_runes(path, 56);
}

std::string FormatAlerts(const std::vector<notify::Alert>& alerts, bool styled) {
  if (alerts.empty()) return ui::Prefix("alerts") + std::string(kNoAlerts) + "\n";
  ui::UI w = ui::New(!styled, false);
  std::string out;
  for (const auto& a : alerts) {
    const Severity sev = severity_of(a);
    const std::string name(findings::String(sev));
    // Stands in for a missing finding, so the code below needs no further test; its title prints
    // as a blank line.
    const findings::Finding empty;
    const findings::Finding& f = a.Finding ? *a.Finding : empty;
    out += fmt::format("{}  {}{}  {}\n", esc(alert_time(a)), w.SeverityPrefix(sev),
                       w.C("BOLD", "[" + name + "]"), w.C("BOLD", esc(label_of(a))));
    out += "      " + esc(f.Title) + "\n";
    if (!f.Path.empty()) out += "      " + esc(f.Path) + "\n";
    out += "      why: " + esc(a.Why) + "\n";
    // The alert's own response wins over the finding's action. At most one of them is printed, and
    // none when both are empty.
    if (!a.Response.empty()) {
      out += "      response: " + esc(a.Response) + "\n";
    } else if (!f.Action.empty()) {
      out += "      response: " + esc(f.Action) + "\n";
    }
    out += "\n";
  }
  out += "rookhollow history   # restore / allow / remove quarantined files\n";
  return out;
}

std::string FormatAlertsGUI(const std::vector<notify::Alert>& alerts) {
  if (alerts.empty()) return std::string(kNoAlerts);
  const size_t shown = std::min<size_t>(4, alerts.size());
  std::string out;
  for (size_t k = 0; k < shown; ++k) {
    // The list is read from its end: with 6 alerts, the indexes shown are 5, 4, 3 and 2.
    const notify::Alert& a = alerts[alerts.size() - 1 - k];
    const std::string name(findings::String(severity_of(a)));
    const std::string label = label_of(a);
    out += alert_time(a) + "  [" + name + "]";
    // Below CRITICAL the label is the severity name itself, which already stands in the brackets.
    if (label != name) out += "  " + label;
    out += "\n";
    const std::string title = a.Finding ? a.Finding->Title : std::string();
    const std::string path = a.Finding ? a.Finding->Path : std::string();
    out += Clip(title, 96) + "\n";
    if (!path.empty()) out += ClipMiddle(path) + "\n";
    // Only one of the two fits the short dialog text: the response, or the reason when there is no
    // response.
    out += Clip(a.Response.empty() ? a.Why : a.Response, 120) + "\n\n";
  }
  if (alerts.size() > shown) {
    out += fmt::format("... and {} earlier alert(s).\n", alerts.size() - shown);
  }
  out += "All of them, with the full reasons: open Terminal and run  rookhollow alerts\n";
  out += "Restore or allow a file:  rookhollow history";
  return out;
}

DialogLock AlertsDialogLock(const std::string& data_dir) {
  auto lock = base::fs::HoldLock(base::filepath::Join({data_dir, kAlertsLockName}), false);
  // The lock cannot be had at all: show the dialog without one.
  if (!lock) return DialogLock{true, [] {}};
  if (!*lock) return DialogLock{false, [] {}};
  // A std::function must be copyable, so the descriptor is moved into shared ownership. It lives
  // as long as a copy of release does, and calling release resets it sooner.
  auto fd = std::make_shared<base::fs::Fd>(std::move(**lock));
  return DialogLock{true, [fd] { fd->reset(); }};
}

int RunAlerts(const Ctx& c, const AlertsOptions& o) {
  ui::UI u = ui::New(false, false);
  // Clamped before narrowing, so that a large --last does not wrap: 3000000000 becomes 2147483647.
  const int n = static_cast<int>(std::clamp<int64_t>(o.last, INT_MIN, INT_MAX));
  notify::AlertList list =
      notify::ReadAlerts(base::filepath::Join({c.DataDir, notify::kLogName}), n);
  if (!list.status) {
    u.Err("Could not read alerts.log: " + list.status.error().message);
    return 2;
  }
  const auto& alerts = list.alerts;

  // Tested before the dialog, so --json together with --gui prints the records and takes no lock.
  if (o.json) {
    base::json::Json arr = base::json::Json::array();
    for (const auto& a : alerts) arr.push_back(notify::ToJson(a));
    Out(base::json::MarshalIndent(arr) + "\n");
    return 0;
  }

  if (o.gui) {
    DialogLock lock = AlertsDialogLock(c.DataDir);
    // Another dialog is already open. This ends quietly with success, so repeated requests do not
    // stack up windows.
    if (!lock.held) return 0;
    auto shown = prompt::ShowInfo(c.P, "Rookhollow alerts", FormatAlertsGUI(alerts),
                                  std::chrono::duration_cast<prompt::Duration>(kDialogTimeout));
    if (shown) {
      lock.release();
      return 0;
    }
    // ShowInfo gave no success, so the alerts go to the terminal instead. The lock is kept until
    // they are printed, and the exit code is still 0.
    Out(FormatAlerts(alerts, u.Color()));
    lock.release();
    return 0;
  }

  Out(FormatAlerts(alerts, u.Color()));
  return 0;
}

int CmdAlerts(const Args& args) {
  FlagSet fs("alerts", "[--last N] [--gui] [--json]");
  int64_t* last = fs.Int("last", 10, "number of alerts to show");
  bool* gui =
      fs.Bool("gui", false, "show them in a native dialog (what a notification click opens)");
  bool* json = fs.Bool("json", false, "print the raw alert records");
  // The pointers above carry the command's options once this call has parsed args; read them only
  // after it.
  if (!ParseNoArgs(fs, args)) return 2;
  Ctx c = MustCtx();
  return RunAlerts(c, AlertsOptions{*last, *gui, *json});
}

void RegisterAlertsCommand() {
  Register("alerts", "recent alerts with the reason for each one", CmdAlerts);
}

}  // namespace rookhollow::cli
