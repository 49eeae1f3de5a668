// The sweeps: tracked files, the quick pass, the full pass with its progress and report, the
// light start and the recent-report test.
// rookhollow:allow-signatures (this file writes the made-up indicator texts into fixtures)
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "fixture.h"
#include "base/cpus.h"
#include "helpers/readlog.h"
#include "report/report.h"

namespace rookhollow::guard::testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
namespace tf = base::timefmt;

class SweepTest : public GuardTest {
 protected:
  void Repo(const std::string& dir) { ASSERT_TRUE(base::fs::MkdirAll(dir + "/.git")); }
  void Package(const std::string& dir) { Write(dir + "/package.json", R"({"name":"p"})"); }

  // The "quick pass: " log lines so far.
  std::vector<std::string> Rescans() const {
    std::vector<std::string> out;
    for (auto& m : LogMessages()) {
      if (m.starts_with("quick pass: ")) out.push_back(m);
    }
    return out;
  }
  // Each change made, then a quick pass 31 s after the last (from `m0`): whether it reported
  // the file the change names.
  struct Change {
    const char* name;
    std::function<std::string()> change;  // makes the change; the file to look for
    bool found;
  };
  void ExpectQuickPassFinds(Guard& g, const std::vector<Change>& cases, MonoTime m0) {
    int n = 0;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string path = c.change();
      SetMono(m0 + std::chrono::seconds(31) * ++n);
      const size_t before = Events().size();
      Internals(g).QuickPass();
      const auto events = Events();
      bool found = false;
      for (size_t i = before; i < events.size(); ++i) {
        found |=
            events[i].Kind == "finding" && events[i].Path == path && events[i].Ctx == "guard-quick";
      }
      EXPECT_EQ(found, c.found);
    }
  }
  // Saves a latest report generated at `when` that scanned `repos` repositories.
  void SaveReport(tf::Time when, int64_t repos, std::vector<std::string> dirs = {}) {
    report::Report r = report::New(
        "0.5.3", "1", findings::Stats{.ReposScanned = repos, .ScanDirs = std::move(dirs)}, {});
    r.Generated = tf::Format(when, report::kGeneratedLayout);
    ASSERT_TRUE(report::Save(data_, r, 0, "scan").has_value());
  }
};

TEST_F(SweepTest, TrackedFilesOfATarget) {
  Guard& g = Make();
  const auto got = Internals(g).trackedFor({"/t"});
  // Absolute names and names with ".." are left out.
  std::vector<std::string> want = {"/t/next.config.js", "/t/src/index.js", "/t/spread.sh",
                                   "/t/.vscode/tasks.json", "/t/.vscode/settings.json"};
  for (std::string dir : {"public/fonts", "public/font", "static/fonts", "assets/fonts",
                          "src/assets/fonts", "fonts"}) {
    want.push_back("/t/" + dir + "/fa-brands-400.woff2");
    want.push_back("/t/" + dir + "/zq.woff");
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(Internals(g).trackedFor({"/a", "/b"}).size(), 2 * want.size());
}

TEST_F(SweepTest, QuickPassRescansChangedTrackedFiles) {
  cfg_.Action = "report";
  Guard& g = Make();
  const std::string target = Project("app");
  Package(target);
  const std::string entry = target + "/src/index.js";
  Write(entry, "console.log('fine');\n");
  Internals(g).setTargets({target});
  EXPECT_EQ(Internals(g).Repos(), std::vector<std::string>{target});

  auto rescans = [&] {
    int n = 0;
    for (auto& m : LogMessages()) {
      if (m.starts_with("quick pass: ")) ++n;
    }
    return n;
  };
  Internals(g).QuickPass();  // nothing changed since the targets were set
  EXPECT_EQ(rescans(), 0);

  // A new tracked file is rescanned once.
  const std::string conf =
      Write(target + "/next.config.js", "module.exports = {}; " + std::string(kSig) + "\n");
  Internals(g).QuickPass();
  EXPECT_THAT(LogMessages(), Contains("quick pass: 1 changed file(s) rescanned"));
  bool found = false;
  for (auto& e : Events()) found |= e.Kind == "finding" && e.Path == conf && e.Ctx == "guard-quick";
  EXPECT_TRUE(found);
  Internals(g).QuickPass();
  EXPECT_EQ(rescans(), 1);

  // Rewritten with its old modification time: not rescanned.
  struct stat st {};
  ASSERT_EQ(::stat(conf.c_str(), &st), 0);
  Write(conf, "module.exports = {};\n");
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, conf.c_str(), times, 0), 0);
  Internals(g).QuickPass();
  EXPECT_EQ(rescans(), 1);

  // Deleted: forgotten; created again: rescanned.
  ASSERT_TRUE(base::fs::Remove(conf));
  Internals(g).QuickPass();
  EXPECT_EQ(rescans(), 1);
  Write(conf, "module.exports = {};\n");
  ASSERT_EQ(::utimensat(AT_FDCWD, conf.c_str(), times, 0), 0);
  Internals(g).QuickPass();
  EXPECT_EQ(rescans(), 2);

  auto hb = ReadHeartbeat(data_);
  ASSERT_TRUE(hb.HB);
  EXPECT_EQ(hb.HB->Phase, "quick");
  EXPECT_EQ(hb.HB->Repos, 1);
}

