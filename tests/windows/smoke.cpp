// Smoke test of the Windows platform layer, run under wine by `make check-windows`: host
// facts and the administrator test, children started without a console window (output,
// input, exit code, start failure, deadline with the whole process tree ended, detached
// start, KillChildren and the console control handler), the start-up folders, the process
// table, file access, and the registry (a test key of its own under HKEY_CURRENT_USER, removed
// afterwards). The program is also its own child: its first argument chooses a role.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/exec.h"
#include "base/fs.h"
#include "base/wide_windows.h"
#include "cli/commands.h"
#include "cli/common.h"
#include "platform/platform.h"
#include "platform/registry_windows.h"
#include "scan/runkeys.h"
#include "service/service.h"

namespace {

using namespace rookhollow;
using namespace std::chrono_literals;

constexpr const char* kTestKey = "Software\\Rookhollow\\SmokeTest";

int passed = 0;
int failed = 0;

void check(bool ok, const std::string& what, const std::string& detail = {}) {
  if (ok) {
    ++passed;
    std::printf("ok   %s\n", what.c_str());
  } else {
    ++failed;
    std::printf("FAIL %s%s%s\n", what.c_str(), detail.empty() ? "" : ": ", detail.c_str());
  }
}

std::string show(const base::exec::Output& o) {
  return "code " + std::to_string(o.code) + " out \"" + o.out + "\" err \"" + o.err + "\"";
}

// ---- Child roles ----

int child(const std::string& role, int argc, char** argv) {
  if (role == "echo") {
    // Output on both pipes, the input back, whether a console window exists (headless wine
    // gives no process a console window, so only Windows itself can tell).
    std::string in;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) in.append(buf, n);
    std::printf("out:%s:window=%s", in.c_str(), GetConsoleWindow() ? "yes" : "no");
    std::fprintf(stderr, "err:%d", argc - 2);
    for (int i = 2; i < argc; ++i) std::fprintf(stderr, "|%s", argv[i]);
    return 3;
  }
  if (role == "tree") {
    // Starts a grandchild that sleeps too, tells its PID (also in the file argv[2], once it
    // runs), then sleeps past any deadline.
    base::exec::Command c;
    c.name = platform::Exe();
    c.args = {"sleep"};
    auto started = service::StartDetached(c.name, c.args, false);
    std::printf("%d\n", started ? *started : 0);
    std::fflush(stdout);
    if (argc > 2) (void)base::fs::WriteAtomic(argv[2], std::to_string(started ? *started : 0));
    Sleep(60000);
    return 0;
  }
  if (role == "kill-children" && argc > 2) {
    // Runs a tree that tells its grandchild in argv[2], calls KillChildren once it has, then
    // tells how the tree ended and how a child started afterwards ends.
    const std::string marker = argv[2];
    std::atomic<bool> done{false};
    std::thread killer([&] {
      while (!done.load() && !base::fs::IsRegular(marker)) Sleep(10);
      if (!done.load()) base::exec::KillChildren();
    });
    auto info = platform::New();
    auto running = info.RunRC(60s, platform::Exe(), {"tree", marker});
    done.store(true);
    killer.join();
    auto later = info.RunRC(60s, platform::Exe(), {"sleep"});
    std::printf("running %d %d later %d %d", running.code, running.timed_out ? 1 : 0, later.code,
                later.timed_out ? 1 : 0);
    return 0;
  }
  if (role == "ctrl-c" && argc > 2) {
    // Runs a tree that tells its grandchild in argv[2], with the console control handler set;
    // scripts/windows-smoke then interrupts this program (wine turns SIGINT into Ctrl+C). A tree
    // that ran to its deadline leaves argv[2].after.
    cli::KillChildrenOnSignals();
    auto r = platform::New().RunRC(60s, platform::Exe(), {"tree", argv[2]});
    (void)base::fs::WriteFile(std::string(argv[2]) + ".after", show(r));
    return 0;
  }
  if (role == "sleep") {
    Sleep(60000);
    return 0;
  }
  if (role == "touch" && argc > 2) {
    return base::fs::WriteFile(argv[2], "touched") ? 0 : 1;
  }
  return 2;
}

bool process_gone(int pid) {
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (!h) return true;
  bool gone = WaitForSingleObject(h, 5000) == WAIT_OBJECT_0;
  CloseHandle(h);
  return gone;
}

// The PID a "tree" child wrote, or 0.
int pid_in(const std::string& file) {
  auto text = base::fs::ReadFile(file);
  return text ? std::atoi(text->c_str()) : 0;
}

// ---- Checks ----

void host_facts() {
  auto info = platform::New();
  check(info.OS == "windows", "New: OS is windows", info.OS);
  check(!info.Home.empty(), "New: home folder", info.Home);
  check(!info.Hostname.empty(), "New: host name", info.Hostname);
  std::printf("     host %s, home %s, data %s, install %s\n", info.Hostname.c_str(),
              info.Home.c_str(), info.DataDir().c_str(), info.InstallDir().c_str());
  std::string exe = platform::Exe();
  check(exe.ends_with("rookhollow-smoke.exe"), "Exe: the running program", exe);
  check(platform::BootTime() > 1'000'000'000, "BootTime: after 2001",
        std::to_string(platform::BootTime()));
  // The answer depends on the account (true under wine, whose user is an elevated
  // administrator): shown, not judged.
  std::printf("     IsAdmin: %s\n", platform::IsAdmin() ? "true" : "false");
}

