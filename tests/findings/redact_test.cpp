#include "findings/redact.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json.h"

namespace rookhollow::testing {
namespace {

using findings::Redactor;
namespace json = base::json;

TEST(Redactor, SecretShapesValuesAndURLCredentials) {
  const Redactor empty;
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"password=abc", "password=abc"},
      {"password=abcdef", "password=<redacted>"},
      {R"({"upload_key":"abcdefgh"})", R"({"upload_key":"<redacted>"})"},
      {"GITHUB_TOKEN=ghp_" + std::string(36, 'a'), "GITHUB_TOKEN=<redacted>"},
      {"clone https://bob:hunter22@github.com/x.git", "clone https://<redacted>@github.com/x.git"},
      {"key AKIAABCDEFGHIJKLMNOP here", "key <redacted> here"},
      {"xoxb-1234567890-abc", "<redacted>"},
      {"sk-" + std::string(24, 'Z'), "<redacted>"},
      {"sb_secret_" + std::string(20, 'q'), "<redacted>"},
      {"github_pat_" + std::string(30, '_'), "<redacted>"},
      {"t=eyJhbGciOiJI.eyJzdWIiOiIx.sigsigsig1", "t=<redacted>"},
      {"Authorization: Bearer abcdef123456", "Authorization: Bearer <redacted>"},
      {"authorization: Basic dXNlcjpwYXNzd29yZA==", "authorization: Basic <redacted>"},
      {"client_secret: 'longsecretvalue', next", "client_secret: '<redacted>', next"},
      {"nothing to see here", "nothing to see here"},
  };
  for (const auto& c : cases) EXPECT_EQ(empty.Text(c.in), c.out) << c.in;
}

// The token shapes developers carry, each masked where it stands; ordinary text that merely
// resembles one stays as it is.
TEST(Redactor, ServiceTokensOfManyKindsAndNoFalseMasks) {
  const Redactor empty;
  const std::string a36(36, 'a'), x24 = "AbCdEfGhIjKlMnOpQrStUvWx";
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"//registry.npmjs.org/:_authToken npm_" + a36,
       "//registry.npmjs.org/:_authToken <redacted>"},
      {"NPM=npm_" + a36 + " next", "NPM=<redacted> next"},
      {"gitlab glpat-" + x24 + " end", "gitlab <redacted> end"},
      {"deploy gldt-" + x24, "deploy <redacted>"},
      {"runner glrt-" + x24, "runner <redacted>"},
      {"posted to https://hooks.slack.com/services/T0000AAAA/B1111BBBB/" + x24 + " ok",
       "posted to <redacted> ok"},
      {"app xapp-1-A0B1C2D3E4-" + x24, "app <redacted>"},
      {"refresh xoxe.xoxp-1-" + x24, "refresh <redacted>"},
      {"stripe sk_live_" + x24, "stripe <redacted>"},
      {"stripe rk_test_" + x24, "stripe <redacted>"},
      {"hook whsec_" + x24 + x24, "hook <redacted>"},
      {"openai sk-proj-" + x24 + x24, "openai <redacted>"},
      {"anthropic sk-ant-api03-" + x24, "anthropic <redacted>"},
      {"maps AIza" + x24 + "0123456789a", "maps <redacted>"},
      {"jwt eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.c2lnbmF0dXJlMTIz", "jwt <redacted>"},
      {"proxy http://deploy:" + x24 + "@proxy.corp.example:3128/",
       "proxy http://<redacted>@proxy.corp.example:3128/"},
      // Ordinary text.
      {"disk-usage-report-generator-2024-final", "disk-usage-report-generator-2024-final"},
      {"risk-assessment-framework-second-edition", "risk-assessment-framework-second-edition"},
      {"npm_config_cache=/tmp/npm npm_lifecycle_event=build",
       "npm_config_cache=/tmp/npm npm_lifecycle_event=build"},
      {"see https://hooks.slack.com/ for details", "see https://hooks.slack.com/ for details"},
      {"task_live_update_schedule and desk_test_results_summary",
       "task_live_update_schedule and desk_test_results_summary"},
      {"AIzawa Hiroshi wrote glpat docs", "AIzawa Hiroshi wrote glpat docs"},
      {"-----BEGIN PUBLIC KEY-----", "-----BEGIN PUBLIC KEY-----"},
      {"https://github.com/octo/repo.git@main", "https://github.com/octo/repo.git@main"},
  };
  for (const auto& c : cases) EXPECT_EQ(empty.Text(c.in), c.out) << c.in;

  // A key block is masked whole also when a log tail cuts it off, and in its PGP form.
  EXPECT_EQ(empty.Text("key:\n-----BEGIN RSA PRIVATE KEY-----\nMIIEow" + x24 + "\n" + x24),
            "key:\n<redacted>");
  EXPECT_EQ(empty.Text("-----BEGIN PGP PRIVATE KEY BLOCK-----\n\nlQOYBF" + x24 +
                       "\n=AbCd\n-----END PGP PRIVATE KEY BLOCK-----\n. done"),
            "<redacted>\n. done");
}

