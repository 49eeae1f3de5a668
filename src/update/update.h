// Indicator and program updates.
//
// The indicator update downloads `iocs.json` from the release host (or the configured URL),
// validates it with the indicator parser and installs it in the data directory when its version
// is newer. The program update reads the release list, picks the best newer release, downloads
// the program file with a signed checksums file, checks both, runs the new program once, swaps it
// in with the old one kept beside it, rolls it back when the new version fails to start and
// confirms it once the new version has written a heartbeat.
//
// The release host and the trusted signing keys are build settings. An unconfigured build has a
// host under ".invalid" and no keys, and so refuses every program update.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "config/config.h"
#include "iocs/iocs.h"
#include "platform/platform.h"

namespace rookhollow::update {

// ---- Build settings and the program version ----

// The program version text: "dev" until the front end sets it at start-up. Requests send the
// User-Agent "rookhollow/" + it. Safe to call from any thread.
void SetVersion(std::string version);
std::string Version();
std::string UserAgent();

// The release host (scheme and host, no trailing "/"), e.g. "https://releases.example.com".
std::string ReleaseHost();
// The built-in indicator location: ReleaseHost() + "/iocs.json".
std::string DefaultIOCURL();
// The built-in release lists: "/latest.json" (stable) and "/releases.json" (beta).
std::string DefaultReleaseURL(std::string_view channel);

// The trusted release-signing keys of this build, each the standard base64 text of a 32-byte
// Ed25519 public key (the build setting lists them in hex; entries that are not 64 hex digits
// are left out). Empty for an unconfigured build.
std::vector<std::string> BuiltinKeys();

// The operating system and processor this program was built for, as release assets name them
// ("linux", "darwin", "windows"; "amd64", "arm64", ...).
std::string TargetOS();
std::string TargetArch();

// ---- Indicator update ----

// Overall deadline of an indicator download (connect, redirects and body).
inline constexpr std::chrono::milliseconds kIOCTimeout{20000};
// Bytes of an indicator download kept: one more than the parser accepts, so an over-long file
// reaches the parser cut and is rejected as too large.
inline constexpr int64_t kIOCReadLimit = 2 * 1024 * 1024 + 1;
inline constexpr std::string_view kLastCheckFile = "ioc-last-check";

struct Fetched {
  std::string raw;   // the bytes exactly as received
  iocs::IOCsPtr db;  // the parsed database
};

// Downloads and validates an indicator file; an empty URL means DefaultIOCURL(). The URL must be
// https, or plain http to a loopback address, and a redirect is followed only to https. The
// database holds the built-in lists too (iocs::ParseWithBundled) and is vetted (VetIOCs, with
// the hosts of `settings`). Errors: "download failed: %w" or "rejected remote indicator file: %w".
base::Result<Fetched> FetchIOCs(std::string_view url, const config::Config* settings = nullptr);

struct IOCUpdate {
  bool updated = false;
  std::string message;
  bool failed = false;  // a newer file was fetched but could not be installed
  bool error = false;   // the update could not be done: download, refusal or install failed
};

// What a downloaded indicator file must leave working here: the release host, the host of
// `source` (the URL the file came from, if any) and the hosts of the settings' indicator,
// release, webhook, upload and digest URLs; the host name and the loopback aliases of
// `p.HostsFile()`; the nameservers of `p.root` + /etc/resolv.conf and of systemd-resolved's
// /run/systemd/resolve/resolv.conf (not on Windows); and the command lines running here.
// Also the addresses those hosts, the hosts of iocs::NeededHosts and the GitHub API hosts of
// github-clean's remembered progress resolve to (NeededAddresses).
iocs::Keep MachineKeep(const platform::Info& p, const config::Config* settings,
                       std::string_view source);

// How long the hosts a file must leave working are looked up, all at once.
inline constexpr std::chrono::milliseconds kResolveTimeout{3000};

// The addresses of the hosts a downloaded indicator file must leave working (MachineKeep's
// hosts, those of iocs::NeededHosts and the GitHub API hosts of github-clean's remembered
// progress in `p.DataDir()`), looked up through `p.Resolve` within kResolveTimeout. A name that
// does not resolve has none.
std::vector<iocs::Resolved> NeededAddresses(const platform::Info& p,
                                            const config::Config* settings = nullptr,
                                            std::string_view source = {});

// iocs::Vet as of now, with MachineKeep of this host.
base::Status VetIOCs(const iocs::IOCs& db, std::string_view source = {},
                     const config::Config* settings = nullptr);

// The guard's indicator-update hook and the body of `update-iocs`: the URL is the settings'
// `ioc_update_url` (empty or no settings: the built-in location). Stamps `ioc-last-check`,
// installs `iocs.json` when the fetched version is newer (iocs::CompareVersions). Messages: the
// error text, "indicators already current (<v>)" or "indicators updated <old> -> <new>".
IOCUpdate UpdateIOCs(std::string_view data_dir, std::string_view current_version,
                     const config::Config* settings);
IOCUpdate update_iocs_from(std::string_view data_dir, std::string_view current_version,
                           std::string_view url, const config::Config* settings = nullptr);

// ---- Versions ----

// Semantic Versioning 2.0 precedence: -1, 0 or 1. One leading "v" and build metadata ("+...")
// are ignored; a missing core part, or one that is not all digits or does not fit, counts as 0;
// parts after the third are ignored. Numeric pre-release identifiers compare by length, then
// byte-wise, and rank below other identifiers.
int CompareVersions(std::string_view a, std::string_view b);

// Whether the version (less one leading "v", then anything from "+", then from "-") is on the
// built-in withdrawn list ("6.0.0").
bool IsWithdrawn(std::string_view version);

// Whether the version (less one leading "v" and build metadata) has a pre-release part ("-...").
// The stable channel takes none, whatever the release list's `prerelease` flag says.
bool IsPrerelease(std::string_view version);

// ---- Releases and the update record ----

struct Asset {
  std::string Name;  // name
  std::string URL;   // browser_download_url
  int64_t Size = 0;  // size
};

struct Release {
  std::string Tag;  // tag_name
  bool Draft = false;
  bool Prerelease = false;
  std::vector<Asset> Assets;

