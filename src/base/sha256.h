// SHA-256 digests written as lower-case hex.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace rookhollow::base::sha256 {

// The digest of `text` as 64 lower-case hex digits; "" when the digest cannot be made.
std::string Hex(std::string_view text);

// A digest fed in pieces (a file read in parts).
class Digest {
 public:
  Digest();
  ~Digest();
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;

  // False once any step failed.
  bool ok() const { return ok_; }
  void Update(std::string_view piece);
  // 64 lower-case hex digits; "" when a step failed.
  std::string Hex();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
  bool ok_ = false;
};

}  // namespace rookhollow::base::sha256
