// Native capture for the session views: the "loftCapture" script-message channel of each view,
// the source chooser, and a GStreamer pipeline per capture that grabs the X11 screen or one
// window (ximagesrc), scales it to the session's quality and encodes it with x264 (Constrained
// Baseline, no B-frames, zero-latency tuning), while the system audio comes from the sound
// server's monitor source as 48 kHz float stereo. Access units and audio buffers go to the
// logic from GStreamer's streaming threads; everything else happens on the main thread.
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <jsc/jsc.h>

#include <gdk/gdkx.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <thread>

#include "native/boundary.h"
#include "native/linux/capture_rules.hpp"
#include "native/linux/desktop.hpp"
#include "native/linux/screencast.hpp"
#include "native/linux/shell.hpp"

namespace wl::desktop {
namespace {

constexpr const char* kChannel = "loftCapture";

// What the user chose to share.
struct Source {
  std::string title;
  unsigned long xid = 0;  // 0: the whole screen
  double ratio = 16.0 / 9.0;
  int pipewireFd = -1;  // on Wayland: the portal's PipeWire remote and node instead
  uint32_t node = 0;
  std::string castSession;
};

// One room's capture: at most one video pipeline, one audio pipeline and one unanswered start
// message. message() takes the page's requests; a start goes through chooseSource() and then the
// dialog or portalAnswered() to start(), and the kept reply is answered through finishReply(). The
// pipelines hold a raw pointer to this object, so stop() must have joined their threads before it
// is destroyed.
class Capture {
 public:
  Capture(std::string room, std::string origin, GtkWindow* window)
      : room_(std::move(room)), origin_(std::move(origin)), window_(window) {}
  ~Capture() { stop(false); }

  const std::string& room() const { return room_; }
  const std::string& origin() const { return origin_; }
  GtkWidget* chooserWidget() const { return chooser_; }

  void message(JSCValue* body, WebKitScriptMessageReply* reply);
  void remove();
  void stop(bool report = true);
  void keyframe();

  // Runs the synthetic-frame pipeline on the calling thread (the fixture entry point).
  static void fixture(const std::string& room, int frames);

 private:
  friend struct Sinks;
  void start(const Source& source);
  void finishReply(const char* error);
  void chooseSource();
  bool build(const Source& source, std::string& error);
  void startAudio();
  void stopAudio();
  void releaseSource(Source& s);

 public:
  // Both parts count: a stop request answers the reply but leaves portalPending_ set, and while no
  // reply is pending chooseThroughPortal() drops a late result.
  bool waitingForPortal() const { return portalPending_ && reply_ != nullptr; }
  void portalAnswered(const ScreenCastResult& r);

 private:
  bool portalPending_ = false;

  std::string room_, origin_;
  GtkWindow* window_;
  Quality quality_ = qualityFor(1080);
  bool withAudio_ = false;
  WebKitScriptMessageReply* reply_ = nullptr;
  JSCContext* replyContext_ = nullptr;  // the context of the pending start's message
  GtkWidget* chooser_ = nullptr;
  GstElement* pipeline_ = nullptr;
  GstElement* audio_ = nullptr;
  guint audioWatch_ = 0;
  guint busWatch_ = 0;
  Source source_;
  bool closed_ = false;

