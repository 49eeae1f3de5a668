// A parent folder swapped for a link to an outside folder between any two steps of an action
// (renameat2 RENAME_EXCHANGE through the OnStep seam, at each step in turn): nothing outside the
// root is read, changed or removed, and nothing inside is lost without a recorded copy.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdio.h>

#include <functional>
#include <string>
#include <vector>

#include "fixture.h"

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
       {"check", "open", "open pub", "copy", "record", "remove"},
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
       {"check", "open", "open pub", "copy", "record", "remove"},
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
       {"check", "open", "open pub", "remove"},
       nullptr,
       [](Scene& s) { return s.p->Delete(*s.Finding("x.js", {.Quarantine = true})); },
       [](Scene& s, bool acted) {
         EXPECT_EQ(fs::Exists(Join({s.pub, "x.js"})), !acted);
       }},
      {"strip",
       {"check", "open", "open pub", "read", "copy", "write"},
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
       {"check", "open", "open pub", "read", "copy", "write"},
       nullptr,
       [](Scene& s) {
         return s.p->Clean(
             *s.Finding(".gitignore", {.Cleanable = true, .StripLines = {"evil.js"}}));
       },
       [](Scene& s, bool acted) {
         EXPECT_EQ(Read(Join({s.pub, ".gitignore"})), acted ? "inside \n" : "inside \nevil.js\n");
       }},
      {"restore",
       {"open", "open pub", "compare", "write"},
       [](Scene& s) {
         auto f = s.Finding("x.js", {.Quarantine = true});
         ASSERT_TRUE(s.p->Quarantine(*f));
       },
       [](Scene& s) {
         auto r = s.p->Restore(Join({s.pub, "x.js"}));
         EXPECT_EQ(r.ok, r.error.empty()) << r.error;
         EXPECT_TRUE(r.found);
         return r.ok;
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

}  // namespace
}  // namespace rookhollow::protect
