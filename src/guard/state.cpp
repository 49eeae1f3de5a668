// The guard record, its constructor, guard.log, the heartbeat and the alert memory.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <utility>

#include "base/filepath.h"
#include "base/fs.h"
#include "base/quote.h"
#include "base/strings.h"
#include "guard/guard.h"
#include "helpers/helpers.h"

namespace rookhollow::guard {

namespace fs = base::fs;
namespace json = base::json;
namespace tf = base::timefmt;

namespace {

constexpr std::string_view kLogLayout = "2006-01-02 15:04:05";

std::string seen_path(const std::string& state_dir) {
  return base::filepath::Join({state_dir, "seen.json"});
}

// The alert memory of seen.json; empty when the file is missing or does not decode.
std::map<std::string, double> read_seen(const std::string& path) {
  std::map<std::string, double> out;
  auto data = fs::ReadFile(path, 64ll << 20);
  if (!data) return out;
  auto v = json::Parse(*data);
  if (!v || !v->is_object()) return out;
  for (const auto& [key, value] : v->items()) {
    auto n = json::AsFloat(value);
    if (!n) {
      if (value.is_null()) continue;
      return {};
    }
    out[key] = *n;
  }
  return out;
}

// Whether a process with this id exists (one of another user counts). Not asked on Windows.
bool process_exists(int64_t pid) {
#ifdef _WIN32
  (void)pid;
  return true;
#else
  if (pid > std::numeric_limits<pid_t>::max()) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
#endif
}

// Escapes control characters of each line of a console copy; the line breaks stay.
std::string console_text(std::string_view text) {
  std::string out;
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    out += base::EscapeControls(text.substr(start, nl == std::string_view::npos ? nl : nl - start));
    if (nl == std::string_view::npos) break;
    out += '\n';
    start = nl + 1;
  }
  return out;
}

}  // namespace

// --- heartbeat record ---

json::Json ToJson(const Heartbeat& h) {
  json::Json o = json::Json::object();
  o["ts"] = h.TS;
  o["pid"] = h.PID;
  o["phase"] = h.Phase;
  o["version"] = h.Version;
  o["iocs"] = h.IOCs;
  o["last_full"] = h.LastFull;
  o["repos"] = h.Repos;
  o["realtime"] = h.Realtime;
  o["action"] = h.Action;
  if (!h.LastFullStats.empty()) {
    json::Json stats = json::Json::object();
    for (const auto& [k, v] : h.LastFullStats) stats[k] = v;  // std::map: sorted keys
    o["last_full_stats"] = std::move(stats);
  }
  if (h.Done != 0) o["done"] = h.Done;
  if (h.Total != 0) o["total"] = h.Total;
  if (!h.Current.empty()) o["current"] = h.Current;
  return o;
}

base::Result<Heartbeat> HeartbeatFromJson(const json::Json& v) {
  Heartbeat h;
  json::ObjectReader r(v);
  r.Get("ts", h.TS);
  r.Get("pid", h.PID);
  r.Get("phase", h.Phase);
  r.Get("version", h.Version);
  r.Get("iocs", h.IOCs);
  // A number of seconds: written whole, but a writer may give it a fraction (it is read as a
  // float and the fraction dropped).
  r.With("last_full", [&](const json::Json& n) -> std::string {
    auto f = json::AsFloat(n);
    if (!f) return json::TypeError(n, "float64");
    if (!(*f > -9.2e18 && *f < 9.2e18)) return json::TypeError(n, "int64");
    h.LastFull = static_cast<int64_t>(*f);
    return {};
  });
  r.Get("repos", h.Repos);
  r.Get("realtime", h.Realtime);
  r.Get("action", h.Action);
  r.With("last_full_stats", [&](const json::Json& s) -> std::string {
    if (!s.is_object()) return json::TypeError(s, "map[string]int");
    for (const auto& [k, n] : s.items()) {
      if (n.is_null()) continue;
      auto i = json::AsInt(n);
      if (!i) return json::TypeError(n, "int");
      h.LastFullStats[k] = *i;
    }
    return {};
  });
  r.Get("done", h.Done);
  r.Get("total", h.Total);
  r.Get("current", h.Current);
  if (!r.ok()) return std::unexpected(*r.error());
  return h;
}

