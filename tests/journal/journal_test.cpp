/*
 * Exercises a journal that appends events as JSON lines to a live file, moves that file to a
 * compressed archive when it reaches a size limit, and must keep events through crashes, full
 * disks and concurrent writers. Tests open a journal through the fixture on a folder that does not
 * exist yet, write events or findings, then read the disk: raw lines or parsed objects for the
 * live file, folder names for the archives. Size limits are set on the open journal before the
 * write that should rotate. Timestamps are fixed where bytes are compared and left empty where the
 * journal has to fill them.
 */
#include "journal/journal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/gzip.h"
#include "base/json.h"
#include "base/re.h"
#include "base/timefmt.h"
#include "findings/reasons.h"
#include "support/durable_steps.h"
#include "support/scoped_env.h"
#include "support/size_limit.h"

namespace fs = rookhollow::base::fs;
namespace gzip = rookhollow::base::gzip;
namespace json = rookhollow::base::json;
namespace timefmt = rookhollow::base::timefmt;
namespace journal = rookhollow::journal;
namespace findings = rookhollow::findings;

namespace {

using ::rookhollow::testing::ScopedTZ;

// The group makes the anchors hold for the whole pattern: "a|b" becomes "^(?:a|b)$", where without
// it "^a|b$" would also accept "ax". A pattern that does not compile counts as no match, so a
// mistake in one fails the expectation.
bool FullMatch(const std::string& text, const std::string& pattern) {
  auto re = rookhollow::base::re::Regex::Compile("^(?:" + pattern + ")$");
  return re.has_value() && re->Match(text);
}

// A final newline adds no empty piece, but text after the last newline is kept: "a\nb\n" and
// "a\nb" both give two lines. Callers that care about a torn end must look at the last byte
// themselves.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    // With no newline left, the piece runs to the end of the text; start then becomes size + 1 and
    // the loop ends.
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// Returns keys in the object's own iteration order, so comparing with a list checks the order of
// the fields as well as which ones are present.
std::vector<std::string> Keys(const json::Json& o) {
  std::vector<std::string> out;
  for (const auto& [k, v] : o.items()) out.push_back(k);
  return out;
}

// The data folder sits one level below the temp folder and is not created here. Tests can thus see
// whether a write makes it, and with which mode; those that place files by hand must create it
// first.
class JournalTest : public ::testing::Test {
 protected:
  std::string Dir() const { return tmp_.path() + "/data"; }
  std::string P(const std::string& name) const { return Dir() + "/" + name; }
  // The two version strings are what the journal puts in "ver" and "iocs" when an event leaves
  // them empty. Calling this twice gives two journals on the same folder, each with its own
  // settings.
  journal::JournalPtr Make() { return journal::Open(Dir(), "0.5.3", "2026.03.01"); }
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    auto entries = fs::ReadDir(Dir());
    if (entries) {
      for (const auto& e : *entries) out.push_back(e.name);
    }
    return out;
  }
  std::vector<std::string> LiveLines() const {
    auto text = fs::ReadFile(P("journal.jsonl"));
    // A missing live file reads as no lines, which is the normal state between a rotation and the
    // next write.
    return text ? SplitLines(*text) : std::vector<std::string>{};
  }
  std::vector<json::Json> LiveEvents() const {
    std::vector<json::Json> out;
    for (const auto& line : LiveLines()) out.push_back(*json::Parse(line));
    return out;
  }
  fs::TempDir tmp_;
};

// A finding above the default minimum severity, with a path and evidence but no action and no
// process data. Tests change a copy to bring in the field they are about. The quotes in the
// evidence must survive JSON escaping.
findings::Finding Sample() {
  findings::Finding f;
  f.Severity = findings::Severity::kCritical;
  f.Category = "polinrider_loader";
  f.Title = "Campaign loader in next.config.js";
  f.Path = "/home/u/app/next.config.js";
  f.Meta.Evidence = {"marker: \"global['!']\"", "second line"};
  return f;
}

}  // namespace

