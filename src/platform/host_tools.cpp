// The macOS and Windows process and connection tables, read through their listing tools.
#include <charconv>
#include <map>

#include "base/filepath.h"
#include "base/json.h"
#include "base/strings.h"
#include "platform/internal.h"
#include "platform/platform.h"

namespace rookhollow::platform {
namespace {

using namespace std::chrono_literals;
namespace strings = base::strings;

// Builds process and TCP connection lists by running system commands and parsing what they print:
// ps and lsof in one back end, PowerShell with JSON output in the other. Both implement Host and
// run their commands through RunRC of their own Info, each with a deadline; small parsers turn the
// text into numbers, lines and rows. A command that cannot be run gives an empty table, not an
// error, so callers cannot tell the two apart. Signal ends a process through kill or taskkill and
// reports whether that command succeeded.
constexpr auto kListDeadline = 30s;

// The whole text must be a number: blanks, a plus sign, trailing text or a value beyond int64_t
// fail. On "12a" the result is false although out already holds 12, so test the result before
// using out.
bool ParseInt(std::string_view s, int64_t& out) {
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && ptr == s.data() + s.size() && !s.empty();
}

// Splits "  123 rest of line" into the number and the rest (leading blanks removed).
bool LeadingInt(std::string_view& line, int64_t& out) {
  line = strings::TrimLeft(line, " \t");
  size_t end = line.find_first_of(" \t");
  if (!ParseInt(line.substr(0, end), out)) return false;
  // When nothing follows the number, end is npos and substr(npos) would throw, so the rest is set
  // to empty here.
  line = end == std::string_view::npos ? std::string_view() : line.substr(end);
  line = strings::TrimLeft(line, " \t");
  return true;
}

// The result holds views, so the text must outlive it. Empty lines are dropped after the "\r" is
// cut, which is what lets TcpTable read line[0] without a test.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  for (auto l : strings::Split(text, "\n")) {
    l = strings::TrimSuffix(l, "\r");
    if (!l.empty()) out.push_back(l);
  }
  return out;
}

// "host:port" or "[v6]:port".
bool SplitHostPort(std::string_view s, std::string& host, uint32_t& port) {
  std::string_view h, p;
  if (s.starts_with("[")) {
    auto close = s.find("]:");
    if (close == std::string_view::npos) return false;
    // For "[::1]:443" close is 4, so the host is the 3 characters from 1, "::1", and the port
    // starts at 6.
    h = s.substr(1, close - 1);
    p = s.substr(close + 2);
  } else {
    // The last colon is the separator, so an unbracketed host that holds colons itself stays
    // whole.
    auto colon = s.rfind(':');
    if (colon == std::string_view::npos) return false;
    h = s.substr(0, colon);
    p = s.substr(colon + 1);
  }
  int64_t n = 0;
  // The outputs are written only after this test, so on false host and port keep their earlier
  // values.
  if (!ParseInt(p, n) || n < 0 || n > 65535) return false;
  host = std::string(h);
  port = static_cast<uint32_t>(n);
  return true;
}

class MacTools final : public Host {
 public:
  explicit MacTools(const Info& info) : info_(info) {}

  // ps twice ("=" takes the rest of an -o argument as the header, so one field per -o): the
  // name (which may hold blanks) and the command line cannot share one listing.
  std::vector<Proc> Processes() override {
    auto names =
        info_.RunRC(kListDeadline, "ps", {"-axww", "-o", "pid=", "-o", "ppid=", "-o", "comm="});
    auto cmds = info_.RunRC(kListDeadline, "ps", {"-axww", "-o", "pid=", "-o", "command="});
    // Only the command listing is required. If the other one failed, the processes are still
    // returned, without name and parent.
    if (!cmds.ok()) return {};
    std::map<int64_t, std::pair<int64_t, std::string>> facts;
    if (names.ok()) {
      for (auto line : Lines(names.out)) {
        int64_t pid = 0, ppid = 0;
        if (!LeadingInt(line, pid) || !LeadingInt(line, ppid)) continue;
        facts[pid] = {ppid, base::filepath::Base(strings::TrimSpace(line))};
      }
    }
    std::vector<Proc> out;
    for (auto line : Lines(cmds.out)) {
      int64_t pid = 0;
      if (!LeadingInt(line, pid)) continue;
      Proc p;
      p.PID = pid;
      p.Cmd = std::string(strings::TrimSpace(line));
      if (p.Cmd.empty()) continue;
      // The listings are taken one after the other, so a process started in between has a command
      // line but no facts. One that ended in between is left out, since rows come from the second
      // listing.
      if (auto it = facts.find(pid); it != facts.end()) {
        p.PPID = it->second.first;
        p.Name = it->second.second;
      }
      out.push_back(std::move(p));
    }
    return out;
  }

  // lsof field output: "p<pid>", then per file "f<fd>", "n<local>-><remote>", "TST=<state>".
  std::vector<TcpEntry> TcpTable() override {
    // -n and -P keep hosts and ports numeric; a service name in place of the port would fail in
    // SplitHostPort.
    auto r = info_.RunRC(kListDeadline, "lsof", {"-n", "-P", "-iTCP", "-FpnT"});
    // lsof can exit with an error status and still have printed usable rows, so the test is for
    // started, not ok().
    if (!r.started) return {};
    std::vector<TcpEntry> out;
    int64_t pid = 0;
    std::string name, state;
    // lsof marks no end of an entry, so name and state are held until the next file or process
    // line, or the end of the output. An empty name means nothing is pending. A socket without
    // "->", such as a listening one, is kept with no remote end.
    auto flush = [&] {
      if (!name.empty()) {
        TcpEntry e;
        e.PID = pid;
        e.State = state;
        auto arrow = name.find("->");
        if (arrow != std::string::npos) {
          SplitHostPort(std::string_view(name).substr(arrow + 2), e.RemoteIP, e.RemotePort);
        }
        out.push_back(std::move(e));
      }
      name.clear();
      state.clear();
    };
    for (auto line : Lines(r.out)) {
      switch (line[0]) {
        case 'p':
          // Must come before pid changes, because the pending entry belongs to the previous
          // process.
          flush();
          // Without the reset, the sockets that follow could be counted under the previous
          // process.
          if (!ParseInt(line.substr(1), pid)) pid = 0;
          break;
        case 'f':
          flush();
          break;
        case 'n':
          name = std::string(line.substr(1));
          break;
        case 'T':
          if (line.starts_with("TST=")) state = std::string(line.substr(4));
          break;
        default:
          break;
      }
    }
    flush();
    return out;
  }

