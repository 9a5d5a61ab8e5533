// Built-in filters and tests, with the semantics of jinja2's own (select/map/unique/items return
// generators, tojson sorts keys and escapes HTML characters, string filters keep markup).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <initializer_list>
#include <string_view>
#include <unordered_map>

#include "local_ai/chat_template/jinja_interp.h"
#include "local_ai/chat_template/jinja_text.h"

namespace qm::local_ai::chat_template::jinja {
namespace {

using Names = std::initializer_list<std::string_view>;

// Checks the arguments of a built-in against its parameter names (positional order).
void check_args(std::string_view fname, const Args& args, Names names) {
  // An empty names list makes a built-in take no arguments at all, so a single positional one
  // already raises here.
  if (args.positional.size() > names.size())
    raise(std::string(fname) + "() takes at most " + std::to_string(names.size()) + " argument(s) (" +
          std::to_string(args.positional.size()) + " given)");
  for (const auto& [key, value] : args.keywords) {
    // k ends as the position of the parameter that the keyword names. A position below the count
    // of positional arguments is already filled: default('x', default_value='y') finds k = 0 with
    // one positional argument and raises.
    size_t k = 0;
    bool found = false;
    for (auto n : names) {
      if (n == key) {
        found = true;
        break;
      }
      ++k;
    }
    if (!found) raise(std::string(fname) + "() got an unexpected keyword argument '" + key + "'");
    if (k < args.positional.size()) raise(std::string(fname) + "() got multiple values for argument '" + key + "'");
  }
}

// Callers take a null result to mean that the argument was not given, and must test it before use.
const Value* arg(const Args& args, size_t index, std::string_view name) { return args.get(index, name); }

// The default applies only when the argument is absent. An explicit none is a given value and goes
// through truthy() like anything else.
bool arg_bool(const Args& args, size_t index, std::string_view name, bool dflt) {
  const Value* v = arg(args, index, name);
  return v ? v->truthy() : dflt;
}

// Unlike arg_bool, an explicit none counts as absent here and gives the default. Booleans pass as
// integers, while a float raises even when it is whole, such as 2.0.
int64_t arg_int(const Args& args, size_t index, std::string_view name, int64_t dflt) {
  const Value* v = arg(args, index, name);
  if (!v || v->is_none()) return dflt;
  if (v->type() != Type::integer && v->type() != Type::boolean)
    raise("'" + v->type_name() + "' object cannot be interpreted as an integer");
  return v->as_int();
}

// jinja2's soft_str: strings (markup kept) as they are, anything else through str().
Value soft_str(const Value& v) {
  if (v.is_string()) return v;
  return Value::string(v.str());
}

// Carries the markup flag of the value a text was made from over to the new text. Losing it would
// let a later escape filter escape the text a second time.
Value same_markup(const Value& like, std::string s) { return Value::string(std::move(s), like.is_markup()); }

// The items are already computed when this is called. Only the list kind makes the value behave as
// a generator, for instance in having no length and in what first, last and reverse do with it.
Value generator(std::vector<Value> items) { return Value::list(std::move(items), ListKind::generator); }

// An undefined value has length 0, so length works on a missing variable. Generators, numbers and
// none raise, each with its type named in the message.
int64_t length_of(const Value& v) {
  switch (v.type()) {
    case Type::string: return static_cast<int64_t>(text::length(v.as_string()));
    case Type::list:
      if (v.list_kind() == ListKind::generator) raise("object of type 'generator' has no len()");
      return static_cast<int64_t>(v.as_list().items.size());
    case Type::dict: return static_cast<int64_t>(v.as_dict().items.size());
    case Type::undefined: return 0;
    default: raise("object of type '" + v.type_name() + "' has no len()");
  }
}

// jinja2's attribute getter: dotted parts, digits as indexes, looked up item-first.
Value get_attribute(Interp& in, Value item, const Value& attribute, const Value* dflt) {
  std::vector<Value> parts;
  if (attribute.is_string()) {
    const std::string& a = attribute.as_string();
    size_t start = 0;
    while (true) {
      // The text is cut at each dot, so 'a.0.b' becomes the string 'a', the integer 0 and the
      // string 'b'. Empty parts are kept as empty strings, because the digit check refuses them.
      // An attribute that is not a string is used whole as one key.
      size_t dot = a.find('.', start);
      std::string part = a.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
      const bool digits = !part.empty() && std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
      parts.push_back(digits ? Value::integer(std::strtoll(part.c_str(), nullptr, 10)) : Value::string(part));
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
  } else {
    parts.push_back(attribute);
  }
  for (const Value& part : parts) {
    item = in.getitem(item, part);
    // The default steps in after every part, not just at the end. With 'a.b' and no 'a', the item
    // becomes the default and 'b' is then looked up in that default. A default of none counts as
    // no default.
    if (dflt && !dflt->is_none() && item.is_undefined()) item = *dflt;
  }
  return item;
}

// Builds the comparison key for sorting, min, max and unique. Only strings change; other types
// keep their value, and callers return the original item rather than this key.
Value ignore_case(const Value& v) {
  if (v.is_string()) return Value::string(text::lower(v.as_string()));
  return v;
}

// ----- filters

Value f_length(Interp&, const Value& v, const Args& args) {
  check_args("length", args, {});
  return Value::integer(length_of(v));
}

Value f_default(Interp&, const Value& v, const Args& args) {
  check_args("default", args, {"default_value", "boolean"});
  const bool boolean = arg_bool(args, 1, "boolean", false);
  // Without the boolean flag only an undefined value is replaced, so 0, '' and none pass through.
  // With it, anything falsy is replaced: 0 | default(5, true) gives 5.
  if (v.is_undefined() || (boolean && !v.truthy())) {
    const Value* d = arg(args, 0, "default_value");
    return d ? *d : Value::string("");
  }
  return v;
}

Value f_string(Interp&, const Value& v, const Args& args) {
  check_args("string", args, {});
  return soft_str(v);
}

Value f_trim(Interp&, const Value& v, const Args& args) {
  check_args("trim", args, {"chars"});
  Value s = soft_str(v);
  const Value* chars = arg(args, 0, "chars");
  // An unset optional means that the caller gave no characters and leaves the choice to
  // text::strip. An empty string from the template is still passed on as a given set.
  std::optional<std::string_view> set;
  if (chars && !chars->is_none()) {
    if (!chars->is_string()) raise("strip arg must be None or str");
    set = chars->as_string();
  }
  return same_markup(s, text::strip(s.as_string(), set, text::Side::both));
}

// The case filters share one pattern: turn the value into text with soft_str, map it, then copy
// the markup flag. A number therefore works too and comes back as plain text.
Value f_upper(Interp&, const Value& v, const Args& args) {
  check_args("upper", args, {});
  Value s = soft_str(v);
  return same_markup(s, text::upper(s.as_string()));
}

Value f_lower(Interp&, const Value& v, const Args& args) {
  check_args("lower", args, {});
  Value s = soft_str(v);
  return same_markup(s, text::lower(s.as_string()));
}

Value f_capitalize(Interp&, const Value& v, const Args& args) {
  check_args("capitalize", args, {});
  Value s = soft_str(v);
  return same_markup(s, text::capitalize(s.as_string()));
}

Value f_title(Interp&, const Value& v, const Args& args) {
  check_args("title", args, {});
  Value s = soft_str(v);
  return same_markup(s, text::title(s.as_string()));
}

Value f_replace(Interp& in, const Value& v, const Args& args) {
  check_args("replace", args, {"old", "new", "count"});
  const Value* old = arg(args, 0, "old");
  const Value* repl = arg(args, 1, "new");
  // Old and new are both required, but check_args only refuses surplus, unknown and doubled
  // arguments, so absence has to be tested here.
  if (!old || !repl) raise("replace() missing required argument");
  const int64_t count = arg_int(args, 2, "count", -1);
  return replace_text(in, v.str(), old->str(), repl->str(), count);
}

Value f_join(Interp& in, const Value& v, const Args& args) {
  check_args("join", args, {"d", "attribute"});
  const Value* d = arg(args, 0, "d");
  const Value* attribute = arg(args, 1, "attribute");
  const std::string sep = d ? d->str() : std::string();
  std::string out;
  bool first = true;
  // The loop's init-statement holds what iterate returned until the loop ends. Dereferencing the
  // temporary directly in the range expression could leave the loop reading a destroyed object.
  // The other loops over iterate do the same.
  for (const auto seq = in.iterate(v); const Value& item : *seq) {
    // A separate flag is needed because out can still be empty after the first item: ['', 'a']
    // joined with ',' must give ',a', which a test for empty output would miss.
    if (!first) out += sep;
    first = false;
    if (attribute && !attribute->is_none()) {
      get_attribute(in, item, *attribute, nullptr).append_str(out);
    } else {
      item.append_str(out);
    }
    // Checked after every item, so a huge join stops while it grows instead of after the whole
    // text is built.
    in.check_size(out.size());
  }
  return Value::string(std::move(out));
}

Value f_tojson(Interp& in, const Value& v, const Args& args) {
  check_args("tojson", args, {"indent"});
  const Value* indent = arg(args, 0, "indent");
  std::string out = to_json(v, indent ? *indent : Value::none());
  in.check_size(out.size());
  // The result is marked as markup so that a following escape filter returns it unchanged instead
  // of turning the quotes of the JSON into entities.
  return Value::string(std::move(out), true);
}

Value f_safe(Interp&, const Value& v, const Args& args) {
  check_args("safe", args, {});
  return Value::string(v.str(), true);
}

Value f_escape(Interp&, const Value& v, const Args& args) {
  check_args("escape", args, {});
  // Text that is already markup is returned as it is. Escaping it again would turn '&lt;' into
  // '&amp;lt;'. The forceescape filter leaves this check out and does escape again.
  if (v.is_markup()) return v;
  return Value::string(text::html_escape(v.str()), true);
}

Value f_forceescape(Interp&, const Value& v, const Args& args) {
  check_args("forceescape", args, {});
  return Value::string(text::html_escape(v.str()), true);
}

Value f_items(Interp&, const Value& v, const Args& args) {
  check_args("items", args, {});
  // An undefined value counts as an empty mapping, so a loop over the items of a missing variable
  // runs zero times. Other values that are not dicts raise, including none and lists of pairs.
  if (v.is_undefined()) return generator({});
  if (!v.is_dict()) raise("Can only get item pairs from a mapping.");
  std::vector<Value> out;
  for (const auto& [k, val] : v.as_dict().items) out.push_back(Value::list({k, val}, ListKind::tuple));
  return generator(std::move(out));
}

Value f_dictsort(Interp&, const Value& v, const Args& args) {
  check_args("dictsort", args, {"case_sensitive", "by", "reverse"});
  const bool case_sensitive = arg_bool(args, 0, "case_sensitive", false);
  const Value* by = arg(args, 1, "by");
  const bool reverse = arg_bool(args, 2, "reverse", false);
  size_t pos = 0;
  // Both a missing argument and 'key' leave pos at 0. Anything else except 'value' raises, and so
  // does an explicit none.
  if (by && !(by->is_string() && by->as_string() == "key")) {
    if (by->is_string() && by->as_string() == "value") {
      pos = 1;
    } else {
      raise("You can only sort by either \"key\" or \"value\"");
    }
  }
  if (!v.is_dict()) raise("'" + v.type_name() + "' object has no attribute 'items'");
  std::vector<std::pair<Value, Value>> items = v.as_dict().items;
  std::vector<Value> keys;
  for (auto& kv : items) keys.push_back(case_sensitive ? (pos ? kv.second : kv.first)
                                                       : ignore_case(pos ? kv.second : kv.first));
  // Positions are sorted rather than the pairs, because the lowercased keys live in a second
  // vector. Each position then leads to both its key and its original pair.
  std::vector<size_t> order(items.size());
  for (size_t k = 0; k < order.size(); ++k) order[k] = k;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    // Reverse swaps the operands instead of reversing the finished list, so pairs with equal keys
    // keep their original order. With the keys 'A', 'a', 'b' and no case sensitivity, reverse
    // gives 'b', 'A', 'a'; flipping the ascending result would give 'b', 'a', 'A'.
    return reverse ? compare_values(keys[b], keys[a]) < 0 : compare_values(keys[a], keys[b]) < 0;
  });
  std::vector<Value> out;
  for (size_t k : order) out.push_back(Value::list({items[k].first, items[k].second}, ListKind::tuple));
  return Value::list(std::move(out));
}

Value f_list(Interp& in, const Value& v, const Args& args) {
  check_args("list", args, {});
  // The dereference copies the items into a new list value, so a generator, string or dict becomes
  // something that can be measured and read repeatedly.
  return Value::list(*in.iterate(v));
}

Value f_first(Interp& in, const Value& v, const Args& args) {
  check_args("first", args, {});
  if (v.is_list() && v.list_kind() == ListKind::generator) {
    auto& list = v.as_list();
    // Taking the first item of a generator moves its read position. On a generator of 1, 2, 3 the
    // first call gives 1, a second call on the same value gives 2, and after 3 the result is
    // undefined. Other values are read without such an effect.
    if (list.consumed < list.items.size()) return list.items[list.consumed++];
    return Value::undefined("No first item, sequence was empty.");
  }
  auto items = in.iterate(v);
  if (items->empty()) return Value::undefined("No first item, sequence was empty.");
  return items->front();
}

Value f_last(Interp& in, const Value& v, const Args& args) {
  check_args("last", args, {});
  // Tested before iterate is called, so a refused generator has not been read from.
  if (v.is_list() && v.list_kind() == ListKind::generator) raise("'generator' object is not reversible");
  auto items = in.iterate(v);
  if (items->empty()) return Value::undefined("No last item, sequence was empty.");
  return items->back();
}

Value f_reverse(Interp& in, const Value& v, const Args& args) {
  check_args("reverse", args, {});
  if (v.is_string()) {
    // Reversal works on code points, since reversing the UTF-8 bytes would break every character
    // longer than one byte. The result is a plain string, even when the input was markup.
    std::u32string u = text::to_u32(v.as_string());
    std::reverse(u.begin(), u.end());
    return Value::string(text::from_u32(u));
  }
  std::vector<Value> items = *in.iterate(v);
  std::reverse(items.begin(), items.end());
  // A list or tuple yields a generator, so its result has no length and cannot be passed to last.
  // A generator or dict has been gathered into a fresh vector and yields a real list.
  if (v.is_list() && v.list_kind() != ListKind::generator) return generator(std::move(items));
  return Value::list(std::move(items));
}

// Shared work of the sort filter. Keys are computed once per item before sorting, so an attribute
// lookup is not repeated for each comparison, and the items themselves come back unchanged, in key
// order.
std::vector<Value> sorted_items(Interp& in, const Value& v, bool reverse, bool case_sensitive,
                                const Value* attribute) {
  std::vector<Value> items = *in.iterate(v);
  std::vector<Value> keys;
  keys.reserve(items.size());
  for (const Value& item : items) {
    Value key = attribute && !attribute->is_none() ? get_attribute(in, item, *attribute, nullptr) : item;
    keys.push_back(case_sensitive ? key : ignore_case(key));
  }
  // The sort is charged by item count up front, because the comparisons below do not report any
  // steps themselves.
  in.charge(items.size());
  std::vector<size_t> order(items.size());
  for (size_t k = 0; k < order.size(); ++k) order[k] = k;
  // Stable sorting is part of the result: items with equal keys keep their input order in both
  // directions, which lets a template sort by a second attribute first and by the main one
  // afterwards.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return reverse ? compare_values(keys[b], keys[a]) < 0 : compare_values(keys[a], keys[b]) < 0;
  });
  std::vector<Value> out;
  out.reserve(items.size());
  for (size_t k : order) out.push_back(items[k]);
  return out;
}

