// SHA-256 (FIPS 180-4) through OpenSSL's EVP interface: incremental for data that arrives in
// pieces (downloads), and one-shot.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace wl {

class Sha256 {
 public:
  using Digest = std::array<std::uint8_t, 32>;

  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(std::string_view data);
  // The digest of everything given so far; the object starts over afterwards.
  Digest finish();
  // finish() as 64 lowercase hexadecimal digits.
  std::string finishHex();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

Sha256::Digest sha256(std::string_view data);
std::string sha256Hex(std::string_view data);

}  // namespace wl
