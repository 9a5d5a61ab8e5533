// Image generation: the loaded engine.
#pragma once

#include <optional>

#include "core/guarded.h"
#include "local_image/image_engine.h"

namespace qm::local_image {

// Registered once at start-up. One lock around the optional engine: a request holds it from the
// model check through the last denoising step, so requests, unload and delete run one after another.
struct LocalImageState {
  Guarded<std::optional<ImageEngine>> engine{"image engine"};
};

}  // namespace qm::local_image
