// The clipboard plugin ("clipboard-manager"): the desktop's text clipboard, written as plain text
// or as HTML with a plain-text alternative, read as text, and cleared. Images and file lists have
// no meaning for this desktop's plugin and answer that they are not supported.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "shell/plugin.h"

namespace qm::plugins::clipboard_manager {

inline constexpr std::string_view kPluginName = "clipboard-manager";

// The system clipboard. Called on the main thread, never blocking: a read answers through the
// callback (once), none when the clipboard holds no text.
class Clipboard {
 public:
  virtual ~Clipboard() = default;
  virtual void read_text(std::function<void(Result<std::optional<std::string>>)> done) = 0;
  virtual Status write_text(const std::string& text) = 0;
  // Offers `html` as HTML and `alt_text` to those that take text only.
  virtual Status write_html(const std::string& html, const std::string& alt_text) = 0;
  virtual Status clear() = 0;
};

// The clipboard of GTK's default display.
std::shared_ptr<Clipboard> make_gtk_clipboard();

std::unique_ptr<shell::Plugin> make_plugin(std::shared_ptr<Clipboard> clipboard = make_gtk_clipboard());

}  // namespace qm::plugins::clipboard_manager
