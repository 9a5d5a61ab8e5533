// The lending token: 32 random bytes that every relayed connection must send first. It is shown to
// the user as 64 lower-case hexadecimal characters and typed in on the pool owner's machine.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace qm::local_ai::pool::proxy {

using PoolToken = std::array<uint8_t, 32>;

// 32 bytes from the system random source; "the system random source returned nothing" when they
// are all zero.
Result<PoolToken> random_pool_token();

std::string hex_token(const PoolToken& token);

// Exactly 64 hexadecimal digits (either case), else nothing.
std::optional<PoolToken> parse_token_hex(std::string_view text);

// Compares in constant time: no byte decides the outcome early.
bool token_matches(const uint8_t* received, const PoolToken& token);

}  // namespace qm::local_ai::pool::proxy
