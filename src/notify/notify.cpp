#include "notify/notify.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/exec.h"
#include "base/filepath.h"
#include "base/fs.h"
#include "base/http.h"
#include "base/quote.h"
#include "base/rotate.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "feedback/redact.h"
#include "findings/reasons.h"
#include "notify/macapp.h"
#include "prompt/prompt.h"

namespace rookhollow::notify {
namespace {

using namespace std::chrono_literals;
using findings::Finding;
using findings::Findings;
using findings::Severity;
namespace json = base::json;

constexpr auto kDesktopTimeout = 15s;
constexpr auto kWebhookTimeout = 15s;
constexpr size_t kBodyReasonCut = 180;
constexpr size_t kSummaryLines = 5;
constexpr size_t kReadChunk = 64 << 10;

// strerror with its first letter in lower case: "no such file or directory".
std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (s.size() > 1 && s[0] >= 'A' && s[0] <= 'Z' && !(s[1] >= 'A' && s[1] <= 'Z'))
    s[0] += 'a' - 'A';
  return s;
}

// Serialises the rotation test and the appends of a batch across every Notifier of the process.
std::mutex& LogMutex() {
  static std::mutex mu;
  return mu;
}

constexpr std::string_view kFindingKeys[] = {"severity", "category",    "title",  "path",
                                             "details",  "remediation", "action", "meta"};

Findings NonNull(const Findings& list) {
  Findings out;
  for (const auto& f : list) {
    if (f) out.push_back(f);
  }
  return out;
}

// WhyAction when an action was taken, else Why.
std::string Reason(const Finding& f) {
  return f.Action.empty() ? findings::Why(f) : findings::WhyAction(f);
}

// "<label>: <name>[ - <action>]": the label is the threat name of a CRITICAL finding, else the
// severity's name; the name is the path's last element, else the title.
std::string Line(const Finding& f, std::string_view os) {
  std::string label = f.Severity == Severity::kCritical ? prompt::ThreatName(f)
                                                        : std::string(findings::String(f.Severity));
  std::string name = f.Path.empty() ? f.Title : base::filepath::Flavor::ForOS(os).Base(f.Path);
  std::string s = label + ": " + name;
  if (!f.Action.empty()) s += " - " + f.Action;
  return s;
}

// Control characters of untrusted text escaped for display, keeping the text's line feeds.
std::string Displayable(std::string_view s) {
  std::vector<std::string> lines;
  for (auto part : base::strings::Split(s, "\n")) lines.push_back(base::EscapeControls(part));
  return base::strings::Join(lines, "\n");
}

// A dummy first argument stops osascript's option parsing, so a title that begins with "-"
// stays a title.
const std::vector<std::string> kOsascriptNotify = {
    "-e", "on run argv", "-e", "display notification (item 3 of argv) with title (item 2 of argv)",
    "-e", "end run"};

constexpr std::string_view kPowerShellBalloon =
    "$ErrorActionPreference = 'Stop'\n"
    "Add-Type -AssemblyName System.Windows.Forms\n"
    "Add-Type -AssemblyName System.Drawing\n"
    "$n = New-Object System.Windows.Forms.NotifyIcon\n"
    "$n.Icon = [System.Drawing.SystemIcons]::Warning\n"
    "$n.BalloonTipIcon = [System.Windows.Forms.ToolTipIcon]::Warning\n"
    "$n.BalloonTipTitle = $env:ROOKHOLLOW_NOTIFY_TITLE\n"
    "$n.BalloonTipText = $env:ROOKHOLLOW_NOTIFY_TEXT\n"
    "$n.Visible = $true\n"
    "$n.ShowBalloonTip(10000)\n"
    "Start-Sleep -Seconds 6\n"
    "$n.Dispose()\n";

// The host's own notification with the warning icon.
void NativeNotify(const platform::Info& p, const std::string& title, const std::string& body) {
  if (p.IsWindows()) {
    base::exec::Command c;
    c.name = "powershell";
    c.args = {"-NoProfile", "-NonInteractive", "-WindowStyle",
              "Hidden",     "-Command",        std::string(kPowerShellBalloon)};
    c.env = {"ROOKHOLLOW_NOTIFY_TITLE=" + title, "ROOKHOLLOW_NOTIFY_TEXT=" + body};
    c.timeout = kDesktopTimeout;
    (void)p.Runner().Run(c);
    return;
  }
  if (p.IsMac()) {
    std::vector<std::string> args = kOsascriptNotify;
    args.insert(args.end(), {"rookhollow", title, body});
    (void)p.RunRC(kDesktopTimeout, "osascript", args);
    return;
  }
  (void)p.RunRC(kDesktopTimeout, "notify-send", {"-i", "dialog-warning", "--", title, body});
}

json::Json WebhookReason(const Finding& f) {
  json::Json o = json::Json::object();
  o["title"] = f.Title;
  if (!f.Path.empty()) o["path"] = f.Path;
  o["severity"] = std::string(findings::String(f.Severity));
  o["why"] = findings::Why(f);
  if (!f.Action.empty()) o["response"] = findings::WhyAction(f);
  return o;
}

// Reads the alerts log line by line, a line and its line feed at most 4 MiB (a longer one ends
// the read with "token too long"); a trailing carriage return is dropped.
class LogLines {
 public:
  LogLines(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~LogLines() { ::close(fd_); }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  bool Next(std::string& line) {
    for (;;) {
      auto nl = buf_.find('\n', pos_);
      if (nl != std::string::npos) {
        if (nl - pos_ + 1 > kMaxLogLine) return Fail(kTooLong);
        ConsumeLine(line, nl, nl + 1);
        return true;
      }
      if (buf_.size() - pos_ >= kMaxLogLine) return Fail(kTooLong);
      if (eof_) {
        if (pos_ >= buf_.size()) return false;
        ConsumeLine(line, buf_.size(), buf_.size());
        return true;
      }
      Fill();
      if (!status_) return false;
    }
  }
  const base::Status& status() const { return status_; }

 private:
  static constexpr std::string_view kTooLong = "bufio.Scanner: token too long";

  bool Fail(std::string_view msg) {
    status_ = base::Fail(std::string(msg));
    return false;
  }
  void ConsumeLine(std::string& line, size_t end, size_t next) {
    line.assign(buf_, pos_, end - pos_);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    pos_ = next;
  }
  void Fill() {
    if (pos_ > 0) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    size_t old = buf_.size();
    buf_.resize(old + kReadChunk);
    ssize_t n;
    do {
      n = ::read(fd_, buf_.data() + old, kReadChunk);
    } while (n < 0 && errno == EINTR);
    buf_.resize(old + (n > 0 ? static_cast<size_t>(n) : 0));
    if (n == 0) eof_ = true;
    if (n < 0) status_ = base::Fail("read " + path_ + ": " + ErrnoText(errno));
  }

  int fd_;
  std::string path_;
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;
  base::Status status_;
};

}  // namespace

std::string Alert::Key() const { return Finding ? Finding->Key() : std::string(); }

json::Json ToJson(const Alert& a) {
  json::Json o = json::Json::object();
  o["ts"] = a.TS;
  o["context"] = a.Context;
  o["why"] = a.Why;
  if (!a.Response.empty()) o["response"] = a.Response;
  if (a.Finding) {
    json::Json f = findings::ToJson(*a.Finding);
    for (auto& [k, v] : f.items()) o[k] = std::move(v);
  }
  return o;
}

base::Result<Alert> AlertFromJson(const json::Json& v) {
  Alert a;
  json::ObjectReader r(v);
  r.Get("ts", a.TS);
  r.Get("context", a.Context);
  r.Get("why", a.Why);
  r.Get("response", a.Response);
  if (auto s = r.status(); !s) return std::unexpected(s.error());
  bool has_finding = false;
  for (auto key : kFindingKeys) has_finding = has_finding || r.Find(key) != nullptr;
  if (!has_finding) return base::Fail("alert holds no finding");
  auto f = findings::FindingFromJson(v);
  if (!f) return std::unexpected(f.error());
  a.Finding = findings::Make(std::move(*f));
  return a;
}

AlertList ReadAlerts(const std::string& path, int n) {
  AlertList out;
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) out.status = base::Fail("open " + path + ": " + ErrnoText(errno));
    return out;
  }
  LogLines lines(fd, path);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    out.status = base::Fail("read " + path + ": not a regular file");
    return out;
  }
  std::string line;
  while (lines.Next(line)) {
    auto doc = json::Parse(line);
    if (!doc) continue;
    auto a = AlertFromJson(*doc);
    if (!a) continue;
    if (a->Why.empty()) a->Why = findings::Why(*a->Finding);
    out.alerts.push_back(std::move(*a));
  }
  out.status = lines.status();
  if (n > 0 && static_cast<size_t>(n) < out.alerts.size()) {
    out.alerts.erase(out.alerts.begin(), out.alerts.end() - n);
  }
  return out;
}

