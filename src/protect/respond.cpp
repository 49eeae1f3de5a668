// The response policy and the actions: kill, quarantine, payload strip, ignore-file line
// removal, confirmed delete and persistence removal.
#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <set>
#include <utility>

#include "base/filepath.h"
#include "base/fs.h"
#include "base/sha256.h"
#include "base/strings.h"
#include "findings/reasons.h"
#include "helpers/helpers.h"
#include "helpers/payload.h"
#include "helpers/readlog.h"
#include "protect/protect.h"
#include "protect/tree.h"

namespace rookhollow::protect {

namespace fs = base::fs;
namespace filepath = base::filepath;
namespace strings = base::strings;
using findings::Finding;
using namespace std::chrono_literals;

namespace {

std::string first_bytes(std::string_view s, size_t n) {
  return std::string(strings::CutBytes(strings::TrimSpace(s), n));
}

}  // namespace

bool isPersistence(std::string_view category) {
  return category.starts_with("persistence_") || category == "rat_footprint" ||
         category == "stage4_runtime";
}

bool NeedsDecision(const Finding& f) {
  if (f.Severity != findings::Severity::kCritical || f.Path.empty()) return false;
  return f.Meta.Cleanable || f.Meta.Quarantine || isPersistence(f.Category);
}

std::string Protector::ActionWord(const Finding& f) const {
  if (!f.Meta.StripLines.empty()) return "Remove hidden entries";
  if (f.Meta.Cleanable) return "Remove payload";
  if (isPersistence(f.Category)) return "Remove persistence";
  return std::string(prompt::kQuarantineLabel);
}

namespace {

thread_local std::string this_run;

// A name for one response run, unique across processes: its entries carry it, so a restore
// knows what stood at a path before the run.
std::string new_run_id() {
  static std::atomic<int64_t> counter{0};
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return fmt::format("{}-{}-{}", std::chrono::duration_cast<std::chrono::milliseconds>(now).count(),
                     ::getpid(), counter.fetch_add(1));
}

}  // namespace

const std::string& current_run() { return this_run; }

// --- policy ---

findings::Findings Protector::Respond(const findings::Findings& list, bool autoKill, bool act,
                                      const Asker& ask) {
  findings::Findings acted;
  {
    // Roots not held by the owner are held afresh for each response run (a long-running owner
    // may see a project folder made anew), then kept for the whole run.
    std::lock_guard lock(mu_);
    held_.clear();
  }
  // Every entry this run records names it (the calling thread runs the whole response).
  struct RunScope {
    std::string saved;
    RunScope() : saved(std::exchange(this_run, new_run_id())) {}
    ~RunScope() { this_run = std::move(saved); }
  } scope;
  Run run;
  const int64_t placed = placed_.load();
  for (const auto& fp : list) {
    if (!fp || fp->Severity != findings::Severity::kCritical) continue;
    Finding& f = *fp;
    bool ok = false;
    // The copies this finding's action adds, which the quarantine's limit spares.
    std::vector<std::string> made;
    struct Collect {
      std::vector<std::string>* saved;
      explicit Collect(std::vector<std::string>* to) : saved(std::exchange(recorded_copies(), to)) {}
      ~Collect() { recorded_copies() = saved; }
    };
    try {
      Collect collect(DryRun ? nullptr : &made);
      ok = decide(f, autoKill, act, ask, run);
    } catch (const std::exception& e) {
      f.Action = fmt::format("response failed: {}", e.what());
      ok = false;
    } catch (...) {
      f.Action = "response failed: unknown error";
      ok = false;
    }
    if (DryRun && !f.Action.empty() && !f.Action.starts_with("would") &&
        !f.Action.starts_with("already clean") && f.Action != findings::kGoneBeforeResponse) {
      f.Action = "would have: " + f.Action;
    }
    if (ok) acted.push_back(fp);
    if (ok && !f.Path.empty()) run.acted.try_emplace(f.Path, f.Action);
    if (!made.empty()) keep_within_limit(made);
  }
  if (placed_.load() != placed) warn_over_limit();
  return acted;
}

void Protector::warn_over_limit() {
  if (UI == nullptr || QuarantineMax <= 0) return;
  const int64_t use = quarantine_use(QDir);
  if (use <= QuarantineMax) return;
  UI->Warn(fmt::format(
      "The quarantine now takes {:.1f} MB, more than its limit of {} MB (quarantine_keep_mb): "
      "the next cleanup removes the oldest copies until it is within the limit",
      static_cast<double>(use) / 1048576.0, QuarantineMax >> 20));
}

void Protector::keep_within_limit(const std::vector<std::string>& made) {
  if (DryRun || QDir.empty()) return;
  auto turn = hold_responses();
  if (!turn) return;  // the next response or the daily cleanup keeps to the limit
  std::set<std::string> spare;
  for (const auto& copy : made) spare.insert(filepath::Dir(filepath::Clean(copy)));
  const std::vector<Entry> history = Entries();
  // Identical content is kept once: the newer copy stands for the older ones of its file.
  std::set<std::string> gone;
  for (const std::string& copy : made) {
    struct stat st {};
    if (::lstat(copy.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    std::string original, digest;
    for (const Entry& e : history) {
      if (e.Copy == copy) original = e.Original;
    }
    for (const Entry& e : history) {
      if (e.DryRun || e.Type == "purge" || e.Type == "restore" || e.Copy.empty() ||
          e.Original != original || e.Title == kAsideTitle) {
        continue;
      }
      const std::string place = filepath::Dir(filepath::Clean(e.Copy));
      if (spare.contains(place) || gone.contains(place) || !in_quarantine(QDir, e.Copy)) continue;
      struct stat old {};
      if (::lstat(e.Copy.c_str(), &old) != 0 || !S_ISREG(old.st_mode) ||
          old.st_size != st.st_size) {
        continue;
      }
      if (digest.empty()) digest = helpers::SHA256Whole(copy);
      if (digest.empty() || helpers::SHA256Whole(e.Copy) != digest) continue;
      if (expire_copy(*this, place, "expired: the same content is kept in a newer copy")) {
        gone.insert(place);
      }
    }
  }
  if (QuarantineMax > 0 && quarantine_use(QDir) > QuarantineMax) {
    (void)expire_in(*this, {}, QuarantineMax, false, base::timefmt::Now(), spare, true);
  }
}

bool Protector::decide(Finding& f, bool autoKill, bool act, const Asker& ask, Run& run) {
  if (f.Category == "malicious_process" || f.Category == "c2_connection") {
    return autoKill && f.Meta.Kill && Kill(f);
  }
  if (!NeedsDecision(f)) return false;
  if (KeptByUser(f)) {
    f.Action = std::string(kKeptAction);
    return false;
  }
  // A file this run removed already: its other findings are handled with it.
  if (auto it = run.acted.find(f.Path); it != run.acted.end() && !DryRun) {
    if (struct stat st{}; ::lstat(f.Path.c_str(), &st) != 0 && errno == ENOENT) {
      f.Action = "already handled: " + it->second;
      return false;
    }
  }
  // An action that found nothing at the path (removed during the question, or by another
  // response meanwhile) says so, rather than leaving the finding as if nothing had been tried.
  auto done = [&f](bool ok) {
    if (!ok && f.Action.empty()) {
      struct stat st {};
      if (::lstat(f.Path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
        f.Action = std::string(findings::kGoneBeforeResponse);
      }
    }
    return ok;
  };
  if (ask) {
    // What the question is about: a delete acts only while the file is still this one.
    std::optional<Flagged> flag;
    if (!f.Meta.Cleanable && !isPersistence(f.Category)) flag = flagged(f);
    // One question per file: the answer given for an earlier finding of the file stands.
    std::string verdict;
    if (auto it = run.answers.find(f.Path); it != run.answers.end()) {
      verdict = it->second;
    } else {
      verdict = std::string(ask(f, ActionWord(f)));
      run.answers.emplace(f.Path, verdict);
    }
    std::optional<fs::Fd> turn;
    if (verdict == prompt::kDelete) {
      return take_turn(f, turn) && done(offered(f));
    }
    if (verdict == prompt::kDeleteForGood || verdict == prompt::kDeleteByPolicy) {
      return take_turn(f, turn) &&
             done(confirmed(f, flag ? &*flag : nullptr, verdict == prompt::kDeleteForGood));
    }
    if (verdict == prompt::kKeep) {
      // Left as it is, and reported again: keeping is no allow.
      f.Action = std::string(kLeftByUser);
      return false;
    }
    if (verdict == prompt::kAllow) {
      // The content the question showed, not what stands at the path now.
      auto saved = AllowScanned(f, f.Title, kAllowedByAnswer);
      if (saved && !*saved) {
        f.Action = fmt::format("not allowed: {} {}", f.Path, kChangedNotAllowed);
        return false;
      }
      f.Action = std::string(kAllowedAction);
      if (!saved) f.Action += " (the decision could not be saved: " + saved.error().message + ")";
      return false;
    }
    if (!act) {
      f.Action = fmt::format("no decision ({}); left in place", verdict);
      return false;
    }
    if (!take_turn(f, turn) || !done(reversible(f))) return false;
    f.Action = fmt::format("no decision ({}); {}", verdict, f.Action);
    return true;
  }
  if (!act) return false;
  std::optional<fs::Fd> turn;
  return take_turn(f, turn) && done(reversible(f));
}

base::Result<std::optional<fs::Fd>> Protector::hold_responses() const {
  if (DryRun || QDir.empty()) return std::optional<fs::Fd>();
  const std::string path = filepath::Join({filepath::Dir(QDir), std::string(kRespondLock)});
  // Opened without following a link and without waiting on a FIFO; only a regular file is used.
  auto fd = fs::OpenStored(path, O_RDWR, 0600);
  if (!fd) return std::unexpected(fd.error());
  const auto until = std::chrono::steady_clock::now() + RespondWait;
  bool told = false;
  while (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return base::Fail(fmt::format("lock {}: {}", path, strerror(errno)));
    if (std::chrono::steady_clock::now() >= until) {
      return base::Fail(std::string(kAnotherResponse), base::ErrorKind::kBusy);
    }
    if (!told && fs::OnLockBusy) fs::OnLockBusy(path);
    told = true;
    ::usleep(20000);
  }
  return std::optional<fs::Fd>(std::move(*fd));
}

bool Protector::take_turn(Finding& f, std::optional<fs::Fd>& turn) const {
  auto held = hold_responses();
  if (!held) {
    const std::string& why = held.error().message;
    f.Action =
        held.error().Is(base::ErrorKind::kBusy)
            ? "response failed: " + why
            : "response failed: the response lock could not be taken (" + why + "); left as it is";
    return false;
  }
  turn = std::move(*held);
  return true;
}

namespace {

// The same file, whatever its change time (a rename that captures it moves that).
bool same_but_ctime(const findings::ReadIdentity& want, const findings::ReadIdentity& now) {
  findings::ReadIdentity x = want;
  x.CTimeNS = now.CTimeNS;
  return helpers::SameFile(x, now);
}

std::optional<findings::ReadIdentity> read_identity_at(int dirfd, const std::string& name) {
  struct stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return helpers::IdentityOf(st);
}

}  // namespace

std::optional<findings::ReadIdentity> Protector::expected(const Finding& f,
                                                          const findings::ReadIdentity& now) {
  const findings::ReadIdentity& read = f.Meta.Read;
  if (read.empty()) return std::nullopt;
  if (read.Changed || helpers::SameFile(read, now)) return read;
  std::lock_guard lock(mu_);
  if (auto it = left_.find(f.Path); it != left_.end() && !read.SHA256.empty() &&
                                    it->second.from.contains(read.SHA256) &&
                                    same_but_ctime(it->second.to, now)) {
    return it->second.to;
  }
  return read;
}

bool Protector::as_scanned(Finding& f, std::string_view failed, const findings::ReadIdentity& now,
                           const std::string* digest) {
  auto want = expected(f, now);
  if (!want) return true;
  bool ok = !want->Changed && helpers::SameFile(*want, now);
  if (ok && digest != nullptr && !want->SHA256.empty()) ok = *digest == want->SHA256;
  if (!ok) f.Action = fmt::format("{}: {} {}", failed, f.Path, kChangedSinceScan);
  return ok;
}

bool Protector::reversible(Finding& f) {
  if (isPersistence(f.Category)) return RemovePersistence(f);
  if (f.Meta.Cleanable) return Clean(f);
  if (f.Meta.Quarantine) return Quarantine(f);
  return false;
}

bool Protector::offered(Finding& f) {
  if (f.Meta.Cleanable) return Clean(f);
  if (isPersistence(f.Category)) return RemovePersistence(f);
  return Quarantine(f);
}

bool Protector::confirmed(Finding& f, const Flagged* flag, bool asked) {
  if (f.Meta.Cleanable) return Clean(f);
  if (isPersistence(f.Category)) return RemovePersistence(f);
  return Delete(f, flag, asked);
}

// --- where the actions may act ---

namespace {

// The deepest of `roots` that holds `path` lexically (both absolute and clean), or none.
std::optional<std::string> deepest(const std::string& path, const std::vector<std::string>& roots) {
  std::optional<std::string> best;
  for (const auto& r : roots) {
    if (r.empty()) continue;
    const std::string root = filepath::Clean(filepath::Abs(helpers::expand(r)));
    if (root != "/" && !helpers::IsUnderClean(path, {root})) continue;
    if (!best || root.size() > best->size()) best = root;
  }
  return best;
}

}  // namespace

base::Result<Protector::Under> Protector::root_for(const std::string& path_in) {
  if (Roots.empty() && HostRoots.empty()) return Under{};
  const std::string path = filepath::Clean(filepath::Abs(path_in));
  // A root held when the scan started is the one used, whatever the path names now.
  auto held = [&](const std::string& root) -> base::Result<helpers::RootPtr> {
    for (const auto& h : Held) {
      if (h && (h->given() == root || h->real() == root)) return h;
    }
    std::lock_guard lock(mu_);
    if (auto it = held_.find(root); it != held_.end()) return it->second;
    auto h = helpers::Root::Hold(root);
    if (!h) return std::unexpected(h.error());
    held_[root] = *h;
    return *h;
  };
  if (auto root = deepest(path, Roots)) {
    auto h = held(*root);
    if (!h) return std::unexpected(h.error());
    return Under{{*h}, true};
  }
  // Also a project file named by its resolved path.
  for (const auto& h : Held) {
    if (h && helpers::IsUnderClean(path, {h->real()})) return Under{{h}, true};
  }
  // A host finding: only within the folder the host check named, below a host location.
  const std::string dir = filepath::Dir(path);
  if (deepest(dir, HostRoots)) {
    auto h = held(dir);
    if (!h) return std::unexpected(h.error());
    return Under{{*h}, false};
  }
  return base::Fail(path_in + " lies outside the scanned folders");
}

std::string Protector::refuse(const std::string& path, bool rewrite) {
  if (auto under = root_for(path); !under) return under.error().message;
  if (rewrite) {
    if (auto info = fs::Lstat(path); info && info->is_symlink()) {
      return path + " is a symbolic link";
    }
  }
  return {};
}

namespace {

// What a rewrite compares once the old file is out of the way: the exchange itself moves its
// change time, so that was compared just before.
bool same_content(const tree::Identity& a, const tree::Identity& b) {
  tree::Identity x = a;
  x.ctime = b.ctime;
  return tree::same(x, b);
}

std::optional<tree::Identity> identity_at(int dirfd, const std::string& name) {
  struct stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return tree::identity_of(st);
}

// Why a folder refused a write, in words: "" when this user may write in it, else that it may
// not, and who owns the folder when that is another user (whom to run as instead).
std::string not_writable(const helpers::Folder& dir) {
  if (::faccessat(dir.fd(), ".", W_OK, AT_EACCESS) == 0) return "";
  struct stat st {};
  if (::fstat(dir.fd(), &st) != 0 || st.st_uid == ::geteuid()) {
    return "; this user may not write in " + dir.path();
  }
  std::string owner = fmt::format("user id {}", st.st_uid);
  if (const struct passwd* pw = ::getpwuid(st.st_uid); pw != nullptr && pw->pw_name != nullptr) {
    owner = pw->pw_name;
  }
  return "; the folder " + dir.path() + " belongs to another user (" + owner +
         "): run the scan as its owner";
}

}  // namespace

base::Status Protector::rewrite(const helpers::Folder& dir, const std::string& name,
                                const Rewritable& was, std::string_view data) {
  const std::string path = dir.Join(name);
  // The new content is made in a private folder beside the file, then exchanged with the file
  // in one step: what is then taken out is checked to be the very file read, and put back when
  // it is not, so a file swapped in or saved meanwhile is never lost.
  auto priv = tree::Private::Make(dir.fd(), dir.path(), tree::PrivateKind::kRewrite);
  if (!priv) return base::Fail(priv.error().message + not_writable(dir));
  std::string as;
  auto made_fd = priv->Fresh(as);
  if (!made_fd) return std::unexpected(made_fd.error());
  const char* fresh_as = as.c_str();
  const std::string fresh = priv->shown(fresh_as);
  step("fresh");
  {
    fs::Fd fd = std::move(*made_fd);
    base::Status s = fs::WriteAll(fd.get(), fresh, data);
    if (s && ::geteuid() == 0)
      (void)!::fchown(fd.get(), static_cast<uid_t>(was.uid), static_cast<gid_t>(was.gid));
    if (s) {
      // The file keeps its own attributes and modification time.
      tree::write_xattrs(fd.get(), was.xattrs);
      const struct timespec times[2] = {{0, UTIME_OMIT}, was.id.mtime};
      (void)::futimens(fd.get(), times);
    }
    if (s && ::fchmod(fd.get(), static_cast<mode_t>(was.mode & 07777)) != 0)
      s = fs::PathError("chmod", fresh, errno);
    if (s) s = fs::Sync(fd.get(), fresh);
    if (s && ::close(fd.release()) != 0) s = fs::PathError("close", fresh, errno);
    if (!s) {
      ::unlinkat(priv->fd(), fresh_as, 0);
      return s;
    }
  }
  auto made = priv->Stat(fresh_as);
  auto changed = [&]() {
    ::unlinkat(priv->fd(), fresh_as, 0);
    return base::Fail(path + " changed while it was being cleaned; it is left as it is");
  };
  if (!made) return changed();
  step("rewrite");
  if (auto s = dir.Check(); !s) {
    ::unlinkat(priv->fd(), fresh_as, 0);
    return s;
  }
  auto now = identity_at(dir.fd(), name);
  if (!now || !tree::same(*now, was.id)) return changed();
  if (auto s = priv->Exchange(fresh_as, name); !s) {
    ::unlinkat(priv->fd(), fresh_as, 0);
    return s;
  }
  step("exchanged");
  auto taken = priv->Stat(fresh_as);
  // The bytes too: a write through a mapping moves no time of the file.
  if (!taken || !same_content(was.id, tree::identity_of(*taken)) ||
      helpers::SHA256At(priv->fd(), fresh_as) != base::sha256::Hex(was.content)) {
    // Not the file read: it goes back, unless the name no longer holds the new content either.
    auto at_name = identity_at(dir.fd(), name);
    if (at_name && at_name->ino == made->st_ino && at_name->dev == made->st_dev) {
      if (auto s = priv->Exchange(fresh_as, name); s) return changed();
    }
    return base::Fail(path + " changed while it was being cleaned; what stood there is kept at " +
                      fresh);
  }
  // What now stands at the name is this rewrite's, made from exactly what was read: findings
  // scanned before still hold for it.
  if (auto at = read_identity_at(dir.fd(), name); at &&
                                                  at->Ino == static_cast<int64_t>(made->st_ino) &&
                                                  at->Dev == static_cast<int64_t>(made->st_dev)) {
    at->SHA256 = base::sha256::Hex(data);
    const std::string from = base::sha256::Hex(was.content);
    std::lock_guard lock(mu_);
    Left& l = left_[path];
    if (l.to.SHA256 != from) l.from.clear();
    l.from.insert(from);
    l.to = std::move(*at);
  }
  // The old file, checked and out of the way, is the copy's original.
  if (::unlinkat(priv->fd(), fresh_as, 0) != 0) return fs::PathError("unlinkat", fresh, errno);
  (void)fs::Sync(dir.fd(), dir.path());
  return {};
}

std::string kept_part(std::string_view content, int64_t cut) {
  std::string kept(strings::TrimRight(content.substr(0, static_cast<size_t>(cut)), " \t"));
  if (kept.empty() || kept.back() != '\n') kept.push_back('\n');
  return kept;
}

std::string kept_lines(std::string_view content, const std::set<std::string, std::less<>>& texts,
                       std::vector<std::string>* removed, int64_t* lines) {
  std::string kept;
  std::set<std::string_view> noted;
  int64_t count = 0;
  std::string_view rest = content;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = nl == std::string_view::npos ? rest : rest.substr(0, nl + 1);
    rest.remove_prefix(line.size());
    std::string_view t = strings::TrimSpace(line);
    if (t.starts_with('/')) t.remove_prefix(1);
    if (texts.contains(t)) {
      ++count;
      if (noted.insert(t).second && removed != nullptr) removed->emplace_back(t);
    } else {
      kept.append(line);
    }
  }
  if (lines != nullptr) *lines = count;
  return kept;
}

std::optional<helpers::Folder> Protector::open_for(Finding& f, std::string_view failed,
                                                   bool rewrite, std::string& name) {
  step("check");
  if (f.Path.empty()) return std::nullopt;
  // Nothing there: nothing to do. A path the system cannot look up whole (longer than PATH_MAX)
  // is looked up below, through its folder's handle.
  if (struct stat st{};
      ::lstat(f.Path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
    return std::nullopt;
  }
  if (auto why = refuse(f.Path, rewrite); !why.empty()) {
    f.Action = std::string(failed) + ": " + why;
    return std::nullopt;
  }
  step("open");
  auto under = root_for(f.Path);
  if (!under) {
    f.Action = std::string(failed) + ": " + under.error().message;
    return std::nullopt;
  }
  helpers::FolderOptions opts = where();
  opts.follow_inside = under->follow_inside;
  auto dir = helpers::OpenParent(f.Path, under->roots, name, opts);
  if (!dir) {
    f.Action = std::string(failed) + ": " + dir.error().message;
    return std::nullopt;
  }
  struct stat st {};
  if (::fstatat(dir->fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT)
      f.Action = std::string(failed) + ": " + fs::PathError("lstat", f.Path, errno).error().message;
    return std::nullopt;
  }
  if (rewrite && S_ISLNK(st.st_mode)) {
    f.Action = std::string(failed) + ": " + f.Path + " is a symbolic link";
    return std::nullopt;
  }
  return std::move(*dir);
}

std::optional<Protector::Rewritable> Protector::open_to_rewrite(Finding& f) {
  std::string name;
  auto dir = open_for(f, "clean failed", true, name);
  if (!dir) return std::nullopt;
  step("read");
  // A file replaced while it is read (another responder's exchange, a save) is read again as
  // it is then, a few times at most.
  std::string data;
  struct stat st {};
  for (int tries = 0;; ++tries) {
    fs::Fd fd(::openat(dir->fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
      if (errno != ENOENT)
        f.Action = "clean failed: " + fs::PathError("open", f.Path, errno).error().message;
      return std::nullopt;
    }
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kCleanCap) {
      return std::nullopt;
    }
    data.assign(static_cast<size_t>(st.st_size) + 1, '\0');
    const ssize_t n = fs::ReadFull(fd.get(), data.data(), data.size());
    if (n < 0 || n > kCleanCap) return std::nullopt;
    data.resize(static_cast<size_t>(n));
    struct stat after {};
    if (::fstat(fd.get(), &after) == 0 &&
        tree::same(tree::identity_of(st), tree::identity_of(after)) &&
        static_cast<off_t>(data.size()) == st.st_size) {
      break;
    }
    if (tries == 2) {
      f.Action = "clean failed: " + f.Path + " changed while it was being read";
      return std::nullopt;
    }
  }
  Rewritable r{std::move(*dir), std::move(name), std::move(data)};
  r.id = tree::identity_of(st);
  r.read = helpers::IdentityOf(st);
  r.mode = st.st_mode & 07777;
  r.uid = st.st_uid;
  r.gid = st.st_gid;
  if (fs::Fd fd(
          ::openat(r.dir.fd(), r.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      fd.get() >= 0) {
    struct stat now {};
    if (::fstat(fd.get(), &now) == 0 && tree::same(tree::identity_of(now), r.id)) {
      r.xattrs = tree::read_xattrs(fd.get());
    }
  }
  return r;
}

std::optional<Protector::Stash> Protector::replace_keeping(
    Finding& f, const Rewritable& file, std::string_view data,
    const std::function<Entry(const Stash&)>& entry) {
  step("copy");
  // The copy is made from the bytes read, so it holds exactly what the rewrite replaces.
  Stash copy = stash_bytes(file.name, file.content, file.mode, f.Path);
  copy.uid = file.uid;
  copy.gid = file.gid;
  copy.mtime_ns = static_cast<int64_t>(file.id.mtime.tv_sec) * 1000000000 + file.id.mtime.tv_nsec;
  if (copy.status && !DryRun) {
    // The copy keeps the file's attributes and time, which a restore gives back.
    if (fs::Fd fd(::open(copy.copy.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC)); fd.get() >= 0) {
      tree::write_xattrs(fd.get(), file.xattrs);
      const struct timespec times[2] = {{0, UTIME_OMIT}, file.id.mtime};
      (void)::futimens(fd.get(), times);
    }
  }
  if (!copy.status) {
    f.Action = copy.refused ? "clean failed: " + copy.status.error().message
                            : "clean failed (backup error)";
    return std::nullopt;
  }
  step("record");
  // The copy is in the history before the file changes: an interruption after the rewrite
  // always leaves a copy that restore finds.
  Entry done = entry(copy);
  if (!record(done) && !DryRun) {
    drop(copy);
    f.Action = "clean failed: the copy could not be recorded in " + Index;
    return std::nullopt;
  }
  if (!DryRun) {
    step("write");
    if (auto s = rewrite(file.dir, file.name, file, data); !s) {
      // Another responder that made the same change leaves the file as this one would have.
      const bool same_result = tree::holds(file.dir.fd(), file.name, data);
      f.Action = same_result ? "already clean" : "clean failed: " + s.error().message;
      f.Meta.Cut = 0;
      // The outcome follows the entry recorded before, so no list counts it as done.
      Entry undone = done;
      undone.Undone = true;
      undone.RemovedBytes = 0;
      undone.Cut = 0;
      if (!same_result) undone.OK = false;
      undone.Reason = findings::WhyAction(f);
      record(std::move(undone));
      return std::nullopt;
    }
  }
  return copy;
}

Entry Protector::entry_with(const Finding& f, std::string_view type, const helpers::Folder& dir,
                            const Stash& copy) const {
  Entry e = entryFor(f, type);
  name_copy(e, copy);
  e.Root = dir.root();
  e.RootReal = dir.real_root();
  struct stat st {};
  if (::fstat(dir.fd(), &st) == 0) e.DirMode = st.st_mode & 07777;
  return e;
}

// --- actions ---

helpers::Leftover Protector::ResolveLeftover(int dirfd, const std::string& dir,
                                             const std::string& name) {
  return resolve_noting(dirfd, dir, name, nullptr);
}

helpers::Leftover Protector::resolve_noting(
    int dirfd, const std::string& dir, const std::string& name,
    std::vector<std::pair<std::string, std::string>>* kept) {
  const tree::PrivateKind kind = tree::private_kind(name);
  if (kind == tree::PrivateKind::kNone) return {};
  if (DryRun) return {};
  // What a quarantine that stopped before it recorded its copy took aside is settled as its
  // intent says (this folder among them).
  if (kind == tree::PrivateKind::kCapture) {
    for (const Stopped& s : SettleStopped()) {
      if (kept != nullptr && !s.copy.empty()) kept->emplace_back(s.original, s.copy);
    }
    if (struct stat st{};
        ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
      helpers::Leftover settled;
      settled.ours = settled.changed = true;
      return settled;
    }
  }
  return resolve_here(dirfd, dir, name,
                      [&](int pfd, const std::string& entry, const std::string& shown,
                          const std::string& original) {
                        // (Named once recorded, also when some of it stays beside the name.)
                        std::string copy;
                        const bool gone = keep_aside(pfd, entry, shown, original, &copy);
                        if (kept != nullptr && !copy.empty()) kept->emplace_back(original, copy);
                        return gone;
                      });
}

helpers::Leftover Protector::resolve_here(int dirfd, const std::string& dir,
                                          const std::string& name, const tree::MoveAside& aside) {
  // The copies recorded of files of this folder, by the path it was scanned under or resolves to.
  const std::string folder = filepath::Clean(dir);
  const std::string real = fs::RealPath(folder).value_or(folder);
  std::vector<Entry> copies;
  for (auto& e : Entries()) {
    if (e.Copy.empty() || e.DryRun) continue;
    const std::string from = filepath::Dir(e.Original);
    if ((from == folder || from == real) && fs::Exists(e.Copy)) copies.push_back(std::move(e));
  }
  // A copy holds it, or it is what a strip left of one (a restore took it out of the way).
  auto recorded = [&](int pfd, const std::string& entry) {
    return std::any_of(copies.begin(), copies.end(), [&](const Entry& e) {
      return tree::covered(e.Copy, pfd, entry) || stripped_form(e, pfd, entry);
    });
  };
  return tree::resolve_leftover(dirfd, dir, name, recorded, aside);
}

bool Protector::Kill(Finding& f) {
  const int64_t pid = f.Meta.PID;
  if (pid <= 0 || pid == ::getpid()) return false;
  if (DryRun) {
    f.Action = fmt::format("would kill PID {}", pid);
    return true;
  }
  // The platform re-checks, right before the signal and through a pidfd where there is one,
  // that the process still runs the command line of the finding: a reused PID is never killed.
  // The finding shows that line masked; the check takes it as it was listed.
  const bool ok = P.Kill(pid, f.Meta.RawCmd.empty() ? f.Meta.Cmd : f.Meta.RawCmd);
  f.Action =
      ok ? fmt::format("killed PID {}", pid) : fmt::format("kill PID {} failed (permission?)", pid);
  Entry e = entryFor(f, "kill");
  e.Original.clear();
  e.PID = pid;
  e.Cmd = f.Meta.Cmd;
  e.OK = ok;
  record(std::move(e));
  return ok;
}

bool Protector::Quarantine(Finding& f) {
  std::string name;
  auto dir = open_for(f, "quarantine failed", false, name);
  if (!dir) return false;
  // Only the file its rule read (when the finding says what that was).
  std::optional<findings::ReadIdentity> want;
  if (!f.Meta.Read.empty()) {
    auto now = read_identity_at(dir->fd(), name);
    if (!now) return false;  // gone meanwhile
    if (!as_scanned(f, "quarantine failed", *now, nullptr)) return false;
    want = expected(f, *now);
  }
  if (DryRun) {
    step("copy");
    Stash copy = stash_at(*dir, name, true);
    f.Action = "quarantined to " + copy.copy;
    step("record");
    record(entry_with(f, "quarantine", *dir, copy));
    say("Quarantined " + f.Path, "Would quarantine " + f.Path);
    return true;
  }
  auto copy_failed = [](const Stash& c) {
    return c.refused ? "quarantine failed: " + c.status.error().message
                     : std::string("quarantine failed (copy error)");
  };
  // The place of the copy first, with a mark that says what is taken next and where to, so a
  // run that stops before the copy is recorded leaves what a later one settles.
  step("place");
  Stash copy;
  if (!place_for(dir->fd(), name, name, f.Path, copy)) {
    f.Action = copy_failed(copy);
    return false;
  }
  // Captured then: one rename takes the entry into a private folder beside it, so the copy,
  // the checks and the removal all work on exactly what stood at the name then, and anything
  // written at the name meanwhile stays.
  step("capture");
  auto priv = tree::Private::Make(dir->fd(), dir->path());
  if (!priv) {
    drop(copy);
    f.Action = "quarantine failed: " + priv.error().message;
    return false;
  }
  Entry intent = entry_with(f, "quarantine", *dir, copy);
  intent.Run = current_run();
  if (auto s = note_intent(copy, priv->name(), intent); !s) {
    drop(copy);
    f.Action = "quarantine failed: " + s.error().message;
    return false;
  }
  // Under its own name, so a run that stops before the end leaves it where a later run knows
  // where it goes back.
  const char* taken = name.c_str();
  auto took = priv->Take(name, taken);
  if (!took || !*took) {
    drop(copy);
    if (!took) f.Action = "quarantine failed: " + took.error().message;
    return false;  // (or gone meanwhile)
  }
  // Puts the captured entry back at its name (never over something new there).
  auto give_back = [&](std::string why) {
    f.Action = std::move(why);
    if (!priv->Stat(taken)) return false;
    if (auto s = priv->Give(taken, name); !s) {
      f.Action += "; what stood at " + f.Path + " is kept at " + priv->shown(taken);
    }
    return false;
  };
  const std::string changed = fmt::format("quarantine failed: {} {}", f.Path, kChangedSinceScan);
  std::optional<struct stat> held;
  if (want) {
    // What was taken must be the file checked, with the bytes the rule read.
    step("verify");
    held = priv->Stat(taken);
    if (!held || !same_but_ctime(*want, helpers::IdentityOf(*held))) {
      drop(copy);
      return give_back(changed);
    }
    if (S_ISREG(held->st_mode) && !want->SHA256.empty() &&
        helpers::SHA256At(priv->fd(), name) != want->SHA256) {
      drop(copy);
      return give_back(changed);
    }
  }

  step("copy");
  tree::Identities ids;
  fill(copy, priv->fd(), taken, f.Path, &ids);
  if (!copy.status) return give_back(copy_failed(copy));
  // Written to since it was checked (by a program that had it open): not what was scanned.
  if (auto after = priv->Stat(taken);
      held && (!after || !tree::same(tree::identity_of(*held), tree::identity_of(*after)))) {
    drop(copy);
    return give_back(changed);
  }
  f.Action = "quarantined to " + copy.copy;
  Entry e = entry_with(f, "quarantine", *dir, copy);
  step("record");
  // The copy is in the history before anything is removed, so a removal that stops part-way
  // never leaves an unrecorded copy behind.
  if (!record(e)) {
    drop(copy);
    return give_back("quarantine failed: the copy could not be recorded in " + Index);
  }
  // Written through a mapping while it was copied and recorded (no time of the file moves):
  // not what was scanned, and not what the copy holds. It goes back, and the entry is undone.
  if (held && S_ISREG(held->st_mode) && !want->SHA256.empty() &&
      helpers::SHA256At(priv->fd(), taken) != want->SHA256) {
    give_back(changed);
    drop(copy);
    Entry undone = std::move(e);
    undone.Undone = true;
    undone.OK = false;
    undone.Reason = findings::WhyAction(f);
    record(std::move(undone));
    return false;
  }
  step("remove");
  // Only what is still exactly what was copied goes; anything new or changed since goes back.
  auto all = tree::remove_copied(priv->fd(), taken, f.Path, ids);
  if (!all || !*all) {
    const std::string why =
        all ? f.Path + " changed while it was being quarantined" : all.error().message;
    give_back("quarantine failed: " + why + " (the whole of it is kept in " + copy.copy +
              "; restore puts back what was removed)");
    e.Partial = true;
    record(std::move(e));
    return false;
  }
  (void)fs::Sync(dir->fd(), dir->path());
  say("Quarantined " + f.Path, "Would quarantine " + f.Path);
  return true;
}

bool Protector::Clean(Finding& f) {
  if (!f.Meta.StripLines.empty()) return cleanLines(f);
  auto file = open_to_rewrite(f);
  if (!file) return false;
  const std::string& content = file->content;
  if (!I) {
    f.Action = "response failed: no indicator database";
    return false;
  }
  int64_t cut = helpers::PayloadCut(content, *I);
  if (cut < 0) {
    // The payload is gone already (another responder, or an earlier finding's strip).
    f.Action = "already clean";
    std::lock_guard lock(mu_);
    if (auto it = stripped_.find(f.Path);
        it != stripped_.end() && it->second.size == content.size() &&
        it->second.hash == std::hash<std::string_view>{}(content)) {
      f.Action = "already clean: " + it->second.action;
    }
    return false;
  }
  // The payload is still there: acted on only in the file its rule read.
  if (const std::string digest = base::sha256::Hex(content);
      !as_scanned(f, "clean failed", file->read, &digest)) {
    return false;
  }
  std::string_view tail;
  if (cut > 0) {
    tail =
        strings::TrimRight(std::string_view(content).substr(static_cast<size_t>(cut)), " \t\r\n");
  }
  if (cut == 0 || tail.empty() || tail.find('\n') != std::string_view::npos) {
    // The payload starts the file, or text follows it: the whole file goes.
    file.reset();
    f.Meta.MidFileInjection = true;
    if (!Quarantine(f)) return false;
    f.Action = "payload is not a trailing append; whole file " + f.Action;
    return true;
  }
  const std::string kept = kept_part(content, cut);
  const int64_t removed = static_cast<int64_t>(content.size()) - static_cast<int64_t>(kept.size());
  auto copy = replace_keeping(f, *file, kept, [&](const Stash& c) {
    f.Meta.Cut = cut;
    f.Action = fmt::format("removed {} bytes of payload (original in {})", removed, c.copy);
    Entry e = entry_with(f, "clean", file->dir, c);
    e.Cut = cut;
    e.RemovedBytes = removed;
    return e;
  });
  if (!copy) {
    f.Meta.Cut = 0;
    return false;
  }
  {
    std::lock_guard lock(mu_);
    stripped_[f.Path] = {std::hash<std::string_view>{}(kept), kept.size(), f.Action};
  }
  say("Stripped payload from " + f.Path, "Would strip the payload from " + f.Path);
  return true;
}

bool Protector::cleanLines(Finding& f) {
  auto file = open_to_rewrite(f);
  if (!file) return false;
  const std::string& content = file->content;
  const std::set<std::string, std::less<>> wanted(f.Meta.StripLines.begin(),
                                                  f.Meta.StripLines.end());
  // Each removed text once, in file order, however often it stood there.
  std::vector<std::string> removed;
  int64_t lines = 0;
  const std::string kept = kept_lines(content, wanted, &removed, &lines);
  if (removed.empty()) {
    f.Action = "clean failed: entries not found";
    return false;
  }
  if (const std::string digest = base::sha256::Hex(content);
      !as_scanned(f, "clean failed", file->read, &digest)) {
    return false;
  }
  const std::string joined(strings::CutBytes(strings::Join(removed, ", "), kHistoryFieldMax));
  auto copy = replace_keeping(f, *file, kept, [&](const Stash& c) {
    f.Action = fmt::format("removed {} line(s): {} (original in {})", lines, joined, c.copy);
    Entry e = entry_with(f, "clean", file->dir, c);
    e.RemovedBytes = static_cast<int64_t>(content.size()) - static_cast<int64_t>(kept.size());
    e.Line = joined;
    e.RemovedLines = lines;
    return e;
  });
  if (!copy) return false;
  say("Removed " + joined + " from " + f.Path, "Would remove " + joined + " from " + f.Path);
  return true;
}

Protector::Flagged Protector::flagged(const Finding& f) {
  Flagged out;
  struct stat st {};
  if (f.Path.empty() || ::lstat(f.Path.c_str(), &st) != 0) {
    if (f.Meta.Read.empty()) return out;
    st = {};
  }
  if (!f.Meta.Read.empty()) {
    // What the rule read (or what a rewrite of this protector made of it), not a look now.
    const findings::ReadIdentity want = *expected(f, helpers::IdentityOf(st));
    out.scanned = true;
    out.changed = want.Changed;
    tree::Identity id;
    id.dev = static_cast<dev_t>(want.Dev);
    id.ino = static_cast<ino_t>(want.Ino);
    id.type = static_cast<mode_t>(want.Mode) & S_IFMT;
    id.size = static_cast<off_t>(want.Size);
    id.mtime = {static_cast<time_t>(want.MTimeNS / 1000000000), want.MTimeNS % 1000000000};
    id.ctime = {static_cast<time_t>(want.CTimeNS / 1000000000), want.CTimeNS % 1000000000};
    out.id = id;
    out.digest = want.SHA256;
    return out;
  }
  out.id = tree::identity_of(st);
  if (S_ISREG(st.st_mode)) out.digest = helpers::SHA256(f.Path);
  return out;
}

bool Protector::Delete(Finding& f, const Flagged* flag, bool asked) {
  std::string name;
  auto dir = open_for(f, "delete failed", false, name);
  if (!dir) return false;
  const std::string done_text(asked ? std::string_view("deleted (user confirmed)")
                                    : kDeletedByPolicy);
  std::string digest;
  if (DryRun) {
    digest = helpers::SHA256At(dir->fd(), name);
  } else {
    // What was flagged (before the question, when there was one): the file goes only while it
    // is still that one.
    auto refused = [&](std::string why) {
      f.Action = "delete failed: " + why;
      return false;
    };
    step("capture");
    if (auto s = dir->Check(); !s) return refused(s.error().message);
    auto before = identity_at(dir->fd(), name);
    if (!before) return false;  // gone meanwhile
    // Not known from before (no question, or a path too long to look up whole): as it is now.
    Flagged now;
    if (!flag || !flag->id) {
      now.id = before;
      if (before->type == S_IFREG) now.digest = helpers::SHA256At(dir->fd(), name);
    }
    const Flagged& want = flag && flag->id ? *flag : now;
    const std::string changed = want.scanned
                                    ? f.Path + " " + std::string(kChangedSinceScan)
                                    : f.Path + " changed after it was flagged; it is left as it is";
    if (want.changed || !want.id || !tree::same(*want.id, *before)) return refused(changed);
    auto priv = tree::Private::Make(dir->fd(), dir->path());
    if (!priv) return refused(priv.error().message);
    auto took = priv->Take(name, name.c_str());
    if (!took) return refused(took.error().message);
    if (!*took) return false;
    // Captured: exactly what stood at the name then. It must be what was checked and hold the
    // flagged bytes; else it goes back (never over anything written at the name meanwhile).
    auto give_back = [&](std::string why) {
      if (auto s = priv->Give(name.c_str(), name); !s) {
        why += "; what stood at " + f.Path + " is kept at " + priv->shown(name);
      }
      return refused(why);
    };
    auto taken = priv->Stat(name.c_str());
    step("verify");
    if (!taken || !same_content(*before, tree::identity_of(*taken))) return give_back(changed);
    if (S_ISREG(taken->st_mode)) {
      digest = helpers::SHA256At(priv->fd(), name);
      // (A file too large to hash is judged by its identity alone.)
      if (digest != want.digest && !(want.scanned && want.digest.empty())) {
        return give_back(changed);
      }
      // Written to while it was hashed (by a program that had it open).
      if (auto after = priv->Stat(name.c_str());
          !after || !tree::same(tree::identity_of(*taken), tree::identity_of(*after))) {
        return give_back(changed);
      }
    }
    step("remove");
    if (auto s = fs::RemoveAllAt(priv->fd(), name.c_str(), f.Path); !s) {
      return give_back(s.error().message);
    }
    (void)fs::Sync(dir->fd(), dir->path());
  }
  f.Action = done_text;
  Entry e = entryFor(f, "delete");
  e.SHA256 = digest;
  record(std::move(e));
  say("Deleted " + f.Path, "Would delete " + f.Path);
  return true;
}

bool Protector::RemovePersistence(Finding& f) {
  // A unit or agent whose file may not be touched is left running too.
  auto refused = [&]() {
    if (f.Path.empty() || !fs::Exists(f.Path)) return false;
    if (auto why = refuse(f.Path, false); !why.empty()) {
      f.Action = "quarantine failed: " + why;
      return true;
    }
    return false;
  };

  // A unit or agent that could not be stopped keeps running from memory even once its file is
  // quarantined: the finding says so and does not count as handled.
  auto still_active = [&](const std::string& what, const std::string& tool,
                          const base::exec::Output& r) {
    std::string why = fmt::format("{} may still be active: {} failed (rc={})", what, tool, r.code);
    if (auto err = first_bytes(r.err, 120); !err.empty()) why += ": " + err;
    f.Action = f.Action.empty() ? why : f.Action + "; " + why;
    return false;
  };

  if (!f.Meta.SystemdUnit.empty() && P.OS == "linux") {
    if (refused()) return false;
    base::exec::Output stop;
    if (!DryRun) {
      stop = P.RunRC(20s, "systemctl", {"--user", "disable", "--now", "--", f.Meta.SystemdUnit});
    }
    const bool ok = Quarantine(f);
    if (!DryRun) P.RunRC(20s, "systemctl", {"--user", "daemon-reload"});
    if (!DryRun && !stop.ok()) {
      return still_active("unit " + f.Meta.SystemdUnit, "systemctl --user disable --now", stop);
    }
    return ok;
  }
  if (!f.Meta.LaunchdPlist.empty() && P.OS == "darwin") {
    if (refused()) return false;
    base::exec::Output bootout;
    if (!DryRun) {
      bootout = P.RunRC(20s, "launchctl",
                        {"bootout", fmt::format("gui/{}", P.EUID()), f.Meta.LaunchdPlist});
    }
    const bool ok = Quarantine(f);
    // 3 (no such process) and 113 (service not found): the agent was not loaded.
    if (!DryRun && !bootout.ok() &&
        !(bootout.started && (bootout.code == 3 || bootout.code == 113))) {
      return still_active("agent " + f.Meta.LaunchdPlist, "launchctl bootout", bootout);
    }
    return ok;
  }
  if (!f.Meta.Schtask.empty() && P.OS == "windows") {
    const std::string& name = f.Meta.Schtask;
    if (!DryRun) {
      auto r = P.RunRC(30s, "schtasks", {"/Delete", "/TN", name, "/F"});
      if (!r.ok()) {
        f.Action = fmt::format("deleting scheduled task {} failed (rc={})", name, r.code);
        if (auto err = first_bytes(r.err, 120); !err.empty()) f.Action += ": " + err;
        return false;
      }
    }
    f.Action = "deleted scheduled task " + name;
    Entry e = entryFor(f, "schtask");
    e.Original.clear();
    e.Name = name;
    record(std::move(e));
    return true;
  }
  const std::string_view fact = strings::TrimSpace(f.Meta.CronLine);
  if (!fact.empty() && P.OS != "windows") {
    auto listed = P.RunRC(15s, "crontab", {"-l"});
    if (listed.code != 0 || listed.out.find(fact) == std::string::npos) {
      f.Action =
          fmt::format("crontab could not be read safely; edit it by hand (rc={})", listed.code);
      return false;
    }
    std::vector<std::string> kept;
    for (auto line : strings::Split(listed.out, "\n")) {
      if (strings::TrimSpace(line) != fact) kept.emplace_back(line);
    }
    if (!DryRun) {
      // The line goes only once the whole old crontab is safe in the quarantine.
      auto place = claim("crontab.bak");
      base::Status backup = place ? fs::WriteAtomic(*place, listed.out, 0600)
                                  : base::Status(std::unexpected(place.error()));
      if (!backup) {
        if (place) ::rmdir(filepath::Dir(*place).c_str());  // the place it was to take
        f.Action =
            "crontab not changed: its backup could not be written: " + backup.error().message;
        return false;
      }
      std::string text(strings::TrimRight(strings::Join(kept, "\n"), "\n"));
      text.push_back('\n');
      auto r = P.RunInput(20s, text, "crontab", {"-"});
      if (r.code != 0) {
        f.Action = "crontab rewrite failed: " + first_bytes(r.err, 120);
        return false;
      }
    }
    f.Action = "removed crontab line (backup in quarantine)";
    Entry e = entryFor(f, "cron");
    e.Original.clear();
    e.Line = f.Meta.CronLine;
    record(std::move(e));
    return true;
  }
  if (f.Meta.Quarantine) return Quarantine(f);
  return false;
}

}  // namespace rookhollow::protect
