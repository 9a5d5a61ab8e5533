// The link opener and the shell plugin's `open`: links within the scope go to the desktop's
// handler (a fake xdg-open records them); anything else is refused before a program starts. Files
// are revealed through a fake file manager on a private session bus, or, without one, by opening
// their folder.
#include <gtest/gtest.h>

#include <gio/gio.h>

#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "plugins/opener/opener.h"
#include "plugins/shell/shell_open.h"
#include "support/fake_program.h"
#include "support/plugin_app.h"
#include "vault_password/secret_service_fixture.h"

namespace qm::plugins::opener {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;


// A file manager on the test's session bus: it owns "org.freedesktop.FileManager1" and records
// every ShowItems call (the URIs, the start-up id), answering with success or, when told to fail,
// with an error. It serves on a connection of its own, from a thread running its own main context.
class FakeFileManager {
 public:
  struct ShowItems {
    std::vector<std::string> uris;
    std::string startup_id;
  };

  explicit FakeFileManager(const std::string& bus_address, bool fail = false) : fail_(fail) {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    GError* error = nullptr;
    connection_ = g_dbus_connection_new_for_address_sync(
        bus_address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!connection_) throw_error("connect to the test bus", error);
    g_dbus_connection_set_exit_on_close(connection_, FALSE);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
        "<arg type='as' name='URIs' direction='in'/><arg type='s' name='StartupId' direction='in'/>"
        "</method></interface></node>",
        nullptr);
    static const GDBusInterfaceVTable vtable = {&FakeFileManager::on_call, nullptr, nullptr, {}};
    // Calls are dispatched to the context that is the thread's default when the object is registered.
    g_main_context_push_thread_default(context_);
    object_ = g_dbus_connection_register_object(connection_, "/org/freedesktop/FileManager1", node->interfaces[0],
                                                &vtable, this, nullptr, &error);
    g_main_context_pop_thread_default(context_);
    g_dbus_node_info_unref(node);
    if (object_ == 0) throw_error("register the file manager", error);
    // Owned once the bus says so; no queueing behind another owner. Calls that come before the loop
    // runs wait in its context.
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.FileManager1", 4u /* DBUS_NAME_FLAG_DO_NOT_QUEUE */),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (!reply) throw_error("own org.freedesktop.FileManager1", error);
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
    if (result != 1 /* DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER */)
      throw std::runtime_error("org.freedesktop.FileManager1 is owned by another process");
    thread_ = std::thread([this] { g_main_loop_run(loop_); });
  }
  ~FakeFileManager() {
    // Closing the connection gives the name up.
    if (object_ != 0) g_dbus_connection_unregister_object(connection_, object_);
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_main_loop_quit(loop_);
    if (thread_.joinable()) thread_.join();
    g_object_unref(connection_);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  FakeFileManager(const FakeFileManager&) = delete;
  FakeFileManager& operator=(const FakeFileManager&) = delete;

  std::vector<ShowItems> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  [[noreturn]] void throw_error(const std::string& what, GError* error) {
    std::string text = what + ": " + (error ? error->message : "failed");
    if (error) g_error_free(error);
    throw std::runtime_error(text);
  }

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                      GDBusMethodInvocation* invocation, gpointer self_pointer) {
    auto* self = static_cast<FakeFileManager*>(self_pointer);
    GVariantIter* uris = nullptr;
    const gchar* startup_id = nullptr;
    g_variant_get(parameters, "(as&s)", &uris, &startup_id);
    ShowItems call;
    const gchar* uri = nullptr;
    while (g_variant_iter_loop(uris, "&s", &uri)) call.uris.push_back(uri);
    g_variant_iter_free(uris);
    call.startup_id = startup_id;
    {
      std::lock_guard lock(self->mutex_);
      self->calls_.push_back(std::move(call));
    }
    if (self->fail_) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "no window here");
    } else {
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }

  bool fail_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  guint object_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<ShowItems> calls_;
};

// The URI GLib itself gives a local path: what a file manager expects in ShowItems.
std::string file_uri(const fs::path& path) {
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  std::string out = uri ? uri : "";
  g_free(uri);
  return out;
}

class OpenerTest : public test::PluginAppTest {
 protected:
  void SetUp() override {
    PluginAppTest::SetUp();
    // No session bus: revealing falls back to opening the folder.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (tmp_ / "no-bus").string()).c_str(), 1);
  }
  shell::testing::Harness start() {
    shell::Builder b;
    b.plugin(make_plugin());
    b.plugin(shell_open::make_plugin());
    return build(std::move(b));
  }
  // The test binary's private session bus, in place of the missing one.
  static std::string use_session_bus() {
    const std::string address = vault_password::testing::SessionBus::get().address();
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    return address;
  }
  test::FakeProgram xdg_open_{tmp_.path(), "xdg-open"};
};

