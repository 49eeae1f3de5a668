#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/exec.h"
#include "base/filepath.h"
#include "base/fs.h"
#include "base/timefmt.h"
#include "support/durable_steps.h"
#include "support/replace_race.h"
#include "update/fixture.h"
#include "update/update.h"

namespace rookhollow::update {
namespace {

using testing::Peer;
using testing::Sha256Hex;
using testing::SigningKey;

constexpr const char* kAsset = "rookhollow-linux-amd64";

std::string Program(const std::string& version, int code = 0) {
  return "#!/bin/sh\necho \"Rookhollow " + version + "\"\nexit " + std::to_string(code) + "\n";
}

// A program under update (always a temp copy of a script), a release host on loopback that
// serves a signed release, and an updater pointed at both.
class ApplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_.srv().Get("/files/(.*)", [this](const httplib::Request& rq, httplib::Response& rs) {
      std::lock_guard lock(mu_);
      auto it = files_.find(rq.matches[1].str());
      if (it == files_.end()) {
        rs.status = 404;
        return;
      }
      rs.set_content(it->second, "application/octet-stream");
    });
    peer_.srv().Get("/stream/(.*)", [this](const httplib::Request& rq, httplib::Response& rs) {
      std::string body;
      {
        std::lock_guard lock(mu_);
        body = files_[rq.matches[1].str()];
      }
      // No length: the answer is chunked.
      rs.set_chunked_content_provider(
          "application/octet-stream",
          [body, sent = size_t{0}](size_t, httplib::DataSink& sink) mutable {
            if (sent >= body.size()) {
              sink.done();
              return true;
            }
            size_t n = std::min<size_t>(1000, body.size() - sent);
            sink.write(body.data() + sent, n);
            sent += n;
            return true;
          });
    });
    peer_.Start();

    bin_ = tmp_.path() + "/bin";
    ASSERT_TRUE(base::fs::MkdirAll(bin_, 0755));
    exe_ = bin_ + "/rookhollow";
    ASSERT_TRUE(base::fs::WriteFile(exe_, Program("1.0.0"), 0755));

    u_.DataDir = tmp_.path() + "/data";
    u_.Current = "1.0.0";
    u_.Exe = exe_;
    u_.Keys = {key_.PublicBase64()};
    u_.OS = "linux";
    u_.Arch = "amd64";
    u_.Log = [this](const std::string& m) { logs_.push_back(m); };

    Publish(Program("1.2.0"));
  }

  void Put(const std::string& name, std::string data) {
    std::lock_guard lock(mu_);
    files_[name] = std::move(data);
  }
  // Publishes a program file with its checksums and their raw signature.
  void Publish(const std::string& program, const std::string& sums_line = "") {
    program_ = program;
    Put(kAsset, program);
    std::string sums = "0000  rookhollow-darwin-arm64\n" +
                       (sums_line.empty() ? Sha256Hex(program) + "  " + kAsset : sums_line) + "\n";
    Put("checksums.txt", sums);
    Put("checksums.txt.sig", key_.Sign(sums));
  }
  Release MakeRelease(const std::string& tag = "v1.2.0", const std::string& route = "/files/") {
    Release r;
    r.Tag = tag;
    for (const char* name : {"checksums.txt", "checksums.txt.sig", kAsset}) {
      r.Assets.push_back(Asset{name, peer_.Url(route + name), 0});
    }
    r.Assets.back().Size = static_cast<int64_t>(program_.size());
    return r;
  }
  std::string Read(const std::string& path) { return base::fs::ReadFile(path).value_or("<none>"); }
  // Nothing changed: the old program in place, no kept copy, no work folder, no record.
  void ExpectUntouched(const std::string& context) {
    EXPECT_EQ(Read(exe_), Program("1.0.0")) << context;
    EXPECT_FALSE(base::fs::Exists(exe_ + ".old")) << context;
    EXPECT_FALSE(base::fs::Exists(bin_ + "/update")) << context;
    EXPECT_EQ(WorkFolders(), std::vector<std::string>{}) << context;
    EXPECT_EQ(u_.LoadState().Version, "") << context;
  }
  // The work folders of runs beside the program.
  std::vector<std::string> WorkFolders() const {
    std::vector<std::string> out;
    const auto entries = base::fs::ReadDir(bin_);
    for (const auto& e : entries.value()) {
      if (e.name.starts_with(".rookhollow-update-")) out.push_back(e.name);
    }
    return out;
  }
  // The program at 1.0.0 again, with no kept copy, record or work folder.
  void Restore() {
    ASSERT_TRUE(base::fs::WriteFile(exe_, Program("1.0.0"), 0755));
    (void)base::fs::Remove(exe_ + ".old");
    ASSERT_TRUE(base::fs::RemoveAll(u_.DataDir));
    for (const auto& name : WorkFolders()) ASSERT_TRUE(base::fs::RemoveAll(bin_ + "/" + name));
  }
  // Runs Apply in a child process killed (SIGKILL) just before the `at`-th sync, rename or
  // removal it makes or step it reaches (or at the step named `at_step`); true when it was
  // killed, false when it ran to its end.
  bool KilledAt(int at, const Release& rel, std::string_view at_step = {}) {
    pid_t pid = ::fork();
    if (pid == 0) {
      int n = 0;
      auto hit = [&] {
        if (++n == at) ::kill(::getpid(), SIGKILL);
      };
      base::fs::OnDurableStep = [&](std::string_view, const std::string&) { hit(); };
      Updater u = u_;
      u.Log = nullptr;
      u.OnStep = [&](std::string_view step, const std::string&) {
        if (step == at_step) ::kill(::getpid(), SIGKILL);
        hit();
      };
      auto s = u.Apply(rel);
      ::_exit(s ? 0 : 1);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }
  // A list that names 1.2.0 again offers nothing to the old program.
  void ExpectNotOfferedAgain() {
    Put("latest.json", R"([{"tag_name":"v1.2.0"}])");
    u_.APIURL = peer_.Url("/files/latest.json");
    auto again = u_.Check();
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
  }
  Updater NewProgram() const {
    Updater n = u_;
    n.Current = "1.2.0";
    return n;
  }

  base::fs::TempDir tmp_;
  Peer peer_;
  SigningKey key_;
  std::mutex mu_;
  std::map<std::string, std::string> files_;
  std::string program_, bin_, exe_;
  Updater u_;
  std::vector<std::string> logs_;
};

TEST_F(ApplyTest, CheckThenApplySwapsInTheVerifiedProgram) {
  Put("latest.json", R"([{"tag_name":"v1.2.0","assets":[)"
                     R"({"name":"checksums.txt","browser_download_url":")" +
                         peer_.Url("/files/checksums.txt") +
                         R"("},{"name":"checksums.txt.sig","browser_download_url":")" +
                         peer_.Url("/files/checksums.txt.sig") + R"("},{"name":")" + kAsset +
                         R"(","browser_download_url":")" +
                         peer_.Url(std::string("/files/") + kAsset) + R"(","size":)" +
                         std::to_string(program_.size()) + "}]}]");
  u_.APIURL = peer_.Url("/files/latest.json");
  auto rel = u_.Check();
  ASSERT_TRUE(rel) << rel.error().message;
  ASSERT_TRUE(*rel);
  EXPECT_EQ((*rel)->Version(), "1.2.0");

  ASSERT_TRUE(base::fs::WriteFile(exe_ + ".old", "left from an earlier update"));
  int64_t before = base::timefmt::Unix(base::timefmt::Now());
  auto s = u_.Apply(**rel);
  ASSERT_TRUE(s) << s.error().message;

  EXPECT_EQ(Read(exe_), Program("1.2.0"));
  EXPECT_EQ(base::fs::Stat(exe_)->mode & 0777, 0755u);
  EXPECT_EQ(Read(exe_ + ".old"), Program("1.0.0"));
  EXPECT_FALSE(base::fs::Exists(bin_ + "/update"));
  base::exec::Command cmd;
  cmd.name = exe_;
  cmd.args = {"version"};
  cmd.timeout = std::chrono::seconds(10);
  auto run = base::exec::Run(cmd);
  EXPECT_EQ(run.out, "Rookhollow 1.2.0\n");

  State st = u_.LoadState();
  EXPECT_EQ(st.Version, "1.2.0");
  EXPECT_EQ(st.Previous, "1.0.0");
  EXPECT_GE(st.Time, before);
  EXPECT_EQ(st.Starts, 0);
  EXPECT_FALSE(st.Confirmed);
  EXPECT_EQ(logs_, std::vector<std::string>{"update: installed 1.2.0 (was 1.0.0)"});
}