TEST_F(JournalTest, OpenSetsTheDefaults) {
  auto j = Make();
  EXPECT_EQ(j->Dir, Dir());
  // 10 * 1024 * 1024 bytes.
  EXPECT_EQ(j->MaxSize, 10'485'760);
  EXPECT_EQ(j->MinSeverity, findings::Severity::kWarning);
  EXPECT_FALSE(j->Disabled);
  EXPECT_EQ(j->path(), Dir() + "/journal.jsonl");
}

// Covers three ways to have no journal: the Disabled flag, an empty Dir, and a null pointer given
// to the free functions. The null case lets callers log without checking first.
TEST_F(JournalTest, WritesNothingWhenOffOrWithoutADirectory) {
  auto off = Make();
  off->Disabled = true;
  off->Write({.Kind = "guard", .Title = "guard started"});
  off->Finding("scan", "20260307-140509", Sample(), "Trojan:JS/PolinRider");
  auto nodir = Make();
  nodir->Dir = "";
  nodir->Write({.Kind = "guard"});
  journal::Write(nullptr, {.Kind = "guard"});
  journal::Finding(nullptr, "scan", "", Sample(), "");
  // The first real write creates the folder, so its absence shows that none of the calls above got
  // as far as writing there.
  EXPECT_FALSE(fs::Exists(Dir()));
}

// Compares whole lines byte for byte, so a change in key order, escaping or number format fails
// here. The event brings its own time and version, which must win over the journal's; it leaves
// IOCs empty, and the journal's value is filled in.
TEST_F(JournalTest, EventLineHasTheDocumentedShape) {
  auto j = Make();
  journal::Event e;
  e.TS = "2026-03-07T14:05:09+01:00";
  e.Ver = "9.9.9";
  e.Ctx = "guard";
  e.Kind = "action";
  e.Sev = "HIGH";
  e.Category = "c";
  e.Threat = "Trojan:Script/PolinRider";
  e.Title = "<script> & </script>";
  e.Path = "/p";
  e.PID = 42;
  e.Cmd = "node x.js";
  e.Matched = "m";
  e.Why = "w";
  e.Response = "r";
  e.Action = "quarantine";
  // False is not the same as unset: here the line says "ok":false, while the second event, which
  // never sets OK, has no "ok" key.
  e.OK = false;
  e.Evidence = {"e1"};
  e.Sweep = "20260307-140509";
  e.Key = "c|t|/p";
  e.Note = "n";
  // Keys are given out of order on purpose. They come out sorted at each depth, also in objects
  // inside arrays, and the whole double 3.0 is written as 3 while 1.5 keeps its fraction.
  e.Data = {{"zeta", 1},
            {"alpha", json::Json::parse(R"({"b":2,"a":{"d":1,"c":[{"y":1,"x":2}]}})")},
            {"ratio", 1.5},
            {"whole", 3.0}};
  // File and Line are set but must not show up in the written line.
  e.File = "journal.jsonl";
  e.Line = 7;
  j->Write(e);
  j->Write({.TS = "2026-03-07T14:05:10Z"});  // no kind: still written, with an empty kind

  auto lines = LiveLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            R"({"ts":"2026-03-07T14:05:09+01:00","ver":"9.9.9","iocs":"2026.03.01","ctx":"guard",)"
            R"("kind":"action","sev":"HIGH","category":"c","threat":"Trojan:Script/PolinRider",)"
            R"("title":"\u003cscript\u003e \u0026 \u003c/script\u003e","path":"/p","pid":42,)"
            R"("cmd":"node x.js","matched":"m","why":"w","response":"r","action":"quarantine",)"
            R"("ok":false,"evidence":["e1"],"sweep":"20260307-140509","key":"c|t|/p","note":"n",)"
            R"("data":{"alpha":{"a":{"c":[{"x":2,"y":1}],"d":1},"b":2},"ratio":1.5,"whole":3,)"
            R"("zeta":1}})");
  // Empty fields are left out, except "kind", which stays as an empty string.
  EXPECT_EQ(lines[1],
            R"({"ts":"2026-03-07T14:05:10Z","ver":"0.5.3","iocs":"2026.03.01","kind":""})");

  // "uploaded" is written only when set; "ok" true is written as true.
  auto o = journal::ToJson({.Kind = "k", .OK = true, .Uploaded = true});
  // ToJson alone fills nothing in: "ver" and "iocs" are missing because no journal supplied them,
  // and "ts" is present though empty.
  EXPECT_EQ(Keys(o), (std::vector<std::string>{"ts", "kind", "ok", "uploaded"}));
}

