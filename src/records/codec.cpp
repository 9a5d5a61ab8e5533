/*
 * Reads typed values out of a scanned JSON document and words the errors for input that does not
 * fit. Each scalar reader looks at the value's kind first, then its range, and writes its output
 * only on success, so a failed read leaves the caller's variable as it was. A wrong kind and an
 * unfit value get different errors. The entry points at the end scan text into a Doc, hand it to a
 * reader or turn it into a Value, and refuse anything left over after the root.
 */
#include "records/codec.h"

#include <cmath>

#include "records/doc.h"
#include "records/records.h"

namespace qm::rec::detail {

Status read_bool(const In& in, bool& out) {
  if (in.kind() != In::Kind::boolean) return in.invalid_type("a boolean");
  out = in.get_bool();
  return {};
}

Status read_string(const In& in, std::string& out) {
  if (in.kind() != In::Kind::string) return in.invalid_type("a string");
  out.assign(in.get_string());
  return {};
}

// With max 255, the number 256 is an invalid value, and so is a negative one: right type, wrong
// range. A floating number falls to the default and is an invalid type.
Status read_unsigned(const In& in, std::uint64_t max, std::string_view expected, std::uint64_t& out) {
  switch (in.kind()) {
    case In::Kind::unsigned_integer:
      if (in.get_u64() > max) return in.invalid_value(expected);
      out = in.get_u64();
      return {};
    case In::Kind::signed_integer:
      return in.invalid_value(expected);
    default:
      return in.invalid_type(expected);
  }
}

Status read_signed(const In& in, std::int64_t min, std::int64_t max, std::string_view expected, std::int64_t& out) {
  switch (in.kind()) {
    case In::Kind::unsigned_integer:
      // `max` must not be negative here, because the cast would turn it into a huge unsigned
      // limit. Comparing unsigned also keeps numbers above the signed range from wrapping before
      // they are refused.
      if (in.get_u64() > static_cast<std::uint64_t>(max)) return in.invalid_value(expected);
      out = static_cast<std::int64_t>(in.get_u64());
      return {};
    case In::Kind::signed_integer:
      // Only the lower bound is tested, which relies on the signed kind holding numbers below
      // zero.
      if (in.get_i64() < min) return in.invalid_value(expected);
      out = in.get_i64();
      return {};
    default:
      return in.invalid_type(expected);
  }
}

}  // namespace qm::rec::detail

namespace qm::rec {

// Unlike read_signed, this takes any pair of bounds, including a wholly negative range.
Result<std::int64_t> read_integer_in(const In& in, std::int64_t min, std::int64_t max) {
  // A lambda, so the text is built only when an error needs it.
  const auto expected = [&] { return "an integer from " + std::to_string(min) + " to " + std::to_string(max); };
  std::int64_t v = 0;
  switch (in.kind()) {
    case In::Kind::unsigned_integer:
      // The sign of `max` is tested first, since a negative one cast to unsigned would let large
      // numbers pass. For -10 to -1, the input 5 is refused here.
      if (max < 0 || in.get_u64() > static_cast<std::uint64_t>(max)) return in.invalid_value(expected());
      v = static_cast<std::int64_t>(in.get_u64());
      break;
    case In::Kind::signed_integer:
      v = in.get_i64();
      break;
    default:
      return in.invalid_type(expected());
  }
  // Still needed after the switch: for 1 to 10, the unsigned input 0 passes the test above and is
  // caught by the lower bound.
  if (v < min || v > max) return in.invalid_value(expected());
  return v;
}

}  // namespace qm::rec

namespace qm::rec::detail {

Status read_f32(const In& in, float& out) {
  float v;
  switch (in.kind()) {
    // Whole numbers go straight to the nearest float (not through a double, which could round twice).
    case In::Kind::unsigned_integer: v = static_cast<float>(in.get_u64()); break;
    case In::Kind::signed_integer: v = static_cast<float>(in.get_i64()); break;
    case In::Kind::floating: {
      // From the midpoint between the largest float and 2^128 on, the nearest float is infinity; the
      // conversion of such a double is not even defined, so it is refused before it is made.
      const double d = in.get_f64();
      // Written as a negated less-than so that NaN, for which the comparison is false, is refused
      // too.
      if (!(std::fabs(d) < 0x1.ffffffp127)) return in.invalid_value("f32");
      v = static_cast<float>(d);
      break;
    }
    default: return in.invalid_type("f32");
  }
  // Beyond the largest float the nearest one would be infinity: refused rather than changed.
  if (!std::isfinite(v)) return in.invalid_value("f32");
  out = v;
  return {};
}

Status read_f64(const In& in, double& out) {
  switch (in.kind()) {
    // Whole numbers are accepted as well; beyond 2^53 a double cannot hold each of them exactly,
    // so the nearest may be stored.
    case In::Kind::unsigned_integer:
    case In::Kind::signed_integer:
    case In::Kind::floating:
      break;
    default:
      return in.invalid_type("f64");
  }
  const double v = in.get_f64();
  if (!std::isfinite(v)) return in.invalid_value("f64");
  out = v;
  return {};
}

Status expect_array(const In& in) {
  if (in.kind() != In::Kind::array) return in.invalid_type("a sequence");
  return {};
}

Status expect_object(const In& in) {
  if (in.kind() != In::Kind::object) return in.invalid_type("a map");
  return {};
}

namespace {
// Returns the position of the first equal name, comparing case and all. Callers turn that position
// into a value, so the order of `names` is part of the contract.
std::optional<std::size_t> find_name(std::string_view name, const std::string_view* names, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (names[i] == name) return i;
  }
  return std::nullopt;
}
}  // namespace

