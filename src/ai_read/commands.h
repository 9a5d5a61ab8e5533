// "ai_read_file" (task): the AI reads one file on this computer, outside the page's file-system
// scope, only after the user allows it in a native message dialog naming the resolved path.
//
//   "ai_read_file" (task) -> ai_read_file(app, path, locale)   the file's bytes (a raw byte reply)
//                                                              or an error text
//
// At most one consent dialog is open at a time; an answer given within 800 ms of the dialog
// appearing counts as a refusal; nothing is granted, remembered or logged.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "ai_read/consent_dialog.h"
#include "core/clock.h"
#include "core/result.h"

namespace qm::shell {
class App;
}

namespace qm::ai_read {

inline constexpr std::chrono::milliseconds kMinAnswerTime{800};

using Clock = std::function<SteadyClock::time_point()>;
inline SteadyClock::time_point steady_now() { return SteadyClock::now(); }

// Asks the user through `dialog` (texts in the page's language, the display path quoted). Allowed
// only for the affirmative button chosen at least 800 ms after the dialog was shown.
bool ask_ai_read_consent(ConsentDialog& dialog, const std::string& display, const std::optional<std::string>& locale,
                         const Clock& now = steady_now);

// The command's body with the dialog and clock given (tests give scripted ones).
Result<std::string> ai_read_file(const shell::App& app, ConsentDialog& dialog, const std::string& path,
                                 const std::optional<std::string>& locale, const Clock& now = steady_now);

// The command's body: the dialog registered as managed state (tests register a scripted one), else
// the desktop's.
Result<std::string> ai_read_file(shell::App& app, const std::string& path, const std::optional<std::string>& locale);

}  // namespace qm::ai_read
