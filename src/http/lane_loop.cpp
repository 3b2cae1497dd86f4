#include "http/lane_loop.hpp"

#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <mutex>
#include <utility>

#include <boost/asio/post.hpp>

#include "http/arrival_read.hpp"

namespace wl::http {

#if WAYLOFT_ARRIVAL_READ
// The wait for the loop's epoll descriptor, started in Asio's reactor as a read is. Asio's own
// async_wait has the reactor ask epoll to look at the descriptor again (epoll_ctl) every time it
// starts, one system call per wake-up of the thread. This one spares it, as Asio's reads do: the
// reactor's registration is edge-triggered, and every event that epoll queues on the loop's
// descriptor reports it again, so the wait only has to be queued before the thread next waits in
// the reactor, which it always is (arm() runs at the end of the handler that drains the loop). An
// event that came while no wait was queued makes the reactor try the next wait at once.
namespace arrival {
using DescriptorImpl = ad::reactive_descriptor_service::implementation_type;
struct DescriptorFd {
  using type = int DescriptorImpl::*;
  friend type reach(DescriptorFd);
};
struct DescriptorData {
  using type = ad::epoll_reactor::per_descriptor_data DescriptorImpl::*;
  friend type reach(DescriptorData);
};
template struct Reach<DescriptorFd, &DescriptorImpl::descriptor_>;
template struct Reach<DescriptorData, &DescriptorImpl::reactor_data_>;

struct DescriptorAccess : asio::posix::stream_descriptor {
  static auto& impl(asio::posix::stream_descriptor& d) {
    return (d.*(&DescriptorAccess::impl_)).get_implementation();
  }
};

// Done whenever the reactor runs it: for an event, or for one that came while none was queued.
// "Exhausted" keeps the reactor from trying the next wait before the next event.
class EpollWait : public ad::reactor_op {
 public:
  EpollWait(void (*woken)(void*, const error_code&), void* loop)
      : reactor_op(error_code(), &EpollWait::perform, &EpollWait::complete), woken_(woken), loop_(loop) {}

 private:
  static status perform(reactor_op*) { return done_and_exhausted; }
  static void complete(void* owner, ad::operation* base, const error_code&, std::size_t) {
    auto* op = static_cast<EpollWait*>(base);
    auto woken = op->woken_;
    void* loop = op->loop_;
    const error_code ec = op->ec_;
    delete op;
    if (owner) {
      ad::fenced_block b(ad::fenced_block::half);
      woken(loop, ec);
    }
  }

  void (*woken_)(void*, const error_code&);
  void* loop_;
};

// Queues the wait; false where it cannot be (then nothing was started).
inline bool startWait(asio::posix::stream_descriptor& d, void (*woken)(void*, const error_code&), void* loop) {
  auto& impl = DescriptorAccess::impl(d);
  auto& data = impl.*reach(DescriptorData{});
  if (!data) return false;
  ad::epoll_reactor& reactor = *(data->*reach(OwnReactor{}));
  reactor.start_op(ad::epoll_reactor::read_op, impl.*reach(DescriptorFd{}), data, new EpollWait(woken, loop), false,
                   true);
  return true;
}
}  // namespace arrival
#endif

namespace {
thread_local LaneLoop* currentLoop = nullptr;
// Events taken from epoll at once; a full batch is followed by another at once.
constexpr int kBatch = 64;

// The loops whose contexts have not shut down, for dropEverywhere.
std::mutex registryMu;
std::vector<LaneLoop*>& registry() {
  static auto* loops = new std::vector<LaneLoop*>;  // never destroyed: loops may go at exit
  return *loops;
}
void unregister(LaneLoop* loop) {
  std::lock_guard lock(registryMu);
  auto& r = registry();
  r.erase(std::remove(r.begin(), r.end(), loop), r.end());
}
}  // namespace

LaneLoop* LaneLoop::current() { return currentLoop; }
void LaneLoop::setCurrent(LaneLoop* loop) { currentLoop = loop; }

LaneLoop* LaneLoop::here(const boost::asio::any_io_executor& ex) {
  LaneLoop* loop = currentLoop;
  if (!loop || !loop->usable()) return nullptr;
  auto& context = boost::asio::query(ex, boost::asio::execution::context);
  return &context == static_cast<boost::asio::execution_context*>(&loop->io_) ? loop : nullptr;
}

LaneLoop::LaneLoop(boost::asio::execution_context& owner, unsigned index)
    : service(owner), io_(static_cast<boost::asio::io_context&>(owner)), index_(index) {
  ep_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep_ < 0) return;
  // Asio closes the descriptor it is given: it gets a duplicate, and ep_ stays this loop's.
  const int dup = ::fcntl(ep_, F_DUPFD_CLOEXEC, 0);
  boost::system::error_code ec;
  if (dup >= 0) {
    watcher_ = std::make_unique<boost::asio::posix::stream_descriptor>(io_);
    watcher_->assign(dup, ec);
    if (ec) ::close(dup);
  }
  if (dup < 0 || ec) {
    watcher_.reset();
    ::close(ep_);
    ep_ = -1;
    return;
  }
  arm();
  std::lock_guard lock(registryMu);
  registry().push_back(this);
}

