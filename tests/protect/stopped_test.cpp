// A folder quarantine killed (SIGKILL) before any one of its changes, in a child run of this
// test program with the fault seam preloaded (not a race): a restore of the folder afterwards
// always gives back what it held, its FIFO and the second name of its agent included. A restore
// over a newer save killed the same way loses nothing: the restore run next leaves the save at
// its path or names the copy that holds it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/filepath.h"
#include "base/fs.h"
#include "findings/finding.h"
#include "protect/protect.h"
#include "support/cli_run.h"

namespace rookhollow::protect {
namespace {

namespace fs = base::fs;
using base::filepath::Join;

constexpr const char* kRootVar = "RH_STOPPED_ROOT";
constexpr const char* kDataVar = "RH_STOPPED_DATA";
constexpr const char* kChild = "StoppedFolderQuarantine.DISABLED_Child";
constexpr const char* kRestoreChild = "StoppedRestore.DISABLED_Child";
const std::string kAgent = "require('child_process').exec(process.env.P);\n";

// A tool's folder in the root: an agent with a second name, an IPC FIFO and a settings file in
// a subfolder.
std::string folder_in(const std::string& root) { return Join({root, "runtimedev-link"}); }

void make_folder(const std::string& root) {
  const std::string dir = folder_in(root);
  ASSERT_TRUE(fs::MkdirAll(Join({dir, "conf"}), 0755));
  ASSERT_TRUE(fs::WriteFile(Join({dir, "agent.js"}), kAgent, 0755));
  ASSERT_EQ(::link(Join({dir, "agent.js"}).c_str(), Join({dir, "start.js"}).c_str()), 0);
  ASSERT_EQ(::mkfifo(Join({dir, "ipc"}).c_str(), 0600), 0);
  ASSERT_TRUE(fs::WriteFile(Join({dir, "conf", "link.json"}), "{\"peer\":\"x\"}\n", 0600));
}

// Every entry below `dir` by path: its kind, mode and content, and for a file with more names
// the first of them.
std::map<std::string, std::string> describe(const std::string& dir, const std::string& rel = "") {
  std::map<std::string, std::string> out;
  std::vector<std::pair<std::string, std::string>> todo = {{dir, rel}};
  while (!todo.empty()) {
    auto [at, r] = todo.back();
    todo.pop_back();
    auto entries = fs::ReadDir(at);
    if (!entries) continue;
    for (const auto& e : *entries) {
      const std::string p = Join({at, e.name});
      const std::string pr = r.empty() ? e.name : r + "/" + e.name;
      struct stat st {};
      if (::lstat(p.c_str(), &st) != 0) continue;
      const std::string mode = std::to_string(st.st_mode & 07777);
      if (S_ISDIR(st.st_mode)) {
        out[pr] = "dir " + mode;
        todo.emplace_back(p, pr);
      } else if (S_ISFIFO(st.st_mode)) {
        out[pr] = "fifo " + mode;
      } else if (S_ISREG(st.st_mode)) {
        out[pr] = "file " + mode + " " + fs::ReadFile(p).value_or("?") + " nlink " +
                  std::to_string(st.st_nlink);
      } else {
        out[pr] = "other";
      }
    }
  }
  return out;
}

std::string text_of(const std::map<std::string, std::string>& m) {
  std::string out;
  for (const auto& [k, v] : m) out += "\n    " + k + ": " + v;
  return out;
}

// The child: quarantines the folder the parent names, as a response does.
TEST(StoppedFolderQuarantine, DISABLED_Child) {
  const char* root = std::getenv(kRootVar);
  const char* data = std::getenv(kDataVar);
  if (root == nullptr || data == nullptr) GTEST_SKIP() << "run by the parent only";
  platform::Info info;
  info.OS = "linux";
  auto p = New(info, nullptr, data, nullptr, false);
  p->Roots = {root};
  // The calls after this one are the response's.
  ASSERT_TRUE(fs::WriteFile(Join({data, "respond.start"}), "now\n", 0600));
  auto f = findings::Make({.Severity = findings::Severity::kCritical,
                           .Category = "rat_footprint",
                           .Title = "Remote-access tool folder",
                           .Path = folder_in(root),
                           .Meta = {.Quarantine = true}});
  EXPECT_EQ(p->Respond({f}, false, true, {}).size(), 1u) << f->Action;
}

struct Place {
  fs::TempDir tmp{"rh-stopped-folder-"};
  std::string root = Join({tmp.path(), "root"});
  std::string data = Join({tmp.path(), "data"});
};

rookhollow::testing::CliResult run_child(const Place& p, const std::string& mode, long at,
                                         const std::string& log = {},
                                         const std::string& child = kChild) {
  std::map<std::string, std::string> env = {
      {kRootVar, p.root},
      {kDataVar, p.data},
      {"LD_PRELOAD", RH_FAULTS},
      // The seam comes before the sanitizer's runtime in the list of libraries.
      {"ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=0"},
      {"RH_FAULT_MODE", mode}};
  if (at > 0) env["RH_FAULT_AT"] = std::to_string(at);
  if (!log.empty()) env["RH_FAULT_LOG"] = log;
  static const std::string self = fs::ReadLink("/proc/self/exe").value_or("");
  return rookhollow::testing::RunCli({"--gtest_filter=" + child, "--gtest_also_run_disabled_tests"},
                                     {.env = env, .alarm_seconds = 120, .program = self});
}

void prepare(const Place& p) {
  ASSERT_TRUE(fs::MkdirAll(p.root, 0755));
  ASSERT_TRUE(fs::MkdirAll(p.data, 0700));
  make_folder(p.root);
}

// The calls a counted child run logged, and in `first` the number of its "respond.start" mark:
// the calls after it are the response's.
std::vector<std::string> logged_calls(const std::string& log, size_t& first) {
  std::vector<std::string> calls;
  fs::ForEachLine(fs::ReadFile(log).value_or(""), 1 << 16, [&](std::string_view l) {
    calls.emplace_back(l.substr(l.find(' ') + 1));
    if (calls.back().ends_with("/respond.start")) first = calls.size();
    return true;
  });
  return calls;
}

// Runs `at` for each stop from `first` to `count` - 1, on a few threads.
void each_stop(size_t first, size_t count, const std::function<void(size_t)>& at) {
  std::atomic<size_t> next{first};
  std::vector<std::thread> threads;
  for (int w = 0; w < 4; ++w) {
    threads.emplace_back([&] {
      for (size_t i; (i = next++) < count;) at(i);
    });
  }
  for (auto& t : threads) t.join();
}

TEST(StoppedFolderQuarantine, RestoreGivesTheFolderBackAfterAStopAtEveryChange) {
  std::map<std::string, std::string> want;
  std::vector<std::string> calls;
  size_t first = 0;  // the first call of the response
  {
    Place counted;
    ASSERT_NO_FATAL_FAILURE(prepare(counted));
    want = describe(folder_in(counted.root));
    const std::string log = Join({counted.tmp.path(), "calls.log"});
    auto r = run_child(counted, "fail", 0, log);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    ASSERT_FALSE(fs::Exists(folder_in(counted.root))) << r.out;  // quarantined whole
    calls = logged_calls(log, first);
  }
  ASSERT_GT(first, 0u);
  ASSERT_LT(first, calls.size());
  std::vector<std::string> outcome(calls.size()), problems(calls.size());
  each_stop(first, calls.size(), [&](size_t i) {
    Place p;
    prepare(p);
    auto stopped = run_child(p, "stop", static_cast<long>(i + 1));
    const bool never_left = describe(folder_in(p.root)) == want;
    auto pr = New(platform::Info{}, nullptr, p.data, nullptr, false);
    pr->Roots = {p.root};
    const Restored r = pr->Restore(folder_in(p.root));
    const bool none = base::FailedWith(r.status, base::ErrorKind::kNotFound);
    outcome[i] = none        ? "nothing to restore (never moved)"
                 : r.settled ? "put back from beside its path"
                 : r         ? "restored from its recorded copy"
                             : "restore failed: " + r.status.error().message;
    if (none && !never_left) problems[i] += " no copy found of a folder that left;";
    if (!none && !r) problems[i] += " " + outcome[i] + ";";
    if (auto now = describe(folder_in(p.root)); now != want) {
      problems[i] += " the folder is not as it was:" + text_of(now);
    }
    if (!problems[i].empty()) problems[i] += "\n  stopped run: " + stopped.out + stopped.err;
  });
  std::string table;
  for (size_t i = first; i < calls.size(); ++i) {
    if (!problems[i].empty()) {
      ADD_FAILURE() << "stop at " << i + 1 << " (" << calls[i] << "):" << problems[i]
                    << "\n  wanted:" << text_of(want);
    }
    table += "  " + std::to_string(i + 1) + " " + calls[i] + ": " + outcome[i] + "\n";
  }
  std::cout << "stopped folder quarantine, restore after a stop before each change:\n" << table;
}

// The restore child: restores the file the parent quarantined, as `history --restore` does.
TEST(StoppedRestore, DISABLED_Child) {
  const char* root = std::getenv(kRootVar);
  const char* data = std::getenv(kDataVar);
  if (root == nullptr || data == nullptr) GTEST_SKIP() << "run by the parent only";
  auto p = New(platform::Info{}, nullptr, data, nullptr, false);
  p->Roots = {root};
  ASSERT_TRUE(fs::WriteFile(Join({data, "respond.start"}), "now\n", 0600));
  const Restored r = p->Restore(Join({root, "next.config.js"}));
  EXPECT_TRUE(r) << (r ? "" : r.status.error().message);
}

// A restore over the user's newer save, killed before any one of its changes, then run again:
// the save is at its path or in a copy the second restore names (it may have taken it aside,
// or kept what the stopped one had left beside the path), never only somewhere unnamed.
TEST(StoppedRestore, TheNextRestoreNamesWhereTheSaveIsAfterAStopAtEveryChange) {
  const std::string infected = "module.exports = {};\nrequire('child_process').exec(x);\n";
  const std::string save = "module.exports = { mine: true };\n";
  auto prepare_restore = [&](const Place& p) {
    ASSERT_TRUE(fs::MkdirAll(p.root, 0755));
    ASSERT_TRUE(fs::MkdirAll(p.data, 0700));
    const std::string path = Join({p.root, "next.config.js"});
    ASSERT_TRUE(fs::WriteFile(path, infected, 0644));
    auto pr = New(platform::Info{}, nullptr, p.data, nullptr, false);
    pr->Roots = {p.root};
    auto f = findings::Make({.Severity = findings::Severity::kCritical,
                             .Category = "known_malicious_file",
                             .Title = "Known PolinRider file: next.config.js",
                             .Path = path,
                             .Meta = {.Quarantine = true}});
    ASSERT_EQ(pr->Respond({f}, false, true, {}).size(), 1u) << f->Action;
    ASSERT_TRUE(fs::WriteFile(path, save, 0644));  // the user's work, saved since
  };
  std::vector<std::string> calls;
  size_t first = 0;
  {
    Place counted;
    ASSERT_NO_FATAL_FAILURE(prepare_restore(counted));
    const std::string log = Join({counted.tmp.path(), "calls.log"});
    auto r = run_child(counted, "fail", 0, log, kRestoreChild);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    calls = logged_calls(log, first);
  }
  ASSERT_GT(first, 0u);
  ASSERT_LT(first, calls.size());
  std::vector<std::string> problems(calls.size());
  each_stop(first, calls.size(), [&](size_t i) {
    Place p;
    prepare_restore(p);
    const std::string path = Join({p.root, "next.config.js"});
    auto stopped = run_child(p, "stop", static_cast<long>(i + 1), {}, kRestoreChild);
    auto pr = New(platform::Info{}, nullptr, p.data, nullptr, false);
    pr->Roots = {p.root};
    const Restored r = pr->Restore(path);
    if (!r) problems[i] += " the second restore failed: " + r.status.error().message + ";";
    bool found = fs::ReadFile(path).value_or("") == save;
    std::string named;
    for (const auto* list : {&r.asides, &r.settled_asides}) {
      for (const auto& [at, copy] : *list) {
        named += "\n    " + at + " -> " + copy;
        found = found || fs::ReadFile(copy).value_or("") == save;
      }
    }
    if (!found) {
      problems[i] += " the save is neither at its path nor in a copy the restore names:" +
                     (named.empty() ? std::string(" (none named)") : named) +
                     "\n  stopped run: " + stopped.out + stopped.err;
    }
  });
  for (size_t i = first; i < calls.size(); ++i) {
    if (!problems[i].empty())
      ADD_FAILURE() << "stop at " << i + 1 << " (" << calls[i] << "):" << problems[i];
  }
}

}  // namespace
}  // namespace rookhollow::protect
