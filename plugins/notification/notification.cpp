/*
 * Turns the page's notification commands into D-Bus calls to the desktop's notification service.
 * NotificationPlugin checks arguments on the calling thread, answers some commands there, and
 * hands the others to the task pool, where Service may block. Service connects when first needed
 * and remembers the notices it shows under the server's numbers; its own thread receives the
 * signals, which drop closed notices and pass chosen actions to listeners. One mutex guards this
 * shared state: it is held while connecting, but not while a Notify or CloseNotification call
 * waits.
 */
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

// One notification as the page asked for it: its texts, and the page's own record of it (kept for
// get_active and the action events).
struct Notice {
  std::string title, body, icon, action_type;
  json record;
};

// Missing texts become empty strings. The whole of `options` is kept as the record, so keys this
// code does not read still come back to the page from get_active.
Result<Notice> read_notice(const json& options) {
  if (!options.is_object()) return fail("argument `options` must be an object");
  Notice notice;
  QM_TRY(auto title, optional_string_arg(options, "title"));
  QM_TRY(auto body, optional_string_arg(options, "body"));
  QM_TRY(auto icon, optional_string_arg(options, "icon"));
  QM_TRY(auto action_type, optional_string_arg(options, "actionTypeId"));
  // The id is only checked here, since its value stays in the record. A missing or null id passes,
  // because notify() fills in the server's number.
  if (auto id = options.find("id"); id != options.end() && !id->is_null()) QM_TRY_VOID(i64_arg(options, "id"));
  notice.title = title.value_or("");
  notice.body = body.value_or("");
  notice.icon = icon.value_or("");
  notice.action_type = action_type.value_or("");
  notice.record = options;
  return notice;
}

// The ids of the notifications the page names: ids, or records with an id.
Result<std::vector<int64_t>> read_ids(const json& args) {
  QM_TRY(auto list, optional_list_arg(args, "notifications"));
  std::vector<int64_t> ids;
  for (const auto& item : list) {
    if (item.is_object()) {
      QM_TRY(auto id, i64_arg(item, "id"));
      ids.push_back(id);
    } else if (item.is_number_integer() && !(item.is_number_unsigned() && item.get<uint64_t>() > INT64_MAX)) {
      // An id past int64_t is refused above: cut to it, it would name another notification.
      ids.push_back(item.get<int64_t>());
    } else {
      // One bad entry fails the whole list. 9223372036854775807 is still taken, while
      // 9223372036854775808 is held as unsigned, exceeds INT64_MAX and ends here.
      return fail("argument `notifications` must hold notification ids");
    }
  }
  return ids;
}

using ActionTypes = std::map<std::string, std::vector<std::pair<std::string, std::string>>>;

// [{id, actions: [{id, title?}]}]: each action's button label is its title, else its id.
Result<ActionTypes> read_action_types(const json& args) {
  QM_TRY(auto types, optional_list_arg(args, "types"));
  ActionTypes out;
  for (const auto& type : types) {
    QM_TRY(auto id, string_arg(type, "id"));
    // The entry is made before its actions are read, so a type with an empty list still replaces
    // an earlier registration. A type id given twice in one request collects the actions of both.
    auto& actions = out[id];
    QM_TRY(auto list, optional_list_arg(type, "actions"));
    for (const auto& action : list) {
      QM_TRY(auto action_id, string_arg(action, "id"));
      QM_TRY(auto title, optional_string_arg(action, "title"));
      actions.emplace_back(action_id, title.value_or(action_id));
    }
  }
  return out;
}

// The bus connection and what the page has shown through it. Signals of the service arrive on a
// thread of our own that runs the connection's main context.
class Service {
 public:
  // The thread is joined before the connection and context are released, since it runs on them and
  // the signal callback holds a bare `this`. `loop_` is set only after a successful connection, so
  // it also tells whether there is a thread to join.
  ~Service() {
    if (loop_) {
      g_main_loop_quit(loop_);
      thread_.join();
      g_main_loop_unref(loop_);
    }
    if (connection_) g_object_unref(connection_);
    if (context_) g_main_context_unref(context_);
  }

  // Connects once; later calls find `connection_` set and return. The lock is held throughout, so
  // two pool tasks starting together cannot open two connections. Callers must not hold `mutex_`,
  // which is not recursive.
  Status connect() {
    std::lock_guard lock(mutex_);
    if (connection_) return ok();
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!address) return failure(error);
    context_ = g_main_context_new();
    // GDBus delivers signals to the context that is the thread's default at the moment of
    // subscribing. Pushing ours first routes them to `thread_`; otherwise they would go to
    // whatever context the calling thread uses.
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

