// Large assets sent by a plugin in base64 chunks, in any order, and handed to the page as one
// "asset.put" request once every chunk has arrived. Nothing is written to disk: the page stores the
// asset. The uploads of a session live in its `UploadMap`; the bridge calls `handle_chunk_op` while it
// holds its sessions lock, so the operations never run at the same time.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/clock.h"
#include "records/value.h"

namespace qm::plugins {

inline constexpr std::uint64_t kMaxAssetSize = 52'428'800;  // 50 MiB
inline constexpr size_t kMaxOpenUploads = 2;                // per session
inline constexpr std::uint64_t kDefaultChunkSize = 3'145'728;
inline constexpr std::uint64_t kMaxChunkSize = 6'291'456;
inline constexpr std::uint64_t kMinChunkSize = 3'072;
inline constexpr std::chrono::seconds kUploadIdleLimit{600};

struct ChunkUpload {
  std::string hash;  // as the plugin gave it; the page checks it
  std::uint64_t size = 0;
  std::uint64_t chunk_size = 0;  // a multiple of 3, so only the last chunk carries padding
  std::string name;
  std::string mime;
  std::optional<std::string> kind;
  std::optional<rec::Value> tags;  // an array, kept as given
  std::vector<std::optional<std::string>> chunks;  // base64 text per index, never decoded
  std::uint64_t received = 0;                      // filled slots
  SteadyClock::time_point last_used;
};

using UploadMap = std::map<std::string, ChunkUpload>;

struct ChunkError {
  std::string code;
  std::string message;
  int status = 400;
  bool operator==(const ChunkError&) const = default;
};

ChunkError chunk_error(std::string message);

// The JSON object to answer the plugin with (status 200).
struct ChunkReply {
  std::string json;
};
// The request that replaces the plugin's and goes to the page.
struct ChunkForward {
  std::string json;
};
using ChunkOutcome = std::variant<ChunkReply, ChunkForward, ChunkError>;

// True for the five operation names, compared exactly.
bool is_chunk_op(std::string_view type);

// Runs one operation on the session's uploads. `fresh_id` names a new upload (only a begin uses it).
ChunkOutcome handle_chunk_op(UploadMap& uploads, std::string_view type, const rec::Value& request,
                             const std::string& fresh_id, SteadyClock::time_point now);

// The chunk size an upload uses for the "chunkSize" the plugin asked for (none: the default).
std::uint64_t effective_chunk_size(std::optional<std::uint64_t> asked);

// Ascending indices of the chunks not yet received.
std::vector<std::uint64_t> missing_indices(const ChunkUpload& upload);

// Drops the uploads idle for `limit` or longer; returns how many.
size_t prune_idle_uploads(UploadMap& uploads, SteadyClock::time_point now,
                          std::chrono::milliseconds limit = kUploadIdleLimit);

// A text member of `object` with white space trimmed at both ends, when it is a string of 1 to
// `max_bytes` bytes after trimming; none otherwise.
std::optional<std::string> bounded_text(const rec::Value& object, std::string_view key, size_t max_bytes);

// White space (ASCII and Unicode) removed at both ends of UTF-8 text.
std::string_view trim_space(std::string_view text);

}  // namespace qm::plugins
