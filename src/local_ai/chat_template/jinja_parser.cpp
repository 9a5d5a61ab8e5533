// Lexer and recursive-descent parser. The grammar, the precedence of operators and the handling of
// whitespace control follow jinja2's own lexer and parser, so templates mean the same here.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <stdexcept>

#include "local_ai/chat_template/jinja_ast.h"
#include "local_ai/chat_template/jinja_text.h"

namespace qm::local_ai::chat_template::jinja {
namespace {

// Deeper nesting than this is refused, so a hostile template cannot exhaust the stack.
constexpr int kMaxNesting = 300;
// Height limit for one expression tree. seal refuses a parent whose tallest child already has this
// height, so no sealed node is taller than 256 and the value fits the 16-bit depth it is stored
// in.
constexpr int kMaxExprHeight = 256;

// Thrown by the lexer and the parser alike and turned into a failed Result in parse_template. The
// message already ends with the line number when it is thrown.
struct ParseError {
  std::string message;
};

enum class Tok : uint8_t { data, var_begin, var_end, block_begin, block_end, name, string, integer, floating, op, eof };

enum class Op : uint8_t {
  add, sub, mul, div, floordiv, mod, pow, tilde, lbracket, rbracket, lparen, rparen, lbrace, rbrace,
  eq, ne, gt, gteq, lt, lteq, assign, dot, colon, pipe, comma, semicolon
};

// One unit passed from Lexer to Parser. op means something only when type is Tok::op; other tokens
// carry the default Op::add, so the type has to be tested before op is.
struct Token {
  Tok type;
  Op op = Op::add;
  int line = 1;
  std::string text;  // data, name, decoded string literal, operator text
  Value value;       // numbers
};

// Wording for error messages. Parser::unexpected replaces it with the quoted source text for names
// and operators, where the text says more than the kind.
const char* describe(const Token& t) {
  switch (t.type) {
    case Tok::data: return "template data";
    case Tok::var_begin: return "begin of print statement";
    case Tok::var_end: return "end of print statement";
    case Tok::block_begin: return "begin of statement block";
    case Tok::block_end: return "end of statement block";
    case Tok::name: return "name";
    case Tok::string: return "string";
    case Tok::integer: return "integer";
    case Tok::floating: return "float";
    case Tok::op: return "operator";
    case Tok::eof: return "end of template";
  }
  return "token";
}

// Covers the ASCII spaces without depending on the locale. Wider Unicode spaces inside a tag are
// handled in tag_tokens.
bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string rstrip_ws(std::string_view s) { return text::strip(s, std::nullopt, text::Side::right); }
std::string lstrip_ws(std::string_view s) { return text::strip(s, std::nullopt, text::Side::left); }

// Cuts the normalised source into data and tag tokens in one forward pass. An instance serves one
// run, since run moves the finished token list out.
class Lexer {
 public:
  explicit Lexer(std::string_view source) {
    // Newlines are normalised to "\n" and one trailing newline is dropped, as jinja2 does.
    src_.reserve(source.size());
    // "\r\n" and a lone "\r" both become one "\n", so later code has a single line ending to look
    // for. "a\r\nb\r" turns into "a\nb\n", and the step after the loop leaves "a\nb".
    for (size_t i = 0; i < source.size(); ++i) {
      if (source[i] == '\r') {
        src_.push_back('\n');
        if (i + 1 < source.size() && source[i + 1] == '\n') ++i;
      } else {
        src_.push_back(source[i]);
      }
    }
    if (!src_.empty() && src_.back() == '\n') src_.pop_back();
  }

  // Alternates between the text before a tag and the tag itself. lstrip_next carries a closing "-"
  // of one tag over to the text that follows it, which is cut in the next round.
  std::vector<Token> run() {
    bool lstrip_next = false;
    while (true) {
      size_t tag = find_tag(pos_);
      const size_t data_end = tag == std::string::npos ? src_.size() : tag;
      std::string data = src_.substr(pos_, data_end - pos_);
      char sign = 0;
      // The character right after the two opening ones is whitespace control, not an operator: "a
      // {{-5 }}" gives the data "a" and the integer 5, not -5. A "+" is stepped over and trims
      // nothing.
      if (tag != std::string::npos && tag + 2 < src_.size() && (src_[tag + 2] == '-' || src_[tag + 2] == '+'))
        sign = src_[tag + 2];
      if (lstrip_next) data = lstrip_ws(data);
      if (sign == '-') data = rstrip_ws(data);
      lstrip_next = false;
      // Trimming comes before this test, so text that was nothing but whitespace next to a "-"
      // leaves no token. The line is taken from where the text began before trimming.
      if (!data.empty()) push(Tok::data, std::move(data), pos_);
      if (tag == std::string::npos) break;
      const char kind = src_[tag + 1];
      pos_ = tag + 2 + (sign ? 1 : 0);
      if (kind == '#') {
        size_t end = src_.find("#}", pos_);
        if (end == std::string::npos) error(tag, "missing end of comment tag");
        // The end > pos_ test keeps one "-" from counting twice. In "{#-#}" the sign has moved
        // pos_ to 3 and "#}" is also found at 3, so the "-" trims the text before the comment but
        // not the text after it.
        lstrip_next = end > pos_ && src_[end - 1] == '-';
        pos_ = end + 2;
        continue;
      }
      // try_raw changes pos_ and lstrip_next only when it succeeds, so on false the same tag can
      // be read again as an ordinary block.
      if (kind == '%' && try_raw(tag, lstrip_next)) continue;
      lstrip_next = tag_tokens(kind == '%', tag);
    }
    // The parser relies on this closing token: it stops its cursor there and needs no other bounds
    // check on the list.
    push(Tok::eof, {}, src_.size());
    return std::move(tokens_);
  }

 private:
  // Position of the next "{{", "{%" or "{#". A "{" followed by anything else is plain text, and
  // the search goes on one character later.
  size_t find_tag(size_t from) const {
    for (size_t i = src_.find('{', from); i != std::string::npos; i = src_.find('{', i + 1)) {
      if (i + 1 < src_.size() && (src_[i + 1] == '{' || src_[i + 1] == '%' || src_[i + 1] == '#')) return i;
    }
    return std::string::npos;
  }

  // Counts newlines from the last position asked for, so all lookups together cost one pass over
  // the source. The count does not run backwards: an earlier position gets the line already
  // reached.
  int line_at(size_t pos) {
    for (; line_pos_ < pos && line_pos_ < src_.size(); ++line_pos_)
      if (src_[line_pos_] == '\n') ++line_;
    return line_;
  }