TEST_F(ApplyTest, AcceptedForms) {
  struct Case {
    const char* name;
    bool base64_sig;
    bool upper_star;
  } cases[] = {
      {"raw signature", false, false},
      {"base64 signature with a line feed", true, false},
      {"upper-case digest and a starred name", false, true},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(base::fs::WriteFile(exe_, Program("1.0.0"), 0755));
    ASSERT_TRUE(base::fs::RemoveAll(u_.DataDir));
    std::string sums_line;
    if (c.upper_star) {
      std::string d = Sha256Hex(program_);
      for (auto& ch : d) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      sums_line = d + " *" + kAsset;
    }
    Publish(Program("1.2.0"), sums_line);
    if (c.base64_sig) {
      std::lock_guard lock(mu_);
      files_["checksums.txt.sig"] = base::base64::Encode(files_["checksums.txt.sig"]) + "\n";
    }
    auto s = u_.Apply(MakeRelease());
    EXPECT_TRUE(s) << c.name << ": " << (s ? "" : s.error().message);
    EXPECT_EQ(Read(exe_), Program("1.2.0")) << c.name;
  }
}

TEST_F(ApplyTest, RefusalsChangeNothingAndClearTheWorkFolder) {
  SigningKey other;
  std::string url_sums = peer_.Url("/files/checksums.txt");
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::function<Release()> release;
    std::string want;
  } cases[] = {
      {"not newer", [] {}, [this] { return MakeRelease("v1.0.0"); },
       "1.0.0 is not newer than 1.0.0"},
      {"missing asset", [] {},
       [this] {
         Release r = MakeRelease();
         r.Assets.erase(r.Assets.begin() + 1);
         return r;
       },
       "release v1.2.0 lacks rookhollow-linux-amd64, checksums.txt or checksums.txt.sig"},
      {"asset of another target", [] {},
       [this] {
         Release r = MakeRelease();
         r.Assets.back().Name = "rookhollow-windows-amd64.exe";
         return r;
       },
       "release v1.2.0 lacks rookhollow-linux-amd64, checksums.txt or checksums.txt.sig"},
      {"another key",
       [&] {
         std::lock_guard lock(mu_);
         files_["checksums.txt.sig"] = other.Sign(files_["checksums.txt"]);
       },
       [this] { return MakeRelease(); }, "checksums.txt signature does not match any trusted key"},
      {"no trusted keys", [this] { u_.Keys.clear(); }, [this] { return MakeRelease(); },
       "no signing key is built into this version; refusing to update"},
      {"no checksum entry", [this] { Publish(Program("1.2.0"), "abcd  rookhollow-linux-arm64"); },
       [this] { return MakeRelease(); }, "checksums.txt has no entry for rookhollow-linux-amd64"},
      {"digest mismatch",
       [this] { Publish(Program("1.2.0"), std::string(64, 'b') + "  " + kAsset); },
       [this] { return MakeRelease(); },
       "rookhollow-linux-amd64 SHA-256 mismatch (got " + Sha256Hex(Program("1.2.0")) + ", want " +
           std::string(64, 'b') + ")"},
      {"self-test output lacks the version", [this] { Publish(Program("1.1.0")); },
       [this] { return MakeRelease(); },
       "new binary failed its self-test (<nil>): Rookhollow 1.1.0"},
      {"self-test exits non-zero", [this] { Publish(Program("1.2.0", 3)); },
       [this] { return MakeRelease(); },
       "new binary failed its self-test (exit status 3): Rookhollow 1.2.0"},
      {"checksums missing on the host",
       [this] {
         std::lock_guard lock(mu_);
         files_.erase("checksums.txt");
       },
       [this] { return MakeRelease(); }, "download: " + url_sums + ": HTTP 404"},
      {"signature over its limit", [this] { Put("checksums.txt.sig", std::string(4097, 's')); },
       [this] { return MakeRelease(); }, "download: checksums.txt.sig is larger than 4096 bytes"},
  };
  for (const auto& c : cases) {
    Publish(Program("1.2.0"));
    u_.Keys = {key_.PublicBase64()};
    c.arrange();
    auto s = u_.Apply(c.release());
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().message, c.want) << c.name;
    ExpectUntouched(c.name);
    EXPECT_TRUE(logs_.empty()) << c.name;
  }
}