 public:
  // Read by the streaming threads.
  std::atomic<bool> active_{false};
  AccessUnits units_;  // only the video streaming thread touches it
};

// The attached captures by room key, owned by this map. Posted work and script messages look the
// room up again instead of keeping a pointer, because the capture may have been removed in
// between.
std::map<std::string, std::unique_ptr<Capture>>& captures() {
  static std::map<std::string, std::unique_ptr<Capture>> c;
  return c;
}
// The capture whose start is unanswered, in whichever room. While it is set another start is
// refused, so one picker is open at a time. It owns nothing, and finishReply() clears it.
Capture* g_pickerOwner = nullptr;

void replyError(WebKitScriptMessageReply* reply, const char* text) {
  webkit_script_message_reply_return_error_message(reply, text);
}

// The answer is made in the context of the message it answers: a context of its own would be a
// whole JavaScript VM per reply.
void replyTrue(WebKitScriptMessageReply* reply, JSCContext* ctx) {
  JSCValue* v = jsc_value_new_boolean(ctx, TRUE);
  webkit_script_message_reply_return_value(reply, v);
  g_object_unref(v);
}

// --- Streaming threads -----------------------------------------------------------------------

struct Sinks {
  // Runs on a GStreamer streaming thread for each encoded buffer: pulls the sample, converts it
  // with units_ and hands the result to the logic. The sample owns the buffer, so it is released
  // after the unmap. A null sample means that the stream ended or the sink stopped.
  static GstFlowReturn video(GstAppSink* sink, gpointer data) {
    auto* c = static_cast<Capture*>(data);
    GstSample* sample = gst_app_sink_pull_sample(sink);
    if (sample == nullptr) return GST_FLOW_EOS;
    GstBuffer* buf = gst_sample_get_buffer(sample);
    GstMapInfo map;
    if (c->active_ && buf != nullptr && gst_buffer_map(buf, &map, GST_MAP_READ)) {
      if (map.size <= 16u * 1024 * 1024) {
        if (auto au = c->units_.convert(map.data, map.size)) {
          // Rounded, not truncated: 1/15 s is 66,666,666 ns, which truncates to 5999 ticks and would
          // make the RTP clock run slow by a tick a frame.
          GstClockTime d = GST_BUFFER_DURATION(buf);
          // The duration becomes ticks of a 90 kHz clock: 33,333,333 ns gives 2999.99997, rounded
          // to 3000. A missing or zero duration takes the quality's fallback, and so does one
          // below about 5,556 ns, which rounds to 0 ticks.
          uint32_t samples = GST_CLOCK_TIME_IS_VALID(d) && d > 0
                                 ? static_cast<uint32_t>(gst_util_uint64_scale_round(d, 90000, GST_SECOND))
                                 : c->quality_.fallbackSamples;
          if (samples == 0) samples = c->quality_.fallbackSamples;
          loft_native_video(c->room_.c_str(), au->data(), static_cast<int32_t>(au->size()), samples);
        }
      }
      gst_buffer_unmap(buf, &map);
    }
    gst_sample_unref(sample);
    return GST_FLOW_OK;
  }

