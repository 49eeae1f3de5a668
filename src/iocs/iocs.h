// The indicator database: the indicator file `iocs.json`, its validation and the compiled record
// every detection rule reads.
//
// A record is built once per command by `Load` (or `Parse`) and never changed afterwards; it is
// shared as `std::shared_ptr<const IOCs>` so a holder keeps a replaced record alive. Every method
// only reads, and the compiled expressions are safe to use from several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/re.h"
#include "base/timefmt.h"

namespace rookhollow::iocs {

// Largest indicator file accepted, in bytes.
inline constexpr size_t kMaxFileSize = 2 * 1024 * 1024;
// Longest expression accepted, in bytes, counted before "(?i)" is added.
inline constexpr size_t kMaxRegexLen = 500;
// The blanks that pad code off-screen, as one character class: space, tab and the Unicode blanks
// an editor draws as space (U+00A0, U+2000 to U+200A, U+202F, U+205F, U+3000).
inline constexpr std::string_view kPadBlankClass =
    R"([ \t\x{00A0}\x{2000}-\x{200A}\x{202F}\x{205F}\x{3000}])";

// Most expressions a file may hold, with the built-in ones it is merged with: the marker,
// process, kill, shell, download-exec, exec-sink and AI-CLI expressions and the history one.
inline constexpr size_t kMaxExpressions = 1000;
// Most instructions the expressions may compile to together, in every form they are compiled
// in (each alone, a marker also as the matcher runs it, in the prefilter and in the combined
// alternations). Checked as they compile, so a file past it is refused early.
inline constexpr int64_t kMaxInstructions = 1'000'000;
// Most of it one expression may take in one form (a combined alternation may take all that is
// left): as several compile at once, what they cost together stays bounded.
inline constexpr int64_t kMaxExpressionInstructions = kMaxInstructions / 8;
// Padding used when `hidden_padding_min` is 0 or absent, and its allowed range.
inline constexpr int kDefaultHiddenPadding = 150;
inline constexpr int kMinHiddenPadding = 40;
inline constexpr int kMaxHiddenPadding = 1000;

// The text that exempts a file from the campaign signature rule when it stands in the file's
// first 512 bytes. The built-in indicator file carries it.
inline constexpr std::string_view kAllowMarker = "rookhollow:allow-signatures";

// The fixed expression of `LoaderExt`: node starting a font, image or dictionary file.
inline constexpr std::string_view kLoaderExtPattern =
    R"((?i)\bnode\s+\S+\.(woff2?|ttf|otf|eot|png|jpe?g|gif|ico|dict)\b)";

// One entry of `groups`: the releases that one compilation lists, kept apart from the values
// that have sources of their own. Absent lists are empty.
struct Group {
  std::string Source;                                              // source
  std::map<std::string, std::vector<std::string>> CompromisedNPM;  // compromised_npm
  std::vector<std::string> CompromisedGo;                          // compromised_go
  std::map<std::string, std::vector<std::string>>
      CompromisedPackagistVersions;  // compromised_packagist_versions
};

// The indicator file's keys, in file order. Absent lists are empty.
struct Raw {
  std::string Version;                                             // version
  std::vector<std::string> LiteralSignatures;                      // literal_signatures
  std::vector<std::string> XorKeys;                                // xor_keys
  std::vector<std::string> MarkerRegexes;                          // marker_regexes
  std::string HistoryPayloadRegex;                                 // history_payload_regex
  std::vector<std::string> BlockchainRPCHosts;                     // blockchain_rpc_hosts
  std::vector<std::string> Wallets;                                // wallets
  std::vector<std::string> MaliciousIPs;                           // malicious_ips
  std::vector<std::string> MaliciousHosts;                         // malicious_hosts
  std::vector<std::string> C2URLPaths;                             // c2_url_paths
  std::vector<std::string> TelegramIndicators;                     // telegram_indicators
  std::vector<std::string> FakeFontSHA256;                         // fake_font_sha256
  std::vector<std::string> FakeFontNames;                          // fake_font_names
  std::vector<std::string> ConfigFiles;                            // config_files
  std::vector<std::string> EntryFiles;                             // entry_files
  std::vector<std::string> PropagationScripts;                     // propagation_scripts
  std::vector<std::string> GitignoreIOCs;                          // gitignore_iocs
  std::map<std::string, std::vector<std::string>> CompromisedNPM;  // compromised_npm ("*": all)
  std::vector<std::string> CompromisedGo;                          // compromised_go
  std::vector<std::string> CompromisedPackagist;                   // compromised_packagist
  std::map<std::string, std::vector<std::string>>
      CompromisedPackagistVersions;                        // compromised_packagist_versions
  std::vector<std::string> MaliciousFileSHA256;            // malicious_file_sha256
  std::vector<std::string> RatDirNames;                    // rat_dir_names
  std::vector<std::string> RatServiceNames;                // rat_service_names
  std::vector<std::string> RatEnvKeys;                     // rat_env_keys
  std::vector<std::string> RatFiles;                       // rat_files
  std::vector<std::string> ProcessRegexes;                 // process_regexes
  std::vector<std::string> ProcessKillRegexes;             // process_kill_regexes
  std::vector<std::string> ShellRegexes;                   // shell_regexes
  std::vector<std::string> ScheduledTaskKeywords;          // scheduled_task_keywords
  std::vector<std::string> ScheduledTaskCritical;          // scheduled_task_critical
  std::vector<std::string> CIEvasionHostnames;             // ci_evasion_hostnames
  std::vector<std::string> TasksJSONLoaderKeywords;        // tasks_json_loader_keywords
  std::vector<std::string> DownloadExecRegexes;            // download_exec_regexes
  std::vector<std::string> ExecSinkRegexes;                // exec_sink_regexes
  int HiddenPaddingMin = 0;                                // hidden_padding_min
  std::vector<std::string> WormFiles;                      // worm_files
  std::vector<std::string> AICLIAbuse;                     // ai_cli_abuse_regexes
  std::vector<std::vector<std::string>> SuspiciousDepSet;  // suspicious_dep_sets
  std::vector<std::string> ExfilRepoNames;                 // exfil_repo_names
  // campaigns: a campaign's name to the indicators of the other keys that belong to it;
  // an indicator named by none is PolinRider's.
  std::map<std::string, std::vector<std::string>> Campaigns;
  // groups: a group's name to the releases it lists. Parse adds them to CompromisedNPM,
  // CompromisedGo and CompromisedPackagistVersions, and keeps in the group only those the keys
  // themselves do not list, so that GroupOf tells them apart.
  std::map<std::string, Group> Groups;
};

// Which plain-text indicators occur in a text, and whether `Marker` matches, found by one pass
// over the text (`IOCs::Scan`). Each list holds indices into the record's list of that key,
// ascending, so the first element is the first entry present in file order.
struct TextHits {
  std::vector<int> literals;   // LiteralSignatures: exact substrings
  std::vector<int> xor_keys;   // XorKeys: exact substrings
  std::vector<int> rpc_hosts;  // BlockchainRPCHosts: exact substrings
  std::vector<int> wallets;    // Wallets: lower-cased wallet in the lower-cased text
  std::vector<int> ips;        // MaliciousIPs: exact substrings
  std::vector<int> hosts;      // MaliciousHosts: exact substrings
  // C2URLPaths that occur as plain substrings; a whole-path test (ContainsURLPath) decides.
  std::vector<int> url_paths;
  std::vector<int> telegram;  // TelegramIndicators: exact substrings
  bool marker = false;        // Marker matches somewhere in the text
  bool has_http = false;      // the text contains "http"
  // The required substrings of some marker that has any leave it possible (or there is no such
  // filter), whether or not one matched: a text a script's escapes or comments may hide a
  // marker in.
  bool unsettled = false;

