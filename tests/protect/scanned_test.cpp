// Responses act on the bytes the scan read: a file saved between the scan and the response is
// never the one acted on, and responses of several protectors to one file take turns. The saves
// are made through seams: the scan's read hook (right after the rule read the file) and the
// question (while it is on screen).
// rookhollow:allow-signatures (this file holds the made-up indicator texts)
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "findings/reasons.h"
#include "fixture.h"
#include "helpers/readlog.h"
#include "scan/repo.h"
#include "ui/ui.h"

namespace rookhollow::protect {
namespace {

using ::testing::HasSubstr;
using testing::kGood;
using testing::kPayload;
using testing::ProtectTest;
namespace fs = base::fs;
using base::filepath::Join;

constexpr std::string_view kFontCode = "const a = require('child_process'); a.exec(x);\n";
constexpr std::string_view kUserFont = "wOF2 the user's own font bytes";

// How the user's save lands. kMapped: through a shared writable mapping dirtied before the scan,
// so the save changes the bytes and none of the file's times, inode or size.
enum class Save { kNone, kRename, kInPlace, kMapped };

// A shared writable mapping of a whole file, dirtied at once (the write faults here, so later
// writes through it change no time of the file).
class Mapped {
 public:
  explicit Mapped(const std::string& path) {
    fs::Fd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || st.st_size == 0) return;
    size_ = static_cast<size_t>(st.st_size);
    void* m = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (m == MAP_FAILED) return;
    map_ = static_cast<char*>(m);
    map_[0] = map_[0];
  }
  ~Mapped() {
    if (map_ != nullptr) ::munmap(map_, size_);
  }
  Mapped(const Mapped&) = delete;
  Mapped& operator=(const Mapped&) = delete;
  // Writes `data` (as long as the file) over the file's bytes.
  bool Put(std::string_view data) {
    if (map_ == nullptr || data.size() != size_) return false;
    std::memcpy(map_, data.data(), size_);
    return true;
  }

