/*
 * Checks screenConfig, which turns the four text fields for quality and TURN server into a
 * settings value or an error message for the user. A table covers which inputs are accepted and
 * which message each refused one gets, including which check wins when several fields are wrong. A
 * second test looks at the values that come out of accepted input: the default quality, the
 * trimming and the relay flag.
 */
#include <gtest/gtest.h>

#include "sessions/screen_config.hpp"

namespace wl::sessions {
namespace {

// Holds bare pointers and owns nothing, so strings built at run time must outlive the table that
// points to them.
struct ConfigCase {
  const char* quality;
  const char* url;
  const char* user;
  const char* password;
  const char* error;  // nullptr: accepted
};

TEST(ScreenConfig, ValidationRules) {
  // 5 + 508 bytes. This, the 513-byte user name and the 2049-byte password are refused, and they
  // are named variables because the table keeps their c_str() pointers.
  const std::string longURL = "turn:" + std::string(508, 'a');  // 513 bytes
  const std::string longUser(513, 'u'), longPassword(2049, 'p');
  const ConfigCase cases[] = {
      {"", "", "", "", nullptr},
      {"720", "", "", "", nullptr},
      {"1440", "", "", "", nullptr},
      {"480", "", "", "", "Choose a supported streaming quality"},
      {"1080p", "", "", "", "Choose a supported streaming quality"},
      {" 720", "", "", "", "Choose a supported streaming quality"},
      // Quality is checked first, even when the TURN fields are also wrong.
      {"480", "stun:x", "", "", "Choose a supported streaming quality"},
      {"", "turn:turn.example.com", "u", "p", nullptr},
      {"", "turns:turn.example.com:5349?transport=tcp", "u", "p", nullptr},
      {"", "turn:[2001:db8::1]:3478", "u", "p", nullptr},
      {"", "turn:192.0.2.1", "u", "p", nullptr},
      {"", "stun:stun.example.com", "u", "p", "Enter a TURN URL, username and password"},
      {"", "stuns:stun.example.com", "u", "p", "Enter a TURN URL, username and password"},
      {"", "https://turn.example.com", "u", "p", "Enter a TURN URL, username and password"},
      {"", "turn:", "u", "p", "Enter a TURN URL, username and password"},
      {"", "turn::3478", "u", "p", "Enter a TURN URL, username and password"},
      {"", "turn:host:99999", "u", "p", "Enter a TURN URL, username and password"},
      {"", "turn:host:port", "u", "p", "Enter a TURN URL, username and password"},
      {"", "turn:host?transport=", "u", "p", "Enter a TURN URL, username and password"},
      {"", "turn:host?foo=bar", "u", "p", "Enter a TURN URL, username and password"},
      {"", "turn:ho st", "u", "p", "Enter a TURN URL, username and password"},
      {"", "turn:host\tx", "u", "p", "Enter a TURN URL, username and password"},
      {"", "turn:a/b", "u", "p", "Enter a TURN URL, username and password"},
      {"", "turn:[zz::1]", "u", "p", "Enter a TURN URL, username and password"},
      {"", "turn:host", "", "p", "Enter a TURN URL, username and password"},
      {"", "turn:host", "u", "", "Enter a TURN URL, username and password"},
      {"", "turn:host", longUser.c_str(), "p", "Enter a TURN URL, username and password"},
      {"", "turn:host", "u", longPassword.c_str(), "Enter a TURN URL, username and password"},
      {"", longURL.c_str(), "u", "p", "Enter a TURN URL, username and password"},
      {"", "", "u", "", "Enter the TURN server URL"},
      {"", "  ", "", "p", "Enter the TURN server URL"},
  };
  for (const auto& c : cases) {
    auto r = screenConfig(c.quality, c.url, c.user, c.password);
    // User and password are not in the trace, so rows that differ only in those are told apart by
    // the expected message.
    SCOPED_TRACE(std::string("quality=") + c.quality + " url=" + c.url);
    if (c.error == nullptr) {
      // The message is read only when the result is an error; an accepted result has none to give.
      EXPECT_TRUE(r.ok()) << (r ? "" : r.error().message);
    } else {
      // Has to stop the test on an accepted row, because the next line reads the error.
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message, c.error);
    }
  }
}

// Spaces and the line break around the URL go, but inside credentials a space may be meant and is
// kept.
TEST(ScreenConfig, NormalisesOnlyWhatItShould) {
  auto r = screenConfig("", "  turn:turn.example.com:3478 \n", "user ", " secret ");
  ASSERT_TRUE(r.ok());
  // An empty quality means the default.
  EXPECT_EQ(r->quality, "1080");
  EXPECT_TRUE(r->relay);
  EXPECT_EQ(r->turnURL, "turn:turn.example.com:3478");  // trimmed
  EXPECT_EQ(r->turnUsername, "user ");                  // as entered
  EXPECT_EQ(r->turnPassword, " secret ");

  // With the TURN fields all empty there is no relay, and that is not an error.
  auto plain = screenConfig("720", "", "", "");
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE(plain->relay);
  EXPECT_EQ(plain->quality, "720");
}

}  // namespace
}  // namespace wl::sessions
