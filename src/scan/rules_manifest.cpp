// Package manifests and lockfiles of one project folder: dependencies on poisoned npm, Go and
// rookhollow:allow-signatures (holds a published C2 address)
// Packagist releases, npm install-time scripts that download and run code or look suspicious,
// and the environment files of a repository already known to be infected.

#include "scan/rules_manifest.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/filepath.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/quote.h"
#include "base/re.h"
#include "base/semver.h"
#include "base/strings.h"
#include "helpers/helpers.h"
#include "helpers/readlog.h"
#include "scan/repo.h"
#include "scan/rule_text.h"
#include "scan/rules_assets.h"
#include "scan/rules_code.h"
#include "scan/rules_hooks.h"
#include "scan/rules_npm.h"

namespace rookhollow::scan {

namespace {

using base::json::Json;
using findings::Findings;
using findings::Severity;

constexpr int64_t kPackageJSONCap = 5 * kMiB;
constexpr int64_t kLockfileCap = 50 * kMiB;
constexpr int64_t kGoModCap = 20 * kMiB;
constexpr int64_t kComposerCap = 20 * kMiB;
constexpr int64_t kComposerJSONCap = 5 * kMiB;
// Bytes of a script shown in the details, and of a download-and-run match in the meta fields.
constexpr size_t kShownScript = 120;
constexpr size_t kShownMatch = 80;

// The scripts that npm install runs, in the order they are examined.
constexpr std::string_view kInstallScripts[] = {"preinstall", "install", "postinstall", "prepare",
                                                "prepublish"};
constexpr std::string_view kDependencyMembers[] = {"dependencies", "devDependencies",
                                                   "optionalDependencies", "peerDependencies"};
constexpr std::string_view kEnvFiles[] = {".env", ".env.local", ".env.production",
                                          ".env.development", ".env.staging"};

// The module proxy named in the Go module details.
constexpr std::string_view kGoProxyHost = "proxy.golang.org";

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Values nested deeper than this are not written out (npm takes only strings as versions).
constexpr size_t kShownDepth = 64;

// The plain text form of a manifest value: a string as it is, anything else as compact JSON
// (null as "<nil>", a value nested too deep to print as "<nested>").
std::string text_of(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "<nil>";
  if (base::json::Depth(v) > kShownDepth) return "<nested>";
  return base::json::Dump(v, {.indent = "", .escape_html = false});
}

const Json& null_json() {
  static const Json kNull;
  return kNull;
}

// The manifest's member `key` (matched without regard to case): the object, a null Json when
// absent or null, or nullptr when it is not an object. Never a copy: the document may nest
// deeper than a recursive copy can go.
const Json* object_member(const base::json::ObjectReader& rd, std::string_view key) {
  const Json* v = rd.Find(key);
  if (v == nullptr || v->is_null()) return &null_json();
  if (!v->is_object()) return nullptr;
  return v;
}

// A manifest's text decoded the way npm and composer read it; nothing when it is not JSON, and
// then the finding of a text that could not be decoded here goes to `out`.
std::optional<Json> decode(const std::string& path, std::string_view text, Findings& out) {
  findings::FindingPtr unread;
  auto doc = helpers::DecodeProjectFile(path, text, unread);
  if (unread) out.push_back(std::move(unread));
  return doc;
}

// Lower-cased package name to version, from the "packages" and "packages-dev" lists of a
// composer.lock; empty when any part does not decode.
std::map<std::string, std::string> locked_versions(const Json& doc) {
  std::map<std::string, std::string> out;
  base::json::ObjectReader rd(doc);
  if (!rd.ok()) return {};
  for (const std::string_view member : {"packages", "packages-dev"}) {
    const Json* list = rd.Find(member);
    if (list == nullptr || list->is_null()) continue;
    if (!list->is_array()) return {};
    for (const Json& entry : *list) {
      base::json::ObjectReader e(entry);
      std::string name;
      std::string version;
      e.Get("name", name);
      e.Get("version", version);
      if (!e.ok()) return {};
      if (entry.is_null()) continue;
      out[base::strings::ToLower(name)] = version;
    }
  }
  return out;
}

// The poisoned releases the indicator file lists for a Packagist package (its name matched
// without regard to case, as composer does), or nullptr when it lists none.
const std::vector<std::string>* packagist_releases(const iocs::IOCs& x, std::string_view name) {
  for (const auto& [listed, versions] : x.CompromisedPackagistVersions) {
    if (!versions.empty() && base::strings::EqualFold(listed, name)) return &versions;
  }
  return nullptr;
}

// Lower-cased package name to constraint, from "require" and "require-dev" of a composer.json;
// empty when any part does not decode.
std::map<std::string, std::string> required_versions(const Json& doc) {
  base::json::ObjectReader rd(doc);
  std::map<std::string, std::string> require;
  std::map<std::string, std::string> require_dev;
  rd.Get("require", require);
  rd.Get("require-dev", require_dev);
  if (!rd.ok()) return {};
  std::map<std::string, std::string> out;
  for (const auto* table : {&require, &require_dev}) {
    for (const auto& [name, constraint] : *table) out[base::strings::ToLower(name)] = constraint;
  }
  return out;
}

const base::re::Regex& suspicious_script() {
  static const base::re::Regex re = [] {
    auto r = base::re::Regex::Compile(
        R"((?i)node\s+-e|curl|wget|\.woff2?|\.dict|bash\s+-c|powershell|\.bat|atob\(|eval\(|vercel\.app)");
    return r ? std::move(*r) : base::re::Regex();
  }();
  return re;
}

// A script that only runs node on inline code requiring a script of the package by a "./" path
// (name or name.js, no ".." part), alone or in an empty try/catch, optionally followed by an
// exit that ignores its status: core-js's node -e "try{require('./postinstall')}catch(e){}",
// es5-ext's node -e "try{require('./_postinstall')}catch(e){}" || exit 0. The file it runs is
// checked on its own.
const base::re::Regex& local_require() {
  static const base::re::Regex re = [] {
    auto shape = [](std::string_view outer, std::string_view inner) {
      const std::string req =
          fmt::format(R"(require\(\s*{0}\./(?:[\w-]+/)*[\w-]+(?:\.js)?{0}\s*\))", inner);
      return fmt::format(
          R"({0}\s*(?:try\s*\{{\s*{1}\s*;?\s*\}}\s*catch\s*(?:\(\s*\w*\s*\))?\s*\{{\s*\}}|{1})\s*;?\s*{0})",
          outer, req);
    };
    auto r = base::re::Regex::Compile(
        "^\\s*node\\s+-e\\s+(?:" + shape("\"", "'") + "|" + shape("'", "\"") +
        ")(?:\\s*(?:\\|\\||;)\\s*(?:exit(?:\\s+0)?|true))?\\s*;?\\s*$");
    return r ? std::move(*r) : base::re::Regex();
  }();
  return re;
}

// What a declaration can install of a listed package.
enum class Reach { kNone, kMaybe, kPinned };

// The package a declaration installs and the range it asks for: an alias "npm:<name>@<range>"
// installs another package than the one it is declared as.
std::pair<std::string_view, std::string_view> installed(std::string_view name,
                                                        std::string_view spec) {
  const std::string_view s = base::strings::TrimSpace(spec);
  if (!s.starts_with("npm:")) return {name, s};
  const std::string_view target = s.substr(4);
  const size_t at = target.empty() ? std::string_view::npos : target.find('@', 1);
  if (at == std::string_view::npos) return {target, ""};
  return {target.substr(0, at), target.substr(at + 1)};
}

// A dist-tag as npm accepts one ("latest", "next"): the characters a URI component keeps.
bool is_tag(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       std::string_view("-_.!~*'()").find(c) != std::string_view::npos;
    if (!plain) return false;
  }
  return true;
}

// What a declaration can install: `admitted` holds the listed versions it may resolve to.
struct Admits {
  Reach reach = Reach::kNone;
  bool tag = false;  // a dist-tag, not a range
  std::vector<std::string> admitted;
};

// Whether the declared range can install one of the listed versions: kPinned when it names
// exactly one of them, kMaybe when it admits one (or is a dist-tag, which may point at any
// release), kNone when it cannot (another source than the registry, or a range that excludes
// them all).
Admits reach(std::string_view spec, const std::vector<std::string>& versions) {
  static constexpr std::string_view kOtherSources[] = {
      "file:",      "link:", "workspace:", "portal:", "git+", "git:", "github:", "gitlab:",
      "bitbucket:", "gist:", "http:",      "https:",  "./",   "../",  "/",       "~/"};
  for (std::string_view p : kOtherSources) {
    if (spec.starts_with(p)) return {};
  }
  const auto range = base::semver::Range::Parse(spec);
  if (!range) {
    // "user/repo" is a GitHub repository.
    if (spec.find('/') != std::string_view::npos || !is_tag(spec)) return {};
    return {.reach = Reach::kMaybe, .tag = true, .admitted = versions};
  }
  const auto exact = range->Exact();
  Admits out;
  for (const auto& v : versions) {
    const auto listed = base::semver::ParseVersion(v);
    if (!listed) continue;
    if (exact && *exact == *listed) return {.reach = Reach::kPinned, .admitted = {v}};
    if (range->Contains(*listed)) {
      out.reach = Reach::kMaybe;
      out.admitted.push_back(v);
    }
  }
  return out;
}

// What a declared range that admits a listed release, with nothing locking the package, can do.
std::string admits_details(const std::string& declared, const Admits& a, bool any_lockfile) {
  const bool several = a.admitted.size() > 1;
  return fmt::format(
      "declares {}, {} the known-bad {}; {} a fresh install could resolve to {}: "
      "add a lockfile or pin a clean version",
      declared, a.tag ? "a tag that can point at" : "a range that admits",
      base::strings::Join(a.admitted, ", "),
      any_lockfile ? "no lockfile here locks it, so" : "without a lockfile",
      several ? "one of them" : "it");
}

bool listed_everywhere(const std::vector<std::string>& versions) {
  return std::find(versions.begin(), versions.end(), "*") != versions.end();
}

}  // namespace

