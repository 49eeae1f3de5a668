// Code that runs by itself on a git command, on pip install or when a folder is reopened in a
// dev container: git hook scripts, setup.py, dev-container definitions, and the script file an
// npm lifecycle script starts.

#include "scan/rules_hooks.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/filepath.h"
#include "base/fs.h"
#include "base/quote.h"
#include "base/re.h"
#include "base/strings.h"
#include "helpers/githooks.h"
#include "helpers/helpers.h"
#include "helpers/payload.h"
#include "scan/content.h"
#include "scan/python_calls.h"
#include "scan/repo.h"
#include "scan/rule_text.h"

namespace rookhollow::scan {

namespace {

using findings::FindingPtr;
using findings::Findings;
using findings::Severity;

constexpr int64_t kHookCap = kMiB;
constexpr int64_t kGitConfigCap = kMiB;
constexpr int64_t kSetupPyCap = 2 * kMiB;
constexpr int64_t kDevcontainerCap = 2 * kMiB;
// Bytes of a hook shown in the details, and of a matched command kept in the meta fields.
constexpr size_t kShownHook = 200;
constexpr size_t kShownMatch = 80;
// Evidence lines of the indicator search on a campaign hook.
constexpr int kHookEvidence = 6;

// The text of group `n` of the first match, or "".
std::string_view first_group(const base::re::Regex& re, std::string_view text, size_t n) {
  if (!re.valid()) return {};
  auto m = re.FindSubmatch(text);
  if (!m || m->size() <= n || !(*m)[n]) return {};
  const base::re::Span s = *(*m)[n];
  return text.substr(s.begin, s.size());
}

// The campaign's loader, marker, XOR key, literal signature or one of its hosts.
bool campaign_text(const iocs::IOCs& x, std::string_view text) {
  if (x.LoaderExt.valid() && x.LoaderExt.Match(text)) return true;
  if (x.HasMarker(text)) return true;
  for (const auto& host : x.MaliciousHosts) {
    if (!host.empty() && text.find(host) != std::string_view::npos) return true;
  }
  return false;
}

// What the evidence of a command match shows.
std::string shown(std::string_view match) {
  return std::string(base::strings::CutBytes(match, kShownMatch));
}

// --- Python source as the interpreter reads it ---

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code point of `n` hexadecimal digits at `at`, or -1.
long hex_at(std::string_view s, size_t at, size_t n) {
  if (at + n > s.size()) return -1;
  long v = 0;
  for (size_t k = 0; k < n; ++k) {
    const int d = hex_digit(s[at + k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

void append_code_point(std::string& out, long cp) {
  // A lone surrogate or a value past Unicode is no character of the text.
  if (cp < 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    out += "\xEF\xBF\xBD";
    return;
  }
  base::strings::AppendRune(out, static_cast<char32_t>(cp));
}

// Decodes one backslash escape of a Python string at s[i] == '\\' into `out` and gives the
// bytes it took; 0 when the backslash stands for itself. `unicode`: \u, \U and \N are escapes
// (not in bytes literals); `all`: every escape of a str literal, else only \u and \U (the
// raw_unicode_escape codec).
size_t python_escape(std::string_view s, size_t i, bool unicode, bool all, std::string& out) {
  if (i + 1 >= s.size()) return 0;
  const char c = s[i + 1];
  if (unicode && (c == 'u' || c == 'U')) {
    const size_t n = c == 'u' ? 4 : 8;
    const long cp = hex_at(s, i + 2, n);
    if (cp < 0) return 0;
    append_code_point(out, cp);
    return 2 + n;
  }
  if (!all) return 0;
  switch (c) {
    case '\n':
      return 2;  // a line continued
    case '\r':
      return i + 2 < s.size() && s[i + 2] == '\n' ? 3 : 2;
    case '\\':
    case '\'':
    case '"':
      out.push_back(c);
      return 2;
    case 'a':
      out.push_back('\a');
      return 2;
    case 'b':
      out.push_back('\b');
      return 2;
    case 'f':
      out.push_back('\f');
      return 2;
    case 'n':
      out.push_back('\n');
      return 2;
    case 'r':
      out.push_back('\r');
      return 2;
    case 't':
      out.push_back('\t');
      return 2;
    case 'v':
      out.push_back('\v');
      return 2;
    case 'x': {
      const long v = hex_at(s, i + 2, 2);
      if (v < 0) return 0;
      append_code_point(out, v);
      return 4;
    }
    case 'N': {
      // A character by name: not looked up; it stands for one unknown character.
      if (!unicode || i + 2 >= s.size() || s[i + 2] != '{') return 0;
      const size_t close = s.find('}', i + 3);
      if (close == std::string_view::npos) return 0;
      out += "\xEF\xBF\xBD";
      return close + 1 - i;
    }
    default:
      break;
  }
  if (c >= '0' && c <= '7') {
    long v = 0;
    size_t k = i + 1;
    while (k < s.size() && k < i + 4 && s[k] >= '0' && s[k] <= '7') v = v * 8 + (s[k++] - '0');
    append_code_point(out, v);
    return k - i;
  }
  return 0;
}

// The whole text with its escapes decoded, as the unicode_escape and raw_unicode_escape codecs
// decode a source file.
std::string decode_escape_codec(std::string_view s, bool all) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '\\') {
      if (const size_t n = python_escape(s, i, true, all, out); n > 0) {
        i += n;
        continue;
      }
    }
    out.push_back(s[i++]);
  }
  return out;
}

// UTF-7 (RFC 2152) to UTF-8: "+" opens a run of base64 that spells UTF-16 units, ended by the
// first byte outside the alphabet ("-" is then dropped); "+-" is "+".
std::string decode_utf7(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '+') {
      out.push_back(s[i++]);
      continue;
    }
    ++i;
    if (i < s.size() && s[i] == '-') {
      out.push_back('+');
      ++i;
      continue;
    }
    uint32_t bits = 0;
    int nbits = 0;
    long high = -1;  // a high surrogate waiting for its pair
    while (i < s.size()) {
      const int v = base::base64::Value(s[i]);
      if (v < 0) break;
      ++i;
      bits = (bits << 6) | static_cast<uint32_t>(v);
      nbits += 6;
      if (nbits < 16) continue;
      nbits -= 16;
      const long unit = static_cast<long>((bits >> nbits) & 0xFFFF);
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        if (high >= 0) append_code_point(out, -1);
        high = unit;
      } else if (unit >= 0xDC00 && unit <= 0xDFFF && high >= 0) {
        append_code_point(out, 0x10000 + ((high - 0xD800) << 10) + (unit - 0xDC00));
        high = -1;
      } else {
        if (high >= 0) append_code_point(out, -1);
        high = -1;
        append_code_point(out, unit);
      }
    }
    if (high >= 0) append_code_point(out, -1);
    if (i < s.size() && s[i] == '-') ++i;
  }
  return out;
}

