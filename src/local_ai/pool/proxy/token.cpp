/*
 * Creates pool tokens and converts them between the raw bytes that are sent and compared and the
 * hexadecimal text people handle. Text made by hex_token reads back through parse_token_hex to the
 * same bytes.
 */
#include "local_ai/pool/proxy/token.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "core/ids.h"

namespace qm::local_ai::pool::proxy {

Result<PoolToken> random_pool_token() {
  std::string bytes = random_bytes(32);
  PoolToken token{};
  // A result of the wrong length is not copied, so the token stays zero and the next test reports
  // it as a failure too.
  if (bytes.size() == token.size()) std::memcpy(token.data(), bytes.data(), token.size());
  if (std::all_of(token.begin(), token.end(), [](uint8_t b) { return b == 0; }))
    return fail("the system random source returned nothing");
  return token;
}

std::string hex_token(const PoolToken& token) {
  return to_hex(std::string_view(reinterpret_cast<const char*>(token.data()), token.size()));
}

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<PoolToken> parse_token_hex(std::string_view text) {
  PoolToken token{};
  if (text.size() != token.size() * 2) return std::nullopt;
  for (size_t i = 0; i < token.size(); ++i) {
    int high = hex_digit(text[2 * i]);
    int low = hex_digit(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // The first digit is the high half: "Af" gives 10 * 16 + 15 = 175.
    token[i] = static_cast<uint8_t>(high * 16 + low);
  }
  return token;
}

// `received` must point to at least 32 readable bytes, as no length is passed.
bool token_matches(const uint8_t* received, const PoolToken& token) {
  return CRYPTO_memcmp(received, token.data(), token.size()) == 0;
}

}  // namespace qm::local_ai::pool::proxy
