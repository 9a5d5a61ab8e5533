// JSON of this module: the reply record of "vault_password_resolve" and the object kept in the
// fallback file. Every JSON read and write of the module goes through here.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "vault_password/secret.h"
#include "vault_password/vault_password.h"

namespace qm::vault_password {

inline constexpr const char* kFallbackFileName = "quillmoor-secret.json";
inline constexpr const char* kPasswordMember = "vault_pw";

// "keychain" or "file".
std::string_view source_name(VaultPasswordSource source);

// {"password":…,"source":…}, compact, members in this order.
std::string write_resolved(const Resolved& resolved);

// The fallback file's content as an object; empty or white-space content is an empty object.
// Anything else that is not a JSON object fails with "quillmoor-secret.json is not a JSON object".
Result<nlohmann::json> parse_fallback_object(std::string_view text);

// Compact, members in ascending order of their names; fails with the JSON writer's text.
Result<std::string> serialise_fallback_object(const nlohmann::json& object);

// The "vault_pw" member when it is a non-empty string.
std::optional<Secret> password_member(const nlohmann::json& object);
// Stores the password as the member's value. File mode 0600 is this platform's per-user protection
// of the file, so the text itself is kept as it is (it is read back the same way).
void put_password_member(nlohmann::json& object, const Secret& password);
void erase_password_member(nlohmann::json& object);

}  // namespace qm::vault_password
