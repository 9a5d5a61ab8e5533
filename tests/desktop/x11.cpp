/*
 * Starts the processes a desktop test needs and reads back what the X screen shows. A
 * VirtualDisplay learns its number from Xvfb over a pipe, and the name built from it is what
 * top_windows, focus_window and screenshot take. Each of these three opens a connection of its own
 * and closes it again, so no X state is carried from one call to the next. A Child is driven
 * through two pipes and signalled as a process group; its pid_ is positive only until the process
 * has been reaped, and its other methods rely on that.
 */
#include "desktop/x11.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <png.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>
#include "support/eventually.h"

namespace qm::testing {

namespace {

// A window may go away between listing it and reading it; Xlib's default handler would end the
// test process over that.
int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

Display* open_display(const std::string& name) {
  // The handler is process-wide, so a static initializer sets it once, ahead of the first
  // connection made here.
  static const bool installed = (XSetErrorHandler(ignore_x_errors), true);
  (void)installed;
  return XOpenDisplay(name.c_str());
}

std::vector<char*> c_strings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  // exec finds the end of the array by this null. The other pointers borrow from `v`, which must
  // outlive the result.
  out.push_back(nullptr);
  return out;
}

}  // namespace

VirtualDisplay::VirtualDisplay() {
  int fds[2];
  if (::pipe(fds) != 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    // Should the test process die without its destructors, the display goes with it, and the
    // application on it ends for want of a display.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    ::close(fds[0]);
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    // With -displayfd the server picks a free number and writes it, followed by a newline, to this
    // descriptor.
    std::string fd = std::to_string(fds[1]);
    ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset", nullptr);
    ::_exit(127);
  }
  ::close(fds[1]);
  // Reading "99" and a newline gives ":99". The parent's write end is closed first, so a server
  // that fails to start shows up as end of file instead of a full wait; the name then stays empty
  // and ok() is false.
  std::string number;
  char c;
  pollfd p{fds[0], POLLIN, 0};
  while (::poll(&p, 1, 60000) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
  ::close(fds[0]);
  if (!number.empty()) name_ = ":" + number;
}

VirtualDisplay::~VirtualDisplay() {
  // After a failed pipe or fork pid_ is -1, and kill(-1) would signal every process the user may
  // signal.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::vector<TopWindow> top_windows(const std::string& display) {
  std::vector<TopWindow> out;
  Display* d = open_display(display);
  if (!d) return out;
  Window root_return, parent;
  Window* children = nullptr;
  unsigned count = 0;
  if (XQueryTree(d, DefaultRootWindow(d), &root_return, &parent, &children, &count)) {
    for (unsigned i = 0; i < count; ++i) {
      XWindowAttributes a;
      // The window went away since the listing; it is left out.
      if (!XGetWindowAttributes(d, children[i], &a)) continue;
      TopWindow w;
      w.id = children[i];
      w.width = a.width;
      w.height = a.height;
      w.mapped = a.map_state == IsViewable;
      w.override_redirect = a.override_redirect;
      Window child;
      // Translating the window's own origin gives the place of its contents inside any border:
      // with a 1 pixel border at x 10, this yields 11.
      XTranslateCoordinates(d, children[i], DefaultRootWindow(d), 0, 0, &w.x, &w.y, &child);
      char* name = nullptr;
      if (XFetchName(d, children[i], &name) && name) {
        w.name = name;
        XFree(name);
      }
      out.push_back(w);
    }
    if (children) XFree(children);
  }
  XCloseDisplay(d);
  return out;
}

bool focus_window(const std::string& display, unsigned long window) {
  Display* d = open_display(display);
  if (!d) return false;
  XWindowAttributes a;
  bool focused = false;
  // Focusing a window that is not viewable is an X error (BadMatch), so the state is checked
  // first.
  if (XGetWindowAttributes(d, window, &a) && a.map_state == IsViewable) {
    XSetInputFocus(d, window, RevertToPointerRoot, CurrentTime);
    Window now = 0;
    int revert = 0;
    // The query needs a reply, so the server has handled the focus request before it answers.
    XGetInputFocus(d, &now, &revert);
    focused = now == window;
  }
  XCloseDisplay(d);
  return focused;
}

Screenshot screenshot(const std::string& display) {
  Screenshot s;
  Display* d = open_display(display);
  if (!d) return s;
  Window root = DefaultRootWindow(d);
  XWindowAttributes a;
  XGetWindowAttributes(d, root, &a);
  XImage* image = XGetImage(d, root, 0, 0, unsigned(a.width), unsigned(a.height), AllPlanes, ZPixmap);
  // Without an image the result stays 0 x 0 with no pixels.
  if (image) {
    s.width = a.width;
    s.height = a.height;
    s.rgb.resize(size_t(s.width) * s.height * 3);
    for (int y = 0; y < s.height; ++y)
      for (int x = 0; x < s.width; ++x) {
        unsigned long p = XGetPixel(image, x, y);
        // Rows are packed without padding: at width 1280, pixel (2, 1) starts at byte (1280 + 2) *
        // 3 = 3846.
        uint8_t* o = &s.rgb[(size_t(y) * s.width + x) * 3];
        // The shifts fit masks of 8 bits each with red on top, as on the 24-bit display: 0x336699
        // becomes 0x33, 0x66, 0x99.
        o[0] = uint8_t((p & image->red_mask) >> 16);
        o[1] = uint8_t((p & image->green_mask) >> 8);
        o[2] = uint8_t(p & image->blue_mask);
      }
    XDestroyImage(image);
  }
  XCloseDisplay(d);
  return s;
}

Rgb Screenshot::at(int x, int y) const {
  // Nothing checks the range: x must be in 0..width-1 and y in 0..height-1.
  const uint8_t* p = &rgb[(size_t(y) * width + x) * 3];
  return {p[0], p[1], p[2]};
}

bool Screenshot::save_png(const std::filesystem::path& path) const {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = unsigned(width);
  image.height = unsigned(height);
  image.format = PNG_FORMAT_RGB;
  // A row stride of 0 tells libpng that the rows are tightly packed, as screenshot() fills them.
  return png_image_write_to_file(&image, path.c_str(), 0, rgb.data(), 0, nullptr) != 0;
}

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
             const std::filesystem::path& err_log) {
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) return;
  // Parent and child both call setpgid, so the group exists whichever runs first and a later
  // kill(-pid_) finds it.
  pid_ = ::fork();
  if (pid_ == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // As a terminal starts a program: whatever the test runner ignores or blocks, the application
    // meets the signals that end programs with their default handling.
    for (int sig : {SIGHUP, SIGINT, SIGTERM}) ::signal(sig, SIG_DFL);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    int err = ::open(err_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (err >= 0) ::dup2(err, 2);
    ::close(in[1]);
    ::close(out[0]);
    // `argv` needs at least the program's name. `env` replaces the whole environment rather than
    // adding to it.
    auto args = c_strings(argv);
    auto envp = c_strings(env);
    ::execvpe(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::setpgid(pid_, pid_);
  ::close(in[0]);
  ::close(out[1]);
  in_ = in[1];
  out_ = out[0];
}

Child::~Child() {
  kill_group();
  if (in_ >= 0) ::close(in_);
  if (out_ >= 0) ::close(out_);
}

std::string Child::read_line_starting(const std::string& prefix, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    size_t nl;
    // Lines already buffered come first. Those without the prefix are dropped, and whatever
    // follows the match waits for the next call.
    while ((nl = buffer_.find('\n')) != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      if (line.starts_with(prefix)) return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The time left is worked out anew each round, so chatty output cannot extend the timeout; a
    // negative value would make poll wait forever.
    if (left.count() <= 0) return {};
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, int(left.count())) <= 0) return {};
    char chunk[4096];
    ssize_t n = ::read(out_, chunk, sizeof chunk);
    if (n <= 0) return {};
    buffer_.append(chunk, size_t(n));
  }
}

void Child::write_line(const std::string& line) {
  std::string text = line + "\n";
  [[maybe_unused]] auto n = ::write(in_, text.data(), text.size());
}

int Child::wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // Whatever the process left in its group (web processes, the session bus) goes with it.
      ::kill(-pid_, SIGKILL);
      // Keeps kill_group and the destructor from signalling a pid the system may have given to
      // another process.
      pid_ = -1;
      // A signal is reported the way shells do it: SIGKILL (9) gives 137.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill_group();
  return -1;
}

void Child::kill_group() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGTERM);
  // The process gets up to 40 * 50 ms = 2 s to end on SIGTERM before the whole group is killed.
  for (int i = 0; i < 40; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(-pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

bool eventually(const std::function<bool()>& check, std::chrono::milliseconds timeout) {
  return ::qm::test::eventually(check, timeout, std::chrono::milliseconds(100));
}

}  // namespace qm::testing
