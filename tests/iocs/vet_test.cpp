// What an indicator file from elsewhere may make the program do: kill, block and sinkhole only
// what no ordinary machine needs, and never shut out later updates.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "base/timefmt.h"
#include "iocs/iocs.h"

namespace rookhollow::iocs {
namespace {

using Json = base::json::Json;

// 2026-12-16 12:00:00 UTC.
const base::timefmt::Time kToday = base::timefmt::FromUnix(1797422400);

// A small, ordinary indicator file; each case changes one key.
Json Normal() {
  return Json{{"version", "2026.12.1.1"},
              {"literal_signatures", {"SIGALPHA"}},
              {"marker_regexes", {"polin[a-z]+rider"}},
              {"config_files", {"next.config.js"}},
              {"process_regexes", {"\\bnode\\s+\\S*\\.woff2?\\b", "payload-link"}},
              {"process_kill_regexes", {"\\bnpx\\s+-y\\s+payload-link@"}},
              {"malicious_ips", {"198.51.100.7", "203.0.113.9", "0.1.2.3"}},
              {"malicious_hosts", {"c2.example.test", "paste.example.test/b/x1"}}};
}

base::Status VetDoc(const Json& doc) {
  auto db = Parse(doc.dump(), "test");
  EXPECT_TRUE(db) << (db ? "" : db.error().message);
  if (!db) return base::Fail("unparsed");
  return Vet(**db, kToday, {"releases.example.test"});
}

base::Status VetRunning(const Json& doc, const std::vector<std::string>& running) {
  auto db = Parse(doc.dump(), "test");
  EXPECT_TRUE(db) << (db ? "" : db.error().message);
  if (!db) return base::Fail("unparsed");
  return Vet(**db, kToday, {}, running);
}

TEST(Vet, RefusesEachShapeThatActsOutsideTheCampaign) {
  struct Case {
    std::string key;
    Json value;
    std::string want;  // the refusal (its beginning); "" when accepted
  };
  const std::vector<Case> cases = {
      {"process_kill_regexes", {".*"}, "process_kill_regexes \".*\": matches every command line"},
      {"process_kill_regexes", {"^$"}, "process_kill_regexes \"^$\": matches every command line"},
      {"process_kill_regexes",
       {"payload-link", "sleep"},
       "process_kill_regexes \"sleep\": matches the ordinary command line "},
      {"process_regexes",
       {"python"},
       "process_regexes \"python\": matches the ordinary command line "},
      {"process_regexes",
       {"^node\\b"},
       "process_regexes \"^node\\\\b\": matches the ordinary command line \"node"},
      {"process_regexes",
       {"bin.sh"},
       "process_regexes \"bin.sh\": matches the ordinary command line \"/bin/sh"},
      {"process_kill_regexes",
       {"rookhollow"},
       "process_kill_regexes \"rookhollow\": matches the ordinary command line \"rookhollow"},
      {"malicious_ips",
       {"198.51.100.7", "127.0.0.1"},
       "malicious_ips \"127.0.0.1\": a loopback address"},
      {"malicious_ips", {"10.1.2.3"}, "malicious_ips \"10.1.2.3\": a private address"},
      {"malicious_ips", {"172.20.0.1"}, "malicious_ips \"172.20.0.1\": a private address"},
      {"malicious_ips", {"192.168.1.1"}, "malicious_ips \"192.168.1.1\": a private address"},
      {"malicious_ips",
       {"169.254.169.254"},
       "malicious_ips \"169.254.169.254\": a link-local address"},
      {"malicious_ips", {"224.0.0.251"}, "malicious_ips \"224.0.0.251\": a multicast address"},
      {"malicious_ips", {"8.8.8.8"}, "malicious_ips \"8.8.8.8\": a public DNS resolver"},
      {"malicious_ips", {"1.1.1.1"}, "malicious_ips \"1.1.1.1\": a public DNS resolver"},
      {"malicious_ips", {"172.32.0.1", "11.0.0.1"}, ""},  // just outside the private ranges
      // The firewall tools read a leading zero as octal: 1.1.1.1, 8.8.8.8 and 10.0.0.1.
      {"malicious_ips",
       {"1.1.1.01"},
       "malicious_ips \"1.1.1.01\": not an IPv4 address in plain dotted-decimal form (four "
       "numbers 0 to 255, no leading zeros)"},
      {"malicious_ips",
       {"198.51.100.7", "8.8.8.010"},
       "malicious_ips \"8.8.8.010\": not an IPv4 address in plain dotted-decimal form (four "
       "numbers 0 to 255, no leading zeros)"},
      {"malicious_ips",
       {"012.0.0.1"},
       "malicious_ips \"012.0.0.1\": not an IPv4 address in plain dotted-decimal form (four "
       "numbers 0 to 255, no leading zeros)"},
      {"malicious_ips",
       {"999.1.1.1"},
       "malicious_ips \"999.1.1.1\": not an IPv4 address in plain dotted-decimal form (four "
       "numbers 0 to 255, no leading zeros)"},
      {"malicious_ips", {"100.64.0.10", "203.0.113.0", "198.51.100.255"}, ""},
      // Every node script but server.js, every inline shell, nearly every command line.
      {"process_kill_regexes",
       {"node [^s]"},
       "process_kill_regexes \"node [^s]\": matches the ordinary command line "},
      {"process_kill_regexes",
       {"bash -c "},
       "process_kill_regexes \"bash -c \": matches the ordinary command line "},
      {"process_regexes",
       {"[a-z]{3}[ /]"},
       "process_regexes \"[a-z]{3}[ /]\": matches the ordinary command line "},
      {"process_kill_regexes",
       {"^.{40,}$"},
       "process_kill_regexes \"^.{40,}$\": matches the ordinary command line "},
      {"process_kill_regexes",
       {"\\bnpm\\s+(ci|install)"},
       "process_kill_regexes \"\\\\bnpm\\\\s+(ci|install)\": matches the ordinary "
       "command line "},
      {"malicious_hosts",
       {"localhost"},
       "malicious_hosts \"localhost\": localhost is a name of this machine"},
      {"malicious_hosts",
       {"github.com"},
       "malicious_hosts \"github.com\": github.com is the GitHub host"},
      {"malicious_hosts",
       {"API.GitHub.com./repos"},
       "malicious_hosts \"API.GitHub.com./repos\": api.github.com is the GitHub host"},
      {"malicious_hosts",
       {"registry.npmjs.org/evil"},
       "malicious_hosts \"registry.npmjs.org/evil\": registry.npmjs.org is the npm registry"},
      {"malicious_hosts",
       {"releases.example.test"},
       "malicious_hosts \"releases.example.test\": releases.example.test is the release host"},
      {"malicious_hosts", {"notgithub.com", "github.com.evil.test"}, ""},
      // Names under the domains developer tools fetch from, not only the exact names.
      {"malicious_hosts",
       {"objects.githubusercontent.com"},
       "malicious_hosts \"objects.githubusercontent.com\": objects.githubusercontent.com is a "
       "GitHub content host"},
      {"malicious_hosts",
       {"registry.yarnpkg.com"},
       "malicious_hosts \"registry.yarnpkg.com\": registry.yarnpkg.com is the Yarn registry"},
      {"malicious_hosts",
       {"www.npmjs.com"},
       "malicious_hosts \"www.npmjs.com\": www.npmjs.com is the npm registry"},
      {"malicious_hosts",
       {"files.pythonhosted.org/packages/x"},
       "malicious_hosts \"files.pythonhosted.org/packages/x\": files.pythonhosted.org is the "
       "Python package index"},
      {"malicious_hosts",
       {"PROXY.golang.org"},
       "malicious_hosts \"PROXY.golang.org\": proxy.golang.org is the Go module proxy and "
       "downloads"},
      {"malicious_hosts",
       {"static.crates.io"},
       "malicious_hosts \"static.crates.io\": static.crates.io is the Rust crate registry"},
      {"malicious_hosts",
       {"registry-1.docker.io"},
       "malicious_hosts \"registry-1.docker.io\": registry-1.docker.io is the Docker registry"},
      {"malicious_hosts",
       {"pypi.org"},
       "malicious_hosts \"pypi.org\": pypi.org is the Python "
       "package index"},
      // Hosting platforms of anyone's site stay open to sinkholing, as do look-alikes.
      {"malicious_hosts",
       {"evil-app.vercel.app", "pypi-org.example.test", "npmjs.org.evil.test"},
       ""},
      {"version", "9999.0.0", "version \"9999.0.0\": more than a year ahead of today"},
      {"version", "2027.12.17.1", "version \"2027.12.17.1\": more than a year ahead of today"},
      {"version", "zzz", "version \"zzz\": not a date (year.month.day.serial)"},
      {"version", "2027.12.16.9", ""},  // exactly a year ahead
      {"version", "2025.10.1.1", ""},
  };
  for (const auto& c : cases) {
    Json doc = Normal();
    doc[c.key] = c.value;
    auto st = VetDoc(doc);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.key << " " << c.value.dump() << ": " << st.error().message;
    } else {
      ASSERT_FALSE(st) << c.key << " " << c.value.dump();
      EXPECT_TRUE(st.error().message.starts_with(c.want)) << st.error().message;
    }
  }
}

// Patterns and names aimed at what a developer machine or build server cannot lose, past the
// common forms: shells installed elsewhere, remote sessions, network and script tools, other
// terminals, the processes of the system itself, and more package and download hosts.
TEST(Vet, RefusesPatternsAndNamesAimedAtLessCommonOrdinaryTargets) {
  auto with = [](const char* key, const char* value) {
    Json doc = Normal();
    doc[key] = {value};
    return VetDoc(doc);
  };
  for (const char* pattern : {
           "^/usr/local/bin/bash",
           "^/opt/homebrew/bin/(ba|z)sh",
           "/nix/store/.*/bin/bash",
           "sshd: [a-z]+@notty",
           "sshd-session",
           "mosh-server",
           "ssh -T",
           "scp",
           "rsync",
           "curl",
           "wget",
           "perl",
           "mono",
           "Rscript",
           "journalctl",
           "emacsclient",
           "tilix",
           "terminator",
           "foot",
           "^init",
           "dhclient",
           "agetty",
           "WindowServer",
           "smss\\.exe",
           "csrss\\.exe",
           "winlogon\\.exe",
           "lsass\\.exe",
           "MsMpEng",
       }) {
    auto st = with("process_kill_regexes", pattern);
    ASSERT_FALSE(st) << pattern;
    EXPECT_TRUE(st.error().message.find("matches the ordinary command line") != std::string::npos)
        << st.error().message;
  }
  for (const char* name : {
           "repo.maven.apache.org",
           "dl-cdn.alpinelinux.org",
           "mirrors.fedoraproject.org",
           "formulae.brew.sh",
           "gcr.io",
           "us-docker.pkg.dev",
           "dl.google.com",
           "registry.k8s.io",
           "releases.hashicorp.com",
           "registry.terraform.io",
           "huggingface.co",
           "conda.anaconda.org",
           "repo.anaconda.com",
           "pub.dev",
           "repo.hex.pm",
           "cdn.cocoapods.org",
           "www.cpan.org",
           "hackage.haskell.org",
       }) {
    EXPECT_FALSE(with("malicious_hosts", name)) << name;
  }
}

// What runs here counts too: a pattern that matches the command lines of several different
// programs is aimed at ordinary work, while one for a payload running right now still passes.
TEST(Vet, RefusesPatternsThatMatchManyRunningPrograms) {
  const std::vector<std::string> running = {
      "/opt/acme/bin/acme-daemon --acme-watch",
      "/usr/local/bin/acme-sync --acme-watch",
      "/usr/bin/acmectl --acme-watch status",
      "node /tmp/.cache/fa-solid-400.woff2 --acme-watch",
      "sh -c node /tmp/.cache/fa-solid-400.woff2 --acme-watch",
  };
  Json doc = Normal();
  doc["process_kill_regexes"] = {"--acme-watch"};
  auto st = VetRunning(doc, running);
  ASSERT_FALSE(st);
  EXPECT_EQ(
      st.error().message,
      "process_kill_regexes \"--acme-watch\": matches the command lines of 3 different running "
      "programs, such as \"/opt/acme/bin/acme-daemon --acme-watch\"");

  doc["process_kill_regexes"] = {"fa-solid-\\d+\\.woff2"};
  EXPECT_TRUE(VetRunning(doc, running));
}

// The ordinary command lines are what they claim: none would be flagged by the built-in
// patterns, and the built-in file passes the vetting.
TEST(Vet, NormalAndBuiltInFilesPass) {
  EXPECT_TRUE(VetDoc(Normal()));
  auto bundled = Load("");
  ASSERT_TRUE(bundled);
  auto st = Vet(**bundled, base::timefmt::Now(), {"releases.rookhollow.invalid"});
  EXPECT_TRUE(st) << st.error().message;
}

}  // namespace
}  // namespace rookhollow::iocs
