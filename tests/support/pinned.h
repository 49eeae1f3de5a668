// Makes one file impossible to remove until the object goes: immutable when the tests run as
// root (who may remove anything else), else held in a folder without write permission.
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/filepath.h"

namespace rookhollow::testing {

class Pinned {
 public:
  explicit Pinned(std::string file) : file_(std::move(file)) {
    if (::geteuid() != 0) {
      dir_ = base::filepath::Dir(file_);
      ok_ = ::chmod(dir_.c_str(), 0500) == 0;
      return;
    }
    ok_ = SetImmutable(true);
  }
  ~Pinned() {
    if (!ok_) return;
    if (dir_.empty()) {
      SetImmutable(false);
    } else {
      ::chmod(dir_.c_str(), 0700);
    }
  }
  Pinned(const Pinned&) = delete;
  Pinned& operator=(const Pinned&) = delete;
  // False when neither way works here; the test should then skip.
  bool ok() const { return ok_; }
  const std::string& path() const { return file_; }

 private:
  bool SetImmutable(bool on) {
    int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return done;
  }
  std::string file_;
  std::string dir_;
  bool ok_ = false;
};

}  // namespace rookhollow::testing
