// The AT-SPI reader and the edit observer against a real GTK entry on the X
// display, through the accessibility bus of the test's D-Bus session.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "correction_learning/edit_observer.h"
#include "support/session.h"
#include "correction_learning/observer_support.h"
#include "correction_learning/store.h"
#include "events/sink.h"
#include "logging/log.h"
#include "support/temp_dir.h"
#include "utils/runtime.h"

namespace murmex {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

void pump_once() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

void pump_for(std::chrono::milliseconds d) {
  auto end = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < end) {
    pump_once();
    std::this_thread::sleep_for(5ms);
  }
}

// The accessibility bridge answers on this thread's main loop, so the test
// keeps it turning while the reader works elsewhere.
template <typename T>
T wait_pumping(std::future<T>& f, std::chrono::seconds limit = 60s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (f.wait_for(5ms) != std::future_status::ready) {
    pump_once();
    if (std::chrono::steady_clock::now() > end) throw std::runtime_error("timed out waiting for the reader");
  }
  return f.get();
}

std::optional<std::string> read_pumping(const std::shared_ptr<FocusedTextReader>& reader) {
  auto f = std::async(std::launch::async, [reader] { return reader->read_focused_editable_text(); });
  return wait_pumping(f);
}

struct ScopedEnv {
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  void unset(const char* name) {
    const char* v = std::getenv(name);
    saved.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    ::unsetenv(name);
  }
  ~ScopedEnv() {
    for (auto& [n, v] : saved)
      if (v) ::setenv(n.c_str(), v->c_str(), 1);
  }
};

// Why the accessibility registry cannot be reached, or nothing when it can.
std::optional<std::string> registry_unreachable() {
  const char* session = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!session || !*session) return "no D-Bus session bus (run the tests inside dbus-run-session)";
  auto flags = GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  GError* err = nullptr;
  std::optional<std::string> reason;
  // A loaded test session starts the accessibility bus slowly: wait longer there.
  const int timeout_ms = test::in_test_session() ? 60000 : 10000;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(session, flags, nullptr, nullptr, &err);
  GVariant* addr = bus ? g_dbus_connection_call_sync(bus, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                                                     "GetAddress", nullptr, G_VARIANT_TYPE("(s)"),
                                                     G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, &err)
                       : nullptr;
  if (addr) {
    const gchar* a = nullptr;
    g_variant_get(addr, "(&s)", &a);
    GDBusConnection* a11y = g_dbus_connection_new_for_address_sync(a, flags, nullptr, nullptr, &err);
    GVariant* kids = a11y ? g_dbus_connection_call_sync(a11y, "org.a11y.atspi.Registry",
                                                        "/org/a11y/atspi/accessible/root",
                                                        "org.a11y.atspi.Accessible", "GetChildren", nullptr,
                                                        nullptr, G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, &err)
                          : nullptr;
    if (kids) g_variant_unref(kids);
    if (a11y) g_object_unref(a11y);
    g_variant_unref(addr);
  }
  if (err) reason = std::string("AT-SPI registry cannot be reached: ") + err->message;
  g_clear_error(&err);
  if (bus) g_object_unref(bus);
  return reason;
}

using test::FastClock;
using test::RecordingSink;

class EntryWindow {
 public:
  EntryWindow() {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), "Notes");
    gtk_window_set_default_size(GTK_WINDOW(window_), 500, 200);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
    entry = gtk_entry_new();
    password = gtk_entry_new();
    gtk_entry_set_visibility(GTK_ENTRY(password), FALSE);
    gtk_entry_set_text(GTK_ENTRY(password), "hunter2 secret");
    gtk_box_pack_start(GTK_BOX(box), entry, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), password, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(window_), box);
    gtk_widget_show_all(window_);
    gtk_window_present(GTK_WINDOW(window_));
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!gtk_window_is_active(GTK_WINDOW(window_)) && std::chrono::steady_clock::now() < deadline) {
      pump_for(50ms);
      if (GdkWindow* gdk = gtk_widget_get_window(window_)) gdk_window_focus(gdk, GDK_CURRENT_TIME);
    }
    active = gtk_window_is_active(GTK_WINDOW(window_));
    focus(entry);
  }
  ~EntryWindow() {
    gtk_widget_destroy(window_);
    pump_for(100ms);
  }
  void focus(GtkWidget* w) {
    gtk_widget_grab_focus(w);
    pump_for(200ms);
  }
  GtkWidget* entry;
  GtkWidget* password;
  bool active = false;

 private:
  GtkWidget* window_;
};

class AtspiEntry : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    MURMEX_NEEDS(display && *display, "no X display (DISPLAY is not set)");
    static std::optional<std::string> unreachable = registry_unreachable();
    MURMEX_NEEDS(!unreachable, *unreachable);
    static bool gtk_ok = gtk_init_check(nullptr, nullptr);
    MURMEX_NEEDS(gtk_ok, "GTK cannot open the display " << display);
  }
};

