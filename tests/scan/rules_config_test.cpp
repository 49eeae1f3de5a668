// Configuration-file shape, entry hooks, the read fence and shell quoting of file names.
// rookhollow:allow-signatures (this file holds indicator text)

#include "scan/rules_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/quote.h"
#include "findings/reasons.h"
#include "helpers/helpers.h"
#include "rules_fixture.h"

namespace rookhollow::scan::testing {
namespace {

using findings::Severity;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Makes an owning string, since std::string has no operator+ that takes a string_view and the
// shared indicator constants are joined into longer texts below.
std::string S(std::string_view s) { return std::string(s); }

// Lines of `len` bytes ("a" then "b"s), each followed by "\n", totalling `size` bytes.
std::string Filler(size_t size) {
  std::string out;
  while (out.size() < size) {
    // The loop condition leaves at least one byte to add, so n is at least 1 and n - 1 cannot
    // wrap. For 4097 bytes the last round has n = 97, after 40 lines of 100.
    const size_t n = std::min<size_t>(100, size - out.size());
    out += std::string(n - 1, 'b') + "\n";
  }
  return out;
}

using ConfigTest = RulesTest;

TEST_F(ConfigTest, SizeAndLines) {
  const std::string pad40(40, ' ');
  struct Case {
    std::string name;
    std::string content;
    // Expected summaries in order; an empty list means the file must yield no finding at all.
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"4,096 bytes", Filler(4096), {}},
      {"4,097 bytes", Filler(4097), {"INFO next.config.js is large (4097 bytes)"}},
      {"a line of 400 bytes", std::string(400, 'x') + "\n", {}},
      {"a line of 401 bytes", std::string(401, 'x'), {"INFO next.config.js line 1 is 401 chars"}},
      {"39 blanks before code",
       "ok\n" + std::string(360, 'x') + std::string(39, ' ') + "yy",
       {"INFO next.config.js line 2 is 401 chars"}},
      {"40 blanks before code",
       "ok\n" + std::string(359, 'x') + pad40 + "yy",
       {"HIGH next.config.js line 2 is 401 chars with hidden payload after whitespace"}},
      {"tabs and blanks before a multi-byte character",
       std::string(380, 'x') + std::string(20, '\t') + std::string(20, ' ') + "\xC3\xA9",
       {"HIGH next.config.js line 1 is 422 chars with hidden payload after whitespace"}},
      {"padding only at the end of the line",
       std::string(360, 'x') + std::string(60, ' '),
       {"INFO next.config.js line 1 is 420 chars"}},
      {"a carriage return stays part of the line",
       std::string(400, 'x') + "\r\nok\n",
       {"INFO next.config.js line 1 is 401 chars"}},
      {"only the first long line",
       "a\n" + std::string(500, 'x') + "\n" + std::string(39, 'y') + pad40 + std::string(400, 'z'),
       {"INFO next.config.js line 2 is 500 chars"}},
      {"large with a hidden payload",
       Filler(5000) + "module.exports={};" + std::string(500, ' ') + "global['x']=1",
       {"INFO next.config.js is large (5531 bytes)",
        "HIGH next.config.js line 51 is 531 chars with hidden payload after whitespace"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same name is overwritten for each case, because the file name is part of the expected
    // titles.
    const std::string path = Write("next.config.js", c.content);
    EXPECT_THAT(Summary(On(SizeAndLines, path)), ElementsAreArray(c.want));
  }
}

TEST_F(ConfigTest, SizeAndLinesTexts) {
  const std::string path = Write("next.config.js", Filler(5000) + std::string(401, 'x'));
  const auto got = On(SizeAndLines, path);
  // Fatal on a wrong count, as the lines below index both elements. The size finding comes first,
  // the line finding second.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]->Category, "file_anomaly");
  EXPECT_EQ(got[0]->Path, path);
  EXPECT_EQ(got[0]->Details,
            "Framework config files are normally <1 KB. PolinRider appends 5-80 KB payloads.");
  EXPECT_EQ(got[0]->Remediation, "Inspect " + path + "; strip anything after the real export.");
  EXPECT_EQ(got[1]->Title, "next.config.js line 51 is 401 chars");
  EXPECT_EQ(got[1]->Details, "PolinRider hides its payload after ~280 spaces on the export line.");
  EXPECT_EQ(got[1]->Remediation,
            "Open " + path + ", go to line 51, scroll right, delete the trailing code.");
  // Neither finding carries evidence or a cleanable or quarantine mark: a large file or a long
  // line is a hint to look, not something to act on automatically.
  for (const auto& f : got) EXPECT_EQ(f->Meta, findings::Meta{});
}

TEST_F(ConfigTest, SizeAndLinesOfOddFiles) {
  EXPECT_THAT(On(SizeAndLines, P("missing.config.js")), IsEmpty());
  // A directory that bears a configuration name is passed over like a missing file.
  EXPECT_THAT(On(SizeAndLines, Mkdir("next.config.js")), IsEmpty());

  // Above 20 MiB: the size alone, the long line is not read.
  const int64_t big = 20 * kMiB + 1;
  // Needs its own folder, because next.config.js in the test root is a directory by now. The
  // content is one line of 20,971,521 blanks, far over the 400-byte limit, so a second finding
  // would show that the content had been read.
  const std::string path = Write("big/next.config.js", std::string(static_cast<size_t>(big), ' '));
  EXPECT_THAT(Summary(On(SizeAndLines, path)),
              ElementsAre(fmt::format("INFO next.config.js is large ({} bytes)", big)));

  // A FIFO neither blocks nor yields anything.
  const std::string fifo = P("fifo/next.config.js");
  Mkdir("fifo");
  // Fatal on failure: without the FIFO the path would just be missing, which also yields nothing,
  // and the check below would prove nothing. Opening a FIFO for reading normally waits for a
  // writer, so a rule that did so would hang this test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_THAT(On(SizeAndLines, fifo), IsEmpty());
}

TEST_F(ConfigTest, EntryHook) {
  // 29 bytes of prefix, 60 of name and the closing parenthesis make 90, well past the 50 bytes
  // that a quoted match may show.
  const std::string long_env = "atob(process.env.NEXT_PUBLIC_" + std::string(60, 'K') + ")";
  struct Case {
    std::string name;
    std::string content;
    std::string first;  // first evidence line, "" for no finding
    // Critical by default, so just the rows that expect a warning name a severity.
    Severity severity = Severity::kCritical;
  };
  // Offsets count bytes from the start of the file: in the first row 5 for "x=1;" and its newline,
  // 11 for the async opening and 5 for "eval(" give 21. A decode of process.env is preferred as
  // the quoted match even when an eval of another decode stands earlier. It is critical if
  // something in the file can run code, before or after it, and a warning otherwise. An eval and a
  // decode of other data that are not nested give nothing.
  const std::vector<Case> cases = {
      {"a decode of the environment", "x=1;\n(async()=>{eval(atob(process.env.K))})();",
       R"-(stage-1 hook "atob(process.env.K)" at offset 21)-"},
      {"the environment decode wins over an earlier eval",
       "eval(atob(s));\nconst u = atob( process.env.URL );",
       R"-(stage-1 hook "atob( process.env.URL )" at offset 25)-"},
      {"eval of a decode alone", "eval (atob('aHR0cA=='))",
       R"-(stage-1 hook "eval (atob('aHR0cA==')" at offset 0)-"},
      {"a long match is quoted by its first 50 bytes", long_env + ";eval(u)",
       "stage-1 hook " + base::Quote(long_env.substr(0, 50)) + " at offset 0"},
      {"no closing parenthesis", "eval(x);atob(process.env",
       R"(stage-1 hook "atob(process.env" at offset 8)"},
      // The published stage-1 shape: the decoded address fetched and run through Function.
      {"a Function sink",
       "const src = atob(process.env.DEV_API_KEY);\nnew Function('require', s)(require);",
       R"-(stage-1 hook "atob(process.env.DEV_API_KEY)" at offset 12)-"},
      {"a child process sink", "exec(atob(process.env.CMD));",
       R"-(stage-1 hook "atob(process.env.CMD)" at offset 5)-"},
      // A base64 setting decoded from the environment, nothing run: a warning that says so.
      {"a decoded setting", "const cfg = JSON.parse(atob(process.env.APP_CONFIG_B64 || 'e30='));",
       R"-(environment decode "atob(process.env.APP_CONFIG_B64 || 'e30=')" at offset 23)-",
       Severity::kWarning},
      {"require is no sink", "const x = require('express');\nconst k = atob(process.env.KEY);",
       R"-(environment decode "atob(process.env.KEY)" at offset 40)-", Severity::kWarning},
      {"a decode of something else", "atob(data); eval(code);", ""},
      {"nothing", "module.exports = {};", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Write("server.js", c.content);
    const auto got = On(EntryHook, path);
    // An empty expectation ends the case here, before the code that indexes the first finding.
    if (c.first.empty()) {
      EXPECT_THAT(got, IsEmpty());
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    ASSERT_FALSE(got[0]->Meta.Evidence.empty());
    // Just the first evidence line is compared; EntryHookFinding checks a complete list.
    EXPECT_EQ(got[0]->Meta.Evidence[0], c.first);
    EXPECT_EQ(got[0]->Severity, c.severity);
    // Automatic cleaning is offered for the critical form alone, so a legitimate setting decoded
    // from the environment is never offered for removal.
    EXPECT_EQ(got[0]->Meta.Cleanable, c.severity == Severity::kCritical);
    if (c.severity == Severity::kWarning) {
      EXPECT_EQ(got[0]->Title, "Entry file decodes an environment variable: server.js");
      // MatchesRegex must match the whole text, so the wording is fixed and just the part after
      // "process.env." may vary between the warning rows.
      EXPECT_THAT(findings::Why(*got[0]),
                  ::testing::MatchesRegex(
                      "The entry file decodes a value from the environment, but nothing in it "
                      "runs the result\\. Context worth checking; not malicious on its own\\. "
                      "Found: \"atob\\(process\\.env\\..*\\)\"\\."));
    }
  }
}

TEST_F(ConfigTest, EntryHookFinding) {
  // The host, the signature and the hook share one file to show that they merge into one finding.
  // The offset of 71 expected below depends on the constants: the literal text before the decode
  // is 15 + 3 + 1 + 16 = 35 bytes, and host and signature supply the other 36. Changing the length
  // of either constant moves it.
  const std::string path = Write("src/index.js", "fetch('https://" + S(kHost) + "');" + S(kSig1) +
                                                     "\n(async()=>{eval(atob(process.env.K))})();");
  const auto got = On(EntryHook, path);
  ASSERT_EQ(got.size(), 1u);
  const auto& f = *got[0];
  EXPECT_EQ(f.Severity, Severity::kCritical);
  EXPECT_EQ(f.Category, "entry_hook");
  EXPECT_EQ(f.Title, "Malicious entry hook in index.js");
  EXPECT_EQ(f.Path, path);
  EXPECT_EQ(f.Details,
            "atob(process.env...)/eval(atob...) decodes a base64 URL from env and evals the "
            "response.");
  EXPECT_EQ(f.Remediation, "Remove the injected async IIFE from:\n  " + path);
  EXPECT_TRUE(f.Meta.Cleanable);
  // The finding asks for the file to be cleaned, not moved away.
  EXPECT_FALSE(f.Meta.Quarantine);
  // The order is hook, signature, host, whatever their places in the file: here the host comes
  // first in the text and last in the evidence.
  EXPECT_THAT(f.Meta.Evidence,
              ElementsAre(R"-(stage-1 hook "atob(process.env.K)" at offset 71)-",
                          "literal signature " + base::Quote(kSig1), "C2 host " + S(kHost)));
  EXPECT_THAT(On(EntryHook, P("missing.js")), IsEmpty());
}

TEST_F(ConfigTest, ReadFence) {
  const std::string outside = Write("outside/secret.js", "x");
  Write("repo/inner.js", "x");
  // Link takes the target first and the new link's path second.
  Link(outside, "repo/out.js");
  Link(P("repo/inner.js"), "repo/in.js");
  Link(P("outside"), "repo/dir");
  Link(P("repo/gone"), "repo/dangling.js");
  Mkdir("repo-other");
  Mkdir("repo/sub");

  // Inside judges a path by where it resolves, not by how it is spelled: in.js passes because its
  // target is in the folder, while out.js and dir/secret.js fail although both are written below
  // it.
  const helpers::Fence fence(P("repo"));
  EXPECT_TRUE(fence.Inside(P("repo")));
  EXPECT_TRUE(fence.Inside(P("repo/inner.js")));
  EXPECT_TRUE(fence.Inside(P("repo/in.js")));
  EXPECT_FALSE(fence.Inside(P("repo/out.js")));
  EXPECT_FALSE(fence.Inside(P("repo/dir/secret.js")));
  // A path that cannot be resolved counts as outside, be it a dangling link or a missing file.
  EXPECT_FALSE(fence.Inside(P("repo/dangling.js")));
  EXPECT_FALSE(fence.Inside(P("repo/missing.js")));
  EXPECT_FALSE(fence.Inside(P("repo-other")));  // a sibling sharing the prefix
  // The root path already ends in a slash, so a prefix test that simply added another one would
  // refuse every file.
  EXPECT_TRUE(helpers::Fence("/").Inside(outside));

  EXPECT_EQ(fence.Read(P("repo/in.js"), 10).text, "x");
  // A refused read gives no text at all, which callers can tell from an empty file.
  EXPECT_EQ(fence.Read(P("repo/out.js"), 10).text, std::nullopt);

  // A rule given a folder outside the scan's root keeps its reads inside that folder; one
  // written below the root that links out of it stays fenced by the root.
  Repo r = Make(P("repo"));
  EXPECT_EQ(r.fence_for(P("repo/sub")).Root(), P("repo"));
  EXPECT_EQ(r.fence_for(P("outside")).Root(), P("outside"));
  // The folder is a link to outside. Were the fence moved to the link's target, everything behind
  // the link would become readable.
  EXPECT_EQ(r.fence_for(P("repo/dir")).Root(), P("repo"));
}

TEST_F(ConfigTest, ShellQuote) {
  struct Case {
    std::string in, want;
  };
  // A name made up of harmless characters stays bare; others are wrapped in single quotes, where
  // the shell expands nothing. A single quote inside closes the string, adds an escaped quote and
  // reopens it, so it's.png becomes 'it'\''s.png'. The empty name becomes '' because it would
  // otherwise vanish as an argument.
  const std::vector<Case> cases = {
      {"/a/b-c_d.e@f%g+h=i:j,k", "/a/b-c_d.e@f%g+h=i:j,k"},
      {"my font.woff2", "'my font.woff2'"},
      {"it's.png", R"('it'\''s.png')"},
      {"$(rm -rf ~).png", "'$(rm -rf ~).png'"},
      {"a;b", "'a;b'"},
      {"", "''"},
  };
  for (const auto& c : cases) EXPECT_EQ(ShellQuote(c.in), c.want) << c.in;
}

TEST_F(ConfigTest, ScanRepoWiring) {
  // The target holds a signature and is over the size limit, so reading it through either link
  // would add findings to the exact lists below.
  const std::string outside = Write("outside/next.config.js", S(kSig1) + "\n" + Filler(5000));
  const std::string config = Write("repo/next.config.js", Filler(5000));
  Link(outside, "repo/vite.config.mjs");  // a link out of the root is never read, but named
  Link(outside, "repo/lib/linked.js");    // the tree walk does not read it either
  const std::string entry = Write("repo/src/index.js", "eval(atob(process.env.U))\n");
  Write("repo/vite.config.min.js", Filler(5000));    // not a configuration name
  Write("repo/README.md", "atob(process.env.U)\n");  // not an entry file
  Write("repo/" + S(kScriptName), "git push --force\n");
  // No task is defined here; the folderOpen setting by itself is enough for a finding.
  Write("repo/.vscode/tasks.json", R"({"runOptions": {"runOn": "folderOpen"}})");
  Write("repo/assets/logo.png", "not an image\n");
  Repo r = Make(P("repo"));
  // Runs the rules together over one tree. The exact lists below fix their order as well as their
  // results, and prove that the two decoys and lib/linked.js add nothing.
  const auto got = r.ScanRepo(P("repo"), false);
  EXPECT_THAT(Categories(got),
              ElementsAre("file_anomaly", "outside_link", "entry_hook", "propagation_script",
                          "vscode_autorun", "disguised_payload"));
  EXPECT_THAT(Paths(got),
              ElementsAre(config, P("repo/vite.config.mjs"), entry, P("repo/" + S(kScriptName)),
                          P("repo/.vscode/tasks.json"), P("repo/assets/logo.png")));
  EXPECT_EQ(got[1]->Severity, Severity::kWarning);
  EXPECT_EQ(got[1]->Title, "vite.config.mjs links outside the scanned folder (" +
                               helpers::detail::clean(outside) + "); scan that folder too");
}

TEST_F(ConfigTest, ScanFileRows) {
  // 450 bytes on one line is over the line limit but far below the size limit, so one finding is
  // expected.
  const std::string config = Write("app/next.config.js", std::string(450, 'x'));
  const std::string other = Write("app/lib/util.js", "eval(atob(process.env.U))\n");
  const std::string script = Write("app/" + S(kScriptName), "--no-verify\n");
  // The target does not exist yet; the next line creates it, beside the scanned folder and not in
  // it.
  Link(P("outside-hook.js"), "app/linked.js");
  Write("outside-hook.js", "eval(atob(process.env.U))\n");
  Repo r = Make(P("app"));
  EXPECT_THAT(Summary(r.ScanFile(config)), ElementsAre("INFO next.config.js line 1 is 450 chars"));
  EXPECT_THAT(Categories(r.ScanFile(other)), ElementsAre("entry_hook"));
  EXPECT_THAT(Paths(r.ScanFile(script)), ElementsAre(script));
  // The target contains a hook, so an entry_hook row here would mean that the link had been
  // followed.
  EXPECT_THAT(Categories(r.ScanFile(P("app/linked.js"))), ElementsAre("outside_link"));
}

}  // namespace
}  // namespace rookhollow::scan::testing

namespace rookhollow::scan::testing {
namespace {

// Run by hand over a real tree of clean packages (RH_CLEAN_TREE): no rule of this family may
// report a CRITICAL or HIGH finding there.
TEST(CleanTree, DISABLED_NoStrongFindings) {
  const char* tree = std::getenv("RH_CLEAN_TREE");
  if (tree == nullptr) GTEST_SKIP() << "RH_CLEAN_TREE is not set";
  auto bundled = iocs::Parse(iocs::Bundled(), "bundled");
  // Fatal, because the parsed value is dereferenced below.
  ASSERT_TRUE(bundled.has_value()) << bundled.error().message;
  // Collects the console's output so that it does not mix with the counts printed at the end. The
  // console holds its address, so it is declared first and destroyed last.
  std::ostringstream out;
  ui::UI console = ui::New(false, false, {&out, false});
  Repo r = NewRepo(tree, console, *bundled);
  // Being set is what counts: even an empty RH_CLEAN_DEEP turns this on.
  r.Deep = std::getenv("RH_CLEAN_DEEP") != nullptr;
  const auto result = r.ScanAll();
  // Limits the verdict to this family, so findings with other categories neither fail the run nor
  // appear in the counts.
  const helpers::StringSet mine = {"file_anomaly",        "entry_hook",       "propagation_script",
                                   "gitignore_tampering", "vscode_autorun",   "autorun_task",
                                   "fake_font_loader",    "disguised_payload"};
  int strong = 0;
  std::map<std::string, int> counts;
  for (const auto& f : result.Findings) {
    if (!mine.contains(f->Category)) continue;
    ++counts[std::string(findings::String(f->Severity)) + " " + f->Category];
    // Relies on the severities being declared in rising order, with kCritical above kHigh.
    if (f->Severity >= Severity::kHigh) {
      ++strong;
      // Does not stop the test, so one run lists every strong finding in the tree.
      ADD_FAILURE() << findings::String(f->Severity) << " " << f->Title << " " << f->Path;
    }
  }
  for (const auto& [k, n] : counts) std::cout << k << ": " << n << "\n";
  std::cout << "scanned " << result.Scanned << ", files checked " << r.FilesChecked << "\n";
  EXPECT_EQ(strong, 0);
}

}  // namespace
}  // namespace rookhollow::scan::testing
