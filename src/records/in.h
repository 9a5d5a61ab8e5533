// In: one JSON value being read by a record reader, wherever it came from.
//
// Readers (the Codec<T>::read functions) look at the value through In and build their errors with it,
// so a reader is written once and reports the right texts for every source: positions for text, the
// array-length wording of each source, and the "found" part of "invalid type: <found>, expected ...".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/result.h"
#include "records/value.h"

namespace qm::rec {

namespace detail {
struct Doc;
}

// A non-owning reference to a callable, for the member walk (avoids std::function's allocation).
template <typename Sig>
class FunctionRef;
template <typename R, typename... A>
class FunctionRef<R(A...)> {
 public:
  template <typename F>
    requires(!std::is_same_v<std::decay_t<F>, FunctionRef> && std::is_invocable_r_v<R, F&, A...>)
  FunctionRef(F&& f) : obj_(const_cast<void*>(static_cast<const void*>(&f))), call_(&thunk<std::remove_reference_t<F>>) {}
  R operator()(A... a) const { return call_(obj_, std::forward<A>(a)...); }

 private:
  template <typename F>
  static R thunk(void* obj, A... a) { return (*static_cast<F*>(obj))(std::forward<A>(a)...); }
  void* obj_;
  R (*call_)(void*, A...);
};

class In;

// One member of an object, in document order.
struct Member {
  std::string_view key;
  const In* value;
  std::uint32_t key_end = 0;  // text source: offset just after the key's closing quote
};

class In {
 public:
  enum class Kind : std::uint8_t { null, boolean, unsigned_integer, signed_integer, floating, string, array, object, other };

  // A value the shell parsed (Source::argument), or one the caller buffered (Source::buffered).
  explicit In(const Value& value, Source source = Source::argument) : json_(&value), source_(source) {}
  // A node of a scanned text (Source::text or Source::buffered).
  In(const detail::Doc& doc, std::uint32_t node, Source source) : doc_(&doc), node_(node), source_(source) {}

  Source source() const { return source_; }
  Kind kind() const;
  bool is_null() const { return kind() == Kind::null; }

  bool get_bool() const;
  std::uint64_t get_u64() const;  // Kind::unsigned_integer
  std::int64_t get_i64() const;   // Kind::signed_integer (always negative)
  double get_f64() const;         // any number kind
  std::string_view get_string() const;

  // Arrays: elements; objects: members.
  std::size_t size() const;
  In at(std::size_t index) const;
  Status each_member(FunctionRef<Status(const Member&)> visit) const;

  // A copy of the value as a Value (objects: later of two equal names wins).
  Value to_value() const;
  // The same keeping members in document order (a name given twice keeps its first place and its
  // later value).
  OrderedValue to_ordered_value() const;

  // The same value read as buffered (how a tagged record's members are read).
  In buffered() const;
  // An array without its first element (the members after a tagged record's tag in the array form).
  In drop_first() const;

  // How the value is told in errors: "null", "boolean `true`", "integer `1`", "floating point `1.5`",
  // "string \"x\"", "sequence", "map".
  std::string found() const;

  // "invalid type: <found>, expected <expected>"
  Error invalid_type(std::string_view expected) const;
  // "invalid value: <found>, expected <expected>"
  Error invalid_value(std::string_view expected) const;
  // A fault of this value as a whole, reported after it (text: where the value ends).
  Error error(std::string message) const;
  // A fault found at a member's name (text: just after the name).
  Error error_at_key(const Member& member, std::string message) const;
  // A fault found at an array element (text: at its first character).
  Error error_at_element(std::size_t index, std::string message) const;

 private:
  Error error_at_offset(std::string message, std::size_t offset) const;
  std::uint32_t node_end() const;

  const Value* json_ = nullptr;
  const detail::Doc* doc_ = nullptr;
  std::uint32_t node_ = 0;
  std::uint32_t skip_ = 0;
  Source source_ = Source::argument;
};

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`" (the list in "unknown variant" errors).
std::string one_of(const std::string_view* names, std::size_t count);
// "unknown variant `<name>`, expected <one_of(...)>"
std::string unknown_variant(std::string_view name, const std::string_view* names, std::size_t count);

}  // namespace qm::rec
