// Native dialogs: zenity on Linux (and any other Unix), osascript on macOS, a Windows Forms box
// through PowerShell on Windows. The scripts are fixed texts; every title, message and label
// reaches the tool as an argument or an environment value.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "base/exec.h"
#include "base/quote.h"
#include "base/strings.h"
#include "prompt/prompt.h"

namespace rookhollow::prompt {

namespace {

namespace strings = base::strings;
using namespace std::chrono_literals;

// The tools close their dialog at the time-out themselves; the runner's deadline, a little
// later, kills one that did not.
constexpr Duration kGrace = 2s;
constexpr int kWidth = 620;

enum class Outcome { kOk, kCancel, kExtra, kTimeout, kFailure };

struct Shown {
  Outcome outcome = Outcome::kFailure;
  std::string error;  // for kFailure
};

struct Request {
  bool question = true;
  std::string title;
  std::string text;
  std::string ok_label;
  std::string cancel_label;
  Duration timeout{0};
  // A third button, told apart from the cancel button, Esc and a closed window; none when empty.
  std::string extra_label{};
};

// Control characters escaped; the message keeps its line feeds.
std::string dialog_text(std::string_view s) {
  std::vector<std::string> lines;
  for (auto line : strings::Split(s, "\n")) lines.push_back(base::EscapeControls(line));
  return strings::Join(lines, "\n");
}

int64_t ceil_seconds(Duration d) {
  auto s = std::chrono::ceil<std::chrono::seconds>(d).count();
  return std::max<int64_t>(s, 1);
}

int64_t ceil_millis(Duration d) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return std::clamp<int64_t>(ms, 1, std::numeric_limits<int32_t>::max());
}

std::string detail(const base::exec::Output& o) {
  std::string_view err = strings::TrimSpace(o.err);
  if (!err.empty()) return std::string(err);
  return fmt::format("exit code {}", o.code);
}

Shown failure(std::string_view tool, const base::exec::Output& o) {
  if (!o.started) return {Outcome::kFailure, std::string(strings::TrimSpace(o.err))};
  return {Outcome::kFailure, fmt::format("{} failed: {}", tool, detail(o))};
}

bool env_set(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

base::exec::Command command(std::string name, const Request& r) {
  base::exec::Command c;
  c.name = std::move(name);
  c.timeout = r.timeout + kGrace;
  return c;
}

// zenity: 0 OK, 1 cancelled or closed, 5 its own time-out, anything else an error. GTK also
// exits 1 when it cannot open the display, so that case is told apart by its message (and no
// dialog is tried at all without a display in the environment).
Shown zenity(const platform::Info& info, const Request& r) {
  if (std::string why = NoDialogs(info); !why.empty()) return {Outcome::kFailure, why};
  auto c = command("zenity", r);
  c.args = {r.question ? "--question" : "--info", "--no-markup", "--title=" + r.title,
            "--text=" + r.text};
  if (r.question) {
    c.args.push_back("--ok-label=" + r.ok_label);
    c.args.push_back("--cancel-label=" + r.cancel_label);
    c.args.push_back("--default-cancel");
    if (!r.extra_label.empty()) c.args.push_back("--extra-button=" + r.extra_label);
    c.args.push_back("--icon-name=dialog-warning");
  } else {
    c.args.push_back("--icon-name=dialog-information");
  }
  c.args.push_back(fmt::format("--width={}", kWidth));
  c.args.push_back(fmt::format("--timeout={}", ceil_seconds(r.timeout)));
  auto o = info.Runner().Run(c);
  if (o.timed_out) return {Outcome::kTimeout, {}};
  if (!o.started) return failure("zenity", o);
  switch (o.code) {
    case 0:
      return {Outcome::kOk, {}};
    case 1:
      if (strings::ContainsFold(o.err, "open display")) return failure("zenity", o);
      // The extra button prints its label; the cancel button, Esc and closing print nothing.
      if (!r.extra_label.empty() && strings::TrimSpace(o.out) == r.extra_label) {
        return {Outcome::kExtra, {}};
      }
      return {Outcome::kCancel, {}};
    case 5:
      return {Outcome::kTimeout, {}};
    default:
      return failure("zenity", o);
  }
}

// The script answers "ok", "cancel" or "timeout" on standard output; any other error (such as
// -1713, no user interaction allowed) is raised again, so osascript fails.
constexpr std::string_view kAppleScript[] = {
    "on run argv",
    "set secs to (item 1 of argv) as integer",
    "set dialogKind to item 2 of argv",
    "set theTitle to item 3 of argv",
    "set theText to item 4 of argv",
    "try",
    "activate",
    "if dialogKind is \"question\" then",
    "set r to display dialog theText with title theTitle buttons {item 6 of argv, item 5 of argv} "
    "default button 1 cancel button 1 with icon caution giving up after secs",
    "else if dialogKind is \"choice\" then",
    "set r to display dialog theText with title theTitle buttons {item 6 of argv, item 7 of argv, "
    "item 5 of argv} default button 1 cancel button 1 with icon caution giving up after secs",
    "if (not gave up of r) and button returned of r is item 7 of argv then return \"extra\"",
    "else",
    "set r to display dialog theText with title theTitle buttons {\"OK\"} default button 1 "
    "with icon note giving up after secs",
    "end if",
    "on error errText number errNum",
    "if errNum is -128 then return \"cancel\"",
    "error errText number errNum",
    "end try",
    "if gave up of r then return \"timeout\"",
    "return \"ok\"",
    "end run",
};

// A tool that prints its outcome as one word.
Shown word_outcome(std::string_view tool, const base::exec::Output& o) {
  if (o.timed_out) return {Outcome::kTimeout, {}};
  if (!o.ok()) return failure(tool, o);
  std::string_view word = strings::TrimSpace(o.out);
  if (word == "ok") return {Outcome::kOk, {}};
  if (word == "cancel") return {Outcome::kCancel, {}};
  if (word == "extra") return {Outcome::kExtra, {}};
  if (word == "timeout") return {Outcome::kTimeout, {}};
  return {Outcome::kFailure, fmt::format("{} failed: unexpected answer {}", tool,
                                         base::Quote(strings::CutBytes(word, 200)))};
}

// The first operand is the number of seconds, so no text can be taken for an option.
Shown osascript(const platform::Info& info, const Request& r) {
  auto c = command("osascript", r);
  for (auto line : kAppleScript) {
    c.args.push_back("-e");
    c.args.emplace_back(line);
  }
  c.args.push_back(std::to_string(ceil_seconds(r.timeout)));
  c.args.push_back(!r.question ? "info" : r.extra_label.empty() ? "question" : "choice");
  c.args.push_back(r.title);
  c.args.push_back(r.text);
  if (r.question) {
    c.args.push_back(r.ok_label);
    c.args.push_back(r.cancel_label);
    if (!r.extra_label.empty()) c.args.push_back(r.extra_label);
  }
  return word_outcome("osascript", info.Runner().Run(c));
}

// Reads its texts from the environment and answers "ok", "cancel", "extra" (the button
// ROOKHOLLOW_DIALOG_EXTRA names, when set) or "timeout"; fails (exit 2)
// when no form can be shown. Single quotes only, so the script survives any command-line quoting.
constexpr std::string_view kPowerShell = R"(
$ErrorActionPreference = 'Stop'
try {
  Add-Type -AssemblyName System.Windows.Forms
  Add-Type -AssemblyName System.Drawing
  [System.Windows.Forms.Application]::EnableVisualStyles()
  $question = $env:ROOKHOLLOW_DIALOG_KIND -eq 'question'
  $state = @{ r = 'cancel' }
  $form = New-Object System.Windows.Forms.Form
  $form.Text = $env:ROOKHOLLOW_DIALOG_TITLE
  $form.FormBorderStyle = 'FixedDialog'
  $form.MaximizeBox = $false
  $form.MinimizeBox = $false
  $form.TopMost = $true
  $form.StartPosition = 'CenterScreen'
  $icon = New-Object System.Windows.Forms.PictureBox
  if ($question) { $icon.Image = [System.Drawing.SystemIcons]::Warning.ToBitmap() }
  else { $icon.Image = [System.Drawing.SystemIcons]::Information.ToBitmap() }
  $icon.SetBounds(16, 16, 32, 32)
  $label = New-Object System.Windows.Forms.Label
  $label.UseMnemonic = $false
  $label.AutoSize = $true
  $label.MaximumSize = New-Object System.Drawing.Size(520, 0)
  $label.Location = New-Object System.Drawing.Point(64, 16)
  $label.Text = $env:ROOKHOLLOW_DIALOG_TEXT
  $form.Controls.Add($icon)
  $form.Controls.Add($label)
  $height = $label.GetPreferredSize((New-Object System.Drawing.Size(520, 0))).Height
  $y = [Math]::Max(56, 32 + $height)
  $panel = New-Object System.Windows.Forms.FlowLayoutPanel
  $panel.FlowDirection = 'RightToLeft'
  $panel.SetBounds(16, $y, 572, 40)
  function New-Button([string]$text) {
    $b = New-Object System.Windows.Forms.Button
    $b.UseMnemonic = $false
    $b.AutoSize = $true
    $b.MinimumSize = New-Object System.Drawing.Size(88, 28)
    $b.Text = $text
    return $b
  }
  $cancel = New-Button 'OK'
  $cancel.Add_Click({ $state.r = 'cancel'; $form.Close() })
  if ($question) {
    $cancel.Text = $env:ROOKHOLLOW_DIALOG_CANCEL
    $ok = New-Button $env:ROOKHOLLOW_DIALOG_OK
    $ok.Add_Click({ $state.r = 'ok'; $form.Close() })
    $panel.Controls.Add($cancel)
    if ($env:ROOKHOLLOW_DIALOG_EXTRA) {
      $extra = New-Button $env:ROOKHOLLOW_DIALOG_EXTRA
      $extra.Add_Click({ $state.r = 'extra'; $form.Close() })
      $panel.Controls.Add($extra)
    }
    $panel.Controls.Add($ok)
  } else {
    $cancel.Text = 'OK'
    $panel.Controls.Add($cancel)
  }
  $form.Controls.Add($panel)
  $form.AcceptButton = $cancel
  $form.CancelButton = $cancel
  $form.ClientSize = New-Object System.Drawing.Size(604, ($y + 52))
  $form.Width = 620
  $form.Add_Shown({ $form.Activate(); [void]$cancel.Focus() })
  $timer = New-Object System.Windows.Forms.Timer
  $timer.Interval = [int]$env:ROOKHOLLOW_DIALOG_MS
  $timer.Add_Tick({ $timer.Stop(); $state.r = 'timeout'; $form.Close() })
  $timer.Start()
  [void]$form.ShowDialog()
  $timer.Stop()
  [Console]::Out.Write($state.r)
  exit 0
} catch {
  [Console]::Error.WriteLine($_.Exception.Message)
  exit 2
}
)";

Shown powershell(const platform::Info& info, const Request& r) {
  auto c = command("powershell", r);
  c.args = {"-NoProfile", "-NonInteractive", "-ExecutionPolicy",
            "Bypass",     "-Command",        std::string(kPowerShell)};
  c.env = {
      std::string("ROOKHOLLOW_DIALOG_KIND=") + (r.question ? "question" : "info"),
      "ROOKHOLLOW_DIALOG_TITLE=" + r.title,
      "ROOKHOLLOW_DIALOG_TEXT=" + r.text,
      "ROOKHOLLOW_DIALOG_OK=" + r.ok_label,
      "ROOKHOLLOW_DIALOG_CANCEL=" + r.cancel_label,
      fmt::format("ROOKHOLLOW_DIALOG_MS={}", ceil_millis(r.timeout)),
  };
  if (!r.extra_label.empty()) c.env.push_back("ROOKHOLLOW_DIALOG_EXTRA=" + r.extra_label);
  return word_outcome("powershell", info.Runner().Run(c));
}

Shown show(const platform::Info& info, Request r) {
  r.title = base::EscapeControls(r.title);
  r.text = dialog_text(r.text);
  r.ok_label = base::EscapeControls(r.ok_label);
  r.cancel_label = base::EscapeControls(r.cancel_label);
  r.extra_label = base::EscapeControls(r.extra_label);
  if (info.IsMac()) return osascript(info, r);
  if (info.IsWindows()) return powershell(info, r);
  return zenity(info, r);
}

}  // namespace

