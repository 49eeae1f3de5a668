// The fence check: in the scanner and its helpers (src/scan, src/helpers) nothing but the
// fence's module (helpers/fence.* for reads, helpers/folder.* for the protector's changes)
// opens, lists or looks at a path by its name. Every other call that would fails the build,
// unless it is marked as one that looks at the host's own files, never below a scanned root:
//   - a comment holding "host path:" and the reason, on the call's line or on comment lines
//     right above it, or above the line its statement starts on;
//   - a comment holding "host paths:" and the reason before the file's first code: the whole
//     file looks at the host's files (the host checks).
// Calls are told apart by their names, read as the compiler reads them (comments, strings and
// character literals are no code):
//   - the C library's and the kernel's calls that take a path, called or named (open, openat,
//   openat2, creat,
//     fopen, freopen, opendir, scandir, stat, lstat, fstatat, statx, access, faccessat,
//     readlink, readlinkat, realpath, canonicalize_file_name, name_to_handle_at, nftw, ftw,
//     fts_open, syscall), and AT_FDCWD, which turns an *at call into one by path;
//   - std::filesystem and the file streams;
//   - base::fs's operations that take a path (fs::Stat, Lstat, Exists, IsDir, IsRegular, ReadDir,
//     ReadCapped, ReadTail, ReadFile, RealPath, ReadLink, FileSystemNow, DiskUsage,
//     ApparentSize, the writers, Folder::Open, LineReader::Open), its reads from a folder's
//     handle by a name that may hold several elements or follow a link (ReadCappedAt,
//     ReadCappedPiecesAt, ReadCappedInto, CreateTempAt), and an alias or using of base::fs that
//     would hide those names;
//   - the path readers of helpers (ReadBytes, ReadTail, SHA256, SHA256Whole, head, clean,
//     IsUnder, LiesBelow, AssetVerdict, IsAllowlisted, OpenFolder, OpenParent, HoldRoots) named
//     with their namespace (helpers::, detail::), or unqualified inside src/helpers, and those of
//     the host checks (hostfs::Read, List, Walk).
// What works on a handle (fstat, the *At forms, ReadDirAt, helpers::Fence) is no fault.
//   check-fence <src folder> [<stamp file to write on success>]
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace stdfs = std::filesystem;

const std::set<std::string, std::less<>> kLibc = {"open",
                                                  "open64",
                                                  "openat",
                                                  "openat64",
                                                  "openat2",
                                                  "creat",
                                                  "creat64",
                                                  "fopen",
                                                  "fopen64",
                                                  "freopen",
                                                  "opendir",
                                                  "scandir",
                                                  "scandirat",
                                                  "stat",
                                                  "stat64",
                                                  "lstat",
                                                  "lstat64",
                                                  "fstatat",
                                                  "fstatat64",
                                                  "newfstatat",
                                                  "statx",
                                                  "access",
                                                  "faccessat",
                                                  "faccessat2",
                                                  "euidaccess",
                                                  "eaccess",
                                                  "readlink",
                                                  "readlinkat",
                                                  "realpath",
                                                  "canonicalize_file_name",
                                                  "name_to_handle_at",
                                                  "nftw",
                                                  "ftw",
                                                  "fts_open",
                                                  "syscall"};
const std::set<std::string, std::less<>> kStreams = {
    "filesystem",     "ifstream",      "ofstream",      "fstream", "basic_ifstream",
    "basic_ofstream", "basic_fstream", "basic_filebuf", "filebuf"};
const std::set<std::string, std::less<>> kFs = {
    // By path.
    "Stat", "Lstat", "Exists", "IsDir", "IsRegular", "ReadDir", "ReadCapped", "ReadTail",
    "ReadFile", "RealPath", "ReadLink", "FileSystemNow", "DiskUsage", "ApparentSize", "OpenStored",
    "HoldLock", "SyncDir", "WriteAtomic", "WriteAtomicUnsynced", "WriteFile", "AppendFile",
    "MkdirAll", "RemoveAll", "Remove", "Rename", "CopyFile", "ReplaceDurably", "CopyReplace",
    // From a folder's handle, but with a name that may hold several elements (or follow a link):
    // the fence's OpenEntryAt and ReadCappedOpen are the way.
    "ReadCappedAt", "ReadCappedPiecesAt", "ReadCappedInto", "CreateTempAt"};
const std::set<std::string, std::less<>> kFsTypes = {"Folder", "LineReader"};
const std::set<std::string, std::less<>> kHelpers = {
    "ReadBytes",  "ReadTail",   "SHA256",    "SHA256Whole",  "head",
    "clean",      "IsUnder",    "LiesBelow", "AssetVerdict", "IsAllowlisted",
    "OpenFolder", "OpenParent", "HoldRoots"};