TEST_F(JournalTest, FillsTheTimeInLocalTimeWithItsOffset) {
  // UTC is written as "Z", not "+00:00". Kolkata has a half-hour offset, which catches code that
  // handles whole hours only. Berlin accepts +01:00 or +02:00, as summer time depends on the day
  // the test runs.
  struct Case {
    const char* tz;
    const char* suffix;  // a regular expression for the offset
  } cases[] = {
      {"UTC", "Z"},
      {"Asia/Kolkata", R"(\+05:30)"},
      {"Europe/Berlin", R"(\+0[12]:00)"},
  };
  for (const auto& c : cases) {
    // Stays in force to the end of the iteration, since both the write and the later RFC3339 call
    // format in local time.
    ScopedTZ tz(c.tz);
    (void)fs::RemoveAll(Dir());
    auto j = Make();
    auto before = timefmt::Now();
    j->Write({.Kind = "guard", .Title = "guard started"});
    auto events = LiveEvents();
    ASSERT_EQ(events.size(), 1u) << c.tz;
    std::string ts = events[0]["ts"];
    EXPECT_TRUE(FullMatch(ts, R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)" + std::string(c.suffix)))
        << c.tz << ": " << ts;
    // The expected offset of this moment, and the text reads back as the same instant.
    EXPECT_EQ(ts, timefmt::RFC3339(journal::Event{.TS = ts}.Time())) << c.tz;
    auto back = journal::Event{.TS = ts}.Time();
    // The text holds whole seconds, so it can read back up to a second earlier than `before`: a
    // write at 09.900 gives 09. The absolute difference allows for that as well as for a slow
    // write.
    EXPECT_LE(std::chrono::abs(back - before), std::chrono::seconds(2)) << c.tz;
  }
  // A text that is no timestamp, or an empty one, gives the zero time instead of an error.
  EXPECT_EQ(journal::Event{.TS = "yesterday"}.Time(), timefmt::Time{});
  EXPECT_EQ(journal::Event{}.Time(), timefmt::Time{});
}

// Sends four findings and expects three events: the warning falls below the minimum set here,
// while the process finding, exactly at it, is kept.
TEST_F(JournalTest, FindingEvents) {
  auto j = Make();
  j->MinSeverity = findings::Severity::kHigh;

  findings::Finding warning = Sample();
  warning.Severity = findings::Severity::kWarning;
  warning.Title = "below the minimum";
  j->Finding("scan", "s", warning, "t");

  findings::Finding file = Sample();  // no action
  j->Finding("guard-full", "20260307-140509", file, "Trojan:JS/PolinRider.Loader");

  findings::Finding acted = Sample();
  acted.Action = "quarantined to /q/1";
  j->Finding("realtime", "", acted, "Trojan:JS/PolinRider.Loader");

  // A process finding has no path, so "pid" and "cmd" take its place and "path" is left out.
  findings::Finding proc;
  proc.Severity = findings::Severity::kHigh;
  proc.Category = "malicious_process";
  proc.Title = "Loader process";
  proc.Meta.PID = 4242;
  proc.Meta.Cmd = "node /tmp/x.js";
  proc.Meta.Matched = "x.js";
  j->Finding("guard-quick", "q", proc, "Trojan:JS/PolinRider");

  auto events = LiveEvents();
  ASSERT_EQ(events.size(), 3u);
  const auto& e0 = events[0];
  // The exact list also proves what is absent: without an action there is no "action" or
  // "response", and without process data no "pid" or "cmd".
  EXPECT_EQ(Keys(e0), (std::vector<std::string>{"ts", "ver", "iocs", "ctx", "kind", "sev",
                                                "category", "threat", "title", "path", "matched",
                                                "why", "evidence", "sweep", "key"}));
  EXPECT_EQ(e0["ctx"], "guard-full");
  EXPECT_EQ(e0["kind"], "finding");
  EXPECT_EQ(e0["sev"], "CRITICAL");
  EXPECT_EQ(e0["threat"], "Trojan:JS/PolinRider.Loader");
  // Meta.Matched is empty in this finding, so "matched" carries the text from Because; the process
  // finding below sets it and gets its own "x.js" back.
  EXPECT_EQ(e0["matched"], findings::Because(file));
  EXPECT_EQ(e0["why"], findings::Why(file));
  EXPECT_EQ(e0["evidence"], json::Json(file.Meta.Evidence));
  EXPECT_EQ(e0["sweep"], "20260307-140509");
  EXPECT_EQ(e0["key"], file.Key());
  EXPECT_EQ(e0["ver"], "0.5.3");
  EXPECT_EQ(e0["iocs"], "2026.03.01");

  const auto& e1 = events[1];
  EXPECT_EQ(e1["action"], "quarantined to /q/1");
  EXPECT_EQ(e1["response"], findings::WhyAction(acted));
  EXPECT_FALSE(e1.contains("sweep"));  // an empty sweep id is left out

  const auto& e2 = events[2];
  EXPECT_EQ(e2["pid"], 4242);
  EXPECT_EQ(e2["cmd"], "node /tmp/x.js");
  EXPECT_EQ(e2["matched"], "x.js");
  EXPECT_EQ(e2["sev"], "HIGH");
  EXPECT_FALSE(e2.contains("path"));
  for (const auto& e : events) {
    for (const char* key : {"ok", "note", "data", "uploaded"}) EXPECT_FALSE(e.contains(key)) << key;
  }

  // A severity outside 0..3 is named INFO; at the default minimum INFO findings are not kept.
  auto k = Make();
  (void)fs::RemoveAll(Dir());
  findings::Finding odd = Sample();
  // 7 passes the minimum as a number yet has no name of its own. The one event left at the end is
  // this one, as the true INFO finding is dropped.
  odd.Severity = static_cast<findings::Severity>(7);
  k->Finding("scan", "", odd, "");
  findings::Finding info = Sample();
  info.Severity = findings::Severity::kInfo;
  k->Finding("scan", "", info, "");
  events = LiveEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["sev"], "INFO");
}

