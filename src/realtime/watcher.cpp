#include "realtime/watcher.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#if defined(__linux__)
#include <sys/eventfd.h>
#endif

#include "base/filepath.h"
#include "base/fs.h"
#include "base/timefmt.h"
#include "platform/platform.h"

namespace rookhollow::realtime {
namespace {

using SteadyClock = std::chrono::steady_clock;

// The watcher whose thread is the current one (Stop from inside a batch must not join itself).
thread_local const Watcher* current_watcher = nullptr;
// Set when the handler destroyed the watcher of this thread: the thread then unwinds (Orphaned)
// without touching the watcher again.
thread_local bool orphaned = false;
struct Orphaned {};

}  // namespace

Watcher::Watcher() {
  Skip = [](const std::string&) { return false; };
  OnEvents = [](const std::vector<std::string>&) {};
  Log = [](const std::string&) {};
  NewNotifier = [] { return realtime::NewNotifier(platform::New().OS); };
  MountTable = [] {
    auto text = base::fs::ReadFile("/proc/self/mountinfo", 16 << 20);
    return text ? *text : std::string();
  };
#if defined(__linux__)
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
#endif
}

Watcher::~Watcher() {
  Stop();
  {
    std::lock_guard j(join_mu_);
    if (thread_.joinable()) {
      // Only when destroyed on its own thread, by its handler: the thread ends on its return.
      orphaned = true;
      thread_.detach();
    }
  }
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

std::shared_ptr<Watcher> New(std::vector<std::string> roots, SkipFunc skip, BatchFunc on_events,
                             LogFunc log) {
  auto w = std::make_shared<Watcher>();
  w->Roots = std::move(roots);
  if (skip) w->Skip = std::move(skip);
  if (on_events) w->OnEvents = std::move(on_events);
  if (log) w->Log = std::move(log);
  return w;
}

void Watcher::Start() {
  std::lock_guard j(join_mu_);
  if (started_) return;
  started_ = true;
  thread_ = std::thread([this] { run(); });
}

std::string Watcher::Backend(Duration wait) {
  std::unique_lock lk(mu_);
  if (wait > Duration::zero()) ready_cv_.wait_for(lk, wait, [this] { return ready_; });
  return backend_.empty() ? kStartingBackend : backend_;
}

void Watcher::Stop() {
  {
    std::lock_guard lk(done_mu_);
    if (!done_.exchange(true) && wake_fd_ >= 0) {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
    }
  }
  done_cv_.notify_all();
  if (current_watcher == this) return;  // called by the handler: the thread ends after it
  std::lock_guard j(join_mu_);
  if (thread_.joinable()) thread_.join();
}

void Watcher::run() {
  current_watcher = this;
  try {
    if (!stopping()) {
      auto native = run_notify();
      if (!native) {
        Log("realtime: native watcher unavailable (" + native.error().message +
            "); falling back to polling");
        run_poll();
      }
    }
  } catch (const Orphaned&) {
    // The watcher is gone: nothing of it may be touched any more.
    orphaned = false;
  } catch (...) {
    // Nothing may escape the thread; a failing log sink ends the watcher quietly.
  }
  current_watcher = nullptr;
}

void Watcher::set_backend(const std::string& name) {
  {
    std::lock_guard lk(mu_);
    backend_ = name;
    ready_ = true;
  }
  ready_cv_.notify_all();
}

void Watcher::emit(const std::vector<std::string>& paths) {
  if (paths.empty()) return;
  std::lock_guard lk(mu_);
  pending_.insert(paths.begin(), paths.end());
}

void Watcher::flush() {
  std::vector<std::string> batch;
  {
    std::lock_guard lk(mu_);
    if (pending_.empty()) return;
    batch.assign(pending_.begin(), pending_.end());
    pending_.clear();
  }
  try {
    OnEvents(batch);
  } catch (...) {
    if (!orphaned) Log("realtime handler error");
  }
  if (orphaned) throw Orphaned{};
}

void Watcher::walk(const std::string& root, const Enter& enter, const Visit& visit) {
  auto st = base::fs::Lstat(root);
  if (!st || !st->is_dir()) return;  // a root that is a link is not followed
  std::vector<std::string> stack{base::filepath::Clean(root)};
  std::vector<std::string> files;
  std::vector<std::string> subdirs;
  while (!stack.empty()) {
    std::string dir = std::move(stack.back());
    stack.pop_back();
    if (enter) {
      Step step = enter(dir);
      if (step == Step::kStop) return;
      if (step == Step::kPass) continue;
    }
    auto entries = base::fs::ReadDir(dir);
    if (!entries) {
      // Left out of what native watching covers while it stands and cannot be listed.
      if (base::fs::IsDir(dir)) {
        std::lock_guard c(cover_mu_);
        if (unlisted_.insert(dir).second) lost();
      }
      continue;
    }
    if (!unlisted_.empty()) {
      std::lock_guard c(cover_mu_);
      unlisted_.erase(dir);
    }
    files.clear();
    subdirs.clear();
    for (const auto& e : *entries) {
      if (e.kind == base::fs::Kind::kNone) continue;
      std::string path = base::filepath::Join({dir, e.name});
      if (e.kind == base::fs::Kind::kDirectory) {
        if (!Skip(e.name)) subdirs.push_back(std::move(path));
      } else {
        files.push_back(std::move(path));
      }
    }
    if (!visit(dir, files)) return;
    for (auto it = subdirs.rbegin(); it != subdirs.rend(); ++it) stack.push_back(std::move(*it));
  }
}

base::Result<bool> Watcher::add_watch(Notifier& n, const std::string& dir) {
  if (!watched_.contains(dir) && watched_.size() >= static_cast<size_t>(std::max(MaxDirs, 0))) {
    return base::Fail(kTooMany);
  }
  auto id = n.Add(dir);
  if (!id) {
    // Removed (or replaced by a link) since it was listed: nothing to watch there.
    auto st = base::fs::Lstat(dir);
    if (!st || !st->is_dir()) return false;
    return std::unexpected(id.error());
  }
  // The same watch under another path: that directory was renamed to `dir`.
  std::lock_guard c(cover_mu_);
  auto prev = by_id_.find(*id);
  if (prev != by_id_.end() && prev->second != dir) {
    auto old = watched_.find(prev->second);
    if (old != watched_.end() && old->second == *id) watched_.erase(old);
  }
  by_id_[*id] = dir;
  watched_[dir] = *id;
  return true;
}

void Watcher::unwatched(WatchID id) {
  auto b = by_id_.find(id);
  if (b == by_id_.end()) return;
  std::lock_guard c(cover_mu_);
  lost();
  // A directory re-created at the same path may hold a newer watch already.
  auto w = watched_.find(b->second);
  if (w != watched_.end() && w->second == id) watched_.erase(w);
  by_id_.erase(b);
}

namespace {

// A mount point of mountinfo, its octal escapes (\040 for a blank) undone.
std::string unescape_mount(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() &&
        s.substr(i + 1, 3).find_first_not_of("01234567") == std::string_view::npos) {
      out.push_back(
          static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
      continue;
    }
    out.push_back(s[i]);
  }
  return out;
}

bool at_or_below(const std::string& path, const std::string& dir) {
  return path == dir || (path.size() > dir.size() && path.starts_with(dir) &&
                         (dir.ends_with('/') || path[dir.size()] == '/'));
}

}  // namespace

std::unordered_set<std::string> Watcher::mounts_below_roots() {
  std::unordered_set<std::string> out;
  if (!MountTable) return out;
  const std::string table = MountTable();
  size_t start = 0;
  while (start < table.size()) {
    size_t end = table.find('\n', start);
    if (end == std::string::npos) end = table.size();
    std::string_view line(table.data() + start, end - start);
    start = end + 1;
    // id parent major:minor root mount-point ...
    size_t at = 0;
    std::string_view field;
    for (int n = 0; n < 5; ++n) {
      while (at < line.size() && line[at] == ' ') ++at;
      const size_t stop = std::min(line.find(' ', at), line.size());
      field = line.substr(at, stop - at);
      at = stop;
    }
    if (field.empty()) continue;
    const std::string point = base::filepath::Clean(unescape_mount(field));
    for (const auto& root : Roots) {
      const std::string r = base::filepath::Clean(root);
      // A mount of the root itself is the root's own business (recheck sees it replaced).
      if (point != r && at_or_below(point, r)) out.insert(point);
    }
  }
  return out;
}

void Watcher::forget_below(const std::string& dir) {
  std::lock_guard c(cover_mu_);
  lost();
  for (auto it = watched_.begin(); it != watched_.end();) {
    if (at_or_below(it->first, dir)) {
      by_id_.erase(it->second);
      it = watched_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = polled_.begin(); it != polled_.end();) {
    it = at_or_below(it->first, dir) ? polled_.erase(it) : std::next(it);
  }
  std::erase_if(unlisted_, [&](const std::string& d) { return at_or_below(d, dir); });
}

uint64_t Watcher::Generation() const { return generation_.load(); }

std::vector<bool> Watcher::Covered(const std::vector<std::string>& dirs) const {
  std::vector<bool> out(dirs.size(), false);
  std::lock_guard c(cover_mu_);
  if (!native_) return out;
  // The folders that are not watched although the watcher entered them, in order, so that
  // those at or below a folder follow it.
  std::vector<std::string_view> holes;
  holes.reserve(polled_.size() + unlisted_.size());
  for (const auto& [dir, p] : polled_) holes.push_back(dir);
  for (const auto& dir : unlisted_) holes.push_back(dir);
  std::sort(holes.begin(), holes.end());
  for (size_t n = 0; n < dirs.size(); ++n) {
    const std::string dir = base::filepath::Clean(dirs[n]);
    if (!watched_.contains(dir)) continue;
    bool hole = false;
    for (auto it = std::lower_bound(holes.begin(), holes.end(), std::string_view(dir));
         it != holes.end() && it->starts_with(dir) && !hole; ++it) {
      hole = at_or_below(std::string(*it), dir);
    }
    out[n] = !hole;
  }
  return out;
}

base::Status Watcher::run_notify() {
  auto made = NewNotifier ? NewNotifier() : base::Fail("no native notifier");
  if (!made) return std::unexpected(made.error());
  std::unique_ptr<Notifier> n = std::move(*made);
  {
    std::lock_guard c(cover_mu_);
    watched_.clear();
    by_id_.clear();
    unlisted_.clear();
  }

  std::optional<base::Error> recorded;
  const Enter add_enter = [&](const std::string& dir) {
    auto s = add_watch(*n, dir);
    if (!s) {
      recorded = s.error();
      return Step::kStop;
    }
    return *s ? Step::kEnter : Step::kPass;
  };
  const Visit no_visit = [](const std::string&, const std::vector<std::string>&) { return true; };
  for (const auto& root : Roots) {
    walk(root, add_enter, no_visit);
    if (recorded) {
      n->Close();
      return std::unexpected(*recorded);
    }
  }
  {
    std::lock_guard c(cover_mu_);
    polled_.clear();
    // What changed before the watches were in place was not seen.
    native_ = true;
    lost();
  }
  // However native watching ends, nothing is covered from then on.
  struct Uncover {
    Watcher& w;
    ~Uncover() {
      if (orphaned) return;  // the handler destroyed the watcher: nothing of it is left
      std::lock_guard c(w.cover_mu_);
      w.native_ = false;
      w.lost();
    }
  } uncover{*this};
  root_ids_.clear();
  mounts_ = mounts_below_roots();
  for (const auto& root : Roots) {
    if (auto st = base::fs::Lstat(root); st && st->is_dir()) {
      root_ids_[root] = {st->dev, st->ino};
      rootsSeen_.insert(root);
    }
  }
  set_backend(kNativeBackend);
  Log(fmt::format("realtime: watching {} directories under {} roots", watched_.size(),
                  Roots.size()));

  // Walks of new directories (and the re-walk after an overflow) watch what they enter and
  // report every file; a watch that fails does not stop them. The watch comes before the
  // listing, so a file made in between is either listed or reported by its event.
  // A folder that cannot be watched is polled from then on.
  const Enter new_enter = [&](const std::string& dir) {
    auto s = add_watch(*n, dir);
    if (!s) {
      if (!recorded) recorded = s.error();
      // Its baseline is taken now: a file changed after this is found by the next poll, one
      // there before is reported by the walk.
      std::unique_lock c(cover_mu_);
      auto [p, fresh] = polled_.try_emplace(dir);
      c.unlock();
      if (fresh) {
        lost();
        std::vector<std::string> ignored_changes, ignored_dirs;
        (void)poll_dir(dir, p->second, ignored_changes, ignored_dirs);
      }
      return Step::kEnter;
    }
    if (*s && !polled_.empty()) {
      std::lock_guard c(cover_mu_);
      polled_.erase(dir);
    }
    return *s ? Step::kEnter : Step::kPass;
  };
  const Visit emit_visit = [&](const std::string&, const std::vector<std::string>& files) {
    emit(files);
    return true;
  };
  // The backend tells whether some folders are polled; the log says so when polling begins.
  auto log_recorded = [&] {
    const bool partial = !polled_.empty();
    if (partial != (Backend(Duration::zero()) == kPartialBackend)) {
      set_backend(partial ? kPartialBackend : kNativeBackend);
      if (partial && recorded) {
        Log("realtime: " + recorded->message + "; polling the directories that cannot be " +
            "watched every " + base::timefmt::DurationString(PollInterval));
      }
    }
    recorded.reset();
  };
  const auto rewalk = [&](const std::string& dir) {
    walk(dir, new_enter, emit_visit);
    log_recorded();
  };
  const Duration poll_every = std::max<Duration>(PollInterval, std::chrono::milliseconds(1));
  auto next_poll = SteadyClock::now() + poll_every;

  const Duration window = std::max<Duration>(BatchWindow, std::chrono::milliseconds(1));
  auto next_tick = SteadyClock::now() + window;
  std::vector<Message> msgs;
  while (!stopping()) {
    auto now = SteadyClock::now();
    if (now >= next_poll) {
      recheck(rewalk, log_recorded);
      next_poll = SteadyClock::now() + poll_every;
      continue;
    }
    if (now >= next_tick) {
      flush();
      next_tick += window;
      now = SteadyClock::now();
      if (next_tick <= now) next_tick = now + window;
      continue;
    }
    msgs.clear();
    // With nothing pending no tick has work: sleep until an event comes (or the stop), then go
    // on with the ticks where they fall.
    bool idle = false;
    {
      std::lock_guard lk(mu_);
      idle = pending_.empty();
    }
    const Duration wait = idle ? next_poll - now : std::min(next_tick, next_poll) - now;
    n->Wait(wait, wake_fd_, msgs);
    if (idle) {
      now = SteadyClock::now();
      if (now >= next_tick) next_tick += window * ((now - next_tick) / window + 1);
    }
    for (auto& m : msgs) {
      switch (m.type) {
        case Message::Type::kClosed:
          return {};
        case Message::Type::kOverflow:
          lost();
          for (const auto& root : Roots) walk(root, new_enter, emit_visit);
          log_recorded();
          break;
        case Message::Type::kError:
          lost();  // events may be missing
          break;
        case Message::Type::kUnwatched:
          unwatched(m.ID);
          // A root no longer watched nor polled is looked for again by the next recheck.
          for (auto it = root_ids_.begin(); it != root_ids_.end();) {
            const std::string dir = base::filepath::Clean(it->first);
            it = watched_.contains(dir) || polled_.contains(dir) ? std::next(it)
                                                                 : root_ids_.erase(it);
          }
          break;
        case Message::Type::kEvent: {
          if (!(m.Ops & (kCreate | kWrite | kRename | kChmod))) break;  // removals
          auto st = base::fs::Lstat(m.Path);
          if (!st) break;
          if (st->is_dir()) {
            if ((m.Ops & kCreate) && !Skip(base::filepath::Base(m.Path))) {
              walk(m.Path, new_enter, emit_visit);
              log_recorded();
            }
            break;
          }
          std::lock_guard lk(mu_);
          pending_.insert(std::move(m.Path));
          break;
        }
      }
    }
  }
  return {};
}

bool Watcher::poll_dir(const std::string& dir, Polled& p, std::vector<std::string>& changed,
                       std::vector<std::string>& fresh_dirs) {
  auto entries = base::fs::ReadDir(dir);
  if (!entries) return base::fs::IsDir(dir);
  std::unordered_map<std::string, Stamp> now;
  for (const auto& e : *entries) {
    if (e.kind == base::fs::Kind::kNone) continue;
    std::string path = base::filepath::Join({dir, e.name});
    if (e.kind == base::fs::Kind::kDirectory) {
      // A folder made in a polled folder has no event either.
      if (!Skip(e.name) && !watched_.contains(path) && !polled_.contains(path)) {
        fresh_dirs.push_back(std::move(path));
      }
      continue;
    }
    auto st = base::fs::Stat(path);
    if (!st) continue;
    const Stamp s{st->mtime.time_since_epoch().count(), st->size};
    auto it = p.files.find(path);
    if (p.baseline &&
        (it == p.files.end() || it->second.mod != s.mod || it->second.size != s.size)) {
      changed.push_back(path);
    }
    now[path] = s;
  }
  p.files = std::move(now);
  p.baseline = true;
  return true;
}

void Watcher::recheck(const std::function<void(const std::string& dir)>& rewalk,
                      const std::function<void()>& settle) {
  // A root removed (or replaced) and made again: nothing watched sees it come back.
  for (const auto& root : Roots) {
    auto st = base::fs::Lstat(root);
    if (!st || !st->is_dir()) continue;
    const std::pair<uint64_t, uint64_t> id{st->dev, st->ino};
    if (auto known = root_ids_.find(root); known != root_ids_.end() && known->second == id) {
      continue;
    }
    root_ids_[root] = id;
    lost();  // made anew: what happened before its walk was not seen
    rewalk(root);
    Log("realtime: " + root +
        (rootsSeen_.insert(root).second ? " is there now; watching it" : " is back; watching it again"));
  }
  // File systems mounted or unmounted below the roots since the last look: the watches there
  // were on folders that are hidden now (or gone); what is there now is walked, watched and
  // reported.
  std::unordered_set<std::string> mounts = mounts_below_roots();
  if (mounts != mounts_) {
    std::vector<std::string> changed;
    for (const auto& m : mounts) {
      if (!mounts_.contains(m)) changed.push_back(m);
    }
    for (const auto& m : mounts_) {
      if (!mounts.contains(m)) changed.push_back(m);
    }
    std::sort(changed.begin(), changed.end());
    mounts_ = std::move(mounts);
    for (const auto& m : changed) {
      forget_below(m);
      if (base::fs::Lstat(m) && base::fs::IsDir(m)) rewalk(m);
      Log("realtime: " +
          std::string(mounts_.contains(m) ? "a file system was mounted at "
                                          : "a file system was unmounted at ") +
          m + "; watching what is there now");
    }
  }
  if (polled_.empty()) return;
  std::vector<std::string> gone, fresh_dirs, changed;
  for (auto& [dir, p] : polled_) {
    if (!poll_dir(dir, p, changed, fresh_dirs)) gone.push_back(dir);
  }
  if (!gone.empty()) {
    std::lock_guard c(cover_mu_);
    for (const auto& dir : gone) polled_.erase(dir);
  }
  emit(changed);
  for (const auto& dir : fresh_dirs) rewalk(dir);
  settle();
}

std::unordered_map<std::string, Watcher::Stamp> Watcher::snapshot() {
  std::unordered_map<std::string, Stamp> out;
  const Visit visit = [&](const std::string&, const std::vector<std::string>& files) {
    for (const auto& f : files) {
      auto st = base::fs::Stat(f);
      if (!st) continue;
      out[f] = Stamp{st->mtime.time_since_epoch().count(), st->size};
    }
    return true;
  };
  for (const auto& root : Roots) walk(root, nullptr, visit);
  return out;
}

bool Watcher::sleep_until(std::chrono::steady_clock::time_point t) {
  std::unique_lock lk(done_mu_);
  done_cv_.wait_until(lk, t, [this] { return done_.load(); });
  return done_.load();
}

void Watcher::run_poll() {
  set_backend(kPollBackend);
  Log("realtime: polling every " + base::timefmt::DurationString(PollInterval));
  auto prev = snapshot();
  const Duration interval = std::max<Duration>(PollInterval, std::chrono::milliseconds(1));
  auto next_tick = SteadyClock::now() + interval;
  while (!sleep_until(next_tick)) {
    next_tick += interval;
    if (auto now = SteadyClock::now(); next_tick <= now) next_tick = now + interval;
    auto cur = snapshot();
    std::vector<std::string> changed;
    for (const auto& [path, s] : cur) {
      auto it = prev.find(path);
      if (it == prev.end() || it->second.mod != s.mod || it->second.size != s.size) {
        changed.push_back(path);
      }
    }
    emit(changed);
    flush();
    prev = std::move(cur);
  }
}

}  // namespace rookhollow::realtime