// Secrets written as a name with blanks around its "=", as a flag with its value in the next
// word, inside a URL's user part, or in the shape of another service's token; each beside the
// ordinary text it resembles, which stays readable. -p is a password only after the programs
// that take it so (MySQL and MariaDB clients, sshpass, the MongoDB tools, a registry login).
TEST(Redactor, MoreSecretKindsAndTheirLookAlikes) {
  const Redactor empty;
  const std::string b40 = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
  const std::string x27 = "AbCdEfGhIjKlMnOpQrStUvWxYz0";
  const std::string account_key(86, 'Q');
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"aws_secret_access_key = " + b40, "aws_secret_access_key = <redacted>"},
      {"AWS_SECRET_ACCESS_KEY=" + b40, "AWS_SECRET_ACCESS_KEY=<redacted>"},
      {"id ASIAIOSFODNN7EXAMPLE used", "id <redacted> used"},
      {"pypi-AgEIcHlwaS5vcmc" + x27 + x27, "<redacted>"},
      {"login dckr_pat_" + x27, "login <redacted>"},
      {"HF_TOKEN hf_" + x27 + "abcdefg", "HF_TOKEN <redacted>"},
      {"post https://discord.com/api/webhooks/112233445566778899/" + x27 + " done",
       "post <redacted> done"},
      {"post https://contoso.webhook.office.com/webhookb2/1a2b3c4d-0000-1111-2222-333344445555@"
       "9f8e7d6c-0000-1111-2222-333344445555/IncomingWebhook/0123abcd/1a2b3c4d done",
       "post <redacted> done"},
      {"DefaultEndpointsProtocol=https;AccountName=acct;AccountKey=" + account_key +
           "==;EndpointSuffix=core.windows.net",
       "DefaultEndpointsProtocol=https;AccountName=acct;AccountKey=<redacted>;"
       "EndpointSuffix=core.windows.net"},
      {"mysqldump --password hunter2 db", "mysqldump --password <redacted> db"},
      {"psql --db-password 'hunter2' -h db", "psql --db-password '<redacted>' -h db"},
      {"mysql -u root -p hunter2 -h db", "mysql -u root -p <redacted> -h db"},
      {"/usr/bin/mysql -uroot -phunter2 shop", "/usr/bin/mysql -uroot -p<redacted> shop"},
      {"sshpass -p hunter2 ssh -p 2222 host", "sshpass -p <redacted> ssh -p 2222 host"},
      {"docker login -u bob -p hunter2 ghcr.io", "docker login -u bob -p <redacted> ghcr.io"},
      {"gh auth --token abc123 x", "gh auth --token <redacted> x"},
      {"git clone https://" + x27 + "@github.com/o/r.git",
       "git clone https://<redacted>@github.com/o/r.git"},
      {R"({"cmd":"tool --token "abc123" x"})", R"({"cmd":"tool --token "<redacted>" x"})"},
      // Look-alikes that stay.
      {"mkdir -p build/out && ssh -p 2222 host", "mkdir -p build/out && ssh -p 2222 host"},
      {"docker run -p 8080:80 nginx; psql -p 5432 -h db",
       "docker run -p 8080:80 nginx; psql -p 5432 -h db"},
      {"mysql -u root -p; mkdir -p dir", "mysql -u root -p; mkdir -p dir"},
      {"git add -p src", "git add -p src"},
      {"--token-file /run/t --password", "--token-file /run/t --password"},
      {"tokenizer: bert-base-uncased", "tokenizer: bert-base-uncased"},
      {"EURASIAIOSFODNN7EXAMPLE ASIAN_MARKETS", "EURASIAIOSFODNN7EXAMPLE ASIAN_MARKETS"},
      {"hf_hub_download pypi-simple dckr_pat_x", "hf_hub_download pypi-simple dckr_pat_x"},
      {"https://discord.com/channels/1/2 https://teams.microsoft.com/l/channel/x",
       "https://discord.com/channels/1/2 https://teams.microsoft.com/l/channel/x"},
      {"AccountName=acct;AccountKey=short", "AccountName=acct;AccountKey=short"},
      {"ssh://git@github.com/o/r.git git@github.com:o/r.git",
       "ssh://git@github.com/o/r.git git@github.com:o/r.git"},
  };
  for (const auto& c : cases) EXPECT_EQ(empty.Text(c.in), c.out) << c.in;
}