  [[noreturn]] void error(size_t pos, const std::string& what) {
    throw ParseError{what + " (line " + std::to_string(line_at(pos)) + ")"};
  }

  // Appends a token without a number value; lex_number fills in the value through tokens_.back()
  // right after its push.
  void push(Tok type, std::string text, size_t at, Op op = Op::add) {
    Token t;
    t.type = type;
    t.op = op;
    t.line = line_at(at);
    t.text = std::move(text);
    tokens_.push_back(std::move(t));
  }

  // "{% raw %}...{% endraw %}": the text between is data, taken as it is.
  bool try_raw(size_t tag, bool& lstrip_next) {
    // Works on local positions until the whole construct is matched, because pos_ must stay put
    // for the ordinary tag path when this turns out not to be a raw block.
    size_t p = pos_;
    while (p < src_.size() && ascii_space(src_[p])) ++p;
    // compare accepts a position equal to the length and then simply finds no match, so no bounds
    // test is needed. A longer name such as "rawx" passes here but is turned down below, where a
    // tag end has to follow.
    if (src_.compare(p, 3, "raw") != 0) return false;
    p += 3;
    size_t q = p;
    while (q < src_.size() && ascii_space(src_[q])) ++q;
    bool strip_after = false;
    if (src_.compare(q, 3, "-%}") == 0) {
      strip_after = true;
      q += 3;
    } else if (src_.compare(q, 2, "%}") == 0) {
      q += 2;
    } else {
      return false;
    }
    if (q == p && p < src_.size()) return false;
    // Find "{%" [-+] ws "endraw" ws ("-%}" | "%}" | "+%}").
    for (size_t at = src_.find("{%", q); at != std::string::npos; at = src_.find("{%", at + 2)) {
      size_t r = at + 2;
      char sign = 0;
      if (r < src_.size() && (src_[r] == '-' || src_[r] == '+')) sign = src_[r++];
      while (r < src_.size() && ascii_space(src_[r])) ++r;
      // Other tags inside the raw body are part of its text, so the search moves on to the next
      // "{%".
      if (src_.compare(r, 6, "endraw") != 0) continue;
      r += 6;
      while (r < src_.size() && ascii_space(src_[r])) ++r;
      bool strip_next = false;
      if (src_.compare(r, 3, "-%}") == 0) {
        strip_next = true;
        r += 3;
      } else if (src_.compare(r, 3, "+%}") == 0) {
        r += 3;
      } else if (src_.compare(r, 2, "%}") == 0) {
        r += 2;
      } else {
        continue;
      }
      // Three of the "-" signs act at different places: one ending the raw tag trims the start of
      // the body, one opening the endraw tag trims its end, and one closing endraw is handed to
      // the caller for the text after it. "{% raw -%} {{x}} {%- endraw %}" yields the data
      // "{{x}}".
      std::string data = src_.substr(q, at - q);
      if (strip_after) data = lstrip_ws(data);
      if (sign == '-') data = rstrip_ws(data);
      if (!data.empty()) push(Tok::data, std::move(data), q);
      pos_ = r;
      lstrip_next = strip_next;
      return true;
    }
    error(tag, "missing end of raw directive");
  }

  // Tokens of one "{{ ... }}" or "{% ... %}"; returns whether the tag ended with "-".
  bool tag_tokens(bool block, size_t tag) {
    push(block ? Tok::block_begin : Tok::var_begin, {}, tag);
    // Opening brackets not yet closed within this tag. While there is one, a tag end is not looked
    // for.
    std::vector<char> balance;
    while (true) {
      while (pos_ < src_.size()) {
        if (ascii_space(src_[pos_])) {
          ++pos_;
          continue;
        }
        size_t k = pos_;
        // Only a byte outside ASCII is worth decoding here. k is a copy, so pos_ moves only if the
        // decoded character proves to be a space.
        if (static_cast<unsigned char>(src_[pos_]) >= 0x80 && text::is_space(text::next_code_point(src_, k))) {
          pos_ = k;
          continue;
        }
        break;
      }
      if (pos_ >= src_.size()) error(tag, "unexpected end of template");
      // With a bracket open, "}}" is two closing braces and not the end of the tag. In "{{ {'a':
      // {}} }}" the first "}}" pops the two dict braces from balance, and the second one, with
      // balance empty, ends the print statement.
      if (balance.empty()) {
        const char* close = block ? "%}" : "}}";
        // Tested before operators are read, or the "-" of "-}}" would become a minus with no
        // operand after it.
        if (src_[pos_] == '-' && src_.compare(pos_ + 1, 2, close) == 0) {
          push(block ? Tok::block_end : Tok::var_end, {}, pos_);
          pos_ += 3;
          return true;
        }
        // The "+" form exists for blocks alone; in a print statement a "+" is left to the operator
        // table.
        if (block && src_.compare(pos_, 3, "+%}") == 0) {
          push(Tok::block_end, {}, pos_);
          pos_ += 3;
          return false;
        }
        if (src_.compare(pos_, 2, close) == 0) {
          push(block ? Tok::block_end : Tok::var_end, {}, pos_);
          pos_ += 2;
          return false;
        }
      }
      if (lex_number()) continue;
      const char c = src_[pos_];
      if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
        size_t start = pos_;
        while (pos_ < src_.size() && (std::isalnum(static_cast<unsigned char>(src_[pos_])) || src_[pos_] == '_'))
          ++pos_;
        push(Tok::name, src_.substr(start, pos_ - start), start);
        continue;
      }
      if (c == '\'' || c == '"') {
        lex_string(c);
        continue;
      }
      lex_operator(balance);
    }
  }

