// The campaign content rule: the fingerprints of the PolinRider campaign in one file's text.
// rookhollow:allow-signatures (this file holds the texts the rule prints)

#include "scan/signatures.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/filepath.h"
#include "base/json.h"
#include "base/re.h"
#include "base/sha256.h"
#include "base/strings.h"
#include "helpers/helpers.h"
#include "helpers/payload.h"
#include "report/report.h"
#include "scan/repo.h"
#include "scan/rule_text.h"
#include "scan/rules_code.h"

namespace rookhollow::scan {

namespace {

using findings::Finding;
using findings::Findings;
using findings::Severity;

// Bytes of the matched literal signature shown in the details.
constexpr size_t kShownLiteral = 70;
// Evidence lines kept in the meta field, and shown in the details.
constexpr int kEvidenceKept = 12;
constexpr size_t kEvidenceShown = 6;
// Variable assignments of a node command followed up by php_runs_node.
constexpr int kMaxNodeVars = 20;

std::string joined(const std::vector<std::string>& list, const std::vector<int>& indices) {
  if (indices.empty()) return "-";
  std::string out;
  for (int i : indices) {
    if (!out.empty()) out += ", ";
    out += list[static_cast<size_t>(i)];
  }
  return out;
}

// The campaign the matched entries of a list share: "" (PolinRider's) when any is PolinRider's
// or two campaigns mix.
std::string shared_campaign(
    const iocs::IOCs& x,
    std::initializer_list<std::pair<const std::vector<std::string>*, const std::vector<int>*>>
        matched) {
  std::optional<std::string_view> common;
  for (const auto& [list, indices] : matched) {
    for (int i : *indices) {
      const std::string_view c = x.CampaignOf((*list)[static_cast<size_t>(i)]);
      if (common && *common != c) return "";
      common = c;
    }
  }
  return common ? std::string(*common) : std::string();
}

// A campaign's name at the start of a title.
std::string titled(std::string_view campaign) {
  std::string out(campaign.empty() ? std::string_view("PolinRider") : campaign);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 32);
  return out;
}

// The finding of a file whose SHA-256 is a published indicator; null for any other digest.
findings::FindingPtr known_file(const iocs::IOCs& x, const std::string& path,
                                const std::string& hash) {
  if (hash.empty() || !x.FileHashes.contains(hash)) return nullptr;
  const std::string campaign(x.CampaignOf(hash));
  return findings::Make(
      {.Severity = Severity::kCritical,
       .Category = "known_malicious_file",
       .Title = "Known " + titled(campaign) + " file: " + base::filepath::Base(path),
       .Path = path,
       .Details = "SHA-256 " + hash + " is a published indicator.",
       .Remediation = "Delete or restore a clean copy of:\n  " + path,
       .Meta = {.Quarantine = true, .Campaign = campaign}});
}

// What a documentation file quotes, by the category the quote would have in code.
std::string_view quoted_kind(std::string_view category) {
  if (category == "config_injection") return "a campaign signature";
  if (category == "xor_key") return "a payload XOR key";
  if (category == "blockchain_c2") return "dead-drop wallets or RPC hosts";
  if (category == "c2_reference") return "command-and-control indicators";
  if (category == "telegram_exfil") return "an exfiltration bot indicator";
  return "";
}

// Prose quoting an indicator (a changelog, an incident note) runs nothing: its findings are
// warnings that name what is quoted, and nothing is stripped or quarantined.
void as_quotes(Findings& out, const std::string& path, const std::string& base) {
  for (auto& f : out) {
    const std::string_view kind = quoted_kind(f->Category);
    if (kind.empty()) continue;
    f->Severity = Severity::kWarning;
    f->Title = "Documentation quotes " + std::string(kind) + ": " + base;
    f->Details = "Prose names a published indicator; it is not run. " + f->Details;
    f->Remediation = "Check that " + path +
                     " only quotes the indicator (a changelog or incident note) and holds no "
                     "pasted code.";
    f->Meta.Cleanable = false;
    f->Meta.Quarantine = false;
  }
}

void append_to(Findings& out, Findings more) {
  out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

// The findings of a scan report this program wrote: they quote what the scan found, and a JSON
// document runs nothing. INFO notes that nothing acts on.
void as_report(Findings& out, const std::string& path, const std::string& base) {
  for (auto& f : out) {
    const std::string_view kind = quoted_kind(f->Category);
    f->Severity = Severity::kInfo;
    f->Title = std::string(kOwnReportTitle) +
               std::string(kind.empty() ? std::string_view("indicators") : kind) + ": " + base;
    f->Details =
        "A scan report written by rookhollow names what its scan found; it is data and "
        "runs nothing. " +
        f->Details;
    f->Remediation = "Nothing to do; delete " + path + " when you no longer need the report.";
    f->Meta.Cleanable = false;
    f->Meta.Quarantine = false;
  }
}

// Files other rules read as configuration, which a scan report never is.
bool rule_read_json(std::string_view base) {
  static const helpers::StringSet kNames = {
      "package.json",  "package-lock.json", "composer.json",      "composer.lock",
      "tasks.json",    "settings.json",     "devcontainer.json",  ".devcontainer.json",
      "launch.json",   "extensions.json",   "tsconfig.json",      "jsconfig.json",
      "manifest.json", "app.json",          "npm-shrinkwrap.json"};
  return kNames.contains(base);
}

bool is_word_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Texts up to kFormWhole bytes are read so whole; of a larger one (a bundle), its first and its
// last kFormPart bytes (from a line's start), where a loader put before or after the code sits.
constexpr size_t kFormWhole = 256 << 10;
constexpr size_t kFormPart = 64 << 10;

// Files no program runs as a script: data, prose and type declarations.
bool never_run(std::string_view path) {
  static const helpers::StringSet kData = {".json", ".jsonc", ".md",   ".txt",
                                           ".yml",  ".yaml",  ".toml", ".env"};
  if (kData.contains(helpers::LowerExt(path))) return true;
  const std::string name = base::strings::ToLower(base::filepath::Base(std::string(path)));
  return name.ends_with(".d.ts") || name.ends_with(".d.mts") || name.ends_with(".d.cts");
}

// What a script's text holds once read as node reads it, when the text as written leaves a
// marker possible yet holds no marker, literal signature or XOR key, and holds spellings such
// a reading undoes (helpers::HidesTokens): `hits` then takes what the script form holds too, and
// the form is returned (its evidence is the one to show).
std::optional<std::string> script_hits(const iocs::IOCs& x, std::string_view path,
                                       std::string_view text, iocs::TextHits& hits) {
  if (hits.HasMarker() || !hits.unsettled || never_run(path)) return std::nullopt;
  std::vector<std::string_view> parts = {text};
  if (text.size() > kFormWhole) {
    // Blank padding before or after the code moves neither part off it.
    std::string_view body = text;
    body.remove_prefix(std::min(body.size(), body.find_first_not_of(" \t\r\n")));
    body.remove_suffix(body.size() - std::min(body.size(), body.find_last_not_of(" \t\r\n") + 1));
    std::string_view tail = body.substr(body.size() - std::min(body.size(), kFormPart));
    if (const size_t line = tail.find('\n'); line != std::string_view::npos) {
      tail.remove_prefix(line + 1);
    }
    parts = {body.substr(0, kFormPart), tail};
    // A tail that starts inside a template literal is read inside out from there: it is read
    // again from where that literal closes.
    if (const size_t tick = tail.find('`'); tick != std::string_view::npos) {
      parts.push_back(tail.substr(tick + 1));
    }
  }
  std::optional<helpers::ScriptText> form;
  iocs::TextHits more;
  for (std::string_view part : parts) {
    if (!helpers::HidesTokens(part)) continue;
    form = helpers::ScriptForm(part);
    if (!form) continue;
    more = x.Scan(form->text);
    if (more.HasMarker()) break;
    form.reset();
  }
  if (!form) return std::nullopt;
  auto unite = [](std::vector<int>& a, const std::vector<int>& b) {
    std::vector<int> both;
    std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(both));
    a = std::move(both);
  };
  for (auto [a, b] : {std::pair{&hits.literals, &more.literals}, {&hits.xor_keys, &more.xor_keys},
                      {&hits.rpc_hosts, &more.rpc_hosts}, {&hits.wallets, &more.wallets},
                      {&hits.ips, &more.ips}, {&hits.hosts, &more.hosts},
                      {&hits.url_paths, &more.url_paths}, {&hits.telegram, &more.telegram}}) {
    unite(*a, *b);
  }
  hits.marker = more.marker;
  hits.has_http = hits.has_http || more.has_http;
  return std::move(form->text);
}

// Said of findings made from a script's decoded form.
constexpr std::string_view kScriptNote =
    "\n(found once the script's string escapes, comments and joined strings are read as node "
    "reads them)";

// Said of findings made from a UTF-16 file's decoded text.
constexpr std::string_view kUTF16Note = "\n(found in the file's UTF-16 text, decoded)";

void note_script(Findings& out) {
  for (auto& f : out) f->Details += kScriptNote;
}

}  // namespace

