#include "local_ai/engine/utf8.h"

namespace qm::local_ai {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the sequence a lead byte opens, 0 when it cannot open one.
size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// Whether `b` may follow `lead` as the second byte (excludes overlong forms, surrogates and code
// points above U+10FFFF).
bool valid_second(unsigned char lead, unsigned char b) {
  if ((b & 0xC0) != 0x80) return false;
  switch (lead) {
    case 0xE0: return b >= 0xA0;
    case 0xED: return b < 0xA0;
    case 0xF0: return b >= 0x90;
    case 0xF4: return b < 0x90;
    default: return true;
  }
}

}  // namespace

std::string Utf8StreamDecoder::feed(std::string_view bytes) {
  std::string in = std::move(held_);
  held_.clear();
  in.append(bytes);
  std::string out;
  out.reserve(in.size() + 4);
  size_t i = 0;
  while (i < in.size()) {
    const auto lead = static_cast<unsigned char>(in[i]);
    const size_t len = sequence_length(lead);
    if (len == 0) {
      out.append(kReplacement);
      ++i;
      continue;
    }
    if (len == 1) {
      out.push_back(static_cast<char>(lead));
      ++i;
      continue;
    }
    // Check the bytes that are there; a break in the sequence replaces the part seen so far.
    size_t have = 1;
    bool broken = false;
    while (have < len && i + have < in.size()) {
      const auto b = static_cast<unsigned char>(in[i + have]);
      const bool ok = have == 1 ? valid_second(lead, b) : (b & 0xC0) == 0x80;
      if (!ok) {
        broken = true;
        break;
      }
      ++have;
    }
    if (broken) {
      out.append(kReplacement);
      i += have;
      continue;
    }
    if (have < len) {  // unfinished at the end: wait for the next piece
      held_.assign(in, i, std::string::npos);
      break;
    }
    out.append(in, i, len);
    i += len;
  }
  return out;
}

}  // namespace qm::local_ai
