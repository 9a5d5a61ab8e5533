// The one model-file downloader of every local engine.
//
// A download fetches one file over HTTPS into "<name>.part" beside its destination, reports
// progress on the command's channel, and renames the part file into place only after every check
// passed, so nothing half-written ever takes the final name. An interrupted download keeps its part
// file and a validator side file ("<name>.part.validator": the server's ETag, or its Last-Modified
// date) so the next attempt continues with a byte range. An expected SHA-256 is checked over the
// whole file. A running download is registered under a key with a cancel flag.
//
// Everything here blocks: run it on the blocking pool.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/guarded.h"
#include "core/result.h"
#include "local_ai/download/host_guard.h"
#include "local_ai/download/http_client.h"
#include "local_ai/records/generation.h"

namespace qm::local_ai::download {

using DlEvent = qm::local_ai::DlEvent;
// The page's per-call channel: delivers one event in order and tells whether that worked. Every
// sender here ignores a failed delivery (the page went away); the download goes on.
using DlChannel = std::function<bool(const DlEvent&)>;

using CancelFlag = std::shared_ptr<std::atomic<bool>>;
// Key -> cancel flag of every running download (and import): the bare file name for text models,
// the destination path otherwise. Lives in LocalAiState.
using DownloadRegistry = Guarded<std::map<std::string, CancelFlag>>;

inline constexpr uint64_t kMiB = 1024 * 1024;
inline constexpr uint64_t kMaxFileBytes = 256ull << 30;  // 256 GiB

struct DownloadSettings {
  ClientSettings client;
  // Longest wait for the next chunk of the body.
  std::chrono::milliseconds stall_limit{std::chrono::seconds(60)};
  uint64_t max_file_bytes = kMaxFileBytes;
  // Progress records go out when this many bytes arrived or this much time passed since the last.
  uint64_t progress_bytes = kMiB;
  std::chrono::milliseconds progress_interval{250};
};

// The settings of the program (the strict host policy, the system's trust store and proxy).
const DownloadSettings& default_download_settings();

// What a caller asks for; the page's DownloadRequest maps onto it field for field.
struct DownloadSpec {
  std::string url;
  std::string file;  // the name the caller knows the file by (messages)
  std::optional<std::string> sha256;  // absent or blank: no check
  std::optional<std::string> token;   // model-hub access token
  bool custom = false;                // a model the user added: wider hosts
};

struct ResumePlan {
  uint64_t offset = 0;
  std::optional<std::string> validator;
  bool operator==(const ResumePlan&) const = default;
};

enum class ResumeDecision {
  complete,               // the part file already holds the whole file
  proceed,                // use this response unchanged
  restart_with_response,  // the server sent the whole file: start over from byte 0 with it
  restart_new_request,    // the response does not fit the part file: ask again without a range
  http_error,             // fail with the status
};

// The sibling named by the path's final component followed by ".validator".
std::filesystem::path validator_path(const std::filesystem::path& path);

// The download's expected digest is present and not blank.
bool has_digest(const DownloadSpec& spec);

std::optional<ResumePlan> resume_plan(uint64_t part_size, bool has_digest, const std::optional<std::string>& stored_validator);

ResumeDecision resume_decision(long status, std::optional<std::string_view> content_range, uint64_t held, bool has_digest);

// The response's validator: its ETag unless weak ("W/..."), else its Last-Modified; trimmed.
std::optional<std::string> pick_validator(const ResponseHead& head);

// The headers of the download's request. The token goes only to the model hub (its host or a
// sub-domain of it) and only on the hub's own host.
Request build_download_request(const DownloadSpec& spec, const ParsedUrl& url, const std::optional<ResumePlan>& plan,
                               const HostPolicy& policy);

// A custom engine download needs a user-added model ("custom-..."); answers the flag.
Result<bool> check_custom_download(const std::string& model_id, bool custom);

// The transfer itself (never registers anything): true when cancelled, false when the file is in
// place, or the failure's text.
Result<bool> download_file(const ParsedUrl& url, const std::filesystem::path& part_path,
                           const std::filesystem::path& destination, const DownloadSpec& spec, const CancelFlag& cancel,
                           const DlChannel& channel, const DownloadSettings& settings = default_download_settings());

// A registered download of `spec` to `destination`, keyed by the destination path; events name the
// file `file`. Success means the file is in place or the download was cancelled (the channel says
// which).
Status download_registered(DownloadRegistry& registry, const std::string& file, const DownloadSpec& spec,
                           const std::filesystem::path& destination, const DlChannel& channel,
                           const DownloadSettings& settings = default_download_settings());

// The engines' entry point: the requested file name must pass the model file-name rule; the file goes
// into `folder` under that name.
Status download_model_file(DownloadRegistry& registry, const std::filesystem::path& folder, const DownloadSpec& spec,
                           const DlChannel& channel, const DownloadSettings& settings = default_download_settings());

// Command "local_ai_download_model" (task): a text model into the models folder, keyed by its bare
// file name. True when cancelled, false when the file is in place.
Result<bool> local_ai_download_model(DownloadRegistry& registry, const DownloadSpec& request, const DlChannel& on_event,
                                     const DownloadSettings& settings = default_download_settings());

// Command "local_ai_cancel_download" (inline): sets the cancel flag of the download registered under
// exactly that key; never fails.
Status local_ai_cancel_download(DownloadRegistry& registry, const std::string& file);

}  // namespace qm::local_ai::download
