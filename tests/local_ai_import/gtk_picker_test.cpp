// The desktop's picker for real: GTK on a virtual display, the dialog shown from the main loop while
// a blocking-pool thread waits for the answer, and a person's answer given to the dialog.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "desktop/gtk_dialogs.h"
#include "local_ai/import/file_dialogs_gtk.h"
#include "shell/fixture.h"
#include "support/temp_dir.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
namespace mi = local_ai::model_import;

// The file-chooser dialog on the screen, if any.
GtkFileChooser* shown_chooser() {
  GtkWidget* shown = testing::shown_toplevel(GTK_TYPE_FILE_CHOOSER_DIALOG);
  return shown ? GTK_FILE_CHOOSER(shown) : nullptr;
}

TEST(DesktopPicker, AsksThePersonOnTheMainThread) {
  testing::VirtualDisplay display;
  if (!display.ok()) GTEST_SKIP() << "no virtual display (Xvfb) here";
  test::TempDir dir("qm-gtk-picker");
  ASSERT_TRUE(testing::start_isolated_gtk(display, dir.path()));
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
