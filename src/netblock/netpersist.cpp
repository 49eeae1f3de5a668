// The persistent C2 block: system locations, the state file, the program copy, the privileged
// job and the one-line description for the status views.
#include "netblock/netpersist.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/filepath.h"
#include "base/fs.h"
#include "base/quote.h"
#include "base/strings.h"
#include "netblock/backend.h"
#include "netblock/elevate.h"
#include "netblock/netblock.h"

namespace rookhollow::netblock {
namespace {

using namespace std::chrono_literals;
using base::json::Json;

// Ends the Describe answers that find no block in force or one that lacks the job; the "until
// reboot" answer carries its own wording of the same advice.
constexpr std::string_view kHint =
    "run: rookhollow protect --install (asks for administrator rights)";

// A function-local static is built on first use, so SetVersion works even when called during
// static initialization elsewhere.
std::mutex& version_mu() {
  static std::mutex mu;
  return mu;
}
// Hands out a reference to shared text: hold version_mu() for as long as the reference is used.
std::string& version_text() {
  static std::string v = "dev";
  return v;
}

std::string getenv_str(const char* name) {
  // getenv returns null for an unset name, which must not reach the string constructor. Unset and
  // set-but-empty look the same to the caller.
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Creates a missing system directory (with its parents) as 0755; an existing one is left as it
// is.
base::Status ensure_system_dir(const std::string& dir) {
  if (base::fs::IsDir(dir)) return {};
  // mkdir modes are cut by the umask (0755 under 077 becomes 0700), so the chmod below sets the
  // last directory to 0755 explicitly. Its result is not checked.
  if (auto st = base::fs::MkdirAll(dir, 0755); !st) return st;
  ::chmod(dir.c_str(), 0755);
  return {};
}

// The bytes of the system indicator copy, read only when it is a regular file (not a link)
// owned by root and writable by nobody else, checked on the open descriptor.
std::optional<std::string> read_trusted(const std::string& path, bool check_owner) {
  // O_NOFOLLOW covers only the last path component. O_NONBLOCK keeps the open from waiting on a
  // FIFO without a writer, before S_ISREG below can turn it away.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> out;
  // With check_owner false both the owner and the mode test are skipped. The mask 022 is write
  // access for group and others: 0644 passes, 0664 does not.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      (!check_owner || (st.st_uid == 0 && (st.st_mode & 022) == 0))) {
    std::string data;
    char buf[65536];
    bool fine = true;
    // The bound is tested before each read, so data can overshoot the limit by at most one buffer.
    // A file of exactly kMaxFileSize gets one more read, which returns 0; a longer one leaves the
    // loop oversized and is dropped below.
    while (data.size() <= iocs::kMaxFileSize) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        // An interrupted read is retried; another error discards what was read, so a cut-off list
        // is never returned.
        if (errno == EINTR) continue;
        fine = false;
        break;
      }
      if (n == 0) break;
      data.append(buf, static_cast<size_t>(n));
    }
    if (fine && data.size() <= iocs::kMaxFileSize) out = std::move(data);
  }
  ::close(fd);
  return out;
}

// systemd expands "%" specifiers and "$" variables inside ExecStart, also within quotes.
std::string systemd_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    // Both characters are escaped by doubling: "a%b$c" becomes "a%%b$$c".
    if (c == '%' || c == '$') out += c;
    out += c;
  }
  return out;
}

// The folder holding a path, by the record's OS.
std::string parent_os(const platform::Info& p, const std::string& path) {
  // The record decides, not the system the program was built for. A Windows path may use either
  // separator: "C:\a\b.exe" gives "C:\a", and a bare file name gives ".".
  if (!p.IsWindows()) return base::filepath::Dir(path);
  auto pos = path.find_last_of("\\/");
  return pos == std::string::npos ? std::string(".") : path.substr(0, pos);
}

}  // namespace

namespace internal {

std::string JoinOS(const platform::Info& p, std::initializer_list<std::string_view> parts) {
  if (!p.IsWindows()) return base::filepath::Join(parts);
  std::string out;
  for (auto part : parts) {
    // Empty parts are skipped, and a backslash goes in only where the text so far does not end in
    // a separator: "C:\X\" and "iocs.json" give "C:\X\iocs.json".
    if (part.empty()) continue;
    if (!out.empty() && out.back() != '\\' && out.back() != '/') out += '\\';
    out += part;
  }
  return out;
}

}  // namespace internal

