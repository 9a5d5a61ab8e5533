// The streamed-media scheme's state: pending stream requests and the request counter.
#pragma once

namespace qm::stream_protocol {

// Registered once at start-up. It gains its fields when its subsystem is built; until then it only
// marks the state as registered, so the commands that name it find it.
struct StreamState {};

}  // namespace qm::stream_protocol
