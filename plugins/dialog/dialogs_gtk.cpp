/*
 * Builds GTK dialogs from the requests, shows them without waiting and reports the outcome from
 * their "response" signal. Each dialog gets a heap-allocated Pending that carries the caller's
 * callback; the response handler takes it back, removes the dialog from the application's open
 * dialogs, calls the callback and then lets the dialog go. A dismissal by the application goes
 * through the same signal and so the same handlers. Without a display the callback is called at
 * once with a failure.
 */
#include <gtk/gtk.h>

#include "plugins/dialog/dialog.h"
#include "shell/app.h"
#include "shell/window.h"

namespace qm::plugins::dialog {

namespace fs = std::filesystem;

namespace {

// Null for a call without a window or a window without a native one; GTK then shows the dialog
// without a parent.
GtkWindow* gtk_parent(shell::Window* parent) {
  void* native = parent ? parent->native_window() : nullptr;
  return native ? GTK_WINDOW(native) : nullptr;
}

// The callback travels with the dialog until its response, and the dialog stays among the
// application's open dialogs until then (exit dismisses it).
template <typename T>
struct Pending {
  std::function<void(T)> done;
  shell::ModalDialogs* modals = nullptr;
  shell::ModalDialogs::Id open = 0;

  void shown(shell::Window* parent, std::function<void()> dismiss) {
    // Without a parent there is no application to register with, so `modals` stays null and
    // answered() has nothing to undo.
    if (!parent) return;
    modals = &parent->app().modal_dialogs();
    open = modals->opened(std::move(dismiss));
  }
  void answered() {
    if (modals) modals->closed(open);
  }
};

void on_pick_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<Pending<Picked>> pending(static_cast<Pending<Picked>*>(data));
  pending->answered();
  if (response != GTK_RESPONSE_ACCEPT) {
    pending->done(std::optional<std::vector<fs::path>>());
  } else {
    std::vector<fs::path> paths;
    // GTK hands over both the list and its strings, so each name is freed after it is copied and
    // the list at the end. Items without a local file name are left out, which is how an accepted
    // pick can come out empty.
    GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* n = names; n; n = n->next) {
      paths.emplace_back(static_cast<char*>(n->data));
      g_free(n->data);
    }
    g_slist_free(names);
    if (paths.empty()) {
      pending->done(fail("the chosen item is not a file on this computer"));
    } else {
      pending->done(std::optional<std::vector<fs::path>>(std::move(paths)));
    }
  }
  // Drops the reference from gtk_file_chooser_native_new(); a native dialog is not a widget that
  // gtk_widget_destroy() could end.
  g_object_unref(dialog);
}

void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<Pending<Result<std::string>>> pending(static_cast<Pending<Result<std::string>>*>(data));
  pending->answered();
  // The answers by button, then the answer of a dialog closed without one.
  auto* answers = static_cast<std::vector<std::string>*>(g_object_get_data(G_OBJECT(dialog), "qm-answers"));
  // Responses are button indexes, and the last entry of `answers` is the dismissed answer. With
  // two buttons there are three answers: 0 and 1 name a button, while GTK's negative codes, such
  // as the one for closing the window, select entry 2.
  const size_t index = response >= 0 && static_cast<size_t>(response) + 1 < answers->size()
                           ? static_cast<size_t>(response)
                           : answers->size() - 1;
  // The answer is copied and delivered first, since destroying the dialog also frees `answers`.
  pending->done(std::string((*answers)[index]));
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

class GtkDialogs : public Dialogs {
 public:
  void pick(shell::Window* parent, const PickRequest& request, std::function<void(Picked)> done) override {
    if (gdk_display_get_default() == nullptr) {
      done(fail("dialogs need a display"));
      return;
    }
    const GtkFileChooserAction action = request.mode == PickRequest::Mode::save ? GTK_FILE_CHOOSER_ACTION_SAVE
                                        : request.directory                    ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                                               : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(request.title ? request.title->c_str() : nullptr,
                                                               gtk_parent(parent), action, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    gtk_file_chooser_set_select_multiple(chooser, request.multiple && request.mode == PickRequest::Mode::open);
    if (request.mode == PickRequest::Mode::save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (request.default_path) {
      std::error_code ec;
      // For a save, /home/u/report.txt that is not a folder opens /home/u with report.txt as the
      // suggested name; opening uses just the folder part. A missing path counts as not a folder,
      // without throwing.
      if (fs::is_directory(*request.default_path, ec)) {
        gtk_file_chooser_set_current_folder(chooser, request.default_path->c_str());
      } else {
        if (request.default_path->has_parent_path())
          gtk_file_chooser_set_current_folder(chooser, request.default_path->parent_path().c_str());
        if (request.mode == PickRequest::Mode::save)
          gtk_file_chooser_set_current_name(chooser, request.default_path->filename().c_str());
      }
    }
    for (const auto& f : request.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      // "png" becomes the pattern "*.png", while "*" stays as it is and matches any name.
      for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, ext == "*" ? "*" : ("*." + ext).c_str());
      gtk_file_chooser_add_filter(chooser, filter);
    }
    auto* pending = new Pending<Picked>{std::move(done)};
    // Hiding a native dialog does not emit a response, so a cancel is emitted by hand to run
    // on_pick_response() and free the dialog.
    pending->shown(parent, [dialog] {
      gtk_native_dialog_hide(GTK_NATIVE_DIALOG(dialog));
      g_signal_emit_by_name(dialog, "response", GTK_RESPONSE_CANCEL);
    });
    g_signal_connect(dialog, "response", G_CALLBACK(on_pick_response), pending);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  }

  void message(shell::Window* parent, const MessageRequest& request,
               std::function<void(Result<std::string>)> done) override {
    if (gdk_display_get_default() == nullptr) {
      done(fail("dialogs need a display"));
      return;
    }
    const GtkMessageType type = request.kind == MessageRequest::Kind::error     ? GTK_MESSAGE_ERROR
                                : request.kind == MessageRequest::Kind::warning ? GTK_MESSAGE_WARNING
                                                                                : GTK_MESSAGE_INFO;
    // The message goes in as the argument of "%s", so percent signs in it are shown as they are.
    GtkWidget* dialog = gtk_message_dialog_new(gtk_parent(parent), static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                               type, GTK_BUTTONS_NONE, "%s", request.message.c_str());
    if (request.title) gtk_window_set_title(GTK_WINDOW(dialog), request.title->c_str());
    auto* answers = new std::vector<std::string>();
    for (size_t i = 0; i < request.buttons.size(); ++i) {
      gtk_dialog_add_button(GTK_DIALOG(dialog), request.buttons[i].first.c_str(), static_cast<gint>(i));
      answers->push_back(request.buttons[i].second);
    }
    answers->push_back(request.dismissed);
    g_object_set_data_full(G_OBJECT(dialog), "qm-answers", answers,
                           [](gpointer p) { delete static_cast<std::vector<std::string>*>(p); });
    // The last button is the default: with Cancel and Ok, that is response 1.
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), static_cast<gint>(request.buttons.size()) - 1);
    auto* pending = new Pending<Result<std::string>>{std::move(done)};
    // The delete-event code is negative, so on_message_response() gives the dismissed answer.
    pending->shown(parent, [dialog] { gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_DELETE_EVENT); });
    g_signal_connect(dialog, "response", G_CALLBACK(on_message_response), pending);
    gtk_widget_show_all(dialog);
  }
};

}  // namespace

std::shared_ptr<Dialogs> make_gtk_dialogs() { return std::make_shared<GtkDialogs>(); }

}  // namespace qm::plugins::dialog