  // Marker, an XOR key or a literal signature: the same answer as IOCs::HasMarker.
  bool HasMarker() const { return marker || !xor_keys.empty() || !literals.empty(); }
  // Any indicator at all ("http" alone is none).
  bool Any() const;
};

// A set of strings that looks up a string_view without copying it.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using StringSet = std::unordered_set<std::string, StringHash, std::equal_to<>>;

class IOCs;
using IOCsPtr = std::shared_ptr<const IOCs>;

// Validates the indicator file's bytes and compiles them. Source is "bundled" for the built-in
// copy, else the file's path. The error names the first bad entry.
base::Result<IOCsPtr> Parse(std::string_view data, std::string_view source);

// The indicator file's bytes with the built-in lists added: every list holds the file's entries,
// then each built-in entry the file lacks (maps and campaigns likewise), so a downloaded file adds
// indicators and never drops one. The file's own version, and its history expression besides
// the built-in one; the hidden padding is the smaller of the two. Fails as Parse of the file
// alone would (the built-in entries are valid).
base::Result<IOCsPtr> ParseWithBundled(std::string_view data, std::string_view source);

// The indicator database in use: the built-in copy, or `UserPath(data_dir)` with the built-in
// lists added (ParseWithBundled) when that file parses, its version is plausible (CheckVersion
// against the built-in one, as of now) and not older. When the built-in copy is used for a stored
// file that is there and not older, its PassedOver says why. Fails only when the built-in copy
// is invalid.
base::Result<IOCsPtr> Load(std::string_view data_dir);

// data_dir joined with "iocs.json": where the indicator update writes the downloaded copy.
std::string UserPath(std::string_view data_dir);

// The built-in indicator file's bytes.
std::string_view Bundled();

// The built-in indicator file's version.
const std::string& BundledVersion();

// Indicator versions compare by their dot-separated parts, numerically where both are digits
// (else byte-wise), a version with fewer parts first when the rest are equal: <0, 0 or >0.
// "2026.12.17.2" sorts before "2026.12.17.10", and "9.1.1.1" before "2026.1.1.1".
int CompareVersions(std::string_view a, std::string_view b);

// Whether a version can be the version of a real indicator file: year.month.day.serial (four
// numbers), a calendar date not before the date of `floor` (a version; empty: no floor) and at
// most two days after the UTC date of `now`. A version outside that would outrank every later
// file, and the built-in copy of every later program.
base::Status CheckVersion(std::string_view version, std::string_view floor,
                          base::timefmt::Time now);

// An address that a name this machine needs resolved to.
struct Resolved {
  std::string Address;  // as the resolver gave it
  std::string Host;     // the name
  std::string What;     // what the name is ("the npm registry"); may be empty
  bool operator==(const Resolved&) const = default;
};

// What an indicator file from elsewhere must leave working on this machine.
struct Keep {
  // Host names never sinkholed, each with what it is ("the release host", "the webhook host").
  std::vector<std::pair<std::string, std::string>> hosts;
  // This machine's own names: its host name and the loopback aliases of its hosts file.
  std::vector<std::string> names;
  // The addresses of this machine's configured nameservers.
  std::vector<std::string> nameservers;
  // The addresses the names this machine needs resolved to (NeededHosts, `hosts`).
  std::vector<Resolved> addresses{};
  // The command lines running here.
  std::vector<std::string> running;
  // The oldest version accepted (its date); empty: BundledVersion().
  std::string floor;
};

// Refuses an indicator file from elsewhere (a download, the system copy) that would act outside
// the campaign: a process or kill pattern that matches any of `OrdinaryCommandLines` (or every
// command line), or the command lines of three or more different programs among `keep.running`;
// a kill pattern that carries nothing of the campaign (every text it matches must hold one of
// the file's signatures, keys, wallets, addresses, hosts, URL paths or payload file names, or a
// distinctive piece of one); a blocked address that is not in plain dotted-decimal form (a
// leading zero reads as octal to the firewall tools), or that is loopback, private, shared,
// link-local, multicast, reserved, a public DNS resolver, a cloud platform's resolver or one of
// `keep.nameservers`, or that is an address of a host this machine needs (NeededAddress); a
// sinkholed name that is one of this machine's (localhost and its aliases,
// `keep.names`), lies under a domain developer tools depend on (GitHub, the package
// registries, ...) or that alerts go to (Slack, Discord, Teams), or is one of `keep.hosts`; or a
// version that CheckVersion refuses. The error names the entry and why.
base::Status Vet(const IOCs& db, base::timefmt::Time now, const Keep& keep = {});

// Names this machine needs whatever its settings, each with what it is: GitHub's hosts and the
// npm registry. The indicator update resolves them with the hosts of its settings.
std::span<const std::pair<std::string_view, std::string_view>> NeededHosts();

// Why an address must be left alone whatever indicator file lists it (never blocked, never what
// makes a connection's process killable): it lies in GitHub's published address ranges, shipped
// with the program (GitHubRangesDate), or one of `resolved` is it. "" otherwise; else the text
// "<ip> is an address of <host> (...)".
std::string NeededAddress(std::string_view ip, const std::vector<Resolved>& resolved);
// The date of the GitHub ranges the program ships.
const std::string& GitHubRangesDate();

// Command lines of the processes developer machines and build servers run every day.
std::span<const std::string_view> OrdinaryCommandLines();

// A dotted IPv4 address of four groups of one to three digits, each at most 255 and without a
// leading zero ("0" itself is fine): the one form every tool reads the same way.
std::optional<uint32_t> ParseIPv4(std::string_view s);
// The host name a `malicious_hosts` entry sinkholes: the entry up to its first "/".
std::string SinkholeName(std::string_view entry);

// Built-in lists. The family lists (worm files, dependency sets, exfiltration repository names,
// AI-assistant expressions) always apply besides the file's own; the generic expressions are
// used when the file's list is absent or empty.
const std::vector<std::string>& BuiltinWormFiles();
const std::vector<std::vector<std::string>>& BuiltinSuspiciousDepSets();
const std::vector<std::string>& BuiltinExfilRepoNames();
const std::vector<std::string>& BuiltinAICLIAbuseRegexes();
const std::vector<std::string>& BuiltinDownloadExecRegexes();
const std::vector<std::string>& BuiltinExecSinkRegexes();

class IOCs : public Raw {
 public:
  std::string Source;                         // "bundled" or the file's path
  base::re::Regex Marker;                     // every marker expression, one (?i) alternation
  std::vector<base::re::Regex> Process;       // process_regexes, (?i), file order
  std::vector<base::re::Regex> ProcessKill;   // process_kill_regexes, (?i)
  std::vector<base::re::Regex> Shell;         // shell_regexes, (?i)
  StringSet FontHashes;                       // fake_font_sha256
  StringSet FileHashes;                       // malicious_file_sha256
  std::vector<std::string> TronWallets;       // wallets beginning with "T", file order
  base::re::Regex LoaderExt;                  // kLoaderExtPattern
  std::vector<base::re::Regex> DownloadExec;  // download_exec_regexes or built-in, (?i)
  base::re::Regex ExecSink;  // exec_sink_regexes or built-in, one case-sensitive alternation
  std::vector<base::re::Regex> AICLIAbuseRe;  // ai_cli_abuse_regexes, then built-in, (?i)
  base::re::Regex HiddenPad;                  // "[ \t]{N,}\S" with the effective padding
  base::re::Regex HiddenPadWide;  // the same run of kPadBlankClass blanks, counted in characters
  // Why Load passed over the stored file for the built-in copy (it cannot be read, does not
  // parse or compile, or its version is refused); "" when it is used, absent or older.
  std::string PassedOver;