// Writes no watcher sees are still caught by the quick pass: files below the targets whose
// status changed since its last look (ctime) and whose content moved since they were scanned.
TEST_F(SweepTest, QuickPassScansFilesWhoseStatusChangedUnseen) {
  cfg_.Action = "report";
  Guard& g = Make();
  const std::string target = Project("app");
  Package(target);
  const std::string linked = Write(target + "/lib/util.js", "module.exports = 1;\n");
  const std::string seen = Write(target + "/lib/seen.js", std::string(kSig) + "\n");
  const std::string outside = root_ + "/outside-link.js";
  ASSERT_EQ(::link(linked.c_str(), outside.c_str()), 0);
  Internals(g).OnEvents({seen});  // scanned in real time: its time is known
  const MonoTime m0 = std::chrono::steady_clock::now();
  SetMono(m0);
  Internals(g).setTargets({target});
  // The next change gets a later file time than the look's mark.
  const auto mark = base::fs::FileSystemNow(data_);
  ASSERT_TRUE(mark);
  while (base::fs::FileSystemNow(data_) <= mark) {
  }

  const std::vector<Change> cases = {
      {"a payload appended through a hard link outside the roots",
       [&] {
         EXPECT_TRUE(base::fs::AppendFile(outside, std::string(kSig) + "\n"));
         return linked;
       },
       true},
      {"a file scanned before whose mode alone changed",
       [&] {
         EXPECT_EQ(::chmod(seen.c_str(), 0600), 0);
         return seen;
       },
       false},
      {"a new file in a folder no watcher saw",
       [&] { return Write(target + "/deep/er/x.js", std::string(kSig) + "\n"); }, true},
  };
  ExpectQuickPassFinds(g, cases, m0);
  // Within kMetadataEvery of the last look nothing is walked again.
  Write(target + "/later.js", std::string(kSig) + "\n");
  const size_t before = Events().size();
  Internals(g).QuickPass();
  EXPECT_EQ(Events().size(), before);
}

// Where the watcher covers a target (its folder and the folders below it that hold tracked
// names are watched, and nothing was lost since the last full look), the quick pass leaves its
// tracked files to the real-time scan; elsewhere, after a loss, and after a link was met, it
// looks at them itself.
TEST_F(SweepTest, QuickPassLeavesWhatTheWatcherCoversToIt) {
  cfg_.Action = "report";
  cfg_.Realtime = true;
  Guard& g = Make();
  const std::string watched = Project("watched"), unwatched = Project("unwatched"),
                    dir_link = Project("dir-link"), file_link = Project("file-link");
  for (const auto& t : {watched, unwatched, dir_link, file_link}) Package(t);
  Write(watched + "/src/index.js", "fine");
  const std::string other_dir = root_ + "/elsewhere", other_file = root_ + "/elsewhere.js";
  ASSERT_TRUE(base::fs::MkdirAll(other_dir));
  Write(other_file, "fine");
  ASSERT_EQ(::symlink(other_dir.c_str(), (dir_link + "/src").c_str()), 0);
  ASSERT_EQ(::symlink(other_file.c_str(), (file_link + "/next.config.js").c_str()), 0);

  // The folders a watcher would have: a folder reached through a link is not among them.
  const std::set<std::string> folders = {watched, watched + "/src", dir_link, file_link};
  uint64_t generation = 1;
  g.Hooks.StartRealtime = [&](const std::vector<std::string>&, SkipFunc, BatchFunc, LogFunc) {
    RealtimeHandle h{"inotify", [] {}};
    h.Generation = [&] { return generation; };
    h.Covered = [&](const std::vector<std::string>& dirs) {
      std::vector<bool> out;
      for (const auto& d : dirs) out.push_back(folders.contains(d));
      return out;
    };
    return h;
  };
  Internals(g).startRealtime();
  Internals(g).setTargets({watched, unwatched, dir_link, file_link});
  SetMono(std::chrono::steady_clock::now());
  Internals(g).QuickPass();  // the changed-status walk is done: not again on this fixed clock

  // The targets whose files the quick pass rescans (the fake watcher hands nothing on).
  auto rescanned = [&] {
    const size_t before = Events().size();
    Internals(g).QuickPass();
    std::set<std::string> out;
    const auto events = Events();
    for (size_t i = before; i < events.size(); ++i) {
      if (events[i].Kind != "finding" || events[i].Ctx != "guard-quick") continue;
      const std::string rel = events[i].Path.substr(Project("").size() + 1);
      out.insert(rel.substr(0, rel.find('/')));
    }
    return out;
  };
  const std::string bad = std::string(kSig) + "\n";
  const std::string in_watched = Write(watched + "/next.config.js", bad);
  Write(unwatched + "/next.config.js", bad);
  Write(other_dir + "/index.js", bad);
  Write(other_file, bad);
  struct timespec later[2] = {{0, UTIME_OMIT}, {::time(nullptr) + 100, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, other_file.c_str(), later, 0), 0);
  EXPECT_EQ(rescanned(), (std::set<std::string>{"unwatched", "dir-link", "file-link"}));
  EXPECT_EQ(rescanned(), std::set<std::string>{});

  // Events were lost: every tracked file is looked at.
  ++generation;
  EXPECT_EQ(rescanned(), std::set<std::string>{"watched"});

  // Covered again; then a real-time scan meets a link.
  Write(in_watched, bad + "again");
  ASSERT_EQ(::utimensat(AT_FDCWD, in_watched.c_str(), later, 0), 0);
  EXPECT_EQ(rescanned(), std::set<std::string>{});
  Internals(g).OnEvents({file_link + "/next.config.js"});
  EXPECT_EQ(rescanned(), std::set<std::string>{"watched"});
}

