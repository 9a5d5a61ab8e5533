// The icon files of config/icons, compiled in as bytes.
#pragma once

#include <string_view>

namespace qm::config {

// The PNG bytes of a compiled-in icon by its configured path ("icons/32x32-tray.png"); empty when
// the program carries no such file.
std::string_view icon_file(std::string_view path);

}  // namespace qm::config
