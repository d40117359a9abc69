/*
 * Shows a status icon with a menu through an AppIndicator and replaces the indicator when it fails
 * to connect to the desktop's watcher. TrayIcon::create writes the picture files, builds the GTK
 * menu, makes the indicator and then starts a watch on the watcher's bus name. Each time that name
 * appears, a timer checks the connection and rebuilds the indicator if needed. The menu, the icon
 * name and folder and the visible flag live in the TrayIcon, so a new indicator takes them over
 * unchanged. The watch and the timer hold weak pointers, so the object must be owned by a
 * shared_ptr before they are set up.
 */
#include "framework/tray_icon.h"

#include <filesystem>
#include <system_error>

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include "framework/application.h"
#include "framework/gtk_internal.h"
#include "logging/log.h"

namespace murmex::fw {

namespace fs = std::filesystem;

namespace {

// The indicator asks for the session bus and starts watching the
// StatusNotifierWatcher's name together; when the name's answer comes before
// the bus (a busy machine), it never talks to the watcher and the icon never
// shows. Holding the bus open beforehand makes that rare; a watcher present
// for a while without the indicator connected gets a new indicator.
GDBusConnection* held_session_bus() {
  // Connects on the first call and keeps the reference for the life of the process. A failure is
  // kept as well: later calls return null and do not try again.
  static GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  return bus;
}

// Asks the bus daemon whether the watcher's name has an owner, blocking for up to 2 s on the call.
// No bus, an error or a timeout all count as no watcher.
bool status_notifier_watcher_present() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    if (error) g_error_free(error);
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000,
      nullptr, &error);
  bool owned = false;
  if (reply) {
    // g_variant_get writes a gboolean, which is an int, so the address of a bool must not be
    // passed here.
    gboolean b = FALSE;
    g_variant_get(reply, "(b)", &b);
    owned = b;
    g_variant_unref(reply);
  }
  if (error) g_error_free(error);
  g_object_unref(bus);
  return owned;
}

// An XEmbed tray announces itself by owning a selection named after its screen,
// _NET_SYSTEM_TRAY_S0 for screen 0. A display that is not X11 has no such selection and gives
// false.
bool xembed_tray_present() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(x));
  Atom atom = XInternAtom(x, name.c_str(), False);
  return XGetSelectionOwner(x, atom) != None;
}

}  // namespace

Outcome tray_host_available() {
  if (status_notifier_watcher_present() || xembed_tray_present()) return {};
  return std::unexpected(std::string(
      "no system tray is available (no StatusNotifierWatcher on the session bus and no XEmbed tray on the display)"));
}

void watch_tray_hosts(std::function<void()> appeared) {
  using Fn = std::function<void()>;
  // The callback is moved to the heap because it must outlive this call; GLib gets the matching
  // delete as its free function.
  g_bus_watch_name(
      G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_WATCHER_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, const gchar*, gpointer data) { (*static_cast<Fn*>(data))(); }, nullptr,
      new Fn(std::move(appeared)), +[](gpointer data) { delete static_cast<Fn*>(data); });
}

TrayIcon::~TrayIcon() = default;  // the indicator lives as long as the process

