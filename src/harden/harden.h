// Hardening of the developer's own settings against the campaign's entry points:
// - VS Code-family editors: no automatic tasks on folder open, workspace trust on and asking
//   (the editor's settings.json patched in place, comments and layout kept, with a backup);
// - npm: "ignore-scripts=true" in ~/.npmrc (on request, and undone on request);
// - git: a pre-commit hook that runs `rookhollow check-staged`, chained to an earlier hook.
//
// Files are replaced through a temp file and a rename; a file that is a symbolic link is
// replaced at the link's target, so a settings file or dotfile kept elsewhere stays linked, and
// an existing file keeps its mode. The content of ~/.npmrc (it holds registry tokens) never
// appears in a message.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"

namespace rookhollow::harden {

// What Editor did (or would do, in a dry run).
struct EditorChange {
  bool changed = false;
  // One line per setting changed: "<key>: <old value or <unset>> -> <new value>".
  std::vector<std::string> lines;
};

// What NPM and PreCommit did: changed, and a message for the user.
struct Change {
  bool changed = false;
  std::string message;
  bool failed = false;  // the change was wanted but could not be made (message says why)
};

// The time source for backup names; empty means the system clock.
using Clock = std::function<base::timefmt::Time()>;

// Sets the six hardening settings that differ in an editor's settings file (created with its
// folder when missing). With `home`, the file and its folder must lead below it: a settings
// folder or file linked elsewhere is an error ("<path> leads outside the home folder"), and
// every write goes through a handle on the folder opened below home without following links. Before
// rewriting a file with content it saves the old bytes as
// "<path>.rookhollow-<unix seconds>.bak" (mode 0600), keeping the newest two such backups.
// Nothing is written in a dry run or when nothing differs. Errors: the file cannot be read,
// parsed ("could not parse <path> (<reason>); set task.allowAutomaticTasks=off by hand"), is not
// an object ("<path> is not a JSON object"), or the patch or the write fails; the file is then
// left as it was.
base::Result<EditorChange> Editor(const std::string& path, bool dry_run, const Clock& clock = {},
                                  const std::string& home = {});

// The value of "task.allowAutomaticTasks" in a settings file in its plain form ("off", "on",
// "true", ...), or "<unset>", "<no settings.json>" (unreadable) or "<parse error>".
std::string EditorStatus(const std::string& path);

// Sets "ignore-scripts=true" in <home>/.npmrc, replacing any other ignore-scripts line.
// (false, "already set") when it is set; a file that exists but cannot be read is never
// rewritten (false, the read error); a failed write gives (false, the write error), as does a
// ~/.npmrc linked outside home.
Change NPM(const std::string& home, bool dry_run);

// Removes the "ignore-scripts=true" lines from <home>/.npmrc: true when a line was removed and
// the file was written.
bool UndoNPM(const std::string& home);

// Installs the pre-commit hook where git runs the repository's hooks: the folder core.hooksPath
// names as git reads its configuration (the system's, the user's and the repository's), made
// when missing, else <git folder>/hooks. A folder husky generates (".husky/_") or one outside the
// repository and `home` is refused, naming core.hooksPath and the line to add by hand. A
// "pre-commit.pre-rookhollow" without a "pre-commit" is left by an install that was stopped: it
// is chained, and a temp file of that install is removed. An earlier executable hook is moved to
// "pre-commit.pre-rookhollow" and run after the check; an earlier hook that is not executable
// (git never ran it) is moved aside too but not chained. The hook is never written while an
// earlier hook is still in place: when it cannot be moved aside, or when
// "pre-commit.pre-rookhollow" already exists, nothing changes and the message says why. A .git
// or hooks folder linked outside the repository and `home` is refused, and every change goes
// through a handle on the hooks folder. A dry run says what it would do ("would install ...").
// The hook runs `program` (an absolute path) by that path, never a "rookhollow" found on PATH;
// when it is missing there the hook says why and refuses the commit, unless
// ROOKHOLLOW_SKIP_PRECOMMIT=1 is set. A hook this program wrote before, with another path or in
// an older form, is rewritten ("updated ...").
Change PreCommit(const std::string& repo, bool dry_run, const std::string& home,
                 const std::string& program);
namespace testing {
// Called by PreCommit before each change it makes to the hooks folder ("move aside", "write");
// a test stops the install there as a kill would.
inline std::function<void(std::string_view step)> OnHookStep;
}  // namespace testing

// Whether `repo` is a git repository PreCommit can install into (its hooks folder exists or
// core.hooksPath names one).
bool IsRepository(const std::string& repo);

// The JSON Pointer (RFC 6901) of a top-level key: "/" and the key, "~" as "~0", "/" as "~1".
std::string json_pointer(std::string_view key);

// The Unix time in a backup name ("...rookhollow-1700000000.bak"); 0 when it does not read.
int64_t bak_time(std::string_view name);

}  // namespace rookhollow::harden
