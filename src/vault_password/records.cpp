/*
 * Turns the password into JSON and back, for the reply and for the fallback file. The reply
 * tolerates invalid UTF-8, while the file's writer refuses it, so a stored password is not
 * silently altered. Ordinary strings and JSON values do not clear their memory, hence the wipes
 * here.
 */
#include "vault_password/records.h"

#include <algorithm>
#include <cctype>

namespace qm::vault_password {

using nlohmann::json;

namespace {

// The file is small and flat; anything nested deeper than this is not one of ours.
constexpr int kMaxDepth = 128;

std::string not_an_object() { return std::string(kFallbackFileName) + " is not a JSON object"; }

}  // namespace

std::string_view source_name(VaultPasswordSource source) {
  return source == VaultPasswordSource::keychain ? "keychain" : "file";
}

std::string write_resolved(const Resolved& resolved) {
  // The ordered type keeps insertion order; plain `json` would sort the members by name.
  nlohmann::ordered_json out;
  out["password"] = std::string(resolved.password.view());
  out["source"] = source_name(resolved.source);
  // Invalid UTF-8 is replaced by U+FFFD instead of throwing. The returned text contains the
  // password, so wiping it is left to the caller.
  std::string text = out.dump(-1, ' ', false, json::error_handler_t::replace);
  wipe(out["password"].get_ptr<std::string*>()->data(), resolved.password.size());
  return text;
}

Result<json> parse_fallback_object(std::string_view text) {
  if (std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c) != 0; }))
    return json::object();
  bool too_deep = false;
  json value = json::parse(
      text.begin(), text.end(),
      [&](int depth, json::parse_event_t, json&) {
        // Returning false only drops the element at hand and may leave a valid outer object, so
        // the flag is what rejects the text. Depth 128 passes, 129 does not.
        if (depth > kMaxDepth) too_deep = true;
        return !too_deep;
      },
      /*allow_exceptions=*/false);
  if (too_deep || value.is_discarded() || !value.is_object()) return fail(not_an_object());
  return value;
}

Result<std::string> serialise_fallback_object(const json& object) {
  try {
    return object.dump();
  } catch (const json::exception& e) {
    return fail(e.what());
  }
}

std::optional<Secret> password_member(const json& object) {
  auto it = object.find(kPasswordMember);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  const auto& text = it->get_ref<const std::string&>();
  if (text.empty()) return std::nullopt;
  return Secret(text);
}

void put_password_member(json& object, const Secret& password) {
  object[kPasswordMember] = std::string(password.view());
}

void erase_password_member(json& object) {
  auto it = object.find(kPasswordMember);
  if (it == object.end()) return;
  // Wiped before the erase, which frees the memory without clearing it; a value that is not a
  // string is just erased.
  if (auto* text = it->get_ptr<std::string*>()) wipe(text->data(), text->size());
  object.erase(it);
}

}  // namespace qm::vault_password
