// Console output of github-clean: the lines of a running pass, each repository's result, the
// summary of a pass with its closing advice, the table of remembered progress and the numbered
// list of repositories. Text that comes from outside (repository and branch names, finding
// titles and paths, error texts) is printed with its control characters escaped.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "ghclean/ghclean.h"
#include "github/github.h"
#include "remediate/remediate.h"
#include "ui/ui.h"

namespace rookhollow::cli {

// The event function handed to the session: prints each repository's start, the fixer's
// progress lines and the repository's result as they come. The UI must outlive it.
ghclean::EventFunc SessionEvents(ui::UI& u);

// One repository's outcome: its error alone, or a line per branch with its fixed files and
// findings, then its history findings.
void PrintResult(ui::UI& u, const remediate::Result& r);

// The SUMMARY block and the closing advice of one pass; returns the exit code (0 or 1).
int Summarize(ui::UI& u, const std::vector<remediate::Result>& results, bool apply,
              std::chrono::nanoseconds duration);

// The table of remembered progress (--progress).
void PrintProgress(ui::UI& u, remediate::State& state);

// The numbered list of repositories (--list, --select).
void PrintRepoList(ui::UI& u, const std::vector<github::Repo>& repos);

// "private", "fork" and "archived" as they apply, joined by ", ".
std::string RepoTag(const github::Repo& r);

// A stored RFC 3339 time as "2006-01-02 15:04" (unchanged when shorter than 16 bytes).
std::string ShownTime(std::string_view stored);

// `s` padded with blanks on the right to `width` characters (code points), as %-Ns does.
std::string PadRight(std::string_view s, size_t width);

}  // namespace rookhollow::cli
