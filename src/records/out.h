// Out: the JSON writer records are written with.
//
// Compact by default (no spaces, no line breaks); `pretty` indents by two spaces per level as the
// side files are written ("{\n  \"a\": 1\n}", empty containers as "[]" and "{}").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "records/value.h"

namespace qm::rec {

class Out {
 public:
  explicit Out(std::string& buffer, bool pretty = false) : buf_(buffer), pretty_(pretty) {}

  void null();
  void boolean(bool v);
  void u64(std::uint64_t v);
  void i64(std::int64_t v);
  void f32(float v);   // shortest text; NaN and infinities as null
  void f64(double v);  // shortest text; NaN and infinities as null
  void string(std::string_view v);  // escaped; invalid UTF-8 replaced by U+FFFD
  void value(const Value& v);
  void value(const OrderedValue& v);

  void begin_object();
  void key(std::string_view name);  // the member's value is written next
  void end_object();
  void begin_array();
  void end_array();

 private:
  template <typename J>
  void any_value(const J& v);
  void before_value();
  void newline_indent();

  struct Level {
    bool object;
    std::uint32_t count;
  };
  std::string& buf_;
  bool pretty_;
  bool after_key_ = false;
  std::vector<Level> levels_;
};

}  // namespace qm::rec
