// Reading the desktop's clipboard as another X client does (kept apart from the tests: Xlib's
// macros clash with GoogleTest's names).
#pragma once

#include <functional>
#include <string>

namespace qm::plugins::clipboard_manager {

// The clipboard's content in `target` ("UTF8_STRING", "text/html") on `display`: "" when its owner
// offers none, "<no answer>" when none came within 30 seconds. `pump` runs while waiting.
std::string read_clipboard_as_another_client(const std::string& display, const char* target,
                                             const std::function<void()>& pump);

}  // namespace qm::plugins::clipboard_manager
