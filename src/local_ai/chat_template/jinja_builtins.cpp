// Methods of str, list and dict values, the global functions, "%" and str.format formatting,
// slicing, JSON output and the environment itself.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "local_ai/chat_template/jinja_interp.h"
#include "local_ai/chat_template/jinja_text.h"

namespace qm::local_ai::chat_template::jinja {
namespace {

// Gives template values their callable side and their formatting. bound_method() finds a method by
// the value's type and wraps both in a callable, whose call() checks the arguments and then
// switches on the stored tag. str.format and "%" each parse their own syntax but share Spec,
// format_value(), c_float() and pad(). Every failure goes through raise(), which does not return
// to its caller. Work is held to two limits on the way: in.charge() for numbers of items, and
// in.check_size() or check_text_size() for bytes of text. Environment owns the parsed templates
// and the native functions.
enum class Method : uint8_t {
  upper, lower, islower, isupper, isspace, isdigit, isnumeric, isalnum, isalpha, isascii, strip, lstrip, rstrip,
  replace, title, split, splitlines, capitalize, count, find, format, rfind, startswith, endswith, join,
  keys, values, items, get, list_count
};

// A method already tied to its value, as in a template's "text.upper". Only bound_method() makes
// one, and it picks the tag by the type of `self`, so call() may use as_dict() or as_list()
// without testing the type again.
struct MethodObj final : CallableObj {
  MethodObj(Value s, Method m, std::string n) : self(std::move(s)), method(m), name(std::move(n)) {
    // The object holds `self`, so it counts as a container around it; with the default depth of 0
    // the nesting below it would be hidden from the depth bound.
    depth = nested_depth(self.depth());
  }
  Value call(Interp& in, const Args& args) override;
  std::string describe() const override {
    return "<built-in method " + name + " of " + self.type_name() + " object>";
  }
  Value self;
  Method method;
  std::string name;
};

// Adapts a function registered by the host. Such a function reports failure through its Result and
// gets no interpreter, so a failed Result is turned into raise() here and its message becomes the
// rendering's error.
struct NativeObj final : CallableObj {
  NativeObj(std::string n, NativeFunction f) : name(std::move(n)), fn(std::move(f)) {}
  Value call(Interp&, const Args& args) override {
    Result<Value> r = fn(args);
    if (!r) raise(r.message());
    return std::move(r).value();
  }
  std::string describe() const override { return "<function " + name + ">"; }
  std::string name;
  NativeFunction fn;
};

using Builtin = Value (*)(Interp& in, const Args& args);

// Adapts one of the global functions below. Unlike NativeObj it passes the interpreter on, which
// g_range() needs to charge fuel and g_namespace() needs to track its object.
struct BuiltinObj final : CallableObj {
  BuiltinObj(std::string n, Builtin f) : name(std::move(n)), fn(f) {}
  Value call(Interp& in, const Args& args) override { return fn(in, args); }
  std::string describe() const override { return "<built-in function " + name + ">"; }
  std::string name;
  Builtin fn;
};

void no_keywords(const char* what, const Args& args) {
  if (!args.keywords.empty()) raise(std::string(what) + "() takes no keyword arguments");
}

// Counts positional arguments only, so a caller that accepts keywords has to check those itself.
// Equal bounds give the "exactly" wording; otherwise the message names the bound that was broken.
void positional_count(const char* what, const Args& args, size_t min, size_t max) {
  const size_t n = args.positional.size();
  if (n < min || n > max) {
    if (min == max)
      raise(std::string(what) + "() takes exactly " + std::to_string(min) + " argument(s) (" + std::to_string(n) +
            " given)");
    if (n < min) raise(std::string(what) + "() takes at least " + std::to_string(min) + " argument(s)");
    raise(std::string(what) + "() takes at most " + std::to_string(max) + " arguments (" + std::to_string(n) +
          " given)");
  }
}

// Returns a reference into the argument itself, so the text is usable only as long as the call's
// Args live. None is rejected here too: callers that allow it test for it first.
const std::string& str_arg(const Value& v, const char* what) {
  if (!v.is_string()) raise(std::string(what) + " arg must be None or str, not " + v.type_name());
  return v.as_string();
}

// Reads an optional slice bound: a missing argument and None both give an empty result, meaning
// "no bound". A bool is accepted as 0 or 1, as in Python, where bool is a kind of int.
std::optional<int64_t> index_arg(const Args& args, size_t k) {
  if (k >= args.positional.size() || args.positional[k].is_none()) return std::nullopt;
  const Value& v = args.positional[k];
  if (v.type() != Type::integer && v.type() != Type::boolean)
    raise("slice indices must be integers or None or have an __index__ method");
  return v.as_int();
}

Value bool_value(bool b) { return Value::boolean(b); }

Value string_list(std::vector<std::string> parts) {
  std::vector<Value> out;
  out.reserve(parts.size());
  for (auto& p : parts) out.push_back(Value::string(std::move(p)));
  return Value::list(std::move(out));
}

Value str_format(Interp& in, const std::string& fmt, const Args& args);

Value MethodObj::call(Interp& in, const Args& args) {
  // The two branches differ in value category, so the conditional yields a temporary string, and
  // binding it to a const reference keeps it alive for the whole call. Methods of dicts and lists
  // get an empty text here and do not use it.
  const std::string& s = self.is_string() ? self.as_string() : std::string();
  // Argument check for the methods that take nothing; it must run before the result is computed so
  // that "x.upper(1)" fails instead of ignoring the 1.
  auto simple = [&](const char* what) {
    no_keywords(what, args);
    positional_count(what, args, 0, 0);
  };
  switch (method) {
    case Method::upper: simple("upper"); return Value::string(text::upper(s));
    case Method::lower: simple("lower"); return Value::string(text::lower(s));
    case Method::title: simple("title"); return Value::string(text::title(s));
    case Method::capitalize: simple("capitalize"); return Value::string(text::capitalize(s));
    case Method::islower: simple("islower"); return bool_value(text::is_lower_str(s));
    case Method::isupper: simple("isupper"); return bool_value(text::is_upper_str(s));
    case Method::isspace: simple("isspace"); return bool_value(text::is_space_str(s));
    case Method::isdigit: simple("isdigit"); return bool_value(text::is_digit_str(s));
    case Method::isnumeric: simple("isnumeric"); return bool_value(text::is_digit_str(s));
    case Method::isalnum: simple("isalnum"); return bool_value(text::is_alnum_str(s));
    case Method::isalpha: simple("isalpha"); return bool_value(text::is_alpha_str(s));
    case Method::isascii: simple("isascii"); return bool_value(text::is_ascii(s));
    case Method::strip:
    case Method::lstrip:
    case Method::rstrip: {
      const char* what = method == Method::strip ? "strip" : method == Method::lstrip ? "lstrip" : "rstrip";
      no_keywords(what, args);
      positional_count(what, args, 0, 1);
      std::optional<std::string_view> chars;
      // None and a missing argument both leave `chars` empty, which is a different request from an
      // empty string of characters. The view points into the argument, which outlives the call to
      // strip().
      if (!args.positional.empty() && !args.positional[0].is_none()) chars = str_arg(args.positional[0], what);
      const auto side = method == Method::strip ? text::Side::both
                        : method == Method::lstrip ? text::Side::left : text::Side::right;
      return Value::string(text::strip(s, chars, side));
    }
    case Method::replace: {
      no_keywords("replace", args);
      positional_count("replace", args, 2, 3);
      const std::string& old = str_arg(args.positional[0], "replace()");
      const std::string& repl = str_arg(args.positional[1], "replace()");
      // A negative count means every occurrence; replace_text() relies on the same convention when
      // it works out the length of the result.
      int64_t count = -1;
      if (args.positional.size() > 2) {
        if (args.positional[2].type() != Type::integer && args.positional[2].type() != Type::boolean)
          raise("'" + args.positional[2].type_name() + "' object cannot be interpreted as an integer");
        count = args.positional[2].as_int();
      }
      return replace_text(in, s, old, repl, count);
    }
    case Method::split: {
      positional_count("split", args, 0, 2);
      // Both parameters may come by position or by name, so get() is asked with both. The loop
      // below then rejects other keyword names, which get() alone would pass over silently.
      const Value* sep = args.get(0, "sep");
      const Value* maxsplit = args.get(1, "maxsplit");
      for (const auto& [k, v] : args.keywords)
        if (k != "sep" && k != "maxsplit") raise("split() got an unexpected keyword argument '" + k + "'");
      std::optional<std::string_view> sep_text;
      if (sep && !sep->is_none()) sep_text = str_arg(*sep, "split()");
      int64_t max = -1;
      if (maxsplit) {
        if (maxsplit->type() != Type::integer && maxsplit->type() != Type::boolean)
          raise("'" + maxsplit->type_name() + "' object cannot be interpreted as an integer");
        max = maxsplit->as_int();
      }
      auto parts = text::split(s, sep_text, max);
      if (!parts) raise(parts.message());
      // Splitting can make one value per separator, so the number of parts is charged before they
      // are wrapped into values.
      in.charge(parts->size());
      return string_list(std::move(parts.value()));
    }
    case Method::splitlines: {
      positional_count("splitlines", args, 0, 1);
      const Value* keep = args.get(0, "keepends");
      auto parts = text::splitlines(s, keep && keep->truthy());
      in.charge(parts.size());
      return string_list(std::move(parts));
    }
    case Method::count:
    case Method::find:
    case Method::rfind:
    case Method::startswith:
    case Method::endswith: {
      const char* what = method == Method::count ? "count" : method == Method::find ? "find"
                         : method == Method::rfind ? "rfind" : method == Method::startswith ? "startswith" : "endswith";
      no_keywords(what, args);
      positional_count(what, args, 1, 3);
      const auto start = index_arg(args, 1);
      const auto end = index_arg(args, 2);
      // These two share the optional bounds with count and find but take a tuple of alternatives
      // as well as a single text. Both forms are gathered into one candidate list, so the
      // comparison below is written once. A list is refused, as in Python.
      if (method == Method::startswith || method == Method::endswith) {
        std::vector<std::string> candidates;
        const Value& p = args.positional[0];
        if (p.is_list() && p.list_kind() == ListKind::tuple) {
          for (const Value& c : p.as_list().items) {
            if (!c.is_string())
              raise(std::string("tuple for ") + what + " must only contain str, not " + c.type_name());
            candidates.push_back(c.as_string());
          }
        } else if (p.is_string()) {
          candidates.push_back(p.as_string());
        } else {
          raise(std::string(what) + " first arg must be str or a tuple of str, not " + p.type_name());
        }
        size_t b = 0, e = 0, bi = 0;
        text::clamp_range(s, start, end, b, e, bi);
        // A start beyond the end fails even for an empty prefix: "abc".startswith("", 3) may hold,
        // but with 4 it is false. After clamping the two cases would look alike, so the unclamped
        // start is compared.
        if (start && *start > static_cast<int64_t>(text::length(s))) return bool_value(false);
        std::string_view hay = std::string_view(s).substr(b, e - b);
        for (const auto& c : candidates) {
          // substr() shortens a prefix that runs past the end, which then simply compares unequal.
          // The suffix test needs the size check first, because hay.size() - c.size() is unsigned
          // and would wrap for a candidate longer than the text.
          const bool hit = method == Method::startswith
                               ? hay.substr(0, c.size()) == c
                               : hay.size() >= c.size() && hay.substr(hay.size() - c.size()) == c;
          if (hit) return bool_value(true);
        }
        return bool_value(false);
      }
      if (!args.positional[0].is_string())
        raise("must be str, not " + args.positional[0].type_name());
      const std::string& sub = args.positional[0].as_string();
      if (method == Method::count) return Value::integer(text::count(s, sub, start, end));
      return Value::integer(text::find(s, sub, start, end, method == Method::rfind));
    }
    case Method::format: return str_format(in, s, args);
    case Method::join: {
      no_keywords("join", args);
      positional_count("join", args, 1, 1);
      std::string out;
      size_t k = 0;
      // The sequence is held by a variable in the loop's init statement. Writing *in.iterate(...)
      // directly as the range would let the returned holder die before the first pass and leave
      // the loop reading freed items.
      for (const auto seq = in.iterate(args.positional[0]); const Value& item : *seq) {
        if (!item.is_string())
          raise("sequence item " + std::to_string(k) + ": expected str instance, " + item.type_name() + " found");
        // `k` is the item's index for the error message and also tells whether a separator is due:
        // the first item finds 0 and gets none, so n items get n - 1 separators.
        if (k++) out += s;
        out += item.as_string();
        // Checked after each item, so joining many long texts stops soon after passing the limit
        // instead of when the whole result has been built.
        in.check_size(out.size());
      }
      return Value::string(std::move(out));
    }
    case Method::keys:
    case Method::values:
    case Method::items: {
      simple(method == Method::keys ? "keys" : method == Method::values ? "values" : "items");
      // The result is a fresh list in insertion order, a snapshot rather than Python's live view:
      // later changes to the dict do not show in it. Items come out as two-element tuples, which a
      // for loop can unpack.
      std::vector<Value> out;
      const auto& d = self.as_dict().items;
      out.reserve(d.size());
      in.charge(d.size());
      for (const auto& [k, v] : d) {
        if (method == Method::keys) {
          out.push_back(k);
        } else if (method == Method::values) {
          out.push_back(v);
        } else {
          out.push_back(Value::list({k, v}, ListKind::tuple));
        }
      }
      return Value::list(std::move(out));
    }
    case Method::get: {
      no_keywords("get", args);
      positional_count("get", args, 1, 2);
      // A missing key without a default gives None, not an undefined value, so it prints as "None"
      // and counts as defined. A key that is present with the value None also returns that None,
      // even when a default was passed.
      if (const Value* v = self.as_dict().find(args.positional[0])) return *v;
      return args.positional.size() > 1 ? args.positional[1] : Value::none();
    }
    case Method::list_count: {
      no_keywords("count", args);
      positional_count("count", args, 1, 1);
      int64_t n = 0;
      for (const Value& v : self.as_list().items)
        if (values_equal(v, args.positional[0])) ++n;
      return Value::integer(n);
    }
  }
  // Each case above returns or raises, so this is reached only for a tag outside the enum; it also
  // spares the function a path without a return value.
  raise("unknown method");
}

// ----- formatting

struct Spec {
  char fill = ' ';
  std::string fill_text = " ";
  // 0 means that no alignment was written, which lets pad() fall back on the zero flag and then on
  // the default for the value's type.
  char align = 0;
  char sign = '-';
  bool alternate = false;
  bool zero = false;
  // -1 stands for "not given". It is below any text length, so pad() then adds nothing without a
  // special test.
  int64_t width = -1;
  char grouping = 0;
  // -1 stands for "not given", which must stay apart from an explicit 0: "{:.0f}" prints no
  // decimals, while "{:f}" prints six.
  int64_t precision = -1;
  char type = 0;
};

// Reads a format spec from left to right. Each part is optional but the order is fixed, and a part
// in the wrong place is left over at the end and fails there. Defaults in Spec stay in force for
// parts not written.
Spec parse_spec(std::string_view spec) {
  Spec s;
  size_t i = 0;
  auto is_align = [](char c) { return c == '<' || c == '>' || c == '=' || c == '^'; };
  // A fill may be any code point followed by an alignment.
  if (!spec.empty()) {
    // The fill is tested before a bare alignment, since an alignment sign may itself be the fill.
    // "*^10" gives fill "*", centring and width 10; "<<5" fills with "<" to the right; "^5" has no
    // alignment in second place, so "^" is the alignment.
    size_t k = 0;
    const char32_t cp = text::next_code_point(spec, k);
    if (k < spec.size() && is_align(spec[k])) {
      s.fill_text.clear();
      text::append_code_point(s.fill_text, cp);
      s.align = spec[k];
      i = k + 1;
    } else if (is_align(spec[0])) {
      s.align = spec[0];
      i = 1;
    }
  }
  if (i < spec.size() && (spec[i] == '+' || spec[i] == '-' || spec[i] == ' ')) s.sign = spec[i++];
  if (i < spec.size() && spec[i] == 'z') ++i;
  if (i < spec.size() && spec[i] == '#') {
    s.alternate = true;
    ++i;
  }
  // A leading 0 is a flag and not part of the width, so it is taken before the digits are read:
  // "05" sets the flag and a width of 5, and "0" alone sets the flag and leaves the width unset.
  if (i < spec.size() && spec[i] == '0') {
    s.zero = true;
    ++i;
  }
  // Reports whether any digit was there and leaves `out` alone if not, so an absent width keeps
  // its -1. The bound is tested after each digit, so the value is stopped long before int64_t
  // could overflow.
  auto digits = [&](int64_t& out) {
    if (i >= spec.size() || !std::isdigit(static_cast<unsigned char>(spec[i]))) return false;
    out = 0;
    while (i < spec.size() && std::isdigit(static_cast<unsigned char>(spec[i]))) {
      out = out * 10 + (spec[i] - '0');
      if (out > 100000000) raise("Too many decimal digits in format string");
      ++i;
    }
    return true;
  };
  digits(s.width);
  if (i < spec.size() && (spec[i] == ',' || spec[i] == '_')) s.grouping = spec[i++];
  if (i < spec.size() && spec[i] == '.') {
    ++i;
    if (!digits(s.precision)) raise("Format specifier missing precision");
  }
  if (i < spec.size()) s.type = spec[i++];
  if (i < spec.size()) raise("Invalid format specifier '" + std::string(spec) + "'");
  return s;
}

// Puts a separator wherever the number of digits still to come is a multiple of `every`. For
// "1234567" with 3, that is at k = 1 (6 left) and k = 4 (3 left), giving "1,234,567". The k test
// keeps a separator from leading "123". The input must be bare digits, without sign or prefix.
std::string group_digits(const std::string& digits, char sep, size_t every) {
  std::string out;
  const size_t n = digits.size();
  for (size_t k = 0; k < n; ++k) {
    if (k && (n - k) % every == 0) out.push_back(sep);
    out.push_back(digits[k]);
  }
  return out;
}

// The last step of both formatting routes. The sign, with any "0x" kind of prefix, comes apart
// from the body so that "=" can put the filling between them: sign "-", body "5" and width 5 give
// "-0005".
std::string pad(const std::string& body, const std::string& sign_prefix, const Spec& s, char default_align) {
  // A written alignment wins; otherwise the zero flag acts as "=", and only then does the default
  // of the value's type count.
  const char align = s.align ? s.align : (s.zero ? '=' : default_align);
  const std::string fill = s.align ? s.fill_text : (s.zero ? "0" : " ");
  // Widths count code points, not bytes, so a text with accented letters lines up as it does in
  // Python.
  const auto len = static_cast<int64_t>(text::length(sign_prefix) + text::length(body));
  if (s.width <= len) return sign_prefix + body;
  const auto n = static_cast<size_t>(s.width - len);
  // The width is the template's (up to 10^8 digits, any integer through "*"): the padded text must
  // fit the value limit before it is built.
  check_text_size(n);
  // The count was checked alone first because this product could wrap: with a fill of several
  // bytes and a count near 2^63, the multiplication would give a small number that passes the
  // test.
  check_text_size(n * fill.size() + sign_prefix.size() + body.size());
  auto repeat = [&](size_t k) {
    std::string out;
    for (size_t j = 0; j < k; ++j) out += fill;
    return out;
  };
  switch (align) {
    case '<': return sign_prefix + body + repeat(n);
    case '>': return repeat(n) + sign_prefix + body;
    case '=': return sign_prefix + repeat(n) + body;
    // Centring. With an odd number of fill characters the extra one goes to the right: 3 to add
    // means 1 before and 2 after.
    default: return repeat(n / 2) + sign_prefix + body + repeat(n - n / 2);
  }
}

// Formats a number through printf. Callers pass the magnitude and add the sign themselves through
// pad(), and they replace a missing precision beforehand, because printf would read a negative one
// as "use the default".
std::string c_float(double d, char type, int64_t precision, bool alternate) {
  // Infinity and NaN are written here in Python's spelling, with the case taken from the type
  // letter: "F" gives "INF" and "f" gives "inf".
  if (std::isnan(d)) return std::isupper(static_cast<unsigned char>(type)) ? "NAN" : "nan";
  if (std::isinf(d)) return std::isupper(static_cast<unsigned char>(type)) ? "INF" : "inf";
  // printf takes the precision as an int; the digits it asks for must fit the value limit.
  check_text_size(static_cast<size_t>(std::max<int64_t>(precision, 0)));
  if (precision > INT_MAX) raise("precision too big");
  char fmt[16];
  std::snprintf(fmt, sizeof fmt, "%%%s.*%c", alternate ? "#" : "", type);
  const int p = static_cast<int>(precision);
  // The first call only measures. A value such as 1e300 under "f" has 301 digits before the point,
  // so no fixed buffer would do, and the length can be held against the limit before anything is
  // allocated.
  const int n = std::snprintf(nullptr, 0, fmt, p, d);
  if (n < 0) raise("cannot format the float");
  check_text_size(static_cast<size_t>(n));
  // One byte more than the text, because snprintf also writes a terminating zero; pop_back() then
  // removes it from the string.
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(out.data(), out.size(), fmt, p, d);
  out.pop_back();
  return out;
}

// The character of a code point, as %c and the "c" format code write it.
std::string code_point_char(int64_t cp) {
  if (cp < 0 || cp > 0x10FFFF) raise("%c arg not in range(0x110000)");
  std::string out;
  text::append_code_point(out, static_cast<char32_t>(cp));
  return out;
}

// Applies one format spec to one value, for str.format fields and for the integer codes of "%".
// The allowed type letters depend on the value's type, and a bool is treated as the integer 0 or
// 1.
std::string format_value(const Value& v, std::string_view spec_text) {
  // Without a spec any value can be printed, lists and None included. With one, only texts and
  // numbers are accepted, and the rest reach the raise at the end.
  if (spec_text.empty()) return v.str();
  const Spec s = parse_spec(spec_text);
  if (v.is_string()) {
    if (s.type && s.type != 's') raise(std::string("Unknown format code '") + s.type + "' for object of type 'str'");
    std::string body = v.as_string();
    // For a text the precision is a maximum length in code points; byte_offset() turns it into a
    // place to cut, so that a multi-byte character is not split.
    if (s.precision >= 0) body = body.substr(0, text::byte_offset(body, static_cast<size_t>(s.precision)));
    return pad(body, "", s, '<');
  }
  if (v.type() == Type::integer || v.type() == Type::boolean) {
    const int64_t i = v.as_int();
    const char t = s.type ? s.type : 'd';
    // The float codes work on integers through a double, so very large ones lose their last
    // digits, as in Python. The spec is parsed again in the nested call, which takes the float
    // branch and so does not recurse further.
    if (t == 'e' || t == 'E' || t == 'f' || t == 'F' || t == 'g' || t == 'G' || t == '%')
      return format_value(Value::floating(static_cast<double>(i)), spec_text);
    // The smallest int64_t has no positive counterpart, so negating it directly would overflow.
    // Adding 1 first keeps the negation in range: -2^63 becomes 2^63 - 1, and the last 1 is added
    // as an unsigned number.
    const uint64_t mag = i < 0 ? static_cast<uint64_t>(-(i + 1)) + 1 : static_cast<uint64_t>(i);
    std::string digits;
    std::string prefix;
    // Base 2 needs the most room: 64 digits and the terminating zero.
    char buf[80];
    switch (t) {
      case 'd': case 'n': std::snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(mag)); break;
      case 'x': std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(mag)); prefix = "0x"; break;
      case 'X': std::snprintf(buf, sizeof buf, "%llX", static_cast<unsigned long long>(mag)); prefix = "0X"; break;
      case 'o': std::snprintf(buf, sizeof buf, "%llo", static_cast<unsigned long long>(mag)); prefix = "0o"; break;
      case 'b': {
        std::string bits;
        // Takes the bits from the lowest up, putting each in front of those before it: 6 gives
        // "0", "10", "110". Zero never enters the loop and gets its digit on the next line.
        for (uint64_t m = mag; m; m >>= 1) bits.insert(bits.begin(), static_cast<char>('0' + (m & 1)));
        if (bits.empty()) bits = "0";
        std::snprintf(buf, sizeof buf, "%s", bits.c_str());
        prefix = "0b";
        break;
      }
      case 'c': return pad(code_point_char(i), "", s, '<');
      default: raise(std::string("Unknown format code '") + t + "' for object of type 'int'");
    }
    digits = buf;
    if (s.grouping) digits = group_digits(digits, s.grouping, (t == 'd' || t == 'n') ? 3 : 4);
    std::string sign = i < 0 ? "-" : s.sign == '+' ? "+" : s.sign == ' ' ? " " : "";
    // The base prefix joins the sign, not the digits, so that zero padding lands behind it: 10
    // under "#06x" becomes "0x", "000", "a", that is "0x000a".
    if (s.alternate) sign += prefix;
    return pad(digits, sign, s, '>');
  }
  if (v.type() == Type::floating) {
    const double d = v.as_double();
    // Digits are made from the magnitude, and the sign is handed to pad() apart from them, for the
    // sake of filling between the two.
    const double mag = std::fabs(d);
    std::string body;
    char t = s.type;
    if (t == 0) {
      // Without a type letter or a precision, the number prints as repr() does. With a precision
      // it follows "g" but must still look like a float: 5.0 under ".3" gives "5", and ".0" is
      // added. An exponent, "inf" or "nan" already shows that and gets nothing.
      if (s.precision < 0) {
        body = text::repr_float(mag);
      } else {
        body = c_float(mag, 'g', s.precision == 0 ? 1 : s.precision, s.alternate);
        if (body.find_first_of(".einf") == std::string::npos) body += ".0";
      }
    } else if (t == '%') {
      // 0.25 under ".1%" is scaled to 25 and printed as "25.0%". The percent sign belongs to the
      // body, so it counts towards the width.
      body = c_float(mag * 100.0, 'f', s.precision < 0 ? 6 : s.precision, s.alternate) + "%";
    } else if (t == 'f' || t == 'F' || t == 'e' || t == 'E' || t == 'g' || t == 'G') {
      body = c_float(mag, t, s.precision < 0 ? 6 : s.precision, s.alternate);
    } else {
      raise(std::string("Unknown format code '") + t + "' for object of type 'float'");
    }
    // Only the digits before the point or exponent are grouped: 1234567.891 under ",.2f" gives
    // "1,234,567.89". A body that does not start with a digit is "inf" or "nan" and is left alone.
    if (s.grouping && std::isdigit(static_cast<unsigned char>(body[0]))) {
      size_t end = body.find_first_not_of("0123456789");
      if (end == std::string::npos) end = body.size();
      body = group_digits(body.substr(0, end), s.grouping, 3) + body.substr(end);
    }
    // Read from the sign bit rather than by d < 0, so that -0.0 keeps its minus; a NaN shows none,
    // whatever its sign bit.
    const bool negative = std::signbit(d) && !std::isnan(d);
    std::string sign = negative ? "-" : s.sign == '+' ? "+" : s.sign == ' ' ? " " : "";
    return pad(body, sign, s, '>');
  }
  raise("unsupported format string passed to " + v.type_name() + ".__format__");
}

