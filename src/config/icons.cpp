/*
 * Embeds four PNG files in the program and finds them by path. QM_ICON puts each file's bytes
 * between a start and an end symbol, and icon_file pairs those symbols with the paths the
 * configuration uses.
 */
#include "config/icons.h"

#include <array>
#include <utility>

// Each icon file is assembled straight into read-only data; the build passes the folder.
#define QM_ICON(symbol, file)                                                      \
  __asm__(".section .rodata\n.balign 16\n.global " #symbol "\n.hidden " #symbol "\n" #symbol ":\n"        \
          ".incbin \"" QM_CONFIG_DIR "/icons/" file "\"\n.global " #symbol "_end\n.hidden " #symbol "_end\n" #symbol \
          "_end:\n.previous\n");                                                    \
  extern "C" const char symbol[];                                                   \
  extern "C" const char symbol##_end[];

// A file missing from the icons folder stops the build at .incbin.
QM_ICON(qm_icon_32, "32x32.png")
QM_ICON(qm_icon_128, "128x128.png")
QM_ICON(qm_icon_256, "128x128@2x.png")
QM_ICON(qm_icon_tray, "32x32-tray.png")

namespace qm::config {

// The views point at data that lasts as long as the program. Paths must match exactly; one outside
// the table, such as "icons/icon.ico", gives an empty view, which decode_png reports as a failure.
std::string_view icon_file(std::string_view path) {
  static const std::array<std::pair<std::string_view, std::string_view>, 4> kIcons{{
      {"icons/32x32.png", {qm_icon_32, size_t(qm_icon_32_end - qm_icon_32)}},
      {"icons/128x128.png", {qm_icon_128, size_t(qm_icon_128_end - qm_icon_128)}},
      {"icons/128x128@2x.png", {qm_icon_256, size_t(qm_icon_256_end - qm_icon_256)}},
      {"icons/32x32-tray.png", {qm_icon_tray, size_t(qm_icon_tray_end - qm_icon_tray)}},
  }};
  for (const auto& [name, bytes] : kIcons)
    if (name == path) return bytes;
  return {};
}

}  // namespace qm::config
