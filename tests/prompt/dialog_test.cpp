/*
 * Checks how a finding becomes a native question or notice, and how the tool's reply becomes a
 * verdict. The OS string in Info picks zenity, osascript or powershell, so one machine covers the
 * three platforms. In the first fixture a shared fake runner gets a reply through On, a dialog
 * function is called, and Calls then shows the arguments and environment it passed. The second
 * fixture sets no runner and puts a stub script on PATH, so real processes and deadlines take
 * part. Both fix DISPLAY, since the Linux path wants a display before it starts anything.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "prompt/prompt.h"
#include "support/fake_runner.h"
#include "support/scoped_env.h"

namespace rookhollow::prompt {
namespace {

using base::exec::Command;
using base::exec::Output;
using findings::Finding;
using findings::Severity;
using ::testing::Contains;
using ::testing::ElementsAre;
using testing::FakeRunner;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

using ::rookhollow::testing::ScopedEnv;

// A file name crafted to break out of a shell, an AppleScript or a PowerShell string.
constexpr const char* kEvilPath =
    "/p/a\"; do shell script \"touch /tmp/pwned\" --$(id)'$env:X`n\nx.js";

// The expected titles come from these fields: Ask shows the severity and the title, AskQuarantined
// a threat name in which config_injection becomes ConfigInject. The hostile path travels in the
// message text.
Finding Evil() {
  Finding f;
  f.Severity = Severity::kCritical;
  f.Category = "config_injection";
  f.Title = "Loader in config: x.js";
  f.Path = kEvilPath;
  return f;
}

// The reply for a process stopped at the runner's deadline. It is a separate case from zenity
// closing itself, which shows as exit code 5.
Output Timeout() {
  Output o;
  o.started = true;
  o.timed_out = true;
  return o;
}

// Pins both display variables, so the Linux cases do not depend on the session the tests run in. A
// test that needs another state overrides them with a ScopedEnv of its own.
class DialogTest : public ::testing::Test {
 protected:
  // Each Info shares the fixture's runner, so calls made through several of them end up in one
  // record.
  platform::Info For(const char* os) {
    platform::Info info;
    info.OS = os;
    info.runner = runner_;
    return info;
  }
  std::shared_ptr<FakeRunner> runner_ = std::make_shared<FakeRunner>();
  ScopedEnv display_{"DISPLAY", ":0"};
  ScopedEnv wayland_{"WAYLAND_DISPLAY", nullptr};
};

TEST_F(DialogTest, LinuxQuestionArguments) {
  runner_->On("zenity", {}, FakeRunner::Ok());
  Finding f = Evil();
  EXPECT_EQ(Ask(For("linux"), f, "Delete the file", 180s), kDelete);
  auto calls = runner_->Calls();
  ASSERT_EQ(calls.size(), 1u);
  // The expected text comes from BuildMessage itself, so the argument list only proves that it is
  // passed on whole. The escaping is checked separately below, where the path's line feed must
  // appear as a backslash and an n.
  std::string text = BuildMessage(f, "Delete the file");
  EXPECT_THAT(calls[0].args,
              ElementsAre("--question", "--no-markup",
                          "--title=Rookhollow: CRITICAL - Loader in config: x.js", "--text=" + text,
                          "--ok-label=Delete the file", "--cancel-label=Keep", "--default-cancel",
                          "--icon-name=dialog-warning", "--width=620", "--timeout=180"));
  EXPECT_THAT(text, HasSubstr("$(id)'$env:X`n\\nx.js"));
  // The tool closes its own dialog at the time-out; the runner's deadline is only a backstop.
  EXPECT_GE(calls[0].timeout, 180s);
  // The upper bound keeps the backstop close: for 180 s the runner may wait at most 5 s longer
  // than the dialog.
  EXPECT_LE(calls[0].timeout, 185s);
}

TEST_F(DialogTest, LinuxOutcomes) {
  struct Case {
    const char* name;
    Output reply;
    std::string_view verdict;
  };
  // Exit code 1 is ambiguous: it means Keep when stderr is empty or holds mere GTK chatter, but
  // unavailable when stderr says that the display could not be opened. Codes such as 127 and 255
  // must not pass for an answer.
  const Case cases[] = {
      {"ok", FakeRunner::Ok(), kDelete},
      {"cancel or closed", FakeRunner::Exit(1), kKeep},
      {"cancel with GTK chatter",
       FakeRunner::Exit(1, "", "Gtk-Message: GtkDialog mapped without a transient parent"), kKeep},
      {"own time-out", FakeRunner::Exit(5), kTimeout},
      {"killed at the deadline", Timeout(), kTimeout},
      {"cannot open display",
       FakeRunner::Exit(1, "", "(zenity:42): Gtk-WARNING **: cannot open display: :0"),
       kUnavailable},
      {"failed to open display", FakeRunner::Exit(1, "", "Failed to open display"), kUnavailable},
      {"error exit", FakeRunner::Exit(255, "", "This option is not available."), kUnavailable},
      {"exit 127", FakeRunner::Exit(127, "", "zenity: not found"), kUnavailable},
      {"missing program", FakeRunner::Missing("zenity"), kUnavailable},
  };
  for (const auto& c : cases) {
    // A later On for the same program replaces the earlier reply, so each row gets its own.
    runner_->On("zenity", {}, c.reply);
    EXPECT_EQ(Dialog(For("linux"), "t", "m", "Remove payload", "Keep", 60s), c.verdict) << c.name;
  }
}

TEST_F(DialogTest, LinuxWithoutDisplayIsUnavailableAndRunsNothing) {
  ScopedEnv no_display("DISPLAY", nullptr);
  // Were zenity run, this reply would give kKeep; kUnavailable therefore shows that the display
  // check comes first.
  runner_->On("zenity", {}, FakeRunner::Exit(1));
  EXPECT_EQ(Dialog(For("linux"), "t", "m", "Remove", "Keep", 60s), kUnavailable);
  EXPECT_THAT(ShowInfo(For("linux"), "t", "m", 60s).error().message, HasSubstr("no display"));
  EXPECT_TRUE(runner_->Calls().empty());

  // DISPLAY is still unset here, so a Wayland display alone must be enough. The same exit code 1
  // now gives kKeep, because zenity is really asked.
  ScopedEnv wayland("WAYLAND_DISPLAY", "wayland-0");
  EXPECT_EQ(Dialog(For("linux"), "t", "m", "Remove", "Keep", 60s), kKeep);
}

TEST_F(DialogTest, MacQuestionPassesTextsAsOperands) {
  runner_->On("osascript", {}, FakeRunner::Ok("ok\n"));
  Finding f = Evil();
  EXPECT_EQ(AskQuarantined(For("darwin"), f, 90s), kDelete);
  auto calls = runner_->Calls();
  ASSERT_EQ(calls.size(), 1u);
  const auto& args = calls[0].args;
  // The script: "-e" lines that hold none of the texts.
  size_t i = 0;
  std::string script;
  // Each step takes one "-e" and the line after it. When the loop ends, i is the index of the
  // first operand, which the checks below use to split the arguments.
  while (i + 1 < args.size() && args[i] == "-e") {
    script += args[i + 1] + "\n";
    i += 2;
  }
  EXPECT_THAT(script, HasSubstr("on run argv"));
  EXPECT_THAT(script, Not(HasSubstr("pwned")));
  // Even the fixed button captions stay out of the script, not just the texts taken from the
  // finding.
  EXPECT_THAT(script, Not(HasSubstr("Restore")));
  // Then the operands, a number first so that no text can be read as an option.
  std::vector<std::string> operands(args.begin() + static_cast<long>(i), args.end());
  // The operands are read by position: seconds (90 s gives "90"), kind, title, message, then the
  // captions for OK, cancel and the extra button.
  EXPECT_THAT(operands,
              ElementsAre("90", "choice",
                          "Rookhollow: threat quarantined - Trojan:JS/PolinRider.ConfigInject",
                          QuarantinedMessage(f), "Remove", "Keep in quarantine",
                          "Restore & allow"));

  // The script is the same whatever the texts.
  runner_->Clear();
  // Clear has dropped the recorded calls but not the reply, so this still gets "ok". A question
  // without a third button must run the same script, so the difference has to lie in the operands.
  EXPECT_EQ(Dialog(For("darwin"), "other", "text", "Remove payload", "Keep", 90s), kDelete);
  auto again = runner_->Calls()[0].args;
  EXPECT_EQ(std::vector<std::string>(again.begin(), again.begin() + static_cast<long>(i)),
            std::vector<std::string>(args.begin(), args.begin() + static_cast<long>(i)));
}

TEST_F(DialogTest, MacOutcomes) {
  struct Case {
    const char* name;
    Output reply;
    std::string_view verdict;
  };
  // Here the printed word decides, as a pressed Cancel also exits with 0. An empty answer matches
  // no word and must count as unavailable, neither as consent nor as a refusal.
  const Case cases[] = {
      {"ok", FakeRunner::Ok("ok\n"), kDelete},
      {"cancel", FakeRunner::Ok("cancel\n"), kKeep},
      {"gave up", FakeRunner::Ok("timeout\n"), kTimeout},
      {"killed at the deadline", Timeout(), kTimeout},
      {"no user interaction",
       FakeRunner::Exit(1, "", "execution error: No user interaction allowed. (-1713)"),
       kUnavailable},
      {"empty answer", FakeRunner::Ok(""), kUnavailable},
      {"missing program", FakeRunner::Missing("osascript"), kUnavailable},
  };
  for (const auto& c : cases) {
    runner_->On("osascript", {}, c.reply);
    EXPECT_EQ(Dialog(For("darwin"), "t", "m", "Remove", "Keep", 60s), c.verdict) << c.name;
  }
}

// The question after a quarantine on each platform: restoring takes the press of its own
// button; the default button (Enter), Esc, a closed window, the time-out and a dialog that
// cannot be shown all leave the copy where it is.
TEST_F(DialogTest, AfterAQuarantineOnlyItsOwnButtonRestores) {
  struct Case {
    const char* os;
    const char* tool;
    Output reply;
    std::string_view verdict;
  };
  // With zenity the extra button exits with 1, just like Cancel, and only the caption printed on
  // stdout tells them apart. Exit 1 with "Restore & allow" gives kAllow, while exit 1 with other
  // output stays kKeep. The other two tools print "extra" instead.
  const Case cases[] = {
      {"linux", "zenity", FakeRunner::Exit(1), kKeep},  // Enter, Esc or closed
      {"linux", "zenity", FakeRunner::Exit(1, "Restore & allow\n"), kAllow},
      {"linux", "zenity", FakeRunner::Exit(1, "something else\n"), kKeep},
      {"linux", "zenity", FakeRunner::Ok(), kDelete},
      {"linux", "zenity", FakeRunner::Exit(5), kTimeout},
      {"linux", "zenity", FakeRunner::Exit(1, "", "cannot open display: :0"), kUnavailable},
      {"darwin", "osascript", FakeRunner::Ok("cancel\n"), kKeep},
      {"darwin", "osascript", FakeRunner::Ok("extra\n"), kAllow},
      {"darwin", "osascript", FakeRunner::Ok("ok\n"), kDelete},
      {"darwin", "osascript", FakeRunner::Ok("timeout\n"), kTimeout},
      {"windows", "powershell", FakeRunner::Ok("cancel"), kKeep},
      {"windows", "powershell", FakeRunner::Ok("extra"), kAllow},
      {"windows", "powershell", FakeRunner::Ok("ok"), kDelete},
      {"windows", "powershell", FakeRunner::Exit(2, "", "no desktop"), kUnavailable},
  };
  Finding f = Evil();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.os) + " " + c.reply.out + c.reply.err);
    // Drops the previous row's call, so that the count of one below belongs to this row.
    runner_->Clear();
    runner_->On(c.tool, {}, c.reply);
    EXPECT_EQ(AskQuarantined(For(c.os), f, 60s), c.verdict);
    auto calls = runner_->Calls();
    ASSERT_EQ(calls.size(), 1u);
    if (std::string_view(c.tool) == "zenity") {
      // OK is bound to Remove, so --default-cancel matters: without it Enter could delete the
      // quarantined copy.
      EXPECT_THAT(calls[0].args, Contains("--ok-label=Remove"));
      EXPECT_THAT(calls[0].args, Contains("--cancel-label=Keep in quarantine"));
      EXPECT_THAT(calls[0].args, Contains("--extra-button=Restore & allow"));
      EXPECT_THAT(calls[0].args, Contains("--default-cancel"));
    } else if (std::string_view(c.tool) == "powershell") {
      EXPECT_THAT(calls[0].env, Contains("ROOKHOLLOW_DIALOG_EXTRA=Restore & allow"));
      EXPECT_THAT(calls[0].env, Contains("ROOKHOLLOW_DIALOG_CANCEL=Keep in quarantine"));
    }
  }
  // No display at all: nothing is shown and nothing is decided.
  ScopedEnv no_display("DISPLAY", nullptr);
  runner_->Clear();
  EXPECT_EQ(AskQuarantined(For("linux"), f, 60s), kUnavailable);
  EXPECT_TRUE(runner_->Calls().empty());
}

TEST_F(DialogTest, WindowsPassesTextsInTheEnvironment) {
  runner_->On("powershell", {}, FakeRunner::Ok("cancel"));
  Finding f = Evil();
  EXPECT_EQ(Ask(For("windows"), f, "Remove payload", 2500ms), kKeep);
  // Only the reply changes. The record is not cleared, so both calls can be compared: one with
  // hostile texts and one with plain ones.
  runner_->On("powershell", {}, FakeRunner::Ok("ok"));
  EXPECT_EQ(Dialog(For("windows"), "plain", "text", "Remove", "Keep", 60s), kDelete);
  auto calls = runner_->Calls();
  ASSERT_EQ(calls.size(), 2u);
  // One fixed script, whatever the texts.
  EXPECT_EQ(calls[0].args, calls[1].args);
  ASSERT_GE(calls[0].args.size(), 2u);
  // The script is the last argument, directly after -Command. It must hold no double quote, a
  // character that would need escaping on a Windows command line.
  EXPECT_EQ(calls[0].args[calls[0].args.size() - 2], "-Command");
  EXPECT_THAT(calls[0].args.back(), Not(HasSubstr("pwned")));
  EXPECT_THAT(calls[0].args.back(), Not(HasSubstr("\"")));
  EXPECT_THAT(calls[0].env,
              Contains("ROOKHOLLOW_DIALOG_TEXT=" + BuildMessage(f, "Remove payload")));
  EXPECT_THAT(calls[0].env,
              Contains("ROOKHOLLOW_DIALOG_TITLE=Rookhollow: CRITICAL - Loader in config: x.js"));
  EXPECT_THAT(calls[0].env, Contains("ROOKHOLLOW_DIALOG_OK=Remove payload"));
  EXPECT_THAT(calls[0].env, Contains("ROOKHOLLOW_DIALOG_CANCEL=Keep"));
  EXPECT_THAT(calls[0].env, Contains("ROOKHOLLOW_DIALOG_KIND=question"));
  // The limit goes over in milliseconds, so 2500 ms keeps its half second.
  EXPECT_THAT(calls[0].env, Contains("ROOKHOLLOW_DIALOG_MS=2500"));
}

TEST_F(DialogTest, WindowsOutcomes) {
  struct Case {
    const char* name;
    Output reply;
    std::string_view verdict;
  };
  // The "ok" row ends in a carriage return and line feed, which must be stripped before the word
  // is compared.
  const Case cases[] = {
      {"ok", FakeRunner::Ok("ok\r\n"), kDelete},
      {"cancel", FakeRunner::Ok("cancel"), kKeep},
      {"timer", FakeRunner::Ok("timeout"), kTimeout},
      {"killed at the deadline", Timeout(), kTimeout},
      {"no desktop", FakeRunner::Exit(2, "", "Showing a modal dialog box ... is not valid"),
       kUnavailable},
      {"missing program", FakeRunner::Missing("powershell"), kUnavailable},
  };
  for (const auto& c : cases) {
    runner_->On("powershell", {}, c.reply);
    EXPECT_EQ(Dialog(For("windows"), "t", "m", "Remove", "Keep", 60s), c.verdict) << c.name;
  }
}

// Whatever the platform, a control character in a text handed to a dialog is escaped; the
// message's own line feeds stay.
TEST_F(DialogTest, DialogTextsAreEscaped) {
  runner_->On("zenity", {}, FakeRunner::Exit(1));
  // The verdict does not matter here, only the arguments. A line feed is kept in the message but
  // becomes \n in a button caption, and the escape byte becomes \x1b in title and message alike.
  Dialog(For("linux"), "a\x1b]0;x\x07", "one\ntwo\x1b[31m", "Re\nmove", "Keep", 60s);
  auto args = runner_->Calls().at(0).args;
  EXPECT_THAT(args, Contains("--title=a\\x1b]0;x\\x07"));
  EXPECT_THAT(args, Contains("--text=one\ntwo\\x1b[31m"));
  EXPECT_THAT(args, Contains("--ok-label=Re\\nmove"));
}

// An OK within the last 500 ms of the time-out counts as no answer.
TEST_F(DialogTest, LateOKIsATimeout) {
  // Sleeps inside the fake runner's call, so real time passes between the question and its reply.
  // The delays are therefore measured against the actual clock.
  auto answer_after = [this](std::chrono::milliseconds delay, Output reply) {
    runner_->On("zenity", {}, [delay, reply](const Command&) {
      std::this_thread::sleep_for(delay);
      return reply;
    });
  };
  answer_after(0ms, FakeRunner::Ok());
  EXPECT_EQ(Dialog(For("linux"), "t", "m", "Remove", "Keep", 2s), kDelete);
  answer_after(600ms, FakeRunner::Ok());
  // An OK after 600 ms of 1 s leaves 400 ms, which is under the 500 ms margin. The instant OK
  // above had nearly 2 s left and counted.
  EXPECT_EQ(Dialog(For("linux"), "t", "m", "Remove", "Keep", 1s), kTimeout);
  // A time-out of 500 ms or less never yields "delete".
  answer_after(0ms, FakeRunner::Ok());
  // The whole limit lies within the margin, so even an instant OK comes too late.
  EXPECT_EQ(Dialog(For("linux"), "t", "m", "Remove", "Keep", 500ms), kTimeout);
  // Keep is taken at any time.
  answer_after(600ms, FakeRunner::Exit(1));
  EXPECT_EQ(Dialog(For("linux"), "t", "m", "Remove", "Keep", 1s), kKeep);
  // A failure once the deadline has passed is a time-out, not "unavailable".
  answer_after(250ms, FakeRunner::Exit(255));
  // Exit 255 alone would mean unavailable, but 250 ms is past the 200 ms limit, and the passed
  // deadline takes precedence.
  EXPECT_EQ(Dialog(For("linux"), "t", "m", "Remove", "Keep", 200ms), kTimeout);
  // No time left at all: nothing is shown.
  runner_->Clear();
  EXPECT_EQ(Dialog(For("linux"), "t", "m", "Remove", "Keep", 0s), kTimeout);
  EXPECT_TRUE(runner_->Calls().empty());
}

TEST_F(DialogTest, ShowInfo) {
  struct Case {
    const char* os;
    const char* tool;
    Output reply;
    bool ok;
  };
  // A notice succeeds once it has been shown, however it ends: pressed, closed, timed out or
  // stopped at the deadline. Only a tool that is missing or cannot display anything gives an
  // error.
  const Case cases[] = {
      {"linux", "zenity", FakeRunner::Ok(), true},
      {"linux", "zenity", FakeRunner::Exit(1), true},  // closed
      {"linux", "zenity", FakeRunner::Exit(5), true},  // its own time-out
      {"linux", "zenity", Timeout(), true},
      {"linux", "zenity", FakeRunner::Exit(1, "", "cannot open display: :0"), false},
      {"linux", "zenity", FakeRunner::Missing("zenity"), false},
      {"darwin", "osascript", FakeRunner::Ok("ok"), true},
      {"darwin", "osascript", FakeRunner::Ok("timeout"), true},
      {"darwin", "osascript", FakeRunner::Exit(1, "", "(-1713)"), false},
      {"windows", "powershell", FakeRunner::Ok("cancel"), true},
      {"windows", "powershell", FakeRunner::Exit(2, "", "no desktop"), false},
  };
  for (const auto& c : cases) {
    runner_->On(c.tool, {}, c.reply);
    auto st = ShowInfo(For(c.os), "Rookhollow alerts", "line 1\nline 2", 30s);
    EXPECT_EQ(st.has_value(), c.ok) << c.os << " " << c.reply.code << " " << c.reply.err;
    if (!c.ok && !st) {
      EXPECT_FALSE(st.error().message.empty());
    }
  }
  runner_->Clear();
  runner_->On("zenity", {}, FakeRunner::Ok());
  ASSERT_TRUE(ShowInfo(For("linux"), "Rookhollow alerts", "line 1\nline 2", 30s));
  // Unlike a question, a notice has no button captions and no --default-cancel, and it uses the
  // information icon.
  EXPECT_THAT(
      runner_->Calls().at(0).args,
      ElementsAre("--info", "--no-markup", "--title=Rookhollow alerts", "--text=line 1\nline 2",
                  "--icon-name=dialog-information", "--width=620", "--timeout=30"));
}

// Through the real process runner: a stub zenity on PATH.
class StubDialogTest : public ::testing::Test {
 protected:
  // PATH is replaced, not extended, so an installed zenity cannot be picked up. Stub scripts must
  // therefore use shell built-ins or absolute paths.
  void SetUp() override {
    char tmpl[] = "/tmp/rh-prompt-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_.emplace("PATH", dir_.c_str());
  }
  // PATH is restored before the directory goes, so it does not point at a removed one; the
  // optional makes that order possible.
  void TearDown() override {
    path_.reset();
    std::filesystem::remove_all(dir_);
  }
  // The stream is a temporary that closes at the end of its statement, so the script is complete
  // before it is made executable and run.
  void Stub(const std::string& body) {
    std::string file = dir_ + "/zenity";
    std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
    ::chmod(file.c_str(), 0755);
  }
  // Leaves runner unset, which is what sends these tests through the real process runner.
  platform::Info Linux() {
    platform::Info info;
    info.OS = "linux";
    return info;
  }
  std::string dir_;
  std::optional<ScopedEnv> path_;
  ScopedEnv display_{"DISPLAY", ":0"};
};

TEST_F(StubDialogTest, TextArrivesAsOneArgument) {
  // Writes each argument with a NUL after it. An argument can hold line feeds, as the message
  // does, but never a NUL, so the boundaries stay clear.
  Stub("printf '%s\\0' \"$@\" > \"" + dir_ + "/args\"; exit 0");
  Finding f = Evil();
  EXPECT_EQ(Ask(Linux(), f, "Remove payload", 60s), kDelete);
  std::ifstream in(dir_ + "/args");
  std::stringstream ss;
  ss << in.rdbuf();
  // The closing NUL shows that the argument ends where the message ends, with nothing split off or
  // added.
  EXPECT_THAT(ss.str(), HasSubstr(std::string("--text=") + BuildMessage(f, "Remove payload") +
                                  std::string(1, '\0')));
  // The file that the hostile path tries to create; it would exist if a shell had run that part of
  // the text.
  EXPECT_FALSE(std::filesystem::exists("/tmp/pwned"));
}

TEST_F(StubDialogTest, HungDialogIsClosedAtTheDeadline) {
  // With exec, sleep takes the shell's place, so stopping the started process stops the sleep
  // itself and leaves no child behind.
  Stub("exec /bin/sleep 30");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Dialog(Linux(), "t", "m", "Remove", "Keep", 200ms), kTimeout);
  EXPECT_TRUE(ShowInfo(Linux(), "t", "m", 200ms));
  // The two dialogs need about 200 ms each. The bound leaves room for a slow machine, yet stays
  // below the 30 s that a single unstopped sleep would take.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

TEST_F(StubDialogTest, NoDisplayAndMissingProgram) {
  // Repeats a case from the fake runner with a real process, so the message has to arrive through
  // its stderr.
  Stub("echo 'Gtk-WARNING **: cannot open display: :0' >&2; exit 1");
  EXPECT_EQ(Dialog(Linux(), "t", "m", "Remove", "Keep", 60s), kUnavailable);
  EXPECT_FALSE(ShowInfo(Linux(), "t", "m", 60s));
  // PATH names only this directory, so from here on no zenity can be found at all.
  std::filesystem::remove(dir_ + "/zenity");
  EXPECT_EQ(Dialog(Linux(), "t", "m", "Remove", "Keep", 60s), kUnavailable);
  auto st = ShowInfo(Linux(), "t", "m", 60s);
  ASSERT_FALSE(st);
  // The error must name the missing program, so that a reader can tell what to install.
  EXPECT_THAT(st.error().message, HasSubstr("zenity"));
}

}  // namespace
}  // namespace rookhollow::prompt
