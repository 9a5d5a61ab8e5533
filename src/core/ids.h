// Identifiers and randomness from the operating system's random source.
#pragma once

#include <cstdint>
#include <string>

namespace qm {

// n bytes from getrandom(2); never a seeded generator.
std::string random_bytes(size_t n);

// A random UUID (version 4) as hyphenated lower-case text.
std::string uuid_v4();

// Lower-case hexadecimal text of bytes.
std::string to_hex(std::string_view bytes);

}  // namespace qm
