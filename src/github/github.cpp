/*
 * Sends the GET requests to the GitHub REST API and turns the answers into Repo values.
 * Client::fetch does each exchange: it sets the headers, waits out a rate limit once and returns
 * the next page's URL. Get adds JSON parsing for single documents, while Pages calls fetch in a
 * loop for listings and cuts an overlong page with ListPrefixEnd before parsing it. Decoders
 * answer with an error text, empty for fine, which fetch turns into the call's error. ParseURL and
 * SameOrigin settle whether a next link may be followed.
 */
#include "github/github.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <set>
#include <thread>

#include "base/quote.h"
#include "base/re.h"
#include "base/strings.h"
#include "base/timefmt.h"

namespace rookhollow::github {

namespace strings = base::strings;
using base::json::Json;

namespace {

// Counted in bytes after trimming; a longer body is cut here and marked with "...".
constexpr size_t kMaxBodyInError = 200;

// Group 1 is the link target. Since it cannot cross a ">", a header listing A as "prev" and then B
// as "next" yields B. The pattern is compiled once, on first use.
const base::re::Regex& NextLink() {
  static const base::re::Regex re = *base::re::Regex::Compile(R"re(<([^>]+)>;\s*rel="next")re");
  return re;
}

// Plain range tests, because std::isalpha depends on the locale and is undefined for a negative
// char.
bool IsAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// What a JSON value is, for decode errors.
std::string_view Kind(const Json& v) {
  if (v.is_string()) return "a string";
  if (v.is_boolean()) return "true or false";
  if (v.is_number()) return "a number";
  if (v.is_object()) return "an object";
  if (v.is_array()) return "a list";
  return "null";
}

// Reads the members of one object of an answer; the first member of the wrong type is the error,
// named by its path ("owner.login"). Keys match as everywhere (exact, else without case); absent
// and null members are left as they are.
class Fields {
 public:
  Fields(const Json& object, std::string prefix) : rd_(object), prefix_(std::move(prefix)) {}

  // A value of the wrong type leaves `out` as it was too; only `error` tells that case from an
  // absent member.
  void Text(std::string_view key, std::string& out) {
    if (const Json* v = Get(key, "a string", &Json::is_string)) out = v->get<std::string>();
  }
  void Flag(std::string_view key, bool& out) {
    if (const Json* v = Get(key, "true or false", &Json::is_boolean)) out = v->get<bool>();
  }
  const Json* Object(std::string_view key) { return Get(key, "an object", &Json::is_object); }
  // Takes the first error of a nested reader.
  void KeepFirstError(const Fields& inner) {
    // An error met before the nested object was read wins, so the one reported is the first in
    // reading order.
    if (error.empty()) error = inner.error;
  }

  std::string error;

 private:
  // The type test comes in as a pointer to a Json member function, so one lookup serves all three
  // readers. Null means absent, null or of the wrong type.
  const Json* Get(std::string_view key, std::string_view want, bool (Json::*is)() const noexcept) {
    const Json* v = rd_.Find(key);
    if (v == nullptr || v->is_null()) return nullptr;
    if ((v->*is)()) return v;
    // A number as the owner's login gives: field "owner.login": expected a string, got a number.
    // Later reads still run and fill their members, but their errors are dropped.
    if (error.empty()) {
      error = fmt::format("field \"{}{}\": expected {}, got {}", prefix_, key, want, Kind(*v));
    }
    return nullptr;
  }