Value f_sort(Interp& in, const Value& v, const Args& args) {
  check_args("sort", args, {"reverse", "case_sensitive", "attribute"});
  return Value::list(sorted_items(in, v, arg_bool(args, 0, "reverse", false),
                                  arg_bool(args, 1, "case_sensitive", false), arg(args, 2, "attribute")));
}

Value min_max(Interp& in, const Value& v, const Args& args, bool max) {
  check_args(max ? "max" : "min", args, {"case_sensitive", "attribute"});
  const bool case_sensitive = arg_bool(args, 0, "case_sensitive", false);
  const Value* attribute = arg(args, 1, "attribute");
  auto items = in.iterate(v);
  // This must come before the first key is computed, since that reads element 0. An empty input
  // gives an undefined value instead of an error.
  if (items->empty()) return Value::undefined("No aggregated item, sequence was empty.");
  auto key = [&](const Value& item) {
    Value k = attribute && !attribute->is_none() ? get_attribute(in, item, *attribute, nullptr) : item;
    return case_sensitive ? k : ignore_case(k);
  };
  size_t best = 0;
  Value best_key = key((*items)[0]);
  for (size_t k = 1; k < items->size(); ++k) {
    Value kk = key((*items)[k]);
    const int c = compare_values(kk, best_key, max ? ">" : "<");
    // The comparison is strict, so the earliest of several equal items wins: ['b', 'A', 'a'] | min
    // gives 'A'. It is the original item that is returned, not its lowercased key.
    if (max ? c > 0 : c < 0) {
      best = k;
      best_key = kk;
    }
  }
  return (*items)[best];
}

