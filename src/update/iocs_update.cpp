// Downloading and installing a newer indicator file.
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/filepath.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "platform/platform.h"
#include "update/internal.h"
#include "update/update.h"

namespace rookhollow::update {

namespace {

// github-clean's remembered progress (remediate::kStateFile), which lies above this package.
constexpr std::string_view kCleanStateFile = "github-clean-state.json";

// The host of a URL: lower case, without user part, port or brackets; "" when there is none.
std::string host_of(std::string_view url) {
  if (size_t at = url.find("://"); at != std::string_view::npos) url.remove_prefix(at + 3);
  url = url.substr(0, url.find_first_of("/?#"));
  if (size_t at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  if (url.starts_with('[')) return base::strings::AsciiLower(url.substr(1, url.find(']') - 1));
  return base::strings::AsciiLower(url.substr(0, url.find(':')));
}

// Whether a hosts-file address is a loopback one.
bool loopback_address(std::string_view a) {
  return a.starts_with("127.") || a == "::1" || a == "0:0:0:0:0:0:0:1";
}

// This machine's names on the loopback lines of a hosts file: the undotted names, those of its
// host name (`first_label`) and those of the local domains. (Other dotted names there are
// commonly blocked sites, which a campaign's server may well be among.)
std::vector<std::string> loopback_aliases(const std::string& hosts_file,
                                          std::string_view first_label) {
  std::vector<std::string> out;
  auto data = base::fs::ReadCapped(hosts_file, 4 << 20);
  if (!data) return out;
  for (std::string_view line : base::strings::Split(data->data, "\n")) {
    line = line.substr(0, line.find('#'));
    auto words = base::strings::Fields(line);
    if (words.size() < 2 || !loopback_address(words[0])) continue;
    for (size_t i = 1; i < words.size(); ++i) {
      std::string name = base::strings::AsciiLower(words[i]);
      const std::string_view label = std::string_view(name).substr(0, name.find('.'));
      if (name.find('.') == std::string::npos || (!first_label.empty() && label == first_label) ||
          name.ends_with(".localdomain") || name.ends_with(".localdomain6") ||
          name.ends_with(".local") || name.ends_with(".localhost")) {
        out.push_back(std::move(name));
      }
    }
  }
  return out;
}

// The nameservers of a resolv.conf.
void add_nameservers(const std::string& path, std::vector<std::string>& out) {
  auto data = base::fs::ReadCapped(path, 1 << 20);
  if (!data) return;
  for (std::string_view line : base::strings::Split(data->data, "\n")) {
    auto words = base::strings::Fields(line);
    if (words.size() >= 2 && words[0] == "nameserver") out.emplace_back(words[1]);
  }
}

// The hosts a downloaded file must leave working, each with what it is: the release host, the
// host the file came from, the hosts of the settings' URLs and the GitHub API hosts github-clean
// remembered progress for (a GitHub Enterprise server given with --api).
std::vector<std::pair<std::string, std::string>> kept_hosts(const platform::Info& p,
                                                            const config::Config* settings,
                                                            std::string_view source) {
  std::vector<std::pair<std::string, std::string>> out;
  auto host = [&](std::string_view url, std::string_view what) {
    if (std::string h = host_of(url); !h.empty()) out.emplace_back(std::move(h), what);
  };
  host(ReleaseHost(), "the release host");
  host(source, "the indicator host");
  if (settings != nullptr) {
    host(settings->IOCUpdateURL, "the indicator host");
    host(settings->UpdateAPIURL, "the release host");
    host(settings->WebhookURL, "the webhook host");
    host(settings->UploadURL, "the event upload host");
    host(settings->FeedbackURL, "the digest host");
  }
  // The progress is kept by "<API host>/<owner>/<name>".
  if (const std::string home = p.DataDir(); !home.empty()) {
    auto data = base::fs::ReadCapped(base::filepath::Join({home, kCleanStateFile}), 16 << 20);
    base::Result<base::json::Json> doc = base::Fail("unread");
    if (data) doc = base::json::Parse(data->data);
    if (doc && doc->is_object()) {
      if (auto repos = doc->find("repos"); repos != doc->end() && repos->is_object()) {
        std::set<std::string> seen;
        for (auto it = repos->begin(); it != repos->end(); ++it) {
          const std::string& key = it.key();
          std::string h = host_of("https://" + key.substr(0, key.find('/')));
          if (h.empty() || !seen.insert(h).second) continue;
          out.emplace_back(std::move(h), "the GitHub API host of github-clean");
        }
      }
    }
  }
  return out;
}

// The addresses of iocs::NeededHosts and of `kept`.
std::vector<iocs::Resolved> resolve_kept(
    const platform::Info& p, const std::vector<std::pair<std::string, std::string>>& kept) {
  std::vector<std::pair<std::string, std::string>> hosts;
  for (const auto& [h, what] : iocs::NeededHosts()) hosts.emplace_back(h, what);
  hosts.insert(hosts.end(), kept.begin(), kept.end());
  std::vector<std::string> names;
  for (const auto& [h, what] : hosts) names.push_back(h);
  const auto found = p.Resolve(names, kResolveTimeout);
  std::vector<iocs::Resolved> out;
  std::set<std::string> seen;
  for (const auto& [h, what] : hosts) {
    if (!seen.insert(h).second) continue;
    if (auto it = found.find(h); it != found.end()) {
      for (const auto& a : it->second) out.push_back({a, h, what});
    }
  }
  return out;
}

}  // namespace

std::vector<iocs::Resolved> NeededAddresses(const platform::Info& p, const config::Config* settings,
                                            std::string_view source) {
  return resolve_kept(p, kept_hosts(p, settings, source));
}

iocs::Keep MachineKeep(const platform::Info& p, const config::Config* settings,
                       std::string_view source) {
  iocs::Keep k;
  // Neither the release host nor the host the file came from may be sinkholed: the next
  // update, which could correct this one, comes from there. Nor may a host that alerts and
  // reports go to. Nor may their addresses be blocked.
  k.hosts = kept_hosts(p, settings, source);
  k.addresses = resolve_kept(p, k.hosts);
  const std::string name = base::strings::AsciiLower(p.Hostname);
  const std::string label = name.substr(0, name.find('.'));
  for (const auto& n : {name, label}) {
    if (!n.empty()) k.names.push_back(n);
  }
  for (auto& a : loopback_aliases(p.HostsFile(), label)) k.names.push_back(std::move(a));
  if (!p.IsWindows()) {
    for (const char* conf : {"/etc/resolv.conf", "/run/systemd/resolve/resolv.conf"}) {
      add_nameservers(p.root + conf, k.nameservers);
    }
  }
  for (auto& proc : p.Processes()) k.running.push_back(std::move(proc.Cmd));
  return k;
}

base::Status VetIOCs(const iocs::IOCs& db, std::string_view source,
                     const config::Config* settings) {
  return iocs::Vet(db, base::timefmt::Now(), MachineKeep(platform::New(), settings, source));
}

base::Result<Fetched> FetchIOCs(std::string_view url, const config::Config* settings) {
  // The file drives kills, quarantines, the firewall and the hosts file: https only (or plain
  // http on loopback), and redirects only to https.
  Client client;
  client.Timeout = kIOCTimeout;
  client.SecureOnly = true;
  std::string where = url.empty() ? DefaultIOCURL() : std::string(url);
  auto r = get(client, where, "", kIOCReadLimit);
  if (!r) return std::unexpected(base::Wrap("download failed: %w", r.error().error));
  // The database it gives holds the built-in lists too: a file adds, it never drops one.
  auto db = iocs::ParseWithBundled(r->body, where);
  if (!db) return std::unexpected(base::Wrap("rejected remote indicator file: %w", db.error()));
  if (auto st = VetIOCs(**db, where, settings); !st) {
    return std::unexpected(base::Wrap("rejected remote indicator file: %w", st.error()));
  }
  return Fetched{std::move(r->body), std::move(*db)};
}

IOCUpdate UpdateIOCs(std::string_view data_dir, std::string_view current_version,
                     const config::Config* settings) {
  std::string url = settings != nullptr ? settings->IOCUpdateURL : std::string();
  return update_iocs_from(data_dir, current_version, url, settings);
}

IOCUpdate update_iocs_from(std::string_view data_dir, std::string_view current_version,
                           std::string_view url, const config::Config* settings) {
  auto fetched = FetchIOCs(url, settings);

  // Every attempt counts as a check, a failed one too.
  std::string dir(data_dir);
  if (base::fs::MkdirAll(dir, 0700)) {
    (void)base::fs::WriteAtomic(base::filepath::Join({dir, kLastCheckFile}),
                                std::to_string(base::timefmt::Unix(base::timefmt::Now())), 0600);
  }

  if (!fetched) return {false, fetched.error().message, false, true};
  const std::string& version = fetched->db->Version;
  if (iocs::CompareVersions(version, current_version) <= 0) {
    return {false, "indicators already current (" + std::string(current_version) + ")"};
  }

  // Replaced atomically: a failed write leaves the old file and no temp file behind.
  if (auto s = base::fs::WriteAtomic(iocs::UserPath(dir), fetched->raw, 0600); !s) {
    return {false, s.error().message, true, true};
  }
  return {true, "indicators updated " + std::string(current_version) + " -> " + version};
}

}  // namespace rookhollow::update
