// The response policy and the actions: kill, quarantine, payload strip, ignore-file line
// removal, confirmed delete and persistence removal.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <set>

#include "base/filepath.h"
#include "base/fs.h"
#include "base/strings.h"
#include "helpers/helpers.h"
#include "helpers/payload.h"
#include "protect/protect.h"
#include "protect/tree.h"

namespace rookhollow::protect {

namespace fs = base::fs;
namespace filepath = base::filepath;
namespace strings = base::strings;
using findings::Finding;
using namespace std::chrono_literals;

namespace {

std::string first_bytes(std::string_view s, size_t n) {
  return std::string(strings::CutBytes(strings::TrimSpace(s), n));
}

}  // namespace

bool isPersistence(std::string_view category) {
  return category.starts_with("persistence_") || category == "rat_footprint" ||
         category == "stage4_runtime";
}

bool NeedsDecision(const Finding& f) {
  if (f.Severity != findings::Severity::kCritical || f.Path.empty()) return false;
  return f.Meta.Cleanable || f.Meta.Quarantine || isPersistence(f.Category);
}

std::string Protector::ActionWord(const Finding& f) const {
  if (!f.Meta.StripLines.empty()) return "Remove hidden entries";
  if (f.Meta.Cleanable) return "Remove payload";
  if (isPersistence(f.Category)) return "Remove persistence";
  return "Delete the file";
}

// --- policy ---

findings::Findings Protector::Respond(const findings::Findings& list, bool autoKill, bool act,
                                      const Asker& ask) {
  findings::Findings acted;
  for (const auto& fp : list) {
    if (!fp || fp->Severity != findings::Severity::kCritical) continue;
    Finding& f = *fp;
    bool ok = false;
    try {
      ok = decide(f, autoKill, act, ask);
    } catch (const std::exception& e) {
      f.Action = fmt::format("response failed: {}", e.what());
      ok = false;
    } catch (...) {
      f.Action = "response failed: unknown error";
      ok = false;
    }
    if (DryRun && !f.Action.empty() && !f.Action.starts_with("would")) {
      f.Action = "would have: " + f.Action;
    }
    if (ok) acted.push_back(fp);
  }
  return acted;
}

bool Protector::decide(Finding& f, bool autoKill, bool act, const Asker& ask) {
  if (f.Category == "malicious_process" || f.Category == "c2_connection") {
    return autoKill && f.Meta.Kill && Kill(f);
  }
  if (!NeedsDecision(f)) return false;
  if (KeptByUser(f)) {
    f.Action = "kept (user decision, unchanged file)";
    return false;
  }
  if (ask) {
    const std::string verdict = std::string(ask(f, ActionWord(f)));
    if (verdict == "delete") return confirmed(f);
    if (verdict == "keep") {
      f.Action = "kept by user";
      if (auto saved = Remember(f.Path, f.Title, "keep"); !saved) {
        f.Action += " (the decision could not be saved: " + saved.error().message + ")";
      }
      return false;
    }
    if (!act) {
      f.Action = fmt::format("no decision ({}); left in place", verdict);
      return false;
    }
    if (!reversible(f)) return false;
    f.Action = fmt::format("no decision ({}); {}", verdict, f.Action);
    return true;
  }
  return act && reversible(f);
}

bool Protector::reversible(Finding& f) {
  if (isPersistence(f.Category)) return RemovePersistence(f);
  if (f.Meta.Cleanable) return Clean(f);
  if (f.Meta.Quarantine) return Quarantine(f);
  return false;
}

bool Protector::confirmed(Finding& f) {
  if (f.Meta.Cleanable) return Clean(f);
  if (isPersistence(f.Category)) return RemovePersistence(f);
  return Delete(f);
}

// --- where the actions may act ---

std::string Protector::refuse(const std::string& path, bool rewrite) const {
  if (!Roots.empty() && !helpers::IsUnder(path, Roots)) {
    return path + " lies outside the scanned folders";
  }
  if (rewrite) {
    if (auto info = fs::Lstat(path); info && info->is_symlink()) {
      return path + " is a symbolic link";
    }
  }
  return {};
}

base::Status Protector::rewrite(const helpers::Folder& dir, const std::string& name,
                                std::string_view data) const {
  const std::string path = dir.Join(name);
  struct stat st {};
  if (::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return fs::PathError("stat", path, errno);
  }
  if (!S_ISREG(st.st_mode)) return base::Fail(path + " is not a regular file");

  // A fresh name: a file of the project that happens to carry the temp name is never touched.
  std::string tmp;
  auto out = tree::createTemp(dir.fd(), name, path, tmp);
  if (!out) return std::unexpected(out.error());
  const int fd = *out;
  const std::string tmp_path = dir.Join(tmp);

  base::Status s = {};
  std::string_view rest = data;
  while (s && !rest.empty()) {
    ssize_t w = ::write(fd, rest.data(), rest.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      s = fs::PathError("write", tmp_path, errno);
      break;
    }
    rest.remove_prefix(static_cast<size_t>(w));
  }
  if (s && ::geteuid() == 0) (void)!::fchown(fd, st.st_uid, st.st_gid);
  if (s && ::fchmod(fd, st.st_mode & 07777) != 0) s = fs::PathError("chmod", tmp_path, errno);
  if (s && ::fsync(fd) != 0) s = fs::PathError("sync", tmp_path, errno);
  if (::close(fd) != 0 && s) s = fs::PathError("close", tmp_path, errno);
  if (s) s = dir.Check();
  if (s && ::renameat(dir.fd(), tmp.c_str(), dir.fd(), name.c_str()) != 0) {
    s = base::Fail("rename " + tmp_path + " " + path + ": " + std::strerror(errno));
  }
  if (!s) ::unlinkat(dir.fd(), tmp.c_str(), 0);
  return s;
}

std::string keptPart(std::string_view content, int64_t cut) {
  std::string kept(strings::TrimRight(content.substr(0, static_cast<size_t>(cut)), " \t"));
  if (kept.empty() || kept.back() != '\n') kept.push_back('\n');
  return kept;
}

std::optional<helpers::Folder> Protector::openFor(Finding& f, std::string_view failed, bool rewrite,
                                                  std::string& name) {
  step("check");
  if (f.Path.empty() || !fs::Exists(f.Path)) return std::nullopt;
  if (auto why = refuse(f.Path, rewrite); !why.empty()) {
    f.Action = std::string(failed) + ": " + why;
    return std::nullopt;
  }
  step("open");
  auto dir = helpers::OpenParent(f.Path, Roots, name, where());
  if (!dir) {
    f.Action = std::string(failed) + ": " + dir.error().message;
    return std::nullopt;
  }
  return std::move(*dir);
}

std::optional<Protector::Rewritable> Protector::openToRewrite(Finding& f) {
  std::string name;
  auto dir = openFor(f, "clean failed", true, name);
  if (!dir) return std::nullopt;
  step("read");
  auto read = fs::ReadCappedAt(dir->fd(), name, kCleanCap, f.Path);
  if (!read || read->truncated) return std::nullopt;
  return Rewritable{std::move(*dir), std::move(name), std::move(read->data)};
}

std::optional<Protector::Stash> Protector::replaceKeeping(Finding& f, const helpers::Folder& dir,
                                                          const std::string& name,
                                                          std::string_view data) {
  step("copy");
  Stash copy = stashAt(dir, name, DryRun);
  if (!copy.status) {
    f.Action = "clean failed (backup error)";
    return std::nullopt;
  }
  if (!DryRun) {
    step("write");
    if (auto s = rewrite(dir, name, data); !s) {
      f.Action = "clean failed: " + s.error().message;
      return std::nullopt;
    }
  }
  return copy;
}

Entry Protector::entryWith(const Finding& f, std::string_view type, const helpers::Folder& dir,
                           const Stash& copy) const {
  Entry e = entryFor(f, type);
  e.Copy = copy.copy;
  e.Root = dir.root();
  e.Mode = copy.mode;
  return e;
}

// --- actions ---

bool Protector::Kill(Finding& f) {
  const int64_t pid = f.Meta.PID;
  if (pid <= 0 || pid == ::getpid()) return false;
  if (DryRun) {
    f.Action = fmt::format("would kill PID {}", pid);
    return true;
  }
  // The platform re-checks, right before the signal and through a pidfd where there is one,
  // that the process still runs the command line of the finding: a reused PID is never killed.
  const bool ok = P.Kill(pid, f.Meta.Cmd);
  f.Action =
      ok ? fmt::format("killed PID {}", pid) : fmt::format("kill PID {} failed (permission?)", pid);
  Entry e = entryFor(f, "kill");
  e.Original.clear();
  e.PID = pid;
  e.Cmd = f.Meta.Cmd;
  e.OK = ok;
  record(std::move(e));
  return ok;
}

bool Protector::Quarantine(Finding& f) {
  std::string name;
  auto dir = openFor(f, "quarantine failed", false, name);
  if (!dir) return false;
  step("copy");
  Stash copy = stashAt(*dir, name, DryRun);
  if (!copy.status) {
    f.Action = "quarantine failed (copy error)";
    return false;
  }
  f.Action = "quarantined to " + copy.copy;
  Entry e = entryWith(f, "quarantine", *dir, copy);
  step("record");
  // The copy is in the history before anything is removed, so a removal that stops part-way
  // never leaves an unrecorded copy behind.
  if (!record(e) && !DryRun) {
    f.Action = "quarantine failed: the copy could not be recorded in " + Index;
    return false;
  }
  if (!DryRun) {
    step("remove");
    base::Status s = dir->Check();
    if (s) s = fs::RemoveAllAt(dir->fd(), name, f.Path);
    if (!s) {
      f.Action = "quarantine failed: " + s.error().message + " (the whole of it is kept in " +
                 copy.copy + "; restore puts back what was removed)";
      e = entryWith(f, "quarantine", *dir, copy);
      e.Partial = true;
      record(std::move(e));
      return false;
    }
  }
  say("Quarantined " + f.Path);
  return true;
}

bool Protector::Clean(Finding& f) {
  if (!f.Meta.StripLines.empty()) return cleanLines(f);
  auto file = openToRewrite(f);
  if (!file) return false;
  const helpers::Folder* dir = &file->dir;
  const std::string& name = file->name;
  const std::string& content = file->content;
  if (!I) throw std::runtime_error("no indicator database");
  int64_t cut = helpers::PayloadCut(content, *I);
  if (cut == 0) cut = -1;  // a payload that starts the file is the whole file
  std::string_view tail;
  if (cut > 0) {
    tail =
        strings::TrimRight(std::string_view(content).substr(static_cast<size_t>(cut)), " \t\r\n");
  }
  if (cut <= 0 || tail.empty() || tail.find('\n') != std::string_view::npos) {
    f.Meta.MidFileInjection = true;
    if (!Quarantine(f)) return false;
    f.Action = "payload is not a trailing append; whole file " + f.Action;
    return true;
  }
  const std::string kept = keptPart(content, cut);

  auto copy = replaceKeeping(f, *dir, name, kept);
  if (!copy) return false;
  f.Meta.Cut = cut;
  const int64_t removed = static_cast<int64_t>(content.size()) - static_cast<int64_t>(kept.size());
  f.Action = fmt::format("removed {} bytes of payload (original in {})", removed, copy->copy);
  Entry e = entryWith(f, "clean", *dir, *copy);
  e.Cut = cut;
  e.RemovedBytes = removed;
  record(std::move(e));
  say("Stripped payload from " + f.Path);
  return true;
}

bool Protector::cleanLines(Finding& f) {
  auto file = openToRewrite(f);
  if (!file) return false;
  const helpers::Folder* dir = &file->dir;
  const std::string& name = file->name;
  const std::string& content = file->content;
  const std::set<std::string, std::less<>> wanted(f.Meta.StripLines.begin(),
                                                  f.Meta.StripLines.end());
  std::string kept;
  std::vector<std::string> removed;
  std::string_view rest = content;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = nl == std::string_view::npos ? rest : rest.substr(0, nl + 1);
    rest.remove_prefix(line.size());
    std::string_view t = strings::TrimSpace(line);
    if (t.starts_with('/')) t.remove_prefix(1);
    if (wanted.contains(t)) {
      removed.emplace_back(t);
    } else {
      kept.append(line);
    }
  }
  if (removed.empty()) {
    f.Action = "clean failed: entries not found";
    return false;
  }
  auto copy = replaceKeeping(f, *dir, name, kept);
  if (!copy) return false;
  const std::string joined = strings::Join(removed, ", ");
  f.Action =
      fmt::format("removed {} line(s): {} (original in {})", removed.size(), joined, copy->copy);
  Entry e = entryWith(f, "clean", *dir, *copy);
  e.RemovedBytes = static_cast<int64_t>(content.size()) - static_cast<int64_t>(kept.size());
  e.Line = joined;
  record(std::move(e));
  say("Removed " + joined + " from " + f.Path);
  return true;
}