bool IsOwnReport(std::string_view path, std::string_view text) {
  // Only a .json file that no tool reads as configuration, holding exactly the document this
  // program writes for the report it decodes to: no other key, no other layout, nothing before
  // or after it. A shell, batch or script file of the same text could run what its strings
  // hold, so no other extension counts.
  if (helpers::LowerExt(path) != ".json" || text.size() < 2 || text.front() != '{') return false;
  const std::string base = base::filepath::Base(path);
  if (rule_read_json(base)) return false;
  auto r = report::Decode(text);
  if (!r || r->Version.empty() || r->Generated.empty()) return false;
  return base::json::MarshalIndent(r->ToJson()) == text;
}

bool php_runs_node(std::string_view text) {
  // A shell call whose argument, within 400 characters and before any semicolon, runs node
  // with inline code.
  static const base::re::Regex direct = fixed_regex(
      R"((?is)\b(?:shell_exec|exec|system|passthru|proc_open|popen)\s*\(\s*[^;]{0,400}?\bnode(?:\.exe)?['"]?\s+(?:-e|--eval|-p|--print)\b)");
  // A PHP variable set to a string that begins with such a node command.
  static const base::re::Regex assign =
      fixed_regex(R"((?i)\$(\w+)\s*=\s*['"]\s*node(?:\.exe)?\s+(?:-e|--eval|-p|--print)\b)");
  if (direct.valid() && direct.Match(text)) return true;
  if (!assign.valid()) return false;

  for (const auto& m : assign.FindAll(text, kMaxNodeVars)) {
    // The match opens with "$" and the variable's word characters.
    size_t end = m.begin + 1;
    while (end < m.end && is_word_byte(text[end])) ++end;
    const std::string_view name = text.substr(m.begin + 1, end - m.begin - 1);
    auto passed = base::re::Regex::Compile(
        R"((?i)\b(?:shell_exec|exec|system|passthru|proc_open|popen)\s*\(\s*\$)" +
        base::re::QuoteMeta(name) + R"(\b)");
    if (passed && passed->Match(text)) return true;
  }
  return false;
}

