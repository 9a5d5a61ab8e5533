// Builds job request bodies: the big-endian header length, the header, then the inputs' bytes.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "python_job/records.h"
#include "records/records.h"

namespace qm::test {

inline std::string frame(const std::string& header, const std::string& rest = "") {
  const auto h = static_cast<std::uint32_t>(header.size());
  std::string out{char(h >> 24), char((h >> 16) & 0xff), char((h >> 8) & 0xff), char(h & 0xff)};
  return out + header + rest;
}

// A request whose inputs are sent with their true lengths.
inline std::string job_body(std::uint64_t token, const std::string& interpreter, const std::string& runner,
                            const std::vector<std::pair<std::string, std::string>>& inputs) {
  python_job::JobHeader header{token, interpreter, runner, {}};
  std::string bytes;
  for (const auto& [name, data] : inputs) {
    header.inputs.push_back({name, data.size()});
    bytes += data;
  }
  return frame(rec::write(header), bytes);
}

}  // namespace qm::test

#include <filesystem>
#include <fstream>
#include <iterator>

namespace qm::test {

inline std::string read_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace qm::test
