// The desktop's picker for real: GTK on a virtual display, the dialog shown from the main loop while
// a blocking-pool thread waits for the answer, and a person's answer given to the dialog.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "desktop/x11.h"
#include "local_ai/import/file_dialogs_gtk.h"
#include "shell/fixture.h"
#include "support/temp_dir.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
namespace mi = local_ai::model_import;

// The file-chooser dialog on the screen, if any.
GtkFileChooser* shown_chooser() {
  GtkFileChooser* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w; w = w->next)
    if (GTK_IS_FILE_CHOOSER_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data)))
      found = GTK_FILE_CHOOSER(w->data);
  g_list_free(windows);
  return found;
}

TEST(DesktopPicker, AsksThePersonOnTheMainThread) {
  testing::VirtualDisplay display;
  if (!display.ok()) GTEST_SKIP() << "no virtual display (Xvfb) here";
  test::TempDir dir("qm-gtk-picker");
  ::setenv("DISPLAY", display.name().c_str(), 1);
  // No session bus: none gets started for this display (GLib would end the process with it), no
  // portal, no accessibility bus, settings in memory, local files only.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir.path() / "no-bus").string()).c_str(), 1);
  ::setenv("GTK_USE_PORTAL", "0", 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  ::setenv("GSETTINGS_BACKEND", "memory", 1);
  ::setenv("GIO_USE_VFS", "local", 1);
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  const fs::path folder = fs::canonical(dir.path());

  auto h = shell::testing::build(shell::Builder());
  auto dialogs = mi::make_gtk_file_dialogs(*h.app);
  // A folder pick, answered "open" on the folder; then a file pick, cancelled.
  struct Step {
    bool folder;
    GtkResponseType response;
  };
  for (const Step step : {Step{true, GTK_RESPONSE_ACCEPT}, Step{false, GTK_RESPONSE_CANCEL}}) {
    std::optional<mi::Picked> answer;
    std::atomic<bool> answered{false};
    std::thread picker([&] {
      mi::PickOptions options;
      options.filter = mi::FileFilter{"Model", {"gguf"}};
      answer.emplace(step.folder ? dialogs->pick_folder(options) : dialogs->pick_file(options));
      answered = true;
    });
    bool responded = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!answered && std::chrono::steady_clock::now() < deadline) {
      h.loop->pump();
      while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
      if (GtkFileChooser* chooser = responded ? nullptr : shown_chooser()) {
        if (step.folder) {
          // As a person would: go to the folder, wait until the dialog shows it, then choose.
          gtk_file_chooser_set_current_folder(chooser, folder.c_str());
          for (int i = 0; i < 200; ++i) {
            while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
            gchar* current = gtk_file_chooser_get_current_folder(chooser);
            const bool there = current && folder == current;
            g_free(current);
            if (there) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
        }
        gtk_dialog_response(GTK_DIALOG(chooser), step.response);
        responded = true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!answered) {
      // Unblock the picker thread before failing: close whatever is shown.
      if (GtkFileChooser* chooser = shown_chooser()) gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
      while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    }
    picker.join();
    ASSERT_TRUE(responded) << "no file chooser was shown";
    ASSERT_TRUE(answer && *answer) << (answer ? answer->message() : "no answer");
    if (step.folder) {
      ASSERT_TRUE(answer->value().has_value());
      EXPECT_EQ(fs::canonical(*answer->value()), folder);
    } else {
      EXPECT_FALSE(answer->value().has_value());
    }
  }
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

}  // namespace
}  // namespace qm
