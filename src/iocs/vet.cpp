// What an indicator file from elsewhere may make this program do.
#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <set>
#include <string_view>
#include <utility>

#include "base/quote.h"
#include "base/strings.h"
#include "iocs/iocs.h"

namespace rookhollow::iocs {
namespace {

// Public DNS resolvers: Google, Cloudflare, Quad9, OpenDNS, Level 3, AdGuard.
constexpr std::array<std::string_view, 14> kPublicResolvers = {
    "8.8.8.8",         "8.8.4.4",        "1.1.1.1",        "1.0.0.1", "9.9.9.9",
    "149.112.112.112", "208.67.222.222", "208.67.220.220", "4.2.2.1", "4.2.2.2",
    "94.140.14.14",    "94.140.15.15",   "1.1.1.2",        "1.0.0.2",
};

// The program a command line starts: the base name of its first word.
std::string_view program_of(std::string_view cmd) {
  cmd = base::strings::TrimSpace(cmd);
  cmd = cmd.substr(0, cmd.find_first_of(" \t"));
  if (size_t slash = cmd.find_last_of("/\\"); slash != std::string_view::npos) {
    cmd.remove_prefix(slash + 1);
  }
  return cmd;
}

// A payload pattern matches the processes of one payload. One that matches the command lines of
// this many different programs running here is aimed at ordinary work; fewer are let through, so
// a pattern for a payload that is running right now still installs.
constexpr size_t kRunningProgramsRefused = 3;

base::Status check_patterns(std::string_view key, const std::vector<std::string>& entries,
                            const std::vector<base::re::Regex>& compiled,
                            const std::vector<std::string>& running) {
  for (size_t i = 0; i < compiled.size() && i < entries.size(); ++i) {
    for (std::string_view line : OrdinaryCommandLines()) {
      if (!compiled[i].Match(line)) continue;
      if (line.empty()) {
        return base::Failf("{} {}: matches every command line", key, base::Quote(entries[i]));
      }
      return base::Failf("{} {}: matches the ordinary command line {}", key,
                         base::Quote(entries[i]), base::Quote(line));
    }
    std::set<std::string_view> programs;
    std::string_view example;
    for (const auto& line : running) {
      if (!compiled[i].Match(line) || !programs.insert(program_of(line)).second) continue;
      if (example.empty()) example = line;
      if (programs.size() >= kRunningProgramsRefused) {
        return base::Failf(
            "{} {}: matches the command lines of {} different running programs, "
            "such as {}",
            key, base::Quote(entries[i]), programs.size(), base::Quote(example));
      }
    }
  }
  return {};
}

// Why an address must never be blocked, or "".
std::string_view reserved_address(uint32_t a, std::string_view text) {
  const uint32_t first = a >> 24, second = (a >> 16) & 0xFF;
  if (first == 127) return "a loopback address";
  if (first == 10 || (first == 172 && second >= 16 && second <= 31) ||
      (first == 192 && second == 168)) {
    return "a private address";
  }
  if (first == 169 && second == 254) return "a link-local address";
  if (first >= 224 && first <= 239) return "a multicast address";
  for (std::string_view r : kPublicResolvers) {
    if (r == text) return "a public DNS resolver";
  }
  return "";
}

bool is_or_under(std::string_view name, std::string_view domain) {
  return name == domain || (name.size() > domain.size() && name.ends_with(domain) &&
                            name[name.size() - domain.size() - 1] == '.');
}

// Domains whose hosts the tools of a developer machine or build server fetch code, packages,
// images and updates from; sinkholing any name under them breaks that work. (Hosting platforms
// that serve anyone's site, such as vercel.app, are not among them: campaigns live there.)
constexpr std::pair<std::string_view, std::string_view> kDeveloperDomains[] = {
    {"github.com", "the GitHub host"},
    {"githubusercontent.com", "a GitHub content host"},
    {"githubassets.com", "a GitHub content host"},
    {"ghcr.io", "the GitHub container registry"},
    {"gitlab.com", "the GitLab host"},
    {"bitbucket.org", "the Bitbucket host"},
    {"npmjs.org", "the npm registry"},
    {"npmjs.com", "the npm registry"},
    {"yarnpkg.com", "the Yarn registry"},
    {"nodejs.org", "the Node.js download host"},
    {"jsdelivr.net", "a package CDN"},
    {"unpkg.com", "a package CDN"},
    {"deno.land", "the Deno registry"},
    {"jsr.io", "the JSR registry"},
    {"bun.sh", "the Bun download host"},
    {"pypi.org", "the Python package index"},
    {"pythonhosted.org", "the Python package index"},
    {"python.org", "the Python host"},
    {"golang.org", "the Go module proxy and downloads"},
    {"go.dev", "the Go host"},
    {"crates.io", "the Rust crate registry"},
    {"rust-lang.org", "the Rust host"},
    {"rubygems.org", "the RubyGems registry"},
    {"packagist.org", "the Packagist registry"},
    {"nuget.org", "the NuGet registry"},
    {"maven.org", "the Maven registry"},
    {"gradle.org", "the Gradle host"},
    {"docker.io", "the Docker registry"},
    {"docker.com", "the Docker host"},
    {"quay.io", "a container registry"},
    {"visualstudio.com", "the editor extension marketplace"},
    {"vscode-cdn.net", "the editor download host"},
    {"open-vsx.org", "the editor extension marketplace"},
    {"debian.org", "an operating system package host"},
    {"ubuntu.com", "an operating system package host"},
    {"fedoraproject.org", "an operating system package host"},
    {"alpinelinux.org", "an operating system package host"},
    {"archlinux.org", "an operating system package host"},
    {"brew.sh", "the Homebrew host"},
    {"apache.org", "the Maven registry and Apache downloads"},
    {"gcr.io", "a Google container registry"},
    {"pkg.dev", "a Google container and package registry"},
    {"dl.google.com", "the Google download host"},
    {"k8s.io", "the Kubernetes registry and downloads"},
    {"hashicorp.com", "the HashiCorp download host"},
    {"terraform.io", "the Terraform registry"},
    {"huggingface.co", "the model and data set hub"},
    {"anaconda.org", "the Conda package host"},
    {"anaconda.com", "the Conda package host"},
    {"pub.dev", "the Dart and Flutter registry"},
    {"hex.pm", "the Hex registry"},
    {"cocoapods.org", "the CocoaPods registry"},
    {"cpan.org", "the CPAN registry"},
    {"haskell.org", "the Haskell package host"},
};

// Why a name must never be sinkholed, or "".
std::string reserved_name(std::string_view name, const std::vector<std::string>& extra) {
  if (is_or_under(name, "localhost") || name == "localhost.localdomain")
    return "a name of this machine";
  for (const auto& [domain, what] : kDeveloperDomains) {
    if (is_or_under(name, domain)) return std::string(what);
  }
  for (const auto& e : extra) {
    if (!e.empty() && name == base::strings::AsciiLower(e)) return "the release host";
  }
  return "";
}

// A field of digits as a number (saturating); none when it holds anything else.
std::optional<uint64_t> number(std::string_view s) {
  if (s.empty() || s.size() > 18) return s.empty() ? std::nullopt : std::optional<uint64_t>(~0ull);
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

base::Status check_version(std::string_view version, base::timefmt::Time now) {
  auto fields = base::strings::Split(version, ".");
  std::array<uint64_t, 3> date = {0, 0, 0};
  for (size_t i = 0; i < date.size() && i < fields.size(); ++i) {
    auto n = number(fields[i]);
    if (!n) {
      if (i == 0) {
        return base::Failf("version {}: not a date (year.month.day.serial)", base::Quote(version));
      }
      break;
    }
    date[i] = *n;
  }
  using namespace std::chrono;
  const year_month_day today{floor<days>(time_point_cast<system_clock::duration>(now))};
  const std::array<uint64_t, 3> limit = {static_cast<uint64_t>(int(today.year()) + 1),
                                         unsigned(today.month()), unsigned(today.day())};
  if (date > limit) {
    return base::Failf("version {}: more than a year ahead of today", base::Quote(version));
  }
  return {};
}

}  // namespace

std::optional<uint32_t> ParseIPv4(std::string_view s) {
  uint32_t out = 0;
  int groups = 0;
  size_t i = 0;
  while (true) {
    size_t start = i;
    uint32_t value = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 3) {
      value = value * 10 + static_cast<uint32_t>(s[i] - '0');
      ++i;
    }
    // A leading zero ("010") is octal to inet_aton and the firewall tools.
    if (i == start || value > 255 || (s[start] == '0' && i - start > 1)) return std::nullopt;
    out = (out << 8) | value;
    ++groups;
    if (i == s.size()) return groups == 4 ? std::optional<uint32_t>(out) : std::nullopt;
    if (s[i] != '.' || groups == 4) return std::nullopt;
    ++i;
  }
}

std::string SinkholeName(std::string_view entry) {
  return std::string(entry.substr(0, entry.find('/')));
}

base::Status Vet(const IOCs& db, base::timefmt::Time now,
                 const std::vector<std::string>& reserved_hosts,
                 const std::vector<std::string>& running) {
  if (auto st =
          check_patterns("process_kill_regexes", db.ProcessKillRegexes, db.ProcessKill, running);
      !st) {
    return st;
  }
  if (auto st = check_patterns("process_regexes", db.ProcessRegexes, db.Process, running); !st) {
    return st;
  }
  for (const auto& ip : db.MaliciousIPs) {
    // iptables and its kin read "010" as octal: only the one plain form is blocked as written.
    auto a = ParseIPv4(ip);
    if (!a) {
      return base::Failf(
          "malicious_ips {}: not an IPv4 address in plain dotted-decimal form (four numbers "
          "0 to 255, no leading zeros)",
          base::Quote(ip));
    }
    if (auto why = reserved_address(*a, ip); !why.empty()) {
      return base::Failf("malicious_ips {}: {}", base::Quote(ip), why);
    }
  }
  for (const auto& entry : db.MaliciousHosts) {
    std::string name = base::strings::AsciiLower(SinkholeName(entry));
    while (name.ends_with('.')) name.pop_back();
    if (auto why = reserved_name(name, reserved_hosts); !why.empty()) {
      return base::Failf("malicious_hosts {}: {} is {}", base::Quote(entry), name, why);
    }
  }
  return check_version(db.Version, now);
}

}  // namespace rookhollow::iocs