// Implements str.format. Each "{name!conversion:spec}" is cut out of the text, its value looked
// up, converted if asked, and passed to format_value(). Braces inside a spec are first expanded by
// a recursive call.
Value str_format(Interp& in, const std::string& fmt, const Args& args) {
  std::string out;
  size_t auto_index = 0;
  int numbering = 0;  // 0 unknown, 1 automatic, 2 manual
  // Resolves the name part of a field: first the head, a position or a keyword, then each ".attr"
  // and "[key]" after it. "user[name]" starts from the keyword `user` and then fetches the key
  // "name".
  auto lookup = [&](std::string_view field) -> Value {
    size_t i = 0;
    while (i < field.size() && field[i] != '.' && field[i] != '[') ++i;
    std::string_view head = field.substr(0, i);
    Value v;
    // An empty head takes the next position and a number names one. A text may not mix the two
    // styles; `numbering` remembers the first one met so that a later switch is refused.
    if (head.empty() || std::all_of(head.begin(), head.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      size_t index;
      if (head.empty()) {
        if (numbering == 2) raise("cannot switch from manual field specification to automatic field numbering");
        numbering = 1;
        index = auto_index++;
      } else {
        if (numbering == 1) raise("cannot switch from automatic field numbering to manual field specification");
        numbering = 2;
        // strtoull() sets errno on overflow but does not clear it on success, so an old ERANGE
        // would otherwise be taken for a failure of this number.
        errno = 0;
        index = static_cast<size_t>(std::strtoull(std::string(head).c_str(), nullptr, 10));
        if (errno == ERANGE) raise("Too many decimal digits in format string");
      }
      if (index >= args.positional.size())
        raise("Replacement index " + std::to_string(index) + " out of range for positional args tuple");
      v = args.positional[index];
    } else {
      const Value* kw = nullptr;
      for (const auto& [k, val] : args.keywords)
        if (k == head) kw = &val;
      if (!kw) raise("'" + std::string(head) + "'");
      v = *kw;
    }
    while (i < field.size()) {
      if (field[i] == '.') {
        size_t j = i + 1;
        while (j < field.size() && field[j] != '.' && field[j] != '[') ++j;
        v = in.getattr(v, field.substr(i + 1, j - i - 1));
        // An undefined value is passed around quietly elsewhere in a template, but here it fails
        // at once with its own reason, as Python's format raises when an attribute or key is
        // missing.
        if (v.is_undefined()) raise(v.undefined_message());
        i = j;
      } else {
        size_t j = field.find(']', i);
        if (j == std::string_view::npos) raise("Missing ']' in format string");
        std::string key(field.substr(i + 1, j - i - 1));
        // Keys in brackets are written without quotes. One made only of digits is an integer
        // index, so "[0]" reaches a list item; anything else, "-1" included, is looked up as a
        // text.
        const bool digits = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; });
        errno = 0;
        const Value item = digits ? Value::integer(std::strtoll(key.c_str(), nullptr, 10)) : Value::string(key);
        if (errno == ERANGE) raise("Too many decimal digits in format string");
        v = in.getitem(v, item);
        if (v.is_undefined()) raise(v.undefined_message());
        i = j + 1;
      }
    }
    return v;
  };
  for (size_t i = 0; i < fmt.size();) {
    const char c = fmt[i];
    if (c == '}') {
      // A doubled brace stands for one literal brace. A closing brace met here belongs to no
      // field, since fields are consumed whole further down, so a single one is an error.
      if (i + 1 < fmt.size() && fmt[i + 1] == '}') {
        out.push_back('}');
        i += 2;
        continue;
      }
      raise("Single '}' encountered in format string");
    }
    if (c != '{') {
      out.push_back(c);
      ++i;
      continue;
    }
    if (i + 1 < fmt.size() && fmt[i + 1] == '{') {
      out.push_back('{');
      i += 2;
      continue;
    }
    // Find the matching close brace, allowing one level of nested fields in the format field.
    size_t j = i + 1;
    int depth = 1;
    // `j` stops on the brace that closes the field, because it advances only while the depth is
    // above 0. In "{:>{w}}" the inner pair raises the depth to 2 and back to 1, and the last brace
    // ends the field. Reaching the end of the text means that it was not closed.
    while (j < fmt.size() && depth > 0) {
      if (fmt[j] == '{') ++depth;
      if (fmt[j] == '}') --depth;
      if (depth > 0) ++j;
    }
    if (j >= fmt.size()) raise("expected '}' before end of string");
    std::string_view field(fmt.data() + i + 1, j - i - 1);
    i = j + 1;
    char conversion = 0;
    std::string spec;
    size_t colon = std::string_view::npos;
    size_t bang = std::string_view::npos;
    // Marks inside brackets belong to a key, so "{0[a:b]}" has no spec. The search ends at the
    // first colon outside them, which leaves later colons and exclamation marks to the spec.
    for (size_t k = 0, bracket = 0; k < field.size(); ++k) {
      if (field[k] == '[') bracket = 1;
      if (field[k] == ']') bracket = 0;
      if (bracket) continue;
      if (field[k] == '!' && bang == std::string_view::npos && colon == std::string_view::npos) bang = k;
      if (field[k] == ':') {
        colon = k;
        break;
      }
    }
    // A mark that was not found is npos, the largest value, so the smaller of the two is the first
    // mark present; with neither, substr() gives the whole field.
    std::string_view name = field.substr(0, std::min(bang, colon));
    if (bang != std::string_view::npos) {
      if (bang + 1 >= field.size()) raise("end of string while looking for conversion specifier");
      conversion = field[bang + 1];
      // The conversion is exactly one character, so what follows it must be the colon or the end
      // of the field: "{x!r:>5}" passes and "{x!rr}" fails.
      if (bang + 2 != std::min(colon, field.size())) raise("expected ':' after conversion specifier");
    }
    if (colon != std::string_view::npos) {
      std::string_view raw = field.substr(colon + 1);
      if (raw.find('{') != std::string_view::npos) {
        Args inner = args;
        Value nested = str_format(in, std::string(raw), inner);
        spec = nested.as_string();
      } else {
        spec = std::string(raw);
      }
    }
    Value v = lookup(name);
    // After a conversion the value is a text, so the spec is read by the rules for texts:
    // "{!s:>5}" works on a number, but "{!s:d}" fails on the unknown code.
    if (conversion == 'r' || conversion == 'a') {
      v = Value::string(v.repr());
    } else if (conversion == 's') {
      v = Value::string(v.str());
    } else if (conversion) {
      raise(std::string("Unknown conversion specifier ") + conversion);
    }
    out += format_value(v, spec);
    in.check_size(out.size());
  }
  return Value::string(std::move(out));
}

}  // namespace

