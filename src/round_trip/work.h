// Round-trip work files: a private folder per round trip under the application's local data
// folder, where a file of the page is copied for another application to edit, listed again to see
// what that application saved, read back, and finally removed. The page never reaches the folder
// itself; the work folder's path is the round trip's only handle, and nothing is kept in memory.
//
//   "round_trip_available" (main thread) -> round_trip_available()           true
//   "round_trip_begin"     (task, raw)   -> round_trip_begin(paths, payload)  Begun
//   "round_trip_scan"      (main thread) -> round_trip_scan(paths, dir)       list of WorkFile
//   "round_trip_read"      (task)        -> round_trip_read(paths, path)      the file's bytes (raw reply)
//   "round_trip_end"       (main thread) -> round_trip_end(paths, dir)        null
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "round_trip/records.h"
#include "shell/paths.h"
#include "shell/types.h"

namespace qm::round_trip {

namespace fs = std::filesystem;

// The largest file that crosses in either direction (2 GiB).
inline constexpr std::uint64_t kMaxFileBytes = 2'147'483'648ULL;
// Characters (scalar values) kept of a work file's stem.
inline constexpr std::size_t kMaxStemChars = 110;
// Work folders untouched for longer than this are swept by the next begin.
inline constexpr std::chrono::seconds kSweepAge{1'209'600};

// "round-trip" in the application's local data folder, or the resolver's error text.
Result<fs::path> round_trip_dir(const shell::PathResolver& paths);

// The extension of the path's final component lower-cased in ASCII; none for "..", for a name
// that begins with its only dot, for a name without a dot, and for a name that is not UTF-8.
std::optional<std::string> lower_extension(const fs::path& path);
// Whether the path's extension is one of the kinds that may take part in a round trip.
bool is_round_trip_kind(const fs::path& path);
// The canonical form of `path` when it lies strictly inside `root`.
Result<fs::path> resolve_round_trip_file(const fs::path& root, const fs::path& path);
// Lenient percent decoding of the "x-name" header; invalid UTF-8 becomes U+FFFD. Never fails.
std::string decode_name_header(std::string_view header);
// The work-file name made from a sent file name: cleaned as the work area requires; none when the
// cleaned name is not a round-trip kind.
std::optional<std::string> work_file_name(std::string_view name);
// Writes the whole file with one plain write, never through a link found under its name; the
// message is the system's error text.
Status write_plain_file(const fs::path& path, std::string_view bytes, bool must_be_new);
// A path as the page sees it: invalid UTF-8 replaced by U+FFFD.
std::string path_text(const fs::path& path);

// Removes every "rt-" entry of `root` last modified more than kSweepAge before `now`; failures are
// ignored.
void sweep_work_folders(const fs::path& root,
                        std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Copies `bytes` into a fresh work folder of `root` under the cleaned `name`.
Result<Begun> start_round_trip(const fs::path& root, std::string_view name, std::string_view bytes);
// Reads a work file back; only round-trip kinds, regular files, at most kMaxFileBytes.
Result<std::string> read_round_trip_file(const fs::path& root, const fs::path& path);

bool round_trip_available();
// The command body of "round_trip_begin": the payload must be raw bytes with an "x-name" header.
Result<Begun> round_trip_begin(const shell::PathResolver& paths, const shell::Payload& payload);
// The same from the header list and the bytes already taken from the payload.
Result<Begun> round_trip_begin(const shell::PathResolver& paths, const shell::Headers& headers, std::string_view bytes);
Result<std::vector<WorkFile>> round_trip_scan(const shell::PathResolver& paths, const std::string& dir);
Result<std::string> round_trip_read(const shell::PathResolver& paths, const std::string& path);
Status round_trip_end(const shell::PathResolver& paths, const std::string& dir);

}  // namespace qm::round_trip
