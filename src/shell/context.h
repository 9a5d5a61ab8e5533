// What the shell is built from: identity, the windows to create, the tray, the page sources and
// the scripts every page gets. The compiled-in configuration fills it (config/context.h).
#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/asset_source.h"
#include "shell/types.h"

namespace qm::shell {

// One window to create. Sizes are logical pixels. Options the back end has no use for on this
// platform are carried all the same, so the record says what the configuration says.
struct WindowConfig {
  std::string label;
  std::string url;  // a page of the front-end scheme ("/app/") or an absolute URL
  std::string title;
  double width = 800;
  double height = 600;
  std::optional<double> x, y, min_width, min_height, max_width, max_height;
  bool center = false;
  bool resizable = true;
  bool decorations = true;
  bool visible = true;
  bool skip_taskbar = false;
  std::optional<Rgba> background_color;
  bool create = true;
  bool focus = true;
  bool focusable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool shadow = true;
  bool drag_drop_enabled = true;
  bool allow_link_preview = true;
  bool general_autofill_enabled = true;
  bool fullscreen = false;
  bool transparent = false;
  bool maximized = false;
  bool always_on_bottom = false;
  bool always_on_top = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool incognito = false;
  bool zoom_hotkeys_enabled = false;
  bool browser_extensions_enabled = false;
  bool use_https_scheme = false;
  bool javascript_disabled = false;
  std::optional<Theme> theme;  // none: the system's theme
  std::optional<bool> devtools;
  std::optional<std::string> user_agent;
};

// The tray icon the shell creates at start.
struct TrayConfig {
  std::string id = "main";
  std::string title;
  std::optional<std::string> tooltip;
  bool menu_on_left_click = true;
  Image image;
};

struct Context {
  std::string product_name;
  std::string identifier;
  std::string version;
  // The scheme that serves `assets` to the windows; pages live at "<scheme>://localhost/<path>".
  std::string frontend_scheme;
  std::vector<WindowConfig> windows;  // created in this order
  std::optional<TrayConfig> tray;
  std::optional<Image> window_icon;
  std::shared_ptr<AssetSource> assets;
  // Added to every page after the bridge script, at document start, in this order.
  std::vector<std::string> init_scripts;
  // A development build's page server ("http://localhost:1420"); empty: the pages come from
  // `assets` under the front-end scheme.
  std::string dev_origin;
  // Each plugin's settings by plugin name; a plugin without an entry gets null.
  std::map<std::string, nlohmann::json, std::less<>> plugin_settings;

  // The origin of the application's own pages.
  std::string app_origin() const { return dev_origin.empty() ? frontend_scheme + "://localhost" : dev_origin; }
  // The URL a window loads for a configured `url`.
  std::string page_url(const std::string& url) const;
};

}  // namespace qm::shell
