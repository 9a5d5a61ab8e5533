/*
 * Reads text from the desktop clipboard and writes text or HTML to it through GTK. Each operation
 * first looks up the default display's clipboard and fails when there is no display. An HTML write
 * leaves its data with GTK, which asks give_offered for it when someone pastes and calls
 * drop_offered at the end. A read finishes in on_text, which hands the text to the caller's
 * callback.
 */
#include <gtk/gtk.h>

#include "plugins/clipboard_manager/clipboard_manager.h"

namespace qm::plugins::clipboard_manager {

namespace {

// GTK passes these numbers back as `info`, telling give_offered which form the pasting side chose.
constexpr guint kHtmlTarget = 1;
constexpr guint kTextTarget = 2;

// What the clipboard offers while we own it with HTML; freed when another owner takes it.
struct Offered {
  std::string html;
  std::string text;
};

void give_offered(GtkClipboard*, GtkSelectionData* data, guint info, gpointer owned) {
  const auto* offered = static_cast<const Offered*>(owned);
  if (info == kHtmlTarget) {
    // The 8 is the bits per unit, so the HTML goes out as plain bytes.
    gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8,
                           reinterpret_cast<const guchar*>(offered->html.data()), static_cast<gint>(offered->html.size()));
  } else {
    gtk_selection_data_set_text(data, offered->text.data(), static_cast<gint>(offered->text.size()));
  }
}

void drop_offered(GtkClipboard*, gpointer owned) { delete static_cast<Offered*>(owned); }

// Carries the callback through GTK's untyped data pointer.
struct PendingRead {
  std::function<void(Result<std::optional<std::string>>)> done;
};

void on_text(GtkClipboard*, const gchar* text, gpointer data) {
  // Takes back ownership of what read_text allocated, so it is freed once `done` has run. Null
  // text means the clipboard has none, which is a success with no value; empty text stays an empty
  // string.
  std::unique_ptr<PendingRead> pending(static_cast<PendingRead*>(data));
  pending->done(text ? std::optional<std::string>(text) : std::nullopt);
}

class GtkTextClipboard final : public Clipboard {
 public:
  void read_text(std::function<void(Result<std::optional<std::string>>)> done) override {
    GtkClipboard* clipboard = get();
    if (!clipboard) return done(fail(kNoDisplay));
    gtk_clipboard_request_text(clipboard, on_text, new PendingRead{std::move(done)});
  }

  Status write_text(const std::string& text) override {
    GtkClipboard* clipboard = get();
    if (!clipboard) return fail(kNoDisplay);
    gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
    return ok();
  }

  Status write_html(const std::string& html, const std::string& alt_text) override {
    GtkClipboard* clipboard = get();
    if (!clipboard) return fail(kNoDisplay);
    GtkTargetList* list = gtk_target_list_new(nullptr, 0);
    gtk_target_list_add(list, gdk_atom_intern_static_string("text/html"), 0, kHtmlTarget);
    // Adds the usual text formats under one number, so programs that cannot take HTML paste
    // `alt_text`.
    gtk_target_list_add_text_targets(list, kTextTarget);
    gint count = 0;
    GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &count);
    auto* offered = new Offered{html, alt_text};
    const gboolean taken = gtk_clipboard_set_with_data(clipboard, targets, static_cast<guint>(count), give_offered,
                                                       drop_offered, offered);
    // Both can go now, as the clipboard keeps its own copy of the targets; only `offered` must
    // live on.
    gtk_target_table_free(targets, count);
    gtk_target_list_unref(list);
    if (!taken) {
      // After a refusal GTK never calls drop_offered, so it is freed here. After success it
      // belongs to GTK and must not be deleted here.
      delete offered;
      return fail("the clipboard could not be taken");
    }
    return ok();
  }

  Status clear() override {
    GtkClipboard* clipboard = get();
    if (!clipboard) return fail(kNoDisplay);
    // Owning it with nothing in it: a later read finds no text, whoever held it before.
    gtk_clipboard_set_text(clipboard, "", 0);
    gtk_clipboard_clear(clipboard);
    return ok();
  }

 private:
  static constexpr const char* kNoDisplay = "the clipboard needs a display";

  static GtkClipboard* get() {
    GdkDisplay* display = gdk_display_get_default();
    return display ? gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD) : nullptr;
  }
};

}  // namespace

std::shared_ptr<Clipboard> make_gtk_clipboard() { return std::make_shared<GtkTextClipboard>(); }

}  // namespace qm::plugins::clipboard_manager
