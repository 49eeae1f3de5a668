#include "base/sha256.h"

#include <openssl/evp.h>

#include "base/strings.h"

namespace rookhollow::base::sha256 {
namespace {

// The digest fetched once: fetching it for every file takes a lock that threads hashing at the
// same time (the scan's workers) would share.
const EVP_MD* md() {
  static EVP_MD* const fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return fetched != nullptr ? fetched : EVP_sha256();
}

std::string hex(const unsigned char* p, unsigned int n) {
  return strings::Hex(std::string_view(reinterpret_cast<const char*>(p), n));
}

}  // namespace

std::string Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &len, md(), nullptr) != 1) return "";
  return hex(digest, len);
}

struct Digest::Ctx {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Ctx() { EVP_MD_CTX_free(ctx); }
};

Digest::Digest() : ctx_(std::make_unique<Ctx>()) {
  ok_ = ctx_->ctx != nullptr && EVP_DigestInit_ex(ctx_->ctx, md(), nullptr) == 1;
}

Digest::~Digest() = default;

void Digest::Update(std::string_view piece) {
  ok_ = ok_ && EVP_DigestUpdate(ctx_->ctx, piece.data(), piece.size()) == 1;
}

std::string Digest::Hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  ok_ = ok_ && EVP_DigestFinal_ex(ctx_->ctx, digest, &len) == 1;
  return ok_ ? hex(digest, len) : "";
}

}  // namespace rookhollow::base::sha256
