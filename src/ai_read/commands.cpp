#include "ai_read/commands.h"

#include <mutex>

#include "ai_read/consent_dialog_gtk.h"
#include "ai_read/consent_texts.h"
#include "ai_read/paths.h"
#include "ai_read/text.h"
#include "core/panic.h"
#include "file_scope/grants.h"
#include "shell/app.h"

namespace qm::ai_read {

namespace fs = std::filesystem;

namespace {

// Held from before a dialog is built until its answer is in: dialogs are shown one at a time, in
// turn. The command runs on the blocking pool, so waiting here blocks only that task.
std::mutex& approval_lock() {
  static std::mutex lock;
  return lock;
}

// Resolving and reading the file block; when either ends by an exception the command says so.
constexpr std::string_view kReadStopped = "the read stopped: ";

}  // namespace

bool ask_ai_read_consent(ConsentDialog& dialog, const std::string& display, const std::optional<std::string>& locale,
                         const Clock& now) {
  const std::string quoted = quote_for_dialog(display);
  const ConsentTexts texts = consent_texts(locale);
  const ConsentRequest request{texts.title, texts.body + "\n\n" + quoted, texts.allow, texts.deny};
  const auto shown = now();
  const ConsentAnswer answer = dialog.ask(request);
  return answer == ConsentAnswer::allow && now() - shown >= kMinAnswerTime;
}

Result<std::string> ai_read_file(const shell::App& app, ConsentDialog& dialog, const std::string& path,
                                 const std::optional<std::string>& locale, const Clock& now) {
  QM_TRY(fs::path given, check_ai_read_path(path));
  QM_TRY(fs::path canonical, stopped_as<fs::path>(kReadStopped, [&] { return canonical_path(given); }));
  const std::string display = display_path(canonical);
  if (is_network_path(display) || is_on_network_share(canonical)) return fail(std::string(kNotLocal));
  // The program's private files (keys, tokens) stay out of the AI's reach whatever the user answers:
  // the request comes from page content, and a link is judged where it leads.
  if (file_scope::is_path_forbidden(app, canonical)) return fail("that file may not be read");
  {
    std::lock_guard lock(approval_lock());
    if (!ask_ai_read_consent(dialog, display, locale, now)) return fail("declined");
  }
  return stopped_as<std::string>(kReadStopped, [&] { return read_approved_file(given, canonical); });
}

Result<std::string> ai_read_file(shell::App& app, const std::string& path, const std::optional<std::string>& locale) {
  std::shared_ptr<ConsentDialog> dialog = app.states().shared<ConsentDialog>();
  if (!dialog) dialog = make_gtk_consent_dialog(app);
  return ai_read_file(app, *dialog, path, locale);
}

}  // namespace qm::ai_read
