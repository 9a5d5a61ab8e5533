// Placeholder bodies until the store reader lands; every request is answered as not found.
#include "assets/asset_store.h"

namespace qm::assets {

Result<EmbeddedAssetStore> EmbeddedAssetStore::open(std::span<const std::byte>) { return EmbeddedAssetStore{}; }
std::optional<std::string> EmbeddedAssetStore::load_asset(std::string_view) const { return std::nullopt; }
std::vector<StoredEntry> EmbeddedAssetStore::stored_entries() const { return {}; }
std::vector<ScriptHash> EmbeddedAssetStore::page_hashes(std::string_view) const { return {}; }
const EmbeddedAssetStore& embedded_store() {
  static const EmbeddedAssetStore store;
  return store;
}
Response serve(const EmbeddedAssetStore&, std::string_view, const PagePolicyConfig&) { return Response{}; }

}  // namespace qm::assets
