// File trees into and out of the quarantine, through open folder descriptors.
#include "protect/tree.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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

// A temp name beside `name` that no project file is expected to carry.
std::string temp_name(const std::string& name, int n) {
  return fmt::format(".{}.rookhollow-{}-{}.tmp", name, ::getpid(), n);
}

std::string child(const std::string& rel, const std::string& name) {
  return rel.empty() ? name : rel + "/" + name;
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

base::Status put_back(const std::string& copy, int dirfd, const std::string& name,
                      const std::string& shown, const std::string& rel, int64_t top_mode,
                      const Modes& modes);

// Moves the temp entry over `name`, replacing a folder there as well.
base::Status replace_with(int dirfd, const std::string& tmp, const std::string& name,
                          const std::string& shown, bool folder_there) {
  base::Status s = {};
  if (folder_there) s = fs::RemoveAllAt(dirfd, name, shown);
  if (s && ::renameat(dirfd, tmp.c_str(), dirfd, name.c_str()) != 0) {
    s = fs::PathError("renameat", shown, errno);
  }
  if (!s) ::unlinkat(dirfd, tmp.c_str(), 0);
  return s;
}

base::Status put_folder(const std::string& copy, int dirfd, const std::string& name,
                        const std::string& shown, const std::string& rel, int64_t want,
                        const Modes& modes, const struct stat* there) {
  if (there && !S_ISDIR(there->st_mode)) {
    if (auto s = fs::RemoveAllAt(dirfd, name, shown); !s) return s;
    there = nullptr;
  }
  if (!there && ::mkdirat(dirfd, name.c_str(), 0700) != 0) {
    return fs::PathError("mkdirat", shown, errno);
  }
  fs::Fd sub(::openat(dirfd, name.c_str(), kOpenDir));
  if (sub.get() < 0) return fs::PathError("openat", shown, errno);
  auto wanted = fs::ReadDir(copy);
  if (!wanted) return std::unexpected(wanted.error());
  std::set<std::string> names;
  for (const auto& e : *wanted) {
    names.insert(e.name);
    if (auto s = put_back(Join({copy, e.name}), sub.get(), e.name, Join({shown, e.name}),
                          child(rel, e.name), 0, modes);
        !s) {
      return s;
    }
  }
  auto present = fs::ReadDirAt(sub.get(), shown);
  if (!present) return std::unexpected(present.error());
  for (const auto& e : *present) {
    if (names.contains(e.name)) continue;
    if (auto s = fs::RemoveAllAt(sub.get(), e.name, Join({shown, e.name})); !s) return s;
  }
  struct stat st {};
  if (want > 0 && ::fstat(sub.get(), &st) == 0 && static_cast<int64_t>(st.st_mode & 0777) != want &&
      ::fchmod(sub.get(), static_cast<mode_t>(want)) != 0) {
    return fs::PathError("chmod", shown, errno);
  }
  return {};
}

base::Status put_back(const std::string& copy, int dirfd, const std::string& name,
                      const std::string& shown, const std::string& rel, int64_t top_mode,
                      const Modes& modes) {
  auto src = fs::Lstat(copy);
  if (!src) return std::unexpected(src.error());
  int64_t want = top_mode;
  if (!rel.empty()) {
    auto it = modes.find(rel);
    want = it == modes.end() ? 0 : it->second;
  }
  struct stat occ {};
  const bool there = ::fstatat(dirfd, name.c_str(), &occ, AT_SYMLINK_NOFOLLOW) == 0;

  if (src->is_dir()) {
    return put_folder(copy, dirfd, name, shown, rel, want, modes, there ? &occ : nullptr);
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
      tmp = temp_name(name, n);
      err = ::symlinkat(target->c_str(), dirfd, tmp.c_str()) == 0 ? 0 : errno;
    }
    if (err != 0) return fs::PathError("symlinkat", Join({base::filepath::Dir(shown), tmp}), err);
    return replace_with(dirfd, tmp, name, shown, there && S_ISDIR(occ.st_mode));
  }

  mode_t mode = 0600;
  if (want > 0) {
    mode = static_cast<mode_t>(want);
  } else if (rel.empty() && there && S_ISREG(occ.st_mode)) {
    mode = occ.st_mode & 07777;
  }
  if (there && S_ISREG(occ.st_mode) && same_file(copy, dirfd, name)) {
    if ((occ.st_mode & 07777) == mode) return {};
    fs::Fd f(::openat(dirfd, name.c_str(), kOpenFile));
    if (f.get() < 0 || ::fchmod(f.get(), mode) != 0) return fs::PathError("chmod", shown, errno);
    return {};
  }
  fs::Fd in(::open(copy.c_str(), kOpenFile));
  if (in.get() < 0) return fs::PathError("open", copy, errno);
  std::string tmp;
  auto out = createTemp(dirfd, name, shown, tmp);
  if (!out) return std::unexpected(out.error());
  const std::string tmp_shown = Join({base::filepath::Dir(shown), tmp});
  base::Status s = copyBytes(in.get(), *out, copy, tmp_shown);
  if (s && ::fchmod(*out, mode) != 0) s = fs::PathError("chmod", tmp_shown, errno);
  if (::close(*out) != 0 && s) s = fs::PathError("close", tmp_shown, errno);
  if (!s) {
    ::unlinkat(dirfd, tmp.c_str(), 0);
    return s;
  }
  return replace_with(dirfd, tmp, name, shown, there && S_ISDIR(occ.st_mode));
}