  // Returns false without moving when no digit stands at pos_. Otherwise it tries a float first
  // and falls back to an integer, since the digits before a "." or an exponent look the same in
  // both.
  bool lex_number() {
    const size_t start = pos_;
    auto digit = [&](size_t i) { return i < src_.size() && std::isdigit(static_cast<unsigned char>(src_[i])); };
    if (!digit(start)) return false;
    // digits with single underscores between them
    auto digits = [&](size_t i) {
      if (!digit(i)) return i;
      ++i;
      while (true) {
        if (digit(i)) {
          ++i;
        } else if (i < src_.size() && src_[i] == '_' && digit(i + 1)) {
          // An underscore is taken together with the digit after it, so "1_000" is read whole
          // while "1__0" and "1_" stop after the 1.
          i += 2;
        } else {
          return i;
        }
      }
    };
    // Digits straight after a dot are an index and not the start of a float. In "x.1.2" this makes
    // the integers 1 and 2 with a dot between them, where a float 1.2 would break the nested
    // lookup.
    const bool after_dot = start > 0 && src_[start - 1] == '.';
    if (!after_dot) {
      size_t i = digits(start);
      size_t frac_end = i;
      bool is_float = false;
      // The dot belongs to the number only if a digit follows; otherwise it stays an operator, as
      // in an attribute lookup on an integer.
      if (i < src_.size() && src_[i] == '.' && digit(i + 1)) {
        frac_end = digits(i + 1);
        is_float = true;
      }
      size_t exp_end = frac_end;
      // The exponent counts only when complete: "2e3" is a float, while in "2e" the integer 2 ends
      // before the "e", which is then read as a name.
      if (frac_end < src_.size() && (src_[frac_end] == 'e' || src_[frac_end] == 'E')) {
        size_t j = frac_end + 1;
        if (j < src_.size() && (src_[j] == '+' || src_[j] == '-')) ++j;
        if (digit(j)) {
          exp_end = digits(j);
          is_float = true;
        }
      }
      if (is_float) {
        std::string num;
        // strtod would stop at an underscore, so they are dropped first: "1_0.5" is converted from
        // "10.5".
        for (size_t k = start; k < exp_end; ++k)
          if (src_[k] != '_') num.push_back(src_[k]);
        push(Tok::floating, num, start);
        tokens_.back().value = Value::floating(std::strtod(num.c_str(), nullptr));
        pos_ = exp_end;
        return true;
      }
    }
    // Integers: 0b.., 0o.., 0x.., decimal without leading zeros, or zeros.
    int base = 10;
    size_t i = start;
    std::string num;
    // strchr also matches the terminating zero of its string, so a zero byte in the source has to
    // be ruled out separately.
    if (src_[start] == '0' && start + 1 < src_.size() && std::strchr("bBoOxX", src_[start + 1]) &&
        src_[start + 1] != '\0') {
      const char b = static_cast<char>(std::tolower(static_cast<unsigned char>(src_[start + 1])));
      base = b == 'b' ? 2 : b == 'o' ? 8 : 16;
      i = start + 2;
      auto ok = [&](char ch) {
        if (base == 2) return ch == '0' || ch == '1';
        if (base == 8) return ch >= '0' && ch <= '7';
        return std::isxdigit(static_cast<unsigned char>(ch)) != 0;
      };
      // An underscore may also follow the prefix directly: "0x_ff" collects "ff" and becomes 255.
      while (i < src_.size()) {
        if (ok(src_[i])) {
          num.push_back(src_[i++]);
        } else if (src_[i] == '_' && i + 1 < src_.size() && ok(src_[i + 1])) {
          ++i;
        } else {
          break;
        }
      }
      // A prefix without digits is no prefix. "0xg" falls back to decimal, gives the integer 0 and
      // leaves "xg" to be read as a name.
      if (num.empty()) {
        base = 10;
        i = start;
      }
    }
    if (base == 10) {
      num.clear();
      // After a leading zero only further zeros belong to the number. "007" therefore becomes the
      // integer 0 followed by the integer 7, and the parser refuses two operands in a row.
      if (src_[start] == '0') {
        i = start + 1;
        num = "0";
        while (i < src_.size()) {
          if (src_[i] == '0') {
            ++i;
          } else if (src_[i] == '_' && i + 1 < src_.size() && src_[i + 1] == '0') {
            i += 2;
          } else {
            break;
          }
        }
      } else {
        i = digits(start);
        for (size_t k = start; k < i; ++k)
          if (src_[k] != '_') num.push_back(src_[k]);
      }
    }
    // strtoll returns a clamped value on overflow and reports it through errno alone, which it
    // does not reset on success; a stale ERANGE would otherwise reject a good literal. A sign is a
    // separate operator, so the largest literal accepted is 9223372036854775807.
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(num.c_str(), &end, base);
    if (errno == ERANGE) error(start, "integer literal too large");
    push(Tok::integer, src_.substr(start, i - start), start);
    tokens_.back().value = Value::integer(v);
    pos_ = i;
    return true;
  }

  // Finds the closing quote first and decodes the escapes afterwards. The string may span lines.
  void lex_string(char quote) {
    const size_t start = pos_;
    size_t i = pos_ + 1;
    while (i < src_.size() && src_[i] != quote) {
      // Steps over the escaped character too, so a backslash before a quote does not end the
      // string. A backslash at the very end moves i past the source, which the >= test after the
      // loop catches.
      if (src_[i] == '\\') ++i;
      ++i;
    }
    if (i >= src_.size()) error(start, "unexpected end of string");
    auto decoded = text::decode_literal(std::string_view(src_).substr(start + 1, i - start - 1));
    if (!decoded) error(start, decoded.message());
    push(Tok::string, std::move(decoded.value()), start);
    pos_ = i + 1;
  }

  // Reads one operator and keeps balance in step with the brackets, which is what lets tag_tokens
  // tell a closing brace from a tag end.
  void lex_operator(std::vector<char>& balance) {
    // The first match wins, so the two-character operators must stay ahead of their one-character
    // prefixes; with "*" first, "**" would come out as two multiplications.
    static const std::pair<const char*, Op> kOps[] = {
        {"//", Op::floordiv}, {"**", Op::pow}, {"==", Op::eq}, {"!=", Op::ne}, {">=", Op::gteq},
        {"<=", Op::lteq},     {"+", Op::add},  {"-", Op::sub}, {"/", Op::div}, {"*", Op::mul},
        {"%", Op::mod},       {"~", Op::tilde}, {"[", Op::lbracket}, {"]", Op::rbracket},
        {"(", Op::lparen},    {")", Op::rparen}, {"{", Op::lbrace}, {"}", Op::rbrace}, {">", Op::gt},
        {"<", Op::lt},        {"=", Op::assign}, {".", Op::dot}, {":", Op::colon}, {"|", Op::pipe},
        {",", Op::comma},     {";", Op::semicolon},
    };
    for (const auto& [textop, op] : kOps) {
      const size_t n = std::strlen(textop);
      if (src_.compare(pos_, n, textop) != 0) continue;
      if (n == 1 && (textop[0] == '(' || textop[0] == '[' || textop[0] == '{')) {
        balance.push_back(textop[0]);
      } else if (n == 1 && (textop[0] == ')' || textop[0] == ']' || textop[0] == '}')) {
        const char open = textop[0] == ')' ? '(' : textop[0] == ']' ? '[' : '{';
        // A closing bracket must match the innermost open one. "(]" fails here, and so does a lone
        // "}" in a tag with nothing open.
        if (balance.empty() || balance.back() != open) error(pos_, std::string("unexpected '") + textop + "'");
        balance.pop_back();
      }
      push(Tok::op, textop, pos_, op);
      pos_ += n;
      return;
    }
    // Decodes a whole character for the message, since one byte of a longer UTF-8 sequence would
    // make it invalid text.
    size_t k = pos_;
    std::string ch;
    text::append_code_point(ch, text::next_code_point(src_, k));
    error(pos_, "unexpected char '" + ch + "'");
  }