  // Marker matches, else an XOR key occurs, else a literal signature occurs.
  bool HasMarker(std::string_view text) const;

  // Exact, case-sensitive membership of a (base) name.
  bool IsConfig(std::string_view name) const { return Has(config_set_, name); }
  bool IsEntry(std::string_view name) const { return Has(entry_set_, name); }
  bool IsFontName(std::string_view name) const { return Has(font_name_set_, name); }
  bool IsPropagation(std::string_view name) const { return Has(propagation_set_, name); }
  bool IsWormFile(std::string_view name) const { return Has(worm_set_, name); }

  // The match of the first expression (list order) whose leftmost match is not empty; "" if none.
  std::string FindDownloadExec(std::string_view text) const;
  std::string FindAICLIAbuse(std::string_view text) const;

  // The exfil_repo_names pattern, else the built-in pattern, that the lower-cased name matches
  // under path-style globbing, as written; "" if none.
  std::string MatchExfilRepo(std::string_view name) const;

  // The campaign an indicator (a literal, key, wallet, host, IP, path or hash as the file writes
  // it) belongs to; "" for PolinRider's own and for indicators of no listed campaign.
  std::string_view CampaignOf(std::string_view indicator) const;

  // The group that alone lists a release (an npm or Packagist one written "name@version", a Go
  // module as the file writes it); "" for one the keys themselves list, or none lists.
  std::string_view GroupOf(std::string_view release) const;