// Where the watcher covers a folder, the changed-status walk lists it again only after the
// watcher handed on a change in it or lost events; a write through a hard link kept outside
// raises no event there, and the status of a file with such a link is read on every walk.
TEST_F(SweepTest, ChangedStatusWalkListsCoveredFoldersOnce) {
  cfg_.Action = "report";
  cfg_.Realtime = true;
  Guard& g = Make();
  const std::string target = Project("app");
  Package(target);
  const std::string util = Write(target + "/lib/util.js", "module.exports = 1;\n");
  uint64_t generation = 1;
  g.Hooks.StartRealtime = [&](const std::vector<std::string>&, SkipFunc, BatchFunc, LogFunc) {
    RealtimeHandle h{"inotify", [] {}};
    h.Generation = [&] { return generation; };
    h.Covered = [&](const std::vector<std::string>& dirs) {
      return std::vector<bool>(dirs.size(), true);
    };
    return h;
  };
  Internals(g).startRealtime();
  Internals(g).setTargets({target});
  const std::string outside = root_ + "/outside-link.js";
  ASSERT_EQ(::link(util.c_str(), outside.c_str()), 0);
  const MonoTime m0 = std::chrono::steady_clock::now();
  SetMono(m0);
  Internals(g).QuickPass();  // the first walk lists the folders

  const std::string bad = std::string(kSig) + "\n";
  const std::vector<Change> cases = {
      {"a payload appended through a hard link kept outside",
       [&] {
         EXPECT_TRUE(base::fs::AppendFile(outside, bad));
         return util;
       },
       true},
      {"a new file the watcher handed nothing on for (left to it)",
       [&] { return Write(target + "/lib/unseen.js", bad); }, false},
      {"a new file in a folder the watcher handed a change in",
       [&] {
         const std::string path = Write(target + "/lib/late.js", bad);
         Internals(g).OnEvents({Write(target + "/lib/other.js", "fine")});
         return path;
       },
       true},
      {"a new file in a new folder below one the watcher handed a change in",
       [&] {
         const std::string path = Write(target + "/src/deep/x.js", bad);
         Internals(g).OnEvents({target + "/src/deep/x.js"});
         EXPECT_EQ(::chmod(path.c_str(), 0600), 0);
         EXPECT_TRUE(base::fs::AppendFile(path, bad));
         return path;
       },
       true},
      {"a new file after the watcher lost events",
       [&] {
         ++generation;
         return Write(target + "/lib/lost.js", bad);
       },
       true},
  };
  ExpectQuickPassFinds(g, cases, m0);
}

// Where the watcher covers a folder, the changed-status walk reads the status of its files in
// their turn only (a hard link made outside after the listing is found then), of those with
// more than one link on every walk; where it does not cover the folder, on every walk; a loss
// or a change the watcher hands on there lists the folder again, judged from its last read.
TEST_F(SweepTest, ChangedStatusWalkReadsCoveredFoldersInTurn) {
  cfg_.Action = "report";
  cfg_.Realtime = true;
  struct Case {
    const char* name;
    bool covered;
    bool linked_before;  // the outside link is there before the listing
    std::function<void(Guard&, const std::string& target, uint64_t& generation)> before_second;
    int found_at;               // the walk after the change that reports the file
    std::vector<size_t> reads;  // files whose status each of those walks reads (the listed
                                // again one has a second link by then)
  };
  const std::vector<Case> cases = {
      {"covered: in its turn", true, false, nullptr, kCoveredReadWalks, {0, 0, 0, 2}},
      {"not covered", false, false, nullptr, 1, {2, 2, 2, 2}},
      {"covered, linked before the listing", true, true, nullptr, 1, {1, 1, 1, 2}},
      {"covered, then events lost",
       true,
       false,
       [](Guard&, const std::string&, uint64_t& generation) { ++generation; },
       2,
       {0, 2, 1, 1}},
      {"covered, then a change handed on there",
       true,
       false,
       [](Guard& g, const std::string& target, uint64_t&) {
         Internals(g).OnEvents({target + "/package.json"});
       },
       2,
       {0, 2, 1, 1}},
  };
  ASSERT_EQ(kCoveredReadWalks, 4u);  // the turns the cases count
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Guard& g = Make();
    const std::string target = Project(fmt::format("app{}", ++n));
    Package(target);
    const std::string lib = Write(target + "/lib.js", "module.exports = 1;\n");
    const std::string outside = fmt::format("{}/outside-{}.js", root_, n);
    if (c.linked_before) {
      ASSERT_EQ(::link(lib.c_str(), outside.c_str()), 0);
    }
    uint64_t generation = 1;
    g.Hooks.StartRealtime = [&](const std::vector<std::string>&, SkipFunc, BatchFunc, LogFunc) {
      RealtimeHandle h{"inotify", [] {}};
      h.Generation = [&] { return generation; };
      h.Covered = [&](const std::vector<std::string>& dirs) {
        return std::vector<bool>(dirs.size(), c.covered);
      };
      return h;
    };
    Internals(g).startRealtime();
    Internals(g).setTargets({target});
    const MonoTime m0 = std::chrono::steady_clock::now();
    SetMono(m0);
    Internals(g).QuickPass();  // the listing
    EXPECT_EQ(Internals(g).walkReads(), 2u);
    // The change gets a later file time than the listing's mark.
    const auto mark = base::fs::FileSystemNow(data_);
    ASSERT_TRUE(mark);
    while (base::fs::FileSystemNow(data_) <= mark) {
    }
    if (!c.linked_before) {
      ASSERT_EQ(::link(lib.c_str(), outside.c_str()), 0);
    }
    ASSERT_TRUE(base::fs::AppendFile(outside, std::string(kSig) + "\n"));

    int found_at = 0;
    std::vector<size_t> reads;
    for (int walk = 1; walk <= static_cast<int>(kCoveredReadWalks); ++walk) {
      if (walk == 2 && c.before_second) c.before_second(g, target, generation);
      SetMono(m0 + std::chrono::seconds(31) * walk);
      const size_t before = Events().size();
      Internals(g).QuickPass();
      reads.push_back(Internals(g).walkReads());
      const auto events = Events();
      for (size_t i = before; i < events.size(); ++i) {
        if (events[i].Kind == "finding" && events[i].Path == lib &&
            events[i].Ctx == "guard-quick" && found_at == 0) {
          found_at = walk;
        }
      }
    }
    EXPECT_EQ(found_at, c.found_at);
    EXPECT_EQ(reads, c.reads);
  }
}

