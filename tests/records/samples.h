// Small records that exercise every rule of the record layer.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "records/records.h"

namespace qm::rec_samples {

namespace rec = qm::rec;

enum class Mode { copy, reference };
inline auto describe(Mode) { return rec::names<Mode>("copy", "reference"); }

enum class Color { red, green, blue };
inline auto describe(Color) { return rec::names<Color>("red", "green", "blue"); }

enum class Single { only };
inline auto describe(Single) { return rec::names<Single>("only"); }

// One member of each type.
struct Types {
  std::string s;
  bool b = false;
  std::uint32_t u32 = 0;
  std::uint64_t u64 = 0;
  float f32 = 0;
  std::vector<std::string> list;
  std::map<std::string, std::string> map;
  std::int32_t i32 = 0;
  double f64 = 0;
  std::uint8_t u8 = 0;

  bool operator==(const Types&) const = default;
  static auto describe() {
    return rec::record<Types>("Types", rec::defaulted("s", &Types::s), rec::defaulted("b", &Types::b),
                              rec::defaulted("u32", &Types::u32), rec::defaulted("u64", &Types::u64),
                              rec::defaulted("f32", &Types::f32), rec::defaulted("list", &Types::list),
                              rec::defaulted("map", &Types::map), rec::defaulted("i32", &Types::i32),
                              rec::defaulted("f64", &Types::f64), rec::defaulted("u8", &Types::u8));
  }
};

// Required, optional and defaulted members, an enumeration with a default, in that order.
struct Presence {
  std::string name;
  std::uint32_t size = 0;
  std::optional<std::uint32_t> count;
  std::vector<std::string> tags;
  Mode mode = Mode::copy;
  std::optional<bool> flag;

  bool operator==(const Presence&) const = default;
  static auto describe() {
    using R = Presence;
    return rec::record<R>("Presence", rec::field("name", &R::name), rec::field("size", &R::size),
                          rec::field("count", &R::count), rec::defaulted("tags", &R::tags),
                          rec::defaulted("mode", &R::mode, Mode::copy), rec::defaulted("flag", &R::flag));
  }
};

struct One {
  std::string a;
  bool operator==(const One&) const = default;
  static auto describe() { return rec::record<One>("One", rec::field("a", &One::a)); }
};

struct Inner {
  std::uint32_t x = 0;
  std::string y;
  bool operator==(const Inner&) const = default;
  static auto describe() { return rec::record<Inner>("Inner", rec::field("x", &Inner::x), rec::field("y", &Inner::y)); }
};

struct Outer {
  std::string id;
  Inner inner;
  std::vector<Inner> more;
  bool operator==(const Outer&) const = default;
  static auto describe() {
    return rec::record<Outer>("Outer", rec::field("id", &Outer::id), rec::field("inner", &Outer::inner),
                              rec::defaulted("more", &Outer::more));
  }
};

struct Flat {
  std::string head;
  Inner inner;
  bool tail = false;
  bool operator==(const Flat&) const = default;
  static auto describe() {
    return rec::record<Flat>("Flat", rec::field("head", &Flat::head), rec::flatten(&Flat::inner),
                             rec::field("tail", &Flat::tail));
  }
};

struct Json {
  std::optional<rec::Value> any;
  std::optional<rec::OrderedValue> ordered;
  bool operator==(const Json&) const = default;
  static auto describe() {
    return rec::record<Json>("Json", rec::field("any", &Json::any), rec::field("ordered", &Json::ordered));
  }
};

// A tagged record with a nested tagged record, like the pool's answers.
struct Shape {
  struct Circle {
    float r = 0;
    bool operator==(const Circle&) const = default;
    static auto describe() { return rec::record<Circle>("Circle", rec::field("r", &Circle::r)); }
  };
  struct Rect {
    std::uint32_t w = 1;
    std::uint32_t h = 1;
    std::optional<Color> color;
    bool operator==(const Rect&) const = default;
    static auto describe() {
      return rec::record<Rect>("Rect", rec::field("w", &Rect::w), rec::field("h", &Rect::h),
                               rec::defaulted("color", &Rect::color));
    }
  };
  struct Dot {
    bool operator==(const Dot&) const = default;
    static auto describe() { return rec::record<Dot>("Dot"); }
  };
  struct Named {
    std::string name;
    bool operator==(const Named&) const = default;
    static auto describe() { return rec::record<Named>("Named", rec::field("name", &Named::name)); }
  };
  rec::Variant<Circle, Rect, Dot, Named> kind;
  bool operator==(const Shape&) const = default;
  static auto describe() { return rec::tagged(&Shape::kind, "Shape", "type", {"circle", "rect", "dot", "named"}); }
};

struct Scene {
  struct Draw {
    std::uint32_t id = 0;
    Shape shape;
    bool operator==(const Draw&) const = default;
    static auto describe() { return rec::record<Draw>("Draw", rec::field("id", &Draw::id), rec::field("shape", &Draw::shape)); }
  };
  struct Clear {
    bool operator==(const Clear&) const = default;
    static auto describe() { return rec::record<Clear>("Clear"); }
  };
  rec::Variant<Draw, Clear> kind;
  bool operator==(const Scene&) const = default;
  static auto describe() { return rec::tagged(&Scene::kind, "Scene", "op", {"draw", "clear"}); }
};

}  // namespace qm::rec_samples