// The version comes from the signed program itself: a release list that names another tag
// neither downgrades nor installs a withdrawn version.
TEST_F(ApplyTest, OnlyANewerProgramThatReportsExactlyTheReleasedVersionIsInstalled) {
  u_.Current = "0.5.3";
  struct Case {
    const char* tag;
    std::string output;  // what the signed program prints for `version`
    std::string want;    // the refusal, "" when it installs
  } cases[] = {
      {"v1", "Rookhollow 0.4.1", "new binary failed its self-test (<nil>): Rookhollow 0.4.1"},
      {"v4", "Rookhollow 0.4.1", "new binary failed its self-test (<nil>): Rookhollow 0.4.1"},
      {"v6.0", "Rookhollow 6.0.0", "new binary failed its self-test (<nil>): Rookhollow 6.0.0"},
      {"v6.0.0", "Rookhollow 6.0.0", "6.0.0 is withdrawn"},
      {"v0.6.0", "Rookhollow 0.6.0.1",
       "new binary failed its self-test (<nil>): Rookhollow 0.6.0.1"},
      {"v0.6.0", "Rookhollow v0.6.0", "new binary failed its self-test (<nil>): Rookhollow v0.6.0"},
      {"v0.6.0", "Rookhollow 0.6.0\nRookhollow 0.6.0",
       "new binary failed its self-test (<nil>): Rookhollow 0.6.0\nRookhollow 0.6.0"},
      {"v0.4.1", "Rookhollow 0.4.1", "0.4.1 is not newer than 0.5.3"},
      {"v0.6.0", "Rookhollow 0.6.0", ""},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(base::fs::WriteFile(exe_, Program("1.0.0"), 0755));
    ASSERT_TRUE(base::fs::RemoveAll(u_.DataDir));
    (void)base::fs::Remove(exe_ + ".old");
    logs_.clear();
    std::string program = "#!/bin/sh\nprintf '%s\\n' '" + c.output + "'\n";
    Publish(program);
    auto s = u_.Apply(MakeRelease(c.tag));
    if (!c.want.empty()) {
      ASSERT_FALSE(s) << c.tag << " " << c.output;
      EXPECT_EQ(s.error().message, c.want) << c.tag;
      ExpectUntouched(c.tag);
      continue;
    }
    ASSERT_TRUE(s) << c.tag << ": " << s.error().message;
    EXPECT_EQ(Read(exe_), program);
    EXPECT_EQ(u_.LoadState().Version, "0.6.0");
    EXPECT_EQ(logs_, std::vector<std::string>{"update: installed 0.6.0 (was 0.5.3)"});
  }
}

// A kill at any point of the swap or the rollback leaves a program at Exe: the old one keeps
// its place until one rename puts the other there.
TEST_F(ApplyTest, AStopBeforeTheSwapLeavesAProgramAtTheInstallPath) {
  std::vector<std::string> seen;
  std::string staged;
  u_.OnStep = [&](std::string_view step, const std::string& path) {
    if (step == "downloaded") staged = path;
  };
  u_.BeforeSwap = [&] {
    seen.push_back(Read(exe_) + "|" + Read(exe_ + ".old") + "|" + Read(staged));
  };
  ASSERT_TRUE(u_.Apply(MakeRelease()));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], Program("1.0.0") + "|" + Program("1.0.0") + "|" + Program("1.2.0"));
  EXPECT_EQ(Read(exe_), Program("1.2.0"));
  EXPECT_EQ(Read(exe_ + ".old"), Program("1.0.0"));

  Updater next = NewProgram();
  next.BeforeSwap = [&] {
    seen.push_back(Read(exe_) + "|" + Read(exe_ + ".old") + "|" + Read(exe_ + ".failed"));
  };
  EXPECT_FALSE(next.OnGuardStart("", {}).rolled_back);
  EXPECT_TRUE(next.OnGuardStart("", {}).rolled_back);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1], Program("1.2.0") + "|" + Program("1.0.0") + "|" + Program("1.2.0"));
  EXPECT_EQ(Read(exe_), Program("1.0.0"));
  EXPECT_FALSE(base::fs::Exists(exe_ + ".old"));
  EXPECT_FALSE(base::fs::Exists(exe_ + ".failed"));
}

TEST_F(ApplyTest, AProgramFileOverTwoHundredMegabytesIsRefused) {
  peer_.srv().Get("/huge", [](const httplib::Request&, httplib::Response& rs) {
    rs.set_content_provider(kProgramLimit + 1, "application/octet-stream",
                            [](size_t offset, size_t length, httplib::DataSink& sink) {
                              static const std::string zeros(1 << 16, '\0');
                              (void)offset;
                              sink.write(zeros.data(), std::min(length, zeros.size()));
                              return true;
                            });
  });
  Release r = MakeRelease();
  r.Assets.back().URL = peer_.Url("/huge");
  std::vector<std::pair<int64_t, int64_t>> reports;
  u_.Progress = [&](int64_t done, int64_t total) { reports.emplace_back(done, total); };
  auto s = u_.Apply(r);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "download: rookhollow-linux-amd64 is larger than 209715200 bytes");
  ExpectUntouched("huge");
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back(), std::make_pair(kProgramLimit + 1, kProgramLimit + 1));
}

TEST_F(ApplyTest, ProgressCoversOnlyTheProgramFile) {
  std::string big = Program("1.2.0") + "#" + std::string(300000, 'p') + "\n";
  Publish(big);
  struct Case {
    const char* route;
    int64_t size;  // the asset's size: the total when the answer names no length
  } cases[] = {{"/files/", 1}, {"/stream/", static_cast<int64_t>(big.size())}};
  for (const auto& c : cases) {
    ASSERT_TRUE(base::fs::WriteFile(exe_, Program("1.0.0"), 0755));
    ASSERT_TRUE(base::fs::RemoveAll(u_.DataDir));
    std::vector<std::pair<int64_t, int64_t>> reports;
    u_.Progress = [&](int64_t done, int64_t total) { reports.emplace_back(done, total); };
    Release r = MakeRelease("v1.2.0", c.route);
    r.Assets.back().Size = c.size;
    auto s = u_.Apply(r);
    ASSERT_TRUE(s) << c.route << ": " << s.error().message;
    int64_t n = static_cast<int64_t>(big.size());
    ASSERT_FALSE(reports.empty()) << c.route;
    for (size_t i = 1; i < reports.size(); ++i) {
      EXPECT_LE(reports[i - 1].first, reports[i].first) << c.route;
      EXPECT_EQ(reports[i].second, n) << c.route;
    }
    EXPECT_GT(reports.front().first, 0) << c.route;
    EXPECT_EQ(reports.back(), std::make_pair(n, n)) << c.route;
  }
}

