// How a record type describes itself to the reader and the writer.
//
// A record lists its members once, in declared order, and both directions use that list:
//
//   struct ChatMessage {
//     std::string role;
//     std::string content;
//     bool operator==(const ChatMessage&) const = default;
//     static auto describe() {
//       return qm::rec::record<ChatMessage>("ChatMessage",
//           qm::rec::field("role", &ChatMessage::role),
//           qm::rec::field("content", &ChatMessage::content));
//     }
//   };
//
// Presence of a member:
// - field(name, &S::m): required; when m is a std::optional it is optional instead (absent or null
//   reads as none, none is written as null, and the array form must still hold its position);
// - defaulted(name, &S::m [, value]): absent reads as `value` (or a value-initialised member); may be
//   left out at the end of the array form. A defaulted std::optional also reads null as none.
// - flatten(&S::inner): the members of another record written (and read) as members of this one.
//
// A tagged record (one type, several kinds, the kind named by a tag member) holds a std::variant of
// its kinds, each kind a record of its own whose describe() name is the kind's type name:
//
//   struct ToChild {
//     struct Load { ... static auto describe() { return rec::record<Load>("Load", ...); } };
//     struct Shutdown { ... static auto describe() { return rec::record<Shutdown>("Shutdown"); } };
//     rec::Variant<Load, Shutdown> kind;
//     static auto describe() {
//       return rec::tagged(&ToChild::kind, "ToChild", "op", {"load", "shutdown"});
//     }
//   };
//
// rec::Variant is a std::variant (std::visit, std::get_if and std::holds_alternative work on it) that
// default-constructs its first kind without asking for it while the enclosing record is still being
// defined, so kinds may carry default member values.
//
// An enumeration (a closed set of names without data) is an enum class whose values run from 0 in
// the order of its names, described by a free function beside it (found by argument lookup):
//
//   enum class ImportMode { copy, reference };
//   inline auto describe(ImportMode) { return qm::rec::names<ImportMode>("copy", "reference"); }
//
// Types that need a hand-written form specialise qm::rec::Codec<T> instead (see codec.h).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

