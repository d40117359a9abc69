// The smallest GTK + WebKitGTK window: start-up and memory baseline for
// startup_bench. It links nothing but GTK and WebKitGTK, loads a trivial page
// and prints "loaded" once the page has finished loading. --sandbox puts its
// web process in WebKit's sandbox, as murmex does.
//
// With --seed-onboarding it instead writes the web UI's "onboarding done" mark
// into the local storage of murmex://localhost under the XDG data home, so a
// benchmarked murmex starts into its normal idle page; it prints "seeded" and
// quits once the value is stored.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace {

bool g_seed = false;

std::string home_dir(const char* xdg, const char* fallback) {
  const char* v = std::getenv(xdg);
  if (v && *v) return v;
  const char* home = std::getenv("HOME");
  return std::string(home ? home : "/tmp") + "/" + fallback;
}

void serve_seed_page(WebKitURISchemeRequest* request, gpointer) {
  static const char kPage[] =
      "<!doctype html><html><body><script>"
      "localStorage.setItem('onboarding_completed','true');"
      "</script></body></html>";
  GInputStream* stream = g_memory_input_stream_new_from_data(kPage, sizeof(kPage) - 1, nullptr);
  webkit_uri_scheme_request_finish(request, stream, sizeof(kPage) - 1, "text/html");
  g_object_unref(stream);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  if (!g_seed) {
    std::puts("loaded");
    std::fflush(stdout);
    return;
  }
  // Read the value back through the page, then give the network process time
  // to write it to disk before the program ends.
  webkit_web_view_evaluate_javascript(
      view, "localStorage.getItem('onboarding_completed')", -1, nullptr, nullptr, nullptr,
      +[](GObject* object, GAsyncResult* result, gpointer) {
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(object), result, nullptr);
        bool ok = value && jsc_value_is_string(value);
        if (ok) {
          char* text = jsc_value_to_string(value);
          ok = std::strcmp(text, "true") == 0;
          g_free(text);
        }
        if (value) g_object_unref(value);
        std::puts(ok ? "seeded" : "seed failed");
        std::fflush(stdout);
        g_timeout_add(1500, +[](gpointer) -> gboolean {
          gtk_main_quit();
          return G_SOURCE_REMOVE;
        }, nullptr);
      },
      nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  g_seed = argc > 1 && std::strcmp(argv[1], "--seed-onboarding") == 0;
  const bool sandbox = argc > 1 && std::strcmp(argv[1], "--sandbox") == 0;
  gtk_init(&argc, &argv);

  WebKitWebView* view;
  if (g_seed) {
    // The same folders murmex gives its web context.
    std::string data = home_dir("XDG_DATA_HOME", ".local/share") + "/murmex/webview";
    std::string cache = home_dir("XDG_CACHE_HOME", ".cache") + "/murmex/webview";
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    webkit_web_context_register_uri_scheme(context, "murmex", serve_seed_page, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "murmex");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "murmex");
    view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
  } else {
    if (sandbox) webkit_web_context_set_sandbox_enabled(webkit_web_context_get_default(), TRUE);
    view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  }

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1120, 800);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  if (g_seed)
    webkit_web_view_load_uri(view, "murmex://localhost/index.html");
  else
    webkit_web_view_load_html(view, "<!doctype html><html><body><p>Hello</p></body></html>", nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
