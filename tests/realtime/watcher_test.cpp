// The file-system watcher: events, backends, mounts and completed writes.
// rookhollow:allow-signatures (this file holds indicator text)
#include "realtime/watcher.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/filepath.h"
#include "base/fs.h"

namespace rookhollow::realtime {
namespace {

using namespace std::chrono_literals;
using base::filepath::Join;
using ::testing::HasSubstr;

// Collects batches and log lines from the watcher's thread.
class Sink {
 public:
  void Reset() {
    std::lock_guard lk(mu_);
    batches_.clear();
    all_.clear();
    logs_.clear();
  }
  void Batch(const std::vector<std::string>& paths) {
    std::lock_guard lk(mu_);
    batches_.push_back(paths);
    all_.insert(paths.begin(), paths.end());
    cv_.notify_all();
  }
  void Log(const std::string& line) {
    std::lock_guard lk(mu_);
    logs_.push_back(line);
    cv_.notify_all();
  }
  bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, pred);
  }
  bool WaitPath(const std::string& p, std::chrono::milliseconds limit = 10s) {
    return WaitFor([&] { return all_.contains(p); }, limit);
  }
  // Waits until `p` was in at least `n` batches.
  bool WaitTimes(const std::string& p, int n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] {
      int seen = 0;
      for (const auto& b : batches_) seen += static_cast<int>(std::count(b.begin(), b.end(), p));
      return seen >= n;
    });
  }
  bool Has(const std::string& p) {
    std::lock_guard lk(mu_);
    return all_.contains(p);
  }
  std::set<std::string> All() {
    std::lock_guard lk(mu_);
    return all_;
  }
  std::vector<std::vector<std::string>> Batches() {
    std::lock_guard lk(mu_);
    return batches_;
  }
  std::vector<std::string> Logs() {
    std::lock_guard lk(mu_);
    return logs_;
  }
  bool Logged(const std::string& part) {
    std::lock_guard lk(mu_);
    return logged(part);
  }
  // Waits for a log line that holds `part`.
  bool WaitLogged(const std::string& part, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return logged(part); });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::vector<std::string>> batches_;
  std::set<std::string> all_;
  std::vector<std::string> logs_;

  bool logged(const std::string& part) const {
    return std::any_of(logs_.begin(), logs_.end(),
                       [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }
};

void Write(const std::string& path, std::string_view data = "x") {
  ASSERT_TRUE(base::fs::MkdirAll(base::filepath::Dir(path)).has_value()) << path;
  ASSERT_TRUE(base::fs::WriteFile(path, data, 0644).has_value()) << path;
}

void Mkdir(const std::string& path) { ASSERT_TRUE(base::fs::MkdirAll(path).has_value()) << path; }

bool SkipDeps(const std::string& name) { return name == "node_modules" || name == ".git"; }

NotifierFactory NoNotifier() {
  return [] { return base::Result<std::unique_ptr<Notifier>>(base::Fail("test: no notifier")); };
}

class RealtimeTest : public ::testing::Test {
 protected:
  RealtimeTest() : root_(Join({tmp_.path(), "root"})) { Mkdir(root_); }
  ~RealtimeTest() override {
    if (w_) w_->Stop();
  }

  Watcher& Make(std::vector<std::string> roots = {}) {
    if (roots.empty()) roots = {root_};
    w_ = New(
        std::move(roots), SkipDeps, [this](const std::vector<std::string>& b) { sink_.Batch(b); },
        [this](const std::string& l) { sink_.Log(l); });
    w_->BatchWindow = 10ms;
    w_->PollInterval = 20ms;
    return *w_;
  }

  // Native only: a fresh file under the root is reported, so every event queued before it has
  // been handled.
  void Sync() {
    std::string p = Join({root_, fmt::format(".sync-{}", ++syncs_)});
    Write(p);
    ASSERT_TRUE(sink_.WaitPath(p)) << "sync file never reported";
  }

  // Polling: a file whose size changes on every try is reported once a baseline exists.
  void PollSync() {
    std::string p = Join({root_, ".psync"});
    for (int i = 1; i < 200; ++i) {
      Write(p, std::string(static_cast<size_t>(i), 'x'));
      if (sink_.WaitPath(p, 100ms)) return;
    }
    FAIL() << "poll sync file never reported";
  }

  base::fs::TempDir tmp_;
  std::string root_;
  Sink sink_;
  std::shared_ptr<Watcher> w_;
  int syncs_ = 0;
};

TEST_F(RealtimeTest, NativeBatchesWrittenFilesEachPathOncePerBatch) {
  Write(Join({root_, "old.txt"}));
  Write(Join({root_, "gone.txt"}));
  Write(Join({root_, "src", "keep.js"}));
  auto& w = Make();
  w.Start();
  ASSERT_EQ(w.Backend(10s), "inotify");
  EXPECT_TRUE(sink_.WaitLogged("realtime: watching 2 directories under 1 roots"));

  for (int i = 0; i < 20; ++i) Write(Join({root_, "src", "a.js"}), std::string(i + 1, 'a'));
  Write(Join({root_, "b.txt"}));
  ASSERT_TRUE(base::fs::Rename(Join({root_, "b.txt"}), Join({root_, "c.txt"})).has_value());
  ASSERT_EQ(::chmod(Join({root_, "old.txt"}).c_str(), 0600), 0);
  ASSERT_TRUE(base::fs::Remove(Join({root_, "gone.txt"})).has_value());
  Sync();

  EXPECT_TRUE(sink_.Has(Join({root_, "src", "a.js"})));
  EXPECT_TRUE(sink_.Has(Join({root_, "c.txt"})));    // moved to a new name
  EXPECT_TRUE(sink_.Has(Join({root_, "old.txt"})));  // permissions alone
  EXPECT_FALSE(sink_.Has(Join({root_, "gone.txt"})));
  EXPECT_FALSE(sink_.Has(Join({root_, "src", "keep.js"})));
  EXPECT_FALSE(sink_.Has(Join({root_, "src"})));  // directories are never handed over
  for (const auto& b : sink_.Batches()) {
    EXPECT_EQ(std::set<std::string>(b.begin(), b.end()).size(), b.size()) << "duplicate in batch";
  }
}

// Every way of finishing a file is reported once it is complete, also when nothing but its close
// after writing says so.
TEST_F(RealtimeTest, CompletedWritesAreReportedHoweverTheBytesArrived) {
  struct Form {
    const char* name;
    bool sized_first;  // given its size (ftruncate) before it is seen
    std::function<void(int fd, std::string_view data)> fill;
  };
  const std::string data = "global['!']='8-270-2';";
  const std::vector<Form> forms = {
      {"ftruncate, then a shared mapping filled and closed", true,
       [](int fd, std::string_view data) {
         void* map = ::mmap(nullptr, data.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
         ASSERT_NE(map, MAP_FAILED);
         std::memcpy(map, data.data(), data.size());
         ASSERT_EQ(::munmap(map, data.size()), 0);
       }},
      {"a plain write", false, [](int fd, std::string_view data) {
         ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
       }}};
  auto& w = Make();
  w.Start();
  ASSERT_EQ(w.Backend(10s), "inotify");
  int n = 0;
  for (const auto& form : forms) {
    SCOPED_TRACE(form.name);
    const std::string path = Join({root_, fmt::format("vite.config.{}.js", ++n)});
    // Created empty, and seen so while it is empty.
    const int fd = ::open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    if (form.sized_first) {
      ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(data.size())), 0);
    }
    Sync();
    ASSERT_TRUE(sink_.Has(path));
    sink_.Reset();
    form.fill(fd, data);
    ASSERT_EQ(::close(fd), 0);
    EXPECT_TRUE(sink_.WaitPath(path)) << "the completed file was never reported";
  }
}