void SetVersion(std::string version) {
  std::lock_guard lock(version_mu());
  version_text() = std::move(version);
}

std::string Version() {
  // The returned copy is made before the lock is released, so the caller's string is unaffected by
  // a later SetVersion.
  std::lock_guard lock(version_mu());
  return version_text();
}

// --- state ---

Json ToJson(const State& s) {
  // The keys must match those in StateFromJson; a key renamed on one side only would no longer
  // carry its value across.
  Json j = Json::object();
  j["ts"] = s.TS;
  j["boot_time"] = s.BootTime;
  j["persistent"] = s.Persistent;
  j["mode"] = s.Mode;
  j["ips"] = s.IPs;
  j["hosts"] = s.Hosts;
  j["ioc_version"] = s.IOCVersion;
  j["version"] = s.Version;
  j["ok"] = s.OK;
  if (!s.Error.empty()) j["error"] = s.Error;
  return j;
}

base::Result<State> StateFromJson(const Json& v) {
  State s;
  base::json::ObjectReader rd(v);
  rd.Get("ts", s.TS);
  rd.Get("boot_time", s.BootTime);
  rd.Get("persistent", s.Persistent);
  rd.Get("mode", s.Mode);
  rd.Get("ips", s.IPs);
  rd.Get("hosts", s.Hosts);
  rd.Get("ioc_version", s.IOCVersion);
  rd.Get("version", s.Version);
  rd.Get("ok", s.OK);
  rd.Get("error", s.Error);
  // The single check after the last Get decides for the whole record: on an error the fields
  // already filled are thrown away too.
  if (auto st = rd.status(); !st) return std::unexpected(st.error());
  return s;
}

std::string EncodeState(const State& s) { return base::json::MarshalIndent(ToJson(s)); }

// --- job texts ---

std::string NetblockLaunchd(std::string_view program, std::string_view log_path) {
  // Each argument is its own array element and no shell is involved, so XML escaping is the only
  // quoting the path needs.
  const std::string prog = base::XmlEscape(program, base::XmlQuotes::kDouble);
  const std::string log = base::XmlEscape(log_path, base::XmlQuotes::kDouble);
  // The placeholders are filled in order: label, program, then the log path twice, so both output
  // streams share one file. A literal brace added to this text would have to be doubled. RunAtLoad
  // covers the boot, and 86400 seconds is one day.
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "\t<key>Label</key>\n"
      "\t<string>{}</string>\n"
      "\t<key>ProgramArguments</key>\n"
      "\t<array>\n"
      "\t\t<string>{}</string>\n"
      "\t\t<string>protect</string>\n"
      "\t\t<string>--refresh</string>\n"
      "\t</array>\n"
      "\t<key>RunAtLoad</key>\n"
      "\t<true/>\n"
      "\t<key>StartInterval</key>\n"
      "\t<integer>86400</integer>\n"
      "\t<key>StandardOutPath</key>\n"
      "\t<string>{}</string>\n"
      "\t<key>StandardErrorPath</key>\n"
      "\t<string>{}</string>\n"
      "</dict>\n"
      "</plist>\n",
      kLaunchdLabel, prog, log, log);
}

