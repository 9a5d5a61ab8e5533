// What every media helper job does the same way: the frame around a job (the media engine lock, the
// job book, the work folder that is always removed), the model-file check, the memory room asked
// of the residency registry, one helper run through the shared runner with its progress on the
// job's channel, and the message of a helper that failed.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "job_process/progress.h"
#include "job_process/runner.h"
#include "local_media/local_media_state.h"

namespace qm::local_media {

inline constexpr std::string_view kNotDownloaded = "this model isn't fully downloaded yet (Settings → AI)";
// What the placeholder that stands in for a helper prints on its standard error.
inline constexpr std::string_view kPlaceholderText = "quillmoor media helper: not built";

// The first `count` characters (Unicode scalar values) of UTF-8 text; none is cut in half.
std::string first_chars(std::string_view text, size_t count);

// Something exists by that path (links followed).
bool path_present(const std::filesystem::path& path);

// Each name passes the model file-name rule and is in the model's folder, else the first name's
// rule error or "this model isn't fully downloaded yet (Settings → AI)".
Status check_model_files(const std::filesystem::path& model_dir, const std::vector<std::string>& names);

// Asks the residency registry for room for the model's files in the "image and video" slot for as
// long as it lives; a refusal is only logged, since the job runs anyway.
class MediaRoom {
 public:
  MediaRoom(const std::filesystem::path& model_dir, const std::vector<std::string>& names);
  ~MediaRoom();
  MediaRoom(const MediaRoom&) = delete;
  MediaRoom& operator=(const MediaRoom&) = delete;
};

// A helper run that ended (any exit code).
struct HelperRun {
  job_process::JobOutcome outcome;
  // The helper's last error-looking lines of both streams, oldest first.
  std::deque<std::string> error_lines;
};

// One run of the helper `helper` in `work`, its progress records on `on_event`. Fails with the
// helper path's error, "cancelled" when a cancel came before the start, or the runner's error.
Result<HelperRun> run_media_helper(LocalMediaState& state, std::string_view helper, std::vector<std::string> args,
                                   const std::filesystem::path& work,
                                   std::optional<std::filesystem::path> input_file,
                                   std::vector<std::pair<std::string, std::string>> env_pairs,
                                   const job_process::ChannelSend& on_event);

// The newest error line, else "the generator stopped (exit <code>)".
std::string helper_failure_message(const HelperRun& run);

// After the one helper run of a picture, video or 3D job, in this order: "cancelled" when a cancel
// came (the flag is taken back), `not_built` when the placeholder ran, the bytes of `out` when the
// helper exited with 0 and wrote it ("read result: <error>"), else the helper's failure.
Result<std::string> take_helper_output(LocalMediaState& state, const HelperRun& run, const std::filesystem::path& out,
                                       std::string_view not_built);

// The job's steps after it holds the lock and is in the job book; `work` is set once the work
// folder exists, so that the frame removes it on every way out.
using MediaJobBody = std::function<Result<std::string>(std::optional<std::filesystem::path>& work)>;

// Takes the media engine lock (waiting; "media engine poisoned"), begins the job ("cancelled" for
// a job id cancelled before), runs `body`, removes the work folder and ends the job.
Result<std::string> run_media_job(LocalMediaState& state, const std::optional<std::string>& job_id,
                                  const MediaJobBody& body);

}  // namespace qm::local_media
