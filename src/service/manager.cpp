// The guard's service manager: installed copy, preview, and the choice of the back end that
// registers, removes, reports and restarts the service (service/backend.h).
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/filepath.h"
#include "base/fs.h"
#include "base/strings.h"
#include "service/backend.h"
#include "service/internal.h"
#include "service/service.h"
#include "update/update.h"

namespace rookhollow::service {
namespace {

using namespace std::chrono_literals;

// Windows command line: the executable (quoted or up to the first blank) and the other words,
// their quotes removed.
std::vector<std::string> command_words(std::string_view cmd) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < cmd.size()) {
    while (i < cmd.size() && (cmd[i] == ' ' || cmd[i] == '\t')) ++i;
    // Blanks at the end of the line would otherwise add an empty last word.
    if (i >= cmd.size()) break;
    std::string w;
    bool quoted = false;
    // A quote only switches the state and may stand inside a word: "C:\Program Files\x.exe" in
    // quotes, then guard, gives two words. A backslash is an ordinary character here, and a quote
    // left open runs to the end of the line.
    while (i < cmd.size() && (quoted || (cmd[i] != ' ' && cmd[i] != '\t'))) {
      if (cmd[i] == '"') {
        quoted = !quoted;
      } else {
        w += cmd[i];
      }
      ++i;
    }
    words.push_back(std::move(w));
  }
  return words;
}

}  // namespace

// std::get throws if the variant holds neither type, so an alternative added to PlaceError needs a
// branch here.
std::string ErrorText(const PlaceError& e) {
  if (auto* n = std::get_if<ErrNewerInstalled>(&e)) return n->Text();
  return std::get<base::Error>(e).message;
}

// The installed path matches alone, whatever its arguments. A program known only by its name or by
// the running path must also have the word "guard": D:\dl\rookhollow.exe guard matches,
// D:\dl\rookhollow.exe status does not.
bool IsGuardCommandLine(std::string_view cmd, std::string_view installed,
                        std::string_view running) {
  auto words = command_words(cmd);
  if (words.empty()) return false;
  const std::string& prog = words[0];
  if (!installed.empty() && same_path(prog, installed)) return true;
  // Windows path rules are asked for by name because this code is built on every host, and
  // elsewhere "\" would not separate folders.
  bool own = base::strings::EqualFold(base::filepath::Windows().Base(prog), "rookhollow.exe") ||
             base::strings::EqualFold(base::filepath::Windows().Base(prog), "rookhollow") ||
             (!running.empty() && same_path(prog, running));
  if (!own) return false;
  // Starts after the program, so that its own name is not taken for the argument; flags may come
  // before "guard".
  for (size_t i = 1; i < words.size(); ++i) {
    if (base::strings::EqualFold(words[i], "guard")) return true;
  }
  return false;
}

// Runs the program to ask it. Output that starts "Rookhollow v5.2.0" gives "5.2.0"; a failed
// start, an error exit, a timeout or any other output gives "", which PlaceBinary takes as no
// reason to keep the installed copy.
std::string InstalledVersion(const std::string& exe, base::exec::Runner& runner,
                             std::chrono::nanoseconds deadline) {
  base::exec::Command c;
  c.name = exe;
  c.args = {"version"};
  c.timeout = deadline;
  auto r = runner.Run(c);
  if (!r.ok() || r.timed_out) return {};
  auto words = base::strings::Fields(r.out);
  if (words.size() < 2 || words[0] != "Rookhollow") return {};
  return std::string(base::strings::TrimPrefix(words[1], "v"));
}

Manager New(const platform::Info& info, const std::string& data_dir) {
  Manager m;
  m.P = info;
  m.DataDir = data_dir;
  m.Log = info.Join({data_dir, "guard.log"});
  m.Src = platform::Exe();
  // System then decides the paths, the command's arguments, the link and the back end, so it has
  // to be set before any of them is asked for.
  m.System = info.SystemInstalled();
  return m;
}

// ---- seams and paths ----

base::exec::Output Manager::run(std::string_view program,
                                const std::vector<std::string>& args) const {
  // The limit holds for one command, not for a sequence: three in a row may take up to three
  // minutes.
  return P.RunRC(60s, program, args);
}