TEST_F(SweepTest, TrackedFileTimesAreThoseOfStat) {
  Guard& g = Make();
  auto link = [](const std::string& to, const std::string& at) {
    ASSERT_EQ(::symlink(to.c_str(), at.c_str()), 0) << at;
  };
  const std::string plain = Project("plain");
  Write(plain + "/next.config.js", "a");
  Write(plain + "/src/index.js", "b");
  Write(plain + "/public/fonts/zq.woff", "c");
  Write(plain + "/.vscode/tasks.json", "d");
  link(plain + "/nowhere", plain + "/spread.sh");
  // Folders that are files, and a folder reached through a link.
  const std::string odd = Project("odd");
  Write(odd + "/fonts", "a file");
  Write(odd + "/src", "a file");
  Write(Project("elsewhere") + "/fonts/fa-brands-400.woff2", "e");
  link(Project("elsewhere"), odd + "/public");
  link(plain, Project("link"));
  Write(Project("afile"), "not a folder");
  // More entries than are listed: every name is looked up.
  const std::string crowded = Project("crowded");
  for (int n = 0; n < 300; ++n) Write(fmt::format("{}/f{}.txt", crowded, n), "");
  Write(crowded + "/next.config.js", "f");
  Write(crowded + "/public/font/zq.woff", "g");

  // The (index, time) of every path Stat can read.
  auto stat_times = [](const TrackedFiles& t) {
    std::vector<std::pair<uint32_t, Time>> out;
    for (uint32_t n = 0; n < t.Count(); ++n) {
      if (auto st = base::fs::Stat(t.Path(n))) out.emplace_back(n, st->mtime);
    }
    return out;
  };
  const TrackedFiles files = Internals(g).tracked_files_for(
      {plain, odd, Project("link"), Project("missing"), Project("afile"), crowded, plain + "/",
       Project("gone/app"), Project("afile/app"), Project("elsewhere")});
  const auto times = files.ModTimes();
  EXPECT_EQ(times, stat_times(files));
  EXPECT_EQ(times.size(), 3 * 4 + 1 + 2 + 1);
  EXPECT_EQ(files.Layouts.size(), 1u);  // every target has the same tracked names

  // The target itself, and paths that are not below it.
  Write(plain + "x", "h");
  TrackedFiles odd_paths;
  odd_paths.AddTarget(
      plain, {plain, plain + "/next.config.js", plain + "x", odd + "/../plain/src/index.js"}, '/');
  const auto odd_times = odd_paths.ModTimes();
  EXPECT_EQ(odd_times, stat_times(odd_paths));
  EXPECT_EQ(odd_times.size(), 4u);
}

TEST_F(SweepTest, QuickPassOverATargetListedTwice) {
  cfg_.Action = "report";
  Guard& g = Make();
  const std::string target = Project("app");
  Package(target);
  Internals(g).setTargets({target, target});
  Internals(g).QuickPass();
  const std::string conf = Write(target + "/next.config.js", "module.exports = {};\n");
  Internals(g).QuickPass();
  Internals(g).QuickPass();
  std::string gone = conf + ".gone";
  ASSERT_TRUE(base::fs::Rename(conf, gone));
  Internals(g).QuickPass();  // forgotten
  ASSERT_TRUE(base::fs::Rename(gone, conf));
  Internals(g).QuickPass();
  EXPECT_EQ(Rescans(), std::vector<std::string>(2, "quick pass: 1 changed file(s) rescanned"));
}

TEST_F(SweepTest, QuickPassSeesTargetFoldersReplacedAndMade) {
  cfg_.Action = "report";
  Guard& g = Make();
  const std::string target = Project("app");
  Package(target);
  Internals(g).setTargets({target});
  Internals(g).QuickPass();
  EXPECT_TRUE(Rescans().empty());

  // The target folder replaced by another one at the same path.
  ASSERT_TRUE(base::fs::Rename(target, target + ".old"));
  Package(target);
  const std::string conf = Write(target + "/next.config.js", std::string(kSig) + "\n");
  Internals(g).QuickPass();
  EXPECT_EQ(Rescans(), std::vector<std::string>{"quick pass: 1 changed file(s) rescanned"});
  bool found = false;
  for (auto& e : Events()) found |= e.Kind == "finding" && e.Path == conf;
  EXPECT_TRUE(found);

  // Folders that did not exist when the targets were set.
  Write(target + "/public/fonts/zq.woff", "x");
  Write(target + "/.vscode/tasks.json", "{}");
  Internals(g).QuickPass();
  EXPECT_EQ(Rescans().size(), 2u);
  EXPECT_EQ(Rescans().back(), "quick pass: 2 changed file(s) rescanned");
}