// A run works in a folder it makes itself and removes only that: whatever the user keeps beside
// the program, under any name, stays through installed, refused and stopped runs.
TEST_F(ApplyTest, EntriesBesideTheProgramThatNoRunMadeAreNeverTouched) {
  SigningKey other;
  base::fs::TempDir elsewhere;
  ASSERT_TRUE(base::fs::WriteFile(elsewhere.path() + "/keep", "x"));
  const std::string user = bin_ + "/update";
  struct Kind {
    const char* name;
    std::function<void()> make;
    std::function<bool()> intact;
  } kinds[] = {
      {"a script named update",
       [&] { ASSERT_TRUE(base::fs::WriteFile(user, "#!/bin/sh\necho mine\n", 0755)); },
       [&] { return Read(user) == "#!/bin/sh\necho mine\n"; }},
      {"a folder named update",
       [&] {
         ASSERT_TRUE(base::fs::MkdirAll(user, 0755));
         ASSERT_TRUE(base::fs::WriteFile(user + "/notes.txt", "mine"));
       },
       [&] { return Read(user + "/notes.txt") == "mine"; }},
  };
  // Look-alikes of the work folder's name that are not folders of a run: left alone too.
  auto make_lookalikes = [&] {
    ASSERT_TRUE(base::fs::MkdirAll(bin_ + "/.rookhollow-update-keep", 0700));
    ASSERT_TRUE(base::fs::WriteFile(bin_ + "/.rookhollow-update-abc123", "a file"));
    (void)base::fs::Remove(bin_ + "/.rookhollow-update-lnk123");
    ASSERT_EQ(::symlink(elsewhere.path().c_str(), (bin_ + "/.rookhollow-update-lnk123").c_str()),
              0);
  };
  const std::vector<std::string> lookalikes = {
      ".rookhollow-update-abc123", ".rookhollow-update-keep", ".rookhollow-update-lnk123"};
  struct Run {
    const char* name;
    std::function<void()> run;
    bool installed;
  } runs[] = {
      {"installed", [&] { ASSERT_TRUE(u_.Apply(MakeRelease())); }, true},
      {"refused",
       [&] {
         std::lock_guard lock(mu_);
         files_["checksums.txt.sig"] = other.Sign(files_["checksums.txt"]);
       },
       false},
      {"stopped with its download in the work folder",
       [&] {
         ASSERT_TRUE(KilledAt(0, MakeRelease(), "verified"));
         ASSERT_EQ(WorkFolders().size(), lookalikes.size() + 1);  // the stopped run's own
       },
       false},
  };
  for (const auto& k : kinds) {
    for (const auto& r : runs) {
      const std::string ctx = std::string(k.name) + ", " + r.name;
      Restore();
      Publish(Program("1.2.0"));
      ASSERT_TRUE(base::fs::RemoveAll(user));
      k.make();
      make_lookalikes();
      r.run();
      if (std::string(r.name) == "refused") EXPECT_FALSE(u_.Apply(MakeRelease())) << ctx;
      EXPECT_TRUE(k.intact()) << ctx;
      EXPECT_EQ(Read(exe_), Program(r.installed ? "1.2.0" : "1.0.0")) << ctx;
      // The next run, refused or not, removes what a stopped run left, and only that.
      Publish(Program("1.2.0"));
      if (!r.installed) EXPECT_TRUE(u_.Apply(MakeRelease())) << ctx;
      EXPECT_TRUE(k.intact()) << ctx;
      EXPECT_EQ(WorkFolders(), lookalikes) << ctx;
      EXPECT_EQ(Read(elsewhere.path() + "/keep"), "x") << ctx;
      for (const auto& name : lookalikes) ASSERT_TRUE(base::fs::RemoveAll(bin_ + "/" + name));
    }
  }
}

TEST_F(ApplyTest, SwapAndRecordFailures) {
  // No program to move aside: nothing is installed.
  ASSERT_TRUE(base::fs::Remove(exe_));
  auto s = u_.Apply(MakeRelease());
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message.starts_with("move current binary aside: ")) << s.error().message;
  EXPECT_FALSE(base::fs::Exists(exe_));
  EXPECT_FALSE(base::fs::Exists(bin_ + "/update"));

  // A state that cannot be written at all: the install could never be judged, so none begins.
  ASSERT_TRUE(base::fs::WriteFile(exe_, Program("1.0.0"), 0755));
  ASSERT_TRUE(base::fs::WriteFile(tmp_.path() + "/file", "x"));
  const std::string data = u_.DataDir;
  u_.DataDir = tmp_.path() + "/file/data";
  s = u_.Apply(MakeRelease());
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message.starts_with("record update state: ")) << s.error().message;
  EXPECT_EQ(Read(exe_), Program("1.0.0"));
  EXPECT_FALSE(base::fs::Exists(exe_ + ".old"));
  EXPECT_EQ(WorkFolders(), std::vector<std::string>{});

  // A final record that cannot be written after the swap does not undo it: the record made
  // before the swap stands, and the next start takes the install as pending.
  u_.DataDir = data;
  u_.OnStep = [&](std::string_view step, const std::string&) {
    if (step != "swapped") return;
    ASSERT_TRUE(base::fs::Rename(data, data + ".away"));
    ASSERT_TRUE(base::fs::WriteFile(data, "in the way"));
  };
  s = u_.Apply(MakeRelease());
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(Read(exe_), Program("1.2.0"));
  ASSERT_EQ(logs_.size(), 2u);
  EXPECT_TRUE(logs_[0].starts_with("update: could not record state: ")) << logs_[0];
  EXPECT_EQ(logs_[1], "update: installed 1.2.0 (was 1.0.0)");
  ASSERT_TRUE(base::fs::Remove(data));
  ASSERT_TRUE(base::fs::Rename(data + ".away", data));
  EXPECT_EQ(u_.LoadState().Installing, "1.2.0");
  Updater next = NewProgram();
  EXPECT_FALSE(next.OnGuardStart("", {}).rolled_back);
  State st = next.LoadState();
  EXPECT_EQ(st.Version, "1.2.0");
  EXPECT_EQ(st.Previous, "1.0.0");
  EXPECT_EQ(st.Starts, 1);
  EXPECT_EQ(st.Installing, "");
}

