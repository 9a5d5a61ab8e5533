// The compiled-in configuration is built on a thread of its own with an 8 MiB stack; the start
// waits for it. A panic there is reported and ends the process with exit code 101.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <utility>

#include "core/panic.h"
#include "core/thread.h"

namespace qm::lib {

inline constexpr size_t kConfigThreadStack = 8 * 1024 * 1024;
inline constexpr int kConfigPanicExitCode = 101;

// Runs `build` on the configuration thread and returns its value. Never returns when the thread
// cannot be made or `build` throws: the process ends with its panic line and exit code 101.
template <typename T>
T build_on_config_thread(std::function<T()> build) {
  std::optional<T> result;
  auto thread = spawn_thread({"generate-context", kConfigThreadStack}, [&] { result.emplace(build()); });
  if (!thread) {
    report_panic({"unknown", "unable to create thread with 8MiB stack"});
    std::_Exit(kConfigPanicExitCode);
  }
  thread->join();
  if (thread->panicked() || !result) {
    std::fputs("the generated configuration panicked during creation\n", stderr);
    std::fflush(stderr);
    std::_Exit(kConfigPanicExitCode);
  }
  return std::move(*result);
}

}  // namespace qm::lib
