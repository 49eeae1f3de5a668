// rookhollow:allow-signatures (this file holds indicator text)
// What an indicator file from elsewhere may make the program do: kill, block and sinkhole only
// what no ordinary machine needs, and never shut out later updates.
#include <fmt/format.h>
#include <gmock/gmock.h>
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
// The oldest version the tests accept (the built-in file's in use).
constexpr const char* kFloor = "2026.1.1.1";

// A small, ordinary indicator file; each case changes one key.
Json Normal() {
  return Json{{"version", "2026.12.1.1"},
              {"literal_signatures", {"SIGALPHA"}},
              {"marker_regexes", {"polin[a-z]+rider"}},
              {"config_files", {"next.config.js"}},
              {"process_regexes", {"\\bnode\\s+\\S*\\.woff2?\\b", "payload-link"}},
              {"process_kill_regexes", {"\\bnpx\\s+-y\\s+payload-link@"}},
              {"rat_dir_names", {"payload-link"}},
              {"fake_font_names", {"fa-solid-400.woff2"}},
              {"malicious_ips", {"198.51.100.7", "203.0.113.9", "192.0.2.44"}},
              {"malicious_hosts", {"c2.example.test", "paste.example.test/b/x1"}}};
}

base::Status VetDoc(const Json& doc) {
  auto db = Parse(doc.dump(), "test");
  EXPECT_TRUE(db) << (db ? "" : db.error().message);
  if (!db) return base::Fail("unparsed");
  return Vet(**db, kToday,
             {.hosts = {{"releases.example.test", "the release host"}},
              .addresses = {{"198.51.100.80", "registry.npmjs.org", "the npm registry"},
                            {"203.0.113.200", "releases.example.test", "the release host"}},
              .floor = kFloor});
}

