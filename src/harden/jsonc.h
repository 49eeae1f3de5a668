// The harden code's use of the JSON-with-comments reader (base/jsonc.h): the layout of members
// that a patch adds to editor settings.
#pragma once

#include <set>
#include <string>

#include "base/jsonc.h"

namespace rookhollow::harden {

namespace jsonc = base::jsonc;

// Lays out the members of the top-level object whose keys are in `added` (nothing happens when
// the root is not an object):
// - each added member begins with a line feed and the indentation of the first member that was
//   not added and begins on a new line (four blanks when there is none), and has one blank
//   between its colon and its value;
// - when the text before the closing brace holds no line feed, the brace moves to a line of its
//   own.
void indent_added(jsonc::Document& doc, const std::set<std::string>& added);

}  // namespace rookhollow::harden
