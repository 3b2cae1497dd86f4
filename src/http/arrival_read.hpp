// A read from a TCP socket that waits for bytes the way an edge-triggered event loop does: after a
// read that emptied the socket, the next read waits for the socket's next readiness event instead
// of first trying the socket again.
//
// Asio's own async_read_some tries the socket before it waits, unless its last read met the end
// of the stream, and async_wait asks epoll to look at the socket again (epoll_ctl). For a proxy,
// whose every read of the origin follows a request that the origin has yet to answer, either
// costs one system call per read that finds nothing. Asked to (Mark::emptied), this operation
// tells Asio's reactor that a short read emptied the socket, which makes the reactor skip that
// try until the next event, as it does after the end of the stream; the reactor still tries at
// once when an event came meanwhile. What a short read cannot tell is a close that came with the
// bytes it took: reads that may meet one (the rest of the same message) call forgetEmptied first.
// A socket whose peer's close is watched (watchPeerClose: epoll reports it apart, as EPOLLRDHUP)
// needs no such care: a short read that came with a close leaves it unmarked, so that the next
// read meets the end of the stream. Unmarked, it still spares the epoll_ctl of a read that waits.
//
// The bytes land in a flat_buffer that grows only when they arrive: a connection that waits for
// its next request can hold no buffer while it waits. Arriving bytes are read into a per-thread
// scratch area first when the buffer has no room for a whole read, then copied to the buffer at
// their own size.
//
// Built on the internals of Asio's epoll reactor (Boost 1.81 on Linux); elsewhere (or with
// WAYLOFT_ARRIVAL_READ_PORTABLE defined) it falls back to async_read_some into the buffer, which
// then has its room while it waits.
#pragma once

#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/version.hpp>

#include "http/lane_loop.hpp"
#include "http/sys_calls.hpp"

#if BOOST_VERSION == 108100 && defined(__linux__) && !defined(WAYLOFT_ARRIVAL_READ_PORTABLE) && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT) && \
    !defined(BOOST_ASIO_DISABLE_EPOLL)
#define WAYLOFT_ARRIVAL_READ 1
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/detail/bind_handler.hpp>
#include <boost/asio/detail/epoll_reactor.hpp>
#include <boost/asio/detail/fenced_block.hpp>
#include <boost/asio/detail/handler_alloc_helpers.hpp>
#include <boost/asio/detail/handler_work.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/detail/socket_ops.hpp>
#include <boost/asio/error.hpp>
#endif

