// The firewall layer and the hosts-file sinkhole of the C2 block.
#include "netblock/netblock.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

#include "base/exec.h"
#include "base/filepath.h"
#include "base/fs.h"
#include "base/strings.h"
#include "netblock/backend.h"

namespace rookhollow::netblock {
namespace {

using namespace std::chrono_literals;

constexpr auto kCommandTimeout = 30s;
using internal::kSystemFileCap;

// A name the hosts file can hold as one field: valid UTF-8 without blanks, control characters
// (C0, DEL, C1) or "#".
bool hostname_chars(std::string_view s) {
  if (s.empty() || !base::strings::ValidUTF8(s)) return false;
  for (size_t i = 0; i < s.size();) {
    auto r = base::strings::DecodeRune(s.substr(i));
    if (r.r <= 0x20 || r.r == 0x7F || (r.r >= 0x80 && r.r <= 0x9F) || r.r == '#' ||
        base::strings::IsSpace(r.r)) {
      return false;
    }
    i += static_cast<size_t>(r.size);
  }
  return true;
}

// One line of the text starting at `at`: its content without the line end, and where the next
// line starts.
struct Line {
  std::string_view text;
  size_t next;
};
Line line_at(std::string_view s, size_t at) {
  size_t nl = s.find('\n', at);
  size_t stop = nl == std::string_view::npos ? s.size() : nl;
  std::string_view t = s.substr(at, stop - at);
  if (t.ends_with('\r')) t.remove_suffix(1);
  return {t, nl == std::string_view::npos ? s.size() : nl + 1};
}

// A line the block itself writes: "0.0.0.0 " and one name.
bool sinkhole_line(std::string_view t) {
  if (!t.starts_with("0.0.0.0 ")) return false;
  t.remove_prefix(8);
  return !t.empty() && t.find_first_of(" \t") == std::string_view::npos;
}

// Where the marked block beginning at `at` ends (after the end marker's line), or npos when no
// block begins there: the begin marker's line, only sinkhole (or empty) lines, the end marker's
// line. A begin marker without its end, or with a line of anything else before the end, is a
// line like any other, so nothing of the user's is ever taken for part of the block.
size_t block_end(std::string_view s, size_t at) {
  Line l = line_at(s, at);
  if (l.text != kSinkholeBegin) return std::string_view::npos;
  while (l.next < s.size()) {
    l = line_at(s, l.next);
    if (l.text == kSinkholeEnd) return l.next;
    if (!l.text.empty() && !sinkhole_line(l.text)) return std::string_view::npos;
  }
  return std::string_view::npos;
}

// Runs the test seam before a step; the errno it gives fails the step.
int step(const HostsStepHook* hook, std::string_view name) {
  return hook != nullptr && *hook ? (*hook)(name) : 0;
}

// Writes the file in place, for a file that cannot be replaced by rename (a bind mount, as in a
// container). It never truncates first: only the bytes after the part both contents share are
// written, in one write. A shorter content is padded with line feeds to the old length, synced,
// and only then cut to its own length. A stop at any point leaves the old content, the new one,
// or (shorter case) the new one followed by blank lines, which read the same.
base::Status write_in_place(const std::string& path, std::string_view data,
                            const HostsStepHook* hook) {
  base::fs::Fd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.is_open()) return base::fs::PathError("open", path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::fs::PathError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return base::Failf("{}: not a regular file", path);
  std::string old(static_cast<size_t>(st.st_size), '\0');
  ssize_t got = base::fs::ReadFull(fd.get(), old.data(), old.size());
  if (got < 0) return base::fs::PathError("read", path, errno);
  old.resize(static_cast<size_t>(got));

  size_t same = 0;
  while (same < old.size() && same < data.size() && old[same] == data[same]) ++same;
  std::string rest(data.substr(same));
  if (data.size() < old.size()) rest.append(old.size() - data.size(), '\n');
  if (int e = step(hook, "write in place")) return base::fs::PathError("write", path, e);
  if (auto w = base::fs::WriteAllAt(fd.get(), path, rest, static_cast<off_t>(same)); !w) return w;
  if (int e = step(hook, "sync"); e || ::fsync(fd.get()) != 0) {
    return base::fs::PathError("sync", path, e ? e : errno);
  }
  if (data.size() < old.size()) {
    if (int e = step(hook, "truncate");
        e || ::ftruncate(fd.get(), static_cast<off_t>(data.size())) != 0) {
      return base::fs::PathError("truncate", path, e ? e : errno);
    }
    if (::fsync(fd.get()) != 0) return base::fs::PathError("sync", path, errno);
  }
  return {};
}

// The reason of an error about `path`: its text after the first "<path>: ", so the operation
// and path that lead it are left out.
std::string reason(const base::Error& e, const std::string& path) {
  const std::string lead = path + ": ";
  size_t at = e.message.find(lead);
  return at == std::string::npos ? e.message : e.message.substr(at + lead.size());
}

}  // namespace

namespace internal {

// Replaces a system file through a temp file in its folder and one rename (ReplaceDurably: the
// file and the rename are synced), keeping its mode and owner (new_mode for a new file). A link
// at the path is followed to the file it names. When the temp route fails for an existing file,
// the file is written in place.
base::Status ReplaceKeepingMode(const std::string& path, std::string_view data, mode_t new_mode,
                                const HostsStepHook* hook) {
  std::string target = path;
  if (auto l = base::fs::Lstat(path); l && l->is_symlink()) {
    auto real = base::fs::RealPath(path);
    if (!real) return std::unexpected(real.error());
    target = *real;
  }
  struct stat st {};
  bool existed = ::stat(target.c_str(), &st) == 0;
  if (!existed && errno != ENOENT) return base::fs::PathError("stat", target, errno);
  if (existed && !S_ISREG(st.st_mode)) return base::Failf("{}: not a regular file", target);
  const mode_t mode = existed ? (st.st_mode & 07777) : new_mode;

  std::string tmpl = base::filepath::Join(
      {base::filepath::Dir(target), "." + base::filepath::Base(target) + ".rookhollow-XXXXXX"});
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  base::Status result = {};
  if (fd < 0) {
    result = base::fs::PathError("create", tmpl, errno);
  } else {
    result = base::fs::WriteAll(fd, tmpl, data);
    if (result && ::fchmod(fd, mode) != 0) result = base::fs::PathError("chmod", tmpl, errno);
    if (result && existed) {
      [[maybe_unused]] int r = ::fchown(fd, st.st_uid, st.st_gid);
    }
    if (::close(fd) != 0 && result) result = base::fs::PathError("close", tmpl, errno);
    if (result) {
      // Synced, renamed into place, and the rename made durable by a sync of the folder.
      if (int e = step(hook, "rename")) {
        result = base::fs::PathError("rename", target, e);
      } else {
        result = base::fs::ReplaceDurably(tmpl, target);
      }
    }
    if (!result) ::unlink(tmpl.c_str());
  }
  if (!result && existed) return write_in_place(target, data, hook);
  return result;
}

std::string Trimmed(std::string_view s) { return std::string(base::strings::TrimSpace(s)); }

std::string Failure(const base::exec::Output& r) {
  std::string err = Trimmed(r.err);
  return err.empty() ? fmt::format("exit code {}", r.code) : err;
}

}  // namespace internal

std::vector<std::string> BlockableIPs(const std::vector<std::string>& ips) {
  std::vector<std::string> out;
  for (const auto& ip : ips) {
    if (iocs::ParseIPv4(ip)) out.push_back(ip);
  }
  return out;
}

std::vector<std::string> SinkholeNames(const std::vector<std::string>& hosts) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& entry : hosts) {
    std::string name = iocs::SinkholeName(entry);
    if (!hostname_chars(name) || !seen.insert(name).second) continue;
    out.push_back(std::move(name));
  }
  return out;
}

