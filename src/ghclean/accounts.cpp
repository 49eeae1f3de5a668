// Identities found on the machine: tokens in the environment, `gh` logins and SSH logins.
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/exec.h"
#include "base/filepath.h"
#include "base/fs.h"
#include "base/git.h"
#include "base/json.h"
#include "base/re.h"
#include "base/strings.h"
#include "base/threads.h"
#include "ghclean/ghclean.h"

namespace rookhollow::ghclean {

namespace strings = base::strings;
namespace exec = base::exec;

namespace {

// Longer than the 8 second ConnectTimeout that ssh_login passes, so a slow connection still has
// time left for key exchange and the greeting.
constexpr auto kProbeTimeout = std::chrono::seconds(15);
// ssh logins probed at once.
constexpr size_t kProbesAtOnce = 8;
constexpr auto kGitConfigTimeout = std::chrono::seconds(10);
constexpr int64_t kMaxSSHConfig = 1 << 20;

// Group 1 is the login: "Hi octocat!" gives "octocat". The class has no slash, so the greeting for
// a repository's deploy key, "Hi owner/repo!", does not match and yields no account.
const base::re::Regex& Greeting() {
  static const base::re::Regex re = *base::re::Regex::Compile("Hi ([A-Za-z0-9][A-Za-z0-9-]*)!");
  return re;
}

// Unset and empty variables look the same to callers: both give "".
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string EnvTrimmed(const char* name) { return std::string(strings::TrimSpace(Env(name))); }

// Runs `gh` (already found on PATH) and returns its standard output; `ok` tells success.
exec::Output RunGH(const std::string& gh, std::vector<std::string> args) {
  exec::Command c;
  c.name = gh;
  c.args = std::move(args);
  c.timeout = GHDeadline;
  return exec::Run(c);
}

}  // namespace

// The returned function holds ctx by reference, so ctx must outlive every copy of it.
github::Context GitHubContext(const remediate::Context& ctx) {
  return [&ctx] { return ctx.Done(); };
}

// Text that does not parse as a URL, or has no host, falls back to the public API host instead of
// failing.
std::string APIHost(std::string_view api) {
  github::URLParts p = github::ParseURL(api);
  if (p.ok && !p.HostPort().empty()) return p.HostPort();
  return std::string(github::kPublicAPIHost);
}

// gh files its logins under the web host, so the public API host has to be translated before it
// goes to --hostname or is compared with the keys of the status output. Any other host passes
// through as it is.
std::string gh_host(std::string_view api) {
  std::string h = APIHost(api);
  if (h == github::kPublicAPIHost) return std::string(github::kPublicWebHost);
  return h;
}

// A non-dumpable process writes no core file, which could otherwise hold the token. The flag
// covers the whole process and nothing here turns it back on. Outside Linux this does nothing.
void KeepTokenOutOfDumps() {
#ifdef __linux__
  (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif
}

// The first source with a non-blank value wins: GITHUB_TOKEN, then GH_TOKEN, then gh, which is not
// run when a variable is set. With no token anywhere the result is a default FoundToken.
FoundToken FindToken(std::string_view api) {
  for (const char* name : {"GITHUB_TOKEN", "GH_TOKEN"}) {
    std::string v = EnvTrimmed(name);
    if (!v.empty()) {
      KeepTokenOutOfDumps();
      return {v, std::string("$") + name};
    }
  }
  if (auto gh = exec::LookPath("gh")) {
    // The token of the API's own host: gh's default host may be another one.
    exec::Output o = RunGH(*gh, {"auth", "token", "--hostname", gh_host(api)});
    std::string t(strings::TrimSpace(o.out));
    // Comes before the success check because output of a failed run is in memory too.
    if (!t.empty()) KeepTokenOutOfDumps();
    if (o.ok() && !t.empty()) return {t, "`gh auth token`"};
  }
  return {};
}

// Returns the host's working logins with the active one first: entries a, b (active), c give [a],
// then [b, a], then [b, a, c]. Accounts keeps this order when it asks for tokens.
std::vector<std::string> parse_gh_accounts(std::string_view output, std::string_view host) {
  auto doc = base::json::Parse(output);
  if (!doc || !(doc->is_object() || doc->is_null())) return {};
  base::json::ObjectReader rd(*doc);
  const base::json::Json* hosts = rd.Find("hosts");
  if (hosts == nullptr || hosts->is_null()) return {};
  if (!hosts->is_object()) return {};
  // Decode the whole status first: a wrong type anywhere means no logins, as a failed decode.
  std::vector<std::string> logins;
  bool bad = false;
  for (auto it = hosts->begin(); it != hosts->end(); ++it) {
    const auto& entries = it.value();
    if (entries.is_null()) continue;
    if (!entries.is_array()) return {};
    for (const auto& e : entries) {
      std::string state, login;
      bool active = false;
      if (!e.is_null() && !e.is_object()) return {};
      base::json::ObjectReader er(e);
      er.Get("state", state);
      er.Get("active", active);
      er.Get("login", login);
      // Checked before the host filter, so a wrongly typed field under another host also discards
      // the whole result.
      if (!er.ok()) bad = true;
      if (bad) continue;
      if (it.key() != host) continue;
      if (state != "success" || login.empty()) continue;
      if (active) {
        logins.insert(logins.begin(), login);
      } else {
        logins.push_back(login);
      }
    }
  }
  if (bad) return {};
  return logins;
}

std::vector<Account> Accounts(std::string_view api) {
  std::vector<Account> list;
  // The first account to bring a token keeps it. If GITHUB_TOKEN holds the same token as a gh
  // login, the list has one entry, with source "$GITHUB_TOKEN" and an empty Login.
  auto add = [&list](Account a) {
    if (a.Token.empty()) return;
    KeepTokenOutOfDumps();
    for (const auto& have : list) {
      if (have.Token == a.Token) return;
    }
    list.push_back(std::move(a));
  };
  for (const char* name : {"GITHUB_TOKEN", "GH_TOKEN"}) {
    add({.Login = "", .Source = std::string("$") + name, .Token = EnvTrimmed(name), .SSHHost = ""});
  }
  auto gh = exec::LookPath("gh");
  if (!gh) return list;
  std::string host = gh_host(api);
  exec::Output status = RunGH(*gh, {"auth", "status", "--json", "hosts"});
  std::vector<std::string> logins = parse_gh_accounts(status.out, host);
  for (const auto& login : logins) {
    exec::Output o = RunGH(*gh, {"auth", "token", "--hostname", host, "--user", login});
    std::string token = o.ok() ? std::string(strings::TrimSpace(o.out)) : std::string();
    add({.Login = login, .Source = "gh login", .Token = token, .SSHHost = ""});
  }
  // With no usable login in the status output, gh is still asked for the host's token; whose it is
  // stays unknown, so Login is empty.
  if (logins.empty()) {
    exec::Output o = RunGH(*gh, {"auth", "token", "--hostname", host});
    std::string token = o.ok() ? std::string(strings::TrimSpace(o.out)) : std::string();
    add({.Login = "", .Source = "gh login", .Token = token, .SSHHost = ""});
  }
  return list;
}

std::vector<Account> AllAccounts(const remediate::Context& ctx, std::string_view api) {
  std::vector<Account> list = Accounts(api);
  // SSHAccounts probes only the public host and its aliases, so its logins mean nothing for
  // another API host.
  if (gh_host(api) != github::kPublicWebHost) return list;
  for (auto& a : SSHAccounts(ctx)) {
    bool taken = false;
    for (const auto& have : list) {
      // An account that has a token wins over the SSH one of the same login, whatever the case.
      // Accounts with an empty Login match nothing here, since SSH logins are never empty.
      if (strings::EqualFold(have.Login, a.Login)) {
        taken = true;
        break;
      }
    }
    if (!taken) list.push_back(std::move(a));
  }
  return list;
}

// Collects the Host names whose block sets HostName to the public web host. "Host work *.corp"
// followed by "HostName github.com" gives "work", then the public host itself, which is present
// even for empty text.
std::vector<std::string> ssh_github_hosts(std::string_view config) {
  std::vector<std::string> out;
  std::vector<std::string> current;
  auto add = [&out](const std::string& alias) {
    for (const auto& have : out) {
      if (have == alias) return;
    }
    out.push_back(alias);
  };
  base::fs::ForEachLine(config, 1 << 16, [&](std::string_view raw) {
    std::string line(strings::TrimSpace(raw));
    // ssh also accepts "HostName=github.com"; turning the first "=" into a blank lets both forms
    // split into the same fields.
    if (size_t eq = line.find('='); eq != std::string::npos) line[eq] = ' ';
    auto fields = strings::Fields(line);
    if (fields.size() < 2 || fields[0].starts_with("#")) return true;
    std::string key = strings::AsciiLower(fields[0]);
    if (key == "host") {
      current.clear();
      for (size_t i = 1; i < fields.size(); ++i) {
        std::string_view f = fields[i];
        if (f.find_first_of("*?!") != std::string_view::npos) continue;
        // A name that ssh could read as an option is never used.
        if (f.starts_with("-")) continue;
        current.emplace_back(f);
      }
    } else if (key == "match") {
      // Settings below a Match line no longer belong to the preceding Host names.
      current.clear();
    } else if (key == "hostname") {
      if (strings::EqualFold(fields[1], github::kPublicWebHost)) {
        for (const auto& alias : current) add(alias);
      }
    }
    return true;
  });
  add(std::string(github::kPublicWebHost));
  return out;
}

// BatchMode keeps ssh from waiting at a prompt. The exit status is not consulted, because GitHub
// refuses a shell and ssh ends with an error even after a good login; the greeting, searched for
// in both output streams, is the proof. Anything else gives "".
std::string ssh_login(const remediate::Context& ctx, std::string_view alias) {
  if (ctx.Done()) return {};
  exec::Command c;
  c.name = "ssh";
  c.args = {"-T", "-o", "BatchMode=yes", "-o", "ConnectTimeout=8", "git@" + std::string(alias)};
  c.timeout = kProbeTimeout;
  c.cancel = &ctx;
  exec::Output o = exec::Run(c);
  std::string text = o.out + o.err;
  auto m = Greeting().FindStringSubmatch(text);
  return m.size() > 1 ? m[1] : std::string();
}

std::vector<Account> SSHAccounts(const remediate::Context& ctx) {
  if (!exec::LookPath("ssh")) return {};
  std::string home = Env("HOME");
  if (home.empty()) return {};
  std::string text;
  // A config that cannot be read leaves text empty, and the public host is still probed.
  if (auto got =
          base::fs::ReadFile(base::filepath::Join({home, ".ssh", "config"}), kMaxSSHConfig)) {
    text = std::move(*got);
  }
  std::vector<std::string> aliases = ssh_github_hosts(text);
  // Sized up front so each probe writes only its own slot without a lock, and results stay in
  // alias order however the probes finish.
  std::vector<std::string> logins(aliases.size());
  // A few probes at a time: a configuration may list hundreds of aliases.
  base::OnThreads(aliases.size(), kProbesAtOnce,
                  [&](size_t i) { logins[i] = ssh_login(ctx, aliases[i]); });
  std::vector<Account> out;
  std::vector<std::string> taken;
  for (size_t i = 0; i < aliases.size(); ++i) {
    if (logins[i].empty()) continue;
    std::string lower = strings::ToLower(logins[i]);
    bool seen = false;
    // Several aliases may lead to one login; the first in config order is kept, compared without
    // regard to case.
    for (const auto& t : taken) seen = seen || t == lower;
    if (seen) continue;
    taken.push_back(lower);
    out.push_back({.Login = logins[i],
                   .Source = "SSH (" + aliases[i] + ")",
                   .Token = "",
                   .SSHHost = aliases[i]});
  }
  return out;
}

// Follows git's own precedence, where GIT_SSH_COMMAND overrides core.sshCommand, and keeps the
// user's options: "ssh -i key" becomes "ssh -i key -o BatchMode=yes".
std::string BatchSSH(const remediate::Context& ctx) {
  std::string cmd = EnvTrimmed("GIT_SSH_COMMAND");
  if (cmd.empty()) {
    // Outside the current folder, which may be a repository whose files stall git.
    exec::Command c =
        base::git::Command({.args = {"config", "--global", "--get", "core.sshCommand"}});
    c.timeout = kGitConfigTimeout;
    c.cancel = &ctx;
    exec::Output o = exec::Run(c);
    if (o.ok()) cmd = std::string(strings::TrimSpace(o.out));
  }
  if (cmd.empty()) cmd = "ssh";
  return cmd + " -o BatchMode=yes";
}

// Empty when the link cannot be read, as on systems without /proc, so callers must handle "".
std::string SelfExe() {
  auto p = base::fs::ReadLink("/proc/self/exe");
  return p ? *p : std::string();
}

}  // namespace rookhollow::ghclean