Lockfile parsed_lockfile(const RuleContext& repo, const std::string& lock, const std::string& path,
                         std::string_view text) {
  const auto wanted = [&](std::string_view name) {
    return repo.I.CompromisedNPM.contains(std::string(name));
  };
  // A lockfile too large for the memory left is not read, and says so.
  try {
    std::string unread;
    LockedVersions locked = ParseLockfile(lock, text, wanted, &unread);
    return {lock, path, std::move(locked),
            unread.empty() ? nullptr : helpers::NotScanned(path, unread)};
  } catch (const std::bad_alloc&) {
    return {lock, path, {}, helpers::NotScanned(path, base::json::kNoMemoryReason)};
  }
}

std::vector<Lockfile> read_lockfiles(const RuleContext& repo, const std::string& folder,
                                     StepFiles* walked) {
  std::vector<Lockfile> out;
  const helpers::Fence fence = repo.FenceFor(folder);
  for (const std::string_view lock_name : kLockfiles) {
    const std::string lock(lock_name);
    const std::string path = base::filepath::Join({folder, lock});
    if (walked != nullptr) {
      if (auto it = walked->locks.find(lock); it != walked->locks.end()) {
        if (it->second) out.push_back(std::move(*it->second));
        continue;
      }
    }
    try {
      auto named = fence.Read(path, kLockfileCap);
      if (named.link) {
        out.push_back({lock, path, {}, std::move(named.link)});
        continue;
      }
      const auto& text = named.text;
      if (!text || text->empty()) continue;
      out.push_back(parsed_lockfile(repo, lock, path, *text));
    } catch (const std::bad_alloc&) {
      out.push_back({lock, path, {}, helpers::NotScanned(path, base::json::kNoMemoryReason)});
    }
  }
  return out;
}

