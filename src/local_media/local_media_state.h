// Media helper jobs: the running job and its process.
#pragma once

namespace qm::local_media {

// Registered once at start-up. It gains its fields when its subsystem is built; until then it only
// marks the state as registered, so the commands that name it find it.
struct LocalMediaState {};

}  // namespace qm::local_media
