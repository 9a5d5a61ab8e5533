// Pickers that answer from a script instead of asking a user, and record what they were asked.
#pragma once

#include <deque>
#include <mutex>
#include <vector>

#include "local_ai/import/file_dialogs.h"

namespace qm::test {

// Hands out answers in the order the test queued them, and logs each question before looking at
// the queue, so a pick nobody planned for shows up in the log too. With the queue empty a pick
// answers like a cancel: a success that holds no path. One mutex guards both queue and log, so a
// pick may come from another thread while the test queues answers or reads a copy of the log.
class ScriptedDialogs : public local_ai::model_import::FileDialogs {
 public:
  using Picked = local_ai::model_import::Picked;
  using PickOptions = local_ai::model_import::PickOptions;

  struct Asked {
    bool folder;
    PickOptions options;
  };

  // The next pick answers `answer`.
  void answer(Picked answer) {
    std::lock_guard lock(mutex_);
    answers_.push_back(std::move(answer));
  }
  void choose(const std::filesystem::path& path) { answer(std::optional<std::filesystem::path>(path)); }
  void cancel() { answer(std::optional<std::filesystem::path>()); }

  std::vector<Asked> asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }

  Picked pick_file(const PickOptions& options) override { return next(false, options); }
  Picked pick_folder(const PickOptions& options) override { return next(true, options); }

 private:
  Picked next(bool folder, const PickOptions& options) {
    std::lock_guard lock(mutex_);
    asked_.push_back({folder, options});
    if (answers_.empty()) return std::optional<std::filesystem::path>();
    Picked out = std::move(answers_.front());
    answers_.pop_front();
    return out;
  }

  std::mutex mutex_;
  std::deque<Picked> answers_;
  std::vector<Asked> asked_;
};

}  // namespace qm::test