// With a limit of 1 byte each write rotates, so the two names at the end are both archives. The
// mask 0777 drops the file type bits and leaves the permissions: owner only, for the folder and
// for compressed files too.
TEST_F(JournalTest, FilesArePrivate) {
  auto j = Make();
  j->MaxSize = 1;
  j->Write({.Kind = "guard"});  // rotates at once
  j->Write({.Kind = "guard"});
  EXPECT_EQ(fs::Stat(Dir())->mode & 0777, 0700u);
  for (const auto& name : Names()) EXPECT_EQ(fs::Stat(P(name))->mode & 0777, 0600u) << name;
  EXPECT_EQ(Names().size(), 2u);
}

TEST_F(JournalTest, RotatesAfterTheAppendThatReachesTheLimit) {
  auto j = Make();
  journal::Event e{.TS = "2026-03-07T14:05:09Z", .Kind = "guard", .Title = "tick"};
  journal::Event filled = e;
  filled.Ver = "0.5.3";
  filled.IOCs = "2026.03.01";
  // The size of a line as it lands on disk: the journal adds both versions, and the 1 is for the
  // newline. The fixed timestamp keeps the three lines equally long.
  const size_t line_size = json::Dump(journal::ToJson(filled)).size() + 1;
  // Two lines stay below the limit and the third lands exactly on it, which proves that reaching
  // the limit is enough. The check comes after the append, so the third line goes into the
  // archive, not into a new file.
  j->MaxSize = static_cast<int64_t>(3 * line_size);
  j->Write(e);
  j->Write(e);
  EXPECT_EQ(LiveLines().size(), 2u);
  j->Write(e);  // exactly MaxSize now
  auto names = Names();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(FullMatch(names[0], R"(journal-\d{8}-\d{9}\.jsonl\.gz)")) << names[0];
  auto archived = gzip::Decompress(*fs::ReadFile(P(names[0])));
  ASSERT_TRUE(archived.has_value());
  EXPECT_EQ(SplitLines(*archived).size(), 3u);

  j->Write(e);  // a new live file begins
  EXPECT_EQ(LiveLines().size(), 1u);
  j->Write(e);
  j->Write(e);
  names = Names();
  ASSERT_EQ(names.size(), 2u);  // two archives, in different milliseconds, names in time order
  // The stamp is digits of fixed width, so the order of names as text is the order in time; code
  // that takes the oldest archive first relies on this.
  EXPECT_LT(names[0], names[1]);
  EXPECT_TRUE(FullMatch(names[1], R"(journal-\d{8}-\d{9}\.jsonl\.gz)")) << names[1];

  // Without a limit the file only grows.
  auto unlimited = Make();
  unlimited->MaxSize = 0;
  for (int i = 0; i < 50; i++) unlimited->Write(e);
  EXPECT_EQ(LiveLines().size(), 50u);
  // The two archives from before plus the live file: a limit of 0 turns rotation off.
  EXPECT_EQ(Names().size(), 3u);
}

