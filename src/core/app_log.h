// The log a person reads: level names, the rotating file and standard-error sinks, and the desktop
// application's start of its log (level from the environment, file in the log folder).
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/log.h"

namespace qm::log {

// "trace", "debug", "info", "warn" (or "warning"), "error", "off", any case; nothing for another text.
std::optional<Level> parse_level(std::string_view text);

// A sink that writes through spdlog to a file rotated by size: past max_bytes the file becomes
// "<stem>.1<ext>", the older ones move up, and at most `keep` old files are kept.
std::shared_ptr<Sink> make_rotating_file_sink(const std::filesystem::path& path, std::size_t max_bytes = 5u << 20,
                                              std::size_t keep = 3);
// A sink that writes each record as one line to standard error.
std::shared_ptr<Sink> make_stderr_sink();

// The environment variable that sets the desktop application's log level (default info).
inline constexpr const char* kLevelVariable = "QUILLMOOR_LOG";
inline constexpr const char* kLogFileName = "quillmoor.log";

struct ApplicationLog {
  std::filesystem::path file;  // empty when the folder could not be made; records then go only to stderr
  Level level = Level::info;
  std::vector<std::shared_ptr<Sink>> sinks;  // what it added, for a caller that must take them back
};

// The desktop application's log: records at the level QUILLMOOR_LOG names (info when unset) go to
// "quillmoor.log" in `folder` (made when missing), and to standard error as well when `to_stderr`
// (the development build), when the file cannot be opened or when `folder` is empty (none known).
// An unknown level is reported in the log itself and info is used.
ApplicationLog start_application_log(const std::filesystem::path& folder, bool to_stderr);

}  // namespace qm::log
