/*
 * Turns the text of /proc/meminfo into byte counts by scanning it line by line for each key.
 * Reading and parsing are separate; a file that cannot be opened yields empty text, and so a
 * report with both figures 0 and marked as estimated.
 */
#include "local_ai/hardware/system_memory.h"

#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "local_ai/engine/saturating.h"

namespace qm::local_ai::hardware {

namespace {

// The value of one "<Key>: <n> kB" line in bytes; none when the line is missing or has no number.
std::optional<uint64_t> meminfo_bytes(std::string_view text, std::string_view key) {
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(at, end - at);
    at = end + 1;
    // The colon must follow the key directly, so a longer key that merely begins with this one
    // does not match.
    if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != ':') continue;
    uint64_t kib = 0;
    bool any = false;
    for (const char c : line.substr(key.size() + 1)) {
      if (c >= '0' && c <= '9') {
        // Builds the number digit by digit, stopping at the first other character after it: "
        // 2048 kB" gives 2048, then 2,097,152 bytes. Oversized numbers stick at the maximum.
        kib = sat_add(sat_mul(kib, 10), static_cast<uint64_t>(c - '0'));
        any = true;
      } else if (any) {
        break;
      }
    }
    if (any) return sat_mul(kib, 1024);
  }
  return std::nullopt;
}

}  // namespace

SystemMemory parse_meminfo(std::string_view text) {
  SystemMemory m;
  m.total = meminfo_bytes(text, "MemTotal").value_or(0);
  m.available = meminfo_bytes(text, "MemAvailable").value_or(0);
  // Zero stands for both a missing line and a reported 0, so the two share this fallback.
  if (m.available == 0) {
    m.available = m.total;
    m.available_estimated = true;
  }
  return m;
}

SystemMemory system_memory() {
  std::ifstream in("/proc/meminfo");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return parse_meminfo(text);
}

}  // namespace qm::local_ai::hardware