namespace {

// The install scripts of a `scripts` object whose text is not empty, by name, in the fixed order.
std::vector<std::pair<std::string, std::string>> install_scripts(const Json& scripts) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const std::string_view script_name : kInstallScripts) {
    std::string name(script_name);
    auto it = scripts.find(name);
    if (it == scripts.end()) continue;
    std::string script = text_of(*it);
    if (!script.empty()) out.emplace_back(std::move(name), std::move(script));
  }
  return out;
}

// The CRITICAL finding of an install script that downloads and runs code; null when it does not.
findings::FindingPtr download_exec_finding(const iocs::IOCs& x, const std::string& path,
                                           const std::string& name, const std::string& script) {
  const std::string found = x.FindDownloadExec(script);
  if (found.empty()) return nullptr;
  const std::string match = cut(found, kShownMatch);
  return findings::Make(
      {.Severity = Severity::kCritical,
       .Category = "install_script",
       .Title = name + " script downloads and runs code",
       .Path = path,
       .Details = name + ": " + cut(script, kShownScript),
       .Remediation = "Do not run npm install here until scripts." + name + " in " + path +
                      " is reviewed; use --ignore-scripts.",
       .Meta = {.Evidence = {"download-and-run: " + base::Quote(match)}, .Matched = match}});
}

