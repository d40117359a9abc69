// The clipboard's hand-over to a clipboard manager when the program quits.
// GTK's own (gtk_clipboard_store, and again as gtk_main returns) waits in a
// loop of its own for up to 10 s per clipboard, and can hang with a manager
// that never answers: this one asks once, keeps the normal loop serving the
// manager's reads, and gives up after a bound.
#include <gtk/gtk.h>

#include "framework/application.h"

namespace murmex::fw {

namespace {

struct HandOver {
  GtkWidget* requestor = nullptr;
  gulong handler = 0;
  guint timer = 0;
  bool finished = false;
  std::function<void(bool)> done;
};

void finish(HandOver* h, bool stored) {
  if (h->finished) return;
  h->finished = true;
  if (h->timer) g_source_remove(h->timer);
  if (h->requestor) {
    g_signal_handler_disconnect(h->requestor, h->handler);
    gtk_widget_destroy(h->requestor);
  }
  let_go_of_selections();
  diag(stored ? 1 : 2, stored ? "clipboard_handed_over" : "clipboard_handover_failed");
  auto done = std::move(h->done);
  delete h;
  if (done) done(stored);
}

}  // namespace

void let_go_of_selections() {
  // A selection this program no longer owns is not stored again by GTK.
  for (GdkAtom selection : {GDK_SELECTION_CLIPBOARD, GDK_SELECTION_PRIMARY})
    gtk_clipboard_clear(gtk_clipboard_get(selection));
}

void hand_over_clipboard(std::chrono::milliseconds limit, std::function<void(bool stored)> done) {
  GdkDisplay* display = gdk_display_get_default();
  const bool ours = display && gdk_selection_owner_get_for_display(display, GDK_SELECTION_CLIPBOARD) != nullptr;
  if (!ours || !gdk_display_supports_clipboard_persistence(display)) {
    if (display) let_go_of_selections();
    if (done) done(false);
    return;
  }
  auto* h = new HandOver{};
  h->done = std::move(done);
  h->requestor = gtk_invisible_new();
  gtk_widget_realize(h->requestor);
  h->handler = g_signal_connect(h->requestor, "selection-notify-event",
                                G_CALLBACK(+[](GtkWidget*, GdkEventSelection* event, gpointer data) -> gboolean {
                                  auto* h = static_cast<HandOver*>(data);
                                  finish(h, event->property != GDK_NONE);
                                  return TRUE;
                                }),
                                h);
  h->timer = g_timeout_add(static_cast<guint>(limit.count()), [](gpointer data) -> gboolean {
    auto* h = static_cast<HandOver*>(data);
    h->timer = 0;
    finish(h, false);
    return G_SOURCE_REMOVE;
  }, h);
  // No target list: the manager saves every target the clipboard offers.
  gdk_display_store_clipboard(display, gtk_widget_get_window(h->requestor), GDK_CURRENT_TIME, nullptr, 0);
  diag(0, "clipboard_handover_started");
}

}  // namespace murmex::fw
