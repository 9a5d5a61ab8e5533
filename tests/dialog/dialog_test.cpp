// Native dialogs: the answers the page gets, what a pick grants (with the dialog replaced by a
// scripted one), and the real GTK dialogs on a virtual display answered with synthetic input.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <cstdlib>
#include <functional>
#include <deque>
#include <thread>

#include "asset_protocol/asset_protocol.h"
#include "desktop/gtk_dialogs.h"
#include "file_scope/scope.h"
#include "plugins/dialog/dialog.h"
#include "support/plugin_app.h"

namespace qm::plugins::dialog {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Answers each dialog with the next scripted answer and remembers what was asked.
class ScriptedDialogs : public Dialogs {
 public:
  std::deque<Picked> picks;
  std::deque<std::string> answers;
  std::vector<PickRequest> asked;
  std::vector<MessageRequest> messages;
  std::vector<shell::Window*> parents;

  void pick(shell::Window* parent, const PickRequest& request, std::function<void(Picked)> done) override {
    parents.push_back(parent);
    asked.push_back(request);
    auto next = std::move(picks.front());
    picks.pop_front();
    done(std::move(next));
  }
  void message(shell::Window* parent, const MessageRequest& request, std::function<void(Result<std::string>)> done) override {
    parents.push_back(parent);
    messages.push_back(request);
    auto next = answers.front();
    answers.pop_front();
    done(next);
  }
};

class DialogTest : public test::PluginAppTest {
 protected:
  shell::testing::Harness start(std::shared_ptr<Dialogs> dialogs) {
    shell::Builder b;
    b.manage(std::make_shared<asset_protocol::AssetScope>());
    b.plugin(file_scope::make_fs_plugin(permissions::compiled_table().global_scopes.at("fs")));
    b.plugin(make_plugin(std::move(dialogs)));
    return build(std::move(b));
  }
};

TEST_F(DialogTest, PickedFilesAndFoldersBecomeThePages) {
  auto scripted = std::make_shared<ScriptedDialogs>();
  auto h = start(scripted);
  const fs::path film = home_ / "Film", clip = home_ / "clip.mp4", out = home_ / "out.txt";
  fs::create_directories(film / "deep");
  write_text(clip, "x");
  scripted->picks.push_back(std::optional<std::vector<fs::path>>({clip}));
  scripted->picks.push_back(std::optional<std::vector<fs::path>>({film}));
  scripted->picks.push_back(std::optional<std::vector<fs::path>>({out}));
  scripted->picks.push_back(std::optional<std::vector<fs::path>>());

  auto* scope = file_scope::scope_of(*h.app);
  auto* assets = h.app->state<asset_protocol::AssetScope>();
  EXPECT_FALSE(scope->is_allowed(clip));
  auto c = call(h, "plugin:dialog|open", {{"options", {{"multiple", true}, {"filters", {{{"name", "Video"}, {"extensions", {"mp4"}}}}}}}});
  EXPECT_EQ(c->json(), json::array({clip.string()}));
  EXPECT_TRUE(scope->is_allowed(clip));
  EXPECT_TRUE(assets->is_allowed(fs::canonical(clip)));
  EXPECT_EQ(scripted->asked.back().filters.front().extensions, std::vector<std::string>{"mp4"});

  c = call(h, "plugin:dialog|open", {{"options", {{"directory", true}, {"recursive", true}}}});
  EXPECT_EQ(c->json(), film.string());
  EXPECT_TRUE(scope->is_allowed(film / "deep" / "x.txt"));

  c = call(h, "plugin:dialog|save", {{"options", {{"defaultPath", out.string()}}}});
  EXPECT_EQ(c->json(), out.string());
  EXPECT_TRUE(scope->is_allowed(out));
  EXPECT_EQ(scripted->asked.back().mode, PickRequest::Mode::save);

  c = call(h, "plugin:dialog|open", json::object());
  EXPECT_EQ(c->body, "null") << "cancelled";
  for (auto* parent : scripted->parents) EXPECT_EQ(parent, h.app->window("main").get());
}

TEST_F(DialogTest, MessagesAnswerWithTheButtonChosen) {
  auto scripted = std::make_shared<ScriptedDialogs>();
  auto h = start(scripted);
  scripted->answers = {"Yes", "Cancel", "Keep"};
  EXPECT_EQ(call(h, "plugin:dialog|message", {{"message", "Delete?"}, {"kind", "warning"}, {"buttons", "YesNo"}})->json(), "Yes");
  EXPECT_EQ(call(h, "plugin:dialog|message", {{"message", "Sure?"}, {"buttons", "OkCancel"}})->json(), "Cancel");
  EXPECT_EQ(call(h, "plugin:dialog|message", {{"message", "Keep?"}, {"buttons", {{"ok", "Keep"}, {"cancel", "Drop"}}}})->json(),
            "Keep");
  ASSERT_EQ(scripted->messages.size(), 3u);
  EXPECT_EQ(scripted->messages[0].kind, MessageRequest::Kind::warning);
  EXPECT_EQ(scripted->messages[0].dismissed, "No");
  EXPECT_EQ(scripted->messages[2].buttons, (std::vector<std::pair<std::string, std::string>>{{"Drop", "Drop"}, {"Keep", "Keep"}}));
  EXPECT_EQ(call(h, "plugin:dialog|message", {{"message", "x"}, {"kind", "loud"}})->error(),
            "option `kind` must be \"info\", \"warning\" or \"error\"");
}

// The real dialogs: GTK on a virtual display, answered on the dialog itself as a person's click
// would (synthetic X input from xdotool did not reach GTK's dialogs under a bare Xvfb here).
class RealDialogs : public DialogTest {
 protected:
  void SetUp() override {
    DialogTest::SetUp();
    if (!display_.ok()) GTEST_SKIP() << "no virtual display (Xvfb) here";
    ASSERT_TRUE(testing::start_isolated_gtk(display_, tmp_.path()));
  }

