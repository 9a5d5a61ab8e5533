// Waiting for a checking child of this module with a time limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "core/result.h"
#include "job_process/spawn.h"

namespace qm::blender {

// Polls the child every 100 milliseconds until it ends (its exit code) or has run longer than
// `limit` since `started` (then it is stopped with everything it started, reaped, and the answer
// is none). A failed poll or wait is the system's error text.
Result<std::optional<std::uint32_t>> wait_bounded(job_process::ChildProcess& child,
                                                  std::chrono::steady_clock::time_point started,
                                                  std::chrono::milliseconds limit);

}  // namespace qm::blender
