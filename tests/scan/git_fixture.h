// Real git repositories for the git rule tests: no global or system configuration, fixed
// identities and dates.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/exec.h"
#include "base/json.h"
#include "base/strings.h"
#include "fixture.h"
#include "iocs/iocs.h"
#include "scan/git.h"
#include "scan/repo.h"

namespace rookhollow::scan::testing {

// A git history rule of `r` on the repository at `path`, as a scan step runs it.
inline findings::Findings RunGit(Repo& r, findings::Findings (*rule)(GitRun&, const std::string&),
                                 const std::string& path) {
  GitRun git = r.git_run();
  return rule(git, path);
}
inline findings::Findings RunGit(Repo&& r, findings::Findings (*rule)(GitRun&, const std::string&),
                                 const std::string& path) {
  return RunGit(r, rule, path);
}

inline constexpr int64_t kEpoch = 1700000000;  // 2023-11-14T22:13:20Z

// The test indicator set with a history payload expression matching kMarkerText.
inline iocs::IOCsPtr GitIOCs(std::string payload_regex = std::string(kMarkerRegex)) {
  base::json::Json j = {
      {"version", "1"},
      {"literal_signatures", {kSig1, kSig2}},
      {"marker_regexes", {kMarkerRegex}},
      {"xor_keys", {kXor1, kXor2}},
      {"config_files", {"next.config.js"}},
      {"history_payload_regex", payload_regex},
  };
  auto r = iocs::Parse(base::json::Dump(j), "test");
  EXPECT_TRUE(r.has_value()) << r.error().message;
  return r ? *r : nullptr;
}

// A stand-in git first on PATH while it lives: it appends one line per call to its log, then
// runs `body` (shell; "$REAL" is the real git, "$@" the arguments).
class FakeGit {
 public:
  FakeGit(const std::string& dir, const std::string& body) : log_(dir + "/calls.log") {
    const char* old = std::getenv("PATH");
    saved_ = old ? old : "";
    const std::string real = git_program();
    EXPECT_TRUE(base::fs::MkdirAll(dir));
    EXPECT_TRUE(base::fs::WriteFile(
        dir + "/git",
        "#!/bin/sh\nREAL='" + real + "'\necho \"$*\" >> '" + log_ + "'\n" + body + "\n", 0755));
    ::setenv("PATH", (dir + ":" + saved_).c_str(), 1);
  }
  ~FakeGit() { ::setenv("PATH", saved_.c_str(), 1); }
  FakeGit(const FakeGit&) = delete;
  FakeGit& operator=(const FakeGit&) = delete;

  // The calls made so far, one line each.
  std::vector<std::string> Calls() const {
    auto text = base::fs::ReadFile(log_);
    if (!text || text->empty()) return {};
    std::vector<std::string> out;
    for (auto line : base::strings::Split(base::strings::TrimSuffix(*text, "\n"), "\n"))
      out.emplace_back(line);
    return out;
  }

 private:
  std::string log_;
  std::string saved_;
};

class GitTest : public ScanTest {
 protected:
  void SetUp() override {
    if (git_program().empty()) GTEST_SKIP() << "git is not installed";
    iocs_ = GitIOCs();
  }

  // Runs git in `dir` with author date `at` and committer date `ct` (Unix seconds).
  std::string Git(const std::string& dir, std::vector<std::string> args, int64_t at = kEpoch,
                  int64_t ct = kEpoch) {
    return GitInput(dir, std::move(args), std::nullopt, at, ct);
  }
  // The same with `input` on git's standard input; the output without its last line feed.
  std::string GitIn(const std::string& dir, std::vector<std::string> args, std::string input) {
    return std::string(
        base::strings::TrimSuffix(GitInput(dir, std::move(args), std::move(input)), "\n"));
  }
  std::string GitInput(const std::string& dir, std::vector<std::string> args,
                       std::optional<std::string> input, int64_t at = kEpoch, int64_t ct = kEpoch) {
    base::exec::Command c;
    c.name = git_program();
    c.args = {"-C", dir};
    c.args.insert(c.args.end(), args.begin(), args.end());
    c.timeout = std::chrono::seconds(30);
    c.env = {"GIT_CONFIG_GLOBAL=/dev/null",
             "GIT_CONFIG_NOSYSTEM=1",
             "GIT_AUTHOR_NAME=Test",
             "GIT_AUTHOR_EMAIL=test@example.test",
             "GIT_COMMITTER_NAME=Test",
             "GIT_COMMITTER_EMAIL=test@example.test",
             "GIT_AUTHOR_DATE=@" + std::to_string(at) + " +0000",
             "GIT_COMMITTER_DATE=@" + std::to_string(ct) + " +0000"};
    c.unset_env = {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE"};
    c.input = std::move(input);
    auto out = base::exec::Run(c);
    EXPECT_EQ(out.code, 0) << "git " << base::strings::Join(args, " ") << ": " << out.err;
    return out.out;
  }

  // A new repository under the temp root.
  std::string Init(std::string_view rel = "repo") {
    const std::string dir = Mkdir(rel);
    Git(dir, {"init", "-q", "-b", "main"});
    return dir;
  }

  // Writes files (relative to the repository), stages everything and commits.
  void Commit(const std::string& dir, const std::vector<std::pair<std::string, std::string>>& files,
              const std::string& msg, int64_t at = kEpoch, int64_t ct = kEpoch) {
    for (const auto& [rel, data] : files) {
      const std::string p = base::filepath::Join({dir, rel});
      EXPECT_TRUE(base::fs::MkdirAll(base::filepath::Dir(p)));
      EXPECT_TRUE(base::fs::WriteFile(p, data));
    }
    Git(dir, {"add", "-A"}, at, ct);
    Git(dir, {"commit", "-q", "--allow-empty", "-m", msg}, at, ct);
  }
};

}  // namespace rookhollow::scan::testing
