#include "http/proxy.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/text.hpp"
#include "http/arrival_read.hpp"
#include "http/proxy_pool.hpp"
#include "http/proxy_relay.hpp"
#include "http/sys_calls.hpp"

namespace wl::http {

using namespace proxy;

namespace {

constexpr std::string_view kBusy = "Local application busy. Try again in a moment.";

}  // namespace

struct ReverseProxy::Impl {
  Origin origin;
  ProxyOptions opts;
  UpstreamPool pool;
  // The quick lane's kept-alive origin connections on the lane loops: a list per loop, under this
  // key (LaneLoop::slot), and how many of the idle bound the lists hold over all loops.
  const std::uint64_t laneKey = LaneLoop::newKey();
  std::shared_ptr<std::atomic<std::size_t>> laneIdle = std::make_shared<std::atomic<std::size_t>>(0);

  Impl(asio::io_context& io, Origin o, ProxyOptions p)
      : origin(std::move(o)), opts(std::move(p)), pool(io, origin, opts) {}
  ~Impl() { LaneLoop::dropEverywhere(laneKey); }

  asio::awaitable<void> serve(Exchange& ex);
  // The proxy's own refusal of a request: status and sentence.
  asio::awaitable<void> refuse(Exchange& ex, bhttp::status status, std::string_view message);
  // The answer when the origin failed before its answer began.
  asio::awaitable<void> fail(Exchange& ex, const error_code& ec);
};

namespace {

// Room under the idle bound that a lane takes at once within a batch (LaneIdle).
constexpr std::size_t kRoomAhead = 4;

// A turn with the origin (UpstreamPool::acquire), given back when it ends or earlier.
class Turn {
 public:
  Turn() = default;
  explicit Turn(UpstreamPool& pool) : pool_(&pool) {}
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;
  ~Turn() { release(); }
  void release() {
    if (auto* p = std::exchange(pool_, nullptr)) p->release();
  }
  // Takes over another's turn (after giving up its own).
  void take(Turn& other) {
    release();
    pool_ = std::exchange(other.pool_, nullptr);
  }
  // Ends the hold without giving the turn back: the caller keeps it (laneGiveBack).
  bool forget() { return std::exchange(pool_, nullptr) != nullptr; }

 private:
  UpstreamPool* pool_ = nullptr;
};

// What the quick lane of one thread keeps of one proxy on that thread's loop, touched by that
// thread only: the kept-alive origin connections, oldest first, and within a batch, the counts
// shared by every thread that it would otherwise give back and take again at each request (each
// such change moves a cache line between the threads' cores). The batch's end settles them.
struct LaneIdle {
  std::vector<std::unique_ptr<Upstream>> idle;
  std::shared_ptr<std::atomic<std::size_t>> count;  // Impl::laneIdle
  std::shared_ptr<Turns> turns;                     // the pool's
  std::size_t held = 0;   // of *count: idle.size(), and within a batch room for more
  std::size_t spare = 0;  // turns taken that no request holds, within a batch
  bool settling = false;  // at the batch's end

  ~LaneIdle() {
    count->fetch_sub(held, std::memory_order_relaxed);
    turns->release(spare);
  }
  void settleAtBatchEnd(LaneLoop& loop) {
    if (std::exchange(settling, true)) return;
    loop.atBatchEnd(&LaneIdle::settle, this);
  }
  // Room that no kept connection fills goes back to the count: at once, or at the batch's end.
  void giveBackRoom(LaneLoop& loop) {
    if (held == idle.size()) return;
    if (loop.draining()) return settleAtBatchEnd(loop);
    returnRoom();
  }