  static GstFlowReturn audio(GstAppSink* sink, gpointer data) {
    auto* c = static_cast<Capture*>(data);
    GstSample* sample = gst_app_sink_pull_sample(sink);
    if (sample == nullptr) return GST_FLOW_EOS;
    GstBuffer* buf = gst_sample_get_buffer(sample);
    GstMapInfo map;
    if (c->active_ && buf != nullptr && gst_buffer_map(buf, &map, GST_MAP_READ)) {
      // The caps ask for interleaved F32LE stereo: whole frames of 8 bytes.
      std::size_t n = map.size - map.size % 8;
      // Two channels of 4-byte floats make one frame, so 20 bytes give n = 16 and the odd 4 are
      // left out. A chunk over 1 MiB, about 2.7 s at 48 kHz, is skipped whole.
      if (n > 0 && n <= 1024 * 1024) loft_native_audio(c->room_.c_str(), map.data, static_cast<int32_t>(n));
      gst_buffer_unmap(buf, &map);
    }
    gst_sample_unref(sample);
    return GST_FLOW_OK;
  }
};

// Connects the sinks by element name, so the pipeline text must call them video and audio. A name
// that is not there is passed over without an error, since sound runs in a pipeline of its own.
// The lookup returns a reference, hence the unrefs.
void attachSinks(GstElement* pipeline, Capture* c) {
  GstAppSinkCallbacks cb{};
  cb.new_sample = &Sinks::video;
  if (GstElement* v = gst_bin_get_by_name(GST_BIN(pipeline), "video")) {
    gst_app_sink_set_callbacks(GST_APP_SINK(v), &cb, c, nullptr);
    gst_object_unref(v);
  }
  GstAppSinkCallbacks acb{};
  acb.new_sample = &Sinks::audio;
  if (GstElement* a = gst_bin_get_by_name(GST_BIN(pipeline), "audio")) {
    gst_app_sink_set_callbacks(GST_APP_SINK(a), &acb, c, nullptr);
    gst_object_unref(a);
  }
}

bool encoderAvailable() {
  GstElementFactory* f = gst_element_factory_find("x264enc");
  if (f == nullptr) return false;
  gst_object_unref(f);
  return true;
}

// --- Sources ---------------------------------------------------------------------------------

std::vector<Source> listSources(GtkWindow* own) {
  std::vector<Source> out;
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return out;
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  int sw = DisplayWidth(x, DefaultScreen(x)), sh = DisplayHeight(x, DefaultScreen(x));
  // The whole screen comes first, so the chooser preselects it, and its xid of 0 makes build()
  // leave the xid out. A screen of 1920 × 1080 has a ratio of about 1.78.
  out.push_back({"Screen 1 \u00b7 " + std::to_string(sw) + " \u00d7 " + std::to_string(sh), 0,
                 static_cast<double>(sw) / std::max(sh, 1)});
  unsigned long ownXid = 0;
  if (own != nullptr && gtk_widget_get_window(GTK_WIDGET(own)) != nullptr)
    ownXid = GDK_WINDOW_XID(gtk_widget_get_window(GTK_WIDGET(own)));
  // The window manager's list of application windows; without one (a bare X server) the root's
  // mapped children stand in.
  Atom list = XInternAtom(x, "_NET_CLIENT_LIST", True);
  std::vector<Window> windows;
  Atom type;
  int format;
  unsigned long count = 0, after = 0;
  unsigned char* prop = nullptr;
  // The 4096 counts 32-bit units, so up to 4096 window ids are read. Xlib hands format-32 data
  // back as an array of longs, which is why it can be read as Window values, themselves unsigned
  // longs.
  if (list != None && XGetWindowProperty(x, DefaultRootWindow(x), list, 0, 4096, False, XA_WINDOW, &type, &format,
                                         &count, &after, &prop) == Success && prop != nullptr) {
    auto* w = reinterpret_cast<Window*>(prop);
    windows.assign(w, w + count);
    XFree(prop);
  } else {
    Window root, parent, *children = nullptr;
    unsigned n = 0;
    if (XQueryTree(x, DefaultRootWindow(x), &root, &parent, &children, &n) != 0) {
      windows.assign(children, children + n);
      if (children != nullptr) XFree(children);
    }
  }
  // A window listed above may close before it is asked about, and the X error would by default end
  // the program. The trap swallows it; the failed call returns 0 and the window is skipped.
  gdk_x11_display_error_trap_push(display);
  for (Window w : windows) {
    if (w == ownXid) continue;
    XWindowAttributes a{};
    if (XGetWindowAttributes(x, w, &a) == 0 || a.map_state != IsViewable || a.width < 2 || a.height < 2) continue;
    char* name = nullptr;
    if (XFetchName(x, w, &name) == 0 || name == nullptr) continue;
    std::string title = name;
    XFree(name);
    if (title.empty()) continue;
    std::string app = title;
    XClassHint hint{};
    if (XGetClassHint(x, w, &hint) != 0) {
      if (hint.res_class != nullptr) app = hint.res_class;
      if (hint.res_name != nullptr) XFree(hint.res_name);
      if (hint.res_class != nullptr) XFree(hint.res_class);
    }
    out.push_back({app + " \u2014 " + title, w, static_cast<double>(a.width) / std::max(a.height, 1)});
  }
  gdk_x11_display_error_trap_pop_ignored(display);
  return out;
}

// --- Capture ---------------------------------------------------------------------------------

void Capture::finishReply(const char* error) {
  if (reply_ != nullptr) {
    if (error == nullptr) replyTrue(reply_, replyContext_);
    else replyError(reply_, error);
    webkit_script_message_reply_unref(reply_);
    g_object_unref(replyContext_);
    reply_ = nullptr;
    replyContext_ = nullptr;
  }
  if (g_pickerOwner == this) g_pickerOwner = nullptr;
}

void Capture::message(JSCValue* body, WebKitScriptMessageReply* reply) {
  if (!jsc_value_is_object(body) || jsc_value_is_array(body)) {
    replyError(reply, "Not allowed");
    return;
  }
  // Each property comes back as a new reference, so every use of field() is paired with a
  // g_object_unref(). A missing property arrives as undefined and fails the type check that
  // follows.
  auto field = [&](const char* name) { return jsc_value_object_get_property(body, name); };
  JSCValue* a = field("action");
  char* actionText = jsc_value_is_string(a) ? jsc_value_to_string(a) : nullptr;
  std::string action = actionText != nullptr ? actionText : "";
  g_free(actionText);
  g_object_unref(a);
  auto lines = [&]() -> long {
    JSCValue* q = field("quality");
    long v = jsc_value_is_number(q) ? static_cast<long>(jsc_value_to_double(q)) : 0;
    g_object_unref(q);
    return v;
  };

  // Stop skips this check, so a page that has lost the presenter role can still end its own
  // capture.
  if (action != "stop" && loft_native_allowed(room_.c_str()) == 0) {
    replyError(reply, "Only the current presenter can share");
    return;
  }
  if (action == "stop") {
    // Destroying the dialog emits no response signal, so the waiting start has to be answered
    // here. On the portal path chooser_ is null, and answering the reply is what ends the wait.
    if (reply_ != nullptr) {
      if (chooser_ != nullptr) gtk_widget_destroy(chooser_);
      chooser_ = nullptr;
      finishReply("Sharing cancelled");
    }
    stop();
    replyTrue(reply, jsc_value_get_context(body));
  } else if (action == "quality") {
    // Without a running pipeline the value is just stored, and the next start replaces it with its
    // own. With one, the copy in s carries the portal's descriptor and session across the stop.
    quality_ = qualityFor(lines());
    if (pipeline_ != nullptr) {
      // A new quality restarts the stream at the new size and rate: x264 cannot change either
      // inside a stream.
      Source s = source_;
      source_ = Source{};  // handed to the restart: the stop must not close the portal's stream
      stop();
      start(s);
    }
    replyTrue(reply, jsc_value_get_context(body));
  } else if (action == "start") {
    if (reply_ != nullptr || g_pickerOwner != nullptr) {
      replyError(reply, "Finish the open sharing picker first");
      return;
    }
    quality_ = qualityFor(lines());
    JSCValue* au = field("audio");
    withAudio_ = jsc_value_is_boolean(au) && jsc_value_to_boolean(au);
    g_object_unref(au);
    reply_ = webkit_script_message_reply_ref(reply);
    replyContext_ = JSC_CONTEXT(g_object_ref(jsc_value_get_context(body)));
    g_pickerOwner = this;
    chooseSource();
  } else {
    replyError(reply, "Unknown capture action");
  }
}

// Wayland: the desktop's own chooser through the ScreenCast portal, which blocks, so it runs on a
// thread of its own and the answer comes back to the main thread by room key (the capture may
// have gone meanwhile).
void chooseThroughPortal(const std::string& room) {
  // The thread holds the room key by value and touches no capture itself; the lookup happens in
  // the posted function. A result that finds no waiting capture has its descriptor and session
  // closed there, since nothing else would release them.
  std::thread([room] {
    ScreenCastResult r = openScreenCast();
    post([room, r](Shell&) {
      auto it = captures().find(room);
      if (it == captures().end() || !it->second->waitingForPortal()) {
        if (r.cast) {
          ::close(r.cast->fd);
          closeScreenCast(r.cast->session);
        }
        return;
      }
      it->second->portalAnswered(r);
    });
  }).detach();
}

void Capture::portalAnswered(const ScreenCastResult& r) {
  portalPending_ = false;
  if (!r.cast) {
    finishReply(r.cancelled ? "Sharing cancelled" : r.error.c_str());
    return;
  }
  Source s;
  s.title = "Screen";
  s.pipewireFd = r.cast->fd;
  s.node = r.cast->node;
  s.castSession = r.cast->session;
  if (r.cast->width > 0 && r.cast->height > 0) s.ratio = static_cast<double>(r.cast->width) / r.cast->height;
  // The portal may have been open for a while, so the role is checked again. On refusal s is still
  // local and stop() would not find it, hence the direct release.
  if (loft_native_allowed(room_.c_str()) == 0) {
    releaseSource(s);
    finishReply("Presentation permission changed");
    return;
  }
  stop();
  start(s);
}

void Capture::releaseSource(Source& s) {
  if (s.pipewireFd >= 0) ::close(s.pipewireFd);
  s.pipewireFd = -1;
  closeScreenCast(s.castSession);
  s.castSession.clear();
}

void Capture::chooseSource() {
  GdkDisplay* display = gdk_display_get_default();
  if (display != nullptr && !GDK_IS_X11_DISPLAY(display)) {
    portalPending_ = true;
    chooseThroughPortal(room_);
    return;
  }
  auto sources = listSources(window_);
  if (sources.empty()) {
    finishReply("No screen to share was found");
    return;
  }
  GtkWidget* d = gtk_dialog_new_with_buttons("Choose what to share", window_,
                                             static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL |
                                                                         GTK_DIALOG_DESTROY_WITH_PARENT),
                                             "Cancel", GTK_RESPONSE_CANCEL, "Share", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_ACCEPT);
  GtkWidget* box = gtk_dialog_get_content_area(GTK_DIALOG(d));
  gtk_container_set_border_width(GTK_CONTAINER(box), 12);
  gtk_box_set_spacing(GTK_BOX(box), 8);
  GtkWidget* title = gtk_label_new(nullptr);
  gtk_label_set_markup(GTK_LABEL(title), "<b>Choose what to share</b>");
  gtk_label_set_xalign(GTK_LABEL(title), 0);
  GtkWidget* hint = gtk_label_new("Only the selected screen or window will be shared.");
  gtk_label_set_xalign(GTK_LABEL(hint), 0);
  GtkWidget* combo = gtk_combo_box_text_new();
  gtk_widget_set_size_request(combo, 360, 30);
  for (const auto& s : sources) gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(combo), s.title.c_str());
  gtk_combo_box_set_active(GTK_COMBO_BOX(combo), 0);
  gtk_box_pack_start(GTK_BOX(box), title, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), hint, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), combo, FALSE, FALSE, 0);
  auto* list = new std::vector<Source>(std::move(sources));
  g_object_set_data_full(G_OBJECT(d), "sources", list, [](gpointer p) { delete static_cast<std::vector<Source>*>(p); });
  g_object_set_data(G_OBJECT(d), "combo", combo);
  chooser_ = d;
  g_signal_connect(d, "response", G_CALLBACK(+[](GtkDialog* self, int response, gpointer data) {
                     auto* c = static_cast<Capture*>(data);
                     auto* l = static_cast<std::vector<Source>*>(g_object_get_data(G_OBJECT(self), "sources"));
                     int index = gtk_combo_box_get_active(GTK_COMBO_BOX(g_object_get_data(G_OBJECT(self), "combo")));
                     std::optional<Source> chosen;
                     // Closing the dialog gives another response code and counts as cancelling.
                     // The choice is copied out here because destroying the dialog below frees the
                     // list it comes from.
                     if (response == GTK_RESPONSE_ACCEPT && index >= 0 && index < static_cast<int>(l->size()))
                       chosen = (*l)[static_cast<std::size_t>(index)];
                     c->chooser_ = nullptr;
                     gtk_widget_destroy(GTK_WIDGET(self));
                     // The page under the chooser is drawn again before its first frame is taken,
                     // so the chooser does not linger in the shared picture.
                     if (Shell* s = activeShell(); s != nullptr && s->sessions.count(c->room_) != 0)
                       gtk_widget_queue_draw(GTK_WIDGET(s->sessions[c->room_]));
                     if (!chosen) {
                       c->finishReply("Sharing cancelled");
                       return;
                     }
                     if (loft_native_allowed(c->room_.c_str()) == 0) {
                       c->finishReply("Presentation permission changed");
                       return;
                     }
                     c->stop();
                     if (c->closed_) {
                       c->finishReply("Presentation ended or permission changed");
                       return;
                     }
                     c->start(*chosen);
                   }),
                   this);
  gtk_widget_show_all(d);
}