  // The normalised copy of the source; positions in this class index into it and not into the text
  // passed in.
  std::string src_;
  size_t pos_ = 0;
  // line_ is the line number at line_pos_; line_at moves the two together.
  size_t line_pos_ = 0;
  int line_ = 1;
  std::vector<Token> tokens_;
};

// Builds the tree from the token list by recursive descent. Expression methods call each other
// from the loosest binding to the tightest: conditional, or, and, not, comparison, plus and minus,
// "~", multiplication, "**", sign, then lookups, calls and filters. Recursion is limited by
// DepthGuard and the height of loop-built chains by seal.
class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : toks_(std::move(tokens)) {}

  // Without end tokens subparse runs to the end of the template, so a stray "{% endif %}" reaches
  // parse_statement and is reported as an unknown tag.
  Body parse() {
    Body body = subparse({});
    if (cur().type != Tok::eof) fail("unexpected " + std::string(describe(cur())));
    return body;
  }

 private:
  // ----- token stream
  const Token& cur() const { return toks_[i_]; }
  // One token of lookahead; on the last token it gives that token again.
  const Token& look() const { return toks_[i_ + 1 < toks_.size() ? i_ + 1 : i_]; }
  // Returns the token it steps over and stays on the last one, eof. The reference remains valid
  // while parsing goes on, because the token list is not changed after construction; many callers
  // use it after further calls.
  const Token& next() {
    const Token& t = toks_[i_];
    if (i_ + 1 < toks_.size()) ++i_;
    return t;
  }
  bool is_op(Op op) const { return cur().type == Tok::op && cur().op == op; }
  // Keywords are ordinary name tokens, recognised by their text at the places that expect them.
  // The type test keeps a string literal "if" from passing as the keyword.
  bool is_name(std::string_view n) const { return cur().type == Tok::name && cur().text == n; }
  bool is_name_any(std::initializer_list<std::string_view> names) const {
    for (auto n : names)
      if (is_name(n)) return true;
    return false;
  }
  bool skip_op(Op op) {
    if (!is_op(op)) return false;
    next();
    return true;
  }
  bool skip_name(std::string_view n) {
    if (!is_name(n)) return false;
    next();
    return true;
  }

  // Reports the line of the token the parser stands on, which can be later than the start of the
  // construct that failed.
  [[noreturn]] void fail(const std::string& what) const {
    throw ParseError{what + " (line " + std::to_string(cur().line) + ")"};
  }
  [[noreturn]] void unexpected(const char* expected) const {
    std::string got = describe(cur());
    if (cur().type == Tok::name || cur().type == Tok::op) got = "'" + cur().text + "'";
    if (cur().type == Tok::eof) fail(std::string("unexpected end of template, expected ") + expected);
    fail(std::string("expected ") + expected + ", got " + got);
  }
  void expect_op(Op op, const char* what) {
    if (!skip_op(op)) unexpected(what);
  }
  void expect_type(Tok t, const char* what) {
    if (cur().type != t) unexpected(what);
    next();
  }
  const Token& expect_name(const char* what = "name") {
    if (cur().type != Tok::name) unexpected(what);
    return next();
  }
  void expect_keyword(std::string_view n) {
    // The temporary string lives until the call ends, long enough for its text to be copied into
    // the error.
    if (!is_name(n)) unexpected(std::string("'").append(n).append("'").c_str());
    next();
  }

  // Counts one level of recursion for as long as it lives. All guards share depth_, so nested
  // bodies and nested expressions draw on the same limit. When the constructor throws, its
  // destructor does not run and the count stays raised, which is harmless because the parse is
  // given up.
  struct DepthGuard {
    explicit DepthGuard(Parser& p) : p_(p) {
      if (++p_.depth_ > kMaxNesting) p_.fail("template nests too deeply");
    }
    ~DepthGuard() { --p_.depth_; }
    Parser& p_;
  };

  // Starts a node. One that gets children has to pass through seal once they are in place, or its
  // height would not be recorded.
  ExprPtr make(ExprKind kind, int line) {
    auto e = std::make_unique<Expr>();
    e->kind = kind;
    e->line = line;
    return e;
  }

  // Records the height of a finished node. Long chains (a.b.c..., a + b + c ..., x|f|g...) are
  // built by loops rather than recursion, so their height is bounded here: evaluating and freeing
  // the tree recurse over it.
  ExprPtr seal(ExprPtr e) {
    int height = 0;
    auto see = [&](const ExprPtr& child) {
      // Children may be null: an omitted slice bound, a conditional without else, or the target of
      // a filter on a block.
      if (child) height = std::max<int>(height, child->depth);
    };
    see(e->target);
    see(e->star);
    see(e->dstar);
    for (const auto& item : e->items) see(item);
    for (const auto& kw : e->kwargs) see(kw.second);
    // A child of height 255 gives a node of height 256, the tallest allowed; a child of 256 is
    // refused.
    if (height >= kMaxExprHeight) fail("template nests too deeply");
    e->depth = static_cast<uint16_t>(height + 1);
    return e;
  }

  // ----- statements
  Body subparse(std::initializer_list<std::string_view> end_tokens) {
    // One level for each body nested in another, released when the body returns.
    DepthGuard guard(*this);
    Body body;
    while (cur().type != Tok::eof) {
      const Token& t = cur();
      if (t.type == Tok::data) {
        auto s = std::make_unique<Stmt>();
        s->kind = StmtKind::output;
        s->line = t.line;
        s->text = t.text;
        body.push_back(std::move(s));
        next();
      } else if (t.type == Tok::var_begin) {
        next();
        auto s = std::make_unique<Stmt>();
        s->kind = StmtKind::print;
        s->line = t.line;
        // A bare comma list is allowed, so "{{ 1, 2 }}" prints a tuple, while an empty print
        // statement is an error.
        s->expr = parse_tuple(false, true, {}, false);
        expect_type(Tok::var_end, "end of print statement");
        body.push_back(std::move(s));
      } else if (t.type == Tok::block_begin) {
        next();
        // The opening of the end tag is consumed but its name is still the current token, so the
        // caller can tell "else" from "endfor" or "endif".
        if (end_tokens.size() && is_name_any(end_tokens)) return body;
        body.push_back(parse_statement());
        // Compound statements return after their closing keyword but before its "%}". That last
        // token is taken here, for simple and compound tags alike.
        expect_type(Tok::block_end, "end of statement block");
      } else {
        fail("unexpected " + std::string(describe(t)));
      }
    }
    return body;
  }

