// Native dialogs: the answers the page gets, what a pick grants (with the dialog replaced by a
// scripted one), and the real GTK dialogs on a virtual display answered with a person's keys and
// clicks.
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

// Last: Xlib's macros (Status, None, ...) would spoil the headers above.
#include <gdk/gdkx.h>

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

// The real dialogs: GTK on a virtual display, answered as a person would, with keys and clicks
// through the XTest extension once the dialog is on the screen and has the keyboard focus.
class RealDialogs : public DialogTest {
 protected:
  void SetUp() override {
    DialogTest::SetUp();
    if (!display().ok()) GTEST_SKIP() << "no virtual display (Xvfb) here";
    ASSERT_TRUE(testing::start_isolated_gtk(display(), tmp_.path()));
  }

  // One display for every test: GTK keeps the display it started on until the process ends (and
  // ends the process when that display goes), so it is never stopped; it ends with the process.
  static const testing::VirtualDisplay& display() {
    static const auto* display = new testing::VirtualDisplay;
    return *display;
  }

  // One thing the person does once the dialog shows what it needs (`ready`); `act` reports whether
  // the input could be sent.
  struct Step {
    std::string what;
    std::function<bool(GtkWidget*)> ready;
    std::function<bool(GtkWidget*)> act;
  };

  // Runs the main loop until the call is answered. Once a dialog of `type` is on the screen, it
  // gets the keyboard focus (there is no window manager to give it), and the steps follow in order.
  void answer(shell::testing::Harness& h, const shell::headless::CallPtr& c, GType type, const std::vector<Step>& steps) {
    bool focused = false;
    size_t done = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!c->done && std::chrono::steady_clock::now() < deadline) {
      h.loop->pump();
      while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
      GtkWidget* dialog = testing::shown_toplevel(type);
      if (dialog && !focused) {
        // Asked again until GTK has seen the focus arrive: keys typed before would go elsewhere.
        GdkWindow* window = gtk_widget_get_window(dialog);
        if (gtk_widget_get_mapped(dialog) && window)
          (void)testing::focus_window(display().name(), gdk_x11_window_get_xid(window));
        focused = gtk_window_is_active(GTK_WINDOW(dialog));
      } else if (dialog && done < steps.size() && steps[done].ready(dialog)) {
        ASSERT_TRUE(steps[done].act(dialog)) << steps[done].what << ": the input could not be sent";
        ++done;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(focused) << "no dialog was shown with the keyboard focus";
    EXPECT_EQ(done, steps.size()) << "stuck before: " << (done < steps.size() ? steps[done].what : "");
    EXPECT_TRUE(c->done) << "the dialog did not answer";
    for (int i = 0; i < 20; ++i)
      while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  }

  static bool always(GtkWidget*) { return true; }

  static Step press(std::vector<std::string> keys) {
    std::string what = "pressing";
    for (const auto& key : keys) what += " " + key;
    return {what, always, [keys](GtkWidget*) { return testing::press_keys(display().name(), keys); }};
  }

  // The text entry that has the dialog's focus, or null.
  static GtkEntry* focused_entry(GtkWidget* dialog) {
    GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(dialog));
    return focus && GTK_IS_ENTRY(focus) && gtk_widget_get_mapped(focus) ? GTK_ENTRY(focus) : nullptr;
  }

  // Ctrl+L opens the chooser's location entry; the path is typed there, and once the chooser has
  // taken it (its accept button turns sensitive), Return accepts it.
  static std::vector<Step> type_location(const fs::path& path) {
    const std::vector<std::string> open_location = {"Control_L", "l"};
    return {{"pressing Control_L l", always,
             [open_location](GtkWidget*) { return testing::hold_keys(display().name(), open_location); }},
            // The keys lift once the entry is on the screen: GTK refuses key events for a widget
            // not realized yet.
            {"releasing Control_L l",
             [](GtkWidget* d) {
               GtkEntry* entry = focused_entry(d);
               return entry && gtk_widget_get_realized(GTK_WIDGET(entry));
             },
             [open_location](GtkWidget*) { return testing::release_keys(display().name(), open_location); }},
            {"typing the path", always,
             [path](GtkWidget*) { return testing::type_text(display().name(), path.string()); }},
            {"accepting the typed path",
             [path](GtkWidget* d) {
               GtkEntry* entry = focused_entry(d);
               GtkWidget* accept = gtk_dialog_get_widget_for_response(GTK_DIALOG(d), GTK_RESPONSE_ACCEPT);
               return entry && gtk_entry_get_text(entry) == path.string() &&
                      !gtk_editable_get_selection_bounds(GTK_EDITABLE(entry), nullptr, nullptr) && accept &&
                      gtk_widget_is_sensitive(accept);
             },
             [](GtkWidget*) { return testing::press_keys(display().name(), {"Return"}); }}};
  }

