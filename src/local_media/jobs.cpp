/*
 * Keeps track of media jobs by id so that a cancel can arrive before, during or after a job.
 * media_job_begin either uses up an earlier cancel or marks the id as running, and MediaJobToken
 * calls media_job_end when the job is over. Ids are read and changed under book_lock.
 */
#include "local_media/jobs.h"

#include <algorithm>

#include "job_process/registry.h"

namespace qm::local_media {

namespace {

void push_ring(std::deque<std::string>& ring, std::string id) {
  // At 64 ids the oldest makes way, so a long-finished id becomes unknown again.
  if (ring.size() >= JobBook::kRingSize) ring.pop_front();
  ring.push_back(std::move(id));
}

bool holds(const std::deque<std::string>& ring, const std::string& id) {
  return std::find(ring.begin(), ring.end(), id) != ring.end();
}

}  // namespace

MediaJobToken::~MediaJobToken() {
  // A moved-from token holds null, so a job is ended once.
  if (state_) media_job_end(*state_);
}

std::optional<MediaJobToken> media_job_begin(LocalMediaState& state, const std::optional<std::string>& job_id) {
  std::lock_guard lock(state.book_lock);
  state.cancel.store(false);
  if (job_id) {
    auto& cancelled = state.book.cancelled;
    if (auto at = std::find(cancelled.begin(), cancelled.end(), *job_id); at != cancelled.end()) {
      cancelled.erase(at);
      return std::nullopt;
    }
  }
  state.book.current = job_id;
  return MediaJobToken(state);
}

void media_job_end(LocalMediaState& state) {
  std::lock_guard lock(state.book_lock);
  auto id = std::exchange(state.book.current, std::nullopt);
  if (id) push_ring(state.book.finished, std::move(*id));
}

void cancel_media_job(LocalMediaState& state) {
  // The flag is set before the pid is read, so a job whose helper has not started still finds it.
  state.cancel.store(true);
  if (const uint32_t pid = state.pid.load(); pid != 0) job_process::kill_tracked_tree(pid);
}

void local_media_cancel(LocalMediaState& state, const std::optional<std::string>& job_id) {
  if (!job_id) {
    cancel_media_job(state);
    return;
  }
  std::lock_guard lock(state.book_lock);
  auto& book = state.book;
  // Holding book_lock keeps media_job_end from retiring this job between the comparison and the
  // kill.
  if (book.current == *job_id) {
    cancel_media_job(state);
  } else if (!holds(book.finished, *job_id) && !holds(book.cancelled, *job_id)) {
    push_ring(book.cancelled, *job_id);
  }
}

}  // namespace qm::local_media
