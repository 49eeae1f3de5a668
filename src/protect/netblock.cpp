// The firewall layer and the hosts-file sinkhole of the C2 block.
#include "protect/netblock.h"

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
#include "base/re.h"
#include "base/strings.h"

namespace rookhollow::protect {
namespace {

using namespace std::chrono_literals;

// Cuts outbound traffic to the C2 addresses and names in I, through the platform's firewall tool
// and through a marked block in the hosts file. The two layers are independent: each has its own
// apply and undo, and neither needs the other. Input lists are filtered first, because the entries
// are pasted into command arguments and config text. Applying a layer again replaces what the last
// apply left instead of adding to it. System files pass through replace_keeping_mode, and external
// commands pass through run with the deadline below.
constexpr auto kCommandTimeout = 30s;
// Largest hosts file or pf.conf read.
constexpr int64_t kSystemFileCap = 16ll << 20;
// Jumps from OUTPUT removed at most; each earlier apply added at most one.
constexpr int kMaxJumpDeletes = 64;

// Takes exactly four dot-separated groups of one to three digits, each at most 255. An accepted
// string therefore holds nothing but digits and dots and can be joined into an nft set or a pf
// rule as it is.
bool valid_ipv4(std::string_view s) {
  int groups = 0;
  size_t i = 0;
  while (true) {
    size_t start = i;
    int value = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 3) {
      value = value * 10 + (s[i] - '0');
      ++i;
    }
    // The scan stops after three digits, so for "1234" the value is 123 and the leftover "4" fails
    // the dot check below. An empty group, as in "1..2", stops here because i has not moved.
    if (i == start || value > 255) return false;
    ++groups;
    if (i == s.size()) return groups == 4;
    if (s[i] != '.' || groups == 4) return false;
    ++i;
  }
}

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

const base::re::Regex& sinkhole_pattern() {
  static const base::re::Regex re = [] {
    // (?s) lets the dot cross line ends, and the lazy .*? stops at the first end marker, so lines
    // between two blocks survive. The leading \n* also takes the blank lines that SinkholeHosts
    // puts before the block.
    auto r = base::re::Regex::Compile("(?s)\n*" + base::re::QuoteMeta(kSinkholeBegin) + ".*?" +
                                      base::re::QuoteMeta(kSinkholeEnd) + "\n?");
    return r ? std::move(*r) : base::re::Regex();
  }();
  return re;
}

base::Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // An interrupted call wrote nothing, so the same bytes are tried again; a short write only
      // moves the view forward by n.
      if (errno == EINTR) continue;
      return base::Fail(std::strerror(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Writes the file in place (truncating it), as the last resort for a file that cannot be
// replaced by rename, such as a bind mount.
base::Status write_in_place(const std::string& path, std::string_view data) {
  // Without O_CREAT the file must already exist, and O_NOFOLLOW refuses a link at the last
  // component. The content is gone once this succeeds, so a write error after it leaves a partial
  // file.
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return base::Failf("open {}: {}", path, std::strerror(errno));
  auto st = write_all(fd, data);
  if (::close(fd) != 0 && st) st = base::Failf("close {}: {}", path, std::strerror(errno));
  return st;
}

// Replaces a system file through a temp file in its folder and one rename, keeping its mode and
// owner (new_mode for a new file). A link at the path is followed to the file it names. When
// the temp route fails for an existing file, the file is written in place.
base::Status replace_keeping_mode(const std::string& path, std::string_view data, mode_t new_mode) {
  std::string target = path;
  // The link is resolved first because rename would otherwise replace the link itself with a
  // regular file. A link that cannot be resolved ends the call with nothing changed.
  if (auto l = base::fs::Lstat(path); l && l->is_symlink()) {
    auto real = base::fs::RealPath(path);
    if (!real) return std::unexpected(real.error());
    target = *real;
  }
  struct stat st {};
  bool existed = ::stat(target.c_str(), &st) == 0;
  // Only ENOENT means a new file; after another stat error the mode and owner to keep are unknown,
  // so nothing is written.
  if (!existed && errno != ENOENT) {
    return base::Failf("stat {}: {}", target, std::strerror(errno));
  }
  if (existed && !S_ISREG(st.st_mode)) return base::Failf("{}: not a regular file", target);
  const mode_t mode = existed ? (st.st_mode & 07777) : new_mode;

  // The temp file sits beside the target because rename works only within one file system. For
  // "hosts" the template is ".hosts.rookhollow-XXXXXX", and mkostemp fills in the X's in place, so
  // tmpl then holds the real name.
  std::string tmpl = base::filepath::Join(
      {base::filepath::Dir(target), "." + base::filepath::Base(target) + ".rookhollow-XXXXXX"});
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  base::Status result = {};
  if (fd < 0) {
    result = base::Failf("create temp file for {}: {}", target, std::strerror(errno));
  } else {
    result = write_all(fd, data);
    // mkostemp creates the file readable by its owner alone; the mode is set before the rename so
    // that readers of the target never meet the narrower one.
    if (result && ::fchmod(fd, mode) != 0) result = base::Fail(std::strerror(errno));
    if (result && existed) {
      [[maybe_unused]] int r = ::fchown(fd, st.st_uid, st.st_gid);
    }
    // The data is synced before the rename, so a crash does not leave the target's name on a file
    // whose content never reached the disk.
    if (result && ::fsync(fd) != 0) result = base::Fail(std::strerror(errno));
    if (::close(fd) != 0 && result) result = base::Fail(std::strerror(errno));
    if (result && ::rename(tmpl.c_str(), target.c_str()) != 0) {
      result = base::Failf("rename {}: {}", target, std::strerror(errno));
    }
    if (!result) ::unlink(tmpl.c_str());
  }
  // The result of the in-place write replaces the temp route's error. A new file has no such
  // fallback, and its first error is returned.
  if (!result && existed) return write_in_place(target, data);
  return result;
}

// Counts matches that do not overlap. The word must not be empty, since the search position would
// then never advance.
size_t count(std::string_view text, std::string_view word) {
  size_t n = 0;
  for (size_t pos = text.find(word); pos != std::string_view::npos;
       pos = text.find(word, pos + word.size())) {
    ++n;
  }
  return n;
}

std::string trimmed(std::string_view s) { return std::string(base::strings::TrimSpace(s)); }

}  // namespace

std::vector<std::string> BlockableIPs(const std::vector<std::string>& ips) {
  std::vector<std::string> out;
  for (const auto& ip : ips) {
    if (valid_ipv4(ip)) out.push_back(ip);
  }
  return out;
}

// Keeps the part of each entry before the first slash, in first-seen order: "a.test/x" followed by
// "a.test" gives one "a.test". The comparison is by exact bytes, so names differing in case both
// stay. An entry that starts with a slash yields an empty name and is dropped.
std::vector<std::string> SinkholeNames(const std::vector<std::string>& hosts) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& entry : hosts) {
    std::string name = entry.substr(0, entry.find('/'));
    if (!hostname_chars(name) || !seen.insert(name).second) continue;
    out.push_back(std::move(name));
  }
  return out;
}

