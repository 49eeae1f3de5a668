// A parent folder swapped for a link to an outside folder between any two steps of an action
// (renameat2 RENAME_EXCHANGE through the OnStep seam, at each step in turn): nothing outside the
// root is read, changed or removed, and nothing inside is lost without a recorded copy.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fixture.h"
#include "scan/repo.h"
#include "ui/ui.h"

namespace rookhollow::protect {
namespace {

using findings::Finding;
using findings::Severity;
using ::testing::ElementsAreArray;
using testing::kGood;
using testing::kPayload;
using testing::ProtectTest;
using ::testing::StartsWith;
namespace fs = base::fs;
using base::filepath::Join;

const std::string kInfected = std::string(kGood) + std::string(kPayload);

// One fresh tree: <root>/pub holds what the action works on, <root>/pub-swap is a link to an
// outside folder holding files of the same names.
struct Scene {
  fs::TempDir tmp{"rh-swap-"};
  std::string root = Join({tmp.path(), "project"});
  std::string pub = Join({root, "pub"});
  std::string swap = Join({root, "pub-swap"});
  std::string outside = Join({tmp.path(), "outside"});
  std::string data = Join({tmp.path(), "data"});
  ProtectorPtr p;

  Scene(const platform::Info& info, const iocs::IOCsPtr& i) {
    for (const auto& d : {pub, outside, data}) EXPECT_TRUE(fs::MkdirAll(d));
    EXPECT_EQ(::symlink(outside.c_str(), swap.c_str()), 0);
    for (const auto& dir : {pub, outside}) {
      EXPECT_TRUE(fs::MkdirAll(Join({dir, "rat", "sub"})));
      const std::string mark = dir == pub ? "inside " : "victim ";
      EXPECT_TRUE(fs::WriteFile(Join({dir, "rat", "a"}), mark + "a"));
      EXPECT_TRUE(fs::WriteFile(Join({dir, "rat", "sub", "c"}), mark + "c"));
      EXPECT_TRUE(fs::WriteFile(Join({dir, ".gitignore"}), mark + "\nevil.js\n"));
      EXPECT_TRUE(fs::WriteFile(Join({dir, "x.js"}), dir == pub ? kInfected : "victim x"));
    }
    p = New(info, i, data, nullptr, false);
    p->Roots = {root};
  }
  void Exchange() const {
    ASSERT_EQ(::renameat2(AT_FDCWD, pub.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE), 0);
  }
  // The real folder back under its own name.
  void Settle() const {
    if (fs::Lstat(pub)->is_symlink()) Exchange();
  }
  findings::FindingPtr Finding(const std::string& rel, findings::Meta meta) const {
    return findings::Make({.Severity = Severity::kCritical,
                           .Category = "disguised_payload",
                           .Title = "t",
                           .Path = Join({pub, rel}),
                           .Meta = std::move(meta)});
  }
  // The recorded copy of `rel` of the given type, as a snapshot; empty when there is none.
  std::map<std::string, std::string> Copy(const std::string& rel, std::string_view type) const {
    for (const auto& e : p->Entries()) {
      if (e.Type == type && e.Original == Join({pub, rel}) && !e.Partial) {
        auto copy = ProtectTest::Snapshot(base::filepath::Dir(e.Copy));
        copy.erase(base::filepath::Base(e.Copy) + ".modes.json");
        return copy;
      }
    }
    return {};
  }
};

struct Action {
  const char* name;
  std::vector<std::string> steps;  // the steps the action takes when nothing interferes
  std::function<void(Scene&)> prepare;
  // Runs the action; true when it reports that it acted.
  std::function<bool(Scene&)> run;
  // Checks what is inside after the action, given whether it acted.
  std::function<void(Scene&, bool)> check;
};

TEST_F(ProtectTest, ASwappedParentAtAnyStepNeverLetsAnActionOutsideTheRoot) {
  const Action actions[] = {
      {"quarantine a file",
       {"check", "open", "open pub", "place", "capture", "copy", "record", "remove"},
       nullptr,
       [](Scene& s) {
         auto f = s.Finding("x.js", {.Quarantine = true});
         const bool ok = s.p->Quarantine(*f);
         EXPECT_EQ(ok, f->Action.starts_with("quarantined to ")) << f->Action;
         return ok;
       },
       [](Scene& s, bool acted) {
         if (acted) {
           EXPECT_FALSE(fs::Exists(Join({s.pub, "x.js"})));
           EXPECT_EQ(s.Copy("x.js", "quarantine").at("x.js"), "file 384 " + kInfected);
         } else {
           EXPECT_EQ(Read(Join({s.pub, "x.js"})), kInfected);
         }
       }},
      {"quarantine a folder",
       {"check", "open", "open pub", "place", "capture", "copy", "record", "remove"},
       nullptr,
       [](Scene& s) { return s.p->Quarantine(*s.Finding("rat", {.Quarantine = true})); },
       [](Scene& s, bool acted) {
         if (acted) {
           EXPECT_FALSE(fs::Exists(Join({s.pub, "rat"})));
           auto copy = s.Copy("rat", "quarantine");
           EXPECT_EQ(copy["rat/a"], "file 384 inside a");
           EXPECT_EQ(copy["rat/sub/c"], "file 384 inside c");
         } else {
           EXPECT_EQ(Read(Join({s.pub, "rat", "sub", "c"})), "inside c");
         }
       }},
      {"delete",
       {"check", "open", "open pub", "capture", "verify", "remove"},
       nullptr,
       [](Scene& s) { return s.p->Delete(*s.Finding("x.js", {.Quarantine = true})); },
       [](Scene& s, bool acted) {
         EXPECT_EQ(fs::Exists(Join({s.pub, "x.js"})), !acted);
       }},
      {"strip",
       {"check", "open", "open pub", "read", "copy", "record", "write", "fresh", "rewrite",
        "exchanged"},
       nullptr,
       [](Scene& s) { return s.p->Clean(*s.Finding("x.js", {.Cleanable = true})); },
       [](Scene& s, bool acted) {
         if (acted) {
           EXPECT_EQ(Read(Join({s.pub, "x.js"})), kGood);
           EXPECT_EQ(s.Copy("x.js", "clean").at("x.js"), "file 384 " + kInfected);
         } else {
           EXPECT_EQ(Read(Join({s.pub, "x.js"})), kInfected);
         }
       }},
      {"remove ignore-file lines",
       {"check", "open", "open pub", "read", "copy", "record", "write", "fresh", "rewrite",
        "exchanged"},
       nullptr,
       [](Scene& s) {
         return s.p->Clean(
             *s.Finding(".gitignore", {.Cleanable = true, .StripLines = {"evil.js"}}));
       },
       [](Scene& s, bool acted) {
         EXPECT_EQ(Read(Join({s.pub, ".gitignore"})), acted ? "inside \n" : "inside \nevil.js\n");
       }},
      {"restore",
       {"open", "open pub", "compare", "write", "settle", "record"},
       [](Scene& s) {
         auto f = s.Finding("x.js", {.Quarantine = true});
         ASSERT_TRUE(s.p->Quarantine(*f));
       },
       [](Scene& s) {
         auto r = s.p->Restore(Join({s.pub, "x.js"}));
         if (!r) {
           EXPECT_FALSE(r.status.error().message.empty());
         }
         EXPECT_FALSE(base::FailedWith(r.status, base::ErrorKind::kNotFound));
         return bool(r);
       },
       [](Scene& s, bool acted) {
         EXPECT_EQ(Read(Join({s.pub, "x.js"})), acted ? kInfected : "<missing>");
         EXPECT_EQ(s.Copy("x.js", "quarantine").at("x.js"), "file 384 " + kInfected);
       }},
  };

  for (const auto& a : actions) {
    SCOPED_TRACE(a.name);
    {  // Undisturbed, the action takes these steps and acts.
      Scene s(info_, iocs_);
      if (a.prepare) a.prepare(s);
      std::vector<std::string> seen;
      s.p->OnStep = [&](std::string_view step) { seen.emplace_back(step); };
      EXPECT_TRUE(a.run(s));
      EXPECT_THAT(seen, ElementsAreArray(a.steps));
    }
    int refused = 0;
    for (size_t at = 0; at < a.steps.size(); ++at) {
      SCOPED_TRACE("swapped before " + a.steps[at]);
      Scene s(info_, iocs_);
      if (a.prepare) a.prepare(s);
      const auto outside_before = Snapshot(s.outside);
      size_t n = 0;
      s.p->OnStep = [&](std::string_view) {
        if (n++ == at) s.Exchange();
      };
      const bool acted = a.run(s);
      if (!acted) ++refused;
      s.Settle();
      EXPECT_EQ(Snapshot(s.outside), outside_before);
      a.check(s, acted);
    }
    // A swap before the folder is open is always caught; after it, the action works on the
    // real folder wherever it now is.
    EXPECT_GE(refused, 2);
  }
}

// The contents of every regular file below `dir`, private folders included.
std::multiset<std::string> contents(const std::string& dir) {
  std::multiset<std::string> out;
  for (const auto& [rel, what] : ProtectTest::Snapshot(dir)) {
    if (what.starts_with("file ")) out.insert(what.substr(what.find(' ', 5) + 1));
  }
  return out;
}

// The private folders an action left in `dir`.
std::vector<std::string> leftovers(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::ReadDir(dir).value_or(std::vector<fs::DirEntry>{})) {
    if (tree::private_kind(e.name) != tree::PrivateKind::kNone) out.push_back(e.name);
  }
  return out;
}

// A tree in which the flagged entry has siblings of both kinds that an attacker exchanges with
// it (renameat2 RENAME_EXCHANGE) at one step of an action: at its name, or where the action took
// it (its private folder).
struct Siblings {
  fs::TempDir tmp{"rh-exchange-"};
  std::string root = Join({tmp.path(), "project"});
  std::string pub = Join({root, "pub"});
  std::string data = Join({tmp.path(), "data"});
  ProtectorPtr p;

