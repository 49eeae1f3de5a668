// Triage of every batch of findings: the action policy, the alert memory, the journal and log
// lines, the alert, the post-quarantine dialogs and the real-time entry point.
#include <exception>
#include <utility>

#include "base/filepath.h"
#include "base/fs.h"
#include "base/strings.h"
#include "findings/reasons.h"
#include "guard/guard.h"
#include "helpers/helpers.h"
#include "protect/tree.h"

namespace rookhollow::guard {

namespace fs = base::fs;
namespace tf = base::timefmt;
namespace json = base::json;

namespace {

enum class Policy { kAsk, kDelete, kReport, kQuarantine };

Policy policy_of(std::string_view action) {
  const std::string a = base::strings::ToLower(action);
  if (a == "ask") return Policy::kAsk;
  if (a == "delete") return Policy::kDelete;
  if (a == "report") return Policy::kReport;
  return Policy::kQuarantine;
}

journal::Event decision_event(const findings::Finding& f, std::string_view verdict,
                              std::string note) {
  journal::Event e;
  e.Ctx = "guard";
  e.Kind = "decision";
  e.Sev = std::string(findings::String(f.Severity));
  e.Category = f.Category;
  e.Title = f.Title;
  e.Path = f.Path;
  e.Action = std::string(verdict);
  e.Key = f.Key();
  e.Note = std::move(note);
  return e;
}

}  // namespace

// --- dialog queue ---

bool DialogQueue::TryPush(findings::FindingPtr f) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(f));
  }
  cv_.notify_one();
  return true;
}

std::optional<findings::FindingPtr> DialogQueue::Pop() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return closed_ || !items_.empty(); });
  if (items_.empty()) return std::nullopt;
  findings::FindingPtr f = std::move(items_.front());
  items_.pop_front();
  return f;
}

void DialogQueue::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

// --- triage ---

void Guard::note_failed_responses(const findings::Findings& list) {
  if (DryRun) return;
  std::vector<std::string> failed;
  for (const auto& f : list) {
    if (f->Path.empty() || f->Category == "malicious_process" || f->Category == "c2_connection") {
      continue;
    }
    if (f->Action.find("failed") != std::string::npos) failed.push_back(f->Path);
  }
  if (failed.empty()) return;
  const int64_t room = FreeSpace(DataDir);
  std::lock_guard lock(mu_);
  for (auto& path : failed) retry_[std::move(path)] = room;
}

std::vector<std::string> Guard::due_retries() {
  {
    std::lock_guard lock(mu_);
    if (retry_.empty()) return {};
  }
  const int64_t room = FreeSpace(DataDir);
  std::vector<std::string> due;
  std::lock_guard lock(mu_);
  for (auto it = retry_.begin(); it != retry_.end();) {
    if (room >= 0 && room - std::max<int64_t>(it->second, 0) >= kRetryRoom) {
      due.push_back(it->first);
      it = retry_.erase(it);
    } else {
      ++it;
    }
  }
  return due;
}