// The marker lines must stay the ones sinkhole_pattern looks for, or a later strip would not find
// the block. With no names the result is just the two markers.
std::string SinkholeBlock(const std::vector<std::string>& names) {
  std::string out = std::string(kSinkholeBegin) + "\n";
  for (const auto& n : names) out += "0.0.0.0 " + n + "\n";
  out += std::string(kSinkholeEnd) + "\n";
  return out;
}

// Puts one line feed where the block and the blank lines before it stood: "a", a blank line, the
// block and "b" become "a" and "b" on adjoining lines. Text without both markers comes back
// unchanged.
std::string StripSinkhole(std::string_view text) {
  return sinkhole_pattern().ReplaceAll(text, "\n");
}

// --- private helpers ---

base::exec::Output NetBlocker::run(std::string_view name, std::vector<std::string> args) const {
  return P.RunRC(kCommandTimeout, name, args);
}

bool NetBlocker::has(std::string_view program) const {
  // A Find hook, when set, replaces the PATH lookup entirely.
  if (Find) return Find(program).has_value();
  return base::exec::LookPath(program).has_value();
}

bool NetBlocker::admin() const { return P.euid ? *P.euid == 0 : platform::IsAdmin(); }

int64_t NetBlocker::bootTime() const { return Boot ? Boot() : platform::BootTime(); }

