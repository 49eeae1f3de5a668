#include "findings/finding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"

namespace rookhollow::findings {
namespace {

namespace json = base::json;

Finding FullFinding() {
  Finding f;
  f.Severity = Severity::kCritical;
  f.Category = "config_injection";
  f.Title = "Loader in next.config.js";
  f.Path = "/p/next.config.js";
  f.Details = "line 1\n- literal signature";
  f.Remediation = "git checkout next.config.js";
  f.Action = "stripped";
  f.Meta = Meta{.PID = 42,
                .Kill = true,
                .Cmd = "node x",
                .IP = "1.2.3.4",
                .Cleanable = true,
                .Quarantine = true,
                .Evidence = {"a", "b"},
                .SystemdUnit = "u.service",
                .LaunchdPlist = "/L/p.plist",
                .Schtask = "T",
                .CronLine = "* * * * * x",
                .Cut = 1234,
                .MidFileInjection = true,
                .StripLines = {"x"},
                .Matched = "m"};
  return f;
}

Finding FromText(std::string_view text) {
  auto doc = json::Parse(text);
  EXPECT_TRUE(doc) << text;
  auto f = FindingFromJson(*doc);
  EXPECT_TRUE(f) << text << ": " << f.error().message;
  return f ? *f : Finding{};
}

TEST(Severity, NamesAndParsing) {
  struct Case {
    int64_t value;
    std::string_view name;
  };
  for (auto c : std::vector<Case>{
           {0, "INFO"}, {1, "WARNING"}, {2, "HIGH"}, {3, "CRITICAL"}, {7, "INFO"}, {-1, "INFO"}}) {
    EXPECT_EQ(String(static_cast<Severity>(c.value)), c.name) << c.value;
    EXPECT_EQ(json::Dump(SeverityToJson(static_cast<Severity>(c.value))),
              "\"" + std::string(c.name) + "\"");
  }

  struct Parse {
    std::string_view text;
    Severity want;
  };
  for (auto c : std::vector<Parse>{{"critical", Severity::kCritical},
                                   {"Critical", Severity::kCritical},
                                   {"CRITICAL", Severity::kCritical},
                                   {"wArNiNg", Severity::kWarning},
                                   {"info", Severity::kInfo},
                                   {"FATAL", Severity::kHigh},
                                   {"", Severity::kHigh},
                                   {" info", Severity::kHigh},
                                   {"INFO ", Severity::kHigh}}) {
    EXPECT_EQ(ParseSeverity(c.text), c.want) << c.text;
  }
  EXPECT_LT(Severity::kWarning, Severity::kHigh);
  EXPECT_GE(static_cast<Severity>(7), Severity::kCritical);
}

TEST(Severity, FromJson) {
  struct Case {
    std::string_view doc;  // the value of "severity", or "" for an absent key
    bool ok;
    Severity want;
  };
  const std::vector<Case> cases = {
      {R"("critical")", true, Severity::kCritical},
      {R"("Critical")", true, Severity::kCritical},
      {R"("CRITICAL")", true, Severity::kCritical},
      {R"("warning")", true, Severity::kWarning},
      {R"("INFO")", true, Severity::kInfo},
      {R"("FATAL")", true, Severity::kHigh},
      {R"("")", true, Severity::kHigh},
      {"null", true, Severity::kHigh},
      {"", true, Severity::kInfo},
      {"3", false, {}},
      {"3.0", false, {}},
      {"true", false, {}},
      {"[]", false, {}},
      {"{}", false, {}},
  };
  for (const auto& c : cases) {
    std::string text = c.doc.empty() ? std::string(R"({"title":"t"})")
                                     : R"({"title":"t","severity":)" + std::string(c.doc) + "}";
    auto doc = json::Parse(text);
    ASSERT_TRUE(doc) << text;
    auto f = FindingFromJson(*doc);
    ASSERT_EQ(f.has_value(), c.ok) << text;
    if (c.ok) {
      EXPECT_EQ(f->Severity, c.want) << text;
      EXPECT_EQ(f->Title, "t");
    } else {
      EXPECT_NE(f.error().message.find("cannot unmarshal"), std::string::npos) << f.error().message;
    }
  }
}

TEST(Severity, ReadSeverityOnReader) {
  auto doc = json::Parse(R"({"Min":null,"other":"warning","bad":1})");
  ASSERT_TRUE(doc);
  json::ObjectReader r(*doc);
  Severity a = Severity::kInfo, b = Severity::kInfo, absent = Severity::kCritical;
  ReadSeverity(r, "min", a);
  ReadSeverity(r, "other", b);
  ReadSeverity(r, "missing", absent);
  EXPECT_EQ(a, Severity::kHigh);
  EXPECT_EQ(b, Severity::kWarning);
  EXPECT_EQ(absent, Severity::kCritical);
  EXPECT_TRUE(r.ok());
  Severity c = Severity::kInfo;
  ReadSeverity(r, "bad", c);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(c, Severity::kInfo);
}

TEST(FindingJson, WritesKeysInOrderAndRoundTrips) {
  Finding f = FullFinding();
  EXPECT_EQ(
      json::Dump(ToJson(f)),
      R"({"severity":"CRITICAL","category":"config_injection","title":"Loader in next.config.js",)"
      R"("path":"/p/next.config.js","details":"line 1\n- literal signature",)"
      R"("remediation":"git checkout next.config.js","action":"stripped",)"
      R"("meta":{"pid":42,"kill":true,"cmd":"node x","ip":"1.2.3.4","cleanable":true,)"
      R"("quarantine":true,"evidence":["a","b"],"systemd_unit":"u.service",)"
      R"("launchd_plist":"/L/p.plist","schtask":"T","cron_line":"* * * * * x","cut":1234,)"
      R"("mid_file_injection":true,"strip_lines":["x"],"matched":"m"}})");
  auto back = FindingFromJson(*json::Parse(json::Dump(ToJson(f))));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, f);
}

TEST(FindingJson, OmittedAndAlwaysWrittenKeys) {
  struct Case {
    std::string name;
    Finding f;
    std::string want;
  };
  Finding bare;
  bare.Severity = Severity::kWarning;
  bare.Category = "c";
  Finding out_of_range = bare;
  out_of_range.Severity = static_cast<Severity>(-1);
  out_of_range.Meta.Evidence = {};
  out_of_range.Meta.PID = -5;  // negative values are not zero values
  const std::vector<Case> cases = {
      {"bare", bare,
       R"({"severity":"WARNING","category":"c","title":"","details":"","remediation":"",)"
       R"("action":"","meta":{}})"},
      {"out of range", out_of_range,
       R"({"severity":"INFO","category":"c","title":"","details":"","remediation":"",)"
       R"("action":"","meta":{"pid":-5}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::Dump(ToJson(c.f)), c.want) << c.name;
  }
  // A value outside 0..3 reads back as INFO.
  EXPECT_EQ(FromText(json::Dump(ToJson(out_of_range))).Severity, Severity::kInfo);
}

TEST(FindingJson, ReadsKeysWithoutRegardToCase) {
  // Keys match without regard to case, an exact key wins, unknown keys are ignored, null keeps
  // the zero value.
  Finding f = FromText(
      R"({"SEVERITY":"high","Title":"upper","title":"exact","CATEGORY":"x",)"
      R"("path":null,"extra":{"deep":[1,2]},"meta":{"PID":7,"Evidence":["e"],"cut":null}})");
  EXPECT_EQ(f.Severity, Severity::kHigh);
  EXPECT_EQ(f.Title, "exact");
  EXPECT_EQ(f.Category, "x");
  EXPECT_EQ(f.Path, "");
  EXPECT_EQ(f.Meta.PID, 7);
  EXPECT_EQ(f.Meta.Evidence, std::vector<std::string>{"e"});
  EXPECT_EQ(f.Meta.Cut, 0);

  EXPECT_EQ(FromText(R"({"meta":null})").Meta, Meta{});
  EXPECT_EQ(FromText("null"), Finding{});

  // Wrong kinds anywhere fail the whole decode.
  for (std::string_view bad :
       {R"({"title":1})", R"({"meta":[]})", R"({"meta":"x"})", R"({"meta":{"pid":"12"}})",
        R"({"meta":{"pid":1.5}})", R"({"meta":{"kill":"true"}})", R"({"meta":{"evidence":"a"}})",
        R"({"meta":{"strip_lines":[1]}})", R"([])", R"("finding")"}) {
    auto doc = json::Parse(bad);
    ASSERT_TRUE(doc) << bad;
    EXPECT_FALSE(FindingFromJson(*doc)) << bad;
  }
}

TEST(FindingJson, InvalidUtf8Text) {
  Finding f;
  f.Title = "bad \xff byte";
  f.Meta.Matched = "\xc3(";
  std::string out = json::Dump(ToJson(f));
  EXPECT_NE(out.find(R"("title":"bad \ufffd byte")"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("matched":"\ufffd(")"), std::string::npos) << out;

  // Raw invalid bytes in a document read as U+FFFD.
  Finding in = FromText(
      "{\"title\":\"a\xff"
      "b\"}");
  EXPECT_EQ(in.Title,
            "a\xEF\xBF\xBD"
            "b");
}

TEST(FindingsJson, Lists) {
  Findings list = {Make(FullFinding()), nullptr, Make(Finding{.Category = "c"})};
  json::Json arr = ToJson(list);
  ASSERT_EQ(arr.size(), 2u);

  auto back = FindingsFromJson(arr);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ(*(*back)[0], FullFinding());
  EXPECT_EQ((*back)[1]->Category, "c");

  auto with_null = FindingsFromJson(*json::Parse(R"([null,{"title":"t"}])"));
  ASSERT_TRUE(with_null);
  ASSERT_EQ(with_null->size(), 1u);
  EXPECT_EQ((*with_null)[0]->Title, "t");

  auto from_null = FindingsFromJson(json::Json());
  ASSERT_TRUE(from_null);
  EXPECT_TRUE(from_null->empty());

  EXPECT_FALSE(FindingsFromJson(*json::Parse(R"({"title":"t"})")));
  EXPECT_FALSE(FindingsFromJson(*json::Parse(R"([{"title":"t"},{"severity":2}])")));
}

TEST(StatsJson, WritesEveryKeyAndRoundTrips) {
  Stats s;
  EXPECT_EQ(json::Dump(ToJson(s)),
            R"({"repos_scanned":0,"repos_infected":0,"files_checked":0,"total_findings":0,)"
            R"("critical":0,"high":0,"warning":0,"info":0,"scan_duration":0,"platform_name":"",)"
            R"("scan_dirs":[],"start_time":"","hostname":""})");

  s = Stats{.ReposScanned = 3,
            .ReposInfected = 1,
            .FilesChecked = 120,
            .TotalFindings = 4,
            .Critical = 1,
            .High = 1,
            .Warning = 1,
            .Info = 1,
            .ScanDuration = 3.0,
            .PlatformName = "Linux",
            .ScanDirs = {"/a", "/b"},
            .StartTime = "2025-03-07 14:05:09",
            .Hostname = "box"};
  std::string out = json::Dump(ToJson(s));
  EXPECT_NE(out.find(R"("scan_duration":3,)"), std::string::npos) << out;
  auto back = StatsFromJson(*json::Parse(out));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);

  s.ScanDuration = 1.25;
  out = json::Dump(ToJson(s));
  EXPECT_NE(out.find(R"("scan_duration":1.25,)"), std::string::npos) << out;

  auto nulls = StatsFromJson(*json::Parse(R"({"scan_dirs":null,"scan_duration":2})"));
  ASSERT_TRUE(nulls);
  EXPECT_TRUE(nulls->ScanDirs.empty());
  EXPECT_EQ(nulls->ScanDuration, 2.0);
  EXPECT_FALSE(StatsFromJson(*json::Parse(R"({"critical":"1"})")));
  EXPECT_FALSE(StatsFromJson(*json::Parse(R"({"critical":1.5})")));
}

Findings OfSeverities(const std::vector<int64_t>& values) {
  Findings out;
  for (auto v : values) out.push_back(Make(Finding{.Severity = static_cast<Severity>(v)}));
  return out;
}

TEST(Stats, Count) {
  struct Case {
    std::vector<int64_t> values;
    int64_t total, critical, high, warning, info;
  };
  for (const auto& c : std::vector<Case>{
           {{0, 3, 3, 5}, 4, 2, 0, 0, 2}, {{}, 0, 0, 0, 0, 0}, {{1, 2, -1, 2}, 4, 0, 2, 1, 1}}) {
    Stats s{.ReposScanned = 9, .Critical = 100, .Info = 100, .Hostname = "h"};
    s.Count(OfSeverities(c.values));
    EXPECT_EQ(s.TotalFindings, c.total);
    EXPECT_EQ(s.Critical, c.critical);
    EXPECT_EQ(s.High, c.high);
    EXPECT_EQ(s.Warning, c.warning);
    EXPECT_EQ(s.Info, c.info);
    EXPECT_EQ(s.ReposScanned, 9);
    EXPECT_EQ(s.Hostname, "h");
  }
}

// Handled reads the protector's action texts: done, or not done for one reason or another.
TEST(Handled, ActionTexts) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", false},
      {"removed 120 bytes of payload (original in /q/1/a.js)", true},
      {"quarantined to /q/1/a.js", true},
      {"payload is not a trailing append; whole file quarantined to /q/1/a.js", true},
      {"removed 2 line(s): a, b (original in /q/1/.gitignore)", true},
      {"deleted (user confirmed)", true},
      {"killed PID 42", true},
      {"no decision (timeout); quarantined to /q/1/a.js", true},
      {"already clean", true},
      {"would have: quarantined to /q/dry-run-1/a.js", false},
      {"would kill PID 42", false},
      {"kept by user", false},
      {"kept (user decision, unchanged file)", false},
      {"no decision (unavailable); left in place", false},
      {"clean failed: /p/a.js lies outside the scanned folders", false},
      {"kill PID 42 failed (permission?)", false},
      {"crontab could not be read safely; edit it by hand (rc=1)", false},
      {"response failed: unknown error", false},
  };
  for (const auto& [action, want] : cases) {
    EXPECT_EQ(Handled(Finding{.Action = action}), want) << action;
  }
}

TEST(ListHelpers, WorstAndAnyAtLeast) {
  struct Case {
    std::vector<int64_t> values;
    Severity worst;
    bool any_high;
  };
  for (const auto& c : std::vector<Case>{{{}, Severity::kInfo, false},
                                         {{0, 1}, Severity::kWarning, false},
                                         {{1, 3, 2}, Severity::kCritical, true},
                                         {{2}, Severity::kHigh, true},
                                         {{-4}, Severity::kInfo, false},
                                         {{7, 0}, static_cast<Severity>(7), true}}) {
    Findings list = OfSeverities(c.values);
    EXPECT_EQ(Worst(list), c.worst);
    EXPECT_EQ(AnyAtLeast(list, Severity::kHigh), c.any_high);
  }
  EXPECT_FALSE(AnyAtLeast({}, Severity::kInfo));
  EXPECT_TRUE(AnyAtLeast(OfSeverities({0}), Severity::kInfo));
  EXPECT_EQ(Worst({nullptr}), Severity::kInfo);
}

TEST(ListHelpers, KeyAndDedup) {
  auto a = Make({.Severity = Severity::kHigh, .Category = "c", .Title = "t", .Path = "/p"});
  auto same_key = Make(
      {.Severity = Severity::kInfo, .Category = "c", .Title = "t", .Path = "/p", .Details = "x"});
  auto no_path = Make({.Category = "c", .Title = "t"});
  // Keys join without escaping, so these two collide on purpose.
  auto pipe_in_title = Make({.Category = "c", .Title = "t|/p"});
  auto other = Make({.Category = "c", .Title = "u", .Path = "/p"});

  EXPECT_EQ(a->Key(), "c|t|/p");
  EXPECT_EQ(no_path->Key(), "c|t|");
  EXPECT_EQ(a->Key(), same_key->Key());
  EXPECT_EQ(pipe_in_title->Key(), "c|t|/p|");

  Findings got = Dedup({a, no_path, same_key, other, nullptr, no_path, pipe_in_title});
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], a);  // the first of a key stays, as the same shared record
  EXPECT_EQ(got[1], no_path);
  EXPECT_EQ(got[2], other);
  EXPECT_EQ(got[3], pipe_in_title);
  EXPECT_TRUE(Dedup({}).empty());
}

TEST(Findings, SharedRecords) {
  // A response written through one holder is seen through every other.
  Findings scan = {Make({.Severity = Severity::kCritical, .Category = "xor_key"})};
  Findings deduped = Dedup(scan);
  deduped[0]->Action = "quarantined";
  deduped[0]->Meta.MidFileInjection = true;
  EXPECT_EQ(scan[0]->Action, "quarantined");
  EXPECT_NE(json::Dump(ToJson(scan)).find(R"("mid_file_injection":true)"), std::string::npos);
}

}  // namespace
}  // namespace rookhollow::findings