LaneLoop::~LaneLoop() {
  unregister(this);
  watcher_.reset();
  if (ep_ >= 0) ::close(ep_);
}

bool LaneLoop::watch(int fd, Seat& seat) {
  if (ep_ < 0 || stopped_) return false;
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
  ev.data.ptr = &seat;
  if (::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) != 0) return false;
  seats_.insert(&seat);
  return true;
}

void LaneLoop::unwatch(int fd, Seat& seat) {
  if (fd >= 0 && ep_ >= 0) ::epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
  seats_.erase(&seat);
}

void LaneLoop::retire(std::shared_ptr<void> p) {
  if (draining_) retired_.push_back(std::move(p));
}

std::uint64_t LaneLoop::newKey() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

std::shared_ptr<void>& LaneLoop::slot(std::uint64_t key) {
  for (auto& [k, p] : slots_)
    if (k == key) return p;
  return slots_.emplace_back(key, nullptr).second;
}

void LaneLoop::drop(std::uint64_t key) {
  for (auto it = slots_.begin(); it != slots_.end(); ++it) {
    if (it->first != key) continue;
    auto gone = std::move(it->second);
    slots_.erase(it);
    // Destroyed with the batch at the earliest: what it holds may have events in it.
    retire(std::move(gone));
    return;
  }
}

void LaneLoop::dropEverywhere(std::uint64_t key) {
  std::lock_guard lock(registryMu);
  for (LaneLoop* loop : registry()) boost::asio::post(loop->io_, [loop, key] { loop->drop(key); });
}

void LaneLoop::arm() {
  // The wait finds ep_ readable when epoll has queued an event since the last batch.
#if WAYLOFT_ARRIVAL_READ
  if (arrival::startWait(*watcher_, &LaneLoop::woken, this)) return;
#endif
  watcher_->async_wait(boost::asio::posix::descriptor_base::wait_read,
                       [this](boost::system::error_code ec) { woken(this, ec); });
}

void LaneLoop::woken(void* self, const boost::system::error_code& ec) {
  auto* loop = static_cast<LaneLoop*>(self);
  if (ec || loop->stopped_) return;
  loop->drain();
  loop->arm();
}

void LaneLoop::drain() {
  epoll_event events[kBatch];
  draining_ = true;
  int n;
  do {
    // Edge-triggered: an event reported here is not reported again, and one that comes after
    // makes ep_ readable anew. Fewer than a batch means none was left.
    do n = ::epoll_wait(ep_, events, kBatch, 0);
    while (n < 0 && errno == EINTR);
    batchTime_ = std::chrono::steady_clock::now();
    // The origins' seats first (Seat::origin), each kind in epoll's order. A seat that ends in
    // the first pass is kept until the batch has ended (retire), so the second may still reach it.
    bool origin[kBatch];
    for (int i = 0; i < n; ++i) origin[i] = static_cast<Seat*>(events[i].data.ptr)->origin;
    for (bool pass : {true, false}) {
      for (int i = 0; i < n; ++i) {
        if (origin[i] != pass) continue;
        auto* seat = static_cast<Seat*>(events[i].data.ptr);
        // As IoRuntime::run does for a failed handler: that exchange is lost, the rest go on.
        try {
          seat->ready(events[i].events);
        } catch (const std::exception& e) {
          std::fprintf(stderr, "wayloft: an I/O handler failed: %s\n", e.what());
        } catch (...) {
          std::fprintf(stderr, "wayloft: an I/O handler failed\n");
        }
      }
    }
  } while (n == kBatch);
  // Still within the batch: what these let go of is retired as well. One added meanwhile runs too.
  for (std::size_t i = 0; i < batchEnd_.size(); ++i) batchEnd_[i].first(batchEnd_[i].second);
  batchEnd_.clear();
  draining_ = false;
  auto gone = std::move(retired_);
  retired_.clear();
  gone.clear();  // their destructors may retire more: those go at once
}

void LaneLoop::shutdown() {
  unregister(this);
  stopped_ = true;
  // Each seat's owner lets go of itself; one may unwatch others as it goes.
  while (!seats_.empty()) {
    Seat* seat = *seats_.begin();
    seats_.erase(seats_.begin());
    seat->abandon();
  }
  auto slots = std::move(slots_);
  slots_.clear();
  slots.clear();
  retired_.clear();
}

}  // namespace wl::http