  // The tag without one leading lower-case "v".
  std::string Version() const;
};

// Decodes a release list: a JSON array of releases, or one release object. Errors with
// "releases API: %w" around the second decoding error.
base::Result<std::vector<Release>> DecodeReleases(std::string_view body);

// update-state.json; every key is left out when empty, zero or false.
struct State {
  std::string Version;   // version: what the last update installed; cleared by a rollback
  std::string Previous;  // previous: what it replaced
  int64_t Time = 0;      // time: Unix seconds of the install
  int64_t Starts = 0;    // starts: guard starts since the install
  bool Confirmed = false;
  std::vector<std::string> Failed;  // failed: rolled-back versions, never offered again
  // The last update that was refused after it had begun: its version, the reason and when.
  std::string Refused;       // refused
  std::string RefusedError;  // refused_error
  int64_t RefusedTime = 0;   // refused_time
  // An install under way: written (durably) before the new program is renamed into place and
  // cleared once the install is recorded above, so that a run stopped in between is settled at
  // the next start by what the program file holds. The object "installing" with these keys.
  std::string Installing;          // version: the version being installed
  std::string InstallingPrevious;  // previous: the version it replaces
  int64_t InstallingTime = 0;      // time: Unix seconds the install began
  std::string InstallingSHA256;    // sha256: lower-case hex digest of the verified program
  std::string InstallingExe;       // exe: the program file it replaces (one data folder may
                                   // serve copies of the program in several places)