  Siblings(const platform::Info& info, const iocs::IOCsPtr& i) {
    for (const auto& d : {pub, data, Join({pub, "sibdir"})}) EXPECT_TRUE(fs::MkdirAll(d));
    EXPECT_TRUE(fs::WriteFile(Join({pub, "x.js"}), kInfected, 0644));
    EXPECT_TRUE(fs::WriteFile(Join({pub, ".gitignore"}), "keep\nevil.js\n", 0644));
    EXPECT_TRUE(fs::WriteFile(Join({pub, "sib.js"}), "secret file", 0644));
    EXPECT_TRUE(fs::WriteFile(Join({pub, "sibdir", "a"}), "secret folder", 0644));
    p = New(info, i, data, nullptr, false);
    p->Roots = {root};
  }
  // Exchanges `rel` (or, with `taken`, what the action holds in its private folder) with the
  // sibling; nothing when there is nothing to exchange.
  void Exchange(const std::string& rel, const std::string& sibling, bool taken) const {
    std::string from = Join({pub, rel});
    if (taken) {
      auto left = leftovers(pub);
      if (left.empty()) return;
      const std::string priv = Join({pub, left.front()});
      auto held = fs::ReadDir(priv).value_or(std::vector<fs::DirEntry>{});
      if (held.empty()) return;
      from = Join({priv, held.front().name});
    }
    ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, Join({pub, sibling}).c_str(), RENAME_EXCHANGE);
  }
  // The contents of every recorded copy.
  std::multiset<std::string> Recorded() const {
    std::multiset<std::string> out;
    for (const auto& e : p->Entries()) {
      if (e.Copy.empty()) continue;
      if (auto info = fs::Lstat(e.Copy); info && info->is_dir()) {
        out.merge(contents(e.Copy));
      } else if (auto data = fs::ReadFile(e.Copy)) {
        out.insert(*data);
      }
    }
    return out;
  }
};