 private:
  char* map_ = nullptr;
  size_t size_ = 0;
};

void save(const std::string& path, std::string_view data, Save how) {
  if (how == Save::kInPlace) {
    ASSERT_TRUE(fs::WriteFile(path, data));
  } else if (how == Save::kRename) {
    const std::string tmp = path + ".save-tmp";
    ASSERT_TRUE(fs::WriteFile(tmp, data));
    ASSERT_EQ(::rename(tmp.c_str(), path.c_str()), 0);
  }
}

// Sets the read hook while it lives.
struct OnRead {
  explicit OnRead(helpers::ReadHook h) { helpers::SetReadHook(std::move(h)); }
  ~OnRead() { helpers::SetReadHook({}); }
};

class ScannedTest : public ProtectTest {
 protected:
  findings::Findings Scan() {
    std::ostringstream out;
    ui::UI u = ui::New(false, false, {&out, false});
    scan::Repo r = scan::NewRepo(root_, u, iocs_);
    r.RootAsProject = true;
    return r.ScanAll().Findings;
  }
  // The CRITICAL finding on `path`.
  static findings::FindingPtr On(const findings::Findings& list, const std::string& path) {
    for (const auto& f : list) {
      if (f && f->Severity == findings::Severity::kCritical && f->Path == path) return f;
    }
    return nullptr;
  }
  // Every history entry of `type` for `path`.
  int Entries(std::string_view type, const std::string& path) const {
    int n = 0;
    for (const auto& j : HistoryLines()) {
      if (j.value("type", "") == type && j.value("original", "") == path &&
          !j.value("undone", false)) {
        ++n;
      }
    }
    return n;
  }
  // Every regular file below the quarantine holding exactly `data`.
  int CopiesHolding(std::string_view data) const {
    return holding(Join({data_.path(), "quarantine"}), data);
  }
  static int holding(const std::string& dir, std::string_view data) {
    int n = 0;
    auto entries = fs::ReadDir(dir);
    if (!entries) return 0;
    for (const auto& e : *entries) {
      const std::string p = Join({dir, e.name});
      auto info = fs::Lstat(p);
      if (!info) continue;
      if (info->is_dir()) n += holding(p, data);
      if (info->is_regular() && fs::ReadFile(p).value_or("") == data) ++n;
    }
    return n;
  }
};

// The scan flags next.config.js (strip) and a font holding code; the user saves their own font
// after the scan read it (or while the first question is on screen); the answer "delete" to the
// font's question removes nothing of theirs.
TEST_F(ScannedTest, ADeleteAnsweredAtTheQuestionRemovesOnlyWhatWasScanned) {
  struct Case {
    const char* name;
    Save how;
    bool at_question;  // else right after the scan read the font
    bool kept;         // the user's font stays and nothing is deleted
  };
  const Case cases[] = {
      {"save by rename while the first question is on screen", Save::kRename, true, true},
      {"save in place while the first question is on screen", Save::kInPlace, true, true},
      {"save by rename just after the scan read it", Save::kRename, false, true},
      {"save in place just after the scan read it", Save::kInPlace, false, true},
      {"no save: the font is deleted", Save::kNone, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string config = Put("next.config.js", std::string(kGood) + std::string(kPayload));
    const std::string font = Put("public/fonts/fa-solid-400.woff2", kFontCode);
    findings::Findings found;
    {
      bool saved = false;
      OnRead hook([&](const std::string& p) {
        if (!c.at_question && p == font && !saved) {
          saved = true;
          save(font, kUserFont, c.how);
        }
      });
      found = Scan();
    }
    auto cf = On(found, config);
    auto ff = On(found, font);
    ASSERT_TRUE(cf && ff);
    auto p = Make();
    int asked = 0;
    (void)p->Respond({cf, ff}, false, false, [&](const findings::Finding&, std::string_view) {
      if (++asked == 1 && c.at_question) save(font, kUserFont, c.how);
      return prompt::Verdict(prompt::kDeleteForGood);
    });
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(Read(config), kGood) << cf->Action;
    if (c.kept) {
      EXPECT_EQ(Read(font), kUserFont);
      EXPECT_EQ(ff->Action, "delete failed: " + font + " " + std::string(kChangedSinceScan));
      EXPECT_EQ(Entries("delete", font), 0);
    } else {
      EXPECT_FALSE(fs::Exists(font));
      EXPECT_EQ(ff->Action, "deleted (user confirmed)");
      EXPECT_EQ(Entries("delete", font), 1);
    }
    ASSERT_TRUE(fs::RemoveAll(root_));
    ASSERT_TRUE(fs::MkdirAll(root_));
  }
}

// An allow answered at the question names the content the scan read and showed: a file replaced
// while the question is on screen is allowed not at all, and the swapped-in loader is CRITICAL
// at the next scan.
TEST_F(ScannedTest, AnAllowNamesWhatWasScanned) {
  struct Case {
    const char* name;
    Save how;
  };
  const Case cases[] = {
      {"replaced by rename at the question", Save::kRename},
      {"rewritten in place at the question", Save::kInPlace},
      {"unchanged: allowed", Save::kNone},
  };
  const std::string other = "module.exports = {b: 2};\nglobal.y=2;SIGALPHA(atob('b3RoZXI='));\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string config = Put("next.config.js", std::string(kGood) + std::string(kPayload));
    auto cf = On(Scan(), config);
    ASSERT_TRUE(cf);
    auto p = Make();
    (void)p->Respond({cf}, false, false, [&](const findings::Finding&, std::string_view) {
      save(config, other, c.how);
      return prompt::Verdict(prompt::kAllow);
    });
    const bool changed = c.how != Save::kNone;
    EXPECT_EQ(cf->Action, changed ? "not allowed: " + config + " " +
                                        std::string(kChangedNotAllowed)
                                  : std::string(kAllowedAction));
    EXPECT_EQ(p->Allowed().contains(config), !changed);
    // The next scan, by another process.
    auto next = On(Scan(), config);
    ASSERT_TRUE(next);
    (void)DecisionsOf(data_.path())->MarkAllowed({next});
    EXPECT_EQ(next->Severity, changed ? findings::Severity::kCritical : findings::Severity::kInfo);
    ASSERT_TRUE(fs::RemoveAll(root_));
    ASSERT_TRUE(fs::MkdirAll(root_));
    ASSERT_TRUE(fs::RemoveAll(Join({data_.path(), "decisions.json"})));
  }
}

// The reversible action of a fix (quarantine, strip) takes only the file its rule read: a save
// after the read is left where it is, untouched, with no copy of it and nothing recorded.
TEST_F(ScannedTest, AFixActsOnlyOnWhatWasScanned) {
  const std::string user_config = "module.exports = {mine: 2};\n" + std::string(kPayload);
  struct Case {
    const char* name;
    std::string rel;
    std::string flagged;
    std::string user;  // what the user saves (empty: nothing)
    Save how;
    std::string type;  // the history entry of the action
    bool acted;
  };
  const Case cases[] = {
      {"font saved by rename", "fa-solid-400.woff2", std::string(kFontCode), std::string(kUserFont),
       Save::kRename, "quarantine", false},
      {"font saved in place", "fa-solid-400.woff2", std::string(kFontCode), std::string(kUserFont),
       Save::kInPlace, "quarantine", false},
      {"config saved by rename, payload still there", "next.config.js",
       std::string(kGood) + std::string(kPayload), user_config, Save::kRename, "clean", false},
      {"config saved in place, payload still there", "next.config.js",
       std::string(kGood) + std::string(kPayload), user_config, Save::kInPlace, "clean", false},
      // The same inode, size and times: only the bytes the rule read tell the save apart.
      {"font saved through a mapping", "fa-solid-400.woff2", std::string(kFontCode),
       std::string(kUserFont) + std::string(kFontCode.size() - kUserFont.size(), '.'),
       Save::kMapped, "quarantine", false},
      {"config saved through a mapping, payload still there", "next.config.js",
       std::string(kGood) + std::string(kPayload),
       "module.exports = {b: 2};\n" + std::string(kPayload), Save::kMapped, "clean", false},
      {"font unchanged: quarantined", "fa-solid-400.woff2", std::string(kFontCode), "", Save::kNone,
       "quarantine", true},
      {"config unchanged: stripped", "next.config.js", std::string(kGood) + std::string(kPayload),
       "", Save::kNone, "clean", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Put(c.rel, c.flagged);
    findings::Findings found;
    {
      std::optional<Mapped> map;
      if (c.how == Save::kMapped) map.emplace(path);
      bool saved = false;
      OnRead hook([&](const std::string& p) {
        if (p == path && !saved && c.how != Save::kNone) {
          saved = true;
          if (map) {
            ASSERT_TRUE(map->Put(c.user));
          } else {
            save(path, c.user, c.how);
          }
        }
      });
      found = Scan();
    }
    auto f = On(found, path);
    ASSERT_TRUE(f);
    EXPECT_FALSE(f->Meta.Read.empty());
    auto p = Make();
    const auto acted = p->Respond(found, false, true, nullptr);
    if (c.acted) {
      EXPECT_EQ(acted.size(), 1u) << f->Action;
      EXPECT_EQ(Entries(c.type, path), 1);
    } else {
      EXPECT_TRUE(acted.empty());
      EXPECT_EQ(Read(path), c.user);
      EXPECT_THAT(f->Action, HasSubstr(std::string(kChangedSinceScan)));
      EXPECT_EQ(Entries(c.type, path), 0);
      EXPECT_EQ(CopiesHolding(c.user), 0);
    }
    ASSERT_TRUE(fs::RemoveAll(root_));
    ASSERT_TRUE(fs::MkdirAll(root_));
  }
}

// The responses' lock: a turn held longer than the wait (by another process) fails the response
// with a clear text instead of hanging, and a link, FIFO or folder planted at the lock's path is
// refused, never followed or waited on. Nothing is done to the flagged file either way.
TEST_F(ScannedTest, ALockThatCannotBeTakenFailsTheResponse) {
  const std::string lock = Join({data_.path(), std::string(kRespondLock)});
  const std::string outside = Join({root_dir_.path(), "outside"});
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::string said;
  };
  const Case cases[] = {
      {"held by another process", [&] { ASSERT_TRUE(fs::WriteFile(lock, "")); },
       std::string(kAnotherResponse)},
      {"a link to a file outside",
       [&] {
         ASSERT_TRUE(fs::WriteFile(outside, "theirs"));
         ASSERT_EQ(::symlink(outside.c_str(), lock.c_str()), 0);
       },
       "the response lock could not be taken"},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); },
       "the response lock could not be taken"},
      {"a folder", [&] { ASSERT_TRUE(fs::MkdirAll(lock)); },
       "the response lock could not be taken"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Put("fa-solid-400.woff2", kFontCode);
    c.plant();
    const findings::Findings found = Scan();
    auto p = Make();
    p->RespondWait = std::chrono::milliseconds(200);
    // The other process: holds the lock until well after the wait (a child, so its flock is
    // another process's; it lets go when the test says so or after 10 s).
    // One pipe each way: a child that read back its own "ready" would never let go.
    pid_t holder = -1;
    int ready[2] = {-1, -1};
    int go[2] = {-1, -1};
    if (std::string_view(c.name) == "held by another process") {
      ASSERT_EQ(::pipe(ready), 0);
      ASSERT_EQ(::pipe(go), 0);
      holder = ::fork();
      if (holder == 0) {
        const int fd = ::open(lock.c_str(), O_RDWR);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
        char b = 0;
        (void)::write(ready[1], "x", 1);
        struct pollfd pfd = {go[0], POLLIN, 0};
        (void)::poll(&pfd, 1, 10000);
        (void)::read(go[0], &b, 1);
        ::_exit(0);
      }
      ::close(ready[1]);
      char b = 0;
      ASSERT_EQ(::read(ready[0], &b, 1), 1);
      ::close(ready[0]);
    }
    const auto start = std::chrono::steady_clock::now();
    const auto acted = p->Respond(found, false, true, nullptr);
    const auto took = std::chrono::steady_clock::now() - start;
    if (holder > 0) {
      (void)::write(go[1], "x", 1);
      ::waitpid(holder, nullptr, 0);
      ::close(go[0]);
      ::close(go[1]);
    }
    EXPECT_TRUE(acted.empty());
    EXPECT_LT(took, std::chrono::seconds(5));
    auto f = On(found, path);
    ASSERT_TRUE(f);
    EXPECT_THAT(f->Action, HasSubstr(c.said));
    EXPECT_EQ(Read(path), kFontCode);
    EXPECT_EQ(Entries("quarantine", path), 0);
    if (fs::Exists(outside)) {
      EXPECT_EQ(Read(outside), "theirs");
    }
    ASSERT_TRUE(fs::RemoveAll(lock));
    ASSERT_TRUE(fs::RemoveAll(root_));
    ASSERT_TRUE(fs::MkdirAll(root_));
  }
}

