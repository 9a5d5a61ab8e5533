// "plugin:app|…" (who the application is) and "plugin:event|…" (the pages' event listeners, and
// events the pages send to each other or to one window).
#include <cstdlib>

#include "shell/app.h"
#include "shell/core_commands.h"

namespace qm::shell::core {

namespace {

using nlohmann::json;

Result<std::string> event_name_arg(const json& args) {
  QM_TRY(std::string name, text_arg(args, "event"));
  if (name.empty()) return fail("the event name is empty");
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '/' && c != ':' && c != '_')
      return fail("event names may only hold letters, digits, '-', '/', ':' and '_'");
  return name;
}

// A target is a label, or {kind, label} where kind "Any" (or "App") means every window.
Result<std::string> target_arg(const json& args, std::string_view key) {
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return std::string();
  if (it->is_string()) return it->get<std::string>();
  if (!it->is_object()) return fail("argument " + std::string(key) + " must be a window label or a target");
  auto kind_it = it->find("kind");
  if (kind_it != it->end() && !kind_it->is_null() && !kind_it->is_string()) return fail("the target's kind must be a text");
  const std::string kind = kind_it == it->end() || kind_it->is_null() ? "Any" : kind_it->get<std::string>();
  if (kind == "Any" || kind == "App") return std::string();
  auto label = it->find("label");
  if (label == it->end() || !label->is_string()) return fail("the target of kind " + kind + " needs a label");
  return label->get<std::string>();
}

// The payload as JSON text; none is null.
std::string payload_text(const json& args) {
  auto it = args.find("payload");
  return it == args.end() ? "null" : it->dump();
}

class AppCommands final : public CommandGroup {
 public:
  AppCommands() : CommandGroup("app") {
    add("name", [](Invoke& call, const json&) -> Result<json> { return call.app().context().product_name; });
    add("version", [](Invoke& call, const json&) -> Result<json> { return call.app().context().version; });
    add("identifier", [](Invoke& call, const json&) -> Result<json> { return call.app().context().identifier; });
    add("shell_version", [](Invoke&, const json&) -> Result<json> { return std::string(kShellVersion); });
    add("supports_multiple_windows", [](Invoke&, const json&) -> Result<json> { return json(true); });
    add("bundle_type", [](Invoke&, const json&) -> Result<json> {
      // How this copy was installed; a plain build run from its folder has no bundle.
      if (const char* image = std::getenv("APPIMAGE"); image && *image) return std::string("appimage");
      return json(nullptr);
    });
    // Application-level events (on phones: the back button and the like) reach the page like any
    // other event of that name.
    add("register_listener", [](Invoke& call, const json& args) -> Result<json> {
      QM_TRY(std::string event, event_name_arg(args));
      QM_TRY(auto channel, call.channel(args.value("handler", json())));
      return json(call.app().listen(std::move(event), {}, channel));
    });
    add("remove_listener", [](Invoke& call, const json& args) -> Result<json> {
      QM_TRY(std::string event, event_name_arg(args));
      QM_TRY(uint32_t id, rid_arg(args, "channelId"));
      if (!call.app().unlisten(call.caller().window_label, event, id))
        return fail("no listener " + std::to_string(id) + " of " + event);
      return json(nullptr);
    });
  }
};

class EventCommands final : public CommandGroup {
 public:
  EventCommands() : CommandGroup("event") {
    add("listen", [](Invoke& call, const json& args) -> Result<json> {
      QM_TRY(std::string event, event_name_arg(args));
      QM_TRY(std::string target, target_arg(args, "target"));
      auto handler = args.find("handler");
      if (handler == args.end()) return fail("missing argument handler");
      QM_TRY(auto channel, call.channel(*handler));
      return json(call.app().listen(std::move(event), std::move(target), channel));
    });
    add("unlisten", [](Invoke& call, const json& args) -> Result<json> {
      QM_TRY(std::string event, event_name_arg(args));
      QM_TRY(uint32_t id, rid_arg(args, "eventId"));
      // Unlistening twice is harmless: the page may drop a listener it already dropped.
      call.app().unlisten(call.caller().window_label, event, id);
      return json(nullptr);
    });
    add("emit", [](Invoke& call, const json& args) -> Result<json> {
      QM_TRY(std::string event, event_name_arg(args));
      call.app().emit(event, payload_text(args));
      return json(nullptr);
    });
    add("emit_to", [](Invoke& call, const json& args) -> Result<json> {
      QM_TRY(std::string event, event_name_arg(args));
      QM_TRY(std::string target, target_arg(args, "target"));
      if (target.empty()) {
        call.app().emit(event, payload_text(args));
      } else {
        if (!call.app().window(target)) return fail("window not found: " + target);
        call.app().emit_to(target, event, payload_text(args));
      }
      return json(nullptr);
    });
  }
};

}  // namespace

std::unique_ptr<Plugin> make_app_commands() { return std::make_unique<AppCommands>(); }
std::unique_ptr<Plugin> make_event_commands() { return std::make_unique<EventCommands>(); }

}  // namespace qm::shell::core
