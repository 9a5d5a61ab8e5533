// A virtual display for the tests, and what a person would see on it: the top-level windows and a
// screenshot.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace qm::testing {

// Xvfb on a free display number (1280 x 800, 24 bits); stopped when destroyed.
class VirtualDisplay {
 public:
  VirtualDisplay();
  ~VirtualDisplay();
  const std::string& name() const { return name_; }  // ":N"
  bool ok() const { return !name_.empty(); }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

struct TopWindow {
  unsigned long id = 0;
  std::string name;
  int x = 0, y = 0;  // on the screen
  int width = 0, height = 0;
  bool mapped = false;
  bool override_redirect = false;  // popups: menus, tooltips
};

struct Rgb {
  uint8_t r = 0, g = 0, b = 0;
};

struct Screenshot {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;
  Rgb at(int x, int y) const;
  bool save_png(const std::filesystem::path& path) const;
};

std::vector<TopWindow> top_windows(const std::string& display);
// Gives the top-level `window` the keyboard focus, as a window manager would (a bare Xvfb has none);
// true once the display reports the focus there, false while the window is not viewable yet.
bool focus_window(const std::string& display, unsigned long window);
Screenshot screenshot(const std::string& display);
// Moves the pointer to (x, y) on the screen and clicks the first button there, through the XTest
// extension, as a person's mouse would; false when the display or the extension is missing.
bool click_at(const std::string& display, int x, int y);
// Presses the keys named by their X keysym names (e.g. "Control_L", "l") in order, then releases
// them in reverse, through the XTest extension, as a person's keyboard would; false when the display,
// the extension or a key is missing. hold_keys and release_keys are its two halves, for a test that
// waits in between, as a person's fingers take a moment to lift.
bool press_keys(const std::string& display, const std::vector<std::string>& keysyms);
bool hold_keys(const std::string& display, const std::vector<std::string>& keysyms);
bool release_keys(const std::string& display, const std::vector<std::string>& keysyms);
// Types `text` (printable ASCII) key by key, with Shift where the keyboard map wants it.
bool type_text(const std::string& display, const std::string& text);

// A process in its own process group with pipes to its standard input and output; the whole group
// is killed when it is destroyed.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::filesystem::path& err_log);
  ~Child();
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Reads lines until one starts with `prefix`; "" on timeout or end of output.
  std::string read_line_starting(const std::string& prefix, std::chrono::milliseconds timeout);
  void write_line(const std::string& line);
  // Waits for the exit; the exit code, or -1 on timeout (the group is then killed).
  int wait(std::chrono::milliseconds timeout);
  void kill_group();

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buffer_;
};

// Polls `check` every 100 ms until it holds or the deadline passes.
bool eventually(const std::function<bool()>& check, std::chrono::milliseconds timeout);

}  // namespace qm::testing
