// The long-lived thread that runs an engine's generations.
//
// llama.cpp's CPU backend runs each graph on an OpenMP team, and the OpenMP runtime keeps one team
// per calling thread, made on that thread's first parallel region and ended with it. A generation
// run on a thread of its own therefore starts its decode threads afresh before its first token
// (creation, cold stacks and caches: about 5 ms on a one-token decode and 15–25 ms on a 512-token
// prompt at 4 threads on this class of machine). Running every generation of the engine on this one
// thread keeps its team warm between generations, as a server's decode loop keeps its own.
#pragma once

#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/thread.h"

namespace qm::local_ai {

class EngineThread {
 public:
  EngineThread() = default;
  ~EngineThread();  // ends the thread once it is idle (the caller of run() waits for its task anyway)
  EngineThread(const EngineThread&) = delete;
  EngineThread& operator=(const EngineThread&) = delete;

  // Runs `task` on the engine thread (started on first use) under the calling thread's name and
  // waits for it; an exception it throws is rethrown here. Runs it on the calling thread when that is the engine thread itself or when no
  // thread can be started. One caller at a time: the engine lock orders them.
  void run(const std::function<void()>& task);

 private:
  static constexpr const char* kName = "local-ai-engine";
  void loop();

  std::mutex mutex_;
  std::condition_variable wake_;
  const std::function<void()>* task_ = nullptr;
  std::exception_ptr error_;
  std::string task_name_;
  bool finished_ = false;
  bool stop_ = false;
  std::optional<Thread> thread_;
  std::thread::id id_;
};

}  // namespace qm::local_ai