TEST_F(AtspiEntry, ReaderReadsTheFocusedEntryButNeverAPasswordField) {
  EntryWindow w;
  ASSERT_TRUE(w.active) << "the window manager did not focus the test window";
  gtk_entry_set_text(GTK_ENTRY(w.entry), "Meeting notes: I saw teh cat");
  auto reader = make_atspi_focused_text_reader();

  // The bridge registers the window shortly after it appears.
  std::optional<std::string> text;
  for (int i = 0; i < 50 && !text; ++i) {
    text = read_pumping(reader);
    if (!text) pump_for(100ms);
  }
  EXPECT_EQ(text, "Meeting notes: I saw teh cat");

  w.focus(w.password);
  EXPECT_EQ(read_pumping(reader), std::nullopt);
  w.focus(w.entry);
  EXPECT_EQ(read_pumping(reader), "Meeting notes: I saw teh cat");
}

// Watches every method call on the accessibility bus (a bus monitor) and
// counts those of one sender.
class BusCalls {
 public:
  BusCalls() {
    const char* session = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    auto flags = GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                      G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(session, flags, nullptr, nullptr, nullptr);
    GVariant* addr = g_dbus_connection_call_sync(bus, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress",
                                                 nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 10000,
                                                 nullptr, nullptr);
    g_object_unref(bus);
    if (!addr) return;
    const gchar* a = nullptr;
    g_variant_get(addr, "(&s)", &a);
    address_ = a;
    monitor_ = g_dbus_connection_new_for_address_sync(a, flags, nullptr, nullptr, nullptr);
    g_variant_unref(addr);
    if (!monitor_) return;
    g_dbus_connection_add_filter(monitor_, &BusCalls::seen, this, nullptr);
    const gchar* rules[] = {"type='method_call'", nullptr};
    GVariant* ok = g_dbus_connection_call_sync(monitor_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                               "org.freedesktop.DBus.Monitoring", "BecomeMonitor",
                                               g_variant_new("(^asu)", rules, 0u), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                               10000, nullptr, nullptr);
    monitoring_ = ok != nullptr;
    if (ok) g_variant_unref(ok);
  }
  ~BusCalls() {
    if (monitor_) {
      g_dbus_connection_close_sync(monitor_, nullptr, nullptr);
      g_object_unref(monitor_);
    }
  }
  bool monitoring() const { return monitoring_; }

  // Calls seen so far; a marker call from a connection of our own comes after
  // everything sent before it, so waiting for it settles the count.
  std::vector<std::pair<std::string, std::string>> settle() {
    const std::string marker = "/murmex/test/marker/" + std::to_string(++markers_);
    auto flags = GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                      G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(address_.c_str(), flags, nullptr, nullptr, nullptr);
    if (c) {
      g_dbus_connection_call(c, "org.a11y.atspi.Registry", marker.c_str(), "org.freedesktop.DBus.Peer", "Ping",
                             nullptr, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, nullptr, nullptr);
      g_dbus_connection_flush_sync(c, nullptr, nullptr);
    }
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, 10s, [&] {
      return std::any_of(calls_.begin(), calls_.end(), [&](const auto& x) { return x.second == marker; });
    });
    auto out = std::move(calls_);
    calls_.clear();
    lock.unlock();
    if (c) {
      g_dbus_connection_close_sync(c, nullptr, nullptr);
      g_object_unref(c);
    }
    std::erase_if(out, [](auto& x) { return x.second.starts_with("/murmex/test/marker/"); });
    return out;
  }

 private:
  static GDBusMessage* seen(GDBusConnection*, GDBusMessage* m, gboolean incoming, gpointer self) {
    auto* me = static_cast<BusCalls*>(self);
    if (!incoming || g_dbus_message_get_message_type(m) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return m;
    const char* sender = g_dbus_message_get_sender(m);
    const char* path = g_dbus_message_get_path(m);
    const char* member = g_dbus_message_get_member(m);
    {
      std::lock_guard lock(me->mutex_);
      me->calls_.emplace_back(std::string(sender ? sender : "") + " " + (member ? member : ""), path ? path : "");
    }
    me->cv_.notify_all();
    g_object_unref(m);
    return nullptr;  // taken here: a monitor never answers
  }
  GDBusConnection* monitor_ = nullptr;
  std::string address_;
  bool monitoring_ = false;
  int markers_ = 0;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, std::string>> calls_;
};

