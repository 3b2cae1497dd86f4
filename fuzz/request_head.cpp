// A visitor's bytes as a server connection reads them: the request head through Beast's parser
// set up and fed (putSafely) as every connection does it, the server's framing checks, then what
// the handlers look at (target, fields) and the body read under a limit, chunked or not. The
// bytes arrive in pieces, as from a socket; the first input byte sets their size.
#include <algorithm>
#include <cstring>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "http/server.hpp"
#include "http/simple.hpp"
#include "support.hpp"

namespace {

namespace bhttp = boost::beast::http;
using boost::system::error_code;

constexpr std::size_t kBodyLimit = 16384;

// Feeds the parser as the server's read loop does: what is buffered first, then one more piece
// at a time, until the bytes end. Returns the parser's error, or none once `done` holds.
template <class Parser, class Done>
error_code feed(Parser& p, boost::beast::flat_buffer& buf, std::string_view& rest, std::size_t piece, Done done) {
  error_code ec;
  for (;;) {
    if (buf.size() > 0) {
      buf.consume(wl::http::putSafely(p, buf.data(), ec));
      if (done()) return {};
      if (ec && ec != bhttp::error::need_more) return ec;
      ec = {};
    }
    if (rest.empty()) return make_error_code(p.got_some() ? bhttp::error::partial_message : bhttp::error::end_of_stream);
    auto n = std::min(piece, rest.size());
    auto room = buf.prepare(n);
    std::memcpy(room.data(), rest.data(), n);
    buf.commit(n);
    rest.remove_prefix(n);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wl;
  using fuzz::check;
  if (size == 0) return 0;
  std::size_t piece = data[0] == 0 ? size : data[0] * 64u;
  std::string_view rest = fuzz::asText(data + 1, size - 1);
  const std::size_t inputSize = rest.size();

  http::Limits limits;  // the control server and the gateways keep the default header limit
  boost::beast::flat_buffer buf;
  for (;;) {  // requests on one kept-alive connection
    http::Exchange::HeaderParser p;
    p.header_limit(static_cast<std::uint32_t>(limits.headerLimit));
    p.body_limit(boost::none);
    auto ec = feed(p, buf, rest, piece, [&] { return p.is_header_done(); });
    if (ec) return 0;

    // Refused heads are answered and the connection closes.
    if (http::framingFault(p.get().base())) return 0;

    const auto& head = p.get();
    // What the server accepts, the parser frames as the visitor meant: one Host on HTTP/1.1, and
    // a Transfer-Encoding always read as chunked, so that no body byte is taken for a request.
    std::size_t hosts = 0;
    bool coded = false;
    for (const auto& f : head) {
      hosts += f.name() == bhttp::field::host;
      coded = coded || f.name() == bhttp::field::transfer_encoding;
    }
    if (head.version() >= 11) check(hosts == 1, "an accepted HTTP/1.1 request has exactly one Host");
    else check(hosts <= 1, "an accepted request has at most one Host");
    if (coded) check(p.chunked(), "an accepted Transfer-Encoding is read as chunked");
    std::string_view target = head.target();
    check(!target.empty(), "a parsed request has a target");
    auto q = target.find('?');
    std::string path = http::percentDecode(target.substr(0, q), false);
    check(path.size() <= target.size(), "decoding never lengthens a path");
    std::size_t fieldBytes = 0;
    for (const auto& f : head) fieldBytes += f.name_string().size() + f.value().size();
    check(fieldBytes <= inputSize, "fields never hold more than was sent");
    bool keepAlive = p.keep_alive();
    if (p.chunked()) check(!p.content_length(), "a chunked request has no Content-Length");

    if (auto len = p.content_length(); len && *len > kBodyLimit) return 0;  // refused unread
    bhttp::request_parser<bhttp::string_body> body(std::move(p));
    body.body_limit(kBodyLimit);
    ec = feed(body, buf, rest, piece, [&] { return body.is_done(); });
    if (ec) return 0;
    check(body.get().body().size() <= kBodyLimit, "a body is never longer than its limit");
    check(body.get().body().size() <= inputSize, "a body never holds more than was sent");
    if (!keepAlive) return 0;
  }
}
