// A compact template engine with Jinja syntax, made to render the chat templates that models
// publish exactly as Python's jinja2 renders them (default environment: no autoescape, no
// trim_blocks/lstrip_blocks, trailing newline dropped, break/continue on).
//
// Values follow Python: none, bool, int, float, str, list/tuple, insertion-ordered dict,
// callables, namespace(). Printing, repr, tojson, slicing, comparisons and the string methods
// behave as Python's do, counting code points rather than bytes.
//
// Every render runs on a fuel budget (one unit per evaluated node, plus the size of ranges and
// repetitions); a template that burns it all fails. Strings built while rendering may not grow
// past the value limit, so a template cannot exhaust memory before it runs out of fuel.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace qm::local_ai::chat_template::jinja {

enum class Type : uint8_t { undefined, none, boolean, integer, floating, string, list, dict, callable, ns, loop };

struct Object {
  virtual ~Object() = default;
  // How deeply values nest inside this one; bounded so that printing, comparing and freeing
  // values never recurse without limit.
  uint32_t depth = 0;
};

// The deepest nesting of values a rendering may build.
inline constexpr uint32_t kMaxValueDepth = 500;

class Value;
struct ListObj;
struct DictObj;
struct CallableObj;
struct NamespaceObj;
struct LoopObj;

// How a list-like value behaves: a list prints "[...]", a tuple "(...)", a generator (what the
// select/map/unique filters return, as in jinja2) is always true, has no length and is used up by
// iterating it.
enum class ListKind : uint8_t { list, tuple, generator };

class Value {
 public:
  Value() : i_(0) {}

  static Value undefined(std::string hint = {});
  static Value none();
  static Value boolean(bool b);
  static Value integer(int64_t i);
  static Value floating(double d);
  static Value string(std::string s, bool markup = false);
  static Value list(std::vector<Value> items, ListKind kind = ListKind::list);
  static Value dict(std::vector<std::pair<Value, Value>> items);
  static Value object(Type type, std::shared_ptr<Object> obj);

  Type type() const { return type_; }
  bool is_undefined() const { return type_ == Type::undefined; }
  bool is_none() const { return type_ == Type::none; }
  bool is_string() const { return type_ == Type::string; }
  bool is_list() const { return type_ == Type::list; }
  bool is_dict() const { return type_ == Type::dict; }
  bool is_number() const { return type_ == Type::boolean || type_ == Type::integer || type_ == Type::floating; }
  bool is_markup() const { return type_ == Type::string && flag_ != 0; }
  ListKind list_kind() const { return static_cast<ListKind>(flag_); }

  bool as_bool() const { return b_; }
  int64_t as_int() const { return type_ == Type::boolean ? (b_ ? 1 : 0) : i_; }
  double as_double() const {
    return type_ == Type::floating ? d_ : static_cast<double>(as_int());
  }
  const std::string& as_string() const;
  ListObj& as_list() const;
  DictObj& as_dict() const;
  CallableObj& as_callable() const;
  NamespaceObj& as_namespace() const;
  LoopObj& as_loop() const;
  const Object* identity() const { return obj_.get(); }
  const std::shared_ptr<Object>& object_ptr() const { return obj_; }
  uint32_t depth() const { return obj_ ? obj_->depth : 0; }
  // The reason an undefined value is undefined ("'x' is undefined").
  std::string undefined_message() const;

  // Python truthiness.
  bool truthy() const;
  // Python str() and repr().
  std::string str() const;
  std::string repr() const;
  // str() and repr() appended to `out`. A list or dict is written into `out` item by item, so that
  // printing a value that holds one long string many times fails at the value limit rather than
  // first building every copy.
  void append_str(std::string& out) const;
  void append_repr(std::string& out) const;
  // Python's type name, for messages ("str", "dict", "NoneType", ...).
  std::string type_name() const;

 private:
  Type type_ = Type::undefined;
  uint8_t flag_ = 0;
  union {
    bool b_;
    int64_t i_;
    double d_;
  };
  std::shared_ptr<Object> obj_;
};

struct ListObj final : Object {
  std::vector<Value> items;
  size_t consumed = 0;  // generators: items before this were already taken
};

struct DictObj final : Object {
  std::vector<std::pair<Value, Value>> items;
  const Value* find(const Value& key) const;
  const Value* find(std::string_view key) const;
  void set(Value key, Value value);
};

struct NamespaceObj final : Object {
  std::vector<std::pair<std::string, Value>> attrs;
  const Value* find(std::string_view name) const;
  void set(std::string_view name, Value value);
};

// Arguments of a call: positional, then keyword.
struct Args {
  std::vector<Value> positional;
  std::vector<std::pair<std::string, Value>> keywords;

  // The argument at a position or with a name; null when neither was given.
  const Value* get(size_t index, std::string_view name) const;
};

// A function offered to templates. A failure fails the rendering with its message.
using NativeFunction = std::function<Result<Value>(const Args& args)>;

// Receives the rendered text piece by piece; a failed write ends the rendering with its message.
class OutputSink {
 public:
  virtual ~OutputSink() = default;
  virtual Status write(std::string_view piece) = 0;
};

struct Template;

// Limits and functions of one rendering set-up. Templates are parsed when added.
class Environment {
 public:
  Environment();
  ~Environment();
  Environment(const Environment&) = delete;
  Environment& operator=(const Environment&) = delete;

  void set_fuel(uint64_t steps) { fuel_ = steps; }
  uint64_t fuel() const { return fuel_; }
  // The longest string a rendering may build (bytes).
  void set_value_limit(size_t bytes) { value_limit_ = bytes; }
  size_t value_limit() const { return value_limit_; }

  void add_function(std::string name, NativeFunction fn);
  // Parses the source; the error names what is wrong and where.
  Status add_template(std::string name, std::string_view source);
  Result<const Template*> get_template(std::string_view name) const;

  // Renders a template of this environment with the given top-level variables.
  Status render(const Template& tmpl, const std::vector<std::pair<std::string, Value>>& context,
                OutputSink& out) const;

  const std::map<std::string, NativeFunction, std::less<>>& functions() const { return functions_; }

 private:
  uint64_t fuel_ = UINT64_MAX;
  size_t value_limit_ = SIZE_MAX;
  std::map<std::string, NativeFunction, std::less<>> functions_;
  std::map<std::string, std::unique_ptr<Template>, std::less<>> templates_;
};

}  // namespace qm::local_ai::chat_template::jinja
