// The record the image-to-3D engine sends to the page.
#pragma once

#include <string>

#include "records/records.h"

namespace qm::local_mesh {

// The payload of the event "local-mesh-progress": the stage ("prepare", "load", "encode", "field",
// "mesh" or "colour") and the whole run's fraction, from 0 towards 1. Written only.
struct Progress {
  std::string stage;
  float fraction = 0.0f;
  bool operator==(const Progress&) const = default;
  static auto describe() {
    return rec::record<Progress>("Progress", rec::field("stage", &Progress::stage),
                                 rec::field("fraction", &Progress::fraction));
  }
};

}  // namespace qm::local_mesh