// The steps an action takes, in a scene of its own made for it.
std::vector<std::string> stepsOf(const platform::Info& info, const iocs::IOCsPtr& i,
                                 const std::function<void(Siblings&)>& prepare,
                                 const std::function<void(Siblings&)>& run) {
  std::vector<std::string> steps;
  Siblings s(info, i);
  if (prepare) prepare(s);
  s.p->OnStep = [&](std::string_view step) { steps.emplace_back(step); };
  run(s);
  return steps;
}

TEST_F(ProtectTest, AnEntryExchangedWithASiblingAtAnyStepIsNeverLostNorActedOnUnchecked) {
  struct Case {
    const char* name;
    std::string rel;
    std::function<void(Siblings&)> prepare;
    std::function<bool(Siblings&, std::string&)> run;
  };
  const Case cases[] = {
      {"quarantine", "x.js", nullptr,
       [](Siblings& s, std::string& action) {
         auto f = findings::Make({.Severity = Severity::kCritical,
                                  .Category = "disguised_payload",
                                  .Title = "t",
                                  .Path = Join({s.pub, "x.js"}),
                                  .Meta = {.Quarantine = true}});
         const bool ok = s.p->Quarantine(*f);
         action = f->Action;
         return ok;
       }},
      {"strip", "x.js", nullptr,
       [](Siblings& s, std::string& action) {
         auto f = findings::Make({.Severity = Severity::kCritical,
                                  .Category = "config_injection",
                                  .Title = "t",
                                  .Path = Join({s.pub, "x.js"}),
                                  .Meta = {.Cleanable = true}});
         const bool ok = s.p->Clean(*f);
         action = f->Action;
         return ok;
       }},
      {"line removal", ".gitignore", nullptr,
       [](Siblings& s, std::string& action) {
         auto f = findings::Make({.Severity = Severity::kCritical,
                                  .Category = "ignore_tamper",
                                  .Title = "t",
                                  .Path = Join({s.pub, ".gitignore"}),
                                  .Meta = {.Cleanable = true, .StripLines = {"evil.js"}}});
         const bool ok = s.p->Clean(*f);
         action = f->Action;
         return ok;
       }},
      {"restore over a changed file", "x.js",
       [](Siblings& s) {
         auto f = findings::Make({.Severity = Severity::kCritical,
                                  .Category = "disguised_payload",
                                  .Title = "t",
                                  .Path = Join({s.pub, "x.js"}),
                                  .Meta = {.Quarantine = true}});
         ASSERT_TRUE(s.p->Quarantine(*f));
         ASSERT_TRUE(fs::WriteFile(Join({s.pub, "x.js"}), "written since", 0644));
       },
       [](Siblings& s, std::string& action) {
         auto r = s.p->Restore(Join({s.pub, "x.js"}));
         action = (r ? std::string() : r.status.error().message) +
                  (r.kept.empty() ? "" : "what changed is kept at " + r.kept);
         return bool(r);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto steps = stepsOf(info_, iocs_, c.prepare, [&](Siblings& s) {
      std::string action;
      EXPECT_TRUE(c.run(s, action)) << action;
      EXPECT_THAT(leftovers(s.pub), ::testing::IsEmpty());
    });
    for (const char* sibling : {"sib.js", "sibdir"}) {
      for (bool taken : {false, true}) {
        for (size_t at = 0; at < steps.size(); ++at) {
          SCOPED_TRACE(std::string(taken ? "taken entry" : "name") + " exchanged with " + sibling +
                       " before " + steps[at]);
          Siblings s(info_, iocs_);
          if (c.prepare) c.prepare(s);
          const auto before = contents(s.pub);
          size_t n = 0;
          s.p->OnStep = [&](std::string_view) {
            if (n++ == at) s.Exchange(c.rel, sibling, taken);
          };
          std::string action;
          const bool acted = c.run(s, action);
          // Every byte that was there is still in the tree or in a recorded copy.
          auto now = contents(s.pub);
          now.merge(s.Recorded());
          for (const auto& data : before) {
            EXPECT_TRUE(now.contains(data)) << "lost: " << data << "; " << action;
          }
          // A private folder stays only with what a failure said it keeps.
          if (!leftovers(s.pub).empty()) {
            EXPECT_THAT(action, ::testing::HasSubstr("kept at")) << acted;
          }
        }
      }
    }
  }
}

// A run killed at any step of an action, then the next scan: what was taken goes back to its
// name when that is free, new content of ours goes, anything else goes only when the file now at
// its name or a recorded copy holds all of it, what has to stay is named by a WARNING, and the
// walk reads nothing inside a private folder as the user's own. Each stop is tried with the name
// left as the stop left it and with the user saving a file there before the next run.
TEST_F(ProtectTest, AResponseStoppedAtAnyStepLeavesNothingTheNextScanDoesNotSettle) {
  auto finding = [](Siblings& s, const std::string& rel, findings::Meta meta) {
    return findings::Make({.Severity = Severity::kCritical,
                           .Category = "config_injection",
                           .Title = "t",
                           .Path = Join({s.pub, rel}),
                           .Meta = std::move(meta)});
  };
  struct Case {
    const char* name;
    std::string rel;
    std::function<void(Siblings&)> prepare;
    std::function<void(Siblings&)> run;
    // Data of the user's that only a look by hand can settle may stay even with the name free.
    bool may_keep;
  };
  const Case cases[] = {
      {"quarantine a file", "x.js", nullptr,
       [&](Siblings& s) { (void)s.p->Quarantine(*finding(s, "x.js", {.Quarantine = true})); },
       false},
      {"quarantine a folder", "sibdir", nullptr,
       [&](Siblings& s) { (void)s.p->Quarantine(*finding(s, "sibdir", {.Quarantine = true})); },
       false},
      {"strip", "x.js", nullptr,
       [&](Siblings& s) { (void)s.p->Clean(*finding(s, "x.js", {.Cleanable = true})); }, false},
      {"line removal", ".gitignore", nullptr,
       [&](Siblings& s) {
         (void)s.p->Clean(
             *finding(s, ".gitignore", {.Cleanable = true, .StripLines = {"evil.js"}}));
       },
       false},
      // Stopped between the put-back and its record, the file moved aside has no recorded copy.
      {"restore over a changed file", "x.js",
       [&](Siblings& s) {
         ASSERT_TRUE(s.p->Quarantine(*finding(s, "x.js", {.Quarantine = true})));
         ASSERT_TRUE(fs::WriteFile(Join({s.pub, "x.js"}), "written since", 0644));
       },
       [](Siblings& s) {
         (void)s.p->Restore(Join({s.pub, "x.js"}));
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto steps = stepsOf(info_, iocs_, c.prepare, c.run);
    for (bool saved : {false, true}) {
      for (size_t at = 0; at < steps.size(); ++at) {
        SCOPED_TRACE(std::string("stopped before ") + steps[at] + (saved ? ", then saved" : ""));
        Siblings s(info_, iocs_);
        if (c.prepare) c.prepare(s);
        auto before = contents(s.pub);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
          size_t n = 0;
          s.p->OnStep = [&](std::string_view) {
            if (n++ == at) ::_exit(0);
          };
          c.run(s);
          ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        const std::string at_name = Join({s.pub, c.rel});
        if (saved && !fs::Exists(at_name)) {
          ASSERT_TRUE(fs::WriteFile(at_name, "saved by the user", 0644));
          before.insert("saved by the user");
        }

        auto next = New(info_, iocs_, s.data, nullptr, false);
        std::ostringstream out;
        ui::UI u = ui::New(false, false, {&out, false});
        scan::Repo r = scan::NewRepo(s.root, u, iocs_);
        r.JSAll = true;
        r.RootAsProject = true;
        r.Leftovers = [&](int fd, const std::string& dir, const std::string& name) {
          return next->ResolveLeftover(fd, dir, name);
        };
        const auto found = r.ScanAll().Findings;

        auto now = contents(s.pub);
        now.merge(s.Recorded());
        for (const auto& data : before) EXPECT_TRUE(now.contains(data)) << "lost: " << data;
        std::set<std::string> warned;
        for (const auto& f : found) {
          if (f->Title.starts_with("Left by an interrupted response")) {
            warned.insert(f->Path);
          } else {
            EXPECT_THAT(f->Path, ::testing::Not(::testing::HasSubstr("/.rh"))) << f->Title;
          }
        }
        const auto left = leftovers(s.pub);
        for (const auto& name : left) EXPECT_TRUE(warned.contains(Join({s.pub, name}))) << name;
        if (!c.may_keep && !saved) {
          EXPECT_THAT(left, ::testing::IsEmpty());
        }
      }
    }
  }
}

// A folder that only carries our name is not ours: a link, another mode or another shape is left
// exactly as it is and walked as any folder; one a running response holds is left alone too.
TEST_F(ProtectTest, OnlyAStoppedResponsesOwnFolderIsSettled) {
  const std::string dir = Join({root_, "pub"});
  struct Case {
    const char* name;
    std::string folder;
    std::function<void(const std::string&)> make;
  };
  auto holding = [](mode_t mode, std::vector<std::pair<std::string, std::string>> files) {
    return [=](const std::string& at) {
      ASSERT_TRUE(fs::MkdirAll(at, mode));
      ASSERT_EQ(::chmod(at.c_str(), mode), 0);
      for (const auto& [name, data] : files) ASSERT_TRUE(fs::WriteFile(Join({at, name}), data));
    };
  };
  const Case cases[] = {
      {"another mode", ".rhc.0123456789ab.tmp", holding(0755, {{"x.js", kInfected}})},
      {"a link to a folder", ".rhc.0123456789ab.tmp",
       [&](const std::string& at) {
         holding(0700, {{"x.js", kInfected}})(Join({dir, "real"}));
         ASSERT_EQ(::symlink("real", at.c_str()), 0);
       }},
      {"two entries taken", ".rhc.0123456789ab.tmp",
       holding(0700, {{"x.js", kInfected}, {"y.js", "y"}})},
      {"new content not made empty", ".rhn.0123456789ab.tmp", holding(0700, {{"w", "not empty"}})},
      {"an older one's unknown entry", ".rh.0123456789ab.tmp", holding(0700, {{"x.js", "x"}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fs::RemoveAll(dir));
    ASSERT_TRUE(fs::MkdirAll(dir, 0755));
    c.make(Join({dir, c.folder}));
    const auto before = Snapshot(root_);
    fs::Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY));
    const auto left = Make()->ResolveLeftover(fd.get(), dir, c.folder);
    EXPECT_FALSE(left.ours);
    EXPECT_FALSE(left.changed);
    EXPECT_EQ(Snapshot(root_), before);
  }
  // Held by a response at work: ours, so never walked, and untouched.
  ASSERT_TRUE(fs::RemoveAll(dir));
  ASSERT_TRUE(fs::MkdirAll(dir, 0755));
  fs::Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY));
  auto live = tree::Private::Make(fd.get(), dir);
  ASSERT_TRUE(live);
  ASSERT_TRUE(fs::WriteFile(Join({dir, "x.js"}), kInfected));
  ASSERT_TRUE(live->Take("x.js", "x.js"));
  const std::string held = base::filepath::Base(live->shown());
  const auto left = Make()->ResolveLeftover(fd.get(), dir, held);
  EXPECT_TRUE(left.ours);
  EXPECT_FALSE(left.changed);
  EXPECT_EQ(Read(Join({live->shown(), "x.js"})), kInfected);
  EXPECT_FALSE(fs::Exists(Join({dir, "x.js"})));
}

// An editor's save landing at any step between the read and the rewrite, in place or by
// renaming a new file over the old: the save stays, the strip gives up, and the copy taken is
// of what was read.
TEST_F(ProtectTest, ASaveBetweenReadAndRewriteIsNeverLost) {
  const std::string path = Put("cfg.js", kInfected);
  const std::vector<std::string> steps = {"copy", "record", "write", "rewrite"};
  for (bool in_place : {true, false}) {
    for (const auto& when : steps) {
      SCOPED_TRACE(std::string(in_place ? "in place" : "by rename") + " before " + when);
      ASSERT_TRUE(fs::WriteFile(path, kInfected, 0644));
      auto p = Make();
      const std::string saved = "module.exports = {saved: true};\n";
      p->OnStep = [&](std::string_view step) {
        if (step != when) return;
        if (in_place) {
          ASSERT_TRUE(fs::WriteFile(path, saved, 0644));
        } else {
          ASSERT_TRUE(fs::WriteFile(path + ".swp", saved, 0644));
          ASSERT_EQ(::rename((path + ".swp").c_str(), path.c_str()), 0);
        }
      };
      auto f = findings::Make({.Severity = Severity::kCritical,
                               .Category = "config_injection",
                               .Title = "t",
                               .Path = path,
                               .Meta = {.Cleanable = true}});
      EXPECT_FALSE(p->Clean(*f));
      EXPECT_THAT(f->Action, ::testing::HasSubstr("changed while it was being cleaned"));
      EXPECT_EQ(Read(path), saved);
      EXPECT_THAT(leftovers(root_), ::testing::IsEmpty());
    }
  }
}

// The scanned root swapped for a link to another folder after it was held, and a restore after
// the root (or the folder above it) was replaced by a link: refused, nothing changed there.
TEST_F(ProtectTest, ARootSwappedForALinkIsRefused) {
  fs::TempDir tmp("rh-root-swap-");
  const std::string top = Join({tmp.path(), "top"});
  const std::string proj = Join({top, "proj"});
  const std::string other = Join({tmp.path(), "other"});
  for (const auto& d : {proj, other}) ASSERT_TRUE(fs::MkdirAll(d));
  ASSERT_TRUE(fs::WriteFile(Join({proj, "icons.woff2"}), kInfected));
  ASSERT_TRUE(fs::WriteFile(Join({other, "icons.woff2"}), "other's own"));
  const auto other_before = Snapshot(other);
  auto f = findings::Make({.Severity = Severity::kCritical,
                           .Category = "disguised_payload",
                           .Title = "t",
                           .Path = Join({proj, "icons.woff2"}),
                           .Meta = {.Quarantine = true}});

  {  // Held when the scan started, swapped before the response.
    auto p = New(info_, iocs_, data_.path(), nullptr, false);
    p->Roots = {proj};
    p->Held = helpers::HoldRoots({proj});
    ASSERT_EQ(::rename(proj.c_str(), (proj + ".real").c_str()), 0);
    ASSERT_EQ(::symlink(other.c_str(), proj.c_str()), 0);
    EXPECT_FALSE(p->Quarantine(*f));
    EXPECT_THAT(f->Action, ::testing::HasSubstr("now leads to " + other));
    EXPECT_EQ(Snapshot(other), other_before);
    ASSERT_EQ(::unlink(proj.c_str()), 0);
    ASSERT_EQ(::rename((proj + ".real").c_str(), proj.c_str()), 0);
  }

  auto p = New(info_, iocs_, data_.path(), nullptr, false);
  p->Roots = {proj};
  f->Action.clear();
  ASSERT_TRUE(p->Quarantine(*f)) << f->Action;
  struct Swap {
    const char* name;
    std::string replaced;  // the folder replaced by a link to `other`'s parent form
    std::string link_to;
  };
  const std::string other_top = Join({tmp.path(), "other-top"});
  ASSERT_TRUE(fs::MkdirAll(Join({other_top, "proj"})));
  ASSERT_EQ(::rename(Join({other, "icons.woff2"}).c_str(),
                     Join({other_top, "proj", "icons.woff2"}).c_str()),
            0);
  const auto decoy_before = Snapshot(other_top);
  for (const Swap& sw :
       {Swap{"the root", proj, Join({other_top, "proj"})}, Swap{"its parent", top, other_top}}) {
    SCOPED_TRACE(sw.name);
    ASSERT_EQ(::rename(sw.replaced.c_str(), (sw.replaced + ".real").c_str()), 0);
    ASSERT_EQ(::symlink(sw.link_to.c_str(), sw.replaced.c_str()), 0);
    auto r = p->Restore(Join({proj, "icons.woff2"}));
    EXPECT_FALSE(bool(r));
    EXPECT_THAT(r.status.error().message, ::testing::HasSubstr("now leads to"));
    EXPECT_EQ(Snapshot(other_top), decoy_before);
    ASSERT_EQ(::unlink(sw.replaced.c_str()), 0);
    ASSERT_EQ(::rename((sw.replaced + ".real").c_str(), sw.replaced.c_str()), 0);
  }
  EXPECT_TRUE(p->Restore(Join({proj, "icons.woff2"})));
  EXPECT_EQ(Read(Join({proj, "icons.woff2"})), kInfected);
}

}  // namespace
}  // namespace rookhollow::protect
