// What a person's mouse does, through the XTest extension (kept apart from x11.cpp, which other
// tests build without the extension's library).
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include "desktop/x11.h"

namespace qm::testing {

bool click_at(const std::string& display, int x, int y) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return false;
  int event, error, major, minor;
  bool done = XTestQueryExtension(d, &event, &error, &major, &minor);
  if (done) {
    XTestFakeMotionEvent(d, DefaultScreen(d), x, y, CurrentTime);
    XTestFakeButtonEvent(d, 1, True, CurrentTime);
    XTestFakeButtonEvent(d, 1, False, CurrentTime);
    XSync(d, False);
  }
  XCloseDisplay(d);
  return done;
}

}  // namespace qm::testing
