// Image-to-3D generation: the loaded engine and the running job's cancel flag.
#pragma once

#include <atomic>
#include <optional>

#include "core/guarded.h"
#include "local_mesh/mesh_engine.h"

namespace qm::local_mesh {

// Registered once at start-up, empty.
struct LocalMeshState {
  // Runs are serialised by this lock; a run holds it from before loading to its reply.
  Guarded<std::optional<MeshEngine>> engine{"3D engine"};
  // Set by "local_mesh_cancel"; every run clears it when it starts. It lives outside
  // the lock so that a cancel never waits.
  std::atomic<bool> cancel{false};
};

}  // namespace qm::local_mesh