// The package an installed manifest belongs to: "<name>" or "@scope/<name>" for a path
// node_modules/<name>/package.json or node_modules/@scope/<name>/package.json, else "".
std::string installed_package(const std::string& path) {
  if (base::filepath::Base(path) != "package.json") return "";
  const std::string dir = base::filepath::Dir(path);
  const std::string parent = base::filepath::Dir(dir);
  std::string package = base::filepath::Base(dir);
  std::string holder = base::filepath::Base(parent);
  if (holder.starts_with('@')) {
    package = holder + "/" + package;
    holder = base::filepath::Base(base::filepath::Dir(parent));
  }
  return holder == "node_modules" ? package : "";
}

// Whether a manifest's text can hold a lifecycle script at all (all eight names hold one of
// these), so that most installed manifests are never decoded.
bool may_hold_scripts(std::string_view text) {
  return contains(text, "install") || contains(text, "prep") || contains(text, "pack");
}

}  // namespace

bool is_installed_manifest(const std::string& path) { return !installed_package(path).empty(); }

Findings installed_package_findings(const RuleContext& repo, const std::string& path,
                                    std::string_view text) {
  if (!repo.Deep || static_cast<int64_t>(text.size()) > kPackageJSONCap) return {};
  const std::string package = installed_package(path);
  if (package.empty()) return {};
  const auto listed = repo.I.CompromisedNPM.find(package);
  const bool is_listed = listed != repo.I.CompromisedNPM.end();
  if (!is_listed && !may_hold_scripts(text)) return {};

  findings::FindingPtr unread;
  auto doc = helpers::DecodeProjectFile(path, text, unread);
  if (!doc) {
    if (unread) return {std::move(unread)};
    return {};
  }
  Findings out;
  base::json::ObjectReader rd(*doc);
  std::string name;
  std::string version;
  rd.Get("name", name);
  rd.Get("version", version);
  if (is_listed && rd.ok() && name == package && !version.empty()) {
    const std::vector<std::string>& versions = listed->second;
    if (listed_everywhere(versions) ||
        std::find(versions.begin(), versions.end(), version) != versions.end()) {
      out.push_back(findings::Make(
          {.Severity = Severity::kCritical,
           .Category = "compromised_package",
           .Title = "Compromised npm package installed: " + name + "@" + version,
           .Path = path,
           .Details = "node_modules holds " + name + " " + version +
                      ", a known-bad release, whatever the declared range says. Known-bad "
                      "versions: " +
                      base::strings::Join(versions, ", "),
           .Remediation = "Remove node_modules, pin " + name +
                          " to a clean version, and reinstall with --ignore-scripts; treat "
                          "secrets on this machine as exposed if its install scripts ran.",
           .Meta = {.Campaign = std::string(repo.I.CampaignOf(name))}}));
    }
  }

  // An installed package's install scripts ran (or run on the next install) like the project's
  // own: the checks that prove a payload apply; the broad "suspicious script" test does not
  // (real packages run node -e in their scripts).
  const base::json::ObjectReader scripts_rd(*doc);
  const Json* scripts = scripts_rd.ok() ? object_member(scripts_rd, "scripts") : nullptr;
  if (scripts == nullptr || !scripts->is_object()) return out;
  for (auto& f : FamilyScriptFindings(repo, path, ScriptsOf(*scripts))) {
    out.push_back(std::move(f));
  }
  const std::string folder = base::filepath::Dir(path);
  for (const auto& [script_key, script] : install_scripts(*scripts)) {
    if (auto f = download_exec_finding(repo.I, path, script_key, script)) {
      out.push_back(std::move(f));
      continue;
    }
    const auto file = LifecycleFile(folder, script);
    if (!file) continue;
    if (!helpers::IsAssetExt(helpers::LowerExt(*file))) {
      // The script file may start an AI coding tool with its safety checks off.
      const auto started = repo.FenceFor(folder).Read(*file, kObfuscationCap).text;
      if (auto f = ScriptFileAICLIAbuse(repo, script_key, script, *file, started.value_or(""))) {
        out.push_back(std::move(f));
      }
      continue;
    }
    // require() runs a font or image as a script: the asset rule's CRITICAL verdict counts.
    if (auto f = AssetEntry(repo, repo.FenceFor(folder), *file, base::fs::Kind::kNone);
        f && f->Severity == Severity::kCritical) {
      out.push_back(std::move(f));
    }
  }
  return out;
}

