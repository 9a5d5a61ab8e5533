// The compiled-in configuration.
#include <gtest/gtest.h>

#include "config/api_scripts.h"
#include "config/context.h"
#include "config/icons.h"
#include "core/panic.h"

namespace qm::config {
namespace {

// Built on first use and then shared by the tests that only read it, so generate_context runs once
// for them.
const ShellContext& context() {
  static const ShellContext c = generate_context(assets::EmbeddedAssetStore{});
  return c;
}

TEST(Configuration, Identity) {
  const auto& c = context().configuration;
  EXPECT_EQ(c.product_name, "Quillmoor");
  EXPECT_EQ(c.main_binary_name, "Quillmoor");
  EXPECT_EQ(c.version, "0.38.91");
  EXPECT_EQ(c.identifier, "com.quillmoor.quillmoor");
  const auto& p = context().package_info;
  EXPECT_EQ(p.name, "Quillmoor");
  EXPECT_EQ(p.version, (SemVer{0, 38, 91}));
  EXPECT_EQ(p.description, "Quillmoor Screenwriting Application");
  EXPECT_EQ(p.package_name, "Quillmoor");
}

TEST(Configuration, SplashThenMain) {
  const auto& w = context().configuration.windows;
  // The size is asserted first because the lines below index both entries. The order counts too:
  // the splash screen is entry 0 and the main window entry 1.
  ASSERT_EQ(w.size(), 2u);
  const auto& splash = w[0];
  const auto& main = w[1];
  EXPECT_EQ(splash.label, "splashscreen");
  EXPECT_EQ(splash.url, "/app/splashscreen.html");
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.url, "/app/");
  EXPECT_EQ(splash.title, "Quillmoor");
  EXPECT_EQ(main.title, "Quillmoor");
  EXPECT_EQ(std::pair(splash.width, splash.height), std::pair(420.0, 280.0));
  EXPECT_EQ(std::pair(main.width, main.height), std::pair(800.0, 600.0));
  // The splash screen: no frame, fixed size, centred, no taskbar button, shown at once.
  EXPECT_TRUE(splash.center && !splash.resizable && !splash.decorations && splash.visible && splash.skip_taskbar);
  // "main" is created hidden.
  EXPECT_TRUE(!main.center && main.resizable && main.decorations && !main.visible && !main.skip_taskbar);
  // What the two windows have in common. The label is printed on failure, since the loop alone
  // would not tell which window differs.
  for (const auto& window : w) {
    EXPECT_EQ(window.background_color, (shell::Rgba{85, 85, 85, 255})) << window.label;
    EXPECT_TRUE(window.create && window.focus && window.focusable && window.maximizable && window.minimizable &&
                window.closable && window.shadow && window.drag_drop_enabled && window.allow_link_preview &&
                window.general_autofill_enabled)
        << window.label;
    EXPECT_FALSE(window.fullscreen || window.transparent || window.maximized || window.always_on_bottom ||
                 window.always_on_top || window.visible_on_all_workspaces || window.content_protected ||
                 window.incognito || window.zoom_hotkeys_enabled || window.browser_extensions_enabled ||
                 window.use_https_scheme || window.javascript_disabled)
        << window.label;
    // These settings must be left unset, so the shell's own defaults apply to position, size
    // limits, theme and user agent.
    EXPECT_FALSE(window.x || window.y || window.min_width || window.min_height || window.max_width ||
                 window.max_height || window.theme || window.devtools || window.user_agent)
        << window.label;
  }
}

TEST(Configuration, SecurityTrayAndBuild) {
  const auto& c = context().configuration;
  EXPECT_FALSE(c.security.csp.empty());
  EXPECT_FALSE(c.security.dev_csp);
  EXPECT_FALSE(c.security.freeze_prototype);
  // Lists in this test are compared whole: an added, missing or reordered entry fails.
  EXPECT_EQ(c.security.no_extend_directives, std::vector<std::string>{"style-src"});
  EXPECT_TRUE(c.security.asset_protocol_scope.empty());
  EXPECT_EQ(c.security.capabilities, (std::vector<std::string>{"default", "desktop", "dialog", "filesystem-desktop",
                                                                "store", "stronghold"}));
  EXPECT_TRUE(c.security.extra_headers.empty());
  // Asserted rather than expected, because the lines below dereference the tray.
  ASSERT_TRUE(c.tray);
  EXPECT_EQ(c.tray->icon_path, "icons/32x32-tray.png");
  EXPECT_FALSE(c.tray->id);
  EXPECT_EQ(c.tray->title, "");
  EXPECT_FALSE(c.tray->tooltip);
  EXPECT_TRUE(c.tray->icon_as_template && c.tray->menu_on_left_click && c.tray->show_menu_on_left_click);
  EXPECT_TRUE(c.app.with_global_api);
  EXPECT_FALSE(c.app.macos_private_api || c.app.enable_gtk_app_id);
  EXPECT_EQ(c.build.dev_url, "http://localhost:1420/");
  EXPECT_EQ(c.build.frontend_dist, "../dist");
  EXPECT_EQ(c.bundle_icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                                       "icons/icon.icns", "icons/icon.ico"}));
}

