// help: the embedded command reference, rendered for the terminal and paged when long.
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/exec.h"
#include "base/quote.h"
#include "base/strings.h"
#include "cli/commands.h"
#include "cli/common.h"
#include "docs/docs.h"
#include "ui/ui.h"

namespace rookhollow::cli {
namespace {

namespace str = base::strings;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// A whole number greater than 40, capped at 100.
std::optional<int> usable_width(std::string_view s) {
  int n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || p != s.data() + s.size() || n <= 40) return std::nullopt;
  return std::min(n, 100);
}

docs::StyleFn style(const ui::UI& u) {
  return [&u](std::string_view kind, std::string_view text) -> std::string {
    if (kind == "label") return u.C("BOLD_CYAN", text);
    if (kind == "heading") return u.C("BOLD", text);
    if (kind == "code") return u.C("DIM", text);
    return std::string(text);
  };
}

void help_topics(const ui::UI& u, void (*write)(std::string_view) = Out) {
  docs::NameLists n = docs::Names();
  std::string out = u.C("BOLD", "Commands:  ") + str::Join(n.Commands, ", ") + "\n";
  out += u.C("BOLD", "Topics:    ") + str::Join(n.Sections, ", ") + ", all\n";
  out +=
      "\nExamples: rookhollow help install     rookhollow help github-clean     rookhollow help "
      "config-keys\n";
  write(out);
}

// `tput cols` with this program's standard input, so that it can ask the terminal even when its
// output goes to a pipe; error messages are discarded. Empty unless it exits with success.
std::string tput_cols() {
  base::exec::Command c;
  c.name = "tput";
  c.args = {"cols"};
  c.in = base::exec::Stdio::kInherit;
  c.err = base::exec::Stdio::kNull;
  c.same_group = true;
  c.timeout = std::chrono::seconds(5);
  c.output_cap = 4096;
  auto o = base::exec::Run(c);
  if (!o.ok() || o.timed_out) return "";
  return o.out;
}

int term_width() {
  if (auto w = usable_width(env("COLUMNS"))) return *w;
  if (auto w = usable_width(str::TrimSpace(tput_cols()))) return *w;
  return 80;
}

// Runs the pager with `text` on its standard input and this program's own output streams.
// True when it started and exited with success.
bool run_pager(const std::string& path, const std::vector<std::string>& args,
               std::string_view text) {
  base::exec::Command c;
  c.name = path;
  c.args = args;
  c.input = std::string(text);
  c.out = c.err = base::exec::Stdio::kInherit;
  c.same_group = true;  // it reads keys from the terminal in the foreground
  std::fflush(stdout);
  std::fflush(stderr);
  return base::exec::Run(c).ok();
}

int page(const std::string& text) {
  const bool long_text = std::count(text.begin(), text.end(), '\n') > 40;
  if (::isatty(STDOUT_FILENO) && long_text && env("ROOKHOLLOW_NO_PAGER").empty()) {
    std::string line = env("PAGER");
    if (line.empty()) line = "less";
    std::vector<std::string_view> words = str::Fields(line);
    if (!words.empty()) {
      if (auto path = base::exec::LookPath(words.front())) {
        std::vector<std::string> args(words.begin() + 1, words.end());
        if (path->ends_with("less")) args.emplace_back("-FRX");
        if (run_pager(*path, args, text)) return 0;
      }
    }
  }
  Out(text);
  return 0;
}

}  // namespace

int CmdHelp(const Args& args) {
  ui::UI u = ui::New(false, false);
  if (args.empty()) {
    Usage();
    return 0;
  }
  const std::string& first = args.front();
  // Every word is matched without regard to letter case.
  const std::string word = str::ToLower(first);
  if (word == "-h" || word == "--help") {
    Out("Usage: rookhollow help <command|topic>\n\n");
    help_topics(u);
    return 0;
  }
  if (str::TrimLeft(word, "-") == "all") {
    return page(docs::Render(docs::Reference(), term_width(), style(u)));
  }
  if (auto t = docs::Lookup(first)) {
    return page(docs::Render("# " + t->Title + "\n\n" + t->Body, term_width(), style(u)));
  }
  ErrOut("no documentation for " + base::Quote(first) + "\n\n");
  help_topics(ui::New(false, false, ui::Stderr()), ErrOut);
  return 2;
}

void RegisterHelpCommand() {
  Register("help", "full documentation: rookhollow help <command|topic>", CmdHelp);
}

}  // namespace rookhollow::cli