std::expected<std::shared_ptr<TrayIcon>, std::string> TrayIcon::create(TrayConfig config, const std::string& icon_dir) {
  if (auto host = tray_host_available(); !host) return std::unexpected(host.error());
  // The pixbuf reads rgba without knowing its length, so a short buffer would be read past its
  // end. A 32 by 32 picture needs 32 * 32 * 4 = 4096 bytes; the cast comes first so that the
  // product is not computed in int.
  if (config.rgba.size() != static_cast<size_t>(config.width) * config.height * 4)
    return std::unexpected(std::string("tray picture has the wrong size"));

  std::error_code ec;
  fs::create_directories(icon_dir, ec);
  if (ec) return std::unexpected("cannot create the tray icon folder: " + ec.message());
  // Borrows the bytes of config.rgba and does not copy them, so the pixbuf must be released before
  // config is moved away below. The row stride is width * 4, 128 bytes for a width of 32.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(config.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, config.width,
                                               config.height, config.width * 4, nullptr, nullptr);
  std::string icon_path = (fs::path(icon_dir) / (config.id + ".png")).string();
  GError* error = nullptr;
  gboolean saved = gdk_pixbuf_save(pixbuf, icon_path.c_str(), "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!saved) {
    std::string msg = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return std::unexpected("cannot write the tray picture: " + msg);
  }

  // The picture is named as a symbolic icon, both loose in the folder (GTK
  // hosts search it as is) and in a hicolor layout (hosts that read the
  // folder as an icon theme).
  std::string icon_name = config.id;
  // A template without an SVG falls back to the PNG under the plain id. With one, an id of "tray"
  // becomes "tray-symbolic", and both copies must carry that name, since the indicator is given
  // only the name and the folder.
  if (config.icon_as_template && !config.symbolic_svg.empty()) {
    icon_name += "-symbolic";
    const fs::path themed = fs::path(icon_dir) / "hicolor" / "scalable" / "status";
    fs::create_directories(themed, ec);
    if (ec) return std::unexpected("cannot create the tray icon folder: " + ec.message());
    for (const auto& dir : {fs::path(icon_dir), themed}) {
      std::string path = (dir / (icon_name + ".svg")).string();
      if (!g_file_set_contents(path.c_str(), config.symbolic_svg.data(),
                               static_cast<gssize>(config.symbolic_svg.size()), &error)) {
        std::string msg = error ? error->message : "unknown error";
        if (error) g_error_free(error);
        return std::unexpected("cannot write the tray picture: " + msg);
      }
    }
  }

  // config is empty of its contents from here on; use icon->config_.
  auto icon = std::shared_ptr<TrayIcon>(new TrayIcon(std::move(config)));
  GtkWidget* menu = gtk_menu_new();
  for (const auto& item : icon->config_.menu) {
    GtkWidget* w = item.separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(item.text.c_str());
    gtk_widget_set_sensitive(w, item.enabled);
    if (!item.separator) {
      // The widget owns a copy of the item's id and frees it with g_free when it goes away. The
      // handler reads it back to tell which item was picked; separators get neither id nor
      // handler.
      g_object_set_data_full(G_OBJECT(w), "murmex-item-id", g_strdup(item.id.c_str()), g_free);
      g_signal_connect(w, "activate", MURMEX_CB(+[](GtkMenuItem* mi, gpointer data) {
                         auto* self = static_cast<TrayIcon*>(data);
                         const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(mi), "murmex-item-id"));
                         self->activate_menu_item(id ? id : "");
                       }),
                       icon.get());
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
  }
  gtk_widget_show_all(menu);

  // Turns the floating reference into one of our own, so the menu survives when a rebuild disposes
  // the indicator that was showing it.
  g_object_ref_sink(menu);
  icon->menu_ = menu;
  (void)held_session_bus();
  icon->icon_name_ = icon_name;
  icon->icon_dir_ = icon_dir;
  icon->build_indicator();
  if (!icon->indicator_) return std::unexpected(std::string("the tray indicator could not be created"));
  // Needs weak_from_this(), which works only once the shared_ptr above owns the object, so this
  // cannot move into the constructor.
  icon->keep_connected();
  return icon;
}

