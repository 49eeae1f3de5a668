/*
 * Computes on path text by Unix or Windows rules, chosen by the flavour's flag; only Abs asks the
 * system for anything, the working directory. Under Windows rules windows_volume_len measures the
 * drive, share or device prefix, and the rest is handled as an ordinary path. Clean does the
 * central work, writing its result through LazyBuf. Join, Dir, Rel and Abs pass their text through
 * it, so Join may leave doubled separators and Dir a trailing one for Clean to remove.
 */
#include "base/filepath.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace rookhollow::base::filepath {

namespace {

bool is_slash(char c) { return c == '/' || c == '\\'; }

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Windows: s starts with prefix, ignoring letter case and treating both slashes alike, and the
// prefix ends at a separator or the end of s.
bool has_prefix_fold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); i++) {
    if (is_slash(prefix[i])) {
      if (!is_slash(s[i])) return false;
    } else if (upper(s[i]) != prefix[i]) {
      // Only s is folded, so a prefix must be given in upper case.
      return false;
    }
  }
  if (s.size() > prefix.size() && !is_slash(s[prefix.size()])) return false;
  return true;
}

// Index of the second separator at or after prefix_len, which ends the share name: for
// \\host\share\dir and prefix_len 2 the separators are at 6 and 12, so 12. With fewer than two,
// the whole path is the volume.
size_t unc_len(std::string_view path, size_t prefix_len) {
  int count = 0;
  for (size_t i = prefix_len; i < path.size(); i++) {
    if (is_slash(path[i])) {
      if (++count == 2) return i;
    }
  }
  return path.size();
}

size_t windows_volume_len(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':') return 2;  // drive letter
  if (path.empty() || !is_slash(path[0])) return 0;
  // Tested before the general device prefixes: those would end the volume right after "UNC" and
  // leave the host and share in the path.
  if (has_prefix_fold(path, "\\\\.\\UNC")) return unc_len(path, 8);
  if (has_prefix_fold(path, "\\\\.") || has_prefix_fold(path, "\\\\?") ||
      has_prefix_fold(path, "\\??")) {
    // Local device and root local device paths: the volume runs to the next separator.
    if (path.size() == 3) return 3;
    // has_prefix_fold made sure that a fourth byte is a separator, so 4 is in range. For \\?\C:\x
    // the rest is C:\x, its separator is at 2, and the volume length is 6.
    std::string_view rest = path.substr(4);
    for (size_t i = 0; i < rest.size(); i++) {
      if (is_slash(rest[i])) return 4 + i;
    }
    return path.size();
  }
  if (path.size() >= 2 && is_slash(path[1])) return unc_len(path, 2);  // UNC
  return 0;
}

// Output that shares the input until it first differs.
class LazyBuf {
 public:
  LazyBuf(std::string_view path, std::string_view vol_and_path, size_t vol_len)
      : path_(path), vol_and_path_(vol_and_path), vol_len_(vol_len) {}
  char index(size_t i) const { return copied_ ? buf_[i] : path_[i]; }
  // While nothing is copied, the output equals the first w_ bytes of path_, and a byte that
  // matches there only moves w_. The first different byte copies that part into buf_, which holds
  // the output from then on.
  void append(char c) {
    if (!copied_) {
      if (w_ < path_.size() && path_[w_] == c) {
        w_++;
        return;
      }
      buf_.assign(path_.substr(0, w_));
      copied_ = true;
    }
    if (buf_.size() <= w_) buf_.resize(w_ + 1);
    buf_[w_] = c;
    w_++;
  }
  void prepend(std::string_view s) {
    if (!copied_) {
      buf_.assign(path_.substr(0, w_));
      copied_ = true;
    }
    // Clean may have moved w_ back, so bytes after it are stale and are cut before the insertion
    // shifts them.
    buf_.resize(w_);
    buf_.insert(0, s);
    w_ += s.size();
  }
  std::string str() const {
    // path_ begins vol_len_ bytes into vol_and_path_, so one slice covers the volume and the
    // shared output.
    if (!copied_) return std::string(vol_and_path_.substr(0, vol_len_ + w_));
    std::string out(vol_and_path_.substr(0, vol_len_));
    out.append(buf_, 0, w_);
    return out;
  }
  // Length of the output without the volume. Clean lowers it to drop an element, so buf_ can be
  // longer than w_; bytes past w_ are not output.
  size_t w_ = 0;
  bool copied_ = false;
  std::string buf_;
  size_t vol_len() const { return vol_len_; }