TEST_F(SweepTest, QuickPassForgetsTheRealtimeTimeOfADeletedFile) {
  cfg_.Action = "report";
  Guard& g = Make();
  const std::string target = Project("app");
  Package(target);
  Internals(g).setTargets({target});  // next.config.js is missing here
  const std::string conf = Write(target + "/next.config.js", "module.exports = {};\n");
  Internals(g).OnEvents({conf});  // scanned in real time: its time is stored
  std::string gone = conf + ".gone";
  ASSERT_TRUE(base::fs::Rename(conf, gone));
  Internals(g).QuickPass();
  // Back with the same time: the time stored by the real-time scan was forgotten.
  ASSERT_TRUE(base::fs::Rename(gone, conf));
  Internals(g).QuickPass();
  EXPECT_EQ(Rescans(), std::vector<std::string>{"quick pass: 1 changed file(s) rescanned"});
}

TEST_F(SweepTest, FullPassOverTwoRoots) {
  const std::string r1 = root_ + "/home/r1", r2 = root_ + "/home/r2";
  for (auto name : {"a", "b", "c"}) Repo(r1 + "/" + name);
  Package(r2 + "/p");
  Package(r2 + "/q");
  const std::string bad = Write(r1 + "/b/lib/run.js", "x = 1; " + std::string(kSig) + "\n");
  cfg_.ScanRoots = {r1, r2, root_ + "/missing"};
  cfg_.Action = "report";
  cfg_.NotifySweeps = true;

  // Every heartbeat written during the pass, seen through the clock that stamps the next one.
  std::vector<std::pair<int64_t, int64_t>> beats;
  std::vector<std::string> currents;
  Guard& g = Make();
  g.Now = [&] {
    auto hb = ReadHeartbeat(data_);
    if (hb.HB && hb.HB->Phase == "full") {
      std::pair<int64_t, int64_t> p{hb.HB->Done, hb.HB->Total};
      if (beats.empty() || beats.back() != p) {
        beats.push_back(p);
        currents.push_back(hb.HB->Current);
      }
    }
    return tf::Now();
  };
  Internals(g).FullPass();

  EXPECT_THAT(beats,
              ElementsAre(std::pair<int64_t, int64_t>{0, 0}, std::pair<int64_t, int64_t>{0, 5},
                          std::pair<int64_t, int64_t>{1, 5}, std::pair<int64_t, int64_t>{2, 5},
                          std::pair<int64_t, int64_t>{3, 5}, std::pair<int64_t, int64_t>{4, 5},
                          std::pair<int64_t, int64_t>{5, 5}));
  EXPECT_EQ(currents[1], "a");

  auto hb = ReadHeartbeat(data_);
  ASSERT_TRUE(hb.HB);
  EXPECT_EQ(hb.HB->Phase, "idle");
  EXPECT_EQ(hb.HB->Repos, 5);
  EXPECT_EQ(hb.HB->LastFullStats,
            (std::map<std::string, int64_t>{
                {"critical", 1}, {"high", 0}, {"infected", 1}, {"repos", 5}}));
  EXPECT_EQ(hb.HB->LastFull, tf::Unix(Internals(g).LastFull()));
  EXPECT_EQ(Internals(g).Repos(),
            (std::vector<std::string>{r1 + "/a", r1 + "/b", r1 + "/c", r2 + "/p", r2 + "/q"}));

  auto rep = report::Latest(data_);
  ASSERT_TRUE(rep.has_value());
  ASSERT_TRUE(rep->Stats);
  EXPECT_EQ(rep->Stats->ReposScanned, 5);
  EXPECT_EQ(rep->Stats->ReposInfected, 1);
  EXPECT_EQ(rep->Stats->ScanDirs, (std::vector<std::string>{r1, r2}));
  EXPECT_EQ(rep->Stats->Hostname, "testhost");
  EXPECT_EQ(rep->IOCs, kIOCsVersion);
  bool in_report = false;
  for (auto& f : rep->Findings) in_report |= f->Path == bad;
  EXPECT_TRUE(in_report);
  auto names = base::fs::ReadDir(data_ + "/reports");
  ASSERT_TRUE(names.has_value());
  ASSERT_EQ(names->size(), 2u);
  EXPECT_THAT(names->front().name, ::testing::MatchesRegex(R"([0-9]{8}-[0-9]{6}-guard\.json)"));

  auto started = EventsTitled("full sweep started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].Ctx, "guard-full");
  EXPECT_EQ(started[0].Kind, "sweep");
  EXPECT_EQ(started[0].Sweep, Internals(g).SweepID());
  EXPECT_THAT(Internals(g).SweepID(), ::testing::MatchesRegex(R"([0-9]{8}-[0-9]{6})"));
  EXPECT_EQ(base::json::Dump(journal::ToJson(started[0])["data"]),
            R"({"phase":"start","repos":5,"roots":2})");
  auto finished = EventsTitled("full sweep finished");
  ASSERT_EQ(finished.size(), 1u);
  auto data = journal::ToJson(finished[0])["data"];
  EXPECT_EQ(data["phase"], "end");
  EXPECT_EQ(data["repos"], 5);
  EXPECT_EQ(data["critical"], 1);
  EXPECT_TRUE(data.contains("files") && data.contains("seconds") && data.contains("warning"));
  for (auto& e : Events()) {
    if (e.Kind == "finding") {
      EXPECT_EQ(e.Ctx, "guard-full");
      EXPECT_EQ(e.Sweep, Internals(g).SweepID());
    }
  }
  EXPECT_THAT(LogMessages(),
              Contains(::testing::MatchesRegex(
                  R"(full pass: 5 repos, 1 infected, 1 critical, 0 high in [0-9]+\.[0-9]s)")));

  std::vector<std::string> notes;
  for (auto& c : runner_->CallLines()) {
    if (c.starts_with("notify-send")) notes.push_back(c);
  }
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0],
            "notify-send -i dialog-warning -- Rookhollow: full scan started 5 repositories in 2 "
            "folders. Progress: rookhollow status");
  EXPECT_THAT(notes[1], HasSubstr("Rookhollow: full scan finished 5 repositories in "));
  EXPECT_THAT(notes[1],
              HasSubstr(". 1 threat(s) handled, 0 need review. Details: rookhollow alerts"));
}

