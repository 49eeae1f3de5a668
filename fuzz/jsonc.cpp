// The JSON-with-comments patcher of editor hardening: an unchanged document writes back byte
// for byte; a patch applies whole or not at all, leaves every member it does not touch
// byte-exact and gives each touched member the patch's value; hardening a settings file is
// all-or-nothing and a second run changes nothing.
//
// Input: the document, a NUL, a JSON Patch (without a NUL, or with an empty patch, the
// hardening settings are the patch).

#include "harden/jsonc.h"

#include <fcntl.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "fuzz/fuzz.h"
#include "harden/harden.h"

namespace {

namespace fz = rookhollow::fuzz;
namespace jsonc = rookhollow::harden::jsonc;
namespace json = rookhollow::base::json;
using fz::Q;

// Tests the patcher twice over: through a settings file on disk and on the parsed document.
// check_editor comes first and takes any text, since a document that does not parse must leave its
// file as it was. Only a document that parses goes on to the text, Standard() and patch checks.
// These compare a patched copy with the original, member by member, after reading the patched text
// back. The constant below is the patch used when the input brings none.
constexpr std::string_view kHardening =
    R"([{"op":"add","path":"/task.allowAutomaticTasks","value":"off"},)"
    R"({"op":"add","path":"/security.workspace.trust.enabled","value":true},)"
    R"({"op":"replace","path":"/git.openRepositoryInParentFolders","value":"prompt"}])";

// Makes a copy of one node the root of a fresh document, so that Text() and Standard(), which work
// on documents, can be used on a single value.
jsonc::Document alone(const jsonc::Node& n) {
  jsonc::Document d;
  d.root = n;
  return d;
}

std::string text_of(const jsonc::Node& n) { return alone(n).Text(); }

// Goes through Standard() because a comment inside the value would stop json::Parse. The result is
// empty when the value does not read.
std::optional<json::Json> value_of(const jsonc::Node& n) {
  auto v = json::Parse(alone(n).Standard());
  if (!v) return std::nullopt;
  return *v;
}

// The key a pointer names ("/a~1b" is "a/b"), as the patcher reads it.
std::string pointer_key(std::string_view p) {
  std::string key;
  for (size_t i = 1; i < p.size(); ++i) {
    // "~0" gives "~", and "~" before any other character gives "/"; a "~" at the very end stays.
    // "/a~0~1b" becomes "a~/b". Later slashes are kept, so the whole pointer names one member of
    // the root.
    if (p[i] == '~' && i + 1 < p.size()) {
      key += p[i + 1] == '0' ? '~' : '/';
      ++i;
    } else {
      key += p[i];
    }
  }
  return key;
}

void check_standard(const jsonc::Document& d, std::string_view doc) {
  const std::string std_text = d.Standard();
  RH_CHECK(std_text.size() == doc.size(), "Standard() changed the length of the text");
  auto v = json::Parse(std_text);
  // A number too large for a float64, such as 1e999, is well-formed JSON that json::Parse still
  // refuses, so that error is let through.
  RH_CHECK(v || v.error().message.starts_with("json: cannot unmarshal number"),
           "Standard() is not JSON: " + Q(std_text) + (v ? "" : ": " + v.error().message));
}

// Every original member the patch did not touch is byte-exact in `after`, in its place.
void check_untouched(const jsonc::Node& before, const jsonc::Node& after,
                     const std::set<std::string>& touched, std::string_view when) {
  // Members are paired by index, so this check keeps after.members[i] in range, and added members
  // have to come behind the original ones.
  RH_CHECK(after.members.size() >= before.members.size(), std::string(when) + ": members lost");
  for (size_t i = 0; i < before.members.size(); ++i) {
    const jsonc::Member& a = before.members[i];
    const jsonc::Member& b = after.members[i];
    RH_CHECK(a.key == b.key && a.key_raw == b.key_raw && a.before_key == b.before_key &&
                 a.before_colon == b.before_colon,
             std::string(when) + ": member " + Q(a.key) + " moved or changed its key");
    // A touched member is excused only from the comparison of its value and the text around it;
    // its key and place were already checked.
    if (touched.contains(a.key)) continue;
    RH_CHECK(a.before_value == b.before_value && text_of(a.value) == text_of(b.value) &&
                 a.after_value == b.after_value,
             std::string(when) + ": untouched member " + Q(a.key) + " changed");
  }
}

void check_patch(const jsonc::Document& orig, std::string_view doc, std::string_view patch) {
  jsonc::Document d = orig;
  auto st = d.ApplyPatch(patch);
  if (!st) {
    // ApplyPatch worked on a copy, and after a failure even that copy must still write the input
    // text.
    RH_CHECK(d.Text() == doc, "a failed patch changed the document: " + st.error().message);
    return;
  }
  auto ops = json::Parse(patch);
  RH_CHECK(ops && ops->is_array(), "an applied patch is not a JSON array");
  std::map<std::string, json::Json> want;  // the last value given to each key
  for (const auto& op : *ops) want[pointer_key(op["path"].get<std::string>())] = op["value"];
  std::set<std::string> touched, added;
  std::set<std::string> had;
  // Sorts the patched keys into present and new. With members a and b and a patch for b and c,
  // touched is {b, c} and added is {c}, so 3 members are expected. Two operations on the same new
  // key count once.
  for (const auto& m : orig.root.members) had.insert(m.key);
  for (const auto& [k, v] : want) {
    touched.insert(k);
    if (!had.contains(k)) added.insert(k);
  }

  // The second pass lays out the document already patched in the first, so the order matters. All
  // checks run again, because indentation may change neither a value nor an untouched member.
  for (bool laid_out : {false, true}) {
    if (laid_out) rookhollow::harden::indent_added(d, added);
    const char* when = laid_out ? "after indent_added" : "after ApplyPatch";
    const std::string text = d.Text();
    auto again = jsonc::Parse(text);
    RH_CHECK(again.has_value(), std::string(when) + ": the text does not read: " + Q(text) +
                                    (again ? "" : ": " + again.error().message));
    RH_CHECK(again->before == orig.before && again->after == orig.after,
             std::string(when) + ": text around the root changed");
    RH_CHECK(again->root.members.size() == orig.root.members.size() + added.size(),
             std::string(when) + ": wrong number of members");
    check_untouched(orig.root, again->root, touched, when);
    // If the document holds a patched key more than once, every copy must have the new value.
    for (const auto& m : again->root.members) {
      auto w = want.find(m.key);
      if (w == want.end()) continue;
      auto got = value_of(m.value);
      RH_CHECK(got && *got == w->second,
               std::string(when) + ": " + Q(m.key) + " holds " + Q(text_of(m.value)));
    }
    check_standard(*again, text);
  }
}

void check_editor(std::string_view doc) {
  const std::string path = fz::Scratch() + "/settings.json";
  fz::WriteFile(path, doc);
  // A fixed clock gives both hardening runs the same time.
  const rookhollow::harden::Clock clock = [] { return rookhollow::base::timefmt::FromUnix(1); };
  auto first = rookhollow::harden::Editor(path, false, clock);
  auto now = rookhollow::base::fs::ReadFile(path);
  RH_CHECK(now.has_value(), "settings file gone");
  if (!first || !first->changed) {
    RH_CHECK(*now == doc, "hardening that failed or changed nothing rewrote the file");
    return;
  }
  RH_CHECK(jsonc::Parse(*now).has_value(), "hardened settings do not read: " + Q(*now));
  RH_CHECK(rookhollow::harden::EditorStatus(path) == "off", "automatic tasks not off");
  auto second = rookhollow::harden::Editor(path, false, clock);
  RH_CHECK(second && !second->changed, "a second hardening run changed the file again");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 32768) return 0;
  auto parts = fz::Split(fz::Text(data, size), '\0', 2);
  const std::string_view doc = parts[0];
  const std::string_view patch = parts.size() > 1 && !parts[1].empty() ? parts[1] : kHardening;

  check_editor(doc);
  auto d = jsonc::Parse(doc);
  if (!d) return 0;
  // This has to hold before check_patch, which compares a document left by a failed patch with the
  // input text.
  RH_CHECK(d->Text() == doc, "the text written back differs from the input");
  check_standard(*d, doc);
  check_patch(*d, doc, patch);
  return 0;
}