  // A click in the middle of the message dialog's button labelled `label`, once it is laid out.
  static Step click_button(std::string label) {
    auto button = [label](GtkWidget* dialog) -> GtkWidget* {
      for (gint response = 0; response < 16; ++response) {
        GtkWidget* b = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response);
        if (b && GTK_IS_BUTTON(b) && gtk_button_get_label(GTK_BUTTON(b)) == label) return b;
      }
      return nullptr;
    };
    return {"clicking " + label,
            [button](GtkWidget* dialog) {
              GtkWidget* b = button(dialog);
              return b && gtk_widget_get_mapped(b) && gtk_widget_get_allocated_width(b) > 1;
            },
            [button](GtkWidget* dialog) {
              GtkWidget* b = button(dialog);
              gint x = 0, y = 0, left = 0, top = 0;
              if (!gtk_widget_translate_coordinates(b, dialog, gtk_widget_get_allocated_width(b) / 2,
                                                    gtk_widget_get_allocated_height(b) / 2, &x, &y))
                return false;
              gdk_window_get_origin(gtk_widget_get_window(dialog), &left, &top);
              return testing::click_at(display().name(), left + x, top + y);
            }};
  }
};

TEST_F(RealDialogs, APersonPicksAFileOrCancels) {
  auto h = start(make_gtk_dialogs());
  const fs::path file = fs::canonical(home_) / "picked.txt";
  write_text(file, "x");

  auto c = h.page().invoke("plugin:dialog|open", json({{"options", {{"title", "Pick one"}}}}).dump());
  auto steps = type_location(file);
  steps.front().ready = [](GtkWidget* dialog) {
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Pick one");
    return true;
  };
  answer(h, c, GTK_TYPE_FILE_CHOOSER_DIALOG, steps);
  ASSERT_TRUE(c->ok()) << c->error();
  EXPECT_EQ(c->json(), file.string());
  EXPECT_TRUE(file_scope::scope_of(*h.app)->is_allowed(file));

  c = h.page().invoke("plugin:dialog|open", json({{"options", {{"title", "Pick none"}}}}).dump());
  answer(h, c, GTK_TYPE_FILE_CHOOSER_DIALOG, {press({"Escape"})});
  ASSERT_TRUE(c->ok()) << c->error();
  EXPECT_EQ(c->body, "null");
}

TEST_F(RealDialogs, APersonPressesAButtonOrClosesTheMessage) {
  auto h = start(make_gtk_dialogs());
  auto c = h.page().invoke("plugin:dialog|message", json({{"message", "Go on?"}, {"title", "Asking"}, {"buttons", "YesNo"}}).dump());
  answer(h, c, GTK_TYPE_MESSAGE_DIALOG, {click_button("Yes")});
  EXPECT_EQ(c->json(), "Yes");
  c = h.page().invoke("plugin:dialog|message", json({{"message", "Go on?"}, {"title", "Asking"}, {"buttons", "YesNo"}}).dump());
  answer(h, c, GTK_TYPE_MESSAGE_DIALOG, {click_button("No")});
  EXPECT_EQ(c->json(), "No");
  c = h.page().invoke("plugin:dialog|message", json({{"message", "Keep?"}, {"buttons", {{"ok", "Keep"}, {"cancel", "Drop"}}}}).dump());
  answer(h, c, GTK_TYPE_MESSAGE_DIALOG, {press({"Escape"})});
  EXPECT_EQ(c->json(), "Drop") << "closed without a button";
}

TEST_F(RealDialogs, ExitAnswersTheDialogsLeftOpenAsDismissed) {
  auto h = start(make_gtk_dialogs());
  auto message = h.page().invoke("plugin:dialog|message", json({{"message", "Keep?"}, {"buttons", "OkCancel"}}).dump());
  auto pick = h.page().invoke("plugin:dialog|open", json({{"options", {{"title", "Left open"}}}}).dump());
  auto pump_until = [&](const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      h.loop->pump();
      while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
  };
  ASSERT_TRUE(pump_until([] {
    return testing::shown_toplevel(GTK_TYPE_MESSAGE_DIALOG) && testing::shown_toplevel(GTK_TYPE_FILE_CHOOSER_DIALOG);
  })) << "the dialogs never showed";

  h.app->exit(0);
  ASSERT_TRUE(pump_until([&] { return message->done && pick->done && h.loop->quit_code().has_value(); }))
      << "the application did not end with its dialogs open";
  EXPECT_EQ(message->json(), "Cancel");
  EXPECT_EQ(pick->body, "null");
  EXPECT_TRUE(h.app->modal_dialogs().empty());
  EXPECT_TRUE(pump_until([] {
    return !testing::shown_toplevel(GTK_TYPE_MESSAGE_DIALOG) && !testing::shown_toplevel(GTK_TYPE_FILE_CHOOSER_DIALOG);
  })) << "a dialog stayed on the screen";
}

}  // namespace
}  // namespace qm::plugins::dialog
