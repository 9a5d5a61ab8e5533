// Codec<T>: how one type is read from an In and written to an Out.
//
// Provided: bool, std::string, the integer types (u8..u64, i8..i64, range-checked, never wrapped),
// float (f32) and double (f64), std::optional<T>, std::vector<T>, std::map<std::string, T>, Value (any
// JSON), enumerations, records and tagged records described as in layout.h.
//
// A type with a form of its own specialises Codec:
//   template <> struct qm::rec::Codec<Mine> {
//     static Status read(const In& in, Mine& out);   // build errors with in.invalid_type(...) etc.
//     static void write(Out& out, const Mine& v);
//   };
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/result.h"
#include "records/in.h"
#include "records/layout.h"
#include "records/out.h"
#include "records/value.h"

namespace qm::rec {

template <typename T>
struct Codec;

// A whole number within [min, max], for a count, a size or an index whose meaning bounds it more
// tightly than its type does (a layer count, a token id). As with every integer the layer reads, it
// must be written as an integer: a float is refused even when whole. Both faults name the range:
// "invalid type: floating point `4.4e30`, expected an integer from 0 to 2147483647",
// "invalid value: integer `-1`, expected an integer from 0 to 2147483647".
Result<std::int64_t> read_integer_in(const In& in, std::int64_t min, std::int64_t max);

namespace detail {
Status read_bool(const In& in, bool& out);
Status read_string(const In& in, std::string& out);
Status read_unsigned(const In& in, std::uint64_t max, std::string_view expected, std::uint64_t& out);
Status read_signed(const In& in, std::int64_t min, std::int64_t max, std::string_view expected, std::int64_t& out);
Status read_f32(const In& in, float& out);
Status read_f64(const In& in, double& out);
Status expect_array(const In& in);
Status expect_object(const In& in);
// Enumerations: the index of the value named.
Result<std::size_t> read_enum(const In& in, const std::string_view* names, std::size_t count);
// Tagged records: the index of the kind the tag names (`tag` is the tag member's value).
Result<std::size_t> read_tag(const In& tag, const std::string_view* values, std::size_t count);
// The expectation texts of a record or a kind.
struct RecordTexts {
  std::string whole;     // "struct X" / "struct variant T::K"
  std::string sequence;  // "... with N elements" / "... with 1 element"
};
RecordTexts record_texts(std::string_view type, std::string_view kind, std::size_t members);
// The fault of an array form with more members than the record has.
Error too_many_elements(const In& in, std::size_t members);
Error missing_field(const In& in, std::string_view name);
Error duplicate_field(const In& in, const Member& member);

template <typename T>
constexpr std::string_view int_name() {
  if constexpr (std::is_signed_v<T>) {
    switch (sizeof(T)) {
      case 1: return "i8";
      case 2: return "i16";
      case 4: return "i32";
      default: return "i64";
    }
  } else {
    switch (sizeof(T)) {
      case 1: return "u8";
      case 2: return "u16";
      case 4: return "u32";
      default: return "u64";
    }
  }
}

// Reads the members of a record (or of a tagged record's kind) from an object or array.
// `skip` names a member to pass over (the tag of a tagged record's object form).
template <typename L, typename S>
Status read_members(const L& layout, const In& in, S& out, const RecordTexts& texts, std::string_view skip) {
  constexpr std::size_t N = L::size;
  if (in.kind() == In::Kind::object) {
    std::array<bool, N == 0 ? 1 : N> seen{};
    Status st = in.each_member([&](const Member& m) -> Status {
      if (!skip.empty() && m.key == skip) return {};
      Status result;
      bool matched = false;
      std::size_t index = 0;
      std::apply(
          [&](const auto&... f) {
            (void)((matched = (f.name == m.key),
                    matched ? (seen[index] ? (result = duplicate_field(in, m), true)
                                           : (seen[index] = true,
                                              result = Codec<typename std::decay_t<decltype(f)>::member_type>::read(
                                                  *m.value, f.access(out)),
                                              true))
                            : (++index, false)) ||
                   ...);
          },
          layout.fields);
      return result;
    });
    if (!st) return st;
    Status missing;
    std::size_t index = 0;
    std::apply(
        [&](const auto&... f) {
          (void)((seen[index++] ? false
                                : (f.presence == Presence::required ? (missing = missing_field(in, f.name), true)
                                                                    : (f.access(out) = f.fallback, false))) ||
                 ...);
        },
        layout.fields);
    return missing;
  }
  if (in.kind() == In::Kind::array) {
    if constexpr (N == 0) {
      return {};  // a kind without members ignores whatever follows its tag
    } else {
      const std::size_t len = in.size();
      Status result;
      std::size_t index = 0;
      std::apply(
          [&](const auto&... f) {
            (void)((index < len
                        ? (result = Codec<typename std::decay_t<decltype(f)>::member_type>::read(in.at(index),
                                                                                               f.access(out)),
                           ++index, !result.ok())
                        : (f.presence == Presence::defaulted
                               ? (f.access(out) = f.fallback, ++index, false)
                               : (result = in.error("invalid length " + std::to_string(index) + ", expected " +
                                                    texts.sequence),
                                  true))) ||
                   ...);
          },
          layout.fields);
      if (!result) return result;
      if (len > N) return too_many_elements(in, N);
      return {};
    }
  }
  return in.invalid_type(texts.whole);
}

template <typename L, typename S>
void write_members(const L& layout, Out& out, const S& value) {
  std::apply(
      [&](const auto&... f) {
        ((out.key(f.name), Codec<typename std::decay_t<decltype(f)>::member_type>::write(out, f.access(value))), ...);
      },
      layout.fields);
}

template <typename T, typename K>
const RecordTexts& kind_texts() {
  static const RecordTexts texts =
      record_texts(layout_of<T>().name, layout_of<K>().name, std::decay_t<decltype(layout_of<K>())>::size);
  return texts;
}

template <typename T, std::size_t I = 0>
Status read_kind(std::size_t index, const In& rest, T& out, std::string_view skip) {
  using V = variant_base_t<typename std::decay_t<decltype(layout_of<T>())>::variant_type>;
  if constexpr (I < std::variant_size_v<V>) {
    if (index != I) return read_kind<T, I + 1>(index, rest, out, skip);
    using K = std::variant_alternative_t<I, V>;
    K kind{};
    QM_TRY_VOID(read_members(layout_of<K>(), rest, kind, kind_texts<T, K>(), skip));
    (out.*(layout_of<T>().kinds)).template emplace<I>(std::move(kind));
    return {};
  } else {
    return fail("kind index out of range");
  }
}
}  // namespace detail

template <>
struct Codec<bool> {
  static Status read(const In& in, bool& out) { return detail::read_bool(in, out); }
  static void write(Out& out, bool v) { out.boolean(v); }
};

template <>
struct Codec<std::string> {
  static Status read(const In& in, std::string& out) { return detail::read_string(in, out); }
  static void write(Out& out, const std::string& v) { out.string(v); }
};

template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
struct Codec<T> {
  static Status read(const In& in, T& out) {
    if constexpr (std::is_signed_v<T>) {
      std::int64_t v = 0;
      QM_TRY_VOID(detail::read_signed(in, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                                      detail::int_name<T>(), v));
      out = static_cast<T>(v);
    } else {
      std::uint64_t v = 0;
      QM_TRY_VOID(detail::read_unsigned(in, std::numeric_limits<T>::max(), detail::int_name<T>(), v));
      out = static_cast<T>(v);
    }
    return {};
  }
  static void write(Out& out, T v) {
    if constexpr (std::is_signed_v<T>) {
      out.i64(v);
    } else {
      out.u64(v);
    }
  }
};

template <>
struct Codec<float> {
  static Status read(const In& in, float& out) { return detail::read_f32(in, out); }
  static void write(Out& out, float v) { out.f32(v); }
};

template <>
struct Codec<double> {
  static Status read(const In& in, double& out) { return detail::read_f64(in, out); }
  static void write(Out& out, double v) { out.f64(v); }
};

template <>
struct Codec<Value> {
  static Status read(const In& in, Value& out) {
    out = in.to_value();
    return {};
  }
  static void write(Out& out, const Value& v) { out.value(v); }
};

template <>
struct Codec<OrderedValue> {
  static Status read(const In& in, OrderedValue& out) {
    out = in.to_ordered_value();
    return {};
  }
  static void write(Out& out, const OrderedValue& v) { out.value(v); }
};

template <typename T>
struct Codec<std::optional<T>> {
  static Status read(const In& in, std::optional<T>& out) {
    if (in.is_null()) {
      out.reset();
      return {};
    }
    out.emplace();
    Status st = Codec<T>::read(in, *out);
    if (!st) out.reset();
    return st;
  }
  static void write(Out& out, const std::optional<T>& v) {
    if (v) {
      Codec<T>::write(out, *v);
    } else {
      out.null();
    }
  }
};

template <typename T>
struct Codec<std::vector<T>> {
  static Status read(const In& in, std::vector<T>& out) {
    QM_TRY_VOID(detail::expect_array(in));
    out.clear();
    const std::size_t n = in.size();
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      out.emplace_back();
      QM_TRY_VOID(Codec<T>::read(in.at(i), out.back()));
    }
    return {};
  }
  static void write(Out& out, const std::vector<T>& v) {
    out.begin_array();
    for (const auto& e : v) Codec<T>::write(out, e);
    out.end_array();
  }
};

