#include "shell/modal_dialogs.h"

#include "core/panic.h"

namespace qm::shell {

ModalDialogs::Id ModalDialogs::opened(std::function<void()> dismiss) {
  const Id id = next_++;
  open_.emplace(id, std::move(dismiss));
  return id;
}

void ModalDialogs::closed(Id id) { open_.erase(id); }

bool ModalDialogs::dismiss_all() {
  // Taken out first: a dialog's answer reports it closed while this runs.
  auto open = std::move(open_);
  open_.clear();
  for (auto& [id, dismiss] : open) guard_entry(dismiss);
  return !open.empty();
}

}  // namespace qm::shell
