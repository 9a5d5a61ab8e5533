// The fingerprint reader through fprintd on the system bus. Each check opens a connection of its
// own, so a bus that goes away ends only that check, never the process.
#include <gio/gio.h>

#include <optional>

#include "biometric/system_check.h"

namespace qm::biometric {

namespace {

constexpr const char* kService = "net.reactivated.Fprint";
constexpr const char* kManagerPath = "/net/reactivated/Fprint/Manager";
constexpr const char* kManager = "net.reactivated.Fprint.Manager";
constexpr const char* kDevice = "net.reactivated.Fprint.Device";

// Owns one private connection and closes it at the end of the scope. Copying is disabled because
// two owners would close and release the same connection. Unlike GLib's shared bus connection, one
// made this way does not end the process when the bus closes it.
class Bus {
 public:
  Bus() {
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
    if (!address) return;
    // The message-bus flag makes GLib register with the bus daemon, without which calls to named
    // services would not work. On failure connection_ stays null, and default_device() reports
    // that as no device.
    connection_ = g_dbus_connection_new_for_address_sync(
        address, static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
  }
  ~Bus() {
    if (!connection_) return;
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  GDBusConnection* get() const { return connection_; }

  // Calls fprintd; null on any error (no service, no reader, refused). `args` is consumed.
  GVariant* call(const std::string& path, const char* interface, const char* method, GVariant* args,
                 const char* reply_type) const {
    GError* error = nullptr;
    // A reply whose type differs from reply_type counts as an error and gives null; a null
    // reply_type accepts any reply. The timeout -1 selects GLib's default.
    GVariant* reply = g_dbus_connection_call_sync(connection_, kService, path.c_str(), interface, method, args,
                                                  reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    g_clear_error(&error);
    return reply;
  }
  bool call_ok(const std::string& path, const char* method, GVariant* args) const {
    GVariant* reply = call(path, kDevice, method, args, nullptr);
    if (reply) g_variant_unref(reply);
    return reply != nullptr;
  }

  // The unique bus name fprintd holds now. Its signals are taken from that sender alone: any
  // process on the system bus may broadcast a "verify-match" of its own.
  std::optional<std::string> service_owner() const {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "GetNameOwner", g_variant_new("(s)", kService),
                                                  G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    g_clear_error(&error);
    if (!reply) return std::nullopt;
    const char* owner = nullptr;
    // "&s" borrows the text from `reply`, so it is copied into a string before the reply is
    // released.
    g_variant_get(reply, "(&s)", &owner);
    std::string out = owner;
    g_variant_unref(reply);
    return out;
  }

  std::optional<std::string> default_device() const {
    // The other calls use connection_ without a test, so callers must get a device from here
    // first.
    if (!connection_) return std::nullopt;
    GVariant* reply = call(kManagerPath, kManager, "GetDefaultDevice", nullptr, "(o)");
    if (!reply) return std::nullopt;
    const char* path = nullptr;
    g_variant_get(reply, "(&o)", &path);
    std::string out = path;
    g_variant_unref(reply);
    return out;
  }

  // A failed call and an empty finger list both give false.
  bool has_enrolled_finger(const std::string& device, const std::string& user) const {
    GVariant* reply = call(device, kDevice, "ListEnrolledFingers", g_variant_new("(s)", user.c_str()), "(as)");
    if (!reply) return false;
    GVariant* fingers = g_variant_get_child_value(reply, 0);
    const bool any = g_variant_n_children(fingers) > 0;
    g_variant_unref(fingers);
    g_variant_unref(reply);
    return any;
  }

 private:
  GDBusConnection* connection_ = nullptr;
};

// Filled by the signal callbacks, which run inside the waiting thread's own
// g_main_context_iteration, so it needs no lock.
struct Outcome {
  bool done = false;
  bool matched = false;
};

void on_verify_status(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                      gpointer data) {
  // g_variant_get requires a value that fits its format string, so a signal with other parameters
  // is dropped first.
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sb)"))) return;
  auto* outcome = static_cast<Outcome*>(data);
  const char* result = nullptr;
  gboolean done = FALSE;
  g_variant_get(parameters, "(&sb)", &result, &done);
  const std::string_view r = result;
  // A retry ("verify-retry-scan", "verify-swipe-too-short", ...) keeps the reader waiting; these end it.
  const bool final = r == "verify-match" || r == "verify-no-match" || r == "verify-disconnected" ||
                     r == "verify-unknown-error";
  // "verify-retry-scan" with done false changes nothing and the wait goes on; "verify-match" ends
  // it as matched. Any other result that arrives with done true ends it as not matched.
  if (done || final) {
    outcome->done = true;
    outcome->matched = r == "verify-match";
  }
}

// fprintd left the bus (stopped or crashed): the verification cannot end any other way.
void on_owner_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                      gpointer data) {
  const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sss)"))) return;
  g_variant_get(parameters, "(&s&s&s)", &name, &old_owner, &new_owner);
  // An empty new owner means that the name was given up. `matched` is not touched, so without an
  // earlier match the check ends as failed.
  if (std::string_view(name) == kService && *new_owner == '\0') static_cast<Outcome*>(data)->done = true;
}

}  // namespace

bool fingerprint_enrolled(const std::string& user) {
  Bus bus;
  auto device = bus.default_device();
  return device && bus.has_enrolled_finger(*device, user);
}

// Gives the check a main context of its own and publishes it in context_ so that cancel() can wake
// the wait from another thread. The pointer is cleared under the lock before the context is
// released, so cancel() cannot reach a freed one.
bool FingerprintCheck::verify(const std::string& user) {
  GMainContext* context = g_main_context_new();
  // The bus's signals arrive on the context that is this thread's default when they are subscribed.
  g_main_context_push_thread_default(context);
  {
    std::lock_guard lock(mutex_);
    context_ = context;
  }
  const bool matched = wait_for_outcome(user);
  {
    std::lock_guard lock(mutex_);
    context_ = nullptr;
  }
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  return matched;
}

// The flag is set before the wakeup, so the woken loop finds it. A cancel that comes before the
// loop starts also counts, because the loop tests the flag before its first wait.
void FingerprintCheck::cancel() {
  std::lock_guard lock(mutex_);
  cancelled_ = true;
  if (context_) g_main_context_wakeup(static_cast<GMainContext*>(context_));
}

bool FingerprintCheck::wait_for_outcome(const std::string& user) {
  Bus bus;
  auto device = bus.default_device();
  // Claim reserves the reader for this connection; from here on, each way out has to send Release.
  if (!device || !bus.call_ok(*device, "Claim", g_variant_new("(s)", user.c_str()))) return false;
  const auto owner_name = bus.service_owner();
  if (!owner_name) {
    (void)bus.call_ok(*device, "Release", nullptr);
    return false;
  }
  Outcome outcome;
  GDBusConnection* c = bus.get();
  // Both subscriptions are made before VerifyStart, so a result or a service exit right after the
  // start is not missed.
  const guint status =
      g_dbus_connection_signal_subscribe(c, owner_name->c_str(), kDevice, "VerifyStatus", device->c_str(), nullptr,
                                         G_DBUS_SIGNAL_FLAGS_NONE, on_verify_status, &outcome, nullptr);
  const guint owner = g_dbus_connection_signal_subscribe(c, "org.freedesktop.DBus", "org.freedesktop.DBus",
                                                         "NameOwnerChanged", "/org/freedesktop/DBus", kService,
                                                         G_DBUS_SIGNAL_FLAGS_NONE, on_owner_changed, &outcome, nullptr);
  if (bus.call_ok(*device, "VerifyStart", g_variant_new("(s)", "any"))) {
    GMainContext* context = g_main_context_get_thread_default();
    while (!outcome.done) {
      {
        std::lock_guard lock(mutex_);
        if (cancelled_) break;
      }
      // Blocks until a signal or a wakeup arrives. A cancel() that falls between the flag test and
      // this call is not lost: GLib remembers the wakeup and the iteration returns at once.
      g_main_context_iteration(context, TRUE);
    }
    (void)bus.call_ok(*device, "VerifyStop", nullptr);
  }
  // The callbacks hold a pointer to the local `outcome`, so they are removed before it goes out of
  // scope.
  g_dbus_connection_signal_unsubscribe(c, status);
  g_dbus_connection_signal_unsubscribe(c, owner);
  (void)bus.call_ok(*device, "Release", nullptr);
  // A refused VerifyStart or a cancel that breaks the loop leaves `done` false, and the result is
  // false.
  return outcome.done && outcome.matched;
}

}  // namespace qm::biometric