Value f_min(Interp& in, const Value& v, const Args& args) { return min_max(in, v, args, false); }
Value f_max(Interp& in, const Value& v, const Args& args) { return min_max(in, v, args, true); }

// Keeps the first item for each key, in input order and original spelling: ['Foo', 'foo', 'bar']
// gives 'Foo' and 'bar'. Keys are compared with values_equal, so items need no hash, at the price
// of a linear search per item.
Value f_unique(Interp& in, const Value& v, const Args& args) {
  check_args("unique", args, {"case_sensitive", "attribute"});
  const bool case_sensitive = arg_bool(args, 0, "case_sensitive", false);
  const Value* attribute = arg(args, 1, "attribute");
  std::vector<Value> out;
  std::vector<Value> seen;
  for (const auto seq = in.iterate(v); const Value& item : *seq) {
    Value key = attribute && !attribute->is_none() ? get_attribute(in, item, *attribute, nullptr) : item;
    if (!case_sensitive) key = ignore_case(key);
    bool dup = false;
    for (const Value& s : seen) {
      // Every comparison counts as a step because the work grows with the square of the distinct
      // items: 1000 different items need 0 + 1 + ... + 999 = 499500 comparisons.
      in.step();
      if (values_equal(s, key)) {
        dup = true;
        break;
      }
    }
    if (dup) continue;
    seen.push_back(key);
    out.push_back(item);
  }
  return generator(std::move(out));
}

