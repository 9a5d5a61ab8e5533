/*
 * Starts POSIX threads whose bodies run under guard_entry, so an exception marks the thread as
 * panicked instead of ending the process. spawn_thread hands back a movable Thread that owns the
 * handle; one dropped without a join is detached, not waited for.
 */
#include "core/thread.h"

#include <cstring>

#include "core/panic.h"

namespace qm {

// Owned jointly by the Thread object and the running thread, so it lasts until both are done with
// it.
struct Thread::Shared {
  std::string name;
  std::function<void()> body;
  bool panicked = false;
};

std::string kernel_thread_name(const std::string& name) {
  if (name.size() <= 15) return name;
  // Linux allows 15 bytes plus the terminator. With 14 ASCII letters and then a two-byte
  // character, name[15] is a continuation byte, so cut drops to 14 and the whole character goes.
  size_t cut = 15;
  // Step back over UTF-8 continuation bytes so the cut lands on a character boundary.
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return name.substr(0, cut);
}

void set_current_thread_name(const std::string& name) {
  ::pthread_setname_np(::pthread_self(), kernel_thread_name(name).c_str());
}

Thread::Thread(Thread&& other) noexcept
    : handle_(other.handle_), joinable_(std::exchange(other.joinable_, false)), shared_(std::move(other.shared_)) {}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    if (joinable_) detach();
    handle_ = other.handle_;
    joinable_ = std::exchange(other.joinable_, false);
    shared_ = std::move(other.shared_);
  }
  return *this;
}

Thread::~Thread() {
  if (joinable_) detach();
}

void Thread::join() {
  if (!joinable_) return;
  ::pthread_join(handle_, nullptr);
  joinable_ = false;
}

void Thread::detach() {
  if (!joinable_) return;
  ::pthread_detach(handle_);
  joinable_ = false;
}

// The new thread sets the flag without a lock, so the answer is settled only after join().
bool Thread::panicked() const { return shared_ && shared_->panicked; }

Result<Thread> spawn_thread(ThreadOptions options, std::function<void()> body) {
  auto shared = std::make_shared<Thread::Shared>();
  shared->name = std::move(options.name);
  shared->body = std::move(body);

  pthread_attr_t attr;
  ::pthread_attr_init(&attr);
  if (options.stack_size > 0 && ::pthread_attr_setstacksize(&attr, options.stack_size) != 0) {
    ::pthread_attr_destroy(&attr);
    return fail("invalid thread stack size");
  }
  // pthread_create passes a single pointer, so a heap copy of the shared_ptr goes to the new
  // thread, which frees it; if no thread starts, it is deleted below.
  auto* arg = new std::shared_ptr<Thread::Shared>(shared);
  pthread_t handle;
  int rc = ::pthread_create(
      &handle, &attr,
      [](void* p) -> void* {
        std::unique_ptr<std::shared_ptr<Thread::Shared>> holder(static_cast<std::shared_ptr<Thread::Shared>*>(p));
        Thread::Shared& s = **holder;
        if (!s.name.empty()) set_current_thread_name(s.name);
        if (guard_entry(s.body)) s.panicked = true;
        return nullptr;
      },
      arg);
  ::pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete arg;
    return fail(std::string("could not create thread: ") + std::strerror(rc));
  }
  Thread t;
  t.handle_ = handle;
  t.joinable_ = true;
  t.shared_ = std::move(shared);
  return t;
}

}  // namespace qm
