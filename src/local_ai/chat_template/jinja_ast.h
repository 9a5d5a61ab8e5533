// The parsed form of a template: expressions and statements, as jinja2's parser builds them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "local_ai/chat_template/jinja.h"

namespace qm::local_ai::chat_template::jinja {

class Interp;
struct Expr;
struct Stmt;
using ExprPtr = std::unique_ptr<Expr>;
using StmtPtr = std::unique_ptr<Stmt>;
using Body = std::vector<StmtPtr>;

using FilterFn = Value (*)(Interp& in, const Value& input, const Args& args);
using TestFn = bool (*)(Interp& in, const Value& input, const Args& args);

enum class ExprKind : uint8_t {
  constant,
  name,
  list,
  tuple,
  dict,       // items: key, value, key, value, ...
  getattr,    // target . name
  getitem,    // target [ items[0] ]
  slice,      // items: start, stop, step (each may be null)
  call,       // target ( items, kwargs, star, dstar )
  filter,     // target | name ( items, kwargs ); a null target takes the block's captured text
  test,       // target is [not] name ( items, kwargs )
  not_,       // items[0]
  neg,        // items[0]
  pos,        // items[0]
  binop,      // items[0] op items[1]
  compare,    // items[0] ops[0] items[1] ops[1] items[2] ...
  and_,       // items[0] and items[1]
  or_,        // items[0] or items[1]
  condexpr,   // items: condition, value when true, value when false (may be null)
  concat,     // items joined with ~
  nsref,      // name . attr, only as an assignment target
};

enum class BinOp : uint8_t { add, sub, mul, div, floordiv, mod, pow };
enum class CmpOp : uint8_t { eq, ne, lt, lteq, gt, gteq, in, notin };

struct Expr {
  ExprKind kind;
  uint8_t op = 0;
  bool negated = false;
  uint16_t depth = 1;  // height of the tree below this node
  int line = 0;
  Value value;
  std::string name;
  std::string attr;
  ExprPtr target;
  std::vector<ExprPtr> items;
  std::vector<std::pair<std::string, ExprPtr>> kwargs;
  std::vector<CmpOp> ops;
  ExprPtr star;
  ExprPtr dstar;
  FilterFn filter = nullptr;
  TestFn test = nullptr;
};

enum class StmtKind : uint8_t { output, print, if_, for_, set, set_block, macro, filter_block, break_, continue_ };

struct Stmt {
  StmtKind kind;
  int line = 0;
  std::string text;      // output
  ExprPtr expr;          // print value, set value, for iterable, set_block/filter_block filter chain
  ExprPtr target;        // set / for target
  ExprPtr condition;     // for ... if condition
  std::vector<std::pair<ExprPtr, Body>> branches;  // if / elif
  Body body;
  Body else_body;
  // macro
  std::string name;
  std::vector<std::string> params;
  std::vector<ExprPtr> defaults;  // for the last params
  bool uses_varargs = false;
  bool uses_kwargs = false;
};

struct Template {
  std::string name;
  Body body;
};

// Looks up built-in filters and tests by name (null when unknown).
FilterFn find_filter(std::string_view name);
TestFn find_test(std::string_view name);

Result<std::unique_ptr<Template>> parse_template(std::string name, std::string_view source);

}  // namespace qm::local_ai::chat_template::jinja