Value f_map(Interp& in, const Value& v, const Args& args) {
  // A falsy input returns before the arguments are looked at, so a call with wrong arguments
  // raises only once there is something to map.
  if (!v.truthy()) return generator({});
  std::vector<Value> out;
  // Without a positional argument the filter reads an attribute from each item. With one, that
  // argument names a filter to apply. check_args is not used because the valid arguments depend on
  // this choice.
  if (args.positional.empty()) {
    const Value* attribute = nullptr;
    const Value* dflt = nullptr;
    for (const auto& [k, val] : args.keywords) {
      if (k == "attribute") {
        attribute = &val;
      } else if (k == "default") {
        dflt = &val;
      } else {
        raise("Unexpected keyword argument '" + k + "'");
      }
    }
    if (!attribute) raise("map requires a filter argument");
    for (const auto seq = in.iterate(v); const Value& item : *seq) out.push_back(get_attribute(in, item, *attribute, dflt));
    return generator(std::move(out));
  }
  if (!args.positional[0].is_string()) raise("map requires a filter name");
  const std::string name = args.positional[0].as_string();
  // The named filter receives everything except its own name. For map('join', ', ',
  // attribute='name') it gets ', ' and the attribute keyword, which in this mode belongs to join
  // and not to map.
  Args rest;
  rest.positional.assign(args.positional.begin() + 1, args.positional.end());
  rest.keywords = args.keywords;
  for (const auto seq = in.iterate(v); const Value& item : *seq) out.push_back(in.apply_filter(name, item, rest));
  return generator(std::move(out));
}

// Common body of the four filters: select says which test outcome keeps an item, and by_attr says
// whether the first argument is an attribute to test in place of the item.
Value select_or_reject(Interp& in, const Value& v, const Args& args, bool select, bool by_attr) {
  if (!v.truthy()) return generator({});
  size_t off = 0;
  const Value* attribute = nullptr;
  if (by_attr) {
    if (args.positional.empty()) raise("Missing parameter for attribute name");
    attribute = &args.positional[0];
    // Skips the attribute name, so the test is found at the next position. In selectattr('role',
    // 'equalto', 'user') off is 1, the test is 'equalto' and its arguments are just 'user'.
    off = 1;
  }
  std::string test;
  Args test_args;
  const bool has_test = args.positional.size() > off;
  if (has_test) {
    if (!args.positional[off].is_string()) raise("a test name must be a string");
    test = args.positional[off].as_string();
    test_args.positional.assign(args.positional.begin() + static_cast<std::ptrdiff_t>(off + 1), args.positional.end());
    test_args.keywords = args.keywords;
  }
  std::vector<Value> out;
  for (const auto seq = in.iterate(v); const Value& item : *seq) {
    in.step();
    Value probe = attribute ? get_attribute(in, item, *attribute, nullptr) : item;
    // Without a test name the truthiness of the probe decides. The probe serves only this
    // decision; the whole item is what goes into the result.
    const bool r = has_test ? in.apply_test(test, probe, test_args) : probe.truthy();
    if (r == select) out.push_back(item);
  }
  return generator(std::move(out));
}