  Result<json> notify(const Notice& notice) {
    QM_TRY_VOID(connect());
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    {
      // Held only while the labels are copied into the builder: the Notify call below may wait up
      // to 25 seconds, and the signal handler needs this lock meanwhile.
      std::lock_guard lock(mutex_);
      auto type = action_types_.find(notice.action_type);
      if (type != action_types_.end())
        for (const auto& [id, label] : type->second) {
          // Keys and labels alternate in one flat list: (open, Show), (later, Wait) becomes open,
          // Show, later, Wait. An unregistered type leaves the list empty.
          g_variant_builder_add(&actions, "s", id.c_str());
          g_variant_builder_add(&actions, "s", label.c_str());
        }
    }
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    GError* error = nullptr;
    // The 0 asks for a new notification rather than a replacement, and -1 leaves the expiry to the
    // server. g_variant_new consumes both builders, so neither is ended here.
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, kService, kPath, kService, "Notify",
        g_variant_new("(susssasa{sv}i)", "Quillmoor", 0u, notice.icon.c_str(), notice.title.c_str(), notice.body.c_str(), &actions,
                      &hints, -1),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 25000, nullptr, &error);
    if (!reply) return failure(error);
    guint32 server_id = 0;
    g_variant_get(reply, "(u)", &server_id);
    g_variant_unref(reply);
    json shown = notice.record;
    // The page's own id wins. With page id 42 and server number 7, the record keeps 42 but is
    // stored under 7; without a page id, the record gets 7 as well.
    if (!shown.contains("id") || shown["id"].is_null()) shown["id"] = server_id;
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
      // Matches are gathered first, because the calls below run without the lock and a
      // NotificationClosed signal may erase from `active_` meanwhile. The const `[]` lookup relies
      // on notify() having put an id into each record. Notices sharing a page id are all picked,
      // and an id that matches nothing is passed over.
      for (const auto& [server_id, shown] : active_)
        for (int64_t id : ids)
          if (shown["id"] == json(id)) server_ids.push_back(server_id);
    }
    for (guint32 server_id : server_ids) {
      GError* error = nullptr;
      GVariant* reply = g_dbus_connection_call_sync(connection_, kService, kPath, kService, "CloseNotification",
                                                    g_variant_new("(u)", server_id), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                    25000, nullptr, &error);
      // The first failure ends the loop: notices closed before it stay closed, and the later ones
      // are not tried.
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

  // Registering a type again replaces its actions, while types not named here stay as they were.
  // Notices already sent keep their buttons, as labels are read at sending.
  void register_action_types(ActionTypes types) {
    std::lock_guard lock(mutex_);
    for (auto& [id, actions] : types) action_types_[id] = std::move(actions);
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
  // Takes ownership of `error`, which may be null, and copies the message before freeing it.
  static Error failure(GError* error) {
    std::string text = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return fail("the notification service could not be reached: " + text);
  }

  // Runs on `thread_`. The parameters' type is tested before unpacking because g_variant_get needs
  // a format that matches; other signals are ignored.
  static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GVariant* parameters,
                        gpointer user) {
    auto* self = static_cast<Service*>(user);
    const std::string signal(name);
    std::lock_guard lock(self->mutex_);
    if (signal == "ActionInvoked" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
      guint32 server_id = 0;
      const gchar* action = nullptr;
      // `&s` borrows the string from `parameters`, so `action` must not be freed or kept past this
      // callback. The payload takes a copy.
      g_variant_get(parameters, "(u&s)", &server_id, &action);
      auto shown = self->active_.find(server_id);
      // An action on a notice no longer in `active_` is still reported, with null as its
      // notification.
      const json payload = {{"actionId", action}, {"notification", shown == self->active_.end() ? json(nullptr) : shown->second}};
      for (const auto& [id, channel] : self->listeners_["actionPerformed"]) channel.send(json_text(payload));
    } else if (signal == "NotificationClosed" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
      guint32 server_id = 0, reason = 0;
      g_variant_get(parameters, "(uu)", &server_id, &reason);
      self->active_.erase(server_id);
    }
  }

  // Guards the connection set-up and the three maps below. `connection_` is read without it once
  // connect() has succeeded, as it does not change until destruction.
  std::mutex mutex_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  std::thread thread_;
  // Keyed by the server's number rather than the page's id, because that number is what the
  // signals carry.
  std::map<guint32, json> active_;
  ActionTypes action_types_;
  std::map<std::string, std::vector<std::pair<uint32_t, shell::Channel>>> listeners_;
};