namespace wl::http {

#if WAYLOFT_ARRIVAL_READ
namespace arrival {

namespace asio = boost::asio;
namespace ad = boost::asio::detail;
using error_code = boost::system::error_code;
using Socket = asio::ip::tcp::socket;

// What the buffer receives at most per read; the size of the scratch area.
constexpr std::size_t kScratch = 16 * 1024;

inline char* scratch() {
  thread_local char area[kScratch];
  return area;
}

// Reaches the socket's implementation (its descriptor, state and reactor registration).
struct Access : Socket {
  static auto& impl(Socket& s) { return (s.*(&Access::impl_)).get_implementation(); }
};

// The reactor's own record of a socket: its reactor, whether it is worth trying (an event came
// since a read emptied it), and the lock that guards it. Private to Asio, reached the one way the
// language leaves open for it, an explicit instantiation.
using DescriptorState = ad::epoll_reactor::descriptor_state;
template <class Tag, typename Tag::type Member>
struct Reach {
  friend typename Tag::type reach(Tag) { return Member; }
};
struct TryFlags {
  using type = bool (DescriptorState::*)[ad::epoll_reactor::max_ops];
  friend type reach(TryFlags);
};
struct StateLock {
  using type = ad::conditionally_enabled_mutex DescriptorState::*;
  friend type reach(StateLock);
};
struct OwnReactor {
  using type = ad::epoll_reactor* DescriptorState::*;
  friend type reach(OwnReactor);
};
// The events epoll registers for the socket, those it reported last (kept until the next
// report), and the reactor's epoll descriptor.
struct Registered {
  using type = std::uint32_t DescriptorState::*;
  friend type reach(Registered);
};
struct Reported {
  using type = unsigned int ad::scheduler_operation::*;
  friend type reach(Reported);
};
struct EpollFd {
  using type = int ad::epoll_reactor::*;
  friend type reach(EpollFd);
};
template struct Reach<TryFlags, &DescriptorState::try_speculative_>;
template struct Reach<StateLock, &DescriptorState::mutex_>;
template struct Reach<OwnReactor, &DescriptorState::reactor_>;
template struct Reach<Registered, &DescriptorState::registered_events_>;
template struct Reach<Reported, &ad::scheduler_operation::task_result_>;
template struct Reach<EpollFd, &ad::epoll_reactor::epoll_fd_>;

// Whether a short read may report the socket emptied. Where the peer's close is watched, the
// reactor runs the read either for an event just reported or, trying at once, after the last
// report: epoll reports the socket's state as it is when it reports, so a close that came before
// that report is in it (and the read must not mark), and one that came after is yet to be
// reported (an event that will make the next read try). Without the watch, the caller keeps to
// forgetEmptied. Called under the descriptor's lock, as the reactor runs every read.
inline bool mayMarkEmptied(DescriptorState* state) {
  if (!state) return true;
  if (!(state->*reach(Registered{}) & EPOLLRDHUP)) return true;
  // The reactor's record is privately an operation, whose result field holds what was reported; a
  // C-style cast is the one conversion to a private base that the language allows.
  const auto* op = (const ad::scheduler_operation*)state;  // NOLINT(google-readability-casting)
  const unsigned int reported = op->*reach(Reported{});
  return !(reported & (EPOLLRDHUP | EPOLLHUP | EPOLLERR));
}

// Reads into the buffer when the socket has bytes. Marked, a read that had fewer than asked for
// reports "exhausted", which is what makes the reactor wait for the next event before trying
// again; the end of the stream does so always, as in Asio's own reads.
class ReadBase : public ad::reactor_op {
 protected:
  ReadBase(int fd, DescriptorState* state, boost::beast::flat_buffer& buf, std::size_t max, bool mark,
           func_type complete)
      : reactor_op(error_code(), &ReadBase::perform, complete), fd_(fd), state_(state), buf_(buf), max_(max),
        mark_(mark) {}

 private:
  static status perform(reactor_op* base) {
    auto* o = static_cast<ReadBase*>(base);
    const std::size_t want = std::min(o->max_, kScratch);
    const bool direct = o->buf_.capacity() - o->buf_.size() >= want;
    char* into = direct ? static_cast<char*>(o->buf_.prepare(want).data()) : scratch();
    ssize_t n;
    do n = sys::recv(o->fd_, into, want, 0);
    while (n < 0 && errno == EINTR);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return not_done;
      o->ec_ = error_code(errno, asio::error::get_system_category());
      return done;
    }
    if (n == 0) {
      o->ec_ = asio::error::eof;
      return done_and_exhausted;
    }
    const auto got = static_cast<std::size_t>(n);
    if (!direct) std::memcpy(o->buf_.prepare(got).data(), into, got);
    o->buf_.commit(got);
    o->bytes_transferred_ = got;
    return got < want && o->mark_ && mayMarkEmptied(o->state_) ? done_and_exhausted : done;
  }

  int fd_;
  DescriptorState* state_;
  boost::beast::flat_buffer& buf_;
  std::size_t max_;
  bool mark_;
};

template <class Handler, class IoExecutor>
class ReadOp : public ReadBase {
 public:
  BOOST_ASIO_DEFINE_HANDLER_PTR(ReadOp);

  ReadOp(int fd, DescriptorState* state, boost::beast::flat_buffer& buf, std::size_t max, bool mark, Handler& handler,
         const IoExecutor& ex)
      : ReadBase(fd, state, buf, max, mark, &ReadOp::complete), handler_(std::move(handler)), work_(handler_, ex) {}

