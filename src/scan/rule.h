// What a scan rule is given and what it gives back. A rule is a free function declared in its
// family's header (scan/rules_<family>.h): it is given the repository under scan and, when it
// judges one file, that file as the scan read it, and it returns its findings (possibly none,
// never an error). The file rules and the folder rules are listed in one table (scan/rule.cpp),
// in the order a scan step runs them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "findings/finding.h"
#include "helpers/helpers.h"
#include "helpers/readlog.h"
#include "iocs/iocs.h"
#include "scan/content.h"

namespace rookhollow::scan {

struct WalkFolder;       // scan/walk.h
struct UnenteredFolder;  // scan/walk.h

// The scan's walk of a folder's tree, for a rule that looks below a folder (Repo::walk_dirs): a
// visit answering false keeps the walk out of that folder; it returns the folders it could not
// enter.
using FolderVisit = std::function<bool(const WalkFolder& folder)>;
using FolderWalk =
    std::function<std::vector<UnenteredFolder>(const std::string& root, const FolderVisit& visit)>;

// The repository a rule judges, as the scan sees it. Rules only read it, so the rules of one
// scan step may use it on several threads at once.
struct RuleContext {
  const std::string& Root;  // the scan's root, absolute
  const iocs::IOCs& I;      // the indicator database
  bool Deep = false;        // walks also enter node_modules and vendor
  bool History = false;     // the git object scan runs
  // The fence of Root the scan holds, when it holds one (its copies share the root's handle).
  const helpers::Fence* RootFence = nullptr;

  // The fence of a rule's reads given `folder` (FenceFor of Root).
  helpers::Fence FenceFor(const std::string& folder) const;
};

// The fence of the reads of a rule given `folder`: the scan's `root` (the fence `held` of it,
// when given) when the folder is written below it or resolves inside it (so a folder that links
// out of the root stays fenced by the root), else the folder itself.
helpers::Fence FenceFor(const std::string& root, const std::string& folder,
                        const helpers::Fence* held = nullptr);

// One file as the scan read it: its path and its content from the first byte (empty when
// nothing was read).
struct ScannedFile {
  const std::string& Path;
  std::string_view Text;
  // Which file was read, when the reader knows.
  const findings::ReadIdentity* Id = nullptr;
  // Its size when the scan opened it; -1 when it could not be opened or is no regular file.
  int64_t Size = -1;
  // Something other than a folder is at the path (also when it could not be read).
  bool IsFile = true;

  // The text as a rule that reads up to `cap` bytes sees it: empty when the file holds more.
  std::string_view Capped(int64_t cap) const {
    return static_cast<int64_t>(Text.size()) <= cap ? Text : std::string_view();
  }
};

// The file of a scan step's read.
inline ScannedFile ScannedOf(const std::string& path, const FileText& file) {
  const bool opened =
      file.state == FileText::State::kRead || file.state == FileText::State::kTooLarge;
  return {path, file.text, opened ? &file.id : nullptr, file.size, file.IsFile()};
}

// Reads a regular file of the fence that holds more than `cap` bytes in parts of `cap` bytes, up
// to kStreamMax (scan/signatures.h), for a rule that judges every part (answering false once it has
// what it looks for). None when the file is no such file (the rule reads it as usual); else
// null, or the finding of a file above kStreamMax (UnreadAutorun).
using PartJudge = std::function<bool(std::string_view part, int64_t offset)>;
std::optional<findings::FindingPtr> read_in_parts(const helpers::Fence& fence,
                                                  const std::string& path, int64_t cap,
                                                  const PartJudge& each);
// The finding of a hook, task file or install script too large to judge: git, the editor or pip
// runs it whatever its size, so it counts as HIGH, not as a file merely unread.
findings::FindingPtr UnreadAutorun(const std::string& path, int64_t cap);

using FileRule = findings::Findings (*)(const RuleContext& repo, const ScannedFile& file);

// Which files of a scan a file rule is run on, and where among the other rules of the step.
enum FileRuleUse : unsigned {
  kConfigFileUse = 1u << 0,  // a configuration file a step names
  kEntryHeadUse = 1u << 1,   // an entry file a step names, before the campaign content rule
  kEntryFileUse = 1u << 2,   // an entry file a step names
  kTreeFileUse = 1u << 3,    // a file of the whole-tree walk, or a part of one read in parts
  // A changed file that no named row of ScanFile's dispatch takes, after the campaign content
  // rule when its name is that of a configuration file, or of another; then, after the
  // manifest rules of a package.json, every changed file.
  kChangedConfigUse = 1u << 4,
  kChangedOtherUse = 1u << 5,
  kChangedFileUse = 1u << 6,
};

struct FileRuleRow {
  std::string_view Name;  // the category of its findings
  FileRule Check;
  unsigned Use = 0;  // FileRuleUse bits
};

// Every file rule, in the order a scan step runs those of its use.
std::span<const FileRuleRow> FileRules();

// Appends the findings of the file rules of `use` on `file`, in table order.
void RunFileRules(const RuleContext& repo, const ScannedFile& file, unsigned use,
                  findings::Findings& out);

// Texts from this size run their rules in parts that idle workers may take (RunTwoParts).
inline constexpr size_t kSharedText = 512 * 1024;
// Runs two parts of one file's rules, at once when a worker is idle (the last large files of a
// walk); each part writes only its own results.
using RunTwoParts = std::function<void(const std::function<void()>&, const std::function<void()>&)>;

// The rules of the whole-tree walk on one file's read: the campaign content rule, the file rules
// of kTreeFileUse (through `run_parts` for a large text, when given), then, for the manifest of
// an installed package, the installed package rules. Raises `checked` by one for a file read.
// `digest`, when given, is the digest of file.text that the file's other uses share. Safe to run
// on several threads at once.
findings::Findings tree_file_findings(const RuleContext& repo, const std::string& path,
                                      const FileText& file, int64_t& checked,
                                      const RunTwoParts* run_parts = nullptr,
                                      helpers::BytesDigest* digest = nullptr);

// A rule that judges a folder: what lies in it and in its fixed places below it.
using FolderRule = findings::Findings (*)(const RuleContext& repo, const std::string& folder);

// Where ScanRepo runs a folder rule: on the step's folder before the disguised assets, on each
// folder below it that holds a .vscode entry (then too), on the step's folder after the package
// rules, or on an infected step folder once the generic findings are suppressed.
enum FolderRuleUse : unsigned {
  kBeforeAssetsUse = 1u << 0,
  kEditorFolderUse = 1u << 1,
  kAfterPackagesUse = 1u << 2,
  kInfectedFolderUse = 1u << 3,
};

struct FolderRuleRow {
  std::string_view Name;
  FolderRule Check;
  unsigned Use = 0;  // FolderRuleUse bits
};

// Every folder rule, in the order ScanRepo runs those of a use.
std::span<const FolderRuleRow> FolderRules();

// Appends the findings of the folder rules of `use` on `folder`, in table order.
void RunFolderRules(const RuleContext& repo, const std::string& folder, unsigned use,
                    findings::Findings& out);

}  // namespace rookhollow::scan
