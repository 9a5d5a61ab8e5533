// JSON values and texts for the record layer.
//
// `Value` is nlohmann's json type: the shell hands command arguments over as one, and a record member
// of type "JSON value" holds one. Objects in it are sorted by name and hold each name once (the
// later of two equal names wins when text is parsed), which is what a page's JSON.parse would see.
//
// Texts are parsed by our own scanner, never by nlohmann's parser, so that every parse is capped in
// depth, reports " at line L column C", and turns invalid UTF-8 into U+FFFD instead of failing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace qm::rec {

using Value = nlohmann::json;
// A JSON value that keeps object members in the order they were read (a JSON schema, whose property
// order matters to what it describes).
using OrderedValue = nlohmann::ordered_json;

// Where a record is read from. The three differ only in their error texts:
// - argument: a value the shell parsed (a command's arguments); no positions; an array with too many
//   members fails with "invalid length L, expected fewer elements in array".
// - buffered: a value buffered whole before it is read (the members of a tagged record's kind, a
//   pool line's nested records); no positions; "invalid length L, expected N elements in sequence";
//   a nested tagged record's tag may be given as the kind's index.
// - text: read straight from JSON text (side files, pool lines); every fault carries
//   " at line L column C"; too many array members fail with "trailing characters".
enum class Source : std::uint8_t { argument, buffered, text };

// Nesting deeper than this fails a parse with "recursion limit exceeded".
inline constexpr int kMaxDepth = 128;
// Texts longer than this are refused before they are scanned.
inline constexpr std::size_t kMaxTextBytes = std::size_t{1} << 30;

// Parses one JSON value from text (white space around it allowed). Syntax faults name line and column.
Result<Value> parse(std::string_view text);

// Compact JSON text of a value (no spaces), strings escaped as JSON requires, floats in their
// shortest form, NaN and infinities as null, invalid UTF-8 replaced by U+FFFD.
std::string dump(const Value& value);
// The same indented by two spaces per level, as the side files are written.
std::string dump_pretty(const Value& value);

// Shortest text that reads back as the same float, with ".0" on whole values ("1.0", "0.1", "1e30").
// Non-finite values give "NaN", "inf" or "-inf" (writers put null instead).
std::string format_f32(float value);
std::string format_f64(double value);

// Appends `bytes` to `out` with every invalid UTF-8 sequence replaced by U+FFFD.
void append_utf8_lossy(std::string& out, std::string_view bytes);
std::string utf8_lossy(std::string_view bytes);

}  // namespace qm::rec