// A map of names to values; a name given twice keeps the later value.
template <typename T>
struct Codec<std::map<std::string, T>> {
  static Status read(const In& in, std::map<std::string, T>& out) {
    QM_TRY_VOID(detail::expect_object(in));
    out.clear();
    return in.each_member([&](const Member& m) -> Status {
      T v{};
      QM_TRY_VOID(Codec<T>::read(*m.value, v));
      out.insert_or_assign(std::string(m.key), std::move(v));
      return {};
    });
  }
  static void write(Out& out, const std::map<std::string, T>& v) {
    out.begin_object();
    for (const auto& [k, e] : v) {
      out.key(k);
      Codec<T>::write(out, e);
    }
    out.end_object();
  }
};

template <EnumType E>
struct Codec<E> {
  static Status read(const In& in, E& out) {
    const auto& n = names_of<E>().names;
    QM_TRY(std::size_t index, detail::read_enum(in, n.data(), n.size()));
    out = static_cast<E>(index);
    return {};
  }
  static void write(Out& out, E v) {
    const auto& n = names_of<E>().names;
    const auto index = static_cast<std::size_t>(v);
    if (index < n.size()) {
      out.string(n[index]);
    } else {
      out.null();  // not a value of the set; never produced by a reader
    }
  }
};

template <RecordType T>
struct Codec<T> {
  static const detail::RecordTexts& texts() {
    static const detail::RecordTexts t = detail::record_texts(layout_of<T>().name, {}, layout_of<T>().size);
    return t;
  }
  static Status read(const In& in, T& out) { return detail::read_members(layout_of<T>(), in, out, texts(), {}); }
  static void write(Out& out, const T& v) {
    out.begin_object();
    detail::write_members(layout_of<T>(), out, v);
    out.end_object();
  }
};

