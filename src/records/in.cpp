/*
 * Gives readers one view of a JSON value over two backings, a parsed Value when json_ is set and
 * otherwise a node of a scanned Doc. Both are only pointed to, so the backing must outlive every
 * In and every string view taken from it. Readers ask kind() first, then call the matching getter
 * or walk the children, which inherit source_. Faults are worded from found(), and gain a line and
 * column only when the source is text and a Doc is present.
 */
#include "records/in.h"

#include <string>

#include "records/doc.h"

namespace qm::rec {

using detail::Node;
using detail::NodeKind;

In::Kind In::kind() const {
  if (json_ != nullptr) {
    switch (json_->type()) {
      case Value::value_t::null:
      case Value::value_t::discarded:
        return Kind::null;
      case Value::value_t::boolean:
        return Kind::boolean;
      case Value::value_t::number_unsigned:
        return Kind::unsigned_integer;
      case Value::value_t::number_integer:
        // A Value can hold a non-negative number in its signed form, so the sign decides: 5 stored
        // signed is still an unsigned_integer, as it would be from text. Signed_integer therefore
        // always means negative.
        return json_->get<std::int64_t>() < 0 ? Kind::signed_integer : Kind::unsigned_integer;
      case Value::value_t::number_float:
        return Kind::floating;
      case Value::value_t::string:
        return Kind::string;
      case Value::value_t::array:
        return Kind::array;
      case Value::value_t::object:
        return Kind::object;
      case Value::value_t::binary:
        return Kind::other;
    }
    return Kind::other;
  }
  switch (doc_->node(node_).kind) {
    case NodeKind::null: return Kind::null;
    case NodeKind::boolean: return Kind::boolean;
    case NodeKind::u64: return Kind::unsigned_integer;
    case NodeKind::i64: return Kind::signed_integer;
    case NodeKind::f64: return Kind::floating;
    case NodeKind::string: return Kind::string;
    case NodeKind::array: return Kind::array;
    case NodeKind::object: return Kind::object;
  }
  return Kind::other;
}

bool In::get_bool() const { return json_ != nullptr ? json_->get<bool>() : doc_->node(node_).b; }

std::uint64_t In::get_u64() const {
  if (json_ != nullptr) {
    // A non-negative number stored signed also arrives here, because kind() calls it unsigned. The
    // cast cannot wrap as long as the caller checked the kind first.
    return json_->is_number_unsigned() ? json_->get<std::uint64_t>()
                                       : static_cast<std::uint64_t>(json_->get<std::int64_t>());
  }
  return doc_->node(node_).u;
}

std::int64_t In::get_i64() const { return json_ != nullptr ? json_->get<std::int64_t>() : doc_->node(node_).i; }

// Integer kinds are converted from their own union member, since f is the live one only in an f64
// node. Integers beyond 2^53 may round: 9007199254740993 becomes 9007199254740992.
double In::get_f64() const {
  switch (kind()) {
    case Kind::unsigned_integer: return static_cast<double>(get_u64());
    case Kind::signed_integer: return static_cast<double>(get_i64());
    default: break;
  }
  return json_ != nullptr ? json_->get<double>() : doc_->node(node_).f;
}

std::string_view In::get_string() const {
  if (json_ != nullptr) return json_->get_ref<const Value::string_t&>();
  return doc_->string(doc_->node(node_));
}

// Scalars count as 0, and their span is never read because the union holds something else. The
// skipped elements come off without going below zero: 3 elements with skip_ 1 give 2, an empty
// array gives 0.
std::size_t In::size() const {
  std::size_t n;
  if (json_ != nullptr) {
    n = json_->is_array() || json_->is_object() ? json_->size() : 0;
  } else {
    const Node& nd = doc_->node(node_);
    n = nd.kind == NodeKind::array || nd.kind == NodeKind::object ? nd.span.count : 0;
  }
  return n > skip_ ? n - skip_ : 0;
}

// For arrays, with index below size(), which is not checked here. Elements sit side by side in the
// node array: with first 10 and skip_ 1, at(0) is node 11. The result starts with skip_ 0.
In In::at(std::size_t index) const {
  index += skip_;
  if (json_ != nullptr) return In((*json_)[index], source_);
  return In(*doc_, doc_->node(node_).span.first + static_cast<std::uint32_t>(index), source_);
}

// Stops at the first visit that fails and returns its status; a value that is not an object
// succeeds without any visit. Member::value points to a local, so a visitor must not keep it after
// returning.
Status In::each_member(FunctionRef<Status(const Member&)> visit) const {
  if (json_ != nullptr) {
    if (!json_->is_object()) return {};
    for (const auto& [key, value] : json_->get_ref<const Value::object_t&>()) {
      const In v(value, source_);
      QM_TRY_VOID(visit(Member{key, &v, 0}));
    }
    return {};
  }
  const Node& nd = doc_->node(node_);
  if (nd.kind != NodeKind::object) return {};
  // The count is of members, each taking two nodes, key then value. With first 10, member 2 has
  // its key at node 14 and its value at node 15.
  for (std::uint32_t k = 0; k < nd.span.count; ++k) {
    const Node& key = doc_->node(nd.span.first + 2 * k);
    const In v(*doc_, nd.span.first + 2 * k + 1, source_);
    QM_TRY_VOID(visit(Member{doc_->string(key), &v, key.end}));
  }
  return {};
}

Value In::to_value() const {
  if (json_ != nullptr) return *json_;
  return detail::to_value(*doc_, node_);
}

namespace {
// Rebuilds the tree recursively, in the order v iterates its members. Null, discarded and binary
// values all become null.
OrderedValue ordered(const Value& v) {
  switch (v.type()) {
    case Value::value_t::array: {
      OrderedValue out = OrderedValue::array();
      for (const auto& e : v) out.push_back(ordered(e));
      return out;
    }
    case Value::value_t::object: {
      OrderedValue out = OrderedValue::object();
      for (const auto& [k, e] : v.items()) out[k] = ordered(e);
      return out;
    }
    case Value::value_t::boolean: return OrderedValue(v.get<bool>());
    case Value::value_t::number_integer: return OrderedValue(v.get<std::int64_t>());
    case Value::value_t::number_unsigned: return OrderedValue(v.get<std::uint64_t>());
    case Value::value_t::number_float: return OrderedValue(v.get<double>());
    case Value::value_t::string: return OrderedValue(v.get<std::string>());
    default: return OrderedValue();
  }
}
}  // namespace

OrderedValue In::to_ordered_value() const {
  if (json_ != nullptr) return ordered(*json_);
  return detail::to_ordered_value(*doc_, node_);
}

// Changes only the source mark. Faults of this value and of the children reached through it then
// carry no position, even when the backing is a Doc.
In In::buffered() const {
  In copy = *this;
  copy.source_ = Source::buffered;
  return copy;
}

// Nothing is copied or checked: the view still has kind array, and size() copes with an empty one.
// Repeated calls add up.
In In::drop_first() const {
  In copy = *this;
  ++copy.skip_;
  return copy;
}

std::string In::found() const {
  switch (kind()) {
    case Kind::null: return "null";
    case Kind::boolean: return get_bool() ? "boolean `true`" : "boolean `false`";
    case Kind::unsigned_integer: return "integer `" + std::to_string(get_u64()) + "`";
    case Kind::signed_integer: return "integer `" + std::to_string(get_i64()) + "`";
    case Kind::floating: return "floating point `" + format_f64(get_f64()) + "`";
    case Kind::string: return "string " + detail::debug_quoted(get_string());
    case Kind::array: return "sequence";
    case Kind::object: return "map";
    case Kind::other: return "byte array";
  }
  return "unknown";
}

// Needs a Doc, so callers test doc_ before calling.
std::uint32_t In::node_end() const { return doc_->node(node_).end; }

Error In::error_at_offset(std::string message, std::size_t offset) const {
  if (source_ == Source::text && doc_ != nullptr) message += doc_->at(offset);
  return fail(std::move(message));
}

Error In::invalid_type(std::string_view expected) const {
  std::string message = "invalid type: " + found() + ", expected " + std::string(expected);
  if (source_ != Source::text || doc_ == nullptr) return fail(std::move(message));
  // A scalar is consumed before it is judged; an array or object is judged at its opening bracket.
  const Kind k = kind();
  const Node& nd = doc_->node(node_);
  return error_at_offset(std::move(message), k == Kind::array || k == Kind::object ? nd.start : nd.end);
}

// Unlike invalid_type, this points after the value even for an array or object.
Error In::invalid_value(std::string_view expected) const {
  return error("invalid value: " + found() + ", expected " + std::string(expected));
}

Error In::error(std::string message) const {
  if (source_ != Source::text || doc_ == nullptr) return fail(std::move(message));
  return error_at_offset(std::move(message), node_end());
}

// The member must come from a walk over this same value, since key_end is an offset into its text.
Error In::error_at_key(const Member& member, std::string message) const {
  if (source_ != Source::text || doc_ == nullptr) return fail(std::move(message));
  return error_at_offset(std::move(message), member.key_end);
}

// The index counts from the first element not skipped. An index past the end, or a value that is
// no array, is reported at the end of the value instead. The 1 is added because a position counts
// consumed bytes: in `[1, true]` element 1 starts at offset 4 and is reported at column 5.
Error In::error_at_element(std::size_t index, std::string message) const {
  if (source_ != Source::text || doc_ == nullptr) return fail(std::move(message));
  const Node& nd = doc_->node(node_);
  if (nd.kind != NodeKind::array || index + skip_ >= nd.span.count) return error(std::move(message));
  return error_at_offset(std::move(message), doc_->node(nd.span.first + static_cast<std::uint32_t>(index + skip_)).start + 1);
}

std::string one_of(const std::string_view* names, std::size_t count) {
  auto quoted = [](std::string_view n) { return "`" + std::string(n) + "`"; };
  if (count == 0) return "nothing";
  if (count == 1) return quoted(names[0]);
  if (count == 2) return quoted(names[0]) + " or " + quoted(names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += ", ";
    out += quoted(names[i]);
  }
  return out;
}

std::string unknown_variant(std::string_view name, const std::string_view* names, std::size_t count) {
  // Handled here because one_of() would answer "nothing" for an empty list.
  if (count == 0) return "unknown variant `" + std::string(name) + "`, there are no variants";
  return "unknown variant `" + std::string(name) + "`, expected " + one_of(names, count);
}

}  // namespace qm::rec