// The full pass scans its projects on the CPUs the process may use, as the scan command does,
// and its report and journal are those of one thread.
TEST_F(SweepTest, FullPassScansOnTheWorkersAsOneThreadWould) {
  if (base::UsableThreads() < 2) GTEST_SKIP() << "one CPU";
  cfg_.Action = "report";
  for (int k = 0; k < 16; ++k) {
    const std::string dir = Project(fmt::format("group/app{:02}", k));
    Package(dir);
    Write(dir + "/lib/index.js", k % 4 == 1 ? "x();" + std::string(kSig) + "\n" : "x();\n");
  }
  // What a pass left: the report's findings, the journal's findings and sweep counts, the log.
  auto pass = [&](std::optional<int> workers, std::set<std::thread::id>* readers) {
    Guard& g = Make();
    if (workers) g.ScanWorkers = *workers;
    std::mutex mu;
    helpers::SetReadHook([&](const std::string&) {
      std::lock_guard lock(mu);
      if (readers != nullptr) readers->insert(std::this_thread::get_id());
    });
    Internals(g).FullPass();
    helpers::SetReadHook({});
    std::string out;
    auto rep = report::Latest(data_);
    EXPECT_TRUE(rep && rep->Stats);
    if (rep && rep->Stats) {
      out += fmt::format("{} {} {}\n", rep->Stats->ReposScanned, rep->Stats->ReposInfected,
                         rep->Stats->FilesChecked);
      for (const auto& f : rep->Findings) out += f->Title + " " + f->Path + "\n";
    }
    for (const auto& e : Events()) {
      auto j = journal::ToJson(e);
      if (e.Kind == "finding") out += e.Title + "\n";
      if (e.Kind == "sweep") {
        j["data"].erase("seconds");
        out += e.Title + " " + base::json::Dump(j["data"]) + "\n";
      }
    }
    g_.reset();
    EXPECT_TRUE(base::fs::RemoveAll(data_));
    return out;
  };
  const std::string one = pass(1, nullptr);
  ASSERT_THAT(one, HasSubstr("16 4 "));
  std::set<std::thread::id> readers;
  EXPECT_EQ(pass(std::nullopt, &readers), one);
  readers.erase(std::this_thread::get_id());
  EXPECT_FALSE(readers.empty()) << "every step was scanned on the loop thread";
}

// The roots are scanned one after another, and the workers of each are let go when its scan
// ends: a pass over many roots holds the threads (and the read buffers they keep) of one.
TEST_F(SweepTest, FullPassHoldsTheWorkersOfOneRootAtATime) {
  cfg_.Action = "report";
  cfg_.ScanRoots.clear();
  for (int k = 0; k < 6; ++k) {
    const std::string root = fmt::format("{}/home/r{}", root_, k);
    Package(root + "/a");
    Package(root + "/b");
    cfg_.ScanRoots.push_back(root);
  }
  Guard& g = Make();
  g.ScanWorkers = 4;
  auto threads = [] {
    const auto tasks = base::fs::ReadDir("/proc/self/task");
    return tasks ? tasks->size() : size_t{0};
  };
  std::mutex mu;
  size_t most = 0;
  helpers::SetReadHook([&](const std::string&) {
    std::lock_guard lock(mu);
    most = std::max(most, threads());
  });
  const size_t before = threads();
  Internals(g).FullPass();
  helpers::SetReadHook({});
  ASSERT_GT(most, before) << "no read was made on a worker";
  // One root's workers, the heartbeat's thread and the one that makes the tracked files.
  EXPECT_LE(most - before, size_t{4 + 2});
}

TEST_F(SweepTest, OnceShowsNoSweepNotification) {
  cfg_.NotifySweeps = true;
  Package(Project("p"));
  Internals(Make(true)).FullPass();
  for (auto& c : runner_->CallLines()) EXPECT_THAT(c, Not(HasSubstr("notify-send")));
}

TEST_F(SweepTest, FullPassWithoutRoots) {
  cfg_.ScanRoots = {root_ + "/missing"};
  Guard& g = Make();
  Internals(g).FullPass();
  auto started = EventsTitled("full sweep started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(base::json::Dump(journal::ToJson(started[0])["data"]),
            R"({"phase":"start","repos":0,"roots":0})");
  auto rep = report::Latest(data_);
  ASSERT_TRUE(rep.has_value());
  EXPECT_EQ(rep->Stats->ReposScanned, 0);
  EXPECT_FALSE(Internals(g).recentReport().second);  // a report of nothing never counts as recent
}

TEST_F(SweepTest, FullPassReportsFoldersItCannotEnter) {
  const std::string r = root_ + "/home/r";
  Package(r + "/p");
  std::string deep = r + "/deep";
  for (int i = 0; i <= scan::kMaxWalkDepth; ++i) deep += "/d";
  ASSERT_TRUE(base::fs::MkdirAll(deep));
  cfg_.ScanRoots = {r};
  cfg_.Action = "report";
  Guard& g = Make();
  Internals(g).FullPass();
  auto rep = report::Latest(data_);
  ASSERT_TRUE(rep.has_value());
  std::vector<std::string> gaps;
  for (auto& f : rep->Findings) {
    if (f->Category == "unscanned_folder") gaps.push_back(f->Path);
  }
  EXPECT_EQ(gaps.size(), 1u);
  ASSERT_TRUE(rep->Stats);
  EXPECT_EQ(rep->Stats->Warning, 1);
}