std::string NoDialogs(const platform::Info& info) {
  if (info.IsMac() || info.IsWindows()) return {};
  if (env_set("DISPLAY") || env_set("WAYLAND_DISPLAY")) return {};
  return "no display (DISPLAY and WAYLAND_DISPLAY are unset)";
}

Verdict NativeDialog(const platform::Info& info, std::string_view title, std::string_view text,
                     std::string_view ok_label, std::string_view cancel_label, Duration timeout) {
  return NativeChoice(info, title, text, ok_label, "", cancel_label, timeout);
}

Verdict NativeChoice(const platform::Info& info, std::string_view title, std::string_view text,
                     std::string_view ok_label, std::string_view extra_label,
                     std::string_view cancel_label, Duration timeout) {
  if (timeout <= Duration::zero()) return Verdict(kTimeout);
  auto start = std::chrono::steady_clock::now();
  Shown s = show(info, {true, std::string(title), std::string(text), std::string(ok_label),
                        std::string(cancel_label), timeout, std::string(extra_label)});
  switch (s.outcome) {
    case Outcome::kOk:
      return Verdict(kDelete);
    case Outcome::kExtra:
      return Verdict(kAllow);
    case Outcome::kCancel:
      return Verdict(kKeep);
    case Outcome::kTimeout:
      return Verdict(kTimeout);
    case Outcome::kFailure:
      break;
  }
  if (std::chrono::steady_clock::now() - start >= timeout) return Verdict(kTimeout);
  return Verdict(kUnavailable);
}

base::Status NativeInfo(const platform::Info& info, std::string_view title, std::string_view text,
                        Duration timeout) {
  if (timeout <= Duration::zero()) return {};
  auto start = std::chrono::steady_clock::now();
  Shown s = show(info, {false, std::string(title), std::string(text), {}, {}, timeout});
  if (s.outcome != Outcome::kFailure) return {};
  if (std::chrono::steady_clock::now() - start >= timeout) return {};
  return base::Fail(s.error);
}

}  // namespace rookhollow::prompt
