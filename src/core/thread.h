// Named threads. Every thread we start runs its body through the panic guard, so an exception is
// reported ("panic at ...") instead of terminating the process. Linux keeps 15 bytes of a thread
// name; the full name still goes to the log.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "core/result.h"

namespace qm {

// Cuts a name to the kernel's 15 bytes without splitting a UTF-8 sequence.
std::string kernel_thread_name(const std::string& name);
void set_current_thread_name(const std::string& name);

struct ThreadOptions {
  std::string name;           // empty: unnamed
  size_t stack_size = 0;      // 0: the default
};

class Thread {
 public:
  Thread() = default;
  Thread(Thread&& other) noexcept;
  Thread& operator=(Thread&& other) noexcept;
  ~Thread();  // detaches when still joinable: threads are never joined implicitly

  bool joinable() const { return joinable_; }
  void join();
  void detach();
  // True when the body ended by an exception (after join()).
  bool panicked() const;

 private:
  friend Result<Thread> spawn_thread(ThreadOptions, std::function<void()>);
  struct Shared;
  pthread_t handle_{};
  bool joinable_ = false;
  std::shared_ptr<Shared> shared_;
};

// Starts a thread; fails with a message when the system cannot create it.
Result<Thread> spawn_thread(ThreadOptions options, std::function<void()> body);

}  // namespace qm
