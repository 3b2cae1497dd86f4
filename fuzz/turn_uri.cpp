// TURN URIs as a session's relay setting is checked (validTurnURI, RFC 7065 §3.1), then the
// whole setting as the dashboard sends it (screenConfig).
#include <cctype>
#include <string>

#include "sessions/screen_config.hpp"
#include "support.hpp"

// Tests each URI that validTurnURI accepts against separately written conditions on its scheme,
// characters, host and query. Refused text ends the run, so the later checks can build on an
// accepted URI. The same URI then goes through screenConfig with credentials, where its length
// decides the outcome.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wl;
  using wl::fuzz::check;
  std::string_view uri = fuzz::asText(data, size);
  bool valid = sessions::validTurnURI(uri);
  if (!valid) return 0;

  std::string lower;
  // Six characters cover "turns:", the longer scheme, and substr simply returns less for shorter
  // text.
  for (char c : uri.substr(0, 6)) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  check(lower.starts_with("turn:") || lower.starts_with("turns:"), "a TURN URI has a TURN scheme");
  for (char c : uri)
    check(c > ' ' && c < 0x7F, "a TURN URI is printable ASCII without spaces");
  // The scheme check has already found a colon, so find cannot return npos here.
  std::string_view rest = uri.substr(uri.find(':') + 1);
  check(!rest.empty() && rest[0] != ':' && rest[0] != '?', "a TURN URI names a host");
  check(uri.find('?') == std::string_view::npos || uri.substr(uri.find('?')).starts_with("?transport="),
        "the only query is the transport");
  check(uri.find('@') == std::string_view::npos, "no user information (RFC 7065 has none)");

  // The scheme is case-insensitive; nothing else changes the verdict.
  std::string upper(uri);
  // Stops at the first colon: "turn:Host" becomes "TURN:Host", with the host's own case kept.
  for (std::size_t i = 0; i < upper.size() && upper[i] != ':'; ++i)
    upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[i])));
  check(sessions::validTurnURI(upper), "the scheme's letter case does not matter");

  auto config = sessions::screenConfig("", uri, "user", "password");
  // The input is the whole URI, so size is its length, and exactly 512 bytes still pass.
  if (size <= 512) {
    check(config.ok(), "a valid URI of allowed length is accepted with credentials");
    check(config->relay && config->turnURL == uri, "the URI is kept as given");
  } else {
    check(!config.ok(), "an overlong URI is refused");
  }
  return 0;
}
