// The quick lane's request parser against the usual path. Whatever head QuickRequest takes, Beast's
// parser (set up and fed as the server does it) must take as the same complete request without a
// body, kept alive, that the server's framing checks let through; it must read the same method,
// target and fields in the same order; and the head going to the origin must be byte for byte what
// RequestHeadWriter writes after the same edits, for an origin with and one without a path and
// query. The first input byte picks a received field to leave out (as the gateway leaves out an
// Authorization field), or none; the rest is what the visitor sent.
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>

#include "http/origin.hpp"
#include "http/proxy_head.hpp"
#include "http/server.hpp"
#include "support.hpp"

namespace {

namespace bhttp = boost::beast::http;
using namespace wl;

// The gateway's edits.
template <class Head>
void forwardingEdits(Head& h, std::string_view host) {
  h.remove("Forwarded");
  h.remove("x-forwarded-for");
  h.remove("X-Forwarded-Host");
  h.remove("X-Forwarded-Proto");
  h.add("X-Forwarded-For", "203.0.113.7");
  h.add("X-Forwarded-Host", host);
  h.add("X-Forwarded-Proto", "https");
}

const std::vector<http::Origin>& origins() {
  static const std::vector<http::Origin> all = [] {
    std::vector<http::Origin> v;
    for (const char* url : {"http://127.0.0.1:8080", "http://127.0.0.1:8080/base?x=1"}) {
      auto o = http::parseOrigin(url);
      if (!o) fuzz::fail("the test origins parse");
      v.push_back(*o);
    }
    return v;
  }();
  return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using fuzz::check;
  if (size == 0) return 0;
  const std::size_t pick = data[0];
  const std::string_view bytes = fuzz::asText(data + 1, size - 1);

  // The lane keeps one parser per thread: a request read before, and edited, must leave nothing
  // behind.
  http::QuickRequest q;
  constexpr std::string_view before = "GET /before HTTP/1.1\r\nHost: before.test\r\nX-Before: 1\r\n\r\n";
  if (q.parse(before) != before.size()) fuzz::fail("the earlier request is taken");
  q.begin()->dropped = true;
  forwardingEdits(q, "before.test");

  const std::size_t n = q.parse(bytes);
  if (n == 0) return 0;
  check(n <= bytes.size() && n <= http::QuickRequest::kMaxHead, "1: a taken head lies within the bytes and the limit");

  http::Exchange::HeaderParser p;
  p.header_limit(1 << 20);
  p.body_limit(boost::none);
  boost::system::error_code ec;
  const std::size_t used = http::putSafely(p, boost::asio::const_buffer(bytes.data(), bytes.size()), ec);
  check(!ec, "1: Beast takes the head without an error");
  check(used == n, "1: Beast reads a head of the same size");
  check(p.is_header_done() && p.is_done(), "1: Beast reads a complete request without a body");
  check(p.keep_alive(), "1: the request keeps the connection");
  const auto& in = p.get().base();
  check(in.version() == 11, "1: the request is HTTP/1.1");
  check(!http::framingFault(in), "1: the server's framing checks let it through");

  check(q.method() == in.method_string(), "2: the same method");
  check(q.target() == in.target(), "2: the same target");
  std::size_t count = 0;
  auto f = in.begin();
  for (const auto& qf : q) {
    check(f != in.end(), "2: as many fields");
    check(qf.name == f->name_string() && qf.value == f->value(), "2: the same fields in the same order");
    check(!qf.dropped, "2: no field is dropped before the edits");
    ++f;
    ++count;
  }
  check(f == in.end(), "2: as many fields");

  // The field left out, if any: its index on both sides, which agree from here on.
  const std::size_t drop = pick % (count + 1);
  bhttp::request_header<> kept = in;
  if (drop < count) kept.erase(std::next(kept.begin(), static_cast<std::ptrdiff_t>(drop)));
  const std::string host(q.value("Host"));
  check(host == in[bhttp::field::host], "2: the same Host value");

  std::string fast, usual;
  for (const auto& o : origins()) {
    // Unedited, then with the edits.
    for (bool edited : {false, true}) {
      check(q.parse(bytes) == n, "1: the same size read again");
      http::RequestHead out;
      if (edited) {
        if (drop < count) (q.begin() + drop)->dropped = true;
        forwardingEdits(q, host);
        http::RequestHeadWriter::reset(out, kept);
        http::RequestHeadWriter::removeConnectionNamed(out);
        forwardingEdits(out, host);
      } else {
        http::RequestHeadWriter::reset(out, in);
        http::RequestHeadWriter::removeConnectionNamed(out);
      }
      fast.clear();
      usual.clear();
      q.append(fast, o);
      http::RequestHeadWriter::append(usual, out, o);
      check(fast == usual, edited ? "3: the same outgoing head with the edits" : "3: the same outgoing head");
    }
  }
  return 0;
}