TEST_F(SweepTest, SweepSummaryTexts) {
  const auto took = std::chrono::milliseconds(252'600);  // 4m12.6s rounds to 4m13s
  EXPECT_EQ(sweepSummary(7, {.Critical = 2, .High = 1}, took),
            "7 repositories in 4m13s. 2 threat(s) handled, 1 need review. Details: rookhollow "
            "alerts");
  EXPECT_EQ(sweepSummary(7, {.High = 3}, took),
            "7 repositories in 4m13s. 3 finding(s) need review: rookhollow alerts");
  EXPECT_EQ(sweepSummary(0, {}, std::chrono::milliseconds(400)),
            "0 repositories in 0s. Nothing found.");
}

TEST_F(SweepTest, RecentReportAge) {
  const tf::Time now = tf::FromUnix(1800000000);
  SetNow(now);
  Guard& g = Make();
  EXPECT_FALSE(Internals(g).recentReport().second);  // no report
  struct Case {
    int64_t age;
    bool recent;
  };
  for (const auto& c : {Case{899, true}, Case{900, false}, Case{0, true}, Case{-60, false}}) {
    SaveReport(now - std::chrono::seconds(c.age), 3);
    auto [age, recent] = Internals(g).recentReport();
    EXPECT_EQ(recent, c.recent) << c.age;
    EXPECT_EQ(age, std::chrono::seconds(c.age));
  }
  SaveReport(now, 0);
  EXPECT_FALSE(Internals(g).recentReport().second);
  Write(
      data_ + "/reports/latest.json",
      R"({"version":"0.5.3","iocs":"1","generated":"yesterday","stats":{"repos_scanned":2},"findings":[]})");
  EXPECT_FALSE(Internals(g).recentReport().second);
}

// A recent report stands in for the start-up sweep only where its scan covered every root: one
// of another folder, or of a single project below a root, saw nothing of the rest.
TEST_F(SweepTest, RecentReportCoversTheRoots) {
  const tf::Time now = tf::FromUnix(1800000000);
  SetNow(now);
  ASSERT_TRUE(base::fs::MkdirAll(projects_ + "/app"));
  ASSERT_TRUE(base::fs::MkdirAll(root_ + "/other"));
  cfg_.ScanRoots = {projects_};
  Guard& g = Make();
  struct Case {
    const char* name;
    std::vector<std::string> dirs;
    bool recent;
  };
  const Case cases[] = {
      {"the roots", {projects_}, true},
      {"a folder above them", {home_}, true},
      {"the roots and more", {root_ + "/other", projects_ + "/"}, true},
      {"no folders named", {}, true},
      {"another folder", {root_ + "/other"}, false},
      {"one project below a root", {projects_ + "/app"}, false},
      {"a look-alike name", {projects_ + "-old"}, false},
  };
  for (const auto& c : cases) {
    SaveReport(now - std::chrono::seconds(60), 1, c.dirs);
    EXPECT_EQ(Internals(g).recentReport().second, c.recent) << c.name;
  }
}

TEST_F(SweepTest, LightStartTakesTheReportAge) {
  Repo(Project("a"));
  Package(Project("b"));
  const tf::Time now = tf::FromUnix(1800000000);
  SetNow(now);
  SaveReport(now - std::chrono::seconds(840), 4);
  Guard& g = Make();
  Internals(g).lightStart();
  EXPECT_EQ(Internals(g).Repos(), (std::vector<std::string>{Project("a"), Project("b")}));
  auto hb = ReadHeartbeat(data_, now);
  ASSERT_TRUE(hb.HB);
  EXPECT_EQ(hb.HB->Phase, "idle");
  EXPECT_EQ(hb.HB->LastFull, 1800000000 - 840);
  EXPECT_EQ(hb.HB->LastFullStats, (std::map<std::string, int64_t>{{"repos", 2}}));
  auto ev = EventsTitled("start-up sweep skipped: a recent scan report exists");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Ctx, "guard");
  EXPECT_EQ(ev[0].Kind, "guard");
  EXPECT_EQ(base::json::Dump(journal::ToJson(ev[0])["data"]),
            R"({"report_age_seconds":840,"repos":2})");
}

}  // namespace
}  // namespace rookhollow::guard::testing

