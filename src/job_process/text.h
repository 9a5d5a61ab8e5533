// Small text helpers over UTF-8 with Unicode's idea of white space (tab, line breaks, space, NEL,
// no-break spaces, the typographic spaces of U+2000..U+200A, line and paragraph separators,
// U+202F, U+205F, U+3000), as the children's output lines are read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::job_process {

std::string_view trim_space(std::string_view text);
bool is_blank(std::string_view text);

// The white-space-separated words of `text`, in order.
std::vector<std::string_view> split_words(std::string_view text);

// The first white-space-separated word of `text` (empty when there is none).
std::string_view first_word(std::string_view text);

// One optional "+" then decimal digits only, at most 4294967295; anything else fails.
std::optional<uint32_t> parse_u32(std::string_view text);

// The lines of `text` that are not blank, in order: lines end at "\n", a "\r" before the "\n" is
// dropped, the last line needs no ending; lines are otherwise kept as they are.
std::vector<std::string> collect_lines(std::string_view text);

}  // namespace qm::job_process
