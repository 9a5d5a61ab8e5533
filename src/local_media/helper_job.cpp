/*
 * Carries a helper job from lock to cleanup. run_media_job takes the engine lock, enters the job
 * in the book and calls its body. An image or video body reserves memory with MediaRoom, starts
 * the process through run_media_helper and gives the outcome to take_helper_output, which returns
 * file bytes or an error. The cancel flag and process id in LocalMediaState let a cancel reach the
 * job meanwhile.
 */
#include "local_media/helper_job.h"

#include <algorithm>
#include <system_error>

#include "core/atomic_file.h"
#include "core/log.h"
#include "local_ai/residency/residency.h"
#include "local_ai/store/model_store.h"
#include "local_media/jobs.h"
#include "local_media/media_files.h"

namespace qm::local_media {

namespace fs = std::filesystem;
namespace res = local_ai::residency;

// For "aéb" and a count of 2 it takes one byte for "a" and two for "é", so 3 bytes come back. A
// count beyond the end gives the whole text.
std::string first_chars(std::string_view text, size_t count) {
  size_t at = 0;
  for (size_t seen = 0; at < text.size() && seen < count; ++seen) {
    // Step over the lead byte and its continuation bytes.
    ++at;
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
  }
  return std::string(text.substr(0, at));
}

bool path_present(const fs::path& path) {
  // With an error code exists() does not throw; a path that cannot be examined counts as missing.
  std::error_code ec;
  return fs::exists(path, ec);
}

Status check_model_files(const fs::path& model_dir, const std::vector<std::string>& names) {
  for (const auto& name : names) {
    QM_TRY(auto checked, local_ai::check_model_file_name(name));
    if (!path_present(model_dir / checked)) return fail(std::string(kNotDownloaded));
  }
  return ok();
}

MediaRoom::MediaRoom(const fs::path& model_dir, const std::vector<std::string>& names) {
  // Capped at the budget, so a model estimated above it asks for the whole budget and no more.
  const uint64_t bytes = std::min(res::estimate_model_bytes(model_dir, names), res::memory_budget());
  // A helper process cannot be asked to drop its model: it ends with the job.
  if (auto room = res::residency_acquire(res::ResidencySlot::media, bytes, [] { return false; }); !room)
    log::warn("quill_moor_lib::local_media", "local-media: could not make room ({}); running anyway",
              room.error().message);
}

MediaRoom::~MediaRoom() { res::residency_forget(res::ResidencySlot::media); }

Result<HelperRun> run_media_helper(LocalMediaState& state, std::string_view helper, std::vector<std::string> args,
                                   const fs::path& work, std::optional<fs::path> input_file,
                                   std::vector<std::pair<std::string, std::string>> env_pairs,
                                   const job_process::ChannelSend& on_event) {
  QM_TRY(auto program, media_helper_path(helper));
  // Catches a cancel that came while the job was preparing; from here on the runner watches the
  // same flag.
  if (state.cancel.load()) return fail("cancelled");
  job_process::JobCommand command{program, std::move(args), work, std::move(input_file), std::move(env_pairs)};
  job_process::ProgressParseState progress;
  QM_TRY(auto outcome, job_process::run_job_process(command, state.pid, state.cancel, [&](std::string_view piece) {
    job_process::job_output_reader(progress, on_event, piece);
  }));
  // End the output's unfinished last line first, so it is not glued to the first error line.
  const auto discard = [](const job_process::MediaEvent&) {};
  job_process::feed_progress_text(progress, "\n", discard);
  // Stderr is fed in for its error lines only; the discard callback keeps events found there off
  // the channel. The added newline ends the last line.
  job_process::feed_progress_text(progress, outcome.stderr_tail + "\n", discard);
  return HelperRun{std::move(outcome), std::move(progress.error_lines)};
}

std::string helper_failure_message(const HelperRun& run) {
  if (!run.error_lines.empty()) return run.error_lines.back();
  // The cast shows an exit code of 4294967295 as -1. Exit 0 can appear here too, when the output
  // file is missing.
  return "the generator stopped (exit " + std::to_string(static_cast<int32_t>(run.outcome.exit_code)) + ")";
}

Result<std::string> take_helper_output(LocalMediaState& state, const HelperRun& run, const fs::path& out,
                                       std::string_view not_built) {
  // Cancel comes first because a killed helper also looks like a failed one, and the user would
  // see that error instead.
  if (state.cancel.exchange(false)) return fail("cancelled");
  if (run.outcome.stderr_tail.find(kPlaceholderText) != std::string::npos) return fail(std::string(not_built));
  if (run.outcome.exit_code == 0 && path_present(out)) {
    auto bytes = read_file(out);
    if (!bytes) return fail("read result: " + bytes.error().message);
    return std::move(bytes.value());
  }
  return fail(helper_failure_message(run));
}

Result<std::string> run_media_job(LocalMediaState& state, const std::optional<std::string>& job_id,
                                  const MediaJobBody& body) {
  // Declared before the token, so it is destroyed after it: the job is marked finished before the
  // next one can take the lock.
  QM_TRY(auto engine, state.engine.lock());
  auto token = media_job_begin(state, job_id);
  if (!token) return fail("cancelled");
  std::optional<fs::path> work;
  auto result = body(work);
  if (work) {
    // A failed removal is ignored, so it cannot replace the job's result.
    std::error_code ec;
    fs::remove_all(*work, ec);
  }
  return result;
}

}  // namespace qm::local_media