template <TaggedType T>
struct Codec<T> {
  static Status read(const In& in, T& out) {
    const auto& layout = layout_of<T>();
    if (in.kind() == In::Kind::object) {
      std::optional<std::size_t> index;
      QM_TRY_VOID(in.each_member([&](const Member& m) -> Status {
        if (m.key != layout.tag) return {};
        if (index) return detail::duplicate_field(in, m);
        QM_TRY(index, detail::read_tag(*m.value, layout.values.data(), layout.values.size()));
        return {};
      }));
      if (!index) return detail::missing_field(in, layout.tag);
      return detail::read_kind<T>(*index, in.buffered(), out, layout.tag);
    }
    if (in.kind() == In::Kind::array) {
      if (in.size() == 0) return detail::missing_field(in, layout.tag);
      QM_TRY(std::size_t index, detail::read_tag(in.at(0), layout.values.data(), layout.values.size()));
      return detail::read_kind<T>(index, in.drop_first().buffered(), out, {});
    }
    static const std::string expected = "internally tagged enum " + std::string(layout.name);
    return in.invalid_type(expected);
  }
  static void write(Out& out, const T& v) {
    const auto& layout = layout_of<T>();
    const auto& kinds = v.*(layout.kinds);
    out.begin_object();
    out.key(layout.tag);
    out.string(layout.values[kinds.index()]);
    std::visit([&](const auto& kind) { detail::write_members(layout_of<std::decay_t<decltype(kind)>>(), out, kind); },
               kinds);
    out.end_object();
  }
};

}  // namespace qm::rec
