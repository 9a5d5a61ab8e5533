// Python's text rules over UTF-8 strings: code-point iteration, whitespace, case, the str methods
// the engine offers, literal escapes, float and string repr. Bytes that are not UTF-8 travel as
// single code points U+DC80..U+DCFF (like Python's surrogateescape) and come back out unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace qm::local_ai::chat_template::jinja::text {

bool is_ascii(std::string_view s);
// Decodes the code point at byte offset i and advances i.
char32_t next_code_point(std::string_view s, size_t& i);
void append_code_point(std::string& out, char32_t cp);
std::u32string to_u32(std::string_view s);
std::string from_u32(std::u32string_view s);
size_t length(std::string_view s);  // in code points
// Byte offset of code point index n (clamped to the end).
size_t byte_offset(std::string_view s, size_t n);

bool is_space(char32_t cp);
bool is_line_break(char32_t cp);
bool is_alpha(char32_t cp);
bool is_digit(char32_t cp);
bool is_upper(char32_t cp);
bool is_lower(char32_t cp);
char32_t to_upper(char32_t cp);
char32_t to_lower(char32_t cp);

std::string upper(std::string_view s);
std::string lower(std::string_view s);
std::string title(std::string_view s);
std::string capitalize(std::string_view s);
bool is_lower_str(std::string_view s);
bool is_upper_str(std::string_view s);
bool is_space_str(std::string_view s);
bool is_digit_str(std::string_view s);
bool is_alpha_str(std::string_view s);
bool is_alnum_str(std::string_view s);

enum class Side { both, left, right };
// str.strip(chars): chars absent means whitespace.
std::string strip(std::string_view s, const std::optional<std::string_view>& chars, Side side);
// str.split(sep, maxsplit): sep absent means runs of whitespace. An empty sep is an error.
Result<std::vector<std::string>> split(std::string_view s, const std::optional<std::string_view>& sep,
                                       int64_t maxsplit);
std::vector<std::string> splitlines(std::string_view s, bool keepends);
std::string replace(std::string_view s, std::string_view old, std::string_view repl, int64_t count);
// Python's start/end clamping of code-point indices (negative counts from the end); returns the
// byte range.
void clamp_range(std::string_view s, std::optional<int64_t> start, std::optional<int64_t> end, size_t& begin_byte,
                 size_t& end_byte, size_t& begin_index);
// str.find / rfind / count over code-point indices; -1 when absent.
int64_t find(std::string_view s, std::string_view sub, std::optional<int64_t> start, std::optional<int64_t> end,
             bool reverse);
int64_t count(std::string_view s, std::string_view sub, std::optional<int64_t> start, std::optional<int64_t> end);

// The value of a string literal's inner text, with the escapes Python's "unicode-escape" codec
// knows; unknown escapes stay as they are.
Result<std::string> decode_literal(std::string_view raw);
std::string html_escape(std::string_view s);
// Python repr of a str.
std::string repr_string(std::string_view s);
// Python repr of a float ("1.0", "1e+16", "0.30000000000000004", "inf", "nan").
std::string repr_float(double d);

}  // namespace qm::local_ai::chat_template::jinja::text
