// The redactor: nothing of the output has a secret shape and no secret-shaped text of the input
// reaches the output; masked JSON stays JSON, and none of its strings has a secret shape (keys
// are the program's own and are never masked).
//
// Input: the text, or home, NUL, user, NUL, host, NUL and the text.

#include "feedback/redact.h"

#include <string>
#include <string_view>

#include "base/json.h"
#include "fuzz/fuzz.h"

namespace {

namespace fz = rookhollow::fuzz;
namespace feedback = rookhollow::feedback;
namespace json = rookhollow::base::json;
using fz::Q;

void check_text(const feedback::Redactor& r, std::string_view in) {
  const std::string out = r.Text(in);
  for (const auto& shape : feedback::SecretShapes()) {
    if (auto m = shape.FindString(out)) {
      fz::Fail("a secret shape in the output", Q(*m) + " in " + Q(out));
    }
    for (const auto& s : shape.FindAll(in)) {
      const std::string_view secret = in.substr(s.begin, s.size());
      RH_CHECK(out.find(secret) == std::string::npos,
               "the secret " + Q(secret) + " of the input went through: " + Q(out));
    }
  }
}

// No string of a JSON value, keys left out, has a secret shape.
void check_strings(const json::Json& v, std::string_view what) {
  if (v.is_string()) {
    for (const auto& shape : feedback::SecretShapes()) {
      if (auto m = shape.FindString(v.get_ref<const std::string&>())) {
        fz::Fail(std::string("a secret shape in ") + std::string(what), Q(*m));
      }
    }
  } else if (v.is_array() || v.is_object()) {
    for (const auto& item : v) check_strings(item, what);
  }
}

void check_json(const feedback::Redactor& r, std::string_view in) {
  auto v = json::Parse(in);
  if (!v) return;
  const json::Json masked = r.JSON(*v);
  RH_CHECK(json::Parse(json::Marshal(masked)).has_value(), "masked JSON does not read");
  check_strings(masked, "masked JSON");
  check_strings(feedback::redact_value(*v, [&](std::string_view s) { return r.Text(s); }),
                "redact_value output");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16384) return 0;
  auto parts = fz::Split(fz::Text(data, size), '\0', 4);
  feedback::Redactor r;
  std::string_view text = parts.back();
  if (parts.size() == 4) {
    r.Home = parts[0];
    r.User = parts[1];
    r.Host = parts[2];
  }
  check_text(r, text);
  check_text(feedback::Redactor{}, text);
  check_json(r, text);
  return 0;
}
