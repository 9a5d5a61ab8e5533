// Request bodies framed by hand, for tests that speak HTTP byte by byte.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace qm::test {

// `body` as one chunk followed by the last, empty chunk.
inline std::string chunked_body(std::string_view body) {
  char size[16];
  std::snprintf(size, sizeof size, "%zx", body.size());
  return std::string(size) + "\r\n" + std::string(body) + "\r\n0\r\n\r\n";
}

}  // namespace qm::test
