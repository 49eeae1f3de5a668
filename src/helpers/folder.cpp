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
  return root.ends_with('/') || path[root.size()] == '/';
}

// Where the chain starts and what is left of it below the start.
struct Start {
  std::string at;    // the folder opened as it is (the root)
  std::string rest;  // the components below it, joined by "/"
  std::string root;  // the root as given
};

std::optional<Start> locate(const std::string& dir, const std::vector<std::string>& roots,
                            bool follow_inside) {
  std::optional<Start> best;
  auto consider = [&best](const std::string& path, const std::string& root_form,
                          const std::string& given) {
    if (!within(path, root_form)) return;
    if (best && root_form.size() <= best->at.size()) return;
    std::string rest = path.size() > root_form.size() ? path.substr(root_form.size()) : "";
    while (rest.starts_with('/')) rest.erase(0, 1);
    best = Start{root_form, rest, given};
  };
  if (follow_inside) {
    const std::string resolved = detail::clean(dir);
    for (const auto& r : roots) {
      if (!r.empty()) consider(resolved, detail::clean(expand(r)), r);
    }
  } else {
    for (const auto& r : roots) {
      if (r.empty()) continue;
      const std::string lexical = filepath::Clean(filepath::Abs(expand(r)));
      consider(dir, lexical, r);
      consider(dir, detail::clean(lexical), r);
    }
  }
  return best;
}

}  // namespace

Folder::Folder(Folder&& o) noexcept
    : fd_(o.fd_),
      path_(std::move(o.path_)),
      root_(std::move(o.root_)),
      roots_(std::move(o.roots_)),
      outside_(std::move(o.outside_)) {
  o.fd_ = -1;
}

Folder& Folder::operator=(Folder&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    root_ = std::move(o.root_);
    roots_ = std::move(o.roots_);
    outside_ = std::move(o.outside_);
    o.fd_ = -1;
  }
  return *this;
}

Folder::~Folder() {
  if (fd_ >= 0) ::close(fd_);
}

std::string Folder::Join(std::string_view name) const { return filepath::Join({path_, name}); }

base::Status Folder::Check() const {
  if (roots_.empty() || FdUnder(fd_, roots_)) return {};
  return base::Fail(path_ + " " + outside_);
}

bool FdUnder(int fd, const std::vector<std::string>& roots) {
  auto real = base::fs::ReadLink("/proc/self/fd/" + std::to_string(fd));
  if (!real) return true;
  return IsUnder(*real, roots);
}

base::Result<Folder> open_folder(const std::string& dir_in, const std::vector<std::string>& roots,
                                 const FolderOptions& opts, const std::string& what) {
  const std::string dir = filepath::Clean(filepath::Abs(dir_in));
  const std::vector<std::string> from = roots.empty() ? std::vector<std::string>{"/"} : roots;
  auto start = locate(dir, from, opts.follow_inside);
  if (!start) return base::Fail(what + " " + std::string(opts.outside));

  Folder f;
  f.fd_ = ::open(start->at.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (f.fd_ < 0) return base::fs::PathError("open", start->at, errno);
  std::string shown = start->at;
  for (std::string_view part : base::strings::Split(start->rest, "/")) {
    if (part.empty()) continue;
    const std::string name(part);
    shown = filepath::Join({shown, name});
    if (opts.step && *opts.step) (*opts.step)("open " + name);
    int next = ::openat(f.fd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT && opts.create) {
      if (::mkdirat(f.fd_, name.c_str(), opts.mode) != 0 && errno != EEXIST) {
        return base::fs::PathError("mkdirat", shown, errno);
      }
      next = ::openat(f.fd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (next < 0) {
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
  f.root_ = roots.empty() ? std::string() : start->root;
  f.roots_ = roots;
  f.outside_ = std::string(opts.outside);
  if (!roots.empty() && !FdUnder(f.fd_, roots)) {
    return base::Fail(what + " " + std::string(opts.outside));
  }
  return f;
}

bool LiesBelow(std::string_view dir, const std::vector<std::string>& roots, bool follow_inside) {
  const std::string clean = filepath::Clean(filepath::Abs(dir));
  return locate(clean, roots, follow_inside).has_value();
}

base::Result<Folder> OpenFolder(std::string_view dir, const std::vector<std::string>& roots,
                                const FolderOptions& opts) {
  return open_folder(std::string(dir), roots, opts, std::string(dir));
}

base::Result<Folder> OpenParent(std::string_view path, const std::vector<std::string>& roots,
                                std::string& name, const FolderOptions& opts) {
  const std::string p(path);
  name = filepath::Base(p);
  return open_folder(filepath::Dir(p), roots, opts, p);
}

}  // namespace rookhollow::helpers
