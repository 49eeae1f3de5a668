// UTF-8 <-> UTF-16 for the Win32 API, and the system's text of a Win32 error code.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace rookhollow::base::win {

// Invalid input becomes U+FFFD, as the system converters do.
std::wstring Widen(std::string_view s);
std::string Narrow(std::wstring_view s);

// The message of a GetLastError / registry status code, without the trailing line break
// ("The system cannot find the file specified.").
std::string ErrorText(DWORD code);

// Closes a handle when it goes out of scope.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle(Handle&& o) noexcept : h_(o.release()) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  ~Handle() { reset(); }
  HANDLE get() const { return h_; }
  HANDLE* put() {
    reset();
    return &h_;
  }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void reset(HANDLE h = nullptr) {
    if (valid()) CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace rookhollow::base::win