// Two fixers and a guard (three protectors on one data directory) respond to the same scan of
// one file; the second arrives while the first is in the middle of its action. The first acts,
// the others wait their turn and find nothing to do: one action, one copy, one record.
TEST_F(ScannedTest, ResponsesToOneFileTakeTurns) {
  struct Case {
    const char* name;
    std::string rel;
    std::string data;
    std::string type;
    std::string second;  // the action text of those that came second
  };
  const Case cases[] = {
      {"strip", "next.config.js", std::string(kGood) + std::string(kPayload), "clean",
       "already clean"},
      {"quarantine", "fa-solid-400.woff2", std::string(kFontCode), "quarantine",
       std::string(findings::kGoneBeforeResponse)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Put(c.rel, c.data);
    const findings::Findings scans[] = {Scan(), Scan(), Scan()};
    std::vector<ProtectorPtr> ps = {Make(), Make(), Make()};
    // The others start while the first is between its copy and its change, and the first goes
    // on once each of them waits for its turn (or, without turns, has finished).
    std::mutex mu;
    std::condition_variable cv;
    int waiting = 0;
    fs::OnLockBusy = [&](const std::string&) {
      std::lock_guard lock(mu);
      ++waiting;
      cv.notify_all();
    };
    std::vector<std::thread> others;
    bool started = false;
    ps[0]->OnStep = [&](std::string_view step) {
      if (step != "record" || started) return;
      started = true;
      for (int i = 1; i < 3; ++i) {
        others.emplace_back([&, i] {
          (void)ps[i]->Respond(scans[i], false, true, nullptr);
          std::lock_guard lock(mu);
          ++waiting;
          cv.notify_all();
        });
      }
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return waiting >= 2; });
    };
    (void)ps[0]->Respond(scans[0], false, true, nullptr);
    for (auto& t : others) t.join();
    fs::OnLockBusy = nullptr;
    EXPECT_EQ(Entries(c.type, path), 1);
    int undone = 0;
    for (const auto& j : HistoryLines()) undone += j.value("undone", false) ? 1 : 0;
    EXPECT_EQ(undone, 0);
    EXPECT_EQ(CopiesHolding(c.data), 1);
    auto first = On(scans[0], path);
    EXPECT_FALSE(first->Action.empty());
    EXPECT_THAT(first->Action, ::testing::Not(HasSubstr("failed")));
    for (int i = 1; i < 3; ++i) EXPECT_EQ(On(scans[i], path)->Action, c.second);
    ASSERT_TRUE(fs::RemoveAll(root_));
    ASSERT_TRUE(fs::MkdirAll(root_));
    ASSERT_TRUE(fs::RemoveAll(Join({data_.path(), "quarantine"})));
  }
}

