// File trees into and out of the quarantine, through open folder descriptors.
#include "protect/tree.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <set>

#include "base/filepath.h"
#include "base/fs.h"
#include "base/json.h"

namespace rookhollow::protect::tree {

namespace fs = base::fs;
using base::filepath::Join;

namespace {

constexpr int kOpenDir = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr int kOpenFile = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

std::string child(const std::string& rel, const std::string& name) {
  return rel.empty() ? name : rel + "/" + name;
}

// What a socket or device is called in the notes of a copy; null for any other kind.
const char* special_kind(mode_t mode) {
  if (S_ISSOCK(mode)) return "socket";
  if (S_ISCHR(mode)) return "character device";
  if (S_ISBLK(mode)) return "block device";
  return nullptr;
}

// The same bytes in two open regular files.
bool same_bytes(int a, int b) {
  struct stat sa {
  }, sb{};
  if (::fstat(a, &sa) != 0 || ::fstat(b, &sb) != 0) return false;
  if (!S_ISREG(sa.st_mode) || !S_ISREG(sb.st_mode) || sa.st_size != sb.st_size) return false;
  char x[1 << 15], y[1 << 15];
  for (;;) {
    ssize_t n = ::read(a, x, sizeof x);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    ssize_t got = 0;
    while (got < n) {
      ssize_t m = ::read(b, y + got, static_cast<size_t>(n - got));
      if (m < 0 && errno == EINTR) continue;
      if (m <= 0) return false;
      got += m;
    }
    if (std::memcmp(x, y, static_cast<size_t>(n)) != 0) return false;
    if (n == 0) {
      char extra;
      return ::read(b, &extra, 1) == 0;
    }
  }
}

bool same_file(const std::string& copy, int dirfd, const std::string& name) {
  fs::Fd a(::open(copy.c_str(), kOpenFile));
  fs::Fd b(::openat(dirfd, name.c_str(), kOpenFile));
  return a.get() >= 0 && b.get() >= 0 && same_bytes(a.get(), b.get());
}

// A file a put-back made, that further names of it in the copy become links to.
struct Placed {
  std::shared_ptr<fs::Fd> dir;  // the folder it was put in
  std::string name;
  dev_t dev = 0;
  ino_t ino = 0;
};

// What a put-back needs at every level.
struct PutCtx {
  const Modes& modes;
  const Owners& owners;
  DisplacedList& aside;
  std::optional<struct timespec> top_mtime;
  const helpers::StepHook* step;
  // By the copy's device and inode: where the files with more names in the copy were put.
  mutable std::map<std::pair<dev_t, ino_t>, Placed> placed{};
  // The folders they were put in, held once each.
  mutable std::map<std::pair<dev_t, ino_t>, std::shared_ptr<fs::Fd>> folders{};
  void at(std::string_view name) const {
    if (step && *step) (*step)(name);
  }
  // Notes that the file of the copy `c` (one with more names) now stands at `name` of the
  // folder open at `dirfd`, when it still does.
  void note_placed(const struct stat& c, int dirfd, const std::string& name) const {
    struct stat d {
    }, at{};
    if (::fstat(dirfd, &d) != 0 || ::fstatat(dirfd, name.c_str(), &at, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(at.st_mode)) {
      return;
    }
    auto& held = folders[{d.st_dev, d.st_ino}];
    if (!held) held = std::make_shared<fs::Fd>(::fcntl(dirfd, F_DUPFD_CLOEXEC, 0));
    if (held->get() < 0) return;
    placed[{c.st_dev, c.st_ino}] = {held, name, at.st_dev, at.st_ino};
  }
};

base::Status put_back_rel(const std::string& copy, int dirfd, const std::string& name,
                          const std::string& shown, const std::string& rel, int64_t top_mode,
                          const PutCtx& ctx);

// Moves the temp entry `tmp` of the folder open at `tmpfd` to `name` only while the name is
// free: what stands there, or arrives meanwhile, is taken aside first.
base::Status settle(int tmpfd, const std::string& tmp, int dirfd, const std::string& name,
                    const std::string& shown, const PutCtx& ctx) {
  DisplacedList& aside = ctx.aside;
  ctx.at("settle");
  base::Status s = {};
  for (int tries = 0; tries < 8; ++tries) {
    if (fs::RenameNoReplaceAt(tmpfd, tmp, dirfd, name) == 0) return {};
    if (errno != EEXIST) {
      s = fs::PathError("rename", shown, errno);
      break;
    }
    if (auto d = displace(dirfd, name, shown, aside); !d) {
      s = std::unexpected(d.error());
      break;
    }
    s = base::Fail(shown + " kept changing while it was being put back");
  }
  ::unlinkat(tmpfd, tmp.c_str(), 0);
  return s;
}

base::Status put_folder(const std::string& copy, int dirfd, const std::string& name,
                        const std::string& shown, const std::string& rel, int64_t want,
                        const PutCtx& ctx, const struct stat* there) {
  if (there && !S_ISDIR(there->st_mode)) {
    if (auto d = displace(dirfd, name, shown, ctx.aside); !d) return std::unexpected(d.error());
  }
  fs::Fd sub;
  for (int tries = 0; tries < 8 && sub.get() < 0; ++tries) {
    if (::mkdirat(dirfd, name.c_str(), 0700) != 0 && errno != EEXIST) {
      return fs::PathError("mkdirat", shown, errno);
    }
    // A folder there (made now, or by someone meanwhile) is merged into; anything else that
    // took the name goes aside.
    sub = fs::Fd(::openat(dirfd, name.c_str(), kOpenDir));
    if (sub.get() >= 0) break;
    if (errno != ENOTDIR && errno != ELOOP && errno != ENOENT) {
      return fs::PathError("openat", shown, errno);
    }
    if (auto d = displace(dirfd, name, shown, ctx.aside); !d) return std::unexpected(d.error());
  }
  if (sub.get() < 0) return base::Fail(shown + " kept changing while it was being put back");
  auto wanted = fs::ReadDir(copy);
  if (!wanted) return std::unexpected(wanted.error());
  // A file with more names that is still there under one of them (a removal stopped part way)
  // is the one its other names come back as.
  for (const auto& e : *wanted) {
    struct stat cst {};
    struct stat at {};
    const std::string from = Join({copy, e.name});
    if (e.kind != fs::Kind::kRegular || ::lstat(from.c_str(), &cst) != 0 || cst.st_nlink < 2 ||
        ctx.placed.contains({cst.st_dev, cst.st_ino}) ||
        ::fstatat(sub.get(), e.name.c_str(), &at, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(at.st_mode) || !same_file(from, sub.get(), e.name)) {
      continue;
    }
    ctx.note_placed(cst, sub.get(), e.name);
  }
  std::set<std::string> names;
  for (const auto& e : *wanted) {
    names.insert(e.name);
    if (auto s = put_back_rel(Join({copy, e.name}), sub.get(), e.name, Join({shown, e.name}),
                              child(rel, e.name), 0, ctx);
        !s) {
      return s;
    }
  }
  // Everything there was covered by the copy when it was compared: what else is there now
  // arrived meanwhile, and is kept aside rather than removed.
  ctx.at("merge");
  auto present = fs::ReadDirAt(sub.get(), shown);
  if (!present) return std::unexpected(present.error());
  for (const auto& e : *present) {
    if (names.contains(e.name) || private_kind(e.name) != PrivateKind::kNone) continue;
    if (auto d = displace(sub.get(), e.name, Join({shown, e.name}), ctx.aside); !d) {
      return std::unexpected(d.error());
    }
  }
  struct stat st {};
  if (want > 0 && ::fstat(sub.get(), &st) == 0 && static_cast<int64_t>(st.st_mode & 0777) != want &&
      ::fchmod(sub.get(), static_cast<mode_t>(want)) != 0) {
    return fs::PathError("chmod", shown, errno);
  }
  return {};
}

// Makes a FIFO at `name` (one there already is kept, with the mode `want` when set).
base::Status put_fifo(int dirfd, const std::string& name, const std::string& shown, int64_t want,
                      const PutCtx& ctx, const struct stat* there) {
  const mode_t mode = want > 0 ? static_cast<mode_t>(want) : 0600;
  // Opened without waiting for a writer, only to set its mode (the one given is cut by the
  // umask).
  auto set_mode = [&](const std::string& at) -> base::Status {
    fs::Fd f(::openat(dirfd, at.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (f.get() < 0 || ::fstat(f.get(), &st) != 0 || !S_ISFIFO(st.st_mode) ||
        ((st.st_mode & 07777) != mode && ::fchmod(f.get(), mode) != 0)) {
      return fs::PathError("chmod", Join({base::filepath::Dir(shown), at}), errno);
    }
    return {};
  };
  if (there && S_ISFIFO(there->st_mode)) {
    return (there->st_mode & 07777) == mode ? base::Status{} : set_mode(name);
  }
  std::string tmp;
  int err = EEXIST;
  for (int n = 0; n < 100 && err == EEXIST; ++n) {
    tmp = fs::TempName(name, n + 1);
    err = ::mkfifoat(dirfd, tmp.c_str(), mode) == 0 ? 0 : errno;
  }
  if (err != 0) return fs::PathError("mkfifoat", Join({base::filepath::Dir(shown), tmp}), err);
  if (auto s = set_mode(tmp); !s) {
    ::unlinkat(dirfd, tmp.c_str(), 0);
    return s;
  }
  return settle(dirfd, tmp, dirfd, name, shown, ctx);
}

base::Status place(const std::string& copy, int dirfd, const std::string& name,
                   const std::string& shown, const std::string& rel, int64_t top_mode,
                   const PutCtx& ctx) {
  auto src = fs::Lstat(copy);
  if (!src) return std::unexpected(src.error());
  int64_t want = top_mode;
  if (!rel.empty()) {
    auto it = ctx.modes.find(rel);
    want = it == ctx.modes.end() ? 0 : it->second;
  }
  want &= 0777;  // set-id and sticky bits are never given back
  struct stat occ {};
  const bool there = ::fstatat(dirfd, name.c_str(), &occ, AT_SYMLINK_NOFOLLOW) == 0;

  if (src->is_dir()) {
    return put_folder(copy, dirfd, name, shown, rel, want, ctx, there ? &occ : nullptr);
  }
  if (src->is_symlink()) {
    auto target = fs::ReadLink(copy);
    if (!target) return std::unexpected(target.error());
    if (there && S_ISLNK(occ.st_mode) &&
        fs::ReadLinkAt(dirfd, name, shown).value_or("") == *target) {
      return {};
    }
    std::string tmp;
    int err = EEXIST;
    for (int n = 0; n < 100 && err == EEXIST; ++n) {
      tmp = fs::TempName(name, n + 1);
      err = ::symlinkat(target->c_str(), dirfd, tmp.c_str()) == 0 ? 0 : errno;
    }
    if (err != 0) return fs::PathError("symlinkat", Join({base::filepath::Dir(shown), tmp}), err);
    return settle(dirfd, tmp, dirfd, name, shown, ctx);
  }

  struct stat cst {};
  if (::lstat(copy.c_str(), &cst) != 0) return fs::PathError("lstat", copy, errno);
  if (S_ISFIFO(cst.st_mode)) return put_fifo(dirfd, name, shown, want, ctx, there ? &occ : nullptr);
  if (!S_ISREG(cst.st_mode)) return base::Fail(copy + ": not a file, folder, link or FIFO");

  mode_t mode = 0600;
  if (want > 0) {
    mode = static_cast<mode_t>(want);
  } else if (rel.empty() && there && S_ISREG(occ.st_mode)) {
    mode = occ.st_mode & 07777;
  }
  const bool more_names = cst.st_nlink > 1;
  if (there && S_ISREG(occ.st_mode) && same_file(copy, dirfd, name)) {
    if ((occ.st_mode & 07777) != mode) {
      fs::Fd f(::openat(dirfd, name.c_str(), kOpenFile));
      if (f.get() < 0 || ::fchmod(f.get(), mode) != 0) return fs::PathError("chmod", shown, errno);
    }
    if (more_names) ctx.note_placed(cst, dirfd, name);
    return {};
  }
  // The bytes are written in a private folder beside the name, so a stop part way leaves
  // nothing that the next walk does not remove.
  auto priv = Private::Make(dirfd, base::filepath::Dir(shown), PrivateKind::kRewrite);
  if (!priv) return std::unexpected(priv.error());
  // Another name of a file already put back: the same file gets this name too.
  if (auto it = more_names ? ctx.placed.find({cst.st_dev, cst.st_ino}) : ctx.placed.end();
      it != ctx.placed.end()) {
    const Placed& p = it->second;
    const std::string tmp = fmt::format("n{}", static_cast<uint64_t>(p.ino));
    struct stat pst {};
    if (::fstatat(p.dir->get(), p.name.c_str(), &pst, AT_SYMLINK_NOFOLLOW) == 0 &&
        pst.st_dev == p.dev && pst.st_ino == p.ino &&
        ::linkat(p.dir->get(), p.name.c_str(), priv->fd(), tmp.c_str(), 0) == 0) {
      return settle(priv->fd(), tmp, dirfd, name, shown, ctx);
    }
  }
  fs::Fd in(::open(copy.c_str(), kOpenFile));
  if (in.get() < 0) return fs::PathError("open", copy, errno);
  std::string tmp;
  auto out = priv->Fresh(tmp);
  if (!out) return std::unexpected(out.error());
  const std::string tmp_shown = priv->shown(tmp);
  base::Status s = fs::CopyBytes(in.get(), out->get(), copy, tmp_shown);
  if (s && ::fchmod(out->get(), mode) != 0) s = fs::PathError("chmod", tmp_shown, errno);
  if (s) {
    keep_meta(in.get(), out->get());
    if (rel.empty() && ctx.top_mtime) {
      const struct timespec times[2] = {{0, UTIME_OMIT}, *ctx.top_mtime};
      (void)::futimens(out->get(), times);
    }
  }
  if (::close(out->release()) != 0 && s) s = fs::PathError("close", tmp_shown, errno);
  if (!s) {
    ::unlinkat(priv->fd(), tmp.c_str(), 0);
    return s;
  }
  s = settle(priv->fd(), tmp, dirfd, name, shown, ctx);
  if (s && more_names) ctx.note_placed(cst, dirfd, name);
  return s;
}

base::Status put_back_rel(const std::string& copy, int dirfd, const std::string& name,
                          const std::string& shown, const std::string& rel, int64_t top_mode,
                          const PutCtx& ctx) {
  if (auto s = place(copy, dirfd, name, shown, rel, top_mode, ctx); !s) return s;
  auto it = rel.empty() ? ctx.owners.end() : ctx.owners.find(rel);
  if (it == ctx.owners.end()) return {};
  const auto [uid, gid] = it->second;
  struct stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      static_cast<int64_t>(st.st_uid) == uid && static_cast<int64_t>(st.st_gid) == gid) {
    return {};  // left as it was (an entry that is already the copy's may not be changeable)
  }
  if (::fchownat(dirfd, name.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(gid),
                 AT_SYMLINK_NOFOLLOW) != 0) {
    return fs::PathError("chown", shown, errno);
  }
  return {};
}

// What a copy keeps track of across the tree: the copies of files that have more than one name,
// so each further name inside the tree becomes a link to the first copy, and the entries that
// hold no data and are not copied.
struct CopyCtx {
  Modes& modes;
  Identities* ids;
  Owners* owners;
  std::vector<std::string>* not_copied;
  std::map<std::pair<dev_t, ino_t>, std::string> linked{};
};

base::Status copy_out_rel(int dirfd, const std::string& name, const std::string& shown,
                          const std::string& dst, const std::string& rel, CopyCtx& cx) {
  struct stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return fs::PathError("lstat", shown, errno);
  }
  cx.modes[rel] = st.st_mode & 07777;
  if (cx.ids) (*cx.ids)[rel] = identity_of(st);
  if (cx.owners && !rel.empty()) (*cx.owners)[rel] = {st.st_uid, st.st_gid};
  // A FIFO, socket or device holds no data: it is never opened. A FIFO is made again in the
  // copy; a socket or device is only noted (its program makes it anew).
  if (S_ISFIFO(st.st_mode)) {
    if (::mkfifo(dst.c_str(), 0600) != 0) return fs::PathError("mkfifo", dst, errno);
    return {};
  }
  if (const char* kind = special_kind(st.st_mode)) {
    cx.modes.erase(rel);
    if (cx.not_copied) {
      cx.not_copied->push_back(fmt::format("{} ({}, mode {:04o})",
                                           rel.empty() ? base::filepath::Base(shown) : rel, kind,
                                           st.st_mode & 07777));
    }
    return {};
  }
  if (S_ISLNK(st.st_mode)) {
    auto target = fs::ReadLinkAt(dirfd, name, shown);
    if (!target) return std::unexpected(target.error());
    if (::symlink(target->c_str(), dst.c_str()) != 0) return fs::PathError("symlink", dst, errno);
    return {};
  }
  if (S_ISDIR(st.st_mode)) {
    fs::Fd sub(::openat(dirfd, name.c_str(), kOpenDir));
    if (sub.get() < 0) return fs::PathError("openat", shown, errno);
    struct stat sst {};
    if (::fstat(sub.get(), &sst) != 0) return fs::PathError("stat", shown, errno);
    if (sst.st_dev != st.st_dev || sst.st_ino != st.st_ino) {
      return base::Fail(shown + " changed while it was being copied");
    }
    if (::mkdir(dst.c_str(), 0700) != 0) return fs::PathError("mkdir", dst, errno);
    auto entries = fs::ReadDirAt(sub.get(), shown);
    if (!entries) return std::unexpected(entries.error());
    for (const auto& e : *entries) {
      if (auto s = copy_out_rel(sub.get(), e.name, Join({shown, e.name}), Join({dst, e.name}),
                                child(rel, e.name), cx);
          !s) {
        return s;
      }
    }
    return fs::SyncDir(dst);
  }
  // Another name of a file copied already: the copy gets the same second name.
  if (S_ISREG(st.st_mode) && st.st_nlink > 1) {
    auto [it, first] = cx.linked.try_emplace({st.st_dev, st.st_ino}, dst);
    if (!first) {
      if (::link(it->second.c_str(), dst.c_str()) != 0) return fs::PathError("link", dst, errno);
      return {};
    }
  }
  // A regular file (what took the name meanwhile must be one too: a FIFO or device must neither
  // hang nor fill the quarantine).
  fs::Fd in(::openat(dirfd, name.c_str(), kOpenFile));
  if (in.get() < 0) return fs::PathError("open", shown, errno);
  struct stat fst {};
  if (::fstat(in.get(), &fst) != 0) return fs::PathError("stat", shown, errno);
  if (!S_ISREG(fst.st_mode)) return base::Fail("open " + shown + ": not a regular file");
  if (!same(identity_of(fst), identity_of(st))) {
    return base::Fail(shown + " changed while it was being copied");
  }
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (out < 0) return fs::PathError("open", dst, errno);
  base::Status s = fs::CopyBytes(in.get(), out, shown, dst);
  if (s) keep_meta(in.get(), out);
  if (::close(out) != 0 && s) s = fs::PathError("close", dst, errno);
  // A file written to while it was copied has no consistent copy.
  struct stat after {};
  if (s && (::fstat(in.get(), &after) != 0 || !same(identity_of(after), identity_of(fst)))) {
    s = base::Fail(shown + " changed while it was being copied");
  }
  return s;
}

base::Status space_of(int dirfd, const std::string& name, const std::string& shown, int64_t& total,
                      int depth) {
  struct stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return fs::PathError("lstat", shown, errno);
  }
  total += static_cast<int64_t>(st.st_blocks) * 512;
  if (!S_ISDIR(st.st_mode)) return {};
  if (depth > 256) return base::Fail(shown + ": folders nested too deep");
  fs::Fd sub(::openat(dirfd, name.c_str(), kOpenDir));
  if (sub.get() < 0) return fs::PathError("openat", shown, errno);
  auto entries = fs::ReadDirAt(sub.get(), shown);
  if (!entries) return std::unexpected(entries.error());
  for (const auto& e : *entries) {
    if (auto s = space_of(sub.get(), e.name, Join({shown, e.name}), total, depth + 1); !s) {
      return s;
    }
  }
  return {};
}

// What a removal keeps track of across the tree: what each file with more names is once this
// removal took one of its names away (the change time and link count move with it).
struct RemoveCtx {
  const Identities& ids;
  base::Status& err;
  std::map<std::pair<dev_t, ino_t>, Identity> unlinked{};
};

bool remove_copied_rel(int dirfd, const std::string& name, const std::string& shown,
                       const std::string& rel, RemoveCtx& cx) {
  base::Status& err = cx.err;
  auto want = cx.ids.find(rel);
  struct stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return true;
    if (err) err = fs::PathError("lstat", shown, errno);
    return false;
  }
  if (want == cx.ids.end()) return false;
  const Identity now = identity_of(st);
  if (!same(now, want->second)) {
    // Still as this removal left it: another of its names went, nothing else changed.
    auto left = cx.unlinked.find({st.st_dev, st.st_ino});
    if (left == cx.unlinked.end() || want->second.dev != now.dev || want->second.ino != now.ino ||
        !same(now, left->second)) {
      return false;
    }
  }
  if (!S_ISDIR(st.st_mode)) {
    // A file with more names: what it is once this name is gone, for the names still to come.
    fs::Fd held;
    if (S_ISREG(st.st_mode) && st.st_nlink > 1) {
      held = fs::Fd(::openat(dirfd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    }
    if (::unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT) {
      if (err) err = fs::PathError("unlinkat", shown, errno);
      return false;
    }
    struct stat after {};
    if (held.get() >= 0 && ::fstat(held.get(), &after) == 0 && after.st_dev == st.st_dev &&
        after.st_ino == st.st_ino) {
      cx.unlinked[{st.st_dev, st.st_ino}] = identity_of(after);
    }
    return true;
  }
  fs::Fd sub(::openat(dirfd, name.c_str(), kOpenDir));
  struct stat sst {};
  if (sub.get() < 0 || ::fstat(sub.get(), &sst) != 0 || sst.st_ino != st.st_ino ||
      sst.st_dev != st.st_dev) {
    return false;
  }
  auto entries = fs::ReadDirAt(sub.get(), shown);
  if (!entries) {
    if (err) err = std::unexpected(entries.error());
    return false;
  }
  bool all = true;
  for (const auto& e : *entries) {
    all =
        remove_copied_rel(sub.get(), e.name, Join({shown, e.name}), child(rel, e.name), cx) && all;
  }
  if (!all) return false;
  if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return true;
  if (errno != ENOTEMPTY && errno != EEXIST && err) err = fs::PathError("unlinkat", shown, errno);
  return false;
}

}  // namespace

std::string modes_path(const std::string& copy) { return copy + ".modes.json"; }

Modes read_modes(const std::string& copy) {
  Modes out;
  auto text = fs::ReadFile(modes_path(copy), 64ll << 20);
  if (!text) return out;
  auto doc = base::json::Parse(*text);
  if (!doc || !doc->is_object()) return out;
  for (const auto& [rel, mode] : doc->items()) {
    if (mode.is_number_integer()) out[rel] = mode.get<int64_t>();
  }
  return out;
}

base::Status write_modes(const std::string& copy, const Modes& modes) {
  base::json::Json doc = base::json::Json::object();
  for (const auto& [rel, mode] : modes) {
    if (!rel.empty()) doc[rel] = mode;
  }
  return fs::WriteFile(modes_path(copy), base::json::Marshal(doc) + "\n", 0600);
}

std::string owners_path(const std::string& copy) { return copy + ".owners.json"; }

Owners read_owners(const std::string& copy) {
  Owners out;
  auto text = fs::ReadFile(owners_path(copy), 64ll << 20);
  if (!text) return out;
  auto doc = base::json::Parse(*text);
  if (!doc || !doc->is_object()) return out;
  for (const auto& [rel, ids] : doc->items()) {
    if (ids.is_array() && ids.size() == 2 && ids[0].is_number_unsigned() &&
        ids[1].is_number_unsigned()) {
      out[rel] = {ids[0].get<int64_t>(), ids[1].get<int64_t>()};
    }
  }
  return out;
}

base::Status write_owners(const std::string& copy, const Owners& owners) {
  base::json::Json doc = base::json::Json::object();
  for (const auto& [rel, ids] : owners) doc[rel] = base::json::Json::array({ids.first, ids.second});
  return fs::WriteFile(owners_path(copy), base::json::Marshal(doc) + "\n", 0600);
}

Identity identity_of(const struct stat& st) {
  return {st.st_dev,  st.st_ino,  static_cast<mode_t>(st.st_mode & S_IFMT),
          st.st_size, st.st_mtim, st.st_ctim};
}

bool same(const Identity& a, const Identity& b) {
  auto eq = [](const timespec& x, const timespec& y) {
    return x.tv_sec == y.tv_sec && x.tv_nsec == y.tv_nsec;
  };
  if (a.dev != b.dev || a.ino != b.ino || a.type != b.type) return false;
  // A folder's times move as its entries change; a FIFO, socket or device holds no data, and
  // its times move as it is used.
  if (a.type != S_IFREG && a.type != S_IFLNK) return true;
  return a.size == b.size && eq(a.mtime, b.mtime) && eq(a.ctime, b.ctime);
}

base::Result<int64_t> space_for(int dirfd, const std::string& name, const std::string& shown) {
  int64_t total = 0;
  if (auto s = space_of(dirfd, name, shown, total, 0); !s) return std::unexpected(s.error());
  return total;
}

base::Status copy_out(int dirfd, const std::string& name, const std::string& shown,
                      const std::string& dst, Modes& modes, Identities* ids, Owners* owners,
                      std::vector<std::string>* not_copied) {
  CopyCtx cx{modes, ids, owners, not_copied};
  return copy_out_rel(dirfd, name, shown, dst, "", cx);
}

base::Result<bool> remove_copied(int dirfd, const std::string& name, const std::string& shown,
                                 const Identities& ids) {
  base::Status err = {};
  RemoveCtx cx{ids, err};
  const bool all = remove_copied_rel(dirfd, name, shown, "", cx);
  if (!err) return std::unexpected(err.error());
  return all;
}

// --- private folders ---

PrivateKind private_kind(std::string_view name) {
  // TempName of a short prefix: "." + prefix + "." + 12 hex digits + ".tmp".
  if (!fs::IsRandomTempName(name)) return PrivateKind::kNone;
  const std::string_view prefix = name.substr(0, name.size() - 17);
  if (prefix == ".rhc") return PrivateKind::kCapture;
  if (prefix == ".rhn") return PrivateKind::kRewrite;
  if (prefix == ".rh") return PrivateKind::kOld;
  return PrivateKind::kNone;
}

base::Result<Private> Private::Make(int dirfd, const std::string& dir_shown, PrivateKind kind) {
  Private p;
  p.dirfd_ = dirfd;
  p.dir_shown_ = dir_shown;
  const char* prefix = kind == PrivateKind::kRewrite ? "rhn" : "rhc";
  int err = 0;
  for (int n = 0; n < 100 && p.name_.empty(); ++n) {
    // Short, so it fits beside any name; ".tmp" so housekeeping knows it for ours.
    std::string name = fs::TempName(prefix, n + 1);
    if (::mkdirat(dirfd, name.c_str(), 0700) != 0) {
      err = errno;
      if (err != EEXIST) break;
      continue;
    }
    fs::Fd fd(::openat(dirfd, name.c_str(), kOpenDir));
    struct stat st {
    }, at{};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) {
      err = errno;
      ::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR);
      break;
    }
    // Held for as long as it is in use. A later run that took it empty in the instant before
    // (and so removed it) leaves another name to try.
    while (::flock(fd.get(), LOCK_EX) != 0 && errno == EINTR) {
    }
    if (::fstatat(dirfd, name.c_str(), &at, AT_SYMLINK_NOFOLLOW) != 0 || at.st_dev != st.st_dev ||
        at.st_ino != st.st_ino) {
      err = EEXIST;
      continue;
    }
    p.name_ = std::move(name);
    p.fd_ = std::move(fd);
    p.dev_ = st.st_dev;
    p.ino_ = st.st_ino;
  }
  if (p.name_.empty()) return fs::PathError("mkdirat", Join({dir_shown, prefix}), err);
  return p;
}

Private::~Private() {
  if (name_.empty() || !fd_.is_open()) return;
  // Only the folder made here, and only when empty.
  struct stat st {};
  if (::fstatat(dirfd_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == dev_ &&
      st.st_ino == ino_) {
    ::unlinkat(dirfd_, name_.c_str(), AT_REMOVEDIR);
  }
}

std::string Private::shown(std::string_view entry) const {
  std::string p = Join({dir_shown_, name_});
  return entry.empty() ? p : Join({p, entry});
}

base::Result<bool> Private::Take(const std::string& name, const char* as) {
  if (::renameat2(dirfd_, name.c_str(), fd_.get(), as, RENAME_NOREPLACE) == 0) return true;
  if (errno == ENOENT) return false;
  if (errno == EINVAL && ::renameat(dirfd_, name.c_str(), fd_.get(), as) == 0) return true;
  if (errno == ENOENT) return false;
  return base::Fail("rename " + Join({dir_shown_, name}) + " " + shown(as) + ": " +
                    std::strerror(errno));
}

base::Status Private::Give(const char* as, const std::string& name) {
  if (fs::RenameNoReplaceAt(fd_.get(), as, dirfd_, name) == 0) return {};
  const int err = errno;
  return base::Fail("rename " + shown(as) + " " + Join({dir_shown_, name}) + ": " +
                    std::strerror(err));
}

base::Status Private::Exchange(const char* as, const std::string& name) {
  if (::renameat2(fd_.get(), as, dirfd_, name.c_str(), RENAME_EXCHANGE) == 0) return {};
  return base::Fail("exchange " + shown(as) + " " + Join({dir_shown_, name}) + ": " +
                    std::strerror(errno));
}

base::Result<fs::Fd> Private::Fresh(std::string& as) {
  // Made as "w" and named after its inode before anything is written to it: a stop in between
  // leaves only an empty "w".
  fs::Fd fd(::openat(fd_.get(), "w", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return fs::PathError("open", shown("w"), errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    const int err = errno;
    ::unlinkat(fd_.get(), "w", 0);
    return fs::PathError("stat", shown("w"), err);
  }
  as = fmt::format("n{}", static_cast<uint64_t>(st.st_ino));
  if (::renameat(fd_.get(), "w", fd_.get(), as.c_str()) != 0) {
    const int err = errno;
    ::unlinkat(fd_.get(), "w", 0);
    return fs::PathError("rename", shown("w"), err);
  }
  return fd;
}

std::optional<struct stat> Private::Stat(const char* as) const {
  struct stat st {};
  if (::fstatat(fd_.get(), as, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return st;
}

bool covered_at(int cdirfd, const std::string& cname, int dirfd, const std::string& name) {
  struct stat st {
  }, c{};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (::fstatat(cdirfd, cname.c_str(), &c, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (S_ISLNK(st.st_mode)) {
    auto at_name = fs::ReadLinkAt(dirfd, name, name);
    auto kept = fs::ReadLinkAt(cdirfd, cname, cname);
    return S_ISLNK(c.st_mode) && at_name && kept && *at_name == *kept;
  }
  // A FIFO holds no data: one in the copy stands for it.
  if (S_ISFIFO(st.st_mode)) return S_ISFIFO(c.st_mode);
  if (S_ISREG(st.st_mode)) {
    if (!S_ISREG(c.st_mode)) return false;
    fs::Fd a(::openat(cdirfd, cname.c_str(), kOpenFile));
    fs::Fd b(::openat(dirfd, name.c_str(), kOpenFile));
    return a.get() >= 0 && b.get() >= 0 && same_bytes(a.get(), b.get());
  }
  if (!S_ISDIR(st.st_mode) || !S_ISDIR(c.st_mode)) return false;
  fs::Fd sub(::openat(dirfd, name.c_str(), kOpenDir));
  fs::Fd csub(::openat(cdirfd, cname.c_str(), kOpenDir));
  if (sub.get() < 0 || csub.get() < 0) return false;
  auto entries = fs::ReadDirAt(sub.get(), name);
  if (!entries) return false;
  for (const auto& e : *entries) {
    if (!covered_at(csub.get(), e.name, sub.get(), e.name)) return false;
  }
  return true;
}

bool covered(const std::string& copy, int dirfd, const std::string& name) {
  fs::Fd parent(::open(base::filepath::Dir(copy).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return parent.get() >= 0 && covered_at(parent.get(), base::filepath::Base(copy), dirfd, name);
}

namespace {

// Removes the entry `name` of the private folder `pfd` when `at_name` (an entry of the user's
// folder, or empty) or what is recorded holds all of it; else says why it stays.
bool drop_if_held(int pfd, const std::string& name, int dirfd, const std::string& at_name,
                  const Recorded& recorded, const std::string& shown, helpers::Leftover& out) {
  const bool held = (!at_name.empty() && covered_at(dirfd, at_name, pfd, name)) ||
                    (recorded && recorded(pfd, name));
  if (held && fs::RemoveAllAt(pfd, name, shown)) {
    out.changed = true;
    return true;
  }
  if (out.kept.empty()) {
    out.kept = at_name.empty() ? shown + " differs from every recorded quarantine copy"
                               : shown + " differs from what is now at " + at_name +
                                     " and from every recorded quarantine copy";
  }
  return false;
}

}  // namespace

helpers::Leftover resolve_leftover(int dirfd, const std::string& dir_shown, const std::string& name,
                                   const Recorded& recorded, const MoveAside& aside) {
  helpers::Leftover out;
  const PrivateKind kind = private_kind(name);
  if (kind == PrivateKind::kNone) return out;
  // Ours only when it is a folder of this user with the mode we give, reached without a link.
  fs::Fd fd(::openat(dirfd, name.c_str(), kOpenDir));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode) ||
      st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0700) {
    return out;
  }
  // A response at work in it holds it; it is neither touched nor read as the user's folder.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    out.ours = errno == EWOULDBLOCK;
    return out;
  }
  struct stat at {};
  if (::fstatat(dirfd, name.c_str(), &at, AT_SYMLINK_NOFOLLOW) != 0 || at.st_dev != st.st_dev ||
      at.st_ino != st.st_ino) {
    return out;
  }
  auto listed = fs::ReadDirAt(fd.get(), name);
  if (!listed) return out;
  const std::vector<fs::DirEntry>& entries = *listed;
  const std::string folder_shown = Join({dir_shown, name});
  auto entry_stat = [&](const std::string& e, struct stat& s) {
    return ::fstatat(fd.get(), e.c_str(), &s, AT_SYMLINK_NOFOLLOW) == 0;
  };
  // Only the shape we make: anything else is walked and judged as any folder is.
  for (const auto& e : entries) {
    struct stat es {};
    if (!entry_stat(e.name, es)) return out;
    bool fits = false;
    switch (kind) {
      case PrivateKind::kCapture:
        fits = entries.size() == 1;
        break;
      case PrivateKind::kRewrite:
        fits = (e.name == "w" && S_ISREG(es.st_mode) && es.st_size == 0) ||
               (e.name.size() > 1 && e.name[0] == 'n' &&
                e.name.find_first_not_of("0123456789", 1) == std::string::npos);
        break;
      case PrivateKind::kOld:
        fits = e.name == "e" || e.name == "n";
        break;
      case PrivateKind::kNone:
        break;
    }
    if (!fits) return out;
  }
  out.ours = true;
  for (const auto& e : entries) {
    const std::string shown = Join({folder_shown, e.name});
    struct stat es {};
    if (!entry_stat(e.name, es)) continue;
    if (kind == PrivateKind::kCapture) {
      // Taken under its own name: back there when that is free, never over anything.
      struct stat occ {};
      if (::fstatat(dirfd, e.name.c_str(), &occ, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT &&
          fs::RenameNoReplaceAt(fd.get(), e.name, dirfd, e.name) == 0) {
        out.changed = true;
        (void)fs::Sync(dirfd, dir_shown);
        continue;
      }
      helpers::Leftover probe;
      if (drop_if_held(fd.get(), e.name, dirfd, e.name, recorded, shown, probe)) {
        out.changed = true;
      } else if (aside && aside(fd.get(), e.name, shown, Join({dir_shown, e.name}))) {
        // Its name was taken meanwhile (a restore put a copy back there): it is kept in the
        // quarantine, recorded, as the restore would have done.
        out.changed = true;
      } else if (out.kept.empty()) {
        out.kept = probe.kept;
      }
    } else if (kind == PrivateKind::kRewrite && e.name == "w") {
      // Made empty and named after its inode at once: an empty "w" holds nothing.
      if (::unlinkat(fd.get(), e.name.c_str(), 0) == 0) out.changed = true;
    } else if (kind == PrivateKind::kRewrite &&
               e.name == fmt::format("n{}", static_cast<uint64_t>(es.st_ino))) {
      // Still the new content made here (whole or in part), never what an exchange brought in.
      if (::unlinkat(fd.get(), e.name.c_str(), 0) == 0) out.changed = true;
    } else {
      // What an exchange brought in, or an older folder's entry: its name is not known.
      drop_if_held(fd.get(), e.name, dirfd, "", recorded, shown, out);
    }
  }
  if (out.kept.empty() && ::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) == 0) out.changed = true;
  return out;
}

bool holds(int dirfd, const std::string& name, std::string_view data) {
  auto now = fs::ReadCappedAt(dirfd, name, static_cast<int64_t>(data.size()), name);
  return now && !now->truncated && now->data == data;
}

base::Status put_back(const std::string& copy, int dirfd, const std::string& name,
                      const std::string& shown, int64_t top_mode, const Modes& modes,
                      const Owners& owners, DisplacedList& aside,
                      std::optional<struct timespec> top_mtime, const helpers::StepHook* step) {
  return put_back_rel(copy, dirfd, name, shown, "", top_mode,
                      PutCtx{modes, owners, aside, top_mtime, step});
}

base::Result<bool> displace(int dirfd, const std::string& name, const std::string& shown,
                            DisplacedList& out) {
  auto d = std::make_unique<Displaced>();
  d->dir = fs::Fd(::fcntl(dirfd, F_DUPFD_CLOEXEC, 0));
  if (d->dir.get() < 0) return std::unexpected(fs::PathError("dup", shown, errno).error());
  auto priv = Private::Make(d->dir.get(), base::filepath::Dir(shown));
  if (!priv) return std::unexpected(priv.error());
  d->priv.emplace(std::move(*priv));
  auto took = d->priv->Take(name, name.c_str());
  if (!took) return std::unexpected(took.error());
  if (!*took) return false;
  d->name = name;
  d->shown = shown;
  out.push_back(std::move(d));
  return true;
}

base::Result<bool> remove_covered(const std::string& copy, int dirfd, const std::string& name,
                                  const std::string& shown) {
  auto priv = Private::Make(dirfd, base::filepath::Dir(shown));
  if (!priv) return std::unexpected(priv.error());
  auto took = priv->Take(name, name.c_str());
  if (!took) return std::unexpected(took.error());
  if (!*took) return true;
  if (covered(copy, priv->fd(), name)) {
    if (auto s = fs::RemoveAllAt(priv->fd(), name, shown); !s) return std::unexpected(s.error());
    return true;
  }
  if (auto s = priv->Give(name.c_str(), name); !s) return std::unexpected(s.error());
  return false;
}

Xattrs read_xattrs(int fd) {
  Xattrs out;
  std::string names(4096, '\0');
  ssize_t n = ::flistxattr(fd, names.data(), names.size());
  if (n < 0 && errno == ERANGE) {
    n = ::flistxattr(fd, nullptr, 0);
    if (n <= 0) return out;
    names.assign(static_cast<size_t>(n), '\0');
    n = ::flistxattr(fd, names.data(), names.size());
  }
  if (n <= 0) return out;
  names.resize(static_cast<size_t>(n));
  for (size_t at = 0; at < names.size();) {
    const size_t end = names.find('\0', at);
    const std::string key = names.substr(at, end == std::string::npos ? end : end - at);
    at = end == std::string::npos ? names.size() : end + 1;
    if (!key.starts_with("user.")) continue;
    const ssize_t size = ::fgetxattr(fd, key.c_str(), nullptr, 0);
    if (size < 0) continue;
    std::string value(static_cast<size_t>(size), '\0');
    const ssize_t got = ::fgetxattr(fd, key.c_str(), value.data(), value.size());
    if (got < 0) continue;
    value.resize(static_cast<size_t>(got));
    out.emplace_back(key, std::move(value));
  }
  return out;
}

void write_xattrs(int fd, const Xattrs& x) {
  for (const auto& [key, value] : x) {
    (void)::fsetxattr(fd, key.c_str(), value.data(), value.size(), 0);
  }
}

void keep_meta(int from, int to) {
  write_xattrs(to, read_xattrs(from));
  struct stat st {};
  if (::fstat(from, &st) != 0) return;
  const struct timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
  (void)::futimens(to, times);
}

}  // namespace rookhollow::protect::tree
