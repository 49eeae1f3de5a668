// File trees copied into and out of the quarantine through open folder descriptors: nothing here
// follows a link below the folder it is given.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/fs.h"
#include "helpers/folder.h"

namespace rookhollow::protect::tree {

// Permission bits by path relative to a copied entry ("" is the entry itself).
using Modes = std::map<std::string, int64_t>;

// The file beside a folder's copy that keeps the permission bits of everything in it.
std::string modes_path(const std::string& copy);
Modes read_modes(const std::string& copy);
base::Status write_modes(const std::string& copy, const Modes& modes);

// Owner and group by path relative to a copied folder, kept when root takes the copy so that a
// restore as root gives each entry back to its user.
using Owners = std::map<std::string, std::pair<int64_t, int64_t>>;
std::string owners_path(const std::string& copy);
Owners read_owners(const std::string& copy);
base::Status write_owners(const std::string& copy, const Owners& owners);

// What an entry must still be when it is acted on: the one that was read and copied.
struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  mode_t type = 0;
  off_t size = 0;
  struct timespec mtime {};
  struct timespec ctime {};
};
Identity identity_of(const struct stat& st);
// Same device, inode and type; for a regular file or link also the same size, modification and
// change time (a folder's own times move as its entries are removed, and those of a FIFO, socket
// or device as it is used).
bool same(const Identity& a, const Identity& b);
// The identities of everything copied, by path relative to the copied entry ("" is the entry).
using Identities = std::map<std::string, Identity>;

// The user extended attributes ("user.*") of an open file, by name; none when it has none or
// they cannot be read.
using Xattrs = std::vector<std::pair<std::string, std::string>>;
Xattrs read_xattrs(int fd);
// Sets them on an open file, as far as its file system takes them.
void write_xattrs(int fd, const Xattrs& x);
// Gives the open file `to` the user extended attributes and the modification time of `from`.
void keep_meta(int from, int to);

// The disk space a copy of the entry `name` of the folder open at `dirfd` takes (blocks in use,
// holes not counted), or an error when it cannot be walked.
base::Result<int64_t> space_for(int dirfd, const std::string& name, const std::string& shown);

// Copies the entry `name` of the folder open at `dirfd` to the new path `dst`: a link as a
// link, a folder with everything in it, a regular file; files 0600, folders 0700, each file and
// folder synced. A file with more names inside the copied folder is copied once and given the
// same names in the copy (links). A FIFO, socket or device holds no data and is never opened: a
// FIFO is made again in the copy (0600), a socket or device is not copied and is noted in
// `not_copied` as "<path below the entry> (<kind>, mode <octal>)". The permission bits of
// everything copied go into `modes`, what was copied into `ids`, the owners of what is below
// the entry into `owners` (a file that changed while it was copied is an error).
base::Status copy_out(int dirfd, const std::string& name, const std::string& shown,
                      const std::string& dst, Modes& modes, Identities* ids = nullptr,
                      Owners* owners = nullptr, std::vector<std::string>* not_copied = nullptr);

// Removes the entry `name` of the folder open at `dirfd` and everything in it that is still
// exactly what `ids` recorded; anything else (new, or changed since) stays, with the folders
// that hold it. Returns true when all of it went.
base::Result<bool> remove_copied(int dirfd, const std::string& name, const std::string& shown,
                                 const Identities& ids);

// What a private folder is for, by its name: ".rhc.<12 hex digits>.tmp" holds one entry taken
// under its own name; ".rhn.<12 hex digits>.tmp" holds a rewrite's new content as
// "n<its inode number>" (made empty as "w" first), or, once exchanged, what it displaced;
// ".rh.<12 hex digits>.tmp" is an older one holding "e" (taken) or "n" (new content).
enum class PrivateKind { kNone, kCapture, kRewrite, kOld };
PrivateKind private_kind(std::string_view name);

// A private folder made in an open folder, to take entries out of the way by one rename in the
// same file system: what is taken is exactly what stood at the name at that instant, and what
// arrives at the name afterwards (an editor's save, a new file) is not touched. It is held
// (flock) while this lives, so a later run knows a folder nobody holds for one a stopped run
// left (see resolve_leftover). The folder is removed when this goes, if it is empty by then.
class Private {
 public:
  static base::Result<Private> Make(int dirfd, const std::string& dir_shown,
                                    PrivateKind kind = PrivateKind::kCapture);
  Private(Private&&) noexcept = default;
  Private& operator=(Private&&) = delete;
  Private(const Private&) = delete;
  ~Private();