void Guard::Handle(const findings::Findings& in, std::string_view context) {
  findings::Findings list;
  for (const auto& f : in) {
    if (f) list.push_back(f);
  }
  if (list.empty()) return;

  const Policy policy = policy_of(Cfg.Action);
  bool act = true;
  protect::Asker ask;
  switch (policy) {
    case Policy::kAsk:
      act = Cfg.AutoClean;
      ask = [this](const findings::Finding& f, std::string_view label) { return decide(f, label); };
      break;
    case Policy::kDelete:
      ask = [](const findings::Finding&, std::string_view) {
        return prompt::Verdict(prompt::kDeleteByPolicy);
      };
      break;
    case Policy::kReport:
      act = false;
      break;
    case Policy::kQuarantine:
      break;
  }
  findings::Findings acted;
  {
    std::shared_lock prot(prot_mu_);
    acted = Prot->Respond(list, Cfg.AutoKill, act, ask);
  }
  note_failed_responses(list);

  const int64_t now = tf::Unix(Now());
  findings::Findings alerted;
  // Failed responses repeated alike: the attempts so far, by finding (not alerted, journalled
  // or logged one by one); and, for a failure alerted again, the attempts it stands for.
  std::map<const findings::Finding*, int64_t> repeated, ended_repeats;
  {
    std::lock_guard lock(mu_);
    for (const auto& f : list) {
      const std::string key = f->Key();
      if (f->Action.starts_with("kept")) {
        seen_[key] = static_cast<double>(now);
        continue;
      }
      bool alert = true;
      if (f->Action.empty()) {
        auto it = seen_.find(key);
        const double last = it == seen_.end() ? 0 : it->second;
        alert = static_cast<double>(now) - last > static_cast<double>(kRealertSeconds);
      } else if (f->Action.find("failed") != std::string::npos) {
        FailedResponse& r = failing_[key];
        if (r.outcome == f->Action && now - r.alerted <= kRealertSeconds && now >= r.alerted) {
          alert = false;
          repeated[f.get()] = ++r.repeats;
        } else {
          if (r.repeats > 0) ended_repeats[f.get()] = r.repeats;
          r = {f->Action, now, 0};
        }
      } else {
        failing_.erase(key);
      }
      if (alert) {
        alerted.push_back(f);
        seen_[key] = static_cast<double>(now);
      }
    }
    std::erase_if(seen_, [now](const auto& kv) {
      return static_cast<double>(now) - kv.second > static_cast<double>(kSeenKeepSeconds);
    });
    json::Json table = json::Json::object();
    for (const auto& [k, v] : seen_) table[k] = v;
    (void)saveJSON(base::filepath::Join({StateDir(), "seen.json"}), table);
  }

  const std::string sweep = context == "guard-full" ? SweepID() : std::string();
  for (const auto& f : list) {
    std::string line = fmt::format("[{}] {} {}", findings::String(f->Severity), f->Title, f->Path);
    if (auto r = repeated.find(f.get()); r != repeated.end()) {
      // Said at the 1st, 10th, 100th... repeat; the alert comes again when the outcome changes
      // or the quiet time is over.
      int64_t n = r->second;
      while (n % 10 == 0) n /= 10;
      if (n == 1) {
        Log(line + " -> " + f->Action + fmt::format(" ({} more attempts failed)", r->second));
      }
      continue;
    }
    journal::Finding(J.get(), context, sweep, *f, prompt::ThreatName(*f));
    if (!f->Action.empty()) {
      line += " -> " + f->Action + " | why: " + findings::WhyAction(*f);
    } else {
      line += " | why: " + findings::Why(*f);
    }
    if (auto r = ended_repeats.find(f.get()); r != ended_repeats.end()) {
      line += fmt::format(" ({} more attempts failed before this one)", r->second);
    }
    Log(line);
  }

  if (findings::AnyAtLeast(alerted, findings::Severity::kHigh)) {
    findings::Findings send;
    for (const auto& f : alerted) {
      if (f->Severity >= findings::Severity::kWarning) send.push_back(f);
    }
    Notifier.Alert(send, context);
  }

  if (!acted.empty()) Log(fmt::format("responded to {} finding(s)", acted.size()));

  if (policy == Policy::kQuarantine && Cfg.Prompt && !DryRun) {
    for (const auto& f : acted) {
      if (!f || f->Path.empty()) continue;
      if (f->Category == "malicious_process" || f->Category == "c2_connection") continue;
      if (!f->Meta.Quarantine && !f->Meta.Cleanable && !f->Meta.MidFileInjection) continue;
      queue_dialog(f);
    }
  }
}

bool Guard::queue_dialog(const findings::FindingPtr& f) {
  if (dialogs_.TryPush(f)) return true;
  Log("dialog queue full; " + f->Path + " stays in quarantine");
  return false;
}

prompt::Verdict Guard::decide(const findings::Finding& f, std::string_view label) {
  if (!Cfg.Prompt) return prompt::Verdict(prompt::kUnavailable);
  Log("asking user about " + f.Path + " (" + std::string(label) + ")");
  const auto timeout = std::chrono::seconds(Cfg.PromptTimeout);
  prompt::Verdict v =
      Ask ? Ask(f, label, timeout)
          : prompt::Ask(P, f, label, timeout, prompt::ShownQuarantine(DataDir, P.Home));
  Log(fmt::format("user decision for {}: {}", f.Path, v));
  journal::Write(J.get(), decision_event(f, v, "asked before acting: " + std::string(label)));
  return v;
}