// UTF-16 to UTF-8 (helpers::DecodeUTF16).
std::string decode_utf16(std::string_view s, bool big_endian) {
  return helpers::DecodeUTF16(s, big_endian);
}

// The text as the named codec decodes it, when that codec changes ASCII; nullopt otherwise.
std::optional<std::string> decode_codec(std::string n, std::string_view text) {
  n = base::strings::ToLower(n);
  for (char& c : n) {
    if (c == '-' || c == '.') c = '_';
  }
  if (n == "utf_7" || n == "utf7" || n == "u7" || n == "unicode_1_1_utf_7" ||
      n == "csunicode11utf7") {
    return decode_utf7(text);
  }
  if (n == "unicode_escape") return decode_escape_codec(text, true);
  if (n == "raw_unicode_escape") return decode_escape_codec(text, false);
  // The whole file, its declaration too, is read in UTF-16 (setuptools opens setup.py
  // with tokenize.open): a declaration whose bytes also spell UTF-16 letters runs. Without a
  // byte-order mark (which tokenize refuses) the bytes are little-endian.
  if (n == "utf_16" || n == "utf16" || n == "u16") return decode_utf16(text, false);
  if (n == "utf_16_le" || n == "utf_16le" || n == "unicodelittleunmarked") {
    return decode_utf16(text, false);
  }
  if (n == "utf_16_be" || n == "utf_16be" || n == "unicodebigunmarked") {
    return decode_utf16(text, true);
  }
  return std::nullopt;
}

