// Verified download and install of a release, rollback and confirmation.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>

#include "base/base64.h"
#include "base/exec.h"
#include "base/filepath.h"
#include "base/fs.h"
#include "base/sha256.h"
#include "base/strings.h"
#include "update/internal.h"
#include "update/update.h"

namespace rookhollow::update {
namespace {

using base::Fail;
using base::Failf;

constexpr std::string_view kChecksums = "checksums.txt";
constexpr std::string_view kSignature = "checksums.txt.sig";
constexpr size_t kMaxChecksumLine = 64 * 1024;

std::unexpected<base::Error> PathError(std::string_view op, const std::string& path, int err) {
  return Fail(std::string(op) + " " + path + ": " + std::strerror(err));
}

struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

bool VerifyEd25519(std::string_view key, std::string_view sig, std::string_view msg) {
  std::unique_ptr<EVP_PKEY, PkeyDeleter> pkey(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.data()), key.size()));
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    return false;
  }
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
}

// Counts the bytes of the program download and reports them at most every 100 ms, on the first
// read and on every read at or after the end.
class progressReader {
 public:
  progressReader(std::function<void(int64_t, int64_t)> report, int64_t total)
      : report_(std::move(report)), total_(total) {}
  void Read(int64_t n) {
    done_ += n;
    if (!report_ || total_ <= 0) return;
    auto now = std::chrono::steady_clock::now();
    if (first_ || done_ >= total_ || now - last_ >= std::chrono::milliseconds(100)) {
      first_ = false;
      last_ = now;
      report_(std::min(done_, total_), total_);
    }
  }

 private:
  std::function<void(int64_t, int64_t)> report_;
  int64_t total_ = 0;
  int64_t done_ = 0;
  bool first_ = true;
  std::chrono::steady_clock::time_point last_{};
};

// The self-test's error: "exit status N" or "signal: NAME", else the start error.
std::string RunError(const base::exec::Output& out) {
  if (!out.started) return out.err;
  if (out.timed_out) return "signal: killed";
  if (out.code < 0) return "signal: terminated";
  if (out.code != 0) return "exit status " + std::to_string(out.code);
  return "<nil>";
}

// Drops the record of an install under way.
void clear_install(State& st) {
  st.Installing.clear();
  st.InstallingPrevious.clear();
  st.InstallingTime = 0;
  st.InstallingSHA256.clear();
  st.InstallingExe.clear();
}

}  // namespace

// ---- Verification ----

base::Status VerifySignature(std::string_view checksums, std::string_view signature,
                             const std::vector<std::string>& keys) {
  if (keys.empty()) return Fail("no signing key is built into this version; refusing to update");
  std::string sig;
  if (signature.size() == 64) {
    sig = std::string(signature);
  } else {
    auto decoded = base::base64::Decode(base::strings::TrimSpace(signature));
    if (!decoded || decoded->size() != 64) {
      return Fail("checksums.txt.sig is not an ed25519 signature");
    }
    sig = std::move(*decoded);
  }
  for (const auto& key : keys) {
    auto raw = base::base64::Decode(base::strings::TrimSpace(key));
    if (!raw || raw->size() != 32) continue;
    if (VerifyEd25519(*raw, sig, checksums)) return {};
  }
  return Fail("checksums.txt signature does not match any trusted key");
}

base::Result<std::string> ChecksumFor(std::string_view checksums, std::string_view name) {
  std::optional<std::string> found;
  base::fs::ForEachLine(checksums, kMaxChecksumLine + 1, [&](std::string_view line) {
    if (line.size() > kMaxChecksumLine) return false;
    auto fields = base::strings::Fields(line);
    if (fields.size() != 2) return true;
    std::string_view file = fields[1];
    if (file.starts_with('*')) file.remove_prefix(1);
    if (file != name) return true;
    found = base::strings::ToLower(fields[0]);
    return false;
  });
  if (!found) return Failf("checksums.txt has no entry for {}", name);
  return *found;
}

