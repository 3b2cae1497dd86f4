// The quick lane's request parser against the usual path: every head QuickRequest takes must read
// alike in Beast's parser (set up and checked as the server does it), and must go to the origin
// byte for byte as RequestHeadWriter writes it after the same edits. Everything outside its
// plain form is left to the usual path.
#include "http/proxy_head.hpp"
#include "http/server.hpp"

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>

#include <gtest/gtest.h>

namespace wl::http {
namespace {

Origin origin(std::string_view url) {
  auto o = parseOrigin(url);
  EXPECT_TRUE(o) << url;
  return o ? *o : Origin{};
}

// The edits the gateway makes to every request it passes on, the names in another letter case
// than they usually arrive in; the values are the received Host's.
template <class Head>
void forwardingEdits(Head& h, std::string_view host) {
  h.remove("forwarded");
  h.remove("x-forwarded-for");
  h.remove("X-FORWARDED-HOST");
  h.remove("X-Forwarded-Proto");
  h.add("X-Forwarded-For", "203.0.113.7");
  h.add("X-Forwarded-Host", host);
  h.add("X-Forwarded-Proto", "https");
}

// The head at the start of `bytes`, taken by q, as the usual path reads and writes it: Beast's
// parser as the server sets it up, the server's framing checks, the received fields in order;
// then the outgoing head for both origins, without edits and with the gateway's, `drop` (a field's
// index) left out as the gateway leaves out an Authorization field.
void expectAsUsualPath(QuickRequest& q, std::string_view bytes, std::optional<std::size_t> drop = {}) {
  const std::size_t n = q.parse(bytes);
  ASSERT_GT(n, 0u) << "declined";

  Exchange::HeaderParser p;
  p.header_limit(1 << 20);
  p.body_limit(boost::none);
  boost::system::error_code ec;
  const std::size_t used = putSafely(p, boost::asio::const_buffer(bytes.data(), bytes.size()), ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(used, n) << "the head's size";
  EXPECT_TRUE(p.is_header_done());
  EXPECT_TRUE(p.is_done()) << "a request without a body";
  EXPECT_TRUE(p.keep_alive());
  const auto& in = p.get().base();
  EXPECT_EQ(in.version(), 11);
  EXPECT_FALSE(framingFault(in));

  EXPECT_EQ(q.method(), in.method_string());
  EXPECT_EQ(q.target(), in.target());
  std::vector<std::pair<std::string, std::string>> quick, full;
  for (const auto& f : q) quick.emplace_back(f.name, f.value);
  for (const auto& f : in) full.emplace_back(f.name_string(), f.value());
  ASSERT_EQ(quick, full) << "the fields, in order";
  for (const auto& [name, value] : quick) EXPECT_EQ(q.value(name), in[name]) << name;
  EXPECT_EQ(q.value("No-Such-Field"), "");
  const std::string host(q.value("HOST"));

  for (const char* url : {"http://127.0.0.1:8080", "http://127.0.0.1:8080/base?x=1"}) {
    SCOPED_TRACE(url);
    const Origin o = origin(url);

    // Unedited: a fresh parse, since edits stay until the next one.
    ASSERT_EQ(q.parse(bytes), n);
    std::string fast, usual;
    q.append(fast, o);
    RequestHead out;
    RequestHeadWriter::reset(out, in);
    RequestHeadWriter::removeConnectionNamed(out);
    RequestHeadWriter::append(usual, out, o);
    EXPECT_EQ(fast, usual);

    ASSERT_EQ(q.parse(bytes), n);
    bhttp::request_header<> kept = in;
    if (drop) {
      ASSERT_LT(*drop, full.size());
      (q.begin() + *drop)->dropped = true;
      kept.erase(std::next(kept.begin(), static_cast<std::ptrdiff_t>(*drop)));
    }
    forwardingEdits(q, host);
    fast.clear();
    q.append(fast, o);
    RequestHeadWriter::reset(out, kept);
    RequestHeadWriter::removeConnectionNamed(out);
    forwardingEdits(out, host);
    usual.clear();
    RequestHeadWriter::append(usual, out, o);
    EXPECT_EQ(fast, usual) << "with the gateway's edits";
  }
}

std::string fieldsOf(std::size_t count) {
  std::string s;
  for (std::size_t i = 0; i < count; ++i) s += "X-Field-" + std::to_string(i) + ": " + std::to_string(i) + "\r\n";
  return s;
}

// A head of exactly `size` bytes: a Host and one field filled up to it.
std::string headOfSize(std::size_t size) {
  const std::string start = "GET /fill HTTP/1.1\r\nHost: example.test\r\nX-Fill: ";
  const std::string endOfHead = "\r\n\r\n";
  return start + std::string(size - start.size() - endOfHead.size(), 'f') + endOfHead;
}

const std::string kBrowser =
    "GET /app/index.html?lang=en&x=%20y HTTP/1.1\r\n"
    "Host: demo.example.test\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0\r\n"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
    "Accept-Language: en-US,en;q=0.5\r\n"
    "Accept-Encoding: gzip, deflate, br, zstd\r\n"
    "Referer: https://demo.example.test/app/\r\n"
    "Authorization: Basic dXNlcjpwYXNz\r\n"
    "Cookie: session=abc123; theme=dark\r\n"
    "Cookie: other=1\r\n"
    "Upgrade-Insecure-Requests: 1\r\n"
    "Sec-Fetch-Dest: document\r\n"
    "Sec-Fetch-Mode: navigate\r\n"
    "Sec-Fetch-Site: same-origin\r\n"
    "Sec-Fetch-User: ?1\r\n"
    "If-None-Match: \"5f2b-1a\"\r\n"
    "If-Modified-Since: Tue, 01 Oct 2024 10:00:00 GMT\r\n"
    "Priority: u=0, i\r\n"
    "Forwarded: for=198.51.100.1\r\n"
    "X-Forwarded-For: 198.51.100.1\r\n"
    "DNT: 1\r\n"
    "\r\n";

TEST(QuickRequest, TakesPlainHeadsAsTheUsualPathReadsAndWritesThem) {
  struct Case {
    const char* name;
    std::string head;
    std::string after;                  // bytes past the head, left for the next request
    std::optional<std::size_t> drop;    // a field the gateway leaves out
  };
  const std::vector<Case> cases = {
      {"the smallest request", "GET / HTTP/1.1\r\nHost: example.test\r\n\r\n", "", {}},
      {"a browser's page request, its Authorization left out", kBrowser, "", 6},
      {"HEAD with a query", "HEAD /files/a.bin?v=2 HTTP/1.1\r\nHost: example.test:8443\r\nAccept: */*\r\n\r\n", "", {}},
      {"spaces and tabs around values go, those inside stay",
       "GET / HTTP/1.1\r\nHost:\texample.test \t\r\nName:   v  \r\nInner:  a \t b  \r\nTight:x\r\n\r\n", "", 2},
      {"empty values", "GET / HTTP/1.1\r\nEmpty:\r\nHost: example.test\r\nBlank: \t \r\n\r\n", "", 0},
      {"an unusual token method", "M-SEARCH /upnp HTTP/1.1\r\nHost: example.test\r\n\r\n", "", {}},
      {"a method of every token byte", "!#$%&'*+-.^_`|~09azAZ / HTTP/1.1\r\nHost: example.test\r\n\r\n", "", {}},
      {"a lower-case method is its own", "get / HTTP/1.1\r\nHost: example.test\r\n\r\n", "", {}},
      {"names keep their letter case, host in any", "GET / HTTP/1.1\r\nx-lower: a\r\nhOsT: example.test\r\nX-UPPER: B\r\n\r\n", "", {}},
      {"dot segments and encoded bytes in the target",
       "GET /a/./b/../%2e%2e/c%2Fd/?q=1&r=%0d%0a HTTP/1.1\r\nHost: example.test\r\n\r\n", "", {}},
      {"a target of every visible byte",
       "GET /!\"#$%&'()*+,-./09:;<=>?@AZ[\\]^_`az{|}~ HTTP/1.1\r\nHost: example.test\r\n\r\n", "", {}},
      {"names that only look like those of framing or hops",
       "GET / HTTP/1.1\r\nHost: example.test\r\nConnections: a\r\nTE2: b\r\nKeep-Alive-Ish: c\r\n"
       "Content-Lengths: 3\r\nExpected: d\r\nUpgraded: e\r\nTransfer-Encodings: f\r\n\r\n", "", {}},
      {"a repeated field in one run", "GET / HTTP/1.1\r\nHost: example.test\r\nCookie: a=1\r\nCookie: b=2\r\n\r\n", "", 2},
      {"as many fields as it takes", "GET / HTTP/1.1\r\nHost: example.test\r\n" + fieldsOf(QuickRequest::kMaxFields - 1) + "\r\n", "", 5},
      {"a head of the largest size", headOfSize(QuickRequest::kMaxHead), "", {}},
      {"a pipelined request after it",
       "GET /first HTTP/1.1\r\nHost: example.test\r\n\r\n", "GET /second HTTP/1.1\r\nHost: example.test\r\n\r\n", {}},
      {"a head near the largest size, and more bytes than that behind it",
       headOfSize(QuickRequest::kMaxHead - 10), "POST /next HTTP/1.1\r\nHost: example.test\r\nContent-Length: 9000\r\n\r\n" + std::string(9000, 'b'), {}},
  };
  // One parser for all of them, as the lane keeps one per thread: nothing of one request (its
  // fields, edits, dropped marks) may reach the next.
  QuickRequest q;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectAsUsualPath(q, c.head + c.after, c.drop);
    EXPECT_EQ(q.parse(c.head + c.after), c.head.size());
  }
}

TEST(QuickRequest, LeavesEverythingElseToTheUsualPath) {
  const std::string line = "GET / HTTP/1.1\r\n";
  const std::string host = "Host: example.test\r\n";
  const auto with = [&](std::string field) { return line + host + field + "\r\n"; };
  struct Case {
    const char* name;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"nothing", ""},
      {"the request line alone", line},
      {"a field line cut short", line + "Host: exam"},
      {"no blank line yet", line + host},
      {"half the blank line", line + host + "\r"},
      {"obs-fold", with("X-Long: a\r\n b")},
      {"obs-fold by a tab", with("X-Long: a\r\n\tb")},
      {"a bare LF ending a field", line + "Host: example.test\n\r\n"},
      {"a bare LF ending the request line", "GET / HTTP/1.1\nHost: example.test\r\n\r\n"},
      {"a bare LF as the blank line", line + host + "\n"},
      {"a CR inside a value", with("X-A: a\rb\r\n")},
      {"HTTP/1.0", "GET / HTTP/1.0\r\n" + host + "\r\n"},
      {"HTTP/2.0", "GET / HTTP/2.0\r\n" + host + "\r\n"},
      {"a lower-case version", "GET / http/1.1\r\n" + host + "\r\n"},
      {"an absolute-form target", "GET http://example.test/ HTTP/1.1\r\n" + host + "\r\n"},
      {"an authority-form target", "CONNECT example.test:443 HTTP/1.1\r\n" + host + "\r\n"},
      {"the asterisk form", "OPTIONS * HTTP/1.1\r\n" + host + "\r\n"},
      {"two spaces after the method", "GET  / HTTP/1.1\r\n" + host + "\r\n"},
      {"two spaces before the version", "GET /  HTTP/1.1\r\n" + host + "\r\n"},
      {"no method", " / HTTP/1.1\r\n" + host + "\r\n"},
      {"a method that is no token", "GE(T / HTTP/1.1\r\n" + host + "\r\n"},
      {"an empty line before the request", "\r\n" + line + host + "\r\n"},
      {"a byte past ASCII in the target", "GET /caf\xc3\xa9 HTTP/1.1\r\n" + host + "\r\n"},
      {"DEL in the target", "GET /a\x7f HTTP/1.1\r\n" + host + "\r\n"},
      {"Content-Length", with("Content-Length: 0\r\n")},
      {"Content-Length in capitals", with("CONTENT-LENGTH: 5\r\n")},
      {"Transfer-Encoding", with("Transfer-Encoding: chunked\r\n")},
      {"Connection", with("Connection: keep-alive\r\n")},
      {"Connection: close", with("connection: close\r\n")},
      {"Upgrade", with("Upgrade: websocket\r\n")},
      {"Expect", with("Expect: 100-continue\r\n")},
      {"TE", with("TE: trailers\r\n")},
      {"Trailer", with("Trailer: X-Sum\r\n")},
      {"Keep-Alive", with("Keep-Alive: timeout=5\r\n")},
      {"Proxy-Connection", with("Proxy-Connection: keep-alive\r\n")},
      {"Proxy-Authorization", with("Proxy-Authorization: Basic eDp5\r\n")},
      {"Proxy-Authenticate", with("Proxy-Authenticate: Basic\r\n")},
      {"no Host", line + "Accept: */*\r\n\r\n"},
      {"two Hosts", with("host: other.test\r\n")},
      {"a byte past ASCII in a value", with("X-Name: caf\xc3\xa9\r\n")},
      {"a control byte in a value", with("X-A: a\x01 b\r\n")},
      {"NUL in a value", with(std::string("X-A: a\0b\r\n", 10))},
      {"DEL in a value", with("X-A: a\x7f\r\n")},
      {"an empty name", with(": v\r\n")},
      {"a space before the colon", with("X-A : v\r\n")},
      {"a name that is no token", with("X[A]: v\r\n")},
      {"a line without a colon", with("X-A v\r\n")},
      // The usual path's field store keeps the fields of one name together (Beast puts a repeated
      // name after the last field of that name), and the origin gets them in that order.
      {"a repeated name with another between", with("Accept: a\r\nX-Between: 1\r\naccept: b\r\n")},
      {"a repeated Host with another between", line + host + "X-A: 1\r\n" + host + "\r\n"},
      {"one field too many", line + host + fieldsOf(QuickRequest::kMaxFields) + "\r\n"},
      {"a head one byte over the largest size", headOfSize(QuickRequest::kMaxHead + 1)},
  };
  QuickRequest q;
  for (const auto& c : cases) EXPECT_EQ(q.parse(c.bytes), 0u) << c.name;
}

}  // namespace
}  // namespace wl::http