// Accepts a plain name or a map with one member: "fast" and {"fast": null} give the same position.
Result<std::size_t> read_enum(const In& in, const std::string_view* names, std::size_t count) {
  switch (in.kind()) {
    case In::Kind::string: {
      const auto found = find_name(in.get_string(), names, count);
      if (!found) return in.error(unknown_variant(in.get_string(), names, count));
      return *found;
    }
    case In::Kind::object: {
      // The map form: one member named after the value, holding null.
      if (in.size() != 1) return in.invalid_value("map with a single key");
      // The size test above ensures one member, so this starting value is replaced or an error is
      // returned.
      std::size_t index = 0;
      QM_TRY_VOID(in.each_member([&](const Member& m) -> Status {
        const auto found = find_name(m.key, names, count);
        // Reported at the key, since the unknown name is the key and not the value behind it.
        if (!found) return in.error_at_key(m, unknown_variant(m.key, names, count));
        if (!m.value->is_null()) return m.value->invalid_type("unit");
        index = *found;
        return {};
      }));
      return index;
    }
    default:
      return in.invalid_type("string or map");
  }
}

// A tag has no map form, unlike read_enum.
Result<std::size_t> read_tag(const In& tag, const std::string_view* values, std::size_t count) {
  if (tag.kind() == In::Kind::string) {
    const auto found = find_name(tag.get_string(), values, count);
    if (!found) return tag.error(unknown_variant(tag.get_string(), values, count));
    return *found;
  }
  // Inside a buffered value the tag may also be the kind's position.
  if (tag.kind() == In::Kind::unsigned_integer && tag.source() == Source::buffered) {
    // With three kinds, positions 0 to 2 pass and 3 is refused. From other sources a number never
    // gets this far and is an invalid type.
    if (tag.get_u64() >= count) return tag.invalid_value("variant index 0 <= i < " + std::to_string(count));
    return static_cast<std::size_t>(tag.get_u64());
  }
  return tag.invalid_type("variant identifier");
}

// An empty `kind` means a plain record: "ModelInfo" with four members gives "struct ModelInfo" and
// "struct ModelInfo with 4 elements". With a kind the text starts "struct variant Type::Kind".
RecordTexts record_texts(std::string_view type, std::string_view kind, std::size_t members) {
  RecordTexts t;
  t.whole = kind.empty() ? "struct " + std::string(type)
                         : "struct variant " + std::string(type) + "::" + std::string(kind);
  t.sequence = t.whole + " with " + std::to_string(members) + (members == 1 ? " element" : " elements");
  return t;
}

// Meant for an array longer than `members`. The wording follows the source: three elements for two
// members read "invalid length 3, expected fewer elements in array" for an argument and "invalid
// length 3, expected 2 elements in sequence" for a buffered value.
Error too_many_elements(const In& in, std::size_t members) {
  const std::string length = std::to_string(in.size());
  switch (in.source()) {
    case Source::argument:
      return in.error("invalid length " + length + ", expected fewer elements in array");
    case Source::buffered:
      return in.error("invalid length " + length + ", expected " + std::to_string(members) +
                      (members == 1 ? " element in sequence" : " elements in sequence"));
    case Source::text:
      break;
  }
  // For text the surplus is reported as trailing characters at an element, without naming a
  // length.
  return in.error_at_element(members, "trailing characters");
}

Error missing_field(const In& in, std::string_view name) {
  return in.error("missing field `" + std::string(name) + "`");
}

Error duplicate_field(const In& in, const Member& member) {
  return in.error_at_key(member, "duplicate field `" + std::string(member.key) + "`");
}

// The Doc lives only for this call, so `read` must not keep the In it is given. Leftover text is
// looked at last: when the value itself is also wrong, the caller sees the reader's error.
Status with_text(std::string_view text, Source source, FunctionRef<Status(const In&)> read) {
  Doc doc;
  QM_TRY_VOID(scan(text, doc));
  QM_TRY_VOID(read(In(doc, doc.root, source)));
  if (doc.trailing != std::string_view::npos) return fail("trailing characters" + doc.at(doc.trailing + 1));
  return {};
}

}  // namespace qm::rec::detail

namespace qm::rec {

// Leftover text is refused before the tree is built, so no Value is made from input that fails.
Result<Value> parse(std::string_view text) {
  detail::Doc doc;
  QM_TRY_VOID(detail::scan(text, doc));
  if (doc.trailing != std::string_view::npos) return fail("trailing characters" + doc.at(doc.trailing + 1));
  return detail::to_value(doc, doc.root);
}

// Out writes into `text` through the reference it was given, so `text` has to be declared first
// and outlive it.
std::string dump(const Value& value) {
  std::string text;
  Out out(text);
  out.value(value);
  return text;
}

std::string dump_pretty(const Value& value) {
  std::string text;
  Out out(text, true);
  out.value(value);
  return text;
}

}  // namespace qm::rec