 private:
  std::string_view path_;
  std::string_view vol_and_path_;
  size_t vol_len_;
};

size_t count_char(std::string_view s, char c) {
  size_t n = 0;
  for (char x : s) n += x == c;
  return n;
}

// Folds ASCII letters only; other bytes must be identical.
bool equal_fold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

// Changing slashes keeps the length, so Rel can use the size of this result to cut the volume off
// a cleaned path.
std::string Flavor::VolumeName(std::string_view p) const {
  if (!windows_) return "";
  return FromSlash(p.substr(0, windows_volume_len(p)));
}

std::string Flavor::ToSlash(std::string_view p) const {
  std::string out(p);
  if (windows_) {
    for (char& c : out) {
      if (c == '\\') c = '/';
    }
  }
  return out;
}

std::string Flavor::FromSlash(std::string_view p) const {
  std::string out(p);
  if (windows_) {
    for (char& c : out) {
      if (c == '/') c = '\\';
    }
  }
  return out;
}

std::string Flavor::Clean(std::string_view path) const {
  const std::string_view original = path;
  size_t vol_len = windows_ ? windows_volume_len(path) : 0;
  path = path.substr(vol_len);
  if (path.empty()) {
    // A bare share such as \\host\share stays as it is, while "C:" becomes "C:.", the current
    // folder of that drive.
    if (vol_len > 1 && IsSeparator(original[0]) && IsSeparator(original[1])) {
      return FromSlash(original);  // UNC
    }
    return std::string(original) + ".";
  }
  const char sep = Separator();
  bool rooted = IsSeparator(path[0]);
  size_t n = path.size();
  LazyBuf out(path, original, vol_len);
  // r is the read position in path; dotdot is the output length below which a ".." may not cut,
  // protecting the root or the ".." elements already kept.
  size_t r = 0, dotdot = 0;
  if (rooted) {
    out.append(sep);
    r = dotdot = 1;
  }
  while (r < n) {
    if (IsSeparator(path[r])) {
      r++;
    } else if (path[r] == '.' && (r + 1 == n || IsSeparator(path[r + 1]))) {
      r++;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || IsSeparator(path[r + 2]))) {
      // path[r + 1] was in range, since a "." at the very end is taken by the branch before.
      r += 2;
      if (out.w_ > dotdot) {
        // Drops the last element with its separator: with "a/b" written, w_ goes from 3 to 1 and
        // leaves "a". At the root nothing is left to drop, and the ".." vanishes.
        out.w_--;
        while (out.w_ > dotdot && !IsSeparator(out.index(out.w_))) out.w_--;
      } else if (!rooted) {
        if (out.w_ > 0) out.append(sep);
        out.append('.');
        out.append('.');
        // A kept ".." must not be removed by the next one: "../.." stays whole because dotdot
        // moves to 2 after the first.
        dotdot = out.w_;
      }
    } else {
      if ((rooted && out.w_ != 1) || (!rooted && out.w_ != 0)) out.append(sep);
      // A ':' in the first element of a relative Windows path would turn it into a volume.
      if (windows_ && out.w_ == 0 && vol_len == 0 && r != 0) {
        // With r at 0 nothing was dropped in front of this element, so the check is not needed
        // here. For a\..\c: the output is empty again when c: is reached, and the result is .\c:
        // instead of a drive.
        for (size_t i = r; i < n && !IsSeparator(path[i]); i++) {
          if (path[i] == ':') {
            out.append('.');
            out.append(sep);
            break;
          }
        }
      }
      for (; r < n && !IsSeparator(path[r]); r++) out.append(path[r]);
    }
  }
  if (out.w_ == 0) out.append('.');
  if (windows_ && vol_len == 0 && out.copied_) {
    bool prepended = false;
    // Output still shared is the start of a path that had no volume, so only copied output is
    // checked, and buf_ can be read directly.
    for (size_t i = 0; i < out.w_; i++) {
      char c = out.buf_[i];
      if (IsSeparator(c)) break;
      if (c == ':') {
        out.prepend(".\\");
        prepended = true;
        break;
      }
    }
    if (!prepended && out.w_ >= 3 && IsSeparator(out.buf_[0]) && out.buf_[1] == '?' &&
        out.buf_[2] == '?') {
      out.prepend("\\.");
    }
  }
  // The separators written by the loop are right already; this converts those in the volume, as in
  // //host/share.
  return FromSlash(out.str());
}

