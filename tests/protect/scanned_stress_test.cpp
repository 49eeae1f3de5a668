// A writer of its own, driven by inotify, saves the user's file the moment the scan has read the
// flagged one (by rename or in place, in turn), round after round, while the response (delete by
// policy, quarantine and strip of a fix) follows the scan: no save is ever lost, and no response
// acts on a save it did not scan. Bounded by its rounds and a deadline; prints what happened.
// rookhollow:allow-signatures (this file holds the made-up indicator texts)
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <sstream>
#include <string>

#include "fixture.h"
#include "scan/repo.h"
#include "ui/ui.h"

namespace rookhollow::protect {
namespace {

using testing::kGood;
using testing::kPayload;
using testing::ProtectTest;
namespace fs = base::fs;
using base::filepath::Join;

constexpr int kRounds = 25;
constexpr auto kDeadline = std::chrono::seconds(240);
constexpr std::string_view kFontCode = "const a = require('child_process'); a.exec(x);\n";

enum Mode { kDelete, kQuarantine, kStrip };

struct Shared {
  std::atomic<int> armed{0};
  std::atomic<int> ready{0};  // the round the writer has dropped the earlier events for
  std::atomic<int> saved{0};
  std::atomic<int> mode{0};
};

// The user's save of a round: still flagged by the rules (so a response that did not check would
// act on it), different from what was scanned.
std::string save_of(int mode, int round) {
  if (mode == kStrip)
    return "module.exports = {mine: " + std::to_string(round) + "};\n" + std::string(kPayload);
  return "const b = require('child_process'); /* user save " + std::to_string(round) + " */\n";
}
std::string flagged_of(int mode, int round) {
  if (mode == kStrip)
    return std::string(kGood) + "// round " + std::to_string(round) + "\n" + std::string(kPayload);
  return std::string(kFontCode) + "// round " + std::to_string(round) + "\n";
}

int holding(const std::string& dir, const std::string& data) {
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

// In a child: on the first close of `name` after a read in an armed round, saves that round's
// content at its path, by rename in odd rounds and in place in even ones. The closes queued
// before the round was armed (the last round's checks read the file too) are dropped first, and
// the round starts once the writer says so: a save is only ever caused by a read of the scan.
[[noreturn]] void writer(const std::string& dir, const std::string& name, Shared* sh) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  const int in = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ::inotify_add_watch(in, dir.c_str(), IN_CLOSE_NOWRITE);
  const std::string path = Join({dir, name});
  alignas(struct inotify_event) char buf[4096];
  for (;;) {
    const int armed = sh->armed.load();
    if (armed != 0 && sh->ready.load() != armed) {
      while (::read(in, buf, sizeof buf) > 0) {
      }
      sh->ready.store(armed);
    }
    struct pollfd pfd = {in, POLLIN, 0};
    if (::poll(&pfd, 1, 1) <= 0) continue;
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n <= 0) continue;
    for (char* p = buf; p < buf + n;) {
      auto* ev = reinterpret_cast<struct inotify_event*>(p);
      p += sizeof(struct inotify_event) + ev->len;
      const int round = sh->armed.load();
      if (ev->len == 0 || name != ev->name || round == 0 || sh->ready.load() != round ||
          sh->saved.load() == round) {
        continue;
      }
      const std::string data = save_of(sh->mode.load(), round);
      if (round % 2 == 1) {
        const std::string tmp = Join({dir, ".save-" + std::to_string(round)});
        if (fs::WriteFile(tmp, data)) (void)::rename(tmp.c_str(), path.c_str());
      } else {
        (void)fs::WriteFile(path, data);
      }
      sh->saved.store(round);
    }
  }
}

TEST_F(ProtectTest, AnInotifyWriterSavingAfterTheScanReadLosesNothingAndIsNeverActedOn) {
  void* mem =
      ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  auto* sh = new (mem) Shared();
  const auto start = std::chrono::steady_clock::now();
  struct Tally {
    int rounds = 0, acted = 0, refused = 0, saved_before = 0, lost = 0, wrong = 0;
  };
  Tally tally[3];
  int round = 0;
  for (int mode : {kDelete, kQuarantine, kStrip}) {
    const std::string rel = mode == kStrip ? "next.config.js" : "public/fa-solid-400.woff2";
    const std::string path = Join({root_, rel});
    ASSERT_TRUE(fs::MkdirAll(base::filepath::Dir(path)));
    sh->mode.store(mode);
    const pid_t pid = ::fork();
    if (pid == 0) writer(base::filepath::Dir(path), base::filepath::Base(path), sh);
    ASSERT_GT(pid, 0);
    for (int i = 0; i < kRounds && std::chrono::steady_clock::now() - start < kDeadline; ++i) {
      ++round;
      Tally& t = tally[mode];
      ++t.rounds;
      (void)fs::RemoveAll(path);
      const std::string flagged = flagged_of(mode, round);
      const std::string user = save_of(mode, round);
      ASSERT_TRUE(fs::WriteFile(path, flagged));
      auto p = Make();
      std::ostringstream out;
      ui::UI u = ui::New(false, false, {&out, false});
      scan::Repo r = scan::NewRepo(root_, u, iocs_);
      r.RootAsProject = true;
      sh->armed.store(round);
      for (int w = 0; w < 5000 && sh->ready.load() != round; ++w) ::usleep(1000);
      ASSERT_EQ(sh->ready.load(), round) << "the writer did not start the round";
      const findings::Findings found = r.ScanAll().Findings;
      const bool before = sh->saved.load() == round;
      findings::Findings acted;
      if (mode == kDelete) {
        acted = p->Respond(found, false, true, [](const findings::Finding&, std::string_view) {
          return prompt::Verdict(prompt::kDeleteByPolicy);
        });
      } else {
        acted = p->Respond(found, false, true, nullptr);
      }
      for (int w = 0; w < 500 && sh->saved.load() != round; ++w) ::usleep(1000);
      sh->armed.store(0);
      const bool saved = sh->saved.load() == round;
      if (saved && before) ++t.saved_before;
      std::string actions;
      for (const auto& f : found) {
        if (f && f->Path == path && f->Action.find(kChangedSinceScan) != std::string::npos) {
          ++t.refused;
          break;
        }
      }
      if (!acted.empty()) ++t.acted;
      const std::string now = fs::ReadFile(path).value_or("<missing>");
      const int kept = holding(Join({data_.path(), "quarantine"}), user);
      // Lost: the user's save is neither at its path nor anywhere in the quarantine.
      if (saved && now != user && kept == 0) ++t.lost;
      // Acted on what was not scanned: a copy of the save (it was taken), or the save changed.
      if (saved && (kept > 0 || (now != user && now != "<missing>"))) ++t.wrong;
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    (void)fs::RemoveAll(path);
  }
  ::munmap(mem, sizeof(Shared));
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const char* names[] = {"delete", "quarantine", "strip"};
  for (int m = 0; m < 3; ++m) {
    const Tally& t = tally[m];
    std::cout << names[m] << ": " << t.rounds << " rounds, " << t.acted
              << " acted on the scanned file, " << t.refused
              << " refused (changed since it was scanned), " << t.saved_before
              << " saves before the response, " << t.lost << " lost, " << t.wrong
              << " acted on a file not scanned\n";
    EXPECT_GE(t.rounds, 20) << names[m];
    EXPECT_EQ(t.lost, 0) << names[m];
    EXPECT_EQ(t.wrong, 0) << names[m];
  }
  std::cout << "in " << secs << " s\n";
}

}  // namespace
}  // namespace rookhollow::protect
