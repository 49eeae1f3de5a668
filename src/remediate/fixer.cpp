// The repository fixer: one bare clone (or a refreshed kept clone), one worktree per selected
// branch, the scan, the protector's fixes and one normal commit pushed to the same branch.
#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/exec.h"
#include "base/filepath.h"
#include "base/fs.h"
#include "base/git.h"
#include "base/quote.h"
#include "base/strings.h"
#include "prompt/prompt.h"
#include "protect/protect.h"
#include "remediate/fixer_impl.h"
#include "remediate/proc.h"
#include "scan/git.h"
#include "scan/repo.h"

namespace rookhollow::remediate {

namespace fs = base::fs;
namespace strs = base::strings;
using findings::Finding;
using findings::FindingPtr;
using findings::Findings;
using findings::Severity;
using std::chrono::minutes;
using std::chrono::seconds;

namespace {

// The product's web address on the last line of fix commits.
constexpr std::string_view kWebAddress = "https://rookhollow.invalid";

std::string temp_root() {
  const char* t = std::getenv("TMPDIR");
  if (t && *t && base::filepath::IsAbs(t)) return t;
  return "/tmp";
}

Branch resumed(const std::string& name, const BranchState& s) {
  return Branch{.Name = name,
                .Status = s.Status,
                .Findings = s.Findings,
                .Fixed = s.Fixed,
                .Commit = s.Commit,
                .SHA = s.SHA,
                .Resumed = true,
                .At = s.At};
}

// Every stored branch that the remote still has at the stored commit, or none at the first that
// moved or is missing.
std::optional<std::vector<Branch>> resume_all(const RepoState& rec,
                                              const std::map<std::string, std::string>& tips,
                                              const std::vector<std::string>& globs,
                                              const std::string& default_branch) {
  const auto names = select_branches(tips, globs, default_branch);
  if (names.empty()) return std::nullopt;
  std::vector<Branch> out;
  for (const auto& n : names) {
    const std::string& tip = tips.at(n);
    auto it = rec.Branches.find(n);
    if (tip.empty() || it == rec.Branches.end() || it->second.SHA != tip) return std::nullopt;
    out.push_back(resumed(n, it->second));
  }
  return out;
}

void touch(const std::string& path) { ::utimensat(AT_FDCWD, path.c_str(), nullptr, 0); }

}  // namespace

std::map<std::string, std::string> parse_tips(std::string_view out, char sep) {
  std::map<std::string, std::string> tips;
  for (std::string_view raw : strs::Split(strs::TrimSpace(out), "\n")) {
    const std::string_view line = strs::TrimSpace(raw);
    const auto at = line.find(sep);
    if (at == std::string_view::npos) continue;
    const std::string_view ref = strs::TrimSpace(line.substr(at + 1));
    const std::string_view name = strs::TrimPrefix(ref, "refs/heads/");
    if (name.size() == ref.size() || name.empty()) continue;
    tips[std::string(name)] = std::string(strs::TrimSpace(line.substr(0, at)));
  }
  return tips;
}

std::vector<std::string> select_branches(const std::map<std::string, std::string>& tips,
                                         const std::vector<std::string>& globs,
                                         std::string_view default_branch) {
  std::vector<std::string> out;
  for (const auto& [name, _] : tips) {  // std::map: byte order
    if (match_branch(globs, name)) out.push_back(name);
  }
  auto it = std::find(out.begin(), out.end(), default_branch);
  if (it != out.end()) std::rotate(out.begin(), it, it + 1);
  return out;
}

std::string short_action(const Finding& f) {
  const std::string_view a = strs::TrimPrefix(f.Action, "would have: ");
  if (a.find("whole file quarantined") != std::string_view::npos || a.starts_with("quarantined")) {
    return "deleted";
  }
  if (a.starts_with("removed")) {
    return a.find("line(s)") != std::string_view::npos ? "entries removed" : "payload stripped";
  }
  if (a.empty()) return "no action";
  if (const auto at = a.find(" (original"); at != std::string_view::npos && at > 0) {
    return std::string(a.substr(0, at));
  }
  return std::string(a);
}

// What a dry run would do, said as such: "deleted" becomes "would be deleted".
std::string would_do(const std::string& done) {
  if (done == "deleted") return "would be deleted";
  if (done == "payload stripped") return "payload would be stripped";
  if (done == "entries removed") return "entries would be removed";
  return "would be " + done;
}

bool is_companions(const FindingPtr& f) { return f && f->Category == "payload_companions"; }

std::vector<std::string> fixed_files(const Findings& acted, std::string_view wt, bool apply) {
  // One entry per file: a file deleted whole says so, whatever else was found in it.
  std::vector<std::pair<std::string, std::string>> files;
  for (const auto& f : acted) {
    if (!f) continue;
    std::string path = rel(f->Path, wt), done = short_action(*f);
    auto it =
        std::find_if(files.begin(), files.end(), [&](const auto& e) { return e.first == path; });
    if (it == files.end()) {
      files.emplace_back(std::move(path), std::move(done));
    } else if (done == "deleted") {
      it->second = std::move(done);
    }
  }
  std::vector<std::string> out;
  for (const auto& [path, done] : files)
    out.push_back(path + ": " + (apply ? done : would_do(done)));
  return out;
}

std::string rel(std::string_view path, std::string_view base) {
  if (base::filepath::IsAbs(path) != base::filepath::IsAbs(base)) return std::string(path);
  const std::string p = base::filepath::Clean(path);
  const std::string b = base::filepath::Clean(base);
  if (p == b) return ".";
  const std::string prefix = b == "/" ? b : b + "/";
  if (!p.starts_with(prefix)) return std::string(path);
  return p.substr(prefix.size());
}

FindingPtr rel_finding(const Finding& f, std::string_view worktree) {
  auto c = findings::Make(f);
  c->Path = rel(f.Path, worktree);
  const std::string prefix = std::string(worktree) + "/";
  c->Remediation = strs::ReplaceAll(c->Remediation, prefix, "");
  c->Details = strs::ReplaceAll(c->Details, prefix, "");
  return c;
}

std::string commit_message(std::string_view version, std::string_view branch, const Findings& acted,
                           std::string_view worktree) {
  std::string m = "security: remove PolinRider malware\n\n";
  m += fmt::format("Rookhollow {} cleaned branch {}:\n", version, branch);
  for (const auto& f : acted) {
    // A file name may hold line breaks and escape codes: it must not add lines (a forged
    // trailer) or terminal codes to the message.
    m += fmt::format("  - {}  {} ({})\n", prompt::ThreatName(*f),
                     base::EscapeControls(rel(f->Path, worktree)), short_action(*f));
  }
  m += "\nThis is a normal commit on top of the branch; history was not rewritten.\n";
  m += "Treat every secret this repository or its CI had access to as leaked and rotate it.\n";
  m += std::string(kWebAddress) + "\n";
  return m;
}

Remediator New(platform::Info p, iocs::IOCsPtr i, const std::string& data_dir, Options opts) {
  if (!opts.Log) opts.Log = [](const std::string&) {};
  if (!opts.OnBranch) opts.OnBranch = [](const std::string&, const Branch&) {};
  if (!data_dir.empty()) set_no_hooks_dir(data_dir);
  return Remediator(std::move(opts), std::move(p), std::move(i), data_dir);
}

namespace {

// Attributes of the bare clone that outrank every .gitattributes of a branch: no conversion of
// any kind between the stored blob and the worktree file.
constexpr std::string_view kStoredAttributes =
    "* -text -eol -working-tree-encoding -ident -filter -crlf\n";

base::Status write_stored_attributes(const std::string& bare) {
  const std::string info = base::filepath::Join({bare, "info"});
  if (auto made = fs::MkdirAll(info, 0700); !made) return base::Fail(made.error().message);
  if (auto wrote =
          fs::WriteAtomic(base::filepath::Join({info, "attributes"}), kStoredAttributes, 0600);
      !wrote) {
    return base::Fail(wrote.error().message);
  }
  return {};
}

}  // namespace

Findings Remediator::history_check(const Context& ctx, const std::string& bare,
                                   const std::string& name, std::string& failed) {
  failed.clear();
  if (!I || I->HistoryPayloadRegex.empty()) return {};
  const auto unchecked = [&](std::string why) -> Findings {
    failed = "history not checked: " + mask(std::move(why));
    auto f = scan::git_unchecked_finding(bare, "git checks incomplete: " + failed);
    f->Path = name;
    f->Remediation = "In a clone of " + name + ": rookhollow scan --history .";
    return {f};
  };
  // A tree made to blow up git's diffs is counted first, never diffed.
  const scan::TreeCount n = scan::CountTrees(bare, {"--all"}, scan::kMaxTreePaths, 0,
                                             std::chrono::steady_clock::now() + seconds(60), &ctx);
  if (auto why = scan::TreeBombReason(n); !why.empty()) return unchecked(why);
  // The scanner's history rule, with git run through this runner's options.
  std::vector<std::string> args = {"-c", "core.quotePath=false", "-c", "log.showSignature=false"};
  for (auto& a : scan::HistoryPayloadLogArgs(I->HistoryPayloadRegex)) args.push_back(a);
  const auto log = git(ctx, bare, seconds(60), args);
  if (log.error) return unchecked(log.error->Error());
  Findings out = scan::HistoryPayloadFindings(log.out, bare);
  for (auto& f : out) {
    // The bare clone is this run's working copy, gone after a clean run: the finding names the
    // repository (its details list the commits), and its advice works in any clone of it.
    f->Path = name;
    f->Title = mask(f->Title);
    f->Details = mask(f->Details);
    f->Remediation = "In a clone of " + name +
                     ": git show --stat <commit>   # then audit every branch that contains it";
  }
  return out;
}

namespace {

// The fix commit: the identity and the message on stdin, never signed.
std::optional<std::string> commit_fix(Remediator& r, const Context& ctx,
                                      const std::string& worktree, const std::string& message,
                                      const std::vector<std::string>& ident) {
  auto res = r.git(ctx, worktree, minutes(2),
                   {"-c", "commit.gpgsign=false", "commit", "--quiet", "--no-verify", "-F", "-"},
                   {.env = ident, .input = message, .discard_stdout = true});
  if (res.ok()) return std::nullopt;
  return "git commit: " + last_lines(res.error->stderr_text, 3);
}

}  // namespace

namespace {

struct BranchJob {
  Remediator& r;
  const Context& ctx;
  const std::string& name;
  const std::string& folder;
  const std::string& bare;
  protect::Protector& prot;
  const std::vector<std::string>& ident;
  ui::UI& ui;

