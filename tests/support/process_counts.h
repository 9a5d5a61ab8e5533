// What this test process holds right now, read from /proc: threads, open descriptors, resident
// memory. For tests that flood a module and check that what it holds stays bounded.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

namespace qm::test {

inline size_t entries_of(const char* folder) {
  std::error_code ec;
  size_t n = 0;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

inline size_t thread_count() { return entries_of("/proc/self/task"); }
inline size_t open_descriptors() { return entries_of("/proc/self/fd"); }

inline long rss_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

}  // namespace qm::test
