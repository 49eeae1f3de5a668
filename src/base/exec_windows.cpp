// The Windows runner: the child is created without a console window, in a job object so that
// the deadline ends it together with every process it started; both output pipes and the
// input pipe are served by their own threads, so no pipe fills up while another is waited on.
// Only the three standard handles are inherited. Every running child is entered in a table
// that KillChildren ends.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cwctype>
#include <set>

#include "base/exec.h"
#include "base/strings.h"
#include "base/wide_windows.h"
#include "base/winargs.h"

namespace rookhollow::base::exec {
namespace {

using Clock = std::chrono::steady_clock;
using win::Handle;

// How long the pipes are still read after the deadline ended the job, for a process that
// escaped it and keeps them open.
constexpr auto kKillGrace = std::chrono::milliseconds(500);

// A running child: its job (null when it could not have one) and its process.
struct Live {
  HANDLE job = nullptr;
  HANDLE process = nullptr;
  std::atomic<bool> killed{false};  // KillChildren ended it while it ran
};

// The running children's records, 0 marking a free slot. KillChildren sets kBusy on a slot while
// it ends that child; the record (on its Run's stack) is not taken out until kBusy is cleared.
constexpr size_t kMaxLive = 1024;
constexpr uintptr_t kBusy = 1;
std::atomic<uintptr_t> g_live[kMaxLive];
std::atomic<bool> g_killing{false};
static_assert(std::atomic<uintptr_t>::is_always_lock_free &&
              std::atomic<bool>::is_always_lock_free && alignof(Live) > kBusy);

void End(Live& l) noexcept {
  if (WaitForSingleObject(l.process, 0) == WAIT_TIMEOUT) l.killed.store(true);
  if (l.job) TerminateJobObject(l.job, 1);
  TerminateProcess(l.process, 1);
}

// Holds a child's record in the table from before the child runs until it has been waited for.
class Tracked {
 public:
  Tracked(HANDLE job, HANDLE process) noexcept {
    live_.job = job;
    live_.process = process;
    const auto self = reinterpret_cast<uintptr_t>(&live_);
    for (auto& slot : g_live) {
      uintptr_t free = 0;
      if (slot.compare_exchange_strong(free, self)) {
        slot_ = &slot;
        break;
      }
    }
    // A child started while the program is going away does not outlive it either.
    if (g_killing.load()) End(live_);
  }
  ~Tracked() {
    if (slot_ == nullptr) return;
    const auto self = reinterpret_cast<uintptr_t>(&live_);
    for (uintptr_t want = self; !slot_->compare_exchange_weak(want, 0); want = self) {
      SwitchToThread();  // KillChildren is ending this child right now
    }
  }
  Tracked(const Tracked&) = delete;
  Tracked& operator=(const Tracked&) = delete;
  bool killed() const { return live_.killed.load(); }

