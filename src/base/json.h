// JSON reading and writing in the forms the journal, state files and peers exchange.
//
// Writing: build a `Json` (nlohmann ordered_json: keys in insertion order; insert keys sorted
// where a map is written sorted) and call Dump. Dump never throws: invalid UTF-8 becomes U+FFFD,
// whole-number floats have no fraction, other floats use the shortest round-trip form (exponent
// form from 1e21 and below 1e-6, written 1e+21, 1e-7).
//
// Reading: Parse accepts invalid UTF-8 inside strings (replaced by U+FFFD) and bounds nesting
// (ParseProjectFile to a depth of its own: see there).
// ObjectReader looks keys up exactly, else without regard to letter case (the last matching key
// in the input wins), ignores unknown keys, leaves a field unchanged for null, and records the
// first wrong-type value as a decode error while still reading the rest.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace rookhollow::base::json {

using Json = nlohmann::ordered_json;

struct DumpOptions {
  // Indentation per level; empty means compact (one line, no spaces).
  std::string indent;
  // Escape "<", ">", "&" as \u003c \u003e \u0026 (U+2028 and U+2029 are always escaped).
  bool escape_html = true;
};

std::string Dump(const Json& v, const DumpOptions& opts = {});
// Compact, with "<", ">" and "&" escaped.
inline std::string Marshal(const Json& v) { return Dump(v, {}); }
// Two spaces per level, one member or element a line, "<", ">" and "&" escaped.
inline std::string MarshalIndent(const Json& v) { return Dump(v, {.indent = "  "}); }

inline constexpr int kMaxDepth = 1000;
// A max_depth that sets no limit: the text's size bounds the nesting.
inline constexpr int kNoDepthLimit = 0;

// Parses a whole document (trailing white space allowed, anything else is an error). The parse
// keeps its own stack, so nesting costs heap, not call stack; nesting deeper than max_depth is
// refused unless max_depth is kNoDepthLimit. A deep value must then be walked without
// recursion as well (Depth, an explicit stack); copying, comparing or dumping it recurses.
Result<Json> Parse(std::string_view text, int max_depth = kMaxDepth);

// The nesting a project file is decoded to: far beyond any real
// manifest or settings file, and with the caller's read cap what bounds a hostile one's cost.
inline constexpr int kProjectDepth = 10000;
// The error (of kind kNoMemory) of a text that could not be decoded for lack of memory.
inline constexpr std::string_view kNoMemory = "not enough memory to decode the JSON text";

// A file of a scanned project, read the way the programs that act on it read it (npm, editors,
// AI coding tools): a leading UTF-8 byte-order mark is skipped, nesting is bounded by
// kProjectDepth, and an allocation failure is an error (kNoMemory), never an exception.
Result<Json> ParseProjectFile(std::string_view text);

// Why an error of ParseProjectFile leaves a text unread that its tools may well read: one of
// the two reasons below; "" for a fault of the text itself (a syntax error), which its tools
// refuse as well.
inline constexpr std::string_view kTooDeepReason = "nested over 10000 levels deep";
inline constexpr std::string_view kNoMemoryReason = "not enough memory";
std::string Undecoded(const Error& e);

// The nesting depth of a value (0 for a scalar, 1 for a flat array or object), counted without
// recursion.
size_t Depth(const Json& v);

// The type names of decode error texts ("string", "number", "bool", "object", "array").
std::string TypeName(const Json& v);

class ObjectReader {
 public:
  // `v` null reads as an empty object; any other non-object records a decode error. A non-empty
  // `context` prefixes every recorded error: "<context>: json: cannot unmarshal ...".
  explicit ObjectReader(const Json& v, std::string context = {});

  // Exact key, else the last key equal without regard to case; nullptr when absent.
  const Json* Find(std::string_view key) const;

  // Each Get leaves `out` unchanged when the key is absent or null. An integer takes only a JSON
  // integer in range ("number 1.5" is an error). A vector is replaced by the array (a null
  // element reads as ""); a map keeps its entries and gets the object's added.
  void Get(std::string_view key, std::string& out);
  void Get(std::string_view key, bool& out);
  void Get(std::string_view key, int& out);
  void Get(std::string_view key, int64_t& out);
  void Get(std::string_view key, uint64_t& out);
  void Get(std::string_view key, double& out);
  void Get(std::string_view key, std::vector<std::string>& out);
  void Get(std::string_view key, std::map<std::string, std::string>& out);
  void Get(std::string_view key, std::optional<std::string>& out);
  void Get(std::string_view key, std::optional<bool>& out);
  void Get(std::string_view key, std::optional<int>& out);
  // Custom decoding: `f` is called with the value when present and not null; it returns an
  // error text for a wrong value ("" for fine).
  void With(std::string_view key, const std::function<std::string(const Json&)>& f);

  // Records a decode error (the first one is kept).
  void SetError(std::string message);
  bool ok() const { return !error_.has_value(); }
  const std::optional<Error>& error() const { return error_; }
  // Success, or the first decode error.
  Status status() const;

 private:
  const Json* obj_ = nullptr;
  std::string context_;
  std::optional<Error> error_;
};

// The text of a value of the wrong type: "json: cannot unmarshal <type> into Go value of type
// <go_type>".
std::string TypeError(const Json& v, std::string_view go_type);

// Scalar conversions: an integer type takes only a JSON integer in its range.
std::optional<int64_t> AsInt(const Json& v);
std::optional<uint64_t> AsUint(const Json& v);
std::optional<double> AsFloat(const Json& v);

// The code unit of the "\uXXXX" escape at s[i], or -1 when none stands there.
int EscapeUnit(std::string_view s, size_t i);

}  // namespace rookhollow::base::json
