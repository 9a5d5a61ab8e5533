// The two windows' shared step: the page (or the splash fail-safe) says the front end is ready.
#pragma once

#include "shell/app.h"

namespace qm::lib {

// Shows and focuses "main" and closes "splashscreen"; failures are ignored, and calling it again
// only shows and focuses "main" again. Any thread: window operations run on the main thread.
void close_splashscreen(shell::App& app);

}  // namespace qm::lib
