// Text helpers of the AI's file reading: Unicode white space, counting characters, and the quoted
// form of a path that the consent dialog shows.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qm::ai_read {

// `text` without Unicode white space at either end (invalid UTF-8 replaced by U+FFFD).
std::string trim(std::string_view text);

// Number of Unicode scalar values (each invalid UTF-8 sequence counts as one).
std::size_t char_count(std::string_view text);

// The text in double quotes; a quote inside escaped with a backslash; control, bidirectional and
// invisible characters written as \u{XXXX} so that the shown path cannot hide or reorder anything.
std::string quote_for_dialog(std::string_view text);

}  // namespace qm::ai_read
