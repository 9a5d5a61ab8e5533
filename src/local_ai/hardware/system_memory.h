// The machine's physical memory as the load planner and the hardware report see it.
#pragma once

#include <cstdint>
#include <string_view>

namespace qm::local_ai::hardware {

struct SystemMemory {
  uint64_t total = 0;      // bytes of physical memory
  uint64_t available = 0;  // bytes the system reports as available (the total when it reports none)
  bool available_estimated = false;  // true exactly when `available` was taken from the total

  bool operator==(const SystemMemory&) const = default;
};

// Reads /proc/meminfo afresh on every call; never cached, since what is available changes from one
// load to the next.
SystemMemory system_memory();

// The report from the text of /proc/meminfo ("MemTotal:" and "MemAvailable:", in kB). A missing or
// zero "MemAvailable:" (kernels before 3.14 have none) gives the total, marked as estimated.
SystemMemory parse_meminfo(std::string_view text);

}  // namespace qm::local_ai::hardware