Value f_select(Interp& in, const Value& v, const Args& a) { return select_or_reject(in, v, a, true, false); }
Value f_reject(Interp& in, const Value& v, const Args& a) { return select_or_reject(in, v, a, false, false); }
Value f_selectattr(Interp& in, const Value& v, const Args& a) { return select_or_reject(in, v, a, true, true); }
Value f_rejectattr(Interp& in, const Value& v, const Args& a) { return select_or_reject(in, v, a, false, true); }

Value f_attr(Interp& in, const Value& v, const Args& args) {
  check_args("attr", args, {"name"});
  const Value* name = arg(args, 0, "name");
  if (!name || !name->is_string()) raise("attribute name must be a string");
  // Uses getattr, whereas the attribute arguments of map, sort and the like go through getitem.
  // The name is not split at dots either.
  return in.getattr(v, name->as_string());
}

std::optional<double> parse_float(std::string_view s) {
  std::string t = text::strip(s, std::nullopt, text::Side::both);
  // Underscores are dropped before parsing, so '1_000.5' reads as 1000.5.
  t.erase(std::remove(t.begin(), t.end(), '_'), t.end());
  if (t.empty()) return std::nullopt;
  char* end = nullptr;
  const double d = std::strtod(t.c_str(), &end);
  // The whole text must be a number: '3.5kg' stops at 'k' and is refused, instead of giving 3.5.
  if (end != t.c_str() + t.size()) return std::nullopt;
  return d;
}

std::optional<int64_t> parse_int(std::string_view s, int base) {
  std::string t = text::strip(s, std::nullopt, text::Side::both);
  if (t.empty()) return std::nullopt;
  size_t i = 0;
  bool neg = false;
  if (t[0] == '+' || t[0] == '-') {
    neg = t[0] == '-';
    i = 1;
  }
  std::string digits;
  for (; i < t.size(); ++i) {
    // Only a single underscore between other characters is dropped, so '1_000' becomes '1000'. In
    // '1__0' the first one is kept, the digits become '1_0', strtoll stops at the underscore and
    // the text is refused. A leading or trailing underscore fails the same way.
    if (t[i] == '_' && !digits.empty() && i + 1 < t.size() && t[i + 1] != '_') continue;
    digits.push_back(t[i]);
  }
  if (digits.empty()) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(digits.c_str(), &end, base);
  // The sign was already taken off, so another one here means input such as '--5', which strtoll
  // would accept. A magnitude above INT64_MAX is refused as well; f_int then reads the text as a
  // float.
  if (end != digits.c_str() + digits.size() || errno == ERANGE || digits[0] == '-' || digits[0] == '+')
    return std::nullopt;
  // The parsed magnitude is not negative, so the negation cannot overflow.
  return neg ? -v : v;
}

Value f_int(Interp&, const Value& v, const Args& args) {
  check_args("int", args, {"default", "base"});
  const Value* dflt = arg(args, 0, "default");
  const int64_t base = arg_int(args, 1, "base", 10);
  // The default is returned as given, without conversion, so int can yield a string or none if the
  // template passes one.
  auto fallback = [&] { return dflt ? *dflt : Value::integer(0); };
  // As jinja2: a float goes through int(), and what int() refuses as a value (NaN) gives the
  // default, while an infinity (an overflow to Python) fails.
  auto from_float = [&](double d) { return std::isnan(d) ? fallback() : Value::integer(float_to_int(d)); };
  switch (v.type()) {
    case Type::integer:
    case Type::boolean: return Value::integer(v.as_int());
    case Type::floating: return from_float(v.as_double());
    case Type::string: {
      // A base Python refuses makes int() fail, and jinja2 then reads the text as a float.
      const bool valid_base = base == 0 || (base >= 2 && base <= 36);
      if (valid_base)
        if (auto i = parse_int(v.as_string(), static_cast<int>(base))) return Value::integer(*i);
      // Reached by text that is no integer, such as '3.7', which is then converted from the float
      // 3.7. Text such as '12abc' fails both readings and gives the default.
      if (auto d = parse_float(v.as_string())) return from_float(*d);
      return fallback();
    }
    default: return fallback();
  }
}

Value f_float(Interp&, const Value& v, const Args& args) {
  check_args("float", args, {"default"});
  const Value* dflt = arg(args, 0, "default");
  if (v.is_number()) return Value::floating(v.as_double());
  if (v.is_string())
    if (auto d = parse_float(v.as_string())) return Value::floating(*d);
  // Covers text that does not parse as well as types that are neither number nor string, such as
  // none, lists and undefined values.
  return dflt ? *dflt : Value::floating(0.0);
}

Value f_abs(Interp&, const Value& v, const Args& args) {
  check_args("abs", args, {});
  if (v.type() == Type::floating) return Value::floating(std::fabs(v.as_double()));
  if (v.is_number()) {
    // The negative range of a 64-bit integer reaches one further than the positive one, so this
    // value has no positive counterpart and negating it would be undefined behavior.
    if (v.as_int() == INT64_MIN) raise("integer overflow");
    return Value::integer(v.as_int() < 0 ? -v.as_int() : v.as_int());
  }
  raise("bad operand type for abs(): '" + v.type_name() + "'");
}