  // Finishes the opening tag, with an optional colon before its end, and reads the body up to one
  // of end_tokens. With drop_needle the end keyword is consumed; without it the caller has to read
  // it to choose what comes next.
  Body parse_statements(std::initializer_list<std::string_view> end_tokens, bool drop_needle) {
    skip_op(Op::colon);
    expect_type(Tok::block_end, "end of statement block");
    Body body = subparse(end_tokens);
    // subparse returns quietly at the end of the template, so a body that was not closed is
    // detected here.
    if (cur().type == Tok::eof) {
      std::string names;
      for (auto n : end_tokens) names += (names.empty() ? "'" : " or '") + std::string(n) + "'";
      fail("unexpected end of template, expected " + names);
    }
    if (drop_needle) next();
    return body;
  }

  StmtPtr parse_statement() {
    if (cur().type != Tok::name) fail("tag name expected");
    const std::string& tag = cur().text;
    if (tag == "for") return parse_for();
    if (tag == "if") return parse_if();
    if (tag == "set") return parse_set();
    if (tag == "macro") return parse_macro();
    if (tag == "filter") return parse_filter_block();
    if (tag == "break" || tag == "continue") {
      // Checked while parsing, so a misplaced break fails even if the branch holding it would not
      // run.
      if (loop_depth_ == 0) fail("'" + tag + "' outside of a loop");
      auto s = std::make_unique<Stmt>();
      s->kind = tag == "break" ? StmtKind::break_ : StmtKind::continue_;
      s->line = cur().line;
      next();
      return s;
    }
    fail("unknown tag '" + tag + "'");
  }

  StmtPtr parse_for() {
    auto s = std::make_unique<Stmt>();
    s->kind = StmtKind::for_;
    s->line = next().line;
    // The target is read from primary expressions, so "in" is left for the next step. A full
    // expression would take "x in items" as a membership test.
    s->target = parse_assign_target(true, false, {"in"}, false);
    expect_keyword("in");
    // Conditional expressions are switched off here, because an "if" after the items is the loop's
    // own filter and not the start of "a if b else c".
    s->expr = parse_tuple(false, false, {"recursive"}, false);
    if (skip_name("if")) s->condition = parse_expression(true);
    if (is_name("recursive")) fail("recursive loops are not supported");
    // Raised for the loop body alone. The else body is parsed after the count is restored, so a
    // break there needs another loop around this one.
    ++loop_depth_;
    s->body = parse_statements({"endfor", "else"}, false);
    --loop_depth_;
    if (next().text != "endfor") s->else_body = parse_statements({"endfor"}, true);
    return s;
  }

  StmtPtr parse_if() {
    auto s = std::make_unique<Stmt>();
    s->kind = StmtKind::if_;
    s->line = next().line;
    // One round for each test with its body. "{% if a %}1{% elif b %}2{% else %}3{% endif %}"
    // gives two branches and an else_body; "else" ends the loop, so nothing but "endif" is
    // accepted after it.
    while (true) {
      ExprPtr test = parse_tuple(false, false, {}, false);
      Body body = parse_statements({"elif", "else", "endif"}, false);
      s->branches.emplace_back(std::move(test), std::move(body));
      const Token& t = next();
      if (t.text == "elif") continue;
      if (t.text == "else") s->else_body = parse_statements({"endif"}, true);
      break;
    }
    return s;
  }

  StmtPtr parse_set() {
    auto s = std::make_unique<Stmt>();
    s->line = next().line;
    s->target = parse_assign_target(true, false, {}, true);
    // The "=" decides the form: with it the value is an expression, without it the text up to
    // "endset", passed through any filters written after the target.
    if (skip_op(Op::assign)) {
      s->kind = StmtKind::set;
      s->expr = parse_tuple(false, true, {}, false);
      return s;
    }
    s->kind = StmtKind::set_block;
    s->expr = parse_filter(nullptr, false);
    // The body is a unit of its own: a break or continue in it may refer to a loop opened inside
    // it but not to one around the set tag. The outer count comes back afterwards.
    int saved = loop_depth_;
    loop_depth_ = 0;
    s->body = parse_statements({"endset"}, true);
    loop_depth_ = saved;
    return s;
  }

  StmtPtr parse_macro() {
    auto s = std::make_unique<Stmt>();
    s->kind = StmtKind::macro;
    s->line = next().line;
    s->name = expect_name("macro name").text;
    expect_op(Op::lparen, "'('");
    while (!is_op(Op::rparen)) {
      if (!s->params.empty()) expect_op(Op::comma, "','");
      const Token& p = expect_name("parameter name");
      // parse_primary reads these words as constants, so a parameter with such a name could not be
      // reached from the body.
      if (p.text == "true" || p.text == "false" || p.text == "none" || p.text == "True" || p.text == "False" ||
          p.text == "None")
        fail("cannot assign to " + p.text);
      s->params.push_back(p.text);
      if (skip_op(Op::assign)) {
        // Defaults belong to the last parameters. For (a, b=1, c=2) there are three params and two
        // defaults, and the check below keeps that alignment by refusing a plain parameter after
        // one with a default.
        s->defaults.push_back(parse_expression(true));
      } else if (!s->defaults.empty()) {
        fail("non-default argument follows default argument");
      }
    }
    next();
    // Pushed after the parameter list, so a name in a default expression is credited to an
    // enclosing macro and not to this one. The raw pointer stays valid because s owns the
    // statement until after the pop.
    macros_.push_back(s.get());
    int saved = loop_depth_;
    loop_depth_ = 0;
    s->body = parse_statements({"endmacro"}, true);
    loop_depth_ = saved;
    macros_.pop_back();
    return s;
  }

  StmtPtr parse_filter_block() {
    auto s = std::make_unique<Stmt>();
    s->kind = StmtKind::filter_block;
    s->line = next().line;
    // The first filter stands without a "|", as in "{% filter upper|trim %}". Its target is null,
    // which marks the block's text as the input.
    s->expr = parse_filter(nullptr, true);
    s->body = parse_statements({"endfilter"}, true);
    return s;
  }