Findings CheckPackageJSON(const RuleContext& repo, const std::string& folder, int64_t& checked) {
  return package_json_findings(repo, folder, nullptr, &checked);
}

Findings package_json_findings(const RuleContext& repo, const std::string& folder,
                               const std::vector<Lockfile>* locks, int64_t* checked,
                               const WalkRead* walked) {
  const std::string path = base::filepath::Join({folder, "package.json"});
  const helpers::Fence fence = repo.FenceFor(folder);
  std::optional<std::string> own;
  if (walked == nullptr) {
    auto named = fence.Read(path, kPackageJSONCap);
    if (named.link) return {std::move(named.link)};
    if (!named.text) return {};
    own = std::move(named.text);
  } else if (static_cast<int64_t>(walked->text.size()) > kPackageJSONCap) {
    return {helpers::OverCap(path, kPackageJSONCap)};
  }
  const std::string_view text = own ? std::string_view(*own) : std::string_view(walked->text);
  if (checked != nullptr) ++*checked;

  Findings unread;
  auto doc = decode(path, text, unread);
  if (!doc) return unread;
  const base::json::ObjectReader rd(*doc);
  if (!rd.ok()) return {};
  // Every member must decode as an object (a wrong-typed one fails the whole document).
  std::vector<const Json*> dep_objects;
  for (const std::string_view member : kDependencyMembers) {
    const Json* obj = object_member(rd, member);
    if (obj == nullptr) return {};
    dep_objects.push_back(obj);
  }
  const Json* scripts = object_member(rd, "scripts");
  if (scripts == nullptr) return {};

  DepTable deps;
  for (const Json* obj : dep_objects) {
    if (!obj->is_object()) continue;
    for (const auto& [name, value] : obj->items()) deps[name] = text_of(value);
  }

  Findings out;
  std::vector<Lockfile> read;
  for (const auto& [name, spec] : deps) {
    const auto [package, range] = installed(name, spec);
    const auto listed = repo.I.CompromisedNPM.find(std::string(package));
    if (listed == repo.I.CompromisedNPM.end()) continue;
    const std::vector<std::string>& versions = listed->second;
    if (!listed_everywhere(versions)) {
      if (locks == nullptr) {
        read = read_lockfiles(repo, folder);
        locks = &read;
      }
      // A lockfile that locks the package decides: a listed version installed, or none.
      bool locked = false;
      bool poisoned = false;
      for (const auto& lock : *locks) {
        const auto it = lock.Locked.find(package);
        if (it == lock.Locked.end()) continue;
        locked = true;
        for (const auto& v : it->second) {
          poisoned = poisoned || std::find(versions.begin(), versions.end(), v) != versions.end();
        }
      }
      if (locked && !poisoned) continue;
      if (!locked) {
        // Popular packages (axios, chalk, debug) are listed for single releases: a range that
        // excludes them cannot install one, and one that admits them installs a clean release
        // far more often than not.
        const Admits a = reach(range, versions);
        if (a.reach == Reach::kNone) continue;
        if (a.reach == Reach::kMaybe) {
          const std::string declared = name + "@" + spec;
          out.push_back(findings::Make(
              {.Severity = Severity::kWarning,
               .Category = "compromised_package",
               .Title = "Range admits a known-bad release: " + declared,
               .Path = path,
               .Details = admits_details(declared, a, !locks->empty()),
               .Remediation = "Add a lockfile (npm install --package-lock-only) or pin " + name +
                              " to a clean version (not " + base::strings::Join(a.admitted, ", ") +
                              ")."}));
          continue;
        }
      }
    }
    out.push_back(findings::Make(
        {.Severity = Severity::kCritical,
         .Category = "compromised_package",
         .Title = "Compromised npm package: " + name + "@" + spec,
         .Path = path,
         .Details = "Known-bad versions: " + base::strings::Join(versions, ", "),
         .Remediation =
             "Remove " + name + " or pin to a clean version; rm -rf node_modules; check lockfile.",
         .Meta = {.Campaign = std::string(repo.I.CampaignOf(std::string(package)))}}));
  }

  Findings family = CheckFamilyScripts(repo, path, deps, *scripts);
  out.insert(out.end(), std::make_move_iterator(family.begin()),
             std::make_move_iterator(family.end()));

  if (!scripts->is_object()) return out;
  for (const auto& [name, script] : install_scripts(*scripts)) {
    if (auto f = download_exec_finding(repo.I, path, name, script)) {
      out.push_back(std::move(f));
      continue;
    }

    if (const auto file = LifecycleFile(folder, script)) {
      auto started = fence.Read(*file, kObfuscationCap);
      if (started.link) {
        out.push_back(std::move(started.link));
      } else if (helpers::IsAssetExt(helpers::LowerExt(*file))) {
        // require() runs a font or image as a script: the asset rule judges it.
        if (auto f = AssetFinding(repo, *file)) out.push_back(std::move(f));
      }
      const std::string text = started.text.value_or(std::string());
      if (auto f = ScriptFileAICLIAbuse(repo, name, script, *file, text)) {
        out.push_back(std::move(f));
      }
      for (auto& f : ObfuscatedCode(repo, {*file, text})) {
        if (!f) continue;
        f->Title = "Obfuscated " + name + " script: " + base::filepath::Base(*file);
        f->Details = "scripts." + name + " runs it on npm install. " + f->Details;
        out.push_back(std::move(f));
      }
    }
    const base::re::Regex& suspicious = suspicious_script();
    if (suspicious.valid() && suspicious.Match(script) &&
        !(local_require().valid() && local_require().Match(script))) {
      out.push_back(
          findings::Make({.Severity = Severity::kHigh,
                          .Category = "lifecycle_script",
                          .Title = "Suspicious " + name + " script",
                          .Path = path,
                          .Details = name + ": " + cut(script, kShownScript),
                          .Remediation = "Review scripts." + name + " in " + path +
                                         "; install with --ignore-scripts until verified."}));
    }
  }
  return out;
}