  base::json::ObjectReader rd_;
  std::string prefix_;
};

// apiRepo: the repository as the API answers it.
std::string DecodeRepo(const Json& v, Repo& r) {
  // A null answer counts as fine and leaves `r` at its defaults, so GetRepo can succeed with an
  // empty Repo.
  if (v.is_null()) return {};
  if (!v.is_object()) return fmt::format("expected a repository object, got {}", Kind(v));
  Fields f(v, "");
  f.Text("full_name", r.FullName);
  f.Text("name", r.Name);
  f.Text("default_branch", r.DefaultBranch);
  f.Text("clone_url", r.CloneURL);
  f.Text("html_url", r.HTMLURL);
  f.Flag("private", r.Private);
  f.Flag("fork", r.Fork);
  f.Flag("archived", r.Archived);
  if (const Json* owner = f.Object("owner")) {
    Fields o(*owner, "owner.");
    o.Text("login", r.Owner);
    f.KeepFirstError(o);
  }
  // Both start false, so an answer without "permissions" ends with Push false and ListRepos leaves
  // that repository out.
  bool push = false;
  bool admin = false;
  if (const Json* perms = f.Object("permissions")) {
    Fields p(*perms, "permissions.");
    p.Flag("push", push);
    p.Flag("admin", admin);
    f.KeepFirstError(p);
  }
  r.Push = push || admin;
  // On an error `r` already holds the members that could be read; both callers discard it then.
  return f.error;
}

// Stops at the first bad element, leaving the ones before it in `out`. Positions in the message
// count from 1: a fault at index 2 reads "repository 3".
std::string DecodeRepos(const Json& v, std::vector<Repo>& out) {
  if (v.is_null()) return {};
  if (!v.is_array()) return fmt::format("expected a list of repositories, got {}", Kind(v));
  for (size_t i = 0; i < v.size(); ++i) {
    Repo r;
    if (auto e = DecodeRepo(v[i], r); !e.empty()) return fmt::format("repository {}: {}", i + 1, e);
    out.push_back(std::move(r));
  }
  return {};
}

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

// Tracks only nesting depth and whether it is inside a string; faulty JSON is left for the parser
// to refuse. In [1,[2,3],4] with a limit of 2, the comma at offset 5 is skipped because the depth
// there is 2, and the one at offset 8 is the second separator, so 8 is returned. With a limit of 3
// the closing bracket comes first and the answer is npos.
size_t ListPrefixEnd(std::string_view text, size_t limit) {
  size_t i = 0;
  while (i < text.size() && IsJsonSpace(text[i])) ++i;
  if (i == text.size() || text[i] != '[') return std::string_view::npos;
  const size_t open = i++;
  // No separator comes before the first element, so the scan below could not answer for 0. Here
  // anything but "]" after the bracket means the list holds too much.
  if (limit == 0) {
    while (i < text.size() && IsJsonSpace(text[i])) ++i;
    return i < text.size() && text[i] != ']' ? open + 1 : std::string_view::npos;
  }
  size_t depth = 1, separators = 0;
  bool in_string = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so that \" does not end the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        ++depth;
        break;
      case ']':
      case '}':
        // The list closed before the separator numbered `limit`, so it holds at most that many
        // elements.
        if (--depth == 0) return std::string_view::npos;
        break;
      case ',':
        if (depth == 1 && ++separators == limit) return i;
        break;
      default:
        break;
    }
  }
  return std::string_view::npos;
}

