// The command link in ~/.local/bin or /usr/local/bin and the PATH line of the shell start-up
// files; the per-OS differences are in link_<os>.cpp.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/filepath.h"
#include "base/fs.h"
#include "base/strings.h"
#include "service/backend.h"
#include "service/service.h"

namespace rookhollow::service {
namespace {

// The link at path is a symbolic link whose stored target is exactly target.
bool own_link(const std::string& path, const std::string& target) {
  auto st = base::fs::Lstat(path);
  if (!st || !st->is_symlink()) return false;
  auto t = base::fs::ReadLink(path);
  return t && *t == target;
}

// Points path at target through path + ".new" and one rename; "" or the error text.
std::string replace_link(const std::string& path, const std::string& target) {
  const std::string tmp = path + ".new";
  ::unlink(tmp.c_str());
  if (::symlink(target.c_str(), tmp.c_str()) != 0) {
    std::string e = fmt::format("symlink {} {}: {}", target, tmp, std::strerror(errno));
    ::unlink(tmp.c_str());
    return e;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    std::string e = fmt::format("rename {} {}: {}", tmp, path, std::strerror(errno));
    ::unlink(tmp.c_str());
    return e;
  }
  return {};
}

// Appends without touching the mode of an existing file; a new file gets 0644.
bool append(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  if (!base::fs::WriteAll(fd, path, data)) {
    ::close(fd);
    return false;
  }
  return ::close(fd) == 0;
}

bool on_search_path(const std::string& dir) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  const std::string want = base::filepath::Clean(dir);
  for (auto entry : base::strings::Split(path, ":")) {
    if (base::filepath::Clean(entry) == want) return true;
  }
  return false;
}

}  // namespace

namespace internal {

UserPathStore& UserLink::path_store(const Manager& m) { return m.path_store(); }

const UserLink& LinkFor(const platform::Info& p) {
  static const UserLink other;
  if (p.IsMac()) return DarwinLink();
  if (p.IsWindows()) return WindowsLink();
  return other;
}

}  // namespace internal

std::string Manager::UserLinkDir() const { return P.Join({P.Home, ".local", "bin"}); }

std::string Manager::LinkCLI(bool dry_run) const {
  if (System) return link_system_cli(dry_run);
  return internal::LinkFor(P).Link(*this, dry_run);
}

std::string Manager::link_user_cli(bool dry_run) const {
  const std::string dir = UserLinkDir();
  const std::string link = P.Join({dir, "rookhollow"});
  const std::string exe = Exe();
  auto st = base::fs::Lstat(link);
  if (st && !st->is_symlink()) {
    return "kept existing launcher " + link + " (v5); it is replaced by the v5.2 migration";
  }
  const bool current = own_link(link, exe);
  if (dry_run) return current ? link + " -> " + exe : "would link " + link + " -> " + exe;
  if (!current) {
    if (auto s = base::fs::MkdirAll(dir, 0755); !s) {
      return "could not create " + dir + ": " + s.error().message;
    }
    if (auto e = replace_link(link, exe); !e.empty()) return "could not link " + link + ": " + e;
  }
  std::string msg = link + " -> " + exe;
  if (on_search_path(dir)) return msg;
  auto files = add_to_shell_path();
  if (!files.empty()) {
    return msg + "\nadded ~/.local/bin to PATH in " + base::strings::Join(files, ", ") +
           " (open a new terminal)";
  }
  return msg +
         fmt::format("\nadd {0} to your PATH (e.g. echo 'export PATH=\"{0}:$PATH\"' >> ~/.zshrc)",
                     dir);
}

std::vector<std::string> Manager::shell_startup_files() const {
  return internal::LinkFor(P).ShellFiles();
}

