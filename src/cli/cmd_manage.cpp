// harden and config: apply the preventive editor/npm settings, show or change config.json.
#include <unistd.h>

#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "base/quote.h"
#include "cli/commands.h"
#include "cli/common.h"
#include "cli/flags.h"
#include "cli/manage.h"
#include "config/config.h"
#include "harden/harden.h"
#include "helpers/helpers.h"
#include "service/service.h"
#include "ui/ui.h"

namespace rookhollow::cli {
namespace {

// Settings whose values are secrets: never shown.
constexpr std::string_view kSecretKeys[] = {"upload_key", "webhook_url", "feedback_url",
                                            "upload_url"};

// The settings as printed by config: every non-empty secret replaced by "<redacted>".
base::json::Json shown_config(const config::Config& cfg) {
  base::json::Json j = cfg.ToJson();
  for (std::string_view key : kSecretKeys) {
    auto it = j.find(std::string(key));
    if (it != j.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      *it = "<redacted>";
    }
  }
  return j;
}

// Roots that may be mounted later are kept; the guard skips them until they exist.
void warn_missing_roots(ui::UI& u, const config::Config& next, const config::Config& before) {
  if (next.ScanRoots == before.ScanRoots) return;
  for (const auto& root : next.ScanRoots) {
    if (!base::fs::IsDir(helpers::expand(root))) {
      u.Warn("scan_roots: " + root + " is not a folder (yet); it is skipped until it exists");
    }
  }
}

}  // namespace

void DoHarden(const platform::Info& p, ui::UI& u, bool npm_opt_in, bool dry_run) {
  const auto editors = p.EditorSettings();
  if (editors.empty())
    u.Info("No VS Code-family editor found (VS Code, Cursor, VSCodium, Windsurf).");
  for (const auto& [name, path] : editors) {
    auto r = harden::Editor(path, dry_run, {}, p.Home);
    if (!r) {
      u.Warn(name + ": " + r.error().message);
    } else if (r->changed) {
      u.OK(name + ": " + (dry_run ? "would update" : "updated") + " " + path);
      for (const auto& line : r->lines) u.Info("   " + line);
    } else {
      u.OK(name + ": already hardened");
    }
  }
  if (!npm_opt_in) {
    u.Info("npm: ignore-scripts not changed (opt in with --npm-ignore-scripts)");
    return;
  }
  harden::Change c = harden::NPM(p.Home, dry_run);
  if (c.changed) {
    u.OK("npm: " + c.message);
  } else {
    u.Info("npm: " + c.message);
  }
}

int CmdHarden(const Args& args) {
  FlagSet fs("harden", "[options]");
  bool* npm = fs.Bool("npm-ignore-scripts", false, "also set ignore-scripts=true in ~/.npmrc");
  bool* undo_npm = fs.Bool("undo-npm", false, "remove ignore-scripts=true from ~/.npmrc");
  bool* dry_run = fs.Bool("dry-run", false, "show what would change");
  std::vector<std::string>* pre_commit =
      fs.List("pre-commit", "install a pre-commit hook in `REPO` (repeatable)");
  if (!ParseNoArgs(fs, args)) return 2;
  for (const char* other : {"npm-ignore-scripts", "dry-run", "pre-commit"}) {
    if (!fs.Exclusive({"undo-npm", other})) return 2;
  }
  if (!fs.NonEmpty({"pre-commit"})) return 2;
  // Every repository is checked before the editors are changed.
  for (const auto& repo : *pre_commit) {
    if (!harden::IsRepository(repo)) {
      InputError("--pre-commit " + base::Quote(repo) + ": not a git repository");
      return 2;
    }
  }

  Ctx c = MustCtx();
  ui::UI u = ui::New(false, false);
  if (*undo_npm) {
    if (harden::UndoNPM(c.P.Home)) {
      u.OK("npm ignore-scripts removed");
    } else {
      u.Info("npm ignore-scripts was not set");
    }
    return 0;
  }
  DoHarden(c.P, u, *npm, *dry_run);
  int code = 0;
  // The hook runs the installed program, or this one where none is installed, by its path.
  std::string program;
  if (!pre_commit->empty()) {
    const service::Manager m = service::New(c.P, c.DataDir);
    program = base::fs::IsRegular(m.Exe()) ? m.Exe() : m.Src;
  }
  for (const auto& repo : *pre_commit) {
    harden::Change ch = harden::PreCommit(repo, *dry_run, c.P.Home, program);
    if (ch.changed) {
      u.OK(repo + ": " + ch.message);
    } else if (ch.failed) {
      // A hook that could not be installed is a failure, said on standard error.
      ui::UI e = ui::New(false, false, {&std::cerr, ::isatty(STDERR_FILENO) == 1});
      e.Err(repo + ": " + ch.message);
      code = 2;
    } else {
      u.Warn(repo + ": " + ch.message);
    }
  }
  return code;
}

int CmdConfig(const Args& args) {
  FlagSet fs("config", "[--set key=value ...]");
  std::vector<std::string>* set =
      fs.List("set", "set `key=value` (repeatable; lists are comma-separated)");
  bool* as_json = fs.Bool("json", false,
                          "standard output carries only the settings as JSON (messages go to "
                          "standard error)");
  auto rest = ParseInterspersed(fs, args);
  if (!rest) return 2;

  ui::UI u = ui::New(false, false, *as_json ? ui::Stderr() : ui::Stdout());
  std::vector<std::string> items = *set;
  items.insert(items.end(), rest->begin(), rest->end());
  // Every item is checked before anything is read or written.
  auto apply = [&](config::Config& cfg) {
    for (const auto& item : items) {
      const size_t eq = item.find('=');
      if (eq == std::string::npos) {
        u.Err("expected key=value, got " + item);
        return false;
      }
      if (auto st =
              cfg.Set(std::string_view(item).substr(0, eq), std::string_view(item).substr(eq + 1));
          !st) {
        u.Err(st.error().message);
        return false;
      }
    }
    return true;
  };
  config::Config checked = config::Default();
  if (!apply(checked)) return 2;

  Ctx c = MustCtx();
  if (!items.empty()) {
    // Every item is applied to the settings as they are on disk at the moment of saving (under
    // a lock, so concurrent changes all stay); one bad item leaves config.json as it was.
    bool rejected = false;
    auto saved = config::Update(c.DataDir, [&](config::Config& next) -> base::Status {
      const config::Config before = next;
      if (!apply(next)) {
        rejected = true;
        return base::Fail("rejected");
      }
      warn_missing_roots(u, next, before);
      return {};
    });
    if (!saved) {
      if (!rejected) u.Err(saved.error().message);
      return 2;
    }
    c.Cfg = std::move(saved->Cfg);
    u.OK("config saved");
  }
  // Printed for a person to read: "<redacted>" as written, not \u003credacted\u003e.
  Out(base::json::Dump(shown_config(c.Cfg), {.indent = "  ", .escape_html = false}) + "\n");
  return 0;
}

void RegisterHardenCommand() {
  Register("harden", "apply preventive editor/npm settings", CmdHarden);
}

void RegisterConfigCommand() { Register("config", "show or change settings", CmdConfig); }

}  // namespace rookhollow::cli