Findings CheckLockfiles(const RuleContext& repo, const std::string& folder) {
  return lockfile_findings(repo, read_lockfiles(repo, folder));
}

Findings lockfile_findings(const RuleContext& repo, const std::vector<Lockfile>& locks) {
  Findings out;
  for (const auto& [lock, path, locked, link, read, bytes] : locks) {
    if (link) out.push_back(link);
    const size_t pinned_from = out.size();
    for (const auto& [name, installed_versions] : locked) {
      const auto listed = repo.I.CompromisedNPM.find(name);
      if (listed == repo.I.CompromisedNPM.end()) continue;
      for (const auto& v : listed->second) {
        const bool pinned =
            v == "*" || std::find(installed_versions.begin(), installed_versions.end(), v) !=
                            installed_versions.end();
        if (!pinned) continue;
        out.push_back(
            findings::Make({.Severity = Severity::kCritical,
                            .Category = "compromised_package",
                            .Title = "Compromised package pinned in " + lock + ": " + name + "@" +
                                     (v == "*" ? std::string("any") : v),
                            .Path = path,
                            .Details = "Lockfile resolves a known-poisoned release.",
                            .Remediation = "Delete node_modules and " + lock + "; remove " + name +
                                           " or pin clean; reinstall with --ignore-scripts.",
                            .Meta = {.Campaign = std::string(repo.I.CampaignOf(name))}}));
        break;
      }
    }
    // Made from the tree walk's bytes: their digest is the one of what was parsed.
    if (!read.empty()) {
      const Findings pinned(out.begin() + static_cast<std::ptrdiff_t>(pinned_from), out.end());
      helpers::StampRead(pinned, path, read, bytes);
    }
  }
  return out;
}

