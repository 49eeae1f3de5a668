/*
 * Renders what a github-clean pass reports as lines on a ui::UI. During a pass, the function from
 * SessionEvents receives each event and passes finished repositories to PrintResult; afterwards
 * Summarize turns the collected results into totals, advice and the exit code. The progress table
 * and the repository list are separate views that need no pass. Nothing is kept between calls:
 * column widths and totals are worked out afresh from the arguments each time.
 */
#include "cli/ghclean_output.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <type_traits>
#include <variant>

#include "base/quote.h"
#include "base/strings.h"
#include "findings/finding.h"

namespace rookhollow::cli {
namespace {

namespace strs = base::strings;
using findings::Severity;

std::string safe(std::string_view s) { return base::EscapeControls(s); }

// Turns a branch's status into one coloured phrase. The statuses are tested one by one, and a
// value that matches none of them ends in the error line with b.Error, so a new status needs its
// own test here or it will read as an error.
std::string branch_status(const ui::UI& u, const remediate::Branch& b) {
  const std::string& s = b.Status;
  if (s == remediate::kClean) return u.C("BOLD_GREEN", "clean");
  if (s == remediate::kManual) {
    std::string text =
        fmt::format("needs review  {} finding(s) Rookhollow does not auto-fix", b.Findings.size());
    // Fixes that went out before the rest was found still left.
    if (!b.Commit.empty()) {
      text += fmt::format(" (fixed {} file(s), pushed {})", b.Fixed.size(), safe(b.Commit));
    }
    return u.C("BOLD_YELLOW", text);
  }
  if (s == remediate::kPushed) {
    return u.C("BOLD_GREEN",
               fmt::format("fixed  {} file(s), pushed {}", b.Fixed.size(), safe(b.Commit)));
  }
  if (s == remediate::kInfected) {
    return u.C("BOLD_RED", fmt::format("INFECTED  {} file(s) would be fixed", b.Fixed.size()));
  }
  if (s == remediate::kPushFailed) {
    return u.C("BOLD_RED", "fixed locally, PUSH FAILED: " + safe(b.Error));
  }
  if (s == remediate::kInterrupted) return u.C("BOLD_YELLOW", "interrupted");
  return u.C("BOLD_RED", "error: " + safe(b.Error));
}

// The files a payload-companions note is about, as its details list them: the lines between
// the one naming the commit and the closing sentence.
std::vector<std::string> companion_files(const findings::Finding& f) {
  // Other categories give an empty list, so PrintResult can call this for each warning without
  // checking the category first.
  if (f.Category != "payload_companions") return {};
  const auto lines = strs::Split(f.Details, "\n");
  std::vector<std::string> out;
  // Five lines yield the middle three, and one or two lines yield nothing. Writing i + 1 < size()
  // instead of i < size() - 1 keeps the unsigned subtraction from wrapping round.
  for (size_t i = 1; i + 1 < lines.size(); ++i) {
    if (auto file = strs::TrimSpace(lines[i]); !file.empty()) out.emplace_back(file);
  }
  return out;
}

}  // namespace

// Text already at or over the width comes back whole, never cut, so a long value pushes the
// columns after it to the right.
std::string PadRight(std::string_view s, size_t width) {
  std::string out(s);
  for (size_t n = strs::RuneCount(s); n < width; ++n) out += ' ';
  return out;
}

// Cuts after the minutes and swaps the "T" for a blank. The zone is dropped, not converted, so the
// time shown is in whatever zone it was stored in.
std::string ShownTime(std::string_view stored) {
  if (stored.size() < 16) return std::string(stored);
  std::string out(stored.substr(0, 16));
  if (auto t = out.find('T'); t != std::string::npos) out[t] = ' ';
  return out;
}

std::string RepoTag(const github::Repo& r) {
  std::vector<std::string> tags;
  if (r.Private) tags.emplace_back("private");
  if (r.Fork) tags.emplace_back("fork");
  if (r.Archived) tags.emplace_back("archived");
  return strs::Join(tags, ", ");
}

ghclean::EventFunc SessionEvents(ui::UI& u) {
  return [&u](const ghclean::Event& ev) {
    // The branch is picked at compile time for each event type, so each one may use fields that
    // only its own type has. An event type without a branch here prints nothing.
    std::visit(
        [&u](const auto& e) {
          using T = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<T, ghclean::RepoStarted>) {
            u.P("");
            // Index counts from 0, so the first of 12 repositories shows as [1/12].
            u.P("  {} {}", u.C("BOLD_CYAN", fmt::format("[{}/{}]", e.Index + 1, e.Total)),
                u.C("BOLD", safe(e.Repo.FullName)));
          } else if constexpr (std::is_same_v<T, ghclean::Log>) {
            u.Progress(e.Msg);
          } else if constexpr (std::is_same_v<T, ghclean::RepoDone>) {
            PrintResult(u, e.Result);
          }
        },
        ev);
  };
}

