// The evaluator: statements, expressions, scopes, attribute lookup and calls, with jinja2's
// semantics (per-iteration loop scopes, macros that see their defining scope as it is when
// called, lenient undefined values that fail on attribute access, arithmetic and calls).
#include <algorithm>
#include <climits>
#include <cmath>
#include <exception>

#include "local_ai/chat_template/jinja_interp.h"
#include "local_ai/chat_template/jinja_text.h"

namespace qm::local_ai::chat_template::jinja {
namespace {

// Python's own recursion limit stops jinja2 at a similar depth; here it also keeps the C++ stack
// safe from templates that recurse without end.
constexpr int kMaxMacroDepth = 100;

// A macro does not own its defining scope: the scope holds the macro, so owning it would make a
// cycle that outlives the rendering. A macro called after its scope ended (one kept in a
// namespace past the loop iteration that defined it) fails.
struct MacroObj final : CallableObj {
  // The macro keeps only a reference to its statement, so the parsed template must outlive every
  // macro object made from it.
  MacroObj(const Stmt& d, const std::shared_ptr<Scope>& c) : def(d), closure(c) {}
  Value call(Interp& in, const Args& args) override {
    // Holding the locked pointer for the whole call keeps the defining scope alive while the body
    // runs; call_macro receives a plain reference and takes shared ownership from it again.
    auto scope = closure.lock();
    if (!scope) raise("macro '" + def.name + "' was called after the scope that defined it ended");
    return in.call_macro(def, *scope, args);
  }
  std::string describe() const override { return "<Macro '" + def.name + "'>"; }
  const Stmt& def;
  std::weak_ptr<Scope> closure;
};

// One class serves both loop.cycle and loop.changed. getattr builds a new object at each lookup,
// so whatever must last between calls (the current index, the last key) lives in the shared
// LoopObj and not here.
struct LoopMethod final : CallableObj {
  LoopMethod(std::shared_ptr<LoopObj> l, bool c) : loop(std::move(l)), cycle(c) { depth = nested_depth(loop->depth); }
  Value call(Interp&, const Args& args) override {
    if (cycle) {
      if (args.positional.empty()) raise("no items for cycling given");
      // The index wraps around the arguments: with three of them and index0 == 4, 4 % 3 gives 1,
      // the second argument. The check for an empty list above also keeps this from dividing by
      // zero.
      return args.positional[loop->index0 % args.positional.size()];
    }
    // A single argument is compared as it is, several as one tuple, so changed(a, b) reports true
    // when either of them differs from the previous call.
    Value key = args.positional.size() == 1 ? args.positional[0] : Value::list(args.positional, ListKind::tuple);
    // The flag makes the first call report a change whatever the key is, since last_changed holds
    // no real key until then.
    if (!loop->has_changed || !values_equal(key, loop->last_changed)) {
      // The loop is about to hold the key, so its recorded depth has to cover the key's nesting
      // too; max keeps it from shrinking when a shallower key follows a deep one.
      loop->depth = std::max(loop->depth, nested_depth(key.depth()));
      loop->has_changed = true;
      loop->last_changed = key;
      return Value::boolean(true);
    }
    return Value::boolean(false);
  }
  std::string describe() const override { return cycle ? "<bound method cycle>" : "<bound method changed>"; }
  std::shared_ptr<LoopObj> loop;
  bool cycle;
};

// These three return true when the exact result does not fit an int64_t. Signed overflow is
// undefined in C++, so integer arithmetic on template values goes through them and callers raise
// on true.
bool add_overflows(int64_t a, int64_t b, int64_t& r) { return __builtin_add_overflow(a, b, &r); }
bool sub_overflows(int64_t a, int64_t b, int64_t& r) { return __builtin_sub_overflow(a, b, &r); }
bool mul_overflows(int64_t a, int64_t b, int64_t& r) { return __builtin_mul_overflow(a, b, &r); }

// Being noreturn lets eval_binop and binary_add end with a call to this without returning a value.
[[noreturn]] void unsupported(const char* op, const Value& a, const Value& b) {
  raise(std::string("unsupported operand type(s) for ") + op + ": '" + a.type_name() + "' and '" + b.type_name() +
        "'");
}

}  // namespace

Value loop_value(std::shared_ptr<LoopObj> loop) { return Value::object(Type::loop, std::move(loop)); }

namespace {
// The limit is kept per thread so that check_text_size works without an Interp at hand, and
// renderings on other threads keep their own. SIZE_MAX, the value outside any rendering, lets
// every size through.
thread_local size_t t_text_limit = SIZE_MAX;
}  // namespace

void check_text_size(size_t bytes) {
  // A value of exactly the limit is still accepted; only one byte more raises.
  if (bytes > t_text_limit) raise("a value grew longer than " + std::to_string(t_text_limit) + " bytes");
}

// NaN and infinity are tested first just to get their own messages; the range check is written as
// a negated condition, so it would refuse them as well.
int64_t float_to_int(double d) {
  if (std::isnan(d)) raise("cannot convert float NaN to integer");
  if (std::isinf(d)) raise("cannot convert float infinity to integer");
  // Every double from -2^63 up to below 2^63 truncates to an int64_t; beyond, the conversion would be
  // undefined.
  if (!(d >= -0x1p63 && d < 0x1p63)) raise("integer overflow");
  // The cast drops the fraction towards zero: 2.9 becomes 2 and -2.9 becomes -2.
  return static_cast<int64_t>(d);
}

// The thread's current text limit is saved before the body replaces it, and the destructor puts it
// back. Interpreters on one thread must therefore end in the reverse order of their creation.
Interp::Interp(const Environment& env, OutputSink& sink)
    : env_(env), sink_(sink), fuel_(env.fuel()), outer_text_limit_(t_text_limit) {
  t_text_limit = env.value_limit();
}

// Namespaces and loops take in values after they are made, so they can become part of a cycle of
// shared pointers, as loop.changed(loop) does. Emptying the ones still alive breaks such cycles
// and lets their memory go. A loop that outlives the interpreter has null items afterwards, so its
// attributes must not be read any more.
Interp::~Interp() {
  t_text_limit = outer_text_limit_;
  for (const auto& weak : mutables_) {
    auto obj = weak.lock();
    if (!obj) continue;
    if (auto* ns = dynamic_cast<NamespaceObj*>(obj.get())) {
      ns->attrs.clear();
    } else if (auto* loop = dynamic_cast<LoopObj*>(obj.get())) {
      loop->items.reset();
      loop->last_changed = Value();
    }
  }
}

// The message gives the whole budget the rendering started with, not what was left when it
// stopped.
void Interp::out_of_fuel() { raise("the template ran out of fuel (" + std::to_string(env_.fuel()) + " steps)"); }

void Interp::check_size(size_t bytes) const { check_text_size(bytes); }

// Names live in two layers. Builtins and then the environment's functions go into the outer scope,
// the context into a child of it, so a context value hides a function of the same name. A
// top-level set writes to the child as well.
void Interp::render(const Template& tmpl, const std::vector<std::pair<std::string, Value>>& context) {
  auto globals = std::make_shared<Scope>();
  for (auto& [name, value] : builtin_globals()) globals->set(name, std::move(value));
  for (const auto& [name, fn] : env_.functions()) globals->set(name, native_function(name, fn));
  auto root = std::make_shared<Scope>();
  root->parent = globals;
  for (const auto& [name, value] : context) root->set(name, value);
  exec_body(tmpl.body, root);
}

// Text goes to the innermost open capture and reaches the sink only when there is none. This is
// how macros, set blocks and filter blocks collect their output while exec stays the same.
void Interp::emit(std::string_view s) {
  if (!captures_.empty()) {
    std::string& buf = *captures_.back();
    // Checked before the append, so a captured buffer never grows past the limit. Text sent to the
    // sink is not measured here.
    check_size(buf.size() + s.size());
    buf.append(s);
    return;
  }
  Status st = sink_.write(s);
  // A failed write becomes an exception, which unwinds the whole evaluation; Environment::render
  // turns it back into a Status.
  if (!st) raise(st.message());
}

// A break or continue stops the rest of this body and is handed upwards, through any enclosing if,
// until exec_for acts on it.
Interp::Flow Interp::exec_body(const Body& body, const std::shared_ptr<Scope>& scope) {
  for (const auto& s : body) {
    Flow f = exec(*s, scope);
    if (f != Flow::normal) return f;
  }
  return Flow::normal;
}

std::string Interp::capture(const Body& body, const std::shared_ptr<Scope>& scope) {
  std::string buf;
  captures_.push_back(&buf);
  // The stack holds a pointer to a local string, so it must be popped when the body raises too;
  // otherwise later output would be appended to a string that no longer exists.
  struct Pop {
    std::vector<std::string*>& v;
    ~Pop() { v.pop_back(); }
  } pop{captures_};
  // The returned Flow is dropped, so a break or continue that reaches this point ends only the
  // captured body, and the text collected so far is kept.
  exec_body(body, scope);
  return buf;
}

Interp::Flow Interp::exec(const Stmt& s, const std::shared_ptr<Scope>& scope) {
  // Each statement counts a step, and eval does the same for each expression, so a template with
  // endless work runs out of fuel instead of hanging.
  step();
  switch (s.kind) {
    case StmtKind::output: emit(s.text); return Flow::normal;
    case StmtKind::print: {
      Value v = eval(*s.expr, *scope);
      if (v.is_string()) {
        emit(v.as_string());
      } else {
        std::string text;
        v.append_str(text);
        emit(text);
      }
      return Flow::normal;
    }
    // The chosen body runs in the surrounding scope, not in a new one, so variables set inside an
    // if remain visible after it.
    case StmtKind::if_:
      for (const auto& [cond, body] : s.branches)
        if (eval(*cond, *scope).truthy()) return exec_body(body, scope);
      return exec_body(s.else_body, scope);
    case StmtKind::for_: exec_for(s, scope); return Flow::normal;
    case StmtKind::set: assign(*s.target, eval(*s.expr, *scope), *scope); return Flow::normal;
    case StmtKind::set_block: {
      // Variables set inside the block stay in this inner scope, while the captured text is
      // assigned in the outer one. The filter and its arguments are evaluated in the outer scope
      // too.
      auto inner = std::make_shared<Scope>();
      inner->parent = scope;
      Value v = Value::string(capture(s.body, inner));
      // The expression is a filter chain whose innermost filter has no target; it takes the
      // captured text as its input.
      if (s.expr) v = eval_filter(*s.expr, *scope, &v);
      assign(*s.target, v, *scope);
      return Flow::normal;
    }
    case StmtKind::macro:
      scope->set(s.name, Value::object(Type::callable, std::make_shared<MacroObj>(s, scope)));
      return Flow::normal;
    case StmtKind::filter_block: {
      auto inner = std::make_shared<Scope>();
      inner->parent = scope;
      Value input = Value::string(capture(s.body, inner));
      Value v = eval_filter(*s.expr, *scope, &input);
      std::string text;
      v.append_str(text);
      // The block's own capture is closed by now, so the filtered text goes to whichever capture
      // encloses the block, or to the sink.
      emit(text);
      return Flow::normal;
    }
    case StmtKind::break_: return Flow::brk;
    case StmtKind::continue_: return Flow::cont;
  }
  return Flow::normal;
}

void Interp::exec_for(const Stmt& s, const std::shared_ptr<Scope>& scope) {
  auto items = iterate(eval(*s.expr, *scope));
  // The condition is applied to all items before the loop starts, so loop.length, loop.last and
  // loop.nextitem count only what is kept: four items of which two pass give a length of 2.
  if (s.condition) {
    auto kept = std::make_shared<std::vector<Value>>();
    for (const Value& item : *items) {
      step();
      // The condition sees the target names and the enclosing scopes, but not this loop's own loop
      // variable. The scope can live on the stack because only statements define macros, so
      // nothing evaluated here can keep it as a closure.
      Scope test_scope;
      test_scope.parent = scope;
      assign(*s.target, item, test_scope);
      if (eval(*s.condition, test_scope).truthy()) kept->push_back(item);
    }
    items = std::move(kept);
  }
  // The else body runs both for an empty sequence and for one whose items were all filtered out.
  // Its scope has neither the target names nor a loop variable for this loop.
  if (items->empty()) {
    auto inner = std::make_shared<Scope>();
    inner->parent = scope;
    exec_body(s.else_body, inner);
    return;
  }
  auto loop = std::make_shared<LoopObj>();
  uint32_t deepest = 0;
  // The loop object holds its items, so it counts as a container around the deepest of them.
  for (const Value& item : *items) deepest = std::max(deepest, item.depth());
  loop->depth = nested_depth(deepest);
  loop->items = items;
  // Registered so that the destructor can empty it if a cycle keeps it alive.
  track(loop);
  const Value loop_var = loop_value(loop);
  for (size_t i = 0; i < items->size(); ++i) {
    step();
    // All iterations share one LoopObj, so a loop value stored during an earlier iteration reports
    // the current index, not the one it was stored at.
    loop->index0 = i;
    // A new scope for each item means that a plain set does not carry over to the next one; an
    // attribute of a namespace defined outside the loop does.
    auto inner = std::make_shared<Scope>();
    inner->parent = scope;
    inner->vars.reserve(2);
    assign(*s.target, (*items)[i], *inner);
    // Set after the target, so the loop object wins if the target itself is named loop.
    inner->set("loop", loop_var);
    // A continue has already cut the body short, so it needs no case of its own; only a break ends
    // the loop.
    if (exec_body(s.body, inner) == Flow::brk) break;
  }
}

void Interp::assign(const Expr& target, const Value& value, Scope& scope) {
  switch (target.kind) {
    case ExprKind::name: scope.set(target.name, value); return;
    case ExprKind::tuple: {
      // Anything iterable can be unpacked, so a two-character string fills two names and a dict
      // gives its keys. The count is checked before the first assignment, so a mismatch assigns
      // nothing at this level. Nested tuples are unpacked by the recursive call.
      auto items = iterate(value);
      const size_t want = target.items.size();
      if (items->size() < want)
        raise("not enough values to unpack (expected " + std::to_string(want) + ", got " +
              std::to_string(items->size()) + ")");
      if (items->size() > want) raise("too many values to unpack (expected " + std::to_string(want) + ")");
      for (size_t k = 0; k < want; ++k) assign(*target.items[k], (*items)[k], scope);
      return;
    }
    case ExprKind::nsref: {
      // The namespace is found through the parent scopes and changed in place, which is how a loop
      // body can pass a result out of its iteration.
      const Value* ns = scope.lookup(target.name);
      if (!ns || ns->type() != Type::ns) raise("cannot assign attribute on non-namespace object");
      ns->as_namespace().set(target.attr, value);
      return;
    }
    default: raise("cannot assign to this expression");
  }
}

// Binds positional arguments, then keywords, then defaults, and returns the text of the body as a
// string. Keywords have to come before defaults because given records which parameters still need
// one.
Value Interp::call_macro(const Stmt& def, Scope& closure, const Args& args) {
  // Tested before counting, so 100 calls may be active at once and the next one raises. The guard
  // below lowers the count on an exception as well.
  if (macro_depth_ >= kMaxMacroDepth) raise("macro calls nest too deeply");
  ++macro_depth_;
  struct Depth {
    int& d;
    ~Depth() { --d; }
  } depth{macro_depth_};

  auto scope = std::make_shared<Scope>();
  // The parent is the scope that defined the macro, not the caller's, so the caller's variables
  // are not visible in the body. shared_from_this needs that scope to be owned by a shared_ptr
  // already.
  scope->parent = closure.shared_from_this();
  const size_t n = def.params.size();
  std::vector<bool> given(n, false);
  std::vector<Value> varargs;
  for (size_t k = 0; k < args.positional.size(); ++k) {
    if (k < n) {
      scope->set(def.params[k], args.positional[k]);
      given[k] = true;
    } else if (def.uses_varargs) {
      varargs.push_back(args.positional[k]);
    } else {
      raise("macro '" + def.name + "' takes not more than " + std::to_string(n) + " argument(s)");
    }
  }
  std::vector<std::pair<Value, Value>> kwargs;
  for (const auto& [key, value] : args.keywords) {
    size_t k = 0;
    while (k < n && def.params[k] != key) ++k;
    if (k < n) {
      // Reached when a positional argument has already filled the parameter, or when the same
      // keyword arrives twice, for instance once by name and once through **.
      if (given[k]) raise("macro '" + def.name + "' got multiple values for argument '" + key + "'");
      scope->set(key, value);
      given[k] = true;
    } else if (def.uses_kwargs) {
      kwargs.emplace_back(Value::string(key), value);
    } else {
      raise("macro '" + def.name + "' takes no keyword argument '" + key + "'");
    }
  }
  // Defaults belong to the last parameters, and there must not be more of them than parameters, as
  // the subtraction is unsigned. With a, b, c and one default, first_default is 2: a call with one
  // argument sets a, leaves b undefined and gives c defaults[0].
  const size_t first_default = n - def.defaults.size();
  for (size_t k = 0; k < n; ++k) {
    if (given[k]) continue;
    if (k >= first_default) {
      // Evaluated at each call and in the macro's new scope, from left to right, so a default can
      // use earlier parameters and any argument that was passed.
      scope->set(def.params[k], eval(*def.defaults[k - first_default], *scope));
    } else {
      // A missing argument is no error until it is used. Setting it explicitly also hides a
      // variable of the same name in the defining scope.
      scope->set(def.params[k], Value::undefined("parameter '" + def.params[k] + "' was not provided"));
    }
  }
  if (def.uses_varargs) scope->set("varargs", Value::list(std::move(varargs), ListKind::tuple));
  if (def.uses_kwargs) scope->set("kwargs", Value::dict(std::move(kwargs)));
  return Value::string(capture(def.body, scope));
}

std::shared_ptr<const std::vector<Value>> Interp::iterate(const Value& v) {
  switch (v.type()) {
    case Type::list: {
      auto& list = v.as_list();
      // Except for generators, the result points at the list's own vector and shares ownership of
      // the object that holds it. Nothing is copied, and the items stay valid even if the Value
      // was a temporary, as in exec_for.
      if (v.list_kind() != ListKind::generator)
        return std::shared_ptr<const std::vector<Value>>(v.object_ptr(), &list.items);
      // A generator can be read only once. With five items of which two were consumed, this
      // returns the last three and marks all five as consumed, so the next iteration gets none.
      auto rest = std::make_shared<std::vector<Value>>(list.items.begin() + static_cast<std::ptrdiff_t>(list.consumed),
                                                       list.items.end());
      list.consumed = list.items.size();
      return rest;
    }
    case Type::dict: {
      auto keys = std::make_shared<std::vector<Value>>();
      keys->reserve(v.as_dict().items.size());
      for (const auto& kv : v.as_dict().items) keys->push_back(kv.first);
      return keys;
    }
    case Type::string: {
      auto chars = std::make_shared<std::vector<Value>>();
      const std::string& s = v.as_string();
      // Charged up front by bytes, because the loop creates a separate string value for each code
      // point.
      charge(s.size());
      for (size_t i = 0; i < s.size();) {
        size_t start = i;
        // Moves i past one whole code point, so a two-byte character becomes one item and not two
        // broken halves.
        text::next_code_point(s, i);
        chars->push_back(Value::string(s.substr(start, i - start)));
      }
      return chars;
    }
    // Looping over an undefined value is allowed and finds nothing, so a for statement runs its
    // else body.
    case Type::undefined: return std::make_shared<std::vector<Value>>();
    default: raise("'" + v.type_name() + "' object is not iterable");
  }
}

Value Interp::getattr(const Value& obj, std::string_view name) {
  switch (obj.type()) {
    // Looking up a missing name only yields an undefined value; taking an attribute of that value
    // is what fails, with the message stored when it was made.
    case Type::undefined: raise(obj.undefined_message());
    case Type::dict: {
      // Methods come before keys here, so a key that shares its name with a method is reached
      // through the subscript form, where getitem looks at the keys first.
      Value m = bound_method(obj, name);
      if (!m.is_undefined()) return m;
      if (const Value* v = obj.as_dict().find(name)) return *v;
      break;
    }
    case Type::string:
    case Type::list: {
      Value m = bound_method(obj, name);
      if (!m.is_undefined()) return m;
      break;
    }
    case Type::ns:
      if (const Value* v = obj.as_namespace().find(name)) return *v;
      break;
    case Type::loop: {
      auto& loop = obj.as_loop();
      const auto n = static_cast<int64_t>(loop.items->size());
      const auto i = static_cast<int64_t>(loop.index0);
      if (name == "index") return Value::integer(i + 1);
      if (name == "index0") return Value::integer(i);
      // Counts down to 1: with three items the first has revindex 3 and revindex0 2, the last has
      // 1 and 0.
      if (name == "revindex") return Value::integer(n - i);
      if (name == "revindex0") return Value::integer(n - i - 1);
      if (name == "first") return Value::boolean(i == 0);
      if (name == "last") return Value::boolean(i == n - 1);
      if (name == "length") return Value::integer(n);
      if (name == "depth") return Value::integer(static_cast<int64_t>(loop.depth0) + 1);
      if (name == "depth0") return Value::integer(static_cast<int64_t>(loop.depth0));
      if (name == "previtem")
        return i > 0 ? (*loop.items)[static_cast<size_t>(i - 1)] : Value::undefined("there is no previous item");
      if (name == "nextitem")
        return i + 1 < n ? (*loop.items)[static_cast<size_t>(i + 1)] : Value::undefined("there is no next item");
      // The method object shares ownership of the loop, so a stored loop.cycle stays usable after
      // the for statement has ended.
      auto self = std::static_pointer_cast<LoopObj>(obj.object_ptr());
      if (name == "cycle") return Value::object(Type::callable, std::make_shared<LoopMethod>(self, true));
      if (name == "changed") return Value::object(Type::callable, std::make_shared<LoopMethod>(self, false));
      break;
    }
    default: break;
  }
  return Value::undefined(object_description(obj) + " has no attribute '" + std::string(name) + "'");
}

Value Interp::getitem(const Value& obj, const Value& key) {
  switch (obj.type()) {
    case Type::undefined: raise(obj.undefined_message());
    case Type::list:
      // Booleans index like the integers 0 and 1, as in Python. A generator cannot be indexed and
      // falls through to the undefined result.
      if (obj.list_kind() != ListKind::generator && (key.type() == Type::integer || key.type() == Type::boolean)) {
        const auto& items = obj.as_list().items;
        int64_t i = key.as_int();
        // Negative indexes count from the end: with three items, -1 becomes 2, while -4 becomes -1
        // and gives an undefined value rather than an error.
        if (i < 0) i += static_cast<int64_t>(items.size());
        if (i >= 0 && i < static_cast<int64_t>(items.size())) return items[static_cast<size_t>(i)];
        return Value::undefined(object_description(obj) + " has no element " + key.repr());
      }
      break;
    case Type::string:
      if (key.type() == Type::integer || key.type() == Type::boolean) {
        const std::string& s = obj.as_string();
        int64_t i = key.as_int();
        // Indexes count code points, not bytes. In 'héllo' index 1 starts at byte 1 and ends at
        // byte 3, so the whole two-byte letter is returned.
        const auto len = static_cast<int64_t>(text::length(s));
        if (i < 0) i += len;
        if (i >= 0 && i < len) {
          size_t at = text::byte_offset(s, static_cast<size_t>(i));
          size_t end = at;
          text::next_code_point(s, end);
          return Value::string(s.substr(at, end - at));
        }
        return Value::undefined(object_description(obj) + " has no element " + key.repr());
      }
      break;
    case Type::dict:
      if (const Value* v = obj.as_dict().find(key)) return *v;
      break;
    default: break;
  }
  // A string key that found no entry is tried as an attribute, which makes x['name'] work like
  // x.name for namespaces and loops.
  if (key.is_string()) return getattr(obj, key.as_string());
  return Value::undefined(object_description(obj) + " has no element " + key.repr());
}

Value Interp::call(const Value& fn, const Args& args) {
  if (fn.type() == Type::callable) return fn.as_callable().call(*this, args);
  // Raising the stored message names the variable or attribute that was missing instead of just
  // saying that something is not callable.
  if (fn.is_undefined()) raise(fn.undefined_message());
  raise("'" + fn.type_name() + "' object is not callable");
}

// Appends in a fixed order: plain positional arguments, the * sequence, named arguments, then the
// ** mapping. Repeated keywords are not merged here; the callee sees them all.
void Interp::eval_args(const Expr& e, Scope& scope, Args& args) {
  args.positional.reserve(e.items.size());
  for (const auto& a : e.items) args.positional.push_back(eval(*a, scope));
  if (e.star)
    for (const auto seq = iterate(eval(*e.star, scope)); const Value& v : *seq) args.positional.push_back(v);
  for (const auto& [key, a] : e.kwargs) args.keywords.emplace_back(key, eval(*a, scope));
  if (e.dstar) {
    Value d = eval(*e.dstar, scope);
    // An undefined value after ** is refused, whereas after * it simply adds no arguments.
    if (!d.is_dict()) raise("argument after ** must be a mapping, not " + d.type_name());
    for (const auto& [k, v] : d.as_dict().items) {
      if (!k.is_string()) raise("keywords must be strings");
      args.keywords.emplace_back(k.as_string(), v);
    }
  }
}

Value Interp::eval_call(const Expr& e, Scope& scope) {
  Value fn = eval(*e.target, scope);
  Args args;
  eval_args(e, scope, args);
  return call(fn, args);
}

// A chain is nested with its last filter outermost, so the input is found by descending to the
// first one. A filter without a target takes block_input, which must not be null in that case.
Value Interp::eval_filter(const Expr& e, Scope& scope, const Value* block_input) {
  Value input;
  if (!e.target) {
    input = *block_input;
  } else if (e.target->kind == ExprKind::filter && block_input) {
    // Recursing directly, not through eval, passes the block's text down; eval would hand over a
    // null pointer and the first filter would have no input.
    input = eval_filter(*e.target, scope, block_input);
  } else {
    input = eval(*e.target, scope);
  }
  Args args;
  eval_args(e, scope, args);
  // An unknown filter fails only when it is evaluated, so one inside a branch that is not taken
  // does no harm.
  if (!e.filter) raise("no filter named '" + e.name + "'");
  return e.filter(*this, input, args);
}

// Looks the filter up by name at run time, unlike eval_filter, which uses the function already
// stored in the expression.
Value Interp::apply_filter(std::string_view name, const Value& input, const Args& args) {
  FilterFn fn = find_filter(name);
  if (!fn) raise("no filter named '" + std::string(name) + "'");
  return fn(*this, input, args);
}

bool Interp::apply_test(std::string_view name, const Value& input, const Args& args) {
  TestFn fn = find_test(name);
  if (!fn) raise("no test named '" + std::string(name) + "'");
  return fn(*this, input, args);
}

Value Interp::eval(const Expr& e, Scope& scope) {
  step();
  switch (e.kind) {
    case ExprKind::constant: return e.value;
    case ExprKind::name: {
      if (const Value* v = scope.lookup(e.name)) return *v;
      return Value::undefined("'" + e.name + "' is undefined");
    }
    case ExprKind::list:
    case ExprKind::tuple: {
      std::vector<Value> items;
      items.reserve(e.items.size());
      for (const auto& item : e.items) items.push_back(eval(*item, scope));
      return Value::list(std::move(items), e.kind == ExprKind::tuple ? ListKind::tuple : ListKind::list);
    }
    case ExprKind::dict: {
      std::vector<std::pair<Value, Value>> items;
      // Keys and values alternate in items, so each round takes one pair.
      for (size_t k = 0; k + 1 < e.items.size(); k += 2) {
        Value key = eval(*e.items[k], scope);
        // Only a tuple may serve as a key among the list kinds; a generator is refused with the
        // same message.
        if (key.type() == Type::list && key.list_kind() != ListKind::tuple) raise("unhashable type: 'list'");
        if (key.type() == Type::dict) raise("unhashable type: 'dict'");
        items.emplace_back(std::move(key), eval(*e.items[k + 1], scope));
      }
      return Value::dict(std::move(items));
    }
    case ExprKind::getattr: return getattr(eval(*e.target, scope), e.name);
    case ExprKind::getitem: {
      Value obj = eval(*e.target, scope);
      const Expr& index = *e.items[0];
      if (index.kind == ExprKind::slice) {
        // An omitted part becomes none, so make_slice can tell it apart from a given number and
        // choose the bound itself.
        auto part = [&](size_t k) { return index.items[k] ? eval(*index.items[k], scope) : Value::none(); };
        Value start = part(0), stop = part(1), stride = part(2);
        if (obj.is_undefined()) raise(obj.undefined_message());
        return make_slice(*this, obj, start, stop, stride);
      }
      return getitem(obj, eval(index, scope));
    }
    case ExprKind::slice: raise("a slice can only be used as a subscript");
    case ExprKind::call: return eval_call(e, scope);
    case ExprKind::filter: return eval_filter(e, scope, nullptr);
    case ExprKind::test: {
      Value input = eval(*e.target, scope);
      Args args;
      eval_args(e, scope, args);
      if (!e.test) raise("no test named '" + e.name + "'");
      const bool r = e.test(*this, input, args);
      return Value::boolean(e.negated ? !r : r);
    }
    case ExprKind::not_: return Value::boolean(!eval(*e.items[0], scope).truthy());
    case ExprKind::neg:
    case ExprKind::pos: {
      Value v = eval(*e.items[0], scope);
      if (v.is_undefined()) raise(v.undefined_message());
      const bool neg = e.kind == ExprKind::neg;
      if (v.type() == Type::floating) return Value::floating(neg ? -v.as_double() : v.as_double());
      if (v.is_number()) {
        // The negation of INT64_MIN would be one more than INT64_MAX, so it has no int64_t result.
        if (neg && v.as_int() == INT64_MIN) raise("integer overflow");
        return Value::integer(neg ? -v.as_int() : v.as_int());
      }
      raise(std::string("bad operand type for unary ") + (neg ? "-" : "+") + ": '" + v.type_name() + "'");
    }
    case ExprKind::binop: {
      Value a = eval(*e.items[0], scope);
      Value b = eval(*e.items[1], scope);
      return eval_binop(static_cast<BinOp>(e.op), a, b);
    }
    case ExprKind::compare: {
      Value left = eval(*e.items[0], scope);
      // Chained comparisons test neighbours and stop at the first false one: 1 < 3 < 2 tests 1 <
      // 3, moves 3 to the left side, and fails on 3 < 2. Each operand is evaluated at most once,
      // and those after the failure not at all.
      for (size_t k = 0; k < e.ops.size(); ++k) {
        Value right = eval(*e.items[k + 1], scope);
        if (!eval_compare(e.ops[k], left, right)) return Value::boolean(false);
        left = std::move(right);
      }
      return Value::boolean(true);
    }
    case ExprKind::and_: {
      Value left = eval(*e.items[0], scope);
      // The operand itself is returned, not a boolean, and the right side is evaluated only when
      // it decides the result. The or case mirrors this, so 0 or 'a' gives 'a'.
      if (!left.truthy()) return left;
      return eval(*e.items[1], scope);
    }
    case ExprKind::or_: {
      Value left = eval(*e.items[0], scope);
      if (left.truthy()) return left;
      return eval(*e.items[1], scope);
    }
    case ExprKind::condexpr:
      // items holds the condition, the value if true and the value if false, in that order; the
      // last pointer is null when there is no else.
      if (eval(*e.items[0], scope).truthy()) return eval(*e.items[1], scope);
      if (e.items[2]) return eval(*e.items[2], scope);
      return Value::undefined("the inline if-expression on line " + std::to_string(e.line) +
                              " evaluated to false and no else section was defined.");
    case ExprKind::concat: {
      std::string out;
      for (const auto& item : e.items) {
        eval(*item, scope).append_str(out);
        // Checked after each part, so a long chain stops soon after crossing the limit instead of
        // being built in full.
        check_size(out.size());
      }
      return Value::string(std::move(out));
    }
    case ExprKind::nsref: raise("a namespace reference can only be assigned to");
  }
  raise("unknown expression");
}

bool Interp::eval_compare(CmpOp op, const Value& a, const Value& b) {
  switch (op) {
    case CmpOp::eq: return values_equal(a, b);
    case CmpOp::ne: return !values_equal(a, b);
    case CmpOp::lt: return compare_values(a, b, "<") < 0;
    case CmpOp::lteq: return compare_values(a, b, "<=") <= 0;
    case CmpOp::gt: return compare_values(a, b, ">") > 0;
    case CmpOp::gteq: return compare_values(a, b, ">=") >= 0;
    // The container is the right operand in the template but the first argument of contains, hence
    // the swap.
    case CmpOp::in: return contains(*this, b, a);
    case CmpOp::notin: return !contains(*this, b, a);
  }
  return false;
}

Value Interp::eval_binop(BinOp op, const Value& a, const Value& b) {
  if (a.is_undefined()) raise(a.undefined_message());
  if (b.is_undefined()) raise(b.undefined_message());
  // Indexed by the numeric value of BinOp, so the order must follow that enum. The names appear
  // only in error messages.
  static const char* const kNames[] = {"+", "-", "*", "/", "//", "%", "** or pow()"};
  const char* name = kNames[static_cast<int>(op)];
  if (op == BinOp::add) return binary_add(*this, a, b);
  if (op == BinOp::mod && a.is_string()) return percent_format(*this, a, b);
  if (op == BinOp::mul) {
    // Repetition of a str, list or tuple by an int.
    const Value* seq = nullptr;
    const Value* times = nullptr;
    // Either order works, so 'ab' * 3 and 3 * 'ab' both repeat the string.
    if ((a.is_string() || (a.is_list() && a.list_kind() != ListKind::generator)) &&
        (b.type() == Type::integer || b.type() == Type::boolean)) {
      seq = &a, times = &b;
    } else if ((b.is_string() || (b.is_list() && b.list_kind() != ListKind::generator)) &&
               (a.type() == Type::integer || a.type() == Type::boolean)) {
      seq = &b, times = &a;
    }
    if (seq) {
      // A negative count acts as 0 and gives an empty result.
      const int64_t n = std::max<int64_t>(times->as_int(), 0);
      if (seq->is_string()) {
        const std::string& s = seq->as_string();
        // The product is formed in 128 bits, where two 64-bit factors cannot overflow, and is
        // compared with the limit before any memory is reserved.
        const unsigned __int128 total = static_cast<unsigned __int128>(s.size()) * static_cast<uint64_t>(n);
        if (total > env_.value_limit()) check_size(SIZE_MAX);
        // Charged by the count and not by the bytes, because an empty string has a total of 0 and
        // would still go through the loop n times.
        charge(static_cast<uint64_t>(n));
        std::string out;
        out.reserve(static_cast<size_t>(total));
        for (int64_t k = 0; k < n; ++k) out += s;
        return Value::string(std::move(out));
      }
      const auto& items = seq->as_list().items;
      const unsigned __int128 total = static_cast<unsigned __int128>(items.size()) * static_cast<uint64_t>(n);
      if (total > UINT64_MAX / 2) out_of_fuel();
      charge(static_cast<uint64_t>(total));
      std::vector<Value> out;
      out.reserve(static_cast<size_t>(total));
      for (int64_t k = 0; k < n; ++k) out.insert(out.end(), items.begin(), items.end());
      return Value::list(std::move(out), seq->list_kind());
    }
  }
  if (!a.is_number() || !b.is_number()) unsupported(name, a, b);
  const bool floating = a.type() == Type::floating || b.type() == Type::floating;
  // Division gives a float even for two integers, so 7 / 2 is 3.5 and 4 / 2 is 2.0.
  if (op == BinOp::div) {
    if (b.as_double() == 0.0) raise("division by zero");
    return Value::floating(a.as_double() / b.as_double());
  }
  if (floating) {
    const double x = a.as_double(), y = b.as_double();
    switch (op) {
      case BinOp::sub: return Value::floating(x - y);
      case BinOp::mul: return Value::floating(x * y);
      case BinOp::floordiv:
        if (y == 0.0) raise("float floor division by zero");
        return Value::floating(std::floor(x / y));
      case BinOp::mod: {
        if (y == 0.0) raise("float modulo");
        double m = std::fmod(x, y);
        // fmod takes the sign of the dividend, Python that of the divisor. For -7.0 % 3.0 fmod
        // gives -1.0, and adding 3.0 gives 2.0.
        if (m != 0.0 && ((m < 0) != (y < 0))) m += y;
        return Value::floating(m);
      }
      case BinOp::pow: return Value::floating(std::pow(x, y));
      default: break;
    }
    unsupported(name, a, b);
  }
  const int64_t x = a.as_int(), y = b.as_int();
  int64_t r = 0;
  switch (op) {
    case BinOp::sub:
      if (sub_overflows(x, y, r)) raise("integer overflow");
      return Value::integer(r);
    case BinOp::mul:
      if (mul_overflows(x, y, r)) raise("integer overflow");
      return Value::integer(r);
    case BinOp::floordiv:
    case BinOp::mod: {
      if (y == 0) raise("integer division or modulo by zero");
      // The quotient would be 2^63, which does not fit; C++ leaves both / and % undefined for this
      // pair, so it has to be caught before either runs.
      if (x == INT64_MIN && y == -1) raise("integer overflow");
      int64_t q = x / y, m = x % y;
      // C++ rounds the quotient towards zero, Python rounds it down. For -7 and 2, q is -3 and m
      // is -1; the correction makes them -4 and 1, and -4 * 2 + 1 is -7 again.
      if (m != 0 && ((m < 0) != (y < 0))) {
        m += y;
        --q;
      }
      return Value::integer(op == BinOp::mod ? m : q);
    }
    case BinOp::pow: {
      // A negative exponent gives a float, so 2 ** -1 is 0.5.
      if (y < 0) return Value::floating(std::pow(static_cast<double>(x), static_cast<double>(y)));
      // Squares the base once per bit of the exponent. For 3 ** 5 (binary 101) the result becomes
      // 3, the base goes to 9 and then 81, and 3 * 81 is 243. An exponent of 0 skips the loop and
      // gives 1.
      int64_t result = 1, base = x, e = y;
      while (e > 0) {
        step();
        if (e & 1)
          if (mul_overflows(result, base, result)) raise("integer overflow");
        e >>= 1;
        // The base is squared only while bits remain. Without that test, 5000000000 ** 1 would
        // raise because of a square that is never used.
        if (e > 0 && mul_overflows(base, base, base)) raise("integer overflow");
      }
      return Value::integer(result);
    }
    default: break;
  }
  unsupported(name, a, b);
}

Value binary_add(Interp& in, const Value& a, const Value& b) {
  if (a.is_string() && b.is_string()) {
    // Adding to a safe (markup) string escapes the other side, as markupsafe does.
    std::string out;
    const std::string left = b.is_markup() && !a.is_markup() ? text::html_escape(a.as_string()) : a.as_string();
    const std::string right = a.is_markup() && !b.is_markup() ? text::html_escape(b.as_string()) : b.as_string();
    in.check_size(left.size() + right.size());
    out.reserve(left.size() + right.size());
    out += left;
    out += right;
    // The result is markup if either side was, which holds because the plain side has been escaped
    // by then. Two plain strings are joined unescaped and stay plain.
    return Value::string(std::move(out), a.is_markup() || b.is_markup());
  }
  // Both sides must be of the same kind; a list plus a tuple, or anything with a generator, ends
  // in the error further down.
  if (a.is_list() && b.is_list() && a.list_kind() == b.list_kind() && a.list_kind() != ListKind::generator) {
    const auto& x = a.as_list().items;
    const auto& y = b.as_list().items;
    in.charge(x.size() + y.size());
    std::vector<Value> out;
    out.reserve(x.size() + y.size());
    out.insert(out.end(), x.begin(), x.end());
    out.insert(out.end(), y.begin(), y.end());
    return Value::list(std::move(out), a.list_kind());
  }
  if (a.is_number() && b.is_number()) {
    // One float operand is enough to make the sum a float; only two integers go through the
    // overflow check.
    if (a.type() == Type::floating || b.type() == Type::floating) return Value::floating(a.as_double() + b.as_double());
    int64_t r = 0;
    if (add_overflows(a.as_int(), b.as_int(), r)) raise("integer overflow");
    return Value::integer(r);
  }
  if (a.is_list() && b.is_list())
    raise("can only concatenate " + a.type_name() + " (not \"" + b.type_name() + "\") to " + a.type_name());
  if (a.is_string()) raise("can only concatenate str (not \"" + b.type_name() + "\") to str");
  unsupported("+", a, b);
}

bool contains(Interp& in, const Value& container, const Value& item) {
  switch (container.type()) {
    case Type::string:
      if (!item.is_string())
        raise("'in <string>' requires string as left operand, not " + item.type_name());
      // This is a substring search, so the empty string is found in every string.
      return container.as_string().find(item.as_string()) != std::string::npos;
    case Type::list: {
      auto& list = container.as_list();
      if (container.list_kind() == ListKind::generator) {
        // Searching a generator uses it up as far as the match. With items 1, 2, 3, finding 2
        // leaves consumed at 2, and a later loop sees only 3.
        while (list.consumed < list.items.size()) {
          in.step();
          if (values_equal(list.items[list.consumed++], item)) return true;
        }
        return false;
      }
      for (const Value& v : list.items)
        if (values_equal(v, item)) return true;
      return false;
    }
    // Membership in a dict looks at the keys, not the values.
    case Type::dict: return container.as_dict().find(item) != nullptr;
    case Type::undefined: return false;
    default: raise("argument of type '" + container.type_name() + "' is not iterable");
  }
}

// Exceptions used during evaluation become a Status here. The interpreter lives inside the try
// block, so the previous text limit is restored before a handler runs. Text written to the sink
// before a failure is not taken back.
Status Environment::render(const Template& tmpl, const std::vector<std::pair<std::string, Value>>& context,
                           OutputSink& out) const {
  try {
    Interp in(*this, out);
    in.render(tmpl, context);
    return ok();
  } catch (const RenderError& e) {
    return fail(e.message);
  } catch (const std::bad_alloc&) {
    return fail("out of memory while rendering");
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

}  // namespace qm::local_ai::chat_template::jinja
