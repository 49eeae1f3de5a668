// The native file-change notifier: watches single directories and reports what changes in them.
//
// On Linux this is a thin layer over inotify; other systems have no native notifier here, and the
// watcher polls instead. A notifier is used by one thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace rookhollow::realtime {

// Kinds of change, as bits of `Message::Ops`.
enum Op : uint32_t {
  kCreate = 1,  // created or moved in
  kWrite = 2,
  kRemove = 4,
  kRename = 8,  // moved away from this name
  kChmod = 16,  // attribute change
};

// Identifies one watch; the same directory (the same inode) keeps the same id.
using WatchID = int64_t;

struct Message {
  enum class Type {
    kEvent,      // a change: Path and Ops
    kOverflow,   // the kernel queue overflowed; events were lost
    kError,      // a read error: Error
    kUnwatched,  // the watch ID is gone (its directory was removed or unmounted)
    kClosed,     // the stream has ended; nothing follows
  };
  Type type = Type::kEvent;
  std::string Path;
  uint32_t Ops = 0;
  WatchID ID = 0;
  std::string Error;

  static Message Of(Type t) {
    Message m;
    m.type = t;
    return m;
  }
};

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Watches one directory (not its subtree), never through a symbolic link. Watching a directory
  // that is watched already gives its existing id; when it was watched under another path (it
  // was renamed), its events are reported under `dir` from now on.
  virtual base::Result<WatchID> Add(const std::string& dir) = 0;
  // Waits at most `timeout` for messages and appends what arrived, in order. Returns early,
  // possibly with nothing, when `wake_fd` (ignored when negative) becomes readable.
  virtual void Wait(std::chrono::nanoseconds timeout, int wake_fd, std::vector<Message>& out) = 0;
  // Ends every watch; Wait reports kClosed afterwards.
  virtual void Close() = 0;
};

// The native notifier of the OS named `os` ("linux", "darwin", "windows"); an error when there is
// none or it cannot be created.
base::Result<std::unique_ptr<Notifier>> NewNotifier(std::string_view os);

}  // namespace rookhollow::realtime
