// The shell's own JSON reading and writing: call arguments in, strings out. Kept in one place so
// that the record layer can take it over.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "core/result.h"

namespace qm::shell {

// Nesting deeper than this is refused before it can exhaust the stack.
inline constexpr int kMaxJsonDepth = 128;

// Parses JSON text from the page; the message says what was wrong and where.
Result<nlohmann::json> parse_json(std::string_view text, int max_depth = kMaxJsonDepth);

// A JSON string literal for `text` (invalid UTF-8 replaced by U+FFFD). Also a valid script string
// literal, which is how payloads are handed to the page's script.
std::string json_quote(std::string_view text);

}  // namespace qm::shell
