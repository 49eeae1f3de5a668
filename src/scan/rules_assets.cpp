// The disguised asset rule: fonts, images and dictionaries that are known loaders, hold code or
// hold text where binary data belongs.

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/filepath.h"
#include "base/strings.h"
#include "helpers/helpers.h"
#include "helpers/payload.h"
#include "scan/repo.h"

namespace rookhollow::scan {

namespace {

using findings::FindingPtr;
using findings::Findings;
using findings::Severity;

// A disguised loader's content is read whole up to 2 MiB for its evidence.
constexpr int64_t kAssetEvidenceCap = 2 * kMiB;
constexpr int kAssetEvidence = 6;
// Hexadecimal digits of a matched hash shown in the evidence.
constexpr size_t kShownHash = 16;

// The name as one word of a shell command that already quotes it: a plain name stays in the
// quotes it is printed with, any other is quoted for the shell.
std::string quoted_word(const std::string& name) {
  const std::string q = ShellQuote(name);
  return q == name ? "'" + name + "'" : q;
}

// Files read whole for the campaign's signatures; a larger one is searched in its first 20 MiB
// and its last 1 MiB.
constexpr int64_t kAssetSearchCap = 20 * kMiB;
constexpr int64_t kAssetSearchTail = kMiB;

// The part of an asset that holds a literal signature, an XOR key or a campaign marker (the
// whole file, or its head or tail when it is larger than the cap); none when it holds none.
std::optional<std::string> campaign_content(const iocs::IOCs& x, const std::string& path) {
  std::optional<std::string> head = helpers::detail::head(path, kAssetSearchCap + 1);
  if (!head) return std::nullopt;
  const bool larger = head->size() > static_cast<size_t>(kAssetSearchCap);
  if (larger) head->resize(static_cast<size_t>(kAssetSearchCap));
  // Binary data made valid UTF-8 once (each byte that is no character one U+FFFD), so that the
  // marker expressions, which do the same to their text, need no copy of their own per run.
  auto holds = [&](const std::string& data) {
    return base::strings::ValidUTF8(data) ? x.HasMarker(data)
                                          : x.HasMarker(base::strings::ToValidUTF8(data));
  };
  if (holds(*head)) return head;
  if (!larger) return std::nullopt;
  std::string tail = helpers::ReadTail(path, kAssetSearchTail);
  if (!tail.empty() && holds(tail)) return tail;
  return std::nullopt;
}

// `readable`: the file lies inside the scan's fence; otherwise it is judged unreadable.
FindingPtr judge(const iocs::IOCs& x, const std::string& path, bool readable) {
  const std::string ext = helpers::LowerExt(path);
  const std::string bare = ext.empty() ? ext : ext.substr(1);
  const std::string base = base::filepath::Base(path);
  std::string_view kind = "Image";
  std::string category = "disguised_payload";
  if (helpers::IsFontExt(ext)) {
    kind = "Font";
    category = "fake_font_loader";
  } else if (helpers::DictExts().contains(ext)) {
    kind = "Dictionary";
  }

  if (readable && !x.FontHashes.empty()) {
    const std::string hash = helpers::SHA256(path);
    if (!hash.empty() && x.FontHashes.contains(hash)) {
      return findings::Make(
          {.Severity = Severity::kCritical,
           .Category = category,
           .Title = "PolinRider loader (hash match): " + base,
           .Path = path,
           .Details = "SHA-256 " + hash + " matches a confirmed PolinRider font-disguised loader.",
           .Remediation = "Delete " + path +
                          ". Search the repo for what references it (tasks.json, package.json "
                          "scripts).",
           .Meta = {.Quarantine = true,
                    .Evidence = {"SHA-256 " + hash.substr(0, kShownHash) +
                                 "... is a confirmed PolinRider loader"}}});
    }
  }

  helpers::AssetResult verdict =
      readable ? helpers::AssetVerdict(path, x.Marker) : helpers::AssetResult{"unknown", ""};
  // What the evidence reads; filled here when the whole file was searched.
  std::optional<std::string> searched;
  bool magic = verdict.verdict == "code" && verdict.detail.starts_with("JavaScript behind");
  if (verdict.verdict == "real") {
    // A real header is not a clean file: the campaign's signatures anywhere in it make it a
    // carrier, whatever its magic says.
    if (auto found = campaign_content(x, path)) {
      searched = std::move(found);
      magic = true;
      verdict = {"code", "data holding a campaign signature"};
    }
  }
  const std::string& note = verdict.detail;

  if (verdict.verdict == "code") {
    const std::string text =
        searched ? *searched : helpers::ReadBytes(path, kAssetEvidenceCap).value_or(std::string());
    std::vector<std::string> evidence = {
        magic ? fmt::format("{} magic bytes, but the content is {}", bare, note)
              : fmt::format("{} extension but no {} magic bytes; content is {}", ext, bare, note)};
    for (auto& line : helpers::Evidence(text, x, kAssetEvidence)) {
      evidence.push_back(std::move(line));
    }
    return findings::Make(
        {.Severity = Severity::kCritical,
         .Category = category,
         .Title = std::string(kind) + " file contains code: " + base,
         .Path = path,
         .Details =
             fmt::format("Has a {} extension but the content is {}, not {} data.", ext, note, bare),
         .Remediation = fmt::format("Delete {} and find what loads it (grep -r {} .vscode "
                                    "package.json).",
                                    path, quoted_word(base)),
         .Meta = {.Quarantine = true, .Evidence = std::move(evidence)}});
  }
  // An empty file holds no code (a placeholder.png): nothing to report.
  if (verdict.verdict == "text" && note == helpers::kEmptyAssetNote) return nullptr;
  if (verdict.verdict == "text") {
    return findings::Make(
        {.Severity = x.IsFontName(base) ? Severity::kHigh : Severity::kWarning,
         .Category = category,
         .Title = std::string(kind) + " file is not binary: " + base,
         .Path = path,
         .Details = fmt::format("Has a {} extension but the content is {}.", ext, note),
         .Remediation = "Run: file " + ShellQuote(path) +
                        "  then open it in a text editor and check what it contains."});
  }
  if (verdict.verdict == "unknown" && x.IsFontName(base)) {
    return findings::Make(
        {.Severity = Severity::kWarning,
         .Category = category,
         .Title = "Unverifiable font with PolinRider filename: " + base,
         .Path = path,
         .Details = "Name matches the campaign loader but header is inconclusive.",
         .Remediation = "Run: file " + ShellQuote(path)});
  }
  return nullptr;
}

}  // namespace

Findings Repo::CheckDisguisedAssets(const std::string& root) {
  if (!I) return {};
  const helpers::Fence fence = fence_for(root);
  Findings out;
  const auto missed = walk_dirs(root, [&](const WalkFolder& folder) {
    for (const auto& e : folder.Entries) {
      if (e.kind == base::fs::Kind::kDirectory) continue;
      if (!helpers::IsAssetExt(helpers::LowerExt(e.name))) continue;
      ++FilesChecked;
      if (FindingPtr f = asset_entry(fence, base::filepath::Join({folder.Path, e.name}), e.kind)) {
        out.push_back(std::move(f));
      }
    }
    return true;
  });
  for (auto& f : unentered_findings(missed)) out.push_back(std::move(f));
  return out;
}

FindingPtr Repo::asset_entry(const helpers::Fence& fence, const std::string& path,
                             base::fs::Kind kind) const {
  if (!I) return nullptr;
  // The walk enters no linked folder, so only a link entry can lead out of the fence; a device
  // or FIFO is never opened.
  const bool readable = kind == base::fs::Kind::kRegular ||
                        (kind != base::fs::Kind::kOther &&
                         fence.Locate(path).kind == helpers::Fence::Spot::Kind::kFile);
  return judge(*I, path, readable);
}

FindingPtr Repo::asset_finding(const std::string& path) {
  if (!I) return nullptr;
  return judge(
      *I, path,
      fence_for(base::filepath::Dir(path)).Locate(path).kind == helpers::Fence::Spot::Kind::kFile);
}

}  // namespace rookhollow::scan