  ExprPtr parse_assign_target(bool with_tuple, bool name_only, std::initializer_list<std::string_view> extra_end,
                              bool with_namespace) {
    ExprPtr target;
    // Needs the lookahead to tell "ns.attr" from a plain name. This form is offered to set alone;
    // a for target passes false.
    if (with_namespace && cur().type == Tok::name && look().type == Tok::op && look().op == Op::dot) {
      target = make(ExprKind::nsref, cur().line);
      target->name = next().text;
      next();
      target->attr = expect_name("attribute name").text;
    } else if (name_only) {
      target = make(ExprKind::name, cur().line);
      target->name = expect_name().text;
    } else {
      target = with_tuple ? parse_tuple(true, true, extra_end, false) : parse_primary();
    }
    check_assignable(*target);
    return target;
  }

  // Accepts names, namespace attributes and tuples of these at any depth, so "a, (b, c)" passes
  // while a constant, a call or a subscript is refused.
  void check_assignable(const Expr& e) {
    if (e.kind == ExprKind::name || e.kind == ExprKind::nsref) return;
    if (e.kind == ExprKind::tuple) {
      for (const auto& item : e.items) check_assignable(*item);
      return;
    }
    fail("cannot assign to this expression");
  }

  // ----- expressions
  bool is_tuple_end(std::initializer_list<std::string_view> extra_end) const {
    // Tokens that may follow a trailing comma. Without this test "1," would go on to ask for
    // another expression.
    if (cur().type == Tok::var_end || cur().type == Tok::block_end || cur().type == Tok::eof) return true;
    if (cur().type == Tok::op && cur().op == Op::rparen) return true;
    for (auto n : extra_end)
      if (is_name(n)) return true;
    return false;
  }

  // Returns a lone expression as it is and builds a tuple once a comma has been seen: "(1)" is 1
  // and "(1,)" a tuple of one. An empty list is a tuple only with explicit_parentheses, for "()".
  ExprPtr parse_tuple(bool simplified, bool with_condexpr, std::initializer_list<std::string_view> extra_end,
                      bool explicit_parentheses) {
    const int line = cur().line;
    std::vector<ExprPtr> args;
    bool is_tuple = false;
    while (true) {
      if (!args.empty()) expect_op(Op::comma, "','");
      if (is_tuple_end(extra_end)) break;
      args.push_back(simplified ? parse_primary() : parse_expression(with_condexpr));
      if (is_op(Op::comma)) {
        is_tuple = true;
      } else {
        break;
      }
    }
    if (!is_tuple) {
      if (!args.empty()) return std::move(args[0]);
      if (!explicit_parentheses) unexpected("an expression");
    }
    auto e = make(ExprKind::tuple, line);
    e->items = std::move(args);
    return seal(std::move(e));
  }

  // with_condexpr is false where an "if" after the expression belongs to the surrounding
  // statement.
  ExprPtr parse_expression(bool with_condexpr) {
    DepthGuard guard(*this);
    return with_condexpr ? parse_condexpr() : parse_or();
  }

  ExprPtr parse_condexpr() {
    ExprPtr expr1 = parse_or();
    while (is_name("if")) {
      const int line = next().line;
      ExprPtr cond = parse_or();
      ExprPtr otherwise;
      // The else part takes in further conditionals, so "a if c else b if d else e" groups as a if
      // c else (b if d else e). Without an else, otherwise stays null.
      if (skip_name("else")) otherwise = parse_condexpr();
      auto e = make(ExprKind::condexpr, line);
      // The items are stored as condition, value if true, value if false, which is not the order
      // they are written in.
      e->items.push_back(std::move(cond));
      e->items.push_back(std::move(expr1));
      e->items.push_back(std::move(otherwise));
      expr1 = seal(std::move(e));
    }
    return expr1;
  }

  ExprPtr binary(ExprKind kind, int line, ExprPtr left, ExprPtr right, uint8_t op = 0) {
    auto e = make(kind, line);
    e->op = op;
    e->items.push_back(std::move(left));
    e->items.push_back(std::move(right));
    return seal(std::move(e));
  }

  ExprPtr parse_or() {
    ExprPtr left = parse_and();
    // Growing the left side in a loop makes the chain left-associative: "a or b or c" is (a or b)
    // or c.
    while (is_name("or")) {
      const int line = next().line;
      left = binary(ExprKind::or_, line, std::move(left), parse_and());
    }
    return left;
  }

  ExprPtr parse_and() {
    ExprPtr left = parse_not();
    while (is_name("and")) {
      const int line = next().line;
      left = binary(ExprKind::and_, line, std::move(left), parse_not());
    }
    return left;
  }

  // Binds looser than comparisons, so "not a == b" negates the whole comparison. Repeated nots
  // recurse, hence the guard.
  ExprPtr parse_not() {
    if (is_name("not")) {
      DepthGuard guard(*this);
      const int line = next().line;
      auto e = make(ExprKind::not_, line);
      e->items.push_back(parse_not());
      return seal(std::move(e));
    }
    return parse_compare();
  }

  // A chain becomes a single node with one more operand than operators: "1 < x <= 5" holds the
  // items 1, x, 5 and the ops lt, lteq.
  ExprPtr parse_compare() {
    const int line = cur().line;
    ExprPtr first = parse_math1();
    std::vector<CmpOp> ops;
    std::vector<ExprPtr> operands;
    while (true) {
      CmpOp op;
      if (cur().type == Tok::op && (cur().op == Op::eq || cur().op == Op::ne || cur().op == Op::lt ||
                                     cur().op == Op::lteq || cur().op == Op::gt || cur().op == Op::gteq)) {
        switch (next().op) {
          case Op::eq: op = CmpOp::eq; break;
          case Op::ne: op = CmpOp::ne; break;
          case Op::lt: op = CmpOp::lt; break;
          case Op::lteq: op = CmpOp::lteq; break;
          case Op::gt: op = CmpOp::gt; break;
          default: op = CmpOp::gteq; break;
        }
      } else if (skip_name("in")) {
        op = CmpOp::in;
      } else if (is_name("not") && look().type == Tok::name && look().text == "in") {
        next();
        next();
        op = CmpOp::notin;
      } else {
        break;
      }
      ops.push_back(op);
      operands.push_back(parse_math1());
    }
    if (ops.empty()) return first;
    auto e = make(ExprKind::compare, line);
    e->items.push_back(std::move(first));
    for (auto& o : operands) e->items.push_back(std::move(o));
    e->ops = std::move(ops);
    return seal(std::move(e));
  }

  // Binds looser than "~", so "a + b ~ c" adds a to the joined text of b and c.
  ExprPtr parse_math1() {
    ExprPtr left = parse_concat();
    while (is_op(Op::add) || is_op(Op::sub)) {
      const Token& t = next();
      const auto op = static_cast<uint8_t>(t.op == Op::add ? BinOp::add : BinOp::sub);
      left = binary(ExprKind::binop, t.line, std::move(left), parse_concat(), op);
    }
    return left;
  }

