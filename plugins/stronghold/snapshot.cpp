/*
 * Turns the records of a vault into sealed bytes and back, and moves those bytes to and from disk.
 * Writing builds a JSON body, encrypts it and hands the result to an atomic write; reading checks
 * the header, decrypts, and decodes the body only once its tag has proved right. A failure on the
 * way gives an error in place of partial records.
 */
#include "plugins/stronghold/snapshot.h"

#include <sodium.h>

#include <nlohmann/json.hpp>

#include <cstring>
#include <optional>

#include "core/atomic_file.h"

namespace qm::plugins::stronghold {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr size_t kNonceSize = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr size_t kHeaderSize = 8;

// Wipes the plaintext copies the body passes through.
struct Wiped {
  std::string text;
  ~Wiped() { vault_password::wipe(text.data(), text.size()); }
};

// The library's length counts the closing NUL, so the text is cut back to it: 3 bytes need a
// buffer of 5 and leave 4 characters.
std::string to_base64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

// Decoding never yields more bytes than there are characters, so the input size is buffer enough.
// With no end pointer passed, trailing characters that are not base64 make the call fail.
std::optional<std::string> from_base64(std::string_view text) {
  std::string out(text.size(), '\0');
  size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr, &len,
                        nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  out.resize(len);
  return out;
}

}  // namespace

std::string seal_snapshot(const Records& records, const vault_password::Secret& key) {
  // An empty result is the failure sign; a sealed snapshot is never empty, since it starts with
  // the magic.
  if (sodium_init() < 0) return {};
  json body = json::object();
  for (const auto& [client, entries] : records) {
    // Client names and record values may hold any bytes, which JSON text cannot, hence base64 for
    // both.
    json& c = body[to_base64(client)] = json::object();
    for (const auto& [k, v] : entries) c[k] = to_base64(v);
  }
  Wiped plain{body.dump(-1, ' ', false, json::error_handler_t::replace)};
  std::string out(kSnapshotMagic);
  std::string nonce(kNonceSize, '\0');
  // A nonce must not repeat under one key, or the cipher's protection is lost; 24 random bytes
  // make a repeat practically impossible.
  randombytes_buf(nonce.data(), nonce.size());
  out += nonce;
  std::string cipher(plain.text.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES, '\0');
  unsigned long long written = 0;
  // Only the first 8 bytes of the output are authenticated as header, though the nonce already
  // follows them; open_snapshot() must pass the same range.
  crypto_aead_xchacha20poly1305_ietf_encrypt(
      reinterpret_cast<unsigned char*>(cipher.data()), &written, reinterpret_cast<const unsigned char*>(plain.text.data()),
      plain.text.size(), reinterpret_cast<const unsigned char*>(out.data()), kHeaderSize, nullptr,
      reinterpret_cast<const unsigned char*>(nonce.data()), key.data());
  cipher.resize(static_cast<size_t>(written));
  return out + cipher;
}

Result<Records> open_snapshot(std::string_view bytes, const vault_password::Secret& key) {
  if (sodium_init() < 0) return fail("the cipher library cannot start");
  // The smallest snapshot is 8 + 24 + 16 = 48 bytes, and the indexing below relies on that. The
  // version byte is left out here to get its own message.
  if (bytes.size() < kHeaderSize + kNonceSize + crypto_aead_xchacha20poly1305_ietf_ABYTES ||
      bytes.substr(0, 7) != kSnapshotMagic.substr(0, 7))
    return fail("the vault snapshot is damaged: it is not a vault snapshot");
  if (bytes[7] != kSnapshotMagic[7]) return fail("the vault snapshot has a format this version cannot read");
  if (key.size() != crypto_aead_xchacha20poly1305_ietf_KEYBYTES) return fail("the vault key must be 32 bytes");
  const std::string_view nonce = bytes.substr(kHeaderSize, kNonceSize);
  const std::string_view cipher = bytes.substr(kHeaderSize + kNonceSize);
  Wiped plain{std::string(cipher.size(), '\0')};
  unsigned long long got = 0;
  // The tag check fails alike for a wrong key and for altered bytes, which is why the message
  // names both.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(
          reinterpret_cast<unsigned char*>(plain.text.data()), &got, nullptr,
          reinterpret_cast<const unsigned char*>(cipher.data()), cipher.size(),
          reinterpret_cast<const unsigned char*>(bytes.data()), kHeaderSize,
          reinterpret_cast<const unsigned char*>(nonce.data()), key.data()) != 0)
    return fail("wrong password or damaged vault snapshot");
  plain.text.resize(static_cast<size_t>(got));
  json body = json::parse(plain.text, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return fail("the vault snapshot is damaged: its content does not read");
  Records records;
  for (auto& [client, entries] : body.items()) {
    auto name = from_base64(client);
    if (!name || !entries.is_object()) return fail("the vault snapshot is damaged: its content does not read");
    // Made before the inner loop, so a client without records still comes back.
    auto& out = records[*name];
    for (auto& [k, v] : entries.items()) {
      auto value = v.is_string() ? from_base64(v.get<std::string>()) : std::nullopt;
      if (!value) return fail("the vault snapshot is damaged: its content does not read");
      out[k] = std::move(*value);
    }
  }
  return records;
}

Result<Records> read_snapshot(const fs::path& file, const vault_password::Secret& key) {
  QM_TRY(auto bytes, read_file_beneath(file.parent_path(), file.filename()));
  // With no file there is nothing to test the key against, so any key opens an empty vault.
  if (!bytes) return Records{};
  return open_snapshot(*bytes, key);
}

Status write_snapshot(const fs::path& file, const Records& records, const vault_password::Secret& key) {
  const std::string sealed = seal_snapshot(records, key);
  if (sealed.empty()) return fail("the cipher library cannot start");
  AtomicWriteOptions options;
  options.mode = 0600;
  if (auto written = write_file_atomic_beneath(file.parent_path(), file.filename(), sealed, options); !written)
    return fail("could not save the vault: " + written.message());
  return ok();
}

}  // namespace qm::plugins::stronghold