const std::set<std::string, std::less<>> kHostfs = {"Read", "List", "Walk"};
// Words before a name that make it a declaration's, not a call's.
const std::set<std::string, std::less<>> kNotType = {"return", "co_return", "throw",   "case",
                                                     "else",   "do",        "co_await"};

struct Token {
  std::string text;
  int line = 0;
  bool ident = false;
  int statement = 0;  // the line its statement starts on
};

struct Source {
  std::vector<Token> tokens;
  std::map<int, std::string> comments;  // the comment text of each line
  std::set<int> code;                   // the lines that hold code
};

bool ident_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool ident_char(char c) { return ident_start(c) || (c >= '0' && c <= '9'); }
bool digit(char c) { return c >= '0' && c <= '9'; }

// Reads C++ as the compiler's lexer does, far enough to tell code from comments and literals:
// lines joined by a backslash first, then comments, literals (raw ones too), numbers with their
// digit separators, names and the punctuation the checks look at.
Source lex(const std::string& original) {
  Source s;
  // The text with every backslash-newline removed, and the line of each byte left.
  std::string text;
  std::vector<int> lines;
  text.reserve(original.size());
  lines.reserve(original.size());
  for (size_t k = 0, line = 1; k < original.size(); ++k) {
    if (original[k] == '\\') {
      size_t e = k + 1;
      while (e < original.size() &&
             (original[e] == ' ' || original[e] == '\t' || original[e] == '\r')) {
        ++e;
      }
      if (e < original.size() && original[e] == '\n') {
        k = e;
        ++line;
        continue;
      }
    }
    text.push_back(original[k]);
    lines.push_back(static_cast<int>(line));
    if (original[k] == '\n') ++line;
  }
  const size_t n = text.size();
  auto line_at = [&](size_t k) { return k < n ? lines[k] : (n == 0 ? 1 : lines[n - 1]); };
  // Every line from `from` to `to` holds code (a literal may span lines).
  auto code = [&](size_t from, size_t to) {
    for (int l = line_at(from); l <= line_at(to == 0 ? 0 : to - 1); ++l) s.code.insert(l);
  };
  // The comment text text[from, to) goes to the lines it covers.
  auto comment = [&](size_t from, size_t to) {
    size_t start = from;
    for (size_t k = from; k < to; ++k) {
      if (text[k] == '\n' || lines[k] != lines[start]) {
        s.comments[lines[start]].append(text, start, k - start);
        start = text[k] == '\n' ? k + 1 : k;
      }
    }
    if (start < to) s.comments[lines[start]].append(text, start, to - start);
  };
  auto token = [&](size_t from, size_t to, bool ident) {
    code(from, to);
    s.tokens.push_back({text.substr(from, to - from), line_at(from), ident});
  };
  // The end of a quoted literal whose opening quote is at `k`.
  auto quoted_end = [&](size_t k) {
    const char q = text[k];
    ++k;
    while (k < n && text[k] != q && text[k] != '\n') k += text[k] == '\\' ? 2 : 1;
    return std::min(n, k < n && text[k] == q ? k + 1 : k);
  };
  // The end of a raw literal whose opening quote is at `k`.
  auto raw_end = [&](size_t k) {
    const size_t open = text.find('(', k);
    if (open == std::string::npos) return n;
    const std::string end = ")" + text.substr(k + 1, open - k - 1) + "\"";
    const size_t close = text.find(end, open);
    return close == std::string::npos ? n : close + end.size();
  };
  size_t i = 0;
  while (i < n) {
    const char c = text[i];
    if (c == '\n' || c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
      ++i;
    } else if (c == '/' && i + 1 < n && text[i + 1] == '/') {
      size_t end = text.find('\n', i);
      if (end == std::string::npos) end = n;
      comment(i, end);
      i = end;
    } else if (c == '/' && i + 1 < n && text[i + 1] == '*') {
      size_t end = text.find("*/", i + 2);
      end = end == std::string::npos ? n : end + 2;
      comment(i, end);
      i = end;
    } else if (c == '"' || c == '\'') {
      const size_t end = quoted_end(i);
      code(i, end);
      i = end;
    } else if (digit(c) || (c == '.' && i + 1 < n && digit(text[i + 1]))) {
      // A number, with its digit separators, suffixes and exponent signs.
      size_t k = i + 1;
      while (k < n) {
        const char d = text[k];
        if (ident_char(d) || d == '.' || (d == '\'' && k + 1 < n && ident_char(text[k + 1]))) {
          ++k;
        } else if ((d == '+' || d == '-') && (text[k - 1] == 'e' || text[k - 1] == 'E' ||
                                              text[k - 1] == 'p' || text[k - 1] == 'P')) {
          ++k;
        } else {
          break;
        }
      }
      token(i, k, false);
      i = k;
    } else if (ident_start(c)) {
      size_t k = i;
      while (k < n && ident_char(text[k])) ++k;
      const std::string_view word(text.data() + i, k - i);
      const bool quote = k < n && (text[k] == '"' || text[k] == '\'');
      if (quote && text[k] == '"' &&
          (word == "R" || word == "u8R" || word == "uR" || word == "UR" || word == "LR")) {
        const size_t end = raw_end(k);
        code(i, end);
        i = end;
      } else if (quote && (word == "u8" || word == "u" || word == "U" || word == "L")) {
        const size_t end = quoted_end(k);
        code(i, end);
        i = end;
      } else {
        token(i, k, true);
        i = k;
      }
    } else if (c == ':' && i + 1 < n && text[i + 1] == ':') {
      token(i, i + 2, false);
      i += 2;
    } else if (c == '-' && i + 1 < n && text[i + 1] == '>') {
      token(i, i + 2, false);
      i += 2;
    } else {
      token(i, i + 1, false);
      ++i;
    }
  }
  // Statements, as far as a marker goes: from after a ";", "{" or "}" to the next one.
  int start = 0;
  for (Token& t : s.tokens) {
    if (start == 0) start = t.line;
    t.statement = start;
    if (t.text == ";" || t.text == "{" || t.text == "}") start = 0;
  }
  return s;
}