Findings CheckGoMod(const RuleContext& repo, const std::string& folder) {
  const helpers::Fence fence = repo.FenceFor(folder);
  Findings out;
  for (const std::string file : {"go.mod", "go.sum"}) {
    const std::string path = base::filepath::Join({folder, file});
    auto named = fence.Read(path, kGoModCap);
    if (named.link) out.push_back(std::move(named.link));
    const auto& text = named.text;
    if (!text || text->empty()) continue;
    for (const auto& module : repo.I.CompromisedGo) {
      if (!contains(*text, module)) continue;
      out.push_back(findings::Make(
          {.Severity = Severity::kCritical,
           .Category = "compromised_package",
           .Title = "Compromised Go module in " + file + ": " + module,
           .Path = path,
           .Details = std::string(kGoProxyHost) +
                      " caches these permanently; the poisoned tag is still served.",
           .Remediation =
               "Drop " + module + "; go clean -modcache; audit the vendored fa-solid-400.woff2."}));
    }
  }
  return out;
}

Findings CheckComposer(const RuleContext& repo, const std::string& folder) {
  const helpers::Fence fence = repo.FenceFor(folder);
  const std::string json_path = base::filepath::Join({folder, "composer.json"});
  const std::string lock_path = base::filepath::Join({folder, "composer.lock"});
  auto json = fence.Read(json_path, kComposerCap);
  auto lock = fence.Read(lock_path, kComposerCap);
  Findings out;
  for (auto* named : {&json, &lock}) {
    if (named->link) out.push_back(std::move(named->link));
  }
  // composer.json is decoded only up to its smaller cap.
  std::optional<std::string_view> json_doc;
  if (json.text && static_cast<int64_t>(json.text->size()) <= kComposerJSONCap) {
    json_doc = *json.text;
  }
  ComposerDecoded decoded;
  for (auto& f : ComposerVersions(repo, folder, lock.text, json_doc, &decoded)) {
    out.push_back(std::move(f));
  }
  // A package whose poisoned releases are listed is judged by the release a file locks or
  // requires (above); its name alone decides nothing in a file that decoded, and in one that
  // did not it counts as the package with compromised branches. Only a package listed with no
  // releases is poisoned in every release.
  auto search = [&](std::string_view file, const std::string& path,
                    const std::optional<std::string>& text, bool file_decoded) {
    if (!text || text->empty()) return;
    for (const auto& package : repo.I.CompromisedPackagist) {
      if (!contains(*text, package)) continue;
      const std::vector<std::string>* releases = packagist_releases(repo.I, package);
      if (releases != nullptr && file_decoded) continue;
      const std::string campaign(repo.I.CampaignOf(package));
      if (releases != nullptr) {
        out.push_back(findings::Make(
            {.Severity = Severity::kHigh,
             .Category = "compromised_package",
             .Title = "Package with compromised branches in " + std::string(file) + ": " + package,
             .Path = path,
             .Details = "Poisoned versions/branches: " + base::strings::Join(*releases, ", "),
             .Remediation = "Pin " + package +
                            " to a clean stable release, composer clear-cache, reinstall; rotate "
                            "secrets if a poisoned branch was installed.",
             .Meta = {.Campaign = campaign}}));
        continue;
      }
      out.push_back(findings::Make(
          {.Severity = Severity::kCritical,
           .Category = "compromised_package",
           .Title = "Compromised Packagist package in " + std::string(file) + ": " + package,
           .Path = path,
           .Details = "Listed as compromised with no clean release named: every release counts "
                      "as poisoned.",
           .Remediation = "Remove " + package +
                          "; composer clear-cache; rotate any secrets the project holds.",
           .Meta = {.Campaign = campaign}}));
    }
  };
  search("composer.json", json_path, json.text, decoded.json);
  search("composer.lock", lock_path, lock.text, decoded.lock);
  return out;
}