namespace {

bool allowed(const RuleContext& repo, const std::string& path, std::string_view text,
             bool from_start) {
  // The text read from the file's first byte holds the head the allow test looks at: the file
  // is judged by the bytes read, never by a second read of its path.
  if (from_start) return helpers::IsAllowlistedHead(path, text, repo.I);
  return helpers::IsAllowlistedAt(repo.FenceFor(base::filepath::Dir(path)).Locate(path), path,
                                  repo.I);
}

// signatures_in's findings for the indicators `hits` found in `text`, which begins at `offset`
// of the file; the known-file test unless `hash` is empty.
Findings signature_findings(const RuleContext& repo, const std::string& path, std::string_view text,
                            const iocs::TextHits& hits, const std::string& hash,
                            int64_t offset = 0);

}  // namespace

Findings CheckSignatures(const RuleContext& repo, const std::string& path, int64_t& checked) {
  TextReader reader;
  const helpers::Fence fence = repo.FenceFor(base::filepath::Dir(path));
  return signatures_of(repo, path, reader.Read(fence.Locate(path), kSignatureCap, path), checked);
}

Findings signatures_of(const RuleContext& repo, const std::string& path, const FileText& file,
                       int64_t& checked, const RunTwoParts* run_parts,
                       helpers::BytesDigest* digest) {
  const std::string_view whole = file.Capped(kSignatureCap);
  if (!whole.empty()) {
    return signatures_in(repo, path, whole, /*from_start=*/true, checked, run_parts, digest);
  }
  if (file.state != FileText::State::kTooLarge || file.size <= kSignatureCap) return {};

  // Too large to read whole: read in parts through the fence of the file's folder, as the step
  // read it (never following a link out of the fence).
  TextReader reader;
  const helpers::Fence fence = repo.FenceFor(base::filepath::Dir(path));
  return streamed_findings(
      repo, path, reader,
      [&](TextReader& r, const TextReader::Window& each) {
        return r.Stream(fence.Locate(path), kStreamMax, kStreamWindow, kStreamOverlap, each, path);
      },
      /*code=*/false, checked);
}