namespace rookhollow::guard::testing {
namespace {

// A file whose response failed (the quarantine could not take the copy, as on a full disk) is
// tried again by the next quick pass once the data directory has room again, not only by the
// next full pass; while the room has not grown, it waits.
TEST_F(SweepTest, QuickPassRetriesAFailedResponseOnceThereIsRoom) {
  Guard& g = Make();
  int64_t room = 1000;
  g.FreeSpace = [&](const std::string& dir) {
    EXPECT_EQ(dir, data_);
    return room;
  };
  const std::string target = Project("app");
  Write(target + "/package.json", R"({"name":"p"})");
  Internals(g).setTargets({target});
  const std::string conf = Write(target + "/next.config.js", std::string(kSig) + "\n");

  const std::string qdir = base::filepath::Join({data_, "quarantine"});
  ASSERT_TRUE(base::fs::RemoveAll(qdir));
  Write(qdir, "not a folder");
  auto retries = [&] {
    int n = 0;
    for (auto& m : LogMessages())
      n += m == "quick pass: 1 file(s) rescanned after a failed response";
    return n;
  };
  auto failed_lines = [&] {
    int n = 0;
    for (auto& m : LogMessages())
      n += m.find(conf + " -> ") != std::string::npos && m.find("failed") != std::string::npos;
    return n;
  };
  Internals(g).QuickPass();
  ASSERT_EQ(failed_lines(), 1) << LogText();
  Internals(g).QuickPass();  // no more room than when it failed
  room += kRetryRoom - 1;
  Internals(g).QuickPass();
  EXPECT_EQ(retries(), 0);
  EXPECT_EQ(failed_lines(), 1);

  ASSERT_TRUE(base::fs::Remove(qdir));
  room += 1;
  Internals(g).QuickPass();
  EXPECT_EQ(retries(), 1) << LogText();
  EXPECT_EQ(failed_lines(), 1) << LogText();
  EXPECT_FALSE(base::fs::Exists(conf) && Slurp(conf).find(kSig) != std::string::npos)
      << "the retried response took the payload away";
  Internals(g).QuickPass();  // handled: not tried again
  EXPECT_EQ(retries(), 1);
}

// A guard restarted soon after a report (a service restart, a crash, an update) looks at once
// at every file changed since that report, tracked or not; what changed before the report is
// the report's. A file written after the start, before the watcher is ready, is looked at by
// the first quick pass.
TEST_F(SweepTest, ALightStartLooksAtWhatChangedWhileTheGuardWasDown) {
  struct Case {
    const char* name;
    int64_t report_age;  // seconds, on the guard's clock
    bool rescanned;      // the files written before the start are looked at again
  };
  const Case cases[] = {
      {"changed after the report: looked at once", 300, true},
      {"the report is as new as the files: left to it", 0, false},
  };
  const tf::Time now = tf::FromUnix(1800000000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bad = std::string(kSig) + "\n";
    Package(Project("app"));
    const std::string conf = Write(Project("app/next.config.js"), bad);  // tracked
    const std::string util = Write(Project("app/src/util.js"), bad);     // not tracked
    const std::string plain = Write(Project("app/src/plain.js"), "export const a = 1;\n");
    SetNow(now);
    SetMono(MonoTime(std::chrono::hours(1000)));
    SaveReport(now - std::chrono::seconds(c.report_age), 1);
    cfg_.Action = "report";
    cfg_.Realtime = true;
    Guard& g = Make();
    const std::string late = Project("app/src/late.js");
    g.Hooks.StartRealtime = [&](const std::vector<std::string>&, SkipFunc, BatchFunc, LogFunc) {
      Write(late, bad);  // before the watcher is ready
      return RealtimeHandle{"poll", [] {}};
    };
    auto found = [&](const std::string& path) {
      bool hit = false;
      for (auto& e : Events()) hit |= e.Kind == "finding" && e.Path == path;
      return hit;
    };
    Internals(g).lightStart();
    EXPECT_EQ(found(conf), c.rescanned);
    EXPECT_EQ(found(util), c.rescanned);
    EXPECT_FALSE(found(plain));
    Internals(g).startRealtime();
    EXPECT_FALSE(found(late));
    Internals(g).QuickPass();
    EXPECT_TRUE(found(late));
    g_.reset();
    ASSERT_TRUE(base::fs::RemoveAll(projects_));
    ASSERT_TRUE(base::fs::RemoveAll(data_));
    ASSERT_TRUE(base::fs::MkdirAll(projects_));
  }
}

// A scan root missing at the start (a drive mounted later) is handed to the watcher, and what
// is found below it once it is there is answered as anywhere in the roots: in real time and by
// the full pass. Gone again, it leaves the sweep as it was.
TEST_F(SweepTest, ARootMadeAfterTheStartIsWatchedAndAnswered) {
  const std::string later = root_ + "/mnt/later";  // outside the home folder
  const std::string bad = std::string(kSig) + "\n";
  struct Case {
    const char* name;
    bool by_sweep;
  };
  for (const auto& c : {Case{"found in real time", false}, Case{"found by the full pass", true}}) {
    SCOPED_TRACE(c.name);
    cfg_.ScanRoots = {projects_, later};
    cfg_.Realtime = true;
    Guard& g = Make();
    std::vector<std::string> watched;
    g.Hooks.StartRealtime = [&](const std::vector<std::string>& r, SkipFunc, BatchFunc, LogFunc) {
      watched = r;
      return RealtimeHandle{"fake", [] {}};
    };
    Internals(g).FullPass();
    Internals(g).startRealtime();
    EXPECT_EQ(watched, (std::vector<std::string>{projects_, later}));
    Package(later + "/app");
    const std::string conf = Write(later + "/app/next.config.js", bad);
    if (c.by_sweep) {
      Internals(g).FullPass();
    } else {
      Internals(g).OnEvents({conf});
    }
    EXPECT_THAT(Slurp(conf), Not(HasSubstr(kSig)));
    EXPECT_THAT(LogText(), Not(HasSubstr("lies outside the scanned folders")));
    ASSERT_TRUE(base::fs::RemoveAll(root_ + "/mnt"));
    Internals(g).FullPass();
    auto rep = report::Latest(data_);
    ASSERT_TRUE(rep && rep->Stats);
    EXPECT_EQ(rep->Stats->ScanDirs, std::vector<std::string>{projects_});
    g_.reset();
    ASSERT_TRUE(base::fs::RemoveAll(data_));
  }
}

}  // namespace
}  // namespace rookhollow::guard::testing
