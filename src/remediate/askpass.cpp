// The program's answer to git's credential prompt.
#include <string>
#include <vector>

#include "base/http.h"
#include "base/strings.h"
#include "remediate/remediate.h"

namespace rookhollow::remediate {

namespace strs = base::strings;

namespace {

// Whether host[:port] (an IPv6 literal in brackets) is a loopback address.
bool loopback(std::string_view host_port) {
  std::string_view h = host_port;
  if (h.starts_with("[")) {
    const auto close = h.find(']');
    if (close == std::string_view::npos) return false;
    // The port is cut at the closing bracket, since an IPv6 address holds colons itself:
    // "[::1]:8080" gives "[::1]", brackets kept.
    h = h.substr(0, close + 1);
  } else {
    h = h.substr(0, h.find(':'));
  }
  return base::http::IsLoopbackHost(h);
}

// The scheme and host[:port] of the URL in git's prompt: "Username for 'https://host': " or
// "Password for 'https://user@host': ".
bool prompt_target(std::string_view prompt, std::string& scheme, std::string& host) {
  const auto open = prompt.find('\'');
  // Searching from the end keeps a quote inside the URL from cutting it short. A prompt with a
  // single quote gives close == open and is refused.
  const auto close = prompt.rfind('\'');
  if (open == std::string_view::npos || close == open) return false;
  std::string_view url = prompt.substr(open + 1, close - open - 1);
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return false;
  scheme = strs::AsciiLower(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // User info ends at the last '@', so "user@host:8443" leaves "host:8443".
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  host = strs::AsciiLower(rest);
  return !host.empty();
}

}  // namespace

std::optional<std::string> AskpassAnswer(const std::vector<std::string>& args,
                                         std::string_view token, std::string_view host) {
  if (host.empty()) return std::nullopt;
  const std::string joined = strs::Join(args, " ");
  std::string scheme, target;
  if (!prompt_target(joined, scheme, target)) return std::nullopt;
  // The port takes part in the comparison: a prompt for "host:8443" gets no answer when host is
  // "host".
  if (target != strs::AsciiLower(host)) return std::nullopt;
  // Over plain http the token would cross the network readable, so only a loopback host may ask
  // that way.
  if (scheme != "https" && !(scheme == "http" && loopback(target))) return std::nullopt;
  if (strs::ToLower(joined).find("username") != std::string::npos) return "x-access-token";
  // The user name above needs no token; a password prompt without one gets no answer instead of an
  // empty password.
  if (token.empty()) return std::nullopt;
  return std::string(token);
}

}  // namespace rookhollow::remediate