TEST(Configuration, PluginSettings) {
  const auto& p = context().configuration.plugins;
  ASSERT_EQ(p.size(), 3u);
  // Both sides are parsed values, so key order and spacing in the text do not matter, while a
  // changed type or an extra key does.
  EXPECT_EQ(p.at("deep-link"), nlohmann::json::parse(
                                   R"({"desktop":{"schemes":["quillmoor"]},"mobile":[{"appLink":false,"scheme":["quillmoor"]}]})"));
  EXPECT_EQ(p.at("fs"), nlohmann::json::object()) << "an empty object, not a missing entry";
  // A missing key makes at() throw, which ends the test as a failure instead of inserting an empty
  // entry.
  const auto& updater = p.at("updater");
  ASSERT_EQ(updater["endpoints"].size(), 1u);
  // The conversion to std::string throws if the JSON value is of another type, so the type is
  // checked along with the content.
  std::string endpoint = updater["endpoints"][0];
  EXPECT_TRUE(endpoint.starts_with("https://") && endpoint.ends_with("/release/latest.json")) << endpoint;
  std::string key = updater["pubkey"];
  // Only the form of the key is checked: its length, a multiple of four, and that no character
  // lies outside the Base64 alphabet and its padding sign.
  EXPECT_EQ(key.size(), 152u);
  EXPECT_EQ(key.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
            std::string::npos);
  EXPECT_EQ(updater["windows"], nlohmann::json::parse(R"({"installMode":"passive"})"));
}