namespace {

// Escapes a query value: a space as "+", all but letters, digits and -._~ percent-encoded.
std::string QueryEscape(std::string_view s) {
  std::string out;
  // Bytes are taken as unsigned so that one above 0x7F prints as two hex digits: the UTF-8 bytes
  // C3 A9 become %C3%A9.
  for (unsigned char c : s) {
    if (IsAsciiAlpha(static_cast<char>(c)) || IsAsciiDigit(static_cast<char>(c)) || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      // A literal plus takes the last branch and becomes %2B, so the two stay distinct.
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Writes the pairs in the order given, without sorting: {"type", "owner"}, {"per_page", "100"}
// gives type=owner&per_page=100.
std::string Form(std::initializer_list<std::pair<std::string_view, std::string_view>> kv) {
  std::string out;
  for (const auto& [k, v] : kv) {
    if (!out.empty()) out += '&';
    out += QueryEscape(k);
    out += '=';
    out += QueryEscape(v);
  }
  return out;
}

// Any other scheme yields an empty text, so in SameOrigin a missing port then matches only another
// missing port.
std::string DefaultPort(std::string_view scheme) {
  if (scheme == "https") return "443";
  if (scheme == "http") return "80";
  return {};
}

}  // namespace

// Not the form DecodeRepo reads: here "owner" is the login itself rather than an object, and
// "push" stands at the top level instead of under "permissions".
Json ToJson(const Repo& r) {
  Json j = Json::object();
  j["full_name"] = r.FullName;
  j["owner"] = r.Owner;
  j["name"] = r.Name;
  j["default_branch"] = r.DefaultBranch;
  j["clone_url"] = r.CloneURL;
  j["html_url"] = r.HTMLURL;
  j["private"] = r.Private;
  j["fork"] = r.Fork;
  j["archived"] = r.Archived;
  j["push"] = r.Push;
  return j;
}

// The context can only be asked, not waited on, hence the short slices. The steady clock keeps the
// length right when the wall clock is set.
void InterruptibleSleep(const Context& ctx, Client::Duration d) {
  constexpr auto kSlice = std::chrono::milliseconds(50);
  auto until = std::chrono::steady_clock::now() + d;
  while (!Canceled(ctx)) {
    auto left = until - std::chrono::steady_clock::now();
    if (left <= Client::Duration::zero()) return;
    // The last slice is cut to what is left: 120 ms is slept as about 50, 50 and 20.
    std::this_thread::sleep_for(std::min<Client::Duration>(left, kSlice));
  }
}

Client New(std::string token, std::string_view api) {
  Client c;
  c.Token = std::move(token);
  std::string_view base = api.empty() ? kPublicAPI : api;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  // Request paths are appended with their own leading "/", so a slash kept here would be doubled.
  c.API = std::string(base);
  c.HTTP = std::make_shared<base::http::Client>();
  c.Sleep = InterruptibleSleep;
  return c;
}

base::Result<std::string> Client::Get(const Context& ctx, const std::string& url,
                                      const std::function<std::string(const Json&)>& decode) const {
  if (!decode) return fetch(ctx, url, kMaxAnswer, nullptr);
  // Capturing `decode` by reference is enough because fetch calls it before returning. A parse
  // failure travels as the same kind of text as a decoding error, so both end in the "unexpected
  // JSON" message.
  return fetch(ctx, url, kMaxAnswer, [&decode](std::string_view body) {
    auto doc = base::json::Parse(body);
    return doc ? decode(*doc) : doc.error().message;
  });
}

base::Result<std::string> Client::fetch(
    const Context& ctx, const std::string& url, int64_t max_body,
    const std::function<std::string(std::string_view)>& decode) const {
  // Runs at most twice: only the rate-limit branch continues, and it requires `repeated` to be
  // false. A second rate-limited answer falls through to the general HTTP error at the end.
  for (bool repeated = false;; repeated = true) {
    // Asked on each turn because the sleep returns nothing: a cancellation during the pause is
    // noticed here, before another request goes out.
    if (Canceled(ctx)) return base::Fail(std::string(kCanceled));
    base::http::Request req;
    req.method = "GET";
    req.url = url;
    if (!Token.empty()) req.headers.emplace_back("Authorization", "Bearer " + Token);
    req.headers.emplace_back("Accept", "application/vnd.github+json");
    req.headers.emplace_back("X-GitHub-Api-Version", "2022-11-28");
    req.headers.emplace_back("User-Agent", "rookhollow");
    req.timeout = Timeout;
    // The token goes only to https or to plain http on a loopback address.
    req.secure_only = true;
    req.max_body = max_body;
    // A 200 answer cut at the limit is refused below before decoding. For other statuses a cut
    // body is good enough, as only its beginning is shown.
    req.truncate_body = true;
    // Ctrl+C ends the request in flight too, within about a second.
    req.cancelled = [&ctx] { return Canceled(ctx); };
    // Used when HTTP is null, as in a Client that was not made by New.
    base::http::Client default_http;
    base::http::Client& http = HTTP ? *HTTP : default_http;
    // The token goes nowhere unsafe: refused here, before any connection is tried.
    if (auto safe = base::http::CheckSecure(url); !safe) return std::unexpected(safe.error());
    auto got = http.Do(req);
    if (!got) {
      // A cancelled request also comes back as a failure, so this is asked first; otherwise Ctrl+C
      // would be reported as an unreachable host.
      if (Canceled(ctx)) return base::Fail(std::string(kCanceled));
      // The transport failed: no answer came, so nothing is known of the token.
      const URLParts p = ParseURL(url);
      return base::Failf("could not reach {}: {}", p.ok ? p.HostPort() : std::string("GitHub"),
                         got.error().message);
    }
    const base::http::Response& rs = *got;

    if (rs.status == 200) {
      if (rs.truncated) {
        return base::Failf("GitHub API {}: the answer is larger than {} bytes; stopped there", url,
                           max_body);
      }
      if (decode) {
        std::string err = decode(rs.body);
        if (!err.empty())
          return base::Failf("GitHub returned unexpected JSON for {}: {}", url, err);
      }
      std::string next;
      // Element 0 is the whole match and 1 the URL. Without a match `next` stays empty, which ends
      // the loop in Pages.
      if (auto m = NextLink().FindStringSubmatch(rs.Get("Link")); m.size() > 1) next = m[1];
      return next;
    }
    if (rs.status == 401) {
      return base::Fail(std::string(kRejected), base::ErrorKind::kRejected);
    }
    // A 403 can also mean a missing permission; only a remaining count of "0" marks it as the rate
    // limit.
    if ((rs.status == 403 || rs.status == 429) && rs.Get("X-RateLimit-Remaining") == "0" &&
        !repeated) {
      int64_t reset = 0;
      {
        std::string s = rs.Get("X-RateLimit-Reset");
        char* end = nullptr;
        // strtoll reports overflow only through errno, so it is cleared first. The first-character
        // test refuses leading blanks, which strtoll would skip, and the test of *end refuses a
        // tail as in "12x". Whatever is refused leaves `reset` at 0, a time long past, so no pause
        // follows.
        errno = 0;
        long long n = s.empty() ? 0 : std::strtoll(s.c_str(), &end, 10);
        bool digits = !s.empty() && (IsAsciiDigit(s[0]) || s[0] == '-' || s[0] == '+');
        if (digits && errno == 0 && end != nullptr && *end == '\0') reset = n;
      }
      auto at = base::timefmt::FromUnix(reset);
      auto wait = at - base::timefmt::Now();
      // Waits only for a reset that is less than 15 minutes off: 40 s away means a sleep of 41 s,
      // while 900 s or a time already past returns the error at once.
      if (wait >= Duration::zero() && wait < std::chrono::seconds(900)) {
        // The conditional yields a temporary, kept alive by the const reference until the call is
        // done.
        const SleepFunc& sleep = Sleep ? Sleep : SleepFunc(InterruptibleSleep);
        sleep(ctx, wait + std::chrono::seconds(1));
        continue;
      }
      return base::Failf("GitHub API rate limit exhausted; try again after {}",
                         base::timefmt::Format(at, "3:04PM"));
    }
    // GitHub also answers 404 for a private repository that the token may not see, hence the hint.
    if (rs.status == 404) {
      return base::Failf("not found (404): {}. The token may lack access to it", url);
    }
    std::string_view body = strings::TrimSpace(rs.body);
    std::string shown(strings::CutBytes(body, kMaxBodyInError));
    if (shown.size() < body.size()) shown += "...";
    return base::Failf("GitHub API {}: HTTP {}: {}", url, rs.status, shown);
  }
}

// An answer of null or one without "login" succeeds with an empty text, so callers have to allow
// for that.
base::Result<std::string> Client::Viewer(const Context& ctx) const {
  std::string login;
  auto got = Get(ctx, API + "/user", [&login](const Json& v) -> std::string {
    if (v.is_null()) return {};
    if (!v.is_object()) return fmt::format("expected an object, got {}", Kind(v));
    Fields f(v, "");
    f.Text("login", login);
    return f.error;
  });
  if (!got) return std::unexpected(got.error());
  return login;
}

// Each page is decoded into its own list first, so a page that fails to decode adds nothing, while
// entries of earlier pages stay in `out`. The limit counts what this call listed, not what `out`
// held before.
base::Status Client::Pages(const Context& ctx, std::string url, std::vector<Repo>& out) const {
  // A server can send the listing round in a circle or on without end: both stop it.
  std::set<std::string> seen;
  size_t listed = 0;
  for (int pages = 0; !url.empty(); ++pages) {
    if (pages >= MaxPages) {
      return base::Failf("GitHub API: the listing goes on past {} pages; stopped there", MaxPages);
    }
    // Noted before the fetch, so that a page linking to itself is caught as well.
    seen.insert(url);
    std::vector<Repo> page;
    // Only the entries the listing may still take are decoded: the rest of the page costs
    // nothing but the scan that finds where they end.
    bool over = false;
    auto next = fetch(ctx, url, kMaxListingPage, [&](std::string_view body) {
      // `listed` never passes MaxListed, so the subtraction cannot wrap. With 49950 of 50000
      // listed, a page of 100 is cut after its 50th entry.
      const size_t end = ListPrefixEnd(body, MaxListed - listed);
      over = end != std::string_view::npos;
      // The cut leaves out the separator at `end`, and the added "]" makes the text a complete
      // list again. The joined string is a temporary that lasts until Parse has returned.
      auto doc = base::json::Parse(over ? std::string(body.substr(0, end)) + "]" : body);
      return doc ? DecodeRepos(*doc, page) : doc.error().message;
    });
    if (!next) return std::unexpected(next.error());
    // The entries that still fit are handed over before the error, so PublicRepos keeps a listing
    // filled up to the limit.
    if (over) {
      for (auto& r : page) out.push_back(std::move(r));
      return base::Failf("GitHub API: the listing goes on past {} repositories; stopped there",
                         MaxListed);
    }
    for (auto& r : page) {
      if (listed == MaxListed) {
        return base::Failf("GitHub API: the listing goes on past {} repositories; stopped there",
                           MaxListed);
      }
      out.push_back(std::move(r));
      ++listed;
    }
    // An empty link is never in `seen`, since the loop only enters with a URL that is not empty.
    if (seen.contains(*next)) {
      return base::Failf(
          "GitHub API {}: the next page link leads back to a page already listed; "
          "stopped there",
          url);
    }
    // The token follows a next link only on the API base's own scheme, host and port.
    if (!next->empty() && !SameOrigin(API, *next)) {
      return base::Failf("GitHub API {}: the next page is on another host ({}); not followed", url,
                         ParseURL(*next).HostPort());
    }
    // Has to come last: the messages above still name the current page.
    url = std::move(*next);
  }
  return {};
}

// All or nothing, unlike PublicRepos: an error on a later page discards the pages before it.
base::Result<std::vector<Repo>> Client::ListRepos(const Context& ctx) const {
  std::vector<Repo> all;
  std::string url = API + "/user/repos?" +
                    Form({{"affiliation", "owner,collaborator,organization_member"},
                          {"direction", "asc"},
                          {"per_page", "100"},
                          {"sort", "full_name"}});
  if (auto s = Pages(ctx, url, all); !s) return std::unexpected(s.error());
  std::vector<Repo> kept;
  std::set<std::string> seen;
  for (auto& r : all) {
    if (!r.Push) continue;
    // Pages are fetched one by one, so a repository created meanwhile can shift the order and make
    // another appear twice; the first one is kept.
    if (!seen.insert(r.FullName).second) continue;
    kept.push_back(std::move(r));
  }
  return kept;
}

// Pages writes straight into `out`, which is how the earlier pages outlive a failure. Entries are
// neither filtered by Push nor freed of duplicates.
base::Status Client::PublicRepos(const Context& ctx, std::string_view login,
                                 std::vector<Repo>& out) const {
  std::string url =
      API + "/users/" + PathEscape(login) + "/repos?" +
      Form({{"direction", "asc"}, {"per_page", "100"}, {"sort", "full_name"}, {"type", "owner"}});
  return Pages(ctx, url, out);
}

base::Result<Repo> Client::GetRepo(const Context& ctx, std::string_view full_name) const {
  size_t slash = full_name.find('/');
  std::string_view owner =
      slash == std::string_view::npos ? std::string_view() : full_name.substr(0, slash);
  std::string_view name =
      slash == std::string_view::npos ? std::string_view() : full_name.substr(slash + 1);
  // Refuses "name", "/name", "owner/" and "a/b/c" before any request is made.
  if (slash == std::string_view::npos || owner.empty() || name.empty() ||
      name.find('/') != std::string_view::npos) {
    return base::Failf("repository must be owner/name, got {}", base::Quote(full_name));
  }
  Repo r;
  auto got = Get(ctx, API + "/repos/" + PathEscape(owner) + "/" + PathEscape(name),
                 [&r](const Json& v) { return DecodeRepo(v, r); });
  if (!got) return std::unexpected(got.error());
  return r;
}

// Takes off the scheme, then the fragment and query, then splits the authority: of "u@Host:8443"
// the host is "Host" and the port "8443". Every early return leaves `ok` false, even if the scheme
// has been set by then.
URLParts ParseURL(std::string_view url) {
  URLParts p;
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return p;
  }
  std::string_view rest = url;
  // Scheme: a letter, then letters, digits, "+", "-" or ".", up to the first ":".
  for (size_t i = 0; i < url.size(); ++i) {
    char c = url[i];
    if (IsAsciiAlpha(c)) continue;
    if (IsAsciiDigit(c) || c == '+' || c == '-' || c == '.') {
      // A scheme cannot start with these, so the text is read as having none.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return p;  // missing protocol scheme
      p.scheme = strings::AsciiLower(url.substr(0, i));
      rest = url.substr(i + 1);
    }
    break;
  }
  // The fragment goes first, since a "?" behind "#" belongs to it. Both go before the authority is
  // split, so an "@" in a query is not taken for the end of user information.
  if (size_t h = rest.find('#'); h != std::string_view::npos) rest = rest.substr(0, h);
  if (size_t q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  if (rest.starts_with("//") && (!p.scheme.empty() || !rest.starts_with("///"))) {
    std::string_view auth = rest.substr(2);
    if (size_t s = auth.find('/'); s != std::string_view::npos) auth = auth.substr(0, s);
    // The last "@" ends the user information: "a@b@Host" leads to "Host".
    if (size_t at = auth.rfind('@'); at != std::string_view::npos) auth = auth.substr(at + 1);
    std::string_view host = auth;
    std::string_view port;
    if (auth.starts_with("[")) {
      // Colons inside the brackets belong to the address: "[::1]:8080" gives the host "[::1]" and
      // the port "8080".
      size_t close = auth.find(']');
      if (close == std::string_view::npos) return p;
      host = auth.substr(0, close + 1);
      std::string_view after = auth.substr(close + 1);
      if (!after.empty()) {
        if (after[0] != ':') return p;
        port = after.substr(1);
      }
    } else if (size_t colon = auth.rfind(':'); colon != std::string_view::npos) {
      host = auth.substr(0, colon);
      port = auth.substr(colon + 1);
    }
    // An empty port, as in "Host:", passes and counts as none written.
    for (char c : port) {
      if (!IsAsciiDigit(c)) return p;
    }
    p.host = std::string(host);
    p.port = std::string(port);
  }
  // Also reached by a text without a host, such as a bare path, so callers that need one must test
  // `host`.
  p.ok = true;
  return p;
}

// "/" is escaped, so a value stays one segment: "a/b" becomes "a%2Fb". Unlike in QueryEscape, a
// space becomes %20 and "+" stays as it is.
std::string PathEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    bool keep = IsAsciiAlpha(static_cast<char>(c)) || IsAsciiDigit(static_cast<char>(c)) ||
                c == '-' || c == '_' || c == '.' || c == '~' || c == '$' || c == '&' || c == '+' ||
                c == ':' || c == '=' || c == '@';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Answers false whenever either side does not parse or lacks a host, so a relative next link is
// not followed.
bool SameOrigin(std::string_view base, std::string_view next) {
  URLParts a = ParseURL(base);
  URLParts b = ParseURL(next);
  if (!a.ok || !b.ok || a.scheme.empty() || a.host.empty() || b.host.empty()) return false;
  if (a.scheme != b.scheme) return false;
  if (strings::AsciiLower(a.host) != strings::AsciiLower(b.host)) return false;
  // An https URL without a port thus equals one that writes 443, but not one that writes 8443.
  std::string pa = a.port.empty() ? DefaultPort(a.scheme) : a.port;
  std::string pb = b.port.empty() ? DefaultPort(b.scheme) : b.port;
  return pa == pb;
}

}  // namespace rookhollow::github
