// Threat names and questions to the user.
//
// Every finding gets an antivirus-style threat name. A question about one file goes to a native
// dialog with two buttons and a time-out (zenity on Linux, osascript on macOS, a PowerShell form
// on Windows) or to the console, and comes back as a `Verdict`. `ShowInfo` shows a plain
// information box.
//
// Native dialogs run their tool through the host's injectable runner (`platform::Info`), never a
// shell, and never put a text inside script source: the AppleScript and the PowerShell script
// are fixed, and titles, messages and labels travel as arguments (zenity, osascript) or in the
// environment (PowerShell). Untrusted parts of a message (paths, titles, evidence, reasons) have
// their control characters escaped; a dialog escapes any control character but the line feed
// of the text it is handed.
//
// A dialog whose outcome cannot be told apart from a failure (no display, no user session, the
// tool missing or failing) is "unavailable", never "keep": "keep" is a decision the caller
// remembers. On Linux a dialog needs DISPLAY or WAYLAND_DISPLAY in the environment.
//
// Nothing here holds state; each dialog blocks only its calling thread.
#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>

#include "base/error.h"
#include "findings/finding.h"
#include "platform/platform.h"

namespace rookhollow::prompt {

using Duration = std::chrono::nanoseconds;

// The answer to a question: one of the four texts below (an asker handed in by a caller may
// answer anything else, which counts as no decision).
using Verdict = std::string;
// The user chose the offered action (the OK button, or a yes on the console).
inline constexpr std::string_view kDelete = "delete";
// An answer given for the user by a setting that acts without asking: acts as kDelete, though
// nobody confirmed it.
inline constexpr std::string_view kDeleteByPolicy = "delete by policy";
// The user chose the other button, closed the dialog, or pressed Enter on the console: the file
// stays where it is and goes on being reported; nothing is remembered.
inline constexpr std::string_view kKeep = "keep";
// The user chose to stop flagging this exact content (an explicit choice, never a default).
inline constexpr std::string_view kAllow = "allow";
// The user chose, beside the offered quarantine, to delete the whole file for good.
inline constexpr std::string_view kDeleteForGood = "delete permanently";
// The time-out passed without an answer, or an OK came within its last 500 ms.
inline constexpr std::string_view kTimeout = "timeout";
// No answer could be had: no dialog can be shown, standard input is not a terminal, or reading
// it failed.
inline constexpr std::string_view kUnavailable = "unavailable";

// The terminal question got no listed answer in kTerminalTries tries: nothing is decided.
inline constexpr std::string_view kNoAnswer = "no valid answer";
inline constexpr int kTerminalTries = 3;

// The offered action for a wholly malicious file: the reversible one.
inline constexpr std::string_view kQuarantineLabel = "Quarantine the file";

// Where the questions say the originals are kept, when the caller names no folder.
inline constexpr std::string_view kQuarantineShown = "~/.rookhollow/quarantine";

// The question a responder asks before acting: a finding and the offered action's label.
using Asker = std::function<Verdict(const findings::Finding&, std::string_view label)>;

// "Backdoor:Script/PolinRider.Persist" for categories beginning "persistence_", else the
// category's row of the threat-name table, else "Trojan:Script/PolinRider".
std::string ThreatName(const findings::Finding& f);

// The text of the question before acting on a finding, offering `label` ("Remove payload",
// "Delete the file", ...); `quarantine` is the quarantine folder as shown.
std::string BuildMessage(const findings::Finding& f, std::string_view label,
                         std::string_view quarantine = kQuarantineShown);
// The quarantine folder of a data directory as the questions show it: "~" for the home folder.
std::string ShownQuarantine(std::string_view data_dir, std::string_view home);
// The text of the question after a quarantine: remove the copy, or restore and allow the file.
std::string QuarantinedMessage(const findings::Finding& f);

// A native question dialog with the late-OK rule: an OK within the last 500 ms of the time-out
// (so any OK for a time-out of 500 ms or less) is "timeout".
Verdict Dialog(const platform::Info& info, std::string_view title, std::string_view text,
               std::string_view ok_label, std::string_view cancel_label, Duration timeout);

// Asks before acting: titled "Rookhollow: <SEVERITY> - <title>", the label on the acting button
// and "Keep" as the default button.
Verdict Ask(const platform::Info& info, const findings::Finding& f, std::string_view label,
            Duration timeout, std::string_view quarantine = kQuarantineShown);
// The buttons of the question after a quarantine.
inline constexpr std::string_view kRemoveLabel = "Remove";
inline constexpr std::string_view kRestoreAllowLabel = "Restore & allow";
inline constexpr std::string_view kLeaveQuarantinedLabel = "Keep in quarantine";

// Asks after a quarantine: "delete" means remove the quarantined copy ("Remove"), "allow" means
// restore and allow ("Restore & allow"), pressed as such. The default button (Enter), Esc and a
// closed window answer "keep": the copy stays in the quarantine. Pressing either action within
// the last 500 ms of the time-out is "timeout".
Verdict AskQuarantined(const platform::Info& info, const findings::Finding& f, Duration timeout);

// Asks on the console (standard input and output), without a time-out. "unavailable" without
// printing anything when standard input is not a terminal; "unavailable" when reading fails or
// the input ends before a line feed. Only the listed answers count: the label's first letter
// ("delete", the offered action), "a" ("allow"), for the label kQuarantineLabel also "d"
// ("delete permanently"), and "k" or an empty line, the marked default ("keep"); anything else
// asks again, and after kTerminalTries tries the answer is kNoAnswer, which leaves the file as
// it is.
Verdict AskTerminal(const findings::Finding& f, std::string_view label,
                    std::string_view quarantine = kQuarantineShown);
// AskTerminal reading from `in_fd` and writing to `out`.
Verdict AskTerminalOn(int in_fd, std::ostream& out, const findings::Finding& f,
                      std::string_view label, std::string_view quarantine = kQuarantineShown);

// A native information box. No error when it was closed or stayed open past the time-out (it is
// then closed); otherwise the dialog tool's error, so that the caller can print instead.
base::Status ShowInfo(const platform::Info& info, std::string_view title, std::string_view text,
                      Duration timeout);

// The native dialogs themselves, without the late-OK rule: OK is "delete", the cancel button or
// a closed window "keep", the deadline "timeout" (also for a failure after the deadline passed),
// any other failure "unavailable".
// Why no native dialog can be shown on this host: on Linux and other Unix systems without a
// display (DISPLAY and WAYLAND_DISPLAY unset) the reason, else empty.
std::string NoDialogs(const platform::Info& info);

Verdict NativeDialog(const platform::Info& info, std::string_view title, std::string_view text,
                     std::string_view ok_label, std::string_view cancel_label, Duration timeout);
// NativeDialog with a third button `extra_label` between the two, which answers "allow"; the
// cancel button, Esc and a closed window still answer "keep".
Verdict NativeChoice(const platform::Info& info, std::string_view title, std::string_view text,
                     std::string_view ok_label, std::string_view extra_label,
                     std::string_view cancel_label, Duration timeout);
base::Status NativeInfo(const platform::Info& info, std::string_view title, std::string_view text,
                        Duration timeout);

}  // namespace rookhollow::prompt