// Puts the pipeline together as text and parses it, without starting it. At 30 frames a second the
// rate part reads video/x-raw,framerate=30/1; the source before it differs between portal and X11,
// while the encoder branch after it is the same. On failure error is filled and pipeline_ is null.
bool Capture::build(const Source& source, std::string& error) {
  Size size = outputSize(quality_, source.ratio);
  std::string rate = "video/x-raw,framerate=" + std::to_string(quality_.fps) + "/1 ! ";
  // PipeWire delivers frames only when the screen changes: videorate repeats the last one, so the
  // stream keeps its rate and a keyframe request always has a frame to become.
  std::string video = source.pipewireFd >= 0
                          ? "pipewiresrc fd=" + std::to_string(source.pipewireFd) + " path=" +
                                std::to_string(source.node) + " do-timestamp=true keepalive-time=1000 ! videorate ! " +
                                rate + encoderBranch(quality_, size)
                          : "ximagesrc use-damage=false show-pointer=true" +
                                (source.xid != 0 ? " xid=" + std::to_string(source.xid) : std::string()) + " ! " +
                                rate + encoderBranch(quality_, size);
  GError* err = nullptr;
  pipeline_ = gst_parse_launch(video.c_str(), &err);
  // gst_parse_launch() can return a pipeline and an error together, for instance when an element
  // is missing; such a partial pipeline is thrown away.
  if (pipeline_ == nullptr || err != nullptr) {
    error = err != nullptr ? err->message : "Could not start the native video encoder";
    g_clear_error(&err);
    if (pipeline_ != nullptr) gst_object_unref(pipeline_);
    pipeline_ = nullptr;
    return false;
  }
  attachSinks(pipeline_, this);
  return true;
}

