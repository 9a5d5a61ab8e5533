// The native message dialog that asks the user to let the AI read one file. Called from a
// blocking-pool thread; an implementation shows its dialog on the main thread and waits for the
// answer. Tests register a scripted implementation as managed state.
#pragma once

#include <string>

namespace qm::ai_read {

struct ConsentRequest {
  std::string title;
  std::string message;  // the body text, a blank line, the quoted path
  std::string allow;    // the affirmative button
  std::string deny;     // the negative button
};

enum class ConsentAnswer {
  allow,
  deny,
  dismissed,  // closed without a button, or the dialog could not be shown or was lost
};

class ConsentDialog {
 public:
  virtual ~ConsentDialog() = default;
  virtual ConsentAnswer ask(const ConsentRequest& request) = 0;
};

}  // namespace qm::ai_read
