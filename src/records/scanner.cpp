// JSON scanner: one pass over the text into the flat node array of doc.h.
//
// Numbers are told apart as the readers need them: a whole number without fraction or exponent is an
// unsigned integer when it is not negative and fits 64 bits, a signed one when it is negative and fits,
// and a float otherwise ("-0" is the float -0.0). Strings are unescaped; invalid UTF-8 and unpaired
// surrogate escapes become U+FFFD. Nesting is capped at kMaxDepth.
#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <system_error>

#include "records/doc.h"

namespace qm::rec::detail {

Position Doc::position(std::size_t consumed) const {
  consumed = std::min(consumed, text.size());
  const std::string_view before = text.substr(0, consumed);
  const std::size_t last_nl = before.rfind('\n');
  const std::size_t line_start = last_nl == std::string_view::npos ? 0 : last_nl + 1;
  const std::size_t lines = static_cast<std::size_t>(std::count(before.begin(), before.begin() + line_start, '\n'));
  return {lines + 1, consumed - line_start};
}

std::string Doc::at(std::size_t consumed) const {
  const Position p = position(consumed);
  return " at line " + std::to_string(p.line) + " column " + std::to_string(p.column);
}

namespace {

constexpr char32_t kReplacement = 0xFFFD;

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Recursive descent over t_ with one cursor, i_. Each value is parsed into a Node owned by the
// caller, and a container's children enter doc_.nodes when it closes, so children come before
// their parent and the root comes last. The first fault ends the scan, which is why error paths
// leave depth_ and stack_ as they are.
class Scanner {
 public:
  Scanner(std::string_view text, Doc& doc) : t_(text), doc_(doc) {}

  Status run() {
    Node root;
    QM_TRY_VOID(value(root));
    doc_.nodes.push_back(root);
    doc_.root = static_cast<std::uint32_t>(doc_.nodes.size() - 1);
    skip_ws();
    // Text after the value is recorded, not refused here, so that the caller can report a reader's
    // fault ahead of it.
    if (i_ < t_.size()) doc_.trailing = i_;
    return {};
  }

 private:
  // Reports i_ as the consumed count, for faults where the offending byte has already been passed
  // or the input has ended.
  Error error(std::string_view what) const { return fail(std::string(what) + doc_.at(i_)); }
  // Counts the byte under the cursor as consumed without moving. In "[1 2]" the cursor stands at
  // offset 3 on the 2, so the fault is at column 4. At the end of the text the count is clamped to
  // its size.
  Error peek_error(std::string_view what) const {
    return fail(std::string(what) + doc_.at(std::min(t_.size(), i_ + 1)));
  }

