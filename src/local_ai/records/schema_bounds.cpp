#include "local_ai/records/schema_bounds.h"

#include <string>
#include <string_view>

#include "records/records.h"

namespace qm::local_ai {

namespace {

Status check_bound(std::string_view key, const rec::Value& value) {
  const rec::In in(value, rec::Source::buffered);
  const auto named = [&](const Error& e) { return fail("`" + std::string(key) + "`: " + e.message); };
  if (key == "minItems" || key == "maxItems" || key == "minLength" || key == "maxLength") {
    const std::int64_t max = key.ends_with("Items") ? kMaxSchemaItems : kMaxSchemaLength;
    auto read = rec::read_integer_in(in, 0, max);
    if (!read) return named(read.error());
    return ok();
  }
  // A bound of an integer: a float is truncated toward zero there, which is defined only within the
  // 64-bit integers; an exclusive bound moves one step inward, which must not leave them.
  const bool exclusive_min = key == "exclusiveMinimum", exclusive_max = key == "exclusiveMaximum";
  const std::int64_t lo = exclusive_max ? INT64_MIN + 1 : INT64_MIN;
  const std::int64_t hi = exclusive_min ? INT64_MAX - 1 : INT64_MAX;
  if (in.kind() == rec::In::Kind::floating) {
    const double d = in.get_f64();
    if (!(d >= -0x1p63 && d < 0x1p63) || (exclusive_max && d == -0x1p63))
      return named(in.invalid_value("a number from " + std::to_string(lo) + " to " + std::to_string(hi)));
    return ok();
  }
  auto read = rec::read_integer_in(in, lo, hi);
  if (!read) return named(read.error());
  return ok();
}

bool is_bound_keyword(std::string_view key) {
  for (std::string_view k : {"minItems", "maxItems", "minLength", "maxLength", "minimum", "maximum",
                             "exclusiveMinimum", "exclusiveMaximum"})
    if (key == k) return true;
  return false;
}

Status check_bounds(const rec::Value& schema) {
  if (schema.is_array()) {
    for (const auto& item : schema) QM_TRY_VOID(check_bounds(item));
    return ok();
  }
  if (!schema.is_object()) return ok();
  // The bounds of a number are read as integers only in an integer's schema (llama-common passes
  // over them elsewhere).
  const auto type = schema.find("type");
  const bool integer = type != schema.end() && type->is_string() && type->get_ref<const std::string&>() == "integer";
  for (const auto& [key, value] : schema.items()) {
    // Under "properties" a keyword's name is a property's, and its value a schema: only a number
    // (or anything else that is not a schema) is read as the keyword's bound.
    const bool counts = key == "minItems" || key == "maxItems" || key == "minLength" || key == "maxLength";
    if ((counts || (integer && is_bound_keyword(key))) && !value.is_object()) {
      QM_TRY_VOID(check_bound(key, value));
    } else {
      QM_TRY_VOID(check_bounds(value));
    }
  }
  return ok();
}

}  // namespace

Status check_schema_bounds(std::string_view schema_json) {
  QM_TRY(const rec::Value schema, rec::parse(schema_json));
  return check_bounds(schema);
}

}  // namespace qm::local_ai