// Used for the first indicator and for each rebuild. It sets indicator_ only on success, and
// applies visible_ so that a hidden icon stays hidden after a rebuild.
void TrayIcon::build_indicator() {
  AppIndicator* indicator =
      app_indicator_new(config_.id.c_str(), icon_name_.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!indicator) return;
  app_indicator_set_icon_theme_path(indicator, icon_dir_.c_str());
  app_indicator_set_icon_full(indicator, icon_name_.c_str(), config_.tooltip.c_str());
  app_indicator_set_title(indicator, config_.tooltip.c_str());
  app_indicator_set_menu(indicator, GTK_MENU(menu_));
  app_indicator_set_status(indicator, visible_ ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
  indicator_ = indicator;
}

using WeakIcon = std::weak_ptr<TrayIcon>;

void TrayIcon::keep_connected() {
  GDBusConnection* bus = held_session_bus();
  if (!bus) return;
  // Answered on the main loop, whatever context the caller runs.
  g_main_context_push_thread_default(g_main_context_default());
  g_bus_watch_name_on_connection(
      bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_WATCHER_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
        // The watch is not removed with the icon, so it can fire later; lock() then gives null and
        // nothing happens. GLib also calls this when the name already has an owner at the start,
        // so the first check needs no separate trigger.
        if (auto self = static_cast<WeakIcon*>(data)->lock()) {
          self->watcher_present_ = true;
          self->check_connected_later();
        }
      },
      +[](GDBusConnection*, const gchar*, gpointer data) {
        // A check that is still waiting sees this and stops, as there is nothing to connect to
        // until the name appears again.
        if (auto self = static_cast<WeakIcon*>(data)->lock()) self->watcher_present_ = false;
      },
      new WeakIcon(weak_from_this()), +[](gpointer data) { delete static_cast<WeakIcon*>(data); });
  g_main_context_pop_thread_default(g_main_context_default());
}

// Starts one repeating check, 3 s apart; check_pending_ keeps a watcher that comes and goes from
// starting a second timer beside it.
void TrayIcon::check_connected_later() {
  if (check_pending_) return;
  check_pending_ = true;
  g_timeout_add_seconds_full(
      G_PRIORITY_DEFAULT, 3,
      +[](gpointer data) -> gboolean {
        auto self = static_cast<WeakIcon*>(data)->lock();
        if (!self) return G_SOURCE_REMOVE;
        gboolean connected = FALSE;
        if (self->indicator_) g_object_get(self->indicator_, "connected", &connected, nullptr);
        // An indicator that never connects is rebuilt at about 3, 6, 9, 12 and 15 s, and the check
        // at 18 s gives up. rebuilds_ is not set back, so the limit of five covers the icon's
        // whole life.
        if (connected || !self->indicator_ || !self->watcher_present_ || self->rebuilds_ >= 5) {
          self->check_pending_ = false;
          return G_SOURCE_REMOVE;
        }
        ++self->rebuilds_;
        log::warn("tray_indicator_rebuilt", {{"attempt", self->rebuilds_}});
        // Disposed now, so its objects leave the bus before the new one takes their paths.
        g_object_run_dispose(G_OBJECT(self->indicator_));
        g_object_unref(self->indicator_);
        // Cleared first because build_indicator() leaves it alone on failure; the next check then
        // finds null and ends, and set_visible() does not touch a freed object.
        self->indicator_ = nullptr;
        self->build_indicator();
        // Keeps the timer, and check_pending_ with it, so the new indicator gets its own check
        // after another 3 s.
        return G_SOURCE_CONTINUE;
      },
      new WeakIcon(weak_from_this()), +[](gpointer data) { delete static_cast<WeakIcon*>(data); });
}

void TrayIcon::activate_menu_item(const std::string& item_id) {
  // The id is passed on as given, without a look at the menu, so the handler must cope with ids it
  // does not know, including an empty one.
  if (config_.on_menu_event) config_.on_menu_event(item_id);
}

Outcome TrayIcon::set_visible(bool visible) {
  auto app = Application::current();
  auto apply = [this, visible] {
    // Stored even when there is no indicator, so that the next build_indicator() picks it up.
    visible_ = visible;
    if (indicator_)
      app_indicator_set_status(static_cast<AppIndicator*>(indicator_),
                               visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
  };
  // Without a running Application there is no main thread to hand over to, so the change is made
  // on the caller's thread.
  if (!app) {
    apply();
    return {};
  }
  return app->run_on_main_sync(apply);
}

}  // namespace murmex::fw