  // The history check's failure, when it failed: no branch of the repository is verified.
  std::string history_failed;

  Branch run(const std::string& br) {
    std::string unread;
    Branch out = check(br, unread);
    if (unread.empty()) unread = history_failed;
    // A branch not read whole is never called clean nor remembered as verified.
    if (!unread.empty() &&
        (out.Status == kClean || out.Status == kManual || out.Status == kPushed)) {
      if (out.Status == kPushed) unread = "fix pushed as " + out.Commit + ", but " + unread;
      out.Status = kError;
      out.Error = std::move(unread);
      out.SHA.clear();
    }
    return out;
  }

  Branch check(const std::string& br, std::string& unread) {
    Branch out{.Name = br, .Status = std::string(kClean)};
    r.Opts.Log(name + " @ " + br);
    const std::string wt_root = base::filepath::Join({folder, "wt"});
    const std::string wt = base::filepath::Join({wt_root, SafeName(br)});
    // What the check-out would write, counted before anything is written.
    const scan::TreeCount size =
        scan::CountTrees(bare, {"--no-walk", "refs/heads/" + br}, scan::kMaxTreePaths,
                         scan::kMaxTreeBytes, std::chrono::steady_clock::now() + minutes(2), &ctx);
    if (!size.error.empty()) {
      return fail(out, "not checked out: its files could not be counted (" + size.error + ")");
    }
    if (size.paths > scan::kMaxTreePaths || size.bytes > scan::kMaxTreeBytes) {
      return fail(out, fmt::format("not checked out: it holds more than {} files or {} MiB",
                                   scan::kMaxTreePaths, scan::kMaxTreeBytes >> 20));
    }
    (void)fs::MkdirAll(wt_root, 0700);
    auto add = r.git(ctx, bare, minutes(5),
                     {"worktree", "add", "--detach", "--quiet", wt, "refs/heads/" + br});
    if (!add.ok()) {
      out.Status = kError;
      out.Error = add.error->Error();
      return out;
    }
    struct Remover {
      Remediator& r;
      const std::string& bare;
      const std::string& wt;
      ~Remover() { r.git(Background(), bare, minutes(2), {"worktree", "remove", "--force", wt}); }
    } remover{r, bare, wt};

    const auto scan_worktree = [&] {
      scan::Repo sc = scan::NewRepo(wt, ui, r.I);
      sc.Cancel = &ctx;
      Findings found = sc.ScanRepo(wt, false);
      if (sc.I) {
        scan::GitRun git = sc.git_run();
        for (auto& f : scan::CheckPayloadCompanions(git, wt)) found.push_back(std::move(f));
      }
      return found;
    };
    const auto reported = [&](const Findings& found) {
      Findings shown;
      for (const auto& f : found) {
        if (f && f->Severity >= Severity::kWarning) shown.push_back(rel_finding(*f, wt));
      }
      return shown;
    };
    Findings all = scan_worktree();
    unread = unread_text(all);

    int needs = 0;
    for (const auto& f : all) {
      if (f && protect::NeedsDecision(*f)) ++needs;
    }
    out.Findings = reported(all);
    if (needs == 0) {
      if (findings::AnyAtLeast(all, Severity::kHigh)) out.Status = kManual;
      return out;
    }

    prot.Roots = {wt};  // never act on a file that resolves outside the worktree
    const Findings acted = prot.Respond(all, false, true, {});
    out.Fixed = fixed_files(acted, wt, r.Opts.Apply);
    if (!r.Opts.Apply) {
      out.Status = kInfected;
      return out;
    }
    if (acted.empty()) return fail(out, "response failed for every finding");
    if (auto add_all = r.git(ctx, wt, minutes(2), {"add", "-A", "--", "."}); !add_all.ok()) {
      return fail(out, add_all.error->Error());
    }
    const auto status = r.git(ctx, wt, minutes(1), {"status", "--porcelain"});
    if (strs::TrimSpace(status.out).empty()) {
      return fail(out, "files were changed on disk but git sees no difference");
    }
    if (auto err = commit_fix(r, ctx, wt, commit_message(r.Opts.Version, br, acted, wt), ident)) {
      return fail(out, *err);
    }
    out.Commit = std::string(
        strs::TrimSpace(r.git(ctx, wt, seconds(30), {"rev-parse", "--short", "HEAD"}).out));
    const std::string full(strs::TrimSpace(r.git(ctx, wt, seconds(30), {"rev-parse", "HEAD"}).out));
    // What the fix commit still holds: a file the protector cannot clean stays HIGH or
    // CRITICAL, and the branch then needs review even though its fixes go out.
    const Findings after = scan_worktree();
    auto push = r.git(ctx, wt, minutes(10), {"push", "--quiet", "origin", "HEAD:refs/heads/" + br});
    if (!push.ok()) {
      out.Status = kPushFailed;
      out.Error = push.error->Error();
      return out;
    }
    out.Status = kPushed;
    out.SHA = full;
    // The notes on files a payload commit added speak of the files the fix commit still holds.
    std::erase_if(out.Findings, [](const FindingPtr& f) { return is_companions(f); });
    for (const auto& f : reported(after)) {
      if (is_companions(f)) out.Findings.push_back(f);
    }
    if (findings::AnyAtLeast(after, Severity::kHigh)) {
      out.Status = kManual;
      out.Findings = reported(after);
    }
    return out;
  }

