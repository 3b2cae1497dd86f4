/*
 * Compares the hash with published digests, then checks that data fed in pieces of several sizes
 * gives the same digest as a single call.
 */
#include "core/sha256.hpp"

#include <gtest/gtest.h>

#include <string>

namespace wl {
namespace {

// FIPS 180-4 example vectors.
TEST(Sha256, KnownDigests) {
  struct Case {
    std::string input;
    const char* hex;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sha256Hex(c.input), c.hex);
  }
}

TEST(Sha256, PiecesGiveTheWholeDigestAndFinishStartsOver) {
  std::string data(100003, '\0');
  // The cast keeps the low eight bits, which gives varied bytes starting 7, 38, 69.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 + 7);
  // SHA-256 works on blocks of 64 bytes, so sizes just below, at and above that leave different
  // remainders between updates.
  for (std::size_t piece : {1u, 63u, 64u, 65u, 4096u}) {
    Sha256 h;
    for (std::size_t at = 0; at < data.size(); at += piece) h.update(std::string_view(data).substr(at, piece));
    EXPECT_EQ(h.finishHex(), sha256Hex(data)) << piece;
    // Anything left over from the first digest would change this one.
    h.update("abc");
    EXPECT_EQ(h.finishHex(), sha256Hex("abc"));
  }
}

}  // namespace
}  // namespace wl
