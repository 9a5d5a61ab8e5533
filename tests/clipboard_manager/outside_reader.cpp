/*
 * Fetches the CLIPBOARD selection over an X connection of its own, so the request goes through the
 * X server even when this process owns the selection. It sends one conversion request, then
 * alternates between the caller's pump and a look for the reply, since an owner living on this
 * thread can answer only while pump runs.
 */
#include "clipboard_manager/outside_reader.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <chrono>
#include <thread>

namespace qm::plugins::clipboard_manager {

std::string read_clipboard_as_another_client(const std::string& display, const char* target,
                                             const std::function<void()>& pump) {
  Display* x = XOpenDisplay(display.c_str());
  if (!x) return "<no display>";
  Window w = XCreateSimpleWindow(x, DefaultRootWindow(x), 0, 0, 1, 1, 0, 0, 0);
  Atom clipboard = XInternAtom(x, "CLIPBOARD", False), wanted = XInternAtom(x, target, False);
  Atom property = XInternAtom(x, "QM_CLIPBOARD_TEST", False);
  XConvertSelection(x, clipboard, wanted, property, w, CurrentTime);
  XFlush(x);
  std::string out = "<no answer>";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    pump();
    XEvent event;
    if (XCheckTypedWindowEvent(x, w, SelectionNotify, &event)) {
      out.clear();
      // None here means the conversion was not made, so the cleared string is returned.
      if (event.xselection.property != None) {
        Atom type;
        int format;
        unsigned long count, after;
        unsigned char* data = nullptr;
        // The length counts 32-bit units, so 1 << 20 reads up to 4 MiB.
        XGetWindowProperty(x, w, property, 0, 1 << 20, True, AnyPropertyType, &type, &format, &count, &after, &data);
        if (data) {
          out.assign(reinterpret_cast<char*>(data), count);
          XFree(data);
        }
      }
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  XDestroyWindow(x, w);
  XCloseDisplay(x);
  return out;
}

}  // namespace qm::plugins::clipboard_manager
