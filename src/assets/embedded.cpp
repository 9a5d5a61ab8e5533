// The store image linked into the program as raw bytes (see embedded_image.S.in).
#include <cstddef>

#include "assets/asset_store.h"
#include "core/log.h"

extern "C" {
extern const std::byte qm_assets_image[];
extern const std::byte qm_assets_image_end[];
}

namespace qm::assets {

const EmbeddedAssetStore& embedded_store() {
  static const EmbeddedAssetStore store = [] {
    std::span<const std::byte> image(qm_assets_image, static_cast<size_t>(qm_assets_image_end - qm_assets_image));
    auto opened = EmbeddedAssetStore::open(image);
    if (!opened) {
      log::error("quill_moor_lib::assets", "the embedded front end cannot be read: {}", opened.message());
      return EmbeddedAssetStore{};
    }
    return *opened;
  }();
  return store;
}

}  // namespace qm::assets
