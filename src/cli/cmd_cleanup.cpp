// cleanup: show what Rookhollow occupies on disk and remove what is past its limits.
#include <fmt/format.h>

#include <memory>
#include <string>
#include <vector>

#include "base/quote.h"
#include "cli/cleanup.h"
#include "cli/feedback.h"
#include "cli/flags.h"
#include "cli/guard.h"
#include "guard/guard.h"

namespace rookhollow::cli {
namespace {

constexpr std::string_view kLimitsSentence =
    "Limits are settings: journal_keep_mb, journal_keep_days, quarantine_keep_days, "
    "quarantine_keep_mb, clone_keep_days, clone_keep_mb (0 = no limit).";

// The upload's unsent test, holding its own uploader.
journal::UnsentTest unsent_test(feedback::Uploader up) {
  // The returned test owns the uploader through a shared pointer, so it stays usable after the
  // caller's own uploader is gone, and copies of the test ask the same one.
  auto u = std::make_shared<feedback::Uploader>(std::move(up));
  return [u](const std::string& archive) { return u->Unsent(archive); };
}

}  // namespace

void PrintCleanup(ui::UI& u, const std::string& data_dir, const config::Config& cfg,
                  const housekeep::Report& r, bool dry_run) {
  u.Section("DISK USE  " + data_dir);
  const auto items = housekeep::Usage(data_dir, cfg);
  u.P("  {:<12} {:>10}   {}", "store", "size", "limit");
  for (const auto& i : items) u.P("  {:<12} {:>10}   {}", i.Name, housekeep::MB(i.Bytes), i.Limit);
  u.P("  {:<12} {:>10}", "total", housekeep::MB(housekeep::Total(items)));
  u.P("");
  if (r.empty()) {
    // A store over its size limit with nothing the limits remove is not "nothing past".
    bool over = false;
    for (const auto& i : items) {
      // A cap of 0 or less means no limit, and a store exactly at its cap is not over it.
      if (i.Cap <= 0 || i.Bytes <= i.Cap) continue;
      over = true;
      u.Warn(
          fmt::format("Nothing could be removed, yet {} uses {} against its limit of {}: what "
                      "it holds is not removed by the limits.",
                      i.Name, housekeep::MB(i.Bytes), housekeep::MB(i.Cap)));
    }
    if (!over) u.OK("Nothing is past its limit. The guard checks this once a day.");
    return;
  }
  for (const auto& l : r.Lines) {
    std::string line = fmt::format("{} {} {} ({})", dry_run ? "Would remove" : "Removed", l.Count,
                                   l.What, housekeep::MB(l.Bytes));
    if (!l.Note.empty()) line += ": " + l.Note;
    u.Info(line);
  }
  if (dry_run) {
    u.Info(fmt::format("Dry run: nothing was removed. `rookhollow cleanup` frees {}.",
                       housekeep::MB(r.Bytes())));
  } else {
    u.OK(housekeep::MB(r.Bytes()) + " freed.");
  }
  u.Info(kLimitsSentence);
}

int CmdCleanup(const Args& args) {
  FlagSet fs("cleanup", "[--dry-run]");
  bool* dry_run = fs.Bool("dry-run", false, "show what would be removed; remove nothing");
  if (!ParseNoArgs(fs, args)) return 2;
  Ctx c = MustCtx();
  ui::UI u = ui::New(false, false);
  feedback::Uploader up = NewUploader(c.DataDir, c.Cfg, c.P.Home, c.P.Hostname, c.P.OS);
  journal::JournalPtr j = OpenJournal(c);
  housekeep::Report r = housekeep::Run(housekeep::RunOptions{
      .DataDir = c.DataDir,
      .Cfg = c.Cfg,
      .DryRun = *dry_run,
      .Journal = j,
      .Unsent = unsent_test(std::move(up)),
  });
  // Comes after the run because PrintCleanup measures the data folder itself: the table shows what
  // is left after the removal or, on a dry run, what is there now.
  PrintCleanup(u, c.DataDir, c.Cfg, r, *dry_run);
  return 0;
}

std::string DiskSummary(const Ctx& c) {
  const auto items = housekeep::Usage(c.DataDir, c.Cfg);
  std::string parts;
  for (const auto& i : items) {
    // A store below 1 MiB (1048576 bytes) is left out of the brackets but still counts in the
    // total, so the listed parts can add up to less than the figure in front.
    if (i.Bytes < (1ll << 20)) continue;
    if (!parts.empty()) parts += ", ";
    parts += i.Name + " " + housekeep::MB(i.Bytes);
  }
  std::string out = housekeep::MB(housekeep::Total(items));
  if (!parts.empty()) out += " (" + parts + ")";
  return out + ". Limits and cleanup: rookhollow cleanup";
}

std::chrono::milliseconds HousekeepingInterval(const config::Config&) {
  return std::chrono::hours(24);
}

void HousekeepingTask(guard::Guard& g) {
  // Does not wait: when the flag is taken, this turn is skipped. EventUploadTask takes the same
  // flag for its upload thread, so cleanup does not remove archives while that thread is working
  // through them.
  if (!TryTakeJobBusy()) return;
  // Gives the flag back on each way out, exceptions included; if it stayed taken, later uploads
  // and cleanups would be skipped. It is declared before the uploader and the report, so it is
  // destroyed after them and the flag is freed last.
  struct Release {
    ~Release() { ReleaseJobBusy(); }
  } release;
  feedback::Uploader up = NewUploader(g.DataDir, g.Cfg, g.P.Home, g.P.Hostname, g.P.OS);
  housekeep::Report r = housekeep::Run(housekeep::RunOptions{
      .DataDir = g.DataDir,
      .Cfg = g.Cfg,
      .DryRun = false,
      .Journal = g.J,
      .Unsent = unsent_test(std::move(up)),
      .Now = g.AgeNow(),
  });
  // A run that found nothing to remove leaves no log line, so the daily task stays silent in the
  // normal case.
  if (!r.empty()) g.Log("housekeeping: " + r.String());
}

void RegisterCleanupCommand() {
  Register("cleanup", "show what Rookhollow occupies on disk and remove what is past its limits",
           CmdCleanup);
  // The interval is given as a function of the settings, the same shape the feedback tasks use,
  // although this one returns a fixed day.
  GuardHooks.Periodic.push_back(
      guard::PeriodicTask{"housekeeping", HousekeepingInterval, HousekeepingTask});
}

}  // namespace rookhollow::cli