TEST_F(RealtimeTest, MovedInTreeIsWatchedAndFollowsRenames) {
  std::string outside = Join({tmp_.path(), "outside", "pkg"});
  Write(Join({outside, "a.js"}));
  Write(Join({outside, "lib", "b.js"}));
  Write(Join({outside, "node_modules", "c.js"}));
  auto& w = Make();
  w.Start();
  ASSERT_EQ(w.Backend(10s), "inotify");
  Sync();

  std::string pkg = Join({root_, "pkg"});
  ASSERT_TRUE(base::fs::Rename(outside, pkg).has_value());
  Sync();
  EXPECT_TRUE(sink_.Has(Join({pkg, "a.js"})));
  EXPECT_TRUE(sink_.Has(Join({pkg, "lib", "b.js"})));
  EXPECT_FALSE(sink_.Has(Join({pkg, "node_modules", "c.js"})));

  Write(Join({pkg, "lib", "new.js"}));
  Write(Join({pkg, "node_modules", "d.js"}));
  Sync();
  EXPECT_TRUE(sink_.Has(Join({pkg, "lib", "new.js"})));
  EXPECT_FALSE(sink_.Has(Join({pkg, "node_modules", "d.js"})));

  // Renamed inside the root: its watches now report under the new name.
  std::string pkg2 = Join({root_, "pkg2"});
  ASSERT_TRUE(base::fs::Rename(pkg, pkg2).has_value());
  Sync();
  Write(Join({pkg2, "lib", "later.js"}));
  Sync();
  EXPECT_TRUE(sink_.Has(Join({pkg2, "lib", "later.js"})));
  EXPECT_FALSE(sink_.Has(Join({pkg, "lib", "later.js"})));
}

