// What the responder guarantees around each change: the history first, one finding's strip seen
// by the next, copies that keep holes and fit, names of any length, restores that undo
// themselves, what a restore gives back of a file's owner and modes, and where each finding
// may be acted on.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "fixture.h"
#include "helpers/folder.h"
#include "support/size_limit.h"
#include "support/small_fs.h"

namespace rookhollow::protect {
namespace {

using findings::Severity;
using ::testing::HasSubstr;
using testing::kGood;
using testing::kPayload;
using testing::ProtectTest;
using ::testing::StartsWith;
namespace fs = base::fs;
using base::filepath::Join;

const std::string kInfected = std::string(kGood) + std::string(kPayload);

findings::FindingPtr finding(const std::string& path, findings::Meta meta,
                             std::string category = "config_injection") {
  return findings::Make({.Severity = Severity::kCritical,
                         .Category = std::move(category),
                         .Title = "t",
                         .Path = path,
                         .Meta = std::move(meta)});
}

// A history that cannot be written: nothing changes, and nothing reaches the journal hook.
TEST_F(ProtectTest, AFailedHistoryWriteChangesNothingAndReachesNoHook) {
  struct Case {
    const char* name;
    findings::Meta meta;
    std::string content;
  };
  const Case cases[] = {
      {"strip", {.Cleanable = true}, kInfected},
      {"line removal", {.Cleanable = true, .StripLines = {"evil.js"}}, "keep\nevil.js\n"},
      {"quarantine", {.Quarantine = true}, kInfected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Put("f.js", c.content);
    auto p = Make();
    int hooked = 0;
    p->OnRecord = [&](const Entry&) { ++hooked; };
    p->Index = data_.path();  // a folder: every append fails
    auto f = finding(path, c.meta);
    EXPECT_FALSE(p->Clean(*f) || (c.meta.Quarantine && p->Quarantine(*f)));
    EXPECT_THAT(f->Action, HasSubstr("could not be recorded"));
    EXPECT_EQ(Read(path), c.content);
    EXPECT_EQ(hooked, 0);
    EXPECT_EQ(f->Meta.Cut, 0);
  }
}

// Two findings on one file (a literal signature and another indicator): the first strips, the
// second finds the payload gone and says which strip handled it; the file stays. A file whose
// payload is already gone is left alone, never quarantined whole.
TEST_F(ProtectTest, APayloadAlreadyGoneIsLeftAlone) {
  const std::string path = Put("next.config.js", kInfected);
  auto p = Make();
  auto first = finding(path, {.Cleanable = true});
  auto second = finding(path, {.Cleanable = true});
  second->Title = "other";
  auto acted = p->Respond({first, second}, false, true, {});
  EXPECT_THAT(first->Action, StartsWith("removed "));
  EXPECT_EQ(second->Action, "already clean: " + first->Action);
  EXPECT_FALSE(second->Meta.MidFileInjection);
  EXPECT_EQ(acted.size(), 1u);
  EXPECT_EQ(Read(path), kGood);

  // Another responder cleaned it meanwhile.
  auto other = Make();
  auto late = finding(path, {.Cleanable = true});
  EXPECT_FALSE(other->Clean(*late));
  EXPECT_EQ(late->Action, "already clean");
  EXPECT_EQ(Read(path), kGood);
  EXPECT_EQ(HistoryLines().size(), 1u);
}

// A name of 240 bytes is quarantined, restored and stripped: every temp name fits NAME_MAX.
TEST_F(ProtectTest, LongNamesGoInAndComeBack) {
  const std::string name = std::string(236, 'n') + ".js";
  const std::string path = Put(name, kInfected);
  auto p = Make();
  auto f = finding(path, {.Quarantine = true}, "disguised_payload");
  ASSERT_TRUE(p->Quarantine(*f)) << f->Action;
  auto r = p->Restore(path);
  ASSERT_TRUE(bool(r)) << r.status.error().message;
  EXPECT_EQ(Read(path), kInfected);
  auto g = finding(path, {.Cleanable = true});
  ASSERT_TRUE(p->Clean(*g)) << g->Action;
  EXPECT_EQ(Read(path), kGood);
  ASSERT_TRUE(fs::WriteFile(path, "changed since", 0644));
  r = p->Restore(path);  // moves what stands there aside, with a temp name of its own
  ASSERT_TRUE(bool(r)) << r.status.error().message;
  EXPECT_EQ(Read(path), kInfected);
}

// A sparse file: the copy keeps its holes; one that would not fit the quarantine limit is
// refused before anything is copied, and the file stays.
TEST_F(ProtectTest, SparseAndOversizedFiles) {
  const std::string path = Put("font.woff2", "");
  {
    fs::Fd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_GE(fd.get(), 0);
    ASSERT_EQ(::pwrite(fd.get(), "head", 4, 0), 4);
    ASSERT_EQ(::pwrite(fd.get(), "tail", 4, (1ll << 30) - 4), 4);
  }
  auto p = Make();
  p->QuarantineMax = 1 << 20;  // far below the file's size, far above the blocks it uses
  auto f = finding(path, {.Quarantine = true}, "disguised_payload");
  ASSERT_TRUE(p->Quarantine(*f)) << f->Action;
  const std::string copy = HistoryLines().back().value("copy", "");
  struct stat st {};
  ASSERT_EQ(::stat(copy.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 1ll << 30);
  EXPECT_LT(st.st_blocks * 512, 1 << 20);
  {
    fs::Fd fd(::open(copy.c_str(), O_RDONLY | O_CLOEXEC));
    char b[4];
    ASSERT_EQ(::pread(fd.get(), b, 4, (1ll << 30) - 4), 4);
    EXPECT_EQ(std::string(b, 4), "tail");
  }

  const std::string big = Put("big.woff2", std::string(256 << 10, 'x'));
  p->QuarantineMax = 64 << 10;
  auto g = finding(big, {.Quarantine = true}, "disguised_payload");
  EXPECT_FALSE(p->Quarantine(*g));
  EXPECT_THAT(g->Action, HasSubstr("more than the quarantine may hold"));
  EXPECT_EQ(Read(big).size(), 256u << 10);
  EXPECT_EQ(HistoryLines().size(), 1u);
}

// A quarantine without room refuses the copy with the cause named: the space kept free for the
// history beside the bytes free, or no inode left for the copy's files.
TEST_F(ProtectTest, ACopyWithoutRoomNamesTheCause) {
  struct Case {
    const char* name;
    std::string options;
    bool fill_inodes;
    std::vector<std::string> said;
  };
  const Case cases[] = {
      {"few bytes free",
       "size=256k",
       false,
       {"clean failed: ", " bytes, more than the quarantine in ", " bytes free there, and ",
        "1048576 of them are kept free for the history and the other state files"}},
      {"no inode free",
       "size=8m,nr_inodes=8",
       true,
       {"clean failed: no room for the copy of ", "free inodes"}},
  };
  const std::string out = Join({home_.path(), "action.txt"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Put("next.config.js", kInfected);
    auto p = Make();
    ASSERT_TRUE(fs::RemoveAll(p->QDir));
    ASSERT_TRUE(fs::MkdirAll(p->QDir));
    const int rc = rookhollow::testing::WithTmpfs(p->QDir, c.options, [&] {
      for (int i = 0; c.fill_inodes && i < 64; ++i) {
        if (!fs::WriteFile(Join({p->QDir, "f" + std::to_string(i)}), "")) break;
      }
      auto f = finding(path, {.Cleanable = true});
      const bool done = p->Clean(*f);
      return fs::WriteFile(out, f->Action).has_value() && !done;
    });
    if (rc == 2) GTEST_SKIP() << "no private tmpfs here";
    EXPECT_EQ(rc, 0);
    const std::string action = Read(out);
    for (const auto& s : c.said) EXPECT_THAT(action, HasSubstr(s));
    EXPECT_EQ(Read(path), kInfected);
  }
}

// A copy that fails part-way (the disk full) leaves no unrecorded copy, nor its folder, in the
// quarantine, and the file stays as it was.
TEST_F(ProtectTest, AFailedCopyLeavesNothingInTheQuarantine) {
  struct Case {
    const char* name;
    findings::Meta meta;
    std::string category;
  };
  const Case cases[] = {
      {"quarantine", {.Quarantine = true}, "disguised_payload"},
      {"strip", {.Cleanable = true}, "config_injection"},
  };
  const std::string content = std::string(64 << 10, ' ') + kInfected;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Put("next.config.js", content);
    auto p = Make();
    auto f = finding(path, c.meta, c.category);
    EXPECT_EQ(rookhollow::testing::WithSizeLimit(
                  4096, [&] { return c.meta.Quarantine ? p->Quarantine(*f) : p->Clean(*f); }),
              1);
    EXPECT_EQ(Read(path), content);
    std::vector<std::string> copies;
    for (const auto& [rel, what] : Snapshot(p->QDir)) {
      if (rel != "index.jsonl" && std::count(rel.begin(), rel.end(), '/') > 0) {
        copies.push_back(rel);
      }
    }
    EXPECT_THAT(copies, ::testing::IsEmpty());
  }
}

// A file deeper than PATH_MAX (made by handles) is acted on through its folder's handle like any
// other, or its finding says why not; never "nothing changed" without a word.
TEST_F(ProtectTest, AFileDeeperThanPathMaxIsActedOn) {
  struct Case {
    const char* name;
    findings::Meta meta;
    std::string content, kept;
  };
  const Case cases[] = {
      {"quarantine", {.Quarantine = true}, kInfected, "<missing>"},
      {"strip", {.Cleanable = true}, kInfected, std::string(kGood)},
      {"line removal", {.Cleanable = true, .StripLines = {"evil.js"}}, "keep\nevil.js\n", "keep\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fs::RemoveAll(Join({root_, "deep"})));
    ASSERT_TRUE(fs::MkdirAll(Join({root_, "deep"}), 0755));
    fs::Fd fd(::open(Join({root_, "deep"}).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::string path = Join({root_, "deep"});
    const std::string long_name(200, 'l');
    for (int i = 0; i < 22; ++i) {
      ASSERT_EQ(::mkdirat(fd.get(), long_name.c_str(), 0755), 0);
      fd.reset(::openat(fd.get(), long_name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      ASSERT_GE(fd.get(), 0);
      path += "/" + long_name;
    }
    ASSERT_TRUE(fs::WriteAtomicAt(fd.get(), "f.js", c.content, 0644, path + "/f.js"));
    path += "/f.js";
    ASSERT_GT(path.size(), static_cast<size_t>(PATH_MAX));

    auto p = Make();
    auto f = finding(path, c.meta);
    const auto acted = p->Respond({f}, false, true, {});
    EXPECT_EQ(acted.size(), 1u) << f->Action;
    EXPECT_FALSE(f->Action.empty());
    auto now = fs::ReadCappedAt(fd.get(), "f.js", 1 << 20, "f.js");
    EXPECT_EQ(now ? now->data : "<missing>", c.kept);
    // The copy this response recorded (an older one of the same bytes was let go after it).
    std::string copy;
    for (const auto& line : HistoryLines()) {
      if (line.value("type", "") != "purge") copy = line.value("copy", "");
    }
    EXPECT_EQ(Read(copy), c.content);
  }
}

// A restore that fails before it is recorded undoes itself: what stood at the path is back, no
// temp or private entry is left, and the next restore puts back the quarantined copy (not the
// user's file). A "moved aside" entry of an older, interrupted restore never shadows it either.
TEST_F(ProtectTest, AFailedRestoreUndoesItselfAndTheNextOneWorks) {
  const std::string path = Put("x.js", kInfected);
  auto p = Make();
  ASSERT_TRUE(p->Quarantine(*finding(path, {.Quarantine = true}, "disguised_payload")));
  ASSERT_TRUE(fs::WriteFile(path, "the user's own", 0644));
  const std::string index = p->Index;
  p->OnStep = [&](std::string_view step) {
    if (step == "record") p->Index = data_.path();
  };
  auto r = p->Restore(path);
  EXPECT_FALSE(bool(r));
  EXPECT_THAT(r.status.error().message, HasSubstr("could not be recorded"));
  EXPECT_EQ(Read(path), "the user's own");
  EXPECT_EQ(fs::ReadDir(root_)->size(), 1u);  // no temp file, no private folder
  p->OnStep = nullptr;
  p->Index = index;

  // An aside entry written by an older restore that stopped before its put-back.
  Entry stale;
  stale.Type = "quarantine";
  stale.Original = path;
  stale.Title = "moved aside by a restore";
  stale.Copy = Join({data_.path(), "stale-aside"});
  ASSERT_TRUE(fs::WriteFile(stale.Copy, "the user's own"));
  ASSERT_TRUE(p->record(stale));

  r = p->Restore(path);
  ASSERT_TRUE(bool(r)) << r.status.error().message;
  EXPECT_EQ(Read(path), kInfected);
  EXPECT_EQ(Read(r.aside), "the user's own");
  // The aside copy is the user's data: removing the path's copies keeps it unless it is named.
  EXPECT_EQ(p->Purge(path).count, 1);
  EXPECT_EQ(Read(r.aside), "the user's own");
  EXPECT_EQ(p->Purge(r.aside).count, 1);
  EXPECT_FALSE(fs::Exists(r.aside));
}

// As root a restore gives back the owner and group; set-id and sticky bits stay off and the
// result says so; a missing folder is made again with the recorded mode.
TEST_F(ProtectTest, RestoreGivesBackOwnerGroupAndFolderMode) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  const std::string dir = Join({root_, "bin"});
  ASSERT_TRUE(fs::MkdirAll(dir, 0750));
  ASSERT_EQ(::chmod(dir.c_str(), 0750), 0);
  const std::string path = Put("bin/tool", kInfected, 0755);
  ASSERT_EQ(::chown(path.c_str(), 1234, 4321), 0);
  ASSERT_EQ(::chmod(path.c_str(), 04755), 0);
  auto p = Make();
  ASSERT_TRUE(p->Quarantine(*finding(path, {.Quarantine = true}, "disguised_payload")));
  ASSERT_TRUE(fs::RemoveAll(dir));
  auto r = p->Restore(path);
  ASSERT_TRUE(bool(r)) << r.status.error().message;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 4321u);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(r.dropped, 04755);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);

  // Inside a quarantined folder each entry goes back to its own owner, a link included.
  Put("rat/lib/x.js", kInfected);
  const std::string rat = Join({root_, "rat"});
  ASSERT_EQ(::symlink("x.js", Join({rat, "lib", "ln"}).c_str()), 0);
  ASSERT_EQ(::chown(rat.c_str(), 1234, 4321), 0);
  ASSERT_EQ(::chown(Join({rat, "lib"}).c_str(), 1235, 4322), 0);
  ASSERT_EQ(::chown(Join({rat, "lib", "x.js"}).c_str(), 1236, 4323), 0);
  ASSERT_EQ(::lchown(Join({rat, "lib", "ln"}).c_str(), 1237, 4324), 0);
  ASSERT_TRUE(p->Quarantine(*finding(rat, {.Quarantine = true}, "rat_footprint")));
  ASSERT_FALSE(fs::Exists(rat));
  ASSERT_TRUE(p->Restore(rat));
  for (auto [rel, uid, gid] : {std::tuple{"", 1234u, 4321u},
                               {"lib", 1235u, 4322u},
                               {"lib/x.js", 1236u, 4323u},
                               {"lib/ln", 1237u, 4324u}}) {
    SCOPED_TRACE(rel);
    ASSERT_EQ(::lstat(Join({rat, rel}).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, uid);
    EXPECT_EQ(st.st_gid, gid);
  }
}

// A dry-run protector's Restore changes nothing and throws nothing.
TEST_F(ProtectTest, RestoreOnADryRunProtectorChangesNothing) {
  const std::string path = Put("x.js", kInfected);
  ASSERT_TRUE(Make()->Quarantine(*finding(path, {.Quarantine = true}, "disguised_payload")));
  ASSERT_TRUE(fs::WriteFile(path, "now", 0644));
  auto dry = Make(true);
  const auto lines = HistoryLines().size();
  Restored r;
  EXPECT_NO_THROW(r = dry->Restore(path));
  EXPECT_FALSE(bool(r));
  EXPECT_FALSE(base::FailedWith(r.status, base::ErrorKind::kNotFound));
  EXPECT_EQ(Read(path), "now");
  EXPECT_EQ(HistoryLines().size(), lines);
}

// Each finding is acted on under its own root: a project file whose folder was swapped for a
// link into the home folder is refused although the home folder holds host findings; a host
// finding is acted on in its own folder; "/" as the scanned folder lets every file be acted on.
TEST_F(ProtectTest, EachFindingIsActedOnUnderItsOwnRoot) {
  const std::string home = home_.path();
  ASSERT_TRUE(fs::MkdirAll(Join({home, "Documents"})));
  ASSERT_TRUE(fs::WriteFile(Join({home, "Documents", "x.js"}), "the user's letter"));
  ASSERT_EQ(::symlink(Join({home, "Documents"}).c_str(), Join({root_, "pub"}).c_str()), 0);
  const std::string unit = Join({home, ".config", "autostart", "evil.desktop"});
  ASSERT_TRUE(fs::MkdirAll(base::filepath::Dir(unit)));
  ASSERT_TRUE(fs::WriteFile(unit, "[Desktop Entry]\nExec=evil\n"));

  auto p = Make();
  p->HostRoots = {home};
  auto project = finding(Join({root_, "pub", "x.js"}), {.Quarantine = true}, "disguised_payload");
  EXPECT_FALSE(p->Quarantine(*project));
  EXPECT_THAT(project->Action, HasSubstr("outside"));
  EXPECT_EQ(Read(Join({home, "Documents", "x.js"})), "the user's letter");

  auto host = finding(unit, {.Quarantine = true}, "persistence_autostart");
  EXPECT_TRUE(p->Quarantine(*host)) << host->Action;
  EXPECT_FALSE(fs::Exists(unit));
  EXPECT_TRUE(p->Restore(unit));

  auto everything = New(info_, iocs_, data_.path(), nullptr, false);
  everything->Roots = {"/"};
  const std::string path = Put("y.js", kInfected);
  auto f = finding(path, {.Quarantine = true}, "disguised_payload");
  EXPECT_TRUE(everything->Quarantine(*f)) << f->Action;
  EXPECT_TRUE(everything->Restore(path));
}

}  // namespace
}  // namespace rookhollow::protect
