/*
 * Checks the text put before the user about a finding: the question asked before a change and the
 * one shown after a quarantine. Each test builds a finding in memory, fills in the fields that
 * matter and compares the returned string, so no terminal is needed. Threat names and the folder
 * shown are tested through tables, the layouts as whole strings. The explanation in a layout comes
 * from calling the findings functions on the same finding, so its wording can change without
 * breaking these tests, while the order of parts and the blank lines cannot.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "findings/reasons.h"
#include "prompt/prompt.h"

namespace rookhollow::prompt {
namespace {

using findings::Finding;
using findings::Severity;

Finding Of(std::string category) {
  Finding f;
  f.Category = std::move(category);
  return f;
}

// What the user reads first in both questions, for a few findings as the scanner makes them: the
// threat's type, platform and family (and variant); every persistence kind shares one name, and a
// category without a name of its own (or in another letter case) gets the general one.
TEST(ThreatNameTest, TheQuestionsNameTheThreat) {
  struct Case {
    const char* category;
    const char* title;
    const char* path;
    const char* shown;
  };
  // The title is set but never expected in the opening lines, since the shown name follows from
  // the category. A process finding has "pid 4242" as its path, and that still stands after
  // "File:".
  const Case cases[] = {
      {"fake_font_loader", "Fake font loader: fa-solid.woff2", "/p/app/fonts/fa-solid.woff2",
       "Trojan:JS/PolinRider.FakeFont"},
      {"vscode_autorun", "Editor task runs on folder open", "/p/app/.vscode/tasks.json",
       "Trojan:Script/PolinRider.TaskJacker"},
      {"shai_hulud", "Shai-Hulud worm file", "/p/app/bundle.js", "Worm:JS/ShaiHulud"},
      {"malicious_process", "Campaign payload running", "pid 4242",
       "Behavior:Node/PolinRider.Payload"},
      {"persistence_cron", "Cron entry runs a loader", "crontab",
       "Backdoor:Script/PolinRider.Persist"},
      {"persistence_systemd", "User unit runs a loader", "/home/u/.config/systemd/user/x.service",
       "Backdoor:Script/PolinRider.Persist"},
      {"credential_exposure", "Token file readable by others", "/home/u/.npmrc",
       "Trojan:Script/PolinRider"},
      {"Fake_Font_Loader", "Fake font loader: a.woff2", "/p/a.woff2", "Trojan:Script/PolinRider"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.category);
    Finding f = Of(c.category);
    f.Severity = Severity::kCritical;
    f.Title = c.title;
    f.Path = c.path;
    // The closing line feed makes the prefix cover the whole path, so extra text after it on that
    // line would fail.
    const std::string first = std::string("Threat: ") + c.shown + "\nFile:   " + c.path + "\n";
    EXPECT_TRUE(BuildMessage(f, "Remove payload").starts_with(first));
    EXPECT_TRUE(QuarantinedMessage(f).starts_with(first));
  }
}

// Another campaign's indicators take that campaign's name in place of PolinRider's.
TEST(ThreatNameTest, AnotherCampaign) {
  struct Case {
    std::string category;
    std::string campaign;
    std::string name;
  };
  // A campaign is turned into one word: "axios compromise" becomes AxiosCompromise and
  // "Shai-Hulud" loses its hyphen. Type, platform and variant stay those of the category, and an
  // empty campaign keeps the usual family.
  const std::vector<Case> cases = {
      {"c2_reference", "Shai-Hulud", "Trojan:JS/ShaiHulud.C2"},
      {"config_injection", "axios compromise", "Trojan:JS/AxiosCompromise.ConfigInject"},
      {"known_malicious_file", "GlassWorm", "Trojan:Script/GlassWorm"},
      {"telegram_exfil", "Shai-Hulud", "Trojan:JS/OmniStealer.Exfil"},  // no campaign in it
      {"c2_reference", "", "Trojan:JS/PolinRider.C2"},
  };
  for (const auto& c : cases) {
    Finding f = Of(c.category);
    f.Meta.Campaign = c.campaign;
    EXPECT_EQ(ThreatName(f), c.name) << c.category << " " << c.campaign;
  }
}

// Has neither evidence nor details, so a test that needs an evidence block must add its own.
Finding Critical() {
  Finding f = Of("fake_font_loader");
  f.Severity = Severity::kCritical;
  f.Title = "Fake font loader: font.woff2";
  f.Path = "/p/x/font.woff2";
  return f;
}

TEST(BuildMessageTest, WithEvidenceOffersAReversibleAction) {
  Finding f = Critical();
  f.Meta.Evidence = {"marker: \"global['!']\"", "second line"};
  // Without a third argument the message names the folder under "~". Quotes and brackets in
  // evidence are printable and pass through unchanged.
  EXPECT_EQ(BuildMessage(f, "Remove payload"),
            "Threat: Trojan:JS/PolinRider.FakeFont\n"
            "File:   /p/x/font.woff2\n"
            "\n"
            "Why: " +
                findings::Why(f) +
                "\n"
                "\n"
                "Evidence:\n"
                "  - marker: \"global['!']\"\n"
                "  - second line\n"
                "\n"
                "Remove payload?  The original is kept in ~/.rookhollow/quarantine and can be "
                "restored.");
}

TEST(BuildMessageTest, WithoutEvidenceAndDeleteLabel) {
  Finding f = Critical();
  // With no evidence the block is left out but the line feeds around it stay, so two blank lines
  // stand before the question. The label also selects the ending, here the one for a permanent
  // removal.
  EXPECT_EQ(BuildMessage(f, "Delete the file"),
            "Threat: Trojan:JS/PolinRider.FakeFont\n"
            "File:   /p/x/font.woff2\n"
            "\n"
            "Why: " +
                findings::Why(f) +
                "\n"
                "\n"
                "\n"
                "Delete the file?  This removes it permanently (a record is kept in "
                "~/.rookhollow/quarantine/index.jsonl).");
}

// The question names the quarantine folder of the data directory in use, "~" for the home.
TEST(BuildMessageTest, NamesTheQuarantineFolder) {
  // "/home/u2/data" starts with the text "/home/u" but lies outside that home, so the match must
  // end at a path separator. Trailing slashes on either value must not double up or block the
  // match, and an empty home shortens nothing.
  const struct {
    std::string data, home, shown;
  } cases[] = {
      {"/home/u/.rookhollow", "/home/u", "~/.rookhollow/quarantine"},
      {"/srv/rh-data", "/home/u", "/srv/rh-data/quarantine"},
      {"/home/u2/data", "/home/u", "/home/u2/data/quarantine"},
      {"/home/u/x/", "/home/u/", "~/x/quarantine"},
      {"/data", "", "/data/quarantine"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ShownQuarantine(c.data, c.home), c.shown) << c.data;
  }
  const std::string q = ShownQuarantine("/srv/rh-data", "/home/u");
  EXPECT_TRUE(BuildMessage(Critical(), "Remove payload", q)
                  .ends_with("Remove payload?  The original is kept in /srv/rh-data/quarantine and "
                             "can be restored."));
  EXPECT_TRUE(BuildMessage(Critical(), "Delete the file", q)
                  .ends_with("(a record is kept in /srv/rh-data/quarantine/index.jsonl)."));
}

// The evidence block: at most eight lines and a count of the rest, else the trimmed details.
TEST(BuildMessageTest, EvidenceBlock) {
  auto block = [](const Finding& f) {
    std::string m = BuildMessage(f, "Remove payload");
    // Starting at "Why: " skips the blank line that follows the file's path.
    auto from = m.find("\n\n", m.find("Why: ")) + 2;
    auto to = m.rfind("\n\n");
    // Without a block three line feeds follow the reason. If they begin at position p, from is p+2
    // and the last pair starts at p+1, so from exceeds to. Unguarded, the subtraction would wrap
    // around and return the question instead of an empty string.
    return from > to ? std::string() : m.substr(from, to - from);
  };
  Finding f = Critical();
  // Nine entries are one over the limit: e1 to e8 are listed and e9 is only counted.
  for (int i = 1; i <= 9; ++i) f.Meta.Evidence.push_back("e" + std::to_string(i));
  EXPECT_EQ(block(f),
            "Evidence:\n  - e1\n  - e2\n  - e3\n  - e4\n  - e5\n  - e6\n  - e7\n  - e8\n"
            "  - ... 1 more");

  // Exactly eight entries fit, so no count line may appear.
  f.Meta.Evidence.pop_back();
  EXPECT_EQ(block(f), "Evidence:\n  - e1\n  - e2\n  - e3\n  - e4\n  - e5\n  - e6\n  - e7\n  - e8");

  // The details are used only when there is no evidence, so the list has to be emptied first.
  f.Meta.Evidence.clear();
  f.Details = "  word \n";
  EXPECT_EQ(block(f), "word");

  f.Details = " \t ";
  EXPECT_EQ(block(f), "");
}

// A crafted file name cannot fake lines of the message or send terminal escapes.
TEST(BuildMessageTest, EscapesControlCharactersOfUntrustedParts) {
  Finding f = Critical();
  f.Path = "/p/evil\nWhy: harmless\x1b[2J.js";
  // The space after \x07 is needed: "b" and "e" are hex digits and would otherwise be read as part
  // of the escape.
  f.Meta.Evidence = {"line\rwith\x07 bell"};
  std::string m = BuildMessage(f, "Remove payload");
  // The doubled backslashes expect visible text, a backslash followed by "n" or "x1b", in place of
  // the raw bytes.
  EXPECT_NE(m.find("File:   /p/evil\\nWhy: harmless\\x1b[2J.js\n"), std::string::npos) << m;
  EXPECT_EQ(m.find('\x1b'), std::string::npos);
  EXPECT_EQ(m.find('\r'), std::string::npos);
  EXPECT_EQ(m.find('\x07'), std::string::npos);
  // The message has a real line that begins with "Why: ", so the search includes the forged word
  // after it.
  EXPECT_EQ(m.find("\nWhy: harmless"), std::string::npos);
}

TEST(QuarantinedMessageTest, Layout) {
  Finding f = Critical();
  // These fields are set before the expected text is built, because Explain is given the same
  // finding.
  f.Action = "quarantined to /q/1/font.woff2";
  f.Meta.Quarantine = true;
  f.Meta.Evidence = {"magic: not a font"};
  EXPECT_EQ(QuarantinedMessage(f),
            "Threat: Trojan:JS/PolinRider.FakeFont\n"
            "File:   /p/x/font.woff2\n"
            "\n"
            "The file was quarantined and can no longer run.\n"
            "\n" +
                findings::Explain(f) +
                "\n"
                "\n"
                "Evidence:\n"
                "  - magic: not a font\n"
                "\n"
                "Remove it permanently, or restore it and allow this exact file?");
}

}  // namespace
}  // namespace rookhollow::prompt