// An armored key carries header lines ("Version: ...", "Comment: https://...") before its key
// text: whole or cut off by a log tail, nothing of the key is left. A URL whose user part is
// empty still has its password masked.
TEST(Redactor, ArmoredKeyWithHeadersAndPasswordWithoutUser) {
  const Redactor empty;
  const std::string x24 = "AbCdEfGhIjKlMnOpQrStUvWx";
  const std::string armored =
      "-----BEGIN PGP PRIVATE KEY BLOCK-----\nVersion: Keybase OpenPGP v2.0.76\nComment: "
      "https://keybase.io/download\n\nxcLYBF" +
      x24 + "\n" + x24 + "\n=AbCd\n";
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {armored + "-----END PGP PRIVATE KEY BLOCK-----\ndone", "<redacted>\ndone"},
      {"tail:\n" + armored, "tail:\n<redacted>"},
      {"-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,3F17\n\n" +
           x24,
       "<redacted>"},
      {"clone https://:" + x24 + "@git.example.com/x.git",
       "clone https://<redacted>@git.example.com/x.git"},
      {"see http://example.com:8080/a@b", "see http://example.com:8080/a@b"},
  };
  for (const auto& c : cases) {
    const std::string out = empty.Text(c.in);
    EXPECT_EQ(out, c.out) << c.in;
    EXPECT_EQ(out.find(x24), std::string::npos) << c.in;
  }
}

TEST(Redactor, PrivateKeyBlockBecomesOneMask) {
  const Redactor empty;
  std::string pem =
      "before\n-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\nBBBB\n-----END OPENSSH PRIVATE "
      "KEY-----\nafter /home/alice";
  EXPECT_EQ(empty.Text(pem), "before\n<redacted>\nafter /home/alice");
}

TEST(Redactor, IdentitySteps) {
  const Redactor r{.Home = "/home/alice", .User = "alice", .Host = "devbox"};
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"/home/alice/project by alice", "~/project by <user>"},
      {"malice alice_backup", "malice alice_backup"},
      {"alice: (alice)", "<user>: (<user>)"},
      {"alice alice", "<user> <user>"},
      {"built on devbox-2.local", "built on <host>-2.local"},
  };
  for (const auto& c : cases) EXPECT_EQ(r.Text(c.in), c.out) << c.in;

  // Meta characters in a user name are taken literally.
  const Redactor meta{.User = "a.b+"};
  EXPECT_EQ(meta.Text("a.b+ axb+ aab"), "<user> axb+ aab");

  // A short host name is replaced where it stands alone, never inside a word; a short user
  // name and a root home are never replaced.
  const Redactor short_ids{.Home = "/", .User = "al", .Host = "db"};
  EXPECT_EQ(short_ids.Text("/db/al"), "/<host>/al");
  EXPECT_EQ(short_ids.Text("host db: dbx adb db"), "host <host>: dbx adb <host>");

  // A Windows home inside JSON text.
  const Redactor win{.Home = R"(C:\Users\alice)"};
  EXPECT_EQ(win.Text(R"({"path":"C:\\Users\\alice\\x"})"), R"({"path":"~\\x"})");
}

