/*
 * Draws random bytes from the kernel and writes bytes as hexadecimal or UUID text; a failing
 * source calls panic.
 */
#include "core/ids.h"

#include <sys/random.h>

#include <cerrno>

#include "core/panic.h"

namespace qm {

std::string random_bytes(size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    // getrandom may return fewer bytes than asked for, so each round fills on after those already
    // there.
    ssize_t r = ::getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      panic("the operating system's random source failed");
    }
    got += static_cast<size_t>(r);
  }
  return out;
}

std::string to_hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string uuid_v4() {
  std::string b = random_bytes(16);
  // The high half of byte 6 becomes 4, the version, and the top two bits of byte 8 become 10, the
  // variant; 122 random bits remain.
  b[6] = static_cast<char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);
  std::string hex = to_hex(b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20, 12);
}

}  // namespace qm