namespace {

// Lower-case hex SHA-256 of what the descriptor holds, read from its start.
base::Result<std::string> FdSHA256(int fd, const std::string& shown) {
  base::sha256::Digest digest;
  if (!digest.ok()) return Fail("sha256: cannot start the digest");
  std::string buf(64 * 1024, '\0');
  for (off_t at = 0;;) {
    ssize_t n = ::pread(fd, buf.data(), buf.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return PathError("read", shown, errno);
    if (n == 0) break;
    digest.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
    at += n;
  }
  std::string hex = digest.Hex();
  if (hex.empty()) return Fail("sha256: cannot finish the digest");
  return hex;
}

// Opens a regular file for reading, never through a link and never waiting on a FIFO.
base::Result<base::fs::Fd> OpenRegular(const std::string& path) {
  base::fs::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
  if (fd.get() < 0) return PathError("open", path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return Fail("read " + path + ": not a regular file");
  }
  return fd;
}

// Whether `path` still names the file open at `fd` (not a link, not another file put there).
bool SameFile(int fd, const std::string& path) {
  struct stat a {
  }, b{};
  return ::fstat(fd, &a) == 0 && ::lstat(path.c_str(), &b) == 0 && S_ISREG(b.st_mode) &&
         a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

base::Result<std::string> file_sha256(const std::string& path) {
  auto fd = OpenRegular(path);
  if (!fd) return std::unexpected(fd.error());
  return FdSHA256(fd->get(), path);
}

// ---- Updater ----

std::string ReportedVersion(std::string_view output) {
  auto words = base::strings::Fields(output);
  if (words.size() != 2 || words[0] != "Rookhollow") return {};
  return std::string(words[1]);
}

std::string Updater::AssetName() const {
  std::string name = "rookhollow-" + OS + "-" + Arch;
  if (OS == "windows") name += ".exe";
  return name;
}

namespace {

// A run's work folder beside the program: this prefix and mkdtemp's six characters.
constexpr std::string_view kWorkPrefix = ".rookhollow-update-";

bool is_work_name(std::string_view name) {
  if (name.size() != kWorkPrefix.size() + 6 || !name.starts_with(kWorkPrefix)) return false;
  return std::all_of(name.begin() + kWorkPrefix.size(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

}  // namespace

std::string Updater::work_dir() const {
  return base::filepath::Join({base::filepath::Dir(Exe), std::string(kWorkPrefix) + "XXXXXX"});
}

void Updater::remove_stale_work() const {
  const std::string dir = base::filepath::Dir(Exe);
  auto entries = base::fs::ReadDir(dir);
  if (!entries) return;
  for (const auto& e : *entries) {
    if (e.kind != base::fs::Kind::kDirectory || !is_work_name(e.name)) continue;
    const std::string path = base::filepath::Join({dir, e.name});
    struct stat st {};
    // Only a folder of this user's own, never through a link.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
      continue;
    }
    (void)base::fs::RemoveAll(path);
  }
}

base::Status Updater::download(const std::string& url, const std::string& path, int64_t limit,
                               int64_t expected_size) const {
  int fd = -1;
  int64_t copied = 0;
  std::optional<base::Error> write_error;
  std::optional<progressReader> progress;
  bool with_progress = Progress && limit == kProgramLimit;

  Sink sink;
  sink.on_ok = [&](int64_t content_length) -> base::Status {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return PathError("open", path, errno);
    int64_t total = content_length > 0 ? content_length : expected_size;
    progress.emplace(with_progress ? Progress : nullptr, total);
    return {};
  };
  sink.on_data = [&](std::string_view piece) -> bool {
    int64_t room = limit + 1 - copied;
    if (room <= 0) return false;
    if (static_cast<int64_t>(piece.size()) > room) piece = piece.substr(0, room);
    if (auto s = base::fs::WriteAll(fd, path, piece); !s) {
      write_error = s.error();
      return false;
    }
    copied += static_cast<int64_t>(piece.size());
    progress->Read(static_cast<int64_t>(piece.size()));
    return copied <= limit;
  };

  auto r = get_stream(Client, url, "application/octet-stream", sink);
  auto close_fd = [&]() -> base::Status {
    if (fd < 0) return {};
    int f = fd;
    fd = -1;
    if (::close(f) != 0) return PathError("close", path, errno);
    return {};
  };
  if (!r) {
    (void)close_fd();
    return std::unexpected(r.error().error);
  }
  if (write_error) {
    (void)close_fd();
    return std::unexpected(*write_error);
  }
  // The end of the body is one more read.
  if (copied <= limit && progress) progress->Read(0);
  if (auto s = close_fd(); !s) return s;
  if (copied > limit) return Failf("{} is larger than {} bytes", base::filepath::Base(path), limit);
  return {};
}

namespace {

// A second name for the program file at `from`, so that `from` itself is never missing: a hard
// link, or a copy where the file system has none. Its folder is synced, so the second name is
// on disk before anything replaces `from`.
base::Status KeepAside(const std::string& from, const std::string& to) {
  if (::link(from.c_str(), to.c_str()) != 0) {
    if (errno == ENOENT) return PathError("link", from, errno);
    (void)base::fs::Remove(to);
    if (auto s = base::fs::CopyFile(from, to); !s) return s;
  }
  (void)base::fs::SyncDir(base::filepath::Dir(to));
  return {};
}

// This run's own work folder, made fresh from the template (mode 0700): a name no other run and
// no user's file has, so that removing it removes only what this run made.
base::Result<std::string> MakeWorkDir(const std::string& tmpl) {
  std::string dir = tmpl;
  if (::mkdtemp(dir.data()) == nullptr) return PathError("mkdtemp", tmpl, errno);
  return dir;
}

// Whether `a` and `b` name the same file (links not followed).
bool SameEntry(const std::string& a, const std::string& b) {
  struct stat x {
  }, y{};
  return ::lstat(a.c_str(), &x) == 0 && ::lstat(b.c_str(), &y) == 0 && x.st_dev == y.st_dev &&
         x.st_ino == y.st_ino;
}

bool Contains(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

}  // namespace

base::Result<std::optional<base::fs::Fd>> Updater::lock_update() const {
  const std::string dir = base::filepath::Dir(Exe);
  base::fs::Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return PathError("open", dir, errno);
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::optional<base::fs::Fd>();
    return PathError("lock", dir, errno);
  }
  return std::optional<base::fs::Fd>(std::move(fd));
}

void Updater::record_refusal(const std::string& version, const std::string& error) const {
  auto lock = lock_state();
  if (!lock) return;
  State st = LoadState();
  st.Refused = version;
  st.RefusedError = error;
  st.RefusedTime = base::timefmt::Unix(base::timefmt::Now());
  if (st.InstallingExe == Exe) clear_install(st);
  (void)save_state(st);
}

std::optional<base::Error> Updater::settle(State& st) const {
  if (st.Installing.empty() || st.InstallingExe != Exe) return std::nullopt;
  const std::string version = st.Installing;
  auto digest = file_sha256(Exe);
  if (!digest) {
    return base::Wrap("cannot tell whether the stopped install of " + version + " finished: %w",
                      digest.error());
  }
  if (!st.InstallingSHA256.empty() && *digest == st.InstallingSHA256) {
    st.Version = version;
    st.Previous = st.InstallingPrevious;
    st.Time = st.InstallingTime;
    st.Starts = 0;
    st.Confirmed = false;
    log("update: the install of " + version + " was stopped after the swap; it is pending now");
  } else {
    // The old program is still in place: a second name of it kept for the swap goes.
    if (SameEntry(Exe, OldPath())) (void)base::fs::Remove(OldPath());
    st.Refused = version;
    st.RefusedError = std::string(kStoppedBeforeSwap);
    st.RefusedTime = base::timefmt::Unix(base::timefmt::Now());
    log("update: the install of " + version + " was stopped before the swap; nothing changed");
  }
  clear_install(st);
  if (auto s = save_state(st); !s) return s.error();
  return std::nullopt;
}

base::Status Updater::Apply(const Release& release) const {
  const std::string version = release.Version();
  if (CompareVersions(version, Current) != 1) {
    return Failf("{} is not newer than {}", version, Current);
  }
  if (IsWithdrawn(version)) return Failf("{} is withdrawn", version);
  if (Channel != "beta" && IsPrerelease(version)) {
    return Failf("{} is a pre-release; the stable channel takes none", version);
  }
  if (Keys.empty()) return Fail(std::string(kNoSigningKey));

  // One update at a time: a second run is refused rather than queued, since it chose its
  // release against a program that the first may have replaced.
  auto lock = lock_update();
  if (!lock) return std::unexpected(lock.error());
  if (!*lock) return Fail(std::string(kUpdateBusy));
  // A run stopped part way is settled first, and what it left of its work folder goes.
  State st;
  {
    auto state_lock = lock_state();
    if (!state_lock)
      return std::unexpected(base::Wrap("record update state: %w", state_lock.error()));
    st = LoadState();
    if (auto e = settle(st)) return std::unexpected(*e);
  }
  remove_stale_work();
  // Another update installed a release after this program started: installing again would
  // keep that release, not the one it replaced, as the old program.
  if (!st.Version.empty() && !st.Confirmed && st.Version != Current &&
      !Contains(st.Failed, st.Version) && CompareVersions(st.Version, Current) == 1) {
    return Failf("{} was installed by another update and has not started yet", st.Version);
  }
  step("locked", "");
  auto s = apply(release);
  if (!s) record_refusal(version, s.error().message);
  return s;
}

base::Status Updater::apply(const Release& release) const {
  const std::string version = release.Version();
  const std::string asset_name = AssetName();
  auto find = [&release](std::string_view name) -> const Asset* {
    for (const auto& a : release.Assets) {
      if (a.Name == name) return &a;
    }
    return nullptr;
  };
  const Asset* bin = find(asset_name);
  const Asset* sums = find(kChecksums);
  const Asset* sig = find(kSignature);
  if (bin == nullptr || sums == nullptr || sig == nullptr) {
    return Failf("release {} lacks {}, checksums.txt or checksums.txt.sig", release.Tag,
                 asset_name);
  }

  auto run_dir = MakeWorkDir(work_dir());
  if (!run_dir) return std::unexpected(run_dir.error());
  const std::string work = *run_dir;
  auto fail = [&work](base::Error e) -> base::Status {
    (void)base::fs::RemoveAll(work);
    return std::unexpected(std::move(e));
  };

  const std::string sums_path = base::filepath::Join({*run_dir, kChecksums});
  const std::string sig_path = base::filepath::Join({*run_dir, kSignature});
  const std::string staged = base::filepath::Join({*run_dir, asset_name});
  if (auto s = download(sums->URL, sums_path, kChecksumsLimit, sums->Size); !s) {
    return fail(base::Wrap("download: %w", s.error()));
  }
  if (auto s = download(sig->URL, sig_path, kSignatureLimit, sig->Size); !s) {
    return fail(base::Wrap("download: %w", s.error()));
  }
  if (auto s = download(bin->URL, staged, kProgramLimit, bin->Size); !s) {
    return fail(base::Wrap("download: %w", s.error()));
  }
  step("downloaded", staged);

  std::string sums_text = base::fs::ReadFile(sums_path, kChecksumsLimit).value_or("");
  std::string sig_text = base::fs::ReadFile(sig_path, kSignatureLimit).value_or("");
  if (auto s = VerifySignature(sums_text, sig_text, Keys); !s) return fail(s.error());
  auto want = ChecksumFor(sums_text, asset_name);
  if (!want) return fail(want.error());
  // The bytes hashed are those of the open file; its path must still name that file when it
  // is run and when it is installed.
  auto program = OpenRegular(staged);
  auto got = program ? FdSHA256(program->get(), staged) : base::Result<std::string>();
  if (!program || !got || *got != *want) {
    return fail(base::Error{fmt::format("{} SHA-256 mismatch (got {}, want {})", asset_name,
                                        program && got ? *got : "", *want)});
  }
  if (::fchmod(program->get(), 0755) != 0) return fail(PathError("chmod", staged, errno).error());
  step("verified", staged);
  auto changed = [&]() {
    return base::Error{fmt::format("{} changed after it was verified", asset_name)};
  };
  if (!SameFile(program->get(), staged)) return fail(changed());

  base::exec::Command test;
  test.name = staged;
  test.args = {"version"};
  test.timeout = kSelfTestTimeout;
  base::exec::Output out = base::exec::Run(test);
  std::string combined = out.started ? out.out + out.err : std::string();
  bool ran = out.ok() && !out.timed_out;
  // The signed program's own word on its version decides, not the unsigned release list.
  if (!ran || ReportedVersion(out.out) != version) {
    return fail(base::Error{fmt::format("new binary failed its self-test ({}): {}", RunError(out),
                                        base::strings::TrimSpace(combined))});
  }
  step("self-tested", staged);
  if (!SameFile(program->get(), staged)) return fail(changed());

  // The new program's bytes are on disk, and so is the record of the install, before anything
  // moves: whatever a stop leaves from here on, the next start can tell (settle).
  if (auto s = base::fs::Sync(program->get(), staged); !s) return fail(s.error());
  if (auto s = record_install(version, *want); !s) {
    return fail(base::Wrap("record update state: %w", s.error()));
  }
  step("recorded", staged);

  // The old program stays at Exe until one rename puts the new one there.
  const std::string old = OldPath();
  (void)base::fs::Remove(old);
  if (auto s = KeepAside(Exe, old); !s) {
    return fail(base::Wrap("move current binary aside: %w", s.error()));
  }
  step("kept", old);
  if (BeforeSwap) BeforeSwap();
  // The same file, and still the bytes that were verified: one written over in place keeps its
  // name and inode.
  auto again = FdSHA256(program->get(), staged);
  if (!SameFile(program->get(), staged) || !again || *again != *want) {
    (void)base::fs::Remove(old);
    return fail(changed());
  }
  if (auto s = base::fs::ReplaceDurably(staged, Exe); !s) {
    (void)base::fs::Remove(old);
    return fail(base::Wrap("install new binary: %w", s.error()));
  }
  step("swapped", Exe);
  (void)base::fs::RemoveAll(work);

  // A record that cannot be written now leaves the one of the install, which the next start
  // rolls forward.
  auto lock = lock_state();
  if (!lock) log("update: could not record state: " + lock.error().message);
  State st = LoadState();
  st.Version = version;
  st.Previous = Current;
  st.Time = st.Installing == version && st.InstallingTime != 0
                ? st.InstallingTime
                : base::timefmt::Unix(base::timefmt::Now());
  st.Starts = 0;
  st.Confirmed = false;
  if (st.InstallingExe == Exe) clear_install(st);
  if (lock) {
    if (auto s = save_state(st); !s) log("update: could not record state: " + s.error().message);
  }
  log("update: installed " + version + " (was " + Current + ")");
  return {};
}

base::Status Updater::record_install(const std::string& version, const std::string& sha256) const {
  auto lock = lock_state();
  if (!lock) return std::unexpected(lock.error());
  State st = LoadState();
  st.Installing = version;
  st.InstallingPrevious = Current;
  st.InstallingTime = base::timefmt::Unix(base::timefmt::Now());
  st.InstallingSHA256 = sha256;
  st.InstallingExe = Exe;
  return save_state(st);
}

base::Result<base::fs::Fd> Updater::lock_state() const {
  if (auto st = base::fs::MkdirAll(DataDir, 0700); !st) return std::unexpected(st.error());
  auto lock = base::fs::HoldLock(state_path() + ".lock");
  if (!lock) return std::unexpected(lock.error());
  return std::move(**lock);
}

Updater::StartResult Updater::roll_back(State& st) const {
  const std::string old = OldPath(), failed = FailedPath();
  if (!base::fs::Exists(old)) return {};
  // Recorded before anything moves: a stop part way never leads to this version again.
  if (!Contains(st.Failed, st.Version)) {
    st.Failed.push_back(st.Version);
    if (auto s = save_state(st); !s) return {false, s.error()};
  }
  (void)base::fs::Remove(failed);
  if (auto s = KeepAside(Exe, failed); !s) return {false, s.error()};
  if (BeforeSwap) BeforeSwap();
  if (auto s = base::fs::ReplaceDurably(old, Exe); !s) {
    (void)base::fs::Remove(failed);
    return {false, s.error()};
  }
  (void)base::fs::Remove(failed);
  log("update: " + st.Version + " did not start cleanly; rolled back to " + st.Previous);
  st.Version.clear();
  st.Starts = 0;
  st.Confirmed = false;
  auto s = save_state(st);
  return {true, s ? std::nullopt : std::optional(s.error())};
}

Updater::StartResult Updater::OnGuardStart(std::string_view heartbeat_version,
                                           base::timefmt::Time heartbeat_time) const {
  // While another process updates this program, this start is neither counted nor judged.
  auto update_lock = lock_update();
  if (!update_lock) return {false, update_lock.error()};
  if (!*update_lock) return {};
  auto lock = lock_state();
  if (!lock) return {false, lock.error()};
  State st = LoadState();
  if (auto e = settle(st)) return {false, e};
  remove_stale_work();
  if (st.Version.empty() || st.Confirmed || st.Version != Current) return {};

  auto installed = base::timefmt::FromUnix(st.Time);
  bool alive = heartbeat_version == st.Version && heartbeat_time >= installed;
  bool grace_over = base::timefmt::Now() - installed >= kStartGrace;
  if (st.Starts <= 0 || alive || grace_over) {
    st.Starts++;
    auto s = save_state(st);
    return {false, s ? std::nullopt : std::optional(s.error())};
  }
  // Started again soon after the install without a heartbeat of the new version: roll back.
  return roll_back(st);
}

Updater::HandoverResult Updater::CheckHandover(std::string_view heartbeat_version,
                                               base::timefmt::Time heartbeat_time) const {
  auto update_lock = lock_update();
  if (!update_lock) return {Handover::kWaiting, update_lock.error()};
  if (!*update_lock) return {Handover::kWaiting, std::nullopt};
  auto lock = lock_state();
  if (!lock) return {Handover::kWaiting, lock.error()};
  State st = LoadState();
  if (auto e = settle(st)) return {Handover::kWaiting, e};
  // Only the program that the pending update replaced waits for it.
  if (st.Version.empty() || st.Confirmed || st.Version == Current || st.Previous != Current) {
    return {};
  }
  auto installed = base::timefmt::FromUnix(st.Time);
  bool decided = Contains(st.Failed, st.Version);  // a rollback that was stopped part way
  if (!decided && heartbeat_version == st.Version && heartbeat_time >= installed) {
    return {Handover::kStarted, std::nullopt};
  }
  if (!decided && base::timefmt::Now() - installed < kHandoverGrace) {
    return {Handover::kWaiting, std::nullopt};
  }
  StartResult r = roll_back(st);
  return {r.rolled_back ? Handover::kRolledBack : Handover::kWaiting, r.error};
}

std::string Updater::Confirm(std::string_view heartbeat_version) const {
  auto lock = lock_state();
  if (!lock) return {};
  // The update lock comes second here (without waiting): an update under way is not settled.
  auto update_lock = lock_update();
  const bool updating = !update_lock || !*update_lock;
  State st = LoadState();
  if (!updating && settle(st)) return {};
  if (st.Version.empty() || st.Confirmed || st.Version != Current || heartbeat_version != Current) {
    return {};
  }
  st.Confirmed = true;
  if (!save_state(st)) return {};
  // The kept programs go only while no update is changing them; a later update replaces them.
  if (!updating) {
    (void)base::fs::Remove(OldPath());
    (void)base::fs::Remove(FailedPath());
  }
  return st.Version;
}

}  // namespace rookhollow::update
