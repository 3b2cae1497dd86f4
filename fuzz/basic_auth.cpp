// Authorization values as the gateway's Basic check decodes them (RFC 7617 over RFC 4648 base64).
#include <string>

#include "support.hpp"
#include "tunnels/auth.hpp"

namespace {

std::string base64(std::string_view in) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16 | static_cast<unsigned char>(in[i + 1]) << 8 |
                 static_cast<unsigned char>(in[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out.push_back(kDigits[v >> k & 63]);
  }
  if (std::size_t rest = in.size() - i; rest > 0) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out.push_back(kDigits[v >> 18 & 63]);
    out.push_back(kDigits[v >> 12 & 63]);
    out.push_back(rest == 2 ? kDigits[v >> 6 & 63] : '=');
    out.push_back('=');
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wl;
  std::string_view value = fuzz::asText(data, size);
  auto creds = tunnels::parseBasicCredentials(value);
  if (!creds) return 0;
  fuzz::check(value.size() >= 6, "a value shorter than the scheme is refused");
  std::string_view payload = value.substr(6);
  std::string joined = creds->username + ":" + creds->password;
  // Four characters carry at most three bytes; padding carries none.
  fuzz::check(joined.size() <= payload.size() / 4 * 3, "never more bytes than the text can carry");
  fuzz::check(creds->username.find(':') == std::string::npos, "the user-id ends at the first colon");
  // The canonical encoding of what was decoded has the same length and decodes to the same pair.
  std::string again = base64(joined);
  fuzz::check(again.size() == payload.size(), "decoded bytes re-encode to the same length");
  auto twice = tunnels::parseBasicCredentials("Basic " + again);
  fuzz::check(twice && twice->username == creds->username && twice->password == creds->password,
              "re-encoded credentials decode to the same pair");

  // The comparison runs over whatever was sent.
  tunnels::AuthConfig config;
  config.view.enabled = true;
  config.view.username = creds->username;
  config.password = tunnels::passwordDigest(config.salt, creds->password);
  fuzz::check(tunnels::credentialsMatch(config, *creds), "credentials match their own digest");
  return 0;
}