// The compressed archive is on disk, its bytes and its name, before the plain one goes: a crash
// in between keeps the events in one of the two.
TEST_F(JournalTest, RotationSyncsTheCompressedArchiveBeforeRemovingThePlainOne) {
  auto j = Make();
  j->MaxSize = 1;
  // Must exist before the write, as it records the file operations whose order is checked below.
  rookhollow::testing::DurableSteps steps;
  j->Write(journal::Event{.Kind = "guard", .Title = "tick"});
  auto names = Names();
  ASSERT_EQ(names.size(), 1u);
  ASSERT_TRUE(names[0].ends_with(".jsonl.gz")) << names[0];
  const std::string gz = P(names[0]);
  // Dropping ".gz" gives the name of the plain archive that rotation makes first and removes last.
  const std::string plain = gz.substr(0, gz.size() - 3);
  EXPECT_TRUE(
      steps.InOrder({"fsync " + gz + "*", "rename " + gz, "fsync-dir " + Dir(), "unlink " + plain}))
      << steps.Text();
}

// Looks at names alone: the files hold just "x". A pruning marker, another log and the similar
// "journal.json" do not count as a journal.
TEST_F(JournalTest, ExistsSeesTheLiveFileOrAnyArchive) {
  struct Case {
    std::vector<std::string> files;
    bool want;
  } cases[] = {
      {{}, false},
      {{"journal.jsonl"}, true},
      {{"journal-20260307-140509123.jsonl.gz"}, true},
      {{"journal-20260307-140509123.jsonl"}, true},
      {{"journal-20260307-140509123.pruned", "alerts.log", "journal.json"}, false},
  };
  EXPECT_FALSE(journal::Exists(Dir()));  // no directory at all
  for (const auto& c : cases) {
    (void)fs::RemoveAll(Dir());
    // Makes the first case an empty folder, which differs from the missing one checked above.
    ASSERT_TRUE(fs::MkdirAll(Dir()).has_value());
    for (const auto& f : c.files) ASSERT_TRUE(fs::WriteFile(P(f), "x").has_value());
    EXPECT_EQ(journal::Exists(Dir()), c.want) << (c.files.empty() ? "" : c.files[0]);
  }
}