namespace qm::rec {

enum class Presence : std::uint8_t { required, optional, defaulted };

template <typename T>
inline constexpr bool is_optional_v = false;
template <typename T>
inline constexpr bool is_optional_v<std::optional<T>> = true;

template <typename S, typename M>
struct MemberAccess {
  M S::*ptr;
  M& operator()(S& s) const { return s.*ptr; }
  const M& operator()(const S& s) const { return s.*ptr; }
};

template <typename S, typename I, typename Inner>
struct NestedAccess {
  I S::*ptr;
  Inner inner;
  decltype(auto) operator()(S& s) const { return inner(s.*ptr); }
  decltype(auto) operator()(const S& s) const { return inner(s.*ptr); }
};

template <typename S, typename M, typename Access = MemberAccess<S, M>>
struct Field {
  using struct_type = S;
  using member_type = M;
  std::string_view name;
  Presence presence;
  Access access;
  M fallback;  // what an absent optional or defaulted member reads as
};

template <typename S, typename M>
Field<S, M> field(std::string_view name, M S::*member) {
  return {name, is_optional_v<M> ? Presence::optional : Presence::required, {member}, M{}};
}

template <typename S, typename M>
Field<S, M> defaulted(std::string_view name, M S::*member) {
  return {name, Presence::defaulted, {member}, M{}};
}

template <typename S, typename M, typename D>
  requires std::is_constructible_v<M, D&&>
Field<S, M> defaulted(std::string_view name, M S::*member, D&& value) {
  return {name, Presence::defaulted, {member}, M(std::forward<D>(value))};
}

template <typename Fields>
struct Flattened {
  Fields fields;
};

template <typename S, typename Fields>
struct RecordLayout {
  using struct_type = S;
  static constexpr std::size_t size = std::tuple_size_v<Fields>;
  std::string_view name;
  Fields fields;
};

template <typename S, typename I>
auto flatten(I S::*member) {
  auto inner = I::describe();
  auto fields = std::apply(
      [&](const auto&... f) {
        return std::make_tuple(Field<S, typename std::decay_t<decltype(f)>::member_type,
                                     NestedAccess<S, I, std::decay_t<decltype(f.access)>>>{
            f.name, f.presence, {member, f.access}, f.fallback}...);
      },
      inner.fields);
  return Flattened<decltype(fields)>{std::move(fields)};
}

namespace detail {
template <typename S, typename Part>
auto as_fields(Part&& part) {
  using P = std::decay_t<Part>;
  if constexpr (requires { part.fields; }) {
    return std::move(part.fields);
  } else {
    static_assert(std::is_same_v<typename P::struct_type, S>, "a field of another record");
    return std::make_tuple(std::forward<Part>(part));
  }
}
}  // namespace detail

template <typename S, typename... Parts>
auto record(std::string_view name, Parts... parts) {
  auto fields = std::tuple_cat(detail::as_fields<S>(std::move(parts))...);
  return RecordLayout<S, decltype(fields)>{name, std::move(fields)};
}

template <typename... Kinds>
struct Variant : std::variant<Kinds...> {
  using Base = std::variant<Kinds...>;
  using Base::Base;
  using Base::operator=;
  Variant() : Base(std::in_place_index<0>, std::variant_alternative_t<0, Base>{}) {}
};

template <typename V>
struct variant_base {
  using type = V;
};
template <typename... K>
struct variant_base<Variant<K...>> {
  using type = std::variant<K...>;
};
template <typename V>
using variant_base_t = typename variant_base<V>::type;

template <typename S, typename V, std::size_t N>
struct TaggedLayout {
  using struct_type = S;
  using variant_type = V;
  std::string_view name;
  std::string_view tag;
  V S::*kinds;
  std::array<std::string_view, N> values;
};

template <typename S, typename V, std::size_t N>
TaggedLayout<S, V, N> tagged(V S::*kinds, std::string_view name, std::string_view tag,
                             const std::string_view (&values)[N]) {
  static_assert(N == std::variant_size_v<variant_base_t<V>>, "one tag value per kind");
  TaggedLayout<S, V, N> layout{name, tag, kinds, {}};
  for (std::size_t i = 0; i < N; ++i) layout.values[i] = values[i];
  return layout;
}

template <typename E, std::size_t N>
struct EnumNames {
  std::array<std::string_view, N> names;
};

template <typename E, typename... Names>
constexpr EnumNames<E, sizeof...(Names)> names(Names... n) {
  static_assert(std::is_enum_v<E>);
  return {{std::string_view(n)...}};
}

// Classification of described types.
template <typename L>
inline constexpr bool is_record_layout_v = false;
template <typename S, typename F>
inline constexpr bool is_record_layout_v<RecordLayout<S, F>> = true;
template <typename L>
inline constexpr bool is_tagged_layout_v = false;
template <typename S, typename V, std::size_t N>
inline constexpr bool is_tagged_layout_v<TaggedLayout<S, V, N>> = true;

template <typename T>
concept RecordType = requires { T::describe(); } && is_record_layout_v<decltype(T::describe())>;
template <typename T>
concept TaggedType = requires { T::describe(); } && is_tagged_layout_v<decltype(T::describe())>;
template <typename T>
concept EnumType = std::is_enum_v<T> && requires(T t) { describe(t); };

// The layout of a described type, built once.
template <typename T>
  requires(RecordType<T> || TaggedType<T>)
const auto& layout_of() {
  static const auto layout = T::describe();
  return layout;
}
template <EnumType E>
const auto& names_of() {
  static const auto n = describe(E{});
  return n;
}

// The name of an enumeration value ("" for a value outside the set), and the value of a name.
template <EnumType E>
std::string_view name_of(E value) {
  const auto& n = names_of<E>().names;
  const auto index = static_cast<std::size_t>(value);
  return index < n.size() ? n[index] : std::string_view();
}
template <EnumType E>
std::optional<E> from_name(std::string_view name) {
  const auto& n = names_of<E>().names;
  for (std::size_t i = 0; i < n.size(); ++i) {
    if (n[i] == name) return static_cast<E>(i);
  }
  return std::nullopt;
}

}  // namespace qm::rec