// A kill at any point of an install (before each sync, rename and removal it makes, and at each
// of its steps) leaves a state that the next start settles: either the new program is in place
// and pending with the old one kept for a rollback, or the old one is in place with nothing
// pending, nothing left of the run, and the next update free to go.
TEST_F(ApplyTest, AStopAtAnyPointOfTheInstallIsSettledAtTheNextStart) {
  bool finished = false;
  int swapped = 0, kept = 0;
  for (int at = 1; !finished && at < 200; ++at) {
    Restore();
    finished = !KilledAt(at, MakeRelease());
    const std::string ctx = "killed at " + std::to_string(at);
    const bool is_new = Read(exe_) == Program("1.2.0");
    ASSERT_TRUE(is_new || Read(exe_) == Program("1.0.0")) << ctx;
    Updater next = is_new ? NewProgram() : u_;
    auto r = next.OnGuardStart("", {});
    EXPECT_FALSE(r.rolled_back) << ctx;
    EXPECT_FALSE(r.error) << ctx << ": " << r.error->message;
    State st = next.LoadState();
    EXPECT_EQ(st.Installing, "") << ctx;
    EXPECT_EQ(WorkFolders(), std::vector<std::string>{}) << ctx;
    if (is_new) {
      ++swapped;
      EXPECT_EQ(st.Version, "1.2.0") << ctx;
      EXPECT_EQ(st.Previous, "1.0.0") << ctx;
      EXPECT_EQ(st.Starts, 1) << ctx;
      EXPECT_EQ(Read(exe_ + ".old"), Program("1.0.0")) << ctx;
      // The rollback it keeps possible works.
      EXPECT_TRUE(next.OnGuardStart("", {}).rolled_back) << ctx;
      EXPECT_EQ(Read(exe_), Program("1.0.0")) << ctx;
    } else {
      ++kept;
      EXPECT_EQ(st.Version, "") << ctx;
      EXPECT_FALSE(base::fs::Exists(exe_ + ".old")) << ctx;
      auto again = u_.Apply(MakeRelease());
      EXPECT_TRUE(again) << ctx << ": " << again.error().message;
      EXPECT_EQ(Read(exe_), Program("1.2.0")) << ctx;
    }
  }
  EXPECT_TRUE(finished);
  EXPECT_GT(swapped, 1);
  EXPECT_GT(kept, 1);
  std::printf("stopped at %d points: %d with the new program in place, %d with the old one\n",
              swapped + kept, swapped, kept);
}

// One data folder may serve copies of the program in several places: the install of another copy
// is left to that copy to settle.
TEST_F(ApplyTest, AStoppedInstallOfAnotherCopyIsLeftToThatCopy) {
  const std::string other_exe = tmp_.path() + "/elsewhere/rookhollow";
  ASSERT_TRUE(base::fs::MkdirAll(base::filepath::Dir(other_exe), 0755));
  ASSERT_TRUE(base::fs::WriteFile(other_exe, Program("1.0.0"), 0755));
  State st;
  st.Installing = "1.2.0";
  st.InstallingPrevious = "1.0.0";
  st.InstallingTime = base::timefmt::Unix(base::timefmt::Now());
  st.InstallingSHA256 = Sha256Hex(Program("1.2.0"));
  st.InstallingExe = other_exe;
  ASSERT_TRUE(u_.save_state(st));
  auto r = u_.OnGuardStart("", {});
  EXPECT_FALSE(r.error);
  EXPECT_EQ(u_.LoadState().Installing, "1.2.0");

  Updater other = u_;
  other.Exe = other_exe;
  r = other.OnGuardStart("", {});
  EXPECT_FALSE(r.error);
  State after = other.LoadState();
  EXPECT_EQ(after.Installing, "");
  EXPECT_EQ(after.Refused, "1.2.0");
  EXPECT_EQ(after.RefusedError, kStoppedBeforeSwap);
  EXPECT_EQ(after.Version, "");
}

// The new program's bytes and the record of the install are on disk before the rename that puts
// the program in place, and the rename is synced after.
TEST_F(ApplyTest, TheInstallIsDurableBeforeAndAfterTheSwap) {
  std::string staged;
  u_.OnStep = [&](std::string_view step, const std::string& path) {
    if (step == "downloaded") staged = path;
  };
  rookhollow::testing::DurableSteps steps;
  ASSERT_TRUE(u_.Apply(MakeRelease()));
  ASSERT_FALSE(staged.empty());
  const std::string state = u_.state_path();
  EXPECT_TRUE(steps.InOrder({"fsync " + staged, "fsync " + state + "*", "rename " + state,
                             "fsync-dir " + u_.DataDir, "fsync-dir " + bin_, "rename " + exe_,
                             "fsync-dir " + bin_, "rename " + state}))
      << steps.Text();
}

TEST_F(ApplyTest, ANewProgramThatDiesBeforeItsHeartbeatIsRolledBack) {
  ASSERT_TRUE(u_.Apply(MakeRelease()));
  Updater next = NewProgram();

  // First start: only counted.
  auto first = next.OnGuardStart("", {});
  EXPECT_FALSE(first.rolled_back);
  EXPECT_FALSE(first.error);
  EXPECT_EQ(next.LoadState().Starts, 1);

  // Started again at once, still without a heartbeat of 1.2.0: the old program is put back,
  // synced before and after its rename.
  logs_.clear();
  std::optional<rookhollow::testing::DurableSteps> steps(std::in_place);
  auto second = next.OnGuardStart("1.0.0", base::timefmt::Now());
  EXPECT_TRUE(steps->InOrder({"fsync " + exe_ + ".old", "rename " + exe_, "fsync-dir " + bin_}))
      << steps->Text();
  steps.reset();
  EXPECT_TRUE(second.rolled_back);
  EXPECT_FALSE(second.error);
  EXPECT_EQ(Read(exe_), Program("1.0.0"));
  EXPECT_FALSE(base::fs::Exists(exe_ + ".old"));
  EXPECT_FALSE(base::fs::Exists(exe_ + ".failed"));
  EXPECT_EQ(logs_,
            std::vector<std::string>{"update: 1.2.0 did not start cleanly; rolled back to 1.0.0"});
  State st = next.LoadState();
  EXPECT_TRUE(st.Version.empty());
  EXPECT_EQ(st.Starts, 0);
  EXPECT_EQ(st.Failed, std::vector<std::string>{"1.2.0"});

  // The old program does not judge the start, and the failed version is not offered again.
  EXPECT_FALSE(u_.OnGuardStart("", {}).rolled_back);
  ExpectNotOfferedAgain();
}

TEST_F(ApplyTest, AHeartbeatOfTheNewVersionConfirmsTheUpdate) {
  ASSERT_TRUE(u_.Apply(MakeRelease()));
  Updater next = NewProgram();
  EXPECT_FALSE(next.OnGuardStart("", {}).rolled_back);

  EXPECT_EQ(next.Confirm("1.0.0"), "");  // a heartbeat of the old version
  EXPECT_EQ(u_.Confirm("1.2.0"), "");    // the old program confirms nothing
  EXPECT_TRUE(base::fs::Exists(exe_ + ".old"));

  ASSERT_TRUE(base::fs::WriteFile(exe_ + ".failed", "x"));
  EXPECT_EQ(next.Confirm("1.2.0"), "1.2.0");
  EXPECT_FALSE(base::fs::Exists(exe_ + ".old"));
  EXPECT_FALSE(base::fs::Exists(exe_ + ".failed"));
  EXPECT_TRUE(next.LoadState().Confirmed);
  EXPECT_EQ(next.Confirm("1.2.0"), "");  // once

  // A confirmed update is neither counted nor rolled back.
  int64_t starts = next.LoadState().Starts;
  EXPECT_FALSE(next.OnGuardStart("", {}).rolled_back);
  EXPECT_EQ(next.LoadState().Starts, starts);
  EXPECT_EQ(Read(exe_), Program("1.2.0"));
}

