#include <gtest/gtest.h>

#include <array>

#include <gio/gio.h>
#include <gtk/gtk.h>

#include "framework/tray_icon.h"
#include "support/session.h"
#include "gui_app.h"
#include "logging/log.h"
#include "tray/tray.h"

namespace murmex::test {
namespace {

// A minimal tray host: owns org.kde.StatusNotifierWatcher on the session bus
// and records the items that register.
class FakeWatcher {
 public:
  FakeWatcher() {
    static const char* kXml = R"(<node><interface name="org.kde.StatusNotifierWatcher">
      <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
      <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
      <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
      <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
      <property name="ProtocolVersion" type="i" access="read"/>
      <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
      <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
      <signal name="StatusNotifierHostRegistered"/>
    </interface></node>)";
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!address) return;
    bus_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    if (!bus_) return;
    info_ = g_dbus_node_info_new_for_xml(kXml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method, GVariant* params,
           GDBusMethodInvocation* invocation, gpointer data) {
          auto* self = static_cast<FakeWatcher*>(data);
          if (std::string_view(method) == "RegisterStatusNotifierItem") {
            const gchar* service = nullptr;
            g_variant_get(params, "(&s)", &service);
            self->registered.push_back(std::string(sender) + " " + service);
          }
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
           gpointer) -> GVariant* {
          std::string_view p = property;
          if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
          if (p == "ProtocolVersion") return g_variant_new_int32(0);
          return g_variant_new_strv(nullptr, 0);
        },
        nullptr,
        {}};
    g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", info_->interfaces[0], &vtable, this, nullptr,
                                      nullptr);
    GVariant* reply = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u),
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (reply) {
      guint32 code = 0;
      g_variant_get(reply, "(u)", &code);
      owned_ = code == 1;
      g_variant_unref(reply);
    }
  }
  ~FakeWatcher() {
    if (bus_) g_object_unref(bus_);
    if (info_) g_dbus_node_info_unref(info_);
  }
  bool owned() const { return owned_; }
  std::vector<std::string> registered;

  // A property of the first registered item, as a tray host reads it (the
  // item answers on the main loop, which turns meanwhile).
  std::string item_property(fw::Application& app, const char* name) {
    if (registered.empty()) return "<no item>";
    const std::string& r = registered.front();
    std::string sender = r.substr(0, r.find(' ')), service = r.substr(r.find(' ') + 1);
    std::string path = service.starts_with("/") ? service : "/StatusNotifierItem";
    struct Call {
      bool done = false;
      GVariant* reply = nullptr;
      std::string error;
    } call;
    g_dbus_connection_call(
        bus_, sender.c_str(), path.c_str(), "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
        5000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* c = static_cast<Call*>(data);
          GError* error = nullptr;
          c->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          if (error) {
            c->error = error->message;
            g_error_free(error);
          }
          c->done = true;
        },
        &call);
    app.iterate_until([&] { return call.done; }, std::chrono::seconds(10));
    GVariant* reply = call.reply;
    if (!reply) return "<" + (call.done ? call.error : std::string("no reply")) + ">";
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    std::string out = g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ? g_variant_get_string(value, nullptr) : "";
    g_variant_unref(value);
    g_variant_unref(reply);
    return out;
  }

 private:
  GDBusConnection* bus_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  bool owned_ = false;
};

