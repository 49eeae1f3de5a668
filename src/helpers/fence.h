// The one way the scanner opens, lists and looks at what lies below a root.
//
// A fence holds its root folder open. A path below the root is opened from that handle with no
// link followed on the way (openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS |
// RESOLVE_NO_MAGICLINKS where the kernel has it, else one openat with O_NOFOLLOW per element),
// and what it leads to is handed over as a handle (Spot): the folder itself, or the folder that
// holds the file and the file's name there. Every listing, read and identity check is made on
// that handle, so a folder or file swapped for a link at any moment never leads a read out of the
// root:
// - a link met on the way is resolved as a path, never opened: one that leads out of the root
//   yields one WARNING finding (OutsideLink) that names it, the same for every path through it;
//   one that stays inside is followed by opening its target from the root's handle again;
// - devices, FIFOs and sockets are never opened;
// - a regular file is opened from its folder's handle without following a link, and must still be
//   the file looked at (same device and inode).
// The walks open the entries of the folders they hold with OpenEntryAt and OpenFolderAt, one
// element each, never through a link. A fence keeps no state besides its root and may be shared
// by threads; its copies share the root's handle.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs.h"
#include "findings/finding.h"

namespace rookhollow::helpers {

class Fence {
 public:
  // `root` made absolute and clean, resolved through its links once, and held open.
  explicit Fence(std::string_view root);

  // The root, resolved.
  const std::string& Root() const;

  // `path` exists and resolves, through every link on the way, to the root or below it.
  bool Inside(const std::string& path) const;

  // What a path leads to, and the handle to it.
  struct Spot {
    enum class Kind {
      kMissing,  // nothing there (a dangling link included), or it cannot be looked at
      kFolder,
      kFile,     // a regular file inside the root
      kSpecial,  // a device, FIFO or socket inside the root: never opened
      kOutside,  // a link on the way leads out of the root: never opened
    };
    Kind kind = Kind::kMissing;
    std::string real;           // kFolder, kFile, kSpecial: the path as opened from the root
    base::fs::FileInfo info;    // kFolder: fstat of the handle; kFile, kSpecial: fstatat in it
    findings::FindingPtr link;  // kOutside: the WARNING finding about the link
    // kFolder: the folder, open for listing; kFile and kSpecial: the folder that holds it.
    std::shared_ptr<const base::fs::Fd> dir;
    std::string name;     // kFile and kSpecial: its name in `dir`
    bool linked = false;  // a link inside the root was followed on the way
    // The error number of an open that failed for another reason than nothing being there
    // (EACCES, ...): kMissing, or kFolder when the folder can be searched but not listed.
    int err = 0;

    int fd() const { return dir ? dir->get() : -1; }
  };
  Spot Locate(const std::string& path) const;
  // What lstat would say of `path`: its folder is located (links on the way taken as Locate
  // takes them) and the entry looked at on that handle, never following it; none when nothing
  // is there.
  std::optional<base::fs::FileInfo> Lstat(const std::string& path) const;
  // Something is at `path` (Lstat).
  bool Has(const std::string& path) const { return Lstat(path).has_value(); }

  // A named file read through the fence: the content of the regular file the path leads to when
  // it holds at most `cap` bytes. `link` is the WARNING finding of what could not be read: a
  // link out of the root (OutsideLink) or a regular file over the cap (OverCap).
  struct Named {
    std::optional<std::string> text;
    findings::FindingPtr link;
  };
  Named Read(const std::string& path, int64_t cap) const;

  // The entries of a kFolder spot, sorted by name, listed on its handle; none when it cannot be.
  static std::optional<std::vector<base::fs::DirEntry>> List(const Spot& folder);
  // Opens a kFile spot for reading from its folder's handle (O_RDONLY|O_NONBLOCK|O_NOCTTY, never
  // through a link): the descriptor, or -1 with errno set (ELOOP: a link is there now). The
  // caller checks that it is still the file of `info`.
  static int Open(const Spot& file);
  // The first up to `n` bytes of a kFile spot, while it is the file located; none when it cannot
  // be read. The read is noted as `as` (helpers::NoteRead), else as the spot's path.
  static std::optional<std::string> Head(const Spot& file, int64_t n, const std::string& as = {});

 private:
  struct Held;
  std::shared_ptr<const Held> held_;
};

// The WARNING finding of a link that leads out of the scanned folder: "<name> links outside the
// scanned folder (<target>); scan that folder too". `link` is the link's path, `name` how the
// scan names it (its path below the scanned folder), `target` where it leads.
findings::FindingPtr OutsideLink(const std::string& link, std::string_view name,
                                 const std::string& target, bool target_is_folder);

// The entry `name` of the folder open at `dir_fd`, opened for reading without following a link
// (O_RDONLY|O_NONBLOCK|O_NOCTTY|O_NOFOLLOW): the descriptor, or -1 with errno set.
int OpenEntryAt(int dir_fd, const char* name);
// The folder `name` of the folder open at `dir_fd`, opened for listing without following a
// link: the descriptor, or -1 with errno set.
int OpenFolderAt(int dir_fd, const char* name);
// fstatat of the entry `name` of the folder open at `dir_fd`, never following a link; false
// (errno set) when it cannot be looked at.
bool StatAt(int dir_fd, const char* name, struct stat& st);

// A test seam: off, the element-by-element walk even where the kernel has openat2. Each open
// the fence or a walk makes calls base::fs::BeforeOpen first (the test seam of every open).
void UseOpenat2ForTest(bool use);

}  // namespace rookhollow::helpers