base::Status copy_out(int dirfd, const std::string& name, const std::string& shown,
                      const std::string& dst, const std::string& rel, Modes& modes) {
  struct stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return fs::PathError("lstat", shown, errno);
  }
  modes[rel] = st.st_mode & 0777;
  if (S_ISLNK(st.st_mode)) {
    auto target = fs::ReadLinkAt(dirfd, name, shown);
    if (!target) return std::unexpected(target.error());
    if (::symlink(target->c_str(), dst.c_str()) != 0) return fs::PathError("symlink", dst, errno);
    return {};
  }
  if (S_ISDIR(st.st_mode)) {
    fs::Fd sub(::openat(dirfd, name.c_str(), kOpenDir));
    if (sub.get() < 0) return fs::PathError("openat", shown, errno);
    if (::mkdir(dst.c_str(), 0700) != 0) return fs::PathError("mkdir", dst, errno);
    auto entries = fs::ReadDirAt(sub.get(), shown);
    if (!entries) return std::unexpected(entries.error());
    for (const auto& e : *entries) {
      if (auto s = copy_out(sub.get(), e.name, Join({shown, e.name}), Join({dst, e.name}),
                            child(rel, e.name), modes);
          !s) {
        return s;
      }
    }
    return {};
  }
  // Regular files only: a FIFO or device must neither hang nor fill the quarantine.
  fs::Fd in(::openat(dirfd, name.c_str(), kOpenFile));
  if (in.get() < 0) return fs::PathError("open", shown, errno);
  struct stat fst {};
  if (::fstat(in.get(), &fst) != 0) return fs::PathError("stat", shown, errno);
  if (!S_ISREG(fst.st_mode)) return base::Fail("open " + shown + ": not a regular file");
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (out < 0) return fs::PathError("open", dst, errno);
  base::Status s = copyBytes(in.get(), out, shown, dst);
  if (::close(out) != 0 && s) s = fs::PathError("close", dst, errno);
  return s;
}

}  // namespace

std::string modesPath(const std::string& copy) { return copy + ".modes.json"; }

Modes readModes(const std::string& copy) {
  Modes out;
  auto text = fs::ReadFile(modesPath(copy), 64ll << 20);
  if (!text) return out;
  auto doc = base::json::Parse(*text);
  if (!doc || !doc->is_object()) return out;
  for (const auto& [rel, mode] : doc->items()) {
    if (mode.is_number_integer()) out[rel] = mode.get<int64_t>();
  }
  return out;
}

base::Status writeModes(const std::string& copy, const Modes& modes) {
  base::json::Json doc = base::json::Json::object();
  for (const auto& [rel, mode] : modes) {
    if (!rel.empty()) doc[rel] = mode;
  }
  return fs::WriteFile(modesPath(copy), base::json::Marshal(doc) + "\n", 0600);
}

base::Status copyBytes(int in, int out, const std::string& src, const std::string& dst) {
  char buf[1 << 16];
  for (;;) {
    ssize_t r = ::read(in, buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      return fs::PathError("read", src, errno);
    }
    if (r == 0) return {};
    std::string_view rest(buf, static_cast<size_t>(r));
    while (!rest.empty()) {
      ssize_t w = ::write(out, rest.data(), rest.size());
      if (w < 0) {
        if (errno == EINTR) continue;
        return fs::PathError("write", dst, errno);
      }
      rest.remove_prefix(static_cast<size_t>(w));
    }
  }
}

base::Status copyOut(int dirfd, const std::string& name, const std::string& shown,
                     const std::string& dst, Modes& modes) {
  return copy_out(dirfd, name, shown, dst, "", modes);
}

bool covered(const std::string& copy, int dirfd, const std::string& name) {
  struct stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  auto c = fs::Lstat(copy);
  if (!c) return false;
  if (S_ISLNK(st.st_mode)) {
    auto here = fs::ReadLinkAt(dirfd, name, name);
    auto kept = fs::ReadLink(copy);
    return c->is_symlink() && here && kept && *here == *kept;
  }
  if (S_ISREG(st.st_mode)) return c->is_regular() && same_file(copy, dirfd, name);
  if (!S_ISDIR(st.st_mode) || !c->is_dir()) return false;
  fs::Fd sub(::openat(dirfd, name.c_str(), kOpenDir));
  if (sub.get() < 0) return false;
  auto entries = fs::ReadDirAt(sub.get(), name);
  if (!entries) return false;
  for (const auto& e : *entries) {
    if (!covered(Join({copy, e.name}), sub.get(), e.name)) return false;
  }
  return true;
}

bool holds(int dirfd, const std::string& name, std::string_view data) {
  auto now = fs::ReadCappedAt(dirfd, name, static_cast<int64_t>(data.size()), name);
  return now && !now->truncated && now->data == data;
}

base::Status putBack(const std::string& copy, int dirfd, const std::string& name,
                     const std::string& shown, int64_t top_mode, const Modes& modes) {
  return put_back(copy, dirfd, name, shown, "", top_mode, modes);
}

base::Result<int> createTemp(int dirfd, const std::string& name, const std::string& shown,
                             std::string& tmp) {
  int err = 0;
  for (int n = 0; n < 100; ++n) {
    tmp = temp_name(name, n);
    int fd =
        ::openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    err = errno;
    if (err != EEXIST) break;
  }
  return fs::PathError("open", Join({base::filepath::Dir(shown), tmp}), err);
}

}  // namespace rookhollow::protect::tree