// Implements "text % values" in the manner of Python's printf-style formatting. A tuple supplies
// one argument per code; any other value is a single argument, so "%s" with a list prints the
// whole list. A dict is both a single argument and the source for "%(key)s".
Value percent_format(Interp& in, const Value& fmt_value, const Value& values) {
  const std::string& fmt = fmt_value.as_string();
  std::vector<Value> positional;
  const Value* mapping = nullptr;
  if (values.is_list() && values.list_kind() == ListKind::tuple) {
    positional = values.as_list().items;
  } else {
    if (values.is_dict()) mapping = &values;
    positional.push_back(values);
  }
  size_t next = 0;
  bool used_mapping = false;
  std::string out;
  // Hands out the positional arguments in order. A "*" width or precision takes from the same row,
  // so it comes before the value it applies to.
  auto take = [&]() -> Value {
    if (next >= positional.size()) raise("not enough arguments for format string");
    return positional[next++];
  };
  for (size_t i = 0; i < fmt.size();) {
    if (fmt[i] != '%') {
      out.push_back(fmt[i++]);
      continue;
    }
    ++i;
    if (i >= fmt.size()) raise("incomplete format");
    Value v;
    bool have = false;
    if (fmt[i] == '(') {
      size_t close = fmt.find(')', i);
      if (close == std::string::npos) raise("incomplete format key");
      if (!mapping) raise("format requires a mapping");
      const std::string key = fmt.substr(i + 1, close - i - 1);
      const Value* found = mapping->as_dict().find(std::string_view(key));
      if (!found) raise("'" + key + "'");
      v = *found;
      // Marks the value as found by key, so that no positional argument is used up for this code
      // later.
      have = true;
      used_mapping = true;
      i = close + 1;
    }
    std::string flags;
    while (i < fmt.size() && std::string_view("-+ #0").find(fmt[i]) != std::string_view::npos) flags += fmt[i++];
    int64_t width = -1, precision = -1;
    // Reads a width or precision, either as digits or as "*", which takes an integer argument. If
    // neither stands here, `outv` keeps what the caller put in: -1 for the width and 0 for the
    // precision.
    auto number = [&](int64_t& outv) {
      if (i < fmt.size() && fmt[i] == '*') {
        Value w = take();
        if (w.type() != Type::integer) raise("* wants int");
        outv = w.as_int();
        ++i;
        return;
      }
      if (i < fmt.size() && std::isdigit(static_cast<unsigned char>(fmt[i]))) {
        outv = 0;
        while (i < fmt.size() && std::isdigit(static_cast<unsigned char>(fmt[i]))) {
          outv = outv * 10 + (fmt[i++] - '0');
          if (outv > 100000000) raise("width too big");
        }
      }
    };
    number(width);
    // A negative width from "*" left-aligns (as the "-" flag), a negative precision counts as none.
    if (width < -1 || (width == -1 && i > 0 && fmt[i - 1] == '*')) {
      flags += '-';
      // The smallest int64_t cannot be negated, so it becomes the largest value instead; such a
      // width then has to face the size check in pad().
      width = width == INT64_MIN ? INT64_MAX : -width;
    }
    if (i < fmt.size() && fmt[i] == '.') {
      ++i;
      // A point without digits means a precision of 0, so "%.f" prints no decimals.
      precision = 0;
      number(precision);
      // A negative precision taken through "*" becomes 0 as well, so "%.*s" with -3 prints an
      // empty text.
      if (precision < 0) precision = 0;
    }
    while (i < fmt.size() && (fmt[i] == 'h' || fmt[i] == 'l' || fmt[i] == 'L')) ++i;
    if (i >= fmt.size()) raise("incomplete format");
    const char type = fmt[i++];
    // "%%" is settled before an argument is taken; otherwise a literal percent sign would use up a
    // value meant for a later code.
    if (type == '%') {
      out.push_back('%');
      continue;
    }
    if (!have) v = take();
    Spec s;
    s.width = width;
    s.align = flags.find('-') != std::string::npos ? '<' : 0;
    // Left alignment cancels zero filling, because zeros after the digits would change the number.
    s.zero = flags.find('0') != std::string::npos && !s.align;
    s.sign = flags.find('+') != std::string::npos ? '+' : flags.find(' ') != std::string::npos ? ' ' : '-';
    s.alternate = flags.find('#') != std::string::npos;
    std::string piece;
    switch (type) {
      case 's':
      case 'r':
      case 'a': {
        std::string body = type == 's' ? v.str() : v.repr();
        if (precision >= 0) body = body.substr(0, text::byte_offset(body, static_cast<size_t>(precision)));
        // Texts are filled with spaces even under the 0 flag: "%05s" with "ab" gives three spaces
        // and then "ab".
        s.zero = false;
        piece = pad(body, "", s, '>');
        break;
      }
      case 'd':
      case 'i':
      case 'u':
      case 'x':
      case 'X':
      case 'o': {
        if (!v.is_number()) raise(std::string("%") + type + " format: a real number is required, not " + v.type_name());
        const int64_t n = v.type() == Type::floating ? float_to_int(v.as_double()) : v.as_int();
        const char t = (type == 'i' || type == 'u') ? 'd' : type;
        std::string spec;
        if (s.alternate) spec += '#';
        spec += t;
        // The digits of the magnitude (of -2^63 too, which has no positive int64_t).
        std::string body = format_value(Value::integer(n), spec);
        // The minus is taken off here and handed to pad() as the sign, so that the zeros of the
        // precision go behind it: "%.3d" with -5 makes "5", then "005", then "-005".
        if (n < 0) body.erase(0, 1);
        if (precision >= 0 && static_cast<int64_t>(body.size()) < precision) {
          check_text_size(static_cast<size_t>(precision));
          body = std::string(static_cast<size_t>(precision) - body.size(), '0') + body;
        }
        const std::string sign = n < 0 ? "-" : s.sign == '+' ? "+" : s.sign == ' ' ? " " : "";
        piece = pad(body, sign, s, '>');
        break;
      }
      case 'f':
      case 'F':
      case 'e':
      case 'E':
      case 'g':
      case 'G': {
        if (!v.is_number()) raise("must be real number, not " + v.type_name());
        const double d = v.as_double();
        std::string body = c_float(std::fabs(d), type, precision < 0 ? 6 : precision, s.alternate);
        const std::string sign = std::signbit(d) && !std::isnan(d) ? "-" : s.sign == '+' ? "+" : s.sign == ' ' ? " " : "";
        piece = pad(body, sign, s, '>');
        break;
      }
      // Takes a text of exactly one code point or an integer naming one; bools and floats are
      // refused.
      case 'c': {
        std::string body;
        if (v.is_string() && text::length(v.as_string()) == 1) {
          body = v.as_string();
        } else if (v.type() == Type::integer) {
          body = code_point_char(v.as_int());
        } else {
          raise("%c requires int or char");
        }
        piece = pad(body, "", s, '>');
        break;
      }
      default: raise(std::string("unsupported format character '") + type + "'");
    }
    out += piece;
    in.check_size(out.size());
  }
  // Each positional argument must have been used. A dict is exempt, since a template may read only
  // some of its keys or none.
  if (!mapping && next < positional.size()) raise("not all arguments converted during string formatting");
  (void)used_mapping;
  // The result is markup if the format text was, whatever the values were.
  return Value::string(std::move(out), fmt_value.is_markup());
}

