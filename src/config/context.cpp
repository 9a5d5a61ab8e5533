/*
 * Builds the compiled-in configuration and turns it into what the desktop shell starts from.
 * generate_context fills one record from constants, decoded icons, the permission table and the
 * page scripts; to_shell_context then takes that record over and moves the images and the asset
 * source out of it. A bad version, development address or tray icon ends in a panic, while an
 * unreadable window icon is logged and left out. StoreAssetSource is the link through which the
 * shell fetches pages under the configured policy.
 */
#include "config/context.h"

#include <png.h>

#include <charconv>

#include "config/api_scripts.h"
#include "config/icons.h"
#include "core/log.h"
#include "core/panic.h"
#include "shell/bridge.h"
#include "shell/scheme.h"

namespace qm::config {

namespace {

constexpr const char* kProductName = "Quillmoor";
// Three plain numbers: parse_version panics on a suffix such as "-beta".
constexpr const char* kVersion = "0.38.91";
constexpr const char* kIdentifier = "com.quillmoor.quillmoor";
// This path has to be in icon_file's table, or the start ends in a panic.
constexpr const char* kTrayIcon = "icons/32x32-tray.png";
constexpr const char* kWindowIcon = "icons/32x32.png";
constexpr const char* kDevUrl = "http://localhost:1420/";
constexpr const char* kReleaseManifest = "https://releases.quillmoor.app/release/latest.json";
// The updater's minisign public key file, Base64.
constexpr const char* kUpdaterPubkey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNUQwRjYxNDM4MEEyOEE1RQpSV1JlaXFLQVEyRVBYV043UVBqNlR3OWE1aH"
    "Y0Y0VDT0luYlYwTXg1RlF1UVF0YXNIRjlNZk1EaAo=";

std::vector<shell::WindowConfig> windows() {
  const shell::Rgba grey{0x55, 0x55, 0x55, 0xff};
  shell::WindowConfig splash;
  splash.label = "splashscreen";
  splash.url = "/app/splashscreen.html";
  splash.title = kProductName;
  splash.width = 420;
  splash.height = 280;
  splash.center = true;
  splash.resizable = false;
  splash.decorations = false;
  splash.visible = true;
  splash.skip_taskbar = true;
  splash.background_color = grey;

  shell::WindowConfig main;
  main.label = "main";
  main.url = "/app/";
  main.title = kProductName;
  main.width = 800;
  main.height = 600;
  main.center = false;
  main.resizable = true;
  main.decorations = true;
  // The main window starts hidden, so the splash screen is the one seen first.
  main.visible = false;
  main.skip_taskbar = false;
  main.background_color = grey;
  return {splash, main};
}

// In nlohmann/json a braced list becomes an object when every element is a pair starting with a
// string, and an array otherwise. So {"quillmoor"} is an array of one scheme, while the pairs
// around it form an object. The "mobile" list is built with an explicit array call so that its
// single object stays wrapped in an array.
PluginSettings plugin_settings() {
  PluginSettings plugins;
  plugins["deep-link"] = {
      {"desktop", {{"schemes", {"quillmoor"}}}},
      {"mobile", nlohmann::json::array({{{"appLink", false}, {"scheme", {"quillmoor"}}}})},
  };
  // An explicit empty object, because a bare {} would store null.
  plugins["fs"] = nlohmann::json::object();
  plugins["updater"] = {
      {"endpoints", {kReleaseManifest}},
      {"pubkey", kUpdaterPubkey},
      {"windows", {{"installMode", "passive"}}},
  };
  return plugins;
}

// A URL with a scheme and an authority; the compiled-in value always is one.
void check_url(std::string_view url) {
  if (shell::url_origin(url).empty()) panic("the development address is not a URL: " + std::string(url));
}

}  // namespace

// Reads exactly three numbers joined by dots. from_chars accepts no sign or space for an unsigned
// type and reports a number too large for 64 bits, so "-1.0.0" and " 1.0.0" panic too.
SemVer parse_version(std::string_view text) {
  SemVer v;
  uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  const char* p = text.data();
  const char* end = text.data() + text.size();
  for (int i = 0; i < 3; ++i) {
    // For "1.20.3" the first pass stops at the dot with 1, the next reads 20, the last 3. A lone
    // "0" passes because the zero test needs more than one digit; "01" does not.
    auto [next, error] = std::from_chars(p, end, *parts[i]);
    // No leading zeros, as semantic versions have none.
    if (error != std::errc() || (next - p > 1 && *p == '0')) panic("invalid version: " + std::string(text));
    p = next;
    if (i < 2) {
      if (p == end || *p != '.') panic("invalid version: " + std::string(text));
      ++p;
    }
  }
  if (p != end) panic("invalid version: " + std::string(text));
  return v;
}

Result<shell::Image> decode_png(std::string_view bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()))
    return fail(std::string("unreadable PNG: ") + image.message);
  // Asks libpng to convert whatever the file holds to four 8-bit channels. It has to be set before
  // PNG_IMAGE_SIZE, which computes from it: a 32x32 icon needs 4096 bytes.
  image.format = PNG_FORMAT_RGBA;
  shell::Image out;
  out.width = image.width;
  out.height = image.height;
  out.rgba.resize(PNG_IMAGE_SIZE(image));
  // A row stride of 0 means rows packed without padding, which matches the buffer's size.
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
    std::string message = image.message;
    png_image_free(&image);
    return fail("unreadable PNG: " + message);
  }
  return out;
}

