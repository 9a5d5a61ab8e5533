// The prompt a person answers: a modal GTK window on the main loop, titled with the product name,
// showing the page's reason and the signed-in user's name, with a password entry (checked through
// PAM off the main loop, so the window stays responsive) or, with an enrolled finger, a request to
// touch the reader. The waiting is done on the caller's thread, never on the main loop.
#include <gtk/gtk.h>
#include <string.h>

#include <future>
#include <memory>

#include "biometric/system_check.h"
#include "core/thread.h"

namespace qm::biometric {

namespace {

void run_on_main(std::function<void()> task) {
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(task)), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// One prompt window. Lives on the main thread once shown; `answer` is the person's outcome.
struct Prompt {
  std::string title;
  std::string message;
  SignedInUser user;
  std::string service;  // PAM service; empty for the fingerprint prompt
  void* parent = nullptr;
  std::function<void()> on_cancel;  // fingerprint: stops the reader

  GtkWidget* dialog = nullptr;
  GtkWidget* entry = nullptr;
  bool checking = false;
  bool answered = false;
  std::promise<bool> answer;

  bool wants_password() const { return !service.empty(); }
};
using PromptPtr = std::shared_ptr<Prompt>;

// Main thread. Gives the answer once and takes the window away.
void finish(const PromptPtr& p, bool verified) {
  if (p->answered) return;
  p->answered = true;
  if (p->dialog) {
    GtkWidget* dialog = p->dialog;
    p->dialog = nullptr;
    gtk_widget_destroy(dialog);
  }
  p->answer.set_value(verified);
}

// `parent` when it is still one of this process's windows.
GtkWindow* live_window(void* parent) {
  if (!parent) return nullptr;
  GtkWindow* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w; w = w->next)
    if (w->data == parent) found = GTK_WINDOW(w->data);
  g_list_free(windows);
  return found;
}

void on_response(GtkDialog*, gint response, gpointer data) {
  // A copy: the window's own reference goes when the window is destroyed below.
  PromptPtr p = *static_cast<PromptPtr*>(data);
  if (p->checking || p->answered) return;
  if (!p->wants_password() || response != GTK_RESPONSE_OK) {
    if (p->on_cancel) p->on_cancel();
    finish(p, false);
    return;
  }
  p->checking = true;
  auto secret = std::make_shared<std::string>(gtk_entry_get_text(GTK_ENTRY(p->entry)));
  gtk_entry_set_text(GTK_ENTRY(p->entry), "");  // GTK wipes the text it held
  gtk_widget_set_sensitive(gtk_dialog_get_content_area(GTK_DIALOG(p->dialog)), FALSE);
  gtk_dialog_set_response_sensitive(GTK_DIALOG(p->dialog), GTK_RESPONSE_OK, FALSE);
  gtk_dialog_set_response_sensitive(GTK_DIALOG(p->dialog), GTK_RESPONSE_CANCEL, FALSE);
  auto checker = spawn_thread({"biometric-pam"}, [p, secret] {
    const bool verified = pam_check_password(p->service, p->user.login, *secret);
    ::explicit_bzero(secret->data(), secret->size());
    run_on_main([p, verified] { finish(p, verified); });
  });
  if (!checker) {
    ::explicit_bzero(secret->data(), secret->size());
    finish(p, false);
  }
}

// A window closed from outside (its parent went, the application is ending): no.
void on_destroy(GtkWidget*, gpointer data) {
  // A copy: the window's own reference goes when the window is destroyed below.
  PromptPtr p = *static_cast<PromptPtr*>(data);
  p->dialog = nullptr;
  if (p->answered || p->checking) return;  // answered, or the check's answer follows
  if (p->on_cancel) p->on_cancel();
  finish(p, false);
}

GtkWidget* left_label(const std::string& text) {
  GtkWidget* label = gtk_label_new(nullptr);
  gtk_label_set_text(GTK_LABEL(label), text.c_str());  // as given: never read as markup
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(label), 60);
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  return label;
}