// A guard start counted while the update is confirmed by another process: both changes stay.
TEST_F(ApplyTest, ConcurrentStateChangesKeepBoth) {
  ASSERT_TRUE(u_.Apply(MakeRelease()));
  Updater next = NewProgram();
  ASSERT_FALSE(next.OnGuardStart("", {}).rolled_back);
  ASSERT_EQ(next.LoadState().Starts, 1);
  std::string confirmed;
  const bool raced = rookhollow::testing::RaceAtReplace(
      next.state_path(),
      [&] { EXPECT_FALSE(next.OnGuardStart("1.2.0", base::timefmt::Now()).rolled_back); },
      [&] { confirmed = NewProgram().Confirm("1.2.0"); });
  ASSERT_TRUE(raced);
  EXPECT_EQ(confirmed, "1.2.0");
  State st = next.LoadState();
  EXPECT_EQ(st.Starts, 2);
  EXPECT_TRUE(st.Confirmed);
}

TEST_F(ApplyTest, GuardStartDecisions) {
  using namespace std::chrono_literals;
  auto now = base::timefmt::Now();
  struct Case {
    const char* name;
    int64_t starts;
    std::chrono::seconds since_install;
    std::string hb_version;
    std::chrono::seconds hb_after_install;  // heartbeat time relative to the install
    bool old_exists;
    bool want_rollback;
    int64_t want_starts;
  } cases[] = {
      {"first start counts", 0, 30s, "", 0s, true, false, 1},
      {"second start within 2 minutes rolls back", 1, 30s, "", 0s, true, true, 0},
      {"second start after 3 minutes counts", 1, 180s, "", 0s, true, false, 2},
      {"heartbeat of the new version counts", 1, 30s, "1.2.0", 5s, true, false, 2},
      {"heartbeat from before the install", 1, 30s, "1.2.0", -5s, true, true, 0},
      {"heartbeat of the old version", 1, 30s, "1.0.0", 5s, true, true, 0},
      {"no old program: nothing", 1, 30s, "", 0s, false, false, 1},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(base::fs::WriteFile(exe_, Program("1.2.0"), 0755));
    (void)base::fs::Remove(exe_ + ".old");
    if (c.old_exists) {
      ASSERT_TRUE(base::fs::WriteFile(exe_ + ".old", Program("1.0.0"), 0755));
    }
    Updater next = NewProgram();
    State st;
    st.Version = "1.2.0";
    st.Previous = "1.0.0";
    st.Time = base::timefmt::Unix(now) - c.since_install.count();
    st.Starts = c.starts;
    ASSERT_TRUE(next.save_state(st));
    auto hb_time = c.hb_version.empty() ? base::timefmt::Time{}
                                        : base::timefmt::FromUnix(st.Time) + c.hb_after_install;

    auto r = next.OnGuardStart(c.hb_version, hb_time);
    EXPECT_EQ(r.rolled_back, c.want_rollback) << c.name;
    EXPECT_FALSE(r.error) << c.name;
    EXPECT_EQ(next.LoadState().Starts, c.want_starts) << c.name;
    EXPECT_EQ(Read(exe_), Program(c.want_rollback ? "1.0.0" : "1.2.0")) << c.name;
  }

  // Another version running: the new program is not the one judging.
  State st;
  st.Version = "1.3.0";
  st.Time = base::timefmt::Unix(now);
  st.Starts = 1;
  ASSERT_TRUE(u_.save_state(st));
  EXPECT_FALSE(NewProgram().OnGuardStart("", {}).rolled_back);
  EXPECT_EQ(u_.LoadState().Starts, 1);
}

}  // namespace
}  // namespace rookhollow::update

namespace rookhollow::update {
namespace {

// A program that leaves a mark when it runs: nothing unsigned may ever run.
std::string Marking(const std::string& marker, const std::string& version) {
  return "#!/bin/sh\ntouch '" + marker + "'\necho \"Rookhollow " + version + "\"\n";
}

class OneUpdateTest : public ApplyTest {
 protected:
  void SetUp() override {
    ApplyTest::SetUp();
    marker_ = tmp_.path() + "/unsigned-ran";
    // A hostile host: an unsigned program with checksums signed by another key.
    SigningKey other;
    std::string evil = Marking(marker_, "1.2.0");
    std::string sums = Sha256Hex(evil) + "  " + kAsset + "\n";
    Put(std::string("evil/") + kAsset, evil);
    Put("evil/checksums.txt", sums);
    Put("evil/checksums.txt.sig", other.Sign(sums));
  }
  void Reset() {
    ASSERT_TRUE(base::fs::WriteFile(exe_, Program("1.0.0"), 0755));
    (void)base::fs::Remove(exe_ + ".old");
    ASSERT_TRUE(base::fs::RemoveAll(u_.DataDir));
    ASSERT_TRUE(base::fs::RemoveAll(bin_ + "/update"));
    (void)base::fs::Remove(marker_);
  }
  std::string marker_;
};

// A second update, hostile or honest, started at any step of a first one is refused, and the
// first installs what it verified with the real previous program kept as the old one.
TEST_F(OneUpdateTest, ASecondUpdateDuringOneIsRefused) {
  for (const char* at : {"locked", "downloaded", "verified", "self-tested"}) {
    Reset();
    std::vector<std::string> second;
    Updater first = u_;
    first.OnStep = [&](std::string_view step, const std::string&) {
      if (step != at) return;
      for (const char* route : {"/files/evil/", "/files/"}) {
        Updater other = u_;
        auto s = other.Apply(MakeRelease("v1.2.0", route));
        second.push_back(s ? "installed" : s.error().message);
      }
    };
    auto s = first.Apply(MakeRelease());
    ASSERT_TRUE(s) << at << ": " << s.error().message;
    EXPECT_EQ(second, std::vector<std::string>(2, std::string(kUpdateBusy))) << at;
    EXPECT_EQ(Read(exe_), Program("1.2.0")) << at;
    EXPECT_EQ(Read(exe_ + ".old"), Program("1.0.0")) << at;
    EXPECT_FALSE(base::fs::Exists(marker_)) << at;
    EXPECT_FALSE(base::fs::Exists(bin_ + "/update")) << at;
  }

  // One that chose its release before the first finished (same running version) installs
  // nothing: the old program stays the real previous one.
  Updater late = u_;
  auto s = late.Apply(MakeRelease());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "1.2.0 was installed by another update and has not started yet");
  EXPECT_EQ(Read(exe_ + ".old"), Program("1.0.0"));
  EXPECT_EQ(late.LoadState().Previous, "1.0.0");
}

// The program that is hashed is the one that runs and the one installed: a file put at its
// path after the check is refused, never run.
TEST_F(OneUpdateTest, AProgramReplacedAfterItsCheckIsNeverRunNorInstalled) {
  for (const char* at : {"verified", "self-tested"}) {
    Reset();
    Updater u = u_;
    u.OnStep = [&](std::string_view step, const std::string& path) {
      if (step != at) return;
      std::string planted = path + ".planted";
      ASSERT_TRUE(base::fs::WriteFile(planted, Marking(marker_, "1.2.0"), 0755));
      ASSERT_TRUE(base::fs::Rename(planted, path));
    };
    auto s = u.Apply(MakeRelease());
    ASSERT_FALSE(s) << at;
    EXPECT_EQ(s.error().message, std::string(kAsset) + " changed after it was verified") << at;
    EXPECT_FALSE(base::fs::Exists(marker_)) << at;
    ExpectUntouched(at);
    EXPECT_EQ(u.LoadState().Describe(),
              "1.2.0 failed: " + std::string(kAsset) + " changed after it was verified")
        << at;
  }
}

// The same file written over in place after its check (its name and inode unchanged) is not
// installed: the bytes are checked again just before the swap.
TEST_F(OneUpdateTest, AProgramWrittenOverInPlaceAfterItsCheckIsNeverInstalled) {
  Reset();
  Updater u = u_;
  u.OnStep = [&](std::string_view step, const std::string& path) {
    if (step != "self-tested") return;
    ASSERT_TRUE(base::fs::WriteFile(path, Marking(marker_, "1.2.0"), 0755));
  };
  auto s = u.Apply(MakeRelease());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, std::string(kAsset) + " changed after it was verified");
  ExpectUntouched("written over in place");
}

