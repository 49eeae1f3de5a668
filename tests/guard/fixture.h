// Shared fixture of the guard tests: a temp home and data directory, a host with a fake runner
// and process table, a small made-up indicator set, quiet settings and a guard built on them.
// rookhollow:allow-signatures (this file holds the made-up indicator texts)
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/filepath.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "config/config.h"
#include "guard/guard.h"
#include "iocs/iocs.h"
#include "journal/journal.h"
#include "support/dated.h"
#include "support/fake_host.h"
#include "support/fake_runner.h"

namespace rookhollow::guard::testing {

// Made-up indicator values, unlike anything in real code.
inline constexpr std::string_view kSig = "zq_guard_sig(0x61)";
// The test indicators' version, dated today as the loader takes it, and a later one.
inline const std::string kIOCsVersion = rookhollow::testing::TodayVersion(900);
inline const std::string kIOCsNext = rookhollow::testing::TodayVersion(901);

inline std::string Sha256Hex(std::string_view text) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), d, &n, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < n; ++i) out += fmt::format("{:02x}", d[i]);
  return out;
}

// A file body that is a known malicious file by its hash (whole-file quarantine).
inline constexpr std::string_view kBadBody = "plain words of a known bad file\n";

inline base::json::Json TestIOCsJson() {
  return {
      {"version", kIOCsVersion},
      {"literal_signatures", {kSig}},
      {"marker_regexes", {"zqguardmark-[0-9]{4}"}},
      {"malicious_ips", {"203.0.113.99"}},
      {"malicious_file_sha256", {Sha256Hex(kBadBody)}},
      {"config_files", {"next.config.js", "/etc/passwd", "../outside.js"}},
      {"entry_files", {"src/index.js", "a/../../b.js"}},
      {"propagation_scripts", {"spread.sh"}},
      {"fake_font_names", {"fa-brands-400.woff2", "zq.woff"}},
  };
}

inline iocs::IOCsPtr TestIOCs() {
  auto r = iocs::Parse(base::json::Dump(TestIOCsJson()), "test");
  EXPECT_TRUE(r.has_value()) << r.error().message;
  return r ? *r : nullptr;
}

// Reads a whole file ("" when missing).
inline std::string Slurp(const std::string& path) {
  auto r = base::fs::ReadFile(path);
  return r ? *r : std::string();
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  base::fs::ForEachLine(text, 1 << 20, [&](std::string_view l) {
    out.emplace_back(l);
    return true;
  });
  return out;
}

// The guard's own steps, which its loop otherwise runs on its own schedule, and the state they
// leave: the tests drive one step at a time and look at what it changed.
class GuardInternals {
 public:
  explicit GuardInternals(Guard& g) : g_(g) {}

  void heartbeat(std::string_view phase, const std::map<std::string, int64_t>& stats = {}) {
    g_.heartbeat(phase, stats);
  }
  void progress(int64_t done, int64_t total, const std::string& path) {
    g_.progress(done, total, path);
  }
  Time lastIOCCheck() const { return g_.lastIOCCheck(); }

  void FullPass() { g_.FullPass(); }
  void QuickPass() { g_.QuickPass(); }
  void lightStart() { g_.lightStart(); }
  std::pair<Duration, bool> recentReport() const { return g_.recentReport(); }
  std::vector<std::string> trackedFor(const std::vector<std::string>& targets) const {
    return g_.trackedFor(targets);
  }
  TrackedFiles tracked_files_for(const std::vector<std::string>& targets) const {
    return g_.tracked_files_for(targets);
  }
  void setTargets(const std::vector<std::string>& targets) { g_.setTargets(targets); }
  void startRealtime() { g_.startRealtime(); }

  void Handle(const findings::Findings& list, std::string_view context) {
    g_.Handle(list, context);
  }
  void OnEvents(const std::vector<std::string>& paths) { g_.OnEvents(paths); }
  bool SkipDir(std::string_view name) const { return g_.SkipDir(name); }
  bool interesting(const std::string& path) const { return g_.interesting(path); }
  void startDialogWorker() { g_.startDialogWorker(); }
  void finish_dialogs() { g_.finish_dialogs(); }
  bool queue_dialog(const findings::FindingPtr& f) { return g_.queue_dialog(f); }

  std::vector<std::string> Repos() const { return g_.Repos(); }
  Time LastFull() const { return g_.LastFull(); }
  std::string Backend() const { return g_.Backend(); }
  std::string SweepID() const { return g_.SweepID(); }
  std::map<std::string, double> Seen() const { return g_.Seen(); }
  // Files whose status the last changed-status walk read.
  size_t walkReads() const { return g_.walkReads_; }

 private:
  Guard& g_;
};

inline GuardInternals Internals(Guard& g) { return GuardInternals(g); }

class GuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_home_ = Env("HOME");
    old_rh_ = Env("ROOKHOLLOW_HOME");
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("ROOKHOLLOW_HOME", data_.c_str(), 1);
    ASSERT_TRUE(base::fs::MkdirAll(home_));
    ASSERT_TRUE(base::fs::MkdirAll(projects_));
    ASSERT_TRUE(base::fs::MkdirAll(sysroot_));

    info_.OS = "linux";
    info_.Hostname = "testhost";
    info_.Arch = "amd64";
    info_.Home = home_;
    info_.runner = runner_;
    info_.host = host_;
    info_.root = sysroot_;
    info_.euid = 1000;

    cfg_.ScanRoots = {projects_};
    cfg_.AutoUpdate = false;
    cfg_.BlockC2 = false;
    cfg_.NotifyDesktop = false;
    cfg_.NotifySweeps = false;
    cfg_.IOCUpdate = false;
    cfg_.Realtime = false;
    cfg_.Prompt = false;
  }

  void TearDown() override {
    g_.reset();
    Restore("HOME", old_home_);
    Restore("ROOKHOLLOW_HOME", old_rh_);
  }

  // A guard on the fixture's host, data directory and settings; quiet unless `verbose`.
  Guard& Make(bool once = false, bool dry_run = false, bool verbose = false) {
    g_.reset();
    g_ = std::make_unique<Guard>(info_, data_, "0.5.3", once, dry_run,
                                 ui::New(true, !verbose, {&out_, false}), iocs_, cfg_);
    g_->HandleSignals = false;
    g_->TickFloor = std::chrono::milliseconds(20);
    g_->Now = [this] {
      std::lock_guard lock(clock_mu_);
      return now_ ? *now_ : base::timefmt::Now();
    };
    g_->Mono = [this] {
      std::lock_guard lock(clock_mu_);
      return mono_ ? *mono_ : std::chrono::steady_clock::now();
    };
    // Time passed, sleep included: the Mono clock unless a test sets it apart.
    g_->Elapsed = [this] {
      std::lock_guard lock(clock_mu_);
      if (elapsed_) return *elapsed_;
      return mono_ ? *mono_ : std::chrono::steady_clock::now();
    };
    return *g_;
  }
  // The monotonic clock of the guard's intervals, fixed from now on.
  void SetMono(MonoTime t) {
    std::lock_guard lock(clock_mu_);
    mono_ = t;
  }

  // The time passed with sleep included, apart from the Mono clock from now on.
  void SetElapsed(MonoTime t) {
    std::lock_guard lock(clock_mu_);
    elapsed_ = t;
  }

  void SetNow(base::timefmt::Time t) {
    std::lock_guard lock(clock_mu_);
    now_ = t;
  }

  std::string Write(const std::string& path, std::string_view data) {
    EXPECT_TRUE(base::fs::MkdirAll(base::filepath::Dir(path)));
    EXPECT_TRUE(base::fs::WriteFile(path, data));
    return path;
  }
  std::string Project(std::string_view rel) const { return base::filepath::Join({projects_, rel}); }

  std::string LogText() const { return Slurp(base::filepath::Join({data_, "guard.log"})); }
  // The log's messages, date and time cut off.
  std::vector<std::string> LogMessages() const {
    std::vector<std::string> out;
    for (auto& l : Lines(LogText())) out.push_back(l.size() > 20 ? l.substr(20) : l);
    return out;
  }
  std::vector<journal::Event> Events() const { return journal::Read(data_, {}); }
  std::vector<journal::Event> EventsTitled(std::string_view title) const {
    std::vector<journal::Event> out;
    for (auto& e : Events()) {
      if (e.Title == title) out.push_back(e);
    }
    return out;
  }
  size_t AlertLines() const {
    return Lines(Slurp(base::filepath::Join({data_, "alerts.log"}))).size();
  }

  static std::string Env(const char* name) {
    const char* v = ::getenv(name);
    return v ? v : "\x01";
  }
  static void Restore(const char* name, const std::string& v) {
    if (v == "\x01") {
      ::unsetenv(name);
    } else {
      ::setenv(name, v.c_str(), 1);
    }
  }

  base::fs::TempDir tmp_;
  std::string root_ = *base::fs::RealPath(tmp_.path());
  std::string home_ = root_ + "/home";
  std::string data_ = root_ + "/home/.rookhollow";
  std::string projects_ = root_ + "/home/projects";
  std::string sysroot_ = root_ + "/sys";
  std::shared_ptr<rookhollow::testing::FakeRunner> runner_ =
      std::make_shared<rookhollow::testing::FakeRunner>();
  std::shared_ptr<rookhollow::testing::FakeHost> host_ =
      std::make_shared<rookhollow::testing::FakeHost>();
  platform::Info info_;
  config::Config cfg_ = config::Default();
  iocs::IOCsPtr iocs_ = TestIOCs();
  std::ostringstream out_;
  std::unique_ptr<Guard> g_;
  std::mutex clock_mu_;
  std::optional<base::timefmt::Time> now_;
  std::optional<MonoTime> mono_;
  std::optional<MonoTime> elapsed_;
  std::string old_home_, old_rh_;
};

}  // namespace rookhollow::guard::testing