  // Runs the main loop until the call is answered; once a dialog of `type` shows, `act` answers it.
  void answer(shell::testing::Harness& h, const shell::headless::CallPtr& c, GType type,
              const std::function<void(GtkWidget*)>& act) {
    bool acted = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!c->done && std::chrono::steady_clock::now() < deadline) {
      h.loop->pump();
      while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
      if (GtkWidget* shown = acted ? nullptr : testing::shown_toplevel(type)) {
        act(shown);
        acted = true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(acted) << "no dialog was shown";
    for (int i = 0; i < 20; ++i)
      while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  }

  testing::VirtualDisplay display_;
};

TEST_F(RealDialogs, APersonPicksAFileOrCancels) {
  auto h = start(make_gtk_dialogs());
  const fs::path file = fs::canonical(home_) / "picked.txt";
  write_text(file, "x");

  auto c = h.page().invoke("plugin:dialog|open", json({{"options", {{"title", "Pick one"}}}}).dump());
  answer(h, c, GTK_TYPE_FILE_CHOOSER_DIALOG, [&](GtkWidget* dialog) {
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Pick one");
    gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(dialog), file.c_str());
    for (int i = 0; i < 200; ++i) {
      while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
      gchar* chosen = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
      const bool there = chosen && file == chosen;
      g_free(chosen);
      if (there) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  });
  ASSERT_TRUE(c->ok()) << c->error();
  EXPECT_EQ(c->json(), file.string());
  EXPECT_TRUE(file_scope::scope_of(*h.app)->is_allowed(file));

  c = h.page().invoke("plugin:dialog|open", json({{"options", {{"title", "Pick none"}}}}).dump());
  answer(h, c, GTK_TYPE_FILE_CHOOSER_DIALOG, [](GtkWidget* dialog) { gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL); });
  ASSERT_TRUE(c->ok()) << c->error();
  EXPECT_EQ(c->body, "null");

  c = h.page().invoke("plugin:dialog|message", json({{"message", "Go on?"}, {"title", "Asking"}, {"buttons", "YesNo"}}).dump());
  answer(h, c, GTK_TYPE_MESSAGE_DIALOG, [](GtkWidget* dialog) { gtk_dialog_response(GTK_DIALOG(dialog), 1); });
  EXPECT_EQ(c->json(), "Yes");
  c = h.page().invoke("plugin:dialog|message", json({{"message", "Go on?"}, {"title", "Asking again"}, {"buttons", "YesNo"}}).dump());
  answer(h, c, GTK_TYPE_MESSAGE_DIALOG, [](GtkWidget* dialog) { gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_DELETE_EVENT); });
  EXPECT_EQ(c->json(), "No") << "closed without a button";
}

}  // namespace
}  // namespace qm::plugins::dialog
