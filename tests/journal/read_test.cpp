/*
 * Tests the reading side of the journal from the inside out: one line decoded by ParseEvent, one
 * event judged by a Filter, one file read by ReadFile, then a directory listed by Archives and
 * joined by Read. The file tests write real files into the fixture's data directory and mostly
 * compare titles, so the titles show which events came back and in what order. ReadFile adds what
 * a decoded line lacks, the file's name without ".gz" and the event's ordinal. Markers ending in
 * ".pruned" hide archives from the listing, and PrunedEvents adds up the counts inside them.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/fs.h"
#include "base/gzip.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "journal/fixture.h"
#include "journal/journal.h"

namespace rookhollow::journal::testing {
namespace {

using findings::Severity;
using std::chrono::hours;
using std::chrono::seconds;

// ---- decoding ----

TEST(EventDecode, RoundTripsEveryWrittenField) {
  Event e;
  e.TS = "2026-03-07T14:05:09+01:00";
  e.Ver = "0.5.3";
  e.IOCs = "2026.03.01";
  e.Ctx = "guard";
  e.Kind = "action";
  e.Sev = "CRITICAL";
  e.Category = "polinrider_loader";
  e.Threat = "Trojan:JS/PolinRider";
  e.Title = "Campaign loader in <next.config.js> & co";
  e.Path = "/home/u/app/next.config.js";
  e.PID = 4242;
  e.Cmd = "node -e x";
  e.Matched = "global['!']";
  e.Why = "why";
  e.Response = "response";
  e.Action = "quarantined to /q/1";
  e.OK = false;
  e.Evidence = {"line 1", "line 2"};
  e.Sweep = "20260307-140509";
  e.Key = "a|b|c";
  e.Note = "note";
  e.Data = {{"copies", 2}, {"nested", json::Json::parse(R"({"z":1,"a":[true,null]})")}};
  // The comparison is between two dumps, not between two events, so a field lost or changed by
  // ParseEvent shows up as a difference in the text.
  const std::string line = json::Dump(ToJson(e));

  auto back = ParseEvent(line);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(json::Dump(ToJson(*back)), line);
  // OK is optional, so a written false has to come back as a set value and not as unset.
  EXPECT_EQ(back->OK, std::optional<bool>(false));
  // File and Line describe where an event was read from. ParseEvent sees only the line, so both
  // stay at their defaults until ReadFile fills them.
  EXPECT_EQ(back->File, "");
  EXPECT_EQ(back->Line, 0);
}

TEST(EventDecode, FollowsTheReadingRules) {
  // kind and title matter only where ok is true. Left out, they expect empty strings, which is how
  // the null title case checks that null leaves the field unset.
  struct Case {
    std::string line;
    bool ok;
    std::string kind = {};
    std::string title = {};
  };
  // A known field of the wrong type rejects the whole line, while null and unknown keys are
  // tolerated. Blanks and a carriage return around the object are accepted, other trailing text is
  // not. A byte that is not valid UTF-8 is replaced by U+FFFD (EF BF BD) and the line is kept. The
  // literals are split after \xff and \xBD because a hex escape takes in every hex digit that
  // follows, and the next letter, b, is one.
  const std::vector<Case> cases = {
      {R"({"KIND":"guard","Title":"t"})", true, "guard", "t"},      // case-insensitive keys
      {R"({"Kind":"b","kind":"a"})", true, "a"},                    // exact key first
      {R"({"kind":"x","title":"1","title":"2"})", true, "x", "2"},  // last duplicate wins
      {R"({"kind":"g","extra":{"deep":[1]},"file":"f","line":9})", true, "g"},  // unknown keys
      {R"({"kind":"g","ok":null,"pid":null,"title":null})", true, "g"},         // null leaves unset
      {R"({"kind":"g","evidence":["a",null]})", true, "g"},
      {"{\"kind\":\"g\",\"title\":\"a\xff"
       "b\"}",
       true, "g",
       "a\xEF\xBF\xBD"
       "b"},
      {" {\"kind\":\"g\"} \r", true, "g"},
      {R"({"kind":"g","pid":"12"})", false},
      {R"({"kind":"g","pid":1.5})", false},
      {R"({"kind":"g","ok":"yes"})", false},
      {R"({"kind":"g","evidence":[1]})", false},
      {R"({"kind":"g","evidence":"a"})", false},
      {R"({"kind":"g","data":[1]})", false},
      {R"({"kind":"g","uploaded":"yes"})", false},
      {R"({"kind":7})", false},
      {R"([{"kind":"g"}])", false},
      {R"("kind")", false},
      {R"({"kind":"g"} x)", false},
      {R"({"kind":"g")", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto e = ParseEvent(c.line);
    ASSERT_EQ(e.has_value(), c.ok) << c.line;
    // A rejected line has no event behind it, so the field checks below must not dereference the
    // result.
    if (!c.ok) continue;
    EXPECT_EQ(e->Kind, c.kind) << c.line;
    EXPECT_EQ(e->Title, c.title) << c.line;
    // The case with "file":"f" and "line":9 relies on these two checks: such keys in the text must
    // not set the position.
    EXPECT_EQ(e->File, "") << c.line;
    EXPECT_EQ(e->Line, 0) << c.line;
    EXPECT_FALSE(e->OK.has_value()) << c.line;
  }
  // A null inside the list becomes an empty string and keeps its place, unlike a null field, which
  // is left unset.
  EXPECT_EQ(ParseEvent(R"({"kind":"g","evidence":["a",null]})")->Evidence,
            (std::vector<std::string>{"a", ""}));
}

// ---- selection ----

TEST(FilterMatch, AppliesEveryCondition) {
  // The sweep has no severity at all. In the cases below it passes a minimum of INFO but not one
  // of HIGH, so a missing severity ranks under HIGH without being an error.
  Event sweep{.TS = "2026-03-07T10:00:00Z", .Kind = "sweep", .Title = "scan started"};
  Event finding{.TS = "2026-03-07T12:00:00Z",
                .Kind = "finding",
                .Sev = "WARNING",
                .Title = "Loader in ÄPFEL.js",
                .Path = "/home/u/app/src/index.js",
                .Cmd = "node build.js",
                .Why = "only-in-why"};
  // Both readings fall back here: the unknown severity counts as HIGH, so it passes a HIGH minimum
  // and fails a CRITICAL one, and the unreadable time fails any Since used here, even one in the
  // year 2000.
  Event bogus{.TS = "not a time", .Kind = "finding", .Sev = "bogus"};
  const auto at = [](const char* ts) { return *timefmt::ParseRFC3339(ts); };

  struct Case {
    const char* name;
    Filter f;
    const Event* e;
    bool want;
  };
  // Since is inclusive and compares instants, not text: 13:00:01+01:00 is 12:00:01Z, one second
  // after the finding, so that case fails. Text is searched in the path, title and command line
  // with case folded, and "index.js loader" matches because the path is followed by a space and
  // then the title. Why is not searched.
  const std::vector<Case> cases = {
      {"zero filter", {}, &bogus, true},
      {"kind", {.Kinds = {"guard", "sweep"}}, &sweep, true},
      {"kind letter case counts", {.Kinds = {"Sweep"}}, &sweep, false},
      {"sweep with HIGH", {.Kinds = {"sweep"}, .MinSeverity = Severity::kHigh}, &sweep, false},
      {"sweep with INFO", {.Kinds = {"sweep"}, .MinSeverity = Severity::kInfo}, &sweep, true},
      {"WARNING below HIGH", {.MinSeverity = Severity::kHigh}, &finding, false},
      {"WARNING at WARNING", {.MinSeverity = Severity::kWarning}, &finding, true},
      {"unknown name reads HIGH", {.MinSeverity = Severity::kHigh}, &bogus, true},
      {"unknown name below CRITICAL", {.MinSeverity = Severity::kCritical}, &bogus, false},
      {"since equal", {.Since = at("2026-03-07T12:00:00Z")}, &finding, true},
      {"since in other zone", {.Since = at("2026-03-07T13:00:01+01:00")}, &finding, false},
      {"since after", {.Since = at("2026-03-07T12:00:01Z")}, &finding, false},
      {"unreadable time with since", {.Since = at("2000-01-01T00:00:00Z")}, &bogus, false},
      {"text in path, case ignored", {.Text = "SRC/INDEX"}, &finding, true},
      {"text across path and title", {.Text = "index.js loader"}, &finding, true},
      {"text in command line", {.Text = "BUILD.JS"}, &finding, true},
      {"text folds beyond ASCII", {.Text = "äpfel"}, &finding, true},
      {"text only in why", {.Text = "only-in-why"}, &finding, false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.f.match(*c.e), c.want) << c.name;
}

// ---- one file ----

class ReadFileTest : public DataDir {};

// Of the nine lines only A, B and C are events, with ordinals 0, 1 and 2. Junk, a blank line, a
// missing or empty kind, a mistyped pid and the unfinished last line are skipped without using up
// an ordinal. B was written with uploaded set to true, and the mark must be gone after reading. C
// ends in a carriage return and line feed, which must not spoil it.
TEST_F(ReadFileTest, CountsOnlyValidEventsAndClearsTheUploadMark) {
  Put("journal.jsonl",
      EventLine("finding", "2026-03-07T14:05:09Z", {{"title", "A"}}) + "\n" +  //
          "not json\n" +                                                       //
          "\n" +                                                               //
          R"({"ts":"2026-03-07T14:05:09Z","title":"no kind"})"
          "\n" +  //
          R"({"kind":"","title":"empty kind"})"
          "\n" +  //
          EventLine("guard", "2026-03-07T14:05:09Z", {{"title", "B"}, {"uploaded", true}}) +
          "\n" +
          R"({"kind":"finding","pid":"bad"})"
          "\n" +  //
          EventLine("finding", "2026-03-07T14:05:09Z", {{"title", "C"}}) +
          "\r\n" + R"({"kind":"guard","title":"being writ)");  // a line not yet complete

  auto all = ReadFile(P("journal.jsonl"));
  ASSERT_EQ(Titles(all), (std::vector<std::string>{"A", "B", "C"}));
  for (int64_t i = 0; i < 3; i++) {
    EXPECT_EQ(all[i].Line, i);
    EXPECT_EQ(all[i].File, "journal.jsonl");
    EXPECT_FALSE(all[i].Uploaded.has_value());
  }

  // Ordinals count every valid event, filtered or not; the list is appended to.
  std::vector<Event> out = {Event{.Kind = "x", .Title = "kept"}};
  ReadFile(P("journal.jsonl"), out, Filter{.Kinds = {"finding"}});
  ASSERT_EQ(Titles(out), (std::vector<std::string>{"kept", "A", "C"}));
  // C is the third entry of the list because "kept" comes first, but its Line is 2 because B,
  // though filtered out, still took ordinal 1. Positions therefore stay the same whatever filter
  // is used.
  EXPECT_EQ(out[2].Line, 2);
}

TEST_F(ReadFileTest, ReadsGzipArchivesAndNamesThemWithoutGz) {
  auto p = Put("journal-20260301-101010123.jsonl.gz", Events(2));
  auto events = ReadFile(p);
  ASSERT_EQ(Titles(events), (std::vector<std::string>{"e0", "e1"}));
  EXPECT_EQ(events[1].File, "journal-20260301-101010123.jsonl");
  EXPECT_EQ(events[1].Line, 1);

  // Plain text under a ".gz" name has a bad header: nothing.
  ASSERT_TRUE(fs::WriteFile(P("journal-bad.jsonl.gz"), Joined(Events(2))).has_value());
  // The file was written with fs::WriteFile and not with Put, so its bytes stayed uncompressed. A
  // bad header and a missing file both give an empty list, not an error the caller has to handle.
  EXPECT_TRUE(ReadFile(P("journal-bad.jsonl.gz")).empty());
  EXPECT_TRUE(ReadFile(P("missing.jsonl")).empty());
  EXPECT_TRUE(ReadFile(P("missing.jsonl.gz")).empty());
}

// Half of the compressed bytes are dropped, so decompression fails partway. The size checks show
// that something was read before the damage and that the cut really cost events; the loop then
// shows that what came back is an unbroken run from e0, with no partly decoded event at its end.
TEST_F(ReadFileTest, TruncatedGzipKeepsTheEventsBeforeTheDamage) {
  std::string gz = *base::gzip::Compress(Joined(Events(5000)));
  gz.resize(gz.size() / 2);
  ASSERT_TRUE(fs::WriteFile(P("journal-cut.jsonl.gz"), gz).has_value());
  auto events = ReadFile(P("journal-cut.jsonl.gz"));
  ASSERT_GT(events.size(), 0u);
  ASSERT_LT(events.size(), 5000u);
  for (size_t i = 0; i < events.size(); i++) EXPECT_EQ(events[i].Title, "e" + std::to_string(i));
}

// Opening a FIFO for reading normally waits until a writer appears, and none ever does here, so a
// reader without a guard would hang this test instead of failing it. The final Read goes through
// the live name and both archive names as well.
TEST_F(ReadFileTest, NeitherAFifoNorADirectoryBlocksOrYieldsEvents) {
  ASSERT_EQ(::mkfifo(P("journal.jsonl").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(P("journal-1.jsonl.gz").c_str(), 0600), 0);
  ASSERT_TRUE(fs::MkdirAll(P("journal-2.jsonl")).has_value());
  EXPECT_TRUE(ReadFile(P("journal.jsonl")).empty());
  EXPECT_TRUE(ReadFile(P("journal-1.jsonl.gz")).empty());
  EXPECT_TRUE(ReadFile(P("journal-2.jsonl")).empty());
  EXPECT_TRUE(Read(Dir(), {.WithArchives = true}).empty());
}

// A valid event line of exactly `len` bytes, without its line feed.
std::string LineOfLength(const std::string& title, size_t len) {
  // The empty note has to be the last member, so that the line ends in a quote and a brace and the
  // padding two bytes from the end lands inside the string.
  std::string line = EventLine("finding", "2026-03-07T14:05:09Z", {{"title", title}, {"note", ""}});
  // len must be at least the length of the unpadded line. The subtraction is unsigned, so a
  // smaller len would wrap around to a huge count.
  line.insert(line.size() - 2, std::string(len - line.size(), 'x'));  // inside the note
  return line;
}

TEST_F(ReadFileTest, AnOverlongLineEndsTheFile) {
  const size_t kMax = kMaxLine;  // the line and its line feed must fit in 4 MiB
  const std::string before = EventLine("finding", "", {{"title", "before"}});
  const std::string after = EventLine("finding", "", {{"title", "after"}});
  // Junk lines (quick to reject) of the sizes that matter; whether the next event comes back
  // shows whether reading went on.
  for (const char* name : {"journal-p.jsonl", "journal-g.jsonl.gz"}) {
    SCOPED_TRACE(name);
    // With its line feed this junk line takes exactly kMax bytes, 4194303 + 1 = 4194304, and still
    // fits. It is skipped like other junk and reading goes on to "after".
    Put(name, std::vector<std::string>{before, std::string(kMax - 1, '#'), after});
    EXPECT_EQ(Titles(ReadFile(P(name))), (std::vector<std::string>{"before", "after"}));

    // One byte more, 4194305 with the line feed, is over the limit. Reading stops there instead of
    // skipping to the next line, so "after" is lost while "before" is kept.
    Put(name, std::vector<std::string>{before, std::string(kMax, '#'), after});
    EXPECT_EQ(Titles(ReadFile(P(name))), (std::vector<std::string>{"before"}));

    // A 5 MiB line in the middle: the events after it are not returned.
    auto lines = Events(3);
    // The long line goes in at index 2, giving e0, e1, huge, e2. It is a valid event, so its
    // absence from the result comes from its length alone, and e2 behind it is lost too.
    lines.insert(lines.begin() + 2, LineOfLength("huge", 5 << 20));
    Put(name, lines);
    EXPECT_EQ(Titles(ReadFile(P(name))), (std::vector<std::string>{"e0", "e1"}));
  }

  // A carriage return before the line feed counts; so does a last line without a line feed.
  Put("journal.jsonl", std::vector<std::string>{before, std::string(kMax - 2, '#') + "\r", after});
  EXPECT_EQ(Titles(ReadFile(P("journal.jsonl"))), (std::vector<std::string>{"before", "after"}));
  Put("journal.jsonl", std::vector<std::string>{before, std::string(kMax - 1, '#') + "\r", after});
  EXPECT_EQ(Titles(ReadFile(P("journal.jsonl"))), (std::vector<std::string>{"before"}));
  // This line is kMax - 1 bytes and has no line feed, the longest size tested for a last line, and
  // it still yields its event.
  Put("journal.jsonl", LineOfLength("last", kMax - 1));
  EXPECT_EQ(Titles(ReadFile(P("journal.jsonl"))), (std::vector<std::string>{"last"}));
}

// ---- names and listing ----

TEST(ArchiveNames, NameMarkerAndStamp) {
  // Stamps in archive names are read as local time, so the zone is pinned. Berlin is at +01:00 on
  // 7 March, which gives the offset in the expected times below.
  ScopedTZ tz("Europe/Berlin");
  EXPECT_EQ(ArchiveName("/d/journal-20260307-140509123.jsonl.gz"),
            "journal-20260307-140509123.jsonl");
  EXPECT_EQ(ArchiveName("/d/journal-20260307-140509123.jsonl"), "journal-20260307-140509123.jsonl");
  EXPECT_EQ(ArchiveName("/d/journal.jsonl"), "journal.jsonl");
  // Only one ".gz" is taken off, and the directory is dropped.
  EXPECT_EQ(ArchiveName("x.gz.gz"), "x.gz");

  // The marker keeps the directory and is the same for the plain and the compressed name, so one
  // marker covers both twins.
  EXPECT_EQ(tombstone("/d/journal-20260307-140509123.jsonl.gz"),
            "/d/journal-20260307-140509123.pruned");
  EXPECT_EQ(tombstone("/d/journal-20260307-140509123.jsonl"),
            "/d/journal-20260307-140509123.pruned");

  // The digits after the seconds do not count: 140509123 and 140509 both give 14:05:09.
  EXPECT_EQ(archived_at("/d/journal-20260307-140509123.jsonl.gz"),
            *timefmt::ParseRFC3339("2026-03-07T14:05:09+01:00"));
  EXPECT_EQ(archived_at("journal-20260307-140509.jsonl"),
            *timefmt::ParseRFC3339("2026-03-07T14:05:09+01:00"));
  // A short stamp, month 13, a wrong separator and names without a stamp all give the default
  // Time, which callers can tell apart from a real stamp.
  for (const char* bad :
       {"journal-2026.jsonl", "journal-20261307-140509123.jsonl",
        "journal-20260307x140509123.jsonl", "journal-legacy-archive.jsonl", "journal.jsonl"}) {
    EXPECT_EQ(archived_at(bad), timefmt::Time{}) << bad;
  }
}

class ArchivesTest : public DataDir {};

// The first of January has both forms and only the plain one is listed, so its event is not read
// twice. The third and fourth are hidden by their markers, the fourth in both forms. The live file
// and the alerts archive do not count as journal archives.
TEST_F(ArchivesTest, PrefersThePlainTwinAndHonoursMarkers) {
  Put("journal.jsonl", Events(1));
  Put("journal-20260101-000000000.jsonl", Events(1, "plain"));
  Put("journal-20260101-000000000.jsonl.gz", Events(1, "gz"));
  Put("journal-20260102-000000000.jsonl.gz", Events(1));
  Put("journal-20260103-000000000.jsonl.gz", Events(1));
  Put("journal-20260103-000000000.pruned", "1\n");
  Put("journal-20260104-000000000.jsonl", Events(1));
  Put("journal-20260104-000000000.jsonl.gz", Events(1));
  Put("journal-20260104-000000000.pruned", "1\n");
  Put("alerts-20260101-000000000.log.gz", Events(1));

  EXPECT_EQ(Archives(Dir()), (std::vector<std::string>{P("journal-20260101-000000000.jsonl"),
                                                       P("journal-20260102-000000000.jsonl.gz")}));
  EXPECT_TRUE(Archives(P("missing")).empty());
}

// Blanks around the number and a leading plus are accepted, so the sum is 12 + 7 + 3 = 22. Junk,
// an empty file and "5 5" add nothing, and the marker with another prefix is not looked at.
TEST_F(ArchivesTest, PrunedEventsSumsTheMarkers) {
  Put("journal-20260101-000000000.pruned", "12\n");
  Put("journal-20260102-000000000.pruned", " \t7 \n");
  Put("journal-20260103-000000000.pruned", "+3");
  Put("journal-20260104-000000000.pruned", "junk\n");
  Put("journal-20260105-000000000.pruned", "");
  Put("journal-20260106-000000000.pruned", "5 5");
  Put("other-20260101-000000000.pruned", "100\n");
  EXPECT_EQ(PrunedEvents(Dir()), 22);
  EXPECT_EQ(PrunedEvents(P("missing")), 0);
}

// Markers put there by someone else cannot wrap the sum around: it stops at the ends.
TEST_F(ArchivesTest, PrunedEventsSaturatesOnHostileMarkers) {
  // In the second case a wrapping sum would come to -1616 after two markers and -1611 after the
  // third. The third marker also shows that a sum already at its end stays there.
  struct Case {
    std::vector<std::string> markers;
    int64_t want;
  } cases[] = {
      {{"9223372036854775807", "1"}, INT64_MAX},
      {{"9223372036854775000", "9223372036854775000", "5"}, INT64_MAX},
      {{"-9223372036854775808", "-1"}, INT64_MIN},
      {{"9223372036854775806", "1"}, INT64_MAX},  // the plain sum, just at the end
      {{"9223372036854775808", "4"}, 4},          // out of range: not a count at all
  };
  for (const auto& c : cases) {
    const auto names = Names();
    // Earlier markers have to go before the next case. The second case writes three files and the
    // third only two, so its "5" would otherwise be counted again.
    for (const auto& name : names) ASSERT_TRUE(fs::Remove(P(name)));
    for (size_t i = 0; i < c.markers.size(); ++i) {
      // The index fills one digit of the day, so a case can hold at most nine markers before the
      // names lose their shape.
      Put("journal-2026010" + std::to_string(i + 1) + "-000000000.pruned", c.markers[i] + "\n");
    }
    EXPECT_EQ(PrunedEvents(Dir()), c.want) << c.markers[0];
  }
}

// ---- the whole journal ----

class ReadTest : public DataDir {};

// Archives come in name order, which for stamped names is also time order. "legacy" sorts after
// the stamps because letters follow digits, and the live file comes last. The compressed twin and
// the pruned archive add nothing, and Line starts again at 0 in each file.
TEST_F(ReadTest, ArchivesOldestFirstThenTheLiveFile) {
  Put("journal-20260101-000000000.jsonl.gz", Events(2, "a"));
  Put("journal-20260102-000000000.jsonl", Events(1, "b"));
  Put("journal-20260102-000000000.jsonl.gz", Events(1, "b-twin"));
  Put("journal-20260103-000000000.jsonl.gz", Events(1, "pruned"));
  Put("journal-20260103-000000000.pruned", "1\n");
  Put("journal-legacy.jsonl", Events(1, "legacy"));
  Put("journal.jsonl", Events(2, "live"));

  auto all = Read(Dir(), {.WithArchives = true});
  EXPECT_EQ(Titles(all), (std::vector<std::string>{"a0", "a1", "b0", "legacy0", "live0", "live1"}));
  std::vector<std::pair<std::string, int64_t>> pos;
  for (const auto& e : all) pos.emplace_back(e.File, e.Line);
  EXPECT_EQ(pos,
            (std::vector<std::pair<std::string, int64_t>>{{"journal-20260101-000000000.jsonl", 0},
                                                          {"journal-20260101-000000000.jsonl", 1},
                                                          {"journal-20260102-000000000.jsonl", 0},
                                                          {"journal-legacy.jsonl", 0},
                                                          {"journal.jsonl", 0},
                                                          {"journal.jsonl", 1}}));

  // Without WithArchives only the live file is read.
  EXPECT_EQ(Titles(Read(Dir(), {})), (std::vector<std::string>{"live0", "live1"}));
  EXPECT_EQ(Titles(Read(Dir(), {.Text = "A1", .WithArchives = true})),
            (std::vector<std::string>{"a1"}));
}

TEST_F(ReadTest, SinceSkipsArchivesRotatedTwoDaysBeforeIt) {
  const timefmt::Time now = timefmt::Now();
  // Stamps read from archive names have whole seconds. With a fraction in since, the archive meant
  // to sit exactly on the edge would be read as slightly older than the edge and be skipped.
  const timefmt::Time since =
      timefmt::FromUnix(timefmt::Unix(now) - 3600);  // an hour ago, whole second
  const std::string fresh = timefmt::RFC3339(now);
  const std::string old = timefmt::RFC3339(now - Days(2));
  // Each archive holds one event that passes the time filter, so reading it shows.
  auto put = [&](timefmt::Time stamp, const std::string& tag) {
    Put(ArchiveAt(stamp),
        std::vector<std::string>{EventLine("finding", old, {{"title", tag + "-old"}}),
                                 EventLine("finding", fresh, {{"title", tag}})});
  };
  // An archive is left unread when its stamp is more than 48 hours before since. One second past
  // that is skipped, exactly 48 hours is still read. The skipped archives hold a fresh event too,
  // so its missing title proves that the file was passed over and not just filtered.
  put(now - Days(3), "three days");
  put(since - hours(48) - seconds(1), "just skipped");
  put(since - hours(48), "on the edge");
  put(now - Days(1), "one day");
  // Without a stamp the age of the archive is unknown, so it has to be read.
  Put("journal-unstamped.jsonl",
      std::vector<std::string>{EventLine("finding", fresh, {{"title", "unstamped"}})});
  Put("journal.jsonl", std::vector<std::string>{EventLine("finding", old, {{"title", "live-old"}}),
                                                EventLine("finding", fresh, {{"title", "live"}})});

  EXPECT_EQ(Titles(Read(Dir(), {.Since = since, .WithArchives = true})),
            (std::vector<std::string>{"on the edge", "one day", "unstamped", "live"}));
  // Without Since nothing is skipped: four stamped archives with two events each, one unstamped
  // event and two live ones make 11.
  EXPECT_EQ(Read(Dir(), {.WithArchives = true}).size(), 11u);
}

}  // namespace
}  // namespace rookhollow::journal::testing
