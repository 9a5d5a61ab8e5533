// The consent dialog of the desktop: a GTK warning message dialog with no parent window, shown on
// the main thread through the application's queue while the calling thread waits for the answer.
// Without a display nothing is shown and the answer is "dismissed".
#pragma once

#include <memory>

#include "ai_read/consent_dialog.h"
#include "shell/app.h"

namespace qm::ai_read {

std::shared_ptr<ConsentDialog> make_gtk_consent_dialog(shell::App& app);

}  // namespace qm::ai_read
