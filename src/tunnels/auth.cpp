/*
 * Turns a username and password into stored settings and later checks a request's Basic
 * credentials against them. `applyAuthRules` draws a salt and stores the digest that
 * `passwordDigest` makes; `credentialsMatch` repeats that digest with the stored salt and
 * compares. `parseBasicCredentials` supplies its input from the header value. All digests run
 * through `digestOf`, whose context is shared by the calls of one thread.
 */
#include "tunnels/auth.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "core/random.hpp"
#include "core/text.hpp"

namespace wl::tunnels {

namespace {
// The upper limits count bytes and the lower one counts code points: eight two-byte letters make
// 16 bytes and meet the minimum.
constexpr std::size_t kMaxUsernameBytes = 128;
constexpr std::size_t kMaxPasswordBytes = 1024;
constexpr std::size_t kMinPasswordCodePoints = 8;

// Strict standard base64 with padding (RFC 4648 §4); nullopt on any other character.
std::optional<std::string> base64Decode(std::string_view in) {
  // Empty input passes this test and decodes to an empty string.
  if (in.size() % 4 != 0) return std::nullopt;
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (std::size_t i = 0; i < in.size(); i += 4) {
    bool last = i + 4 == in.size();
    int pad = 0;
    // Padding is recognised only at the end of the last group. An "=" anywhere else reaches
    // `value`, gets -1 and fails the whole input.
    if (last && in[i + 3] == '=') pad = in[i + 2] == '=' ? 2 : 1;
    unsigned v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      // Padded places count as zero bits, so `v` always gathers 24 bits. For "Og==" the digits 14,
      // 32, 0, 0 give 3801088, and its top byte is 58, a colon.
      int d = k >= 4 - static_cast<std::size_t>(pad) ? 0 : value(in[i + k]);
      if (d < 0) return std::nullopt;
      v = v << 6 | static_cast<unsigned>(d);
    }
    out.push_back(static_cast<char>(v >> 16));
    // One "=" leaves two bytes and two leave one; the bytes filled by padding are dropped.
    if (pad < 2) out.push_back(static_cast<char>(v >> 8 & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(v & 0xff));
  }
  return out;
}

std::string_view asText(const Bytes32& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }
}  // namespace

// No separator goes between the parts: {"ab", "c"} and {"a", "bc"} give the same digest.
// `passwordDigest` stays unambiguous because its first part, the salt, is always 32 bytes.
Bytes32 digestOf(std::initializer_list<std::string_view> parts) {
  // The generic one-shot interfaces fetch the algorithm from the provider on every call, which
  // costs more than the digest of a short text; a request may need four digests.
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  // Created at a thread's first digest and freed when the thread ends. The init call below resets
  // it, so nothing carries over from the digest before.
  thread_local struct Context {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Context() { EVP_MD_CTX_free(ctx); }
  } local;
  // Both fail only when memory runs out; that is not recoverable here.
  if (md == nullptr || local.ctx == nullptr || EVP_DigestInit_ex2(local.ctx, md, nullptr) != 1) std::abort();
  for (auto part : parts) EVP_DigestUpdate(local.ctx, part.data(), part.size());
  Bytes32 out{};
  unsigned int n = 0;
  EVP_DigestFinal_ex(local.ctx, out.data(), &n);
  return out;
}

Bytes32 passwordDigest(const Bytes32& salt, std::string_view password) { return digestOf({asText(salt), password}); }

Result<AuthConfig> applyAuthRules(const AuthConfig& current, bool enabled, const std::string& username,
                                  const std::string& password) {
  std::string name = trim(username);
  // A colon would end the user-id early in the Basic credentials (RFC 7617 §2); line breaks
  // could not travel in a header at all.
  if (name.find_first_of(":\r\n") != std::string::npos || name.size() > kMaxUsernameBytes ||
      password.size() > kMaxPasswordBytes)
    return fail("Use a username without colons or line breaks (up to 128 bytes) and a password up to 1024 bytes");
  // A stored password is enough to enable authentication, so a change of name need not send it
  // again. When disabling, an empty name is accepted.
  if (enabled && (name.empty() || (password.empty() && !current.view.hasPassword)))
    return fail("Set a username and password before enabling authentication");

  // Works on a copy, so a failure further down leaves the caller's settings as they were.
  AuthConfig next = current;
  if (!password.empty()) {
    if (codePointCount(password) < kMinPasswordCodePoints) return fail("Use a password of at least 8 characters");
    // Each new password gets a fresh salt, so setting the same one twice stores different digests.
    // The salt must be filled before the digest is taken.
    if (auto st = randomBytes(next.salt); !st) return st.takeError();
    next.password = passwordDigest(next.salt, password);
    next.view.hasPassword = true;
  }
  next.view.enabled = enabled;
  next.view.username = std::move(name);
  return next;
}

Result<AuthConfig> configuration(const CreationAuth& creation) {
  if (!creation.enabled) return AuthConfig{};
  // Starts from settings without a password, so an enabled creation must bring its own.
  return applyAuthRules(AuthConfig{}, true, creation.username, creation.password);
}

std::optional<BasicCredentials> parseBasicCredentials(std::string_view authorization) {
  constexpr std::string_view scheme = "Basic ";
  // The scheme is compared without regard to case, and its length includes one space. A second
  // space would reach the decoder and be refused.
  if (authorization.size() < scheme.size() || !iequals(authorization.substr(0, scheme.size()), scheme))
    return std::nullopt;
  auto decoded = base64Decode(authorization.substr(scheme.size()));
  if (!decoded) return std::nullopt;
  // The first colon ends the username, so "ann:a:b" gives "ann" and "a:b". Either side may be
  // empty.
  auto colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return BasicCredentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

// Does not look at `auth.view.enabled`; whether credentials are needed at all is for the caller to
// decide.
bool credentialsMatch(const AuthConfig& auth, const BasicCredentials& given) {
  Bytes32 password = passwordDigest(auth.salt, given.password);
  // Hashing the names gives both sides 32 bytes, so the comparison has a fixed length whatever was
  // sent.
  Bytes32 user = digestOf({given.username});
  Bytes32 storedUser = digestOf({auth.view.username});
  // Both comparisons always run in full: no early exit on the first pair either.
  int passwordDiffers = CRYPTO_memcmp(password.data(), auth.password.data(), password.size());
  int userDiffers = CRYPTO_memcmp(user.data(), storedUser.data(), user.size());
  return (passwordDiffers | userDiffers) == 0;
}

void to_json(nlohmann::ordered_json& j, const AuthView& v) {
  // Takes only the view, so neither salt nor digest can get into the JSON; `hasPassword` tells
  // that one is set.
  j = nlohmann::ordered_json{{"enabled", v.enabled}, {"username", v.username}, {"hasPassword", v.hasPassword}};
}

}  // namespace wl::tunnels
