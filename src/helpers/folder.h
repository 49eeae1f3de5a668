// Folders opened below an allowed root without following links: the one way the protector and
// the hardening change, create or remove files.
//
// The chain from the root to the folder is opened one component at a time with
// openat(O_DIRECTORY|O_NOFOLLOW), and the folder reached is checked to lie below the roots, so a
// parent swapped for a link at any moment can never redirect what is done through the handle:
// every later create, rename or remove uses the *at calls on it.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace rookhollow::helpers {

// Called with the name of each step an action takes on the file system, so that a test can
// change the tree between two steps. Empty: nothing is called.
using StepHook = std::function<void(std::string_view step)>;

// What became of a folder entry named like a private folder of a response (".rh" + ... +
// ".tmp"), as the responder tells the walks.
struct Leftover {
  bool ours = false;     // one of the responder's, never walked as the user's folder
  bool changed = false;  // entries of the folder that holds it were put back or removed
  std::string kept;      // why something of it stays (a warning); empty when resolved
};
// Resolves the entry `name` of the folder open at `dirfd` (`dir` is its path).
using LeftoverHook =
    std::function<Leftover(int dirfd, const std::string& dir, const std::string& name)>;

struct FolderOptions {
  // Links that exist when the chain is checked are followed when they resolve below the roots
  // (the chain is then opened at the resolved place, still without following links). Off: any
  // link below the root is refused.
  bool follow_inside = true;
  // Missing folders of the chain are created with `mode` (the last one with `last_mode` when
  // that is set).
  bool create = false;
  mode_t mode = 0700;
  mode_t last_mode = 0;
  // Said after the path of something that does not lie below the roots.
  std::string_view outside = "lies outside the scanned folders";
  // Called with "open <name>" before each component is opened.
  const StepHook* step = nullptr;
};

// A root resolved once and held open: every folder opened below it starts from the handle,
// never from the path again, so the path swapped for a link later cannot redirect anything.
class Root {
 public:
  // Resolves `given` (links followed, as the user may name a link) and opens the folder.
  static base::Result<std::shared_ptr<const Root>> Hold(std::string_view given);
  Root(const Root&) = delete;
  Root& operator=(const Root&) = delete;
  ~Root();
  // As named, absolute and clean; and as resolved when it was held.
  const std::string& given() const { return given_; }
  const std::string& real() const { return real_; }
  int fd() const { return fd_; }
  dev_t dev() const { return dev_; }
  ino_t ino() const { return ino_; }
  // An error when `given` no longer resolves to the held folder: it (or a folder above it) was
  // replaced, or a folder of the resolved path is now a link.
  base::Status Verify() const;

 private:
  Root() = default;
  std::string given_, real_;
  int fd_ = -1;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};
using RootPtr = std::shared_ptr<const Root>;
using Roots = std::vector<RootPtr>;

// Each of `roots` held now; one that cannot be held (missing, not a folder) is left out.
Roots HoldRoots(const std::vector<std::string>& roots);

// An open folder and where it was opened from; the descriptor is closed with it.
class Folder {
 public:
  Folder(Folder&& o) noexcept;
  Folder& operator=(Folder&& o) noexcept;
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  ~Folder();

  int fd() const { return fd_; }
  // The folder's path as opened, for messages.
  const std::string& path() const { return path_; }
  // The root it was opened below, as given and as resolved; empty when no roots were given.
  const std::string& root() const;
  const std::string& real_root() const;
  // path() joined with a name, for messages.
  std::string Join(std::string_view name) const;
  // An error when the root no longer resolves to the folder held, or the open folder no longer
  // lies below it (it was moved away).
  base::Status Check() const;

 private:
  friend base::Result<Folder> open_folder(const std::string&, const Roots&, const FolderOptions&,
                                          const std::string&);
  Folder() = default;
  int fd_ = -1;
  std::string path_;
  RootPtr root_;
  std::string outside_;
};

// Opens the folder `dir` below one of the held `roots` (a root itself included). No roots: no
// limit by location, and the chain is opened from "/". Errors: "<dir> lies outside ..." (the
// `outside` text), "<folder> is a symbolic link", a root that was replaced (Root::Verify), or
// the failing call with its errno.
base::Result<Folder> OpenFolder(std::string_view dir, const Roots& roots,
                                const FolderOptions& opts = {});
// Opens the folder that holds `path` and sets `name` to the last element of `path`; the
// outside error names `path`.
base::Result<Folder> OpenParent(std::string_view path, const Roots& roots, std::string& name,
                                const FolderOptions& opts = {});
// The same below roots held just now.
base::Result<Folder> OpenFolder(std::string_view dir, const std::vector<std::string>& roots,
                                const FolderOptions& opts = {});
base::Result<Folder> OpenParent(std::string_view path, const std::vector<std::string>& roots,
                                std::string& name, const FolderOptions& opts = {});

// True when OpenFolder would find `dir` below one of `roots` (without opening anything).
bool LiesBelow(std::string_view dir, const std::vector<std::string>& roots, bool follow_inside);

// True when the folder open at `fd` lies below the held root: its chain of parents, followed
// through the descriptors themselves, meets the root's folder.
bool FdUnder(int fd, const Root& root);

}  // namespace rookhollow::helpers