// Builds and plays the pipeline for one source. Callers stop an older one first, because pipeline_
// is overwritten here without being released. A failure sends an inactive status and answers a
// waiting page with the same text.
void Capture::start(const Source& source) {
  if (!encoderAvailable()) {
    loft_native_status(room_.c_str(), 0, "Could not start the native video encoder");
    finishReply("Could not start the native video encoder");
    return;
  }
  source_ = source;
  std::string error;
  if (!build(source, error)) {
    loft_native_status(room_.c_str(), 0, error.c_str());
    finishReply(error.c_str());
    return;
  }
  GstBus* bus = gst_element_get_bus(pipeline_);
  // The watch runs on the main loop and not on a streaming thread, so it may call stop(), which
  // joins those threads.
  busWatch_ = gst_bus_add_watch(bus, +[](GstBus*, GstMessage* m, gpointer data) -> gboolean {
    auto* c = static_cast<Capture*>(data);
    if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR) {
      GError* e = nullptr;
      gst_message_parse_error(m, &e, nullptr);
      std::string text = e != nullptr ? e->message : "Native capture stopped";
      g_clear_error(&e);
      // Returning G_SOURCE_REMOVE ends this watch; the id is cleared first so that stop() does not
      // remove it as well. stop(false) stays silent because the status after it carries the error
      // text.
      c->busWatch_ = 0;
      c->finishReply(text.c_str());
      c->stop(false);
      loft_native_status(c->room_.c_str(), 0, text.c_str());
      return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
  }, this);
  gst_object_unref(bus);
  // Set before the pipeline plays: the video sink drops buffers while active_ is false, and losing
  // the first one would take the opening keyframe from the viewers.
  active_ = true;
  if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    // The element that refused says why on the bus; that text is what the host sees.
    std::string text = "Could not start the screen capture";
    GstBus* b = gst_element_get_bus(pipeline_);
    if (GstMessage* m = gst_bus_pop_filtered(b, GST_MESSAGE_ERROR)) {
      GError* e = nullptr;
      gst_message_parse_error(m, &e, nullptr);
      if (e != nullptr && e->message != nullptr && *e->message != '\0') text = e->message;
      g_clear_error(&e);
      gst_message_unref(m);
    }
    gst_object_unref(b);
    stop(false);
    loft_native_status(room_.c_str(), 0, text.c_str());
    finishReply(text.c_str());
    return;
  }
  if (withAudio_) startAudio();
  loft_native_status(room_.c_str(), 1, "");
  finishReply(nullptr);
}

