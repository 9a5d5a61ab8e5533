// Native dialogs: messages (with "ask" and "confirm" built on them), and pickers to open files or
// folders and to choose where to save. Each dialog belongs to the calling window. What the user
// picks to open becomes the page's: files and folders enter the file-system scope (as chosen by
// the user, so the saved scope keeps them) and picked files the asset scope for this run.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "shell/plugin.h"

namespace qm::shell {
class Window;
}

namespace qm::plugins::dialog {

inline constexpr std::string_view kPluginName = "dialog";

struct Filter {
  std::string name;
  std::vector<std::string> extensions;  // without dots
};

struct PickRequest {
  enum class Mode { open, save };
  Mode mode = Mode::open;
  bool directory = false;
  bool multiple = false;
  std::optional<std::string> title;
  std::optional<std::filesystem::path> default_path;
  std::vector<Filter> filters;
};

struct MessageRequest {
  enum class Kind { info, warning, error };
  std::optional<std::string> title;
  std::string message;
  Kind kind = Kind::info;
  // The buttons, left to right: the label shown and the answer it gives.
  std::vector<std::pair<std::string, std::string>> buttons;
  // The answer when the dialog is closed without a button.
  std::string dismissed;
};

// None when the user cancelled.
using Picked = Result<std::optional<std::vector<std::filesystem::path>>>;

// The dialogs themselves. Called on the main thread, never blocking: the answer comes through the
// callback (once) when the user is done. `parent` may be nullptr.
class Dialogs {
 public:
  virtual ~Dialogs() = default;
  virtual void pick(shell::Window* parent, const PickRequest& request, std::function<void(Picked)> done) = 0;
  virtual void message(shell::Window* parent, const MessageRequest& request,
                       std::function<void(Result<std::string>)> done) = 0;
};

// GTK's native dialogs.
std::shared_ptr<Dialogs> make_gtk_dialogs();

std::unique_ptr<shell::Plugin> make_plugin(std::shared_ptr<Dialogs> dialogs = make_gtk_dialogs());

}  // namespace qm::plugins::dialog
