// Image-to-3D generation: the loaded engine and the running job.
#pragma once

namespace qm::local_mesh {

// Registered once at start-up. It gains its fields when its subsystem is built; until then it only
// marks the state as registered, so the commands that name it find it.
struct LocalMeshState {};

}  // namespace qm::local_mesh