std::string Flavor::Join(std::initializer_list<std::string_view> parts) const {
  std::vector<std::string> v(parts.begin(), parts.end());
  return Join(v);
}

std::string Flavor::Join(const std::vector<std::string>& parts) const {
  if (!windows_) {
    size_t i = 0;
    while (i < parts.size() && parts[i].empty()) i++;
    // Nothing but empty parts gives "", where Clean would give ".".
    if (i == parts.size()) return "";
    std::string joined;
    for (size_t k = i; k < parts.size(); k++) {
      if (k > i) joined += '/';
      joined += parts[k];
    }
    return Clean(joined);
  }
  std::string b;
  // Last byte added to b; it decides how the next part is attached.
  char last = 0;
  for (const std::string& part : parts) {
    std::string_view e = part;
    if (b.empty()) {
      // The first non-empty element is added unchanged.
    } else if (is_slash(last)) {
      // Avoid creating a UNC path from non-UNC elements.
      while (!e.empty() && is_slash(e[0])) e.remove_prefix(1);
      if (b.size() == 1 && e.substr(0, 2) == "??" && (e.size() == 2 || is_slash(e[2]))) {
        b += ".\\";
      }
    } else if (last == ':') {
      // "C:" + "f" stays relative to the drive's current directory.
    } else {
      b += '\\';
      // Set here as well because e may be empty, and the next part must then see the separator
      // just added.
      last = '\\';
    }
    if (!e.empty()) {
      b += e;
      last = e.back();
    }
  }
  if (b.empty()) return "";
  return Clean(b);
}

std::string Flavor::Base(std::string_view path) const {
  if (path.empty()) return ".";
  while (!path.empty() && IsSeparator(path.back())) path.remove_suffix(1);
  if (windows_) path = path.substr(windows_volume_len(path));
  size_t i = path.size();
  while (i > 0 && !IsSeparator(path[i - 1])) i--;
  path = path.substr(i);
  if (path.empty()) return std::string(1, Separator());
  return std::string(path);
}

std::string Flavor::Dir(std::string_view path) const {
  size_t vol_len = windows_ ? windows_volume_len(path) : 0;
  std::string vol = VolumeName(path);
  size_t i = path.size();
  while (i > vol_len && !IsSeparator(path[i - 1])) i--;
  // The slice keeps its last separator, which Clean removes: "a/b" gives "a/" and then "a"; "a"
  // gives an empty slice and then ".".
  std::string dir = Clean(path.substr(vol_len, i - vol_len));
  if (dir == "." && vol.size() > 2) return vol;  // UNC
  return vol + dir;
}

std::string Flavor::Ext(std::string_view path) const {
  for (size_t i = path.size(); i > 0 && !IsSeparator(path[i - 1]); i--) {
    if (path[i - 1] == '.') return std::string(path.substr(i - 1));
  }
  return "";
}

bool Flavor::IsAbs(std::string_view path) const {
  if (!windows_) return !path.empty() && path[0] == '/';
  size_t l = windows_volume_len(path);
  if (l == 0) return false;
  // A volume that is not empty has at least two bytes, so path[1] can be read.
  if (is_slash(path[0]) && is_slash(path[1])) return true;  // UNC or device path
  path = path.substr(l);
  // "C:a" depends on the drive's current folder and is not absolute; C:\a is.
  return !path.empty() && is_slash(path[0]);
}