// The system audio runs in a pipeline of its own: a machine without a sound server (or whose
// server goes away) still shares its screen, only without sound.
void Capture::startAudio() {
  GError* err = nullptr;
  // The sink does not wait for the clock and holds at most 32 buffers, dropping the oldest when
  // full, so a slow reader costs sound and not memory. The caps fix the frame layout that
  // Sinks::audio counts on.
  audio_ = gst_parse_launch(
      "pulsesrc device=@DEFAULT_MONITOR@ ! audioconvert ! audioresample ! "
      "audio/x-raw,format=F32LE,rate=48000,channels=2,layout=interleaved ! "
      "appsink name=audio sync=false max-buffers=32 drop=true",
      &err);
  if (audio_ == nullptr || err != nullptr) {
    g_clear_error(&err);
    if (audio_ != nullptr) gst_object_unref(audio_);
    audio_ = nullptr;
    return;
  }
  attachSinks(audio_, this);
  GstBus* bus = gst_element_get_bus(audio_);
  audioWatch_ = gst_bus_add_watch(bus, +[](GstBus*, GstMessage* m, gpointer data) -> gboolean {
    if (GST_MESSAGE_TYPE(m) != GST_MESSAGE_ERROR) return G_SOURCE_CONTINUE;
    auto* c = static_cast<Capture*>(data);
    c->audioWatch_ = 0;
    c->stopAudio();
    return G_SOURCE_REMOVE;
  }, this);
  gst_object_unref(bus);
  if (gst_element_set_state(audio_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) stopAudio();
}

void Capture::stopAudio() {
  if (audioWatch_ != 0) g_source_remove(audioWatch_);
  audioWatch_ = 0;
  if (audio_ != nullptr) {
    gst_element_set_state(audio_, GST_STATE_NULL);
    gst_object_unref(audio_);
  }
  audio_ = nullptr;
}

// Ends both pipelines, and may be called when none runs. The order matters: active_ goes false so
// that later callbacks hand out nothing, the NULL state waits for the streaming threads, and after
// that the source's descriptor can be closed and units_ reset without a lock.
void Capture::stop(bool report) {
  bool was = pipeline_ != nullptr;
  active_ = false;
  stopAudio();
  if (busWatch_ != 0) g_source_remove(busWatch_);
  busWatch_ = 0;
  if (pipeline_ != nullptr) {
    gst_element_set_state(pipeline_, GST_STATE_NULL);  // joins the streaming threads
    gst_object_unref(pipeline_);
  }
  pipeline_ = nullptr;
  releaseSource(source_);
  units_ = AccessUnits{};
  if (report && was) loft_native_status(room_.c_str(), 0, "");
}

void Capture::keyframe() {
  if (pipeline_ == nullptr) return;
  if (GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline_), "video")) {
    // The event enters at the sink and travels upstream to the encoder. GST_CLOCK_TIME_NONE asks
    // for the keyframe as soon as possible, and TRUE for the stream headers with it, so a decoder
    // can begin there.
    gst_element_send_event(sink, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
    gst_object_unref(sink);
  }
}