// The same rotation for files other than the journal. The file of 100 bytes stays at limit 101 and
// goes at limit 100, so here too reaching the limit is enough.
TEST_F(JournalTest, RotateFileArchivesOtherLogs) {
  ASSERT_TRUE(fs::MkdirAll(Dir() + "/a.b").has_value());
  ASSERT_TRUE(fs::WriteFile(P("alerts.log"), std::string(100, 'a')).has_value());
  ASSERT_TRUE(fs::WriteFile(P("a.b/notes"), "n\n").has_value());
  journal::RotateFile(P("alerts.log"), 101);  // below the limit
  journal::RotateFile(P("alerts.log"), 0);    // off
  journal::RotateFile(P("guard.log"), 1);     // missing
  EXPECT_EQ(Names(), (std::vector<std::string>{"a.b", "alerts.log"}));

  journal::RotateFile(P("alerts.log"), 100);
  // The dot is in the folder's name and not in the file's. The stamp must follow "notes"; a search
  // for the extension over the whole path would split at "a.b".
  journal::RotateFile(P("a.b/notes"), 1);
  auto names = Names();
  ASSERT_EQ(names.size(), 2u);
  EXPECT_TRUE(FullMatch(names[1], R"(alerts-\d{8}-\d{9}\.log\.gz)")) << names[1];
  EXPECT_EQ(*gzip::Decompress(*fs::ReadFile(P(names[1]))), std::string(100, 'a'));
  auto inner = fs::ReadDir(Dir() + "/a.b");
  ASSERT_TRUE(inner.has_value());
  ASSERT_EQ(inner->size(), 1u);
  EXPECT_TRUE(FullMatch((*inner)[0].name, R"(notes-\d{8}-\d{9}\.gz)")) << (*inner)[0].name;
}

// Two processes, each with two threads, append to one journal that rotates every few lines: no
// line may be lost or torn, every archive is valid gzip and ends with the line that filled it.
TEST_F(JournalTest, ConcurrentWritersLoseNoLineAtRotation) {
  constexpr int kProcs = 2;
  constexpr int kThreads = 2;
  constexpr int kPerThread = 400;
  constexpr int64_t kMax = 2000;
  // Made before the fork, so that the children start with the folder in place.
  ASSERT_TRUE(fs::MkdirAll(Dir()).has_value());
  std::vector<pid_t> kids;
  for (int p = 0; p < kProcs; p++) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Opened after the fork: each process has its own journal object, shared by its two threads.
      // The test thus covers locking between threads and between processes.
      auto j = Make();
      j->MaxSize = kMax;
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; t++) {
        // `t` is captured by value because the loop changes it while the threads run; `p` stays
        // fixed in the child, so a reference is enough.
        threads.emplace_back([&, t] {
          for (int i = 0; i < kPerThread; i++) {
            // Titles run from 0 to 60 characters, so lines differ in length and files fill up at
            // different points. The note "process-thread-number" is unique and identifies the line
            // later.
            j->Write(
                {.Kind = "sweep",
                 .Title = std::string(static_cast<size_t>(i % 7) * 10, 'x'),
                 .Note = std::to_string(p) + "-" + std::to_string(t) + "-" + std::to_string(i)});
          }
        });
      }
      for (auto& th : threads) th.join();
      // Leaves without running destructors or exit handlers, so the child neither touches the
      // parent's temp folder nor flushes copied test output.
      _exit(0);
    }
    kids.push_back(pid);
  }
  for (pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  // A multiset, because a plain set would hide a line that was written twice.
  std::multiset<std::string> seen;
  size_t archives = 0;
  for (const auto& name : Names()) {
    std::string text;
    if (name == "journal.jsonl") {
      text = *fs::ReadFile(P(name));
      // A live file at or over the limit would mean that a rotation was missed.
      EXPECT_LT(static_cast<int64_t>(text.size()), kMax);
    } else {
      ASSERT_TRUE(FullMatch(name, R"(journal-\d{8}-\d{9}\.jsonl\.gz)")) << name;
      auto data = gzip::Decompress(*fs::ReadFile(P(name)));
      ASSERT_TRUE(data.has_value()) << name << ": " << data.error().message;
      text = *data;
      archives++;
      // Rotated right after the append that reached the limit.
      auto lines = SplitLines(text);
      ASSERT_FALSE(lines.empty());
      EXPECT_GE(static_cast<int64_t>(text.size()), kMax) << name;
      // Without its last line and that line's newline the archive is below the limit, so no writer
      // slipped another line in between the append that filled the file and the rotation.
      EXPECT_LT(static_cast<int64_t>(text.size() - lines.back().size() - 1), kMax) << name;
    }
    ASSERT_TRUE(text.empty() || text.back() == '\n') << name;
    for (const auto& line : SplitLines(text)) {
      auto v = json::Parse(line);
      ASSERT_TRUE(v.has_value()) << name << ": " << line;
      seen.insert((*v)["note"].get<std::string>());
    }
  }
  // 1600 lines of more than 90 bytes against a limit of 2000 give far more than ten archives;
  // fewer would mean the test hardly met a rotation.
  EXPECT_GT(archives, 10u);
  EXPECT_EQ(seen.size(), static_cast<size_t>(kProcs * kThreads * kPerThread));
  for (int p = 0; p < kProcs; p++) {
    for (int t = 0; t < kThreads; t++) {
      for (int i = 0; i < kPerThread; i++) {
        auto id = std::to_string(p) + "-" + std::to_string(t) + "-" + std::to_string(i);
        ASSERT_EQ(seen.count(id), 1u) << id;
      }
    }
  }
}