class NotificationPlugin final : public shell::Plugin {
 public:
  std::string name() const override { return std::string(kPluginName); }

  // Returns false only for a command outside the list. A refused command still counts as handled:
  // the comma expressions give the answer, then return true.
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
      auto types = read_action_types(*args);
      if (!types) return r.reject(types.message()), true;
      service_->register_action_types(std::move(*types));
      return r.resolve_null(), true;
    }
    if (command == "register_listener") {
      auto event = string_arg(*args, "event");
      if (!event) return r.reject(event.message()), true;
      auto handler = any_arg(*args, "handler");
      if (!handler) return r.reject(handler.message()), true;
      auto channel = call.channel(*handler);
      if (!channel) return r.reject(channel.message()), true;
      service_->listen(*event, channel->id(), *channel);
      return r.resolve_json(json(channel->id()).dump()), true;
    }
    if (command == "remove_listener") {
      auto event = string_arg(*args, "event");
      if (!event) return r.reject(event.message()), true;
      auto id = u64_arg(*args, "channelId");
      if (!id) return r.reject(id.message()), true;
      // Cut to 32 bits, a larger number could name another listener: 4294967297 would become 1.
      if (*id > UINT32_MAX) return r.reject("argument `channelId` is too large"), true;
      service_->unlisten(*event, static_cast<uint32_t>(*id));
      return r.resolve_null(), true;
    }
    // What the rest need is read here, so a wrong argument is told without the service.
    std::vector<Notice> notices;
    std::vector<int64_t> ids;
    // Holds a reading error until the check ahead of the task, so a batch whose third entry is
    // wrong shows none of the first two.
    Status read = ok();
    if (command == "notify" || command == "show") {
      // The fields may sit under `options` or directly among the arguments; both forms give the
      // same notice.
      auto options = args->contains("options") ? any_arg(*args, "options") : Result<json>(*args);
      auto notice = options ? read_notice(*options) : Result<Notice>(options.error());
      if (notice) notices.push_back(std::move(*notice));
      else read = notice.error();
    } else if (command == "batch") {
      auto list = optional_list_arg(*args, "notifications");
      if (!list) read = list.error();
      for (const auto& one : list ? *list : json::array()) {
        auto notice = one.is_object() ? read_notice(one) : Result<Notice>(fail("argument `notifications` must hold objects"));
        if (!notice) {
          read = notice.error();
          break;
        }
        notices.push_back(std::move(*notice));
      }
    } else if (command == "cancel" || command == "remove_active") {
      auto named = read_ids(*args);
      if (named) ids = std::move(*named);
      else read = named.error();
    }
    if (!read) return r.reject(read.message()), true;
    // The rest talk to the service: off the main thread.
    auto resolver = std::make_shared<shell::Resolver>(std::move(r));
    // The task shares ownership of the service and the resolver, so both last until it has
    // answered, even if the plugin is destroyed first. The command is copied because the view's
    // text may be gone when the task runs.
    auto service = service_;
    const std::string which(command);
    TaskPool::shared().submit([service, resolver, which, notices = std::move(notices), ids = std::move(ids)] {
      Result<json> answer = json(nullptr);
      if (which == "notify" || which == "show" || which == "batch") {
        for (const auto& one : notices) {
          // A failure ends the batch and becomes its answer; notices already sent are not
          // withdrawn.
          answer = service->notify(one);
          if (!answer) break;
        }
      } else if (which == "cancel" || which == "remove_active") {
        auto closed = service->close(ids);
        if (!closed) answer = closed.error();
      } else if (which == "get_active") {
        answer = service->active();
      }
      answer ? (void)resolver->resolve_json(json_text(*answer)) : (void)resolver->reject(answer.message());
    });
    return true;
  }

 private:
  std::shared_ptr<Service> service_ = std::make_shared<Service>();
};

}  // namespace

std::unique_ptr<shell::Plugin> make_plugin() { return std::make_unique<NotificationPlugin>(); }

}  // namespace qm::plugins::notification
