// The one thread that runs every ICE agent of the process: a GLib main context (libnice delivers
// its packets and signals there), with posted work and timers for the connections' DTLS
// retransmissions and RTCP reports. Nothing on it may block: a slow callback delays every
// connection's media.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

typedef struct _GMainContext GMainContext;

namespace wl::sessions::media {

class MediaLoop {
 public:
  // Started on first use; runs until the process exits.
  static MediaLoop& shared();

  GMainContext* context() const { return context_; }
  bool onLoopThread() const { return std::this_thread::get_id() == thread_.get_id(); }

  // Runs `f` on the loop thread soon.
  void post(std::function<void()> f);
  // Runs `f` on the loop thread once the packets and timers that are ready now have been handled
  // (a source below the default priority): work queued by a burst of packets runs once for all.
  void deferred(std::function<void()> f);
  // Runs `f` on the loop thread and waits for it; inline when already there.
  void run(const std::function<void()>& f);
  // Runs `f` on the loop thread after `delay`, and again every `delay` while it returns true.
  // Answers an id for cancel(), which must be called on the loop thread.
  unsigned every(std::chrono::milliseconds delay, std::function<bool()> f);
  void cancel(unsigned id);

 private:
  MediaLoop();
  GMainContext* context_ = nullptr;
  std::thread thread_;
};

}  // namespace wl::sessions::media