// The source as Python decodes it by the coding declaration of its first two lines (PEP 263):
// UTF-7, UTF-16 and the escape codecs change the text; every other codec Python accepts
// for source keeps ASCII as it is, and so the commands the rules look for. A line is read as
// both readers read it: tokenize.open (what setuptools uses) ends lines at "\n" only, so a first
// line of carriage returns holds the whole declaration; the interpreter also ends them at "\r".
std::string python_source(std::string_view text) {
  static const base::re::Regex cookie =
      fixed_regex(R"(^[ \t\f]*#[^\n]*?coding[:=][ \t]*([-_.a-zA-Z0-9]+))");
  for (const std::string_view ends : {std::string_view("\n"), std::string_view("\r\n")}) {
    std::string_view rest = text;
    for (int line = 0; line < 2 && !rest.empty(); ++line) {
      size_t eol = rest.find_first_of(ends);
      const std::string_view l = rest.substr(0, eol);
      if (const std::string n(first_group(cookie, l, 1)); !n.empty()) {
        if (auto decoded = decode_codec(n, text)) return std::move(*decoded);
        break;
      }
      if (eol == std::string_view::npos) break;
      if (rest[eol] == '\r' && eol + 1 < rest.size() && rest[eol + 1] == '\n') ++eol;
      rest = rest.substr(eol + 1);
    }
  }
  return std::string(text);
}

// The source with the escapes of its string literals decoded as the interpreter decodes them
// ("\x63url" is "curl"); raw literals, comments and code stay as written.
std::string python_literals(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  const size_t n = s.size();
  auto prefix_start = [&](size_t q) {
    size_t p = q;
    while (p > 0 && q - p < 2 &&
           std::string_view("rRbBuUfF").find(s[p - 1]) != std::string_view::npos) {
      --p;
    }
    // The prefix is a word of its own, not the end of a name.
    if (p > 0 && (std::isalnum(static_cast<unsigned char>(s[p - 1])) || s[p - 1] == '_')) return q;
    return p;
  };
  while (i < n) {
    const char c = s[i];
    if (c == '#') {
      const size_t eol = s.find('\n', i);
      const size_t stop = eol == std::string_view::npos ? n : eol;
      out.append(s.substr(i, stop - i));
      i = stop;
      continue;
    }
    if (c != '"' && c != '\'') {
      out.push_back(c);
      ++i;
      continue;
    }
    const std::string_view prefix = s.substr(prefix_start(i), i - prefix_start(i));
    const bool raw = prefix.find_first_of("rR") != std::string_view::npos;
    const bool bytes = prefix.find_first_of("bB") != std::string_view::npos;
    const bool triple = i + 2 < n && s[i + 1] == c && s[i + 2] == c;
    const std::string_view quote = s.substr(i, triple ? 3 : 1);
    out.append(quote);
    i += quote.size();
    while (i < n) {
      if (s.substr(i, quote.size()) == quote) {
        out.append(quote);
        i += quote.size();
        break;
      }
      if (!triple && s[i] == '\n') break;  // an unclosed literal ends with its line
      if (s[i] == '\\') {
        if (!raw) {
          if (const size_t k = python_escape(s, i, !bytes, true, out); k > 0) {
            i += k;
            continue;
          }
        }
        // Kept as written, with the byte it shields.
        out.append(s.substr(i, std::min<size_t>(2, n - i)));
        i += 2;
        continue;
      }
      out.push_back(s[i++]);
    }
  }
  return out;
}

}  // namespace

