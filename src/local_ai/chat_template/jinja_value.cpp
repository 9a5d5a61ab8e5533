/*
 * Builds the template engine's runtime values and defines how they print, compare, test as true
 * and look up names. A Value carries a type tag plus either a scalar or a pointer to a heap
 * object, and the factories keep tag and object matched so that the unchecked as_ accessors work.
 * Printing and equality recurse through containers, and the factories cap nesting through
 * nested_depth when a container is built. Failures leave as a RenderError thrown by raise.
 */
#include <algorithm>
#include <cmath>

#include "local_ai/chat_template/jinja_interp.h"
#include "local_ai/chat_template/jinja_text.h"

namespace qm::local_ai::chat_template::jinja {
namespace {

// Holds the text of a string value and also the hint of an undefined one, which is why as_string
// can serve both.
struct StringObj final : Object {
  explicit StringObj(std::string v) : s(std::move(v)) {}
  std::string s;
};

const std::string& empty_string() {
  static const std::string empty;
  return empty;
}

}  // namespace

[[noreturn]] void raise(std::string message) { throw RenderError{std::move(message)}; }

Value Value::undefined(std::string hint) {
  // Relies on a default-made Value being undefined. The object pointer is set only when there is a
  // hint, and undefined_message uses a null one to choose its general text.
  Value v;
  if (!hint.empty()) v.obj_ = std::make_shared<StringObj>(std::move(hint));
  return v;
}

Value Value::none() {
  Value v;
  v.type_ = Type::none;
  return v;
}

Value Value::boolean(bool b) {
  Value v;
  v.type_ = Type::boolean;
  v.b_ = b;
  return v;
}

Value Value::integer(int64_t i) {
  Value v;
  v.type_ = Type::integer;
  v.i_ = i;
  return v;
}

Value Value::floating(double d) {
  Value v;
  v.type_ = Type::floating;
  v.d_ = d;
  return v;
}

Value Value::string(std::string s, bool markup) {
  Value v;
  v.type_ = Type::string;
  v.flag_ = markup ? 1 : 0;
  v.obj_ = std::make_shared<StringObj>(std::move(s));
  return v;
}

// Computes the depth of a container from its deepest child and raises at the limit, so a value
// that is too deep is never finished.
uint32_t nested_depth(uint32_t child_depth) {
  if (child_depth >= kMaxValueDepth) raise("values nest too deeply");
  return child_depth + 1;
}

Value Value::list(std::vector<Value> items, ListKind kind) {
  auto obj = std::make_shared<ListObj>();
  uint32_t deepest = 0;
  // Depths have to be read before the items are moved into the object. An empty list passes 0 on.
  for (const Value& item : items) deepest = std::max(deepest, item.depth());
  obj->depth = nested_depth(deepest);
  obj->items = std::move(items);
  Value v;
  v.type_ = Type::list;
  v.flag_ = static_cast<uint8_t>(kind);
  v.obj_ = std::move(obj);
  return v;
}

Value Value::dict(std::vector<std::pair<Value, Value>> items) {
  auto obj = std::make_shared<DictObj>();
  uint32_t deepest = 0;
  for (const auto& [k, val] : items) deepest = std::max({deepest, k.depth(), val.depth()});
  obj->depth = nested_depth(deepest);
  // Going through set merges equal keys: a repeated key keeps its first position and takes the
  // last value.
  for (auto& [k, val] : items) obj->set(std::move(k), std::move(val));
  Value v;
  v.type_ = Type::dict;
  v.obj_ = std::move(obj);
  return v;
}

Value Value::object(Type type, std::shared_ptr<Object> obj) {
  Value v;
  v.type_ = type;
  v.obj_ = std::move(obj);
  return v;
}

const std::string& Value::as_string() const {
  // The cast is valid only for string and undefined values. A missing object reads as an empty
  // string, returned by reference to a static that outlives the call.
  return obj_ ? static_cast<const StringObj*>(obj_.get())->s : empty_string();
}
// These accessors check neither tag nor pointer, so the caller must test the type first. They hand
// out a mutable reference from a const Value, so const does not protect the object behind it.
ListObj& Value::as_list() const { return *static_cast<ListObj*>(obj_.get()); }
DictObj& Value::as_dict() const { return *static_cast<DictObj*>(obj_.get()); }
CallableObj& Value::as_callable() const { return *static_cast<CallableObj*>(obj_.get()); }
NamespaceObj& Value::as_namespace() const { return *static_cast<NamespaceObj*>(obj_.get()); }
LoopObj& Value::as_loop() const { return *static_cast<LoopObj*>(obj_.get()); }

std::string Value::undefined_message() const {
  if (type_ != Type::undefined) return {};
  return obj_ ? as_string() : std::string("value is undefined");
}

bool Value::truthy() const {
  switch (type_) {
    case Type::undefined:
    case Type::none: return false;
    case Type::boolean: return b_;
    case Type::integer: return i_ != 0;
    // Both zeros are false, while NaN is true because it differs from 0.0.
    case Type::floating: return d_ != 0.0;
    case Type::string: return !as_string().empty();
    case Type::list:
      // A generator is true even with no items, as in Python, where only sized containers are
      // judged by their length.
      return list_kind() == ListKind::generator || !as_list().items.empty();
    case Type::dict: return !as_dict().items.empty();
    default: return true;
  }
}

void Value::append_str(std::string& out) const {
  switch (type_) {
    case Type::undefined: return;
    case Type::string: out += as_string(); return;
    case Type::integer: out += std::to_string(i_); return;
    case Type::boolean: out += b_ ? "True" : "False"; return;
    case Type::none: out += "None"; return;
    case Type::floating: out += text::repr_float(d_); return;
    case Type::list: {
      const auto kind = list_kind();
      if (kind == ListKind::generator) {
        out += "<generator object>";
        return;
      }
      const auto& items = as_list().items;
      out.push_back(kind == ListKind::tuple ? '(' : '[');
      for (size_t k = 0; k < items.size(); ++k) {
        if (k) out += ", ";
        // Items are printed by repr and not by str, so strings inside a list appear quoted.
        // append_repr comes back to this function for nested containers, all writing to the same
        // out.
        items[k].append_repr(out);
        // Checked after each item, so the size of the whole output so far is tested while it grows
        // and not only at the end.
        check_text_size(out.size());
      }
      // A one-item tuple needs the trailing comma, as in "(1,)", to differ from a bracketed value.
      if (kind == ListKind::tuple && items.size() == 1) out += ",";
      out += kind == ListKind::tuple ? ')' : ']';
      return;
    }
    case Type::dict: {
      out += "{";
      bool first = true;
      for (const auto& [k, v] : as_dict().items) {
        if (!first) out += ", ";
        first = false;
        k.append_repr(out);
        out += ": ";
        v.append_repr(out);
        check_text_size(out.size());
      }
      out += "}";
      return;
    }
    case Type::callable: out += as_callable().describe(); return;
    case Type::ns: {
      // A namespace can hold itself; like Python's repr, the inner occurrence prints as "{...}".
      thread_local std::vector<const NamespaceObj*> printing;
      const NamespaceObj* self = &as_namespace();
      // Compares addresses, and the list is shared by all nested calls on the thread, so a
      // namespace is also recognised when it comes back through a list or dict it holds.
      if (std::find(printing.begin(), printing.end(), self) != printing.end()) {
        out += "<Namespace {...}>";
        return;
      }
      printing.push_back(self);
      // Removes the entry on every way out, exceptions included. An entry left behind would make
      // later prints of that namespace on this thread come out as "{...}".
      struct Pop {
        ~Pop() { printing.pop_back(); }
      } pop;
      out += "<Namespace {";
      bool first = true;
      for (const auto& [k, v] : self->attrs) {
        if (!first) out += ", ";
        first = false;
        out += text::repr_string(k);
        out += ": ";
        v.append_repr(out);
        check_text_size(out.size());
      }
      out += "}>";
      return;
    }
    case Type::loop: {
      const auto& loop = as_loop();
      // index0 counts from zero, so the first of three rounds prints as "<LoopContext 1/3>".
      out += "<LoopContext " + std::to_string(loop.index0 + 1) + "/" + std::to_string(loop.items->size()) + ">";
      return;
    }
  }
}

// Differs from append_str only for strings, which are quoted, and for undefined, which gets a
// visible name instead of printing nothing.
void Value::append_repr(std::string& out) const {
  if (type_ == Type::string) {
    out += text::repr_string(as_string());
  } else if (type_ == Type::undefined) {
    out += "Undefined";
  } else {
    append_str(out);
  }
}

std::string Value::str() const {
  if (type_ == Type::string) return as_string();
  std::string out;
  append_str(out);
  return out;
}

std::string Value::repr() const {
  std::string out;
  append_repr(out);
  return out;
}

std::string Value::type_name() const {
  switch (type_) {
    case Type::undefined: return "Undefined";
    case Type::none: return "NoneType";
    case Type::boolean: return "bool";
    case Type::integer: return "int";
    case Type::floating: return "float";
    case Type::string: return is_markup() ? "Markup" : "str";
    case Type::list:
      return list_kind() == ListKind::tuple ? "tuple" : list_kind() == ListKind::generator ? "generator" : "list";
    case Type::dict: return "dict";
    case Type::callable: return "function";
    case Type::ns: return "Namespace";
    case Type::loop: return "LoopContext";
  }
  return "object";
}

std::string object_description(const Value& v) {
  if (v.is_none()) return "None";
  return "'" + v.type_name() + " object'";
}

const Value* DictObj::find(const Value& key) const {
  // values_equal never matches a string with another type, so a string key can go straight to the
  // plain text search. The result points into items, so don't hold it across a change to the dict.
  if (key.is_string()) return find(std::string_view(key.as_string()));
  for (const auto& [k, v] : items)
    if (values_equal(k, key)) return &v;
  return nullptr;
}

const Value* DictObj::find(std::string_view key) const {
  for (const auto& [k, v] : items)
    if (k.is_string() && k.as_string() == key) return &v;
  return nullptr;
}

void DictObj::set(Value key, Value value) {
  for (auto& [k, v] : items) {
    if (values_equal(k, key)) {
      // Only the value is replaced and the old key stays: setting 1.0 where 1 exists keeps the key
      // 1, as the two compare equal.
      v = std::move(value);
      return;
    }
  }
  items.emplace_back(std::move(key), std::move(value));
}

const Value* NamespaceObj::find(std::string_view name) const {
  for (const auto& [k, v] : attrs)
    if (k == name) return &v;
  return nullptr;
}

void NamespaceObj::set(std::string_view name, Value value) {
  // Runs before any attribute changes, so a raise leaves the namespace as it was. The depth never
  // goes down, even when a deep value is overwritten by a flat one.
  depth = std::max(depth, nested_depth(value.depth()));
  for (auto& [k, v] : attrs) {
    if (k == name) {
      v = std::move(value);
      return;
    }
  }
  attrs.emplace_back(std::string(name), std::move(value));
}

const Value* Args::get(size_t index, std::string_view name) const {
  // A positional argument wins, and a keyword of the same name is then not looked at. Null means
  // the argument was not given.
  if (index < positional.size()) return &positional[index];
  for (const auto& [k, v] : keywords)
    if (k == name) return &v;
  return nullptr;
}

const Value* Scope::lookup(std::string_view name) const {
  // Searches from the innermost scope outwards, so an inner variable hides an outer one of the
  // same name.
  for (const Scope* s = this; s; s = s->parent.get())
    for (const auto& [k, v] : s->vars)
      if (k == name) return &v;
  return nullptr;
}

// Writes to this scope only. If the name exists just in a parent, a new variable is created here
// and the parent's stays unchanged.
void Scope::set(std::string_view name, Value value) {
  for (auto& [k, v] : vars) {
    if (k == name) {
      v = std::move(value);
      return;
    }
  }
  vars.emplace_back(std::string(name), std::move(value));
}

bool values_equal(const Value& a, const Value& b) {
  const Type ta = a.type(), tb = b.type();
  // Numbers are compared before the type check so that 1 equals 1.0. One floating operand is
  // enough to compare both as doubles.
  if (a.is_number() && b.is_number()) {
    if (ta == Type::floating || tb == Type::floating) return a.as_double() == b.as_double();
    return a.as_int() == b.as_int();
  }
  if (ta != tb) return false;
  switch (ta) {
    case Type::undefined:
    case Type::none: return true;
    case Type::string: return a.as_string() == b.as_string();
    case Type::list: {
      // A list and a tuple with the same items are not equal. Generators are equal only to
      // themselves.
      if (a.list_kind() != b.list_kind()) return false;
      if (a.list_kind() == ListKind::generator) return a.identity() == b.identity();
      const auto& x = a.as_list().items;
      const auto& y = b.as_list().items;
      if (x.size() != y.size()) return false;
      for (size_t k = 0; k < x.size(); ++k)
        if (!values_equal(x[k], y[k])) return false;
      return true;
    }
    case Type::dict: {
      const auto& x = a.as_dict();
      const auto& y = b.as_dict();
      // With equal sizes and the unique keys that set maintains, finding each key of x in y is
      // enough, and the order of entries does not matter.
      if (x.items.size() != y.items.size()) return false;
      for (const auto& [k, v] : x.items) {
        const Value* other = y.find(k);
        if (!other || !values_equal(v, *other)) return false;
      }
      return true;
    }
    default: return a.identity() == b.identity();
  }
}

int compare_values(const Value& a, const Value& b, const char* op) {
  // An undefined operand raises its own message, which may carry a hint, before the general type
  // error can be reached.
  if (a.is_undefined()) raise(a.undefined_message());
  if (b.is_undefined()) raise(b.undefined_message());
  if (a.is_number() && b.is_number()) {
    if (a.type() == Type::floating || b.type() == Type::floating) {
      const double x = a.as_double(), y = b.as_double();
      return x < y ? -1 : x > y ? 1 : 0;
    }
    const int64_t x = a.as_int(), y = b.as_int();
    return x < y ? -1 : x > y ? 1 : 0;
  }
  if (a.is_string() && b.is_string()) {
    // Compares bytes, which for valid UTF-8 gives the same order as comparing code points.
    const int c = a.as_string().compare(b.as_string());
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  }
  if (a.is_list() && b.is_list() && a.list_kind() == b.list_kind() && a.list_kind() != ListKind::generator) {
    const auto& x = a.as_list().items;
    const auto& y = b.as_list().items;
    for (size_t k = 0; k < x.size() && k < y.size(); ++k) {
      // The first unequal pair decides: (1, 2) sorts before (1, 3). If that pair cannot be
      // ordered, the inner call raises with the same op.
      if (values_equal(x[k], y[k])) continue;
      return compare_values(x[k], y[k], op);
    }
    // When one is a prefix of the other, the shorter sorts first, so [1] comes before [1, 0].
    return x.size() < y.size() ? -1 : x.size() > y.size() ? 1 : 0;
  }
  // op is used only for this text, such as "'<' not supported between instances of 'int' and
  // 'str'"; it does not affect the result.
  raise(std::string("'") + op + "' not supported between instances of '" + a.type_name() + "' and '" +
        b.type_name() + "'");
}

}  // namespace qm::local_ai::chat_template::jinja