  // Joins a whole run of "~" into one node, so a long run adds one level of height instead of one
  // for each operand.
  ExprPtr parse_concat() {
    const int line = cur().line;
    ExprPtr first = parse_math2();
    if (!is_op(Op::tilde)) return first;
    auto e = make(ExprKind::concat, line);
    e->items.push_back(std::move(first));
    while (skip_op(Op::tilde)) e->items.push_back(parse_math2());
    return seal(std::move(e));
  }

  ExprPtr parse_math2() {
    ExprPtr left = parse_pow();
    while (is_op(Op::mul) || is_op(Op::div) || is_op(Op::floordiv) || is_op(Op::mod)) {
      const Token& t = next();
      BinOp op = t.op == Op::mul ? BinOp::mul : t.op == Op::div ? BinOp::div
                 : t.op == Op::floordiv ? BinOp::floordiv : BinOp::mod;
      left = binary(ExprKind::binop, t.line, std::move(left), parse_pow(), static_cast<uint8_t>(op));
    }
    return left;
  }

  // Groups from the left, unlike Python: "2 ** 3 ** 2" is (2 ** 3) ** 2, which is 64 and not 512.
  // A sign binds tighter still, so "-2 ** 2" is 4.
  ExprPtr parse_pow() {
    ExprPtr left = parse_unary(true);
    while (is_op(Op::pow)) {
      const int line = next().line;
      left = binary(ExprKind::binop, line, std::move(left), parse_unary(true), static_cast<uint8_t>(BinOp::pow));
    }
    return left;
  }

  ExprPtr parse_unary(bool with_filter) {
    DepthGuard guard(*this);
    ExprPtr node;
    if (is_op(Op::sub) || is_op(Op::add)) {
      const Token& t = next();
      node = make(t.op == Op::sub ? ExprKind::neg : ExprKind::pos, t.line);
      // The operand is read without its filters, which are applied after the sign: "-1|abs" is the
      // filter over -1. Lookups do belong to the operand, so "-x.y" negates x.y.
      node->items.push_back(parse_unary(false));
      node = seal(std::move(node));
    } else {
      node = parse_primary();
    }
    node = parse_postfix(std::move(node));
    if (with_filter) node = parse_filter_expr(std::move(node));
    return node;
  }

  ExprPtr parse_primary() {
    DepthGuard guard(*this);
    const Token& t = cur();
    if (t.type == Tok::name) {
      next();
      if (t.text == "true" || t.text == "True" || t.text == "false" || t.text == "False") {
        auto e = make(ExprKind::constant, t.line);
        e->value = Value::boolean(t.text == "true" || t.text == "True");
        return e;
      }
      if (t.text == "none" || t.text == "None") {
        auto e = make(ExprKind::constant, t.line);
        e->value = Value::none();
        return e;
      }
      auto e = make(ExprKind::name, t.line);
      e->name = t.text;
      // Marks the innermost macro being parsed. Attribute, filter and keyword argument names do
      // not pass through here, so they do not set the flag.
      if (!macros_.empty() && t.text == "varargs") macros_.back()->uses_varargs = true;
      if (!macros_.empty() && t.text == "kwargs") macros_.back()->uses_kwargs = true;
      return e;
    }
    if (t.type == Tok::string) {
      // Adjacent string literals are joined into one constant, as in Python: 'a' 'b' is "ab".
      std::string s = next().text;
      while (cur().type == Tok::string) s += next().text;
      auto e = make(ExprKind::constant, t.line);
      e->value = Value::string(std::move(s));
      return e;
    }
    if (t.type == Tok::integer || t.type == Tok::floating) {
      auto e = make(ExprKind::constant, t.line);
      e->value = next().value;
      return e;
    }
    if (is_op(Op::lparen)) {
      next();
      ExprPtr e = parse_tuple(false, true, {}, true);
      expect_op(Op::rparen, "')'");
      return e;
    }
    if (is_op(Op::lbracket)) {
      auto e = make(ExprKind::list, next().line);
      // Allows one comma after the last element; a comma with nothing before it fails as a missing
      // expression.
      while (!is_op(Op::rbracket)) {
        if (!e->items.empty()) expect_op(Op::comma, "','");
        if (is_op(Op::rbracket)) break;
        e->items.push_back(parse_expression(true));
      }
      expect_op(Op::rbracket, "']'");
      return seal(std::move(e));
    }
    if (is_op(Op::lbrace)) {
      // Keys and values alternate in items, so {'a': 1, 'b': 2} holds four of them and the count
      // stays even.
      auto e = make(ExprKind::dict, next().line);
      while (!is_op(Op::rbrace)) {
        if (!e->items.empty()) expect_op(Op::comma, "','");
        if (is_op(Op::rbrace)) break;
        e->items.push_back(parse_expression(true));
        expect_op(Op::colon, "':'");
        e->items.push_back(parse_expression(true));
      }
      expect_op(Op::rbrace, "'}'");
      return seal(std::move(e));
    }
    unexpected("an expression");
  }

  ExprPtr parse_postfix(ExprPtr node) {
    while (true) {
      if (is_op(Op::dot) || is_op(Op::lbracket)) {
        node = parse_subscript(std::move(node));
      } else if (is_op(Op::lparen)) {
        node = parse_call(std::move(node));
      } else {
        return node;
      }
    }
  }

  // The outer loop for what may follow a value once its lookups are done. An opening parenthesis
  // seen here comes after a complete filter or test and calls its result.
  ExprPtr parse_filter_expr(ExprPtr node) {
    while (true) {
      if (is_op(Op::pipe)) {
        node = parse_filter(std::move(node), false);
      } else if (is_name("is")) {
        node = parse_test(std::move(node));
      } else if (is_op(Op::lparen)) {
        node = parse_call(std::move(node));
      } else {
        return node;
      }
    }
  }

