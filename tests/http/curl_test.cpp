/*
 * Checks the HTTP client against a live web service on loopback, whose routes are set from a JSON
 * table before each fixture test. An answer with an HTTP error status still counts as a result and
 * is returned with its body. Failures are transport errors, bodies over the size limit and errors
 * returned by a streaming sink, and the tests pin down their kind and wording.
 */
#include "http/curl.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "provisioning/web_service.hpp"

namespace wl::http {
namespace {

using nlohmann::json;
using test::webService;

// A loopback port on which nothing listens.
int closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed port asks bind for a free one, which getsockname then reports. The socket is closed
  // without ever listening, so a connection to that port is refused.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// /ten and /eleven lie on either side of the 10-byte limit used below, and /big-unsized sends
// 1048576 bytes. /missing has no entry, which is what gives its 404.
const json kRoutes = {
    {"/hello", {{"body", "hello"}}},
    {"/forbidden", {{"status", 403}, {"body", "no"}}},
    {"/custom", {{"status", 418}, {"reason", "Teapot Here"}}},
    {"/bare", {{"status", 204}, {"reason", ""}}},
    {"/moved", {{"status", 302}, {"location", "/hello"}, {"body", "moved"}}},
    {"/loop", {{"status", 302}, {"location", "/loop"}}},
    {"/to-file", {{"status", 302}, {"location", "file:///etc/passwd"}}},
    {"/ten", {{"body", "0123456789"}}},
    {"/eleven", {{"body", "0123456789A"}}},
    {"/eleven-unsized", {{"body", "0123456789A"}, {"unsized", true}}},
    {"/big-unsized", {{"zeros", 1 << 20}, {"unsized", true}}},
    {"/drop", {{"drop", true}}},
    {"/hang", {{"hang", true}}},
    {"/echo", {{"echo", true}}},
};

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override { webService().setRoutes(kRoutes); }
  std::string url(const std::string& path) { return webService().url(path); }
  std::string host() { return "127.0.0.1:" + std::to_string(webService().port()); }
};

struct GetCase {
  const char* path;
  bool follow;
  // 0 sets no limit, as the rows with 0 still get their bodies. A limit is inclusive: the ten
  // bytes of /ten pass with 10.
  std::size_t maxBytes;
  int status;              // 0: the request fails
  const char* statusLine;  // or the start of the error message (after "Request to <host> failed: ")
  const char* body;
};

TEST_F(ClientTest, AnswersAndFailuresOfGet) {
  const GetCase cases[] = {
      {"/hello", false, 0, 200, "200 OK", "hello"},
      {"/forbidden", false, 0, 403, "403 Forbidden", "no"},
      {"/custom", false, 0, 418, "418 Teapot Here", ""},
      {"/bare", false, 0, 204, "204 No Content", ""},
      {"/missing", false, 0, 404, "404 Not Found", "not found\n"},
      {"/moved", false, 0, 302, "302 Found", "moved"},
      {"/moved", true, 0, 200, "200 OK", "hello"},
      {"/ten", false, 10, 200, "200 OK", "0123456789"},
      {"/loop", true, 0, 0, "Maximum (10) redirects followed", ""},
      {"/to-file", true, 0, 0, "Protocol \"file\" not supported", ""},
      {"/drop", false, 0, 0, "Empty reply from server", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ClientOptions o;
    o.followRedirects = c.follow;
    o.maxResponseBytes = c.maxBytes;
    auto res = Client(o).get(url(c.path));
    // Rows with 403 or 404 do not come here, as those are answers. /loop does: its message must be
    // the host with its port, then "Maximum (10) redirects followed".
    if (c.status == 0) {
      ASSERT_FALSE(res.ok());
      EXPECT_EQ(res.error().status, kTransportError);
      EXPECT_FALSE(responseTooLarge(res.error()));
      EXPECT_TRUE(res.error().message.starts_with("Request to " + host() + " failed: " + c.statusLine))
          << res.error().message;
      continue;
    }
    ASSERT_TRUE(res.ok()) << res.error().message;
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->statusLine, c.statusLine);
    EXPECT_EQ(res->body, c.body);
  }
}

TEST_F(ClientTest, BodyOverTheLimitIsItsOwnError) {
  for (const char* path : {"/eleven", "/eleven-unsized", "/big-unsized"}) {
    SCOPED_TRACE(path);
    ClientOptions o;
    o.maxResponseBytes = 10;
    auto res = Client(o).get(url(path));
    ASSERT_FALSE(res.ok());
    EXPECT_TRUE(responseTooLarge(res.error()));
    // The size error has its own wording, without the "Request to" and "failed" of transport
    // errors, and is the same for the three bodies.
    EXPECT_EQ(res.error().message, "Response from " + host() + " exceeds 10 bytes");
  }
}

TEST_F(ClientTest, ConnectionRefusedAndTimeOutAreSentences) {
  int port = closedPort();
  auto refused = Client().get("http://127.0.0.1:" + std::to_string(port) + "/");
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().message.starts_with("Request to 127.0.0.1:" + std::to_string(port) +
                                                  " failed: Failed to connect to 127.0.0.1 port " +
                                                  std::to_string(port)))
      << refused.error().message;
  // Without a closing full stop the text can be placed inside a longer sentence.
  EXPECT_FALSE(refused.error().message.ends_with("."));