TEST_F(OpenerTest, ALinkInTheScopeGoesToTheDesktopHandler) {
  auto h = start();
  auto c = call(h, "plugin:opener|open_url", {{"url", "https://quillmoor.app/help?x=1"}});
  ASSERT_TRUE(c->ok()) << c->error();
  EXPECT_EQ(xdg_open_.calls(), "https://quillmoor.app/help?x=1\n--\n");
}

TEST_F(OpenerTest, LinksOutsideTheScopeAndUnsafeOnesAreRefused) {
  auto h = start();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://evil.example/", "Not allowed to open url http://evil.example/"},
      {"file:///etc/passwd", "refused to open file:///etc/passwd: only web, mail, telephone and text-message links are opened"},
      {"javascript:alert(1)", "refused to open javascript:alert(1): only web, mail, telephone and text-message links are opened"},
      {"--help", "refused to open --help: it looks like an option"},
      {"https://quillmoor.app/a b", "refused to open https://quillmoor.app/a b: it holds spaces or control characters"},
  };
  for (const auto& [url, message] : cases) EXPECT_EQ(call(h, "plugin:opener|open_url", {{"url", url}})->error(), message);
  EXPECT_EQ(call(h, "plugin:opener|open_url", {{"url", "https://quillmoor.app/"}, {"with", "firefox"}})->error(),
            "opening with a program the page names is not supported on this platform");
  for (const std::string path : {"--version", "file:///etc/passwd", "javascript:void(0)", "/etc/passwd"})
    EXPECT_TRUE(call(h, "plugin:shell|open", {{"path", path}})->error().starts_with("refused to open ")) << path;
  EXPECT_FALSE(xdg_open_.called()) << "no program started";
}

TEST_F(OpenerTest, TheShellOpensWebAndMailLinks) {
  auto h = start();
  ASSERT_TRUE(call(h, "plugin:shell|open", {{"path", "mailto:team@quillmoor.app"}})->ok());
  EXPECT_EQ(xdg_open_.calls(), "mailto:team@quillmoor.app\n--\n");
}

TEST_F(OpenerTest, RevealWithoutAFileManagerOpensTheFolder) {
  auto h = start();
  write_text(tmp_ / "docs" / "-odd name.txt", "x");
  auto c = call(h, "plugin:opener|reveal_item_in_dir", {{"paths", {(tmp_ / "docs" / "-odd name.txt").string()}}});
  ASSERT_TRUE(c->ok()) << c->error();
  EXPECT_EQ(xdg_open_.calls(), (tmp_ / "docs").string() + "\n--\n");
  EXPECT_EQ(call(h, "plugin:opener|reveal_item_in_dir", {{"paths", {"relative"}}})->error(), "no such file or folder: relative");
}

TEST_F(OpenerTest, RevealShowsTheItemsInTheFileManager) {
  FakeFileManager file_manager(use_session_bus());
  auto h = start();
  write_text(tmp_ / "docs" / "-odd name.txt", "x");
  write_text(tmp_ / "docs" / "inner" / "b.txt", "x");
  const fs::path file = tmp_ / "docs" / "-odd name.txt";
  const fs::path folder = tmp_ / "docs" / "inner";
  auto c = call(h, "plugin:opener|reveal_item_in_dir", {{"paths", {file.string(), folder.string()}}});
  ASSERT_TRUE(c->ok()) << c->error();
  const auto calls = file_manager.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].uris, (std::vector<std::string>{file_uri(file), file_uri(folder)}));
  EXPECT_EQ(calls[0].startup_id, "");
  // One path given as a file URL reaches the file manager as the same URI.
  c = call(h, "plugin:opener|reveal_item_in_dir", {{"path", file_uri(file)}});
  ASSERT_TRUE(c->ok()) << c->error();
  ASSERT_EQ(file_manager.calls().size(), 2u);
  EXPECT_EQ(file_manager.calls()[1].uris, std::vector<std::string>{file_uri(file)});
  EXPECT_FALSE(xdg_open_.called()) << "the folder is not opened as well";
}

TEST_F(OpenerTest, AFileManagerThatFailsToShowTheItemsLeavesTheFolderToBeOpened) {
  FakeFileManager file_manager(use_session_bus(), /*fail=*/true);
  auto h = start();
  write_text(tmp_ / "docs" / "a.txt", "x");
  auto c = call(h, "plugin:opener|reveal_item_in_dir", {{"paths", {(tmp_ / "docs" / "a.txt").string()}}});
  ASSERT_TRUE(c->ok()) << c->error();
  EXPECT_EQ(file_manager.calls().size(), 1u);
  EXPECT_EQ(xdg_open_.calls(), (tmp_ / "docs").string() + "\n--\n");
}

}  // namespace
}  // namespace qm::plugins::opener