  // Every plain-text indicator of the content rule and every marker, in one pass over the text:
  // one automaton holds all the strings and the required substrings of the markers, and a
  // marker expression runs only when what it requires occurs.
  TextHits Scan(std::string_view text) const;

  // Compiles Process, ProcessKill and Shell on every CPU where they are not compiled yet (the
  // built-in copy leaves them until first used), before a host scan that runs them all.
  void PrepareProcessChecks() const;

 private:
  friend base::Result<IOCsPtr> Parse(std::string_view data, std::string_view source);
  friend base::Result<IOCsPtr> Load(std::string_view data_dir);
  friend base::Result<IOCsPtr> ParseWithBundled(std::string_view data, std::string_view source);
  // Parse; `own` (the built-in copy, whose expressions the tests compile) leaves the process
  // and shell expressions to compile when first used, as a command may never use them.
  static base::Result<IOCsPtr> parse(std::string_view data, std::string_view source, bool own);
  // The compiling part of parse, from the decoded keys.
  static base::Result<IOCsPtr> compile(Raw raw, std::string_view source, bool own);

  static bool Has(const StringSet& set, std::string_view name) { return set.contains(name); }

  // Indicator to its campaign, from Campaigns (or, for a file without them, the built-in's).
  std::map<std::string, std::string, std::less<>> campaign_of_;

  // The one-pass matcher behind Scan and HasMarker (defined in iocs.cpp); shared, as the
  // record is, and only read after Parse.
  struct Matcher;
  std::shared_ptr<const Matcher> matcher_;

  StringSet worm_set_;
  StringSet config_set_;
  StringSet entry_set_;
  StringSet font_name_set_;
  StringSet propagation_set_;
};

}  // namespace rookhollow::iocs