void runner() {
  auto info = platform::New();
  std::string self = platform::Exe();

  base::exec::Command c;
  c.name = self;
  c.args = {"echo", "a b", "q\"uote", "back\\slash\\", ""};
  c.input = "fed";
  c.timeout = 30s;
  auto o = base::exec::Run(c);
  check(o.started && o.code == 3 && o.out == "out:fed:window=no" &&
            o.err == "err:4|a b|q\"uote|back\\slash\\|",
        "Run: arguments, input, both outputs, exit code, no console window", show(o));

  auto r = info.RunRC(30s, self, {"echo"});
  check(r.code == 3 && r.out == "out::window=no", "RunRC: empty input, output", show(r));

  auto missing = info.RunRC(30s, "rookhollow-no-such-program", {});
  check(missing.code == base::exec::kCannotStart && !missing.started &&
            missing.err ==
                "exec: \"rookhollow-no-such-program\": executable file not found in %PATH%",
        "RunRC: a missing program gives 127", show(missing));

  auto cmd = info.RunRC(30s, "cmd", {"/c", "echo", "from-cmd"});
  check(cmd.ok() && cmd.out.starts_with("from-cmd"), "RunRC: cmd found on PATH", show(cmd));

  auto tree = info.RunRC(3s, self, {"tree"});
  int grandchild = std::atoi(tree.out.c_str());
  check(tree.timed_out && tree.code == -1, "RunRC: the deadline ends the child", show(tree));
  check(grandchild > 0 && process_gone(grandchild), "RunRC: the deadline ends the whole tree",
        "grandchild " + std::to_string(grandchild));

  base::fs::TempDir tmp;
  // Look-up: extensions from PATHEXT, empty and relative entries (the current folder) skipped.
  std::string copy = tmp.path() + "\\rh-tool.exe";
  bool copied = base::fs::CopyFile(self, copy).has_value();
  auto found = base::exec::LookPath("rh-tool", ".;;" + tmp.path());
  check(copied && found && *found == copy, "LookPath: PATHEXT extension, absolute entries",
        found ? *found : found.error().message);
  wchar_t cwd[MAX_PATH];
  GetCurrentDirectoryW(MAX_PATH, cwd);
  SetCurrentDirectoryW(base::win::Widen(tmp.path()).c_str());
  check(!base::exec::LookPath("rh-tool", ".;;rel"), "LookPath: the current folder is not searched");
  SetCurrentDirectoryW(cwd);

  // A batch file runs through cmd.exe: plain arguments pass, cmd's metacharacters are refused.
  std::string batch = tmp.path() + "\\echo.cmd";
  (void)base::fs::WriteFile(batch, "@echo %~1\r\n");
  auto plain = info.RunRC(30s, batch, {"plain words"});
  auto hostile = info.RunRC(30s, batch, {"x & echo injected"});
  check(plain.ok() && plain.out.starts_with("plain words"), "batch file: plain argument",
        show(plain));
  check(hostile.code == base::exec::kCannotStart && hostile.out.empty(),
        "batch file: an argument with & is refused", show(hostile));

  std::string marker = tmp.path() + "\\touched";
  auto pid = service::StartDetached(self, {"touch", marker}, true);
  bool touched = false;
  for (int i = 0; i < 100 && pid && !touched; ++i) {
    touched = base::fs::IsRegular(marker);
    if (!touched) std::this_thread::sleep_for(100ms);
  }
  check(pid && touched, "StartDetached: the detached program ran",
        pid ? marker : pid.error().message);
}

// KillChildren, in a child of this program since it also ends every child started after it.
void kill_children() {
  base::fs::TempDir tmp;
  const std::string marker = tmp.path() + "\\grandchild";
  auto r = platform::New().RunRC(120s, platform::Exe(), {"kill-children", marker});
  check(r.code == 0 && r.out == "running -1 0 later -1 0",
        "KillChildren: a running child ends at once, and so does one started afterwards", show(r));
  const int pid = pid_in(marker);
  check(pid > 0 && process_gone(pid), "KillChildren: the running child's whole tree ends",
        "grandchild " + std::to_string(pid));
}

// Ctrl+C to a program that called KillChildrenOnSignals: scripts/windows-smoke runs the "ctrl-c"
// role, interrupts it, and names its marker in RH_SMOKE_CTRL_C.
void ctrl_c() {
  const char* marker = std::getenv("RH_SMOKE_CTRL_C");
  if (marker == nullptr || *marker == '\0') {
    std::printf("     Ctrl+C: not tried (scripts/windows-smoke tries it)\n");
    return;
  }
  const int grandchild = pid_in(marker);
  auto after = base::fs::ReadFile(std::string(marker) + ".after");
  check(!after, "KillChildrenOnSignals: Ctrl+C ends the program", after ? *after : "");
  check(grandchild > 0 && process_gone(grandchild),
        "KillChildrenOnSignals: and its child's whole tree",
        "grandchild " + std::to_string(grandchild));
}

