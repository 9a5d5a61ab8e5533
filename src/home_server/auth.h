// The proofs of the home server. Every device of the user holds the server's token; it proves so in
// the query of its WebSocket upgrade (a MAC over a time stamp and a fresh nonce), and it can ask the
// server to prove the same in return (a MAC over a nonce of its choosing). Both MACs are HMAC-SHA-256
// keyed with the token's bytes, each over its own fixed label so one can never stand for the other.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace qm::home_server {

// Domain-separation labels; the user's other devices use the same two strings.
inline constexpr std::string_view kQueryProofLabel = "quillmoor-home-proofs";
inline constexpr std::string_view kChallengeLabel = "quillmoor-home-proofs-desk";

inline constexpr std::uint64_t kProofWindowMs = 300'000;  // a time stamp may be this far off either way
inline constexpr size_t kNonceCacheCap = 4096;

// Nonces of accepted proofs -> their expiry (ms since the Unix epoch).
using NonceCache = std::map<std::string, std::uint64_t>;

// HMAC-SHA-256 (RFC 2104): 32 raw bytes.
std::string hmac_sha256(std::string_view key, std::string_view message);

// The upgrade query's proof: "ts", "nonce" and "proof" pieces, a fresh nonce and a time stamp within
// five minutes of `now_ms`. Records the nonce on success, so the same query never passes twice.
bool verify_query_proof(std::string_view token, std::optional<std::string_view> query, std::uint64_t now_ms,
                        NonceCache& nonces);

// The query asks only for the pairing hello ("hello=1") and attempts no proof.
bool is_hello_only(std::optional<std::string_view> query);

// The answer's "mac" to a device's challenge: 64 lower-case hex characters.
std::string home_challenge_mac(std::string_view token, std::string_view nonce);

// The nonce of a valid {"type":"home.challenge","nonce":N} message, or none.
std::optional<std::string> parse_challenge(std::string_view text);

// The system clock in ms since the Unix epoch (0 for a clock before 1970).
std::uint64_t now_millis();

// A fresh server token: a random UUID (version 4) as 32 lower-case hex characters.
std::string new_server_token();

}  // namespace qm::home_server
