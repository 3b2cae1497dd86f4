/*
 * Runs a GLib main loop on one background thread and lets other threads hand it work. Each closure
 * is moved to the heap as the user data of a GSource, and the source's destroy notify deletes it
 * when GLib drops the source, whether it ran or was cancelled. The priority given to each source
 * decides what runs first among work that is ready together.
 */
#include "sessions/media/media_loop.hpp"

#include <future>

#include <glib.h>

namespace wl::sessions::media {

namespace {

using Task = std::function<void()>;
using Tick = std::function<bool()>;

gboolean runOnce(gpointer data) {
  (*static_cast<Task*>(data))();
  return G_SOURCE_REMOVE;
}

gboolean runTick(gpointer data) {
  return (*static_cast<Tick*>(data))() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

}  // namespace

MediaLoop& MediaLoop::shared() {
  // Never destroyed: connections may still be closing while static objects are torn down.
  static MediaLoop* loop = new MediaLoop();
  return *loop;
}

MediaLoop::MediaLoop() : context_(g_main_context_new()) {
  std::promise<void> started;
  auto ready = started.get_future();
  // The wait on ready keeps started alive while the thread refers to it. Work attached before
  // g_main_loop_run begins stays in the context and is picked up then.
  thread_ = std::thread([this, &started] {
    g_main_context_push_thread_default(context_);
    GMainLoop* loop = g_main_loop_new(context_, FALSE);
    started.set_value();
    g_main_loop_run(loop);
  });
  ready.wait();
  thread_.detach();
}

void MediaLoop::post(std::function<void()> f) {
  GSource* source = g_idle_source_new();
  // Idle sources start at a low priority; raising it keeps posted work from waiting until the loop
  // has nothing else to do.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, runOnce, new Task(std::move(f)),
                        [](gpointer data) { delete static_cast<Task*>(data); });
  g_source_attach(source, context_);
  g_source_unref(source);
}

void MediaLoop::deferred(std::function<void()> f) {
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT + 1);
  g_source_set_callback(source, runOnce, new Task(std::move(f)),
                        [](gpointer data) { delete static_cast<Task*>(data); });
  g_source_attach(source, context_);
  g_source_unref(source);
}

void MediaLoop::run(const std::function<void()>& f) {
  if (onLoopThread()) {
    f();
    return;
  }
  std::promise<void> done;
  auto finished = done.get_future();
  // Capturing by reference holds because this frame stays until the wait ends.
  post([&] {
    f();
    done.set_value();
  });
  finished.wait();
}

unsigned MediaLoop::every(std::chrono::milliseconds delay, std::function<bool()> f) {
  GSource* source = g_timeout_source_new(static_cast<guint>(std::max<long long>(0, delay.count())));
  g_source_set_callback(source, runTick, new Tick(std::move(f)),
                        [](gpointer data) { delete static_cast<Tick*>(data); });
  unsigned id = g_source_attach(source, context_);
  g_source_unref(source);
  return id;
}

void MediaLoop::cancel(unsigned id) {
  // GLib ids are never 0. An id whose source has already ended is not found and is ignored.
  if (id == 0) return;
  if (GSource* source = g_main_context_find_source_by_id(context_, id)) g_source_destroy(source);
}

}  // namespace wl::sessions::media
