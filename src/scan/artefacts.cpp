// The host artefact checks: the RAT's footprint, shell start-up files, editor and application
// scripts with the global npm installation, the hosts file, dropped portable runtimes and
// credential files.
//
// host paths: every file here is the host's own (the home folder, /etc, the system's folders),
// named by the checks, never one below a scanned root.
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/exec.h"
#include "base/filepath.h"
#include "base/fs.h"
#include "base/glob.h"
#include "base/json.h"
#include "base/re.h"
#include "base/strings.h"
#include "scan/hostfs.h"
#include "scan/system.h"

namespace rookhollow::scan {
namespace {

using base::strings::CutBytes;
using base::strings::TrimSpace;
using findings::Finding;
using findings::Findings;
using findings::Severity;

constexpr int64_t kSmallCap = hostfs::kMiB;      // RAT files, authorized keys
constexpr int64_t kLargeCap = 5 * hostfs::kMiB;  // everything else
constexpr int64_t kNpmCliNormal = 8192;          // a genuine lib/cli.js is far smaller

// An unset variable and one set to nothing both give "". The callers rely on this: they test only
// empty(), so an empty NPM_CONFIG_PREFIX falls through to the next source. The null check is
// needed because a std::string must not be built from a null pointer.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Stored tokens and passwords, and the shapes of GitHub, npm and AWS keys.
const base::re::Regex& credential_re() {
  // Compiled once, on the first call, and shared afterwards. If the pattern did not compile, a
  // default-constructed Regex would take its place, so the error result is not dereferenced.
  static const base::re::Regex re = [] {
    auto r = base::re::Regex::Compile(
        "_authToken|password|token|ghp_|gho_|npm_[A-Za-z0-9]{20,}|AKIA[0-9A-Z]{16}");
    return r ? std::move(*r) : base::re::Regex();
  }();
  return re;
}

// Looked for only in the global npm's cli.js by CheckEditorInjection, next to the marker
// expression and the XOR keys. The editor scripts are not tested against these.
const std::vector<std::string>& npm_markers() {
  static const std::vector<std::string> w = {"C260521A", "RS260605"};
  return w;
}

// Package registries and code hosts whose redirection in the hosts file serves poisoned code.
const std::vector<std::string>& registry_hosts() {
  static const std::vector<std::string> w = {"registry.npmjs.org", "github.com", "nodejs.org",
                                             "pypi.org"};
  return w;
}

// The last n bytes of text, starting on a character boundary.
std::string_view tail_bytes(std::string_view text, size_t n) {
  // The result is a view into the caller's text, so it must be copied before that text goes away,
  // as CheckRAT does for its Details.
  if (text.size() <= n) return text;
  text.remove_prefix(text.size() - n);
  // Bytes of the form 10xxxxxx continue a UTF-8 character. A character has at most four bytes, so
  // a cut inside one leaves at most three of them in front. With n = 400 and a cut after the first
  // byte of a three-byte character, two bytes are dropped and 398 remain. The limit of three also
  // keeps text that is not UTF-8 from being eaten away.
  for (int i = 0; i < 3 && !text.empty() && (static_cast<unsigned char>(text[0]) & 0xC0) == 0x80;
       ++i) {
    text.remove_prefix(1);
  }
  return text;
}

// Up to three script names of each kind at the top of a RAT folder.
std::string rat_contents(const std::string& dir) {
  auto entries = hostfs::List(dir);
  std::vector<std::string> names;
  for (std::string_view pattern : {"*.js", "*.py"}) {
    // The count starts again for each pattern, so a folder full of .js files still shows its .py
    // files: up to six names, the .js ones first.
    int taken = 0;
    for (const auto& e : entries) {
      if (taken == 3) break;
      if (base::glob::Matches(pattern, e.name)) {
        names.push_back(e.name);
        ++taken;
      }
    }
  }
  // A folder without a matching name gets a fixed text, so that the finding's "Contains:" is not
  // left blank.
  return names.empty() ? "(no scripts at top level)" : base::strings::Join(names, ", ");
}

// The `prefix=` setting of an npmrc; "" when it has none. The last one wins, as in npm.
std::string npmrc_prefix(const platform::Info& p, const std::string& path) {
  std::string prefix;
  const std::string content = hostfs::Read(path, hostfs::kMiB);
  for (auto line : base::strings::Split(content, "\n")) {
    auto text = TrimSpace(line);
    if (text.empty() || text.starts_with('#') || text.starts_with(';')) continue;
    auto eq = text.find('=');
    // The key must be exactly "prefix" once trimmed, so a longer key that merely begins with it
    // does not count. Only the first '=' separates key from value; a path may contain further
    // ones.
    if (eq == std::string_view::npos || TrimSpace(text.substr(0, eq)) != "prefix") continue;
    auto value = TrimSpace(text.substr(eq + 1));
    // Quotes are removed only as a matching pair. The length test is there because a lone quote is
    // both the first and the last character and would pass for a pair.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    // Overwrites instead of returning, so that later lines win. A later empty "prefix=" therefore
    // clears an earlier value, and global_npm_root goes on to its next source.
    prefix = std::string(value);
  }
  // npm accepts a home-relative prefix, but nothing below this code expands "~". With the home
  // folder /home/u, "~/.npm-global" becomes /home/u/.npm-global; left as it is, it would fail the
  // absolute path test in global_npm_root.
  if (prefix.starts_with("~/") || prefix.starts_with("~\\")) {
    prefix = p.Join({p.Home, prefix.substr(2)});
  }
  return prefix;
}

}  // namespace

// The "version" of an installed package's manifest; "" when it cannot be read.
std::string installed_version(const std::string& manifest) {
  // Unreadable, empty, malformed and non-object manifests all end in "". CheckEditorInjection
  // takes that as an unknown version and reports the package, so a damaged manifest does not hide
  // it.
  const std::string text = hostfs::Read(manifest, hostfs::kMiB);
  if (text.empty()) return {};
  auto doc = base::json::Parse(text);
  if (!doc || !doc->is_object()) return {};
  std::string version;
  base::json::ObjectReader rd(*doc);
  rd.Get("version", version);
  return rd.ok() ? std::string(base::strings::TrimSpace(version)) : std::string();
}

// Works out the folder of global packages from the environment and the npmrc files, without
// running npm, which may itself be infected. The first source that gives a prefix wins: the
// environment, the user's npmrc, the npmrc below the built-in prefix, then the built-in prefix
// itself. Gives "" when none yields an absolute path, and the caller then leaves out its npm
// checks.
std::string global_npm_root(const platform::Info& p) {
  const auto& flavor = base::filepath::Flavor::ForOS(p.OS);

  // The prefix npm uses when nothing configures one.
  std::string builtin;
  if (p.IsWindows()) {
    builtin = p.Join({p.AppData(), "npm"});
  } else if (auto npm = base::exec::LookPath("npm")) {
    // .../bin/npm links to .../lib/node_modules/npm/bin/npm-cli.js.
    auto real = base::fs::RealPath(*npm);
    std::string_view r = real ? std::string_view(*real) : std::string_view();
    auto at = r.rfind("/lib/node_modules/npm/");
    // A match at position 0 would leave an empty prefix, which means "unknown" in the rest of this
    // function.
    if (at != std::string_view::npos && at > 0) builtin = std::string(r.substr(0, at));
  }

  std::string prefix = env("NPM_CONFIG_PREFIX");
  if (prefix.empty()) prefix = env("npm_config_prefix");
  if (prefix.empty()) {
    // The user's npmrc can itself be moved by a variable, so its place is settled before it is
    // read.
    std::string user = env("NPM_CONFIG_USERCONFIG");
    if (user.empty()) user = env("npm_config_userconfig");
    if (user.empty()) user = p.Join({p.Home, ".npmrc"});
    prefix = npmrc_prefix(p, user);
  }
  // This npmrc lies below the built-in prefix, so it can be looked for only when that prefix is
  // known. It ranks below the user's file and may move the prefix elsewhere.
  if (prefix.empty() && !builtin.empty())
    prefix = npmrc_prefix(p, p.Join({builtin, "etc", "npmrc"}));
  if (prefix.empty()) prefix = builtin;
  // A relative prefix would name a folder under whatever the current directory is.
  if (prefix.empty() || !flavor.IsAbs(prefix)) return {};
  // On Windows the packages lie directly below the prefix; elsewhere there is a "lib" level
  // between, as in /usr/local/lib/node_modules.
  return p.IsWindows() ? p.Join({prefix, "node_modules"}) : p.Join({prefix, "lib", "node_modules"});
}

// Tries every indicator name below every base folder, then the fixed agent.env and log paths, then
// the environment. The checks are independent, so one infection can give several findings, for
// instance one for the folder and another for the agent.env inside it.
Findings System::CheckRAT() const {
  UI.Progress("Checking for RAT footprint");
  Findings out;
  const auto& flavor = base::filepath::Flavor::ForOS(P.OS);

  std::vector<std::string> bases = {P.LocalShare(), P.ConfigDir(), P.Home};
  if (P.IsWindows()) {
    std::string pd = env("PROGRAMDATA");
    // PROGRAMDATA may be missing from the environment of this process; the usual location is then
    // tried, so that the folder is not skipped.
    bases.push_back(pd.empty() ? "C:\\ProgramData" : pd);
  }
  for (const auto& base : bases) {
    for (const auto& name : I.RatDirNames) {
      const std::string dir = P.Join({base, name});
      if (!base::fs::IsDir(dir)) continue;
      Finding f{.Severity = Severity::kCritical,
                .Category = "rat_footprint",
                .Title = "RAT directory: " + dir,
                .Path = dir,
                .Details = "Contains: " + rat_contents(dir) +
                           "\nDisguised as an updater; polls C2 for shell commands and exfiltrates "
                           "files.",
                .Remediation = "rm -rf \"" + dir + "\""};
      // Set for the RAT's folders and files. The log finding below does not set it and asks for a
      // look first, and an environment variable has no path to move.
      f.Meta.Quarantine = true;
      f.Meta.Evidence = {"directory name " + name + " is the runtimedev-link RAT"};
      out.push_back(findings::Make(std::move(f)));
    }
    for (const auto& name : I.RatFiles) {
      const std::string path = P.Join({base, name});
      auto st = base::fs::Stat(path);
      // A directory that bears one of the file names is not reported here; folders are matched
      // against RatDirNames above.
      if (!st || st->is_dir()) continue;
      Finding f{.Severity = Severity::kCritical,
                .Category = "rat_footprint",
                .Title = "RAT file: " + name,
                .Path = path,
                .Details = std::string(CutBytes(hostfs::Read(path, kSmallCap), 200)),
                .Remediation = "rm \"" + path + "\""};
      f.Meta.Quarantine = true;
      f.Meta.Evidence = {"file name " + name + " belongs to the RAT"};
      out.push_back(findings::Make(std::move(f)));
    }
  }

  const std::string agent_env = P.Join({P.ConfigDir(), "runtimedev-link", "agent.env"});
  if (base::fs::Exists(agent_env)) {
    Finding f{.Severity = Severity::kCritical,
              .Category = "rat_footprint",
              .Title = "RAT config with C2 URL",
              .Path = agent_env,
              .Details = std::string(CutBytes(hostfs::Read(agent_env, kSmallCap), 200)),
              .Remediation = "rm -rf \"" + flavor.Dir(agent_env) + "\""};
    f.Meta.Quarantine = true;
    out.push_back(findings::Make(std::move(f)));
  }

  const std::string log = P.Join({P.Home, "runtimedev-link.log"});
  // The content decides, not the file's existence: a log that reads as empty proves nothing and
  // gives no finding. The end of the log is quoted, where a file that is appended to has its
  // newest entries.
  if (std::string content = hostfs::Read(log, kLargeCap); !content.empty()) {
    out.push_back(findings::Make({.Severity = Severity::kHigh,
                                  .Category = "rat_footprint",
                                  .Title = "RAT log file (proves it ran)",
                                  .Path = log,
                                  .Details = std::string(tail_bytes(content, 400)),
                                  .Remediation = "Review then rm \"" + log + "\""}));
  }

  // This sees the environment of the scanning process only, inherited from the shell or service
  // that started it. The finding therefore has no path, and the remedy is to search for the
  // export.
  for (const auto& key : I.RatEnvKeys) {
    std::string value = env(key.c_str());
    if (value.empty()) continue;
    out.push_back(findings::Make(
        {.Severity = Severity::kCritical,
         .Category = "rat_footprint",
         .Title = "RAT environment variable set: " + key,
         .Details = std::string(CutBytes(value, 120)),
         .Remediation =
             "Find where it is exported (shell rc, systemd unit, agent.env) and remove it."}));
  }
  return out;
}

Findings System::CheckShellRC() const {
  Findings out;
  const auto& flavor = base::filepath::Flavor::ForOS(P.OS);
  for (const auto& path : P.ShellRCFiles()) {
    std::string content = hostfs::Read(path, kLargeCap);
    for (const auto& re : I.Shell) {
      auto m = re.Find(content);
      // A pattern that can match nothing at all would otherwise flag every start-up file, even an
      // empty one, with no text to show for it.
      if (!m || m->size() == 0) continue;
      out.push_back(findings::Make(
          {.Severity = Severity::kHigh,
           .Category = "shell_injection",
           .Title = "Suspicious code in " + flavor.Base(path),
           .Path = path,
           .Details =
               std::string(CutBytes(std::string_view(content).substr(m->begin, m->size()), 120)),
           .Remediation = "Edit " + path + "; remove anything you didn't add."}));
      // One finding for each file is enough, since the remedy is to go through the whole file. The
      // order of I.Shell decides which match is quoted.
      break;
    }
  }
  return out;
}

// Two separate parts: scripts below the editor and application folders are searched for payload
// traces, then the global npm folder is checked for listed packages and for a changed npm CLI. A
// finding in the first part does not depend on npm being present.
Findings System::CheckEditorInjection() const {
  UI.Progress("Checking editor and app injection points");
  Findings out;
  const auto& flavor = base::filepath::Flavor::ForOS(P.OS);

  for (const auto& dir : P.EditorDirs()) {
    hostfs::Walk(
        P, dir, [](std::string_view name) { return name == "node_modules"; },
        [&](const std::string& path, const base::fs::DirEntry& e) {
          if (e.kind == base::fs::Kind::kDirectory) return;
          std::string ext = flavor.Ext(e.name);
          if (ext != ".js" && ext != ".mjs" && ext != ".cjs") return;
          std::string content = hostfs::Read(path, kLargeCap);
          if (content.empty()) return;
          // Any one of the three traces is enough: the marker expression, an XOR key or a wallet.
          if (!I.Marker.Match(content) && !contains_any(content, I.XorKeys) &&
              !contains_any(content, I.TronWallets)) {
            return;
          }
          out.push_back(findings::Make(
              {.Severity = Severity::kCritical,
               .Category = "editor_injection",
               .Title = "Injected payload in editor/app file: " + e.name,
               .Path = path,
               .Details = "Joyfill variant injects into VS Code, Cursor, Discord, GitHub Desktop.",
               .Remediation = "Reinstall the affected app; delete " + path + "."}));
        });
  }

  const std::string root = global_npm_root(P);
  // Without a known npm folder the rest cannot be checked, but the editor findings gathered so far
  // are still returned.
  if (root.empty()) return out;
  for (const auto& [name, versions] : I.CompromisedNPM) {
    const std::string dir = P.Join({root, name});
    if (!base::fs::IsDir(dir)) continue;
    // A name listed for some releases only: a global install of another release is the real
    // tool (nx, a password manager's CLI). One whose version cannot be read is reported.
    if (std::find(versions.begin(), versions.end(), "*") == versions.end()) {
      const std::string version = installed_version(P.Join({dir, "package.json"}));
      if (!version.empty() &&
          std::find(versions.begin(), versions.end(), version) == versions.end()) {
        continue;
      }
    }
    out.push_back(findings::Make({.Severity = Severity::kCritical,
                                  .Category = "compromised_package",
                                  .Title = "Compromised package installed globally: " + name,
                                  .Path = dir,
                                  .Remediation = "npm uninstall -g " + name}));
  }

  const std::string cli = P.Join({root, "npm", "lib", "cli.js"});
  auto st = base::fs::Stat(cli);
  if (!st) return out;
  std::string content = hostfs::Read(cli, kLargeCap);
  // Known traces are tested before the size, so an infected file gives one CRITICAL finding and
  // not a second one for being large.
  if (I.Marker.Match(content) || contains_any(content, I.XorKeys) ||
      contains_any(content, npm_markers())) {
    out.push_back(findings::Make(
        {.Severity = Severity::kCritical,
         .Category = "editor_injection",
         .Title = "Global npm CLI is backdoored",
         .Path = cli,
         .Details = fmt::format("size {} bytes", st->size),
         .Remediation =
             "Reinstall Node/npm from nodejs.org; do not use the current npm to do it."}));
  } else if (st->size > kNpmCliNormal) {
    // Size alone is only a hint, hence HIGH: 8192 bytes still pass, 8193 are reported. The size
    // comes from the file's metadata, so it does not depend on how much of the content was read.
    out.push_back(findings::Make(
        {.Severity = Severity::kHigh,
         .Category = "editor_injection",
         .Title = fmt::format("Global npm cli.js is unusually large ({} bytes)", st->size),
         .Path = cli,
         .Details = "npm's lib/cli.js is normally a few hundred bytes; infected copies are 280 KB "
                    "to 1 MB.",
         .Remediation = "Compare with a fresh npm tarball; reinstall Node/npm if it differs."}));
  }
  return out;
}

Findings System::CheckHosts() const {
  Findings out;
  const std::string path = P.HostsFile();
  const std::string content = hostfs::Read(path, kLargeCap);
  for (auto line : base::strings::Split(content, "\n")) {
    auto text = TrimSpace(line);
    if (text.empty() || text.starts_with('#')) continue;
    bool sinkhole =
        text.starts_with("0.0.0.0") || text.starts_with("127.0.0.1") || text.starts_with("::1");
    if (sinkhole && contains_any(text, I.MaliciousHosts)) continue;  // blocks a C2 host
    if (!contains_any(text, registry_hosts())) continue;
    out.push_back(findings::Make({.Severity = Severity::kHigh,
                                  .Category = "hosts_tampering",
                                  .Title = "Hosts file redirects a package registry",
                                  .Path = path,
                                  .Details = std::string(text),
                                  .Remediation = "Edit " + path + " and remove the line."}));
  }
  return out;
}

Findings System::CheckPortableRuntime() const {
  Findings out;
  if (P.IsWindows()) {
    for (std::string_view name : {"Python3127", "Python312"}) {
      const std::string dir = P.Join({P.LocalAppData(), "Programs", "Python", name});
      // A folder that has pip in its site-packages is taken for an ordinary installation and
      // passed over; only one without it is reported. Since that is a guess, the finding is HIGH
      // and its remedy is conditional.
      if (!base::fs::IsDir(dir) || base::fs::Exists(P.Join({dir, "Lib", "site-packages", "pip"}))) {
        continue;
      }
      out.push_back(findings::Make(
          {.Severity = Severity::kHigh,
           .Category = "stage4_python",
           .Title = "Suspicious portable Python: " + dir,
           .Path = dir,
           .Details = "PolinRider stage 4 drops a portable interpreter here for OmniStealer.",
           .Remediation = "rmdir /s /q \"" + dir + "\" if you did not install it."}));
    }
    return out;
  }
  // The path of the finding is the runtime folder, while the remedy removes the folder above it,
  // because the runtime is only one part of what was dropped there.
  const std::string folder = P.Join({P.LocalShare(), "runtimedev-link"});
  const std::string runtime = P.Join({folder, "runtime"});
  if (base::fs::IsDir(runtime)) {
    Finding f{.Severity = Severity::kCritical,
              .Category = "stage4_runtime",
              .Title = "RAT portable Node runtime",
              .Path = runtime,
              .Remediation = "rm -rf \"" + folder + "\""};
    f.Meta.Quarantine = true;
    out.push_back(findings::Make(std::move(f)));
  }
  return out;
}

// `infected` is the caller's verdict on the host. The same files are looked at either way; it
// raises the severities, changes the advice from tidying up to revoking, and decides whether
// private keys are reported at all.
Findings System::CheckCredentials(bool infected) const {
  UI.Progress("Checking credential files");
  Findings out;
  const auto& flavor = base::filepath::Flavor::ForOS(P.OS);

  for (const auto& path : P.CredentialFiles()) {
    if (!credential_re().Match(hostfs::Read(path, kLargeCap))) continue;
    // The finding names the file but does not quote the match, so the secret is not copied into
    // the report.
    out.push_back(findings::Make(
        {.Severity = infected ? Severity::kHigh : Severity::kInfo,
         .Category = "credential_exposure",
         .Title = "Stored credential: " + flavor.Base(path),
         .Path = path,
         .Details = infected ? "OmniStealer harvests this file. Treat as leaked."
                             : "OmniStealer harvests this file. Prefer keyring/ssh-agent.",
         .Remediation = infected ? "Revoke the token at its provider, then delete/rewrite the file."
                                 : "Consider removing plaintext tokens from " + path + "."}));
  }

  const std::string ssh = P.Join({P.Home, ".ssh"});
  std::vector<std::string> keys;
  for (const auto& e : hostfs::List(ssh)) {
    // Private keys are recognised by name alone and not opened: id_ed25519 counts, id_ed25519.pub
    // does not, and a key under a name of the user's own choosing is not listed.
    if (e.kind != base::fs::Kind::kDirectory && e.name.starts_with("id_") &&
        !e.name.ends_with(".pub")) {
      keys.push_back(e.name);
    }
  }
  // Having private keys is normal, so they are worth a finding only where they may have been
  // stolen.
  if (!keys.empty() && infected) {
    out.push_back(findings::Make(
        {.Severity = Severity::kHigh,
         .Category = "credential_exposure",
         .Title = fmt::format("{} SSH private key(s) present on infected host", keys.size()),
         .Path = ssh,
         .Details = base::strings::Join(keys, ", "),
         .Remediation = "Generate new keys; remove the old public keys from GitHub/servers."}));
  }

  const std::string authorized = P.Join({ssh, "authorized_keys"});
  int count = 0;
  const std::string keys_text = hostfs::Read(authorized, kSmallCap);
  for (auto line : base::strings::Split(keys_text, "\n")) {
    // Each key takes one line in this file, so counting the lines with content counts the keys: a
    // comment, a blank line and two keys give 2.
    if (!TrimSpace(line).empty() && !line.starts_with('#')) ++count;
  }
  if (count > 0) {
    out.push_back(findings::Make({.Severity = infected ? Severity::kWarning : Severity::kInfo,
                                  .Category = "credential_exposure",
                                  .Title = fmt::format("authorized_keys has {} key(s)", count),
                                  .Path = authorized,
                                  .Details = "Verify each one is yours.",
                                  .Remediation = "cat " + authorized}));
  }
  return out;
}

}  // namespace rookhollow::scan
