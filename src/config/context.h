// The configuration compiled into the program: identity, the two windows, security settings, tray,
// build settings, bundle icons and plugin settings, with the front-end store, the icons, the
// package information, the permission table and the page-side global API. Nothing is read from a
// file at start.
#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "assets/asset_store.h"
#include "assets/csp.h"
#include "permissions/table.h"
#include "shell/context.h"

namespace qm::config {

struct SecuritySettings {
  assets::CspDirectiveMap csp;
  std::optional<assets::CspDirectiveMap> dev_csp;  // none: the same policy in development
  bool freeze_prototype = false;
  // Directives the shell must not extend with nonces or hashes.
  std::vector<std::string> no_extend_directives;
  // Paths the file-serving scheme "asset:" may serve; empty until the application adds some.
  std::vector<std::string> asset_protocol_scope;
  std::vector<std::string> capabilities;
  shell::Headers extra_headers;
};

struct TraySettings {
  std::string icon_path;
  std::optional<std::string> id;  // none: the shell names the tray "main"
  std::string title;
  std::optional<std::string> tooltip;
  bool icon_as_template = true;  // macOS only
  bool menu_on_left_click = true;
  bool show_menu_on_left_click = true;
};

struct BuildSettings {
  std::string dev_url;       // a development build loads its pages from here
  std::string frontend_dist;  // the built front end, relative to the shell project
};

struct AppOptions {
  bool with_global_api = true;
  bool macos_private_api = false;
  bool enable_gtk_app_id = false;
};

using PluginSettings = std::map<std::string, nlohmann::json, std::less<>>;

struct AppConfiguration {
  std::string product_name;
  std::string main_binary_name;
  std::string version;
  std::string identifier;
  std::vector<shell::WindowConfig> windows;
  SecuritySettings security;
  std::optional<TraySettings> tray;
  AppOptions app;
  BuildSettings build;
  std::vector<std::string> bundle_icons;
  PluginSettings plugins;
};

struct SemVer {
  uint64_t major = 0, minor = 0, patch = 0;
  bool operator==(const SemVer&) const = default;
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string description;
  std::string authors;
  std::string package_name;
};

enum class PagePattern { plain };

struct ShellContext {
  AppConfiguration configuration;
  std::shared_ptr<shell::AssetSource> assets;
  std::optional<shell::Image> window_icon;
  shell::Image tray_image;
  PackageInfo package_info;
  PagePattern pattern = PagePattern::plain;
  const permissions::ResolvedTable* permission_table = nullptr;
  // The shell core's global API (the bridge) first, then one script per shell plugin.
  std::vector<std::string> global_api_scripts;
};

// Builds the whole record, step by step in a fixed order (identity first; the permission table, the
// tray image and the global API scripts last). Runs once per process, on the configuration thread; a broken compiled-in value is a panic there.
ShellContext generate_context(const assets::EmbeddedAssetStore& store);

// Whether this is the development build (pages from the development server).
bool is_development_build();

// What the desktop shell is built from.
shell::Context to_shell_context(ShellContext context);

// "0.38.91" -> {0, 38, 91}; a panic on anything else (the compiled-in version cannot fail).
SemVer parse_version(std::string_view text);

// Decodes a PNG to rows of RGBA pixels.
Result<shell::Image> decode_png(std::string_view bytes);

// The asset store behind the shell's asset-source interface, serving pages under the configured
// policy.
class StoreAssetSource : public shell::AssetSource {
 public:
  // Under the compiled-in policy.
  explicit StoreAssetSource(const assets::EmbeddedAssetStore& store)
      : StoreAssetSource(store, assets::compiled_csp(), {"style-src"}) {}
  StoreAssetSource(const assets::EmbeddedAssetStore& store, assets::CspDirectiveMap csp,
                   std::vector<std::string> no_extend)
      : store_(store), csp_(std::move(csp)), no_extend_(std::move(no_extend)) {}
  shell::AssetResponse get(std::string_view request_path) const override;

 private:
  assets::EmbeddedAssetStore store_;
  assets::CspDirectiveMap csp_;
  std::vector<std::string> no_extend_;
};

}  // namespace qm::config
