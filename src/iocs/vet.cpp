// What an indicator file from elsewhere may make this program do.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/quote.h"
#include "base/strings.h"
#include "iocs/iocs.h"
#include "iocs/squeeze.h"

extern "C" const unsigned char rh_embed_github_meta_json[];
extern "C" const unsigned long rh_embed_github_meta_json_size;

namespace rookhollow::iocs {
namespace {

// An IPv4 block: the network's first address, its prefix length and what it is.
struct Block {
  uint32_t net;
  int bits;
  std::string_view what;
};

constexpr uint32_t ip(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  return (a << 24) | (b << 16) | (c << 8) | d;
}

// Addresses no indicator file may block, the special-purpose blocks first.
constexpr Block kKeptBlocks[] = {
    {ip(0, 0, 0, 0), 8, "a reserved address (this network)"},
    {ip(127, 0, 0, 0), 8, "a loopback address"},
    {ip(10, 0, 0, 0), 8, "a private address"},
    {ip(172, 16, 0, 0), 12, "a private address"},
    {ip(192, 168, 0, 0), 16, "a private address"},
    {ip(100, 64, 0, 0), 10,
     "a shared address (carrier-grade NAT; resolvers of cloud and VPN networks)"},
    {ip(169, 254, 0, 0), 16, "a link-local address"},
    {ip(192, 0, 0, 0), 24, "a reserved address (IETF protocol assignments)"},
    {ip(192, 88, 99, 0), 24, "a reserved address (6to4 relay)"},
    {ip(198, 18, 0, 0), 15, "a reserved address (network benchmarking)"},
    {ip(224, 0, 0, 0), 4, "a multicast address"},
    {ip(255, 255, 255, 255), 32, "the broadcast address"},
    {ip(240, 0, 0, 0), 4, "a reserved address (future use)"},
    {ip(168, 63, 129, 16), 32, "the resolver and host agent of Azure machines"},
    // The published ranges of the public DNS resolver services.
    {ip(8, 8, 8, 0), 24, "a public DNS resolver (Google)"},
    {ip(8, 8, 4, 0), 24, "a public DNS resolver (Google)"},
    {ip(1, 1, 1, 0), 24, "a public DNS resolver (Cloudflare)"},
    {ip(1, 0, 0, 0), 24, "a public DNS resolver (Cloudflare)"},
    {ip(9, 9, 9, 0), 24, "a public DNS resolver (Quad9)"},
    {ip(149, 112, 112, 0), 24, "a public DNS resolver (Quad9)"},
    {ip(208, 67, 216, 0), 21, "a public DNS resolver (OpenDNS)"},
    {ip(94, 140, 14, 0), 23, "a public DNS resolver (AdGuard)"},
    {ip(4, 2, 2, 0), 24, "a public DNS resolver (Level 3)"},
    {ip(8, 26, 56, 0), 24, "a public DNS resolver (Comodo)"},
    {ip(8, 20, 247, 0), 24, "a public DNS resolver (Comodo)"},
    {ip(64, 6, 64, 0), 24, "a public DNS resolver (Neustar)"},
    {ip(64, 6, 65, 0), 24, "a public DNS resolver (Neustar)"},
    {ip(156, 154, 70, 0), 24, "a public DNS resolver (Neustar)"},
    {ip(156, 154, 71, 0), 24, "a public DNS resolver (Neustar)"},
    {ip(185, 228, 168, 0), 24, "a public DNS resolver (CleanBrowsing)"},
    {ip(185, 228, 169, 0), 24, "a public DNS resolver (CleanBrowsing)"},
    {ip(76, 76, 2, 0), 24, "a public DNS resolver (Control D)"},
    {ip(76, 76, 10, 0), 24, "a public DNS resolver (Control D)"},
    {ip(77, 88, 8, 0), 24, "a public DNS resolver (Yandex)"},
    {ip(45, 90, 28, 0), 24, "a public DNS resolver (NextDNS)"},
    {ip(45, 90, 30, 0), 24, "a public DNS resolver (NextDNS)"},
    {ip(194, 242, 2, 0), 24, "a public DNS resolver (Mullvad)"},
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

// The text as the squeezed literals of an expression read it: lower-cased, without white space.
std::string squeezed(std::string_view text) {
  std::string out;
  for (char c : base::strings::AsciiLower(text)) {
    if (!IsRegexSpace(static_cast<unsigned char>(c))) out.push_back(c);
  }
  return out;
}

// Shortest indicator a literal may contain, and shortest piece of an indicator it may be.
constexpr size_t kShortestIndicator = 4;
constexpr size_t kShortestPiece = 6;

// What a kill pattern can carry of the campaign: the file's texts that name its payload and
// servers, squeezed, and the ordinary command lines that a piece of one must not occur in.
class Campaign {
 public:
  explicit Campaign(const IOCs& db) {
    for (const auto* list :
         {&db.LiteralSignatures, &db.XorKeys, &db.Wallets, &db.MaliciousIPs, &db.MaliciousHosts,
          &db.C2URLPaths, &db.TelegramIndicators, &db.FakeFontNames, &db.RatDirNames, &db.RatFiles,
          &db.PropagationScripts, &db.MaliciousFileSHA256, &db.FakeFontSHA256}) {
      for (const auto& t : *list) {
        if (std::string s = squeezed(t); s.size() >= kShortestIndicator) texts_.push_back(s);
      }
    }
    for (std::string_view line : OrdinaryCommandLines()) ordinary_.push_back(squeezed(line));
    // A text that ordinary command lines hold ("sshd", "login", "sudo") names no payload.
    std::erase_if(texts_, [&](const std::string& t) { return in_ordinary(t); });
  }

  // Whether every text `expr` matches holds something of the campaign: one of its literals
  // holds an indicator or is a distinctive piece of one, or each branch of an alternation (at
  // the top, or in a group the expression needs) does.
  bool Carried(std::string_view expr) const {
    const auto branches = top_branches(expr);
    if (branches.size() > 1) {
      return std::all_of(branches.begin(), branches.end(),
                         [&](std::string_view b) { return Carried(b); });
    }
    for (const auto& lit : SqueezedLiterals(expr, kShortestIndicator)) {
      if (holds_indicator(lit)) return true;
    }
    for (std::string_view inner : needed_groups(expr)) {
      if (!inner.empty() && Carried(inner)) return true;
    }
    return false;
  }

 private:
  bool holds_indicator(std::string_view lit) const {
    for (const auto& t : texts_) {
      if (lit.find(t) != std::string_view::npos) return true;
      if (lit.size() >= kShortestPiece && t.find(lit) != std::string::npos &&
          !in_ordinary(lit)) {
        return true;
      }
    }
    return false;
  }

  bool in_ordinary(std::string_view text) const {
    return std::any_of(ordinary_.begin(), ordinary_.end(), [&](const std::string& line) {
      return line.find(text) != std::string::npos;
    });
  }

  // Index just past the class or group that opens at `i`, or npos when it does not close.
  static size_t skip(std::string_view e, size_t i) {
    if (e[i] == '[') {
      size_t j = i + 1;
      if (j < e.size() && e[j] == '^') ++j;
      if (j < e.size() && e[j] == ']') ++j;
      for (; j < e.size() && e[j] != ']'; ++j) {
        if (e[j] == '\\') ++j;
      }
      return j < e.size() ? j + 1 : std::string_view::npos;
    }
    int depth = 0;
    for (size_t j = i; j < e.size(); ++j) {
      if (e[j] == '\\') {
        ++j;
      } else if (e[j] == '[') {
        j = skip(e, j);
        if (j == std::string_view::npos) return j;
        --j;
      } else if (e[j] == '(') {
        ++depth;
      } else if (e[j] == ')' && --depth == 0) {
        return j + 1;
      }
    }
    return std::string_view::npos;
  }

  // The alternatives of the expression's top level (one: the expression itself).
  static std::vector<std::string_view> top_branches(std::string_view e) {
    std::vector<std::string_view> out;
    size_t start = 0;
    for (size_t i = 0; i < e.size();) {
      if (e[i] == '\\') {
        i += 2;
      } else if (e[i] == '[' || e[i] == '(') {
        i = skip(e, i);
        if (i == std::string_view::npos) return {e};
      } else {
        if (e[i] == '|') {
          out.push_back(e.substr(start, i - start));
          start = i + 1;
        }
        ++i;
      }
    }
    out.push_back(e.substr(std::min(start, e.size())));
    return out;
  }

  // The contents of the top-level groups every match goes through (not made optional by
  // "?", "*" or a count from 0), less their "?:" or flags.
  static std::vector<std::string_view> needed_groups(std::string_view e) {
    std::vector<std::string_view> out;
    for (size_t i = 0; i < e.size();) {
      if (e[i] == '\\') {
        i += 2;
        continue;
      }
      if (e[i] != '(' && e[i] != '[') {
        ++i;
        continue;
      }
      const size_t end = skip(e, i);
      if (end == std::string_view::npos) return out;
      const char q = end < e.size() ? e[end] : '\0';
      const bool optional =
          q == '?' || q == '*' || (q == '{' && end + 1 < e.size() && e[end + 1] == '0');
      if (e[i] == '(' && !optional) {
        std::string_view inner = e.substr(i + 1, end - i - 2);
        if (inner.starts_with("?P<") || inner.starts_with("?<")) {
          inner.remove_prefix(std::min(inner.find('>') + 1, inner.size()));
        } else if (inner.starts_with('?')) {
          const size_t colon = inner.find(':');
          inner = colon == std::string_view::npos ? std::string_view() : inner.substr(colon + 1);
        }
        out.push_back(inner);
      }
      i = end;
    }
    return out;
  }

  std::vector<std::string> texts_;
  std::vector<std::string> ordinary_;
};

base::Status check_patterns(std::string_view key, const std::vector<std::string>& entries,
                            const std::vector<base::re::Regex>& compiled,
                            const std::vector<std::string>& running, const Campaign* campaign) {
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
    if (campaign != nullptr && !campaign->Carried(entries[i])) {
      return base::Failf(
          "{} {}: carries nothing of the campaign (a text of the file's signatures, keys, "
          "wallets, addresses, hosts, URL paths or payload files), so it could kill "
          "programs that are not the payload",
          key, base::Quote(entries[i]));
    }
  }
  return {};
}

// GitHub's published IPv4 ranges (embed/github-meta.json, the meta API's lists), each with the
// service whose list names it first, and the date of the lists.
struct GitHubRanges {
  struct Range {
    uint32_t net;
    int bits;
    std::string_view service;
  };
  std::string date;
  std::vector<Range> ranges;
};

// The services of the meta API that are GitHub's own hosts, in the order their names are given,
// with what each is. (Its "actions" and "codespaces" lists are cloud ranges shared with every
// customer of the cloud; a campaign may well live there.)
constexpr std::pair<std::string_view, std::string_view> kGitHubServices[] = {
    {"web", "github.com"},
    {"api", "api.github.com"},
    {"git", "GitHub's git service"},
    {"packages", "GitHub Packages"},
    {"pages", "GitHub Pages"},
    {"hooks", "GitHub's webhooks"},
    {"importer", "GitHub's importer"},
};

// "a.b.c.d/n" as a block; none for anything else (IPv6 included).
std::optional<GitHubRanges::Range> ipv4_block(std::string_view cidr, std::string_view service) {
  const size_t slash = cidr.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto net = ParseIPv4(cidr.substr(0, slash));
  const std::string_view bits = cidr.substr(slash + 1);
  if (!net || bits.empty() || bits.size() > 2 ||
      !std::all_of(bits.begin(), bits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  const int n = std::stoi(std::string(bits));
  if (n > 32) return std::nullopt;
  const uint32_t mask = n == 0 ? 0 : ~uint32_t{0} << (32 - n);
  return GitHubRanges::Range{*net & mask, n, service};
}

const GitHubRanges& github_ranges() {
  static const GitHubRanges r = [] {
    GitHubRanges out;
    const std::string_view text(reinterpret_cast<const char*>(rh_embed_github_meta_json),
                                static_cast<size_t>(rh_embed_github_meta_json_size));
    auto doc = base::json::Parse(text);
    if (!doc || !doc->is_object()) return out;
    if (auto d = doc->find("date"); d != doc->end() && d->is_string()) out.date = *d;
    for (const auto& [key, service] : kGitHubServices) {
      auto list = doc->find(std::string(key));
      if (list == doc->end() || !list->is_array()) continue;
      for (const auto& v : *list) {
        if (!v.is_string()) continue;
        if (auto b = ipv4_block(v.get_ref<const std::string&>(), service)) out.ranges.push_back(*b);
      }
    }
    return out;
  }();
  return r;
}

// Names this machine needs whatever its settings: their addresses are as protected as the names.
constexpr std::pair<std::string_view, std::string_view> kNeededHosts[] = {
    {"github.com", "the GitHub host"},
    {"api.github.com", "the GitHub API"},
    {"codeload.github.com", "GitHub's archive downloads"},
    {"raw.githubusercontent.com", "a GitHub content host"},
    {"objects.githubusercontent.com", "a GitHub content host"},
    {"ghcr.io", "the GitHub container registry"},
    {"registry.npmjs.org", "the npm registry"},
};

// Why an address must never be blocked, or "".
std::string reserved_address(uint32_t a, const std::vector<std::string>& nameservers) {
  for (const auto& b : kKeptBlocks) {
    const uint32_t mask = b.bits == 0 ? 0 : ~uint32_t{0} << (32 - b.bits);
    if ((a & mask) == b.net) return std::string(b.what);
  }
  for (const auto& n : nameservers) {
    if (ParseIPv4(n) == a) return "a nameserver of this machine";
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
    // Where the team's alerts go.
    {"slack.com", "a chat service that takes alerts"},
    {"discord.com", "a chat service that takes alerts"},
    {"discordapp.com", "a chat service that takes alerts"},
    {"outlook.office.com", "a chat service that takes alerts"},
    {"webhook.office.com", "a chat service that takes alerts"},
};

// Names every system gives its loopback addresses.
constexpr std::string_view kLoopbackNames[] = {
    "localhost.localdomain",
    "localhost4",
    "localhost4.localdomain4",
    "localhost6",
    "localhost6.localdomain6",
    "ip6-localhost",
    "ip6-loopback",
    "ip6-localnet",
    "ip6-mcastprefix",
    "ip6-allnodes",
    "ip6-allrouters",
    "ip6-allhosts",
    "broadcasthost",
};

// Why a name must never be sinkholed, or "".
std::string reserved_name(std::string_view name, const Keep& keep) {
  auto lower = [](std::string_view s) {
    std::string l = base::strings::AsciiLower(s);
    while (l.ends_with('.')) l.pop_back();
    return l;
  };
  if (is_or_under(name, "localhost") ||
      std::find(std::begin(kLoopbackNames), std::end(kLoopbackNames), name) !=
          std::end(kLoopbackNames)) {
    return "a name of this machine";
  }
  for (const auto& n : keep.names) {
    if (!n.empty() && name == lower(n)) return "a name of this machine";
  }
  for (const auto& [domain, what] : kDeveloperDomains) {
    if (is_or_under(name, domain)) return std::string(what);
  }
  for (const auto& [host, what] : keep.hosts) {
    if (!host.empty() && name == lower(host)) return what;
  }
  return "";
}

// A field of at most 18 digits as a number; none when it holds anything else. A longer serial
// would outrank every later file of its day.
std::optional<uint64_t> number(std::string_view s) {
  if (s.empty() || s.size() > 18) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

// The date of a version's first three fields, when they are numbers.
std::optional<std::chrono::year_month_day> date_of(std::string_view version) {
  auto fields = base::strings::Split(version, ".");
  if (fields.size() < 3) return std::nullopt;
  std::array<uint64_t, 3> d{};
  for (size_t i = 0; i < 3; ++i) {
    auto n = number(fields[i]);
    if (!n || *n > 99999) return std::nullopt;
    d[i] = *n;
  }
  return std::chrono::year_month_day{std::chrono::year(static_cast<int>(d[0])),
                                     std::chrono::month(static_cast<unsigned>(d[1])),
                                     std::chrono::day(static_cast<unsigned>(d[2]))};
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

std::span<const std::pair<std::string_view, std::string_view>> NeededHosts() {
  return kNeededHosts;
}

const std::string& GitHubRangesDate() { return github_ranges().date; }

std::string NeededAddress(std::string_view ip, const std::vector<Resolved>& resolved) {
  if (const auto a = ParseIPv4(ip)) {
    const auto& gh = github_ranges();
    for (const auto& r : gh.ranges) {
      const uint32_t mask = r.bits == 0 ? 0 : ~uint32_t{0} << (32 - r.bits);
      if ((*a & mask) == r.net) {
        return fmt::format("{} is an address of {} (in GitHub's published ranges of {})", ip,
                           r.service, gh.date);
      }
    }
  }
  const std::string lower = base::strings::AsciiLower(ip);
  for (const auto& r : resolved) {
    if (!r.Address.empty() && base::strings::AsciiLower(r.Address) == lower) {
      return r.What.empty() ? fmt::format("{} is an address of {}", ip, r.Host)
                            : fmt::format("{} is an address of {} ({})", ip, r.Host, r.What);
    }
  }
  return "";
}

std::string SinkholeName(std::string_view entry) {
  return std::string(entry.substr(0, entry.find('/')));
}

base::Status CheckVersion(std::string_view version, std::string_view oldest,
                          base::timefmt::Time now) {
  using namespace std::chrono;
  auto fields = base::strings::Split(version, ".");
  const auto date = date_of(version);
  if (fields.size() != 4 || !number(fields[3]) || !date || !date->ok()) {
    return base::Failf("version {}: not a date (year.month.day.serial)", base::Quote(version));
  }
  if (const auto least = date_of(oldest); least && least->ok() && *date < *least) {
    return base::Failf("version {}: dated before the built-in indicators ({})",
                       base::Quote(version), oldest);
  }
  const sys_days today = floor<days>(time_point_cast<system_clock::duration>(now));
  if (sys_days(*date) > today + days(2)) {
    return base::Failf("version {}: dated more than two days after today", base::Quote(version));
  }
  return {};
}

base::Status Vet(const IOCs& db, base::timefmt::Time now, const Keep& keep) {
  const Campaign campaign(db);
  if (auto st = check_patterns("process_kill_regexes", db.ProcessKillRegexes, db.ProcessKill,
                               keep.running, &campaign);
      !st) {
    return st;
  }
  if (auto st =
          check_patterns("process_regexes", db.ProcessRegexes, db.Process, keep.running, nullptr);
      !st) {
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
    if (auto why = reserved_address(*a, keep.nameservers); !why.empty()) {
      return base::Failf("malicious_ips {}: {}", base::Quote(ip), why);
    }
    if (auto why = NeededAddress(ip, keep.addresses); !why.empty()) {
      return base::Failf("malicious_ips {}: {}", base::Quote(ip), why);
    }
  }
  for (const auto& entry : db.MaliciousHosts) {
    std::string name = base::strings::AsciiLower(SinkholeName(entry));
    while (name.ends_with('.')) name.pop_back();
    if (auto why = reserved_name(name, keep); !why.empty()) {
      return base::Failf("malicious_hosts {}: {} is {}", base::Quote(entry), name, why);
    }
  }
  return CheckVersion(db.Version, keep.floor.empty() ? BundledVersion() : keep.floor, now);
}

}  // namespace rookhollow::iocs
