/*
 * Opens links and shows files through the desktop's own programs. A link passes a check of its
 * form, then the command's and the global URL scopes, and only then is a program started, all on
 * the calling thread. Paths to reveal are also checked there, but the D-Bus call, which may wait
 * five seconds, runs on the task pool.
 */
#include "plugins/opener/opener.h"

#include <gio/gio.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "core/task_pool.h"
#include "file_scope/files.h"
#include "permissions/url_scope.h"
#include "plugins/call_args/call_args.h"
#include "round_trip/apps.h"
#include "shell/app.h"

namespace qm::plugins::opener {

namespace fs = std::filesystem;
using nlohmann::json;

// Judges the form alone, not the scopes. A leading dash is refused because the text becomes a
// program's argument, where `--help` would be read as an option.
Status check_openable_url(std::string_view url) {
  auto refuse = [&](std::string_view why) { return fail("refused to open " + std::string(url) + ": " + std::string(why)); };
  if (url.empty() || url.front() == '-') return refuse("it looks like an option");
  // As unsigned char, UTF-8 bytes above 0x7f do not compare as negative, so they pass while
  // spaces, tabs and newlines are refused.
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) return refuse("it holds spaces or control characters");
  const size_t colon = url.find(':');
  if (colon == std::string_view::npos) return refuse("it is not a URL");
  std::string scheme(url.substr(0, colon));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (scheme == "http" || scheme == "https") {
    if (url.substr(colon, 3) != "://" || url.size() == colon + 3) return refuse("it names no host");
    return ok();
  }
  if (scheme == "mailto" || scheme == "tel" || scheme == "sms") return ok();
  return refuse("only web, mail, telephone and text-message links are opened");
}

Status open_with_desktop(std::string_view url) {
  // open_url() has already made this check, but the function is public and must also hold for
  // callers that have not.
  QM_TRY_VOID(check_openable_url(url));
  if (round_trip::spawn_detached({"xdg-open", {std::string(url)}, std::nullopt})) return ok();
  return round_trip::spawn_detached({"gio", {"open", std::string(url)}, std::nullopt});
}

namespace {

// Shows the files in the file manager; without one on the session bus, opens the first one's folder.
Status reveal(const std::vector<fs::path>& paths) {
  // `paths` must not be empty, since the fallback takes its first element; reveal_paths() refuses
  // an empty list.
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus) {
    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    for (const auto& p : paths) {
      // A path that gives no file URL is left out, and the others are still shown.
      if (auto url = file_scope::file_url(p)) g_variant_builder_add(&uris, "s", url->c_str());
    }
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                                  "org.freedesktop.FileManager1", "ShowItems",
                                                  g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                  5000, nullptr, &error);
    g_object_unref(bus);
    if (reply) {
      g_variant_unref(reply);
      return ok();
    }
  }
  // Reached both without a bus and after a failed ShowItems call. For /home/a/notes.txt the
  // fallback opens /home/a.
  if (error) g_error_free(error);
  const fs::path folder = paths.front().parent_path();
  return round_trip::spawn_detached({"xdg-open", {folder.string()}, std::nullopt});
}

class OpenerPlugin : public shell::Plugin {
 public:
  std::string name() const override { return std::string(kPluginName); }

  bool handle(std::string_view command, shell::Invoke& call) override {
    if (command != "open_url" && command != "reveal_item_in_dir") return false;
    auto args = call_args(call);
    if (!args) {
      call.resolver().reject(args.message());
      return true;
    }
    if (command == "open_url") {
      answer(call.resolver(), open_url(call, *args));
      return true;
    }
    auto paths = reveal_paths(*args);
    if (!paths) {
      call.resolver().reject(paths.message());
      return true;
    }
    // The paths and the call's resolver are moved into the task, so neither may be used here
    // afterwards.
    TaskPool::shared().submit([paths = std::move(*paths),
                               resolver = std::make_shared<shell::Resolver>(std::move(call.resolver()))] {
      answer(*resolver, reveal(paths));
    });
    return true;
  }

 private:
  static Status open_url(shell::Invoke& call, const json& args) {
    QM_TRY(auto url, string_arg(args, "url"));
    if (auto with = args.find("with"); with != args.end() && !with->is_null())
      return fail("opening with a program the page names is not supported on this platform");
    // Comes before the scopes, so a scheme outside the fixed list is refused whatever they allow.
    QM_TRY_VOID(check_openable_url(url));
    const permissions::Scope command{call.scopes().allow, call.scopes().deny};
    const permissions::Scope global{call.scopes().global_allow, call.scopes().global_deny};
    QM_TRY_VOID(permissions::check_url({&command}, &global, url, permissions::kOpenerRefusal));
    return open_with_desktop(url);
  }

  static Result<std::vector<fs::path>> reveal_paths(const json& args) {
    std::vector<std::string> texts;
    // A `paths` list takes precedence; if it is missing or not a list, the single `path` is
    // required.
    if (auto it = args.find("paths"); it != args.end() && it->is_array()) {
      for (const auto& p : *it) {
        if (!p.is_string()) return fail("argument `paths` must be a list of paths");
        texts.push_back(p.get<std::string>());
      }
    } else {
      QM_TRY(auto one, string_arg(args, "path"));
      texts.push_back(one);
    }
    if (texts.empty()) return fail("no path to reveal");
    std::vector<fs::path> out;
    for (const auto& t : texts) {
      const fs::path p = t.starts_with("file:") ? file_scope::path_from_file_url(t).value_or(fs::path()) : fs::path(t);
      std::error_code ec;
      // symlink_status looks at the link itself, so a dangling link can still be shown. A file URL
      // that cannot be converted becomes an empty path, which is not absolute and fails here too.
      if (!p.is_absolute() || !fs::exists(fs::symlink_status(p, ec))) return fail("no such file or folder: " + t);
      // Works on the text alone: /a/x/../b becomes /a/b without resolving links.
      out.push_back(p.lexically_normal());
    }
    return out;
  }
};

}  // namespace

std::unique_ptr<shell::Plugin> make_plugin() { return std::make_unique<OpenerPlugin>(); }

}  // namespace qm::plugins::opener
