#include "plugins/notification/notification.h"

#include <gio/gio.h>

#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "core/task_pool.h"
#include "plugins/call_args/call_args.h"
#include "shell/app.h"
#include "shell/invoke.h"

namespace qm::plugins::notification {

namespace {

using nlohmann::json;

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr std::string_view kUnsupported = "not supported on this platform";

// The bus connection and what the page has shown through it. Signals of the service arrive on a
// thread of our own that runs the connection's main context.
class Service {
 public:
  ~Service() {
    if (loop_) {
      g_main_loop_quit(loop_);
      thread_.join();
      g_main_loop_unref(loop_);
    }
    if (connection_) g_object_unref(connection_);
    if (context_) g_main_context_unref(context_);
  }

  Status connect() {
    std::lock_guard lock(mutex_);
    if (connection_) return ok();
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!address) return failure(error);
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    connection_ = g_dbus_connection_new_for_address_sync(
        address, static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    if (connection_) {
      g_dbus_connection_signal_subscribe(connection_, kService, kService, nullptr, kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                         &Service::on_signal, this, nullptr);
    }
    g_main_context_pop_thread_default(context_);
    if (!connection_) return failure(error);
    loop_ = g_main_loop_new(context_, FALSE);
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(context_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
    return ok();
  }

  Result<json> notify(const json& options) {
    QM_TRY_VOID(connect());
    const std::string title = options.value("title", std::string());
    const std::string body = options.value("body", std::string());
    const std::string icon = options.value("icon", std::string());
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    {
      std::lock_guard lock(mutex_);
      auto type = action_types_.find(options.value("actionTypeId", std::string()));
      if (type != action_types_.end())
        for (const auto& [id, label] : type->second) {
          g_variant_builder_add(&actions, "s", id.c_str());
          g_variant_builder_add(&actions, "s", label.c_str());
        }
    }
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, kService, kPath, kService, "Notify",
        g_variant_new("(susssasa{sv}i)", "Quillmoor", 0u, icon.c_str(), title.c_str(), body.c_str(), &actions, &hints, -1),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 25000, nullptr, &error);
    if (!reply) return failure(error);
    guint32 server_id = 0;
    g_variant_get(reply, "(u)", &server_id);
    g_variant_unref(reply);
    json shown = options;
    if (!shown.contains("id")) shown["id"] = server_id;
    std::lock_guard lock(mutex_);
    active_[server_id] = shown;
    return json(nullptr);
  }

  // Closes the notifications the page names by its ids.
  Status close(const std::vector<int64_t>& ids) {
    QM_TRY_VOID(connect());
    std::vector<guint32> server_ids;
    {
      std::lock_guard lock(mutex_);
      for (const auto& [server_id, shown] : active_)
        for (int64_t id : ids)
          if (shown.value("id", int64_t{-1}) == id) server_ids.push_back(server_id);
    }
    for (guint32 server_id : server_ids) {
      GError* error = nullptr;
      GVariant* reply = g_dbus_connection_call_sync(connection_, kService, kPath, kService, "CloseNotification",
                                                    g_variant_new("(u)", server_id), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                    25000, nullptr, &error);
      if (!reply) return failure(error);
      g_variant_unref(reply);
      std::lock_guard lock(mutex_);
      active_.erase(server_id);
    }
    return ok();
  }

  json active() {
    std::lock_guard lock(mutex_);
    json out = json::array();
    for (const auto& [server_id, shown] : active_) out.push_back(shown);
    return out;
  }

  void register_action_types(const json& types) {
    std::lock_guard lock(mutex_);
    for (const auto& type : types) {
      if (!type.is_object() || !type.contains("id") || !type["id"].is_string()) continue;
      auto& actions = action_types_[type["id"].get<std::string>()];
      actions.clear();
      for (const auto& action : type.value("actions", json::array()))
        if (action.is_object() && action.contains("id") && action["id"].is_string())
          actions.emplace_back(action["id"].get<std::string>(), action.value("title", action["id"].get<std::string>()));
    }
  }

  void listen(const std::string& event, uint32_t id, shell::Channel channel) {
    std::lock_guard lock(mutex_);
    listeners_[event].emplace_back(id, std::move(channel));
  }

  void unlisten(const std::string& event, uint32_t id) {
    std::lock_guard lock(mutex_);
    std::erase_if(listeners_[event], [&](const auto& l) { return l.first == id; });
  }