std::string NetBlocker::exePath() const { return Exe.empty() ? platform::Exe() : Exe; }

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

bool NetBlocker::BlockIPs() {
  const auto ips = BlockableIPs(I ? I->MaliciousIPs : std::vector<std::string>{});
  const std::string rule_name = "name=" + std::string(kWinRuleName);

  if (P.IsWindows()) {
    // netsh accepts several rules with one name, so the old rule goes first. Its result is ignored
    // because there may be none to delete.
    run("netsh", {"advfirewall", "firewall", "delete", "rule", rule_name});
    auto add = run("netsh", {"advfirewall", "firewall", "add", "rule", rule_name, "dir=out",
                             "action=block", "remoteip=" + base::strings::Join(ips, ",")});
    if (!add.ok()) {
      warn("netsh failed (run as Administrator): " + trimmed(add.err));
      return false;
    }
    Mode = "windows-firewall";
    ok(fmt::format("Windows Firewall: '{}' blocks {} C2 IPs", kWinRuleName, ips.size()));
    return true;
  }

  if (P.IsLinux()) {
    const std::string table(kNftTable), chain(kNftChain), c2(kChain);
    const bool iptables = has("iptables");
    // nft is used only when iptables is absent, whereas UnblockIPs clears both whichever was used.
    if (!iptables && has("nft")) {
      run("nft", {"add", "table", "inet", table});
      run("nft",
          {"add", "chain", "inet", table, chain, "{ type filter hook output priority 0 ; }"});
      // Adding a table or chain that exists changes nothing, so the flush is what drops the
      // addresses of an earlier run before the new rule goes in.
      run("nft", {"flush", "chain", "inet", table, chain});
      auto rule = run("nft", {"add", "rule", "inet", table, chain, "ip", "daddr",
                              "{ " + base::strings::Join(ips, ", ") + " }", "drop"});
      if (!rule.ok()) {
        info(trimmed(rule.err));
        return false;
      }
      Mode = "nftables";
      ok(fmt::format("nftables: dropped outbound traffic to {} C2 IPs (table inet rookhollow)",
                     ips.size()));
      return true;
    }
    if (!iptables) {
      warn("Neither iptables nor nft found; cannot block at the firewall.");
      return false;
    }
    // Creating the chain fails when it already exists, which is ignored; the flush then empties it
    // so that old addresses do not linger.
    run("iptables", {"-N", c2});
    run("iptables", {"-F", c2});
    for (const auto& ip : ips) run("iptables", {"-A", c2, "-d", ip, "-j", "DROP"});
    // -C tests for the jump, so repeated runs keep a single one. It is inserted at position 1 to
    // be evaluated before accept rules already in OUTPUT.
    if (!run("iptables", {"-C", "OUTPUT", "-j", c2}).ok()) {
      auto ins = run("iptables", {"-I", "OUTPUT", "1", "-j", c2});
      if (!ins.ok()) {
        warn("iptables failed: " + trimmed(ins.err));
        return false;
      }
    }
    Mode = "iptables";
    ok(fmt::format("iptables: chain {} drops outbound traffic to {} C2 IPs", kChain, ips.size()));
    return true;
  }

  if (P.IsMac()) {
    std::string anchor;
    for (const auto& ip : ips) anchor += "block drop out quick to " + ip + "\n";
    const std::string anchor_file = sys(kPfAnchorFile);
    (void)base::fs::MkdirAll(base::filepath::Dir(anchor_file), 0755);  // the write reports
    // The anchor file is written before pf.conf is touched, so a failure here never leaves pf.conf
    // naming a file that was not written.
    if (!base::fs::WriteAtomic(anchor_file, anchor, 0644)) {
      warn("Need root: sudo rookhollow protect --install");
      return false;
    }
    const std::string conf = sys(kPfConf);
    std::string text;
    bool readable = true;
    if (base::fs::Exists(conf)) {
      auto r = base::fs::ReadFile(conf, kSystemFileCap);
      if (r) {
        text = std::move(*r);
      } else {
        readable = false;  // never rewrite a pf.conf whose rules could not be read
        warn("Cannot read " + conf + "; the anchor is not added to it");
      }
    }
    // A pf.conf that already mentions the anchor is left alone, so its lines are added once. A
    // missing pf.conf counts as readable and empty, and is created.
    if (readable && text.find(kPfAnchor) == std::string::npos) {
      std::string updated(base::strings::TrimRight(text, "\n"));
      updated += fmt::format("\nanchor \"{}\"\nload anchor \"{}\" from \"{}\"\n", kPfAnchor,
                             kPfAnchor, anchor_file);
      if (auto st = replace_keeping_mode(conf, updated, 0644); !st) {
        warn("Cannot write " + conf + ": " + st.error().message);
      }
    }
    run("pfctl", {"-a", std::string(kPfAnchor), "-f", anchor_file});
    run("pfctl", {"-e"});
    Mode = "pf";
    ok(fmt::format("pf: anchor {} blocks {} C2 IPs", kPfAnchor, ips.size()));
    return true;
  }
  return false;
}