  bool IsKernelThread(int64_t pid) override { return pid == 0; }

  bool Signal(int64_t pid, std::string_view expected_cmd) override {
    std::string id = std::to_string(pid);
    // A pid can be reused once its process has ended, so the command line is read again and must
    // start with expected_cmd. An empty expected_cmd skips this test.
    if (!expected_cmd.empty()) {
      auto r = info_.RunRC(kListDeadline, "ps", {"-ww", "-o", "command=", "-p", id});
      if (!r.ok() || !strings::TrimSpace(r.out).starts_with(expected_cmd)) return false;
    }
    return info_.RunRC(20s, "kill", {"-9", id}).ok();
  }

 private:
  Info info_;
};

// Goes directly in front of a script, hence the closing "; ". It makes PowerShell write UTF-8, so
// names outside ASCII survive the JSON parser.
constexpr std::string_view kUtf8 = "[Console]::OutputEncoding=[Text.Encoding]::UTF8; ";

// ConvertTo-Json writes one object without the array around it.
std::vector<base::json::Json> JsonRows(const base::exec::Output& r) {
  std::vector<base::json::Json> rows;
  if (!r.ok()) return rows;
  auto doc = base::json::Parse(strings::TrimSpace(r.out));
  if (!doc) return rows;
  if (doc->is_array()) {
    for (auto& v : *doc) {
      if (v.is_object()) rows.push_back(v);
    }
  } else if (doc->is_object()) {
    rows.push_back(*doc);
  }
  return rows;
}

// "SynSent" -> "SYN_SENT".
std::string UpperSnake(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // Only a lower-case letter followed by a capital gets an underscore: "CloseWait" becomes
    // "CLOSE_WAIT", but "FinWait1" becomes "FIN_WAIT1" because a digit is not a capital.
    if (i > 0 && c >= 'A' && c <= 'Z' && s[i - 1] >= 'a' && s[i - 1] <= 'z') out += '_';
    out += c;
  }
  return strings::ToUpper(out);
}

class WindowsTools final : public Host {
 public:
  explicit WindowsTools(const Info& info) : info_(info) {}

  std::vector<Proc> Processes() override {
    auto r = PowerShell(
        "Get-CimInstance Win32_Process | Select-Object "
        "ProcessId,ParentProcessId,Name,CommandLine | ConvertTo-Json -Compress");
    std::vector<Proc> out;
    for (const auto& row : JsonRows(r)) {
      base::json::ObjectReader rd(row);
      Proc p;
      rd.Get("ProcessId", p.PID);
      rd.Get("ParentProcessId", p.PPID);
      rd.Get("Name", p.Name);
      rd.Get("CommandLine", p.Cmd);
      if (p.Cmd.empty()) continue;
      out.push_back(std::move(p));
    }
    return out;
  }

  std::vector<TcpEntry> TcpTable() override {
    // ConvertTo-Json writes an enum as its number, so State is cast to a string to get a name
    // UpperSnake can convert.
    auto r = PowerShell(
        "Get-NetTCPConnection | Select-Object RemoteAddress,RemotePort,"
        "@{n='State';e={[string]$_.State}},OwningProcess | ConvertTo-Json -Compress");
    std::vector<TcpEntry> out;
    for (const auto& row : JsonRows(r)) {
      base::json::ObjectReader rd(row);
      TcpEntry e;
      std::string state;
      int64_t port = 0;
      rd.Get("RemoteAddress", e.RemoteIP);
      rd.Get("RemotePort", port);
      rd.Get("State", state);
      rd.Get("OwningProcess", e.PID);
      // The port is read as a signed 64-bit value so that the range can be tested before it is
      // narrowed.
      if (port < 0 || port > 65535) continue;
      e.RemotePort = static_cast<uint32_t>(port);
      e.State = UpperSnake(state);
      out.push_back(std::move(e));
    }
    return out;
  }

  // On Windows 0 is the idle process and 4 is the System process.
  bool IsKernelThread(int64_t pid) override { return pid == 0 || pid == 4; }

  bool Signal(int64_t pid, std::string_view) override {
    return info_.RunRC(20s, "taskkill", {"/PID", std::to_string(pid), "/F", "/T"}).ok();
  }

 private:
  // -NoProfile keeps the user's profile scripts from printing into the JSON, and -NonInteractive
  // keeps a prompt from waiting until the deadline.
  base::exec::Output PowerShell(std::string_view script) {
    return info_.RunRC(
        kListDeadline, "powershell",
        {"-NoProfile", "-NonInteractive", "-Command", std::string(kUtf8) + std::string(script)});
  }

  Info info_;
};

}  // namespace

namespace internal {

std::shared_ptr<Host> MacHost(const Info& info) { return std::make_shared<MacTools>(info); }
std::shared_ptr<Host> WindowsHost(const Info& info) { return std::make_shared<WindowsTools>(info); }

}  // namespace internal
}  // namespace rookhollow::platform