  void skip_ws() {
    while (i_ < t_.size()) {
      const char c = t_[i_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') break;
      ++i_;
    }
  }

  Status value(Node& out) {
    skip_ws();
    if (i_ >= t_.size()) return peek_error("EOF while parsing a value");
    // start and end delimit the raw token, quotes or brackets included, with leading whitespace
    // already skipped. Offsets are narrowed to 32 bits, so kMaxTextBytes, checked in scan, has to
    // stay within that range.
    out.start = static_cast<std::uint32_t>(i_);
    switch (t_[i_]) {
      case 'n':
        QM_TRY_VOID(ident("null"));
        out.kind = NodeKind::null;
        break;
      case 't':
        QM_TRY_VOID(ident("true"));
        out.kind = NodeKind::boolean;
        out.b = true;
        break;
      case 'f':
        QM_TRY_VOID(ident("false"));
        out.kind = NodeKind::boolean;
        out.b = false;
        break;
      case '"':
        QM_TRY_VOID(string(out));
        break;
      case '[':
        QM_TRY_VOID(array(out));
        break;
      case '{':
        QM_TRY_VOID(object(out));
        break;
      default:
        if (t_[i_] == '-' || is_digit(t_[i_])) {
          QM_TRY_VOID(number(out));
          break;
        }
        return peek_error("expected value");
    }
    out.end = static_cast<std::uint32_t>(i_);
    return {};
  }

  // The switch in value() has matched the first letter, so comparison starts at the second. A
  // wrong byte is consumed before the error, which puts the column on it: "nulx" fails at column
  // 4, while "nul" reports the end of input.
  Status ident(std::string_view word) {
    ++i_;
    for (std::size_t k = 1; k < word.size(); ++k) {
      if (i_ >= t_.size()) return error("EOF while parsing a value");
      const char c = t_[i_++];
      if (c != word[k]) return error("expected ident");
    }
    return {};
  }

  // Bounds the recursion of value(). The counter starts at kMaxDepth and fails on reaching 0, so
  // at most kMaxDepth - 1 containers can be open at once; array() and object() give the level back
  // when they close.
  Status enter() {
    if (--depth_ == 0) return peek_error("recursion limit exceeded");
    return {};
  }

  // Moves the children collected since `mark` into the node array and returns their span.
  Span settle(std::size_t mark) {
    // Inner containers settle before outer ones, so a container's direct children end up
    // contiguous. For [1,[2]] the inner 2 goes to index 0, then 1 and the inner array go to 1 and
    // 2 with span {1, 2}, and the root lands at 3.
    const auto first = static_cast<std::uint32_t>(doc_.nodes.size());
    const auto count = static_cast<std::uint32_t>(stack_.size() - mark);
    doc_.nodes.insert(doc_.nodes.end(), stack_.begin() + static_cast<std::ptrdiff_t>(mark), stack_.end());
    stack_.resize(mark);
    return {first, count};
  }

  Status array(Node& out) {
    QM_TRY_VOID(enter());
    ++i_;
    const std::size_t mark = stack_.size();
    skip_ws();
    if (i_ < t_.size() && t_[i_] == ']') {
      ++i_;
    } else {
      for (;;) {
        // Parsed into a local and pushed afterwards: nested containers push to stack_ too, and a
        // reference into it could dangle when it grows.
        Node child;
        QM_TRY_VOID(value(child));
        stack_.push_back(child);
        skip_ws();
        if (i_ >= t_.size()) return peek_error("EOF while parsing a list");
        const char c = t_[i_];
        if (c == ',') {
          ++i_;
          skip_ws();
          // Caught here because value() would report "expected value" for the bracket instead.
          if (i_ < t_.size() && t_[i_] == ']') return peek_error("trailing comma");
          continue;
        }
        if (c == ']') {
          ++i_;
          break;
        }
        return peek_error("expected `,` or `]`");
      }
    }
    out.kind = NodeKind::array;
    out.span = settle(mark);
    ++depth_;
    return {};
  }

  // Keys and values are stacked in turn, key first. Repeated names are kept as separate members at
  // this stage.
  Status object(Node& out) {
    QM_TRY_VOID(enter());
    ++i_;
    const std::size_t mark = stack_.size();
    skip_ws();
    if (i_ < t_.size() && t_[i_] == '}') {
      ++i_;
    } else {
      for (;;) {
        if (i_ >= t_.size()) return peek_error("EOF while parsing an object");
        if (t_[i_] != '"') return peek_error("key must be a string");
        Node key;
        key.start = static_cast<std::uint32_t>(i_);
        QM_TRY_VOID(string(key));
        key.end = static_cast<std::uint32_t>(i_);
        stack_.push_back(key);
        skip_ws();
        if (i_ >= t_.size()) return peek_error("EOF while parsing an object");
        if (t_[i_] != ':') return peek_error("expected `:`");
        ++i_;
        Node child;
        QM_TRY_VOID(value(child));
        stack_.push_back(child);
        skip_ws();
        if (i_ >= t_.size()) return peek_error("EOF while parsing an object");
        const char c = t_[i_];
        if (c == ',') {
          ++i_;
          skip_ws();
          if (i_ < t_.size() && t_[i_] == '}') return peek_error("trailing comma");
          continue;
        }
        if (c == '}') {
          ++i_;
          break;
        }
        return peek_error("expected `,` or `}`");
      }
    }
    out.kind = NodeKind::object;
    out.span = settle(mark);
    // The span counts members, not nodes: member k has its key at first + 2k and its value at
    // first + 2k + 1.
    out.span.count /= 2;
    ++depth_;
    return {};
  }

  // Reads 4 hex digits after "\u"; -1 when they are not hex.
  int hex4() {
    if (t_.size() - i_ < 4) return -1;
    int v = 0;
    for (int k = 0; k < 4; ++k) {
      const int d = hex_digit(t_[i_ + static_cast<std::size_t>(k)]);
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    i_ += 4;
    return v;
  }

  Status string(Node& out) {
    ++i_;
    std::string& a = doc_.arena;
    const std::size_t first = a.size();
    for (;;) {
      // Plain ASCII runs are copied in one go.
      const std::size_t j = plain_run_end(t_, i_);
      a.append(t_.data() + i_, j - i_);
      i_ = j;
      if (i_ >= t_.size()) return error("EOF while parsing a string");
      const auto c = static_cast<unsigned char>(t_[i_]);
      if (c == '"') {
        ++i_;
        break;
      }
      if (c == '\\') {
        ++i_;
        if (i_ >= t_.size()) return error("EOF while parsing a string");
        const char e = t_[i_++];
        switch (e) {
          case '"': a.push_back('"'); break;
          case '\\': a.push_back('\\'); break;
          case '/': a.push_back('/'); break;
          case 'b': a.push_back('\b'); break;
          case 'f': a.push_back('\f'); break;
          case 'n': a.push_back('\n'); break;
          case 'r': a.push_back('\r'); break;
          case 't': a.push_back('\t'); break;
          case 'u': {
            const int hi = hex4();
            if (hi < 0) return error("invalid escape");
            if (hi >= 0xD800 && hi <= 0xDBFF) {
              // A leading surrogate needs a trailing one right after it; alone it is replaced.
              if (t_.size() - i_ >= 6 && t_[i_] == '\\' && t_[i_ + 1] == 'u') {
                const std::size_t save = i_;
                i_ += 2;
                const int lo = hex4();
                if (lo < 0) return error("invalid escape");
                if (lo >= 0xDC00 && lo <= 0xDFFF) {
                  append_utf8(a, 0x10000 + ((static_cast<char32_t>(hi) - 0xD800) << 10) +
                                     (static_cast<char32_t>(lo) - 0xDC00));
                  break;
                }
                i_ = save;
              }
              append_utf8(a, kReplacement);
            } else if (hi >= 0xDC00 && hi <= 0xDFFF) {
              append_utf8(a, kReplacement);
            } else {
              append_utf8(a, static_cast<char32_t>(hi));
            }
            break;
          }
          default:
            return error("invalid escape");
        }
        continue;
      }
      if (c < 0x20) {
        ++i_;
        return error("control character (\\u0000-\\u001F) found while parsing a string");
      }
      // A multi-byte sequence: copied when valid, otherwise its longest valid prefix becomes U+FFFD.
      const std::size_t len = utf8_sequence(t_, i_);
      if (len > 0) {
        a.append(t_.data() + i_, len);
        i_ += len;
      } else {
        append_utf8(a, kReplacement);
        // The skip must be at least one byte, or the loop would not advance.
        i_ += utf8_invalid_prefix(t_, i_);
      }
    }
    if (a.size() - first > std::numeric_limits<std::uint32_t>::max()) return error("string too long");
    out.kind = NodeKind::string;
    out.span = {static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(a.size() - first)};
    return {};
  }

  // Checks the grammar and accumulates the integer digits in one go, then picks the node kind. The
  // value is built unsigned, with the sign kept apart, so both the full unsigned range and the
  // lowest signed value fit.
  Status number(Node& out) {
    const std::size_t start = i_;
    bool negative = false;
    if (t_[i_] == '-') {
      negative = true;
      ++i_;
    }
    if (i_ >= t_.size()) return error("EOF while parsing a value");
    std::uint64_t significand = 0;
    bool overflow = false;
    const char first = t_[i_];
    if (first == '0') {
      ++i_;
      // A leading zero must stand alone: "0" and "0.5" pass, "01" fails.
      if (i_ < t_.size() && is_digit(t_[i_])) return peek_error("invalid number");
    } else if (is_digit(first)) {
      while (i_ < t_.size() && is_digit(t_[i_])) {
        const auto d = static_cast<std::uint64_t>(t_[i_] - '0');
        if (!overflow) {
          // Tests before multiplying, so the product cannot wrap. With significand
          // 1844674407370955161, a next digit of 5 gives exactly the 64-bit maximum and is
          // accepted; 6 sets overflow. Later digits are still consumed, since the token goes to
          // to_double.
          if (significand > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
            overflow = true;
          } else {
            significand = significand * 10 + d;
          }
        }
        ++i_;
      }
    } else {
      ++i_;
      return error("invalid number");
    }
    bool is_float = false;
    if (i_ < t_.size() && t_[i_] == '.') {
      // A point or exponent makes the number a float even when its value is whole, as in "1.0" or
      // "1e2".
      is_float = true;
      ++i_;
      QM_TRY_VOID(digits());
    }
    if (i_ < t_.size() && (t_[i_] == 'e' || t_[i_] == 'E')) {
      is_float = true;
      ++i_;
      if (i_ < t_.size() && (t_[i_] == '+' || t_[i_] == '-')) ++i_;
      QM_TRY_VOID(digits());
    }
    if (!is_float && !overflow) {
      if (!negative) {
        out.kind = NodeKind::u64;
        out.u = significand;
      } else if (significand == 0) {
        // An integer would lose the sign of zero.
        out.kind = NodeKind::f64;
        out.f = -0.0;
      } else if (significand <= (std::uint64_t{1} << 63)) {
        // The limit includes 2^63 itself, the magnitude of the lowest int64.
        out.kind = NodeKind::i64;
        // Negates in unsigned arithmetic, because 2^63 has no positive int64 form: ~2^63 + 1 is
        // 2^63 again, which converts to the minimum, and 5 becomes -5.
        out.i = static_cast<std::int64_t>(~significand + 1);
      } else {
        out.kind = NodeKind::f64;
        out.f = -static_cast<double>(significand);
      }
      return {};
    }
    out.kind = NodeKind::f64;
    return to_double(t_.substr(start, i_ - start), out.f);
  }

  // Requires at least one digit after a point or exponent: "1." at the end of the text reports end
  // of input, "1.x" an invalid number.
  Status digits() {
    if (i_ >= t_.size()) return error("EOF while parsing a value");
    if (!is_digit(t_[i_])) return peek_error("invalid number");
    while (i_ < t_.size() && is_digit(t_[i_])) ++i_;
    return {};
  }

  // Converts a number token (already checked against the JSON grammar) to the nearest double.
  Status to_double(std::string_view token, double& out) {
    // from_chars gives the same error code for overflow and underflow and leaves the output
    // untouched, so the rest works out from the digits which of them occurred.
    const auto res = std::from_chars(token.data(), token.data() + token.size(), out);
    if (res.ec == std::errc()) return {};
    // Out of range: a huge magnitude is refused, a tiny one is zero.
    const bool negative = token.front() == '-';
    std::string_view mantissa = token;
    long long exponent = 0;
    if (const std::size_t e = token.find_first_of("eE"); e != std::string_view::npos) {
      mantissa = token.substr(0, e);
      std::string_view exp_text = token.substr(e + 1);
      bool exp_negative = false;
      if (!exp_text.empty() && (exp_text.front() == '+' || exp_text.front() == '-')) {
        exp_negative = exp_text.front() == '-';
        exp_text.remove_prefix(1);
      }
      for (char c : exp_text) {
        // Clamping keeps a very long exponent from overflowing long long.
        exponent = std::min<long long>(exponent * 10 + (c - '0'), 1'000'000'000'000LL);
      }
      if (exp_negative) exponent = -exponent;
    }
    // Decimal magnitude: the value is about 10^(place + exponent), place counted from the point.
    const std::size_t point = mantissa.find('.');
    const std::string_view whole = mantissa.substr(negative ? 1 : 0, point == std::string_view::npos
                                                                          ? std::string_view::npos
                                                                          : point - (negative ? 1 : 0));
    // place is the number of whole digits from the first nonzero one, or minus the count of zeros
    // after the point when the whole part is zero: "123.4" gives 3, "0.001" gives -2.
    long long place = 0;
    if (const std::size_t nz = whole.find_first_not_of('0'); nz != std::string_view::npos) {
      place = static_cast<long long>(whole.size() - nz);
    } else if (point != std::string_view::npos) {
      const std::string_view fraction = mantissa.substr(point + 1);
      const std::size_t fz = fraction.find_first_not_of('0');
      if (fz == std::string_view::npos) {
        out = negative ? -0.0 : 0.0;
        return {};
      }
      place = -static_cast<long long>(fz);
    }
    // Only the sign of the sum matters, as values near 1 convert without error and do not get
    // here. "1e400" gives 1 + 400 and is refused; "0.001e-400" gives -2 - 400 and becomes zero
    // with its sign kept.
    if (place + exponent > 0) return error("number out of range");
    out = negative ? -0.0 : 0.0;
    return {};
  }

  std::string_view t_;
  Doc& doc_;
  std::size_t i_ = 0;
  int depth_ = kMaxDepth;
  // Finished children of all open containers; each container owns the entries from its mark
  // upward.
  std::vector<Node> stack_;
};

}  // namespace

// Resets the fields a previous scan may have filled, so a Doc can be used again. doc.root is set
// only when the value parses, so it has no meaning after a failure.
Status scan(std::string_view text, Doc& doc) {
  doc.text = text;
  doc.nodes.clear();
  doc.arena.clear();
  doc.trailing = std::string_view::npos;
  if (text.size() > kMaxTextBytes) return fail("JSON text too large" + doc.at(0));
  // Unescaped strings are rarely longer than the text: one allocation instead of regrowing.
  doc.arena.reserve(text.size());
  Scanner scanner(text, doc);
  return scanner.run();
}

namespace {
// Copies the subtree at index into a JSON value, recursing once per nesting level, which the
// scanner's depth cap has already bounded.
template <typename J>
J node_value(const Doc& doc, std::uint32_t index) {
  const Node& n = doc.node(index);
  switch (n.kind) {
    case NodeKind::null: return J();
    case NodeKind::boolean: return J(n.b);
    case NodeKind::u64: return J(n.u);
    case NodeKind::i64: return J(n.i);
    case NodeKind::f64: return J(n.f);
    case NodeKind::string: return J(std::string(doc.string(n)));
    case NodeKind::array: {
      J v = J::array();
      auto& arr = v.template get_ref<typename J::array_t&>();
      arr.reserve(n.span.count);
      for (std::uint32_t k = 0; k < n.span.count; ++k) arr.push_back(node_value<J>(doc, n.span.first + k));
      return v;
    }
    case NodeKind::object: {
      J v = J::object();
      for (std::uint32_t k = 0; k < n.span.count; ++k) {
        const Node& key = doc.node(n.span.first + 2 * k);
        // Assignment lets the last of repeated names win: {"a":1,"a":2} yields 2.
        v[std::string(doc.string(key))] = node_value<J>(doc, n.span.first + 2 * k + 1);
      }
      return v;
    }
  }
  return J();
}
}  // namespace

Value to_value(const Doc& doc, std::uint32_t index) { return node_value<Value>(doc, index); }
OrderedValue to_ordered_value(const Doc& doc, std::uint32_t index) { return node_value<OrderedValue>(doc, index); }

}  // namespace qm::rec::detail
