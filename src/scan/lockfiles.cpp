// Lockfile readers: a streaming JSON pass over package-lock.json, and line readers for yarn.lock,
// pnpm-lock.yaml and bun.lock. None builds a document tree, so a 50 MiB lockfile costs one
// pass and little memory.

#include "scan/lockfiles.h"

#include <algorithm>
#include <cstddef>
#include <new>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/strings.h"

namespace rookhollow::scan {

namespace {

using Wanted = std::function<bool(std::string_view)>;

void add(LockedVersions& out, const Wanted& wanted, std::string_view name,
         std::string_view version) {
  if (name.empty() || !wanted(name)) return;
  auto it = out.find(name);
  if (it == out.end()) it = out.emplace(std::string(name), std::vector<std::string>{}).first;
  if (std::find(it->second.begin(), it->second.end(), version) == it->second.end()) {
    it->second.emplace_back(version);
  }
}

// "name@rest" with the name possibly scoped ("@scope/name@rest"): the position of the "@" that
// ends the name, or npos.
size_t name_end(std::string_view spec) {
  if (spec.empty()) return std::string_view::npos;
  return spec.find('@', 1);
}

// An npm alias "npm:name@version" (or "npm:name@range"): the name and what follows its "@".
std::optional<std::pair<std::string_view, std::string_view>> npm_alias(std::string_view spec) {
  if (!spec.starts_with("npm:")) return std::nullopt;
  spec.remove_prefix(4);
  const size_t at = name_end(spec);
  if (at == std::string_view::npos) return std::make_pair(spec, std::string_view());
  return std::make_pair(spec.substr(0, at), spec.substr(at + 1));
}

std::string_view unquote(std::string_view s) {
  s = base::strings::TrimSpace(s);
  if (s.size() >= 2 && (s.front() == '"' || s.front() == '\'') && s.back() == s.front()) {
    return s.substr(1, s.size() - 2);
  }
  return s;
}

size_t indent_of(std::string_view line) {
  size_t n = 0;
  while (n < line.size() && line[n] == ' ') ++n;
  return n;
}

// Calls `f` with each line of the text, without its line break.
template <typename F>
void each_line(std::string_view text, F&& f) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(pos, nl - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    f(line);
    pos = nl + 1;
  }
}

// A version as lockfiles write a registry release: it begins with a digit.
bool release_like(std::string_view v) { return !v.empty() && v.front() >= '0' && v.front() <= '9'; }

// --- package-lock.json ---------------------------------------------------------------------

// Entries of "packages" (v2, v3: "node_modules/<name>" keys, "name" for an alias) and of the
// nested "dependencies" tree (v1, and the legacy copy in v2).
class NpmLockReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  NpmLockReader(LockedVersions& out, const Wanted& wanted) : out_(out), wanted_(wanted) {}

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }

  bool string(string_t& val) override {
    if (frames_.empty()) return true;
    Frame& f = frames_.back();
    if (f.kind != Kind::kPackage && f.kind != Kind::kDependency) return true;
    if (f.key == "version") f.version = val;
    if (f.key == "name" && f.kind == Kind::kPackage) f.name = val;
    return true;
  }

  bool start_object(std::size_t) override {
    if (too_deep()) return false;
    Kind kind = Kind::kOther;
    std::string name;
    if (frames_.empty()) {
      kind = Kind::kRoot;
    } else {
      const Frame& parent = frames_.back();
      switch (parent.kind) {
        case Kind::kRoot:
          if (parent.key == "packages") kind = Kind::kPackages;
          if (parent.key == "dependencies") kind = Kind::kDependencies;
          break;
        case Kind::kPackages:
          // Only installed packages: workspace folders and the root are local code.
          if (const size_t at = parent.key.rfind("node_modules/"); at != std::string::npos) {
            kind = Kind::kPackage;
            name = parent.key.substr(at + 13);
          }
          break;
        case Kind::kDependencies:
          kind = Kind::kDependency;
          name = parent.key;
          break;
        case Kind::kDependency:
          if (parent.key == "dependencies") kind = Kind::kDependencies;
          break;
        default:
          break;
      }
    }
    frames_.push_back({kind, {}, std::move(name), {}});
    return true;
  }

  bool key(string_t& val) override {
    if (!frames_.empty()) frames_.back().key = val;
    return true;
  }

  bool end_object() override {
    if (frames_.empty()) return true;
    Frame f = std::move(frames_.back());
    frames_.pop_back();
    if (f.kind != Kind::kPackage && f.kind != Kind::kDependency) return true;
    // v1 writes an alias as the version "npm:<name>@<version>".
    if (auto alias = npm_alias(f.version)) {
      add(out_, wanted_, alias->first, alias->second);
    } else {
      add(out_, wanted_, f.name, f.version);
    }
    return true;
  }

  bool start_array(std::size_t) override {
    if (too_deep()) return false;
    frames_.push_back({Kind::kOther, {}, {}, {}});
    return true;
  }
  bool end_array() override {
    if (!frames_.empty()) frames_.pop_back();
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

  // The reading stopped at a nesting deeper than project files are read.
  bool deep() const { return deep_; }

 private:
  bool too_deep() {
    deep_ = frames_.size() >= static_cast<size_t>(base::json::kProjectDepth);
    return deep_;
  }

  enum class Kind { kRoot, kPackages, kPackage, kDependencies, kDependency, kOther };
  struct Frame {
    Kind kind;
    std::string key;  // the last key read in this object
    std::string name;
    std::string version;
  };

  LockedVersions& out_;
  const Wanted& wanted_;
  std::vector<Frame> frames_;
  bool deep_ = false;
};

