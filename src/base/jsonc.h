// JSON with comments ("//" and "/* */") and trailing commas, read into a tree that keeps every
// byte of the input: the white space and comments around each key, colon, value and comma are
// held as text, so writing an unchanged tree back gives the input exactly.
//
// Besides reading and writing back, the tree turns into standard JSON (comments blanked out,
// trailing commas dropped) and takes a JSON Patch (RFC 6902) of "add" and "replace" operations
// on members of the top-level object; members that a patch does not touch keep their layout.
// The hardening of editor settings writes through it; the scan reads settings that their tools
// read as JSON with comments through it.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace rookhollow::base::jsonc {

struct Member;

// One value. Literals (strings, numbers, true, false, null) keep their text as written.
struct Node {
  enum class Kind { kLiteral, kObject, kArray };
  Kind kind = Kind::kLiteral;
  std::string literal;          // kLiteral
  std::vector<Member> members;  // kObject members, kArray elements (with empty keys)
  std::string close;            // white space and comments before "}" or "]"

  bool is_object() const { return kind == Kind::kObject; }
};

// One object member, or one array element (key_raw empty). Laid out as
//   before_key key_raw before_colon ":" before_value value after_value ["," after_comma]
// for a member and as
//   before_value value after_value ["," after_comma]
// for an element. Text after a comma belongs to the next member's before_key (or to the
// container's close); after_comma is empty when read and is used only to keep a same-line
// comment with its member when a member is appended after it.
struct Member {
  std::string before_key;
  std::string key_raw;  // the key as written, quotes included
  std::string key;      // the key decoded
  std::string before_colon;
  std::string before_value;
  Node value;
  std::string after_value;
  bool comma = false;
  std::string after_comma;
};

// A whole document: the root value with the text around it.
struct Document {
  std::string before;  // white space and comments before the root value
  Node root;
  std::string after;  // white space and comments after it

  // The text written back; equal to the input when nothing was changed.
  std::string Text() const;
  // Standard JSON: comments replaced by blanks (line feeds kept), trailing commas by a blank.
  std::string Standard() const;
  // Applies a JSON Patch given as text: an array of {"op","path","value"} objects whose op is
  // "add" or "replace" and whose path is a JSON Pointer to a member of the top-level object.
  // "add" on a present member replaces its value (RFC 6902); "replace" needs the member to be
  // present and sets every member of that name. An appended member goes after the last one,
  // with the container's trailing-comma style. Either every operation applies or none does.
  base::Status ApplyPatch(std::string_view patch);
};

// Reads a whole document. The error names the line and column of the fault.
base::Result<Document> Parse(std::string_view text);

// The offsets of the line feeds in white space and comments, outside block comments.
std::vector<size_t> Newlines(std::string_view t);

}  // namespace rookhollow::base::jsonc
