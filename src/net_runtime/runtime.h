// The asynchronous runtime of the local servers (MCP server, plugin bridge, home server, pool
// proxy): one Boost.Asio io_context run by a few named threads. Handlers on it must never block:
// long or blocking work goes to the blocking pool (core/task_pool.h), anything for the page goes
// through the shell's emit.
//
//   auto& rt = qm::net::Runtime::shared();          // the process-wide one, started on first use
//   boost::asio::co_spawn(rt.executor(), serve(...), boost::asio::detached);
//
// Tests make their own Runtime and let it go out of scope (which stops it and joins its threads).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/thread.h"

namespace qm::net {

class Runtime {
 public:
  struct Options {
    std::string name = "qm-net";  // threads are named "<name>-<n>"
    size_t threads = 2;           // at least one
  };

  Runtime();
  explicit Runtime(Options options);
  // Stops the loop and joins the threads. Must not run on one of the runtime's own threads.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& context() { return io_; }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }
  size_t threads() const { return threads_.size(); }
  // True on one of this runtime's threads.
  bool on_runtime_thread() { return io_.get_executor().running_in_this_thread(); }

  // Ends every pending handler and joins the threads; later work is never run. Idempotent.
  void stop();

  // The process-wide runtime, started on first use with a thread per two cores (at least two, at
  // most four). It is never destroyed: the process ends with its threads still parked.
  static Runtime& shared();

 private:
  void run_thread();

  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<Thread> threads_;
  bool stopped_ = false;
};

}  // namespace qm::net
