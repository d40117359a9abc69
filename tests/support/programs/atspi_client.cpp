// An accessibility client, as a screen reader is one: it listens to the
// focus and window events of every application on the accessibility bus and
// keeps walking the desktop's applications, so programs that start meanwhile
// are asked about themselves while they set up. Prints "ready" once
// listening; runs until killed.
#include <atspi/atspi.h>

#include <cstdio>

namespace {

void on_event(const AtspiEvent*) {}

gboolean walk_desktop(gpointer) {
  AtspiAccessible* desktop = atspi_get_desktop(0);
  if (!desktop) return G_SOURCE_CONTINUE;
  GError* error = nullptr;
  gint n = atspi_accessible_get_child_count(desktop, &error);
  g_clear_error(&error);
  for (gint i = 0; i < n; ++i) {
    AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, &error);
    g_clear_error(&error);
    if (!app) continue;
    g_free(atspi_accessible_get_name(app, &error));
    g_clear_error(&error);
    (void)atspi_accessible_get_child_count(app, &error);
    g_clear_error(&error);
    g_object_unref(app);
  }
  g_object_unref(desktop);
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main() {
  if (atspi_init() < 0) return 1;
  AtspiEventListener* listener = atspi_event_listener_new_simple(&on_event, nullptr);
  const char* types[] = {"object:state-changed:focused", "object:state-changed:showing", "window:"};
  for (const char* type : types) atspi_event_listener_register(listener, type, nullptr);
  g_timeout_add(20, &walk_desktop, nullptr);
  std::printf("ready\n");
  std::fflush(stdout);
  atspi_event_main();
  return 0;
}