TEST_F(RealtimeTest, SkippedFoldersAreNeitherWatchedNorReported) {
  Write(Join({root_, "node_modules", "dep", "index.js"}));
  Write(Join({root_, ".git", "HEAD"}));
  auto& w = Make();
  w.Start();
  ASSERT_EQ(w.Backend(10s), "inotify");
  EXPECT_TRUE(sink_.WaitLogged("realtime: watching 1 directories under 1 roots"));

  Write(Join({root_, "node_modules", "dep", "evil.js"}));
  Write(Join({root_, ".git", "config"}));
  Write(Join({root_, "src", "node_modules", "fresh", "x.js"}));  // created later, still skipped
  Write(Join({root_, "src", "ok.js"}));
  Sync();
  Write(Join({root_, "src", "node_modules", "fresh", "y.js"}));
  Sync();
  EXPECT_TRUE(sink_.Has(Join({root_, "src", "ok.js"})));
  for (const auto& p : sink_.All()) {
    EXPECT_EQ(p.find("node_modules"), std::string::npos) << p;
    EXPECT_EQ(p.find(".git"), std::string::npos) << p;
  }
}

TEST_F(RealtimeTest, SymlinkedRootAndLinkedFoldersAreNotFollowed) {
  std::string target = Join({tmp_.path(), "target"});
  Write(Join({target, "a.txt"}));
  std::string link_root = Join({tmp_.path(), "linkroot"});
  ASSERT_EQ(::symlink(target.c_str(), link_root.c_str()), 0);
  ASSERT_EQ(::symlink(target.c_str(), Join({root_, "linked"}).c_str()), 0);

  for (bool native : {true, false}) {
    SCOPED_TRACE(native ? "native" : "poll");
    sink_.Reset();
    auto& w = Make({link_root, root_});
    if (!native) w.NewNotifier = NoNotifier();
    w.Start();
    ASSERT_EQ(w.Backend(10s), native ? "inotify" : "poll");
    if (native) {
      EXPECT_TRUE(sink_.WaitLogged("realtime: watching 1 directories under 2 roots"));
      Write(Join({target, "b.txt"}));
      Sync();
    } else {
      PollSync();
      Write(Join({target, "b.txt"}));
      std::this_thread::sleep_for(100ms);
      PollSync();
    }
    for (const auto& p : sink_.All()) {
      std::string rel = p.substr(tmp_.path().size());
      EXPECT_EQ(rel.find("target"), std::string::npos) << p;
      EXPECT_EQ(rel.find("link"), std::string::npos) << p;
    }
    w.Stop();
  }
}

