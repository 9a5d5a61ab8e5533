// What a person's mouse and keyboard do, through the XTest extension (kept apart from x11.cpp, which
// other tests build without the extension's library).
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "desktop/x11.h"

namespace qm::testing {

namespace {

// A connection to `display` with the XTest extension, or null.
Display* open_with_xtest(const std::string& display) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return nullptr;
  int event, error, major, minor;
  // The extension's numbers must be received but are not used; only its presence counts.
  if (XTestQueryExtension(d, &event, &error, &major, &minor)) return d;
  XCloseDisplay(d);
  return nullptr;
}

// The last argument of XTest calls is a delay in milliseconds; CurrentTime is 0, so the event is
// sent without one.
void press(Display* d, KeyCode key, bool down) { XTestFakeKeyEvent(d, key, down ? True : False, CurrentTime); }

}  // namespace

bool click_at(const std::string& display, int x, int y) {
  Display* d = open_with_xtest(display);
  if (!d) return false;
  XTestFakeMotionEvent(d, DefaultScreen(d), x, y, CurrentTime);
  XTestFakeButtonEvent(d, 1, True, CurrentTime);
  XTestFakeButtonEvent(d, 1, False, CurrentTime);
  // Waits until the server has processed the events, so they have taken place when the caller goes
  // on.
  XSync(d, False);
  XCloseDisplay(d);
  return true;
}

namespace {

// Presses (`down`) the keys in order or releases them in reverse.
bool key_events(const std::string& display, const std::vector<std::string>& keysyms, bool down) {
  Display* d = open_with_xtest(display);
  if (!d) return false;
  // All names are resolved before the first event, so an unknown key fails the call with nothing
  // pressed.
  std::vector<KeyCode> keys;
  for (const auto& name : keysyms) {
    const KeySym sym = XStringToKeysym(name.c_str());
    const KeyCode key = sym == NoSymbol ? 0 : XKeysymToKeycode(d, sym);
    if (key == 0) {
      XCloseDisplay(d);
      return false;
    }
    keys.push_back(key);
  }
  if (down) {
    for (KeyCode key : keys) press(d, key, true);
  } else {
    // Control_L, l is released as l, then Control_L, so the modifier outlasts the key it modifies.
    for (auto key = keys.rbegin(); key != keys.rend(); ++key) press(d, *key, false);
  }
  XSync(d, False);
  XCloseDisplay(d);
  return true;
}

}  // namespace

bool hold_keys(const std::string& display, const std::vector<std::string>& keysyms) {
  // The keys stay down on the display after the connection closes, until release_keys gets the
  // same list.
  return key_events(display, keysyms, true);
}

bool release_keys(const std::string& display, const std::vector<std::string>& keysyms) {
  return key_events(display, keysyms, false);
}

bool press_keys(const std::string& display, const std::vector<std::string>& keysyms) {
  // If holding fails, no key went down, so there is nothing to release.
  return hold_keys(display, keysyms) && release_keys(display, keysyms);
}

bool type_text(const std::string& display, const std::string& text) {
  Display* d = open_with_xtest(display);
  if (!d) return false;
  const KeyCode shift = XKeysymToKeycode(d, XK_Shift_L);
  bool typed = shift != 0;
  for (char c : text) {
    if (!typed) break;
    // Printable ASCII characters are their own keysyms.
    const auto sym = static_cast<KeySym>(static_cast<unsigned char>(c));
    // A character outside printable ASCII, or one the keyboard map lacks, ends the typing with
    // false; the characters before it have already been sent.
    const KeyCode key = c >= 0x20 && c < 0x7f ? XKeysymToKeycode(d, sym) : 0;
    if (key == 0) {
      typed = false;
      break;
    }
    // Compares with what the key gives without Shift: for 'A' that is 'a', so Shift is needed; for
    // 'a' it matches.
    const bool shifted = XkbKeycodeToKeysym(d, key, 0, 0) != sym;
    if (shifted) press(d, shift, true);
    press(d, key, true);
    press(d, key, false);
    if (shifted) press(d, shift, false);
  }
  XSync(d, False);
  XCloseDisplay(d);
  return typed;
}

}  // namespace qm::testing