Findings signatures_in(const RuleContext& repo, const std::string& path, std::string_view text,
                       bool from_start, int64_t& checked, const RunTwoParts* run_parts,
                       helpers::BytesDigest* shared) {
  ++checked;
  const iocs::IOCs& x = repo.I;
  if (allowed(repo, path, text, from_start)) return {};
  // A script saved as UTF-16 with its byte-order mark runs as its decoded text (PowerShell,
  // Windows Script Host): that text is searched; the digest stays the one of the bytes.
  if (from_start) {
    if (std::optional<std::string> decoded = helpers::FromUTF16Marked(text)) {
      iocs::TextHits hits = x.Scan(*decoded);
      std::string hash;
      if (!x.FileHashes.empty()) {
        const bool same = shared != nullptr && shared->bytes().data() == text.data() &&
                          shared->bytes().size() == text.size();
        hash = same ? shared->Hex() : base::sha256::Hex(text);
      }
      const std::optional<std::string> form = script_hits(x, path, *decoded, hits);
      Findings out =
          signature_findings(repo, path, form ? std::string_view(*form) : *decoded, hits, hash);
      if (form) note_script(out);
      for (auto& f : out) {
        if (f->Category == "known_malicious_file") continue;
        f->Details += kUTF16Note;
        // The strip reads the file's bytes, not its decoded text: the file goes whole.
        if (f->Meta.Cleanable) {
          f->Meta.Cleanable = false;
          f->Meta.Quarantine = true;
        }
      }
      return out;
    }
  }

  // Every plain indicator and the marker in one pass; the digest for the known files.
  iocs::TextHits hits;
  std::string hash;
  auto search = [&] { hits = x.Scan(text); };
  auto digest = [&] {
    if (x.FileHashes.empty()) return;
    const bool same = shared != nullptr && shared->bytes().data() == text.data() &&
                      shared->bytes().size() == text.size();
    hash = same ? shared->Hex() : base::sha256::Hex(text);
  };
  if (run_parts != nullptr && text.size() >= kSharedText) {
    (*run_parts)(search, digest);
  } else {
    search();
    digest();
  }
  const std::optional<std::string> form = script_hits(x, path, text, hits);
  Findings out = signature_findings(repo, path, form ? std::string_view(*form) : text, hits, hash);
  if (form) note_script(out);
  // The program's own report, read whole: it quotes what its scan found.
  if (!out.empty() && from_start && IsOwnReport(path, text)) {
    as_report(out, path, base::filepath::Base(path));
  }
  return out;
}

