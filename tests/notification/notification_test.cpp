// Notifications through a real daemon: dunst on a private session bus, drawing on its own Xvfb;
// what it received is read back with its own control tool.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <thread>

#include "permissions/shell_acl.h"
#include "permissions/table.h"
#include "plugins/notification/notification.h"
#include "shell/fixture.h"
#include "support/temp_dir.h"
#include "vault_password/secret_service_fixture.h"
#include "support/eventually.h"

namespace qm::plugins::notification {
namespace {

using nlohmann::json;
using vault_password::testing::ChildProcess;
using vault_password::testing::SessionBus;

// Runs the command through the shell and returns its standard output. A failed popen gives an
// empty string and the exit status is dropped, so callers can only judge by the text.
std::string output_of(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  std::array<char, 4096> buffer;
  while (size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) out.append(buffer.data(), n);
  ::pclose(pipe);
  return out;
}

// Polls every 20 ms for up to 60 s, because the daemon works in its own process and its state
// changes some time after a call returns.
template <typename F>
bool wait_until(F done) {
  return ::qm::test::eventually(done, std::chrono::seconds(60), std::chrono::milliseconds(20));
}

class NotificationTest : public ::testing::Test {
 protected:
  // The order matters: the daemon needs a display to draw on, and the app is built only once the
  // daemon answers on the bus. The ASSERTs stop the setup at the first missing piece.
  void SetUp() override {
    SessionBus& bus = SessionBus::get();
    // Xvfb picks a free display and tells it on a pipe.
    int displayfd[2];
    ASSERT_EQ(::pipe(displayfd), 0);
    // Xvfb is told to write its display number to descriptor 3, so the write end of the pipe is
    // handed to the child along with the command.
    xvfb_.start({"Xvfb", "-displayfd", "3", "-screen", "0", "640x480x24", "-nolisten", "tcp"}, {}, dir_.path() / "xvfb.log", -1,
                displayfd[1]);
    ::close(displayfd[1]);
    // This process has already closed its write end, so if Xvfb exits without writing, read
    // reports end of file and the loop ends instead of blocking. A reply of "5" and a newline
    // leaves "5", which becomes DISPLAY=:5.
    std::string number;
    char c;
    while (::read(displayfd[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    ::close(displayfd[0]);
    ASSERT_FALSE(number.empty()) << "Xvfb did not start";
    // Kept in a member because dunst and each later dunstctl run must share the same bus and
    // display. HOME points into the temporary folder.
    env_ = {"DISPLAY=:" + number, "DBUS_SESSION_BUS_ADDRESS=" + bus.address(), "HOME=" + dir_.path().string(),
            "PATH=" + std::string(std::getenv("PATH"))};
    dunst_.start({"dunst"}, env_, dir_.path() / "dunst.log");
    // Owning the bus name is the sign that dunst can receive; a notification sent earlier could
    // find nobody there.
    ASSERT_TRUE(wait_until([&] { return bus.has_owner("org.freedesktop.Notifications"); })) << "dunst did not start";
    shell::Builder builder;
    builder.plugin(make_plugin()).acl(permissions::shell_acl(permissions::compiled_table()));
    h_ = shell::testing::build(std::move(builder));
  }

  // Takes things down in reverse: the app goes while its daemon still runs, and dunst before the
  // display it draws on. The final wait lets the bus drop the name; otherwise the next SetUp could
  // take the dying dunst for its own and go on too early.
  void TearDown() override {
    h_ = {};
    dunst_.stop();
    xvfb_.stop();
    wait_until([&] { return !SessionBus::get().has_owner("org.freedesktop.Notifications"); });
  }

  // Prefixes the command with env and the settings, each in single quotes, so no value may contain
  // a single quote. The arguments are left unquoted, so "count displayed" reaches dunstctl as two
  // words.
  std::string dunstctl(const std::string& args) {
    std::string command = "env";
    for (const auto& e : env_) command += " '" + e + "'";
    return output_of(command + " dunstctl " + args + " 2>/dev/null");
  }
  // Empty output also reads as 0, so a zero proves something only after a higher count was seen.
  // The tests therefore wait for 1 or 2 before they wait for 0.
  int displayed() { return std::atoi(dunstctl("count displayed").c_str()); }

  // Invokes a plugin command from the page and waits for its answer; "notify" goes out as
  // "plugin:notification|notify". Only completion is checked here, so callers can also examine
  // calls that are meant to fail.
  shell::headless::CallPtr call(std::string_view command, const json& args = json::object()) {
    auto c = h_.page().invoke("plugin:notification|" + std::string(command), args.dump());
    EXPECT_TRUE(h_.wait(c)) << command;
    return c;
  }

  // Declared first and so destroyed last: the child processes write their logs into this folder.
  test::TempDir dir_;
  ChildProcess xvfb_, dunst_;
  std::vector<std::string> env_;
  shell::testing::Harness h_;
};

TEST_F(NotificationTest, NotifyReachesTheDaemonAndCancelClosesIt) {
  auto shown = call("notify", {{"options", {{"id", 7}, {"title", "Draft saved"}, {"body", "Act one"}, {"icon", "dialog-information"}}}});
  ASSERT_TRUE(shown->ok()) << shown->error();
  // An accepted call doesn't mean the popup is up yet, so the daemon's own count is polled.
  ASSERT_TRUE(wait_until([&] { return displayed() == 1; }));
  auto active = call("get_active");
  ASSERT_TRUE(active->ok());
  EXPECT_EQ(active->json().at(0)["id"], 7);
  EXPECT_EQ(active->json().at(0)["title"], "Draft saved");
  // An id past int64_t names no notification (cut to 64 bits it would name another).
  EXPECT_EQ(call("cancel", {{"notifications", {json(18446744073709551615ull)}}})->error(),
            "argument `notifications` must hold notification ids");
  // The refused cancel above must have left notification 7 open, and the plain id now closes it.
  EXPECT_TRUE(call("cancel", {{"notifications", {7}}})->ok());
  EXPECT_TRUE(wait_until([&] { return displayed() == 0; }));
  EXPECT_EQ(call("get_active")->json(), json::array());

  // What the daemon received: the user dismisses one, and its history shows it as sent.
  ASSERT_TRUE(call("notify", {{"options", {{"id", 8}, {"title", "Second"}, {"body", "Scene two"}}}})->ok());
  ASSERT_TRUE(wait_until([&] { return displayed() == 1; }));
  // Closes the popup from the daemon's side, without going through the plugin, as a user would.
  dunstctl("close-all");
  ASSERT_TRUE(wait_until([&] { return dunstctl("history").find("Scene two") != std::string::npos; }));
  const std::string history = dunstctl("history");
  // The quotes are part of the search, so the whole value must match and not just a piece of a
  // longer text. The test never passes "Quillmoor" itself, so that name has to be added on the
  // app's side.
  EXPECT_NE(history.find("\"Second\""), std::string::npos) << history;
  EXPECT_NE(history.find("\"Quillmoor\""), std::string::npos) << history;
}

TEST_F(NotificationTest, PermissionIsGrantedAndChannelsAreNotSupported) {
  // The body is raw JSON text: a bare true is a boolean, while the permission states below are
  // strings and carry their own quotes.
  EXPECT_EQ(call("is_permission_granted")->body, "true");
  EXPECT_EQ(call("request_permission")->body, "\"granted\"");
  EXPECT_EQ(call("permission_state")->body, "\"granted\"");
  EXPECT_EQ(call("check_permissions")->json(), json({{"display", "granted"}}));
  EXPECT_EQ(call("get_pending")->json(), json::array());
  for (const char* command : {"create_channel", "delete_channel", "list_channels"})
    EXPECT_EQ(call(command)->error(), "not supported on this platform") << command;
  ASSERT_TRUE(call("batch", {{"notifications", {{{"id", 1}, {"title", "a"}}, {{"id", 2}, {"title", "b"}}}}})->ok());
  EXPECT_TRUE(wait_until([&] { return displayed() == 2; }));
  // Here each entry is an object with an id, whereas cancel takes bare numbers.
  EXPECT_TRUE(call("remove_active", {{"notifications", {{{"id", 1}}, {{"id", 2}}}}})->ok());
  EXPECT_TRUE(wait_until([&] { return displayed() == 0; }));
}

TEST_F(NotificationTest, ActionsAreReportedToListeners) {
  // The notification below names this type by its id, "draft", and gets the "Open" action through
  // it, so the type is registered first.
  ASSERT_TRUE(call("register_action_types", {{"types", {{{"id", "draft"}, {"actions", {{{"id", "open"}, {"title", "Open"}}}}}}}})->ok());
  const uint32_t channel = h_.page().make_channel();
  // The channel argument comes as JSON text and is parsed so that it's embedded as a value, not as
  // a quoted string. Listening starts before the notification is sent, so the action can't be
  // missed.
  ASSERT_TRUE(call("register_listener", {{"event", "actionPerformed"}, {"handler", json::parse(shell::headless::Page::channel_arg(channel))}})->ok());
  ASSERT_TRUE(call("notify", {{"options", {{"id", 3}, {"title", "With action"}, {"actionTypeId", "draft"}}}})->ok());
  ASSERT_TRUE(wait_until([&] { return displayed() == 1; }));
  dunstctl("action 0");  // the user picks the first action of the newest notification
  // No call is pending here to drive the app, so its loop is pumped by hand until the message
  // arrives.
  ASSERT_TRUE(h_.loop->pump_until([&] { return !h_.page().channel_messages(channel).empty(); }, std::chrono::seconds(30)));
  const json got = h_.page().channel_messages(channel).at(0);
  // The daemon was given position 0, but the listener gets the registered id "open", not the index
  // or the title "Open".
  EXPECT_EQ(got["actionId"], "open");
  EXPECT_EQ(got["notification"]["id"], 3);
}

}  // namespace
}  // namespace qm::plugins::notification
