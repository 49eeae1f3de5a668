// The disguised asset rule: fonts, images and dictionaries that are known loaders, hold code or
// hold text where binary data belongs.

#include "scan/rules_assets.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/filepath.h"
#include "base/fs.h"
#include "base/sha256.h"
#include "base/strings.h"
#include "helpers/helpers.h"
#include "helpers/payload.h"
#include "helpers/readlog.h"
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

// Files searched whole for the campaign's signatures; a larger one is searched in its first
// 20 MiB and its last 1 MiB.
constexpr int64_t kAssetSearchCap = 20 * kMiB;
constexpr int64_t kAssetSearchTail = kMiB;
// The most of an asset read into memory: the digest's cap. A larger file is read in its first
// 20 MiB (and one byte) and its last 1 MiB, through the same open.
constexpr int64_t kAssetReadCap = 50 * kMiB;

// Binary data made valid UTF-8 once (each byte that is no character one U+FFFD), so that the
// marker expressions, which do the same to their text, need no copy of their own per run.
bool holds_campaign(const iocs::IOCs& x, std::string_view data) {
  return base::strings::ValidUTF8(data) ? x.HasMarker(data)
                                        : x.HasMarker(base::strings::ToValidUTF8(data));
}

// What one open of an asset gave: the whole file up to the digest's cap, else its first bytes
// and its last; `read` false when it could not be opened or is no regular file.
struct AssetBytes {
  bool read = false;
  bool whole = false;
  int64_t size = 0;
  std::string_view head;  // the whole file, or its first 20 MiB and one byte
  std::string_view tail;  // for a file read in part: its last 1 MiB
  std::string own_head, own_tail;
  findings::ReadIdentity id{};
};

