/*
 * Converts between bytes and base64 text in groups of three bytes and four symbols, each group
 * passing through one 24-bit number. Decoding looks symbols up in a table built at compile time
 * and stops at the first fault with its offset; encoding pads a short last group with '='. Empty
 * input gives empty output both ways.
 */
#include "core/base64.h"

#include <array>
#include <cstdint>

namespace qm {

namespace {

constexpr int8_t kPad = -2;
constexpr int8_t kBad = -1;

// Each of the 256 byte values has an entry, so any input byte may index the table: 'A' gives 0,
// '/' gives 63, '=' gives kPad and the rest kBad.
constexpr std::array<int8_t, 256> make_table() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = kBad;
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  t[static_cast<unsigned char>('=')] = kPad;
  return t;
}
constexpr std::array<int8_t, 256> kTable = make_table();

std::string describe(unsigned char c) {
  if (c >= 0x21 && c < 0x7F) return std::string("'") + static_cast<char>(c) + "'";
  char buf[8];
  static const char* hex = "0123456789abcdef";
  buf[0] = '0';
  buf[1] = 'x';
  buf[2] = hex[c >> 4];
  buf[3] = hex[c & 0xF];
  return std::string(buf, 4);
}

}  // namespace

Result<std::string> decode_base64(std::string_view text, Base64StrayBits stray_bits) {
  if (text.size() % 4 != 0) return fail("invalid length " + std::to_string(text.size()) + ": not a multiple of 4");
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t at = 0; at < text.size(); at += 4) {
    const bool last = at + 4 == text.size();
    uint32_t group = 0;
    int pads = 0;
    for (size_t k = 0; k < 4; ++k) {
      const auto c = static_cast<unsigned char>(text[at + k]);
      const int8_t v = kTable[c];
      if (v == kBad) return fail("invalid character " + describe(c) + " at offset " + std::to_string(at + k));
      if (v == kPad) {
        // '=' may only close the last group, in its last one or two places.
        if (!last || k < 2) return fail("invalid padding at offset " + std::to_string(at + k));
        ++pads;
        // A pad moves the group on by six zero bits, so the bytes sit where a full group has them:
        // "Zg==" gives 0x660000, whose top byte is 'f'.
        group <<= 6;
        continue;
      }
      // A symbol after '=' puts the blame on the '=' before it: "ab=c" is reported at offset 2.
      if (pads > 0) return fail("invalid padding at offset " + std::to_string(at + k - 1));
      group = (group << 6) | static_cast<uint32_t>(v);
    }
    // Unless told to ignore them, the bits a short last group leaves over must be zero.
    const bool stray = (pads == 1 && (group & 0xFF) != 0) || (pads == 2 && (group & 0xFFFF) != 0);
    // "Zh==" gives 0x661000: the low 16 bits are not zero, and the offset named is 0 + 3 - 2 = 1,
    // the 'h'.
    if (stray && stray_bits == Base64StrayBits::refuse)
      return fail("invalid last symbol at offset " + std::to_string(at + 3 - static_cast<size_t>(pads)));
    out.push_back(static_cast<char>(group >> 16));
    if (pads < 2) out.push_back(static_cast<char>((group >> 8) & 0xFF));
    if (pads < 1) out.push_back(static_cast<char>(group & 0xFF));
  }
  return out;
}

std::string encode_base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t at = 0;
  for (; at + 3 <= bytes.size(); at += 3) {
    const uint32_t group = (static_cast<uint8_t>(bytes[at]) << 16) | (static_cast<uint8_t>(bytes[at + 1]) << 8) |
                           static_cast<uint8_t>(bytes[at + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kAlphabet[(group >> shift) & 63]);
  }
  const size_t left = bytes.size() - at;
  if (left > 0) {
    // One byte left, 'f', becomes "Zg=="; two, "fo", become "Zm8=".
    uint32_t group = static_cast<uint8_t>(bytes[at]) << 16;
    if (left == 2) group |= static_cast<uint8_t>(bytes[at + 1]) << 8;
    out.push_back(kAlphabet[(group >> 18) & 63]);
    out.push_back(kAlphabet[(group >> 12) & 63]);
    out.push_back(left == 2 ? kAlphabet[(group >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

}  // namespace qm
