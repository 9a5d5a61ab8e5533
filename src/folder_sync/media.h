// The Folder Sync folders the page's settings name, the admission of one media file of such a folder
// to the web view's asset scope, and the free space of the volume that holds a path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/result.h"

namespace qm::shell {
class App;
}

namespace qm::folder_sync {

// The folders as texts, as the settings hold them: the global "path" (an empty text too), then the
// per-project ones. "settings unavailable: ..." when the settings cannot be read; "Folder Sync is
// not set up" when there is none.
Result<std::vector<std::string>> media_folders_from_settings(const shell::App& app);

// Whether a file name's extension (ASCII case ignored) is one the page plays or shows.
bool is_media_extension(const std::filesystem::path& file);

// Admits one canonical file to the web view's asset scope; the scope's error text on failure.
using AdmitFile = std::function<Status(const std::filesystem::path&)>;

// Admits `path` when it is a media file directly inside a "media" or "assets" folder of a Folder
// Sync folder that the user chose in this application; otherwise the reason of the last folder.
Status allow_media_file(const shell::App& app, const std::string& path, const AdmitFile& admit);

// Free bytes for this user on the volume of the nearest existing folder at or above `path`.
Result<std::uint64_t> disk_free_bytes(const std::string& path);

}  // namespace qm::folder_sync