// Works out the exact length of the result before building it, so that a short template cannot ask
// for a huge text. For 10 bytes with 3 hits of "a" replaced by "bbb" it is 10 + 3 * 2 = 16.
Value replace_text(Interp& in, std::string_view s, std::string_view old, std::string_view repl, int64_t count) {
  const int64_t found = text::count(s, old, std::nullopt, std::nullopt);
  const int64_t replaced = count < 0 ? found : std::min(found, count);
  // The product can pass 64 bits, and it is negative when the replacement is shorter, so it is
  // done in signed 128 bits and cut to SIZE_MAX only for the check.
  const __int128 length = static_cast<__int128>(s.size()) +
                          static_cast<__int128>(replaced) * (static_cast<__int128>(repl.size()) - static_cast<__int128>(old.size()));
  in.check_size(length > static_cast<__int128>(SIZE_MAX) ? SIZE_MAX : static_cast<size_t>(length));
  return Value::string(text::replace(s, old, repl, count));
}

// Python slicing for texts, lists and tuples. The bounds are brought into range first, then the
// chosen indices are listed, and the result is built from that list. The bounds may be None; a
// value without slices gives undefined instead of failing.
Value make_slice(Interp& in, const Value& obj, const Value& start_v, const Value& stop_v, const Value& step_v) {
  auto index = [](const Value& v) -> std::optional<int64_t> {
    if (v.is_none()) return std::nullopt;
    if (v.type() != Type::integer && v.type() != Type::boolean)
      raise("slice indices must be integers or None or have an __index__ method");
    return v.as_int();
  };
  const auto start_i = index(start_v), stop_i = index(stop_v), step_i = index(step_v);
  const int64_t step = step_i.value_or(1);
  if (step == 0) raise("slice step cannot be zero");
  const bool is_text = obj.is_string();
  const bool is_seq = obj.is_list() && obj.list_kind() != ListKind::generator;
  if (!is_text && !is_seq) return Value::undefined(object_description(obj) + " has no element slice");
  // In an ASCII text each byte is a code point, so it is sliced in place; other texts are decoded
  // first, so that indices count characters.
  const bool ascii = is_text && text::is_ascii(obj.as_string());
  std::u32string u;
  if (is_text && !ascii) u = text::to_u32(obj.as_string());
  const int64_t len = is_text ? static_cast<int64_t>(ascii ? obj.as_string().size() : u.size())
                              : static_cast<int64_t>(obj.as_list().items.size());
  int64_t start, stop;
  if (step > 0) {
    start = start_i.value_or(0);
    stop = stop_i.value_or(len);
    // A negative bound counts from the end: -2 in a text of 5 becomes 3. One that is still
    // negative is cut to 0, and one past the end to the length, so slices do not fail for being
    // out of range.
    if (start < 0) start = std::max<int64_t>(start + len, 0);
    if (stop < 0) stop = std::max<int64_t>(stop + len, 0);
    start = std::min(start, len);
    stop = std::min(stop, len);
  } else {
    // Walking backwards, the range runs from the last index down to -1, which lies just before the
    // first. That stop of -1 must skip the adjustment below, since a written -1 means the last
    // item: "abc"[::-1] picks 2, 1, 0, while "abc"[2:-1:-1] turns its stop into 2 and picks
    // nothing.
    start = start_i ? *start_i : len - 1;
    stop = stop_i ? *stop_i : -1;
    if (start_i) {
      if (start < 0) start = std::max<int64_t>(start + len, -1);
      start = std::min(start, len - 1);
    }
    if (stop_i) {
      if (stop < 0) stop = std::max<int64_t>(stop + len, -1);
      stop = std::min(stop, len - 1);
    }
  }
  std::vector<int64_t> picks;
  // The next index is taken only while it exists: a step near the integer limits would otherwise
  // carry the index past them.
  for (int64_t k = start; step > 0 ? k < stop : k > stop;) {
    picks.push_back(k);
    if (__builtin_add_overflow(k, step, &k)) break;
  }
  in.charge(picks.size());
  if (is_text) {
    const std::string& s = obj.as_string();
    if (ascii && step == 1) return Value::string(picks.empty() ? std::string() : s.substr(static_cast<size_t>(start), picks.size()));
    std::string out;
    for (int64_t k : picks) {
      if (ascii) {
        out.push_back(s[static_cast<size_t>(k)]);
      } else {
        text::append_code_point(out, u[static_cast<size_t>(k)]);
      }
    }
    return Value::string(std::move(out));
  }
  const auto& items = obj.as_list().items;
  std::vector<Value> out;
  out.reserve(picks.size());
  for (int64_t k : picks) out.push_back(items[static_cast<size_t>(k)]);
  // The kind is kept, so a slice of a tuple is still a tuple and prints and formats as one.
  return Value::list(std::move(out), obj.list_kind());
}