namespace {

[[maybe_unused]] std::string lock_path(const std::string& data_dir) {
  return base::filepath::Join({data_dir, kLockName});
}

#ifndef _WIN32
// A write lock of the whole file for fcntl. The guard's lock is an open-file-description lock:
// held by its descriptor (two guards in one process exclude each other too) and testable
// without taking it, so a look by status never makes a guard starting at that moment fail.
struct flock whole_file() {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  return fl;
}
#endif

HeartbeatStatus read_heartbeat(const std::string& data_dir, Time now) {
  HeartbeatStatus out;
  auto data = fs::ReadFile(base::filepath::Join({data_dir, "guard", "heartbeat.json"}), 1 << 20);
  if (!data) return out;
  auto v = json::Parse(*data);
  if (!v || !v->is_object()) return out;
  auto h = HeartbeatFromJson(*v);
  if (!h) return out;
  out.HB = std::move(*h);
  // A time out of range or ahead of this clock (set back since) tells nothing about the guard.
  const auto written = tf::FromUnixSeconds(out.HB->TS);
  const auto since = written ? tf::Since(*written, now) : std::nullopt;
  if (!since) {
    out.Stale = "the heartbeat's time is out of range";
    return out;
  }
  const auto age = tf::AgeOf(*written, now);
  if (!age) {
    out.Stale = "the heartbeat is dated " +
                tf::DurationString(std::chrono::duration_cast<std::chrono::seconds>(-*since)) +
                " ahead of this computer's clock";
    return out;
  }
  out.Age = *age;
  if (out.Age >= std::chrono::duration_cast<Duration>(kAliveAge)) return out;
  if (out.HB->PID > 0 && !process_exists(out.HB->PID)) {
    out.Stale = fmt::format("process {} that wrote the heartbeat is gone", out.HB->PID);
    return out;
  }
  out.Alive = true;
  return out;
}

}  // namespace

