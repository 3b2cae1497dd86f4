#include <gtest/gtest.h>

#include "core/url.hpp"

namespace wl {
namespace {

// The parts every caller reads, one row per kind of reference; "" in host marks "not a URL".
TEST(Url, PartsAsWritten) {
  struct Case {
    std::string in;
    bool ok;
    std::string scheme, host, hostAndPort, port, path, query;
    bool hasPort = false;
  };
  const std::vector<Case> cases = {
      {"HTTP://Example.com:8080/a%20b?x=1", true, "http", "Example.com", "Example.com:8080", "8080", "/a%20b", "x=1", true},
      {"https://[::1]/", true, "https", "::1", "[::1]", "", "/", ""},
      {"http://localhost:", true, "http", "localhost", "localhost:", "", "", ""},
      {"/relative?q", true, "", "", "", "", "/relative", "q"},
      // A port ends at the authority's end: what follows it is no path.
      {"http://localhost:30x", false},
      {"http://localhost:abc/", false},
      {"http://a b", false},
      {"http://[::1", false},
      {"127.0.0.1:3000", false},
      {"http://h/%zz", false},
      {"http://h/\xc3\xa9", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = parseUrl(c.in);
    ASSERT_EQ(u.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->hostAndPort, c.hostAndPort);
    EXPECT_EQ(u->hasPort, c.hasPort);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->path, c.path);
    EXPECT_EQ(u->query, c.query);
  }
}

// What a typed URL becomes when the bytes a URL cannot hold are encoded outside the authority.
TEST(Url, EncodingOutsideTheAuthority) {
  struct Case {
    std::string in;
    std::string path, query, fragment;  // path "!" marks "not a URL"
  };
  const std::vector<Case> cases = {
      {"http://h/My Files/\xc3\xa9t\xc3\xa9", "/My%20Files/%C3%A9t%C3%A9", "", ""},
      {"http://h/a?q=a b&r=\"x\"", "/a", "q=a%20b&r=%22x%22", ""},
      {"http://h/100%?a=%41", "/100%25", "a=%41", ""},
      {"http://h/a#b c#d", "/a", "", "b%20c%23d"},
      {"http://h/[x]{y}|\\^`<>", "/%5Bx%5D%7By%7D%7C%5C%5E%60%3C%3E", "", ""},
      {"http://local host/", "!"},
      {"http://h/a\tb", "!"},
      {"http://h/a\x7f", "!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = parseUrlEncoding(c.in);
    if (c.path == "!") {
      EXPECT_FALSE(u);
      continue;
    }
    ASSERT_TRUE(u);
    EXPECT_EQ(u->host, "h");
    EXPECT_EQ(u->path, c.path);
    EXPECT_EQ(u->query, c.query);
    EXPECT_EQ(u->fragment, c.fragment);
  }
}

TEST(Url, HttpUrlsAndTheirHosts) {
  EXPECT_TRUE(isHttpUrl("https://api.example.com/client/v4/accounts/x?y=1"));
  EXPECT_TRUE(isHttpUrl("http://[::1]:8080"));
  for (const char* bad : {"ftp://example.com/", "not a url", "/client/v4", "http://exa mple.com", "http:///x", "http://[::1/x"})
    EXPECT_FALSE(isHttpUrl(bad)) << bad;

  EXPECT_EQ(hostOfUrl("https://user@api.example.com:8443/secret/path?token=1"), "api.example.com:8443");
  EXPECT_EQ(hostOfUrl("http://[::1]/x"), "[::1]");
  EXPECT_EQ(hostOfUrl("http://localhost:/x"), "localhost");
  EXPECT_EQ(hostOfUrl("not a url"), "\"not a url\"");
}

}  // namespace
}  // namespace wl