Value f_round(Interp&, const Value& v, const Args& args) {
  check_args("round", args, {"precision", "method"});
  const int64_t precision = arg_int(args, 0, "precision", 0);
  const Value* method = arg(args, 1, "method");
  const std::string how = method ? method->str() : "common";
  if (!v.is_number()) raise("must be real number, not " + v.type_name());
  if (how == "common") {
    if (v.type() != Type::floating) return Value::integer(v.as_int());
    const double d = v.as_double();
    // The common method gives NaN and infinities back unchanged, while ceil and floor raise for
    // them further down.
    if (!std::isfinite(d)) return v;
    if (precision >= 0 && precision <= 300) {
      // printf rounds the exact binary value half to even, as Python's round() does.
      char buf[512];
      // Rounding through text avoids the error of scaling first: 2.675 to 2 places gives 2.67,
      // because the stored double lies slightly below 2.675. An exact tie goes to the even digit,
      // so 2.5 to 0 places gives 2.0.
      std::snprintf(buf, sizeof buf, "%.*f", static_cast<int>(precision), d);
      return Value::floating(std::strtod(buf, nullptr));
    }
    // Past 300 places every double is already exact (Python gives the value back); so far before the
    // point that the scale is no double, it rounds to zero. The scale must not become 0 or infinity,
    // which would give NaN.
    if (precision > 300) return v;
    const double scale = std::pow(10.0, static_cast<double>(precision));
    if (scale == 0.0) return Value::floating(std::copysign(0.0, d));
    // Only negative precisions get here. For 1234.0 and -2 the scale is 0.01, the scaled value
    // 12.34 rounds to 12, and dividing by 0.01 gives 1200.
    return Value::floating(std::nearbyint(d * scale) / scale);
  }
  if (how != "ceil" && how != "floor") raise("method must be common, ceil or floor");
  // jinja2 scales by 10**precision and takes math.ceil or math.floor: a scale past the doubles, a
  // scale of zero or a scaled value that is no finite number fails there, as here, instead of
  // giving NaN.
  const double scale = std::pow(10.0, static_cast<double>(precision));
  if (std::isinf(scale)) raise("int too large to convert to float");
  if (scale == 0.0) raise("float division by zero");
  const double x = v.as_double() * scale;
  if (std::isnan(x)) raise("cannot convert float NaN to integer");
  if (std::isinf(x)) raise("cannot convert float infinity to integer");
  // For 2.123 with precision 1 and floor, 21.23 becomes 21 and then 2.1. The result is a float
  // even for an integer input, unlike with the common method.
  return Value::floating((how == "ceil" ? std::ceil(x) : std::floor(x)) / scale);
}

Value f_sum(Interp& in, const Value& v, const Args& args) {
  check_args("sum", args, {"attribute", "start"});
  const Value* attribute = arg(args, 0, "attribute");
  const Value* start = arg(args, 1, "start");
  // The start value is also the result for an empty sequence. It is the left operand of the first
  // addition, so its type has to be one that binary_add accepts with the items.
  Value total = start ? *start : Value::integer(0);
  for (const auto seq = in.iterate(v); const Value& item : *seq) {
    Value x = attribute && !attribute->is_none() ? get_attribute(in, item, *attribute, nullptr) : item;
    // Raised before the addition so that the error carries the undefined value's own message.
    if (x.is_undefined()) raise(x.undefined_message());
    total = binary_add(in, total, x);
  }
  return total;
}

Value f_indent(Interp& in, const Value& v, const Args& args) {
  check_args("indent", args, {"width", "first", "blank"});
  if (!v.is_string()) raise("unsupported operand type(s) for +=: '" + v.type_name() + "' and 'str'");
  const Value* width = arg(args, 0, "width");
  const bool first = arg_bool(args, 1, "first", false);
  const bool blank = arg_bool(args, 2, "blank", false);
  std::string indention;
  // A string width is used as the indentation itself, so a template can indent with '> ' or a tab.
  if (width && width->is_string()) {
    indention = width->as_string();
  } else {
    // " " * width, as jinja2 builds it: only an integer repeats a string.
    if (width && width->type() != Type::integer && width->type() != Type::boolean)
      raise("can't multiply sequence by non-int of type '" + width->type_name() + "'");
    const int64_t n = width ? width->as_int() : 4;
    // The size is checked before the spaces are allocated, so an enormous width fails without
    // claiming the memory. A negative width is treated as 0.
    in.check_size(static_cast<size_t>(std::max<int64_t>(n, 0)));
    indention.assign(static_cast<size_t>(std::max<int64_t>(n, 0)), ' ');
  }
  // The added newline keeps a trailing newline of the input. 'a\nb\n' becomes 'a\nb\n\n', which
  // splits into 'a', 'b' and '', and joining these ends the result with a newline again. For 'a'
  // alone the split gives just 'a', so nothing is added.
  const std::string s = v.as_string() + "\n";
  std::vector<std::string> lines = text::splitlines(s, false);
  std::string rv;
  if (blank) {
    for (size_t k = 0; k < lines.size(); ++k) {
      // With blank set, empty lines are indented too. The first line is left to the first flag in
      // both branches.
      if (k) rv += "\n" + indention;
      rv += lines[k];
    }
  } else if (!lines.empty()) {
    rv = lines[0];
    if (lines.size() > 1) {
      rv += "\n";
      for (size_t k = 1; k < lines.size(); ++k) {
        if (k > 1) rv += "\n";
        // Empty lines stay empty, which avoids lines made only of trailing spaces.
        if (!lines[k].empty()) rv += indention;
        rv += lines[k];
      }
    }
  }
  if (first) rv = indention + rv;
  in.check_size(rv.size());
  return Value::string(std::move(rv), v.is_markup());
}