// Relative start-up folders are made absolute against the current folder; absolute ones stay.
void startup_folders() {
  base::fs::TempDir tmp;
  wchar_t cwd[MAX_PATH];
  GetCurrentDirectoryW(MAX_PATH, cwd);
  SetCurrentDirectoryW(base::win::Widen(tmp.path()).c_str());
  _putenv_s("ROOKHOLLOW_HOME", "rel\\home");
  _putenv_s("ROOKHOLLOW_INSTALL_DIR", "C:\\abs\\install");
  cli::AbsoluteEnvFolders();
  const std::string home = std::getenv("ROOKHOLLOW_HOME");
  const std::string install = std::getenv("ROOKHOLLOW_INSTALL_DIR");
  SetCurrentDirectoryW(cwd);
  _putenv_s("ROOKHOLLOW_HOME", "");
  _putenv_s("ROOKHOLLOW_INSTALL_DIR", "");
  check(home == tmp.path() + "\\rel\\home" && install == "C:\\abs\\install", "AbsoluteEnvFolders",
        home + " " + install);
}

void processes() {
  auto info = platform::New();
  auto procs = info.Processes();
  bool self = false;
  for (const auto& p : procs) {
    if (p.PID == GetCurrentProcessId()) {
      self =
          p.Cmd.find("rookhollow-smoke") != std::string::npos && p.Name == "rookhollow-smoke.exe";
    }
  }
  check(self, "Processes: lists this program with its command line",
        std::to_string(procs.size()) + " processes");
  auto conns = info.Connections();
  std::printf("     Connections: %zu\n", conns.size());
  check(!info.Kill(0) && !info.Kill(GetCurrentProcessId()), "Kill refuses 0 and itself");
}

void files() {
  base::fs::TempDir tmp;
  check(!tmp.path().empty() && base::fs::IsDir(tmp.path()), "TempDir", tmp.path());
  std::string dir = tmp.path() + "\\a\\b";
  check(base::fs::MkdirAll(dir).has_value(), "MkdirAll");
  std::string file = dir + "\\state.json";
  check(base::fs::WriteAtomic(file, "one").has_value() &&
            base::fs::WriteAtomic(file, "two").has_value(),
        "WriteAtomic over an existing file");
  auto capped = base::fs::ReadCapped(file, 2);
  check(capped && capped->data == "tw" && capped->truncated && capped->size == 3, "ReadCapped");
  check(!base::fs::ReadCapped(dir, 10), "ReadCapped refuses a folder");
  auto ents = base::fs::ReadDir(tmp.path() + "\\a");
  check(ents && ents->size() == 1 && (*ents)[0].name == "b" &&
            (*ents)[0].kind == base::fs::Kind::kDirectory,
        "ReadDir");
  check(
      base::fs::RemoveAll(tmp.path() + "\\a").has_value() && !base::fs::Exists(tmp.path() + "\\a"),
      "RemoveAll");
}

void registry() {
  namespace reg = platform::registry;
  (void)reg::DeleteTree(kTestKey);
  {
    auto key = reg::Key::Open(kTestKey, true, true);
    check(key.has_value(), "registry: create the test key", key ? "" : key.error().message);
    if (!key) return;
    check(key->Set("plain", {"C:\\x;C:\\y", false}).has_value() &&
              key->Set("expand", {"%USERPROFILE%\\bin", true}).has_value() &&
              key->Set("h\xC3\xA9", {"caf\xC3\xA9", false}).has_value(),
          "registry: write string values");
    auto plain = key->Get("plain");
    auto expand = key->Get("expand");
    check(plain && *plain && (*plain)->text == "C:\\x;C:\\y" && !(*plain)->expand && expand &&
              *expand && (*expand)->text == "%USERPROFILE%\\bin" && (*expand)->expand,
          "registry: read them back with their types, unexpanded");
    auto none = key->Get("missing");
    check(none && !*none, "registry: a missing value reads as none");
    auto all = key->Strings();
    check(all.size() == 3 && all["h\xC3\xA9"] == "caf\xC3\xA9", "registry: list the values",
          std::to_string(all.size()));
  }
  auto store = service::RegistryUserPathStore(kTestKey);
  auto empty = store->Read();
  check(empty && empty->Value.empty() && empty->Expand,
        "user Path store: a missing value is an empty REG_EXPAND_SZ");
  check(store->Write({"C:\\one;C:\\two", false}).has_value(), "user Path store: write REG_SZ");
  auto back = store->Read();
  check(back && back->Value == "C:\\one;C:\\two" && !back->Expand,
        "user Path store: the type is kept");
  check(reg::DeleteTree(kTestKey).has_value() && !reg::Key::Open(kTestKey, false),
        "registry: remove the test key");
  std::printf("     Run key values: %zu\n", scan::HostRunKeys().Values().size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) return child(argv[1], argc, argv);
  host_facts();
  runner();
  kill_children();
  ctrl_c();
  startup_folders();
  processes();
  files();
  registry();
  std::printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
