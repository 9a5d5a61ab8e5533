/*
 * Computes and checks the keyed MACs by which a device and the home server prove to each other
 * that they hold the same token. An upgrade query is cut into pieces, its time stamp and nonce are
 * checked, the MAC is recomputed and compared, and then the nonce is entered in the caller's
 * cache. The answer to a device's challenge goes through the same MAC helper under another label.
 * Nothing here locks the cache, so callers must serialize access to it.
 */
#include "home_server/auth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>

#include "core/ids.h"
#include "records/value.h"

namespace qm::home_server {

namespace {

bool alnum_between(std::string_view s, size_t min, size_t max) {
  if (s.size() < min || s.size() > max) return false;
  return std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
}

// Calls `piece` for each "&"-separated piece of the query, in order, until it returns false.
template <typename F>
void for_each_piece(std::string_view query, F&& piece) {
  // An empty query still yields one empty piece, and "a&&b" yields "a", "" and "b". With no "&"
  // left, substr takes the whole remainder.
  for (;;) {
    size_t amp = query.find('&');
    if (!piece(query.substr(0, amp))) return;
    if (amp == std::string_view::npos) return;
    query.remove_prefix(amp + 1);
  }
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  // One leading "+" is accepted; from_chars takes no sign for an unsigned type, so "++5" and "-5"
  // fail, as does "+" alone.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Overflow sets ec, and trailing characters leave end short of the text, so "12x" is refused
  // rather than read as 12.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string labelled_mac_hex(std::string_view token, std::string_view label, std::string_view rest) {
  std::string message;
  message.reserve(label.size() + 1 + rest.size());
  // The newline ends the label. One label is a prefix of the other, and without the separator a
  // crafted rest could make both give the same message.
  message.append(label).append(1, '\n').append(rest);
  return to_hex(hmac_sha256(token, message));
}

}  // namespace

std::string hmac_sha256(std::string_view key, std::string_view message) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), out, &len);
  return std::string(reinterpret_cast<const char*>(out), len);
}

bool verify_query_proof(std::string_view token, std::optional<std::string_view> query, std::uint64_t now_ms,
                        NonceCache& nonces) {
  if (!query) return false;
  std::optional<std::string_view> ts, nonce, proof;
  // Values are taken as sent, with no percent-decoding. If a piece is repeated, the last one
  // counts.
  for_each_piece(*query, [&](std::string_view piece) {
    if (piece.starts_with("ts=")) ts = piece.substr(3);
    else if (piece.starts_with("nonce=")) nonce = piece.substr(6);
    else if (piece.starts_with("proof=")) proof = piece.substr(6);
    return true;
  });
  if (!ts || !nonce || !proof) return false;
  if (!alnum_between(*nonce, 16, 64)) return false;
  auto stamp = parse_u64(*ts);
  if (!stamp) return false;
  // Subtracting the smaller from the larger keeps the unsigned difference from wrapping. A stamp
  // of 1,000,000 passes at 1,300,000 and fails at 1,300,001.
  std::uint64_t skew = *stamp > now_ms ? *stamp - now_ms : now_ms - *stamp;
  if (skew > kProofWindowMs) return false;

  std::string rest;
  // The MAC covers the stamp's text, not its parsed value, so a sender that writes "+5" must sign
  // "+5".
  rest.append(*ts).append(1, '\n').append(*nonce);
  std::string expected = labelled_mac_hex(token, kQueryProofLabel, rest);
  // The sizes must match first because CRYPTO_memcmp reads expected.size() bytes from both sides;
  // its running time does not depend on where they differ.
  if (proof->size() != expected.size() || CRYPTO_memcmp(proof->data(), expected.data(), expected.size()) != 0) {
    return false;
  }

  // The cache is touched only after the MAC matched, so queries made without the token cannot fill
  // it. Expired entries are swept only at the cap; if that frees no room, the proof is refused
  // rather than accepted unrecorded.
  if (nonces.size() >= kNonceCacheCap) {
    std::erase_if(nonces, [&](const auto& entry) { return entry.second <= now_ms; });
    if (nonces.size() >= kNonceCacheCap) return false;
  }
  std::string key(*nonce);
  if (nonces.contains(key)) return false;
  // The expiry saturates at the largest value, since a wrapped sum would look long expired.
  std::uint64_t expiry = *stamp > std::numeric_limits<std::uint64_t>::max() - kProofWindowMs
                             ? std::numeric_limits<std::uint64_t>::max()
                             : *stamp + kProofWindowMs;
  nonces.emplace(std::move(key), expiry);
  return true;
}

bool is_hello_only(std::optional<std::string_view> query) {
  if (!query) return false;
  bool hello = false;
  bool proof = false;
  for_each_piece(*query, [&](std::string_view piece) {
    // Even an empty "proof=" counts as an attempt, and it ends the scan because the answer can no
    // longer be true.
    if (piece.starts_with("proof=")) {
      proof = true;
      return false;
    }
    if (piece == "hello=1") hello = true;
    return true;
  });
  return hello && !proof;
}

std::string home_challenge_mac(std::string_view token, std::string_view nonce) {
  return labelled_mac_hex(token, kChallengeLabel, nonce);
}

std::optional<std::string> parse_challenge(std::string_view text) {
  auto parsed = rec::parse(text);
  if (!parsed || !parsed.value().is_object()) return std::nullopt;
  const rec::Value& value = parsed.value();
  auto type = value.find("type");
  if (type == value.end() || !type->is_string() || type->get_ref<const std::string&>() != "home.challenge") {
    return std::nullopt;
  }
  auto nonce = value.find("nonce");
  if (nonce == value.end() || !nonce->is_string()) return std::nullopt;
  const std::string& n = nonce->get_ref<const std::string&>();
  if (!alnum_between(n, 8, 64)) return std::nullopt;
  return n;
}

std::uint64_t now_millis() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::string new_server_token() {
  std::string id = uuid_v4();
  std::erase(id, '-');
  return id;
}

}  // namespace qm::home_server