bool Manager::admin() const {
  // The hook, when set, answers alone. Next comes the user id carried in P, and only without one
  // is the real process asked.
  if (IsAdmin) return IsAdmin();
  return P.euid ? *P.euid == 0 : platform::IsAdmin();
}

bool Manager::found(std::string_view program) const {
  if (Find) return Find(program);
  return base::exec::LookPath(program).has_value();
}

base::Result<int> Manager::start(const std::string& program, const std::vector<std::string>& args,
                                 bool reap) const {
  if (Start) return Start(program, args, reap);
  return StartDetached(program, args, reap);
}

UserPathStore& Manager::path_store() const {
  // Made once per process at the first call, even when PathStore is set, and then shared by all
  // Managers.
  static std::shared_ptr<UserPathStore> registry = RegistryUserPathStore();
  return PathStore ? *PathStore : *registry;
}

// User id 501 gives "gui/501", launchctl's name for that user's graphical session.
std::string Manager::gui_domain() const {
  return "gui/" + std::to_string(P.euid ? *P.euid : ::getuid());
}

// Plain concatenation, so path must begin with "/": root "/tmp/r" and "/etc/x" give
// "/tmp/r/etc/x", and an empty root leaves the path as it is.
std::string Manager::sys(std::string_view path) const { return P.root + std::string(path); }

std::string Manager::SystemUnitFile() const { return sys(kSystemUnitFile); }

std::string Manager::UserUnitFile() const {
  return P.Join({P.Home, ".config", "systemd", "user", kUnitName});
}

std::string Manager::LaunchAgentFile() const {
  return P.Join({P.Home, "Library", "LaunchAgents", "com.rookhollow.guard.plist"});
}

std::string Manager::StartupLauncher() const {
  return P.Join({P.AppData(), "Microsoft", "Windows", "Start Menu", "Programs", "Startup",
                 "RookhollowGuard.vbs"});
}

// This path is also the target by which own_link knows the command link; after a change here,
// links made to the earlier path are no longer recognized and stay behind on removal.
std::string Manager::Exe() const {
  if (System) return sys(std::string(kSystemLibDir) + "/" + P.ExeName());
  return P.Join({P.InstallDir(), P.ExeName()});
}

std::vector<std::string> Manager::Command() const {
  std::vector<std::string> c = {Exe(), "guard"};
  if (System) c.emplace_back("--verbose");
  return c;
}

std::string Manager::UnitPath() const {
  const internal::Backend* b = internal::BackendFor(*this);
  return b ? b->UnitPath(*this) : StartupLauncher();
}

// ---- installed copy ----

std::expected<bool, PlaceError> Manager::PlaceBinary() const {
  // The result is true when a new copy was put in place and false when the installed file is
  // already this program; InstallSteps words its message from that.
  const std::string exe = Exe();
  if (Src.empty()) return std::unexpected(base::Error{"cannot locate the running executable"});
  auto src_st = base::fs::Stat(Src);
  if (!src_st) return std::unexpected(src_st.error());
  if (auto exe_st = base::fs::Stat(exe)) {
    // The same device and inode mean that the program is running from its installed place, so
    // there is nothing to copy.
    if (exe_st->dev == src_st->dev && exe_st->ino == src_st->ino) return false;
    auto a = update::file_sha256(Src);
    auto b = update::file_sha256(exe);
    // If either file cannot be hashed, the two count as different and the version decides.
    if (a && b && *a == *b) return false;
    if (!Version.empty()) {
      std::string v = InstalledVersion(exe, P.Runner());
      // Keeps a newer copy: 5.3.0 installed against 5.2.0 here is refused with ErrNewerInstalled.
      // A withdrawn version may be replaced by an older one, and equal versions with different
      // bytes are copied over.
      if (!v.empty() && !update::IsWithdrawn(v) && update::CompareVersions(v, Version) > 0) {
        return std::unexpected(ErrNewerInstalled{v});
      }
    }
  }
  const std::string dir = internal::ParentDir(exe, P.IsWindows());
  if (auto s = base::fs::MkdirAll(dir, 0755); !s) return std::unexpected(s.error());
  // Made fresh beside it (never through a link left at that name) and on disk before the one
  // rename that puts it in place.
  if (auto s = base::fs::CopyReplace(Src, exe, exe + ".new", 0755); !s) {
    return std::unexpected(s.error());
  }
  return true;
}

// ---- install, uninstall ----