  static void complete(void* owner, ad::operation* base, const error_code&, std::size_t) {
    auto* o = static_cast<ReadOp*>(base);
    ptr p = {std::addressof(o->handler_), o, o};
    ad::handler_work<Handler, IoExecutor> w(std::move(o->work_));
    // The handler is moved out before the operation's memory goes back, as Asio's own
    // operations do: it may own that memory.
    ad::binder2<Handler, error_code, std::size_t> handler(o->handler_, o->ec_, o->bytes_transferred_);
    p.h = std::addressof(handler.handler_);
    p.reset();
    if (owner) {
      ad::fenced_block b(ad::fenced_block::half);
      w.complete(handler, handler.handler_);
    }
  }

 private:
  Handler handler_;
  ad::handler_work<Handler, IoExecutor> work_;
};

// Per-operation cancellation (what awaitable operators such as || use).
class Cancellation {
 public:
  Cancellation(ad::epoll_reactor* r, ad::epoll_reactor::per_descriptor_data* d, int fd)
      : reactor_(r), data_(d), fd_(fd) {}
  void operator()(asio::cancellation_type_t type) {
    if (!!(type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                   asio::cancellation_type::total)))
      reactor_->cancel_ops_by_key(fd_, *data_, ad::epoll_reactor::read_op, this);
  }

 private:
  ad::epoll_reactor* reactor_;
  ad::epoll_reactor::per_descriptor_data* data_;
  int fd_;
};

// The socket's own reactor, from its registration; the context's (a lookup under the service
// registry's lock) for a socket that has none, which the read then fails.
inline ad::epoll_reactor& reactorOf(Socket& s) {
  if (auto* state = Access::impl(s).reactor_data_) return *(state->*reach(OwnReactor{}));
  return asio::use_service<ad::epoll_reactor>(asio::query(s.get_executor(), asio::execution::context));
}

struct Initiate {
  Socket* s;
  boost::beast::flat_buffer* buf;
  std::size_t max;
  bool mark;

  template <class Handler>
  void operator()(Handler&& h) const {
    using H = std::decay_t<Handler>;
    using Ex = Socket::executor_type;
    using Op = ReadOp<H, Ex>;
    H handler(std::forward<Handler>(h));
    auto& impl = Access::impl(*s);
    auto& reactor = reactorOf(*s);
    const bool cont = boost_asio_handler_cont_helpers::is_continuation(handler);
    auto slot = asio::get_associated_cancellation_slot(handler);
    typename Op::ptr p = {std::addressof(handler), Op::ptr::allocate(handler), 0};
    p.p = new (p.v) Op(impl.socket_, impl.reactor_data_, *buf, max, mark, handler, s->get_executor());
    error_code ec;
    if (impl.socket_ == ad::invalid_socket) {
      p.p->ec_ = asio::error::bad_descriptor;
    } else if (!(impl.state_ & ad::socket_ops::non_blocking) &&
               !ad::socket_ops::set_internal_non_blocking(impl.socket_, impl.state_, true, ec)) {
      p.p->ec_ = ec;
    } else {
      if (slot.is_connected())
        p.p->cancellation_key_ = &slot.template emplace<Cancellation>(&reactor, &impl.reactor_data_, impl.socket_);
      reactor.start_op(ad::epoll_reactor::read_op, impl.socket_, impl.reactor_data_, p.p, cont, true);
      p.v = p.p = 0;
      return;
    }
    reactor.post_immediate_completion(p.p, cont);
    p.v = p.p = 0;
  }
};

// Has the reactor's epoll report `events` for the descriptor from now on; under its lock.
inline bool reregister(DescriptorState* state, int fd, std::uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = state;
  ad::epoll_reactor& reactor = *(state->*reach(OwnReactor{}));
  return ::epoll_ctl(reactor.*reach(EpollFd{}), EPOLL_CTL_MOD, fd, &ev) == 0;
}

inline bool quietSinceEmptied(Socket& s) {
  auto* state = Access::impl(s).reactor_data_;
  if (!state) return false;
  ad::conditionally_enabled_mutex::scoped_lock lock(state->*reach(StateLock{}));
  return !(state->*reach(TryFlags{}))[ad::epoll_reactor::read_op];
}