// Serves under this object's own copy of the policy, then carries the answer over field by field
// into the shell's response type.
shell::AssetResponse StoreAssetSource::get(std::string_view request_path) const {
  assets::Response r = assets::serve(store_, request_path, {&csp_, no_extend_});
  shell::AssetResponse out;
  out.status = r.status;
  out.mime = std::move(r.mime);
  out.headers = std::move(r.headers);
  out.body = std::move(r.body);
  return out;
}

ShellContext generate_context(const assets::EmbeddedAssetStore& store) {
  ShellContext context;
  AppConfiguration& c = context.configuration;

  // 1. Identity.
  c.product_name = kProductName;
  c.main_binary_name = kProductName;
  c.version = kVersion;
  c.identifier = kIdentifier;
  // 2. The windows, splash screen first.
  c.windows = windows();
  // 3. The page policy and the directives the shell must not extend.
  c.security.csp = assets::compiled_csp();
  // The policy and this list must be final before step 8, where the asset source takes its own
  // copies; later changes here would not reach it.
  c.security.no_extend_directives = {"style-src"};
  // 4. Capabilities, tray.
  c.security.capabilities = {"default", "desktop", "dialog", "filesystem-desktop", "store", "stronghold"};
  TraySettings tray;
  tray.icon_path = kTrayIcon;
  tray.title = "";
  // Copied and not moved, since step 12 still reads tray.icon_path.
  c.tray = tray;
  // 5. Build settings.
  check_url(kDevUrl);
  c.build.dev_url = kDevUrl;
  c.build.frontend_dist = "../dist";
  // 6. Bundle icons.
  c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"};
  // 7. Plugin settings.
  c.plugins = plugin_settings();
  // 8. The asset store.
  context.assets = std::make_shared<StoreAssetSource>(store, c.security.csp, c.security.no_extend_directives);
  // 9. The window icon.
  if (auto icon = decode_png(icon_file(kWindowIcon))) {
    context.window_icon = std::move(*icon);
  } else {
    // window_icon stays empty, and the program goes on without it.
    log::warn(log::kLib, "could not load the window icon: {}", icon.message());
  }
  // 10. Package information.
  context.package_info = {kProductName, parse_version(kVersion), "Quillmoor Screenwriting Application",
                          "The Quillmoor authors", kProductName};
  // 11. The permission table.
  context.permission_table = &permissions::compiled_table();
  // 12. Tray image, global API scripts.
  auto tray_image = decode_png(icon_file(tray.icon_path));
  // Unlike the window icon, the tray image is not optional in the record, so there is no way to go
  // on without one.
  if (!tray_image) panic("the tray icon " + tray.icon_path + " is not readable: " + tray_image.message());
  context.tray_image = std::move(*tray_image);
  // The bridge must stay first: to_shell_context skips the first entry, as the shell adds the
  // bridge itself.
  context.global_api_scripts = {std::string(shell::bridge_script())};
  for (const auto& script : plugin_api_scripts()) context.global_api_scripts.emplace_back(script.text);
  return context;
}

// Fixed when the program is built, by the same macro that makes to_shell_context set the
// development origin.
bool is_development_build() {
#ifdef QM_DEV_SERVER
  return true;
#else
  return false;
#endif
}

// Takes the record by value because it moves parts out of it; a caller that needs its own record
// afterwards has to pass a copy.
shell::Context to_shell_context(ShellContext context) {
  AppConfiguration& c = context.configuration;
  shell::Context out;
  out.product_name = c.product_name;
  out.identifier = c.identifier;
  out.version = c.version;
  out.frontend_scheme = std::string(assets::kFrontendScheme);
  out.windows = c.windows;
#ifdef QM_DEV_SERVER
  // A development build: both windows load their pages from the development server, which is then
  // the application's own origin.
  out.dev_origin = c.build.dev_url;
  while (out.dev_origin.ends_with('/')) out.dev_origin.pop_back();
#endif
  // Without tray settings the shell gets no tray, and the decoded image is dropped with the
  // record.
  if (c.tray) {
    shell::TrayConfig tray;
    tray.id = c.tray->id.value_or("main");
    tray.title = c.tray->title;
    tray.tooltip = c.tray->tooltip;
    tray.menu_on_left_click = c.tray->menu_on_left_click;
    tray.image = std::move(context.tray_image);
    out.tray = std::move(tray);
  }
  out.window_icon = std::move(context.window_icon);
  out.assets = std::move(context.assets);
  // The shell adds its own global API (the bridge) to every page; the plugins' scripts follow it.
  if (c.app.with_global_api && context.global_api_scripts.size() > 1)
    out.init_scripts.assign(context.global_api_scripts.begin() + 1, context.global_api_scripts.end());
  for (auto& [name, value] : c.plugins) out.plugin_settings[name] = value;
  return out;
}

}  // namespace qm::config
