/*
 * Checks how the settings record is loaded from config.json, changed by key, saved back and turned
 * into bytes and durations. Most tests run in a temp folder that stands in for HOME: they write a
 * file or call a setter, then compare the JSON dump of the result with the dump of an expected
 * record built by hand. Comparing whole dumps means a stray change to some other setting also
 * fails the test. The environment belongs to the whole process, so the fixture puts HOME back
 * after each test. Error texts are matched word for word, so rewording a message means editing the
 * tables here too.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/filepath.h"
#include "base/fs.h"
#include "base/json.h"

namespace rookhollow::config {
namespace {

namespace fs = base::fs;
using base::filepath::Join;

// gtest builds a fresh fixture for each test, so each one gets its own temp folder. SetUp makes
// only the home folder; the data folder is left absent, which lets a test see what Load and Save
// do without it.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied into a string before setenv runs, because the pointer getenv returns may
    // not survive a later change to the environment.
    if (const char* h = std::getenv("HOME")) old_home_ = h;
    home_ = Join({tmp_.path(), "home"});
    data_ = Join({home_, ".rookhollow"});
    ASSERT_TRUE(fs::MkdirAll(home_, 0700));
    // The final 1 makes setenv overwrite an existing HOME. With 0 the "~" roots would be looked up
    // in the real home of whoever runs the tests.
    setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    if (old_home_) {
      setenv("HOME", old_home_->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
  }
  // Creates the data folder first, since SetUp does not. A failed ASSERT in here returns only from
  // this helper: the test is marked as failed, but the caller carries on.
  void WriteConfig(std::string_view text) {
    ASSERT_TRUE(fs::MkdirAll(data_, 0700));
    ASSERT_TRUE(fs::WriteFile(Join({data_, "config.json"}), text, 0600));
  }
  // Gives one text for the whole record, so two records compare equal only if each key that ToJson
  // writes matches. The link test also compares it with the bytes on disk, so it has to keep the
  // same layout that Save writes.
  static std::string Dump(const Config& c) { return base::json::MarshalIndent(c.ToJson()); }
  // The mask drops the file type bits and keeps the permission, setuid, setgid and sticky bits. A
  // path that cannot be read gives 0, which fails the comparisons with 0700 and 0600 instead of
  // dereferencing an empty result.
  static mode_t Mode(const std::string& p) {
    auto st = fs::Stat(p);
    return st ? (st->mode & 07777) : 0;
  }

  fs::TempDir tmp_;
  std::string home_, data_;
  // An optional, not an empty string, keeps "HOME was not set" apart from "HOME was set to
  // nothing"; TearDown unsets the variable in the first case and restores the empty value in the
  // second.
  std::optional<std::string> old_home_;
};

TEST_F(ConfigTest, DefaultsAndSaveWritesEveryKeyInOrder) {
  Config c = Load(data_);  // no file, no folder
  EXPECT_EQ(Dump(c), Dump(Default()));
  // The dump comparison above would still pass if Default() itself changed, as both sides would
  // move together. The literal values from here on pin the defaults themselves.
  EXPECT_TRUE(c.ScanRoots.empty());
  EXPECT_TRUE(c.JSAll);
  EXPECT_FALSE(c.Deep);
  EXPECT_EQ(c.QuickInterval, 5);
  EXPECT_EQ(c.FullInterval, 21600);
  EXPECT_EQ(c.IOCUpdateInterval, 86400);
  EXPECT_EQ(c.Action, "quarantine");
  EXPECT_EQ(c.PromptTimeout, 180);
  EXPECT_EQ(c.NotifyMinSeverity, "HIGH");
  EXPECT_EQ(c.WebhookMinSeverity, "HIGH");
  EXPECT_EQ(c.ReportKeep, 60);
  EXPECT_FALSE(c.FeedbackIdentify);
  EXPECT_EQ(c.JournalMinSeverity, "WARNING");
  EXPECT_EQ(c.JournalKeepMB, 100);
  EXPECT_EQ(c.JournalKeepDays, 365);
  EXPECT_EQ(c.QuarantineKeepDays, 90);
  EXPECT_EQ(c.QuarantineKeepMB, 500);
  EXPECT_EQ(c.CloneKeepDays, 3);
  EXPECT_EQ(c.CloneKeepMB, 2048);
  EXPECT_EQ(c.UpdateChannel, "stable");
  EXPECT_EQ(c.UpdateInterval, 21600);
  EXPECT_EQ(c.UpdateAPIURL, "");

  auto path = c.Save(data_);
  ASSERT_TRUE(path) << path.error().message;
  EXPECT_EQ(*path, Join({data_, "config.json"}));
  // Neither the folder nor the file existed before, so both modes come from Save. The file can
  // hold an upload key and a webhook address, hence no access for group or others.
  EXPECT_EQ(Mode(data_), 0700u);
  EXPECT_EQ(Mode(*path), 0600u);

  auto text = fs::ReadFile(*path);
  ASSERT_TRUE(text);
  // Forty characters reach one space into the third entry's indent. That is enough to pin the
  // two-space indent, the order of the first two keys and an empty list staying on one line.
  EXPECT_EQ(text->substr(0, 40), "{\n  \"scan_roots\": [],\n  \"exclude\": [],\n ");
  auto doc = base::json::Parse(*text);
  ASSERT_TRUE(doc);
  // The views borrow their text instead of copying it, so doc has to stay alive until the
  // comparison with want.
  std::vector<std::string_view> keys;
  for (auto it = doc->begin(); it != doc->end(); ++it) keys.push_back(it.key());
  const std::vector<std::string_view> want = {"scan_roots",
                                              "exclude",
                                              "js_all",
                                              "deep",
                                              "quick_interval",
                                              "full_interval",
                                              "ioc_update_interval",
                                              "realtime",
                                              "action",
                                              "auto_kill",
                                              "auto_clean",
                                              "prompt",
                                              "prompt_timeout",
                                              "notify_desktop",
                                              "notify_sweeps",
                                              "notify_min_severity",
                                              "webhook_url",
                                              "webhook_min_severity",
                                              "block_c2",
                                              "ioc_update",
                                              "ioc_update_url",
                                              "report_keep",
                                              "feedback_url",
                                              "feedback_identify",
                                              "upload_url",
                                              "upload_key",
                                              "journal",
                                              "journal_min_severity",
                                              "journal_keep_mb",
                                              "journal_keep_days",
                                              "quarantine_keep_days",
                                              "quarantine_keep_mb",
                                              "clone_keep_days",
                                              "clone_keep_mb",
                                              "auto_update",
                                              "update_channel",
                                              "update_interval",
                                              "update_api_url"};
  EXPECT_EQ(keys, want);
  // Keys() has to give the same names in the same order as the saved file, so a new setting must
  // go into this one list and show up in both places.
  EXPECT_EQ(Keys(), want);
}

// Text that does not parse changes nothing, not even keys that came before the break: {"deep":
// true, leaves deep false. In a document that does parse, a value of the wrong type costs only its
// own key, and the others still apply.
TEST_F(ConfigTest, LoadOverlaysFileOnDefaults) {
  struct Case {
    const char* name;
    const char* text;
    std::function<void(Config&)> expect;  // applied to the defaults gives the wanted record
  };
  // Load is more lenient than Set. It keeps "ASK" as written where Set lower-cases it, and takes a
  // quick_interval of -3 where Set demands at least 2. 9223372036854775808 is one past the int64
  // range, so report_keep stays at its default of 60.
  const std::vector<Case> cases = {
      {"only action", R"({"action":"ASK"})", [](Config& c) { c.Action = "ASK"; }},
      {"invalid json", R"({"deep": true,)", [](Config&) {}},
      {"empty file", "", [](Config&) {}},
      {"array document", "[1,2]", [](Config&) {}},
      {"null document", "null", [](Config&) {}},
      {"string for integer", R"({"full_interval":"6h","deep":true})",
       [](Config& c) { c.Deep = true; }},
      {"wrong types keep defaults",
       R"({"deep":"yes","report_keep":1.5,"scan_roots":"~/code","action":3,
           "prompt_timeout":true,"exclude":["/x"],"js_all":0})",
       [](Config& c) { c.Exclude = {"/x"}; }},
      {"integer out of range", R"({"report_keep":9223372036854775808,"quick_interval":-3})",
       [](Config& c) { c.QuickInterval = -3; }},
      {"other letter case", R"({"DEEP":true,"Report_Keep":5,"WEBHOOK_URL":"https://h/x"})",
       [](Config& c) {
         // Load matches key names in any letter case. Set does not: there "Deep" is an unknown
         // key.
         c.Deep = true;
         c.ReportKeep = 5;
         c.WebhookURL = "https://h/x";
       }},
      {"duplicate keys, last wins", R"({"report_keep":1,"report_keep":7,"Deep":false,"DEEP":true})",
       [](Config& c) {
         // Spellings that differ only in case count as the same key, so "Deep":false followed by
         // "DEEP":true ends as true, just as report_keep 1 followed by 7 ends as 7.
         c.ReportKeep = 7;
         c.Deep = true;
       }},
      {"null keeps default", R"({"action":null,"report_keep":null,"scan_roots":null,"deep":true})",
       [](Config& c) { c.Deep = true; }},
      {"unknown keys ignored", R"({"nope":{"a":[1]},"journal":false})",
       [](Config& c) { c.Journal = false; }},
      {"list replaces default", R"({"exclude":["/a","/b"],"scan_roots":[]})",
       [](Config& c) {
         c.Exclude = {"/a", "/b"};
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    WriteConfig(tc.text);
    Config want = Default();
    // The edit is applied to fresh defaults, so an empty lambda states that the file must have no
    // effect at all.
    tc.expect(want);
    EXPECT_EQ(Dump(Load(data_)), Dump(want));
  }
}

// A file that exists but does not decode is named, and Save refuses to replace it: the user's
// file stays byte for byte.
TEST_F(ConfigTest, UnreadableFileIsToldAndNeverReplaced) {
  const struct {
    const char* name;
    const char* text;  // null: no file at all
    // The text Load hands back, which Save then repeats inside its refusal. An empty string means
    // that Load has no complaint and Save must succeed, as for a missing file or a null document.
    const char* problem;
  } cases[] = {
      {"no file", nullptr, ""},
      {"good file", R"({"action":"report"})", ""},
      {"null document", "null", ""},
      {"cut short", R"({"action": "report",)", "unexpected end of JSON input"},
      {"emptied", "", "unexpected end of JSON input"},
      {"array", "[1]", "not a JSON object"},
      {"wrong type", R"({"deep":true,"full_interval":"6h"})",
       "full_interval holds a text where a whole number is expected"},
      {"number for a list", R"({"scan_roots":3})",
       "scan_roots holds a number where a list of texts is expected"},
      {"fraction for a whole number", R"({"report_keep":1.5})",
       "report_keep holds the number 1.5 where a whole number is expected"},
      {"list for a switch", R"({"deep":[true]})",
       "deep holds a list where true or false is expected"},
  };
  const std::string path = Join({data_, "config.json"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)fs::Remove(path);
    // The file was removed just above, so a null text leaves no file for Load to find.
    if (c.text) WriteConfig(c.text);
    std::string problem;
    (void)Load(data_, &problem);
    EXPECT_EQ(problem, c.problem);
    Config next = Default();
    next.Prompt = false;
    auto saved = next.Save(data_);
    if (*c.problem == '\0') {
      EXPECT_TRUE(saved) << saved.error().message;
      continue;
    }
    // One bad value is enough to refuse. With "full_interval":"6h" Load still applies deep, but
    // saving that record would write the default interval over what the user typed.
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message,
              std::string("config.json could not be read: ") + c.problem +
                  "; fix or remove it before changing settings (it was left as it is)");
    // The fallback makes a deleted file show up as a plain mismatch. c.text cannot be null here,
    // because the case without a file has an empty problem and has already moved on to the next
    // round.
    EXPECT_EQ(fs::ReadFile(path).value_or("<gone>"), c.text);
  }
  // Too large to be settings: refused before it is read, and kept.
  ASSERT_EQ(::truncate(path.c_str(), 1ll << 31), 0);
  // The last case's Save was refused, so its file is still there for truncate to grow. 1 << 31 is
  // 2147483648 bytes, eight times the limit of 268435456 named in the message.
  std::string problem;
  (void)Load(data_, &problem);
  EXPECT_EQ(problem, "read " + path + ": file larger than 268435456 bytes");
  EXPECT_FALSE(Default().Save(data_));
  EXPECT_EQ(fs::Stat(path)->size, 1ll << 31);
}

// A folder under the file's name can be neither read as settings nor replaced by a file, so Load
// falls back to the defaults and Save has to report the failure.
TEST_F(ConfigTest, DirectoryInPlaceOfFile) {
  ASSERT_TRUE(fs::MkdirAll(Join({data_, "config.json"}), 0700));
  EXPECT_EQ(Dump(Load(data_)), Dump(Default()));
  auto saved = Default().Save(data_);
  EXPECT_FALSE(saved);
}

TEST_F(ConfigTest, SaveFailsWhenDataDirCannotBeMade) {
  ASSERT_TRUE(fs::WriteFile(Join({home_, "file"}), "x", 0600));
  // "file" is a regular file, so no folder can be made below it. This fails for root as well,
  // which a test built on permissions would not.
  auto saved = Default().Save(Join({home_, "file", "data"}));
  EXPECT_FALSE(saved);
}

TEST_F(ConfigTest, SaveRoundTripsAndTightensLooseFile) {
  WriteConfig("{}");
  // The mode is set outright because one given at creation is narrowed by the umask, and the file
  // has to start out readable by others for the 0600 check below to prove anything.
  ASSERT_EQ(::chmod(Join({data_, "config.json"}).c_str(), 0644), 0);

  Config c = Default();
  c.ScanRoots = {"~/code", "/srv/a b"};
  c.Deep = true;
  c.Action = "delete";
  c.ReportKeep = -1;
  // The address and the key below carry &, <, >, a quote and a newline, so the round trip also
  // covers JSON escaping. The -1 above shows that a negative report_keep survives a save and a
  // load.
  c.WebhookURL = "https://chat.example/hook?a=1&b=<2>";
  c.UploadKey = "k\"ey\n";
  auto path = c.Save(data_);
  ASSERT_TRUE(path) << path.error().message;
  EXPECT_EQ(Mode(*path), 0600u);
  EXPECT_EQ(Dump(Load(data_)), Dump(c));

  // A later save replaces the whole file (no leftovers from a longer earlier text).
  ASSERT_TRUE(Default().Save(data_));
  EXPECT_EQ(Dump(Load(data_)), Dump(Default()));
}

// A config.json linked into a dotfiles folder (directly or through a linked folder) stays a
// link; the file it leads to gets the settings.
TEST_F(ConfigTest, SaveThroughALinkKeepsTheLink) {
  const std::string dotfiles = Join({home_, "dotfiles"});
  const std::string target = Join({dotfiles, "rook", "config.json"});
  ASSERT_TRUE(fs::MkdirAll(Join({dotfiles, "rook"}), 0700));
  ASSERT_TRUE(fs::WriteFile(target, "{}", 0600));
  ASSERT_TRUE(fs::MkdirAll(data_, 0700));
  const std::string link = Join({data_, "config.json"});
  // The second link is relative and resolves from the folder that holds it:
  // .rookhollow/../dotfiles/rook/config.json is the same target.
  for (const std::string& via : {target, std::string("../dotfiles/rook/config.json")}) {
    SCOPED_TRACE(via);
    (void)fs::Remove(link);
    ASSERT_EQ(::symlink(via.c_str(), link.c_str()), 0);
    Config c = Default();
    // Flipping the stored value makes each save a real change: "{}" reads as false, so the first
    // round writes true and the second writes false. With a fixed value the second round would
    // pass even if Save wrote nothing.
    c.Deep = !Load(data_).Deep;
    ASSERT_TRUE(c.Save(data_));
    // Lstat looks at the link itself. Stat would follow it and could not tell a kept link from a
    // plain file put in its place.
    EXPECT_TRUE(fs::Lstat(link)->is_symlink());
    EXPECT_EQ(Dump(Load(data_)), Dump(c));
    EXPECT_EQ(*fs::ReadFile(target), Dump(c));
    EXPECT_EQ(Mode(target), 0600u);
  }
}

TEST_F(ConfigTest, RootsExpandHomeAndKeepExistingFolders) {
  const std::string code = Join({home_, "code"});
  const std::string work = Join({home_, "work"});
  const std::string other = Join({tmp_.path(), "other"});
  ASSERT_TRUE(fs::MkdirAll(code, 0700));
  ASSERT_TRUE(fs::MkdirAll(work, 0700));
  ASSERT_TRUE(fs::MkdirAll(other, 0700));
  ASSERT_TRUE(fs::WriteFile(Join({home_, "plain"}), "x", 0600));
  const std::string link = Join({home_, "linked"});
  ASSERT_EQ(::symlink(other.c_str(), link.c_str()), 0);

  Config c;
  // Entries keep their order and are not merged, so "~/code" appears three times in the result.
  // "~work" means the folder work under the home folder, not the home of a user called work.
  // "~/missing", the plain file and the empty entry drop out, and a link to a folder stays under
  // its own path.
  c.ScanRoots = {"~/code",   "~/missing", "~plain", "~work", other,
                 "~/linked", "~/code/",   "",       "~/code"};
  bool called = false;
  // The callback supplies roots only when ScanRoots is empty, and the flag proves that it was not
  // called here.
  auto roots = c.Roots([&] {
    called = true;
    return std::vector<std::string>{other};
  });
  EXPECT_FALSE(called);
  EXPECT_EQ(roots, (std::vector<std::string>{code, work, other, link, code, code}));

  // With no roots configured the callback's list is used, and it passes through the same filter:
  // the missing folder and the plain file go, while work and code keep the order they came in.
  c.ScanRoots.clear();
  roots = c.Roots([&] {
    return std::vector<std::string>{Join({home_, "gone"}), work, Join({home_, "plain"}), code};
  });
  EXPECT_EQ(roots, (std::vector<std::string>{work, code}));
}

TEST_F(ConfigTest, SetByKey) {
  struct Case {
    const char* key;
    const char* value;
    std::function<void(Config&)> expect;
  };
  // Set normalises what it stores: words for true and false count in any letter case, and choices
  // take their listed spelling, so "ASK" becomes "ask" and "critical" becomes "CRITICAL".
  const std::vector<Case> ok = {
      {"deep", "true", [](Config& c) { c.Deep = true; }},
      {"deep", "TRUE", [](Config& c) { c.Deep = true; }},
      {"deep", "1", [](Config& c) { c.Deep = true; }},
      {"deep", "yes", [](Config& c) { c.Deep = true; }},
      {"deep", "on", [](Config& c) { c.Deep = true; }},
      {"deep", "YES", [](Config& c) { c.Deep = true; }},
      {"js_all", "False", [](Config& c) { c.JSAll = false; }},
      {"js_all", "0", [](Config& c) { c.JSAll = false; }},
      {"js_all", "no", [](Config& c) { c.JSAll = false; }},
      {"js_all", "OFF", [](Config& c) { c.JSAll = false; }},
      {"report_keep", "-5", [](Config& c) { c.ReportKeep = -5; }},
      {"quick_interval", "2", [](Config& c) { c.QuickInterval = 2; }},
      {"prompt_timeout", "1", [](Config& c) { c.PromptTimeout = 1; }},
      {"action", "ASK", [](Config& c) { c.Action = "ask"; }},
      {"webhook_min_severity", "critical", [](Config& c) { c.WebhookMinSeverity = "CRITICAL"; }},
      {"update_channel", "Beta", [](Config& c) { c.UpdateChannel = "beta"; }},
      {"webhook_url", "https://hooks.example.com/x",
       [](Config& c) { c.WebhookURL = "https://hooks.example.com/x"; }},
      {"webhook_url", "http://127.0.0.1:9000/hook",
       [](Config& c) { c.WebhookURL = "http://127.0.0.1:9000/hook"; }},
      {"ioc_update_url", "http://127.0.0.1:8080/iocs.json",
       [](Config& c) { c.IOCUpdateURL = "http://127.0.0.1:8080/iocs.json"; }},
      {"feedback_url", "", [](Config& c) { c.FeedbackURL = ""; }},
      {"upload_key", "", [](Config& c) { c.UploadKey = ""; }},
      {"report_keep", "+7", [](Config& c) { c.ReportKeep = 7; }},
      {"full_interval", "31536000", [](Config& c) { c.FullInterval = 31536000; }},
      {"scan_roots", "~/a,,b c, d,",
       [](Config& c) {
         // The value is split at commas and empty pieces are dropped, but blanks are not trimmed:
         // "~/a,,b c, d," gives three entries, the last with its leading space.
         c.ScanRoots = {"~/a", "b c", " d"};
       }},
      {"exclude", "", [](Config& c) { c.Exclude.clear(); }},
      {"upload_url", "https://x/?a=b=c", [](Config& c) { c.UploadURL = "https://x/?a=b=c"; }},
  };
  for (const auto& tc : ok) {
    SCOPED_TRACE(std::string(tc.key) + "=" + tc.value);
    Config c;
    // Starting with an entry gives the case that sets exclude to "" something to clear, and shows
    // that setting any other key leaves the list alone.
    c.Exclude = {"/old"};
    Config want = c;
    tc.expect(want);
    auto st = c.Set(tc.key, tc.value);
    ASSERT_TRUE(st) << st.error().message;
    EXPECT_EQ(Dump(c), Dump(want));
  }

  // Each row is a key and value with the exact message. One leading sign is allowed, so "+7"
  // passes above while "+-5" and " 5" are not numbers. A number too big for int64 gets its own
  // "out of range" text.
  const std::vector<std::pair<std::pair<const char*, const char*>, const char*>> bad = {
      {{"report_keep", "6h"}, "report_keep: not a number"},
      {{"report_keep", ""}, "report_keep: not a number"},
      {{"report_keep", " 5"}, "report_keep: not a number"},
      {{"report_keep", "+-5"}, "report_keep: not a number"},
      {{"report_keep", "1.0"}, "report_keep: not a number"},
      {{"report_keep", "9223372036854775808"}, "report_keep: 9223372036854775808 is out of range"},
      {{"Deep", "true"}, "unknown key Deep"},
      {{"realtime", "ture"}, "realtime: \"ture\" is not true or false"},
      {{"js_all", ""}, "js_all: \"\" is not true or false"},
      {{"js_all", "t"}, "js_all: \"t\" is not true or false"},
      {{"quick_interval", "1"}, "quick_interval: 1 is below the minimum of 2"},
      {{"full_interval", "0"}, "full_interval: 0 is below the minimum of 1"},
      {{"update_interval", "-1"}, "update_interval: -1 is below the minimum of 1"},
      {{"action", ""}, "action: \"\" is not one of ask, delete, report, quarantine"},
      {{"journal_min_severity", "hgh"},
       "journal_min_severity: \"hgh\" is not one of INFO, WARNING, HIGH, CRITICAL"},
      {{"update_channel", "nightly"}, "update_channel: \"nightly\" is not one of stable, beta"},
      {{"update_api_url", "ftp://x/r"},
       "update_api_url: \"ftp://x/r\" is not an http or https URL"},
      {{"ioc_update_url", "http://example.com/i"},
       "ioc_update_url: \"http://example.com/i\" must be https (plain http only to a loopback "
       "address)"},
      // A secret address is never repeated.
      {{"upload_url", "http://db.example.com/secret"},
       "upload_url: must be https (plain http only to a loopback address)"},
      {{"webhook_url", "hooks.example.com/secret"}, "webhook_url: not an http or https URL"},
      {{"webhook_url", "http://hooks.example.com/secret"},
       "webhook_url: must be https (plain http only to a loopback address)"},
      {{"nope", "1"}, "unknown key nope"},
  };
  for (const auto& [kv, msg] : bad) {
    SCOPED_TRACE(std::string(kv.first) + "=" + kv.second);
    Config c;
    auto st = c.Set(kv.first, kv.second);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, msg);
    // A refused Set must leave the record as it was, with nothing half applied.
    EXPECT_EQ(Dump(c), Dump(Default()));
  }
}

// Every number has a range: `config --set` refuses a value past either end, and a file's value
// beyond the maximum either way reads as that bound, so no conversion to bytes or nanoseconds
// overflows.
TEST_F(ConfigTest, EveryNumberIsBounded) {
  struct Bound {
    const char* key;
    // A pointer to member lets one loop check each setting by its key and read the matching field
    // directly.
    int64_t Config::*field;
    // Empty where the table states no minimum: report_keep, for one, accepts -5.
    std::optional<int64_t> min;
    int64_t max;
  };
  // The largest size is 2^24 MiB, which is 2^44 bytes. The largest age, 36500 days, is about
  // 3.15e18 nanoseconds, against an int64 limit of about 9.22e18.
  constexpr int64_t kYear = 31536000, kSize = 16777216, kDays = 36500;
  const std::vector<Bound> bounds = {
      {"quick_interval", &Config::QuickInterval, 2, kYear},
      {"full_interval", &Config::FullInterval, 1, kYear},
      {"ioc_update_interval", &Config::IOCUpdateInterval, 1, kYear},
      {"prompt_timeout", &Config::PromptTimeout, 1, 86400},
      {"report_keep", &Config::ReportKeep, std::nullopt, 100000},
      {"journal_keep_mb", &Config::JournalKeepMB, std::nullopt, kSize},
      {"journal_keep_days", &Config::JournalKeepDays, std::nullopt, kDays},
      {"quarantine_keep_days", &Config::QuarantineKeepDays, std::nullopt, kDays},
      {"quarantine_keep_mb", &Config::QuarantineKeepMB, std::nullopt, kSize},
      {"clone_keep_days", &Config::CloneKeepDays, std::nullopt, kDays},
      {"clone_keep_mb", &Config::CloneKeepMB, std::nullopt, kSize},
      {"update_interval", &Config::UpdateInterval, 1, kYear},
  };
  // Every integer key is in the table.
  size_t numbers = 0;
  const base::json::Json all = Default().ToJson();
  for (const auto& [key, value] : all.items()) numbers += value.is_number_integer() ? 1 : 0;
  // Only the counts are compared, not the names, so a row entered twice could hide a key that has
  // none.
  EXPECT_EQ(numbers, bounds.size());

  for (const auto& b : bounds) {
    SCOPED_TRACE(b.key);
    Config c;
    ASSERT_TRUE(c.Set(b.key, std::to_string(b.max)));
    EXPECT_EQ(c.*b.field, b.max);
    if (b.min) {
      EXPECT_TRUE(c.Set(b.key, std::to_string(*b.min)));
    }
    // The first value is just past the edge. The second lies above each maximum in the table yet
    // still fits int64, so it must fail with the maximum message and not as "out of range".
    for (const std::string& over : {std::to_string(b.max + 1), std::string("10000000000")}) {
      Config d;
      auto st = d.Set(b.key, over);
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message, std::string(b.key) + ": " + over + " is above the maximum of " +
                                        std::to_string(b.max));
      EXPECT_EQ(Dump(d), Dump(Default()));
    }
    // A file's value beyond the maximum reads as the maximum; the other keys still apply.
    WriteConfig(std::string("{\"") + b.key + "\": 9223372036854775807, \"deep\": true}");
    Config high = Load(data_);
    EXPECT_EQ(high.*b.field, b.max);
    EXPECT_TRUE(high.Deep);
    WriteConfig(std::string("{\"") + b.key + "\": -9223372036854775808}");
    // The lower bound for a file is minus the maximum, not the minimum that Set enforces:
    // quick_interval reads as -31536000 here, not 2. Code that uses a loaded number cannot count
    // on Set's minimum.
    EXPECT_EQ(Load(data_).*b.field, -b.max);
  }
}

// Sizes and ages of the settings as bytes and durations: 0 or less is no limit (0), and a value
// too large to convert is the largest one, never a wrapped small one.
TEST(SettingUnits, MebibytesAndDaysAreClamped) {
  // The fifth row shows why clamping matters: (2^44 + 1) times 2^20 is 2^64 + 2^20, which would
  // wrap in 64 bits to 1048576 and turn a huge limit into 1 MiB.
  const std::vector<std::pair<int64_t, int64_t>> sizes = {
      {-5, 0},
      {0, 0},
      {1, 1 << 20},
      {2048, int64_t{2048} << 20},
      {(int64_t{1} << 44) + 1, std::numeric_limits<int64_t>::max()},
      {std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::max()},
  };
  for (const auto& [mb, bytes] : sizes) EXPECT_EQ(Mebibytes(mb), bytes) << mb;
  using std::chrono::hours;
  EXPECT_EQ(Days(-1), base::timefmt::Duration::zero());
  EXPECT_EQ(Days(0), base::timefmt::Duration::zero());
  EXPECT_EQ(Days(3), hours(72));
  // The highest age that Set accepts has to convert exactly, to 876000 hours, and not be clamped.
  EXPECT_EQ(Days(36500), hours(24 * 36500));
  EXPECT_EQ(Days(std::numeric_limits<int64_t>::max()), base::timefmt::Duration::max());
  // 2^40 days is about 9.5e16 seconds, which still fits in 64 bits; it is the step to nanoseconds
  // that overflows. The check therefore has to cover the whole conversion, not just the seconds.
  EXPECT_EQ(Days(int64_t{1} << 40), base::timefmt::Duration::max());
}

}  // namespace
}  // namespace rookhollow::config
