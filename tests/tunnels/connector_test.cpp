/*
 * Tests the helpers around the tunnel connector without running one: target checks, the reserved
 * metrics port, redaction, the search for a public URL, the child's environment and the metrics
 * parser. The port test uses real loopback sockets, and the environment test sets two process
 * variables and clears them again; the others compare results for literal text.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tunnels/connector.hpp"
#include "tunnels/monitor.hpp"

namespace wl::tunnels {
namespace {

TEST(ValidateTarget, Table) {
  const std::string invalid = "Enter a valid local URL";
  const std::string scheme = "Use an http:// or https:// local URL without credentials or a fragment";
  const std::string host = "Use localhost, 127.0.0.1, or ::1";
  const std::string port = "Port must be between 1 and 65535";
  struct Case {
    std::string in, out, error;
  };
  const std::vector<Case> cases = {
      {"http://localhost:3000", "http://localhost:3000", ""},
      {"  HTTP://localhost:3000/app?x=1  ", "http://localhost:3000/app?x=1", ""},
      {"https://127.0.0.2", "https://127.0.0.2", ""},
      {"http://[::1]:8080/", "http://[::1]:8080/", ""},
      {"http://127.255.0.1:1", "http://127.255.0.1:1", ""},
      {"http://localhost:3000#", "http://localhost:3000", ""},
      {"127.0.0.1:3000", "", invalid},
      {"http://localhost:abc", "", invalid},
      {"http://local host", "", invalid},
      {"localhost:3000", "", scheme},
      {"ftp://localhost", "", scheme},
      {"http://user:pw@localhost:3000", "", scheme},
      {"http://localhost:3000/#frag", "", scheme},
      {"http://192.168.1.5:3000", "", host},
      {"http://LOCALHOST:3000", "", host},
      {"http://localhost.evil.com", "", host},
      {"http://127.000.0.1", "", host},
      {"http://[::2]:80", "", host},
      {"http://0.0.0.0:80", "", host},
      {"http://localhost:0", "", port},
      {"http://localhost:65536", "", port},
      {"http://localhost:999999", "", port},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = validateTarget(c.in);
    // An empty error marks a case that must be accepted with exactly the text in out.
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(*r, c.out);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.error);
    }
  }
}

// A loopback socket bound to `port`, with SO_REUSEADDR when `reuse` (as the connector binds its
// metrics listener) and then listening; -1 when the bind is refused.
int bindLoopback(int port, bool reuse) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  // On Linux two sockets can bind the same port when both set SO_REUSEADDR and neither is
  // listening. A bind without the option therefore fails while the port is held.
  if (reuse) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The port stays out of everyone else's reach until the run ends, yet the connector can listen
// on it: released at once, another bind could take it before the connector starts.
TEST(MetricsPort, HeldForTheConnectorAlone) {
  auto reserved = MetricsPort::reserve();
  ASSERT_TRUE(reserved) << reserved.error().message;
  const std::string address = reserved->address();
  ASSERT_TRUE(address.starts_with("127.0.0.1:")) << address;
  int port = std::stoi(address.substr(10));
  ASSERT_GT(port, 0);

  EXPECT_EQ(bindLoopback(port, false), -1) << "another program took the held port";
  int connector = bindLoopback(port, true);
  EXPECT_GE(connector, 0) << "the connector could not listen on its port";
  if (connector >= 0) ::close(connector);

  // The moved-from object still exists here, and the hold must now belong to moved alone. Its own
  // move into the inner scope then ends the hold.
  MetricsPort moved = std::move(*reserved);
  EXPECT_EQ(moved.address(), address);
  EXPECT_EQ(bindLoopback(port, false), -1) << "the port was let go by a move";
  { MetricsPort gone = std::move(moved); }
  int after = bindLoopback(port, false);
  EXPECT_GE(after, 0) << "the port stayed held after the run";
  if (after >= 0) ::close(after);
}

TEST(Redact, SecretsThenTokens) {
  std::string token = "eyJ" + std::string(40, 'k');
  // The empty entry must be skipped, since an empty text matches at every position.
  EXPECT_EQ(redactCloudSecrets("a SECRET b SECRET", {"", "SECRET"}), "a [redacted] b [redacted]");
  EXPECT_EQ(redactCloudSecrets("t=" + token + ";", {}), "t=[redacted-token];");
  // A token is known by its form: "eyJ" with 40 more characters is replaced, but "eyJabc" is too
  // short to count.
  EXPECT_EQ(redactCloudSecrets("short eyJabc", {}), "short eyJabc");
}

TEST(PublicURL, FoundInConnectorLines) {
  EXPECT_EQ(findPublicURL("|  https://blue-sky-42.trycloudflare.com   |"), "https://blue-sky-42.trycloudflare.com");
  // The result ends with the host name, so the path is cut off. The cases below need a real dot
  // before "com", nothing after it and https.
  EXPECT_EQ(findPublicURL("https://api.trycloudflare.com/tunnel"), "https://api.trycloudflare.com");
  EXPECT_EQ(findPublicURL("https://x.trycloudflarexcom"), "");
  EXPECT_EQ(findPublicURL("https://x.trycloudflare.comm"), "");
  EXPECT_EQ(findPublicURL("http://x.trycloudflare.com"), "");
}

TEST(Environment, DomainConnectorDropsTunnelVariables) {
  setenv("TUNNEL_ORIGIN_CERT", "x", 1);
  setenv("CLOUDFLARE_API_TOKEN", "y", 1);
  auto env = connectorEnvironment("tok");
  EXPECT_EQ(env.back(), "TUNNEL_TOKEN=tok");
  // The loop stops before the last entry, which is the connector's own TUNNEL_TOKEN.
  for (std::size_t i = 0; i + 1 < env.size(); ++i) {
    EXPECT_FALSE(env[i].starts_with("TUNNEL_"));
    EXPECT_FALSE(env[i].starts_with("CLOUDFLARE_"));
  }
  unsetenv("TUNNEL_ORIGIN_CERT");
  unsetenv("CLOUDFLARE_API_TOKEN");
}

TEST(ParseMetrics, SumsKnownSeries) {
  std::string text =
      "# HELP cloudflared_tunnel_total_requests x\n"
      "cloudflared_tunnel_total_requests{a=\"1\"} 3\n"
      "cloudflared_tunnel_total_requests{a=\"2\"} 4.5\n"
      "cloudflared_tunnel_request_errors 2\n"
      "cloudflared_tunnel_request_errors{x=\"y\"} NaN\n"
      "cloudflared_tunnel_concurrent_requests_per_tunnel +Inf\n"
      "cloudflared_tunnel_concurrent_requests_per_tunnel 1\n"
      "other_metric 100\n"
      "cloudflared_tunnel_total_requests\n"
      "cloudflared_tunnel_total_requests bogus\n";
  // The requests add up to 3 + 4.5 = 7.5. NaN, +Inf, a missing value and "bogus" are passed over
  // without spoiling the sums, and other_metric is not counted.
  Sample s = parseMetrics(text);
  EXPECT_EQ(s.time, 0);
  EXPECT_DOUBLE_EQ(s.requests, 7.5);
  EXPECT_DOUBLE_EQ(s.errors, 2);
  EXPECT_DOUBLE_EQ(s.concurrent, 1);
  // A line over 64 KiB ends the reading with what was summed so far.
  std::string cut = "cloudflared_tunnel_total_requests 1\n" + std::string(70000, 'x') + "\ncloudflared_tunnel_total_requests 5\n";
  // The 5 after the long line is not read, so the sum stays 1.
  EXPECT_DOUBLE_EQ(parseMetrics(cut).requests, 1);
}

// Found by fuzzing: finite values whose sum overflows gave an infinite sample, which the state
// answer's JSON can only write as null.
TEST(ParseMetrics, SumsStayFinite) {
  std::string text =
      "cloudflared_tunnel_total_requests{conn=\"0\"} 1e308\n"
      "cloudflared_tunnel_total_requests{conn=\"1\"} 1e308\n"
      "cloudflared_tunnel_request_errors -1.7e308\n"
      "cloudflared_tunnel_request_errors -1.7e308\n"
      "cloudflared_tunnel_request_errors 1\n";
  Sample s = parseMetrics(text);
  // 1e308 twice would pass the largest double, about 1.8e308, so the sum must stay at its last
  // finite value.
  EXPECT_DOUBLE_EQ(s.requests, 1e308);
  EXPECT_DOUBLE_EQ(s.errors, -1.7e308 + 1);
}

}  // namespace
}  // namespace wl::tunnels
