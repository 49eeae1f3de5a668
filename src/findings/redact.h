// Masking of secrets and machine identity: in everything the team reporting sends or packs, and in
// the command lines that process findings show and store.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/re.h"

namespace rookhollow::findings {

// Masks secret-shaped text (service tokens and keys, web tokens, private-key blocks, values of
// secret-named settings, passwords in URLs) and, when set, the home folder, host and user names.
// The rules are compiled once and shared; Text may run on several threads at once.
struct Redactor {
  std::string Home{};  // replaced by "~"
  std::string User{};  // replaced by "<user>" where it stands alone
  std::string Host{};  // replaced by "<host>" wherever it stands

  // s with every rule applied; text without matches comes back unchanged.
  std::string Text(std::string_view s) const;

  // A JSON value masked string by string, so the result is still valid JSON: every string goes
  // through Text, and a string member of an object also through the secret-value rule together
  // with its (unmasked) name, as it would read in the JSON text.
  base::json::Json JSON(const base::json::Json& v) const;

  // Whether an identity step is on (Home, User or Host set).
  bool MasksIdentity() const { return !Home.empty() || !User.empty() || !Host.empty(); }
};

// The secret-shape expressions Text masks first, in the order it applies them.
const std::vector<base::re::Regex>& SecretShapes();

// The literal user-name expression (the name quoted); Text checks the characters around each
// occurrence so that neighbouring occurrences are all masked.
base::re::Regex user_re(std::string_view user);

// A decoded JSON value with `mask` applied to every string, keys of objects left as they are;
// numbers, booleans and null unchanged. The input is not changed.
base::json::Json redact_value(const base::json::Json& v,
                              const std::function<std::string(std::string_view)>& mask);

}  // namespace rookhollow::findings
