// The tree-walking evaluator and what the built-in filters, tests, methods and globals share
// with it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "local_ai/chat_template/jinja.h"
#include "local_ai/chat_template/jinja_ast.h"

namespace qm::local_ai::chat_template::jinja {

// A rendering failure; caught at the engine's boundary and returned as the error text.
struct RenderError {
  std::string message;
};

[[noreturn]] void raise(std::string message);
// Raises when a text about to be built would pass the value limit of the rendering running on this
// thread (none outside a rendering): for the places that build text without the interpreter at
// hand, such as printing a list or padding a formatted number.
void check_text_size(size_t bytes);
// Python's int() of a float, toward zero. NaN and the infinities have no integer, and a value past
// the 64-bit integers the engine holds is an overflow, as every other integer past them is.
int64_t float_to_int(double d);
// The depth of a value holding one of the given depth; raises past kMaxValueDepth.
uint32_t nested_depth(uint32_t child_depth);

struct Scope : std::enable_shared_from_this<Scope> {
  std::shared_ptr<Scope> parent;
  std::vector<std::pair<std::string, Value>> vars;

  const Value* lookup(std::string_view name) const;
  void set(std::string_view name, Value value);
};

struct CallableObj : Object {
  virtual Value call(Interp& in, const Args& args) = 0;
  virtual std::string describe() const = 0;
};

struct LoopObj final : Object {
  std::shared_ptr<const std::vector<Value>> items;
  size_t index0 = 0;
  size_t depth0 = 0;
  bool has_changed = false;
  Value last_changed;
};

class Interp {
 public:
  Interp(const Environment& env, OutputSink& sink);

  void render(const Template& tmpl, const std::vector<std::pair<std::string, Value>>& context);

  // One unit of fuel; raises when the budget is spent.
  void step() {
    if (fuel_ == 0) out_of_fuel();
    --fuel_;
  }
  // Fuel for work that grows with its size (ranges, repetitions, copies).
  void charge(uint64_t units) {
    if (units > fuel_) out_of_fuel();
    fuel_ -= units;
  }
  // Raises when a string about to be built would pass the value limit.
  void check_size(size_t bytes) const;

  Value eval(const Expr& e, Scope& scope);
  Value getattr(const Value& obj, std::string_view name);
  Value getitem(const Value& obj, const Value& key);
  Value call(const Value& fn, const Args& args);
  // The items a for loop (or a filter) takes from a value; raises for values that cannot be
  // iterated. Generators are used up.
  std::shared_ptr<const std::vector<Value>> iterate(const Value& v);
  Value apply_filter(std::string_view name, const Value& input, const Args& args);
  bool apply_test(std::string_view name, const Value& input, const Args& args);

  // Runs a macro body and returns what it printed.
  Value call_macro(const Stmt& macro, Scope& closure, const Args& args);
  // Objects that can come to hold themselves (namespaces, loops) are emptied when the rendering
  // ends, so no reference cycle outlives it.
  void track(const std::shared_ptr<Object>& obj) { mutables_.push_back(obj); }
  ~Interp();

  // A binary operator on two values, as Python applies it.
  Value eval_binop(BinOp op, const Value& a, const Value& b);

 private:
  enum class Flow { normal, brk, cont };

  [[noreturn]] void out_of_fuel();
  void emit(std::string_view s);
  Flow exec_body(const Body& body, const std::shared_ptr<Scope>& scope);
  Flow exec(const Stmt& s, const std::shared_ptr<Scope>& scope);
  void exec_for(const Stmt& s, const std::shared_ptr<Scope>& scope);
  std::string capture(const Body& body, const std::shared_ptr<Scope>& scope);
  void assign(const Expr& target, const Value& value, Scope& scope);
  Value eval_filter(const Expr& e, Scope& scope, const Value* block_input);
  Value eval_call(const Expr& e, Scope& scope);
  void eval_args(const Expr& e, Scope& scope, Args& args);
  bool eval_compare(CmpOp op, const Value& a, const Value& b);

  const Environment& env_;
  OutputSink& sink_;
  uint64_t fuel_;
  std::vector<std::string*> captures_;
  int macro_depth_ = 0;
  std::vector<std::weak_ptr<Object>> mutables_;
  size_t outer_text_limit_;  // the thread's limit before this rendering, restored after it
};

// ----- shared helpers (jinja_value.cpp, jinja_builtins.cpp)
bool values_equal(const Value& a, const Value& b);
// Python ordering: negative, zero or positive; raises for values that do not compare.
int compare_values(const Value& a, const Value& b, const char* op = "<");
bool contains(Interp& in, const Value& container, const Value& item);
Value binary_add(Interp& in, const Value& a, const Value& b);
Value make_slice(Interp& in, const Value& obj, const Value& start, const Value& stop, const Value& step);
// str.replace and the replace filter: the result's length is checked against the value limit before
// it is built (one long text replacing every character of another is a product of their lengths).
Value replace_text(Interp& in, std::string_view s, std::string_view old, std::string_view repl, int64_t count);
// Python's "%" formatting of a string.
Value percent_format(Interp& in, const Value& fmt, const Value& args);
std::string to_json(const Value& v, const Value& indent);
// Methods of str, list and dict values; undefined when the name is no method of the value.
Value bound_method(const Value& obj, std::string_view name);
// Functions every template sees (range, dict, namespace, ...).
std::vector<std::pair<std::string, Value>> builtin_globals();
Value native_function(std::string name, NativeFunction fn);
Value loop_value(std::shared_ptr<LoopObj> loop);
std::string object_description(const Value& v);  // "'dict object'" as jinja2 names it in messages

}  // namespace qm::local_ai::chat_template::jinja
