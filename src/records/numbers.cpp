// Shortest float texts.
//
// The digits are the shortest that read back as the same value (std::to_chars); they are laid out
// in plain decimal while the point stays near them (1e15 as "1000000000000000.0", 0.0001 as
// "0.0001") and in exponent form beyond that ("1e16", "1.5e-7"), with ".0" on whole plain values.
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

#include "records/value.h"

namespace qm::rec {

namespace {

template <typename F>
std::string format_shortest(F value, int max_point, int min_point) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  std::string out;
  if (std::signbit(value)) out.push_back('-');
  if (value == 0) return out + "0.0";
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  const int exp10 = std::atoi(std::string(sci.substr(e + 1)).c_str());
  const int length = static_cast<int>(digits.size());
  const int point = exp10 + 1;   // digits.point: value = 0.digits * 10^point
  const int k = point - length;  // value = digits * 10^k
  if (k >= 0 && point <= max_point) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (point > 0 && point <= max_point) {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(point));
  } else if (point > min_point && point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out.push_back('e');
    out += std::to_string(point - 1);
  }
  return out;
}

}  // namespace

std::string format_f32(float value) { return format_shortest(value, 13, -6); }
std::string format_f64(double value) { return format_shortest(value, 16, -5); }

}  // namespace qm::rec