std::optional<findings::FindingPtr> read_in_parts(const helpers::Fence& fence,
                                                  const std::string& path, int64_t cap,
                                                  const PartJudge& each) {
  helpers::Fence::Spot spot = fence.Locate(path);
  if (spot.kind != helpers::Fence::Spot::Kind::kFile || spot.info.size <= cap) return std::nullopt;
  // Parts of the rule's own cap, each beginning with the end of the one before, so that a
  // command split between two parts lies whole in one.
  constexpr size_t kOverlap = 64 * 1024;
  TextReader reader;
  const FileText file = reader.Stream(
      spot, kStreamMax, static_cast<size_t>(cap), kOverlap,
      [&](std::string_view text, int64_t offset) { return each(text, offset); }, path);
  if (file.state == FileText::State::kTooLarge) return UnreadAutorun(path, kStreamMax);
  return nullptr;
}

findings::FindingPtr UnreadAutorun(const std::string& path, int64_t cap) {
  findings::FindingPtr f = helpers::OverCap(path, cap);
  f->Severity = Severity::kHigh;
  f->Details =
      "This file runs by itself (on a git command, when the folder opens or on install) whatever "
      "its size, and it is too large to check.";
  return f;
}

FindingPtr HookFinding(const RuleContext& repo, const std::string& path, const std::string& label) {
  return HookFinding(repo, path, label, repo.FenceFor(base::filepath::Dir(path)));
}

FindingPtr HookFinding(const RuleContext& repo, const std::string& path, const std::string& label,
                       const helpers::Fence& fence) {
  // Regular files inside the fence only: a hook that is a device, a FIFO or a folder reads as
  // nothing, one that links out of the fence gives its WARNING finding.
  // A hook larger than the cap is read in parts: git runs it whatever its size.
  std::string head, campaign, download;
  auto over = read_in_parts(fence, path, kHookCap, [&](std::string_view part, int64_t offset) {
    if (offset == 0) head = std::string(base::strings::CutBytes(part, kShownHook));
    if (campaign_text(repo.I, part)) {
      campaign = part;
      return false;
    }
    if (download.empty()) download = repo.I.FindDownloadExec(part);
    return true;
  });
  if (over && *over) return std::move(*over);
  std::optional<std::string> streamed;
  if (over) {
    if (campaign.empty() && download.empty()) return nullptr;
    streamed = campaign.empty() ? download : campaign;
  }
  auto named = over ? helpers::Fence::Named{} : fence.Read(path, kHookCap);
  if (named.link) return std::move(named.link);
  const auto& text = over ? streamed : named.text;
  if (!text || text->empty()) return nullptr;

  if (over ? !campaign.empty() : campaign_text(repo.I, *text)) {
    return findings::Make(
        {.Severity = Severity::kCritical,
         .Category = "git_hook",
         .Title = "Malicious git hook: " + label,
         .Path = path,
         .Details = over ? head : std::string(base::strings::CutBytes(*text, kShownHook)),
         .Remediation = "Delete " + path,
         .Meta = {.Quarantine = true,
                  .Evidence = helpers::Evidence(*text, repo.I, kHookEvidence)}});
  }
  if (!over) download = repo.I.FindDownloadExec(*text);
  if (download.empty()) return nullptr;
  const std::string match = shown(download);
  return findings::Make(
      {.Severity = Severity::kCritical,
       .Category = "download_exec",
       .Title = "Git hook downloads and runs code: " + label,
       .Path = path,
       .Details =
           "This hook runs on git commands and fetches code from the internet to execute it.",
       .Remediation = "Delete " + path + " unless you wrote it.",
       .Meta = {.Quarantine = true,
                .Evidence = {"download-and-run: " + base::Quote(match)},
                .Matched = match}});
}

Findings HookDir(const RuleContext& repo, const std::string& folder, const std::string& prefix) {
  return HookDir(repo, folder, prefix, repo.FenceFor(folder));
}

Findings HookDir(const RuleContext& repo, const std::string& folder, const std::string& prefix,
                 const helpers::Fence& fence) {
  helpers::Fence::Spot dir = fence.Locate(folder);
  if (dir.link) return {std::move(dir.link)};
  auto entries = helpers::Fence::List(dir);
  if (!entries) return {};
  Findings out;
  for (const auto& e : *entries) {
    if (e.name.ends_with(".sample") || e.kind == base::fs::Kind::kDirectory) continue;
    if (auto f =
            HookFinding(repo, base::filepath::Join({folder, e.name}), prefix + e.name, fence)) {
      out.push_back(std::move(f));
    }
  }
  return out;
}

