// Progress lines of helper processes and the marker lines of the subsystem.
//
// A helper prints plain text lines on its standard output: phase lines of our Python runner scripts
// ("[2/6] skeleton"), step lines ("step 3/20"), progress bars that end in the counts, " - " and a
// rate ("|  3/20 - 1.52s/it"), and the names of working stages. Each line becomes at most one
// MediaEvent; lines that look like errors are kept (the last six) for the job's error message.
#pragma once

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "job_process/media_event.h"

namespace qm::job_process {

inline constexpr std::string_view kErrorMarker = "QUILLMOOR_ERROR ";
inline constexpr std::string_view kProbeMarker = "QUILLMOOR_PROBE ";
inline constexpr std::string_view kOkMarker = "QUILLMOOR_OK";
inline constexpr std::string_view kExportedMarker = "QUILLMOOR_EXPORTED";
inline constexpr std::string_view kImportedMarker = "QUILLMOOR_IMPORTED";

// The application-wide event that carries a Python job's MediaEvent records.
inline constexpr std::string_view kPythonJobProgressEvent = "python-job-progress";

inline constexpr size_t kMaxErrorLines = 6;
// The longest line kept; the rest of a longer line is skipped up to its end.
inline constexpr size_t kMaxProgressLine = 16 * 1024;

// One per run, owned by the output callback.
struct ProgressParseState {
  std::string pending;                 // the current line, not yet ended (at most kMaxProgressLine)
  bool skipping_rest = false;          // the current line went past kMaxProgressLine
  std::deque<std::string> error_lines;  // oldest first, at most kMaxErrorLines
  std::optional<std::string> last_stage;
};

// One trimmed, non-empty line in, at most one record out; keeps error-looking lines and the stage.
std::optional<MediaEvent> parse_progress_line(ProgressParseState& state, std::string_view line);

// Appends a piece of output text and hands every record of the lines it completes to `send`, at
// once and in order. Lines end at "\n" or "\r"; blank lines are skipped. What is left unended stays
// in `pending`. A line is read by its first kMaxProgressLine bytes (cut at a character boundary).
void feed_progress_text(ProgressParseState& state, std::string_view piece,
                        const std::function<void(const MediaEvent&)>& send);

// Sends an event with a JSON payload to every window (the application handle's emit).
using EmitEvent = std::function<void(std::string_view event, const std::string& json)>;
// Sends one JSON message on a command's progress channel.
using ChannelSend = std::function<void(const std::string& json)>;

// The output callback of a Python job: records go out as the event "python-job-progress".
void emit_python_job_progress(ProgressParseState& state, const EmitEvent& emit, std::string_view piece);

// The output callback of a media helper job: records go out on the command's channel.
void job_output_reader(ProgressParseState& state, const ChannelSend& send, std::string_view piece);

// The payload of the first line that, trimmed, begins with `marker`; lines end at "\n" (a "\r"
// before it is dropped). A marker line with nothing after the marker is not a match.
std::optional<std::string_view> find_marker(std::string_view text, std::string_view marker);

// find_marker with "QUILLMOOR_ERROR ".
std::optional<std::string_view> find_error_marker(std::string_view text);

}  // namespace qm::job_process
