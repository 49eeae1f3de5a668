// Looking up the addresses of host names, at once and under a deadline.
#ifdef _WIN32
#include <winsock2.h>
// winsock2.h before ws2tcpip.h.
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <sys/socket.h>
#include <sys/types.h>
#endif

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/strings.h"
#include "platform/internal.h"
#include "platform/platform.h"

namespace rookhollow::platform {
namespace {

// The addresses of `name` in a hosts-format file ("address name..." lines, "#" comments).
std::vector<std::string> from_file(const std::string& path, std::string_view name) {
  std::vector<std::string> out;
  auto data = base::fs::ReadCapped(path, 4 << 20);
  if (!data) return out;
  const std::string want = base::strings::AsciiLower(name);
  for (std::string_view line : base::strings::Split(data->data, "\n")) {
    line = line.substr(0, line.find('#'));
    auto words = base::strings::Fields(line);
    for (size_t i = 1; i < words.size(); ++i) {
      if (base::strings::AsciiLower(words[i]) == want) {
        out.emplace_back(words[0]);
        break;
      }
    }
  }
  return out;
}

// The system resolver's addresses of `name`, in numeric form, without repeats.
std::vector<std::string> system_lookup(const std::string& name) {
#ifdef _WIN32
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!started) return {};
#endif
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(name.c_str(), nullptr, &hints, &list) != 0 || list == nullptr) return {};
  std::vector<std::string> out;
  for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
    char text[NI_MAXHOST] = {};
    if (getnameinfo(a->ai_addr, static_cast<socklen_t>(a->ai_addrlen), text, sizeof text, nullptr,
                    0, NI_NUMERICHOST) != 0) {
      continue;
    }
    std::string s = internal::UnmapIPv4(text);
    bool seen = false;
    for (const auto& o : out) seen = seen || o == s;
    if (!seen) out.push_back(std::move(s));
  }
  freeaddrinfo(list);
  return out;
}

// The answers of lookups under way; shared with their threads, which may outlive the wait.
struct Pending {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, std::vector<std::string>> answers;
  size_t left = 0;
};

}  // namespace

std::map<std::string, std::vector<std::string>> Info::Resolve(const std::vector<std::string>& names,
                                                              Duration deadline) const {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& n : names) out[n];
  if (resolver) {
    for (const auto& n : names) out[n] = resolver(n);
    return out;
  }
  if (const std::string file = internal::Env("ROOKHOLLOW_RESOLVE_FILE"); !file.empty()) {
    for (const auto& n : names) out[n] = from_file(file, n);
    return out;
  }
  // Each name on a thread of its own, left behind when it does not answer in time: the system
  // resolver has no deadline of its own.
  auto pending = std::make_shared<Pending>();
  std::unique_lock lock(pending->mu);
  for (const auto& [name, addresses] : out) {
    try {
      std::thread([pending, name = name] {
        auto found = system_lookup(name);
        std::lock_guard done(pending->mu);
        pending->answers[name] = std::move(found);
        --pending->left;
        pending->cv.notify_all();
      }).detach();
      ++pending->left;
    } catch (const std::system_error&) {
      // No thread to spare: the name goes without addresses.
    }
  }
  pending->cv.wait_for(lock, deadline, [&] { return pending->left == 0; });
  for (auto& [name, addresses] : pending->answers) out[name] = addresses;
  return out;
}

}  // namespace rookhollow::platform