// The reading stops at the first syntax error; what was read before it stands, and the
// tarball paths of the whole text are read anyway. A nesting deeper than kProjectDepth or a
// failed allocation stops it too, and `unread` says why.
void read_npm_lock(std::string_view text, LockedVersions& out, const Wanted& wanted,
                   std::string& unread) {
  NpmLockReader reader(out, wanted);
  try {
    nlohmann::json::sax_parse(text.begin(), text.end(), &reader);
  } catch (const std::bad_alloc&) {
    unread = base::json::kNoMemoryReason;
  } catch (const std::exception&) {
  }
  if (reader.deep()) unread = base::json::kTooDeepReason;
}

// --- yarn.lock -----------------------------------------------------------------------------

// Yarn 1 blocks ("name@range, name@range2:" then `  version "x"`) and Yarn 2+ blocks
// ("name@npm:range": then `  version: x` and `  resolution: "name@npm:x"`).
void read_yarn_lock(std::string_view text, LockedVersions& out, const Wanted& wanted) {
  std::vector<std::string> names;  // packages the block's header names
  std::string version;
  std::string resolved_name;
  std::string resolved_version;
  bool in_block = false;
  auto flush = [&] {
    if (in_block) {
      if (!resolved_name.empty()) {
        add(out, wanted, resolved_name, resolved_version);
      } else {
        for (const auto& n : names) add(out, wanted, n, version);
      }
    }
    names.clear();
    version.clear();
    resolved_name.clear();
    resolved_version.clear();
    in_block = false;
  };
  each_line(text, [&](std::string_view line) {
    if (line.empty() || line.front() == '#') return;
    const size_t indent = indent_of(line);
    if (indent == 0) {
      flush();
      std::string_view header = base::strings::TrimSpace(line);
      if (!header.ends_with(':') || header.starts_with("__metadata")) return;
      header.remove_suffix(1);
      in_block = true;
      // Yarn 1 quotes each specifier, Yarn 2+ the whole list.
      for (std::string_view spec : base::strings::Split(header, ",")) {
        spec = base::strings::Trim(base::strings::TrimSpace(spec), "\"'");
        const size_t at = name_end(spec);
        if (at == std::string_view::npos) continue;
        std::string_view name = spec.substr(0, at);
        // An alias locks the package it names ("foo@npm:chalk@^5").
        if (auto alias = npm_alias(spec.substr(at + 1)); alias && !alias->second.empty()) {
          name = alias->first;
        }
        if (std::find(names.begin(), names.end(), name) == names.end()) names.emplace_back(name);
      }
      return;
    }
    if (!in_block || indent != 2) return;
    std::string_view field = line.substr(indent);
    if (field.starts_with("version ") || field.starts_with("version:")) {
      field.remove_prefix(7);
      if (field.starts_with(':')) field.remove_prefix(1);
      version = std::string(unquote(field));
    } else if (field.starts_with("resolution:")) {
      const std::string_view res = unquote(field.substr(11));
      const size_t at = name_end(res);
      if (at == std::string_view::npos) return;
      const std::string_view rest = res.substr(at + 1);
      if (!rest.starts_with("npm:")) return;
      resolved_name = std::string(res.substr(0, at));
      resolved_version = std::string(rest.substr(4));
    }
  });
  flush();
}

// --- pnpm-lock.yaml ------------------------------------------------------------------------

// A key of "packages" or "snapshots": "/name/1.2.3_peer" (lockfile 5), "/name@1.2.3(peer)"
// (lockfile 6), "name@1.2.3(peer)" (lockfile 9), the name possibly scoped.
void add_pnpm_key(std::string_view key, LockedVersions& out, const Wanted& wanted) {
  if (key.starts_with('/')) key.remove_prefix(1);
  if (size_t paren = key.find('('); paren != std::string_view::npos) key = key.substr(0, paren);
  size_t end = 0;
  if (key.starts_with('@')) {
    const size_t slash = key.find('/');
    if (slash == std::string_view::npos) return;
    end = key.find_first_of("/@", slash + 1);
  } else {
    end = key.find_first_of("/@");
  }
  if (end == std::string_view::npos || end == 0) return;
  const std::string_view name = key.substr(0, end);
  std::string_view version = key.substr(end + 1);
  if (key[end] == '/') version = version.substr(0, version.find('_'));
  if (!release_like(version)) return;
  add(out, wanted, name, version);
}