namespace {

// Writes a JSON string in pure ASCII. The `continue` statements inside the switch go on with the
// loop, so a character with its own escape skips the numeric forms below.
void json_string(std::string& out, std::string_view s) {
  out.push_back('"');
  char buf[16];
  for (size_t i = 0; i < s.size();) {
    const char32_t cp = text::next_code_point(s, i);
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      // jinja2's tojson makes the text safe inside HTML as well.
      case '<': out += "\\u003c"; continue;
      case '>': out += "\\u003e"; continue;
      case '&': out += "\\u0026"; continue;
      case '\'': out += "\\u0027"; continue;
      default: break;
    }
    if (cp >= 0x20 && cp < 0x7F) {
      out.push_back(static_cast<char>(cp));
    } else if (cp >= 0x10000) {
      // JSON escapes hold 16 bits, so a code point from 0x10000 up is written as a surrogate pair.
      // For 0x1F600, v is 0xF600: its upper bits give 0xD83D and its lower ten give 0xDE00.
      const char32_t v = cp - 0x10000;
      std::snprintf(buf, sizeof buf, "\\u%04x\\u%04x", static_cast<unsigned>(0xD800 + (v >> 10)),
                    static_cast<unsigned>(0xDC00 + (v & 0x3FF)));
      out += buf;
    } else {
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
      out += buf;
    }
  }
  out.push_back('"');
}

