// A writer of its own, driven by inotify, saves a file (by rename) at the path the moment a
// restore or a delete touches its folder, round after round: no save is ever lost. Bounded by
// its rounds and a deadline; prints what happened.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include "fixture.h"

namespace rookhollow::protect {
namespace {

using findings::Severity;
using testing::ProtectTest;
namespace fs = base::fs;
using base::filepath::Join;

constexpr int kRounds = 25;
constexpr auto kDeadline = std::chrono::seconds(120);

// Shared with the writer: the round it is to save in (0: none) and the last round it saved.
struct Shared {
  std::atomic<int> armed{0};
  std::atomic<int> saved{0};
};

// Every regular file below `dir` holding exactly `data`.
int count_bytes(const std::string& dir, const std::string& data) {
  int n = 0;
  auto entries = fs::ReadDir(dir);
  if (!entries) return 0;
  for (const auto& e : *entries) {
    const std::string p = Join({dir, e.name});
    auto info = fs::Lstat(p);
    if (!info) continue;
    if (info->is_dir()) {
      n += count_bytes(p, data);
    } else if (info->is_regular() && fs::ReadFile(p).value_or("") == data) {
      ++n;
    }
  }
  return n;
}

std::string save_of(int round) { return "user save of round " + std::to_string(round) + "\n"; }

// Runs in a child: on the first event in `dir` of an armed round, saves that round's content at
// `path` by rename.
[[noreturn]] void writer(const std::string& dir, const std::string& path, Shared* sh) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  const int in = ::inotify_init1(IN_CLOEXEC);
  ::inotify_add_watch(in, dir.c_str(),
                      IN_CREATE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE | IN_OPEN | IN_ATTRIB);
  char buf[4096];
  for (;;) {
    if (::read(in, buf, sizeof buf) <= 0) continue;
    const int round = sh->armed.load();
    if (round == 0 || sh->saved.load() == round) continue;
    const std::string tmp = Join({dir, ".save-" + std::to_string(round)});
    if (fs::WriteFile(tmp, save_of(round))) (void)::rename(tmp.c_str(), path.c_str());
    sh->saved.store(round);
  }
}

TEST_F(ProtectTest, AnInotifyWriterRacingRestoreAndDeleteLosesNothing) {
  const std::string dir = Join({root_, "app"});
  ASSERT_TRUE(fs::MkdirAll(dir));
  const std::string path = Join({dir, "font.woff2"});
  void* mem =
      ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  auto* sh = new (mem) Shared();
  const pid_t pid = ::fork();
  if (pid == 0) writer(dir, path, sh);
  ASSERT_GT(pid, 0);
  const auto start = std::chrono::steady_clock::now();
  auto p = Make();
  struct Tally {
    int rounds = 0, lost = 0, at_path = 0, aside = 0, refused = 0, done = 0;
  };
  Tally restore, del;
  int round = 0;
  auto wait_saved = [&](int r) {
    for (int i = 0; i < 200 && sh->saved.load() != r; ++i) ::usleep(1000);
    sh->armed.store(0);
  };
  for (int i = 0; i < kRounds && std::chrono::steady_clock::now() - start < kDeadline; ++i) {
    // Restore: the copy comes back while the writer saves at the path.
    {
      ++round;
      (void)fs::RemoveAll(path);
      ASSERT_TRUE(fs::WriteFile(path, "flagged " + std::to_string(round)));
      auto f = findings::Make({.Severity = Severity::kCritical,
                               .Category = "config_injection",
                               .Title = "t",
                               .Path = path,
                               .Meta = {.Quarantine = true}});
      ASSERT_TRUE(p->Quarantine(*f)) << f->Action;
      sh->armed.store(round);
      auto r = p->Restore(path);
      wait_saved(round);
      ++restore.rounds;
      if (bool(r)) ++restore.done;
      const int here = count_bytes(root_, save_of(round));
      const int kept = count_bytes(Join({data_.path(), "quarantine"}), save_of(round));
      if (sh->saved.load() == round && here + kept == 0) ++restore.lost;
      if (here > 0) ++restore.at_path;
      if (kept > 0) ++restore.aside;
    }
    // Delete: the writer saves the moment the flagged file is taken.
    {
      ++round;
      (void)fs::RemoveAll(path);
      ASSERT_TRUE(fs::WriteFile(path, "flagged " + std::to_string(round)));
      auto f = findings::Make({.Severity = Severity::kCritical,
                               .Category = "config_injection",
                               .Title = "t",
                               .Path = path,
                               .Meta = {.Quarantine = true}});
      // Armed once the file was flagged (a save before that is what is flagged, and goes).
      (void)p->Respond({f}, false, true, [&](const findings::Finding&, std::string_view) {
        sh->armed.store(round);
        return prompt::Verdict(prompt::kDeleteByPolicy);
      });
      wait_saved(round);
      ++del.rounds;
      if (f->Action == kDeletedByPolicy) ++del.done;
      if (f->Action.starts_with("delete failed")) ++del.refused;
      const int here = count_bytes(root_, save_of(round));
      if (sh->saved.load() == round && here == 0) ++del.lost;
      if (here > 0) ++del.at_path;
    }
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ::munmap(mem, sizeof(Shared));
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::cout << "restore: " << restore.rounds << " rounds, " << restore.done << " restored, "
            << restore.at_path << " saves at their path, " << restore.aside << " moved aside, "
            << restore.lost << " lost\n"
            << "delete: " << del.rounds << " rounds, " << del.done << " deleted, " << del.refused
            << " refused, " << del.at_path << " saves kept, " << del.lost << " lost\n"
            << "in " << secs << " s\n";
  EXPECT_GE(restore.rounds, 20);
  EXPECT_GE(del.rounds, 20);
  EXPECT_EQ(restore.lost, 0);
  EXPECT_EQ(del.lost, 0);
}

}  // namespace
}  // namespace rookhollow::protect