TEST(Redactor, JSONStaysValid) {
  const Redactor r{.Home = "/home/alice"};
  auto v = json::Parse(R"({"token":"abcdef\"gh","data":{"upload_key":"zzzzzzzz","n":3},)"
                       R"("list":["/home/alice/a",1,true,null]})");
  ASSERT_TRUE(v);
  json::Json out = r.JSON(*v);
  std::string text = json::Marshal(out);
  EXPECT_TRUE(json::Parse(text)) << text;
  EXPECT_EQ(out["token"], "<redacted>\"gh");
  EXPECT_EQ(out["data"]["upload_key"], "<redacted>");
  EXPECT_EQ(out["data"]["n"], 3);
  EXPECT_EQ(out["list"][0], "~/a");
  EXPECT_EQ(out["list"][3], nullptr);
  // Whole-text masking of the same document stops the value before the escaped quote.
  EXPECT_TRUE(json::Parse(r.Text(json::Marshal(*v))));
}

// Secrets in quotes that are escaped (JSON text of a log line), in single quotes after -p, and
// under the AWS credential document's name; the masked text of a JSON line stays JSON.
TEST(Redactor, EscapedAndQuotedSecretValues) {
  const Redactor r;
  const std::string key = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
  struct Case {
    std::string in, want;
  } cases[] = {
      {"AWS_SECRET_ACCESS_KEY=\"" + key + "\"", "AWS_SECRET_ACCESS_KEY=\"<redacted>\""},
      {"AWS_SECRET_ACCESS_KEY=\\\"" + key + "\\\" x", "AWS_SECRET_ACCESS_KEY=\\\"<redacted>\\\" x"},
      {"{\\\"aws_secret_access_key\\\":\\\"" + key + "\\\"}",
       "{\\\"aws_secret_access_key\\\":\\\"<redacted>\\\"}"},
      {"\"SecretAccessKey\": \"" + key + "\"", "\"SecretAccessKey\": \"<redacted>\""},
      {"mysql -uroot -p'hunter22' db", "mysql -uroot -p'<redacted>' db"},
      {"mysql -uroot -p\\\"hunter22\\\" db", "mysql -uroot -p\\\"<redacted>\\\" db"},
      {"password=abc\\def12", "password=<redacted>"},
      {"MYSQL.EXE -u root -pS3cretpw db", "MYSQL.EXE -u root -p<redacted> db"},
      // look-alikes
      {"secretary: johnsmith", "secretary: johnsmith"},
      {"ssh -p '2222' host", "ssh -p '2222' host"},
      {"MySQL -u root -P 3306 db", "MySQL -u root -P 3306 db"},
  };
  for (const auto& c : cases) EXPECT_EQ(r.Text(c.in), c.want) << c.in;

  const std::string line = json::Marshal(json::Json{
      {"cmd", "export PASSWORD=\"hunter2222\" && mysql -p'pw0rd99' --token \"t0k3n99\""}});
  const std::string masked = r.Text(line);
  EXPECT_TRUE(json::Parse(masked)) << masked;
  for (const char* secret : {"hunter2222", "pw0rd99", "t0k3n99"}) {
    EXPECT_EQ(masked.find(secret), std::string::npos) << masked;
  }
}

TEST(RedactValue, MasksStringsOnlyAndKeepsKeys) {
  auto v = json::Parse(R"({"alice":["alice","x",2],"k":1.5})");
  ASSERT_TRUE(v);
  auto out = findings::redact_value(*v, [](std::string_view s) {
    return std::string(s) == "alice" ? std::string("<user>") : std::string(s);
  });
  EXPECT_EQ(json::Dump(out, {.indent = "", .escape_html = false}),
            R"({"alice":["<user>","x",2],"k":1.5})");
  EXPECT_EQ((*v)["alice"][0], "alice");
}

}  // namespace
}  // namespace rookhollow::testing
