// An origin's answer as the reverse proxy reads it (readAnswer: the proxy's own head parser, then
// the body by its framing, chunked ones decoded in pieces). The first input byte sets the piece
// size, the second whether the request was HEAD. The head that would go on to the visitor must
// read back as a well-formed head without hop-by-hop fields.
#include <limits>

#include <boost/beast/http/basic_parser.hpp>

#include "core/text.hpp"
#include "http/proxy.hpp"
#include "support.hpp"

namespace {

namespace bhttp = boost::beast::http;
using boost::system::error_code;

// Reads a head back without storing its fields (Beast's own store refuses fields of 64 KiB,
// which the proxy passes on).
class HeadReader : public bhttp::basic_parser<false> {
 public:
  int status = 0;
  bool hopByHop = false;

 private:
  using sv = boost::beast::string_view;
  void on_request_impl(bhttp::verb, sv, sv, int, error_code&) override {}
  void on_response_impl(int code, sv, int, error_code&) override { status = code; }
  void on_field_impl(bhttp::field id, sv, sv, error_code&) override {
    using F = bhttp::field;
    for (F f : {F::connection, F::keep_alive, F::proxy_connection, F::te, F::trailer, F::transfer_encoding, F::upgrade})
      if (id == f) hopByHop = true;
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(sv body, error_code&) override { return body.size(); }
  void on_chunk_header_impl(std::uint64_t, sv, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, sv body, error_code&) override { return body.size(); }
  void on_finish_impl(error_code&) override {}
};

constexpr std::size_t kHeaderLimit = 1 << 20;  // ProxyOptions::responseHeaderLimit

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wl;
  using fuzz::check;
  if (size < 2) return 0;
  std::size_t piece = 1 + data[0] * 64u;
  bool headRequest = data[1] & 1;
  std::string_view bytes = fuzz::asText(data + 2, size - 2);

  http::AnswerReading r = http::readAnswer(bytes, kHeaderLimit, piece, headRequest);
  if (r.head.empty()) return 0;
  check(r.status >= 100 && r.status <= 999, "a read answer has a three-digit status");
  check(r.status >= 200 || r.status == 101, "interim answers are passed over");
  check(r.body.size() <= bytes.size(), "a body never holds more than was received");
  if (r.length && !r.chunked) check(r.body.size() <= *r.length, "a body never runs past its length");

  HeadReader back;
  back.header_limit(std::numeric_limits<std::uint32_t>::max());
  back.body_limit(boost::none);  // the proxy sets none either
  error_code ec;
  std::size_t used = back.put(boost::asio::buffer(r.head), ec);
  check(!ec && back.is_header_done(), "the head passed on reads back as a whole head");
  check(used == r.head.size(), "the head passed on ends where its blank line is");
  check(back.status == r.status, "the head passed on keeps the status");
  check(!back.hopByHop, "no hop-by-hop field is passed on");
  return 0;
}