// Prepares the capture for being erased: the dialog holds a raw pointer to it and must go first,
// and the page's waiting start is answered while the reply is still held. The last stop() reports
// the end if a stream was running.
void Capture::remove() {
  closed_ = true;
  if (chooser_ != nullptr) gtk_widget_destroy(chooser_);
  chooser_ = nullptr;
  if (reply_ != nullptr) finishReply("Session ended");
  if (g_pickerOwner == this) g_pickerOwner = nullptr;
  stop();
}

// A 640 × 360 orange picture, 15 frames a second, through the same encoder branch and sink.
void Capture::fixture(const std::string& room, int frames) {
  if (frames <= 0 || !encoderAvailable()) return;
  // This capture is local and not in captures(), so a posted stop or keyframe does not reach it.
  // Its pipeline_ stays null, and the pipeline is therefore released by hand below.
  Capture c(room, "", nullptr);
  c.quality_ = qualityFor(720);
  Size size{640, 360};
  std::string desc = "appsrc name=src is-live=true format=time do-timestamp=false caps=video/x-raw,format=BGRA,"
                     "width=640,height=360,framerate=15/1 ! " + encoderBranch(c.quality_, size);
  GError* err = nullptr;
  GstElement* pipeline = gst_parse_launch(desc.c_str(), &err);
  if (pipeline == nullptr || err != nullptr) {
    g_clear_error(&err);
    if (pipeline != nullptr) gst_object_unref(pipeline);
    return;
  }
  attachSinks(pipeline, &c);
  c.active_ = true;
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
  const std::size_t bytes = 640 * 360 * 4;
  auto next = std::chrono::steady_clock::now();
  for (int i = 0; i < frames; ++i) {
    GstBuffer* buf = gst_buffer_new_allocate(nullptr, bytes, nullptr);
    GstMapInfo map;
    gst_buffer_map(buf, &map, GST_MAP_WRITE);
    for (std::size_t p = 0; p < bytes; p += 4) {
      map.data[p] = 40;  // blue, green, red, alpha: orange
      map.data[p + 1] = 100;
      map.data[p + 2] = 230;
      map.data[p + 3] = 255;
    }
    gst_buffer_unmap(buf, &map);
    // Times come from the frame index, so the rounding does not add up: frame 1 is at 66,666,666
    // ns and frame 15 at exactly 1 s. The duration of 66,666,666 ns becomes 6000 ticks in
    // Sinks::video.
    GST_BUFFER_PTS(buf) = gst_util_uint64_scale(static_cast<guint64>(i), GST_SECOND, 15);
    GST_BUFFER_DURATION(buf) = gst_util_uint64_scale(1, GST_SECOND, 15);
    gst_app_src_push_buffer(GST_APP_SRC(src), buf);
    // The deadline moves by a fixed step from the start, so the time spent filling 921,600 bytes
    // does not slow the rate unless it exceeds a step.
    next += std::chrono::microseconds(66'667);
    std::this_thread::sleep_until(next);
  }
  gst_app_src_end_of_stream(GST_APP_SRC(src));
  GstBus* bus = gst_element_get_bus(pipeline);
  // Waits up to 10 s for the encoder to pass on its last frames, which the NULL state would
  // otherwise discard. That state must also be reached before c goes out of scope, since the sink
  // calls into it.
  GstMessage* m = gst_bus_timed_pop_filtered(bus, 10 * GST_SECOND,
                                             static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  if (m != nullptr) gst_message_unref(m);
  gst_object_unref(bus);
  gst_object_unref(src);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
}

gboolean onScriptMessage(WebKitUserContentManager*, JSCValue* body, WebKitScriptMessageReply* reply, gpointer data) {
  auto* key = static_cast<std::string*>(data);
  auto it = captures().find(*key);
  Shell* s = activeShell();
  // Only the session page itself may drive the capture: the view must still show its own page.
  bool fromPage = false;
  // The count is asked first because the [] below would insert an empty entry for an unknown room.
  if (it != captures().end() && s != nullptr && s->sessions.count(*key) != 0) {
    const char* uri = webkit_web_view_get_uri(s->sessions[*key]);
    fromPage = uri != nullptr && samePage(uri, it->second->origin());
  }
  if (!fromPage) {
    replyError(reply, "Not allowed");
    return TRUE;
  }
  it->second->message(body, reply);
  return TRUE;
}

// Must run before other GStreamer calls; captureAttach() and the fixture entry point both go
// through it first.
void ensureGst() {
  static bool done = false;
  if (!done) gst_init(nullptr, nullptr);
  done = true;
}

}  // namespace

void captureAttach(const std::string& room, const std::string& origin, WebKitUserContentManager* content,
                   GtkWindow* window) {
  ensureGst();
  captures()[room] = std::make_unique<Capture>(room, origin, window);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kChannel, nullptr);
  // The detail after the colons limits the signal to this channel. The handler owns its copy of
  // the room key, which the closure's notify deletes when the signal is disconnected or the
  // content manager goes.
  g_signal_connect_data(content, (std::string("script-message-with-reply-received::") + kChannel).c_str(),
                        G_CALLBACK(onScriptMessage), new std::string(room),
                        +[](gpointer p, GClosure*) { delete static_cast<std::string*>(p); },
                        static_cast<GConnectFlags>(0));
}