TEST_F(RealtimeTest, FolderDeletedAndRecreatedIsWatchedAgain) {
  std::string pkg = Join({root_, "pkg"});
  Write(Join({pkg, "sub", "a.js"}));
  auto& w = Make();
  w.MaxDirs = 3;  // root, pkg, pkg/sub: a watch that stays counted after its folder is gone
  w.Start();      // leaves no room for the next folder
  ASSERT_EQ(w.Backend(10s), "inotify");
  Sync();

  // The second round holds the old folder open, so the kernel drops its watch only later.
  for (bool hold_open : {false, true}) {
    SCOPED_TRACE(hold_open ? "held open" : "plain");
    int fd = hold_open ? ::open(pkg.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    ASSERT_TRUE(base::fs::RemoveAll(pkg).has_value());
    Sync();
    Mkdir(Join({pkg, "sub"}));  // as a checkout re-creates it
    Sync();
    std::string late = Join({pkg, "sub", fmt::format("late-{}.js", hold_open)});
    Write(late);
    Sync();
    EXPECT_TRUE(sink_.Has(late));
    if (fd >= 0) ::close(fd);
    Sync();
    std::string later = Join({pkg, fmt::format("later-{}.js", hold_open)});
    Write(later);
    Sync();
    EXPECT_TRUE(sink_.Has(later));
  }

  // Deleted folders free their place under the limit.
  ASSERT_TRUE(base::fs::RemoveAll(pkg).has_value());
  Sync();
  Mkdir(Join({root_, "other", "deep"}));
  Sync();
  Write(Join({root_, "other", "deep", "x.js"}));
  Sync();
  EXPECT_TRUE(sink_.Has(Join({root_, "other", "deep", "x.js"})));
  EXPECT_FALSE(sink_.Logged("exceeds"));
}

// Folders past the watch limit (reached after the start) are polled: their files are reported
// when they appear and whenever they change, the backend says so, and it is logged once.
TEST_F(RealtimeTest, NewFoldersBeyondTheLimitArePolled) {
  auto& w = Make();
  w.MaxDirs = 1;
  w.Start();
  ASSERT_EQ(w.Backend(10s), "inotify");
  std::string dir = Join({tmp_.path(), "stage"});
  Write(Join({dir, "f.js"}));
  ASSERT_TRUE(base::fs::Rename(dir, Join({root_, "new"})).has_value());
  Sync();
  EXPECT_TRUE(sink_.Has(Join({root_, "new", "f.js"})));
  EXPECT_EQ(w.Backend(Duration::zero()), "inotify+poll");
  // Written later, in the polled folder, in a folder made there, and in more new folders.
  std::vector<std::string> later = {Join({root_, "new", "g.js"}), Join({root_, "new", "f.js"}),
                                    Join({root_, "new", "deeper", "h.js"})};
  for (int i = 0; i < 5; ++i) later.push_back(Join({root_, fmt::format("more{}", i), "i.js"}));
  for (const auto& p : later) Write(p, "changed content");
  // Each path is reported once more than before it was written (f.js was reported already).
  for (const auto& p : later) EXPECT_TRUE(sink_.WaitTimes(p, p == later[1] ? 2 : 1)) << p;
  int logged = 0;
  for (const auto& l : sink_.Logs()) {
    logged += l ==
              "realtime: directory count exceeds the watch limit; polling the directories "
              "that cannot be watched every 20ms";
  }
  EXPECT_EQ(logged, 1);
}

// What native watching covers: a folder is covered where it and every folder the watcher enters
// below it are watched; a loss of events, a watch that ends and a folder that has to be polled
// each raise the generation; nothing is covered before native watching runs or after it ends.
TEST_F(RealtimeTest, CoverageTellsWhatNativeWatchingSees) {
  const std::string src = Join({root_, "app", "src"}), deps = Join({root_, "app", "node_modules"});
  Write(Join({src, "index.js"}));
  Write(Join({deps, "x", "index.js"}));
  Write(Join({root_, "gone", "f.js"}));
  const std::vector<std::string> dirs = {root_,
                                         Join({root_, "app"}),
                                         src,
                                         deps,
                                         Join({root_, "missing"}),
                                         Join({tmp_.path(), "elsewhere"}),
                                         Join({root_, "gone"})};
  auto& w = Make();
  w.MaxDirs = 4;  // root, app, src and gone; one more once gone is gone
  EXPECT_EQ(w.Covered(dirs), std::vector<bool>(dirs.size(), false));  // not started
  w.Start();
  ASSERT_EQ(w.Backend(10s), "inotify");
  Sync();
  uint64_t gen = w.Generation();
  EXPECT_EQ(w.Covered(dirs), (std::vector<bool>{true, true, true, false, false, false, true}));
  Write(Join({src, "index.js"}), "changed");
  Sync();
  EXPECT_EQ(w.Generation(), gen);  // events alone lose nothing

  // A watched folder removed: its watch ends.
  ASSERT_TRUE(base::fs::RemoveAll(Join({root_, "gone"})).has_value());
  for (int i = 0; i < 200 && w.Generation() == gen; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GT(w.Generation(), gen);
  gen = w.Generation();

  // Two new folders: the first is watched, the second is past the limit and polled, which
  // leaves the folders above it uncovered.
  Write(Join({src, "a", "f.js"}));
  Sync();
  EXPECT_EQ(w.Generation(), gen);
  Write(Join({src, "b", "f.js"}));
  Sync();
  EXPECT_GT(w.Generation(), gen);
  EXPECT_EQ(w.Backend(Duration::zero()), "inotify+poll");
  EXPECT_EQ(w.Covered({root_, Join({root_, "app"}), src, Join({src, "a"}), Join({src, "b"})}),
            (std::vector<bool>{false, false, false, true, false}));

  gen = w.Generation();
  w.Stop();
  EXPECT_GT(w.Generation(), gen);
  EXPECT_EQ(w.Covered({root_, Join({src, "a"})}), std::vector<bool>(2, false));
}

// A root deleted and made again is watched again.
TEST_F(RealtimeTest, RootRemovedAndRecreatedIsWatchedAgain) {
  auto& w = Make();
  w.Start();
  ASSERT_EQ(w.Backend(10s), "inotify");
  Sync();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(base::fs::RemoveAll(root_).has_value());
    Mkdir(root_);
    ASSERT_TRUE(sink_.WaitLogged("realtime: " + root_ + " is back; watching it again"));
    const std::string p = Join({root_, "sub", fmt::format("after-{}.js", round)});
    Write(p);
    EXPECT_TRUE(sink_.WaitPath(p)) << p;
    Sync();
  }
  EXPECT_EQ(w.Backend(Duration::zero()), "inotify");
}

// A root that does not exist at the start (a drive mounted later) is watched once it is made:
// a folder made in it with a file already inside, and a file written there afterwards, are
// reported, natively and by polling.
TEST_F(RealtimeTest, ARootMadeAfterTheStartIsWatched) {
  for (bool native : {true, false}) {
    SCOPED_TRACE(native ? "native" : "polling");
    const std::string later = Join({tmp_.path(), native ? "later" : "later-polled"});
    auto& w = Make({root_, later});
    if (!native) w.NewNotifier = NoNotifier();
    w.Start();
    ASSERT_EQ(w.Backend(10s), native ? "inotify" : "poll");
    if (!native) PollSync();
    Mkdir(Join({later, "app"}));
    const std::string first = Join({later, "app", "tailwind.config.js"});
    Write(first);
    if (native) {
      ASSERT_TRUE(sink_.WaitLogged("realtime: " + later + " is there now; watching it"));
    }
    EXPECT_TRUE(sink_.WaitPath(first)) << first;
    const std::string next = Join({later, "app", "src", "util.js"});
    Write(next);
    EXPECT_TRUE(sink_.WaitPath(next)) << next;
    w.Stop();
    sink_.Reset();
  }
}

// A file system mounted below a root after the start hides the folders the watches were put on
// (writes there reach no watch): the mount table says so, and what the mount shows is walked,
// watched and reported; an unmount is handled alike. Mounts elsewhere change nothing.
TEST_F(RealtimeTest, AMountBelowARootIsWalkedAndWatched) {
  const std::string plain = Join({root_, "mnt"});
  const std::string blank = Join({root_, "with space"});
  Write(Join({plain, "before.js"}));
  Write(Join({blank, "inside.js"}));
  std::mutex mu;
  std::string table = "22 1 0:21 / / rw - ext4 /dev/sda1 rw\n";
  auto& w = Make();
  w.MountTable = [&] {
    std::lock_guard lock(mu);
    return table;
  };
  w.Start();
  ASSERT_EQ(w.Backend(10s), "inotify");
  Sync();
  struct Case {
    const char* name;
    std::string line;    // added to the table
    std::string logged;  // the log line
    std::string reported;
  };
  const std::vector<Case> cases = {
      {"mounted", "36 22 0:32 / " + plain + " rw - tmpfs tmpfs rw\n",
       "realtime: a file system was mounted at " + plain + "; watching what is there now",
       Join({plain, "before.js"})},
      {"mounted, a blank in its name",
       "37 22 0:33 / " + root_ + "/with\\040space rw - tmpfs t rw\n",
       "realtime: a file system was mounted at " + blank + "; watching what is there now",
       Join({blank, "inside.js"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu);
      table += "38 22 0:40 / /elsewhere/far rw - tmpfs t rw\n" + c.line;
    }
    ASSERT_TRUE(sink_.WaitLogged(c.logged));
    EXPECT_TRUE(sink_.WaitPath(c.reported));
    const std::string later = base::filepath::Dir(c.reported) + "/later.js";
    Write(later);
    EXPECT_TRUE(sink_.WaitPath(later));
  }
  {
    std::lock_guard lock(mu);
    table = "22 1 0:21 / / rw - ext4 /dev/sda1 rw\n";
  }
  ASSERT_TRUE(sink_.WaitLogged("realtime: a file system was unmounted at " + plain));
  ASSERT_TRUE(sink_.WaitLogged("realtime: a file system was unmounted at " + blank));
  EXPECT_FALSE(sink_.Logged("/elsewhere"));
  EXPECT_EQ(w.Backend(Duration::zero()), "inotify");
}

TEST_F(RealtimeTest, FallsBackToPollingWhenNativeWatchingCannotStart) {
  Mkdir(Join({root_, "a"}));
  Mkdir(Join({root_, "b"}));
  struct Case {
    std::string name;
    std::function<void(Watcher&)> setup;
    std::string backend;
    std::string log;
  };
  std::vector<Case> cases = {
      {"no notifier", [](Watcher& w) { w.NewNotifier = NoNotifier(); }, "poll",
       "realtime: native watcher unavailable (test: no notifier); falling back to polling"},
      {"other OS", [](Watcher& w) { w.NewNotifier = [] { return NewNotifier("darwin"); }; }, "poll",
       "realtime: native watcher unavailable (no native file-change notifier on darwin)"},
      {"one directory too many", [](Watcher& w) { w.MaxDirs = 2; }, "poll",
       "realtime: native watcher unavailable (directory count exceeds the watch limit); "
       "falling back to polling"},
      {"exactly at the limit", [](Watcher& w) { w.MaxDirs = 3; }, "inotify",
       "realtime: watching 3 directories under 1 roots"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink_.Reset();
    auto& w = Make();
    c.setup(w);
    w.Start();
    EXPECT_EQ(w.Backend(10s), c.backend);
    EXPECT_TRUE(sink_.WaitLogged(c.log)) << ::testing::PrintToString(sink_.Logs());
    if (c.backend == "poll") {
      EXPECT_TRUE(sink_.WaitLogged("realtime: polling every 20ms"));
    }
    w.Stop();
  }
}

TEST_F(RealtimeTest, FolderVanishingDuringTheFirstWalkKeepsNativeWatching) {
  // Removes the folder just before it is watched, as a busy tree may.
  struct Vanishing : Notifier {
    std::unique_ptr<Notifier> real;
    std::string victim;
    base::Result<WatchID> Add(const std::string& d) override {
      if (d == victim) (void)base::fs::RemoveAll(d);
      return real->Add(d);
    }
    void Wait(std::chrono::nanoseconds t, int fd, std::vector<Message>& out) override {
      real->Wait(t, fd, out);
    }
    void Close() override { real->Close(); }
  };
  Write(Join({root_, "a", "gone", "deeper", "x.js"}));
  Write(Join({root_, "b", "y.js"}));
  auto& w = Make();
  w.NewNotifier = [this]() -> base::Result<std::unique_ptr<Notifier>> {
    auto real = NewNotifier("linux");
    if (!real) return std::unexpected(real.error());
    auto v = std::make_unique<Vanishing>();
    v->real = std::move(*real);
    v->victim = Join({root_, "a", "gone"});
    return std::unique_ptr<Notifier>(std::move(v));
  };
  w.Start();
  EXPECT_EQ(w.Backend(10s), "inotify");
  EXPECT_TRUE(sink_.WaitLogged("realtime: watching 3 directories under 1 roots"));
  Write(Join({root_, "b", "z.js"}));
  Sync();
  EXPECT_TRUE(sink_.Has(Join({root_, "b", "z.js"})));
  w.Stop();
}

TEST_F(RealtimeTest, PollingReportsNewAndChangedFilesOnly) {
  std::string old_file = Join({root_, "src", "old.js"});
  std::string gone = Join({root_, "gone.js"});
  Write(old_file, "same");
  Write(gone);
  Write(Join({root_, "node_modules", "dep.js"}));
  auto& w = Make();
  w.NewNotifier = NoNotifier();
  w.Start();
  ASSERT_EQ(w.Backend(10s), "poll");
  PollSync();

  ASSERT_TRUE(base::fs::Remove(gone).has_value());
  std::string fresh = Join({root_, "src", "deeper", "new.js"});
  Write(fresh);
  Write(Join({root_, "node_modules", "dep2.js"}));
  ASSERT_TRUE(sink_.WaitPath(fresh));
  EXPECT_FALSE(sink_.Has(old_file));

  // Only the modification time changes.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1'000'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, old_file.c_str(), times, 0), 0);
  ASSERT_TRUE(sink_.WaitPath(old_file));
  PollSync();
  EXPECT_FALSE(sink_.Has(gone));
  for (const auto& p : sink_.All()) EXPECT_EQ(p.find("node_modules"), std::string::npos) << p;
}

TEST_F(RealtimeTest, BurstOfTenThousandWritesLosesNoFile) {
  // Counts the kernel's overflow notices on their way to the watcher.
  struct Counting : Notifier {
    std::unique_ptr<Notifier> real;
    std::atomic<int>* overflows;
    base::Result<WatchID> Add(const std::string& d) override { return real->Add(d); }
    void Wait(std::chrono::nanoseconds t, int fd, std::vector<Message>& out) override {
      size_t from = out.size();
      real->Wait(t, fd, out);
      for (size_t i = from; i < out.size(); ++i) {
        if (out[i].type == Message::Type::kOverflow) ++*overflows;
      }
    }
    void Close() override { real->Close(); }
  };
  std::atomic<int> overflows{0};
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool blocked = false, open = false;
  std::string trigger = Join({root_, "trigger"});

  Mkdir(Join({root_, "burst"}));
  auto& w = Make();
  w.NewNotifier = [&]() -> base::Result<std::unique_ptr<Notifier>> {
    auto real = NewNotifier("linux");
    if (!real) return std::unexpected(real.error());
    auto c = std::make_unique<Counting>();
    c->real = std::move(*real);
    c->overflows = &overflows;
    return std::unique_ptr<Notifier>(std::move(c));
  };
  // The first batch holds the watcher up while the burst fills the kernel's queue.
  w.OnEvents = [&](const std::vector<std::string>& b) {
    if (std::find(b.begin(), b.end(), trigger) != b.end()) {
      std::unique_lock lk(gate_mu);
      blocked = true;
      gate_cv.notify_all();
      gate_cv.wait(lk, [&] { return open; });
    }
    sink_.Batch(b);
  };
  w.Start();
  ASSERT_EQ(w.Backend(10s), "inotify");
  Write(trigger);
  {
    std::unique_lock lk(gate_mu);
    ASSERT_TRUE(gate_cv.wait_for(lk, 10s, [&] { return blocked; }));
  }
  constexpr int kFiles = 10000;
  std::vector<std::string> files;
  for (int i = 0; i < kFiles; ++i) {
    std::string name = i == kFiles / 2 ? "setup_bun.js" : fmt::format("f{:05}.js", i);
    files.push_back(Join({root_, "burst", name}));
    std::ofstream(files.back()) << "console.log(" << i << ")\n";
  }
  {
    std::lock_guard lk(gate_mu);
    open = true;
  }
  gate_cv.notify_all();

  auto all_seen = [&] {
    auto seen = sink_.All();
    return std::all_of(files.begin(), files.end(),
                       [&](const std::string& f) { return seen.contains(f); });
  };
  for (int i = 0; i < 600 && !all_seen(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(sink_.Has(Join({root_, "burst", "setup_bun.js"})));
  auto seen = sink_.All();
  int missing = static_cast<int>(std::count_if(
      files.begin(), files.end(), [&](const std::string& f) { return !seen.contains(f); }));
  EXPECT_EQ(missing, 0);

  std::ifstream limit_file("/proc/sys/fs/inotify/max_queued_events");
  long limit = 0;
  if (limit_file >> limit && limit < 2L * kFiles) {
    EXPECT_GT(overflows.load(), 0) << "the burst should have overflowed the kernel queue";
  }
  w.Stop();
}

TEST_F(RealtimeTest, OverflowRewalksEveryRootAndWatchesFoldersMadeMeanwhile) {
  // Loses every event while `drop` is set (as an overflowing kernel queue does), then reports
  // the overflow.
  struct Control {
    std::atomic<bool> drop{false};
    std::atomic<bool> overflow{false};
    std::mutex mu;
    std::set<std::string> dropped;
  };
  struct Lossy : Notifier {
    std::unique_ptr<Notifier> real;
    Control* c;
    base::Result<WatchID> Add(const std::string& d) override { return real->Add(d); }
    void Wait(std::chrono::nanoseconds t, int fd, std::vector<Message>& out) override {
      if (c->overflow.exchange(false)) {
        out.push_back(Message::Of(Message::Type::kOverflow));
        return;
      }
      std::vector<Message> got;
      real->Wait(std::min<std::chrono::nanoseconds>(t, 5ms), fd, got);
      if (c->drop) {
        std::lock_guard lk(c->mu);
        for (const auto& m : got) c->dropped.insert(m.Path);
        return;
      }
      out.insert(out.end(), got.begin(), got.end());
    }
    void Close() override { real->Close(); }
  };
  Control control;
  Write(Join({root_, "src", "before.js"}));
  auto& w = Make();
  w.NewNotifier = [&]() -> base::Result<std::unique_ptr<Notifier>> {
    auto real = NewNotifier("linux");
    if (!real) return std::unexpected(real.error());
    auto l = std::make_unique<Lossy>();
    l->real = std::move(*real);
    l->c = &control;
    return std::unique_ptr<Notifier>(std::move(l));
  };
  w.Start();
  ASSERT_EQ(w.Backend(10s), "inotify");
  Sync();

  control.drop = true;
  std::vector<std::string> lost;
  for (int i = 0; i < 50; ++i) lost.push_back(Join({root_, "src", fmt::format("m{}.js", i)}));
  lost.push_back(Join({root_, "made", "meanwhile", "setup_bun.js"}));
  for (const auto& p : lost) Write(p);
  std::string end = Join({root_, ".end"});
  Write(end);
  for (int i = 0; i < 400; ++i) {
    {
      std::lock_guard lk(control.mu);
      if (control.dropped.contains(end)) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  control.drop = false;
  for (const auto& p : lost) EXPECT_FALSE(sink_.Has(p)) << p;

  const uint64_t gen = w.Generation();
  control.overflow = true;
  for (const auto& p : lost) EXPECT_TRUE(sink_.WaitPath(p)) << p;
  EXPECT_GT(w.Generation(), gen);  // what native watching covers lost events
  EXPECT_TRUE(sink_.Has(Join({root_, "src", "before.js"})));  // every file once more

  // The folder made while events were lost is watched from now on.
  Write(Join({root_, "made", "meanwhile", "after.js"}));
  Sync();
  EXPECT_TRUE(sink_.Has(Join({root_, "made", "meanwhile", "after.js"})));
  w.Stop();
}

TEST_F(RealtimeTest, ThrowingHandlerIsLoggedAndWatchingGoesOn) {
  struct Case {
    std::string name;
    std::function<void()> thrower;
  };
  std::vector<Case> cases = {
      {"std exception", [] { throw std::runtime_error("boom"); }},
      {"other value", [] { throw 42; }},
  };
  for (bool native : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (native ? " native" : " poll"));
      sink_.Reset();
      std::atomic<int> calls{0};
      auto& w = Make();
      if (!native) w.NewNotifier = NoNotifier();
      w.OnEvents = [&](const std::vector<std::string>& b) {
        if (calls++ == 0) c.thrower();
        sink_.Batch(b);
      };
      w.Start();
      ASSERT_EQ(w.Backend(10s), native ? "inotify" : "poll");
      // Polling reports nothing before its baseline: write until the handler has run.
      for (int i = 1; i < 200 && calls.load() == 0; ++i) {
        Write(Join({root_, "first.js"}), std::string(static_cast<size_t>(i), 'f'));
        sink_.WaitFor([&] { return calls.load() > 0; }, 50ms);
      }
      ASSERT_GT(calls.load(), 0);
      std::string second = Join({root_, fmt::format("second-{}-{}.js", native, calls.load())});
      Write(second);
      EXPECT_TRUE(sink_.WaitPath(second));
      EXPECT_THAT(sink_.Logs(), ::testing::Contains("realtime handler error"));
      w.Stop();
    }
  }
}

TEST_F(RealtimeTest, StopWaitsForTheBatchBeingHandled) {
  for (bool native : {true, false}) {
    SCOPED_TRACE(native ? "native" : "poll");
    std::atomic<bool> entered{false}, finished{false};
    std::atomic<int> calls{0};
    auto& w = Make();
    if (!native) w.NewNotifier = NoNotifier();
    w.OnEvents = [&](const std::vector<std::string>&) {
      ++calls;
      entered = true;
      std::this_thread::sleep_for(300ms);
      finished = true;
    };
    w.Start();
    ASSERT_EQ(w.Backend(10s), native ? "inotify" : "poll");
    for (int i = 0; i < 200 && !entered; ++i) {
      Write(Join({root_, "busy.js"}), std::string(static_cast<size_t>(i + 1), 'b'));
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(entered);
    w.Stop();
    EXPECT_TRUE(finished);
    int after = calls;
    Write(Join({root_, "after-stop.js"}));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(calls.load(), after) << "no batch after Stop";
    w.Stop();  // a second call only waits
  }
}

// A handler that drops the last reference destroys the watcher on its own thread: the thread
// then ends as the handler returns, without touching the dead watcher (the sanitizer build
// reports any use after free).
TEST_F(RealtimeTest, AHandlerMayDestroyItsWatcher) {
  for (bool native : {true, false}) {
    SCOPED_TRACE(native ? "native" : "poll");
    std::shared_ptr<Watcher> owner;
    std::atomic<pid_t> handler_tid{0};
    owner = New(
        {root_}, SkipDeps,
        [&](const std::vector<std::string>&) {
          if (handler_tid.load() != 0) return;
          handler_tid = ::gettid();
          owner.reset();
        },
        nullptr);
    owner->BatchWindow = 10ms;
    owner->PollInterval = 20ms;
    if (!native) owner->NewNotifier = NoNotifier();
    std::weak_ptr<Watcher> seen = owner;
    owner->Start();
    ASSERT_EQ(owner->Backend(10s), native ? "inotify" : "poll");
    for (int i = 0; i < 500 && handler_tid.load() == 0; ++i) {
      Write(Join({root_, "drop.js"}), std::string(static_cast<size_t>(i + 1), 'd'));
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_NE(handler_tid.load(), 0);
    const std::string task = fmt::format("/proc/self/task/{}", handler_tid.load());
    for (int i = 0; i < 1000 && base::fs::Exists(task); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(base::fs::Exists(task)) << "the watcher's thread did not end";
    EXPECT_TRUE(seen.expired());
  }
}

TEST_F(RealtimeTest, BackendIsStartingWhileTheFirstWalkRunsAndStopWaitsForIt) {
  Mkdir(Join({root_, "slow"}));
  auto& w = Make();
  std::atomic<bool> walked{false};
  w.Skip = [&](const std::string& name) {
    if (name == "slow") {
      std::this_thread::sleep_for(300ms);
      walked = true;
    }
    return false;
  };
  EXPECT_EQ(w.Backend(1ms), "starting");  // not started at all
  w.Start();
  EXPECT_EQ(w.Backend(20ms), "starting");
  w.Stop();
  EXPECT_TRUE(walked);
  EXPECT_EQ(w.Backend(0ms), "inotify");  // chosen after the walk, then the loop saw the stop
}

TEST(RealtimeStop, StopBeforeStartAndWithoutRoots) {
  auto w = New({}, nullptr, nullptr, nullptr);
  w->Stop();
  w->Start();  // the thread sees the stop at once
  w->Stop();
  auto w2 = New({"/nonexistent/rookhollow-root"}, nullptr, nullptr, nullptr);
  w2->Start();
  EXPECT_EQ(w2->Backend(10s), "inotify");
  w2->Stop();
}

// Manual measurement over a large read-only tree: idle CPU over a minute, memory and watch
// count. Run with --gtest_also_run_disabled_tests --gtest_filter=*Measure*.
TEST(RealtimeMeasure, DISABLED_IdleCostOnBenchTree) {
  const std::string tree = "/tmp/rhbench";
  if (!base::fs::IsDir(tree)) GTEST_SKIP() << tree << " is absent";
  auto rss_kb = [] {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line)) {
      if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0L;
  };
  auto cpu_ms = [] {
    struct rusage ru {};
    getrusage(RUSAGE_SELF, &ru);
    return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000.0 +
           (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1000.0;
  };
  for (int mode : {0, 1, 2}) {  // whole tree natively, dependencies skipped, whole tree polled
    bool skip_deps = mode == 1;
    Sink sink;
    long rss0 = rss_kb();
    auto start = std::chrono::steady_clock::now();
    auto w = New(
        {tree}, [&](const std::string& n) { return skip_deps && SkipDeps(n); },
        [&](const std::vector<std::string>& b) { sink.Batch(b); },
        [&](const std::string& l) { sink.Log(l); });
    if (mode == 2) w->NewNotifier = NoNotifier();
    w->Start();
    std::string backend = w->Backend(60s);
    double walk_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    long rss1 = rss_kb();
    double c0 = cpu_ms();
    std::this_thread::sleep_for(60s);
    double c1 = cpu_ms();
    fmt::print(
        "skip node_modules: {}; backend {}; first walk {:.0f} ms; RSS {} kB -> {} kB "
        "(+{} kB); idle CPU over 60 s: {:.1f} ms; log: {}\n",
        skip_deps, backend, walk_ms, rss0, rss1, rss1 - rss0, c1 - c0,
        ::testing::PrintToString(sink.Logs()));
    w->Stop();
  }
}

}  // namespace
}  // namespace rookhollow::realtime