  base::json::Json ToJson() const;
  // One line for `status`: a pending, refused, rolled-back or confirmed update, or "none".
  std::string Describe() const;
};

inline constexpr std::string_view kStateFile = "update-state.json";

// Limits of the release downloads.
inline constexpr int64_t kReleaseListLimit = 8 * 1024 * 1024;
inline constexpr int64_t kChecksumsLimit = 1024 * 1024;
inline constexpr int64_t kSignatureLimit = 4096;
inline constexpr int64_t kProgramLimit = 200 * 1024 * 1024;
inline constexpr std::chrono::seconds kSelfTestTimeout{30};
// Overall deadline of the release-list request of Check (the client's own one when shorter).
inline constexpr std::chrono::seconds kReleaseListTimeout{30};
// A start within this time of the install, with no heartbeat of the new version, rolls back.
inline constexpr std::chrono::seconds kStartGrace{120};
// How long the old program waits, after installing and starting the new one, for a heartbeat of
// the new version before it puts itself back.
inline constexpr std::chrono::seconds kHandoverGrace{180};

// The refusal of an update run while another one holds the lock of the program's folder.
inline constexpr std::string_view kUpdateBusy = "another update of this program is in progress";
// What the state says of an install stopped before the new program was in place.
inline constexpr std::string_view kStoppedBeforeSwap =
    "the install was stopped before the new program was in place";
// The refusal of a build without trusted keys, given before anything is downloaded.
inline constexpr std::string_view kNoSigningKey =
    "no signing key is built into this version; refusing to update";

// The HTTP client of the updates: the overall deadline of one request (connecting, redirects
// and the body), and whether the URL must be https (or plain http to a loopback address), with
// redirects followed only to https.
struct Client {
  std::chrono::milliseconds Timeout{600000};
  std::chrono::milliseconds ConnectTimeout{10000};  // connection set-up of each request
  bool SecureOnly = true;
  // True once the caller gives up (the guard stopping): the request in flight ends within about
  // a second with base::http::kCanceled. Empty: never.
  std::function<bool()> Cancel;
};

// The self-update engine. Build it directly; the defaults of `Current`, `Keys`, `OS` and `Arch`
// are this build's. The guard calls the methods one after another on its loop thread; the state
// file is changed under its lock (lock_state), which other processes take too.
struct Updater {
  std::string DataDir;              // holds update-state.json
  std::string Current = Version();  // the running version
  std::string Exe;                  // the program file to replace (links resolved)
  std::string APIURL;               // update_api_url; empty: the built-in list
  std::string Channel;              // update_channel: "beta" or anything else (stable)
  std::vector<std::string> Keys = BuiltinKeys();  // trusted keys, base64 Ed25519 public keys
  std::string OS = TargetOS();                    // target operating system of the asset name
  std::string Arch = TargetArch();                // target processor of the asset name
  update::Client Client;
  std::function<void(const std::string&)> Log;  // messages "update: ..."; may be empty
  std::function<void(int64_t done, int64_t total)> Progress;  // program download; may be empty
  // Test seam: runs once the old program has its second name and before the one rename that
  // puts the other program at Exe (install and rollback).
  std::function<void()> BeforeSwap;
  // Test seam: runs at each step of Apply with the step's name and the file it is about
  // ("locked", "downloaded", "verified", "self-tested", "recorded": the downloaded program's
  // path; "kept": the old program's; "swapped": Exe).
  std::function<void(std::string_view step, const std::string& path)> OnStep;

  // The best newer release, or none when nothing is to be taken (a 404 list included).
  base::Result<std::optional<Release>> Check() const;

  // Downloads, verifies, self-tests and installs the release, keeping the old program under
  // Exe + ".old". The release must be newer than Current, not withdrawn, and the new program's
  // `version` output must name exactly its version. Nothing is changed when the error comes
  // before the swap, and Exe always holds a program.
  base::Status Apply(const Release& release) const;

  // Before the guard loop: counts the start of an unconfirmed update, or rolls it back when the
  // new program starts again within 2 minutes of the install without a heartbeat of its version.
  // Pass an empty version and Time{} when there is no heartbeat. The flag and the error come
  // separately: a rollback whose state could not be saved still rolled back.
  struct StartResult {
    bool rolled_back = false;
    std::optional<base::Error> error;
  };
  StartResult OnGuardStart(std::string_view heartbeat_version,
                           base::timefmt::Time heartbeat_time) const;

