/*
 * Runs its checks in a fixed order: the key is decoded, the signature text is split and measured,
 * the key ids are compared, and then two Ed25519 checks run with the same public key, first over
 * the data and then over the trusted comment. A failed step returns at once, so success means that
 * all of them passed.
 */
#include "plugins/updater/minisign.h"

#include <sodium.h>

#include <vector>

#include "core/base64.h"

namespace qm::plugins::updater {

namespace {

constexpr size_t kKeyId = 8;

// Splits at line feeds and drops one trailing carriage return, so files with Windows line ends
// read the same. A final line feed adds no empty last line.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string line(text.substr(start, end - start));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(std::move(line));
    start = end + 1;
  }
  return out;
}

}  // namespace

Status verify_minisign(std::string_view data, std::string_view signature, std::string_view public_key) {
  if (sodium_init() < 0) return fail("could not start the signature check");

  // The key: "Ed" + key id + 32 bytes of Ed25519 public key.
  std::string key_line(public_key);
  // The last line that is neither empty nor an untrusted comment wins; a bare key line passes
  // through the same loop.
  for (const auto& line : lines_of(public_key))
    if (!line.empty() && line.rfind("untrusted comment:", 0) != 0) key_line = line;
  auto key = decode_base64(key_line);
  // Sizes are checked before pointers into the decoded bytes are taken: the key must be 2 + 8 + 32
  // = 42 bytes, the signature further down 2 + 8 + 64 = 74.
  if (!key || key->size() != 2 + kKeyId + crypto_sign_PUBLICKEYBYTES || key->compare(0, 2, "Ed") != 0)
    return fail("the update public key is invalid");

  const auto lines = lines_of(signature);
  if (lines.size() < 4 || lines[0].rfind("untrusted comment:", 0) != 0 || lines[2].rfind("trusted comment: ", 0) != 0)
    return fail("the update signature is malformed");
  auto sig = decode_base64(lines[1]);
  auto global = decode_base64(lines[3]);
  if (!sig || sig->size() != 2 + kKeyId + crypto_sign_BYTES || !global || global->size() != crypto_sign_BYTES)
    return fail("the update signature is malformed");
  const std::string algorithm = sig->substr(0, 2);
  if (algorithm != "Ed" && algorithm != "ED") return fail("the update signature is malformed");
  if (sig->compare(2, kKeyId, *key, 2, kKeyId) != 0) return fail("the update was signed with another key");

  const auto* pk = reinterpret_cast<const unsigned char*>(key->data() + 2 + kKeyId);
  const auto* signed_bytes = reinterpret_cast<const unsigned char*>(sig->data() + 2 + kKeyId);
  int verified;
  if (algorithm == "ED") {
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
    verified = crypto_sign_verify_detached(signed_bytes, hash, sizeof hash, pk);
  } else {
    verified = crypto_sign_verify_detached(signed_bytes, reinterpret_cast<const unsigned char*>(data.data()), data.size(), pk);
  }
  if (verified != 0) return fail("the update's signature does not match its content");

  // The trusted comment is bound to the signature by the global signature.
  std::string global_message = sig->substr(2 + kKeyId) + lines[2].substr(17);
  // The 17 characters cut off above are the prefix "trusted comment: ", so the message is the 64
  // signature bytes followed by the comment text.
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(global_message.data()), global_message.size(), pk) != 0)
    return fail("the update signature's trusted comment has been changed");
  return ok();
}

}  // namespace qm::plugins::updater
