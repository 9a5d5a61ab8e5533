#include "vault_password/secret_service.h"

#include <libsecret/secret.h>

#include <memory>
#include <string>

namespace qm::vault_password {

namespace {

const SecretSchema* vault_schema() {
  static const SecretSchema schema = {
      "com.quillmoor.quillmoor.VaultPassword",
      // The item is found by its service and account alone, the attributes every copy of it carries
      // (libsecret would otherwise add its schema name to each search).
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

struct GObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
struct HashTableUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
struct SecretValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using ServicePtr = std::unique_ptr<SecretService, GObjectUnref>;
using AttributesPtr = std::unique_ptr<GHashTable, HashTableUnref>;
using ValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;

// The error's text, and frees it.
std::string take_message(GError* error, const char* fallback) {
  if (!error) return fallback;
  std::string text = error->message ? error->message : fallback;
  g_error_free(error);
  return text;
}

Result<ServicePtr> open_service() {
  GError* error = nullptr;
  // A service object of our own rather than the shared default one: its session is fresh, so a
  // service daemon that restarted since the last call still answers.
  SecretService* service =
      secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  if (!service) return fail(take_message(error, "the secret service is not available"));
  return ServicePtr(service);
}

AttributesPtr entry_attributes() {
  return AttributesPtr(
      secret_attributes_build(vault_schema(), "service", kKeychainService, "account", kKeychainAccount, nullptr));
}

}  // namespace

Result<std::optional<Secret>> SecretServiceKeychain::get() {
  QM_TRY(ServicePtr service, open_service());
  AttributesPtr attributes = entry_attributes();
  GError* error = nullptr;
  // Locked items count too: the service is asked to unlock them, which shows its own prompt (the
  // keyring's password) and waits for the person's answer.
  GList* found = secret_service_search_sync(
      service.get(), vault_schema(), attributes.get(),
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS), nullptr,
      &error);
  if (error) {
    g_list_free_full(found, g_object_unref);
    return fail(take_message(error, "the secret service failed"));
  }
  std::unique_ptr<GList, void (*)(GList*)> items(found, [](GList* l) { g_list_free_full(l, g_object_unref); });
  if (!items) return std::optional<Secret>();
  for (GList* i = items.get(); i; i = i->next) {
    auto* item = static_cast<SecretItem*>(i->data);
    if (secret_item_get_locked(item)) continue;
    ValuePtr value(secret_item_get_secret(item));
    if (!value) continue;
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    return std::optional<Secret>(Secret(std::string_view(bytes, length)));
  }
  // The password is there but stays locked away: the person declined to unlock the keyring.
  return fail(std::string(kKeyringStayedLocked));
}

Status SecretServiceKeychain::set(const Secret& password) {
  QM_TRY(ServicePtr service, open_service());
  AttributesPtr attributes = entry_attributes();
  // libsecret copies the bytes into its own secure memory.
  std::unique_ptr<SecretValue, SecretValueUnref> value(
      secret_value_new(password.view().data(), static_cast<gssize>(password.size()), "text/plain"));
  GError* error = nullptr;
  gboolean stored = secret_service_store_sync(service.get(), vault_schema(), attributes.get(),
                                              SECRET_COLLECTION_DEFAULT, "Quillmoor vault password", value.get(),
                                              nullptr, &error);
  if (!stored) return fail(take_message(error, "the secret service did not store the password"));
  return ok();
}

}  // namespace qm::vault_password
