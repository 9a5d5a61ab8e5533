/*
 * Builds JSON text by appending to the caller's buffer as values arrive. Value writers and the
 * openings of objects and arrays go through before_value, which adds the comma and indent the
 * current level needs, while key does that work for its own member. The level stack holds one
 * entry per open container, so begin and end calls must pair up, and a key must be followed by one
 * value.
 */
#include "records/out.h"

#include <cmath>

#include "records/doc.h"

namespace qm::rec {

void Out::newline_indent() {
  buf_.push_back('\n');
  buf_.append(2 * levels_.size(), ' ');
}

// A value right after a key gets no separator, since key() has already written the comma and
// indent and counted the member. A top-level value gets none either.
void Out::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (levels_.empty()) return;
  Level& level = levels_.back();
  if (level.count > 0) buf_.push_back(',');
  if (pretty_) newline_indent();
  ++level.count;
}

void Out::null() {
  before_value();
  buf_ += "null";
}

void Out::boolean(bool v) {
  before_value();
  buf_ += v ? "true" : "false";
}

void Out::u64(std::uint64_t v) {
  before_value();
  buf_ += std::to_string(v);
}

void Out::i64(std::int64_t v) {
  before_value();
  buf_ += std::to_string(v);
}

void Out::f32(float v) {
  // null() calls before_value itself, so this test comes first; the other order would count the
  // value twice and add a stray comma.
  if (!std::isfinite(v)) return null();
  before_value();
  buf_ += format_f32(v);
}

void Out::f64(double v) {
  if (!std::isfinite(v)) return null();
  before_value();
  buf_ += format_f64(v);
}

void Out::string(std::string_view v) {
  before_value();
  buf_.push_back('"');
  detail::append_escaped(buf_, v);
  buf_.push_back('"');
}

void Out::begin_object() {
  before_value();
  buf_.push_back('{');
  levels_.push_back({true, 0});
}

void Out::key(std::string_view name) {
  Level& level = levels_.back();
  if (level.count > 0) buf_.push_back(',');
  if (pretty_) newline_indent();
  ++level.count;
  buf_.push_back('"');
  detail::append_escaped(buf_, name);
  buf_ += pretty_ ? "\": " : "\":";
  after_key_ = true;
}

void Out::end_object() {
  const Level level = levels_.back();
  // Popping first lines the closing brace up with the parent's indent.
  levels_.pop_back();
  if (pretty_ && level.count > 0) newline_indent();
  buf_.push_back('}');
}

void Out::begin_array() {
  before_value();
  buf_.push_back('[');
  levels_.push_back({false, 0});
}

void Out::end_array() {
  const Level level = levels_.back();
  levels_.pop_back();
  if (pretty_ && level.count > 0) newline_indent();
  buf_.push_back(']');
}

template <typename J>
void Out::any_value(const J& v) {
  switch (v.type()) {
    case J::value_t::null:
    case J::value_t::discarded:
      return null();
    case J::value_t::boolean:
      return boolean(v.template get<bool>());
    case J::value_t::number_integer:
      return i64(v.template get<std::int64_t>());
    case J::value_t::number_unsigned:
      return u64(v.template get<std::uint64_t>());
    case J::value_t::number_float:
      return f64(v.template get<double>());
    case J::value_t::string:
      return string(v.template get_ref<const typename J::string_t&>());
    case J::value_t::array:
      begin_array();
      for (const auto& e : v) any_value(e);
      return end_array();
    case J::value_t::object:
      begin_object();
      for (const auto& [k, e] : v.items()) {
        key(k);
        any_value(e);
      }
      return end_object();
    // JSON has no binary type, so bytes become an array of numbers: 0x01 0xFF gives [1,255].
    case J::value_t::binary:
      begin_array();
      for (auto b : v.get_binary()) u64(b);
      return end_array();
  }
}

void Out::value(const Value& v) { any_value(v); }
void Out::value(const OrderedValue& v) { any_value(v); }

}  // namespace qm::rec
