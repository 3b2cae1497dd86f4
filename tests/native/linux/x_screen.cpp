/*
 * Finds top-level windows by title, tells whether one is on screen and asks one to close, over a
 * single Xlib connection. An id from find may be stale when the other methods use it; the error
 * handler installed by the constructor lets the request fail instead of ending the process. ok
 * must hold before find is used, since it works on the connection unchecked.
 */
#include "native/linux/x_screen.hpp"

#include <X11/Xlib.h>

#include <cstdlib>
#include <string>

namespace wl::test {
namespace {
Display* dpy(void* d) { return static_cast<Display*>(d); }
}  // namespace

Screen::Screen() {
  // Windows come and go while the test looks at them: a stale id is an answer, not a failure.
  XSetErrorHandler(+[](Display*, XErrorEvent*) { return 0; });
  const char* d = std::getenv("WAYLOFT_TEST_DISPLAY");
  display_ = XOpenDisplay(d != nullptr ? d : std::getenv("DISPLAY"));
}

Screen::~Screen() {
  if (display_ != nullptr) XCloseDisplay(dpy(display_));
}

unsigned long Screen::find(const char* title) {
  Display* display = dpy(display_);
  Window root = DefaultRootWindow(display), parent = 0, *children = nullptr;
  unsigned n = 0;
  Window found = 0;
  // Lists only direct children of the root, so a window that a window manager put inside a frame
  // is not found.
  if (XQueryTree(display, root, &root, &parent, &children, &n) == 0) return 0;
  for (unsigned i = 0; i < n && found == 0; ++i) {
    char* name = nullptr;
    if (XFetchName(display, children[i], &name) != 0 && name != nullptr) {
      if (std::string(name) == title) found = children[i];
      XFree(name);
    }
  }
  if (children != nullptr) XFree(children);
  return found;
}

bool Screen::viewable(unsigned long w) {
  XWindowAttributes a{};
  // Accepts 0, so a result of find can be passed straight in.
  return w != 0 && XGetWindowAttributes(dpy(display_), w, &a) != 0 && a.map_state == IsViewable;
}

void Screen::close(unsigned long w) {
  Display* display = dpy(display_);
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  // This only asks the application to close, so callers poll for the effect. The flush sends the
  // request now, not with some later call.
  XSendEvent(display, w, False, NoEventMask, &e);
  XFlush(display);
}

}  // namespace wl::test