  // The old program's side of a handover: after installing a release and starting it, the
  // program that was replaced asks whether the new one has written a heartbeat of its version
  // since the install. Once kHandoverGrace has passed without one, it puts itself back (as a
  // rollback does) and says so.
  enum class Handover { kNothing, kWaiting, kStarted, kRolledBack };
  struct HandoverResult {
    Handover state = Handover::kNothing;
    std::optional<base::Error> error;
  };
  HandoverResult CheckHandover(std::string_view heartbeat_version,
                               base::timefmt::Time heartbeat_time) const;

  // Confirms the pending update when the heartbeat shows its version; returns that version and
  // removes the kept old and failed programs, or "" when nothing was confirmed.
  std::string Confirm(std::string_view heartbeat_version) const;

  State LoadState() const;
  base::Status save_state(const State& s) const;
  // The exclusive lock of update-state.json ("update-state.json.lock"), held from a load to the
  // save, so that two processes changing the state at once both keep their change.
  base::Result<base::fs::Fd> lock_state() const;
  // The exclusive lock of a whole update, install, rollback or confirmation: a flock of the
  // folder that holds Exe, so every process that changes this program file takes the same one.
  // None when another process holds it.
  base::Result<std::optional<base::fs::Fd>> lock_update() const;
  std::string state_path() const;

  // "rookhollow-<os>-<arch>", with ".exe" for windows.
  std::string AssetName() const;
  // The template of a run's work folder beside Exe, ".rookhollow-update-XXXXXX": each run makes a
  // fresh one of its own (mkdtemp) and removes only that one.
  std::string work_dir() const;
  std::string OldPath() const { return Exe + ".old"; }
  std::string FailedPath() const { return Exe + ".failed"; }

  // Downloads url to path (mode 0600), keeping at most limit bytes; progress for the program
  // file only. "<base> is larger than <limit> bytes" when the body is longer.
  base::Status download(const std::string& url, const std::string& path, int64_t limit,
                        int64_t expected_size) const;

 private:
  void log(const std::string& message) const;
  void step(std::string_view name, const std::string& path) const {
    if (OnStep) OnStep(name, path);
  }
  base::Status apply(const Release& release) const;
  // Puts the old program back for the version in `st` (locks held): records the failed version,
  // then renames. The flag says whether it rolled back.
  StartResult roll_back(State& st) const;
  // Records the install of `version` (the verified program's digest `sha256`) before the swap.
  base::Status record_install(const std::string& version, const std::string& sha256) const;
  // Notes a refusal in the state (Refused...), for `status`, and drops this run's install record.
  void record_refusal(const std::string& version, const std::string& error) const;
  // Settles an install of Exe that a stopped run left recorded in `st` (both locks held; the
  // install of another copy of the program is that copy's to settle): when Exe holds
  // the verified program the install is recorded as pending (rolled forward); otherwise the swap
  // never happened, a second name of Exe left as the old program goes, and the stop is noted as
  // a refusal. Saves the state when it changed; an error when it cannot tell or save.
  std::optional<base::Error> settle(State& st) const;
  // Removes the work folders that stopped runs of this program left beside Exe (update lock held).
  void remove_stale_work() const;
};

// The version a program's `version` output names: the output must be exactly the two words
// "Rookhollow" and the version; "" for anything else.
std::string ReportedVersion(std::string_view output);

// ---- Verification ----

// Checks the Ed25519 signature (64 raw bytes, or base64 text) over the whole checksums file with
// each key in order.
base::Status VerifySignature(std::string_view checksums, std::string_view signature,
                             const std::vector<std::string>& keys);

// The digest listed for a file name (a leading "*" on the name is allowed), in lower case.
base::Result<std::string> ChecksumFor(std::string_view checksums, std::string_view name);

// Lower-case hex SHA-256 of a regular file, read in pieces.
base::Result<std::string> file_sha256(const std::string& path);

}  // namespace rookhollow::update