void captureRemove(const std::string& room) {
  auto it = captures().find(room);
  if (it == captures().end()) return;
  it->second->remove();
  captures().erase(it);
}

// Answers the dialog as a click would, through the same response handler; true shares the selected
// entry. Nothing happens without a dialog, which includes a choice being made in the portal.
void answerChooser(bool share) {
  if (g_pickerOwner == nullptr || g_pickerOwner->chooserWidget() == nullptr) return;
  gtk_dialog_response(GTK_DIALOG(g_pickerOwner->chooserWidget()), share ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
}

bool chooserOpen() { return g_pickerOwner != nullptr && g_pickerOwner->chooserWidget() != nullptr; }

}  // namespace wl::desktop

extern "C" {

void loft_capture_stop(const char* room) {
  if (room == nullptr) return;
  // The key is copied because the caller's string may be gone before the posted work runs. A room
  // without a capture is ignored.
  wl::desktop::post([room = std::string(room)](wl::desktop::Shell&) {
    auto it = wl::desktop::captures().find(room);
    if (it != wl::desktop::captures().end()) it->second->stop();
  });
}

void loft_capture_keyframe(const char* room) {
  if (room == nullptr) return;
  wl::desktop::post([room = std::string(room)](wl::desktop::Shell&) {
    auto it = wl::desktop::captures().find(room);
    if (it != wl::desktop::captures().end()) it->second->keyframe();
  });
}

// Unlike the two calls above, this one does not post: it blocks the calling thread until the
// frames are through.
void loft_capture_fixture(const char* room, int32_t frames) {
  if (room == nullptr) return;
  wl::desktop::ensureGst();
  wl::desktop::Capture::fixture(room, frames);
}

}  // extern "C"