std::pair<std::string, std::string> BuildAlert(const Findings& input, std::string_view os) {
  Findings list = NonNull(input);
  Severity worst = findings::Worst(list);
  std::string title;
  if (worst < Severity::kCritical) {
    title = "Rookhollow: " + std::string(findings::String(worst)) + " - review recommended";
  } else {
    bool all_acted = true;
    for (const auto& f : list) {
      if (f->Severity == Severity::kCritical && !findings::Handled(*f)) {
        all_acted = false;
      }
    }
    title = all_acted ? "Threats found - actions taken" : "Threats found - action needed";
  }
  if (list.size() == 1) {
    const Finding& f = *list[0];
    return {title,
            Line(f, os) + "\n" + std::string(base::strings::CutBytes(Reason(f), kBodyReasonCut))};
  }
  std::vector<std::string> lines;
  for (size_t i = 0; i < list.size() && i < kSummaryLines; ++i) lines.push_back(Line(*list[i], os));
  if (list.size() > kSummaryLines) {
    lines.push_back(
        fmt::format("... and {} more (rookhollow alerts)", list.size() - kSummaryLines));
  }
  return {title, base::strings::Join(lines, "\n")};
}

Notifier New(const platform::Info& info, const config::Config& cfg, const std::string& data_dir) {
  (void)base::fs::MkdirAll(data_dir, 0700);
  Notifier n;
  n.P = info;
  n.Cfg = cfg;
  n.LogPath = base::filepath::Flavor::ForOS(info.OS).Join({data_dir, kLogName});
  return n;
}

