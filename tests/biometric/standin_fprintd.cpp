/*
 * Starts a message bus of its own and plays the fingerprint service on it from a script the test
 * supplies. PrivateBus writes the configuration, launches the daemon and keeps the address it
 * prints. StandInFprintd then connects to that address from a thread of its own, where run()
 * registers the objects, takes the service's name and loops while on_method logs and answers
 * calls. The constructor waits for that thread to report, so ok() can be asked straight
 * afterwards. mutex_ guards the call log and the loop pointer, which the test's thread also uses;
 * claimed_ belongs to the service thread alone.
 */
#include "biometric/standin_fprintd.h"

#include <algorithm>
#include <fstream>

namespace qm::testing {

namespace {

// run() picks these interfaces by position, manager first and device second, so their order
// matters. GDBus checks incoming calls against this description and refuses unknown methods or
// wrong argument types before on_method runs.
constexpr const char* kIntrospection = R"(<node>
  <interface name="net.reactivated.Fprint.Manager">
    <method name="GetDefaultDevice"><arg type="o" direction="out"/></method>
  </interface>
  <interface name="net.reactivated.Fprint.Device">
    <method name="ListEnrolledFingers"><arg type="s" direction="in"/><arg type="as" direction="out"/></method>
    <method name="Claim"><arg type="s" direction="in"/></method>
    <method name="Release"/>
    <method name="VerifyStart"><arg type="s" direction="in"/></method>
    <method name="VerifyStop"/>
    <signal name="VerifyStatus"><arg type="s"/><arg type="b"/></signal>
  </interface>
</node>)";

constexpr const char* kDevicePath = "/net/reactivated/Fprint/Device/0";

}  // namespace

PrivateBus::PrivateBus(const std::filesystem::path& dir) {
  const auto config = dir / "bus.conf";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the daemon reads it.
  std::ofstream(config) << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <listen>unix:path=)" << (dir / "system_bus").string()
                        << R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
  </policy>
</busconfig>
)";
  // --nofork keeps the daemon as the direct child that daemon_ controls, and --print-address=1
  // sends the address to standard output, where it is read below.
  daemon_ = std::make_unique<Child>(
      std::vector<std::string>{"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--print-address=1"},
      std::vector<std::string>{"PATH=/usr/bin:/bin"}, dir / "bus.log");
  // If the daemon fails to start or prints nothing in time, address_ stays empty and ok() is
  // false.
  if (daemon_->running()) address_ = daemon_->read_line_starting("unix:", std::chrono::seconds(60));
}

StandInFprintd::StandInFprintd(const std::string& bus_address, std::vector<std::string> enrolled,
                               std::vector<Status> statuses)
    : enrolled_(std::move(enrolled)), statuses_(std::move(statuses)) {
  // The address is captured by value because the thread may outlive the caller's string if the
  // wait below times out.
  thread_ = std::thread([this, bus_address] { run(bus_address); });
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, std::chrono::seconds(60), [&] { return started_; });
}

StandInFprintd::~StandInFprintd() {
  {
    std::lock_guard lock(mutex_);
    // loop_ is null once run() has finished with it, for instance when the name could not be
    // taken. Holding the lock keeps run() from freeing the loop during this call.
    if (loop_) g_main_loop_quit(loop_);
  }
  // After the join the connection is closed, so clients have lost the service by the time the
  // destructor returns.
  thread_.join();
}

std::vector<std::string> StandInFprintd::calls() {
  std::lock_guard lock(mutex_);
  return calls_;
}

bool StandInFprintd::saw(const std::string& call) {
  std::unique_lock lock(mutex_);
  // The whole log is searched, so a call that arrived before saw() was entered counts too.
  return changed_.wait_for(lock, std::chrono::seconds(60),
                           [&] { return std::find(calls_.begin(), calls_.end(), call) != calls_.end(); });
}