inline void forgetEmptied(Socket& s) {
  auto* state = Access::impl(s).reactor_data_;
  if (!state) return;
  ad::conditionally_enabled_mutex::scoped_lock lock(state->*reach(StateLock{}));
  (state->*reach(TryFlags{}))[ad::epoll_reactor::read_op] = true;
}

inline bool watchPeerClose(Socket& s) {
  auto* state = Access::impl(s).reactor_data_;
  if (!state) return false;
  ad::conditionally_enabled_mutex::scoped_lock lock(state->*reach(StateLock{}));
  std::uint32_t& events = state->*reach(Registered{});
  if (events & EPOLLRDHUP) return true;
  if (events == 0) return false;
  // As the reactor changes the registration itself (for EPOLLOUT), which keeps what is added here.
  if (!reregister(state, Access::impl(s).socket_, events | EPOLLRDHUP)) return false;
  events |= EPOLLRDHUP;
  return true;
}

// Asio's reactor stops reporting the socket's bytes: its epoll registration keeps only EPOLLOUT
// when a write of the reactor's may wait for it (errors and hang-ups are reported anyway, and
// find no operation waiting). The reactor's own record of the registration stays as it is, so
// that unmuteReads, or the reactor's next change of it (EPOLLOUT for a write that waits), brings
// the reads back. Until then the reactor must not read the socket: another epoll watches it.
inline bool muteReads(Socket& s) {
  auto* state = Access::impl(s).reactor_data_;
  if (!state) return false;
  ad::conditionally_enabled_mutex::scoped_lock lock(state->*reach(StateLock{}));
  const std::uint32_t events = state->*reach(Registered{});
  if (events == 0) return false;
  return reregister(state, Access::impl(s).socket_, EPOLLET | (events & EPOLLOUT));
}

inline void unmuteReads(Socket& s) {
  auto* state = Access::impl(s).reactor_data_;
  if (!state) return;
  ad::conditionally_enabled_mutex::scoped_lock lock(state->*reach(StateLock{}));
  reregister(state, Access::impl(s).socket_, state->*reach(Registered{}));
  // Bytes may have come while the reactor did not look: its next read tries the socket first.
  (state->*reach(TryFlags{}))[ad::epoll_reactor::read_op] = true;
}

}  // namespace arrival
#endif

// True when the peer has sent nothing, nor closed, since a readArrival emptied `s`, as far as
// the event loop has seen: a read that emptied it, and no readiness event since. False when that
// is unknown (the last read was of another kind), so that the caller looks for itself.
inline bool quietSinceEmptied(boost::asio::ip::tcp::socket& s) {
#if WAYLOFT_ARRIVAL_READ
  return arrival::quietSinceEmptied(s);
#else
  (void)s;
  return false;
#endif
}

// The next read of `s` tries the socket first again, as after any event: for reads that follow a
// readArrival with Mark::emptied within the same message.
inline void forgetEmptied(boost::asio::ip::tcp::socket& s) {
#if WAYLOFT_ARRIVAL_READ
  arrival::forgetEmptied(s);
#else
  (void)s;
#endif
}

// Has epoll report the peer's close of `s` apart from its bytes (EPOLLRDHUP), so that reads
// marked emptied need no forgetEmptied: a short read that came with the close does not mark the
// socket. Once for a socket; false where that cannot be done, and then nothing changed. For
// sockets whose context one thread runs: the reads then look at what epoll reported last, which
// that thread alone writes.
inline bool watchPeerClose(boost::asio::ip::tcp::socket& s) {
#if WAYLOFT_ARRIVAL_READ
  return arrival::watchPeerClose(s);
#else
  (void)s;
  return false;
#endif
}

// Takes the socket's bytes from the reactor for another epoll (LaneLoop), and gives them back:
// see arrival::muteReads. False where that cannot be done, and then nothing changed.
inline bool muteReads(boost::asio::ip::tcp::socket& s) {
#if WAYLOFT_ARRIVAL_READ
  return arrival::muteReads(s);
#else
  (void)s;
  return false;
#endif
}

