// An epoll instance of its own beside Asio's reactor, one per I/O thread (IoRuntime), for the
// sockets of the hottest path: the quick lane of a reverse proxy, a kept-alive visitor waiting for
// its next request and the origin connection its answer comes on. Their readiness reaches a Seat
// straight from epoll, a batch per wake-up of the thread, with none of the reactor's work per
// operation (an operation object, its queueing, two locks, its completion through the executor).
// Asio watches the loop's epoll descriptor as one more descriptor, so timers, posted work and all
// other sockets stay Asio's, and everything runs on the one thread that runs the context.
//
// A socket is watched edge-triggered, for its bytes and for the peer's close; while it is, the
// reactor must not read it (arrival_read.hpp: muteReads). The loop owns no seat. An object that
// holds a watched seat lives until the batch that may report it has ended: one that ends during a
// batch goes to retire(), which keeps it until then. An object that holds a watched seat and
// keeps itself alive through it (a connection waiting for an event) gives up that hold in
// abandon(), which the loop calls when its context shuts down.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

namespace wl::http {

class LaneLoop : public boost::asio::execution_context::service {
 public:
  class Seat {
   public:
    // The events epoll reported for the seat's socket (EPOLLIN, EPOLLRDHUP, ...).
    virtual void ready(std::uint32_t events) = 0;
    // The context is shutting down: let go of whatever keeps the owner alive.
    virtual void abandon() = 0;

    // Within a batch, the seats of origin connections go first (their answers leave for the
    // visitors), then the visitors' (their requests leave for the origin): each kind of write
    // leaves in one run, so that a peer woken by the first of its run finds the rest waiting.
    const bool origin;

   protected:
    explicit Seat(bool isOrigin = false) : origin(isOrigin) {}
    ~Seat() = default;
  };

  using key_type = LaneLoop;
  static inline boost::asio::execution_context::id id;

  // One for an io_context (`owner`) that one thread runs; `index` numbers the loops of a runtime
  // from 0.
  explicit LaneLoop(boost::asio::execution_context& owner, unsigned index = 0);
  ~LaneLoop() override;
  LaneLoop(const LaneLoop&) = delete;
  LaneLoop& operator=(const LaneLoop&) = delete;

  // The loop of the calling thread (set for the threads of an IoRuntime), or null.
  static LaneLoop* current();
  static void setCurrent(LaneLoop* loop);
  // The calling thread's loop when it is usable and of the executor's context, or null.
  static LaneLoop* here(const boost::asio::any_io_executor& ex);

  boost::asio::io_context& context() { return io_; }
  unsigned index() const { return index_; }
  bool usable() const { return ep_ >= 0; }

  // Starts watching fd for `seat`; false when epoll refused it.
  bool watch(int fd, Seat& seat);
  // Stops watching: fd >= 0 is taken out of the epoll set (a closed one left it by itself).
  void unwatch(int fd, Seat& seat);
  // Keeps p until the current batch has ended (at once when none is running).
  void retire(std::shared_ptr<void> p);

  // Whether a batch is running (on the loop's thread).
  bool draining() const { return draining_; }
  // Calls fn(arg) when the current batch ends, before what it retired goes; only while draining.
  // What a user keeps for the rest of a batch (a count it would otherwise give back and take
  // again at every event) it settles there.
  void atBatchEnd(void (*fn)(void*), void* arg) { batchEnd_.emplace_back(fn, arg); }
  // The time the batch's events were read, or now outside a batch: for time-outs of seconds,
  // without a clock read per event.
  std::chrono::steady_clock::time_point now() const {
    return draining_ ? batchTime_ : std::chrono::steady_clock::now();
  }

  // What a user of the loops keeps per thread under a key of its own (newKey): empty at first,
  // destroyed with the loop or by drop().
  static std::uint64_t newKey();
  std::shared_ptr<void>& slot(std::uint64_t key);
  void drop(std::uint64_t key);
  // drop(key) on every loop, each on its own thread (later, as posted work).
  static void dropEverywhere(std::uint64_t key);

 private:
  void shutdown() override;
  void arm();
  // The end of the wait that arm() started: a batch, then the next wait.
  static void woken(void* self, const boost::system::error_code& ec);
  void drain();

  boost::asio::io_context& io_;
  unsigned index_;
  int ep_ = -1;
  std::unique_ptr<boost::asio::posix::stream_descriptor> watcher_;  // ep_ (a duplicate) in Asio's reactor
  bool draining_ = false;
  bool stopped_ = false;
  std::chrono::steady_clock::time_point batchTime_{};
  std::vector<std::pair<void (*)(void*), void*>> batchEnd_;
  std::vector<std::shared_ptr<void>> retired_;
  std::unordered_set<Seat*> seats_;  // watched now
  std::vector<std::pair<std::uint64_t, std::shared_ptr<void>>> slots_;
};

}  // namespace wl::http
