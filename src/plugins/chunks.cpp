/*
 * Collects a large asset from base64 chunks and turns it into one "asset.put" request. A begin
 * opens an upload with one empty slot per chunk, chunks fill the slots in whatever order they
 * come, a status reports the gaps, and an end joins the texts and removes the upload. The text is
 * checked but never decoded, which works because chunk sizes are multiples of 3. Begin, chunk and
 * status set last_used, which the pruning goes by. The map is changed without a lock here, so
 * calls on the same map must not overlap.
 */
#include "plugins/chunks.h"

#include <algorithm>

namespace qm::plugins {

namespace {

constexpr size_t kIdMax = 128;
constexpr size_t kNameMax = 200;
constexpr size_t kKindMax = 32;
constexpr size_t kMissingShown = 16;

// Rounds up, so a partial last chunk gets its own slot: 10'000 bytes in chunks of 3'072 make 4.
// chunk_size must not be 0.
std::uint64_t chunk_count(const ChunkUpload& u) { return (u.size + u.chunk_size - 1) / u.chunk_size; }

// Full size for every chunk but possibly the last: of 10'000 bytes in chunks of 3'072, index 3
// holds 10'000 - 9'216 = 784. The index must be below chunk_count, or the unsigned subtraction
// wraps around.
std::uint64_t expected_bytes(const ChunkUpload& u, std::uint64_t index) {
  return std::min(u.chunk_size, u.size - index * u.chunk_size);
}

// Four characters for each started group of 3 bytes: 784 bytes give 4 * 262 = 1'048.
std::uint64_t base64_length(std::uint64_t bytes) { return 4 * ((bytes + 2) / 3); }

bool is_base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Exactly the standard base64 of `bytes` bytes: the right length, the alphabet, and padding only
// where the byte count asks for it.
bool is_base64_of(std::string_view text, std::uint64_t bytes) {
  if (text.size() != base64_length(bytes)) return false;
  // One byte left over needs two "=", two bytes need one: 784 % 3 is 1, so two. The length test
  // above guarantees that the text is at least as long as its padding.
  const size_t pad = bytes % 3 == 0 ? 0 : bytes % 3 == 1 ? 2 : 1;
  const size_t body = text.size() - pad;
  for (size_t i = 0; i < body; ++i) {
    if (!is_base64_char(text[i])) return false;
  }
  for (size_t i = body; i < text.size(); ++i) {
    if (text[i] != '=') return false;
  }
  return true;
}

// A negative number counts as no number, so callers give it the same answer as a missing member.
std::optional<std::uint64_t> unsigned_member(const rec::Value& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (auto u = it->get_ptr<const rec::Value::number_unsigned_t*>()) return *u;
  // Values built in code rather than parsed hold their non-negative integers signed.
  if (auto i = it->get_ptr<const rec::Value::number_integer_t*>(); i && *i >= 0) return static_cast<std::uint64_t>(*i);
  return std::nullopt;
}

rec::Value index_array(const std::vector<std::uint64_t>& indices) {
  rec::Value out = rec::Value::array();
  for (auto i : indices) out.push_back(i);
  return out;
}

std::vector<std::uint64_t> have_indices(const ChunkUpload& u) {
  std::vector<std::uint64_t> have;
  for (std::uint64_t i = 0; i < u.chunks.size(); ++i) {
    if (u.chunks[i]) have.push_back(i);
  }
  return have;
}

ChunkReply reply(rec::Value object) {
  object["ok"] = true;
  return ChunkReply{rec::dump(object)};
}

ChunkError unknown_upload() { return ChunkError{"bad_request", "unknown upload; begin again", 404}; }

ChunkOutcome begin(UploadMap& uploads, const rec::Value& request, const std::string& fresh_id, SteadyClock::time_point now) {
  auto hash = bounded_text(request, "hash", kIdMax);
  if (!hash) return chunk_error("hash is required");
  auto size = unsigned_member(request, "size");
  if (!size) return chunk_error("size must be a number");
  if (*size == 0) return chunk_error("an empty file has nothing to send");
  if (*size > kMaxAssetSize) {
    return ChunkError{"too_large", "a file may be at most " + std::to_string(kMaxAssetSize) + " bytes", 413};
  }
  // Pruning comes before the count, so an abandoned upload past its idle limit does not keep a new
  // one out.
  prune_idle_uploads(uploads, now);
  if (uploads.size() >= kMaxOpenUploads) {
    return ChunkError{"too_large", "at most " + std::to_string(kMaxOpenUploads) + " uploads at once; end or abort one", 413};
  }
  ChunkUpload upload;
  upload.hash = std::move(*hash);
  upload.size = *size;
  // Set before the slots are sized, because chunk_count divides by it.
  upload.chunk_size = effective_chunk_size(unsigned_member(request, "chunkSize"));
  upload.name = bounded_text(request, "name", kNameMax).value_or("model.glb");
  upload.mime = bounded_text(request, "mime", kIdMax).value_or("model/gltf-binary");
  upload.kind = bounded_text(request, "kind", kKindMax);
  if (auto tags = request.find("tags"); tags != request.end() && tags->is_array()) upload.tags = *tags;
  // The size limit and the smallest chunk size bound this at 17'067 slots.
  upload.chunks.resize(chunk_count(upload));
  upload.last_used = now;
  // The reply is built while the upload is still whole; the insertion below moves it away.
  rec::Value out{{"uploadId", fresh_id},
                 {"chunkSize", upload.chunk_size},
                 {"chunks", upload.chunks.size()},
                 {"size", upload.size},
                 {"have", rec::Value::array()}};
  uploads.insert_or_assign(fresh_id, std::move(upload));
  return reply(std::move(out));
}

ChunkOutcome chunk(UploadMap& uploads, const rec::Value& request, SteadyClock::time_point now) {
  auto id = bounded_text(request, "uploadId", kIdMax);
  if (!id) return chunk_error("uploadId is required");
  auto index = unsigned_member(request, "index");
  if (!index) return chunk_error("index must be a number");
  auto data = request.find("data");
  if (data == request.end() || !data->is_string()) return chunk_error("data must be base64 text");
  auto it = uploads.find(*id);
  if (it == uploads.end()) return unknown_upload();
  ChunkUpload& u = it->second;
  // Refreshed before the index and the data are checked, so even a refused chunk keeps the upload
  // from going idle.
  u.last_used = now;
  const std::uint64_t n = u.chunks.size();
  if (*index >= n) {
    return chunk_error("chunk " + std::to_string(*index) + " is past the end: this upload has " + std::to_string(n) + " chunks");
  }
  // Safe to compute only after the range check above, as expected_bytes needs an index inside the
  // upload.
  const std::uint64_t bytes = expected_bytes(u, *index);
  const auto& text = data->get_ref<const std::string&>();
  if (!is_base64_of(text, bytes)) {
    return chunk_error("chunk " + std::to_string(*index) + " must be the base64 of " + std::to_string(bytes) + " bytes");
  }
  auto& slot = u.chunks[*index];
  // Only an empty slot raises the count. A chunk sent again replaces the text without being
  // counted twice, which keeps received equal to the number of filled slots, as end relies on.
  if (!slot) ++u.received;
  slot = text;
  return reply({{"uploadId", *id}, {"received", u.received}, {"chunks", n}, {"missing", index_array(missing_indices(u))}});
}

ChunkOutcome status(UploadMap& uploads, const rec::Value& request, SteadyClock::time_point now) {
  auto id = bounded_text(request, "uploadId", kIdMax);
  if (!id) return chunk_error("uploadId is required");
  auto it = uploads.find(*id);
  if (it == uploads.end()) return unknown_upload();
  ChunkUpload& u = it->second;
  // Asking for the status counts as use, so a plugin that is only polling does not lose its
  // upload.
  u.last_used = now;
  return reply({{"uploadId", *id},
                {"size", u.size},
                {"chunkSize", u.chunk_size},
                {"chunks", u.chunks.size()},
                {"have", index_array(have_indices(u))},
                {"missing", index_array(missing_indices(u))}});
}

ChunkOutcome abort_upload(UploadMap& uploads, const rec::Value& request) {
  auto id = bounded_text(request, "uploadId", kIdMax);
  if (!id) return chunk_error("uploadId is required");
  // Erasing an unknown id does nothing and still answers ok, so an abort can be repeated; the
  // other operations on an existing upload answer 404.
  uploads.erase(*id);
  return reply(rec::Value::object());
}

ChunkOutcome end(UploadMap& uploads, const rec::Value& request) {
  auto id = bounded_text(request, "uploadId", kIdMax);
  if (!id) return chunk_error("uploadId is required");
  auto it = uploads.find(*id);
  if (it == uploads.end()) return unknown_upload();
  // An incomplete upload stays in the map, so the plugin can send what is missing and end again.
  if (it->second.received < it->second.chunks.size()) {
    auto missing = missing_indices(it->second);
    std::string list = "[";
    // The message gives the full count but lists at most 16 indices: with 20 missing it says 20
    // and shows the first 16.
    for (size_t i = 0; i < missing.size() && i < kMissingShown; ++i) {
      if (i > 0) list += ",";
      list += std::to_string(missing[i]);
    }
    list += "]";
    return chunk_error(std::to_string(missing.size()) + " chunk(s) still missing: " + list);
  }
  // The upload leaves the map before the request is handed on. Its place is free at once, and a
  // later end with the same id answers 404.
  ChunkUpload u = std::move(it->second);
  uploads.erase(it);
  // Every chunk but the last is a whole number of 3-byte groups, so the joined texts are the base64
  // of the whole file; it is allocated once, at its final length.
  std::string data;
  data.reserve(base64_length(u.size));
  for (auto& slot : u.chunks) {
    data += *slot;
    // Each chunk is released once copied, so the memory held by the pieces shrinks as the joined
    // text fills.
    slot.reset();
  }
  rec::Value out{{"v", 1}, {"type", "asset.put"}, {"hash", std::move(u.hash)}, {"name", std::move(u.name)},
                 {"mime", std::move(u.mime)}, {"data", std::move(data)}};
  // Members the plugin did not give are left out of the request rather than sent as null.
  if (u.kind) out["kind"] = std::move(*u.kind);
  if (u.tags) out["tags"] = std::move(*u.tags);
  return ChunkForward{rec::dump(out)};
}

}  // namespace

ChunkError chunk_error(std::string message) { return ChunkError{"bad_request", std::move(message), 400}; }

bool is_chunk_op(std::string_view type) {
  return type == "asset.put.begin" || type == "asset.put.chunk" || type == "asset.put.status" ||
         type == "asset.put.end" || type == "asset.put.abort";
}

ChunkOutcome handle_chunk_op(UploadMap& uploads, std::string_view type, const rec::Value& request,
                             const std::string& fresh_id, SteadyClock::time_point now) {
  static const rec::Value kEmpty = rec::Value::object();
  // A request that is not an object is treated as an empty one, so each operation answers with its
  // own message about the first required member.
  const rec::Value& object = request.is_object() ? request : kEmpty;
  if (type == "asset.put.begin") return begin(uploads, object, fresh_id, now);
  if (type == "asset.put.chunk") return chunk(uploads, object, now);
  if (type == "asset.put.status") return status(uploads, object, now);
  if (type == "asset.put.end") return end(uploads, object);
  if (type == "asset.put.abort") return abort_upload(uploads, object);
  return chunk_error("unknown request type " + std::string(type));
}

std::uint64_t effective_chunk_size(std::optional<std::uint64_t> asked) {
  if (!asked) return kDefaultChunkSize;
  // Clamped first, then rounded down to a multiple of 3: 10'000 becomes 9'999. The smallest size
  // is itself a multiple of 3, so rounding cannot go below it.
  std::uint64_t size = std::max(std::min(*asked, kMaxChunkSize), kMinChunkSize);
  return size - size % 3;
}

std::vector<std::uint64_t> missing_indices(const ChunkUpload& upload) {
  std::vector<std::uint64_t> missing;
  for (std::uint64_t i = 0; i < upload.chunks.size(); ++i) {
    if (!upload.chunks[i]) missing.push_back(i);
  }
  return missing;
}

size_t prune_idle_uploads(UploadMap& uploads, SteadyClock::time_point now, std::chrono::milliseconds limit) {
  // An upload idle for exactly the limit goes too.
  return std::erase_if(uploads, [&](const auto& entry) { return now - entry.second.last_used >= limit; });
}

std::optional<std::string> bounded_text(const rec::Value& object, std::string_view key, size_t max_bytes) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  std::string_view trimmed = trim_space(it->get_ref<const std::string&>());
  // Text that is too long is refused, not cut, and the length is taken after trimming.
  if (trimmed.empty() || trimmed.size() > max_bytes) return std::nullopt;
  return std::string(trimmed);
}

// The result points into the given text, so it must not outlive it.
std::string_view trim_space(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t begin = text.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  size_t end = text.find_last_not_of(kSpace);
  return text.substr(begin, end - begin + 1);
}

}  // namespace qm::plugins
