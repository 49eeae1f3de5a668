#include "findings/redact.h"

#include <string>
#include <vector>

#include "base/strings.h"

namespace rookhollow::findings {
namespace {

namespace json = base::json;
namespace str = base::strings;
using base::re::Regex;

constexpr std::string_view kMask = "<redacted>";

struct Rules {
  std::vector<Regex> shapes;
  // Secrets after a name or a flag that stays: group 1 is kept, the rest masked.
  std::vector<Regex> keyed;
  Regex value;
  Regex url_credentials;
  Regex url_user;
};

Regex must(std::string_view pattern, bool fold = false) {
  auto r = Regex::Compile(pattern, {.case_insensitive = fold});
  return r ? *r : Regex();
}

const Rules& rules() {
  static const Rules r = [] {
    Rules out;
    for (std::string_view p : {
             R"(gh[pousr]_[A-Za-z0-9]{20,})",
             R"(github_pat_[A-Za-z0-9_]{20,})",
             R"(AKIA[A-Z0-9]{16})",
             // Temporary (session) access key identifiers.
             R"(\bASIA[A-Z0-9]{16})",
             // Slack's rotating refresh token holds an ordinary token after its own prefix:
             // masked whole before the ordinary form would leave the prefix.
             R"(\bxoxe(?:\.xox[bp])?-[A-Za-z0-9-]{10,})",
             R"(xox[abprs]-[A-Za-z0-9-]{10,})",
             // Not inside a word: "disk-usage-report-generator-2024" is no key.
             R"(\bsk-[A-Za-z0-9_-]{20,})",
             R"(sb_(?:publishable|secret)_[A-Za-z0-9_-]{16,})",
             R"(eyJ[A-Za-z0-9_-]{8,}\.eyJ[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,})",
             R"((?s)-----BEGIN [A-Z ]*PRIVATE KEY(?: BLOCK)?-----.*?)"
             R"(-----END [A-Z ]*PRIVATE KEY(?: BLOCK)?-----)",
             // More services' tokens by their published prefixes: npm, GitLab (personal,
             // deploy, runner, trigger and feed tokens and the rest of its family), Slack app
             // tokens and incoming webhook URLs, Stripe secret and restricted keys
             // and webhook secrets, Google API keys.
             R"(\bnpm_[A-Za-z0-9]{36,})",
             R"(\bgl(?:pat|dt|rt|ptt|cbt|oas|ft|imt|soat|agent|ffct)-[A-Za-z0-9_-]{20,})",
             R"(\bxapp-[0-9]+-[A-Za-z0-9-]{10,})",
             R"(https?://hooks\.slack\.com/(?:services|workflows|triggers)/[A-Za-z0-9_/-]+)",
             R"(\b(?:sk|rk)_(?:live|test)_[A-Za-z0-9]{16,})",
             R"(\bwhsec_[A-Za-z0-9]{24,})",
             R"(\bAIza[0-9A-Za-z_-]{35})",
             // PyPI API tokens (a macaroon after "pypi-"), Docker Hub personal and
             // organisation access tokens, Hugging Face tokens.
             R"(\bpypi-AgE[A-Za-z0-9_-]{50,})",
             R"(\bdckr_(?:pat|oat)_[A-Za-z0-9_-]{20,})",
             R"(\bhf_[A-Za-z0-9]{30,})",
             // Incoming-webhook URLs, whose path is the credential: Discord, Microsoft Teams
             // (the connector and the workflow forms).
             R"(https?://(?:(?:canary|ptb)\.)?discord(?:app)?\.com/api(?:/v[0-9]+)?/webhooks/)"
             R"([0-9]+/[A-Za-z0-9_-]+)",
             R"(https://[A-Za-z0-9-]+(?:\.[A-Za-z0-9-]+)*\.webhook\.office\.com/webhookb?2?/)"
             R"([^\s"'<>\\]+)",
             R"(https://outlook\.office(?:365)?\.com/webhook/[^\s"'<>\\]+)",
             R"(https://[A-Za-z0-9-]+(?:\.[A-Za-z0-9-]+)*\.logic\.azure\.com(?::[0-9]+)?/)"
             R"(workflows/[^\s"'<>\\]+)",
             // A private-key block cut off before its end line (the tail of a log): from the
             // begin line through its armor header lines ("Comment: https://...") and the key
             // text that follows.
             R"(-----BEGIN [A-Z ]*PRIVATE KEY(?: BLOCK)?-----)"
             R"((?:\s*[A-Za-z][A-Za-z0-9-]*: [^\r\n]*)*[A-Za-z0-9+/=:,\s-]*)",
         }) {
      out.shapes.push_back(must(p));
    }
    // What a value masked after a flag may hold: no blank, no quote or backslash (so JSON text
    // stays JSON), no separator of a list or a query; it does not begin with a dash (the next
    // option).
    const std::string first = R"([^\s"'\\,&;}-])", rest = R"([^\s"'\\,&;}]*)";
    for (const std::string& p : {
             // The account key of an Azure storage or service-bus connection string.
             std::string(R"(((?i:AccountKey|SharedAccessKey)\s*=\s*)[A-Za-z0-9+/]{20,}=*)"),
             // A secret flag with its value as the next word: --password X, --db-password X,
             // --token X, --api-key X, --client-secret X (also with one dash).
             // An opening quote (escaped, inside JSON text) stays.
             R"((?i)((?:^|[\s"'])--?(?:[a-z0-9]+[-_])*(?:password|passwd|token|secret|)"
             R"(api[-_]?key)[ \t]+(?:\\?["'])?))" +
                 first + rest,
             // -p with a password, in the same word or the next, only where -p is the
             // password option: the MySQL and MariaDB clients, sshpass, the MongoDB tools and
             // a registry login. Elsewhere (mkdir -p, ssh -p, docker run -p) -p is no secret.
             // Program names in any case (Windows), -p in lower case (-P is the port).
             R"(((?:^|[\s/\\"'=(])(?i:mysql|mysqldump|mysqladmin|mysqlimport|mysqlshow|)"
             R"(mysqlcheck|mysqlpump|mariadb|mariadb-dump|mariadb-admin|sshpass|mongo|mongosh|)"
             R"(mongodump|mongorestore|mongoexport|mongoimport|)"
             R"((?:docker|podman|nerdctl|buildah|skopeo|helm[ \t]+registry)[ \t]+login))"
             R"((?i:\.exe)?(?:[ \t][^\n|;&]*?)??[ \t]-p[ \t]*(?:\\?["'])?))" +
                 first + rest,
         }) {
      out.keyed.push_back(must(p));
    }
    // The key and its separator stay; a scheme word before the value ("Bearer ", "Basic ",
    // "token ") stays with the key, so the credential after it is what gets masked.
    // The key word may end a longer name (client_secret) or begin one, joined by "_", "."
    // or "-" (aws_secret_access_key, token_value); blanks may stand around the separator.
    // The quotes may be escaped (JSON text); a backslash in the value goes with the character
    // after it, so an escaped quote that closes the value stays whole.
    out.value =
        must(R"(((?:token|secret(?:accesskey)?|password|passwd|api[_-]?key|authorization|)"
             R"(bearer|webhook_url|feedback_url|upload_url|upload_key)(?:[_.-][A-Za-z0-9]+)*)"
             R"((?:\\?["'])?\s*[:=]\s*(?:\\?["'])?(?:(?:bearer|basic|token)\s+)?))"
             R"((?:[^\s"',&}\\]|\\[^\s"',&}]){6,})",
             true);
    out.url_credentials = must(R"(://[^/\s:@]*:[^/\s@]+@)");
    // A web URL's user part alone is a token (https://TOKEN@host); ssh://git@host is not.
    out.url_user = must(R"(\b(https?://)[^/\s:@<>"'\\]+@)", true);
    return out;
  }();
  return r;
}

bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '-';
}

// Every occurrence of `user` that stands as a name of its own (no name character on either
// side) becomes `mask`.
std::string mask_name(std::string_view s, std::string_view user, std::string_view mask) {
  // The expression of the last name seen on this thread.
  thread_local std::string cached_user;
  thread_local Regex cached;
  if (!cached.valid() || cached_user != user) {
    cached = user_re(user);
    cached_user = std::string(user);
  }
  const Regex& re = cached;
  if (!re.valid()) return std::string(s);
  std::string out;
  size_t pos = 0;
  while (pos < s.size()) {
    auto m = re.Find(s.substr(pos));
    if (!m || m->size() == 0) break;
    size_t b = pos + m->begin, e = pos + m->end;
    bool free_before = b == 0 || !name_char(s[b - 1]);
    bool free_after = e == s.size() || !name_char(s[e]);
    if (free_before && free_after) {
      out.append(s.substr(pos, b - pos));
      out += mask;
      pos = e;
    } else {
      out.append(s.substr(pos, b + 1 - pos));
      pos = b + 1;
    }
  }
  out.append(s.substr(std::min(pos, s.size())));
  return out;
}

}  // namespace

const std::vector<Regex>& SecretShapes() { return rules().shapes; }

Regex user_re(std::string_view user) { return must(base::re::QuoteMeta(user)); }

