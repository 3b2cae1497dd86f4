// An origin's answer head as the reverse proxy's own parser reads it, whole and split: the first
// input byte picks the size of each read, the second whether the request was HEAD. Reading in
// pieces must end as reading at once does, and a head that was read must go on to the visitor as
// a head that reads back the same (status, framing) without hop-by-hop fields.
#include <string>

#include "http/proxy.hpp"
#include "support.hpp"

namespace {

using namespace wl;
using boost::system::error_code;
namespace bhttp = boost::beast::http;

constexpr std::size_t kHeaderLimit = 1 << 16;

struct Reading {
  error_code ec;
  std::size_t used = 0;
  bool done = false;
  std::string out;
  int status = 0;
  bool bodyless = false, chunked = false, keepAlive = false;
  std::optional<std::uint64_t> length;
};

Reading read(std::string_view bytes, std::size_t step, bool headRequest, std::size_t limit = kHeaderLimit) {
  http::ResponseHead head;
  http::ResponseHeadParser p(head, limit, headRequest);
  Reading r;
  for (std::size_t have = std::min(step, bytes.size());; have = std::min(have + step, bytes.size())) {
    r.used = p.putHead(bytes.substr(0, have), r.ec);
    fuzz::check(p.headDone() == !r.ec, "a head is done exactly when nothing failed");
    if (p.headDone() || r.ec != bhttp::error::need_more || have == bytes.size()) break;
  }
  r.done = p.headDone();
  if (!r.done) return r;
  fuzz::check(r.used >= 4 && r.used <= bytes.size() && bytes.substr(r.used - 4, 4) == "\r\n\r\n",
              "a head ends with its blank line");
  r.status = head.status();
  r.bodyless = p.bodyless();
  r.chunked = p.chunked();
  r.keepAlive = p.keepAlive();
  r.length = p.contentLength();
  http::ResponseHeadParser::stripHopByHop(head);
  http::ResponseHeadParser::appendHead(r.out, head);
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using fuzz::check;
  if (size < 2) return 0;
  std::size_t step = 1 + data[0] % 64;
  bool headRequest = data[1] & 1;
  std::string_view bytes = fuzz::asText(data + 2, size - 2);

  Reading whole = read(bytes, bytes.size(), headRequest);
  Reading split = read(bytes, step, headRequest);
  check(whole.ec == split.ec && whole.used == split.used && whole.out == split.out,
        "a head split across reads reads as the whole");
  if (!whole.done) return 0;
  check(whole.status >= 100 && whole.status <= 999, "a read head has a three-digit status");
  check(!(whole.chunked && whole.length), "never both a coding and a length");

  // What goes on reads back: same status and framing, nothing hop-by-hop left to strip.
  // A reason phrase filled in may have made it longer than the limit.
  Reading back = read(whole.out, whole.out.size(), headRequest, 2 * kHeaderLimit);
  check(back.done, "the head passed on reads back as a whole head");
  check(back.used == whole.out.size(), "the head passed on ends where its blank line is");
  check(back.status == whole.status, "the head passed on keeps the status");
  check(back.out == whole.out, "nothing hop-by-hop is passed on");
  // (unless Connection named it: the proxy then adds its own)
  check(!back.length || back.length == whole.length, "the head passed on keeps the length");
  return 0;
}