std::string NetblockService(std::string_view program) {
  // The path is quoted first, which keeps one with spaces a single word, and then has its
  // specifiers escaped. For a oneshot unit starting lasts until the process exits, so
  // TimeoutStartSec limits the entire refresh to two minutes. Once the unit is enabled,
  // multi-user.target pulls it in at boot.
  return "[Unit]\n"
         "Description=Rookhollow: block PolinRider C2 servers at the firewall\n"
         "After=network.target\n"
         "Wants=network-online.target\n"
         "\n"
         "[Service]\n"
         "Type=oneshot\n"
         "ExecStart=" +
         systemd_escape(
             base::ShellQuote(program, {.bare = base::ShellBare::kUnspecial,
                                        .apostrophe = base::ShellApostrophe::kDoubleQuoted})) +
         " protect --refresh\n"
         "TimeoutStartSec=120\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

std::string NetblockTimer() {
  // With no Unit= line systemd starts the service of the same base name, so kTimerUnit and
  // kServiceUnit must keep matching names. The first run comes 15 minutes after boot, later ones a
  // day after the service was last activated.
  return "[Unit]\n"
         "Description=Rookhollow: refresh the C2 block daily\n"
         "\n"
         "[Timer]\n"
         "OnBootSec=15min\n"
         "OnUnitActiveSec=1d\n"
         "Persistent=true\n"
         "\n"
         "[Install]\n"
         "WantedBy=timers.target\n";
}

std::string NetblockTaskXML(std::string_view program) {
  // The declaration says UTF-16 although this string is UTF-8, so it has to pass through UTF16LE
  // before it is written to the task file. S-1-5-18 is the LocalSystem account. The boot trigger
  // waits two minutes, and StartWhenAvailable makes up for a 03:00 start missed while the machine
  // was off.
  return "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n"
         "<Task version=\"1.4\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\n"
         "  <RegistrationInfo><Description>Rookhollow: block PolinRider C2 servers in Windows "
         "Firewall</Description></RegistrationInfo>\n"
         "  <Triggers>\n"
         "    <BootTrigger><Enabled>true</Enabled><Delay>PT2M</Delay></BootTrigger>\n"
         "    <CalendarTrigger><StartBoundary>2026-01-01T03:00:00</StartBoundary><Enabled>true"
         "</Enabled><ScheduleByDay><DaysInterval>1</DaysInterval></ScheduleByDay>"
         "</CalendarTrigger>\n"
         "  </Triggers>\n"
         "  <Principals><Principal id=\"Author\"><UserId>S-1-5-18</UserId><RunLevel>"
         "HighestAvailable</RunLevel></Principal></Principals>\n"
         "  <Settings>\n"
         "    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>\n"
         "    <StartWhenAvailable>true</StartWhenAvailable>\n"
         "    <RunOnlyIfNetworkAvailable>false</RunOnlyIfNetworkAvailable>\n"
         "    <ExecutionTimeLimit>PT10M</ExecutionTimeLimit>\n"
         "    <Hidden>true</Hidden>\n"
         "  </Settings>\n"
         "  <Actions Context=\"Author\"><Exec><Command>" +
         base::XmlEscape(program, base::XmlQuotes::kDouble) +
         "</Command><Arguments>protect --refresh</Arguments></Exec></Actions>\n"
         "</Task>\n";
}

std::string UTF16LE(std::string_view text) {
  std::string out = "\xFF\xFE";
  for (size_t i = 0; i < text.size();) {
    auto r = base::strings::DecodeRune(text.substr(i));
    // Replacing characters above U+FFFF keeps each one to a single 16-bit unit, so no surrogate
    // pairs are needed. The low byte goes first: U+20AC is written as AC 20.
    char32_t c = r.r > 0xFFFF ? U'?' : r.r;
    out += static_cast<char>(c & 0xFF);
    out += static_cast<char>((c >> 8) & 0xFF);
    // Steps over the whole decoded sequence, not one byte; otherwise the continuation bytes would
    // be decoded again as invalid input.
    i += static_cast<size_t>(r.size);
  }
  return out;
}

std::string human_age(base::timefmt::Duration d) {
  // A negative age, as after the clock was set back, also lands here. The other steps round down:
  // 59m59s is "59m", 47h59m is "47h" and 71h is "2d".
  if (d < std::chrono::minutes(1)) return "moments";
  if (d < std::chrono::hours(1)) {
    return fmt::format("{}m", std::chrono::duration_cast<std::chrono::minutes>(d).count());
  }
  auto hours = std::chrono::duration_cast<std::chrono::hours>(d).count();
  if (hours < 48) return fmt::format("{}h", hours);
  return fmt::format("{}d", hours / 24);
}

// --- locations ---

std::string NetBlocker::SystemDir() const {
  // The member wins over the environment variable, and that over the backend's default. The state
  // file and the indicator copy follow this choice through JoinOS.
  if (!SysDir.empty()) return SysDir;
  if (auto env = getenv_str("ROOKHOLLOW_SYSTEM_DIR"); !env.empty()) return env;
  return internal::BackendFor(P).SystemDir(*this);
}

std::string NetBlocker::SystemBin() const { return internal::BackendFor(P).SystemBin(*this); }

std::string NetBlocker::state_path() const {
  return internal::JoinOS(P, {SystemDir(), kStateFileName});
}

// --- state file ---

std::pair<State, bool> NetBlocker::ReadState() const {
  // A missing, unreadable, malformed or wrong-typed file all give an empty State and false, so
  // callers cannot tell "never applied" from "damaged".
  auto data = base::fs::ReadFile(state_path(), 1 << 20);
  if (!data) return {State{}, false};
  auto doc = base::json::Parse(*data);
  if (!doc || !doc->is_object()) return {State{}, false};
  auto st = StateFromJson(*doc);
  if (!st) return {State{}, false};
  return {std::move(*st), true};
}

void NetBlocker::write_state(State s) const {
  // The stamps go into the by-value copy only; the State that apply() returns keeps TS, BootTime
  // and Version at their defaults.
  s.TS = base::timefmt::RFC3339(base::timefmt::Now());
  // Describe compares this with the current boot time to tell whether rules that do not survive a
  // reboot can still be there.
  s.BootTime = boot_time();
  s.Version = Version();
  const std::string dir = SystemDir();
  // Failing to record the state does not fail the refresh; Describe then goes on reading the
  // earlier file, if there is one.
  if (!ensure_system_dir(dir)) return;
  (void)base::fs::WriteAtomic(state_path(), EncodeState(s), 0644);  // errors are ignored
}

bool NetBlocker::JobInstalled() const { return internal::BackendFor(P).JobInstalled(*this); }

// Null comes back only when the bundled lists fail to load. Every other problem falls back to
// those lists, so a bad copy on disk cannot leave the block without indicators.
iocs::IOCsPtr NetBlocker::system_iocs() const {
  auto bundled = iocs::Load("");
  if (!bundled) return nullptr;
  const std::string path = internal::JoinOS(P, {SystemDir(), kSystemIOCsName});
  auto data = read_trusted(path, internal::BackendFor(P).ChecksOwner());
  if (!data) return *bundled;
  // The copy adds to the built-in lists; it never drops one.
  auto copy = iocs::ParseWithBundled(*data, path);
  // A copy older than the bundled lists is set aside, as after a program upgrade; one of equal
  // version is used.
  if (!copy || iocs::CompareVersions((*copy)->Version, (*bundled)->Version) < 0) return *bundled;
  // Vetting is repeated on each load, not left to the time of download. This is the one fallback
  // that warns.
  if (auto st = update::VetIOCs(**copy); !st) {
    warn("system indicator copy " + path + " refused: " + st.error().message);
    return *bundled;
  }
  return *copy;
}

base::Result<std::string> NetBlocker::place_binary(bool dry_run) const {
  const std::string exe = exe_path();
  if (exe.empty()) return base::Fail("cannot locate the running executable");
  const std::string target = SystemBin();
  // The dry run stops before the disk is touched, but after the check that the executable can be
  // located. InstallPersistent hands the path returned here to the job, which therefore runs the
  // copy and not the file the user started.
  if (dry_run) return target;
  if (auto st = base::fs::MkdirAll(parent_os(P, target), 0755); !st) {
    return std::unexpected(st.error());
  }
  // Through a fresh ".new" beside it, on disk before the rename that puts it in place.
  if (auto st = base::fs::CopyReplace(exe, target, target + ".new", 0755); !st) {
    return std::unexpected(st.error());
  }
  return target;
}

// --- preview, install, refresh, uninstall ---

std::string NetBlocker::PreviewInstall() const {
  std::vector<std::string> lines;
  lines.push_back(fmt::format("would keep a root-owned copy of the indicators in {}", SystemDir()));
  auto bin = place_binary(true);
  lines.push_back(fmt::format("would run the block from {}", bin ? *bin : std::string()));
  if (auto job = internal::BackendFor(P).PreviewJob(*this); !job.empty()) {
    lines.push_back(std::move(job));
  }
  auto db = system_iocs();
  lines.push_back(fmt::format(
      "would block {} IPs at the firewall and sinkhole {} hostnames (indicators {})",
      ToBlock(db.get(), false).size(), db ? SinkholeNames(db->MaliciousHosts).size() : 0,
      db ? db->Version : std::string()));
  return base::strings::Join(lines, "\n");
}

base::Outcome NetBlocker::InstallPersistent() {
  if (!admin()) return {false, "needs root/Administrator"};
  const std::string dir = SystemDir();
  if (auto st = ensure_system_dir(dir); !st) return {false, st.error().message};
  auto bin = place_binary(false);
  if (!bin) return {false, "could not place the program: " + bin.error().message};

  // Why the boot job could not be registered: the block is applied all the same, until reboot,
  // and the job's files go again so that nothing calls the block persistent.
  auto job = internal::BackendFor(P).InstallJob(*this, *bin, dir);
  // InstallJob has three results: an error ends the installation before any rule is applied, a
  // non-empty text means the job is not registered but the block should still go in, and an empty
  // text is success.
  if (!job) return {false, job.error().message};
  const std::string& job_failed = *job;

  // Has to follow the job's registration: apply() asks JobInstalled() and records the answer as
  // Persistent, which Describe relies on.
  auto r = Refresh();
  if (!job_failed.empty()) {
    if (!r.ok) return {false, r.message + "; the boot job could not be registered: " + job_failed};
    return {false, r.message + "; blocked until reboot; the boot job could not be registered: " +
                       job_failed};
  }
  // The message can say "installed" with ok false: the job is in place, but a layer failed in this
  // refresh.
  return {r.ok, "persistent C2 block installed (" + *bin + "); " + r.message};
}

// Runs both layers from the lists in I, which Refresh sets beforehand. The second layer is tried
// even when the first fails.
NetBlocker::Applied NetBlocker::apply() {
  Applied a;
  a.Blocked = BlockIPs();
  a.Sinkholed = SinkholeHosts();
  State& s = a.S;
  // Mode and BlockedIPs are read after BlockIPs() has run, so the record holds the values as that
  // call leaves them.
  s.Persistent = JobInstalled();
  s.Mode = Mode;
  if (I) {
    s.IPs = BlockedIPs;
    s.Hosts = static_cast<int64_t>(SinkholeNames(I->MaliciousHosts).size());
    s.IOCVersion = I->Version;
  }
  // One working layer is enough for OK, so OK can be true while Error is not empty.
  s.OK = a.Blocked || a.Sinkholed;
  if (!a.Blocked) s.Error = "firewall rules could not be applied";
  if (!a.Sinkholed) s.Error += "; hosts file could not be written";
  // When only the hosts file failed, the text starts with the separator, which is cut here. When
  // both failed, it joins the two reasons and nothing is trimmed.
  s.Error = std::string(base::strings::TrimPrefix(s.Error, "; "));
  // Written after a failure as well, so that Describe can report it.
  write_state(s);
  return a;
}

base::Outcome NetBlocker::Refresh() {
  // The lists already on this machine are applied before the download is tried, so the block does
  // not depend on the network, which may not be up yet at boot.
  I = system_iocs();
  Applied first = apply();
  if (!first.S.OK) return {false, first.S.Error};
  // Only what is in force is said to be: a layer that failed makes the refresh fail.
  auto result = [](const Applied& a, std::string done) -> base::Outcome {
    if (a.Blocked && a.Sinkholed) return {true, std::move(done)};
    return {false, fmt::format("{} (indicators {})", BlockSummary(a.Blocked, a.Sinkholed),
                               a.S.IOCVersion)};
  };
  std::string message = fmt::format("{} IPs blocked, {} hosts sinkholed (indicators {})",
                                    first.S.IPs, first.S.Hosts, first.S.IOCVersion);

  // Fetch, when set, takes the place of the download.
  auto fetched = Fetch ? Fetch() : update::FetchIOCs("");
  // A failed download is not a failed refresh: the first pass stands. Neither does a list of the
  // same or an older version cause a second pass.
  if (!fetched || !fetched->db ||
      iocs::CompareVersions(fetched->db->Version, first.S.IOCVersion) <= 0) {
    return result(first, message);
  }
  // Saved before it is applied. If saving fails the older lists stay in force, matching what the
  // next run will load from disk.
  if (!base::fs::WriteAtomic(internal::JoinOS(P, {SystemDir(), kSystemIOCsName}), fetched->raw,
                             0644)) {
    return result(first, message);
  }
  I = fetched->db;
  // Replaces the state written by the first pass, so the file describes the newer lists.
  Applied second = apply();
  if (!second.S.OK) return {false, second.S.Error};
  return result(second, fmt::format("{} IPs blocked, {} hosts sinkholed (indicators updated to {})",
                                    second.S.IPs, second.S.Hosts, second.S.IOCVersion));
}

base::Outcome NetBlocker::UninstallPersistent() {
  if (!admin()) return {false, "needs root/Administrator"};
  // What is left in place. Something that was not installed is no failure.
  std::vector<std::string> left;
  // The job goes first, so that a scheduled refresh cannot put the rules back while they are being
  // removed.
  internal::BackendFor(P).UninstallJob(*this, left);
  UnblockIPs();
  const bool hosts = UnsinkholeHosts();
  auto in_force = StillInForce();
  // Ensures a failed hosts rewrite is reported even when StillInForce() finds nothing; when it
  // does list something, that stands as the reason.
  if (!hosts && in_force.empty()) in_force.push_back("the hosts file could not be rewritten");
  left.insert(left.end(), in_force.begin(), in_force.end());

  const std::string dir = SystemDir();
  const std::string bin = SystemBin();
  internal::RemoveFile(left, state_path());
  internal::RemoveFile(left, internal::JoinOS(P, {dir, kSystemIOCsName}));
  internal::RemoveFile(left, bin);
  ::rmdir(parent_os(P, bin).c_str());  // only when empty
  ::rmdir(dir.c_str());
  // rmdir refuses a directory that still holds files, so foreign files keep theirs, and that is
  // not counted as left over. Only the entries in left turn the result into a failure.
  if (!left.empty()) {
    return {false, "persistent C2 block not fully removed: " + base::strings::Join(left, "; ")};
  }
  return {true, "persistent C2 block removed"};
}

// --- description ---

std::string NetBlocker::Describe() const {
  auto [st, found] = ReadState();
  const bool job = JobInstalled();
  // The record alone is not enough: if the job has since been removed, the answer falls through to
  // the cases below.
  if (found && st.Persistent && job) {
    std::string age = "unknown age";
    // An unreadable timestamp costs only the age, not the rest of the line.
    if (auto t = base::timefmt::ParseRFC3339(st.TS); t) {
      age = "applied " + human_age(base::timefmt::Now() - *t) + " ago";
    }
    std::string out = fmt::format("active (persistent; {} IPs, {} hosts; {}; indicators {})",
                                  st.IPs, st.Hosts, age, st.IOCVersion);
    if (!st.OK) out += " - last refresh failed: " + st.Error;
    // The live rules are queried only with administrator rights; otherwise the answer rests on the
    // state file and the job.
    if (admin() && Status() == "not active") {
      out += " - RULES MISSING; run: rookhollow protect --refresh";
    }
    return out;
  }
  // 0 means the boot time is unknown, so two unknown values must not count as the same boot.
  if (found && st.BootTime != 0 && st.BootTime == boot_time()) {
    return fmt::format(
        "active until reboot ({} IPs, {} hosts) - make it permanent: rookhollow protect --install",
        st.IPs, st.Hosts);
  }
  if (found) {
    return "not active (rules from a previous boot were lost) - " + std::string(kHint);
  }
  // Without a state file, rules may still be loaded, and only an administrator's query can show
  // them.
  if (admin()) {
    if (auto status = Status(); status != "not active") {
      return status + " (not persistent) - " + std::string(kHint);
    }
  }
  return "not active - " + std::string(kHint);
}

}  // namespace rookhollow::netblock