base::Status VetRunning(const Json& doc, const std::vector<std::string>& running) {
  auto db = Parse(doc.dump(), "test");
  EXPECT_TRUE(db) << (db ? "" : db.error().message);
  if (!db) return base::Fail("unparsed");
  return Vet(**db, kToday, {.running = running, .floor = kFloor});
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
      {"malicious_ips", {"203.0.113.0", "198.51.100.255"}, ""},
      // The addresses of the hosts this machine needs: GitHub's published ranges, and what the
      // needed names resolved to when the file was vetted.
      {"malicious_ips",
       {"198.51.100.7", "140.82.112.3"},
       "malicious_ips \"140.82.112.3\": 140.82.112.3 is an address of github.com (in GitHub's "
       "published ranges of " +
           GitHubRangesDate() + ")"},
      {"malicious_ips",
       {"185.199.110.133"},
       "malicious_ips \"185.199.110.133\": 185.199.110.133 is an address of github.com"},
      {"malicious_ips",
       {"20.26.156.210"},
       "malicious_ips \"20.26.156.210\": 20.26.156.210 is an address of api.github.com"},
      {"malicious_ips",
       {"140.82.52.31", "143.55.79.255", "192.30.255.165"},
       "malicious_ips \"143.55.79.255\": 143.55.79.255 is an address of github.com"},
      {"malicious_ips",
       {"198.51.100.80"},
       "malicious_ips \"198.51.100.80\": 198.51.100.80 is an address of registry.npmjs.org (the "
       "npm registry)"},
      {"malicious_ips",
       {"203.0.113.200"},
       "malicious_ips \"203.0.113.200\": 203.0.113.200 is an address of releases.example.test "
       "(the release host)"},
      // Just outside GitHub's ranges, and an address of another customer of its cloud.
      {"malicious_ips", {"140.82.128.0", "143.55.80.1", "20.26.156.209", "140.82.52.31"}, ""},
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

// What this machine needs to resolve names, and where its alerts go: the vetting knows it.
const Keep kMachine = {
    .hosts = {{"releases.example.test", "the release host"},
              {"hooks.slack.com", "the webhook host"},
              {"upload.corp.example", "the event upload host"},
              {"digest.corp.example", "the digest host"},
              {"iocs.corp.example", "the indicator host"}},
    .names = {"devbox.corp.example", "devbox"},
    .nameservers = {"203.0.113.53"},
    .floor = kFloor,
};

// The refusal of the normal file with one key set, on kMachine; "" when it passes.
std::string RefusalOn(const char* key, const Json& value) {
  Json doc = Normal();
  doc[key] = value;
  auto db = Parse(doc.dump(), "test");
  EXPECT_TRUE(db) << (db ? "" : db.error().message);
  if (!db) return "unparsed";
  auto st = Vet(**db, kToday, kMachine);
  return st ? "" : st.error().message;
}

// Resolvers, the cloud and VPN resolvers, this machine's nameservers and the special blocks are
// never blocked or their connections killed; the real servers of the campaign, and addresses
// just outside each block, still are.
TEST(Vet, RefusesResolverAndSpecialAddresses) {
  const char* kShared = "a shared address (carrier-grade NAT; resolvers of cloud and VPN networks)";
  const std::pair<const char*, const char*> refused[] = {
      {"1.1.1.3", "a public DNS resolver (Cloudflare)"},
      {"1.0.0.3", "a public DNS resolver (Cloudflare)"},
      {"9.9.9.10", "a public DNS resolver (Quad9)"},
      {"9.9.9.11", "a public DNS resolver (Quad9)"},
      {"149.112.112.11", "a public DNS resolver (Quad9)"},
      {"208.67.222.123", "a public DNS resolver (OpenDNS)"},
      {"94.140.14.15", "a public DNS resolver (AdGuard)"},
      {"4.2.2.3", "a public DNS resolver (Level 3)"},
      {"8.26.56.26", "a public DNS resolver (Comodo)"},
      {"64.6.64.6", "a public DNS resolver (Neustar)"},
      {"185.228.168.9", "a public DNS resolver (CleanBrowsing)"},
      {"76.76.2.0", "a public DNS resolver (Control D)"},
      {"100.100.100.100", kShared},
      {"168.63.129.16", "the resolver and host agent of Azure machines"},
      {"100.64.0.1", kShared},
      {"0.0.0.0", "a reserved address (this network)"},
      {"255.255.255.255", "the broadcast address"},
      {"240.0.0.1", "a reserved address (future use)"},
      {"198.18.0.1", "a reserved address (network benchmarking)"},
      {"8.8.4.4", "a public DNS resolver (Google)"},
      {"8.20.247.20", "a public DNS resolver (Comodo)"},
      {"94.140.15.15", "a public DNS resolver (AdGuard)"},
      {"203.0.113.53", "a nameserver of this machine"},
  };
  for (const auto& [address, why] : refused) {
    EXPECT_EQ(RefusalOn("malicious_ips", {address}),
              fmt::format("malicious_ips \"{}\": {}", address, why));
  }
  // Built-in servers of the campaign, and the neighbours of every block.
  for (const char* address :
       {"166.88.54.158", "136.0.9.8",     "23.27.20.143",  "216.126.236.244", "194.11.226.41",
        "140.82.52.31",  "1.1.2.1",       "1.0.1.1",       "9.9.10.9",        "149.112.113.1",
        "208.67.224.1",  "94.140.16.1",   "4.2.3.1",       "8.26.57.1",       "100.63.255.255",
        "100.128.0.1",   "168.63.129.17", "1.255.255.255", "223.255.255.255", "198.20.0.1",
        "203.0.113.54"}) {
    EXPECT_EQ(RefusalOn("malicious_ips", {address}), "") << address;
  }
}

// This machine's names, the loopback aliases and every host the program or its alerts talk to
// are never sinkholed; the campaign's hosts and look-alikes of those names still are.
TEST(Vet, RefusesThisMachinesNamesAndAlertHosts) {
  const std::pair<const char*, const char*> refused[] = {
      {"devbox", "a name of this machine"},
      {"DevBox.corp.example.", "a name of this machine"},
      {"ip6-localhost", "a name of this machine"},
      {"ip6-loopback", "a name of this machine"},
      {"localhost6", "a name of this machine"},
      {"localhost6.localdomain6", "a name of this machine"},
      {"hooks.slack.com", "a chat service that takes alerts"},
      {"discord.com", "a chat service that takes alerts"},
      {"outlook.office.com", "a chat service that takes alerts"},
      {"upload.corp.example", "the event upload host"},
      {"digest.corp.example/api", "the digest host"},
      {"iocs.corp.example", "the indicator host"},
      {"releases.example.test", "the release host"},
      {"api.github.com", "the GitHub host"},
  };
  for (const auto& [name, why] : refused) {
    EXPECT_THAT(RefusalOn("malicious_hosts", {name}),
                ::testing::EndsWith(std::string(" is ") + why))
        << name;
  }
  for (const char* name :
       {"260120.vercel.app", "sfrclak.com", "webhook.site/bb8ca5f6-4175-45d2-b042-fc9ebb8170b7",
        "calendar.app.google/M2ZCvM8ULL56PD1d6", "npnjs.com", "npmjs.help",
        "ddjidd564.github.io/defi-security-best-practices/config.json", "check.git-service.com",
        "devbox2", "devbox.evil.test", "ip6-localhost.evil.test", "slack.com.evil.test",
        "discord-com.example.test", "office.evil.test", "upload.corp.example.evil.test"}) {
    EXPECT_EQ(RefusalOn("malicious_hosts", {name}), "") << name;
  }
}

// Kill patterns aimed at SSH, kernel threads or git's transport are refused, and so is one that
// carries nothing of the campaign; the built-in patterns and a payload path still pass.
TEST(Vet, KillPatternsMustCarrySomethingOfTheCampaign) {
  for (const char* pattern : {
           "^sshd: root@", "^/usr/sbin/sshd$", "^/usr/bin/ssh ", "^\\[", "\\[kworker/",
           "^git-upload-pack", "git-receive-pack",
           "sshd: root@pts/7$",  // no sample line: still nothing of the campaign
           "^/usr/bin/frobd$",   // just a program name
           "^/opt/acme/bin/acme-agent --serve",
           "(sfrclak\\.com|^/usr/sbin/sshd)",  // one branch without the campaign
           "sfrclak\\.com|^/usr/local/bin/frobd",
           "(?:sfrclak\\.com)?/usr/bin/frobd",  // the campaign's part made optional
       }) {
    EXPECT_NE(RefusalOn("process_kill_regexes", {pattern}), "") << pattern;
  }
  for (const char* pattern : {
           "\\bnode(\\.exe)?\\s+\\S*public[/\\\\]fonts[/\\\\]fa-solid-\\d+\\.woff2",
           "\\bnpx(\\.cmd)?\\s+-y\\s+payload-link@",
           "/tmp/\\.payload-link/run\\.js",
           "(198\\.51\\.100\\.7|203\\.0\\.113\\.9)",
           "c2\\.example\\.test|SIGALPHA",
           "(?i:sigalpha)",
       }) {
    EXPECT_EQ(RefusalOn("process_kill_regexes", {pattern}), "") << pattern;
  }
  EXPECT_THAT(RefusalOn("process_kill_regexes", {"^/usr/bin/frobd$"}),
              ::testing::StartsWith(
                  "process_kill_regexes \"^/usr/bin/frobd$\": carries nothing of the campaign"));
}

// A file cannot vouch for a kill pattern with texts that ordinary command lines hold: with
// "sshd", "login" or "sudo" among its signatures, patterns for one user's SSH session, login or
// sudo still carry nothing of the campaign; a distinctive signature of the file still counts.
TEST(Vet, OrdinaryWordsAmongTheSignaturesCarryNothing) {
  Json doc = Normal();
  doc["literal_signatures"] = {"SIGALPHA", "sshd", "sshd-session", "login", "sudo", "tmux",
                               "code-server", "/usr/sbin/sshd"};
  for (const char* pattern : {"^sshd: alice@", "^sshd-session: alice@", "^(?i)SSHD: alice@",
                              "^/usr/sbin/sshd -R", "^login -- alice", "^sudo -u alice",
                              "^tmux: client", "^code-server"}) {
    doc["process_kill_regexes"] = {pattern};
    auto db = Parse(doc.dump(), "test");
    ASSERT_TRUE(db) << db.error().message;
    auto st = Vet(**db, kToday, kMachine);
    ASSERT_FALSE(st) << pattern;
    EXPECT_THAT(st.error().message, ::testing::HasSubstr("carries nothing of the campaign"));
  }
  doc["process_kill_regexes"] = {"\\bnode\\s+\\S*sigalpha\\.js"};
  auto db = Parse(doc.dump(), "test");
  ASSERT_TRUE(db) << db.error().message;
  auto st = Vet(**db, kToday, kMachine);
  EXPECT_TRUE(st) << st.error().message;
}

// A version is a real date: not before the built-in file's, at most two days ahead; one
// outside would outrank every genuine file to come.
TEST(Vet, VersionsMustBePlausibleDates) {
  const auto now = base::timefmt::FromUnix(1797508800);  // 2026-12-17 12:00:00 UTC
  const char* floor = "2026.12.17.1";
  const std::pair<const char*, const char*> cases[] = {
      {"9.1.1.1", "version \"9.1.1.1\": dated before the built-in indicators (2026.12.17.1)"},
      {"3", "version \"3\": not a date (year.month.day.serial)"},
      {"300.12.31.1", "version \"300.12.31.1\": dated before the built-in indicators"},
      {"2026.12.16.9", "version \"2026.12.16.9\": dated before the built-in indicators"},
      {"2026.12.20.1", "version \"2026.12.20.1\": dated more than two days after today"},
      {"2027.12.16.9", "version \"2027.12.16.9\": dated more than two days after today"},
      {"9999.0.0", "version \"9999.0.0\": not a date"},
      {"2026.13.1.1", "version \"2026.13.1.1\": not a date"},
      {"2026.2.30.1", "version \"2026.2.30.1\": not a date"},
      {"2026.12.18", "version \"2026.12.18\": not a date"},
      {"2026.12.18.1.1", "version \"2026.12.18.1.1\": not a date"},
      {"2026.12.18.x", "version \"2026.12.18.x\": not a date"},
      {"zzz", "version \"zzz\": not a date"},
      {"2026.12.17.zzzzzzzzzzzzzzzzzzzzzz", "version \"2026.12.17.zzzzzzzzzzzzzzzzzzzzzz\": not a date"},
      {"2026.12.17.99999999999999999999", "version \"2026.12.17.99999999999999999999\": not a date"},
      {"2026.12.17.999999999999999999", ""},
      {"2026.12.17.2", ""},
      {"2026.12.17.10", ""},
      {"2026.12.19.1", ""},  // two days ahead: a zone far east of UTC
      {"2026.12.18.1", ""},
  };
  for (const auto& [version, want] : cases) {
    auto st = CheckVersion(version, floor, now);
    if (std::string_view(want).empty()) {
      EXPECT_TRUE(st) << version << ": " << st.error().message;
    } else {
      ASSERT_FALSE(st) << version;
      EXPECT_TRUE(st.error().message.starts_with(want)) << st.error().message;
    }
  }
  // The file's version goes through the same check.
  Json doc = Normal();
  doc["version"] = "9.1.1.1";
  auto db = Parse(doc.dump(), "test");
  ASSERT_TRUE(db);
  EXPECT_FALSE(Vet(**db, now, {.floor = floor}));
}

// The ordinary command lines are what they claim: none would be flagged by the built-in
// patterns, and the built-in file passes the vetting.
TEST(Vet, NormalAndBuiltInFilesPass) {
  EXPECT_TRUE(VetDoc(Normal()));
  auto bundled = Load("");
  ASSERT_TRUE(bundled);
  auto st = Vet(**bundled, base::timefmt::Now(),
                {.hosts = {{"releases.rookhollow.invalid", "the release host"}}});
  EXPECT_TRUE(st) << st.error().message;
}

}  // namespace
}  // namespace rookhollow::iocs
