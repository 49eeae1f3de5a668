// Fault injection preloaded into the built program by the crash-point tests (LD_PRELOAD).
//
// Every call that changes a file or folder (write, pwrite, writev, rename, renameat, renameat2,
// fsync, fdatasync, ftruncate, futimens, utimensat, unlink, unlinkat, rmdir, remove, mkdir,
// mkdirat, mkfifo, mkfifoat, mknodat, link, linkat, symlink, symlinkat) made on a regular file or
// a folder is numbered from 1; writes to pipes,
// sockets and terminals are not counted. Environment:
//   RH_FAULT_AT    the number of the call to hit (none: only count)
//   RH_FAULT_MODE  "stop": the process is killed (SIGKILL) before the call;
//                  "fail": the call fails (a write of more than one byte first writes half of
//                  it and the next write on that descriptor fails, as on a disk that fills up;
//                  other calls fail at once), with ENOSPC, or EIO for syncs and removals
//   RH_FAULT_LOG   a file that gets one line per counted call: "<number> <call> <path or fd>"
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>

namespace {

std::atomic<long> calls{0};
std::atomic<int> torn_fd{-1};  // the descriptor whose next write fails after a short one

long target() {
  static const long at = [] {
    const char* v = getenv("RH_FAULT_AT");
    return v ? atol(v) : 0L;
  }();
  return at;
}

bool stop_mode() {
  static const bool stop = [] {
    const char* v = getenv("RH_FAULT_MODE");
    return v != nullptr && strcmp(v, "stop") == 0;
  }();
  return stop;
}

// Writes straight to the kernel: never counted, never reentrant.
void log_call(long n, const char* call, const char* what) {
  static const int fd = [] {
    const char* p = getenv("RH_FAULT_LOG");
    if (p == nullptr || *p == '\0') return -1;
    return static_cast<int>(
        syscall(SYS_openat, AT_FDCWD, p, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  }();
  if (fd < 0) return;
  char line[4200];
  const int len = snprintf(line, sizeof line, "%ld %s %s\n", n, call, what);
  if (len > 0)
    syscall(SYS_write, fd, line, static_cast<size_t>(len) < sizeof line ? len : sizeof line - 1);
}

bool counted_fd(int fd) {
  struct stat st {};
  if (syscall(SYS_fstat, fd, &st) != 0) return false;
  return S_ISREG(st.st_mode) || S_ISDIR(st.st_mode);
}

enum class Hit { kNone, kFail };

// Numbers a counted call; stops the process or tells the caller to fail when it is the one.
Hit step(const char* call, const char* what) {
  const long n = ++calls;
  log_call(n, call, what);
  if (n != target()) return Hit::kNone;
  if (stop_mode()) {
    syscall(SYS_kill, syscall(SYS_getpid), SIGKILL);
    for (;;) pause();
  }
  return Hit::kFail;
}

// The path a descriptor names, for the log.
Hit step_fd(const char* call, int fd) {
  char link[64];
  char what[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const long n = syscall(SYS_readlinkat, AT_FDCWD, link, what, sizeof what - 1);
  if (n > 0) {
    what[n] = '\0';
  } else {
    snprintf(what, sizeof what, "fd%d", fd);
  }
  return step(call, what);
}

template <typename F>
F next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

int fail(int err) {
  errno = err;
  return -1;
}

// A write that fails after a short one.
bool torn_now(int fd) {
  int want = fd;
  return torn_fd.compare_exchange_strong(want, -1);
}

}  // namespace

extern "C" {

ssize_t write(int fd, const void* buf, size_t n) {
  static auto real = next<ssize_t (*)(int, const void*, size_t)>("write");
  if (!counted_fd(fd)) return real(fd, buf, n);
  if (torn_now(fd)) return fail(ENOSPC);
  if (step_fd("write", fd) == Hit::kFail) {
    if (n < 2) return fail(ENOSPC);
    const ssize_t w = real(fd, buf, n / 2);
    if (w > 0) torn_fd = fd;
    return w;
  }
  return real(fd, buf, n);
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t off) {
  static auto real = next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
  if (!counted_fd(fd)) return real(fd, buf, n, off);
  if (torn_now(fd)) return fail(ENOSPC);
  if (step_fd("pwrite", fd) == Hit::kFail) {
    if (n < 2) return fail(ENOSPC);
    const ssize_t w = real(fd, buf, n / 2, off);
    if (w > 0) torn_fd = fd;
    return w;
  }
  return real(fd, buf, n, off);
}

ssize_t pwrite64(int fd, const void* buf, size_t n, off_t off) { return pwrite(fd, buf, n, off); }

ssize_t writev(int fd, const struct iovec* iov, int cnt) {
  static auto real = next<ssize_t (*)(int, const struct iovec*, int)>("writev");
  if (!counted_fd(fd)) return real(fd, iov, cnt);
  if (torn_now(fd) || step_fd("writev", fd) == Hit::kFail) return fail(ENOSPC);
  return real(fd, iov, cnt);
}

int fsync(int fd) {
  static auto real = next<int (*)(int)>("fsync");
  if (counted_fd(fd) && step_fd("fsync", fd) == Hit::kFail) return fail(EIO);
  return real(fd);
}

int fdatasync(int fd) {
  static auto real = next<int (*)(int)>("fdatasync");
  if (counted_fd(fd) && step_fd("fdatasync", fd) == Hit::kFail) return fail(EIO);
  return real(fd);
}

int ftruncate(int fd, off_t len) {
  static auto real = next<int (*)(int, off_t)>("ftruncate");
  if (counted_fd(fd) && step_fd("ftruncate", fd) == Hit::kFail) return fail(ENOSPC);
  return real(fd, len);
}

int ftruncate64(int fd, off_t len) { return ftruncate(fd, len); }

int futimens(int fd, const struct timespec times[2]) {
  static auto real = next<int (*)(int, const struct timespec*)>("futimens");
  if (counted_fd(fd) && step_fd("futimens", fd) == Hit::kFail) return fail(EIO);
  return real(fd, times);
}

int utimensat(int dirfd, const char* path, const struct timespec times[2], int flags) {
  static auto real = next<int (*)(int, const char*, const struct timespec*, int)>("utimensat");
  if (step("utimensat", path) == Hit::kFail) return fail(EIO);
  return real(dirfd, path, times, flags);
}

int rename(const char* from, const char* to) {
  static auto real = next<int (*)(const char*, const char*)>("rename");
  if (step("rename", to) == Hit::kFail) return fail(ENOSPC);
  return real(from, to);
}

int renameat(int fromfd, const char* from, int tofd, const char* to) {
  static auto real = next<int (*)(int, const char*, int, const char*)>("renameat");
  if (step("renameat", to) == Hit::kFail) return fail(ENOSPC);
  return real(fromfd, from, tofd, to);
}

int renameat2(int fromfd, const char* from, int tofd, const char* to, unsigned flags) {
  static auto real = next<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
  if (step("renameat2", to) == Hit::kFail) return fail(ENOSPC);
  return real(fromfd, from, tofd, to, flags);
}

int unlink(const char* path) {
  static auto real = next<int (*)(const char*)>("unlink");
  if (step("unlink", path) == Hit::kFail) return fail(EIO);
  return real(path);
}

int unlinkat(int dirfd, const char* path, int flags) {
  static auto real = next<int (*)(int, const char*, int)>("unlinkat");
  if (step("unlinkat", path) == Hit::kFail) return fail(EIO);
  return real(dirfd, path, flags);
}

int rmdir(const char* path) {
  static auto real = next<int (*)(const char*)>("rmdir");
  if (step("rmdir", path) == Hit::kFail) return fail(EIO);
  return real(path);
}

int remove(const char* path) {
  static auto real = next<int (*)(const char*)>("remove");
  if (step("remove", path) == Hit::kFail) return fail(EIO);
  return real(path);
}

int mkdir(const char* path, mode_t mode) {
  static auto real = next<int (*)(const char*, mode_t)>("mkdir");
  if (step("mkdir", path) == Hit::kFail) return fail(ENOSPC);
  return real(path, mode);
}

int mkdirat(int dirfd, const char* path, mode_t mode) {
  static auto real = next<int (*)(int, const char*, mode_t)>("mkdirat");
  if (step("mkdirat", path) == Hit::kFail) return fail(ENOSPC);
  return real(dirfd, path, mode);
}

int mkfifo(const char* path, mode_t mode) {
  static auto real = next<int (*)(const char*, mode_t)>("mkfifo");
  if (step("mkfifo", path) == Hit::kFail) return fail(ENOSPC);
  return real(path, mode);
}

int mkfifoat(int dirfd, const char* path, mode_t mode) {
  static auto real = next<int (*)(int, const char*, mode_t)>("mkfifoat");
  if (step("mkfifoat", path) == Hit::kFail) return fail(ENOSPC);
  return real(dirfd, path, mode);
}

int mknodat(int dirfd, const char* path, mode_t mode, dev_t dev) {
  static auto real = next<int (*)(int, const char*, mode_t, dev_t)>("mknodat");
  if (step("mknodat", path) == Hit::kFail) return fail(ENOSPC);
  return real(dirfd, path, mode, dev);
}

int link(const char* from, const char* to) {
  static auto real = next<int (*)(const char*, const char*)>("link");
  if (step("link", to) == Hit::kFail) return fail(ENOSPC);
  return real(from, to);
}

int linkat(int fromfd, const char* from, int tofd, const char* to, int flags) {
  static auto real = next<int (*)(int, const char*, int, const char*, int)>("linkat");
  if (step("linkat", to) == Hit::kFail) return fail(ENOSPC);
  return real(fromfd, from, tofd, to, flags);
}

int symlink(const char* target, const char* path) {
  static auto real = next<int (*)(const char*, const char*)>("symlink");
  if (step("symlink", path) == Hit::kFail) return fail(ENOSPC);
  return real(target, path);
}

int symlinkat(const char* target, int dirfd, const char* path) {
  static auto real = next<int (*)(const char*, int, const char*)>("symlinkat");
  if (step("symlinkat", path) == Hit::kFail) return fail(ENOSPC);
  return real(target, dirfd, path);
}

}  // extern "C"
