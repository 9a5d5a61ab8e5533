#include "ai_read/consent_dialog_gtk.h"

#include <gtk/gtk.h>

#include <future>

namespace qm::ai_read {

namespace {

// The answer of one dialog (a channel of capacity one). It lives as long as the dialog's response
// handler; should the dialog go without an answer, or the main loop drop the task unrun (the
// application is ending), the waiting thread sees a broken promise.
struct Pending {
  std::promise<ConsentAnswer> answer;
  bool answered = false;
};
using PendingPtr = std::shared_ptr<Pending>;

void on_response(GtkDialog* dialog, gint response, gpointer data) {
  Pending& pending = **static_cast<PendingPtr*>(data);
  const ConsentAnswer answer = response == GTK_RESPONSE_YES  ? ConsentAnswer::allow
                               : response == GTK_RESPONSE_NO ? ConsentAnswer::deny
                                                             : ConsentAnswer::dismissed;
  if (!pending.answered) {
    pending.answered = true;
    pending.answer.set_value(answer);
  }
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

void release_pending(gpointer data, GClosure*) { delete static_cast<PendingPtr*>(data); }

// Main thread: shows the dialog; the answer arrives through `pending` when the user is done.
void show(const ConsentRequest& request, const PendingPtr& pending) {
  if (gdk_display_get_default() == nullptr) {
    pending->answer.set_value(ConsentAnswer::dismissed);
    return;
  }
  // The message goes through "%s": a path is never read as a format or as markup.
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "%s",
                                             request.message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), request.title.c_str());
  GtkWidget* deny = gtk_dialog_add_button(GTK_DIALOG(dialog), request.deny.c_str(), GTK_RESPONSE_NO);
  GtkWidget* allow = gtk_dialog_add_button(GTK_DIALOG(dialog), request.allow.c_str(), GTK_RESPONSE_YES);
  // Labels are shown as given, never with "_" taken as a mnemonic.
  gtk_button_set_use_underline(GTK_BUTTON(deny), FALSE);
  gtk_button_set_use_underline(GTK_BUTTON(allow), FALSE);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_NO);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  g_signal_connect_data(dialog, "response", G_CALLBACK(on_response), new PendingPtr(pending), release_pending,
                        GConnectFlags(0));
  gtk_widget_show_all(dialog);
}

class GtkConsentDialog : public ConsentDialog {
 public:
  explicit GtkConsentDialog(shell::App& app) : app_(app) {}

  ConsentAnswer ask(const ConsentRequest& request) override {
    auto pending = std::make_shared<Pending>();
    std::future<ConsentAnswer> answer = pending->answer.get_future();
    app_.run_on_main([request, pending = std::move(pending)] { show(request, pending); });
    try {
      return answer.get();
    } catch (const std::future_error&) {
      return ConsentAnswer::dismissed;
    }
  }

 private:
  shell::App& app_;
};

}  // namespace

std::shared_ptr<ConsentDialog> make_gtk_consent_dialog(shell::App& app) { return std::make_shared<GtkConsentDialog>(app); }

}  // namespace qm::ai_read
