// The git runner of the clean-up and the small functions around it.
#include "base/git.h"

#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/exec.h"
#include "base/filepath.h"
#include "base/fs.h"
#include "base/glob.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "remediate/fixer_impl.h"
#include "remediate/proc.h"

namespace rookhollow::remediate {

namespace strs = base::strings;
namespace fs = base::fs;

namespace {

// The process-wide empty hooks folder; empty until chosen.
std::string& hooks_dir() {
  static std::string dir;
  return dir;
}

std::string temp_root() {
  const char* t = std::getenv("TMPDIR");
  // A relative TMPDIR is ignored, because it would mean another folder for a child process started
  // in a different directory.
  if (t && *t && base::filepath::IsAbs(t)) return t;
  return "/tmp";
}

}  // namespace

void set_no_hooks_dir(const std::string& data_dir) {
  const std::string dir = base::filepath::Join({data_dir, "guard", "nohooks"});
  (void)fs::RemoveAll(dir);
  // The folder was just removed, so hooks left in it from earlier are gone. If it cannot be made
  // again, the stored choice stays as it was and no_hooks_dir() picks a fallback when there is
  // none.
  if (fs::MkdirAll(dir, 0700)) hooks_dir() = dir;
}

std::string no_hooks_dir() {
  // A reference, so the choice made below is stored for the process and later calls return the
  // same folder without making another.
  std::string& dir = hooks_dir();
  if (!dir.empty()) return dir;
  std::string tmpl = base::filepath::Join({temp_root(), "rookhollow-nohooks-XXXXXX"});
  if (::mkdtemp(tmpl.data()) != nullptr) {
    dir = tmpl;
  } else {
    // A hooks path that can hold no hook at all; never the world-writable temp folder.
    dir = "/dev/null";
  }
  return dir;
}

std::string last_lines(std::string_view text, size_t n) {
  const auto parts = strs::Split(strs::TrimSpace(text), "\n");
  // With 5 lines and n = 3, from is 2 and the last three lines are kept; with n lines or fewer,
  // all are.
  const size_t from = parts.size() > n ? parts.size() - n : 0;
  std::vector<std::string_view> kept(parts.begin() + static_cast<std::ptrdiff_t>(from),
                                     parts.end());
  return strs::Join(kept, " | ");
}

std::string GitError::Error() const {
  std::string_view text = strs::TrimSpace(stderr_text);
  // What git printed wins; cause is shown only when stderr is blank.
  if (text.empty()) text = cause;
  return "git " + (args.empty() ? std::string() : args[0]) + ": " + last_lines(text, 3);
}

bool match_branch(const std::vector<std::string>& globs, std::string_view name) {
  if (globs.empty()) return true;
  for (const auto& g : globs) {
    // The exact comparison comes first, so a branch whose name holds glob characters can still be
    // selected by its literal name.
    if (g == name) return true;
    auto m = base::glob::Match(g, name);
    if (m && *m) return true;
  }
  return false;
}

std::string url_host(std::string_view url) {
  std::string_view rest;
  if (strs::AsciiLower(url.substr(0, 8)) == "https://") {
    rest = url.substr(8);
  } else if (strs::AsciiLower(url.substr(0, 7)) == "http://") {
    rest = url.substr(7);
  } else {
    return "";
  }
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  return strs::AsciiLower(rest);
}

std::string git_host(std::string_view api_host, std::string_view clone_url) {
  std::string host = strs::AsciiLower(api_host);
  if (host.empty()) return url_host(clone_url);
  // The public service and GitHub Enterprise Cloud serve the API on "api." + the git host.
  if (host == "api.github.com") return "github.com";
  // Only the leading "api." is dropped: "api.example.ghe.com" gives "example.ghe.com".
  if (host.starts_with("api.") && host.ends_with(".ghe.com")) return host.substr(4);
  return host;
}

Remediator::Remediator(Options opts, platform::Info p, iocs::IOCsPtr i, std::string data_dir)
    : Opts(std::move(opts)),
      P(std::move(p)),
      I(std::move(i)),
      DataDir(std::move(data_dir)),
      impl_(std::make_unique<Impl>()) {
  // There is no clone URL yet, so an empty Opts.Host leaves this empty until Run() sets it for its
  // repository.
  impl_->git_host = git_host(Opts.Host, "");
}
// The moves and the destructor are defined here, where Impl is a complete type, as unique_ptr
// needs to delete it.
Remediator::Remediator(Remediator&&) noexcept = default;
Remediator& Remediator::operator=(Remediator&&) noexcept = default;
Remediator::~Remediator() = default;

std::vector<std::string> Remediator::git_env() const {
  // Without a terminal prompt git fails instead of waiting for someone to type, and the C locale
  // keeps its messages untranslated.
  std::vector<std::string> env = {"GIT_TERMINAL_PROMPT=0", "LC_ALL=C"};
  // The token enters the environment only together with the helper that answers for it and the one
  // host it is meant for.
  if (!Opts.Token.empty() && !Opts.AskPass.empty()) {
    env.push_back("GIT_ASKPASS=" + Opts.AskPass);
    env.push_back(std::string(kTokenEnv) + "=" + Opts.Token);
    env.push_back(std::string(kHostEnv) + "=" + impl_->git_host);
  }
  if (!Opts.SSHCommand.empty()) env.push_back("GIT_SSH_COMMAND=" + Opts.SSHCommand);
  return env;
}

std::string Remediator::mask(std::string text) const {
  if (Opts.Token.empty()) return text;
  return strs::ReplaceAll(text, Opts.Token, "***");
}

GitOutput Remediator::git(const Context& ctx, const std::string& dir,
                          std::chrono::nanoseconds timeout, std::vector<std::string> args,
                          const GitExtra& extra) {
  GitOutput res;
  const std::string& cmd = args.empty() ? std::string() : args[0];
  // The subcommand must be args[0] to be recognised: a network call that began with "-c" would get
  // neither the transport nor the stall limits below.
  const bool transport = cmd == "clone" || cmd == "fetch" || cmd == "push" || cmd == "ls-remote";
  base::git::Call call{.args = args,
                       .dir = dir,
                       .protocols = transport ? impl_->transport : std::string(),
                       .hooks_dir = no_hooks_dir(),
                       .env = git_env()};
  call.env.insert(call.env.end(), extra.env.begin(), extra.env.end());
  if (transport) {
    // A host that stops sending fails the call instead of holding it until its deadline.
    call.env.push_back("GIT_HTTP_LOW_SPEED_LIMIT=1");
    call.env.push_back(fmt::format("GIT_HTTP_LOW_SPEED_TIME={}", Opts.StallTime.count()));
  }
  base::exec::Command c = base::git::Command(call);
  c.timeout = timeout;
  c.cancel = &ctx;
  c.input = extra.input;
  c.discard_stdout = extra.discard_stdout;
  c.output_cap = kGitOutputCap;
  base::exec::Output r = base::exec::Run(c);
  // Standard output is parsed (refs, ids, logs): only texts that are shown or stored are masked.
  res.out = std::move(r.out);
  // A zero exit is not enough: output cut at the cap would otherwise be parsed as the whole list
  // of refs or commits. On failure res.out still holds what arrived, so callers that need it
  // complete must check the error.
  if (r.ok() && !r.timed_out && !r.cancelled && !r.cut) return res;
  GitError e;
  e.args = std::move(args);
  if (r.started) e.stderr_text = mask(std::move(r.err));
  // The user's stop is tested first, so a call that it ended is reported as interrupted whatever
  // else went wrong.
  if (ctx.Done()) {
    e.cause = "interrupted";
  } else if (r.timed_out) {
    e.cause = "timed out after " + base::timefmt::DurationString(timeout);
  } else if (r.cut) {
    e.cause = fmt::format("printed more than {} MiB", kGitOutputCap >> 20);
    // Error() prefers stderr over cause, so leftover text here would hide the reason.
    e.stderr_text.clear();
  } else {
    e.cause = mask(detail::cause_text(r));
  }
  res.error = std::move(e);
  return res;
}

std::optional<Identity> ParseAuthor(std::string_view text) {
  const std::string_view author = strs::TrimSpace(text);
  const auto lt = author.rfind('<');
  // A '<' at position 0 means there is no name. Once a '<' is found the text is not empty, so
  // back() is valid.
  if (lt == std::string_view::npos || lt == 0 || author.back() != '>') return std::nullopt;
  return Identity{std::string(strs::TrimSpace(author.substr(0, lt))),
                  std::string(strs::TrimSpace(author.substr(lt + 1, author.size() - lt - 2)))};
}

bool ValidAuthor(std::string_view text) {
  const auto id = ParseAuthor(text);
  const auto plain = [](std::string_view s) {
    return !s.empty() && std::none_of(s.begin(), s.end(), [](char ch) {
      // Where char is signed, the bytes of a UTF-8 name would be negative and count as control
      // characters without this cast.
      const auto u = static_cast<unsigned char>(ch);
      return ch == '<' || ch == '>' || u < 0x20 || u == 0x7f;
    });
  };
  return id && plain(id->Name) && plain(id->Email) && id->Email.find('@') != std::string::npos;
}

std::vector<std::string> Remediator::identity(const Context& ctx, const std::string& dir) {
  std::string name, email;
  const std::string author(strs::TrimSpace(Opts.Author));
  if (!author.empty()) {
    if (auto id = ParseAuthor(author)) {
      name = id->Name;
      email = id->Email;
    } else {
      // Text that does not parse as "name <email>" is taken whole as the name.
      name = author;
      email = kDefaultEmail;
    }
  } else {
    // Errors are not looked at: git config fails for an unset key and prints nothing, which the
    // empty check below handles.
    const auto n = git(ctx, dir, std::chrono::seconds(10), {"config", "--get", "user.name"});
    const auto m = git(ctx, dir, std::chrono::seconds(10), {"config", "--get", "user.email"});
    name = strs::TrimSpace(n.out);
    email = strs::TrimSpace(m.out);
    // Name and email are replaced as a pair, so a half-configured identity is never mixed with the
    // default one.
    if (name.empty() || email.empty()) {
      name = "Rookhollow";
      email = kDefaultEmail;
    }
  }
  // Git ranks these variables above user.name and user.email, and setting both roles makes the
  // author and committer of the fix commit the same.
  return {"GIT_AUTHOR_NAME=" + name, "GIT_AUTHOR_EMAIL=" + email, "GIT_COMMITTER_NAME=" + name,
          "GIT_COMMITTER_EMAIL=" + email};
}

}  // namespace rookhollow::remediate