Value f_center(Interp& in, const Value& v, const Args& args) {
  check_args("center", args, {"width"});
  const std::string s = v.str();
  const int64_t width = arg_int(args, 0, "width", 80);
  const auto len = static_cast<int64_t>(text::length(s));
  if (width <= len) return Value::string(s);
  in.check_size(static_cast<size_t>(width - len) + s.size());
  const int64_t pad = width - len;
  // An odd padding leaves one extra space, which goes to the left if the width is odd and
  // otherwise to the right, as in Python's center. 'ab' in 5 has pad 3 and gets 2 left, 1 right;
  // 'abc' in 6 has pad 3 and gets 1 left, 2 right.
  const int64_t left = pad / 2 + (pad & width & 1);
  return Value::string(std::string(static_cast<size_t>(left), ' ') + s +
                       std::string(static_cast<size_t>(pad - left), ' '));
}

Value f_wordcount(Interp&, const Value& v, const Args& args) {
  check_args("wordcount", args, {});
  const std::string s = v.str();
  int64_t n = 0;
  bool in_word = false;
  for (size_t i = 0; i < s.size();) {
    // This call advances i past the character it decodes, which is why the loop header has no
    // increment.
    char32_t cp = text::next_code_point(s, i);
    const bool word = text::is_alpha(cp) || text::is_digit(cp) || cp == '_';
    // A word is counted at its first character. Letters, digits and underscores continue it, so
    // 'snake_case' is one word, while the apostrophe splits "don't" into two.
    if (word && !in_word) ++n;
    in_word = word;
  }
  return Value::integer(n);
}

Value f_format(Interp& in, const Value& v, const Args& args) {
  if (!args.positional.empty() && !args.keywords.empty())
    raise("can't handle positional and keyword arguments at the same time");
  Value values;
  // Keywords become a dict for placeholders such as %(name)s, and positional arguments become a
  // tuple for %s. One format call can take its values from only one of them.
  if (!args.keywords.empty()) {
    std::vector<std::pair<Value, Value>> kw;
    for (const auto& [k, val] : args.keywords) kw.emplace_back(Value::string(k), val);
    values = Value::dict(std::move(kw));
  } else {
    values = Value::list(args.positional, ListKind::tuple);
  }
  return percent_format(in, soft_str(v), values);
}

// ----- tests

bool t_defined(Interp&, const Value& v, const Args&) { return !v.is_undefined(); }
bool t_undefined(Interp&, const Value& v, const Args&) { return v.is_undefined(); }
bool t_none(Interp&, const Value& v, const Args&) { return v.is_none(); }
bool t_boolean(Interp&, const Value& v, const Args&) { return v.type() == Type::boolean; }
// Only the boolean itself passes. Other falsy values such as 0, '' or none are not false in this
// sense, and likewise 1 is not true.
bool t_false(Interp&, const Value& v, const Args&) { return v.type() == Type::boolean && !v.as_bool(); }
bool t_true(Interp&, const Value& v, const Args&) { return v.type() == Type::boolean && v.as_bool(); }
bool t_integer(Interp&, const Value& v, const Args&) { return v.type() == Type::integer; }
bool t_float(Interp&, const Value& v, const Args&) { return v.type() == Type::floating; }
bool t_number(Interp&, const Value& v, const Args&) { return v.is_number(); }
bool t_string(Interp&, const Value& v, const Args&) { return v.is_string(); }
bool t_mapping(Interp&, const Value& v, const Args&) { return v.is_dict(); }
bool t_iterable(Interp&, const Value& v, const Args&) {
  return v.is_string() || v.is_list() || v.is_dict() || v.is_undefined();
}
// Differs from the iterable test in just one point: a generator can be iterated but is no
// sequence.
bool t_sequence(Interp&, const Value& v, const Args&) {
  return v.is_string() || (v.is_list() && v.list_kind() != ListKind::generator) || v.is_dict() || v.is_undefined();
}
bool t_callable(Interp&, const Value& v, const Args&) { return v.type() == Type::callable; }
bool t_escaped(Interp&, const Value& v, const Args&) { return v.is_markup(); }
bool t_lower(Interp&, const Value& v, const Args&) { return text::is_lower_str(v.str()); }
bool t_upper(Interp&, const Value& v, const Args&) { return text::is_upper_str(v.str()); }

// jinja2's tests: `value % 2 == 1`, `value % 2 == 0`, `value % num == 0`, with Python's modulo (a
// float stays a float: 3.5 is neither odd nor even).
bool t_odd(Interp& in, const Value& v, const Args&) {
  // Python's modulo takes the sign of the divisor, so -3 % 2 is 1 and -3 counts as odd. The C++
  // operator would give -1.
  return values_equal(in.eval_binop(BinOp::mod, v, Value::integer(2)), Value::integer(1));
}
bool t_even(Interp& in, const Value& v, const Args&) {
  return values_equal(in.eval_binop(BinOp::mod, v, Value::integer(2)), Value::integer(0));
}
bool t_divisibleby(Interp& in, const Value& v, const Args& args) {
  const Value* n = args.get(0, "num");
  if (!n) raise("divisibleby() missing required argument 'num'");
  return values_equal(in.eval_binop(BinOp::mod, v, *n), Value::integer(0));
}