// out is written only when the result is true.
bool Flavor::Rel(std::string_view basepath, std::string_view targpath, std::string& out) const {
  auto same = [&](std::string_view a, std::string_view b) {
    return windows_ ? equal_fold(a, b) : a == b;
  };
  std::string base_vol = VolumeName(basepath);
  std::string targ_vol = VolumeName(targpath);
  std::string base_s = Clean(basepath);
  std::string targ_s = Clean(targpath);
  if (same(targ_s, base_s)) {
    out = ".";
    return true;
  }
  std::string_view base = std::string_view(base_s).substr(base_vol.size());
  std::string_view targ = std::string_view(targ_s).substr(targ_vol.size());
  const char sep = Separator();
  if (base == ".") {
    base = "";
  } else if (base.empty() && windows_ && windows_volume_len(base_vol) > 2) {
    // A target under a \\host\share base is treated as absolute.
    static const std::string kSep(1, '\\');
    // Static because base is a view and must not outlive its text.
    base = kSep;
  }
  bool base_slashed = !base.empty() && base[0] == sep;
  bool targ_slashed = !targ.empty() && targ[0] == sep;
  if (base_slashed != targ_slashed || !same(base_vol, targ_vol)) return false;
  size_t bl = base.size(), tl = targ.size();
  // b0 and t0 start the first elements not yet matched, bi and ti end them. For /a/b/c and /a/d
  // the loop stops with b0 and t0 at 3, on "b" against "d".
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  while (true) {
    while (bi < bl && base[bi] != sep) bi++;
    while (ti < tl && targ[ti] != sep) ti++;
    if (!same(targ.substr(t0, ti - t0), base.substr(b0, bi - b0))) break;
    if (bi < bl) bi++;
    if (ti < tl) ti++;
    b0 = bi;
    t0 = ti;
    if (b0 >= bl && t0 >= tl)
      break;  // both exhausted and equal (cleaned forms differ only by case)
  }
  // The folder that a leading ".." left has no known name, so there is no way back into it. In a
  // cleaned path ".." stands only in front, so testing this one element is enough.
  if (base.substr(b0, bi - b0) == "..") return false;
  if (b0 != bl) {
    // One ".." for each base element left, which is one more than its separators: "b/c" has one,
    // giving "../..", and with the target's rest "../../d".
    size_t seps = count_char(base.substr(b0), sep);
    std::string r = "..";
    for (size_t i = 0; i < seps; i++) {
      r += sep;
      r += "..";
    }
    if (t0 != tl) {
      r += sep;
      r += targ.substr(t0);
    }
    out = r;
    return true;
  }
  // The base is used up, so the target's rest is the answer: "a" and "a/b" give "b".
  out = std::string(targ.substr(t0));
  return true;
}

std::vector<std::string> Flavor::SplitList(std::string_view list) const {
  std::vector<std::string> out;
  if (list.empty()) return out;
  const char ls = ListSeparator();
  if (!windows_) {
    size_t start = 0;
    // Runs one step past the end so that the last entry is added too; "a:" gives "a" and "".
    for (size_t i = 0; i <= list.size(); i++) {
      if (i == list.size() || list[i] == ls) {
        out.emplace_back(list.substr(start, i - start));
        start = i + 1;
      }
    }
    return out;
  }
  size_t start = 0;
  bool quo = false;
  for (size_t i = 0; i < list.size(); i++) {
    if (list[i] == '"') {
      // A ';' between quotes does not split: "a;b";c gives a;b and c. After an unclosed quote the
      // rest is one entry.
      quo = !quo;
    } else if (list[i] == ls && !quo) {
      out.emplace_back(list.substr(start, i - start));
      start = i + 1;
    }
  }
  out.emplace_back(list.substr(start));
  for (std::string& s : out) {
    std::string t;
    for (char c : s) {
      if (c != '"') t += c;
    }
    s = t;
  }
  return out;
}

std::string Abs(std::string_view p) {
  if (IsAbs(p)) return Clean(p);
  std::string cwd;
  std::vector<char> buf(4096);
  while (getcwd(buf.data(), buf.size()) == nullptr) {
    // ERANGE means the buffer was too small and is doubled; on another failure p is resolved from
    // the root.
    if (errno != ERANGE) return Clean(std::string("/") + std::string(p));
    buf.resize(buf.size() * 2);
  }
  cwd = buf.data();
  return Join({cwd, p});
}

}  // namespace rookhollow::base::filepath