bool GuardHolding(const std::string& data_dir) {
#ifdef _WIN32
  // No open-file-description locks: a second guard is not noticed there.
  (void)data_dir;
  return false;
#else
  fs::Fd fd(::open(lock_path(data_dir).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  struct stat st {};
  if (!fd.is_open() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  struct flock fl = whole_file();
  if (::fcntl(fd.get(), F_OFD_GETLK, &fl) != 0) return false;
  return fl.l_type != F_UNLCK;
#endif
}

HeartbeatStatus ReadHeartbeat(const std::string& data_dir, Time now) {
  HeartbeatStatus out = read_heartbeat(data_dir, now);
  // A guard runs on this data directory, but its heartbeat says nothing of it: neither "not
  // running" nor the word of a frozen file.
  if (!out.Alive && out.Stale.empty() && GuardHolding(data_dir)) {
    out.Stale =
        out.HB ? "a guard holds this data folder, but its heartbeat is " +
                     tf::DurationString(std::chrono::duration_cast<std::chrono::seconds>(out.Age)) +
                     " old"
               : "a guard holds this data folder, but its heartbeat cannot be read";
  }
  return out;
}

int64_t FreeBytes(const std::string& dir) {
  std::error_code ec;
  const auto space = std::filesystem::space(dir, ec);
  if (ec) return -1;
  return static_cast<int64_t>(space.available);
}

base::Status saveJSON(const std::string& path, const json::Json& value) {
  return fs::WriteAtomic(path, json::Marshal(value), 0600);
}

findings::Severity journal_min_severity(std::string_view name) {
  return findings::ParseSeverity(name);
}

// --- the record ---

Guard::Guard(platform::Info p, std::string data_dir, std::string version, bool once, bool dry_run,
             ui::UI console, iocs::IOCsPtr i, config::Config cfg)
    : P(std::move(p)),
      DataDir(std::move(data_dir)),
      Cfg(std::move(cfg)),
      Version(std::move(version)),
      Once(once),
      DryRun(dry_run),
      UI(std::move(console)),
      I_(std::move(i)) {
  Notifier = notify::New(P, Cfg, DataDir);
  Prot = protect::New(P, I_, DataDir, &UI, DryRun);
  // The protector changes files only in the project roots (those that appear later too) and,
  // for a host finding, in the folder of the host's own locations where the host check found it.
  Prot->Roots = root_candidates();
  if (!P.Home.empty()) Prot->HostRoots.push_back(P.Home);
  for (const char* sys : {"/etc", "/Library", "/var/spool/cron"})
    Prot->HostRoots.push_back(P.root + sys);
  Prot->QuarantineMax = config::Mebibytes(Cfg.QuarantineKeepMB);

  stateDir_ = base::filepath::Join({DataDir, "guard"});
  logPath_ = base::filepath::Join({DataDir, "guard.log"});
  (void)fs::MkdirAll(stateDir_, 0700);

  J = journal::Open(DataDir, Version, I_ ? I_->Version : std::string());
  J->Disabled = !Cfg.Journal;
  J->MinSeverity = journal_min_severity(Cfg.JournalMinSeverity);
  protect::ImportHistory(J, DataDir);
  Prot->AttachJournal(J, "guard");
  J->OnError = [this](const std::string& why) { Log("journal: cannot write: " + why); };

  seen_ = read_seen(seen_path(stateDir_));
}

Guard::~Guard() {
  finish_dialogs();
  if (J) J->OnError = nullptr;
}

base::Result<std::unique_ptr<Guard>> New(const platform::Info& p, const std::string& data_dir,
                                         const std::string& version, bool once, bool dry_run,
                                         bool verbose) {
  auto i = iocs::Load(data_dir);
  if (!i) return std::unexpected(i.error());
  std::string problem;
  config::Config cfg = config::Load(data_dir, &problem);
  auto g = std::make_unique<Guard>(p, data_dir, version, once, dry_run, ui::New(true, !verbose),
                                   std::move(*i), std::move(cfg));
  if (!problem.empty()) g->Log(config::LoadWarning(problem));
  return g;
}

// --- log ---

void Guard::Log(const std::string& message) {
  const std::string line = tf::Format(Now(), kLogLayout) + " " + message;
  {
    std::lock_guard lock(log_mu_);
    journal::RotateFile(logPath_, kLogRotateSize);
    auto st = fs::AppendFile(logPath_, line + "\n", 0600);
    std::string failure = st ? std::string() : st.error().message;
    // A log that cannot be written is said once on standard error, and the guard goes on.
    if (!failure.empty() && failure != logFailing_) {
      std::fprintf(stderr, "rookhollow guard: cannot write the log: %s\n",
                   console_text(failure).c_str());
    }
    logFailing_ = std::move(failure);
  }
  if (!UI.Quiet) UI.P("{}{}", ui::Prefix("shield"), console_text(line));
}

LogFunc Guard::LogSink() {
  return [this](const std::string& message) { Log(message); };
}

// --- heartbeat ---

void Guard::heartbeat(std::string_view phase, const std::map<std::string, int64_t>& stats) {
  Heartbeat h;
  const Time now = Now();
  h.TS = std::chrono::duration<double>(now.time_since_epoch()).count();
  h.PID = ::getpid();
  h.Phase = std::string(phase);
  h.Version = Version;
  h.Action = Cfg.Action;
  h.LastFullStats = stats;
  std::function<std::string()> backend_now;
  {
    std::lock_guard lock(mu_);
    backend_now = backendNow_;
  }
  const std::string now_backend = backend_now ? backend_now() : std::string();
  {
    std::lock_guard lock(mu_);
    if (phase == "idle" && !stats.empty()) idleStats_ = stats;
    if (!now_backend.empty()) backend_ = now_backend;
    if (I_) h.IOCs = I_->Version;
    h.LastFull = lastFull_ == Time{} ? 0 : tf::Unix(lastFull_);
    h.Repos = static_cast<int64_t>(repos_.size());
    h.Realtime = backend_.empty() ? "off" : backend_;
    if (phase == "full") {
      h.Done = progDone_;
      h.Total = progTotal_;
      h.Current = progCurrent_;
    }
  }
  std::lock_guard lock(hb_mu_);
  const std::string path = base::filepath::Join({stateDir_, "heartbeat.json"});
  // Replaced by rename, but neither synced: the heartbeat is written on every tick and for every
  // target a full pass begins, and its worth ends with the process that writes it.
  auto saved = fs::WriteAtomicUnsynced(path, json::Marshal(ToJson(h)), 0600);
  if (saved) {
    hbFailing_ = false;
    return;
  }
  if (!hbFailing_) {
    Log("heartbeat: cannot write " + path + ": " + saved.error().message +
        "; status shows the guard's state as unknown until it can");
  }
  hbFailing_ = true;
  // An earlier heartbeat would go on saying alive: it goes (a full disk still lets it go).
  if (auto old = fs::Lstat(path); old && old->is_regular()) (void)fs::Remove(path);
}

base::Status Guard::Hold() {
#ifdef _WIN32
  return {};
#else
  const std::string path = lock_path(DataDir);
  auto fd = fs::OpenStored(path, O_RDWR, 0600);
  if (!fd) {
    Log("guard: cannot take the lock of the data folder: " + fd.error().message +
        "; a second guard on it would not be noticed");
    return {};
  }
  struct flock fl = whole_file();
  while (::fcntl(fd->get(), F_OFD_SETLK, &fl) != 0) {
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EACCES) {
      auto text = fs::ReadFile(path, 64);
      const std::string pid = text ? std::string(base::strings::TrimSpace(*text)) : std::string();
      return base::Fail("another guard is already running on the data folder " + DataDir +
                        (pid.empty() ? std::string() : " (pid " + pid + ")") + "; stop it first");
    }
    Log("guard: cannot take the lock of the data folder: " + std::string(std::strerror(errno)) +
        "; a second guard on it would not be noticed");
    return {};
  }
  // The process id, for the message a second guard gives.
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd->get(), 0) == 0) (void)fs::WriteAllAt(fd->get(), path, pid, 0);
  lock_ = std::move(*fd);
  return {};
#endif
}

