// The numbers of a generation's JSON schema, judged before llama-common turns the schema into a
// grammar: it reads them with plain conversions (a float of 1e30 to an int is undefined there, an
// exclusive bound at the end of the integers overflows when it adds one), and it writes an array of
// n items as n nested rules, so a count in the millions exhausts the stack and memory.
//
// It takes the schema as JSON text: the text engine is built against llama-common's own copy of the
// JSON library, so no JSON value passes between the two.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/result.h"

namespace qm::local_ai {

// The most items an array of the schema may be asked to hold at least or at most.
inline constexpr std::int64_t kMaxSchemaItems = 1024;
// The most characters a string of the schema may be asked to hold at least or at most.
inline constexpr std::int64_t kMaxSchemaLength = 65536;

// Every "minItems", "maxItems", "minLength" and "maxLength" of the schema is an integer within its
// bound, and every "minimum", "maximum", "exclusiveMinimum" and "exclusiveMaximum" a number within
// the 64-bit integers (an exclusive one not at their end). The fault names the keyword:
// "`minItems`: invalid value: integer `1000000`, expected an integer from 0 to 1024".
Status check_schema_bounds(std::string_view schema_json);

}  // namespace qm::local_ai
