// The store image linked in as raw bytes (see embedded_image.S.in), and the function that reaches
// it. qm_asset_image() compiles this file once per image, naming the image's symbols
// (QM_ASSET_SYMBOL) and the function (QM_ASSET_ACCESSOR).
#include <cstddef>

#include "assets/asset_store.h"
#include "core/log.h"

#define QM_ASSET_CONCAT_INNER(a, b) a##b
#define QM_ASSET_CONCAT(a, b) QM_ASSET_CONCAT_INNER(a, b)
#define QM_ASSET_END QM_ASSET_CONCAT(QM_ASSET_SYMBOL, _end)

extern "C" {
extern const std::byte QM_ASSET_SYMBOL[];
extern const std::byte QM_ASSET_END[];
}

namespace qm::assets {

const EmbeddedAssetStore& QM_ASSET_ACCESSOR();

const EmbeddedAssetStore& QM_ASSET_ACCESSOR() {
  static const EmbeddedAssetStore store = [] {
    std::span<const std::byte> image(QM_ASSET_SYMBOL, static_cast<size_t>(QM_ASSET_END - QM_ASSET_SYMBOL));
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