// Fetches the right-hand operand of the comparison tests and of sameas. The test name passed in is
// used only for the error when the operand is missing.
const Value& other(const Args& args, std::string_view test) {
  const Value* v = args.get(0, "other");
  if (!v) raise(std::string(test) + "() missing required argument 'other'");
  return *v;
}

bool t_eq(Interp&, const Value& v, const Args& a) { return values_equal(v, other(a, "eq")); }
bool t_ne(Interp&, const Value& v, const Args& a) { return !values_equal(v, other(a, "ne")); }
bool t_lt(Interp&, const Value& v, const Args& a) { return compare_values(v, other(a, "lt"), "<") < 0; }
bool t_le(Interp&, const Value& v, const Args& a) { return compare_values(v, other(a, "le"), "<=") <= 0; }
bool t_gt(Interp&, const Value& v, const Args& a) { return compare_values(v, other(a, "gt"), ">") > 0; }
bool t_ge(Interp&, const Value& v, const Args& a) { return compare_values(v, other(a, "ge"), ">=") >= 0; }
bool t_in(Interp& in, const Value& v, const Args& a) {
  const Value* seq = a.get(0, "seq");
  if (!seq) raise("in() missing required argument 'seq'");
  // The operands change places: the tested value is the element, and the argument is the container
  // searched.
  return contains(in, *seq, v);
}
bool t_sameas(Interp&, const Value& v, const Args& a) {
  const Value& o = other(a, "sameas");
  // Types must match first, so true is not the same as 1, although Python treats the two as equal.
  if (v.type() != o.type()) return false;
  switch (v.type()) {
    case Type::undefined: return false;
    case Type::none: return true;
    case Type::boolean: return v.as_bool() == o.as_bool();
    // CPython keeps one shared object for each integer from -5 to 256, so only there does an equal
    // value imply the same object: 256 passes against 256, while 257 does not pass against 257.
    case Type::integer: return v.as_int() == o.as_int() && v.as_int() >= -5 && v.as_int() <= 256;
    case Type::floating: return false;
    default: return v.identity() == o.identity();
  }
}
// Asks whether the text names a built-in filter. The test named test does the same against the
// table of tests, and anything but a string gives false.
bool t_filter(Interp&, const Value& v, const Args&) { return v.is_string() && find_filter(v.as_string()); }
bool t_test(Interp&, const Value& v, const Args&) { return v.is_string() && find_test(v.as_string()); }

}  // namespace

// Returns null for an unknown name, so callers must check the result before calling through it.
// Aliases such as count and length, d and default, or e and escape lead to the same function.
FilterFn find_filter(std::string_view name) {
  // Built once, on the first call. The keys are views of string literals, which live as long as
  // the program; a key made from a temporary string would dangle.
  static const std::unordered_map<std::string_view, FilterFn> kFilters = {
      {"abs", f_abs},           {"attr", f_attr},         {"capitalize", f_capitalize}, {"center", f_center},
      {"count", f_length},      {"d", f_default},         {"default", f_default},       {"dictsort", f_dictsort},
      {"e", f_escape},          {"escape", f_escape},     {"first", f_first},           {"float", f_float},
      {"forceescape", f_forceescape},                     {"format", f_format},         {"indent", f_indent},
      {"int", f_int},           {"items", f_items},       {"join", f_join},             {"last", f_last},
      {"length", f_length},     {"list", f_list},         {"lower", f_lower},           {"map", f_map},
      {"max", f_max},           {"min", f_min},           {"reject", f_reject},         {"rejectattr", f_rejectattr},
      {"replace", f_replace},   {"reverse", f_reverse},   {"round", f_round},           {"safe", f_safe},
      {"select", f_select},     {"selectattr", f_selectattr},                           {"sort", f_sort},
      {"string", f_string},     {"sum", f_sum},           {"title", f_title},           {"tojson", f_tojson},
      {"trim", f_trim},         {"unique", f_unique},     {"upper", f_upper},           {"wordcount", f_wordcount},
  };
  auto it = kFilters.find(name);
  return it == kFilters.end() ? nullptr : it->second;
}

// Follows the same rules as find_filter, null for an unknown name included. Operators are
// registered as names too, so a template can write select('>=', 10) as well as select('ge', 10).
TestFn find_test(std::string_view name) {
  static const std::unordered_map<std::string_view, TestFn> kTests = {
      {"boolean", t_boolean}, {"callable", t_callable}, {"defined", t_defined}, {"divisibleby", t_divisibleby},
      {"eq", t_eq},           {"equalto", t_eq},        {"==", t_eq},           {"escaped", t_escaped},
      {"even", t_even},       {"false", t_false},       {"filter", t_filter},   {"float", t_float},
      {"ge", t_ge},           {">=", t_ge},             {"gt", t_gt},           {"greaterthan", t_gt},
      {">", t_gt},            {"in", t_in},             {"integer", t_integer}, {"iterable", t_iterable},
      {"le", t_le},           {"<=", t_le},             {"lower", t_lower},     {"lt", t_lt},
      {"lessthan", t_lt},     {"<", t_lt},              {"mapping", t_mapping}, {"ne", t_ne},
      {"!=", t_ne},           {"none", t_none},         {"number", t_number},   {"odd", t_odd},
      {"sameas", t_sameas},   {"sequence", t_sequence}, {"string", t_string},   {"test", t_test},
      {"true", t_true},       {"undefined", t_undefined}, {"upper", t_upper},
  };
  auto it = kTests.find(name);
  return it == kTests.end() ? nullptr : it->second;
}

}  // namespace qm::local_ai::chat_template::jinja