namespace {

Findings signature_findings(const RuleContext& repo, const std::string& path, std::string_view text,
                            const iocs::TextHits& hits, const std::string& hash, int64_t offset) {
  const iocs::IOCs& x = repo.I;
  const std::string base = base::filepath::Base(path);
  Findings out;
  auto add = [&](Finding f) {
    out.push_back(findings::Make(with_evidence(repo, std::move(f), text, offset)));
  };

  if (!hits.literals.empty()) {
    const std::string& sig = x.LiteralSignatures[static_cast<size_t>(hits.literals.front())];
    const std::string campaign(x.CampaignOf(sig));
    add({.Severity = Severity::kCritical,
         .Category = "config_injection",
         .Title = titled(campaign) + " signature in " + base,
         .Path = path,
         .Details = "Literal: " + std::string(base::strings::CutBytes(sig, kShownLiteral)),
         .Remediation =
             campaign.empty()
                 ? "Remove everything after the legitimate config in:\n  " + path +
                       "\n  Look for global['!'], global['_V'], _$_1e42, MDy(, or Cot%3t=shtP."
                 : "Remove the injected code from:\n  " + path +
                       "\n  and check the package, commit or workflow that brought it in.",
         .Meta = {.Cleanable = true, .Campaign = campaign}});
  } else if (hits.marker) {
    add({.Severity = Severity::kCritical,
         .Category = "config_injection",
         .Title = "PolinRider marker regex in " + base,
         .Path = path,
         .Details = "Generalised campaign marker matched (covers all A#- / 8-stN rotations).",
         .Remediation = "Inspect and strip the obfuscated block from:\n  " + path,
         .Meta = {.Cleanable = true}});
  }

  if (!hits.xor_keys.empty()) {
    const std::string& key = x.XorKeys[static_cast<size_t>(hits.xor_keys.front())];
    const std::string campaign(x.CampaignOf(key));
    add({.Severity = Severity::kCritical,
         .Category = "xor_key",
         .Title = titled(campaign) + " XOR key in " + base,
         .Path = path,
         .Details = "Key: " + key,
         .Remediation =
             "This file contains the payload decryption key. Delete or clean:\n  " + path,
         .Meta = {.Cleanable = true, .Campaign = campaign}});
  }

  if (!hits.wallets.empty() || (!hits.rpc_hosts.empty() && hits.HasMarker())) {
    const std::string campaign =
        shared_campaign(x, {{&x.Wallets, &hits.wallets}, {&x.BlockchainRPCHosts, &hits.rpc_hosts}});
    add({.Severity = Severity::kCritical,
         .Category = "blockchain_c2",
         .Title = "Blockchain dead-drop indicators in " + base,
         .Path = path,
         .Details = "RPC hosts: " + joined(x.BlockchainRPCHosts, hits.rpc_hosts) +
                    "\nWallets: " + joined(x.Wallets, hits.wallets),
         .Remediation = "File references " + titled(campaign) +
                        " dead-drop wallets/RPCs. Clean or delete:\n  " + path,
         .Meta = {.Campaign = campaign}});
  }

  std::vector<int> paths;
  for (int i : hits.url_paths) {
    if (helpers::ContainsURLPath(text, x.C2URLPaths[static_cast<size_t>(i)])) paths.push_back(i);
  }
  if (!hits.ips.empty() || !hits.hosts.empty() || (!paths.empty() && hits.has_http)) {
    add({.Severity = Severity::kCritical,
         .Category = "c2_reference",
         .Title = "C2 reference in " + base,
         .Path = path,
         .Details = "IPs: " + joined(x.MaliciousIPs, hits.ips) +
                    "\nHosts: " + joined(x.MaliciousHosts, hits.hosts) +
                    "\nPaths: " + joined(x.C2URLPaths, paths),
         .Remediation = "Hard-coded C2 infrastructure. Clean or delete:\n  " + path,
         .Meta = {.Campaign = shared_campaign(x, {{&x.MaliciousIPs, &hits.ips},
                                                  {&x.MaliciousHosts, &hits.hosts},
                                                  {&x.C2URLPaths, &paths}})}});
  }

  if (!hits.telegram.empty()) {
    add({.Severity = Severity::kCritical,
         .Category = "telegram_exfil",
         .Title = "Telegram exfiltration bot in " + base,
         .Path = path,
         .Details =
             "Indicator: " + x.TelegramIndicators[static_cast<size_t>(hits.telegram.front())],
         .Remediation = "OmniStealer exfil channel. Delete:\n  " + path});
  }

  if (auto f = known_file(x, path, hash)) out.push_back(std::move(f));

  if (helpers::LowerExt(path) == ".php" && php_runs_node(text)) {
    add({.Severity = Severity::kHigh,
         .Category = "php_node_exec",
         .Title = "PHP file runs Node.js code: " + base,
         .Path = path,
         .Details = "shell_exec/exec/system together with node -e: the PHP route the PolinRider "
                    "Packagist compromise used (Sept 2026).",
         .Remediation =
             "Review " + path +
             "; a legitimate PHP file rarely runs inline JavaScript through the shell."});
  }
  if (helpers::IsProse(path)) as_quotes(out, path, base);
  return out;
}

}  // namespace