 private:
  void returnRoom() {
    if (held > idle.size()) count->fetch_sub(held - idle.size(), std::memory_order_relaxed);
    held = idle.size();
  }
  static void settle(void* self) {
    auto& list = *static_cast<LaneIdle*>(self);
    list.settling = false;
    list.returnRoom();
    list.turns->release(std::exchange(list.spare, 0));
  }
};

LaneIdle& laneIdleOf(ReverseProxy::Impl& impl, LaneLoop& loop) {
  auto& slot = loop.slot(impl.laneKey);
  if (!slot) {
    auto list = std::make_shared<LaneIdle>();
    list->count = impl.laneIdle;
    list->turns = impl.pool.turns();
    slot = std::move(list);
  }
  return *static_cast<LaneIdle*>(slot.get());
}

// A turn for a quick request: one that the lane kept in this batch, or one of the pool's.
bool laneTurn(ReverseProxy::Impl& impl, LaneLoop* loop) {
  if (loop && loop->draining()) {
    LaneIdle& list = laneIdleOf(impl, *loop);
    // Not while others wait: they go first.
    if (list.spare > 0 && list.turns->nobodyWaits()) {
      --list.spare;
      return true;
    }
  }
  return impl.pool.tryAcquire();
}

// Gives a quick request's turn back: kept for the batch's next request while nobody waits.
void laneGiveBack(ReverseProxy::Impl& impl, LaneLoop* loop, Turn& turn) {
  if (!turn.forget()) return;
  if (loop && loop->draining() && impl.pool.turns()->nobodyWaits()) {
    LaneIdle& list = laneIdleOf(impl, *loop);
    ++list.spare;
    list.settleAtBatchEnd(*loop);
    return;
  }
  impl.pool.release();
}

// The newest usable one: neither past the idle time-out nor reported since it went idle (the
// origin sent something unasked, or closed it).
std::unique_ptr<Upstream> laneTake(ReverseProxy::Impl& impl, LaneLoop& loop) {
  LaneIdle& list = laneIdleOf(impl, loop);
  if (list.idle.empty()) return nullptr;
  auto& idle = list.idle;
  const auto now = loop.now();
  auto live = std::find_if(idle.begin(), idle.end(), [&](const auto& u) { return now - u->idleSince < impl.opts.idleTimeout; });
  idle.erase(idle.begin(), live);
  // Within a batch, the room they held is kept for the connections that come back in it.
  list.giveBackRoom(loop);
  while (!idle.empty()) {
    auto u = std::move(idle.back());
    idle.pop_back();
    list.giveBackRoom(loop);
    if (u->lane && u->lane->seen == 0 && u->sock.is_open()) {
      u->reused = true;
      return u;
    }
  }
  return nullptr;
}

// Keeps one for the thread's next quick request; false when it is not kept (the proxy closed,
// or as many kept as it may keep), and then the caller closes it.
bool lanePut(ReverseProxy::Impl& impl, LaneLoop& loop, std::unique_ptr<Upstream>& u) {
  const std::size_t max = impl.opts.maxIdleConnections;
  if (max == 0 || impl.pool.closed()) return false;
  LaneIdle& list = laneIdleOf(impl, loop);
  if (list.held == list.idle.size()) {
    // Room under the bound: for this one, and within a batch for a few more that come back in it.
    std::size_t n = list.count->load(std::memory_order_relaxed);
    std::size_t more = 0;
    do {
      const std::size_t used = n + impl.pool.idleConnections();
      if (used >= max) return false;
      more = loop.draining() ? std::min(kRoomAhead, max - used) : 1;
    } while (!list.count->compare_exchange_weak(n, n + more, std::memory_order_relaxed));
    list.held += more;
    if (loop.draining()) list.settleAtBatchEnd(loop);
  }
  u->idleSince = loop.now();
  list.idle.push_back(std::move(u));
  return true;
}

// For the usual path, when the pool has none: one that the calling thread's lane keeps, off the
// lane.
std::unique_ptr<Upstream> takeFromLane(ReverseProxy::Impl& impl, const asio::any_io_executor& here) {
  LaneLoop* loop = LaneLoop::here(here);
  if (!loop) return nullptr;
  // Looked at as the pool's are (UpstreamPool::takeFrom): a body may go out on it.
  while (auto u = laneTake(impl, *loop)) {
    leaveLane(*u);
    if (u->quiet()) return u;
  }
  return nullptr;
}

// How the final answer's body goes on.
struct Framing {
  bool bodyless = false;
  bool upChunked = false;
  std::optional<std::uint64_t> upLength;
  bool chunkOut = false;         // chunked towards the visitor
  bool originKeepAlive = false;  // the origin connection can serve another request
};

// The final answer's head as the visitor gets it, written into u.head, and how its body goes on.
// keepAlive: whether the visitor's connection goes on after the answer, as far as its request
// goes; cleared when this answer ends it. earlyAnswer: the origin answered before it had the
// whole body.
Framing finalHead(const ProxyOptions& opts, Upstream& u, ResponseHeadParser& rp, bool visitor11, bool earlyAnswer,
                  bool& keepAlive) {
  ResponseHead& res = u.response;
  Framing f;
  f.bodyless = rp.bodyless();
  f.upChunked = rp.chunked();
  f.upLength = rp.contentLength();
  const bool untilClose = !f.bodyless && !f.upChunked && !f.upLength;
  // After an early answer the origin has a body it did not read, or only part of one.
  f.originKeepAlive = rp.keepAlive() && !untilClose && !earlyAnswer;

  ResponseHeadParser::stripHopByHop(res);
  if (!f.bodyless) {
    if (f.upLength) {
      rp.passLength(res);
    } else if (visitor11) {
      res.add("Transfer-Encoding", "chunked");
      f.chunkOut = true;
    } else {
      keepAlive = false;  // an HTTP/1.0 visitor learns the end from the connection's close
    }
  }
  if (opts.modifyResponse) opts.modifyResponse(res);
  if (visitor11 && !keepAlive) res.set("Connection", "close");
  if (!visitor11 && keepAlive) res.set("Connection", "keep-alive");
  u.head.clear();
  ResponseHeadParser::appendHead(u.head, res);
  return f;
}

// One exchange through the proxy. run() goes through its phases in order: an origin connection,
// the outgoing head, the request's body, then the origin's answer (interim ones, a protocol
// switch, or the final one). A phase that ends the exchange answers the visitor itself and
// returns false.
class Call {
 public:
  Call(ReverseProxy::Impl& impl, Exchange& ex, Turn& turn);
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
  ~Call() {
    if (hooked_) ex_.onShutdown(nullptr);
  }