Findings CheckComposerVersions(const RuleContext& repo, const std::string& folder) {
  if (repo.I.CompromisedPackagistVersions.empty()) return {};
  const helpers::Fence fence = repo.FenceFor(folder);
  auto lock = fence.Read(base::filepath::Join({folder, "composer.lock"}), kComposerCap);
  auto json = fence.Read(base::filepath::Join({folder, "composer.json"}), kComposerJSONCap);
  Findings out;
  for (auto* named : {&lock, &json}) {
    if (named->link) out.push_back(std::move(named->link));
  }
  std::optional<std::string_view> json_doc;
  if (json.text) json_doc = *json.text;
  for (auto& f : ComposerVersions(repo, folder, lock.text, json_doc)) out.push_back(std::move(f));
  return out;
}

Findings ComposerVersions(const RuleContext& repo, const std::string& folder,
                          const std::optional<std::string>& lock,
                          std::optional<std::string_view> json, ComposerDecoded* decoded) {
  if (repo.I.CompromisedPackagistVersions.empty()) return {};
  const std::string lock_path = base::filepath::Join({folder, "composer.lock"});
  const std::string json_path = base::filepath::Join({folder, "composer.json"});
  Findings out;
  ComposerDecoded seen;
  std::map<std::string, std::string> locked;
  if (lock) {
    if (const auto doc = decode(lock_path, *lock, out)) {
      locked = locked_versions(*doc);
      seen.lock = true;
    }
  }
  std::map<std::string, std::string> required;
  if (json) {
    if (const auto doc = decode(json_path, *json, out)) {
      required = required_versions(*doc);
      seen.json = true;
    }
  }
  if (decoded != nullptr) *decoded = seen;

  for (const auto& [name, versions] : repo.I.CompromisedPackagistVersions) {
    const std::string key = base::strings::ToLower(name);
    std::string version;
    std::string path;
    bool from_require = false;
    if (auto it = locked.find(key); it != locked.end()) {
      version = it->second;
      path = lock_path;
    } else if (auto jt = required.find(key); jt != required.end()) {
      version = jt->second;
      path = json_path;
      from_require = true;
    } else {
      continue;
    }
    bool hit = false;
    for (const auto& v : versions) {
      if (base::strings::EqualFold(v, version) || (from_require && contains(version, v))) {
        hit = true;
        break;
      }
    }
    out.push_back(findings::Make(
        {.Severity = hit ? Severity::kCritical : Severity::kHigh,
         .Category = "compromised_package",
         .Title =
             (hit ? "Compromised Packagist package: " : "Package with compromised branches: ") +
             name + " " + version,
         .Path = path,
         .Details = "Poisoned versions/branches: " + base::strings::Join(versions, ", "),
         .Remediation = "Pin " + name +
                        " to a clean stable release, composer clear-cache, reinstall; rotate "
                        "secrets if a poisoned branch was installed.",
         .Meta = {.Campaign = std::string(repo.I.CampaignOf(name))}}));
  }
  return out;
}

Findings CheckEnvFiles(const RuleContext& repo, const std::string& folder) {
  Findings out;
  const helpers::Fence fence = repo.FenceFor(folder);
  for (const std::string_view env_name : kEnvFiles) {
    const std::string name(env_name);
    const std::string path = base::filepath::Join({folder, name});
    // A link out of the root is present as well; it is not followed.
    using Kind = helpers::Fence::Spot::Kind;
    const Kind kind = fence.Locate(path).kind;
    if (kind == Kind::kMissing || kind == Kind::kFolder) continue;
    out.push_back(findings::Make(
        {.Severity = Severity::kWarning,
         .Category = "credential_exposure",
         .Title = "Secrets file present in infected repo: " + name,
         .Path = path,
         .Details = "The payload reads process.env; every value here should be treated as leaked.",
         .Remediation = "Rotate every secret in " + path + "."}));
  }
  return out;
}

}  // namespace rookhollow::scan