 private:
  static Error failure(GError* error) {
    std::string text = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return fail("the notification service could not be reached: " + text);
  }

  static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GVariant* parameters,
                        gpointer user) {
    auto* self = static_cast<Service*>(user);
    const std::string signal(name);
    std::lock_guard lock(self->mutex_);
    if (signal == "ActionInvoked" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
      guint32 server_id = 0;
      const gchar* action = nullptr;
      g_variant_get(parameters, "(u&s)", &server_id, &action);
      auto shown = self->active_.find(server_id);
      const json payload = {{"actionId", action}, {"notification", shown == self->active_.end() ? json(nullptr) : shown->second}};
      for (const auto& [id, channel] : self->listeners_["actionPerformed"]) channel.send(payload.dump());
    } else if (signal == "NotificationClosed" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
      guint32 server_id = 0, reason = 0;
      g_variant_get(parameters, "(uu)", &server_id, &reason);
      self->active_.erase(server_id);
    }
  }

  std::mutex mutex_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  std::thread thread_;
  std::map<guint32, json> active_;
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> action_types_;
  std::map<std::string, std::vector<std::pair<uint32_t, shell::Channel>>> listeners_;
};

std::vector<int64_t> ids_of(const json& list) {
  std::vector<int64_t> ids;
  if (!list.is_array()) return ids;
  for (const auto& item : list) {
    if (item.is_number_integer()) ids.push_back(item.get<int64_t>());
    if (item.is_object() && item.contains("id") && item["id"].is_number_integer()) ids.push_back(item["id"].get<int64_t>());
  }
  return ids;
}

class NotificationPlugin final : public shell::Plugin {
 public:
  std::string name() const override { return std::string(kPluginName); }

  bool handle(std::string_view command, shell::Invoke& call) override {
    static const std::vector<std::string_view> kCommands = {
        "batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active", "get_pending",
        "is_permission_granted", "list_channels", "notify", "permission_state", "register_action_types",
        "register_listener", "remove_active", "remove_listener", "request_permission", "show"};
    if (std::find(kCommands.begin(), kCommands.end(), command) == kCommands.end()) return false;
    auto& r = call.resolver();
    auto args = call_args(call);
    if (!args) return r.reject(args.message()), true;
    if (command == "create_channel" || command == "delete_channel" || command == "list_channels")
      return r.reject(std::string(kUnsupported)), true;
    if (command == "is_permission_granted") return r.resolve_json("true"), true;
    if (command == "request_permission" || command == "permission_state") return r.resolve_json("\"granted\""), true;
    if (command == "check_permissions") return r.resolve_json(R"({"display":"granted"})"), true;
    if (command == "get_pending") return r.resolve_json("[]"), true;
    if (command == "register_action_types") {
      service_->register_action_types(args->value("types", json::array()));
      return r.resolve_null(), true;
    }
    if (command == "register_listener") {
      auto channel = call.channel(args->value("handler", json()));
      if (!channel) return r.reject(channel.message()), true;
      service_->listen(args->value("event", std::string()), channel->id(), *channel);
      return r.resolve_json(json(channel->id()).dump()), true;
    }
    if (command == "remove_listener") {
      service_->unlisten(args->value("event", std::string()), args->value("channelId", 0u));
      return r.resolve_null(), true;
    }
    // The rest talk to the service: off the main thread.
    auto resolver = std::make_shared<shell::Resolver>(std::move(r));
    auto service = service_;
    const std::string which(command);
    TaskPool::shared().submit([service, resolver, which, args = std::move(*args)] {
      Result<json> answer = json(nullptr);
      if (which == "notify" || which == "show") {
        answer = service->notify(args.value("options", args));
      } else if (which == "batch") {
        for (const auto& one : args.value("notifications", json::array())) {
          answer = service->notify(one);
          if (!answer) break;
        }
      } else if (which == "cancel" || which == "remove_active") {
        auto closed = service->close(ids_of(args.value("notifications", json::array())));
        if (!closed) answer = closed.error();
      } else if (which == "get_active") {
        answer = service->active();
      }
      answer ? (void)resolver->resolve_json(answer->dump()) : (void)resolver->reject(answer.message());
    });
    return true;
  }

 private:
  std::shared_ptr<Service> service_ = std::make_shared<Service>();
};

}  // namespace

std::unique_ptr<shell::Plugin> make_plugin() { return std::make_unique<NotificationPlugin>(); }

}  // namespace qm::plugins::notification