  int fd() const { return fd_.get(); }
  // Its name in the folder it was made in.
  const std::string& name() const { return name_; }
  // Its path, for messages.
  std::string shown(std::string_view entry = {}) const;
  // Moves the entry `name` of the folder into this one as `as`; false when nothing is there.
  base::Result<bool> Take(const std::string& name, const char* as);
  // Moves `as` back to `name`, never over anything that took the name meanwhile.
  base::Status Give(const char* as, const std::string& name);
  // Exchanges `as` with the entry `name` of the folder, in one step.
  base::Status Exchange(const char* as, const std::string& name);
  std::optional<struct stat> Stat(const char* as) const;
  // A fresh, empty file for new content, named "n<its inode number>" (set in `as`), so a later
  // run tells it from what an exchange brings in.
  base::Result<base::fs::Fd> Fresh(std::string& as);

 private:
  Private() = default;
  int dirfd_ = -1;
  base::fs::Fd fd_{};
  std::string name_;
  std::string dir_shown_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

// An entry a put-back found in its way (there before, or arrived while it ran) and took aside
// by one rename: held in a private folder of the folder it stood in, under its own name.
struct Displaced {
  base::fs::Fd dir;             // the folder it stood in
  std::optional<Private> priv;  // holds it as `name`
  std::string name;
  std::string shown;  // its path
};
using DisplacedList = std::vector<std::unique_ptr<Displaced>>;
// Takes the entry `name` of the folder open at `dirfd` aside into `out`; false when nothing is
// there.
base::Result<bool> displace(int dirfd, const std::string& name, const std::string& shown,
                            DisplacedList& out);

// Takes the entry `name` of the folder open at `dirfd` aside and removes it when `copy` holds
// all of it (true; also when nothing is there); else puts it back (false).
base::Result<bool> remove_covered(const std::string& copy, int dirfd, const std::string& name,
                                  const std::string& shown);

// True when the entry `name` of the folder open at `dirfd` holds nothing that `copy` does not
// hold byte for byte: nothing there, the same link, the same bytes, a FIFO where the copy has
// one, or a folder each of whose entries is covered by the copy's entry of that name.
bool covered(const std::string& copy, int dirfd, const std::string& name);
// The same with the copy as the entry `cname` of the folder open at `cdirfd`.
bool covered_at(int cdirfd, const std::string& cname, int dirfd, const std::string& name);

// True when what is recorded (a quarantine copy, or the form a strip left of one) holds all of
// the entry `name` of the folder open at `dirfd`.
using Recorded = std::function<bool(int dirfd, const std::string& name)>;

// Copies the entry `name` of the folder open at `dirfd` into the quarantine and records it as
// moved aside from `original`; true once it is recorded and gone from that folder.
using MoveAside = std::function<bool(int dirfd, const std::string& name, const std::string& shown,
                                     const std::string& original)>;

// Resolves the entry `name` of the folder open at `dirfd` (`dir_shown` is its path) when it is
// a private folder of ours (private_kind, a folder of this user, 0700, no link, the shape we
// make, held by nobody): an entry taken under its own name goes back there when the name is
// free, and is moved aside by `aside` when something else took the name and nothing recorded
// holds it; a new content of ours goes; anything else goes only when the entry now at its name
// or `recorded` holds all of it, else it stays and `kept` says where. A folder that is not
// ours, or that a running response holds, is left alone.
helpers::Leftover resolve_leftover(int dirfd, const std::string& dir_shown, const std::string& name,
                                   const Recorded& recorded, const MoveAside& aside = {});

// True when the regular file `name` of the folder open at `dirfd` has exactly `data`.
bool holds(int dirfd, const std::string& name, std::string_view data);

// Makes the entry `name` of the folder open at `dirfd` the same as `copy`, never writing over
// or removing anything it did not check: files, links and FIFOs are made aside and moved to
// their name only while it is free (RENAME_NOREPLACE), folders are merged (missing entries put
// back, identical ones left alone). Files that share one inode in the copy are put back as one
// file with all of those names. Whatever else stands in the way, or arrives while it runs, is
// taken aside into `aside` for the caller to keep. Files get the user extended attributes and
// the modification time of their copy (the top one `top_mtime` when given). Permission bits
// come from `top_mode` and `modes` where recorded; otherwise a file gets the mode of what stood
// at the name, or 0600, and a folder made anew 0700. Entries below the top one named in
// `owners` are given to that owner and group (the caller sets the top entry's). `step` is
// called before each move to a name ("settle") and before a folder's other entries are
// looked at ("merge").
base::Status put_back(const std::string& copy, int dirfd, const std::string& name,
                      const std::string& shown, int64_t top_mode, const Modes& modes,
                      const Owners& owners, DisplacedList& aside,
                      std::optional<struct timespec> top_mtime = std::nullopt,
                      const helpers::StepHook* step = nullptr);

}  // namespace rookhollow::protect::tree