// A save through a mapping (no time, inode or size moves) while the response works on the file,
// at each of its steps in turn: the user's bytes are never lost, they stay at the path or in a
// copy that restore finds.
TEST_F(ScannedTest, ASaveThroughAMappingDuringTheResponseIsKept) {
  struct Case {
    const char* name;
    std::string rel;
    std::string flagged;
    std::string user;         // as long as `flagged`
    std::string_view answer;  // "" acts without asking
  };
  const std::string config = std::string(kGood) + std::string(kPayload);
  const Case cases[] = {
      {"strip", "next.config.js", config, "module.exports = {b: 2};\n" + std::string(kPayload), ""},
      {"quarantine", "fa-solid-400.woff2", std::string(kFontCode),
       std::string(kUserFont) + std::string(kFontCode.size() - kUserFont.size(), '.'), ""},
      {"delete", "fa-solid-400.woff2", std::string(kFontCode),
       std::string(kUserFont) + std::string(kFontCode.size() - kUserFont.size(), '.'),
       prompt::kDeleteForGood},
  };
  auto respond = [&](const Case& c, const findings::Findings& found, Protector& p) {
    prompt::Asker ask;
    if (!c.answer.empty())
      ask = [&](const findings::Finding&, std::string_view) { return std::string(c.answer); };
    (void)p.Respond(found, false, true, ask);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.user.size(), c.flagged.size());
    // The steps of an undisturbed response.
    std::vector<std::string> steps;
    {
      Put(c.rel, c.flagged);
      auto p = Make();
      p->OnStep = [&](std::string_view s) { steps.emplace_back(s); };
      respond(c, Scan(), *p);
      ASSERT_TRUE(fs::RemoveAll(root_));
      ASSERT_TRUE(fs::MkdirAll(root_));
      ASSERT_TRUE(fs::RemoveAll(Join({data_.path(), "quarantine"})));
    }
    ASSERT_FALSE(steps.empty());
    for (size_t at = 0; at < steps.size(); ++at) {
      // "remove" is the removal itself, right after the last look at the bytes.
      if (steps[at] == "remove") continue;
      SCOPED_TRACE("saved at step " + std::to_string(at) + " " + steps[at]);
      const std::string path = Put(c.rel, c.flagged);
      std::optional<Mapped> map;
      map.emplace(path);
      const findings::Findings found = Scan();
      ASSERT_TRUE(On(found, path));
      auto p = Make();
      size_t n = 0;
      p->OnStep = [&](std::string_view) {
        if (n++ == at) ASSERT_TRUE(map->Put(c.user));
      };
      respond(c, found, *p);
      map.reset();
      EXPECT_TRUE(Read(path) == c.user || CopiesHolding(c.user) > 0)
          << "at the path: " << Read(path) << "\naction: " << On(found, path)->Action;
      ASSERT_TRUE(fs::RemoveAll(root_));
      ASSERT_TRUE(fs::MkdirAll(root_));
      ASSERT_TRUE(fs::RemoveAll(Join({data_.path(), "quarantine"})));
    }
  }
}

// A finding read back from a report carries what was read; a rewrite of this protector (a strip
// before a quarantine of the same file) still counts as the file scanned.
TEST_F(ScannedTest, WhatWasReadTravelsWithTheFinding) {
  const std::string path = Put("next.config.js", std::string(kGood) + std::string(kPayload));
  auto f = On(Scan(), path);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Meta.Read.Size, static_cast<int64_t>(kGood.size() + kPayload.size()));
  EXPECT_EQ(f->Meta.Read.SHA256.size(), 64u);
  auto back = findings::FindingFromJson(findings::ToJson(*f));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Meta.Read, f->Meta.Read);
  // Two findings on one file: the strip, then the whole-file quarantine of what it left.
  auto g = findings::Make(*f);
  g->Meta.Cleanable = false;
  g->Meta.Quarantine = true;
  g->Title = "second";
  auto p = Make();
  const auto acted = p->Respond({f, g}, false, true, nullptr);
  EXPECT_EQ(acted.size(), 2u) << f->Action << " / " << g->Action;
  EXPECT_FALSE(fs::Exists(path));
}

}  // namespace
}  // namespace rookhollow::protect