// JSON keys must be texts, so the other simple types are converted with JSON's own spelling: True
// becomes "true" and None becomes "null". Lists, tuples and dicts are refused as keys.
std::string json_key(const Value& k) {
  switch (k.type()) {
    case Type::string: return k.as_string();
    case Type::integer: return std::to_string(k.as_int());
    case Type::floating: {
      const double d = k.as_double();
      if (std::isnan(d)) return "NaN";
      if (std::isinf(d)) return d < 0 ? "-Infinity" : "Infinity";
      return text::repr_float(d);
    }
    case Type::boolean: return k.as_bool() ? "true" : "false";
    case Type::none: return "null";
    default: raise("keys must be str, int, float, bool or None, not " + k.type_name());
  }
}

// Appends one value and recurses for its members. A null `indent` gives the compact form with ", "
// between members; otherwise each member has its own line, indented by its level.
void json_write(std::string& out, const Value& v, const std::string* indent, int level) {
  if (level > 500) raise("maximum recursion depth exceeded while encoding a JSON object");
  switch (v.type()) {
    case Type::none: out += "null"; return;
    case Type::boolean: out += v.as_bool() ? "true" : "false"; return;
    case Type::integer: out += std::to_string(v.as_int()); return;
    case Type::floating: {
      const double d = v.as_double();
      if (std::isnan(d)) {
        out += "NaN";
      } else if (std::isinf(d)) {
        out += d < 0 ? "-Infinity" : "Infinity";
      } else {
        out += text::repr_float(d);
      }
      return;
    }
    case Type::string: json_string(out, v.as_string()); return;
    case Type::list:
    case Type::dict: {
      // A generator leaves the switch and meets the final error, as Python's encoder also refuses
      // one.
      if (v.is_list() && v.list_kind() == ListKind::generator) break;
      const bool is_list = v.is_list();
      const size_t n = is_list ? v.as_list().items.size() : v.as_dict().items.size();
      if (n == 0) {
        out += is_list ? "[]" : "{}";
        return;
      }
      // Sorting works on indices, so the dict itself keeps its insertion order. For a list the
      // indices stay as they are, which lets one loop serve both.
      std::vector<size_t> order(n);
      for (size_t k = 0; k < n; ++k) order[k] = k;
      if (!is_list) {
        const auto& items = v.as_dict().items;
        std::stable_sort(order.begin(), order.end(),
                         [&](size_t a, size_t b) { return compare_values(items[a].first, items[b].first) < 0; });
      }
      out.push_back(is_list ? '[' : '{');
      std::string newline;
      if (indent) {
        // The indent may be a long text from the template, repeated once for each level, so its
        // size is checked before the line start is built.
        check_text_size(indent->size() * static_cast<size_t>(level + 1));
        newline = "\n";
        for (int k = 0; k <= level; ++k) newline += *indent;
        out += newline;
      }
      for (size_t k = 0; k < n; ++k) {
        if (k) {
          if (indent) {
            out.push_back(',');
            out += newline;
          } else {
            out += ", ";
          }
        }
        if (is_list) {
          json_write(out, v.as_list().items[order[k]], indent, level + 1);
        } else {
          const auto& [key, value] = v.as_dict().items[order[k]];
          json_string(out, json_key(key));
          out += ": ";
          json_write(out, value, indent, level + 1);
        }
        check_text_size(out.size());
      }
      if (indent) {
        out.push_back('\n');
        // The closing bracket stands one step further out than the members, in line with the start
        // of its container.
        for (int k = 0; k < level; ++k) out += *indent;
      }
      out.push_back(is_list ? ']' : '}');
      return;
    }
    default: break;
  }
  raise("Object of type " + v.type_name() + " is not JSON serializable");
}