  ExprPtr parse_subscript(ExprPtr node) {
    DepthGuard guard(*this);
    const Token& t = next();
    if (t.op == Op::dot) {
      const Token& attr = cur();
      if (attr.type == Tok::name) {
        next();
        auto e = make(ExprKind::getattr, t.line);
        e->target = std::move(node);
        e->name = attr.text;
        return seal(std::move(e));
      }
      // "x.0" is an item lookup with the integer 0, the same node as "x[0]".
      if (attr.type != Tok::integer) unexpected("name or number");
      auto e = make(ExprKind::getitem, t.line);
      e->target = std::move(node);
      auto idx = make(ExprKind::constant, attr.line);
      idx->value = next().value;
      e->items.push_back(std::move(idx));
      return seal(std::move(e));
    }
    std::vector<ExprPtr> args;
    while (!is_op(Op::rbracket)) {
      if (!args.empty()) {
        expect_op(Op::comma, "','");
        if (is_op(Op::rbracket)) break;
      }
      args.push_back(parse_subscribed());
    }
    expect_op(Op::rbracket, "']'");
    auto e = make(ExprKind::getitem, t.line);
    e->target = std::move(node);
    // A single subscript is used as the key itself; any other count becomes a tuple key, as in
    // "x[1, 2]".
    if (args.size() == 1) {
      e->items.push_back(std::move(args[0]));
    } else {
      auto tuple = make(ExprKind::tuple, t.line);
      tuple->items = std::move(args);
      e->items.push_back(seal(std::move(tuple)));
    }
    return seal(std::move(e));
  }

  // Reads a plain index or a slice. A slice holds three items, start, stop and step, with null for
  // an omitted one: "1:" gives 1, null, null and "::2" gives null, null, 2.
  ExprPtr parse_subscribed() {
    const int line = cur().line;
    std::vector<ExprPtr> args;
    if (is_op(Op::colon)) {
      next();
      args.push_back(nullptr);
    } else {
      ExprPtr node = parse_expression(true);
      if (!is_op(Op::colon)) return node;
      next();
      args.push_back(std::move(node));
    }
    auto slice_end = [&] { return is_op(Op::rbracket) || is_op(Op::comma); };
    // The second colon is left in place here; the step check below consumes it.
    if (is_op(Op::colon)) {
      args.push_back(nullptr);
    } else if (!slice_end()) {
      args.push_back(parse_expression(true));
    } else {
      args.push_back(nullptr);
    }
    if (is_op(Op::colon)) {
      next();
      args.push_back(slice_end() ? nullptr : parse_expression(true));
    } else {
      args.push_back(nullptr);
    }
    auto e = make(ExprKind::slice, line);
    e->items = std::move(args);
    return seal(std::move(e));
  }

  // Shared by calls, filters and tests. Positional arguments come first; keywords may stand before
  // or after one "*" argument, and nothing may follow "**".
  void parse_call_args(Expr& e) {
    expect_op(Op::lparen, "'('");
    bool require_comma = false;
    auto ensure = [&](bool ok) {
      if (!ok) fail("invalid syntax for function call expression");
    };
    while (!is_op(Op::rparen)) {
      if (require_comma) {
        expect_op(Op::comma, "','");
        if (is_op(Op::rparen)) break;
      }
      if (is_op(Op::mul)) {
        ensure(!e.star && !e.dstar);
        next();
        e.star = parse_expression(true);
      } else if (is_op(Op::pow)) {
        ensure(!e.dstar);
        next();
        e.dstar = parse_expression(true);
      } else if (cur().type == Tok::name && look().type == Tok::op && look().op == Op::assign) {
        ensure(!e.dstar);
        std::string key = next().text;
        next();
        e.kwargs.emplace_back(std::move(key), parse_expression(true));
      } else {
        ensure(!e.star && !e.dstar && e.kwargs.empty());
        e.items.push_back(parse_expression(true));
      }
      require_comma = true;
    }
    expect_op(Op::rparen, "')'");
  }

  ExprPtr parse_call(ExprPtr node) {
    DepthGuard guard(*this);
    auto e = make(ExprKind::call, cur().line);
    e->target = std::move(node);
    parse_call_args(*e);
    return seal(std::move(e));
  }

  // Dots are part of the name here, so "x|a.b" applies one filter called "a.b" and does not look
  // up b on the result.
  std::string dotted_name() {
    std::string name = expect_name().text;
    while (is_op(Op::dot)) {
      next();
      name += "." + expect_name().text;
    }
    return name;
  }

  // A chain of filters; a null node starts from the text a block captured.
  ExprPtr parse_filter(ExprPtr node, bool start_inline) {
    while (is_op(Op::pipe) || start_inline) {
      if (!start_inline) next();
      start_inline = false;
      DepthGuard guard(*this);
      auto e = make(ExprKind::filter, cur().line);
      e->name = dotted_name();
      // Looked up once while parsing and kept in the node beside the name.
      e->filter = find_filter(e->name);
      // The previous result becomes the target, so in "x|f|g" the outermost node is g and f is
      // applied first.
      e->target = std::move(node);
      if (is_op(Op::lparen)) parse_call_args(*e);
      node = seal(std::move(e));
    }
    return node;
  }

  ExprPtr parse_test(ExprPtr node) {
    DepthGuard guard(*this);
    const int line = next().line;
    const bool negated = skip_name("not");
    auto e = make(ExprKind::test, line);
    e->name = dotted_name();
    e->test = find_test(e->name);
    e->negated = negated;
    e->target = std::move(node);
    // Arguments come in parentheses, or as one bare value as in "x is divisibleby 3". The words
    // "else", "or" and "and" are kept out of the bare form, so "a if x is defined else b" still
    // finds its else.
    if (is_op(Op::lparen)) {
      parse_call_args(*e);
    } else if ((cur().type == Tok::name || cur().type == Tok::string || cur().type == Tok::integer ||
                cur().type == Tok::floating || is_op(Op::lparen) || is_op(Op::lbracket) || is_op(Op::lbrace)) &&
               !is_name_any({"else", "or", "and"})) {
      if (is_name("is")) fail("you cannot chain multiple tests with is");
      // A bare argument takes lookups and calls but no operators: "x is divisibleby 2 + 1" adds 1
      // to the result of the test.
      e->items.push_back(parse_postfix(parse_primary()));
    }
    return seal(std::move(e));
  }

  std::vector<Token> toks_;
  size_t i_ = 0;
  int depth_ = 0;
  // Loops open around the current position, within the innermost macro or set block.
  int loop_depth_ = 0;
  // Macros whose bodies are being parsed, innermost last. The pointers do not own the statements.
  std::vector<Stmt*> macros_;
};

}  // namespace

// The whole source is lexed before parsing starts, so a lexical error anywhere is reported ahead
// of a syntax error earlier in the text. Only ParseError becomes a failed result; other
// exceptions, such as running out of memory, pass through to the caller.
Result<std::unique_ptr<Template>> parse_template(std::string name, std::string_view source) {
  try {
    Lexer lexer(source);
    Parser parser(lexer.run());
    auto t = std::make_unique<Template>();
    t->name = std::move(name);
    t->body = parser.parse();
    return t;
  } catch (const ParseError& e) {
    return fail(e.message);
  }
}

}  // namespace qm::local_ai::chat_template::jinja
