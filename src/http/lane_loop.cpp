#include "http/lane_loop.hpp"

#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <utility>

namespace wl::http {

namespace {
thread_local LaneLoop* currentLoop = nullptr;
// Events taken from epoll at once; a full batch is followed by another at once.
constexpr int kBatch = 64;
}  // namespace

LaneLoop* LaneLoop::current() { return currentLoop; }
void LaneLoop::setCurrent(LaneLoop* loop) { currentLoop = loop; }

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
}

LaneLoop::~LaneLoop() {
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

void LaneLoop::arm() {
  // The wait finds ep_ readable when epoll has queued an event since the last batch.
  watcher_->async_wait(boost::asio::posix::descriptor_base::wait_read, [this](boost::system::error_code ec) {
    if (ec || stopped_) return;
    drain();
    arm();
  });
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
    for (int i = 0; i < n; ++i) {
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
  } while (n == kBatch);
  draining_ = false;
  auto gone = std::move(retired_);
  retired_.clear();
  gone.clear();  // their destructors may retire more: those go at once
}

void LaneLoop::shutdown() {
  stopped_ = true;
  // Each seat's owner lets go of itself; one may unwatch others as it goes.
  while (!seats_.empty()) {
    Seat* seat = *seats_.begin();
    seats_.erase(seats_.begin());
    seat->abandon();
  }
  retired_.clear();
}

}  // namespace wl::http
