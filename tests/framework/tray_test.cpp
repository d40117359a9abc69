#include <gtest/gtest.h>

#include <array>

#include <gio/gio.h>
#include <gtk/gtk.h>

#include "framework/tray_icon.h"
#include "support/session.h"
#include "gui_app.h"
#include "logging/log.h"
#include "support/status_notifier_host.h"
#include "tray/tray.h"

namespace murmex::test {
namespace {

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

  StatusNotifierHost watcher;
  ASSERT_TRUE(watcher.owned());
  log::ScopedCapture cap;
  ASSERT_TRUE(tray::show_tray().has_value());  // creates it
  EXPECT_TRUE(cap.contains("tray_created"));
  // Registration travels over the bus and needs the main loop to run. The assertion also guards
  // the calls to registered().front() further down, which need at least one entry.
  ASSERT_TRUE(app->iterate_until([&] { return !watcher.registered().empty(); }, std::chrono::seconds(20)));
  auto icon = app->tray_by_id(tray::kTrayId);
  ASSERT_NE(icon, nullptr);
  std::vector<std::string> ids;
  for (const auto& item : icon->menu_items()) ids.push_back(item.separator ? "---" : item.id + "=" + item.text);
  EXPECT_EQ(ids, (std::vector<std::string>{"show-settings=Show Settings", "toggle-recording=Toggle Recording", "---",
                                           "quit=Quit"}));

  // The icon is published as a symbolic one the panel recolours: loaded as
  // a host does (name looked up in the theme path, foreground red), the disc
  // comes out red and its cut-out stays clear.
  const std::string name = watcher.item_property(watcher.registered().front(), "IconName");
  const std::string theme_path = watcher.item_property(watcher.registered().front(), "IconThemePath");
  EXPECT_EQ(name, "murmex-tray-symbolic");
  GtkIconTheme* theme = gtk_icon_theme_new();
  gtk_icon_theme_append_search_path(theme, theme_path.c_str());
  // The forced size gives exactly 32 pixels, which the fixed sample points below rely on.
  GtkIconInfo* info = gtk_icon_theme_lookup_icon(theme, name.c_str(), 32, GTK_ICON_LOOKUP_FORCE_SIZE);
  ASSERT_NE(info, nullptr) << name << " not found under " << theme_path;
  EXPECT_TRUE(gtk_icon_info_is_symbolic(info));
  const GdkRGBA red{1, 0, 0, 1};
  GError* error = nullptr;
  // Only the foreground colour is given; the null success, warning and error colours leave GTK to
  // use its defaults.
  GdkPixbuf* drawn = gtk_icon_info_load_symbolic(info, &red, nullptr, nullptr, nullptr, nullptr, &error);
  ASSERT_NE(drawn, nullptr) << (error ? error->message : "");
  ASSERT_EQ(gdk_pixbuf_get_width(drawn), 32);
  // Rows may be padded, so the row offset uses the rowstride, not width times 4. With a rowstride
  // of 128, pixel (8, 16) starts at byte 16 * 128 + 8 * 4 = 2080. Four bytes per pixel assumes an
  // alpha channel.
  auto rgba = [&](int x, int y) {
    const guchar* p = gdk_pixbuf_get_pixels(drawn) + y * gdk_pixbuf_get_rowstride(drawn) + x * 4;
    return std::array<int, 4>{p[0], p[1], p[2], p[3]};
  };
  EXPECT_EQ(rgba(8, 16), (std::array<int, 4>{255, 0, 0, 255}));  // on the disc
  // Only alpha is compared here, because the colour of a fully transparent pixel means nothing.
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
  // This record appears only while nothing in the process has given the application an AppState,
  // so the check depends on what ran earlier in the same process.
  EXPECT_TRUE(cap.contains("app_state_not_found"));
  icon->activate_menu_item("nope");
  // An assertion, since the next line dereferences the record that find returns.
  ASSERT_TRUE(cap.contains("tray_menu_unknown"));
  EXPECT_EQ(cap.find("tray_menu_unknown")->fields.at(0).value, "nope");
  icon->activate_menu_item("show-settings");
  EXPECT_TRUE(cap.contains("main_window_shown"));
}

// The indicator library can miss the tray host when the host's name is
// answered before its bus (a busy machine): an indicator whose answers never
// come stands for that one, and the icon still registers.
TEST(Tray, AnIndicatorThatNeverReachedTheHostIsBuiltAgain) {
  MURMEX_NEEDS(std::getenv("DISPLAY") && std::getenv("DBUS_SESSION_BUS_ADDRESS"),
               "needs an X display and a session bus (run-tests.sh provides both)");
  auto* app = gui_app();
  ASSERT_NE(app, nullptr);
  if (fw::tray_host_available()) GTEST_SKIP() << "a real tray host is running on this bus";
  if (app->tray_by_id(tray::kTrayId)) GTEST_SKIP() << "the icon is made once a process; ctest runs each test alone";
  StatusNotifierHost watcher;
  ASSERT_TRUE(watcher.owned());
  log::ScopedCapture cap;
  // GIO delivers asynchronous answers to the context that was the thread default when the call was
  // made. Nothing ever iterates this one, so answers to calls begun inside show_tray stay
  // undelivered. It is popped before the loop runs, which lets later calls use the normal context
  // and be heard.
  GMainContext* unheard = g_main_context_new();
  g_main_context_push_thread_default(unheard);
  auto shown = tray::show_tray();
  g_main_context_pop_thread_default(unheard);
  ASSERT_TRUE(shown.has_value());
  EXPECT_TRUE(app->iterate_until([&] { return !watcher.registered().empty(); }, std::chrono::seconds(20)));
  // Registration alone would not show which indicator succeeded; this record shows that a rebuild
  // took place.
  EXPECT_TRUE(cap.contains("tray_indicator_rebuilt"));
  tray::remove_tray();
  g_main_context_unref(unheard);
}

TEST(Tray, IconEventsActOnReleasesAndLeftDoubleClicks) {
  using E = fw::TrayIconEvent;
  struct Case {
    E event;
    const char* record;  // nullptr: nothing is logged
  };
  // A click sends a press and then a release, so acting on the release alone gives one action per
  // click. Of these six events only the right button's release leaves a record.
  const Case cases[] = {
      {{E::Kind::Click, fw::MouseButton::Right, fw::ButtonState::Up}, "tray_right_clicked"},
      {{E::Kind::Click, fw::MouseButton::Right, fw::ButtonState::Down}, nullptr},
      {{E::Kind::Click, fw::MouseButton::Left, fw::ButtonState::Down}, nullptr},
      {{E::Kind::Click, fw::MouseButton::Middle, fw::ButtonState::Up}, nullptr},
      {{E::Kind::Enter, fw::MouseButton::Left, fw::ButtonState::Up}, nullptr},
      {{E::Kind::DoubleClick, fw::MouseButton::Right, fw::ButtonState::Up}, nullptr},
  };
  for (const auto& c : cases) {
    // A new capture for each case keeps one event's records from counting for the next. Where
    // nothing is expected the whole capture must be empty, not merely lack one name.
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