// Main thread.
void show(const PromptPtr& p) {
  GtkWindow* parent = live_window(p->parent);
  GtkWidget* dialog = gtk_dialog_new_with_buttons(
      p->title.c_str(), parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      "_Cancel", GTK_RESPONSE_CANCEL, nullptr);
  p->dialog = dialog;
  GtkWidget* box = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
  gtk_container_set_border_width(GTK_CONTAINER(box), 12);
  gtk_box_set_spacing(GTK_BOX(box), 8);
  gtk_container_add(GTK_CONTAINER(box), left_label(p->message));
  const std::string who = p->user.full_name.empty() ? p->user.login : p->user.full_name + " (" + p->user.login + ")";
  gtk_container_add(GTK_CONTAINER(box), left_label(who));
  if (p->wants_password()) {
    p->entry = gtk_entry_new();
    gtk_entry_set_visibility(GTK_ENTRY(p->entry), FALSE);
    gtk_entry_set_input_purpose(GTK_ENTRY(p->entry), GTK_INPUT_PURPOSE_PASSWORD);
    gtk_entry_set_placeholder_text(GTK_ENTRY(p->entry), "Password");
    gtk_entry_set_activates_default(GTK_ENTRY(p->entry), TRUE);
    gtk_container_add(GTK_CONTAINER(box), p->entry);
    gtk_dialog_add_button(GTK_DIALOG(dialog), "_OK", GTK_RESPONSE_OK);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  } else {
    gtk_container_add(GTK_CONTAINER(box), left_label("Touch the fingerprint reader."));
  }
  gtk_window_set_resizable(GTK_WINDOW(dialog), FALSE);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_position(GTK_WINDOW(dialog), parent ? GTK_WIN_POS_CENTER_ON_PARENT : GTK_WIN_POS_CENTER);
  // The signals share the prompt until the window is gone.
  auto* held = new PromptPtr(p);
  g_signal_connect_data(dialog, "response", G_CALLBACK(on_response), held, nullptr, G_CONNECT_DEFAULT);
  g_signal_connect_data(dialog, "destroy", G_CALLBACK(on_destroy), held,
                        [](gpointer data, GClosure*) { delete static_cast<PromptPtr*>(data); }, G_CONNECT_DEFAULT);
  gtk_widget_show_all(dialog);
  if (p->entry) gtk_widget_grab_focus(p->entry);
  gtk_window_present(GTK_WINDOW(dialog));
}

PromptPtr make_prompt(const std::string& title, const std::string& message, const SignedInUser& user, void* parent) {
  auto p = std::make_shared<Prompt>();
  p->title = title;
  p->message = message;
  p->user = user;
  p->parent = parent;
  return p;
}

bool ask_password(PromptPtr p) {
  auto answer = p->answer.get_future();
  run_on_main([p] { show(p); });
  return answer.get();
}

bool ask_fingerprint(PromptPtr p, bool on_screen) {
  FingerprintCheck reader;
  if (!on_screen) return reader.verify(p->user.login);
  p->on_cancel = [&reader] { reader.cancel(); };
  run_on_main([p] { show(p); });
  const bool matched = reader.verify(p->user.login);
  // The window goes before the reader does: a later Cancel could not reach it.
  std::promise<void> closed;
  run_on_main([p, matched, &closed] {
    p->on_cancel = nullptr;
    finish(p, matched);
    closed.set_value();
  });
  closed.get_future().wait();
  return matched;
}

std::mutex& one_check_at_a_time() {
  static std::mutex turn;
  return turn;
}

}  // namespace

BiometricStatus SystemUserVerifier::status() {
  auto user = signed_in_user();
  if (!user) return unavailable_status();
  if (fingerprint_enrolled(user->login)) return {true, kFingerprintKind};
  if (parent_ && pam_usable(pam_service_name(), user->login)) return {true, kPasswordKind};
  return unavailable_status();
}

bool SystemUserVerifier::verify(const std::string& title, const std::string& message) {
  std::lock_guard turn(one_check_at_a_time());
  auto user = signed_in_user();
  if (!user) return false;
  PromptPtr p = make_prompt(title, message, *user, parent_);
  if (fingerprint_enrolled(user->login)) return ask_fingerprint(std::move(p), parent_ != nullptr);
  if (!parent_) return false;
  p->service = pam_service_name();
  return ask_password(std::move(p));
}

}  // namespace qm::biometric
