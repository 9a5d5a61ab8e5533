/*
 * Runs one io_context on several named threads. The work guard keeps io_.run() from returning
 * while nothing is pending, so the threads stay available until stop() drops the guard, stops the
 * context and joins them.
 */
#include "net_runtime/runtime.h"

#include <algorithm>
#include <exception>
#include <thread>

#include "core/panic.h"

namespace qm::net {

Runtime::Runtime() : Runtime(Options{}) {}

Runtime::Runtime(Options options) : work_(boost::asio::make_work_guard(io_)) {
  size_t count = std::max<size_t>(1, options.threads);
  for (size_t i = 0; i < count; ++i) {
    auto thread = spawn_thread({options.name + "-" + std::to_string(i), 0}, [this] { run_thread(); });
    if (!thread) {
      // One thread is enough to serve, so a later spawn failure only leaves a smaller pool.
      if (i == 0) panic("cannot start the network runtime: " + thread.message());
      break;
    }
    threads_.push_back(std::move(thread).value());
  }
}

Runtime::~Runtime() { stop(); }

void Runtime::run_thread() {
  // A handler that throws is reported and the thread goes back to serving the others.
  for (;;) {
    try {
      io_.run();
      return;
    } catch (...) {
      report_panic(describe_exception(std::current_exception()));
    }
  }
}

void Runtime::stop() {
  if (stopped_) return;
  stopped_ = true;
  work_.reset();
  io_.stop();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

Runtime& Runtime::shared() {
  static Runtime* runtime = [] {
    // 6 cores give 3 threads, 1 core gives 0 raised to 2, 32 are capped at 4.
    size_t cores = std::max(1u, std::thread::hardware_concurrency());
    return new Runtime(Options{"qm-net", std::clamp<size_t>(cores / 2, 2, 4)});
  }();
  return *runtime;
}

}  // namespace qm::net