void read_pnpm_lock(std::string_view text, LockedVersions& out, const Wanted& wanted) {
  bool in_packages = false;
  each_line(text, [&](std::string_view line) {
    if (line.empty() || base::strings::TrimSpace(line).starts_with('#')) return;
    const size_t indent = indent_of(line);
    if (indent == 0) {
      const std::string_view section = base::strings::TrimSpace(line);
      in_packages = section == "packages:" || section == "snapshots:";
      return;
    }
    if (!in_packages || indent != 2) return;
    std::string_view key = base::strings::TrimSpace(line);
    if (!key.ends_with(':')) return;
    key.remove_suffix(1);
    add_pnpm_key(unquote(key), out, wanted);
  });
}

// --- bun.lock ------------------------------------------------------------------------------

// Entries of "packages": `"key": ["name@version", "", {...}, "sha512-..."]`.
void read_bun_lock(std::string_view text, LockedVersions& out, const Wanted& wanted) {
  each_line(text, [&](std::string_view line) {
    std::string_view s = base::strings::TrimSpace(line);
    if (!s.starts_with('"')) return;
    const size_t key_end = s.find('"', 1);
    if (key_end == std::string_view::npos) return;
    s = base::strings::TrimSpace(s.substr(key_end + 1));
    if (!s.starts_with(':')) return;
    s = base::strings::TrimSpace(s.substr(1));
    if (!s.starts_with('[')) return;
    s = base::strings::TrimSpace(s.substr(1));
    if (!s.starts_with('"')) return;
    const size_t close = s.find('"', 1);
    if (close == std::string_view::npos) return;
    const std::string_view spec = s.substr(1, close - 1);
    const size_t at = name_end(spec);
    if (at == std::string_view::npos) return;
    const std::string_view version = spec.substr(at + 1);
    if (release_like(version)) add(out, wanted, spec.substr(0, at), version);
  });
}

// --- registry tarball paths ----------------------------------------------------------------

// Every "<name>/-/<last>-<version>.tgz" (the name possibly scoped, <last> its last segment).
void read_tarballs(std::string_view text, LockedVersions& out, const Wanted& wanted) {
  static constexpr std::string_view kMark = "/-/";
  for (size_t at = text.find(kMark); at != std::string_view::npos; at = text.find(kMark, at + 1)) {
    // The name: the path segment before the mark, and the one before it when that is a scope.
    const size_t seg = text.rfind('/', at == 0 ? 0 : at - 1);
    if (seg == std::string_view::npos || seg + 1 >= at) continue;
    const std::string_view last = text.substr(seg + 1, at - seg - 1);
    size_t name_begin = seg + 1;
    if (seg > 0) {
      const size_t scope = text.rfind('/', seg - 1);
      const size_t scope_begin = scope == std::string_view::npos ? 0 : scope + 1;
      if (scope_begin < seg && text[scope_begin] == '@') name_begin = scope_begin;
    }
    const std::string_view name = text.substr(name_begin, at - name_begin);
    // The file: "<last>-<version>.tgz".
    std::string_view file = text.substr(at + kMark.size());
    if (!file.starts_with(last) || file.substr(last.size(), 1) != "-") continue;
    file.remove_prefix(last.size() + 1);
    const size_t tgz = file.find(".tgz");
    if (tgz == std::string_view::npos) continue;
    const std::string_view version = file.substr(0, tgz);
    if (!release_like(version) || version.find_first_of("/\"' \n") != std::string_view::npos) {
      continue;
    }
    add(out, wanted, name, version);
  }
}

}  // namespace

LockedVersions ParseLockfile(std::string_view lock_name, std::string_view text,
                             const Wanted& wanted, std::string* unread) {
  LockedVersions out;
  if (lock_name == "package-lock.json" || lock_name == "npm-shrinkwrap.json") {
    std::string why;
    read_npm_lock(text, out, wanted, why);
    if (unread != nullptr) *unread = std::move(why);
  } else if (lock_name == "yarn.lock") {
    read_yarn_lock(text, out, wanted);
  } else if (lock_name == "pnpm-lock.yaml") {
    read_pnpm_lock(text, out, wanted);
  } else if (lock_name == "bun.lock") {
    read_bun_lock(text, out, wanted);
  }
  read_tarballs(text, out, wanted);
  return out;
}

}  // namespace rookhollow::scan