// The comment holds `marker` followed by a reason.
bool marked(const std::string& comment, std::string_view marker) {
  const size_t at = comment.find(marker);
  if (at == std::string::npos) return false;
  for (size_t k = at + marker.size(); k < comment.size(); ++k) {
    if (comment[k] != ' ' && comment[k] != '\t' && comment[k] != '*' && comment[k] != '/') {
      return true;
    }
  }
  return false;
}

// A fault on `line` is allowed: the line, or the comment lines right above it, say "host path:".
bool host_line(const Source& s, int line) {
  auto comment = [&](int l) -> const std::string* {
    auto it = s.comments.find(l);
    return it == s.comments.end() ? nullptr : &it->second;
  };
  if (const std::string* c = comment(line); c && marked(*c, "host path:")) return true;
  for (int l = line - 1; l > 0 && !s.code.contains(l); --l) {
    const std::string* c = comment(l);
    if (c == nullptr) return false;
    if (marked(*c, "host path:")) return true;
  }
  return false;
}

// The whole file is the host's: "host paths:" in a comment before its first code.
bool host_file(const Source& s) {
  const int first = s.code.empty() ? INT32_MAX : *s.code.begin();
  for (const auto& [line, text] : s.comments) {
    if (line >= first) break;
    if (marked(text, "host paths:")) return true;
  }
  return false;
}

struct Fault {
  int line;
  int statement;  // the line its statement starts on
  std::string what;
};

