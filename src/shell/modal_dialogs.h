// The modal dialogs open on the application's windows (the print dialog, file choosers, messages).
// Exit dismisses them all first: a dialog a person left open must not hold the application, and a
// dialog that runs a loop of its own (printing) would otherwise keep the main loop inside it.
// Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>

namespace qm::shell {

class ModalDialogs {
 public:
  using Id = uint64_t;

  // A dialog is shown; `dismiss` closes it as a person's cancel would (its own answer follows).
  Id opened(std::function<void()> dismiss);
  // The dialog is gone (answered or dismissed); an id no longer open is ignored.
  void closed(Id id);
  // Dismisses every open dialog; false when none was open.
  bool dismiss_all();
  bool empty() const { return open_.empty(); }

 private:
  std::map<Id, std::function<void()>> open_;
  Id next_ = 1;
};

}  // namespace qm::shell