// ----- globals

Value g_range(Interp& in, const Args& args) {
  no_keywords("range", args);
  positional_count("range", args, 1, 3);
  for (const Value& a : args.positional)
    if (a.type() != Type::integer && a.type() != Type::boolean)
      raise("'" + a.type_name() + "' object cannot be interpreted as an integer");
  int64_t start = 0, stop = 0, step = 1;
  if (args.positional.size() == 1) {
    stop = args.positional[0].as_int();
  } else {
    start = args.positional[0].as_int();
    stop = args.positional[1].as_int();
    if (args.positional.size() == 3) step = args.positional[2].as_int();
  }
  if (step == 0) raise("range() arg 3 must not be zero");
  // Two int64_t bounds can lie almost 2^64 apart, so the span is taken in 128 bits. The count is
  // the span divided by the step, rounded up: range(0, 10, 3) gives (10 + 2) / 3 = 4 items, and
  // range(5, 0, -2) gives (5 + 1) / 2 = 3. Bounds in the wrong order give an empty list.
  const __int128 span = step > 0 ? static_cast<__int128>(stop) - start : static_cast<__int128>(start) - stop;
  const __int128 magnitude = step > 0 ? step : -static_cast<__int128>(step);
  const __int128 count = span <= 0 ? 0 : (span + magnitude - 1) / magnitude;
  if (count > static_cast<__int128>(UINT32_MAX)) in.charge(UINT64_MAX);
  // Charged before the list is reserved, because range() builds all its numbers at once and a few
  // characters of template can ask for billions.
  in.charge(static_cast<uint64_t>(count));
  std::vector<Value> out;
  out.reserve(static_cast<size_t>(count));
  for (__int128 k = 0; k < count; ++k) out.push_back(Value::integer(static_cast<int64_t>(start + k * step)));
  return Value::list(std::move(out));
}

