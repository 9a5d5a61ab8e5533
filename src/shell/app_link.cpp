/*
 * Each call holds one mutex while it tests and uses the application pointer, so detach() blocks
 * until a running `use` on another thread has returned.
 */
#include "shell/app_link.h"

#include "shell/app.h"

namespace qm::shell {

bool AppLink::run_on_main(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  if (!app_) return false;
  app_->run_on_main(std::move(task));
  return true;
}

bool AppLink::with(const std::function<void(App&)>& use) {
  // The mutex is recursive, so `use` may call this link again on the same thread.
  std::lock_guard lock(mutex_);
  if (!app_) return false;
  use(*app_);
  return true;
}

void AppLink::detach() {
  std::lock_guard lock(mutex_);
  app_ = nullptr;
}

}  // namespace qm::shell