std::string SinkholeBlock(const std::vector<std::string>& names) {
  std::string out = std::string(kSinkholeBegin) + "\n";
  for (const auto& n : names) out += "0.0.0.0 " + n + "\n";
  out += std::string(kSinkholeEnd) + "\n";
  return out;
}

std::string StripSinkhole(std::string_view text) {
  std::string out;
  size_t kept = 0;  // text before this is copied or dropped
  for (size_t at = 0; at < text.size();) {
    const size_t end = block_end(text, at);
    if (end == std::string_view::npos) {
      at = line_at(text, at).next;
      continue;
    }
    size_t cut = at;  // the line feeds right before the block go with it
    while (cut > kept && text[cut - 1] == '\n') --cut;
    out.append(text.substr(kept, cut - kept));
    out += '\n';
    kept = at = end;
  }
  out.append(text.substr(kept));
  return out;
}

bool HasSinkhole(std::string_view text) { return StripSinkhole(text) != text; }

// --- private helpers ---

base::exec::Output NetBlocker::run(std::string_view name, std::vector<std::string> args) const {
  return P.RunRC(kCommandTimeout, name, args);
}

bool NetBlocker::has(std::string_view program) const {
  if (Find) return Find(program).has_value();
  return base::exec::LookPath(program).has_value();
}