// An event whose append the full disk cut short leaves nothing behind, and a line torn by a
// crash does not swallow the next event: every later event reads back.
TEST_F(JournalTest, FullDiskOrTornLineNeverLosesTheNextEvent) {
  for (bool torn : {false, true}) {
    // Bytes left beyond the current size: none, one, or part of a line. No choice fits the whole
    // event, so the append must fail.
    for (off_t room : {off_t{0}, off_t{1}, off_t{40}}) {
      SCOPED_TRACE(std::string(torn ? "torn line, " : "") + "room " + std::to_string(room));
      (void)fs::RemoveAll(Dir());
      auto j = Make();
      j->Write({.Kind = "guard", .Title = "first"});
      if (torn) {
        // Half a line without a newline, as a crash would leave it. The next event has to start on
        // a new line, or both would be read as one broken line.
        ASSERT_TRUE(fs::AppendFile(P("journal.jsonl"), R"({"kind":"guard","ti)"));
      }
      const auto size = fs::Stat(P("journal.jsonl"))->size;
      EXPECT_EQ(rookhollow::testing::WithSizeLimit(size + room,
                                                   [&] {
                                                     j->Write({.Kind = "guard", .Title = "lost"});
                                                     return true;
                                                   }),
                0);
      // The size was taken after the torn piece was added, so that piece stays; the bytes of the
      // failed append, up to 40, must be gone again.
      EXPECT_EQ(fs::Stat(P("journal.jsonl"))->size, size);
      j->Write({.Kind = "guard", .Title = "next"});
      std::vector<std::string> titles;
      for (const auto& e : journal::ReadFile(P("journal.jsonl"))) titles.push_back(e.Title);
      EXPECT_EQ(titles, (std::vector<std::string>{"first", "next"}));
    }
  }
}

// The owner hears of a failing journal once, not at every event, and again after a success.
TEST_F(JournalTest, TellsItsOwnerWhenAppendsStartFailing) {
  auto j = Make();
  std::vector<std::string> told;
  j->OnError = [&](const std::string& why) { told.push_back(why); };
  ASSERT_TRUE(fs::MkdirAll(Dir()));
  // A named pipe in place of the live file makes appends fail without a full disk or changed
  // permissions.
  ASSERT_EQ(::mkfifo(P("journal.jsonl").c_str(), 0600), 0);
  j->Write({.Kind = "guard", .Title = "a"});
  j->Write({.Kind = "guard", .Title = "b"});
  EXPECT_EQ(told, std::vector<std::string>{"open " + P("journal.jsonl") + ": not a regular file"});
  // With the pipe gone "c" is written normally, and this success allows the next failure to be
  // reported. "a" and "b" gave one message and "d" gives the second.
  ASSERT_TRUE(fs::Remove(P("journal.jsonl")));
  j->Write({.Kind = "guard", .Title = "c"});
  ASSERT_TRUE(fs::Remove(P("journal.jsonl")));
  ASSERT_EQ(::mkfifo(P("journal.jsonl").c_str(), 0600), 0);
  j->Write({.Kind = "guard", .Title = "d"});
  EXPECT_EQ(told.size(), 2u);
}
