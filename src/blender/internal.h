// Helpers shared inside this module: waiting for a checking child with a time limit, and the
// clock reading that names work folders.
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
// Nanoseconds since 1970-01-01 00:00:00 UTC; 0 when the clock reads earlier.
std::uint64_t nanos_since_epoch();

Result<std::optional<std::uint32_t>> wait_bounded(job_process::ChildProcess& child,
                                                  std::chrono::steady_clock::time_point started,
                                                  std::chrono::milliseconds limit);

}  // namespace qm::blender