std::vector<Fault> faults_of(const Source& s, bool in_helpers) {
  std::vector<Fault> out;
  const auto& t = s.tokens;
  auto at = [&](size_t k) -> const std::string& {
    static const std::string none;
    return k < t.size() ? t[k].text : none;
  };
  auto before = [&](size_t k, size_t back) -> const std::string& {
    static const std::string none;
    return k >= back ? t[k - back].text : none;
  };
  for (size_t i = 0; i < t.size(); ++i) {
    if (!t[i].ident) continue;
    const std::string& w = t[i].text;
    const std::string& prev = before(i, 1);
    const bool member = prev == "." || prev == "->";
    const bool call = at(i + 1) == "(";
    // The C library and the kernel: called bare or as std::name, or named as ::name or &name
    // at all (a pointer to them calls them as well).
    if (kLibc.contains(w) && !member) {
      const bool qualified = prev == "::";
      const bool global =
          qualified && !(i >= 2 && t[i - 2].ident && !kNotType.contains(before(i, 2)));
      const bool declared = !qualified && ((i > 0 && t[i - 1].ident && !kNotType.contains(prev)) ||
                                           prev == ">" || prev == "*" || prev == "&");
      if (global || (call && !declared && (!qualified || before(i, 2) == "std")) ||
          (prev == "&" && !call && !(i >= 2 && (t[i - 2].ident || t[i - 2].text == ")")))) {
        out.push_back({t[i].line, t[i].statement, w + "(, a call by path"});
        continue;
      }
    }
    if (w == "AT_FDCWD") {
      out.push_back({t[i].line, t[i].statement, "AT_FDCWD, a call by path"});
      continue;
    }
    if (kStreams.contains(w) &&
        ((prev == "::" && (before(i, 2) == "std" || before(i, 2) == "experimental")) ||
         (prev == "<" && before(i, 2) == "include"))) {
      out.push_back({t[i].line, t[i].statement, "std::" + w});
      continue;
    }
    if (w == "fs" && at(i + 1) == "::" && !member) {
      const std::string& name = at(i + 2);
      if (kFs.contains(name) && at(i + 3) == "(") {
        out.push_back({t[i].line, t[i].statement, "fs::" + name + "("});
      } else if (kFsTypes.contains(name) && at(i + 3) == "::" && at(i + 4) == "Open" &&
                 at(i + 5) == "(") {
        out.push_back({t[i].line, t[i].statement, "fs::" + name + "::Open("});
      } else if (kFs.contains(name) && before(i, 1) != "." && at(i + 3) == ";") {
        // "using base::fs::Stat;": a name that would then be called bare.
        out.push_back({t[i].line, t[i].statement, "using fs::" + name});
      }
      continue;
    }
    if ((w == "helpers" || w == "detail") && at(i + 1) == "::" && kHelpers.contains(at(i + 2)) &&
        !member && (at(i + 3) == "(" || at(i + 3) == ";")) {
      out.push_back(
          {t[i].line, t[i].statement, w + "::" + at(i + 2) + (at(i + 3) == "(" ? "(" : "")});
      continue;
    }
    if (w == "hostfs" && at(i + 1) == "::" && kHostfs.contains(at(i + 2)) && at(i + 3) == "(") {
      out.push_back({t[i].line, t[i].statement, "hostfs::" + at(i + 2) + "("});
      continue;
    }
    // Inside helpers, its own path readers called bare (not declared or defined).
    if (in_helpers && kHelpers.contains(w) && call && !member && prev != "::") {
      const bool declared = (i > 0 && t[i - 1].ident && !kNotType.contains(prev)) || prev == ">" ||
                            prev == "*" || prev == "&";
      if (!declared) out.push_back({t[i].line, t[i].statement, w + "(, a path reader of helpers"});
      continue;
    }
    // An alias of base::fs, or its names brought in: calls could then hide what they are.
    if (w == "namespace" || (w == "using" && at(i + 1) == "namespace")) {
      size_t k = i + 1;
      while (k < t.size() && at(k) != ";" && at(k) != "{") ++k;
      if (at(k) == ";" && k >= 1 && at(k - 1) == "fs" &&
          (k < 2 || at(k - 2) == "::" || at(k - 2) == "=" || at(k - 2) == "namespace")) {
        out.push_back({t[i].line, t[i].statement, "an alias of base::fs"});
      }
    }
  }
  return out;
}

bool source_file(const stdfs::path& p) {
  static const std::set<std::string> kinds = {".h",   ".hh",  ".hpp", ".hxx", ".inc",
                                              ".inl", ".ipp", ".tcc", ".tpp", ".c",
                                              ".cc",  ".cpp", ".cxx", ".m",   ".mm"};
  return kinds.contains(p.extension().string());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: check-fence <src folder> [<stamp file>]\n";
    return 2;
  }
  const stdfs::path src = argv[1];
  // The fence's module: what opens below a root, the one way.
  const std::set<std::string> module = {"helpers/fence.h", "helpers/fence.cpp", "helpers/folder.h",
                                        "helpers/folder.cpp"};
  std::vector<std::string> found;
  for (const char* pkg : {"scan", "helpers"}) {
    std::vector<stdfs::path> files;
    std::error_code ec;
    for (stdfs::recursive_directory_iterator it(src / pkg, ec), end; !ec && it != end;
         it.increment(ec)) {
      if (it->is_regular_file(ec) && source_file(it->path())) files.push_back(it->path());
    }
    if (ec) {
      std::cerr << "fence: cannot list " << (src / pkg).string() << ": " << ec.message() << "\n";
      return 2;
    }
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
      const std::string rel = stdfs::relative(f, src).generic_string();
      if (module.contains(rel)) continue;
      std::ifstream in(f, std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      const Source s = lex(text.str());
      if (host_file(s)) continue;
      for (const Fault& fault : faults_of(s, std::string_view(pkg) == "helpers")) {
        if (host_line(s, fault.line) || host_line(s, fault.statement)) continue;
        found.push_back("src/" + rel + ":" + std::to_string(fault.line) + ": " + fault.what);
      }
    }
  }
  if (!found.empty()) {
    std::cerr << "fence: " << found.size()
              << " call(s) in the scanner or its helpers open, list or look at a path by its "
                 "name outside the fence's module (helpers/fence, helpers/folder). Open what "
                 "lies below a root through helpers::Fence (or a walk's handle); a call about "
                 "the host's own files takes a \"host path:\" comment that says why:\n";
    for (const auto& f : found) std::cerr << "  " << f << "\n";
    return 1;
  }
  if (argc > 2) {
    std::ofstream stamp(argv[2], std::ios::trunc);
    if (!stamp) {
      std::cerr << "fence: cannot write " << argv[2] << "\n";
      return 2;
    }
  }
  return 0;
}