// The observer reads the same field every 1.5 s for most of a minute: while
// the field keeps the focus a reading asks it alone, not every application
// on the desktop; when another window takes the focus the reading follows.
TEST_F(AtspiEntry, ReadingsAskTheFocusedFieldAloneAndFollowTheFocus) {
  EntryWindow w;
  ASSERT_TRUE(w.active) << "the window manager did not focus the test window";
  gtk_entry_set_text(GTK_ENTRY(w.entry), "Meeting notes: I saw teh cat");
  BusCalls calls;
  MURMEX_NEEDS(calls.monitoring(), "the accessibility bus does not allow a monitor");
  auto reader = make_atspi_focused_text_reader();
  std::optional<std::string> text;
  for (int i = 0; i < 50 && !text; ++i) {
    text = read_pumping(reader);
    if (!text) pump_for(100ms);
  }
  ASSERT_EQ(text, "Meeting notes: I saw teh cat");
  // The reader's connection is the one that asked the desktop for its applications.
  std::string reader_name;
  for (const auto& [call, path] : calls.settle())
    if (path == "/org/a11y/atspi/accessible/root" && call.ends_with(" GetChildren"))
      reader_name = call.substr(0, call.find(' '));
  ASSERT_FALSE(reader_name.empty()) << "the monitor saw no search of the desktop";

  gtk_entry_set_text(GTK_ENTRY(w.entry), "Meeting notes: I saw the cat");
  pump_for(100ms);
  (void)calls.settle();
  EXPECT_EQ(read_pumping(reader), "Meeting notes: I saw the cat");
  std::string asked;
  size_t n = 0;
  for (const auto& [call, path] : calls.settle())
    if (call.starts_with(reader_name + " ")) {
      ++n;
      asked += " " + call.substr(call.find(' ') + 1);
    }
  EXPECT_LE(n, 4u) << "calls of one reading:" << asked;

  EntryWindow other;
  ASSERT_TRUE(other.active) << "the window manager did not focus the second window";
  gtk_entry_set_text(GTK_ENTRY(other.entry), "Other notes in another window");
  pump_for(100ms);
  EXPECT_EQ(read_pumping(reader), "Other notes in another window");
}

TEST_F(AtspiEntry, ObserverLearnsTheUsersEditOfTheInsertedText) {
  EntryWindow w;
  ASSERT_TRUE(w.active) << "the window manager did not focus the test window";
  gtk_entry_set_text(GTK_ENTRY(w.entry), "Meeting notes: I saw teh cat");
  pump_for(200ms);

  test::TempDir dir;
  auto sink = std::make_shared<RecordingSink>();
  events::set_sink(sink);
  log::ScopedCapture cap;
  EditObserverOptions opts{make_atspi_focused_text_reader(), std::make_shared<FastClock>(), dir / "corrections.json"};
  auto done = boost::asio::co_spawn(rt::io(), observe_post_delivery_edit_inner("I saw teh cat", opts),
                                    boost::asio::use_future);
  bool edited = false;
  auto end = std::chrono::steady_clock::now() + 60s;
  while (done.wait_for(5ms) != std::future_status::ready && std::chrono::steady_clock::now() < end) {
    pump_once();
    if (!edited && cap.contains("correction_learning_observer_started")) {
      gtk_entry_set_text(GTK_ENTRY(w.entry), "Meeting notes: I saw the cat");
      edited = true;
    }
  }
  ASSERT_EQ(done.wait_for(0s), std::future_status::ready) << "the observer did not finish";
  events::set_sink(nullptr);
  ASSERT_TRUE(edited) << "no baseline was captured from the entry";
  EXPECT_EQ(done.get(), EditObserverOutcome::Learned);

  ASSERT_FALSE(sink->events.empty());
  EXPECT_EQ(sink->events[0].first, "correction-learned");
  EXPECT_EQ(sink->events[0].second.dump(), R"({"wrong":"teh","corrected":"the","frequency":1})");
  auto stored = CorrectionStore(dir / "corrections.json").load_or_empty(0);
  ASSERT_TRUE(stored.has_value());
  ASSERT_EQ(stored->corrections.size(), 1u);
  EXPECT_EQ(stored->corrections[0].wrong, "teh");
  EXPECT_EQ(stored->corrections[0].corrected, "the");
}

// Runs everywhere: with no bus to find, the reader reports nothing and the
// observer ends on its own.
TEST(AtspiWithoutBus, ReaderReportsNothingAndTheObserverEndsQuietly) {
  ScopedEnv env;
  for (const char* n : {"AT_SPI_BUS_ADDRESS", "DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "XDG_RUNTIME_DIR"}) env.unset(n);
  auto reader = make_atspi_focused_text_reader();
  EXPECT_EQ(reader->read_focused_editable_text(), std::nullopt);

  struct StepClock : ObserverClock {
    std::chrono::steady_clock::time_point t{};
    std::chrono::steady_clock::time_point now() override { return t; }
    boost::asio::awaitable<void> sleep(std::chrono::milliseconds d) override {
      t += d;
      co_return;
    }
  };
  test::TempDir dir;
  log::ScopedCapture cap;
  auto outcome = boost::asio::co_spawn(rt::io(),
                                       observe_post_delivery_edit_inner(
                                           "I saw teh cat", {reader, std::make_shared<StepClock>(), dir / "c.json"}),
                                       boost::asio::use_future)
                     .get();
  EXPECT_EQ(outcome, EditObserverOutcome::BaselineUnavailable);
  const auto* skipped = cap.find("correction_learning_observer_skipped-baseline_unavailable");
  ASSERT_NE(skipped, nullptr);
  EXPECT_EQ(skipped->fields[0].value, skipped->fields[2].value) << "every attempt was unreadable";
  for (const auto& r : cap.records()) EXPECT_NE(r.level, log::Level::Warn) << r.message;
}

}  // namespace
}  // namespace murmex
