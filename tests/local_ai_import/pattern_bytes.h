// Bytes that differ from file to file and repeat for the same seed, for the import tests' model files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qm::test {

inline std::string pattern_bytes(size_t size, char seed) {
  std::string out(size, '\0');
  uint32_t x = static_cast<unsigned char>(seed) * 2654435761u + 1;
  for (auto& c : out) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

}  // namespace qm::test