 private:
  Live live_;
  std::atomic<uintptr_t>* slot_ = nullptr;
};

Output CannotStart(std::string message) {
  Output o;
  o.code = kCannotStart;
  o.err = std::move(message);
  return o;
}

std::wstring Lower(std::wstring s) {
  for (auto& c : s) c = static_cast<wchar_t>(std::towlower(c));
  return s;
}

// The environment of this process with cmd's changes, as a block of NUL-terminated
// "KEY=VALUE" entries closed by another NUL. Names compare without regard to letter case.
std::wstring EnvBlock(const Command& cmd) {
  std::set<std::wstring> drop;
  auto key_of = [](std::wstring_view e) {
    // "=C:=C:\dir" entries keep the drive's folder; their name includes the first "=".
    size_t eq = e.find(L'=', e.starts_with(L"=") ? 1 : 0);
    return Lower(std::wstring(e.substr(0, eq)));
  };
  for (const auto& n : cmd.unset_env) drop.insert(Lower(win::Widen(n)));
  std::vector<std::wstring> extra;
  for (const auto& e : cmd.env) {
    extra.push_back(win::Widen(e));
    drop.insert(key_of(extra.back()));
  }
  std::wstring block;
  if (wchar_t* env = GetEnvironmentStringsW()) {
    for (const wchar_t* p = env; *p; p += wcslen(p) + 1) {
      std::wstring_view entry(p);
      if (drop.contains(key_of(entry))) continue;
      block.append(entry);
      block.push_back(L'\0');
    }
    FreeEnvironmentStringsW(env);
  }
  for (const auto& e : extra) {
    block.append(e);
    block.push_back(L'\0');
  }
  if (block.empty()) block.push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

struct PipeJob {
  HANDLE pipe = nullptr;
  std::string* out = nullptr;  // read into it, keeping at most `cap` bytes
  std::string_view input;      // or write this
  size_t cap = kOutputCap;
  bool cut = false;  // more than `cap` came; the rest was dropped
};

DWORD WINAPI ReadAll(void* arg) {
  auto* job = static_cast<PipeJob*>(arg);
  char buf[65536];
  DWORD n = 0;
  while (ReadFile(job->pipe, buf, sizeof buf, &n, nullptr) && n > 0) {
    const size_t room = job->out->size() < job->cap ? job->cap - job->out->size() : 0;
    const size_t keep = std::min<size_t>(room, n);
    job->out->append(buf, keep);
    if (keep < n) job->cut = true;
  }
  return 0;
}

DWORD WINAPI WriteAll(void* arg) {
  auto* job = static_cast<PipeJob*>(arg);
  std::string_view left = job->input;
  while (!left.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(left.size(), 1 << 20));
    DWORD n = 0;
    if (!WriteFile(job->pipe, left.data(), chunk, &n, nullptr)) break;  // the child went away
    left.remove_prefix(n);
  }
  CloseHandle(job->pipe);  // end of input for the child
  job->pipe = nullptr;
  return 0;
}

// An anonymous pipe whose `child` end is inheritable.
bool MakePipe(Handle& read, Handle& write, bool child_reads) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  if (!CreatePipe(read.put(), write.put(), &sa, 0)) return false;
  return SetHandleInformation(child_reads ? write.get() : read.get(), HANDLE_FLAG_INHERIT, 0);
}

Handle OpenNul(bool for_write) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return Handle(CreateFileW(L"NUL", for_write ? GENERIC_WRITE : GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr));
}

bool HasSeparator(std::string_view name) {
  return name.find_first_of("/\\:") != std::string_view::npos;
}

bool IsAbsoluteDir(std::string_view dir) {
  if (dir.size() >= 3 && std::isalpha(static_cast<unsigned char>(dir[0])) && dir[1] == ':' &&
      (dir[2] == '\\' || dir[2] == '/')) {
    return true;
  }
  return dir.starts_with("\\\\") || dir.starts_with("//");
}