bool NetBlocker::admin() const { return P.euid ? *P.euid == 0 : platform::IsAdmin(); }

int64_t NetBlocker::boot_time() const { return Boot ? Boot() : platform::BootTime(); }

std::string NetBlocker::exe_path() const { return Exe.empty() ? platform::Exe() : Exe; }

std::string NetBlocker::sys(std::string_view path) const { return P.root + std::string(path); }

void NetBlocker::ok(std::string_view text) const {
  if (UI) UI->OK(text);
}
void NetBlocker::info(std::string_view text) const {
  if (UI) UI->Info(text);
}
void NetBlocker::warn(std::string_view text) const {
  if (UI) UI->Warn(text);
}

// --- firewall layer ---

std::vector<std::string> NetBlocker::ToBlock(const iocs::IOCs* db, bool tell) const {
  std::vector<std::string> out;
  if (db == nullptr) return out;
  const auto ips = BlockableIPs(db->MaliciousIPs);
  if (ips.empty()) return out;
  const auto needed = update::NeededAddresses(P);
  for (const auto& ip : ips) {
    if (auto why = iocs::NeededAddress(ip, needed); !why.empty()) {
      if (tell) warn("Left out of the firewall rule: " + why);
      continue;
    }
    out.push_back(ip);
  }
  return out;
}

bool NetBlocker::BlockIPs() {
  const auto ips = ToBlock(I.get(), true);
  BlockedIPs = static_cast<int64_t>(ips.size());
  return internal::BackendFor(P).Block(*this, ips);
}

void NetBlocker::UnblockIPs() {
  internal::BackendFor(P).Unblock(*this);
  ok("Firewall rules removed");
}

std::string NetBlocker::Status() const { return internal::BackendFor(P).Status(*this); }

// --- hosts layer ---

bool NetBlocker::SinkholeHosts() {
  const std::string path = P.HostsFile();
  auto text = base::fs::ReadFile(path, kSystemFileCap);
  if (!text) {
    warn("Cannot read " + path + ": " + reason(text.error(), path));
    return false;
  }
  const auto names = SinkholeNames(I ? I->MaliciousHosts : std::vector<std::string>{});
  std::string out(base::strings::TrimRight(StripSinkhole(*text), "\n"));
  out += "\n\n" + SinkholeBlock(names);
  if (auto st = internal::ReplaceKeepingMode(path, out, 0644, &OnHostsStep); !st) {
    if (admin()) {
      warn("Cannot write " + path + ": " + reason(st.error(), path));
    } else {
      warn("Need root/Administrator to edit the hosts file.");
    }
    return false;
  }
  ok(fmt::format("hosts: sinkholed {} C2 hostnames", names.size()));
  return true;
}

bool NetBlocker::UnsinkholeHosts() {
  const std::string path = P.HostsFile();
  if (!base::fs::Exists(path)) return true;  // no hosts file, no block
  auto text = base::fs::ReadFile(path, kSystemFileCap);
  if (!text) {
    warn("Cannot read " + path + ": " + reason(text.error(), path));
    return false;
  }
  if (auto st = internal::ReplaceKeepingMode(path, StripSinkhole(*text), 0644, &OnHostsStep); !st) {
    warn("Cannot write " + path + ": " + reason(st.error(), path));
    return false;
  }
  ok("hosts sinkhole removed");
  return true;
}

std::vector<std::string> NetBlocker::StillInForce() const {
  std::vector<std::string> left;
  if (const std::string rules = Status(); rules != "not active") {
    left.push_back("firewall rules still in place (" + rules + ")");
  }
  if (auto hosts = base::fs::ReadFile(P.HostsFile(), kSystemFileCap);
      hosts && HasSinkhole(*hosts)) {
    left.push_back("the hosts file still holds the sinkhole block");
  }
  return left;
}

base::Outcome NetBlocker::Unblock() {
  UnblockIPs();
  const bool hosts = UnsinkholeHosts();
  auto left = StillInForce();
  if (!hosts && left.empty()) left.push_back("the hosts file could not be rewritten");
  if (left.empty()) return {true, "C2 block removed"};
  return {false, "C2 block not fully removed: " + base::strings::Join(left, "; ")};
}

std::string BlockSummary(bool firewall, bool hosts) {
  if (firewall && hosts) return "";
  if (firewall)
    return "C2 block incomplete: the firewall rules are in force, the hosts sinkhole is not";
  if (hosts)
    return "C2 block incomplete: the hosts sinkhole is in force, the firewall rules are not";
  return "C2 block not in force: neither the firewall rules nor the hosts sinkhole could be "
         "applied";
}

}  // namespace rookhollow::netblock
