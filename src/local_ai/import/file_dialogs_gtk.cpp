/*
 * Turns GTK's callback-driven file chooser into a blocking call. pick() queues show() for the main
 * thread and waits on a future; show() builds the dialog, and on_response() later fulfils the
 * promise with a path, an empty choice or an error. Calling pick() on the main thread would block
 * the very loop that has to deliver the response.
 */
#include "local_ai/import/file_dialogs_gtk.h"

#include <gtk/gtk.h>

#include <cctype>
#include <future>

namespace qm::local_ai::model_import {

namespace {

// The answer of one pick. It travels with the dialog until its response; should the main loop drop
// the dialog's task unrun (the application is ending), the waiting thread sees a broken promise.
struct Pending {
  std::promise<Picked> answer;
};
using PendingPtr = std::shared_ptr<Pending>;

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  // Takes back the heap copy made in show(), so it is freed whichever branch runs.
  std::unique_ptr<PendingPtr> holder(static_cast<PendingPtr*>(data));
  Pending* pending = holder->get();
  // Closing the dialog counts as a cancel too: the answer is an empty path, not an error.
  if (response != GTK_RESPONSE_ACCEPT) {
    pending->answer.set_value(std::optional<std::filesystem::path>());
  } else if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
    std::filesystem::path chosen(name);
    g_free(name);
    pending->answer.set_value(std::optional<std::filesystem::path>(std::move(chosen)));
  } else {
    pending->answer.set_value(fail("the chosen item is not a file on this computer"));
  }
  // Drops the reference that gtk_file_chooser_native_new() gave to show(), which keeps none of its
  // own.
  g_object_unref(dialog);
}

// Main thread: shows the dialog; the answer arrives through `pending` when the user is done.
void show(bool folder, const PickOptions& options, const PendingPtr& pending) {
  if (gdk_display_get_default() == nullptr) {
    // No dialog will ever respond in this case, so the answer is set at once to wake the waiting
    // thread.
    pending->answer.set_value(fail("the file picker needs a display"));
    return;
  }
  const GtkFileChooserAction action =
      folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(options.title ? options.title->c_str() : nullptr,
                                                             nullptr, action, nullptr, nullptr);
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
  if (!folder && options.filter && !options.filter->extensions.empty()) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, options.filter->name.c_str());
    for (const auto& ext : options.filter->extensions)
      gtk_file_filter_add_pattern(filter, case_blind_pattern(ext).c_str());
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);  // takes the floating reference
  }
  // The signal carries only a raw pointer, so a heap-allocated shared pointer keeps the promise
  // alive after show() returns.
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), new PendingPtr(pending));
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

class GtkFileDialogs : public FileDialogs {
 public:
  explicit GtkFileDialogs(shell::App& app) : app_(app) {}

  Picked pick_file(const PickOptions& options) override { return pick(false, options); }
  Picked pick_folder(const PickOptions& options) override { return pick(true, options); }

 private:
  Picked pick(bool folder, const PickOptions& options) {
    auto pending = std::make_shared<Pending>();
    // The future has to be taken first, because `pending` is moved into the task below.
    std::future<Picked> answer = pending->answer.get_future();
    // The main loop owns the dialog from here; this thread only waits.
    app_.run_on_main([folder, options, pending = std::move(pending)] { show(folder, options, pending); });
    try {
      return answer.get();
    } catch (const std::future_error&) {
      return fail("the file picker was closed");
    }
  }

  shell::App& app_;
};

}  // namespace

std::string case_blind_pattern(const std::string& extension) {
  std::string out = "*.";
  for (char c : extension) {
    // isalpha() and its kin are undefined for negative values, which a plain char can hold for
    // non-ASCII bytes.
    const auto u = static_cast<unsigned char>(c);
    if (std::isalpha(u) != 0) {
      out += '[';
      out += static_cast<char>(std::tolower(u));
      out += static_cast<char>(std::toupper(u));
      out += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') {
      // Glob characters are escaped to match literally: "a*1" becomes "*.[aA]\*1".
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  return out;
}

std::shared_ptr<FileDialogs> make_gtk_file_dialogs(shell::App& app) { return std::make_shared<GtkFileDialogs>(app); }

}  // namespace qm::local_ai::model_import
