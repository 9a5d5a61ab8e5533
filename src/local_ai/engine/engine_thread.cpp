#include "local_ai/engine/engine_thread.h"

namespace qm::local_ai {

EngineThread::~EngineThread() {
  if (!thread_) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  // The engine may be dropped by a task on its own thread, which cannot wait for itself.
  if (std::this_thread::get_id() == id_)
    thread_->detach();
  else
    thread_->join();
}

void EngineThread::run(const std::function<void()>& task) {
  if (thread_ && std::this_thread::get_id() == id_) return task();
  if (!thread_) {
    auto started = spawn_thread({kName, 0}, [this] { loop(); });
    if (!started) return task();
    std::unique_lock<std::mutex> lock(mutex_);
    thread_.emplace(std::move(*started));
    wake_.wait(lock, [&] { return id_ != std::thread::id{}; });
  }
  // The task runs under the caller's name ("local-ai-gen-<id>" for a generation), so the thread
  // list shows whose work the engine is doing.
  char name[16] = {};
  ::pthread_getname_np(::pthread_self(), name, sizeof name);
  std::exception_ptr error;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    task_ = &task;
    task_name_ = name;
    finished_ = false;
    wake_.notify_all();
    wake_.wait(lock, [&] { return finished_; });
    error = std::exchange(error_, nullptr);
  }
  if (error) std::rethrow_exception(error);
}

void EngineThread::loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  id_ = std::this_thread::get_id();
  wake_.notify_all();
  while (true) {
    wake_.wait(lock, [&] { return stop_ || task_ != nullptr; });
    if (task_ == nullptr) return;  // stopped while idle
    const std::function<void()>* task = std::exchange(task_, nullptr);
    set_current_thread_name(task_name_);
    lock.unlock();
    std::exception_ptr error;
    try {
      (*task)();
    } catch (...) {
      error = std::current_exception();
    }
    set_current_thread_name(kName);
    lock.lock();
    error_ = error;
    finished_ = true;
    wake_.notify_all();
  }
}

}  // namespace qm::local_ai
