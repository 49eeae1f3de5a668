// File trees copied into and out of the quarantine through open folder descriptors: nothing here
// follows a link below the folder it is given.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace rookhollow::protect::tree {

// Permission bits by path relative to a copied entry ("" is the entry itself).
using Modes = std::map<std::string, int64_t>;

// The file beside a folder's copy that keeps the permission bits of everything in it.
std::string modesPath(const std::string& copy);
Modes readModes(const std::string& copy);
base::Status writeModes(const std::string& copy, const Modes& modes);

// Copies every byte of `in` to `out`.
base::Status copyBytes(int in, int out, const std::string& src, const std::string& dst);

// Copies the entry `name` of the folder open at `dirfd` to the new path `dst`: a link as a
// link, a folder with everything in it, a regular file (anything else is an error); files
// 0600, folders 0700. The permission bits of everything copied go into `modes`.
base::Status copyOut(int dirfd, const std::string& name, const std::string& shown,
                     const std::string& dst, Modes& modes);

// True when the entry `name` of the folder open at `dirfd` holds nothing that `copy` does not
// hold byte for byte: nothing there, the same link, the same bytes, or a folder each of whose
// entries is covered by the copy's entry of that name.
bool covered(const std::string& copy, int dirfd, const std::string& name);

// True when the regular file `name` of the folder open at `dirfd` has exactly `data`.
bool holds(int dirfd, const std::string& name, std::string_view data);

// Makes the entry `name` of the folder open at `dirfd` the same as `copy`: files and links are
// replaced by rename from a temp file, folders are merged (missing entries put back, identical
// ones left alone, others replaced, extra ones removed). Permission bits come from `top_mode`
// and `modes` where recorded; otherwise a file keeps the mode of the file it replaces, or gets
// 0600, and a folder made anew 0700.
base::Status putBack(const std::string& copy, int dirfd, const std::string& name,
                     const std::string& shown, int64_t top_mode, const Modes& modes);

// Creates a fresh temp file for `name` in the folder open at `dirfd` (never an existing name,
// never through a link); sets `tmp` to its name. Returns the descriptor.
base::Result<int> createTemp(int dirfd, const std::string& name, const std::string& shown,
                             std::string& tmp);

}  // namespace rookhollow::protect::tree
