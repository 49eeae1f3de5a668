/*
 * Matches members a patch added to the file's existing layout by rewriting only the text stored
 * around keys, values and the closing brace.
 */
#include "harden/jsonc.h"

#include <string>
#include <string_view>
#include <vector>

namespace rookhollow::harden {

void indent_added(jsonc::Document& doc, const std::set<std::string>& added) {
  jsonc::Node& obj = doc.root;
  if (!obj.is_object()) return;
  std::string indent = "    ";
  for (const jsonc::Member& m : obj.members) {
    if (added.contains(m.key)) continue;
    // Comments can precede a key, so only the text after the last line feed counts: "\n  //
    // note\n\t" gives one tab.
    std::vector<size_t> nl = jsonc::Newlines(m.before_key);
    if (nl.empty()) continue;
    std::string_view tail = std::string_view(m.before_key).substr(nl.back() + 1);
    size_t n = 0;
    while (n < tail.size() && (tail[n] == ' ' || tail[n] == '\t')) n++;
    indent = std::string(tail.substr(0, n));
    break;
  }
  for (jsonc::Member& m : obj.members) {
    if (!added.contains(m.key)) continue;
    m.before_key = "\n" + indent;
    m.before_value = " ";
  }
  // This runs even when `added` is empty.
  if (jsonc::Newlines(obj.close).empty()) {
    // Blanks go, a comment stays; the brace then stands on its own line.
    size_t end = obj.close.size();
    while (end > 0 && (obj.close[end - 1] == ' ' || obj.close[end - 1] == '\t' ||
                       obj.close[end - 1] == '\r')) {
      end--;
    }
    obj.close = obj.close.substr(0, end) + "\n";
  }
}

}  // namespace rookhollow::harden