  ClientOptions o;
  o.timeout = std::chrono::milliseconds(300);
  auto start = std::chrono::steady_clock::now();
  auto slow = Client(o).get(url("/hang"));
  ASSERT_FALSE(slow.ok());
  EXPECT_TRUE(slow.error().message.starts_with("Request to " + host() + " failed: Operation timed out after"))
      << slow.error().message;
  // Ten times the timeout of 300 ms: loose enough for a slow machine, yet it shows that the option
  // ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST_F(ClientTest, SendsMethodHeadersAndBody) {
  struct Case {
    const char* method;
    const char* body;
  };
  for (const Case& c : {Case{"POST", "{\"a\":1}"}, Case{"PUT", "x"}, Case{"PATCH", "y"}, Case{"DELETE", ""},
                        Case{"GET", ""}}) {
    SCOPED_TRACE(c.method);
    ClientRequest r;
    r.method = c.method;
    r.url = url("/echo");
    r.headers = {"Authorization: Bearer abc", "Content-Type: application/json"};
    r.body = c.body;
    auto res = Client().send(r);
    ASSERT_TRUE(res.ok()) << res.error().message;
    auto echo = json::parse(res->body);
    EXPECT_EQ(echo["method"], c.method);
    EXPECT_EQ(echo["body"], c.body);
    EXPECT_EQ(echo["headers"]["Authorization"], "Bearer abc");
    EXPECT_EQ(echo["headers"]["User-Agent"], "Wayloft");
    // libcurl can add Expect: 100-continue by itself and then hold the body back while it waits
    // for an interim answer.
    EXPECT_FALSE(echo["headers"].contains("Expect"));
    EXPECT_EQ(res->header("content-type"), "application/json");
  }
}

TEST_F(ClientTest, StreamsSuccessfulBodiesAndKeepsOthers) {
  std::size_t total = 0;
  int chunks = 0;
  ClientRequest r;
  r.url = url("/big-unsized");
  auto res = Client().stream(r, [&](std::string_view chunk) -> Status {
    total += chunk.size();
    ++chunks;
    return {};
  });
  ASSERT_TRUE(res.ok()) << res.error().message;
  EXPECT_EQ(total, 1u << 20);
  EXPECT_GT(chunks, 1);
  // The chunks went to the sink, so the 1048576 bytes are not kept in the result as well.
  EXPECT_TRUE(res->body.empty());

  // The body of an error status bypasses the sink and stays in the result, so a sink that writes a
  // file is not handed error text.
  r.url = url("/forbidden");
  bool called = false;
  res = Client().stream(r, [&](std::string_view) -> Status {
    called = true;
    return {};
  });
  ASSERT_TRUE(res.ok());
  EXPECT_FALSE(called);
  EXPECT_EQ(res->statusLine, "403 Forbidden");
  EXPECT_EQ(res->body, "no");

  // The sink's error ends the transfer and is what the caller gets.
  r.url = url("/big-unsized");
  int calls = 0;
  res = Client().stream(r, [&](std::string_view) -> Status {
    ++calls;
    return Error("Disk full on purpose");
  });
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().message, "Disk full on purpose");
  EXPECT_EQ(calls, 1);

  ClientOptions o;
  // The limit holds for streamed bodies too. This sink accepts whatever it gets, so the limit
  // alone ends the transfer.
  o.maxResponseBytes = 1000;
  res = Client(o).stream(r, [](std::string_view) -> Status { return {}; });
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(responseTooLarge(res.error()));
}

TEST(ReasonPhrase, StandardTexts) {
  EXPECT_EQ(reasonPhrase(403), "Forbidden");
  EXPECT_EQ(reasonPhrase(200), "OK");
  // An unknown code gives an empty text, not an error.
  EXPECT_EQ(reasonPhrase(799), "");
}

}  // namespace
}  // namespace wl::http
