// The plugin bridge server's state.
#pragma once

namespace qm::plugins {

// Registered once at start-up. It gains its fields when its subsystem is built; until then it only
// marks the state as registered, so the commands that name it find it.
struct PluginBridgeState {};

}  // namespace qm::plugins