TEST(Configuration, ImagesAndTheRestOfTheRecord) {
  const auto& c = context();
  EXPECT_EQ(c.tray_image.width, 32u);
  EXPECT_EQ(c.tray_image.height, 32u);
  // Four bytes a pixel: 32 * 32 * 4 = 4096.
  EXPECT_EQ(c.tray_image.rgba.size(), 4096u);
  ASSERT_TRUE(c.window_icon);
  // The width is widened to size_t first, so the whole product is computed in that type. The
  // icon's dimensions are left open; only their agreement with the buffer is required.
  EXPECT_EQ(c.window_icon->rgba.size(), size_t(c.window_icon->width) * c.window_icon->height * 4);
  EXPECT_EQ(c.pattern, PagePattern::plain);
  ASSERT_NE(c.permission_table, nullptr);
  EXPECT_FALSE(c.permission_table->app_catalogue_present);
  // Seventeen plugins and the core's script make 18. The shell context checked further down
  // carries only the 17, without the core's.
  ASSERT_EQ(c.global_api_scripts.size(), 18u) << "the core's, then one per plugin";
  EXPECT_NE(c.global_api_scripts[0].find("__QUILLMOOR__"), std::string::npos);
  ASSERT_NE(c.assets, nullptr);
  // This is the main window's own URL, so the 404 shows that the context really holds the store it
  // was given.
  EXPECT_EQ(c.assets->get("/app/").status, 404) << "the empty store serves nothing";
  for (std::string_view icon : {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/32x32-tray.png"})
    EXPECT_TRUE(icon_file(icon).starts_with("\x89PNG")) << icon;
  // An unknown icon name gives empty content rather than a failure, so a caller has to check for
  // emptiness itself.
  EXPECT_TRUE(icon_file("icons/none.png").empty());
}

TEST(Configuration, WhatTheShellIsBuiltFrom) {
  auto shell = to_shell_context(generate_context(assets::EmbeddedAssetStore{}));
  EXPECT_EQ(shell.identifier, "com.quillmoor.quillmoor");
  EXPECT_EQ(shell.frontend_scheme, "quillmoor-app");
#ifdef QM_DEV_SERVER
  // The configured address ends in a slash and the page path begins with one, yet the joined URL
  // has just one between them. The origin drops the trailing slash.
  EXPECT_EQ(shell.page_url("/app/"), "http://localhost:1420/app/");
  EXPECT_EQ(shell.app_origin(), "http://localhost:1420");
#else
  // A release build never loads its pages from the development server.
  EXPECT_EQ(shell.page_url("/app/"), "quillmoor-app://localhost/app/");
  // Covers the splash screen as well as the main window, using the URLs the shell will really
  // open.
  for (const auto& w : shell.windows) EXPECT_FALSE(shell.page_url(w.url).starts_with("http")) << w.label;
  EXPECT_EQ(shell.dev_origin, "");
#endif
  ASSERT_TRUE(shell.tray);
  // The configuration leaves the tray's id unset; the name is filled in during the conversion to
  // the shell's context.
  EXPECT_EQ(shell.tray->id, "main") << "the shell names an unnamed tray \"main\"";
  EXPECT_EQ(shell.tray->image.rgba.size(), 4096u);
  // The bridge is the shell's own; the plugins' scripts follow it, in the carried order, each
  // attaching its object under its own name.
  const std::vector<std::string> order = {"clipboard-manager", "deep-link", "dialog", "fs", "global-shortcut", "http",
                                          "log", "notification", "opener", "os", "process", "shell", "store",
                                          "stronghold", "updater", "vivozoz-share", "websocket"};
  // Both sizes are asserted before the loop, which uses one index for three lists and would run
  // past the end of a shorter one.
  ASSERT_EQ(shell.init_scripts.size(), order.size());
  ASSERT_EQ(plugin_api_scripts().size(), order.size());
  for (size_t i = 0; i < order.size(); ++i) {
    EXPECT_EQ(plugin_api_scripts()[i].plugin, order[i]);
    // The scripts must be carried over unchanged and in place, so entry i of both lists belongs to
    // the plugin order[i]. Adding a plugin means adding its name to the list above at the right
    // position.
    EXPECT_EQ(shell.init_scripts[i], plugin_api_scripts()[i].text);
    EXPECT_NE(shell.init_scripts[i].find("__QUILLMOOR__"), std::string::npos) << order[i];
  }
  EXPECT_EQ(shell.plugin_settings.at("fs"), nlohmann::json::object());
  ASSERT_EQ(shell.windows.size(), 2u);
  EXPECT_EQ(shell.windows[0].label, "splashscreen");
}

TEST(Version, SemanticVersionsOnly) {
  EXPECT_EQ(parse_version("0.38.91"), (SemVer{0, 38, 91}));
  EXPECT_EQ(parse_version("10.0.7"), (SemVer{10, 0, 7}));
  // Too few or too many parts, a leading zero, a letter, an empty part, a sign and a trailing
  // space. A bad version throws instead of returning a failure, unlike a bad PNG below.
  for (std::string_view bad : {"", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1..3", "-1.2.3", "1.2.3 "})
    EXPECT_THROW(parse_version(bad), Panic) << bad;
}

TEST(Png, BrokenBytesAreAFailureNotACrash) {
  auto image = decode_png("not a png");
  ASSERT_FALSE(image);
  EXPECT_TRUE(image.message().starts_with("unreadable PNG: ")) << image.message();
  // The first 100 bytes hold the whole 8-byte signature and the 25-byte header chunk, so the
  // decoder gets past the start and must notice that the rest is cut off.
  auto cut = decode_png(icon_file("icons/32x32.png").substr(0, 100));
  EXPECT_FALSE(cut);
}

}  // namespace
}  // namespace qm::config