void PrintResult(ui::UI& u, const remediate::Result& r) {
  // Tested before the error check because an interrupted result carries its text in Error too; the
  // other way round it would print as an error instead of a warning. Both cases return before any
  // branch line.
  if (r.Interrupted) {
    u.Warn(safe(r.Error));
    return;
  }
  if (!r.Error.empty()) {
    u.Err(r.Error);
    return;
  }
  for (const auto& b : r.Branches) {
    const std::string name = PadRight(u.C("BOLD", safe(b.Name)), 30);
    // A resumed branch that is clean or pushed gets a single dim line and skips its files and
    // findings. A resumed branch with another status, such as one left for review, falls through
    // and is printed in full again.
    if (b.Resumed && b.Status == remediate::kClean) {
      u.P("    {} {}", name,
          u.C("DIM", "clean, unchanged since verified " + safe(ShownTime(b.At))));
      continue;
    }
    if (b.Resumed && b.Status == remediate::kPushed) {
      u.P("    {} {}", name,
          u.C("DIM", fmt::format("fixed earlier ({}, pushed {}), unchanged since",
                                 safe(ShownTime(b.At)), safe(b.Commit))));
      continue;
    }
    u.P("    {} {}", name, branch_status(u, b));
    for (const auto& line : b.Fixed) u.P("      - {}", safe(line));
    for (const auto& f : b.Findings) {
      if (!f) continue;
      // High and above are listed only when the branch is left for manual review, while a warning
      // becomes a note whatever the status. A finding that meets neither test prints nothing.
      if (f->Severity >= Severity::kHigh && b.Status == remediate::kManual) {
        u.P("      {} {}  {}", u.Mark("warn", "!"), safe(f->Title), u.C("DIM", safe(f->Path)));
      } else if (f->Severity == Severity::kWarning) {
        u.P("      {} {}", u.C("YELLOW", "note:"), safe(f->Title));
        for (const auto& file : companion_files(*f)) u.P("            {}", safe(file));
        // Split before escaping, so that each line of the advice gets its own indent and no line
        // break is handed to safe().
        for (auto line : strs::Split(f->Remediation, "\n")) {
          u.P("            {}", safe(strs::TrimSpace(line)));
        }
      }
    }
  }
  for (const auto& f : r.History) {
    if (f) u.P("    {} {}", u.C("YELLOW", "history:"), safe(f->Title));
  }
}

int Summarize(ui::UI& u, const std::vector<remediate::Result>& results, bool apply,
              std::chrono::nanoseconds duration) {
  u.Section("SUMMARY");
  // The qualified name picks the counting function of the ghclean namespace over this one. The
  // rows, the advice and the exit code all come from this one set of counts.
  const ghclean::Summary s = ghclean::Summarize(results, apply);
  auto row = [&u](std::string_view label, std::string_view value) {
    u.P("  {:<24} {}", label, value);
  };
  std::string pushed = std::to_string(s.Pushed);
  // With Pushed at 5 and PushedEarlier at 2 the cell reads "5 (2 in earlier runs)".
  if (s.PushedEarlier > 0) pushed += fmt::format(" ({} in earlier runs)", s.PushedEarlier);

  row("Repositories:", std::to_string(results.size()));
  row("Branches clean:", std::to_string(s.Clean));
  if (apply) {
    row("Branches fixed+pushed:", u.C("BOLD_GREEN", pushed));
  } else {
    row("Branches infected:", u.C("BOLD_RED", std::to_string(s.Infected)));
    // A pass without --apply can still count pushed branches, such as those fixed by earlier runs;
    // at zero the row is left out.
    if (s.Pushed > 0) row("Branches fixed+pushed:", pushed);
  }
  if (s.Earlier > 0) {
    row("Verified by earlier runs:",
        fmt::format("{} of the branches above, unchanged since", s.Earlier));
  }
  // Failed and Errors share one row, and the same sum decides below whether the advice on
  // protected branches is printed.
  if (s.Failed + s.Errors > 0) {
    row("Failed:", u.C("BOLD_RED", std::to_string(s.Failed + s.Errors)));
    for (const auto& line : s.FailedList) u.P("    {} {}", u.Mark("err", "x"), safe(line));
  }
  if (s.Manual > 0) {
    row("Need manual review:", u.C("BOLD_YELLOW", std::to_string(s.Manual)));
    for (const auto& line : s.ManualList) u.P("    {} {}", u.Mark("warn", "!"), safe(line));
  }
  if (s.Interrupted > 0) {
    row("Interrupted:",
        u.C("BOLD_YELLOW", fmt::format("{} (checked again next run)", s.Interrupted)));
  }
  // Converting to double keeps the fraction until the format rounds it, so 1.6 seconds shows as
  // "2s".
  const double secs = std::chrono::duration<double>(duration).count();
  row("Duration:", fmt::format("{:.0f}s", secs));
  u.P("");

  // Uses PushedNow and not Pushed, so a run that only met fixes from earlier runs does not repeat
  // the advice to rotate the token.
  if (apply && s.PushedNow() > 0) {
    u.OK(
        "Pushed fixes. Now: rotate this token and every secret those repos or their CI could "
        "read,");
    u.P("      review GitHub > Settings > Applications and Deploy keys, and ask collaborators to "
        "git pull.");
    u.Info("Quarantined originals: rookhollow history");
  }
  if (!apply && s.Infected > 0) {
    u.Warn(
        "Dry run. Re-run with --apply to commit and push these fixes. The downloaded "
        "repositories are kept, so nothing is cloned twice.");
  }
  if (s.Failed + s.Errors > 0) {
    u.Info(
        "Protected branches: allow the push temporarily or open a PR from a clean branch. "
        "Archived repos must be unarchived first.");
  }
  return s.ExitCode();
}