void StandInFprintd::run(const std::string& address) {
  context_ = g_main_context_new();
  // GDBus delivers method calls to the context that is the thread's default when an object is
  // registered. Pushing this one first makes them arrive in the loop run below.
  g_main_context_push_thread_default(context_);
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  connection_ = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  bool owned = false;
  if (connection_ && node) {
    static const GDBusInterfaceVTable vtable = {on_method, nullptr, nullptr, {}};
    g_dbus_connection_register_object(connection_, "/net/reactivated/Fprint/Manager", node->interfaces[0], &vtable,
                                      this, nullptr, nullptr);
    g_dbus_connection_register_object(connection_, kDevicePath, node->interfaces[1], &vtable, this, nullptr, nullptr);
    // The name is requested after both objects are registered, so a client that finds the name
    // also finds them.
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "net.reactivated.Fprint", 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (reply) {
      guint32 result = 0;
      g_variant_get(reply, "(u)", &result);
      owned = result == 1;  // primary owner
      g_variant_unref(reply);
    }
  }
  {
    std::lock_guard lock(mutex_);
    loop_ = g_main_loop_new(context_, FALSE);
    owned_ = owned;
    // Set on failure as well, so the constructor wakes at once instead of waiting its full 60
    // seconds; owned_ tells the two outcomes apart.
    started_ = true;
  }
  changed_.notify_all();
  if (owned) g_main_loop_run(loop_);
  {
    std::lock_guard lock(mutex_);
    g_main_loop_unref(loop_);
    loop_ = nullptr;
  }
  if (connection_) {
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
  if (node) g_dbus_node_info_unref(node);
  g_main_context_pop_thread_default(context_);
  g_main_context_unref(context_);
}

void StandInFprintd::on_method(GDBusConnection* connection, const gchar*, const gchar* path, const gchar*,
                               const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                               gpointer data) {
  auto* self = static_cast<StandInFprintd*>(data);
  const std::string name = method;
  std::string argument;
  if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(s)"))) {
    const char* text = nullptr;
    // "&s" borrows the text from parameters without copying, so it is copied into argument and
    // needs no free.
    g_variant_get(parameters, "(&s)", &text);
    argument = text;
  }
  {
    std::lock_guard lock(self->mutex_);
    // Calls are logged before they are answered, and refused ones are logged too. Claim with "ann"
    // becomes "Claim ann", while Release stays "Release".
    self->calls_.push_back(argument.empty() ? name : name + " " + argument);
  }
  self->changed_.notify_all();
  // An invocation must be answered exactly once, so callers return right after using this.
  auto error = [&](const char* code, const char* text) {
    g_dbus_method_invocation_return_dbus_error(invocation, (std::string("net.reactivated.Fprint.Error.") + code).c_str(),
                                               text);
  };
  if (name == "GetDefaultDevice") {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", kDevicePath));
  } else if (name == "ListEnrolledFingers") {
    if (self->enrolled_.empty()) return error("NoEnrolledPrints", "no prints");
    GVariantBuilder fingers;
    g_variant_builder_init(&fingers, G_VARIANT_TYPE("as"));
    for (const auto& f : self->enrolled_) g_variant_builder_add(&fingers, "s", f.c_str());
    // Building the tuple consumes the builder, so it needs no clearing.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &fingers));
  } else if (name == "Claim") {
    if (self->claimed_) return error("AlreadyInUse", "claimed");
    self->claimed_ = true;
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else if (name == "Release") {
    self->claimed_ = false;
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else if (name == "VerifyStart") {
    if (!self->claimed_) return error("ClaimDevice", "not claimed");
    // The reply goes out ahead of the signals, so the client learns that verification started
    // before it sees a status. With no statuses scripted, nothing follows and the client keeps
    // waiting.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    for (const auto& s : self->statuses_)
      g_dbus_connection_emit_signal(connection, nullptr, path, "net.reactivated.Fprint.Device", "VerifyStatus",
                                    g_variant_new("(sb)", s.result.c_str(), s.done), nullptr);
  } else {
    // VerifyStop is the one declared method left for this branch; a null value sends an empty
    // reply.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
}

}  // namespace qm::testing