namespace {

// The git folder as the fence finds it: nothing out of it is looked at or read.
helpers::GitFiles fenced_git_files(const helpers::Fence& fence) {
  using Kind = helpers::Fence::Spot::Kind;
  return {
      .kind =
          [&fence](const std::string& path, bool follow) {
            if (!follow) {
              auto info = fence.Lstat(path);
              return info ? info->kind : base::fs::Kind::kNone;
            }
            switch (fence.Locate(path).kind) {
              case Kind::kFile:
                return base::fs::Kind::kRegular;
              case Kind::kFolder:
                return base::fs::Kind::kDirectory;
              case Kind::kSpecial:
                return base::fs::Kind::kOther;
              default:
                return base::fs::Kind::kNone;  // nothing there, or out of the fence
            }
          },
      .read = [&fence](const std::string& path, int64_t cap) { return fence.Read(path, cap).text; },
      .resolve =
          [&fence](const std::string& path) {
            const helpers::Fence::Spot spot = fence.Locate(path);
            return spot.kind == Kind::kFolder ? spot.real : path;
          },
  };
}

}  // namespace

Findings CheckHusky(const RuleContext& repo, const std::string& root) {
  static const base::re::Regex hooks_path = fixed_regex(R"((?im)^\s*hookspath\s*=\s*(.+?)\s*$)");
  const helpers::Fence fence = repo.FenceFor(root);
  const std::string husky = base::filepath::Join({root, ".husky"});
  Findings out = HookDir(repo, husky, ".husky/", fence);

  // The folders git runs hooks from as git reads the configuration (its last core.hooksPath,
  // included files too), every other folder a hooksPath setting names, and the first
  // hooksPath line of .git/config in any section read plainly.
  const std::string config_path = base::filepath::Join({root, ".git", "config"});
  auto config = fence.Read(config_path, kGitConfigCap);
  if (config.link) out.push_back(std::move(config.link));
  const helpers::GitHooks git = helpers::ResolveGitHooks(
      root,
      [&](const std::string& path) -> std::optional<std::string> {
        if (path == config_path) return config.text;
        if (!fence.Inside(path)) return std::nullopt;
        return fence.Read(path, kGitConfigCap).text;
      },
      {}, {}, fenced_git_files(fence));
  std::vector<std::string> folders;
  if (!git.Setting.empty()) folders.push_back(git.Folder);
  for (auto it = git.Named.rbegin(); it != git.Named.rend(); ++it) folders.push_back(*it);
  if (config.text) {
    const std::string_view value =
        base::strings::Trim(first_group(hooks_path, *config.text, 1), "\"'");
    if (!value.empty()) {
      folders.push_back(base::filepath::IsAbs(value) ? std::string(value)
                                                     : base::filepath::Join({root, value}));
    }
  }
  std::vector<std::string> done = {husky, base::filepath::Join({root, ".git", "hooks"})};
  if (!git.CommonDir.empty()) done.push_back(base::filepath::Join({git.CommonDir, "hooks"}));
  const std::string prefix = root.ends_with('/') ? root : root + "/";
  for (const std::string& dir : folders) {
    if (std::find(done.begin(), done.end(), dir) != done.end()) continue;
    done.push_back(dir);
    // Git runs the hooks of that folder, but a setting cannot make the scan read outside its
    // fence: a folder out of it is reported like a link that leads outside. (A folder written
    // below the root that a link leads out of is reported by HookDir, naming that link.)
    if (!dir.starts_with(prefix)) {
      helpers::Fence::Spot hooks = fence.Locate(dir);
      if (hooks.link) {
        out.push_back(
            helpers::OutsideLink(config_path, "core.hooksPath", hooks.link->Meta.Matched, true));
        continue;
      }
    }
    Findings more = HookDir(repo, dir, "core.hooksPath ", fence);
    out.insert(out.end(), std::make_move_iterator(more.begin()),
               std::make_move_iterator(more.end()));
  }
  return out;
}