// Gathers the entries for dict() and namespace() in Python's order: first the one positional
// argument, a dict or an iterable of pairs, and then the keywords. Duplicate keys are not merged
// here.
std::vector<std::pair<Value, Value>> mapping_items(Interp& in, const Args& args, const char* what) {
  if (args.positional.size() > 1)
    raise(std::string(what) + " expected at most 1 argument, got " + std::to_string(args.positional.size()));
  std::vector<std::pair<Value, Value>> items;
  if (!args.positional.empty()) {
    const Value& src = args.positional[0];
    if (src.is_dict()) {
      items = src.as_dict().items;
    } else {
      for (const auto seq = in.iterate(src); const Value& pair : *seq) {
        auto kv = in.iterate(pair);
        if (kv->size() != 2) raise("dictionary update sequence element has length " + std::to_string(kv->size()) + "; 2 is required");
        items.emplace_back((*kv)[0], (*kv)[1]);
      }
    }
  }
  for (const auto& [k, v] : args.keywords) items.emplace_back(Value::string(k), v);
  return items;
}

Value g_dict(Interp& in, const Args& args) { return Value::dict(mapping_items(in, args, "dict")); }

Value g_namespace(Interp& in, const Args& args) {
  auto ns = std::make_shared<NamespaceObj>();
  in.track(ns);
  for (auto& [k, v] : mapping_items(in, args, "namespace")) {
    if (!k.is_string()) raise("keywords must be strings");
    ns->set(k.as_string(), v);
  }
  return Value::object(Type::ns, std::move(ns));
}

}  // namespace

// Turns the indent argument into a text for json_write(). None selects the compact form. An indent
// of 0 or less gives an empty text but still a non-null pointer, so members keep their own lines
// without indentation.
std::string to_json(const Value& v, const Value& indent) {
  std::string out;
  std::string indent_text;
  const std::string* indent_ptr = nullptr;
  if (indent.is_string()) {
    indent_text = indent.as_string();
    indent_ptr = &indent_text;
  } else if (indent.type() == Type::integer || indent.type() == Type::boolean) {
    const auto width = static_cast<size_t>(std::max<int64_t>(indent.as_int(), 0));
    check_text_size(width);
    indent_text.assign(width, ' ');
    indent_ptr = &indent_text;
  } else if (!indent.is_none()) {
    raise("indent must be an int or a str");
  }
  json_write(out, v, indent_ptr, 0);
  return out;
}

// Finds a method by name for the value's type. An unknown name, or a type without methods, gives
// undefined instead of an error, so the caller decides what a missing name means. Generators have
// no methods, since counting would need items that iteration uses up.
Value bound_method(const Value& obj, std::string_view name) {
  static const std::pair<std::string_view, Method> kStr[] = {
      {"upper", Method::upper},       {"lower", Method::lower},         {"islower", Method::islower},
      {"isupper", Method::isupper},   {"isspace", Method::isspace},     {"isdigit", Method::isdigit},
      {"isnumeric", Method::isnumeric}, {"isalnum", Method::isalnum},   {"isalpha", Method::isalpha},
      {"isascii", Method::isascii},   {"strip", Method::strip},         {"lstrip", Method::lstrip},
      {"rstrip", Method::rstrip},     {"replace", Method::replace},     {"title", Method::title},
      {"split", Method::split},       {"splitlines", Method::splitlines}, {"capitalize", Method::capitalize},
      {"count", Method::count},       {"find", Method::find},           {"format", Method::format},
      {"rfind", Method::rfind},       {"startswith", Method::startswith}, {"endswith", Method::endswith},
      {"join", Method::join},
  };
  static const std::pair<std::string_view, Method> kDict[] = {
      {"keys", Method::keys}, {"values", Method::values}, {"items", Method::items}, {"get", Method::get}};
  auto make = [&](Method m) {
    return Value::object(Type::callable, std::make_shared<MethodObj>(obj, m, std::string(name)));
  };
  if (obj.is_string()) {
    for (const auto& [n, m] : kStr)
      if (n == name) return make(m);
  } else if (obj.is_dict()) {
    for (const auto& [n, m] : kDict)
      if (n == name) return make(m);
  } else if (obj.is_list() && obj.list_kind() != ListKind::generator && name == "count") {
    return make(Method::list_count);
  }
  return Value::undefined();
}

Value native_function(std::string name, NativeFunction fn) {
  return Value::object(Type::callable, std::make_shared<NativeObj>(std::move(name), std::move(fn)));
}

// Makes the functions that templates can call without a registration by the host. Each call
// returns new objects, so one caller's list does not share them with another's.
std::vector<std::pair<std::string, Value>> builtin_globals() {
  std::vector<std::pair<std::string, Value>> out;
  auto add = [&](const char* name, Builtin fn) {
    out.emplace_back(name, Value::object(Type::callable, std::make_shared<BuiltinObj>(name, fn)));
  };
  add("range", g_range);
  add("dict", g_dict);
  add("namespace", g_namespace);
  return out;
}

// The constructor and destructor are defined here because the header only declares Template, and a
// map of unique_ptr needs the full type to free its entries.
Environment::Environment() = default;
Environment::~Environment() = default;

void Environment::add_function(std::string name, NativeFunction fn) { functions_[std::move(name)] = std::move(fn); }

// The source is parsed before the map is touched, so a template with an error leaves an earlier
// one of the same name in place. A successful replacement frees the earlier one, and pointers from
// get_template() to it are then no longer valid.
Status Environment::add_template(std::string name, std::string_view source) {
  auto parsed = parse_template(name, source);
  if (!parsed) return std::move(parsed).error();
  templates_[std::move(name)] = std::move(parsed.value());
  return ok();
}

// The environment keeps ownership; the returned pointer is valid as long as the environment lives
// and the name is not added again.
Result<const Template*> Environment::get_template(std::string_view name) const {
  auto it = templates_.find(name);
  if (it == templates_.end()) return fail("template \"" + std::string(name) + "\" does not exist");
  return static_cast<const Template*>(it->second.get());
}

}  // namespace qm::local_ai::chat_template::jinja
