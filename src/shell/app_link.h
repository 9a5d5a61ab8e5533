// The application as other threads reach it. Work that can end after the application does (a
// socket's last message, a request answered while the program shuts down) goes through this link:
// once the application has begun to end, posts are dropped and `with` runs nothing, instead of
// touching freed memory.
#pragma once

#include <functional>
#include <mutex>

namespace qm::shell {

class App;

class AppLink {
 public:
  explicit AppLink(App* app) : app_(app) {}
  AppLink(const AppLink&) = delete;
  AppLink& operator=(const AppLink&) = delete;

  // Any thread: runs `task` on the main thread after everything posted before it. False once the
  // application has ended (the task is dropped).
  bool run_on_main(std::function<void()> task);

  // Any thread: runs `use` now, on this thread, with the application, which cannot end meanwhile.
  // False once it has ended. `use` must not wait for the main thread.
  bool with(const std::function<void(App&)>& use);

  // The application's destructor, first: waits for the posts and uses under way, then ends the link.
  void detach();

 private:
  std::recursive_mutex mutex_;
  App* app_;
};

}  // namespace qm::shell