bool IsFile(const std::string& path) {
  DWORD attrs = GetFileAttributesW(win::Widen(path).c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

std::vector<std::string> Extensions() {
  const char* env = std::getenv("PATHEXT");
  std::string list = env && *env ? env : ".com;.exe;.bat;.cmd";
  std::vector<std::string> out;
  for (auto e : strings::Split(list, ";")) {
    if (e.empty()) continue;
    std::string ext = strings::AsciiLower(e);
    if (ext[0] != '.') ext.insert(ext.begin(), '.');
    out.push_back(std::move(ext));
  }
  return out;
}

}  // namespace

Result<std::string> LookPath(std::string_view name, std::string_view path_list) {
  if (HasSeparator(name)) return std::string(name);
  if (!name.empty()) {
    auto exts = Extensions();
    std::string lower = strings::AsciiLower(name);
    bool has_ext = std::any_of(exts.begin(), exts.end(),
                               [&](const std::string& e) { return lower.ends_with(e); });
    for (auto dir : strings::Split(path_list, ";")) {
      if (dir.size() >= 2 && dir.front() == '"' && dir.back() == '"') {
        dir = dir.substr(1, dir.size() - 2);
      }
      // Empty and relative entries mean the current folder: never searched.
      if (!IsAbsoluteDir(dir)) continue;
      std::string base(dir);
      if (base.back() != '\\' && base.back() != '/') base += '\\';
      base += name;
      if (has_ext && IsFile(base)) return base;
      for (const auto& e : exts) {
        if (IsFile(base + e)) return base + e;
      }
    }
  }
  return Fail("exec: \"" + std::string(name) + "\": executable file not found in %PATH%");
}

Result<std::string> LookPath(std::string_view name) {
  const char* path = std::getenv("PATH");
  return LookPath(name, path ? path : "");
}

void RaiseOpenFileLimit() noexcept {}

void KillChildren() noexcept {
  g_killing.store(true);
  for (auto& slot : g_live) {
    uintptr_t v = slot.load();
    while (v != 0 && !(v & kBusy)) {
      if (slot.compare_exchange_weak(v, v | kBusy)) {
        Live& l = *reinterpret_cast<Live*>(v);
        End(l);
        WaitForSingleObject(l.process, 5000);  // it has ended before the program goes
        slot.store(v);
        break;
      }
    }
  }
}

Runner& System() {
  static SystemRunner runner;
  return runner;
}

Output SystemRunner::Run(const Command& cmd) {
  if (cmd.cancel && cmd.cancel->Done()) {
    Output o = CannotStart(cmd.cancel->Err());
    o.cancelled = true;
    return o;
  }
  auto path = LookPath(cmd.name);
  if (!path) return CannotStart(path.error().message);
  const std::string fork_prefix = "fork/exec " + *path + ": ";
  if (auto refused = winargs::BatchRefusal(*path, cmd.args); !refused.empty()) {
    return CannotStart(std::move(refused));
  }
  if (!cmd.dir.empty()) {
    DWORD attrs = GetFileAttributesW(win::Widen(cmd.dir).c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_DIRECTORY)) {
      DWORD err = attrs == INVALID_FILE_ATTRIBUTES ? GetLastError() : ERROR_DIRECTORY;
      return CannotStart("chdir " + cmd.dir + ": " + win::ErrorText(err));
    }
  }

  Handle in_r, in_w, out_r, out_w, err_r, err_w;
  // Inheriting this process's streams is not done here: kInherit reads as kNull.
  const bool feed = cmd.in == Stdio::kDefault && cmd.input.has_value() && !cmd.input->empty();
  const bool null_out = cmd.discard_stdout || cmd.out != Stdio::kDefault;
  const bool null_err = cmd.err != Stdio::kDefault;
  bool ok = feed ? MakePipe(in_r, in_w, true) : (in_r = OpenNul(false)).valid();
  ok = ok && (null_out ? (out_w = OpenNul(true)).valid() : MakePipe(out_r, out_w, false));
  ok = ok && (null_err ? (err_w = OpenNul(true)).valid() : MakePipe(err_r, err_w, false));
  if (!ok) return CannotStart(fork_prefix + win::ErrorText(GetLastError()));

  // Only the three standard handles reach the child, whatever else is inheritable here.
  HANDLE inherit[3] = {in_r.get(), out_w.get(), err_w.get()};
  SIZE_T attr_size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  std::vector<char> attr_buf(attr_size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size)) {
    return CannotStart(fork_prefix + win::ErrorText(GetLastError()));
  }
  struct AttrList {
    LPPROC_THREAD_ATTRIBUTE_LIST a;
    ~AttrList() { DeleteProcThreadAttributeList(a); }
  } attr_guard{attrs};
  if (!UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit,
                                 sizeof inherit, nullptr, nullptr)) {
    return CannotStart(fork_prefix + win::ErrorText(GetLastError()));
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.StartupInfo.wShowWindow = SW_HIDE;
  si.StartupInfo.hStdInput = in_r.get();
  si.StartupInfo.hStdOutput = out_w.get();
  si.StartupInfo.hStdError = err_w.get();
  si.lpAttributeList = attrs;

  std::wstring app = win::Widen(*path);
  std::wstring line = win::Widen(winargs::CommandLine(cmd.name, cmd.args));
  std::wstring env = EnvBlock(cmd);
  std::wstring dir = win::Widen(cmd.dir);
  const DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED |
                      EXTENDED_STARTUPINFO_PRESENT;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, TRUE, flags, env.data(),
                      dir.empty() ? nullptr : dir.c_str(), &si.StartupInfo, &pi)) {
    return CannotStart(fork_prefix + win::ErrorText(GetLastError()));
  }
  Handle process(pi.hProcess);
  Handle thread(pi.hThread);
  // The job holds the child and everything it starts; the deadline ends the whole job. When
  // this process is itself in a job that forbids nesting, only the child can be ended.
  Handle job(CreateJobObjectW(nullptr, nullptr));
  if (job.valid() && cmd.address_space > 0) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION lim{};
    lim.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_PROCESS_MEMORY;
    lim.ProcessMemoryLimit = static_cast<SIZE_T>(cmd.address_space);
    SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &lim, sizeof lim);
  }
  if (job.valid() && !AssignProcessToJobObject(job.get(), process.get())) job.reset();
  Tracked tracked(job.get(), process.get());
  ResumeThread(thread.get());
  thread.reset();
  in_r.reset();
  out_w.reset();
  err_w.reset();

  Output o;
  o.started = true;
  PipeJob jobs[3] = {{out_r.get(), &o.out, {}, cmd.output_cap},
                     {err_r.get(), &o.err, {}, cmd.output_cap},
                     {in_w.release(), nullptr, feed ? std::string_view(*cmd.input) : ""}};
  std::vector<Handle> threads;
  if (out_r.valid()) threads.emplace_back(CreateThread(nullptr, 0, ReadAll, &jobs[0], 0, nullptr));
  if (err_r.valid()) threads.emplace_back(CreateThread(nullptr, 0, ReadAll, &jobs[1], 0, nullptr));
  Handle writer;
  if (jobs[2].pipe) writer.reset(CreateThread(nullptr, 0, WriteAll, &jobs[2], 0, nullptr));
  if (jobs[2].pipe && !writer.valid()) CloseHandle(jobs[2].pipe);

  const bool has_deadline = cmd.timeout > Duration::zero();
  const auto deadline = has_deadline
                            ? Clock::now() + std::chrono::ceil<Clock::duration>(cmd.timeout)
                            : Clock::time_point::max();
  auto wait_ms = [&](Clock::time_point until) -> DWORD {
    if (until == Clock::time_point::max()) return INFINITE;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    return static_cast<DWORD>(std::clamp<int64_t>(ms, 0, INFINITE - 1));
  };
  // With a cancellation the waits are cut into short slices that look at it.
  auto wait_until = [&](DWORD count, const HANDLE* handles) {
    for (;;) {
      DWORD ms = wait_ms(deadline);
      if (cmd.cancel) ms = std::min<DWORD>(ms, 20);
      if (count == 0) return true;
      DWORD r = WaitForMultipleObjects(count, handles, TRUE, ms);
      if (r == WAIT_OBJECT_0) return true;
      if (r != WAIT_TIMEOUT) return false;
      if (cmd.cancel && cmd.cancel->Done()) {
        o.cancelled = true;
        return false;
      }
      if (Clock::now() >= deadline) return false;
    }
  };
  // The child's exit, then the end of both outputs (a grandchild may hold them open).
  std::vector<HANDLE> waits = {process.get()};
  bool exited = wait_until(1, waits.data());
  for (auto& t : threads) waits.push_back(t.get());
  bool drained = exited && wait_until(static_cast<DWORD>(waits.size() - 1), waits.data() + 1);
  if (!drained) {
    if (!o.cancelled) o.timed_out = true;
    if (job.valid()) TerminateJobObject(job.get(), 1);
    if (!exited) TerminateProcess(process.get(), 1);
    WaitForSingleObject(process.get(), INFINITE);
    auto grace_end = Clock::now() + kKillGrace;
    if (waits.size() > 1 &&
        WaitForMultipleObjects(static_cast<DWORD>(waits.size() - 1), waits.data() + 1, TRUE,
                               wait_ms(grace_end)) != WAIT_OBJECT_0) {
      for (auto& t : threads) CancelSynchronousIo(t.get());
      WaitForMultipleObjects(static_cast<DWORD>(waits.size() - 1), waits.data() + 1, TRUE,
                             INFINITE);
    }
  }
  if (writer.valid()) {
    if (WaitForSingleObject(writer.get(), 0) != WAIT_OBJECT_0) CancelSynchronousIo(writer.get());
    WaitForSingleObject(writer.get(), INFINITE);
  }

  o.cut = jobs[0].cut || jobs[1].cut;
  DWORD code = 0;
  if (exited && GetExitCodeProcess(process.get(), &code)) {
    o.code = static_cast<int>(code);
  } else {
    o.code = -1;  // ended at the deadline
  }
  if (tracked.killed()) o.code = -1;  // ended by KillChildren, as by a signal on Linux
  return o;
}

}  // namespace rookhollow::base::exec