  // "not read whole: " and what the first finding of an unread part says, "" when none.
  static std::string unread_text(const Findings& all) {
    std::vector<std::string> titles;
    for (const auto& f : all) {
      if (f && scan::NotRead(*f)) titles.push_back(f->Title);
    }
    if (titles.empty()) return "";
    std::string text = "not read whole: " + titles.front();
    if (titles.size() > 1) text += fmt::format(" (and {} more)", titles.size() - 1);
    return text;
  }

  static Branch fail(Branch& b, std::string err) {
    b.Status = kError;
    b.Error = std::move(err);
    return b;
  }
};

}  // namespace

Result Remediator::Run(const Context& ctx, const std::string& name, const std::string& clone_url,
                       const std::string& default_branch) {
  const auto start = std::chrono::steady_clock::now();
  Result res{.Repo = name};
  impl_->git_host = git_host(Opts.Host, clone_url);
  impl_->transport = base::git::Transport(clone_url);
  const std::string key = Opts.Host + "/" + name;
  const std::string iocs_ver = I ? I->Version : std::string();

  RepoStatePtr rec;
  if (Opts.State) rec = Opts.State->repo(key, iocs_ver, Opts.Version);

  std::string folder;
  bool kept_case = false, temp_case = false;
  auto done = [&]() -> Result {
    if (kept_case) {
      // An interrupted run keeps what it has for the next one.
      bool needed = res.Interrupted;
      for (const auto& b : res.Branches) {
        if (b.Status == kError || b.Status == kInfected || b.Status == kPushFailed ||
            b.Status == kInterrupted) {
          needed = true;
        }
      }
      if ((res.Error.empty() || res.Interrupted) && needed &&
          (Opts.CloneMaxBytes <= 0 || tree_size(folder) <= Opts.CloneMaxBytes)) {
        touch(folder);
      } else {
        (void)fs::RemoveAll(folder);
      }
    } else if (temp_case) {
      (void)fs::RemoveAll(folder);
    }
    res.Duration = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return res;
  };
  // A failure of the repository as a whole; one the user's interrupt caused is reported as that.
  auto failed = [&](std::string error) -> Result {
    if (ctx.Done()) {
      res.Error = "interrupted";
      res.Interrupted = true;
    } else {
      res.Error = std::move(error);
    }
    return done();
  };

  // Whole-repository resume: one ls-remote and no clone when no selected branch moved.
  if (rec && !rec->Branches.empty()) {
    Opts.Log("checking " + name + " for changes");
    auto ls = git(ctx, "", seconds(120), {"ls-remote", "--heads", "--", clone_url});
    if (ls.ok()) {
      if (auto all = resume_all(*rec, parse_tips(ls.out, '\t'), Opts.Branches, default_branch)) {
        res.Branches = std::move(*all);
        res.History = rec->History;
        for (const auto& b : res.Branches) Opts.OnBranch(name, b);
        return done();
      }
    }
  }

  bool refreshed = false;
  if (!Opts.State || Opts.KeepClones) {
    const std::string base_dir =
        base::filepath::Abs(Opts.WorkDir.empty() ? temp_root() : Opts.WorkDir);
    if (auto made = fs::MkdirAll(base_dir, 0700); !made) {
      res.Error = made.error().message;
      return done();
    }
    std::string tmpl = base::filepath::Join({base_dir, "rookhollow-" + SafeName(name) + "-XXXXXX"});
    if (::mkdtemp(tmpl.data()) == nullptr) {
      res.Error = fmt::format("mkdir {}: {}", tmpl, base::ErrnoText(errno));
      return done();
    }
    folder = tmpl;
    if (Opts.KeepClones) {
      res.Clone = folder;
    } else {
      temp_case = true;
    }
  } else {
    folder = base::filepath::Abs(Opts.State->clone_path(key));
    kept_case = true;
    refreshed = refresh(ctx, name, clone_url, folder);
    if (!refreshed && ctx.Done()) return failed("");
    if (!refreshed) {
      (void)fs::RemoveAll(folder);
      if (auto made = fs::MkdirAll(folder, 0700); !made) {
        res.Error = made.error().message;
        return done();
      }
    }
  }

  const std::string bare = base::filepath::Join({folder, "repo.git"});
  if (!refreshed) {
    Opts.Log("cloning " + name);
    auto cl = git(ctx, "", minutes(20),
                  {"clone", "--bare", "--quiet", "--no-tags", "--", clone_url, bare});
    if (!cl.ok()) return failed("clone failed: " + cl.error->Error());
  }
  (void)fs::RemoveAll(base::filepath::Join({bare, "hooks"}));
  // Each worktree holds what the branch stores, byte for byte: the branch's own attributes
  // cannot re-encode (working-tree-encoding), convert or filter a file on its way out, so the
  // scan judges the blobs that GitHub serves, and the fix commit stores what was cleaned.
  if (auto st = write_stored_attributes(bare); !st) return failed(st.error().message);

  auto refs = git(ctx, bare, seconds(30),
                  {"for-each-ref", "--format=%(objectname) %(refname)", "refs/heads/"});
  if (!refs.ok()) return failed(refs.error->Error());
  const auto tips = parse_tips(refs.out, ' ');
  const auto selected = select_branches(tips, Opts.Branches, default_branch);
  if (selected.empty()) {
    res.Error = "no branches matched";
    return done();
  }

  std::string history_failed;
  res.History = history_check(ctx, bare, name, history_failed);
  if (Opts.State) Opts.State->keep(*rec, tips, res.History);

  auto prot = protect::New(P, I, DataDir, nullptr, !Opts.Apply);
  if (Journal) prot->AttachJournal(Journal, "github-clean");
  const auto ident = identity(ctx, bare);

  BranchJob job{*this, ctx, name, folder, bare, *prot, ident, impl_->ui, history_failed};
  for (const auto& br : selected) {
    if (ctx.Done()) {
      res.Branches.push_back(Branch{.Name = br, .Status = std::string(kInterrupted)});
      continue;
    }
    const std::string& tip = tips.at(br);
    if (rec) {
      auto it = rec->Branches.find(br);
      if (it != rec->Branches.end() && !tip.empty() && it->second.SHA == tip) {
        res.Branches.push_back(resumed(br, it->second));
        Opts.OnBranch(name, res.Branches.back());
        continue;
      }
    }
    Branch b = job.run(br);
    if (ctx.Done() && (b.Status == kError || b.Status == kPushFailed)) {
      // Its git calls failed because the user stopped the run.
      b.Status = kInterrupted;
      b.Error.clear();
    }
    if (b.SHA.empty() && (b.Status == kClean || b.Status == kManual)) b.SHA = tip;
    if (Opts.State) Opts.State->record(*rec, b);
    res.Branches.push_back(b);
    Opts.OnBranch(name, b);

    journal::Event ev;
    ev.Ctx = "github-clean";
    ev.Kind = "sweep";
    ev.Title = name + " @ " + br + ": " + b.Status;
    ev.Note = b.Error;
    ev.Data["repo"] = name;
    ev.Data["branch"] = br;
    ev.Data["status"] = b.Status;
    ev.Data["fixed"] = b.Fixed.empty() ? base::json::Json(nullptr) : base::json::Json(b.Fixed);
    ev.Data["commit"] = b.Commit;
    ev.Data["apply"] = Opts.Apply;
    journal::Write(Journal.get(), std::move(ev));
  }
  return done();
}

bool Remediator::refresh(const Context& ctx, const std::string& name, const std::string& clone_url,
                         const std::string& folder) {
  const std::string bare = base::filepath::Join({folder, "repo.git"});
  auto head = fs::Stat(base::filepath::Join({bare, "HEAD"}));
  if (!head || head->is_dir()) return false;
  Opts.Log("updating the kept copy of " + name);
  (void)fs::RemoveAll(base::filepath::Join({folder, "wt"}));
  (void)fs::RemoveAll(base::filepath::Join({bare, "hooks"}));
  if (!git(ctx, bare, seconds(60), {"worktree", "prune"}).ok()) return false;
  return git(ctx, bare, minutes(20),
             {"fetch", "--quiet", "--prune", "--no-tags", "--force", "--", clone_url,
              "+refs/heads/*:refs/heads/*"})
      .ok();
}

}  // namespace rookhollow::remediate