bool Protector::Delete(Finding& f) {
  std::string name;
  auto dir = openFor(f, "delete failed", false, name);
  if (!dir) return false;
  const std::string digest = helpers::SHA256At(dir->fd(), name);
  if (!DryRun) {
    step("remove");
    base::Status s = dir->Check();
    if (s) s = fs::RemoveAllAt(dir->fd(), name, f.Path);
    if (!s) {
      f.Action = "delete failed: " + s.error().message;
      return false;
    }
  }
  f.Action = "deleted (user confirmed)";
  Entry e = entryFor(f, "delete");
  e.SHA256 = digest;
  record(std::move(e));
  say("Deleted " + f.Path);
  return true;
}

bool Protector::RemovePersistence(Finding& f) {
  // A unit or agent whose file may not be touched is left running too.
  auto refused = [&]() {
    if (f.Path.empty() || !fs::Exists(f.Path)) return false;
    if (auto why = refuse(f.Path, false); !why.empty()) {
      f.Action = "quarantine failed: " + why;
      return true;
    }
    return false;
  };

  // A unit or agent that could not be stopped keeps running from memory even once its file is
  // quarantined: the finding says so and does not count as handled.
  auto still_active = [&](const std::string& what, const std::string& tool,
                          const base::exec::Output& r) {
    std::string why = fmt::format("{} may still be active: {} failed (rc={})", what, tool, r.code);
    if (auto err = first_bytes(r.err, 120); !err.empty()) why += ": " + err;
    f.Action = f.Action.empty() ? why : f.Action + "; " + why;
    return false;
  };

  if (!f.Meta.SystemdUnit.empty() && P.OS == "linux") {
    if (refused()) return false;
    base::exec::Output stop;
    if (!DryRun) {
      stop = P.RunRC(20s, "systemctl", {"--user", "disable", "--now", "--", f.Meta.SystemdUnit});
    }
    const bool ok = Quarantine(f);
    if (!DryRun) P.RunRC(20s, "systemctl", {"--user", "daemon-reload"});
    if (!DryRun && !stop.ok()) {
      return still_active("unit " + f.Meta.SystemdUnit, "systemctl --user disable --now", stop);
    }
    return ok;
  }
  if (!f.Meta.LaunchdPlist.empty() && P.OS == "darwin") {
    if (refused()) return false;
    base::exec::Output bootout;
    if (!DryRun) {
      bootout = P.RunRC(20s, "launchctl",
                        {"bootout", fmt::format("gui/{}", P.EUID()), f.Meta.LaunchdPlist});
    }
    const bool ok = Quarantine(f);
    // 3 (no such process) and 113 (service not found): the agent was not loaded.
    if (!DryRun && !bootout.ok() &&
        !(bootout.started && (bootout.code == 3 || bootout.code == 113))) {
      return still_active("agent " + f.Meta.LaunchdPlist, "launchctl bootout", bootout);
    }
    return ok;
  }
  if (!f.Meta.Schtask.empty() && P.OS == "windows") {
    const std::string& name = f.Meta.Schtask;
    if (!DryRun) {
      auto r = P.RunRC(30s, "schtasks", {"/Delete", "/TN", name, "/F"});
      if (!r.ok()) {
        f.Action = fmt::format("deleting scheduled task {} failed (rc={})", name, r.code);
        if (auto err = first_bytes(r.err, 120); !err.empty()) f.Action += ": " + err;
        return false;
      }
    }
    f.Action = "deleted scheduled task " + name;
    Entry e = entryFor(f, "schtask");
    e.Original.clear();
    e.Name = name;
    record(std::move(e));
    return true;
  }
  const std::string_view fact = strings::TrimSpace(f.Meta.CronLine);
  if (!fact.empty() && P.OS != "windows") {
    auto listed = P.RunRC(15s, "crontab", {"-l"});
    if (listed.code != 0 || listed.out.find(fact) == std::string::npos) {
      f.Action =
          fmt::format("crontab could not be read safely; edit it by hand (rc={})", listed.code);
      return false;
    }
    std::vector<std::string> kept;
    for (auto line : strings::Split(listed.out, "\n")) {
      if (strings::TrimSpace(line) != fact) kept.emplace_back(line);
    }
    if (!DryRun) {
      // The line goes only once the whole old crontab is safe in the quarantine.
      auto place = claim("crontab.bak");
      base::Status backup = place ? fs::WriteAtomic(*place, listed.out, 0600)
                                  : base::Status(std::unexpected(place.error()));
      if (!backup) {
        if (place) ::rmdir(filepath::Dir(*place).c_str());  // the place it was to take
        f.Action =
            "crontab not changed: its backup could not be written: " + backup.error().message;
        return false;
      }
      std::string text(strings::TrimRight(strings::Join(kept, "\n"), "\n"));
      text.push_back('\n');
      auto r = P.RunInput(20s, text, "crontab", {"-"});
      if (r.code != 0) {
        f.Action = "crontab rewrite failed: " + first_bytes(r.err, 120);
        return false;
      }
    }
    f.Action = "removed crontab line (backup in quarantine)";
    Entry e = entryFor(f, "cron");
    e.Original.clear();
    e.Line = f.Meta.CronLine;
    record(std::move(e));
    return true;
  }
  if (f.Meta.Quarantine) return Quarantine(f);
  return false;
}

}  // namespace rookhollow::protect
