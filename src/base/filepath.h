// Lexical path operations (Ext, Base, Dir, Join, Clean, IsAbs, Rel), for Unix and Windows paths.
//
// The free functions use the Unix flavour. `Flavor` picks the rules of an OS name ("windows"
// uses `\` and `/` as separators, drive letters and UNC volumes; everything else is Unix).
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace rookhollow::base::filepath {

class Flavor {
 public:
  explicit Flavor(bool windows) : windows_(windows) {}
  static Flavor ForOS(std::string_view os) { return Flavor(os == "windows"); }

  bool windows() const { return windows_; }
  char Separator() const { return windows_ ? '\\' : '/'; }
  bool IsSeparator(char c) const { return c == '/' || (windows_ && c == '\\'); }
  char ListSeparator() const { return windows_ ? ';' : ':'; }

  std::string Clean(std::string_view p) const;
  std::string Join(std::initializer_list<std::string_view> parts) const;
  std::string Join(const std::vector<std::string>& parts) const;
  // Last element; trailing separators removed; "" gives "."; all separators give "/".
  std::string Base(std::string_view p) const;
  // All but the last element, cleaned.
  std::string Dir(std::string_view p) const;
  // From the last "." of the last element; "" when none. Ext(".env") == ".env".
  std::string Ext(std::string_view p) const;
  bool IsAbs(std::string_view p) const;
  std::string VolumeName(std::string_view p) const;
  std::string ToSlash(std::string_view p) const;
  std::string FromSlash(std::string_view p) const;
  // The path of targpath relative to basepath; false when it cannot be made relative.
  bool Rel(std::string_view basepath, std::string_view targpath, std::string& out) const;
  // The entries of a PATH-style list (":" or ";" separated); an empty list gives none.
  std::vector<std::string> SplitList(std::string_view list) const;

 private:
  bool windows_;
};

inline const Flavor& Unix() {
  static const Flavor f(false);
  return f;
}
inline const Flavor& Windows() {
  static const Flavor f(true);
  return f;
}

inline std::string Clean(std::string_view p) { return Unix().Clean(p); }
inline std::string Join(std::initializer_list<std::string_view> parts) { return Unix().Join(parts); }
inline std::string Join(const std::vector<std::string>& parts) { return Unix().Join(parts); }
inline std::string Base(std::string_view p) { return Unix().Base(p); }
inline std::string Dir(std::string_view p) { return Unix().Dir(p); }
inline std::string Ext(std::string_view p) { return Unix().Ext(p); }
inline bool IsAbs(std::string_view p) { return Unix().IsAbs(p); }

// Absolute form of p (joined to the working directory when relative), cleaned.
std::string Abs(std::string_view p);

}  // namespace rookhollow::base::filepath
