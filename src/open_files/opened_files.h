// Files named on the command line, kept until the page takes them.
#pragma once

namespace qm::open_files {

// Registered once at start-up. It gains its fields when its subsystem is built; until then it only
// marks the state as registered, so the commands that name it find it.
struct OpenedFiles {};

}  // namespace qm::open_files
