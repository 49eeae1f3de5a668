// The rendering of the guided screens: header with the step bar, the body of the current
// screen and the key bar.
#include <fmt/format.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "base/quote.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "tui/model.h"
#include "ui/ui.h"

namespace rookhollow::tui {
namespace {

namespace strs = base::strings;
using Lines = std::vector<Line>;

// Names go through this before a lookup in from, local or history, so the keys of those maps must
// be lower case too.
std::string lower(std::string_view s) { return strs::ToLower(s); }

// The separator goes in before each part but the first, so no parts give an empty line and a
// single part stands without one. Spans keep their own styles.
Line join(const std::vector<Line>& parts, const Line& sep) {
  Line out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// The separator is the dot with a blank on both sides. wrap_keys puts the same text back between
// items, so style_keys can split each wrapped row again.
std::vector<std::string> split_items(std::string_view text) {
  std::vector<std::string> out;
  for (auto p : strs::Split(text, " · ")) out.emplace_back(p);
  return out;
}

// A set and non-empty HOME wins, then the password database entry of the effective user. The empty
// string means neither was found, and tilde then leaves paths as they are.
std::string home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "";
}

// Bold, faint and background are dropped, so a tile's border takes the colour of its number but
// not its weight. For dimStyle, which has no colour, this gives the terminal's default.
Style with_fg_only(const Style& s) {
  Style b;
  b.fg = s.fg;
  return b;
}

// A box with a square single-line border in `border`, around content lines that are each
// `inner` columns wide.
std::vector<Line> box(const std::vector<Line>& content, int inner, const Style& border) {
  // The bar is appended piece by piece because the line character takes several bytes in UTF-8 and
  // cannot fill a string as a single char. The loop counts columns, so the bar matches content
  // that is `inner` columns wide.
  std::string bar;
  for (int i = 0; i < inner; ++i) bar += "─";
  std::vector<Line> out;
  out.push_back(S(border, "┌" + bar + "┐"));
  for (const auto& c : content) out.push_back(S(border, "│") + c + S(border, "│"));
  out.push_back(S(border, "└" + bar + "┘"));
  return out;
}

// An odd blank goes to the right: a text of 4 columns in a width of 9 has a gap of 5, 2 on the
// left and 3 on the right. A line that is already too wide comes back uncut.
Line center(const Line& l, int width) {
  int gap = std::max(width - Width(l), 0);
  int left = gap / 2;
  return T(std::string(static_cast<size_t>(left), ' ')) + l +
         T(std::string(static_cast<size_t>(gap - left), ' '));
}

// The counterpart of Pad for a styled line: the added blanks are unstyled and the spans before
// them stay as they were. A line already as wide gains no blanks.
Line pad_line(const Line& l, int width) {
  int gap = std::max(width - Width(l), 0);
  return l + T(std::string(static_cast<size_t>(gap), ' '));
}

}  // namespace

// Colours are palette indexes, and a field left out keeps the default from Style. Designated
// initializers must follow the order of the members there: bold, faint, underline, reverse, fg,
// bg.
const Style strongStyle{.bold = true};
const Style dimStyle{.faint = true};
const Style goodStyle{.bold = true, .fg = 2};
const Style badStyle{.bold = true, .fg = 1};
const Style warnStyle{.bold = true, .fg = 3};
const Style accentStyle{.bold = true, .fg = 6};
const Style badgeStyle{.bold = true, .fg = 0, .bg = 6};

Line strong(std::string s) { return S(strongStyle, std::move(s)); }
Line dim(std::string s) { return S(dimStyle, std::move(s)); }
Line good(std::string s) { return S(goodStyle, std::move(s)); }
Line bad(std::string s) { return S(badStyle, std::move(s)); }
Line warn(std::string s) { return S(warnStyle, std::move(s)); }
Line accent(std::string s) { return S(accentStyle, std::move(s)); }

// Just the number 1 takes the singular, so zero reads as "0 branches".
std::string count(int64_t n, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

// At least one column is drawn, even for a width of zero or less.
Line rule(int n) {
  std::string s;
  for (int i = 0; i < std::max(n, 1); ++i) s += "─";
  return dim(s);
}

// In each item the text up to the first blank is the key and the rest is what it does: "up/down
// move" becomes an accented "up/down" and a dim "move". An item without a blank is accented as a
// whole.
Line style_keys(std::string_view text) {
  std::vector<Line> items;
  for (const auto& item : split_items(text)) {
    size_t sp = item.find(' ');
    if (sp == std::string::npos) {
      items.push_back(accent(item));
      continue;
    }
    std::string rest(strs::TrimSpace(std::string_view(item).substr(sp + 1)));
    Line l = accent(item.substr(0, sp));
    if (!rest.empty()) l += T(" ") + dim(rest);
    items.push_back(l);
  }
  return join(items, dim(" · "));
}

// Rows are filled greedily and broken between items, never inside one, so an item wider than the
// limit still gets a row of its own.
std::vector<std::string> wrap_keys(std::string_view text, int limit) {
  std::vector<std::string> out;
  std::string line;
  for (const auto& item : split_items(text)) {
    // The 3 is the width of the separator. With a limit of 30, "up/down move" and "enter choose"
    // share a row of 12 + 3 + 12 = 27 columns; "q quit" would make it 36 and starts the next row.
    if (!line.empty() && Width(line) + Width(item) + 3 > limit) {
      out.push_back(line);
      line = item;
    } else if (line.empty()) {
      line = item;
    } else {
      line += " · " + item;
    }
  }
  // The row still being filled is added after the loop; an empty text therefore gives one empty
  // row.
  out.push_back(line);
  return out;
}

// A repository with none of these flags gives the empty string, which origin_tag has to allow for
// when it joins the two parts.
std::string repo_tag(const github::Repo& r) {
  std::vector<std::string> parts;
  if (r.Private) parts.push_back("private");
  if (r.Fork) parts.push_back("fork");
  if (r.Archived) parts.push_back("archived");
  return strs::Join(parts, ", ");
}

// The byte after the home directory must be a slash, so with a home of /home/u the path
// /home/u/src becomes ~/src while /home/user2/src stays whole. The home directory itself is not
// shortened either.
std::string tilde(std::string_view path) {
  std::string home = home_dir();
  if (home.empty()) return std::string(path);
  if (path.size() > home.size() && path.starts_with(home) && path[home.size()] == '/') {
    return "~" + std::string(path.substr(home.size()));
  }
  return std::string(path);
}

// A text that does not parse as RFC 3339 is still shown: whole when under 16 bytes, otherwise cut
// at 16, which is enough for year to minute in the ISO form, with the first "T" turned into a
// blank.
std::string when(std::string_view text) {
  if (auto t = base::timefmt::ParseRFC3339(text); t) {
    return base::timefmt::Format(*t, "2 Jan 15:04");
  }
  if (text.size() < 16) return std::string(text);
  std::string s(strs::CutBytes(text, 16));
  if (size_t p = s.find('T'); p != std::string::npos) s[p] = ' ';
  return s;
}

// Minutes are not carried into hours: 3725 seconds read 62:05. Fractions of a second are dropped
// and a negative duration shows as 0:00.
std::string clock(std::chrono::nanoseconds d) {
  int64_t s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (s < 0) s = 0;
  return fmt::format("{}:{:02}", s / 60, s % 60);
}

// Gives the mark and the summary of one finished repository. Interrupted is tested first because
// such a result carries its reason in Error as well and would otherwise be shown as a failure;
// branches are counted only when neither applies.
std::pair<Line, Line> result_text(const remediate::Result& r) {
  if (r.Interrupted) return {warn("!"), warn(r.Error)};
  if (!r.Error.empty()) return {bad("x"), bad(r.Error)};
  int64_t clean = 0, fixed = 0, review = 0, infected = 0, failed = 0, stopped = 0;
  for (const auto& b : r.Branches) {
    if (b.Status == remediate::kClean)
      ++clean;
    else if (b.Status == remediate::kPushed)
      ++fixed;
    else if (b.Status == remediate::kManual)
      ++review;
    else if (b.Status == remediate::kInfected)
      ++infected;
    else if (b.Status == remediate::kError || b.Status == remediate::kPushFailed)
      ++failed;
    else if (b.Status == remediate::kInterrupted)
      ++stopped;
  }
  std::vector<Line> parts;
  if (clean > 0) parts.push_back(T(fmt::format("{} clean", clean)));
  if (fixed > 0) parts.push_back(good(fmt::format("{} fixed", fixed)));
  if (review > 0) parts.push_back(warn(fmt::format("{} need review", review)));
  if (infected > 0) parts.push_back(bad(fmt::format("{} INFECTED", infected)));
  if (failed > 0) parts.push_back(bad(fmt::format("{} failed", failed)));
  if (stopped > 0) parts.push_back(warn(fmt::format("{} interrupted", stopped)));
  // The mark starts at the mildest and later tests overwrite it, so the order of these lines is
  // the ranking: a repository with one branch to review, one infected and one failed ends with the
  // red "x".
  Line mark = good("+");
  if (review > 0 || stopped > 0) mark = warn("!");
  if (infected > 0) mark = bad("!");
  if (failed > 0) mark = bad("x");
  return {mark, join(parts, T(", "))};
}

// Places the boxes side by side, or gives nothing when they do not fit, which tells report_lines
// to write the numbers as a plain list.
std::optional<std::vector<Line>> tiles(int width, const std::vector<tile>& ts) {
  std::vector<std::vector<Line>> boxes;
  int total = 0;
  for (const auto& t : ts) {
    // A zero is dim whatever the tile's own style, so a colour such as the red of "failed" appears
    // only when there is something to count.
    Style st = t.number == 0 ? dimStyle : t.style;
    Line num = S(st, std::to_string(t.number));
    Line label = T(t.label);
    // The 4 leaves two blanks on each side of the wider text. The label "checked" has 7 columns,
    // which makes 11 inside and 13 with the borders.
    int inner = std::max(Width(num), Width(label)) + 4;
    boxes.push_back(box({center(num, inner), center(label, inner)}, inner, with_fg_only(st)));
    total += inner + 2;
  }
  // The 2 is the left indent: tiles "checked" and "failed" with small numbers take 13 + 12 + 2 =
  // 27 columns.
  if (width < total + 2) return std::nullopt;
  // Four rows match the height of a box: top border, number, label, bottom border. Each row starts
  // with the indent and then collects the same row of every box.
  std::vector<Line> out(4, T("  "));
  for (const auto& b : boxes) {
    for (size_t i = 0; i < out.size() && i < b.size(); ++i) out[i] += b[i];
  }
  return out;
}

// ---------------------------------------------------------------------------------------------

std::vector<Line> model::header(int width) const {
  Line left = T("  ") + S(badgeStyle, " Rookhollow ") + T("  ") + strong("GitHub clean");
  Line right;
  if (!login.empty()) {
    right = dim("account ") + strong(login);
    if (!me.Source.empty()) right += dim(" · " + me.Source);
    right += T("  ");
  }
  // The account is set flush right only when at least two blanks remain between it and the title;
  // in a narrower window it is left out rather than wrapped or cut.
  int gap = width - Width(left) - Width(right);
  Line title = left;
  if (gap > 1) title = left + T(std::string(static_cast<size_t>(gap), ' ')) + right;

  static const char* const kSteps[] = {"Sign in", "Choose", "Check", "Review", "Fix"};
  // The index of the current step: those before it are shown as done, those after it dim. The run
  // and report screens serve both passes, so apply decides. A finished fix gives 5, past the last
  // index, and so all five steps show as done.
  int step = 0;
  switch (scr) {
    case signInScreen:
      step = 0;
      break;
    case chooseScreen:
      step = 1;
      break;
    case runScreen:
      step = apply ? 4 : 2;
      break;
    case reportScreen:
      step = apply ? 5 : 3;
      break;
    case confirmScreen:
      step = 3;
      break;
  }
  std::vector<Line> labels;
  for (int i = 0; i < 5; ++i) {
    std::string l = fmt::format("{} {}", i + 1, kSteps[i]);
    if (i < step) {
      labels.push_back(good(l));
    } else if (i == step) {
      Style st = accentStyle;
      st.underline = true;
      labels.push_back(S(st, l));
    } else {
      labels.push_back(dim(l));
    }
  }
  // Four lines whatever the account or the step, the last one blank to set the body apart.
  return {title, T("  ") + join(labels, dim("  »  ")), rule(width), Line{}};
}

Line model::waiting() const { return T("  " + spin.Frame() + " " + busy + "..."); }

// Returns the body and the text of the key bar, as the other view_ methods do. Busy hides
// everything else; an error stands above whichever follows, the token field or the account list.
std::pair<std::vector<Line>, std::string> model::view_token() const {
  Lines b = {T("  ") + strong("Sign in to GitHub"), Line{}};
  if (!busy.empty()) {
    b.push_back(waiting());
    return {b, "ctrl+c quit"};
  }
  if (!err.empty()) {
    b.push_back(T("  ") + bad("x " + err));
    b.push_back(Line{});
  }
  if (pasting) {
    const std::vector<std::string> how = {
        "  Rookhollow needs a GitHub token to read and fix your repositories.",
        "  It is used for this run only and is never written to disk.",
        "",
        "  How to create one:",
        "    1. Open " + base::EscapeControls(be.tokenPage),
        "    2. Repository access: the repositories to clean, or all of them",
        "    3. Repository permissions > Contents: Read and write",
        "    4. Generate the token, copy it, paste it here and press Enter",
        ""};
    for (const auto& l : how) b.push_back(l.empty() ? Line{} : T(l));
    b.push_back(input.View());
    // With no known accounts there is no list to go back to, so esc is announced as quit.
    return {b, std::string("enter sign in · ") +
                   (accounts.empty() ? "esc quit" : "esc back to the accounts")};
  }
  b.push_back(T("  Which account's repositories do you want to check?"));
  b.push_back(Line{});
  struct entry {
    std::string label, note;
  };
  std::vector<entry> es;
  for (const auto& a : accounts) {
    // A token whose login is not known is named after its source. The source is repeated in the
    // note, where the account in use is also marked.
    entry e{a.Login.empty() ? "token from " + a.Source : a.Login, a.Source};
    if (!login.empty() && login == a.Login) e.note += ", current";
    es.push_back(e);
  }
  // This entry follows the accounts, so acct equal to accounts.size() marks it, and acct runs over
  // one more row than accounts has.
  es.push_back({"Use another token", "paste it on the next screen"});
  int col = 17;
  for (const auto& e : es) col = std::max(col, Width(e.label));
  for (size_t i = 0; i < es.size(); ++i) {
    if (static_cast<int>(i) == acct) {
      // The marker takes the place of two of the four leading blanks, so labels keep their column
      // when the cursor moves.
      b.push_back(T("  ") + accent("> ") + strong(Pad(es[i].label, col)) + T("  ") +
                  dim(es[i].note));
    } else {
      b.push_back(T("    " + Pad(es[i].label, col) + "  ") + dim(es[i].note));
    }
  }
  b.push_back(Line{});
  b.push_back(T("  ") +
              dim("Another account? Log it in with `gh auth login`, or choose Use another token."));
  return {b, "up/down move · enter choose · q quit"};
}

// An origin recorded in from comes before the plain "local clone", and the repository's flags
// follow it, as in "local clone, private".
std::string model::origin_tag(const github::Repo& r) const {
  std::string key = lower(r.FullName);
  std::string origin;
  if (auto it = from.find(key); it != from.end()) origin = it->second;
  if (origin.empty() && local.contains(key)) origin = "local clone";
  std::string tag = repo_tag(r);
  if (!origin.empty()) tag = origin + ", " + tag;
  // Without flags the joined text ends in a bare separator, which is taken off here: "local clone,
  // " becomes "local clone".
  if (tag.ends_with(", ")) tag.resize(tag.size() - 2);
  return tag;
}

Line model::earlier(const github::Repo& r) const {
  // No entry means the repository was not checked before. With one, 1 infected and 5 clean
  // branches read "infected · 6 branches" and the time of the last run.
  auto it = history.find(lower(r.FullName));
  if (it == history.end()) return dim("not checked yet");
  const auto& hst = it->second;
  // A branch found infected and not fixed yet outweighs every other.
  Line status = hst.Infected > 0 ? bad("infected")
                : hst.Manual > 0 ? warn("needs review")
                : hst.Pushed > 0 ? good("fixed")
                                 : good("clean");
  return status +
         dim(" · " +
             count(hst.Clean + hst.Pushed + hst.Manual + hst.Infected, "branch", "branches") +
             " · " + when(hst.Last));
}

std::pair<std::vector<Line>, std::string> model::view_repos() const {
  if (!busy.empty()) return {{waiting()}, "q quit"};
  // An error replaces the list unless a repository is being added; then it is shown above the
  // input field further down, and the list and the typed name stay in view.
  if (!err.empty() && !adding) {
    return {{T("  ") + bad("x " + err)}, "enter try again · s switch account · q quit"};
  }
  const bool ssh = !me.SSHHost.empty();
  Lines b;
  const int nsel = static_cast<int>(selection().size());
  const int n = static_cast<int>(all.size());
  std::string selected = fmt::format("{} of {} selected", nsel, n);
  b.push_back(T("  ") + strong("Choose the repositories to check") + T("   ") +
              (nsel == 0 ? dim(selected) : accent(selected)));
  int verified = 0;
  for (const auto& r : all) {
    if (history.contains(lower(r.FullName))) ++verified;
  }
  if (verified > 0) {
    b.push_back(T("  ") + dim(fmt::format("{} verified by earlier runs, {} not checked yet.",
                                          verified, n - verified)));
  }
  if (ssh) {
    b.push_back(T("  ") +
                warn("SSH cannot list private repositories that are not on this computer."));
    b.push_back(
        T("  ") +
        dim("Press + to add one by name, or switch to a token account for the complete list."));
  }
  if (!hint.empty()) b.push_back(T("  ") + warn(hint));
  if (filtering || !filter.Value().empty()) b.push_back(filter.View());
  if (adding) {
    if (!err.empty()) b.push_back(T("  ") + bad("x " + err));
    b.push_back(add.View());
  }
  b.push_back(Line{});

  // vis holds indexes into all, while cur, start and end are positions within vis. A row must
  // therefore go through vis before it is used on all.
  const auto vis = visible();
  const int nvis = static_cast<int>(vis.size());
  const int bh = body_height();
  // A list that shrank under the cursor (a new listing) never shows past its end.
  const int cur = std::clamp(this->cur, 0, std::max(nvis - 1, 0));
  // The cursor sits on the last row once it has passed the first page. With 10 rows and cur at 12,
  // start is 3 and end 13, so positions 3 to 12 are drawn.
  const int start = cur < bh ? 0 : cur - bh + 1;
  const int end = std::min(nvis, start + bh);
  // Widths are taken over the whole filtered list, not just the rows drawn, so the columns do not
  // shift while scrolling.
  int name_w = 0, tag_w = 0;
  for (int i : vis) {
    name_w = std::max(name_w, Width(all[static_cast<size_t>(i)].FullName));
    tag_w = std::max(tag_w, Width(origin_tag(all[static_cast<size_t>(i)])));
  }
  for (int vi = start; vi < end; ++vi) {
    const auto& r = all[static_cast<size_t>(vis[static_cast<size_t>(vi)])];
    const bool at_cursor = vi == cur;
    // picked is looked up by the name as written, unlike the maps with lower-case keys.
    Line l = T("  ") + (at_cursor ? accent("> ") : T("  ")) +
             (picked.contains(r.FullName) ? good("[x]") : dim("[ ]")) + T(" ") +
             (at_cursor ? strong(Pad(r.FullName, name_w)) : T(Pad(r.FullName, name_w))) + T("  ") +
             dim(Pad(origin_tag(r), tag_w)) + T("  ") + earlier(r);
    b.push_back(l);
  }
  // An empty listing is told apart from a filter that hides everything: the first depends on all,
  // the second on vis.
  if (n == 0) {
    b.push_back(T(ssh ? "  No repository of this account was found on this computer or among its "
                        "public ones."
                      : "  This token cannot push to any repository."));
  } else if (nvis == 0) {
    b.push_back(T("  ") + dim("Nothing matches."));
  }
  if (nvis > 0 && end - start < nvis) {
    // start is zero-based and end is one past the last row, so adding 1 to start alone gives the
    // range as people count: 3 and 13 read "showing 4-13".
    b.push_back(T("  ") + dim(fmt::format("  showing {}-{} of {}", start + 1, end, nvis)));
  }
  // cur was clamped above, so this fails only for an empty list, where it is 0 and there is no row
  // to look up.
  if (cur >= 0 && cur < nvis) {
    const auto& r = all[static_cast<size_t>(vis[static_cast<size_t>(cur)])];
    if (auto it = local.find(lower(r.FullName)); it != local.end()) {
      b.push_back(Line{});
      b.push_back(T("  ") + dim("On this computer: ") + T(tilde(it->second)));
    }
  }
  std::string keys;
  if (filtering) {
    keys = "type to filter · enter keep · esc clear";
  } else if (adding) {
    keys = "enter add · esc cancel";
  } else {
    keys = fmt::format(
        "up/down move · space select · {}a all · n none · l local clones · u not checked yet · "
        "/ filter · f {} forks · r {} archived · s switch account · enter check · q quit",
        ssh ? "+ add a repository · " : "", forks ? "hide" : "show", archived ? "hide" : "show");
  }
  return {b, keys};
}

std::pair<Line, Line> model::row_text(const row& r, bool current) const {
  // A result comes before the current mark, so a repository that has just finished shows its
  // outcome even while the cursor of the run is still on it.
  if (r.res) return result_text(*r.res);
  if (current) {
    Line text = T(fmt::format("{} done", r.branches.size()));
    if (!logLine.empty()) text += dim("   > " + logLine);
    return {T(spin.Frame()), text};
  }
  return {dim("."), dim("waiting")};
}

std::pair<std::vector<Line>, std::string> model::view_run() const {
  const int m = static_cast<int>(rows.size());
  std::string title =
      apply ? "Fixing and pushing " + count(todoBranches, "branch", "branches") + " in " +
                  count(m, "repository", "repositories") + "."
            : "Checking " + count(m, "repository", "repositories") + ". Nothing is changed.";
  // done counts repositories and the others count branches, except failed, which also takes in
  // repositories that ended with an error. Branches come from the row itself and not from its
  // result, so those of a repository still in progress are included.
  int done = 0, failed = 0, clean = 0, review = 0, fixed = 0, infected = 0;
  for (const auto& r : rows) {
    if (r.res) {
      ++done;
      if (!r.res->Error.empty()) ++failed;
    }
    for (const auto& b : r.branches) {
      if (b.Status == remediate::kClean)
        ++clean;
      else if (b.Status == remediate::kManual)
        ++review;
      else if (b.Status == remediate::kPushed)
        ++fixed;
      else if (b.Status == remediate::kInfected)
        ++infected;
      else
        ++failed;
    }
  }
  // Without rows the fraction is set to zero, which avoids a division by zero. One of three done
  // gives 33%.
  double fraction = m > 0 ? static_cast<double>(done) / m : 0.0;
  ui::Cells cells = ui::BarCells(24, fraction);
  Lines b;
  b.push_back(T("  ") + strong(title));
  b.push_back(Line{});
  b.push_back(T("  ") + accent(cells.filled) + dim(cells.empty) + T("  ") +
              strong(fmt::format("{}/{}", done, m)) + T("  ") +
              dim(fmt::format("{:3.0f}%", fraction * 100)) + T("  ") + dim(clock(now() - started)));
  std::vector<Line> counters;
  counters.push_back(good(fmt::format("{} clean", clean)));
  if (apply) {
    counters.push_back(good(fmt::format("{} fixed", fixed)));
  } else {
    std::string t = fmt::format("{} infected", infected);
    counters.push_back(infected > 0 ? bad(t) : dim(t));
  }
  std::string rv = fmt::format("{} need review", review);
  counters.push_back(review > 0 ? warn(rv) : dim(rv));
  std::string fl = fmt::format("{} failed", failed);
  counters.push_back(failed > 0 ? bad(fl) : dim(fl));
  b.push_back(T("  ") + dim("Branches so far: ") + join(counters, dim(" · ")));
  b.push_back(Line{});

  // Keeps at least three rows of the list, however low the window is.
  const int W = std::max(body_height() - 3, 3);
  // The window follows the current row with up to two waiting rows below it. With 20 rows, at 9
  // and W 8, target is 11 and rows 4 to 11 are drawn. With no rows target is -1 and the loop draws
  // nothing.
  const int target = std::min(m - 1, at + 2);
  const int start = target < W ? 0 : target - W + 1;
  const int end = std::min(m, start + W);
  int name_w = 0;
  for (const auto& r : rows) name_w = std::max(name_w, Width(r.repo.FullName));
  for (int i = start; i < end; ++i) {
    const auto& r = rows[static_cast<size_t>(i)];
    // The current position alone is not enough: until its repository has started, the row still
    // reads "waiting".
    auto [mark, text] = row_text(r, i == at && r.started);
    b.push_back(T("  ") + mark + T(" " + Pad(r.repo.FullName, name_w) + "  ") + text);
  }
  if (stopping) {
    b.push_back(Line{});
    b.push_back(T("  ") +
                warn("Stopping. What is finished stays saved; the next run continues from here."));
    return {b, "ctrl+c quit now"};
  }
  return {b, "q stop (progress is saved)"};
}

std::vector<Line> model::report_lines() const {
  const int width = w ? w : 80;
  Lines b;
  b.push_back(T("  ") + strong(apply ? "Fix finished" : "Check finished"));
  b.push_back(Line{});
  // Repositories and branches are counted apart: a repository that failed as a whole is not a
  // branch.
  const std::vector<tile> repo_tiles = {{"checked", sum.Repos, strongStyle},
                                        {"failed", sum.Errors, badStyle}};
  std::vector<tile> ts = {{"clean", sum.Clean, goodStyle}};
  if (apply) {
    ts.push_back({"fixed", sum.Pushed, goodStyle});
  } else {
    ts.push_back({"infected", sum.Infected, badStyle});
  }
  ts.push_back({"need review", sum.Manual, warnStyle});
  ts.push_back({"failed", sum.Failed, badStyle});
  // Both rows of tiles are built before either is used, so that if one does not fit, both groups
  // go into the list and the report does not mix the two forms.
  auto repo_row = tiles(width, repo_tiles);
  auto branch_row = tiles(width, ts);
  if (repo_row && branch_row) {
    b.push_back(T("  ") + strong("Repositories"));
    for (auto& l : *repo_row) b.push_back(l);
    b.push_back(T("  ") + strong("Branches"));
    for (auto& l : *branch_row) b.push_back(l);
    if (sum.PushedEarlier > 0) {
      b.push_back(T("  ") + dim(fmt::format("{} of the fixed branches were fixed in earlier runs.",
                                            sum.PushedEarlier)));
    }
  } else {
    // The label is padded to 27 columns so the values line up; the longest one here has 26, and a
    // longer label would push its value out of the column.
    auto label = [](std::string_view l) { return T(fmt::format("  {:<27} ", l)); };
    std::string p = std::to_string(sum.Pushed);
    if (sum.PushedEarlier >= 1) p += fmt::format(" ({} in earlier runs)", sum.PushedEarlier);
    b.push_back(label("Repositories:") + T(std::to_string(sum.Repos)));
    b.push_back(label("Branches clean:") + T(std::to_string(sum.Clean)));
    if (apply) {
      b.push_back(label("Branches fixed and pushed:") + good(p));
    } else {
      b.push_back(label("Branches infected:") + bad(std::to_string(sum.Infected)));
      if (sum.Pushed > 0) b.push_back(label("Branches fixed and pushed:") + T(p));
    }
    // The list has a single line for repositories that failed as a whole and failed branches: 2
    // and 1 read 3.
    if (sum.Errors + sum.Failed >= 1) {
      b.push_back(label("Failed:") + bad(std::to_string(sum.Errors + sum.Failed)));
    }
    if (sum.Manual > 0)
      b.push_back(label("Need manual review:") + warn(std::to_string(sum.Manual)));
  }

  for (const auto& r : results) {
    // An interrupted or failed repository gets one line and nothing about its branches or history,
    // since both cases go on to the next result.
    if (r.Interrupted) {
      b.push_back(Line{});
      b.push_back(T("  ") + warn("! " + r.Repo + ": " + r.Error));
      continue;
    }
    if (!r.Error.empty()) {
      b.push_back(Line{});
      b.push_back(T("  ") + bad("x " + r.Repo + ": " + r.Error));
      continue;
    }
    for (const auto& br : r.Branches) {
      const std::string q = r.Repo + " @ " + br.Name;
      const std::string files = count(static_cast<int64_t>(br.Fixed.size()), "file", "files");
      // Used after a heading has been added, so the file names stand indented beneath their
      // branch.
      auto fixed_lines = [&] {
        for (const auto& f : br.Fixed) b.push_back(T("      - " + f));
      };
      // Branches without a case here, such as the clean ones, get no lines. A pushed branch marked
      // Resumed is left out as well and appears only in the totals above.
      if (br.Status == remediate::kInfected) {
        b.push_back(Line{});
        b.push_back(T("  ") + bad("! " + q) + T("  INFECTED, " + files + " would be fixed"));
        fixed_lines();
      } else if (br.Status == remediate::kPushed && !br.Resumed) {
        b.push_back(Line{});
        b.push_back(T("  ") + good("+ " + q) + T("  fixed " + files + ", pushed " + br.Commit));
        fixed_lines();
      } else if (br.Status == remediate::kPushFailed) {
        b.push_back(Line{});
        b.push_back(T("  ") + bad("x " + q) +
                    T("  fixed here, but GitHub refused the push: " + br.Error));
        fixed_lines();
      } else if (br.Status == remediate::kManual) {
        b.push_back(Line{});
        b.push_back(T("  ") + warn("! " + q) +
                    T("  needs review: findings Rookhollow does not fix automatically"));
        // The fixes it could make went out all the same.
        if (!br.Commit.empty())
          b.push_back(T("      fixed " + files + ", pushed " + br.Commit + ":"));
        fixed_lines();
        for (const auto& f : br.Findings) {
          // Empty pointers and findings with a severity of 1 or less are passed over.
          if (f && static_cast<int>(f->Severity) > 1) {
            b.push_back(T("      ! " + f->Title + "  ") + dim(f->Path));
          }
        }
      } else if (br.Status == remediate::kError) {
        b.push_back(Line{});
        b.push_back(T("  ") + bad("x " + q) + T("  " + br.Error));
      }
    }
    if (!r.History.empty()) {
      b.push_back(Line{});
      for (const auto& f : r.History) {
        if (f) b.push_back(T("  ") + warn("history") + T(" " + r.Repo + ": " + f->Title));
      }
    }
  }

  b.push_back(Line{});
  // At most one of these endings is shown. A check with nothing to fix says that nothing was found
  // only if the manual, error, failed and interrupted counts are all zero, so an incomplete check
  // makes no such claim. The advice after a fix needs a push made in this run; earlier ones do not
  // bring it up.
  if (!apply && todoBranches > 0) {
    b.push_back(T("  ") + strong(fmt::format("Press Enter to fix and push {} in {}.",
                                             count(todoBranches, "branch", "branches"),
                                             count(static_cast<int64_t>(todo.size()), "repository",
                                                   "repositories"))));
    b.push_back(T("  Nothing has been changed so far."));
  } else if (!apply && sum.Manual + sum.Errors + sum.Failed + sum.Interrupted == 0) {
    b.push_back(T("  ") + good("No PolinRider files were found in these repositories."));
  } else if (apply && sum.PushedNow() > 0) {
    b.push_back(T("  ") + good("The fixes are pushed. Now:"));
    b.push_back(
        T("    1. Rotate this token and every secret those repositories or their CI could read."));
    b.push_back(T("    2. Review GitHub > Settings > Applications and Deploy keys."));
    b.push_back(T("    3. Ask collaborators to git pull."));
    b.push_back(T("  The original files are in quarantine: rookhollow history"));
  }
  if (sum.Errors + sum.Failed > 0) {
    b.push_back(
        T("  Protected branches: allow the push temporarily or open a PR from a clean branch."));
    b.push_back(T("  Archived repositories must be unarchived first."));
  }
  return b;
}

std::pair<std::vector<Line>, std::string> model::view_report() {
  Lines all_lines = report_lines();
  const int page = report_page();
  const int n = static_cast<int>(all_lines.size());
  // The limited value is written back, which is why this method is not const: scroll does not stay
  // beyond the end after a draw. With 30 lines and a page of 12, a scroll of 25 becomes 18; a
  // report shorter than the page gives 0.
  scroll = std::max(std::min(scroll, n - page), 0);
  Lines b(all_lines.begin() + scroll, all_lines.begin() + std::min(n, scroll + page));
  std::string keys = final ? "b back to the list · s switch account · enter quit"
                           : "enter fix and push · b back to the list · q quit without changing "
                             "anything";
  if (n > page) keys = "up/down scroll · " + keys;
  return {b, keys};
}

std::pair<std::vector<Line>, std::string> model::view_confirm() const {
  // boxw is the width between the borders. A window of 80 gives 72, and with two border columns
  // and the indent of two the box takes 76. inner leaves two blanks on each side of the text.
  const int boxw = std::clamp((w ? w : 80) - 8, 20, 84);
  const int inner = boxw - 4;
  Line text =
      strong(fmt::format("Fix and push {} in {}?", count(todoBranches, "branch", "branches"),
                         count(static_cast<int64_t>(todo.size()), "repository", "repositories"))) +
      T("\n\nEach infected branch gets one normal commit, \"security: remove PolinRider "
        "malware\", and that commit is pushed to GitHub as ") +
      strong(login) +
      T(".\nHistory is not rewritten and nothing is force-pushed.\nThe original files are "
        "kept in quarantine on this computer.");
  std::vector<Line> content;
  Line blank = T(std::string(static_cast<size_t>(boxw), ' '));
  content.push_back(blank);
  // box needs lines of exactly boxw columns: two blanks, the text padded to inner, and two more.
  // Without the padding the right border would follow the uneven ends of the wrapped text.
  for (const auto& l : Wrap(text, inner)) content.push_back(T("  ") + pad_line(l, inner) + T("  "));
  content.push_back(blank);
  Style border;
  border.fg = 3;
  Lines b;
  for (auto& l : box(content, boxw, border)) b.push_back(T("  ") + l);
  return {b, "y fix and push · n go back"};
}

std::vector<Line> model::View() {
  // A width or height of zero means no size is known yet: 80 columns are assumed and the test for
  // a small window is passed over.
  const int width = w ? w : 80;
  if ((w > 0 && w < kMinWidth) || (h > 0 && h < kMinHeight)) {
    // The key bar would fall off the window: say so in short lines instead.
    Lines small;
    // The size is written out in the text, so it has to be changed together with kMinWidth and
    // kMinHeight.
    for (const char* text :
         {"Window too small:", "make it at least", "40 x 10.", "ctrl+c quits."}) {
      small.push_back(Cut(T(text), std::max(width, 1)));
    }
    return small;
  }
  Lines lines = header(width);
  std::pair<Lines, std::string> body;
  switch (scr) {
    case signInScreen:
      body = view_token();
      break;
    case chooseScreen:
      body = view_repos();
      break;
    case runScreen:
      body = view_run();
      break;
    case reportScreen:
      body = view_report();
      break;
    case confirmScreen:
      body = view_confirm();
      break;
  }
  for (auto& l : body.first) lines.push_back(std::move(l));
  lines.push_back(Line{});
  lines.push_back(rule(width));
  // The 4 covers the indent of two blanks and leaves two columns free on the right.
  for (const auto& k : wrap_keys(body.second, width - 4)) lines.push_back(T("  ") + style_keys(k));

  // The sign-in and confirm screens hold sentences that must stay readable in full, so they wrap.
  // The other screens are cut, which keeps each list row on one line and their row counts right.
  const bool wrap = scr == signInScreen || scr == confirmScreen;
  Lines out;
  for (const auto& raw : lines) {
    // Cleaning comes before measuring, so the width is that of the text really drawn. It also
    // covers names, log lines and error texts that came from outside, whichever screen put them
    // in.
    Line l = Clean(raw);
    if (Width(l) <= width) {
      out.push_back(std::move(l));
    } else if (wrap) {
      auto parts = Wrap(l, std::max(width - 2, 1));
      // Continuation lines are indented by two blanks, which is why the text is wrapped two
      // columns short of the window: at 80 the parts have at most 78 and still fit.
      for (size_t i = 0; i < parts.size(); ++i) out.push_back(i ? T("  ") + parts[i] : parts[i]);
    } else {
      out.push_back(Cut(l, std::max(width, 0)));
    }
  }
  return out;
}

}  // namespace rookhollow::tui