namespace {

// Shared by both ends of PrintProgress. The size is divided by 1 << 20, so 157286400 bytes show as
// 150 MB.
void kept_clone_line(ui::UI& u, int64_t count, int64_t bytes) {
  u.P("  {} repositories with branches still to fix are kept on disk for --apply ({:.0f} MB); "
      "removed after a few days (clone_keep_days) or by --fresh.",
      count, static_cast<double>(bytes) / static_cast<double>(1 << 20));
}

}  // namespace

void PrintProgress(ui::UI& u, remediate::State& state) {
  u.Section("GITHUB CLEAN PROGRESS");
  const std::vector<remediate::Progress> rows = state.Progress();
  const auto [clones, clone_bytes] = state.Clones();
  if (rows.empty()) {
    // Clones can be on disk although no branch is recorded yet, so this early exit prints their
    // line as well.
    u.P("  Nothing is remembered yet. A run records every branch it finishes.");
    if (clones > 0) kept_clone_line(u, clones, clone_bytes);
    return;
  }
  size_t w = 0;
  for (const auto& p : rows) w = std::max(w, p.Repo.size());
  u.P("  {}  {:>6} {:>6} {:>6} {:>8}  {}", PadRight("repository", w), "clean", "fixed", "review",
      "infected", "last verified");
  int64_t clean = 0, pushed = 0, manual = 0, infected = 0;
  for (const auto& p : rows) {
    u.P("  {}  {:>6} {:>6} {:>6} {:>8}  {}", PadRight(safe(p.Repo), w), p.Clean, p.Pushed, p.Manual,
        p.Infected, safe(ShownTime(p.Last)));
    clean += p.Clean;
    pushed += p.Pushed;
    manual += p.Manual;
    infected += p.Infected;
  }
  u.P("");
  // Infected branches are left out of the verified total and get their own line: 10 clean, 2
  // fixed, 1 for review and 3 infected read as 13 branches verified, then 3 found infected.
  u.P("  {} repositories, {} branches verified: {} clean, {} fixed and pushed, {} need manual "
      "review.",
      rows.size(), clean + pushed + manual, clean, pushed, manual);
  if (infected > 0) {
    u.P("  {} found infected by a dry run and not fixed yet: rookhollow github-clean --apply",
        infected == 1 ? std::string("1 branch was") : fmt::format("{} branches were", infected));
  }
  u.P("  A branch is checked again when its tip commit changes, or when Rookhollow or its "
      "indicators are updated.");
  if (clones > 0) kept_clone_line(u, clones, clone_bytes);
  u.P("  rookhollow github-clean --fresh   forget this and check everything");
}

void PrintRepoList(ui::UI& u, const std::vector<github::Repo>& repos) {
  u.Section("REPOSITORIES");
  size_t w = 0;
  for (const auto& r : repos) w = std::max(w, r.FullName.size());
  // The number shown is the vector index plus one, and SelectRepos subtracts the one again. Its
  // picks are right only because it indexes the same vector, in the same order, that was printed
  // here.
  for (size_t i = 0; i < repos.size(); ++i) {
    const auto& r = repos[i];
    u.P("  {:>3}  {}  {} {}", i + 1, PadRight(safe(r.FullName), w),
        PadRight(safe(r.DefaultBranch), 10), u.C("DIM", RepoTag(r)));
  }
}

}  // namespace rookhollow::cli
