// MIME types of the front end's files, by file extension.
#pragma once

#include <string_view>

namespace qm::assets {

// The type for `path` by its extension (case-insensitive), text types with their UTF-8 charset; "application/octet-stream" when the
// extension is unknown or missing.
std::string_view mime_type(std::string_view path);

}  // namespace qm::assets