void NetBlocker::UnblockIPs() {
  if (P.IsLinux()) {
    const std::string c2(kChain);
    for (int i = 0; i < kMaxJumpDeletes; ++i) {
      // Each call deletes one jump, and the first failure means none is left.
      if (!run("iptables", {"-D", "OUTPUT", "-j", c2}).ok()) break;
    }
    run("iptables", {"-F", c2});
    // iptables deletes a chain only when it is empty and nothing jumps to it, hence the jumps and
    // the flush come first.
    run("iptables", {"-X", c2});
    run("nft", {"delete", "table", "inet", std::string(kNftTable)});
  } else if (P.IsMac()) {
    run("pfctl", {"-a", std::string(kPfAnchor), "-F", "all"});
  } else if (P.IsWindows()) {
    run("netsh",
        {"advfirewall", "firewall", "delete", "rule", "name=" + std::string(kWinRuleName)});
  }
  ok("Firewall rules removed");
}

std::string NetBlocker::Status() const {
  if (P.IsLinux()) {
    // Listing fails when the chain does not exist, and the nft table is then tried. A chain with
    // three addresses prints three "-j DROP" lines and reports 3.
    auto list = run("iptables", {"-S", std::string(kChain)});
    if (list.ok() && !base::strings::TrimSpace(list.out).empty()) {
      return fmt::format("iptables chain {}: {} drop rules", kChain, count(list.out, "-j DROP"));
    }
    if (run("nft", {"list", "table", "inet", std::string(kNftTable)}).ok()) {
      return "nftables table active";
    }
  } else if (P.IsMac()) {
    auto list = run("pfctl", {"-a", std::string(kPfAnchor), "-sr"});
    if (list.ok() && !base::strings::TrimSpace(list.out).empty()) {
      return fmt::format("pf: {} rules", count(list.out, "block"));
    }
  } else if (P.IsWindows()) {
    auto show = run(
        "netsh", {"advfirewall", "firewall", "show", "rule", "name=" + std::string(kWinRuleName)});
    if (show.ok() && show.out.find(kWinRuleName) != std::string::npos) {
      return "Windows Firewall rule active";
    }
  }
  return "not active";
}

// --- hosts layer ---

bool NetBlocker::SinkholeHosts() {
  const std::string path = P.HostsFile();
  auto text = base::fs::ReadFile(path, kSystemFileCap);
  if (!text) {
    warn("Cannot read " + path);
    return false;
  }
  const auto names = SinkholeNames(I ? I->MaliciousHosts : std::vector<std::string>{});
  // Stripping the old block and trimming trailing line feeds before adding the new one makes a
  // second run with the same names produce the same file, with one blank line before the block.
  std::string out(base::strings::TrimRight(StripSinkhole(*text), "\n"));
  out += "\n\n" + SinkholeBlock(names);
  if (!replace_keeping_mode(path, out, 0644)) {
    warn("Need root/Administrator to edit the hosts file.");
    return false;
  }
  ok(fmt::format("hosts: sinkholed {} C2 hostnames", names.size()));
  return true;
}

void NetBlocker::UnsinkholeHosts() {
  const std::string path = P.HostsFile();
  auto text = base::fs::ReadFile(path, kSystemFileCap);
  if (!text) return;
  // A failed read or replacement ends quietly; the message appears only once the file has been
  // replaced.
  if (!replace_keeping_mode(path, StripSinkhole(*text), 0644)) return;
  ok("hosts sinkhole removed");
}

}  // namespace rookhollow::protect