void Guard::Release() { lock_.reset(); }

void Guard::progress(int64_t done, int64_t total, const std::string& path) {
  {
    std::lock_guard lock(mu_);
    progDone_ = done;
    progTotal_ = total;
    // The closing call of a root has no path: no target is being scanned.
    progCurrent_ = path.empty() ? std::string() : base::filepath::Base(path);
  }
  heartbeat("full");
}

std::vector<std::string> Guard::roots() const {
  return Cfg.Roots([this] { return P.CommonProjectDirs(); });
}

std::vector<std::string> Guard::root_candidates() const {
  return Cfg.RootCandidates([this] { return P.CommonProjectDirs(); });
}

// --- shared fields ---

iocs::IOCsPtr Guard::Indicators() const {
  std::lock_guard lock(mu_);
  return I_;
}

void Guard::SetIndicators(iocs::IOCsPtr i) {
  if (!i) return;
  // No response is running while the protector's record changes; the guard's own record is
  // swapped under mu_, and scans keep the record they started with.
  std::unique_lock prot(prot_mu_);
  Prot->I = i;
  // Every later journal line names the indicators in use.
  if (J) J->SetIOCs(i->Version);
  std::lock_guard lock(mu_);
  I_ = std::move(i);
}

std::vector<std::string> Guard::Repos() const {
  std::lock_guard lock(mu_);
  return repos_;
}

std::vector<std::string> Guard::Tracked() const {
  std::shared_ptr<const TrackedFiles> files;
  {
    std::lock_guard lock(mu_);
    files = tracked_;
  }
  std::vector<std::string> out;
  if (!files) return out;
  for (uint32_t n = 0; n < files->Count(); ++n) out.push_back(files->Path(n));
  return out;
}

Time Guard::LastFull() const {
  std::lock_guard lock(mu_);
  return lastFull_;
}

std::string Guard::Backend() const {
  std::lock_guard lock(mu_);
  return backend_;
}

std::string Guard::SweepID() const {
  std::lock_guard lock(mu_);
  return sweepID_;
}

std::map<std::string, double> Guard::Seen() const {
  std::lock_guard lock(mu_);
  return seen_;
}

}  // namespace rookhollow::guard