Findings streamed_findings(const RuleContext& repo, const std::string& path, TextReader& reader,
                           const Streamer& stream, bool code, int64_t& checked) {
  const iocs::IOCs& x = repo.I;
  Findings out;
  bool allow = false;
  // Over the whole file: for the known-file test, and for the identity of the findings, which
  // cannot be taken from a buffer that is no longer at hand.
  base::sha256::Digest digest;
  int64_t hashed = 0;  // bytes of the file fed to the digest
  const FileText file = stream(reader, [&](std::string_view text, int64_t offset) {
    if (offset == 0) allow = allowed(repo, path, text, /*from_start=*/true);
    digest.Update(text.substr(static_cast<size_t>(hashed - offset)));
    hashed = offset + static_cast<int64_t>(text.size());
    if (!allow) {
      iocs::TextHits hits = x.Scan(text);
      const std::optional<std::string> form = script_hits(x, path, text, hits);
      Findings part =
          signature_findings(repo, path, form ? std::string_view(*form) : text, hits, "", offset);
      if (form) note_script(part);
      append_to(out, std::move(part));
    }
    if (code) RunFileRules(repo, {path, text}, kTreeFileUse, out);
    return true;
  });
  if (file.state == FileText::State::kTooLarge) return {helpers::OverCap(path, kStreamMax)};
  if (file.state != FileText::State::kRead) {
    if (file.err != 0) return {unread_finding(path, file.err)};
    return {};
  }
  ++checked;
  const std::string hex = digest.Hex();
  if (!x.FileHashes.empty() && !allow) {
    if (auto f = known_file(x, path, hex)) out.push_back(std::move(f));
  }
  if (file.size > kSignatureCap) {
    // The protector rewrites files it can read whole only.
    for (auto& f : out) {
      if (!f->Meta.Cleanable) continue;
      f->Meta.Cleanable = false;
      f->Details += kStreamNote;
    }
  }
  out = findings::Dedup(out);
  helpers::StampStreamed(out, path, file.id, hashed, hex);
  return out;
}

Finding with_evidence(const RuleContext& repo, Finding f, std::string_view text, int64_t offset) {
  f.Meta.Evidence = helpers::Evidence(text, repo.I, kEvidenceKept, offset);
  const size_t shown = std::min(f.Meta.Evidence.size(), kEvidenceShown);
  if (shown > 0) {
    if (!f.Details.empty()) f.Details += "\n";
    for (size_t i = 0; i < shown; ++i) {
      if (i > 0) f.Details += "\n";
      f.Details += "- " + f.Meta.Evidence[i];
    }
  }
  return f;
}

}  // namespace rookhollow::scan