// A rollback notes the failed version before it moves anything: a stop at the swap leaves a
// record that never offers that version again.
TEST_F(ApplyTest, ARollbackIsRecordedBeforeItActs) {
  ASSERT_TRUE(u_.Apply(MakeRelease()));
  Updater next = NewProgram();
  ASSERT_FALSE(next.OnGuardStart("", {}).rolled_back);
  State at_swap;
  next.BeforeSwap = [&] { at_swap = next.LoadState(); };
  ASSERT_TRUE(next.OnGuardStart("", {}).rolled_back);
  EXPECT_EQ(at_swap.Failed, std::vector<std::string>{"1.2.0"});
  EXPECT_EQ(at_swap.Version, "1.2.0");

  // Stopped at that point: the old program resumes the rollback and the check skips 1.2.0.
  ASSERT_TRUE(base::fs::WriteFile(exe_ + ".old", Program("1.0.0"), 0755));
  ASSERT_TRUE(base::fs::WriteFile(exe_, Program("1.2.0"), 0755));
  ASSERT_TRUE(u_.save_state(at_swap));
  EXPECT_EQ(u_.CheckHandover("", {}).state, Updater::Handover::kRolledBack);
  EXPECT_EQ(Read(exe_), Program("1.0.0"));
  ExpectNotOfferedAgain();
}

// A kept program that is no longer a regular file of its own is never put in the program's
// place: the rollback fails and says so, and the installed program stays. A link is the plain
// case; a FIFO or a socket there would leave no program at all.
TEST_F(ApplyTest, ARollbackNeverPutsAnythingButAProgramInPlace) {
  const std::string old = exe_ + ".old";
  struct Case {
    const char* name;
    std::function<int()> make;
  } cases[] = {
      {"a link", [&] { return ::symlink(exe_.c_str(), old.c_str()); }},
      {"a FIFO", [&] { return ::mkfifo(old.c_str(), 0700); }},
      {"a socket", [&] { return ::mknod(old.c_str(), S_IFSOCK | 0700, 0); }},
  };
  for (const auto& c : cases) {
    (void)base::fs::Remove(exe_);
    Restore();
    ASSERT_TRUE(u_.Apply(MakeRelease())) << c.name;
    Updater next = NewProgram();
    ASSERT_FALSE(next.OnGuardStart("", {}).rolled_back) << c.name;
    ASSERT_TRUE(base::fs::Remove(old)) << c.name;
    ASSERT_EQ(c.make(), 0) << c.name;
    auto r = next.OnGuardStart("", {});
    EXPECT_FALSE(r.rolled_back) << c.name;
    EXPECT_TRUE(r.error) << c.name;
    struct stat st {};
    ASSERT_EQ(::lstat(exe_.c_str(), &st), 0) << c.name;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << c.name;
    EXPECT_EQ(Read(exe_), Program("1.2.0")) << c.name;
    (void)base::fs::Remove(old);
  }
}

// The program that was replaced waits for a heartbeat of the new one and, when none comes in
// time, puts itself back.
TEST_F(ApplyTest, TheOldProgramPutsItselfBackWhenTheNewOneNeverBeats) {
  using namespace std::chrono_literals;
  using H = Updater::Handover;
  struct Case {
    const char* name;
    std::chrono::seconds since_install;
    std::string hb_version;
    std::chrono::seconds hb_after_install;
    bool new_side;  // asked by the new program instead of the old one
    H want;
  } cases[] = {
      {"no heartbeat yet", 30s, "", 0s, false, H::kWaiting},
      {"heartbeat of the new version", 30s, "1.2.0", 5s, false, H::kStarted},
      {"old heartbeat from before the install", 200s, "1.2.0", -5s, false, H::kRolledBack},
      {"no heartbeat in time", 200s, "", 0s, false, H::kRolledBack},
      {"the new program does not judge itself here", 200s, "", 0s, true, H::kNothing},
  };
  auto now = base::timefmt::Now();
  for (const auto& c : cases) {
    ASSERT_TRUE(base::fs::WriteFile(exe_, Program("1.2.0"), 0755));
    ASSERT_TRUE(base::fs::WriteFile(exe_ + ".old", Program("1.0.0"), 0755));
    State st;
    st.Version = "1.2.0";
    st.Previous = "1.0.0";
    st.Time = base::timefmt::Unix(now) - c.since_install.count();
    ASSERT_TRUE(u_.save_state(st));
    auto hb_time = c.hb_version.empty() ? base::timefmt::Time{}
                                        : base::timefmt::FromUnix(st.Time) + c.hb_after_install;
    Updater asker = c.new_side ? NewProgram() : u_;
    auto r = asker.CheckHandover(c.hb_version, hb_time);
    EXPECT_EQ(r.state, c.want) << c.name;
    EXPECT_FALSE(r.error) << c.name;
    bool back = c.want == H::kRolledBack;
    EXPECT_EQ(Read(exe_), Program(back ? "1.0.0" : "1.2.0")) << c.name;
    EXPECT_EQ(base::fs::Exists(exe_ + ".old"), !back) << c.name;
    EXPECT_EQ(u_.LoadState().Describe(),
              back ? "1.2.0 rolled back to 1.0.0: it did not start"
                   : "1.2.0 pending: installed, not yet confirmed by a heartbeat (was 1.0.0)")
        << c.name;
  }
}

