// Internal: a scanned JSON text, kept in one flat node array.
//
// Every node remembers where it starts and ends in the text, so readers can report " at line L
// column C", and objects keep their members in document order with repeated names intact, so a
// reader can refuse a member given twice. Strings are unescaped into one arena.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "records/value.h"

namespace qm::rec::detail {

enum class NodeKind : std::uint8_t { null, boolean, u64, i64, f64, string, array, object };

struct Span {
  std::uint32_t first;
  std::uint32_t count;
};

struct Node {
  NodeKind kind = NodeKind::null;
  bool b = false;
  std::uint32_t start = 0;  // offset of the value's first character
  std::uint32_t end = 0;    // offset just after its last character
  union {
    std::uint64_t u;
    std::int64_t i;
    double f;
    Span span;  // string: bytes in the arena; array: elements; object: members (key node, value node)
  };
  Node() : u(0) {}
};

struct Position {
  std::size_t line;
  std::size_t column;
};

struct Doc {
  std::string_view text;
  std::vector<Node> nodes;
  std::string arena;
  std::uint32_t root = 0;
  std::size_t trailing = std::string_view::npos;  // first character after the value, if any

  const Node& node(std::uint32_t index) const { return nodes[index]; }
  std::string_view string(const Node& n) const { return {arena.data() + n.span.first, n.span.count}; }
  // Line (from 1) and column of the place after `consumed` bytes of the text: the column counts
  // the bytes of that line consumed so far.
  Position position(std::size_t consumed) const;
  std::string at(std::size_t consumed) const;  // " at line L column C"
};

// Scans one value of `text` into `doc` (white space around it allowed; anything after it is noted in
// doc.trailing, not refused). Syntax faults name line and column.
Status scan(std::string_view text, Doc& doc);

// The value of a node as a Value (objects: later of two equal names wins).
Value to_value(const Doc& doc, std::uint32_t index);
// The same keeping members in document order.
OrderedValue to_ordered_value(const Doc& doc, std::uint32_t index);

// Text helpers shared by reader and writer.
// End of the run from `at` of printable ASCII other than '"' and '\\' (what needs no attention).
std::size_t plain_run_end(std::string_view s, std::size_t at);
void append_utf8(std::string& out, char32_t c);
// Length of the valid UTF-8 sequence starting at `at` (a byte >= 0x80), or 0 when it is invalid.
std::size_t utf8_sequence(std::string_view s, std::size_t at);
// Length (at least 1) of the longest prefix of a valid sequence at `at`; one U+FFFD replaces it.
std::size_t utf8_invalid_prefix(std::string_view s, std::size_t at);
void append_escaped(std::string& out, std::string_view text);  // JSON string body, without quotes
std::string debug_quoted(std::string_view text);                 // "string \"...\"" style quoting

}  // namespace qm::rec::detail