std::vector<std::string> Manager::add_to_shell_path() const {
  const std::vector<std::string> names = shell_startup_files();
  // With none of the files present, the one the user's shell reads is created; a file of
  // another shell is never made.
  std::string create;
  if (std::none_of(names.begin(), names.end(), [&](const std::string& n) {
        return base::fs::Exists(P.Join({P.Home, n}));
      })) {
    const char* shell = std::getenv("SHELL");
    const std::string sh = shell && *shell ? base::filepath::Base(shell) : "";
    if (sh.empty() || sh == "zsh") {
      create = names[0];
    } else if (sh == "bash") {
      create = internal::LinkFor(P).BashFile();
    } else {
      create = internal::LinkFor(P).OtherShellFile();
    }
  }
  std::vector<std::string> written;
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string path = P.Join({P.Home, names[i]});
    std::string content;
    if (auto r = base::fs::ReadFile(path)) {
      content = std::move(*r);
    } else if (names[i] != create) {
      continue;
    }
    if (content.find(".local/bin") != std::string::npos) continue;
    // After a blank line; a file that does not end in a line feed gets none, so that taking the
    // line out again leaves its last byte as it was.
    const std::string add = "\n" + std::string(kPathLine) + "\n";
    if (append(path, add)) written.push_back("~/" + names[i]);
  }
  return written;
}

std::string Manager::link_system_cli(bool dry_run) const {
  const std::string link = sys(kSystemLink);
  const std::string exe = Exe();
  auto st = base::fs::Lstat(link);
  if (st && !st->is_symlink()) return "kept existing " + link + " (not a link Rookhollow made)";
  if (own_link(link, exe)) return link + " -> " + exe;
  if (dry_run) return "would link " + link + " -> " + exe;
  const std::string dir = sys(kSystemLinkDir);
  if (auto s = base::fs::MkdirAll(dir, 0755); !s) {
    return "could not create " + dir + ": " + s.error().message;
  }
  if (auto e = replace_link(link, exe); !e.empty()) return "could not link " + link + ": " + e;
  return link + " -> " + exe;
}

void Manager::UnlinkCLI() const {
  if (System) {
    const std::string link = sys(kSystemLink);
    if (own_link(link, Exe())) (void)base::fs::Remove(link);
    return;
  }
  internal::LinkFor(P).Unlink(*this);
}

void Manager::unlink_user_cli() const {
  const std::string link = P.Join({UserLinkDir(), "rookhollow"});
  if (own_link(link, Exe())) (void)base::fs::Remove(link);
  remove_from_shell_path();
}

void Manager::remove_from_shell_path() const {
  const std::string line(kPathLine);
  for (const auto& name : shell_startup_files()) {
    const std::string path = P.Join({P.Home, name});
    auto text = base::fs::ReadFile(path);
    if (!text || text->find(line) == std::string::npos) continue;
    if (*text == "\n" + line + "\n") {
      (void)base::fs::Remove(path);
      continue;
    }
    // The line goes with the blank line written before it, or, at the end of a file that had
    // no final line feed, with the line feed written before it.
    std::string out = *text;
    const std::string after_blank = "\n\n" + line + "\n", after_last = "\n" + line + "\n";
    for (size_t at = out.find(after_blank); at != std::string::npos; at = out.find(after_blank, at))
      out.replace(at, after_blank.size(), "\n");
    for (size_t at = out.find(after_last); at != std::string::npos; at = out.find(after_last, at))
      out.replace(at, after_last.size(), at + after_last.size() == out.size() ? "" : "\n");
    if (out.starts_with(line + "\n")) out.erase(0, line.size() + 1);
    if (out.ends_with("\n" + line)) out.resize(out.size() - line.size() - 1);
    // Rewritten where the file really lives (start-up files are often links into a dotfiles
    // folder), with its mode.
    auto real = base::fs::RealPath(path);
    auto st = base::fs::Stat(path);
    if (!real || !st) continue;
    (void)base::fs::WriteAtomic(*real, out, st->mode & 07777);
  }
}

std::string Manager::RemoveProgram() const {
  if (!internal::LinkFor(P).RemovesProgram()) return {};
  const std::string exe = Exe();
  bool removed = false;
  for (const std::string& p : {exe, exe + ".old"}) {
    auto st = base::fs::Lstat(p);
    if (st && st->is_regular() && base::fs::Remove(p) && p == exe) removed = true;
  }
  // The folder goes only when empty.
  (void)::rmdir(base::filepath::Dir(exe).c_str());
  return removed ? "removed " + exe : "";
}

}  // namespace rookhollow::service
