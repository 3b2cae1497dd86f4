// The test's own X connection, to find the application's window and close it as a window
// manager would. Xlib stays in x_screen.cpp: its macros (None, Status, Bool) clash with C++ code.
#pragma once

namespace wl::test {

class Screen {
 public:
  Screen();  // DISPLAY, or WAYLOFT_TEST_DISPLAY when it is set
  ~Screen();
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;
  bool ok() const { return display_ != nullptr; }
  unsigned long find(const char* title = "Wayloft");  // the viewable-or-not top-level window so titled, or 0
  bool viewable(unsigned long window);
  void close(unsigned long window);  // WM_DELETE_WINDOW (ICCCM 4.2.8.1)

 private:
  void* display_ = nullptr;
};

}  // namespace wl::test
