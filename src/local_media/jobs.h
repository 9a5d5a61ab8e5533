// The job book of the media helper jobs: which job runs, which ended, which were cancelled before
// they began, so that a cancel reaches a job whatever its stage.
#pragma once

#include <optional>
#include <string>

#include "local_media/local_media_state.h"

namespace qm::local_media {

// Held by a job from `media_job_begin` to its end; giving it back records the job as finished.
class MediaJobToken {
 public:
  explicit MediaJobToken(LocalMediaState& state) : state_(&state) {}
  MediaJobToken(MediaJobToken&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
  MediaJobToken& operator=(MediaJobToken&&) = delete;
  MediaJobToken(const MediaJobToken&) = delete;
  ~MediaJobToken();

 private:
  LocalMediaState* state_;
};

// Called by a job that holds the media engine lock: clears the cancel flag and records the job as
// the running one. Nothing when the job id was cancelled before (the job then fails "cancelled").
std::optional<MediaJobToken> media_job_begin(LocalMediaState& state, const std::optional<std::string>& job_id);

// Moves the running job's id (if any) to the finished ring.
void media_job_end(LocalMediaState& state);

// Sets the cancel flag and stops the running helper's process tree.
void cancel_media_job(LocalMediaState& state);

// "local_media_cancel" (inline): without an id the running job; with one, that job whether it runs
// now or has not begun yet. An unknown, finished or already cancelled id changes nothing.
void local_media_cancel(LocalMediaState& state, const std::optional<std::string>& job_id);

}  // namespace qm::local_media