  asio::awaitable<void> run();
  // The rest of an exchange that the quick lane began: the request went to the origin on u, and
  // the answer's head was read into `read` (or reading it failed with readError).
  asio::awaitable<void> resume(std::unique_ptr<Upstream> u, ResponseHeadParser* read, error_code readError);

 private:
  void hook();
  void writeHead();
  asio::awaitable<bool> sendHead();
  asio::awaitable<bool> sendBody();
  asio::awaitable<void> relayAnswer(ResponseHeadParser* read = nullptr, error_code readError = {});
  asio::awaitable<void> switchProtocols();
  asio::awaitable<bool> passInterim();
  asio::awaitable<void> relayFinal(ResponseHeadParser& rp);
  Framing editFinalHead(ResponseHeadParser& rp);

  asio::awaitable<bool> dialFresh();
  asio::awaitable<bool> redial();
  void setCurrent(Upstream* u) { current_ = u; }
  void giveBack(bool originKeepAlive);

  ReverseProxy::Impl& impl_;
  Exchange& ex_;
  Turn& turn_;
  const bhttp::request_header<>& req_;
  const bool chunkedBody_;
  const std::optional<std::uint64_t> contentLength_;
  const bool hasBody_;
  const bool isHead_;
  const bool visitor11_;
  const std::string upgrade_;
  const bool expectContinue_;
  Downstream down_;

