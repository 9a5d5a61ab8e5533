// Text helpers of the round-trip module: names are cleaned and compared by Unicode scalar value.
#pragma once

#include <string>
#include <string_view>

namespace qm::round_trip {

// The scalar values of text; invalid UTF-8 is read as U+FFFD first.
std::u32string utf8_scalars(std::string_view text);
std::string utf8_text(std::u32string_view scalars);
// Full Unicode lower-casing, scalar by scalar.
std::string lower_text(std::string_view text);

}  // namespace qm::round_trip
