// Folders opened below an allowed root, one component at a time, never through a link.
#include "helpers/folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "base/filepath.h"
#include "base/fs.h"
#include "base/strings.h"
#include "helpers/helpers.h"

namespace rookhollow::helpers {

namespace filepath = base::filepath;

namespace {

// `path` equals `root` or lies below it (both clean and absolute).
bool within(const std::string& path, const std::string& root) {
  if (path == root) return true;
  if (!path.starts_with(root)) return false;
  // With root "/a/b", the path "/a/bc" starts with the same text but has "c" at index 4, so it is
  // not below the root. The index is in range because an equal path has already returned, which
  // leaves `path` longer than `root`. A root of "/" brings its own separator.
  return root.ends_with('/') || path[root.size()] == '/';
}

// Where the chain starts and what is left of it below the start.
struct Start {
  std::string at;    // the folder the chain starts at (the root, as resolved)
  std::string rest;  // the components below it, joined by "/"
  RootPtr root;      // none when no roots were given
};

// Keeps in `best` the longest root form that holds `path`, so of nested roots the innermost
// becomes the start; on equal length the first one stays. For path "/srv/a/x/y" and root "/srv/a"
// the rest is "x/y"; for the root itself it is empty.
void consider(std::optional<Start>& best, const std::string& path, const std::string& root_form,
              const RootPtr& root) {
  if (!within(path, root_form)) return;
  if (best && root_form.size() <= best->at.size()) return;
  std::string rest = path.size() > root_form.size() ? path.substr(root_form.size()) : "";
  while (rest.starts_with('/')) rest.erase(0, 1);
  best = Start{root_form, rest, root};
}

// With links followed, `dir` is resolved as far as it exists and compared with the resolved roots
// alone. Otherwise it is compared as text with both forms of each root, which leaves a link below
// the root in `rest`, where open_folder refuses it.
std::optional<Start> locate(const std::string& dir, const Roots& roots, bool follow_inside) {
  std::optional<Start> best;
  if (follow_inside) {
    const std::string resolved = detail::clean(dir);
    for (const auto& r : roots) consider(best, resolved, r->real(), r);
  } else {
    for (const auto& r : roots) {
      consider(best, dir, r->given(), r);
      consider(best, dir, r->real(), r);
    }
  }
  return best;
}

constexpr int kOpenDir = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

}  // namespace

// --- held roots ---

base::Result<std::shared_ptr<const Root>> Root::Hold(std::string_view given) {
  const std::string abs = filepath::Clean(filepath::Abs(expand(given)));
  auto real = base::fs::RealPath(abs);
  if (!real) return std::unexpected(real.error());
  std::shared_ptr<Root> r(new Root());
  r->given_ = abs;
  r->real_ = filepath::Clean(*real);
  // Opened along the resolved path without following any link, so what is held is the folder
  // the path named when it was resolved, not what a link swapped in meanwhile points to.
  int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::fs::PathError("open", "/", errno);
  std::string shown = "/";
  for (std::string_view part : base::strings::Split(r->real_, "/")) {
    if (part.empty()) continue;
    shown = filepath::Join({shown, part});
    int next = ::openat(fd, std::string(part).c_str(), kOpenDir);
    // Saved before close(), which may overwrite errno.
    const int err = errno;
    ::close(fd);
    if (next < 0) {
      // Either errno can stand for a link met with O_NOFOLLOW and O_DIRECTORY. RealPath left no
      // links in this path, so one found now was put there since.
      if (err == ELOOP || err == ENOTDIR) return base::Fail(abs + " changed while it was opened");
      return base::fs::PathError("open", shown, err);
    }
    fd = next;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return base::fs::PathError("stat", r->real_, err);
  }
  // From here the Root owns the descriptor; until now the error paths had to close it themselves.
  // Device and inode come from the descriptor, not the path, so they identify the folder held.
  r->fd_ = fd;
  r->dev_ = st.st_dev;
  r->ino_ = st.st_ino;
  return std::shared_ptr<const Root>(std::move(r));
}

Root::~Root() {
  if (fd_ >= 0) ::close(fd_);
}

base::Status Root::Verify() const {
  auto now = base::fs::RealPath(given_);
  if (!now) return base::Fail(given_ + " is gone: " + now.error().message);
  if (filepath::Clean(*now) != real_) {
    return base::Fail(given_ + " now leads to " + filepath::Clean(*now) + ", not to " + real_ +
                      " as when it was opened; nothing was done there");
  }
  struct stat st {};
  // The same path can name a new folder made in place of the old one, so device and inode decide.
  if (::stat(real_.c_str(), &st) != 0 || st.st_dev != dev_ || st.st_ino != ino_) {
    return base::Fail(given_ + " was replaced since it was opened; nothing was done there");
  }
  return {};
}

Roots HoldRoots(const std::vector<std::string>& roots) {
  Roots out;
  for (const auto& r : roots) {
    if (r.empty()) continue;
    if (auto held = Root::Hold(r)) out.push_back(std::move(*held));
  }
  return out;
}

bool FdUnder(int fd, const Root& root) {
  // Works on a duplicate, since the climb closes each descriptor it leaves and the caller's must
  // stay open. A call that fails on the way counts as not under the root.
  base::fs::Fd cur(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (cur.get() < 0) return false;
  for (int depth = 0; depth < 4096; ++depth) {
    struct stat st {};
    if (::fstat(cur.get(), &st) != 0) return false;
    if (st.st_dev == root.dev() && st.st_ino == root.ino()) return true;
    base::fs::Fd up(::openat(cur.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (up.get() < 0) return false;
    struct stat ust {};
    if (::fstat(up.get(), &ust) != 0) return false;
    if (ust.st_dev == st.st_dev && ust.st_ino == st.st_ino) return false;  // reached "/"
    cur = std::move(up);
  }
  return false;
}

// --- folders ---

Folder::Folder(Folder&& o) noexcept
    : fd_(o.fd_),
      path_(std::move(o.path_)),
      root_(std::move(o.root_)),
      outside_(std::move(o.outside_)) {
  // The moved-from folder gives up the descriptor; otherwise both destructors would close it.
  o.fd_ = -1;
}

Folder& Folder::operator=(Folder&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    root_ = std::move(o.root_);
    outside_ = std::move(o.outside_);
    o.fd_ = -1;
  }
  return *this;
}

Folder::~Folder() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {
const std::string kNone;
}

const std::string& Folder::root() const { return root_ ? root_->given() : kNone; }
const std::string& Folder::real_root() const { return root_ ? root_->real() : kNone; }

std::string Folder::Join(std::string_view name) const { return filepath::Join({path_, name}); }

base::Status Folder::Check() const {
  if (!root_) return {};
  if (auto s = root_->Verify(); !s) return s;
  // Verify speaks for the root alone. The open folder may have been moved out of it while its
  // descriptor stayed valid, so its parents are climbed as well.
  if (!FdUnder(fd_, *root_)) return base::Fail(path_ + " " + outside_);
  return {};
}

// Finds the start of the chain with locate, then walks the remaining components, each opened from
// the descriptor of the one before. `f` owns the current descriptor throughout, so its destructor
// closes it on an early return. `what` is the path named in the outside error.
base::Result<Folder> open_folder(const std::string& dir_in, const Roots& roots,
                                 const FolderOptions& opts, const std::string& what) {
  const std::string dir = filepath::Clean(filepath::Abs(dir_in));
  // A root the path names that no longer leads to the folder held is refused as such.
  for (const auto& r : roots) {
    if (!within(dir, r->given()) && !within(dir, r->real())) continue;
    if (auto s = r->Verify(); !s) return std::unexpected(s.error());
  }
  std::optional<Start> start;
  if (roots.empty()) {
    start = Start{"/", dir.size() > 1 ? dir.substr(1) : "", nullptr};
  } else {
    start = locate(dir, roots, opts.follow_inside);
  }
  if (!start) return base::Fail(what + " " + std::string(opts.outside));

  Folder f;
  if (start->root) {
    if (auto s = start->root->Verify(); !s) return std::unexpected(s.error());
    f.fd_ = ::fcntl(start->root->fd(), F_DUPFD_CLOEXEC, 0);
  } else {
    f.fd_ = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  if (f.fd_ < 0) return base::fs::PathError("open", start->at, errno);
  std::string shown = start->at;
  const auto parts = base::strings::Split(start->rest, "/");
  size_t left = 0;
  // Empty components are not counted, so `left` reaches 0 just when the last one is opened and
  // last_mode may apply: for "a/b" it is 1 at "a" and 0 at "b".
  for (std::string_view part : parts) left += part.empty() ? 0 : 1;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    --left;
    const std::string name(part);
    shown = filepath::Join({shown, name});
    if (opts.step && *opts.step) (*opts.step)("open " + name);
    int next = ::openat(f.fd_, name.c_str(), kOpenDir);
    if (next < 0 && errno == ENOENT && opts.create) {
      const mode_t mode = left == 0 && opts.last_mode != 0 ? opts.last_mode : opts.mode;
      // EEXIST means that something else made the entry after the first openat. It is then opened
      // like an existing one, still without following a link.
      if (::mkdirat(f.fd_, name.c_str(), mode) != 0 && errno != EEXIST) {
        return base::fs::PathError("mkdirat", shown, errno);
      }
      next = ::openat(f.fd_, name.c_str(), kOpenDir);
      // The umask does not narrow the recorded mode.
      if (next >= 0) (void)::fchmod(next, mode);
    }
    if (next < 0) {
      // Kept because fstatat may change errno. The lookup serves the message: a link gets its own
      // text instead of a bare errno.
      const int err = errno;
      struct stat st {};
      if (::fstatat(f.fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        return base::Fail(shown + " is a symbolic link");
      }
      return base::fs::PathError("openat", shown, err);
    }
    ::close(f.fd_);
    f.fd_ = next;
  }
  f.path_ = dir;
  f.root_ = start->root;
  f.outside_ = std::string(opts.outside);
  // A folder of the chain may have been moved out of the root during the walk, which openat on a
  // held descriptor does not notice.
  if (f.root_ && !FdUnder(f.fd_, *f.root_)) {
    return base::Fail(what + " " + std::string(opts.outside));
  }
  return f;
}

// Compares locations without walking the chain, so true does not promise that each component
// exists or can be opened. When no root can be held the answer is false.
bool LiesBelow(std::string_view dir, const std::vector<std::string>& roots, bool follow_inside) {
  const std::string clean = filepath::Clean(filepath::Abs(dir));
  return locate(clean, HoldRoots(roots), follow_inside).has_value();
}

base::Result<Folder> OpenFolder(std::string_view dir, const Roots& roots,
                                const FolderOptions& opts) {
  return open_folder(std::string(dir), roots, opts, std::string(dir));
}

base::Result<Folder> OpenParent(std::string_view path, const Roots& roots, std::string& name,
                                const FolderOptions& opts) {
  const std::string p(path);
  name = filepath::Base(p);
  return open_folder(filepath::Dir(p), roots, opts, p);
}

namespace {

// Roots named by path are held for one call; none that can be held leaves every folder
// outside them.
base::Result<Roots> hold_all(const std::vector<std::string>& roots, const std::string& what,
                             const FolderOptions& opts) {
  bool any = false;
  for (const auto& r : roots) any = any || !r.empty();
  Roots held = HoldRoots(roots);
  // open_folder takes an empty list as no limit by location. Roots that were named but could not
  // be held must therefore fail here, or the limit would vanish.
  if (any && held.empty()) return base::Fail(what + " " + std::string(opts.outside));
  return held;
}

}  // namespace

base::Result<Folder> OpenFolder(std::string_view dir, const std::vector<std::string>& roots,
                                const FolderOptions& opts) {
  auto held = hold_all(roots, std::string(dir), opts);
  if (!held) return std::unexpected(held.error());
  // `held` ends with this call, but the Folder shares ownership of the root it was opened below,
  // so its Check still works afterwards.
  return OpenFolder(dir, *held, opts);
}

base::Result<Folder> OpenParent(std::string_view path, const std::vector<std::string>& roots,
                                std::string& name, const FolderOptions& opts) {
  auto held = hold_all(roots, std::string(path), opts);
  if (!held) {
    name = filepath::Base(std::string(path));
    return std::unexpected(held.error());
  }
  return OpenParent(path, *held, name, opts);
}

}  // namespace rookhollow::helpers