  std::unique_ptr<Upstream> u_;
  Upstream* current_ = nullptr;  // what closing the visitor's connection closes
  bool hooked_ = false;
  std::uint64_t bodyLeft_ = 0;
  // Set when the origin answers before it has the whole body (413, 401 ...): that answer goes to
  // the visitor, whose connection then closes, as the rest of its body is never read.
  bool earlyAnswer_ = false;
  error_code uploadError_;
};

Call::Call(ReverseProxy::Impl& impl, Exchange& ex, Turn& turn)
    : impl_(impl),
      ex_(ex),
      turn_(turn),
      req_(ex.parser().get()),
      chunkedBody_(ex.parser().chunked()),
      contentLength_(ex.parser().content_length() ? std::optional<std::uint64_t>(*ex.parser().content_length())
                                                  : std::nullopt),
      hasBody_(!ex.parser().is_done()),
      isHead_(req_.method() == bhttp::verb::head),
      visitor11_(req_.version() >= 11),
      upgrade_(upgradeRequested(req_)),
      // Expect: 100-continue is answered here, as the server of the visitor's connection, before
      // the body is read (RFC 9110 §10.1.1); the origin gets the body without waiting.
      expectContinue_(hasBody_ && visitor11_ && iequals(req_[bhttp::field::expect], "100-continue")),
      down_(ex, ex.limits().readTimeout.count() > 0, ex.limits().writeTimeout.count() > 0) {}

asio::awaitable<void> Call::run() {
  // Each phase that can end without waiting (a kept-alive connection at hand, no body to send)
  // does so without a coroutine frame of its own.
  u_ = impl_.pool.takeIdle(ex_.stream().get_executor());
  if (!u_) u_ = takeFromLane(impl_, ex_.stream().get_executor());
  if (!u_) {
    const bool dialled = co_await dialFresh();
    if (!dialled) co_return;
  }
  hook();
  writeHead();
  bool going = co_await sendHead();
  if (!going) co_return;
  if (hasBody_) {
    going = co_await sendBody();
    if (!going) co_return;
  } else {
    ex_.markBodyRead();
  }
  co_await relayAnswer();
}

asio::awaitable<void> Call::resume(std::unique_ptr<Upstream> u, ResponseHeadParser* read, error_code readError) {
  u_ = std::move(u);
  hook();
  ex_.markBodyRead();
  co_await relayAnswer(read, readError);
}

// The visitor's connection closing (settings change, tunnel stop) ends the origin side too.
void Call::hook() {
  setCurrent(u_.get());
  ex_.onShutdown([this] {
    if (current_) current_->close();
  });
  hooked_ = true;
}

// A fresh connection in u_; when none can be had, the visitor is answered and false returned.
asio::awaitable<bool> Call::dialFresh() {
  error_code ec;
  u_ = co_await impl_.pool.dial(ec);
  if (u_) co_return true;
  co_await impl_.fail(ex_, ec);
  co_return false;
}

// A kept-alive connection that the origin closed meanwhile: the same head once more on a fresh
// one.
asio::awaitable<bool> Call::redial() {
  std::string head = std::move(u_->head);
  setCurrent(nullptr);
  u_->close();
  const bool dialled = co_await dialFresh();
  if (!dialled) co_return false;
  setCurrent(u_.get());
  u_->head = std::move(head);
  co_return true;
}

// The outgoing head, written from the received one with the edits: no field is copied into a
// container of its own on the way.
void Call::writeHead() {
  RequestHead& outgoing = u_->request;
  RequestHeadWriter::reset(outgoing, req_);
  RequestHeadWriter::removeConnectionNamed(outgoing);
  if (expectContinue_) outgoing.remove("Expect");
  if (impl_.opts.rewrite) impl_.opts.rewrite(outgoing);
  if (!upgrade_.empty()) {
    outgoing.add("Connection", "Upgrade");
    outgoing.add("Upgrade", upgrade_);
  }
  if (chunkedBody_) {
    // The framing is ours from here: a length beside chunked coding must never reach the origin
    // (RFC 9112 §6.3), which might read the body by it.
    outgoing.remove("Content-Length");
    outgoing.add("Transfer-Encoding", "chunked");
  } else if (contentLength_ && (RequestHeadWriter::removed(outgoing, "Content-Length") || !plainLength(req_))) {
    // Repeated lengths that agree (RFC 9110 §8.6) go on as one.
    outgoing.remove("Content-Length");
    outgoing.add("Content-Length", std::to_string(*contentLength_));
  }
  u_->head.clear();
  RequestHeadWriter::append(u_->head, outgoing, impl_.origin);
}

// The head, with what has already arrived of the body in the same write.
asio::awaitable<bool> Call::sendHead() {
  bodyLeft_ = hasBody_ && !chunkedBody_ && contentLength_ ? *contentLength_ : 0;
  for (;;) {
    std::size_t first = static_cast<std::size_t>(std::min<std::uint64_t>(bodyLeft_, ex_.buffer().size()));
    std::array<asio::const_buffer, 2> bufs{asio::buffer(u_->head), asio::buffer(ex_.buffer().data().data(), first)};
    auto [wec, n] = co_await writeAll(*u_, bufs);
    (void)n;
    if (wec && u_->reused && !hasBody_ && retryable(wec)) {
      const bool redialled = co_await redial();
      if (!redialled) co_return false;
      continue;
    }
    if (wec) {
      co_await impl_.fail(ex_, wec);
      co_return false;
    }
    ex_.buffer().consume(first);
    bodyLeft_ -= first;
    co_return true;
  }
}

// The rest of the request's body, after the interim 100 when the visitor waits for it.
asio::awaitable<bool> Call::sendBody() {
  bool bodyFailed = false;  // the visitor's side failed while its body was read
  if (expectContinue_) {
    auto [cec, n] = co_await writeAll(down_, asio::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")));
    (void)n;
    if (cec) bodyFailed = true;
  }
  if (hasBody_ && !bodyFailed && (chunkedBody_ || bodyLeft_ > 0)) {
    const BodyPace pace{impl_.opts.minBodyRate, impl_.opts.bodyGrace};
    Uploaded up;
    if (!u_->tls) {
      // Over TLS the origin may send records of its own (session tickets) at any time, so only
      // a failed write tells there.
      using namespace asio::experimental::awaitable_operators;
      auto r = co_await (upload(ex_, down_, *u_, bodyLeft_, chunkedBody_, pace) || originSpeaks(*u_));
      up = r.index() == 0 ? std::get<0>(r) : Uploaded{Uploaded::originAnswered, {}};
    } else {
      up = co_await upload(ex_, down_, *u_, bodyLeft_, chunkedBody_, pace);
    }
    switch (up.outcome) {
      case Uploaded::done:
        break;
      case Uploaded::visitorFailed:
        bodyFailed = true;
        break;
      case Uploaded::badBody:
        // Nothing of an answer has gone out: the visitor learns what was wrong.
        u_->close();
        co_await impl_.refuse(ex_, bhttp::status::bad_request, "The request body is not valid chunked coding");
        co_return false;
      case Uploaded::originFailed:
      case Uploaded::originAnswered:
        earlyAnswer_ = true;
        uploadError_ = up.ec;
        break;
    }
  }
  if (bodyFailed) {
    // The visitor went away or broke its framing: nothing can be answered.
    u_->close();
    ex_.markResponded();
    ex_.closeAfter();
    co_return false;
  }
  if (earlyAnswer_) ex_.closeAfter();
  else ex_.markBodyRead();
  co_return true;
}

asio::awaitable<void> Call::relayAnswer(ResponseHeadParser* read, error_code readError) {
  for (bool afterRequest = true;; afterRequest = false) {
    // The first head may have been read already (or failed), by the quick lane.
    std::optional<ResponseHeadParser> own;
    ResponseHeadParser* given = std::exchange(read, nullptr);
    error_code rec = std::exchange(readError, {});
    if (!given && !rec) {
      own.emplace(u_->response, impl_.opts.responseHeaderLimit, isHead_);
      rec = co_await readHead(*u_, *own, afterRequest);
    }
    ResponseHeadParser& rp = given ? *given : *own;
    // A kept-alive connection that the origin closed meanwhile, or one that holds bytes its last
    // answer sent past its end (no answer to this request either): once more on a fresh one.
    const bool garbled = rec && rec.category() == bhttp::make_error_code(bhttp::error::bad_version).category();
    if (rec && u_->reused && !hasBody_ && (garbled || (retryable(rec) && u_->buf.size() == 0))) {
      const bool redialled = co_await redial();
      if (!redialled) co_return;
      auto [wec, m] = co_await writeAll(*u_, asio::buffer(u_->head));
      (void)m;
      if (wec) {
        co_await impl_.fail(ex_, wec);
        co_return;
      }
      continue;
    }
    if (rec) {
      u_->close();
      // An answer the origin broke may have left the visitor's side in any state as well.
      if (garbled && rec != bhttp::error::end_of_stream) ex_.closeAfter();
      const error_code reported = earlyAnswer_ && uploadError_ ? uploadError_ : rec;
      co_await impl_.fail(ex_, reported);
      co_return;
    }
    const int status = u_->response.status();
    if (status == 101) {
      co_await switchProtocols();
      co_return;
    }
    if (status >= 100 && status < 200) {
      const bool passed = co_await passInterim();
      if (!passed) co_return;
      continue;
    }
    co_await relayFinal(rp);
    co_return;
  }
}

asio::awaitable<void> Call::switchProtocols() {
  ResponseHead& res = u_->response;
  // A switch nobody asked for, or to another protocol than asked, cannot be passed on.
  std::string_view protocol = res.value("Upgrade");
  if (upgrade_.empty() || !iequals(protocol, upgrade_)) {
    u_->close();
    co_await impl_.fail(ex_, make_error_code(bhttp::error::bad_status));
    co_return;
  }
  ResponseHeadParser::stripHopByHop(res);
  res.add("Connection", "Upgrade");
  res.add("Upgrade", protocol);
  if (impl_.opts.modifyResponse) impl_.opts.modifyResponse(res);
  u_->head.clear();
  ResponseHeadParser::appendHead(u_->head, res);
  std::array<asio::const_buffer, 2> bufs{asio::buffer(u_->head), u_->buf.data()};
  auto [wec, m] = co_await writeAll(down_, bufs);
  (void)m;
  ex_.markResponded();
  ex_.closeAfter();
  if (!wec) {
    u_->buf.consume(u_->buf.size());
    // A pipe lasts as long as its visitor wants, like the visitor's own connection: it does
    // not keep a turn from the requests behind it.
    turn_.release();
    forgetEmptied(u_->sock);
    co_await pipeUpgraded(ex_, down_, *u_);
  }
  u_->close();
}

// Interim answers pass on to visitors that understand them; 100 was answered here already.
asio::awaitable<bool> Call::passInterim() {
  ResponseHead& res = u_->response;
  if (res.status() == 100 || !visitor11_) co_return true;
  ResponseHeadParser::stripHopByHop(res);
  u_->head.clear();
  ResponseHeadParser::appendHead(u_->head, res);
  auto [wec, m] = co_await writeAll(down_, asio::buffer(u_->head));
  (void)m;
  if (!wec) co_return true;
  u_->close();
  ex_.markResponded();
  ex_.closeAfter();
  co_return false;
}

// The final answer's head as the visitor gets it, and how its body goes on.
Framing Call::editFinalHead(ResponseHeadParser& rp) {
  bool keepAlive = ex_.keepAlive();
  const Framing f = finalHead(impl_.opts, *u_, rp, visitor11_, earlyAnswer_, keepAlive);
  ex_.markResponded();
  if (!keepAlive) ex_.closeAfter();
  return f;
}

asio::awaitable<void> Call::relayFinal(ResponseHeadParser& rp) {
  const Framing f = editFinalHead(rp);
  if (down_.timedWrites) ex_.armWriteTimeout();

  if (!f.bodyless && f.upLength) takeArrived(*u_, *f.upLength);
  // With the whole answer in hand, the origin connection goes back to the pool before the
  // visitor has the answer, so that the visitor's next request finds it there.
  const bool complete = f.bodyless || (f.upLength && *f.upLength == u_->buf.size());
  if (complete) {
    const std::size_t body = f.bodyless ? 0 : u_->buf.size();
    std::array<asio::const_buffer, 2> answer{asio::buffer(u_->head), asio::buffer(u_->buf.data().data(), body)};
    // Most often the socket takes the whole answer at once; what it leaves is copied out,
    // since once back in the pool the connection and its buffers are another's.
    std::string rest;
    error_code wec = writeNowOrKeep(down_.direct(), answer, rest);
    u_->buf.consume(body);
    giveBack(f.originKeepAlive);
    if (!wec && !rest.empty()) std::tie(wec, std::ignore) = co_await writeAll(down_, asio::buffer(rest));
    if (wec) ex_.closeAfter();
    co_return;
  }

  bool begun = false;  // some of the answer has gone to the visitor
  bool ok = false;
  // The rest of the body is read by the relays, which try the socket first: the origin's close
  // may be waiting behind the bytes already read.
  forgetEmptied(u_->sock);
  if (f.upLength) {
    begun = true;
    ok = co_await relayByLength(down_, *u_, *f.upLength);
  } else {
    ok = co_await relayPieces(down_, *u_, rp, f.upChunked, f.chunkOut, begun);
  }
  if (!ok) {
    // Begun answers cannot turn into an error any more: the visitor sees the connection end.
    ex_.closeAfter();
    u_->close();
    if (!begun) co_await impl_.fail(ex_, make_error_code(bhttp::error::bad_chunk));
    co_return;
  }
  giveBack(f.originKeepAlive);
}

// The origin connection leaves this exchange: back to the pool when it can serve another
// request, closed otherwise.
void Call::giveBack(bool originKeepAlive) {
  ex_.onShutdown(nullptr);
  hooked_ = false;
  setCurrent(nullptr);
  if (originKeepAlive && u_->buf.size() == 0 && u_->sock.is_open()) impl_.pool.putIdle(std::move(u_));
  else u_->close();
}

// One request on the quick lane, kept with the visitor's connection (its laneState) and reused by
// the connection's next: the turn with the origin, the origin connection that has the request,
// the answer's head as it is read, and what the visitor's socket did not take of the answer. When
// the exchange is handed over, finish() takes it from here; if the exchange never gets there,
// the turn is released and the origin connection closed with it.
struct QuickCall {
  Turn turn;
  std::unique_ptr<Upstream> u;
  std::optional<ResponseHeadParser> read;
  error_code readError;
  std::size_t headSize = 0;  // of the request, in the visitor's buffer
  bool isHead = false;
  std::string rest;
};

class QuickProxy final : public QuickLane {
 public:
  explicit QuickProxy(std::shared_ptr<ReverseProxy::Impl> impl) : impl_(std::move(impl)) {}
  bool take(const std::shared_ptr<Connection>& c) override;
  asio::awaitable<void> finish(Exchange& ex) override;

 private:
  static QuickCall& callOf(Connection& c) {
    if (!c.laneState) c.laneState = std::make_shared<QuickCall>();
    return *static_cast<QuickCall*>(c.laneState.get());
  }
  // Reads the answer's head; `first`: the first read after the request.
  void readAnswer(std::shared_ptr<Connection> c, bool first);
  // After a read of the answer: on with it, or the usual path takes over with the failure.
  void afterRead(std::shared_ptr<Connection> c, error_code ec);
  static void arrived(void* self, std::shared_ptr<Connection> c, error_code ec) {
    static_cast<QuickProxy*>(self)->afterRead(std::move(c), ec);
  }
  void answered(std::shared_ptr<Connection> c);
  // Ends the request: the origin connection and the turn go, unless handed over.
  void end(std::shared_ptr<Connection> c, Outcome outcome);
  std::shared_ptr<ReverseProxy::Impl> impl_;
};

bool QuickProxy::take(const std::shared_ptr<Connection>& c) {
  ReverseProxy::Impl& impl = *impl_;
  auto data = c->buffer.data();
  // Only used within this call: one per thread serves every connection of it.
  thread_local QuickRequest q;
  const std::size_t headSize = q.parse({static_cast<const char*>(data.data()), data.size()});
  if (headSize == 0 || !impl.opts.quick(q, c->handlerState)) return false;
  // Without a turn at once, or a kept-alive origin connection, the usual path waits or dials.
  // The lane of an IoRuntime thread: its loop is the connection's.
  LaneLoop* loop = LaneLoop::current();
  if (!laneTurn(impl, loop)) return false;
  Turn turn(impl.pool);
  std::unique_ptr<Upstream> u = loop ? laneTake(impl, *loop) : nullptr;
  if (!u) {
    u = impl.pool.takeIdle(c->stream.get_executor());
    if (!u) return false;
    if (loop) joinLane(*u, *loop);
  }
  u->head.clear();
  q.append(u->head, impl.origin);
  // The origin connection is non-blocking (UpstreamPool::connect).
  const long sent = sys::send(u->sock.native_handle(), u->head.data(), u->head.size(), MSG_NOSIGNAL);
  // A head the socket does not take at once is left to the usual path, as is one whose write
  // failed: nothing of the request can have been taken by the origin, and the usual path sends it
  // again (on a fresh connection when none is left), as after a kept-alive connection that the
  // origin closed meanwhile.
  if (sent < 0 || static_cast<std::size_t>(sent) < u->head.size()) {
    u->close();
    return false;
  }

  QuickCall& call = callOf(*c);
  call.turn.take(turn);
  call.u = std::move(u);
  call.headSize = headSize;
  call.isHead = q.isHead();
  call.readError = {};
  call.read.emplace(call.u->response, impl.opts.responseHeaderLimit, call.isHead);
  // The visitor's connection closing (settings change, tunnel stop) ends the origin side too. A
  // read on the lane loop learns nothing of that close: it is ended here.
  c->shutdownHook = [this, up = call.u.get()] {
    up->close();
    if (up->lane && up->lane->waiter) afterRead(std::move(up->lane->waiter), asio::error::operation_aborted);
  };
  readAnswer(c, true);
  return true;
}

void QuickProxy::readAnswer(std::shared_ptr<Connection> c, bool first) {
  QuickCall& call = callOf(*c);
  Upstream& u = *call.u;
  if (u.buf.size() > 0) {
    error_code ec;
    auto data = u.buf.data();
    const std::size_t used = call.read->putHead({static_cast<const char*>(data.data()), data.size()}, ec);
    if (call.read->headDone()) {
      u.buf.consume(used);
      return answered(std::move(c));
    }
    if (ec != bhttp::error::need_more) {
      call.readError = ec;
      return end(std::move(c), Outcome::handOver);
    }
  }
  if (u.lane) {
    // On the lane loop, which watches the origin's close apart from its bytes.
    OriginWatch& w = *u.lane;
    w.owner = this;
    w.arrived = &QuickProxy::arrived;
    w.waiter = std::move(c);
    if (w.seen != 0) w.read();
    return;
  }
  // Right after the request the answer cannot have come yet; within it, the origin's close may
  // be waiting behind the bytes read (see readHead).
  if (!first) forgetEmptied(u.sock);
  // The origin connection is on the visitor's context (takeIdle), which one thread runs: its
  // completion runs beside the visitor's own.
  readArrival(u.sock, u.buf, kReadSize, Mark::emptied, [this, c = std::move(c)](error_code ec, std::size_t) mutable {
    afterRead(std::move(c), ec);
  });
}

void QuickProxy::afterRead(std::shared_ptr<Connection> c, error_code ec) {
  if (!ec) return readAnswer(std::move(c), false);
  QuickCall& call = callOf(*c);
  call.readError = !isEof(ec) ? ec
                   : make_error_code(call.u->buf.size() > 0 ? bhttp::error::partial_message
                                                            : bhttp::error::end_of_stream);
  end(std::move(c), Outcome::handOver);
}

void QuickProxy::answered(std::shared_ptr<Connection> c) {
  ReverseProxy::Impl& impl = *impl_;
  QuickCall& call = callOf(*c);
  Upstream& u = *call.u;
  ResponseHeadParser& rp = *call.read;
  // Interim answers, and a body that has not arrived whole with the head, go the usual way.
  if (u.response.status() < 200) return end(std::move(c), Outcome::handOver);
  const std::optional<std::uint64_t> length = rp.contentLength();
  if (!rp.bodyless() && length) takeArrived(u, *length);
  if (!(rp.bodyless() || (length && *length == u.buf.size()))) return end(std::move(c), Outcome::handOver);

  bool keepAlive = true;
  const Framing f = finalHead(impl.opts, u, rp, true, false, keepAlive);
  const std::size_t body = f.bodyless ? 0 : u.buf.size();
  const std::array<asio::const_buffer, 2> answer{asio::buffer(u.head), asio::buffer(u.buf.data().data(), body)};
  auto& visitor = c->stream.socket();
  // What the visitor's socket does not take at once is copied out: the origin connection goes
  // back to the pool now, where it is another's.
  call.rest.clear();
  const error_code wec = writeNowOrKeep(nonBlocking(visitor), answer, call.rest);
  u.buf.consume(body);
  c->shutdownHook = nullptr;
  if (f.originKeepAlive && u.buf.size() == 0 && u.sock.is_open()) {
    if (!u.lane) impl.pool.putIdle(std::move(call.u));
    else if (!lanePut(impl, u.lane->loop, call.u)) u.close();
  } else {
    u.close();
  }
  call.u.reset();
  laneGiveBack(impl, LaneLoop::current(), call.turn);
  c->buffer.consume(call.headSize);
  const Outcome outcome = !wec && keepAlive ? Outcome::served : Outcome::closed;
  if (wec || call.rest.empty()) return done(std::move(c), outcome);
  auto& rest = call.rest;
  c->laneRemute = true;  // the write may give the reactor the visitor's reads back
  asio::async_write(visitor, asio::buffer(rest), [c = std::move(c), outcome](error_code ec, std::size_t) mutable {
    done(std::move(c), ec ? Outcome::closed : outcome);
  });
}

void QuickProxy::end(std::shared_ptr<Connection> c, Outcome outcome) {
  c->shutdownHook = nullptr;
  QuickCall& call = callOf(*c);
  if (!c->stream.socket().is_open()) {
    // Closed by the server meanwhile: nobody is left to answer.
    outcome = Outcome::closed;
  }
  if (outcome != Outcome::handOver) {
    if (call.u) call.u->close();
    call.u.reset();
    call.turn.release();
  } else if (call.u) {
    leaveLane(*call.u);  // the usual path reads it with the reactor
  }
  done(std::move(c), outcome);
}

asio::awaitable<void> QuickProxy::finish(Exchange& ex) {
  auto state = ex.laneState();  // kept until the end: the call's turn is used by reference
  if (!state) co_return;
  QuickCall& call = *static_cast<QuickCall*>(state.get());
  bool thrown = false;
  try {
    Call exchange(*impl_, ex, call.turn);
    co_await exchange.resume(std::move(call.u), call.readError ? nullptr : &*call.read, call.readError);
  } catch (const std::exception&) {
    thrown = true;
  }
  call.turn.release();
  call.read.reset();
  if (!thrown) co_return;
  ex.closeAfter();
  if (!ex.responded()) co_await impl_->fail(ex, make_error_code(asio::error::fault));
}

}  // namespace

std::shared_ptr<QuickLane> ReverseProxy::quickLane() const {
  if (!impl_->opts.quick || impl_->origin.tls) return nullptr;
  return std::make_shared<QuickProxy>(impl_);
}

asio::awaitable<void> ReverseProxy::Impl::serve(Exchange& ex) {
  bool turnGiven = pool.tryAcquire();
  if (!turnGiven) turnGiven = co_await pool.acquire();
  if (!turnGiven) {
    co_await refuse(ex, bhttp::status::service_unavailable, kBusy);
    co_return;
  }
  Turn turn(pool);
  Call call(*this, ex, turn);
  co_await call.run();
}

asio::awaitable<void> ReverseProxy::Impl::refuse(Exchange& ex, bhttp::status status, std::string_view message) {
  bhttp::response<bhttp::string_body> res;
  if (opts.onRefusal) {
    res = opts.onRefusal(status, message);
  } else {
    res.result(status);
    res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    res.body().assign(message).push_back('\n');
  }
  res.version(11);
  res.prepare_payload();
  ex.closeAfter();
  ex.armWriteTimeout();
  co_await ex.write(res);
}

asio::awaitable<void> ReverseProxy::Impl::fail(Exchange& ex, const error_code& ec) {
  // Out of descriptors is this process's limit, not the origin's fault.
  if (ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system)
    co_return co_await refuse(ex, bhttp::status::service_unavailable, kBusy);
  bhttp::response<bhttp::string_body> res;
  if (opts.onError) {
    res = opts.onError(ec);
  } else {
    res.result(bhttp::status::bad_gateway);
    res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    res.body() = "Bad gateway\n";
  }
  res.version(11);
  res.prepare_payload();
  ex.armWriteTimeout();
  co_await ex.write(res);
}

Result<std::shared_ptr<ReverseProxy>> ReverseProxy::create(asio::io_context& io, Origin origin, ProxyOptions options) {
  auto impl = std::make_shared<Impl>(io, std::move(origin), std::move(options));
  if (auto st = impl->pool.init(); !st) return st.takeError();
  return std::shared_ptr<ReverseProxy>(new ReverseProxy(std::move(impl)));
}

ReverseProxy::~ReverseProxy() { close(); }

asio::awaitable<void> ReverseProxy::serve(Exchange& ex) {
  // No reference of its own is taken: a count shared by every I/O thread, changed twice per
  // request, costs more than the request's own work on the proxy (the caller keeps it alive).
  Impl* keep = impl_.get();
  bool thrown = false;
  try {
    co_await keep->serve(ex);
  } catch (const std::exception&) {
    // Whatever went wrong ends this exchange alone; the origin connection went with its frame.
    thrown = true;
  }
  if (!thrown) co_return;
  ex.closeAfter();
  if (!ex.responded()) co_await keep->fail(ex, make_error_code(asio::error::fault));
}

void ReverseProxy::close() {
  impl_->pool.close();
  LaneLoop::dropEverywhere(impl_->laneKey);
}

std::size_t ReverseProxy::idleConnections() const { return impl_->pool.idleConnections(); }

const Origin& ReverseProxy::origin() const { return impl_->origin; }

}  // namespace wl::http