// The first and last bytes of a regular file larger than the read cap, open at `fd` (closed
// here) while it is the file `id` names.
void read_ends(int raw_fd, AssetBytes& b) {
  base::fs::Fd fd(raw_fd);
  if (fd.get() < 0) return;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  const findings::ReadIdentity id = helpers::IdentityOf(st);
  if (id.Dev != b.id.Dev || id.Ino != b.id.Ino) return;
  auto pread_all = [&](std::string& out, int64_t at, int64_t n) {
    out.resize(static_cast<size_t>(n));
    size_t got = 0;
    while (got < out.size()) {
      const ssize_t r = ::pread(fd.get(), out.data() + got, out.size() - got,
                                static_cast<off_t>(at + static_cast<int64_t>(got)));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    out.resize(got);
  };
  const int64_t size = static_cast<int64_t>(st.st_size);
  pread_all(b.own_head, 0, std::min(size, kAssetSearchCap + 1));
  pread_all(b.own_tail, std::max<int64_t>(0, size - kAssetSearchTail), kAssetSearchTail);
  b.read = true;
  b.size = size;
  b.head = b.own_head;
  b.tail = b.own_tail;
}

// The bytes of the asset as one read gave them: `file` (the reader's buffer) or the ends
// `open_again` reads of a file above the cap.
AssetBytes asset_bytes(const FileText& file, const std::function<int()>& open_again) {
  AssetBytes b;
  b.id = file.id;
  if (file.state == FileText::State::kRead) {
    b.read = true;
    b.whole = true;
    b.size = static_cast<int64_t>(file.text.size());
    b.head = file.text;
  } else if (file.state == FileText::State::kTooLarge) {
    read_ends(open_again(), b);
  }
  return b;
}

// The part of an asset that holds a literal signature, an XOR key or a campaign marker (the
// whole file, or its head or tail when it is larger than the cap); none when it holds none.
std::optional<std::string_view> campaign_content(const iocs::IOCs& x, const AssetBytes& b) {
  const std::string_view head = b.head.substr(0, static_cast<size_t>(kAssetSearchCap));
  if (holds_campaign(x, head)) return head;
  if (b.size <= kAssetSearchCap) return std::nullopt;
  const std::string_view tail =
      b.whole ? b.head.substr(b.head.size() - static_cast<size_t>(kAssetSearchTail)) : b.tail;
  if (!tail.empty() && holds_campaign(x, tail)) return tail;
  return std::nullopt;
}

// Judges the asset at `path` by the bytes its one read gave.
FindingPtr judge(const iocs::IOCs& x, const std::string& path, const AssetBytes& bytes) {
  const bool readable = bytes.read;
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

  if (readable && bytes.whole && !x.FontHashes.empty()) {
    const std::string hash = base::sha256::Hex(bytes.head);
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

  helpers::AssetResult verdict = readable ? helpers::AssetVerdictOf(path, bytes.head, x.Marker)
                                          : helpers::AssetResult{"unknown", ""};
  // What the evidence reads; filled here when the whole file was searched.
  std::optional<std::string_view> searched;
  bool magic = verdict.verdict == "code" && verdict.detail.starts_with("JavaScript behind");
  if (verdict.verdict == "real") {
    // A real header is not a clean file: the campaign's signatures anywhere in it make it a
    // carrier, whatever its magic says.
    if (auto found = campaign_content(x, bytes)) {
      searched = found;
      magic = true;
      verdict = {"code", "data holding a campaign signature"};
    }
  }
  const std::string& note = verdict.detail;

  if (verdict.verdict == "code") {
    const std::string_view text = searched ? *searched
                                  : bytes.whole && bytes.size <= kAssetEvidenceCap
                                      ? bytes.head
                                      : std::string_view();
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

Findings CheckDisguisedAssets(const RuleContext& repo, const std::string& root,
                              const FolderWalk& walk, int64_t& checked) {
  const helpers::Fence fence = repo.FenceFor(root);
  TextReader reader;
  Findings out;
  const auto missed = walk(root, [&](const WalkFolder& folder) {
    for (const auto& e : folder.Entries) {
      if (e.kind == base::fs::Kind::kDirectory) continue;
      if (!helpers::IsAssetExt(helpers::LowerExt(e.name))) continue;
      ++checked;
      if (FindingPtr f = AssetEntry(repo, fence, base::filepath::Join({folder.Path, e.name}),
                                    e.kind, reader, folder.FD, e.name)) {
        out.push_back(std::move(f));
      }
    }
    return true;
  });
  for (auto& f : unentered_findings(missed)) out.push_back(std::move(f));
  return out;
}

namespace {

// The asset a fence located, read once through the fence's checked read.
AssetBytes spot_bytes(TextReader& reader, const helpers::Fence::Spot& spot,
                      const std::string& path) {
  const FileText file = reader.Read(spot, kAssetReadCap, path);
  return asset_bytes(file, [&] { return helpers::Fence::Open(spot); });
}

}  // namespace

FindingPtr AssetEntry(const RuleContext& repo, const helpers::Fence& fence, const std::string& path,
                      base::fs::Kind kind, TextReader& reader, int dir_fd,
                      const std::string& name) {
  // The walk enters no linked folder, so only a link entry can lead out of the fence: a regular
  // entry is opened through the folder's handle without following a link (one swapped for a
  // link since the listing is not read), a link through the fence; a device or FIFO is never
  // opened.
  AssetBytes bytes;
  if (kind == base::fs::Kind::kRegular) {
    const FileText file = reader.ReadAt(dir_fd, name, kAssetReadCap, path);
    bytes = asset_bytes(file, [&] { return helpers::OpenEntryAt(dir_fd, name.c_str()); });
    FindingPtr f = judge(repo.I, path, bytes);
    // Made from these bytes: their digest is the one of what the rule read.
    if (f && bytes.whole) helpers::StampRead({f}, path, bytes.id, bytes.head);
    return f;
  }
  if (kind != base::fs::Kind::kOther) bytes = spot_bytes(reader, fence.Locate(path), path);
  return judge(repo.I, path, bytes);
}

FindingPtr AssetEntry(const RuleContext& repo, const helpers::Fence& fence, const std::string& path,
                      base::fs::Kind kind) {
  TextReader reader;
  return judge(
      repo.I, path,
      kind == base::fs::Kind::kOther ? AssetBytes{} : spot_bytes(reader, fence.Locate(path), path));
}

FindingPtr AssetFinding(const RuleContext& repo, const std::string& path) {
  TextReader reader;
  return judge(repo.I, path,
               spot_bytes(reader, repo.FenceFor(base::filepath::Dir(path)).Locate(path), path));
}

}  // namespace rookhollow::scan