void Guard::afterQuarantine(const findings::FindingPtr& fp) {
  const findings::Finding& f = *fp;
  const auto timeout = std::chrono::seconds(Cfg.PromptTimeout);
  prompt::Verdict v =
      AskQuarantined ? AskQuarantined(f, timeout) : prompt::AskQuarantined(P, f, timeout);
  Log(fmt::format("post-quarantine decision for {}: {}", f.Path, v));
  journal::Write(J.get(),
                 decision_event(f, v, "asked after quarantine: remove / restore and allow"));
  // Only the press of "Restore & allow" restores: the default, Esc, a closed window, a time-out
  // and no dialog at all leave the copy in the quarantine, undecided.
  if (v == prompt::kAllow) {
    // The copy the question was about: the newest of the path's copies that holds what was
    // read and shown. A newer copy (the file written again and quarantined since) is another
    // content and is not put back by this answer.
    std::string which = f.Path;
    std::string newest;  // the newest of the path's copies
    if (const std::string& shown = f.Meta.Read.SHA256; !shown.empty()) {
      which.clear();
      for (const auto& e : Prot->Entries()) {
        if (e.Original != f.Path || e.Copy.empty() || e.DryRun || e.Type == "restore" ||
            e.Title == protect::kAsideTitle || !fs::Exists(e.Copy)) {
          continue;
        }
        newest = e.Copy;
        if (helpers::SHA256Whole(e.Copy) == shown) which = e.Copy;
      }
    }
    // The command a user can run to put the copy back all the same: by the path when the copy
    // is the newest of the path's (the one a restore of the path takes), else by its own path.
    const std::string by_hand =
        "rookhollow history --restore " + (which.empty() || which == newest ? f.Path : which);
    // Only what the response left at the path (or nothing) is replaced: a save made since is
    // never moved aside by this answer.
    const protect::Restored r =
        which.empty()
            ? protect::Restored{.status = base::Fail(
                                    "no quarantined copy holds the content the question showed")}
            : Prot->Restore(which, true);
    // Whatever the restore moved aside, and where it is kept.
    std::string aside;
    for (const auto& [at, copy] : r.asides) {
      aside += "; what was at " + at + " was moved aside to " + copy +
               " (get it back with: rookhollow restore " + at + ")";
    }
    for (const auto& [at, copy] : r.settled_asides) {
      aside += "; what a stopped response had left beside " + at +
               " was kept in the quarantine as " + copy +
               " (get it back with: rookhollow history --restore " + copy + ")";
    }
    if (!r.kept.empty()) {
      aside += "; what stood at " + f.Path + " changed while it was moved aside and is kept at " +
               r.kept;
    }
    if (r) {
      // What was put back (the copy's content), not what stands at the path by now.
      auto saved = Prot->AllowContent(f.Path, f.Title, protect::kAllowedAfterQuarantine,
                                      helpers::SHA256Whole(r.copy));
      std::string done;
      if (saved && !*saved) {
        done = "restored " + f.Path + ", but it changed since it was put back; nothing was allowed";
      } else if (!saved) {
        done = "restored " + f.Path +
               ", but the decision to allow it could not be saved: " + saved.error().message;
      } else {
        done = "restored and allowed " + f.Path;
      }
      Log(done + aside);
      if (!aside.empty() && Cfg.NotifyDesktop) {
        Notifier.Desktop("Rookhollow: restored " + base::filepath::Base(f.Path), done + aside);
      }
    } else {
      // Refused: the copy stays in the quarantine and nothing is allowed.
      const std::string& error = r.status.error().message;
      std::string why = base::FailedWith(r.status, base::ErrorKind::kNotFound)
                            ? "no quarantined copy of it was found"
                        : error.empty() ? "the copy could not be put back"
                                        : error;
      if (r.changed) {
        why += " and is left as it is; to put the quarantined copy back all the same, run: " +
               by_hand + " (it moves what is there now aside and says where)";
      }
      why += aside;
      Log("could not restore " + f.Path + ": " + why + "; it stays in quarantine, not allowed");
      journal::Event e = decision_event(f, "restore", why);
      e.Kind = "error";
      e.OK = false;
      journal::Write(J.get(), std::move(e));
      if (Cfg.NotifyDesktop) {
        Notifier.Desktop("Rookhollow: could not restore " + base::filepath::Base(f.Path),
                         f.Path + " stays in quarantine and is not allowed: " + why);
      }
    }
  } else if (v == prompt::kDelete) {
    const int64_t n = Prot->Purge(f.Path).count;
    Log(fmt::format("removed {} quarantined cop(ies) of {}", n, f.Path));
  }
}

