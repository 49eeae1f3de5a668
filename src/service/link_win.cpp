// The Windows half of the command link: the installation folder on the user Path, read and
// written through a UserPathStore (the registry).
#include "base/strings.h"
#include "service/backend.h"
#include "service/service.h"

namespace rookhollow::service {

// Empty entries are dropped, so "C:\a;;C:\b;" gives two entries. A caller that joins the result
// and writes it back thereby loses stray semicolons too.
std::vector<std::string> split_path(std::string_view value) {
  std::vector<std::string> out;
  for (auto e : base::strings::Split(value, ";")) {
    if (!e.empty()) out.emplace_back(e);
  }
  return out;
}

// Case and trailing backslashes do not count, so "C:\Tools\" equals "c:\tools".
bool same_path(std::string_view a, std::string_view b) {
  return base::strings::EqualFold(base::strings::TrimRight(a, "\\"),
                                  base::strings::TrimRight(b, "\\"));
}

std::string add_user_path(UserPathStore& store, const std::string& dir, bool dry_run) {
  auto cur = store.Read();
  if (!cur) return "could not read the user PATH: " + cur.error().message;
  auto entries = split_path(cur->Value);
  for (const auto& e : entries) {
    if (same_path(e, dir)) return dir + " is on your user PATH";
  }
  // Tested after the search, so a dry run still reports a folder that is already there.
  if (dry_run) return "would add " + dir + " to your user PATH";
  entries.push_back(dir);
  // The Expand flag that came with the value goes back unchanged: an edit of the entries must not
  // alter how the value is marked.
  if (auto s = store.Write({base::strings::Join(entries, ";"), cur->Expand}); !s) {
    return "could not update the user PATH: " + s.error().message;
  }
  return "added " + dir + " to your user PATH (open a new terminal to use 'rookhollow')";
}

void remove_user_path(UserPathStore& store, const std::string& dir) {
  auto cur = store.Read();
  if (!cur) return;
  std::vector<std::string> kept;
  bool dropped = false;
  for (auto& e : split_path(cur->Value)) {
    if (same_path(e, dir)) {
      dropped = true;
    } else {
      kept.push_back(std::move(e));
    }
  }
  // Without a match nothing is written, so a Path that never held the folder keeps its exact text.
  if (dropped) (void)store.Write({base::strings::Join(kept, ";"), cur->Expand});
}

namespace internal {
namespace {

class WindowsUserLink final : public UserLink {
 public:
  std::string Link(const Manager& m, bool dry_run) const override {
    return add_user_path(path_store(m), m.P.InstallDir(), dry_run);
  }
  void Unlink(const Manager& m) const override {
    remove_user_path(path_store(m), m.P.InstallDir());
  }
  // With false, Manager::RemoveProgram returns an empty text before it touches the copy, its
  // ".old" or the folder.
  bool RemovesProgram() const override { return false; }
};

}  // namespace

const UserLink& WindowsLink() {
  static const WindowsUserLink l;
  return l;
}

}  // namespace internal

}  // namespace rookhollow::service