Findings GitHooks(const RuleContext& repo, const std::string& root) {
  const helpers::Fence fence = repo.FenceFor(root);
  const std::string gitdir = base::filepath::Join({root, ".git"});
  Findings out = HookDir(repo, base::filepath::Join({gitdir, "hooks"}), "", fence);
  // Each submodule's git folder lies below .git/modules (nested ones below theirs): git runs
  // the hooks there on commands inside the submodule.
  constexpr int kMaxDepth = 8;
  constexpr size_t kMaxListings = 10000;
  size_t listings = 0;
  // `rel`: the folder's path below .git.
  auto walk = [&](auto& self, const std::string& rel, int depth) -> void {
    if (depth > kMaxDepth || listings >= kMaxListings) return;
    const std::string dir = base::filepath::Join({gitdir, rel});
    helpers::Fence::Spot spot = fence.Locate(dir);
    auto entries = helpers::Fence::List(spot);
    if (!entries) return;
    ++listings;
    const bool is_gitdir = std::any_of(entries->begin(), entries->end(), [](const auto& e) {
      return e.name == "HEAD" && e.kind != base::fs::Kind::kDirectory;
    });
    if (is_gitdir) {
      Findings more =
          HookDir(repo, base::filepath::Join({dir, "hooks"}), ".git/" + rel + "/hooks/", fence);
      out.insert(out.end(), std::make_move_iterator(more.begin()),
                 std::make_move_iterator(more.end()));
    }
    for (const auto& e : *entries) {
      if (e.kind != base::fs::Kind::kDirectory) continue;
      // A git folder's own parts are no module names; its "modules" holds nested ones.
      if (is_gitdir && e.name != "modules") continue;
      self(self, rel + "/" + e.name, depth + 1);
    }
  };
  walk(walk, "modules", 0);
  return out;
}

Findings CheckSetupPy(const RuleContext& repo, const std::string& root) {
  static const base::re::Regex python_exec = fixed_regex(
      R"((?i)\bexec\s*\(\s*(base64|zlib|codecs|marshal|bytes\.fromhex|__import__\s*\(\s*['"](base64|zlib|codecs|marshal))|\bexec\s*\([^\n]{0,120}\burlopen\b|\burlopen\s*\([^\n]{0,200}\)\s*\.read\(\)[^\n]{0,80}\bexec\b)");
  const std::string path = base::filepath::Join({root, "setup.py"});
  const helpers::Fence fence = repo.FenceFor(root);
  // The text as written, then as the interpreter decodes it: by its coding declaration, and
  // with the escapes of its string literals decoded.
  auto command_in = [&](std::string_view t) {
    std::string hit = repo.I.FindDownloadExec(t);
    if (hit.empty() && python_exec.valid()) {
      if (auto m = python_exec.Find(t)) hit = std::string(t.substr(m->begin, m->size()));
    }
    if (hit.empty()) hit = python_exec_of_fetch_or_decode(t);
    return hit;
  };
  auto judge = [&](std::string_view text) {
    std::string found = command_in(text);
    if (found.empty()) {
      const std::string decoded = python_source(text);
      if (decoded != text) found = command_in(decoded);
      if (found.empty()) {
        const std::string literals = python_literals(decoded);
        if (literals != decoded) found = command_in(literals);
      }
    }
    return found;
  };
  // pip runs a setup.py of any size: a larger one than the cap is judged in parts.
  std::string found;
  auto over = read_in_parts(fence, path, kSetupPyCap, [&](std::string_view part, int64_t) {
    found = judge(part);
    return found.empty();
  });
  if (over && *over) return {std::move(*over)};
  if (!over) {
    auto named = fence.Read(path, kSetupPyCap);
    if (named.link) return {std::move(named.link)};
    const auto& text = named.text;
    if (!text || text->empty()) return {};
    found = judge(*text);
  }
  if (found.empty()) return {};
  const std::string match = shown(found);
  return {findings::Make(
      {.Severity = Severity::kHigh,
       .Category = "install_script",
       .Title = "setup.py downloads or unpacks code and runs it",
       .Path = path,
       .Details = "setup.py runs on pip install; this one executes code it downloads or decodes.",
       .Remediation = "Do not install this package until " + path +
                      " is reviewed; pip install --no-build-isolation does not prevent it.",
       .Meta = {.Evidence = {"runs downloaded or decoded code: " + base::Quote(match)},
                .Matched = match}})};
}