void Guard::startDialogWorker() {
  if (dialogWorker_) return;
  dialogWorker_ = std::make_unique<std::thread>([this] {
    while (auto f = dialogs_.Pop()) {
      try {
        try {
          afterQuarantine(*f);
        } catch (const std::exception& e) {
          Log(fmt::format("dialog error: {}", e.what()));
        } catch (...) {
          Log("dialog error: unknown exception");
        }
      } catch (...) {
        // Reporting must never end the worker either (memory short, a log that throws).
      }
    }
  });
}

void Guard::finish_dialogs() {
  dialogs_.Close();
  if (dialogWorker_ && dialogWorker_->joinable()) dialogWorker_->join();
}

// --- real time ---

bool Guard::SkipDir(std::string_view name) const {
  // A response's private folder is settled and judged by the sweep's walk, not watched.
  return helpers::IsSkipDir(name, Cfg.Deep) ||
         protect::tree::private_kind(name) != protect::tree::PrivateKind::kNone;
}

bool Guard::interesting(const std::string& path) const {
  if (helpers::IsUnder(path, {DataDir})) return false;
  if (!Cfg.Exclude.empty() && helpers::IsUnder(path, Cfg.Exclude)) return false;
  return interesting_name(path);
}

bool Guard::interesting_name(const std::string& path) const {
  const std::string base = base::filepath::Base(path);
  const std::string parent = base::filepath::Base(base::filepath::Dir(path));
  if ((base == "tasks.json" || base == "settings.json") && parent == ".vscode") return true;
  if (base.ends_with(".code-workspace")) return true;
  const iocs::IOCsPtr i = Indicators();
  if (i && (i->IsPropagation(base) || i->IsFontName(base))) return true;
  if (parent == ".husky") return true;
  const std::string ext = helpers::LowerExt(base);
  return helpers::IsTextExt(ext) || helpers::IsAssetExt(ext);
}

void Guard::OnEvents(const std::vector<std::string>& paths) {
  {
    // The changed-status walk lists the folders of these again.
    constexpr size_t kStaleMax = 1 << 16;
    std::lock_guard lock(mu_);
    if (listingsAllStale_ || listingsStale_.size() + paths.size() > kStaleMax) {
      listingsAllStale_ = true;
      listingsStale_.clear();
    } else {
      listingsStale_.insert(listingsStale_.end(), paths.begin(), paths.end());
    }
  }
  const iocs::IOCsPtr i = Indicators();
  scan::Repo r = file_scanner(i);
  std::vector<std::string> watched;
  bool have_watched = false;
  findings::Findings all;
  int64_t scanned = 0;
  for (const auto& path : paths) {
    auto info = fs::Lstat(path);
    if (!info) continue;
    if (info->is_symlink()) {
      linkSeen_ = true;  // the quick pass looks at every tracked file again
      // A link is followed only when it leads to a place inside the project roots.
      if (!have_watched) {
        watched = roots();
        have_watched = true;
      }
      auto real = fs::RealPath(path);
      if (!real || !helpers::IsUnder(*real, watched)) continue;
      info = fs::Stat(path);
      if (!info) continue;
    }
    // A file of any size goes to the scanner, which reads a large one in parts and says what
    // it could not read.
    if (info->is_dir() || !interesting(path)) continue;
    findings::Findings got = r.ScanFile(path);
    all.insert(all.end(), got.begin(), got.end());
    {
      std::lock_guard lock(mu_);
      mtimes_[path] = info->mtime;
      ++realtimeTimes_;
    }
    ++scanned;
  }
  if (!all.empty()) {
    Log(fmt::format("realtime: {} file(s) scanned, {} finding(s)", scanned, all.size()));
  }
  Handle(all, "realtime");
}

}  // namespace rookhollow::guard
