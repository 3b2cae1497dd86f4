// Moving bodies between the visitor and the origin: a request's body to the origin, an answer's
// head and body to the visitor (copied by length, or piece by piece when chunked or ended by the
// close), and the byte pipe after a protocol switch. Internal to the reverse proxy.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "http/proxy_stream.hpp"

namespace wl::http::proxy {

// How sending a request's body to the origin ended.
struct Uploaded {
  enum Outcome {
    done,
    visitorFailed,   // the visitor went away or stopped sending
    badBody,         // the visitor's chunked framing is broken
    originFailed,    // a write to the origin failed (it may have answered and closed)
    originAnswered,  // the origin sent something before it had the whole body
  };
  Outcome outcome = done;
  error_code ec;
};

// The slowest a request body may arrive: minRate bytes per second once grace has passed (0: no
// minimum).
struct BodyPace {
  std::uint64_t minRate = 0;
  Duration grace{0};
};

// Relays the rest of the request's body to the origin: by its length, or decoded and encoded
// again when chunked, so that the framing the origin sees is ours.
asio::awaitable<Uploaded> upload(Exchange& ex, Downstream& down, Upstream& u, std::uint64_t bodyLeft, bool chunked,
                                 BodyPace pace);

// Completes when the origin has sent something (or closed) on a connection that is sending a
// request body.
asio::awaitable<void> originSpeaks(Upstream& u);

// Reads until the parser has a whole head; end_of_stream when the origin closed before a byte.
// `afterRequest`: the first read follows a request just sent, so that when the last answer's read
// emptied the socket it waits for the socket's next event without trying it first. A read that
// empties the socket marks it so (readArrival): every other read of the origin in the same
// exchange is preceded by forgetEmptied, here and in the relays.
asio::awaitable<error_code> readHead(Upstream& u, ResponseHeadParser& p, bool afterRequest);

// Up to this much of a body's rest is collected before the head goes on (never by waiting).
constexpr std::size_t kCoalesce = 64 * 1024;

// Origins often write the head and a short body in separate segments, and the head alone may
// have been read: what has arrived since of the rest of a body of `length` bytes is taken into
// u.buf without waiting, when that rest is at most kCoalesce, so that such an answer goes on in
// one write rather than two. A byte past the body is taken too when one has come: u.buf then
// holds more than the body, and the connection does not go back to the pool.
void takeArrived(Upstream& u, std::uint64_t length);

// Writes what the visitor's socket takes at once of a head and a body held in the origin
// connection's buffer, and copies the rest into `rest`, so that the connection can go back to
// the pool before the visitor has taken everything. `direct` is the visitor's socket in
// non-blocking mode, or null when it must not be written without waiting (all goes to `rest`).
error_code writeNowOrKeep(tcp::socket* direct, const std::array<asio::const_buffer, 2>& answer, std::string& rest);

// An answer of known length: u.head, then `length` body bytes as they come, with no parsing.
// False when either side failed.
asio::awaitable<bool> relayByLength(Downstream& down, Upstream& u, std::uint64_t length);

// An answer that is chunked (parsed by p and decoded) or ended by the close: each piece goes on
// as soon as it has arrived, chunk-encoded again when chunkOut. u.head goes first, at once when
// nothing of the body has arrived yet (an event stream opens with it). headSent tells whether any
// of the answer has gone to the visitor. False when either side failed.
asio::awaitable<bool> relayPieces(Downstream& down, Upstream& u, ResponseHeadParser& p, bool upChunked, bool chunkOut,
                                  bool& headSent);

// After a 101 the connection carries another protocol: bytes are copied both ways until each
// side has finished. An end of stream is passed on as a half close; any failure ends both.
asio::awaitable<void> pipeUpgraded(Exchange& ex, Downstream& down, Upstream& u);

}  // namespace wl::http::proxy
