/*
 * Computes SHA-256 through OpenSSL, piece by piece with update() and finish(), or in one call with
 * sha256(). The context accepts data from construction on, and finish() starts it afresh, so one
 * object can hash several messages in turn.
 */
#include "core/sha256.hpp"

#include <openssl/evp.h>

#include <cstdlib>

#include "core/random.hpp"

namespace wl {

// An EVP context only fails to initialise when memory runs out; that is not recoverable here.
struct Sha256::Ctx {
  EVP_MD_CTX* md = nullptr;

  Ctx() : md(EVP_MD_CTX_new()) {
    if (md == nullptr || EVP_DigestInit_ex(md, EVP_sha256(), nullptr) != 1) std::abort();
  }
  ~Ctx() { EVP_MD_CTX_free(md); }
};

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) {}
Sha256::~Sha256() = default;
// The moved-from object is left without a context and needs a new one assigned before further
// hashing.
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view data) {
  if (!data.empty()) EVP_DigestUpdate(ctx_->md, data.data(), data.size());
}

Sha256::Digest Sha256::finish() {
  Digest out{};
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx_->md, out.data(), &n);
  EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr);
  return out;
}

std::string Sha256::finishHex() { return hexLower(finish()); }

Sha256::Digest sha256(std::string_view data) {
  Sha256 h;
  h.update(data);
  return h.finish();
}

std::string sha256Hex(std::string_view data) { return hexLower(sha256(data)); }

}  // namespace wl