TEST(UpdateStateTest, DescribeSaysPendingFailedRolledBackOrConfirmed) {
  struct Case {
    std::string json;  // update-state.json
    std::string want;
  } cases[] = {
      {"{}", "none"},
      {R"({"version":"1.2.0","previous":"1.0.0","time":10})",
       "1.2.0 pending: installed, not yet confirmed by a heartbeat (was 1.0.0)"},
      {R"({"version":"1.2.0","time":10,"confirmed":true})", "1.2.0 installed and confirmed"},
      {R"({"previous":"1.0.0","time":10,"failed":["1.1.0","1.2.0"]})",
       "1.2.0 rolled back to 1.0.0: it did not start"},
      {R"({"version":"1.2.0","time":10,"confirmed":true,"refused":"1.3.0",)"
       R"("refused_error":"no","refused_time":20})",
       "1.3.0 failed: no"},
      {R"({"version":"1.3.0","previous":"1.2.0","time":30,"refused":"1.3.0",)"
       R"("refused_error":"no","refused_time":20})",
       "1.3.0 pending: installed, not yet confirmed by a heartbeat (was 1.2.0)"},
      {R"({"version":"1.0.0","time":10,"confirmed":true,)"
       R"("installing":{"version":"1.2.0","previous":"1.0.0","time":20,"sha256":"ab",)"
       R"("exe":"/opt/rh/rookhollow"}})",
       "1.2.0 being installed (was 1.0.0); a stopped install is settled at the next start"},
  };
  base::fs::TempDir tmp;
  Updater u;
  u.DataDir = tmp.path();
  for (const auto& c : cases) {
    ASSERT_TRUE(base::fs::WriteFile(u.state_path(), c.json));
    State st = u.LoadState();
    EXPECT_EQ(st.Describe(), c.want) << c.json;
    // Written back the same, so older readers see the keys they know.
    EXPECT_EQ(base::json::Marshal(st.ToJson()), c.json) << c.json;
  }
}

// The stable channel takes no pre-release version, whatever the list's flag says.
TEST_F(ApplyTest, AStableChannelRefusesPreReleaseVersions) {
  Put("list.json", R"([{"tag_name":"v1.3.0-rc.1","prerelease":false},{"tag_name":"v1.2.0"}])");
  u_.APIURL = peer_.Url("/files/list.json");
  for (const auto& [channel, want] : {std::pair{"stable", "1.2.0"}, {"beta", "1.3.0-rc.1"}}) {
    u_.Channel = channel;
    auto found = u_.Check();
    ASSERT_TRUE(found && *found) << channel;
    EXPECT_EQ((*found)->Version(), want) << channel;
  }
  u_.Channel = "stable";
  Publish(Program("1.3.0-rc.1"));
  auto s = u_.Apply(MakeRelease("v1.3.0-rc.1"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "1.3.0-rc.1 is a pre-release; the stable channel takes none");
  ExpectUntouched("pre-release");
}

}  // namespace
}  // namespace rookhollow::update

namespace rookhollow::update {
namespace {

// Two updates at once, for real (no seams), against honest and hostile hosts: no unsigned byte
// ever runs or is installed, a runnable signed program is always in place, and the old program
// is always the one that was replaced.
TEST_F(OneUpdateTest, StressTwoUpdatesAtOnce) {
  constexpr int kRounds = 30;
  // Large enough that the two downloads overlap.
  std::string padded = Program("1.2.0") + "#" + std::string(2 << 20, 'p') + "\n";
  Publish(padded);
  std::string evil = Marking(marker_, "1.2.0") + "#" + std::string(2 << 20, 'e') + "\n";
  std::string sums = Sha256Hex(evil) + "  " + kAsset + "\n";
  Put(std::string("evil/") + kAsset, evil);
  Put("evil/checksums.txt", sums);
  Put("evil/checksums.txt.sig", SigningKey().Sign(sums));
  int installed = 0, busy = 0, refused = 0;
  for (int round = 0; round < kRounds; ++round) {
    Reset();
    // Chunked answers, so that the two downloads overlap.
    const char* routes[3][2] = {
        {"/stream/", "/stream/"}, {"/stream/", "/stream/evil/"}, {"/stream/evil/", "/stream/"}};
    std::string results[2];
    std::thread runs[2];
    for (int i = 0; i < 2; ++i) {
      runs[i] = std::thread([&, i] {
        Updater u = u_;
        u.Log = nullptr;
        auto s = u.Apply(MakeRelease("v1.2.0", routes[round % 3][i]));
        results[i] = s ? "installed" : s.error().message;
      });
    }
    for (auto& t : runs) t.join();
    for (const auto& r : results) {
      installed += r == "installed";
      busy += r == kUpdateBusy;
      refused += r != "installed" && r != kUpdateBusy;
    }
    const std::string ctx =
        "round " + std::to_string(round) + ": " + results[0] + " / " + results[1];
    ASSERT_FALSE(base::fs::Exists(marker_)) << ctx;
    std::string now = Read(exe_);
    ASSERT_TRUE(now == Program("1.0.0") || now == padded) << ctx;
    base::exec::Command run;
    run.name = exe_;
    run.args = {"version"};
    base::exec::Output out = base::exec::Run(run);
    ASSERT_TRUE(out.ok()) << ctx;
    if (now == padded) {
      ASSERT_EQ(Read(exe_ + ".old"), Program("1.0.0")) << ctx;
      ASSERT_EQ(u_.LoadState().Previous, "1.0.0") << ctx;
    } else {
      ASSERT_FALSE(base::fs::Exists(exe_ + ".old")) << ctx;
    }
  }
  std::printf("stress: %d rounds, %d installed, %d refused as busy, %d refused otherwise\n",
              kRounds, installed, busy, refused);
}

}  // namespace
}  // namespace rookhollow::update
