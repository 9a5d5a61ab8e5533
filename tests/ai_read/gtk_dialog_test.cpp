// The desktop's consent dialog for real: GTK on a virtual display, shown from the main loop while a
// blocking-pool thread waits, and a person's answer given to it.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <thread>

#include "ai_read/consent_dialog_gtk.h"
#include "desktop/gtk_dialogs.h"
#include "shell/fixture.h"
#include "support/temp_dir.h"

namespace qm::ai_read {
namespace {

// The message dialog on the screen, if any.
GtkMessageDialog* shown_dialog() {
  GtkWidget* shown = testing::shown_toplevel(GTK_TYPE_MESSAGE_DIALOG);
  return shown ? GTK_MESSAGE_DIALOG(shown) : nullptr;
}

std::string button_label(GtkMessageDialog* dialog, GtkResponseType response) {
  GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response);
  return button ? gtk_button_get_label(GTK_BUTTON(button)) : "";
}

std::string text_property(GtkMessageDialog* dialog, const char* name) {
  gchar* value = nullptr;
  g_object_get(dialog, name, &value, nullptr);
  std::string out = value ? value : "";
  g_free(value);
  return out;
}

TEST(AiReadGtkDialog, AsksThePersonOnTheMainThread) {
  testing::VirtualDisplay display;
  if (!display.ok()) GTEST_SKIP() << "no virtual display (Xvfb) here";
  test::TempDir dir("qm-ai-read-gtk");
  ASSERT_TRUE(testing::start_isolated_gtk(display, dir.path()));

  auto h = shell::testing::build(shell::Builder());
  auto dialog = make_gtk_consent_dialog(*h.app);
  const ConsentRequest request{"Let the AI read this file?",
                               "The AI asked to read this file on your computer:\n\n\"/tmp/a_b %s <b>x</b>.txt\"",
                               "Allow_it", "Don't allow"};
  struct Step {
    gint response;
    ConsentAnswer expected;
  };
  for (const Step step : {Step{GTK_RESPONSE_YES, ConsentAnswer::allow}, Step{GTK_RESPONSE_NO, ConsentAnswer::deny},
                          Step{GTK_RESPONSE_DELETE_EVENT, ConsentAnswer::dismissed}}) {
    std::optional<ConsentAnswer> answer;
    std::atomic<bool> answered{false};
    std::thread asker([&] {
      answer = dialog->ask(request);
      answered = true;
    });
    bool responded = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!answered && std::chrono::steady_clock::now() < deadline) {
      h.loop->pump();
      while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
      if (GtkMessageDialog* shown = responded ? nullptr : shown_dialog()) {
        EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(shown)), request.title.c_str());
        EXPECT_EQ(text_property(shown, "text"), request.message);
        GtkMessageType kind = GTK_MESSAGE_OTHER;
        g_object_get(shown, "message-type", &kind, nullptr);
        EXPECT_EQ(kind, GTK_MESSAGE_WARNING);
        EXPECT_EQ(button_label(shown, GTK_RESPONSE_YES), request.allow);
        EXPECT_EQ(button_label(shown, GTK_RESPONSE_NO), request.deny);
        EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(shown)), nullptr);
        gtk_dialog_response(GTK_DIALOG(shown), step.response);
        responded = true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!answered) {
      if (GtkMessageDialog* shown = shown_dialog()) gtk_dialog_response(GTK_DIALOG(shown), GTK_RESPONSE_NO);
      while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    }
    asker.join();
    ASSERT_TRUE(responded) << "no consent dialog was shown";
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, step.expected);
  }
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  EXPECT_EQ(shown_dialog(), nullptr) << "an answered dialog stays on the screen";
}

}  // namespace
}  // namespace qm::ai_read
