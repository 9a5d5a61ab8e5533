// Plain records that cross the shell's interface: payloads, replies, images, menus, window and run
// events.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace qm::shell {

// Request or response headers in arrival order. Names compare case-insensitively.
using Header = std::pair<std::string, std::string>;
using Headers = std::vector<Header>;

std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);
bool iequals(std::string_view a, std::string_view b);

// A command's bytes as the page sent them, with the request's headers (names lower-cased). Raw
// commands read their small parameters from headers whose names begin with "x-".
struct RawPayload {
  std::string bytes;
  Headers headers;
};

// The arguments of one call: a JSON object whose members are the arguments by key, or raw bytes.
using Payload = std::variant<nlohmann::json, RawPayload>;

// The one answer to a call.
struct Reply {
  enum class Kind { json, raw, error };
  Kind kind = Kind::json;
  std::string body;  // JSON text, raw bytes, or the failure message
  std::string mime;  // raw replies only

  // A success value, already written as compact JSON text ("null" for none).
  static Reply json(std::string text) { return {Kind::json, std::move(text), {}}; }
  static Reply null() { return json("null"); }
  // A prepared reply body of bytes.
  static Reply raw(std::string bytes, std::string mime = "application/octet-stream") {
    return {Kind::raw, std::move(bytes), std::move(mime)};
  }
  // A failure: the page sees the call rejected with this message as a JSON string.
  static Reply error(std::string message) { return {Kind::error, std::move(message), {}}; }

  bool ok() const { return kind != Kind::error; }
};

struct Rgba {
  uint8_t r = 0, g = 0, b = 0, a = 255;
  bool operator==(const Rgba&) const = default;
};

// Decoded pixels: rows from the top, 4 bytes per pixel (red, green, blue, alpha).
struct Image {
  uint32_t width = 0;
  uint32_t height = 0;
  std::string rgba;
  bool empty() const { return rgba.empty(); }
};

enum class Theme { light, dark };

struct MenuItem {
  enum class Kind { normal, check, icon, separator, submenu };
  std::string id;
  std::string text;
  bool enabled = true;
  std::optional<std::string> accelerator;
  Kind kind = Kind::normal;
  bool checked = false;          // check items
  std::vector<MenuItem> items;   // submenus
  // Runs on the main thread when the item is chosen (besides the tray's own handler).
  std::function<void()> on_activate;
};

struct Menu {
  std::vector<MenuItem> items;
};

// Finds the item `id` at any depth (nullptr when there is none).
const MenuItem* find_menu_item(const Menu& menu, std::string_view id);

// Physical pixels.
struct PhysicalSize {
  int64_t width = 0;
  int64_t height = 0;
};
struct PhysicalPosition {
  int64_t x = 0;
  int64_t y = 0;
};

struct Monitor {
  std::string name;
  PhysicalSize size;
  PhysicalPosition position;
  PhysicalSize work_size;
  PhysicalPosition work_position;
  double scale_factor = 1;
};

// Events of one window, delivered on the main thread.
struct WindowEvent {
  enum class Kind { close_requested, destroyed, focused, blurred, drag_drop };
  Kind kind = Kind::close_requested;
  std::vector<std::string> paths;  // drag_drop: the dropped files

  // Close requests only: keeps the window open.
  void prevent_close() const { prevented_ = true; }
  bool close_prevented() const { return prevented_; }

 private:
  mutable bool prevented_ = false;
};

// Events of the application's run loop, delivered on the main thread.
struct RunEvent {
  enum class Kind { ready, exit_requested, exit };
  Kind kind = Kind::ready;
  int code = 0;  // exit_requested and exit: the exit code
};

}  // namespace qm::shell
