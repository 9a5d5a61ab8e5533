// A small program that asks the user check as the application does, for the tests to answer with a
// person's keys: started with pam_wrapper preloaded (so PAM reads the test's own services) on the
// test's virtual display. It prints
//   "status: <biometric_available's reply>" first,
//   "shown: <prompts on the screen>|<title>|<texts of the prompt>" when a prompt appears,
//   "active" once that prompt has the keyboard focus,
//   "answer <n>: true|false" for the n-th reason given (one check per reason, all at once),
// and ends once every check is answered.
#include <gtk/gtk.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "biometric/biometric.h"
#include "biometric/system_check.h"

namespace {

using namespace qm::biometric;

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

void collect_texts(GtkWidget* widget, std::string& out) {
  if (GTK_IS_LABEL(widget) && gtk_widget_get_visible(widget)) out += "|" + std::string(gtk_label_get_text(GTK_LABEL(widget)));
  if (GTK_IS_CONTAINER(widget)) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* c = children; c; c = c->next) collect_texts(GTK_WIDGET(c->data), out);
    g_list_free(children);
  }
}

// Reports prompts as they appear and once they have the focus.
gboolean watch_prompts(gpointer) {
  std::vector<GtkWidget*> prompts;
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w; w = w->next)
    if (GTK_IS_DIALOG(w->data) && gtk_widget_get_mapped(GTK_WIDGET(w->data))) prompts.push_back(GTK_WIDGET(w->data));
  g_list_free(windows);
  for (GtkWidget* prompt : prompts) {
    if (!g_object_get_data(G_OBJECT(prompt), "qm-shown")) {
      g_object_set_data(G_OBJECT(prompt), "qm-shown", GINT_TO_POINTER(1));
      std::string texts;
      collect_texts(gtk_dialog_get_content_area(GTK_DIALOG(prompt)), texts);
      say("shown: " + std::to_string(prompts.size()) + "|" + gtk_window_get_title(GTK_WINDOW(prompt)) + texts);
    }
    if (!g_object_get_data(G_OBJECT(prompt), "qm-active") && gtk_window_is_active(GTK_WINDOW(prompt))) {
      g_object_set_data(G_OBJECT(prompt), "qm-active", GINT_TO_POINTER(1));
      say("active");
    }
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv)) {
    say("no display");
    return 2;
  }
  // The page's window, which the prompt belongs to.
  GtkWidget* page = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(page), "page");
  gtk_window_set_default_size(GTK_WINDOW(page), 400, 300);
  gtk_widget_show_all(page);

  static SystemUserVerifier verifier(page);
  say("status: " + write_biometric_status(biometric_available(verifier)));
  const int checks = argc - 1;
  if (checks == 0) return 0;
  static std::atomic<int> left{0};
  left = checks;
  g_timeout_add(20, watch_prompts, nullptr);
  for (int i = 1; i < argc; ++i) {
    std::thread([i, reason = std::string(argv[i])] {
      const bool verified = biometric_authenticate(verifier, reason);
      say("answer " + std::to_string(i) + ": " + (verified ? "true" : "false"));
      if (--left == 0) g_idle_add([](gpointer) { gtk_main_quit(); return G_SOURCE_REMOVE; }, nullptr);
    }).detach();
  }
  gtk_main();
  return 0;
}