TEST(Tray, NeedsATrayHostThenRegistersItsIconAndMenu) {
  MURMEX_NEEDS(std::getenv("DISPLAY") && std::getenv("DBUS_SESSION_BUS_ADDRESS"),
               "needs an X display and a session bus (run-tests.sh provides both)");
  auto* app = gui_app();
  ASSERT_NE(app, nullptr);
  if (fw::tray_host_available()) GTEST_SKIP() << "a real tray host is running on this bus";

  auto refused = tray::create_tray();
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("no system tray is available"), std::string::npos);
  EXPECT_EQ(app->tray_by_id(tray::kTrayId), nullptr);

  FakeWatcher watcher;
  ASSERT_TRUE(watcher.owned());
  log::ScopedCapture cap;
  ASSERT_TRUE(tray::show_tray().has_value());  // creates it
  EXPECT_TRUE(cap.contains("tray_created"));
  ASSERT_TRUE(app->iterate_until([&] { return !watcher.registered.empty(); }, std::chrono::seconds(20)));
  auto icon = app->tray_by_id(tray::kTrayId);
  ASSERT_NE(icon, nullptr);
  std::vector<std::string> ids;
  for (const auto& item : icon->menu_items()) ids.push_back(item.separator ? "---" : item.id + "=" + item.text);
  EXPECT_EQ(ids, (std::vector<std::string>{"show-settings=Show Settings", "toggle-recording=Toggle Recording", "---",
                                           "quit=Quit"}));

  // The icon is published as a symbolic one the panel recolours: loaded as
  // a host does (name looked up in the theme path, foreground red), the disc
  // comes out red and its cut-out stays clear.
  const std::string name = watcher.item_property(*app, "IconName");
  const std::string theme_path = watcher.item_property(*app, "IconThemePath");
  EXPECT_EQ(name, "murmex-tray-symbolic");
  GtkIconTheme* theme = gtk_icon_theme_new();
  gtk_icon_theme_append_search_path(theme, theme_path.c_str());
  GtkIconInfo* info = gtk_icon_theme_lookup_icon(theme, name.c_str(), 32, GTK_ICON_LOOKUP_FORCE_SIZE);
  ASSERT_NE(info, nullptr) << name << " not found under " << theme_path;
  EXPECT_TRUE(gtk_icon_info_is_symbolic(info));
  const GdkRGBA red{1, 0, 0, 1};
  GError* error = nullptr;
  GdkPixbuf* drawn = gtk_icon_info_load_symbolic(info, &red, nullptr, nullptr, nullptr, nullptr, &error);
  ASSERT_NE(drawn, nullptr) << (error ? error->message : "");
  ASSERT_EQ(gdk_pixbuf_get_width(drawn), 32);
  auto rgba = [&](int x, int y) {
    const guchar* p = gdk_pixbuf_get_pixels(drawn) + y * gdk_pixbuf_get_rowstride(drawn) + x * 4;
    return std::array<int, 4>{p[0], p[1], p[2], p[3]};
  };
  EXPECT_EQ(rgba(8, 16), (std::array<int, 4>{255, 0, 0, 255}));  // on the disc
  EXPECT_EQ(rgba(16, 16)[3], 0);                                   // the cut-out
  EXPECT_EQ(rgba(1, 1)[3], 0);                                     // outside the disc
  g_object_unref(drawn);
  g_object_unref(info);
  g_object_unref(theme);

  // Visibility flips; the same icon is kept.
  tray::remove_tray();
  EXPECT_TRUE(cap.contains("tray_hidden"));
  EXPECT_FALSE(icon->visible());
  ASSERT_TRUE(tray::show_tray().has_value());
  EXPECT_TRUE(cap.contains("tray_shown"));
  EXPECT_TRUE(icon->visible());
  EXPECT_EQ(app->tray_by_id(tray::kTrayId), icon);

  // Menu entries reach their handler (this test application has no shared state).
  icon->activate_menu_item("toggle-recording");
  EXPECT_TRUE(cap.contains("app_state_not_found"));
  icon->activate_menu_item("nope");
  ASSERT_TRUE(cap.contains("tray_menu_unknown"));
  EXPECT_EQ(cap.find("tray_menu_unknown")->fields.at(0).value, "nope");
  icon->activate_menu_item("show-settings");
  EXPECT_TRUE(cap.contains("main_window_shown"));
}

TEST(Tray, IconEventsActOnReleasesAndLeftDoubleClicks) {
  using E = fw::TrayIconEvent;
  struct Case {
    E event;
    const char* record;  // nullptr: nothing is logged
  };
  const Case cases[] = {
      {{E::Kind::Click, fw::MouseButton::Right, fw::ButtonState::Up}, "tray_right_clicked"},
      {{E::Kind::Click, fw::MouseButton::Right, fw::ButtonState::Down}, nullptr},
      {{E::Kind::Click, fw::MouseButton::Left, fw::ButtonState::Down}, nullptr},
      {{E::Kind::Click, fw::MouseButton::Middle, fw::ButtonState::Up}, nullptr},
      {{E::Kind::Enter, fw::MouseButton::Left, fw::ButtonState::Up}, nullptr},
      {{E::Kind::DoubleClick, fw::MouseButton::Right, fw::ButtonState::Up}, nullptr},
  };
  for (const auto& c : cases) {
    log::ScopedCapture cap;
    tray::handle_tray_icon_event(c.event);
    if (c.record)
      EXPECT_TRUE(cap.contains(c.record));
    else
      EXPECT_TRUE(cap.records().empty()) << cap.records().front().message;
  }
}

}  // namespace
}  // namespace murmex::test
