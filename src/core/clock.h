// Times as the page sees them: unsigned milliseconds since 1970-01-01 00:00 UTC.
#pragma once

#include <chrono>
#include <cstdint>

namespace qm {

inline uint64_t unix_millis() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

using SteadyClock = std::chrono::steady_clock;

}  // namespace qm