std::string Manager::Preview() const {
  std::string out = fmt::format("would copy {} -> {}\n", Src, Exe());
  const internal::Backend* b = internal::BackendFor(*this);
  return out + (b ? b->Preview(*this) : "unsupported platform " + P.OS);
}

// A failed copy is reported alone, since the service step did not run. Otherwise the copy's line,
// if there is one, precedes the service's, and ok is that of the service.
base::Outcome Manager::Install() const {
  Steps s = InstallSteps();
  if (!s.placed.ok) return s.placed;
  if (s.placed.message.empty()) return s.service;
  return {s.service.ok, s.placed.message + "\n" + s.service.message};
}

Manager::Steps Manager::InstallSteps() const {
  // Starts with the copy good and the service not, so the early returns below only have to fill in
  // placed.
  Steps out{{true, ""}, {false, ""}};
  if (auto s = base::fs::MkdirAll(DataDir, 0700); !s) {
    out.placed = {false, s.error().message};
    return out;
  }
  const internal::Backend* backend = internal::BackendFor(*this);
  // Comes before PlaceBinary has compared anything, so it also runs when the copy turns out to be
  // current.
  if (backend) backend->BeforePlace(*this);
  const std::string exe = Exe();
  auto placed = PlaceBinary();
  if (!placed) {
    // A newer installed copy is no failure: placed.ok stays true and the service is registered for
    // the kept program.
    if (std::holds_alternative<ErrNewerInstalled>(placed.error())) {
      out.placed.message = "kept " + exe + ": " + ErrorText(placed.error());
    } else {
      out.placed = {false,
                    "could not copy the program to " + exe + ": " + ErrorText(placed.error())};
      return out;
    }
  } else if (*placed) {
    out.placed.message = "installed " + exe;
  }
  if (backend) {
    out.service = backend->Register(*this);
  } else {
    out.placed.message.clear();  // said alone, as it always was
    out.service = {false, "unsupported platform"};
  }
  return out;
}

base::Outcome Manager::Uninstall() const {
  const internal::Backend* b = internal::BackendFor(*this);
  return b ? b->Uninstall(*this) : base::Outcome{false, "unsupported platform"};
}

// ---- state and restart ----

std::string Manager::Status() const {
  const internal::Backend* b = internal::BackendFor(*this);
  return b ? b->Status(*this) : "unknown";
}

base::Outcome Manager::Restart() const {
  const internal::Backend* b = internal::BackendFor(*this);
  return b ? b->Restart(*this) : base::Outcome{false, "unsupported platform"};
}

// Under a service manager the restart goes through it and exe is not used, because the definition
// names the program. Otherwise exe is started detached with "guard", and only a failure to start
// is reported.
base::Status Manager::RestartFromGuard(const std::string& exe) const {
  const internal::Backend* b = internal::BackendFor(*this);
  if (b && b->Managed(*this)) {
    auto r = Restart();
    if (!r.ok) return base::Fail(r.message);
    return {};
  }
  auto started = start(exe, {"guard"}, false);
  if (!started) return std::unexpected(started.error());
  return {};
}

// ---- what the back ends share ----

namespace internal {

// Friendship is not inherited in C++, so the derived back ends reach Manager's private helpers
// through these forwarders.
base::exec::Output Backend::run(const Manager& m, std::string_view program,
                                const std::vector<std::string>& args) {
  return m.run(program, args);
}

bool Backend::admin(const Manager& m) { return m.admin(); }

bool Backend::found(const Manager& m, std::string_view program) { return m.found(program); }

base::Result<int> Backend::start(const Manager& m, const std::string& program,
                                 const std::vector<std::string>& args, bool reap) {
  return m.start(program, args, reap);
}

std::string Backend::gui_domain(const Manager& m) { return m.gui_domain(); }

std::string Backend::sys(const Manager& m, std::string_view path) { return m.sys(path); }

const Backend* BackendFor(const Manager& m) {
  // Must come before the OS tests, or a system install on Linux would get the per-user unit.
  if (m.System) return &SystemUnitBackend();
  if (m.P.IsLinux()) return &UserUnitBackend();
  if (m.P.IsMac()) return &LaunchdBackend();
  if (m.P.IsWindows()) return &WindowsBackend();
  return nullptr;
}

}  // namespace internal

}  // namespace rookhollow::service
