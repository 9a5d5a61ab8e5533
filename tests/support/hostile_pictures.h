// Picture files that lie or break: headers claiming sizes from nothing to 65535 x 65535 with no pixels
// behind them, and cut-off files. The engines that read pictures must answer each with a clear error
// or a result, never a crash, a hang or an allocation the size of the claim.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qm::test {

// A PNG chunk: length, type, data and the CRC-32 of type and data (so the decoder reaches the claim).
inline std::string png_chunk(const std::string& type, const std::string& data) {
  const auto be32 = [](uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; };
  const std::string body = type + data;
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : body) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return be32(static_cast<uint32_t>(data.size())) + body + be32(~crc);
}

// A well-formed PNG header claiming `width` x `height` 8-bit RGBA pixels, then an empty image stream.
inline std::string png_claiming(uint32_t width, uint32_t height) {
  const auto be32 = [](uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; };
  const std::string ihdr = be32(width) + be32(height) + std::string{char(8), char(6), char(0), char(0), char(0)};
  return std::string("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", ihdr) + png_chunk("IDAT", "") + png_chunk("IEND", "");
}

struct HostilePicture {
  std::string name;
  std::string bytes;
};

// Claims and breakage any picture reader meets; `valid` (a real picture's file) is cut short.
inline std::vector<HostilePicture> hostile_pictures(const std::string& valid) {
  return {
      {"no bytes", ""},
      {"0 x 0 claimed", png_claiming(0, 0)},
      {"0 x 100 claimed", png_claiming(0, 100)},
      {"65535 x 65535 claimed", png_claiming(65535, 65535)},
      {"65535 x 1 claimed", png_claiming(65535, 1)},
      {"2^31 x 2^31 claimed", png_claiming(0x80000000u, 0x80000000u)},
      {"the signature alone", valid.substr(0, 8)},
      {"cut in half", valid.substr(0, valid.size() / 2)},
  };
}

}  // namespace qm::test