namespace {

// Where the dev-container command that holds the text at `at` runs: the lifecycle key named last
// before it decides; the general sentence when none is.
std::string devcontainer_details(std::string_view text, size_t at) {
  static constexpr std::pair<std::string_view, std::string_view> kWhen[] = {
      {"initializeCommand", "runs on this computer each time the folder is opened in a container"},
      {"onCreateCommand", "runs inside the container when it is created"},
      {"updateContentCommand", "runs inside the container when it is created"},
      {"postCreateCommand", "runs inside the container when it is created"},
      {"postStartCommand", "runs inside the container each time it starts"},
      {"postAttachCommand", "runs inside the container each time the editor attaches to it"},
  };
  const std::string_view before = text.substr(0, std::min(at, text.size()));
  size_t best = std::string_view::npos;
  const std::pair<std::string_view, std::string_view>* key = nullptr;
  for (const auto& k : kWhen) {
    const size_t pos = before.rfind("\"" + std::string(k.first) + "\"");
    if (pos != std::string_view::npos && (best == std::string_view::npos || pos > best)) {
      best = pos;
      key = &k;
    }
  }
  if (key == nullptr) {
    return "Opening the folder in a dev container runs its commands (initializeCommand runs on "
           "this computer); one fetches code to execute.";
  }
  return fmt::format("The dev container's {} {}; it fetches code to execute.", key->first,
                     key->second);
}

}  // namespace

Findings CheckDevcontainer(const RuleContext& repo, const std::string& root) {
  const helpers::Fence fence = repo.FenceFor(root);
  Findings out;
  for (const auto& path : {base::filepath::Join({root, ".devcontainer", "devcontainer.json"}),
                           base::filepath::Join({root, ".devcontainer.json"})}) {
    auto named = fence.Read(path, kDevcontainerCap);
    if (named.link) out.push_back(std::move(named.link));
    const auto& text = named.text;
    if (!text || text->empty()) continue;
    const std::string found = repo.I.FindDownloadExec(*text);
    if (found.empty()) continue;
    const std::string match = shown(found);
    out.push_back(findings::Make(
        {.Severity = Severity::kHigh,
         .Category = "autorun_task",
         .Title = "Dev container downloads and runs code",
         .Path = path,
         .Details = devcontainer_details(*text, text->find(found)),
         .Remediation = "Review " + path + " before reopening the folder in a container.",
         .Meta = {.Evidence = {"download-and-run: " + base::Quote(match)}, .Matched = match}}));
  }
  return out;
}

std::optional<std::string> LifecycleFile(const std::string& folder, std::string_view script) {
  static const base::re::Regex node_script =
      fixed_regex(R"(\bnode\s+(?:--[a-z-]+\s+)*["']?([^\s"'&|;]+\.[cm]?js)\b)");
  // Inline code that requires a file by a relative path: require loads any file as a script.
  static const base::re::Regex node_require = fixed_regex(
      R"(\bnode\s+(?:-e|--eval)\s[^\n]*?\brequire\s*\(\s*['"](\.\.?/[^'"\s]+)['"]\s*\))");
  std::string rel(first_group(node_script, script, 1));
  if (rel.empty()) {
    rel = first_group(node_require, script, 1);
    if (rel.empty()) return std::nullopt;
    // require('./postinstall') loads postinstall.js.
    if (base::filepath::Unix().Ext(rel).empty()) rel += ".js";
  }
  const std::string dir = base::filepath::Clean(folder);
  const std::string file = base::filepath::Join({dir, base::filepath::Unix().FromSlash(rel)});
  const std::string prefix = dir.ends_with('/') ? dir : dir + "/";
  if (!file.starts_with(prefix) || file.size() == prefix.size()) return std::nullopt;
  return file;
}

}  // namespace rookhollow::scan
