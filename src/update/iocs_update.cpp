// Downloading and installing a newer indicator file.
#include <string>
#include <vector>

#include "base/filepath.h"
#include "base/fs.h"
#include "base/timefmt.h"
#include "platform/platform.h"
#include "update/internal.h"
#include "update/update.h"

namespace rookhollow::update {

namespace {

std::string host_of(std::string_view url) {
  if (size_t at = url.find("://"); at != std::string_view::npos) url.remove_prefix(at + 3);
  return std::string(url.substr(0, url.find_first_of("/:")));
}

}  // namespace

base::Status VetIOCs(const iocs::IOCs& db, std::string_view source) {
  // Neither the release host nor the host the file came from may be sinkholed: the next
  // update, which could correct this one, comes from there.
  std::vector<std::string> reserved = {host_of(ReleaseHost())};
  if (!source.empty()) reserved.push_back(host_of(source));
  std::vector<std::string> running;
  for (auto& p : platform::New().Processes()) running.push_back(std::move(p.Cmd));
  return iocs::Vet(db, base::timefmt::Now(), reserved, running);
}

base::Result<Fetched> FetchIOCs(std::string_view url) {
  // The file drives kills, quarantines, the firewall and the hosts file: https only (or plain
  // http on loopback), and redirects only to https.
  Client client;
  client.Timeout = kIOCTimeout;
  client.SecureOnly = true;
  std::string where = url.empty() ? DefaultIOCURL() : std::string(url);
  auto r = get(client, where, "", kIOCReadLimit);
  if (!r) return std::unexpected(base::Wrap("download failed: %w", r.error().error));
  auto db = iocs::Parse(r->body, where);
  if (!db) return std::unexpected(base::Wrap("rejected remote indicator file: %w", db.error()));
  if (auto st = VetIOCs(**db, where); !st) {
    return std::unexpected(base::Wrap("rejected remote indicator file: %w", st.error()));
  }
  return Fetched{std::move(r->body), std::move(*db)};
}

IOCUpdate UpdateIOCs(std::string_view data_dir, std::string_view current_version,
                     const config::Config* settings) {
  std::string url = settings != nullptr ? settings->IOCUpdateURL : std::string();
  return update_iocs_from(data_dir, current_version, url);
}

IOCUpdate update_iocs_from(std::string_view data_dir, std::string_view current_version,
                           std::string_view url) {
  auto fetched = FetchIOCs(url);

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