void Notifier::Alert(const Findings& input, std::string_view context) const {
  Findings list = NonNull(input);
  if (list.empty()) return;
  Log(list, context);
  Severity worst = findings::Worst(list);
  auto [title, body] = BuildAlert(list, P.OS);
  if (Cfg.NotifyDesktop && worst >= findings::ParseSeverity(Cfg.NotifyMinSeverity)) {
    Desktop(title, body);
  }
  if (!Cfg.WebhookURL.empty() && worst >= findings::ParseSeverity(Cfg.WebhookMinSeverity)) {
    Webhook(title, body, list, context);
  }
}

void Notifier::Log(const Findings& list, std::string_view context) const {
  std::lock_guard lock(LogMutex());
  std::string ts = base::timefmt::Format(base::timefmt::Now(), "2006-01-02T15:04:05");
  // The batch in pieces of whole lines, each at most the cap (a longer line alone).
  std::vector<std::string> pieces(1);
  for (const auto& f : list) {
    if (!f) continue;
    notify::Alert a;
    a.TS = ts;
    a.Context = std::string(context);
    a.Why = findings::Why(*f);
    if (!f->Action.empty()) a.Response = findings::WhyAction(*f);
    a.Finding = f;
    std::string line = json::Marshal(ToJson(a)) + '\n';
    if (!pieces.back().empty() &&
        static_cast<int64_t>(pieces.back().size() + line.size()) > kLogRotateSize) {
      pieces.emplace_back();
    }
    pieces.back() += line;
  }
  // Each piece is one locked append, so a rotation by another process never splits it, made
  // after archiving a log it would take past the cap: the log passes its cap by no batch.
  for (const auto& piece : pieces) {
    if (piece.empty()) continue;
    const int64_t room = kLogRotateSize - static_cast<int64_t>(piece.size());
    (void)base::rotate::RotateIfLarger(LogPath, std::max<int64_t>(room + 1, 1));
    (void)base::rotate::AppendLocked(LogPath, piece, 0600);
  }
}

void Notifier::Desktop(std::string_view title_in, std::string_view body_in) const {
  std::string title = Displayable(title_in);
  std::string body = Displayable(body_in);
  if (P.IsMac()) {
    std::string app = MacAppPath(P.InstallDir());
    if (base::fs::Exists(app)) {
      auto [subtitle, message] = MacArgs(body);
      std::vector<std::string> args = {"-a", app, "--args", title, subtitle};
      if (!message.empty()) args.push_back(message);
      if (P.RunRC(kDesktopTimeout, "open", args).code == 0) return;
    }
  }
  NativeNotify(P, title, body);
}

void Notifier::Webhook(std::string_view title, std::string_view body, const Findings& input,
                       std::string_view context) const {
  Findings list = NonNull(input);
  json::Json reasons = json::Json::array();
  std::vector<std::string> why_lines;
  for (size_t i = 0; i < list.size(); ++i) {
    reasons.push_back(WebhookReason(*list[i]));
    if (i < kSummaryLines) why_lines.push_back("why: " + Reason(*list[i]));
  }
  std::string message = std::string(body) + "\n" + base::strings::Join(why_lines, "\n");
  std::string platform = P.DisplayName();

  // Keys in sorted order.
  json::Json o = json::Json::object();
  o["content"] = fmt::format("**{}** on `{}`\n```{}```", title, P.Hostname, message);
  o["context"] = std::string(context);
  o["findings"] = findings::ToJson(list);
  o["host"] = P.Hostname;
  o["platform"] = platform;
  o["reasons"] = std::move(reasons);
  o["text"] = fmt::format("*{}* on `{}` ({})\n```{}```", title, P.Hostname, platform, message);

  // What leaves the machine is masked as the team reporting masks it: secrets in command lines
  // and texts, and the home folder in paths. The host name stays: it says which machine needs
  // help.
  const feedback::Redactor mask{.Home = P.Home};
  base::http::Request rq;
  rq.method = "POST";
  rq.url = Cfg.WebhookURL;
  // The URL is a secret and the body names this machine's findings: https only, or plain http
  // to this machine.
  rq.secure_only = true;
  rq.headers = {{"Content-Type", "application/json"}, {"User-Agent", "rookhollow"}};
  rq.body = json::Marshal(mask.JSON(o));
  rq.timeout = kWebhookTimeout;
  rq.follow_redirects = false;
  // The answer is not looked at: its body is closed unread.
  rq.max_body = 0;
  rq.truncate_body = true;
  (void)base::http::Do(rq);
}

}  // namespace rookhollow::notify