std::string Redactor::Text(std::string_view s) const {
  const Rules& r = rules();
  std::string out(s);
  for (const auto& shape : r.shapes) out = shape.ReplaceAll(out, kMask);
  for (const auto& keyed : r.keyed) out = keyed.ReplaceAll(out, "${1}<redacted>");
  out = r.value.ReplaceAll(out, "${1}<redacted>");
  out = r.url_credentials.ReplaceAll(out, "://<redacted>@");
  out = r.url_user.ReplaceAll(out, "${1}<redacted>@");
  if (!Home.empty() && Home != "/") {
    out = str::ReplaceAll(out, Home, "~");
    std::string doubled = str::ReplaceAll(Home, "\\", "\\\\");
    if (doubled != Home) out = str::ReplaceAll(out, doubled, "~");
  }
  if (Host.size() > 2) {
    out = str::ReplaceAll(out, Host, "<host>");
  } else if (!Host.empty()) {
    // A short host name is masked where it stands as a name of its own: inside words it would
    // eat ordinary text.
    out = mask_name(out, Host, "<host>");
  }
  if (User.size() >= 3) out = mask_name(out, User, "<user>");
  return out;
}

json::Json Redactor::JSON(const json::Json& v) const {
  if (v.is_string()) return Text(v.get_ref<const std::string&>());
  if (v.is_array()) {
    json::Json out = json::Json::array();
    for (const auto& item : v) out.push_back(JSON(item));
    return out;
  }
  if (!v.is_object()) return v;
  json::Json out = json::Json::object();
  for (const auto& [k, item] : v.items()) {
    if (!item.is_string()) {
      out[k] = JSON(item);
      continue;
    }
    std::string masked = Text(item.get_ref<const std::string&>());
    // As the member reads in JSON text: "name":"value".
    std::string lead = k + "\":\"";
    std::string joined = rules().value.ReplaceAll(lead + masked, "${1}<redacted>");
    out[k] = joined.starts_with(lead) ? joined.substr(lead.size()) : masked;
  }
  return out;
}

json::Json redact_value(const json::Json& v,
                        const std::function<std::string(std::string_view)>& mask) {
  if (v.is_string()) return mask(v.get_ref<const std::string&>());
  if (v.is_array()) {
    json::Json out = json::Json::array();
    for (const auto& item : v) out.push_back(redact_value(item, mask));
    return out;
  }
  if (v.is_object()) {
    json::Json out = json::Json::object();
    for (const auto& [k, item] : v.items()) out[k] = redact_value(item, mask);
    return out;
  }
  return v;
}

}  // namespace rookhollow::findings