inline void unmuteReads(boost::asio::ip::tcp::socket& s) {
#if WAYLOFT_ARRIVAL_READ
  arrival::unmuteReads(s);
#else
  (void)s;
#endif
}

// One read of what has arrived on fd into buf (at most `max` bytes), as readArrival reads:
// through the per-thread scratch area when buf has no room for a whole read. The bytes read,
// 0 at the end of the stream, or -1 with errno set (EAGAIN when nothing had come).
inline long receiveArrived(int fd, boost::beast::flat_buffer& buf, std::size_t max) {
#if WAYLOFT_ARRIVAL_READ
  const std::size_t want = std::min(max, arrival::kScratch);
  const bool direct = buf.capacity() - buf.size() >= want;
  char* into = direct ? static_cast<char*>(buf.prepare(want).data()) : arrival::scratch();
#else
  const std::size_t want = max;
  char* into = static_cast<char*>(buf.prepare(want).data());
  constexpr bool direct = true;
#endif
  ssize_t n;
  do n = sys::recv(fd, into, want, 0);
  while (n < 0 && errno == EINTR);
  if (n <= 0) return n;
  const auto got = static_cast<std::size_t>(n);
  if (!direct) std::memcpy(buf.prepare(got).data(), into, got);
  buf.commit(got);
  return n;
}

// A socket of the calling thread's context onto that thread's lane loop: its reads are taken from
// the reactor and watched by the loop for `seat`. False where that cannot be, and then nothing
// changed.
inline bool joinLoop(boost::asio::ip::tcp::socket& s, LaneLoop& loop, LaneLoop::Seat& seat) {
  if (!muteReads(s)) return false;
  if (loop.watch(s.native_handle(), seat)) return true;
  unmuteReads(s);
  return false;
}

// And back to the reactor (a closed socket has left the loop's epoll by itself).
inline void leaveLoop(boost::asio::ip::tcp::socket& s, LaneLoop& loop, LaneLoop::Seat& seat) {
  const bool open = s.is_open();
  loop.unwatch(open ? s.native_handle() : -1, seat);
  if (open) unmuteReads(s);
}

// One read of a socket on the loop (receiveArrived). `seen`, the events reported since the socket
// was last emptied, is cleared when the read finds it empty (EAGAIN) or empties it: a short read
// does, unless the peer's close came with it, which the next wait must then read at once.
inline long readOnLoop(boost::asio::ip::tcp::socket& s, boost::beast::flat_buffer& buf, std::size_t max,
                       std::uint32_t& seen) {
  const long n = receiveArrived(s.native_handle(), buf, max);
  const bool empty = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  if (empty || (n > 0 && static_cast<std::size_t>(n) < max && !(seen & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)))) seen = 0;
  return n;
}

// Whether a short read marks the socket emptied. A close that the peer sent together with its
// last bytes is not seen by the read that takes those bytes, and its event may be taken already:
// a socket marked emptied then waits for an event that never comes. So mark it only where the
// next read follows something this side sends first (an answer after a request), and call
// forgetEmptied before any read that follows within the same message; or where the peer's close
// is watched (watchPeerClose).
enum class Mark { none, emptied };

// Reads what arrives on `s` into `buf` (at most `max` bytes at once), completing with the error
// and the number of bytes read; asio::error::eof at the end of the stream. With Mark::emptied, a
// read that took fewer bytes than it could makes the next read of `s` wait for the socket's next
// event instead of trying it first.
template <class Token>
auto readArrival(boost::asio::ip::tcp::socket& s, boost::beast::flat_buffer& buf, std::size_t max, Mark mark,
                 Token&& token) {
#if WAYLOFT_ARRIVAL_READ
  return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
      arrival::Initiate{&s, &buf, max, mark == Mark::emptied}, token);
#else
  (void)mark;
  return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
      [&s, &buf, max, started = false](auto& self, boost::system::error_code ec = {}, std::size_t n = 0) mutable {
        if (!started) {
          started = true;
          s.async_read_some(buf.prepare(max), std::move(self));
          return;
        }
        buf.commit(n);
        self.complete(ec, n);
      },
      token, s);
#endif
}

}  // namespace wl::http
