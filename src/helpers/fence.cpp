// Opening below a held root through handles, never through a link.

#include "helpers/fence.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef __linux__
#include <linux/openat2.h>
#include <sys/syscall.h>
#endif

#include <atomic>
#include <cerrno>

#include "base/filepath.h"
#include "base/quote.h"
#include "base/strings.h"
#include "helpers/helpers.h"
#include "helpers/readlog.h"

namespace rookhollow::helpers {

namespace fp = base::filepath;

struct Fence::Held {
  std::string given;  // the root as given, absolute and clean
  std::string root;   // the root resolved
  base::fs::Fd fd;    // the root, held open for lookups; not open when it could not be opened
  int err = 0;        // why it could not be, when that is not that nothing is there
};

namespace {

// Links followed on the way to one path, at most (as the kernel's own limit).
constexpr int kMaxLinks = 40;
#ifdef O_PATH
// A folder held for lookups below it only.
constexpr int kSearch = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
constexpr int kSearch = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif
constexpr int kList = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr int kRead = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW;

// Every open here calls the test seam first.
void before_open(int at, std::string_view name) { base::fs::BeforeOpen(at, name); }

// The kernel has no openat2 (or a filter refuses it), or a test turned it off.
std::atomic<bool> no_openat2{false};

// `p` equals `root` or lies below it (both clean). A root ending in "/" (the file-system root)
// holds every path: unlike IsUnder, the fence of a scan of "/" keeps nothing out.
bool holds(std::string_view root, std::string_view p) {
  if (p == root) return true;
  return p.size() > root.size() && p.starts_with(root) &&
         (root.back() == '/' || p[root.size()] == '/');
}

// `p` below `root` as a relative path ("" for the root itself); `p` must be held by `root`.
std::string_view below(std::string_view root, std::string_view p) {
  if (p.size() <= root.size()) return {};
  return p.substr(root.back() == '/' ? root.size() : root.size() + 1);
}

void add_elements(std::vector<std::string>& out, std::string_view rel) {
  for (std::string_view e : base::strings::Split(rel, "/")) {
    if (!e.empty()) out.emplace_back(e);
  }
}

std::string joined(const std::vector<std::string>& elems, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out.push_back('/');
    out += elems[i];
  }
  return out;
}

// Nothing is there: the failure is no reason to tell.
bool gone(int err) { return err == ENOENT || err == ENOTDIR || err == ELOOP; }

// Where opening a chain of folders stopped.
struct Chain {
  base::fs::Fd fd;         // the last folder of the chain; not open for an empty chain
  int err = 0;             // why it stopped; 0 when every folder opened
  size_t link = SIZE_MAX;  // the element that is a link, when one is
};

// Opens the folders elems[0, n) below the folder open at `at`, one at a time, never through a
// link.
Chain open_each(int at, const std::vector<std::string>& elems, size_t n, int flags) {
  Chain c;
  int cur = at;
  for (size_t i = 0; i < n; ++i) {
    before_open(cur, elems[i]);
    const int fd = ::openat(cur, elems[i].c_str(), flags | O_NOFOLLOW);
    if (fd < 0) {
      c.err = errno;
      struct stat st {};
      if (::fstatat(cur, elems[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        c.link = i;
      }
      c.fd.reset();
      return c;
    }
    c.fd.reset(fd);
    cur = fd;
  }
  return c;
}

// openat2 of `rel` with no link followed, below `at` (with `beneath`; else an absolute path
// from the file-system root): the descriptor, -1 with errno set, or -2 when openat2 cannot be
// used here.
int open_beneath(int at, const std::string& rel, int flags, bool beneath = true) {
#if defined(__linux__) && defined(SYS_openat2)
  if (no_openat2.load(std::memory_order_relaxed)) return -2;
  open_how how{};
  how.flags = static_cast<uint64_t>(flags);
  how.resolve = (beneath ? RESOLVE_BENEATH : 0) | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (int tries = 0; tries < 3; ++tries) {
    before_open(at, rel);
    const int fd = static_cast<int>(::syscall(SYS_openat2, at, rel.c_str(), &how, sizeof how));
    if (fd >= 0) return fd;
    if (errno == EAGAIN || errno == EINTR) continue;  // a rename raced the lookup
    if (errno == ENOSYS || errno == EPERM || errno == EINVAL || errno == E2BIG) {
      // An older kernel, or a system-call filter that refuses it.
      no_openat2.store(true, std::memory_order_relaxed);
      return -2;
    }
    return -1;
  }
#else
  (void)at;
  (void)rel;
  (void)flags;
  (void)beneath;
#endif
  return -2;
}

// Opens the folders elems[0, n) below the folder open at `at`: at once where openat2 can,
// else (and to tell which element is a link when one is on the way) one at a time.
Chain open_folders(int at, const std::vector<std::string>& elems, size_t n) {
  if (n == 0) return Chain();
  const int fd = open_beneath(at, joined(elems, n), kSearch);
  if (fd >= 0) {
    Chain c;
    c.fd.reset(fd);
    return c;
  }
  if (fd == -1 && errno != ELOOP && errno != EXDEV) {
    Chain c;
    c.err = errno;
    return c;
  }
  return open_each(at, elems, n, kSearch);
}

// Opens and holds the resolved root, never through a link: -1 with errno set when it cannot.
int hold_root(const std::string& real) {
  if (const int fd = open_beneath(AT_FDCWD, real, kSearch, /*beneath=*/false); fd != -2) {
    return fd;
  }
  before_open(AT_FDCWD, "/");
  base::fs::Fd top(::open("/", kSearch));
  if (!top.is_open()) return -1;
  std::vector<std::string> elems;
  add_elements(elems, real);
  Chain c = open_each(top.get(), elems, elems.size(), kSearch);
  if (elems.empty()) return top.release();
  if (c.err != 0) {
    errno = c.err;
    return -1;
  }
  return c.fd.release();
}

}  // namespace

findings::FindingPtr OutsideLink(const std::string& link, std::string_view name,
                                 const std::string& target, bool target_is_folder) {
  const std::string folder = target_is_folder ? target : fp::Dir(target);
  return findings::Make(
      {.Severity = findings::Severity::kWarning,
       .Category = "outside_link",
       .Title = std::string(name) + " links outside the scanned folder (" + target +
                "); scan that folder too",
       .Path = link,
       .Details = "The scan never reads outside the folder it was given, so what this link leads "
                  "to was not checked.",
       .Remediation =
           "Scan the folder it leads to as well: rookhollow scan " + base::ShellQuote(folder),
       .Meta = {.Matched = target}});
}

Fence::Fence(std::string_view root) {
  auto h = std::make_shared<Held>();
  h->given = fp::Abs(root);
  // The root as the user named it may be a link; what lies below it is held from where it led
  // when the fence was made. A root swapped meanwhile is resolved again.
  for (int tries = 0; tries < 3; ++tries) {
    auto real = base::fs::RealPath(h->given);
    h->root = real ? fp::Clean(*real) : h->given;
    if (!real) break;
    const int fd = hold_root(h->root);
    if (fd >= 0) {
      h->fd.reset(fd);
      h->err = 0;
      break;
    }
    h->err = gone(errno) ? 0 : errno;
    if (errno != ELOOP && errno != EXDEV && errno != ENOTDIR) break;
  }
  held_ = std::move(h);
}

const std::string& Fence::Root() const { return held_->root; }

bool Fence::Inside(const std::string& path) const {
  auto real = base::fs::RealPath(path);
  return real && holds(held_->root, *real);
}

Fence::Spot Fence::Locate(const std::string& path) const {
  using Kind = Spot::Kind;
  const Held& h = *held_;
  Spot spot;
  const std::string p = fp::Abs(path);
  // A path written below the root is opened element by element from the root's handle, so the
  // link that leads out is the one named; any other path (a folder a setting names) is resolved
  // whole first, and opened from the root's handle when it leads inside.
  const std::string* written = holds(h.given, p) ? &h.given : holds(h.root, p) ? &h.root : nullptr;
  std::vector<std::string> elems;
  if (written != nullptr) {
    add_elements(elems, below(*written, p));
  } else {
    auto r = base::fs::RealPath(p);
    if (!r) return spot;
    if (!holds(h.root, *r)) {
      spot.kind = Kind::kOutside;
      spot.link = OutsideLink(p, p, *r, base::fs::IsDir(*r));
      return spot;
    }
    add_elements(elems, below(h.root, *r));
  }
  if (!h.fd.is_open()) {
    spot.err = h.err;
    return spot;
  }
  const std::shared_ptr<const base::fs::Fd> root_fd(held_, &h.fd);
  // How a link is named in its finding: the path as written. elems[from, ...) are the written
  // elements below `named`; those before them lead where the last link followed did.
  std::string named = written != nullptr ? *written : p;
  size_t from = 0;
  auto name_of = [&](size_t i) {
    if (written == nullptr) return p;
    std::string s = named;
    for (size_t k = from; k <= i && k < elems.size(); ++k) s = fp::Join({s, elems[k]});
    return s;
  };
  auto real_of = [&](size_t n) {
    std::string s = h.root;
    for (size_t k = 0; k < n; ++k) s = fp::Join({s, elems[k]});
    return s;
  };
  for (int hops = 0;;) {
    const size_t n = elems.size();
    size_t link = SIZE_MAX;
    if (n == 0) {
      // The root itself, opened afresh for listing.
      before_open(h.fd.get(), ".");
      const int fd = ::openat(h.fd.get(), ".", kList);
      struct stat st {};
      if (fd < 0 || ::fstat(fd, &st) != 0) {
        spot.err = gone(errno) ? 0 : errno;
        if (fd >= 0) ::close(fd);
        return spot;
      }
      spot.kind = Kind::kFolder;
      spot.dir = std::make_shared<const base::fs::Fd>(fd);
      spot.info = base::fs::InfoOf(st);
      spot.real = h.root;
      return spot;
    }
    Chain chain = open_folders(h.fd.get(), elems, n - 1);
    if (chain.link != SIZE_MAX) {
      link = chain.link;
    } else if (chain.err != 0) {
      spot.err = gone(chain.err) ? 0 : chain.err;
      return spot;
    } else {
      std::shared_ptr<const base::fs::Fd> parent =
          chain.fd.is_open() ? std::make_shared<const base::fs::Fd>(std::move(chain.fd)) : root_fd;
      const std::string& last = elems.back();
      struct stat st {};
      if (::fstatat(parent->get(), last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        spot.err = gone(errno) ? 0 : errno;
        return spot;
      }
      if (S_ISLNK(st.st_mode)) {
        link = n - 1;
      } else if (S_ISDIR(st.st_mode)) {
        before_open(parent->get(), last);
        int fd = ::openat(parent->get(), last.c_str(), kList);
        int err = 0;
        if (fd < 0 && errno == EACCES) {
          // A folder that can be searched but not listed.
          err = EACCES;
          fd = ::openat(parent->get(), last.c_str(), kSearch | O_NOFOLLOW);
        }
        if (fd < 0) {
          if (errno != ELOOP && errno != ENOTDIR) {
            spot.err = gone(errno) ? 0 : errno;
            return spot;
          }
          // Swapped for a link or a file since it was looked at: looked at again.
          if (++hops > kMaxLinks) return spot;
          continue;
        }
        spot.dir = std::make_shared<const base::fs::Fd>(fd);
        if (::fstat(fd, &st) != 0) {
          spot.dir.reset();
          return spot;
        }
        spot.kind = Kind::kFolder;
        spot.err = err;
        spot.info = base::fs::InfoOf(st);
        spot.real = real_of(n);
        return spot;
      } else {
        spot.kind = S_ISREG(st.st_mode) ? Kind::kFile : Kind::kSpecial;
        spot.dir = std::move(parent);
        spot.name = last;
        spot.info = base::fs::InfoOf(st);
        spot.real = real_of(n);
        return spot;
      }
    }
    // A link at elems[link]: where it leads, resolved as a path and never opened.
    auto r = base::fs::RealPath(real_of(link + 1));
    if (!r) return spot;  // dangling, or a loop: nothing to read
    if (!holds(h.root, *r)) {
      spot.kind = Kind::kOutside;
      const std::string name = name_of(link);
      const std::string shown = written != nullptr ? std::string(below(*written, name)) : name;
      spot.link = OutsideLink(name, shown, *r, base::fs::IsDir(*r));
      return spot;
    }
    if (++hops > kMaxLinks) return spot;
    // Inside the root: its target is opened from the root's handle as any other path.
    named = name_of(link);
    std::vector<std::string> next;
    add_elements(next, below(h.root, *r));
    from = next.size();
    next.insert(next.end(),
                std::make_move_iterator(elems.begin() + static_cast<ptrdiff_t>(link) + 1),
                std::make_move_iterator(elems.end()));
    elems = std::move(next);
    spot.linked = true;
  }
}

std::optional<base::fs::FileInfo> Fence::Lstat(const std::string& path) const {
  const std::string p = fp::Abs(path);
  const Spot dir = Locate(fp::Dir(p));
  struct stat st {};
  if (dir.kind != Spot::Kind::kFolder || !StatAt(dir.fd(), fp::Base(p).c_str(), st)) {
    return std::nullopt;
  }
  return base::fs::InfoOf(st);
}

Fence::Named Fence::Read(const std::string& path, int64_t cap) const {
  Named out;
  Spot spot = Locate(path);
  if (spot.kind == Spot::Kind::kOutside) {
    out.link = std::move(spot.link);
    return out;
  }
  if (spot.kind != Spot::Kind::kFile || cap < 0) return out;
  if (spot.info.size > cap) {
    out.link = OverCap(path, cap);
    return out;
  }
  base::fs::Fd fd(Open(spot));
  if (!fd.is_open()) return out;
  auto r = base::fs::ReadCappedOpen(fd.get(), cap, path, &spot.info);
  if (r) NoteRead(path, IdentityOf(*r), r->data);
  if (r && r->truncated) {
    out.link = OverCap(path, cap);  // it grew past the cap while read
  } else if (r) {
    out.text = std::move(r->data);
  }
  return out;
}

std::optional<std::vector<base::fs::DirEntry>> Fence::List(const Spot& folder) {
  if (folder.kind != Spot::Kind::kFolder || folder.fd() < 0) return std::nullopt;
  auto entries = base::fs::ReadDirAt(folder.fd(), folder.real);
  if (!entries) return std::nullopt;
  return std::move(*entries);
}

int Fence::Open(const Spot& file) {
  if (file.kind != Spot::Kind::kFile || file.fd() < 0) {
    errno = ENOENT;
    return -1;
  }
  return OpenEntryAt(file.fd(), file.name.c_str());
}

std::optional<std::string> Fence::Head(const Spot& file, int64_t n, const std::string& as) {
  if (n < 0) n = 0;
  base::fs::Fd fd(Open(file));
  if (!fd.is_open()) return std::nullopt;
  auto r = base::fs::ReadCappedOpen(fd.get(), n, file.real, &file.info);
  if (!r) return std::nullopt;
  NoteRead(as.empty() ? file.real : as, IdentityOf(*r), r->data);
  return std::move(r->data);
}

int OpenEntryAt(int dir_fd, const char* name) {
  before_open(dir_fd, name);
  return ::openat(dir_fd, name, kRead);
}

int OpenFolderAt(int dir_fd, const char* name) {
  before_open(dir_fd, name);
  return ::openat(dir_fd, name, kList);
}

bool StatAt(int dir_fd, const char* name, struct stat& st) {
  return ::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

void UseOpenat2ForTest(bool use) { no_openat2.store(!use, std::memory_order_relaxed); }

}  // namespace rookhollow::helpers
