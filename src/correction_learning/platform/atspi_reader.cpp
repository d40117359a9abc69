// The focused field's text through AT-SPI 2, spoken over our own private
// D-Bus connection to the accessibility bus. libatspi is not used: it shares
// one connection with the toolkit's accessibility bridge in this process and
// dispatches that connection's messages on whichever thread calls it, which
// would run the bridge's handlers (and so GTK) off the main thread.
#include <dbus/dbus.h>
#include <gio/gio.h>
#include <glib.h>
#include <xcb/xcb.h>

#include <atspi/atspi-constants.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <string_view>

#include "correction_learning/platform/focused_text.h"
#include "logging/log.h"

namespace murmex {
namespace {

constexpr const char* kAccessible = "org.a11y.atspi.Accessible";
constexpr const char* kText = "org.a11y.atspi.Text";
constexpr const char* kCollection = "org.a11y.atspi.Collection";
constexpr const char* kNullPath = "/org/a11y/atspi/null";
constexpr int kCallTimeoutMs = 1000;
constexpr size_t kMaxFocusSearch = 4000;

struct Variant {
  GVariant* v = nullptr;
  Variant() = default;
  explicit Variant(GVariant* p) : v(p) {}
  Variant(Variant&& o) noexcept : v(o.v) { o.v = nullptr; }
  Variant& operator=(Variant&& o) noexcept {
    std::swap(v, o.v);
    return *this;
  }
  ~Variant() {
    if (v) g_variant_unref(v);
  }
  explicit operator bool() const { return v != nullptr; }
};

struct Ref {
  std::string bus;
  std::string path;
};

// The AT_SPI_BUS property the bus launcher leaves on the X root window.
std::optional<std::string> x11_accessibility_bus_address() {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display || std::getenv("WAYLAND_DISPLAY")) return std::nullopt;
  int screen_num = 0;
  xcb_connection_t* c = xcb_connect(nullptr, &screen_num);
  std::optional<std::string> out;
  if (c && !xcb_connection_has_error(c)) {
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screen_num && it.rem; ++i) xcb_screen_next(&it);
    const char name[] = "AT_SPI_BUS";
    auto* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, sizeof name - 1, name), nullptr);
    if (it.rem && atom && atom->atom != XCB_ATOM_NONE) {
      auto* prop = xcb_get_property_reply(
          c, xcb_get_property(c, 0, it.data->root, atom->atom, XCB_ATOM_STRING, 0, 1024), nullptr);
      if (prop && prop->format == 8 && xcb_get_property_value_length(prop) > 0)
        out = std::string(static_cast<const char*>(xcb_get_property_value(prop)),
                          size_t(xcb_get_property_value_length(prop)));
      std::free(prop);
    }
    std::free(atom);
  }
  if (c) xcb_disconnect(c);
  return out;
}

// Asks the session bus for the accessibility bus (this starts the bus
// launcher on demand). Never autolaunches a session bus of its own.
std::optional<std::string> session_accessibility_bus_address(std::string& error) {
  const char* env = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  bool have_session = env && *env;
  if (!have_session) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::error_code ec;
    have_session = runtime && *runtime && std::filesystem::exists(std::filesystem::path(runtime) / "bus", ec);
  }
  if (!have_session) {
    error = "no session bus";
    return std::nullopt;
  }
  GError* err = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!address) {
    error = err ? err->message : "no session bus address";
    g_clear_error(&err);
    return std::nullopt;
  }
  GDBusConnection* session = g_dbus_connection_new_for_address_sync(
      address,
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  g_free(address);
  if (!session) {
    error = err ? err->message : "cannot connect to the session bus";
    g_clear_error(&err);
    return std::nullopt;
  }
  Variant reply(g_dbus_connection_call_sync(session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress",
                                            nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 3000, nullptr,
                                            &err));
  g_dbus_connection_close_sync(session, nullptr, nullptr);
  g_object_unref(session);
  if (!reply) {
    error = err ? err->message : "GetAddress failed";
    g_clear_error(&err);
    return std::nullopt;
  }
  const gchar* a = nullptr;
  g_variant_get(reply.v, "(&s)", &a);
  if (!a || !*a) {
    error = "empty accessibility bus address";
    return std::nullopt;
  }
  return std::string(a);
}

// A D-Bus connection of libdbus, whose blocking calls write and read the
// socket on the calling thread. GDBus hands every message to its worker
// thread and back, some ten thread switches per call; the observer makes a
// few calls every 1.5 s for most of a minute. Messages are still built and
// read as GVariants: GDBus turns them into wire bytes, libdbus sends them.
class AtspiBus {
 public:
  AtspiBus() { dbus_threads_init_default(); }
  ~AtspiBus() {
    if (conn_) drop(conn_);
  }

  // Changes with every new connection: bus names from an earlier bus mean nothing.
  uint64_t generation() {
    std::lock_guard lock(mutex_);
    return generation_;
  }

  Variant call(const Ref& r, const char* iface, const char* method, GVariant* params, const char* reply_type) {
    if (params) g_variant_ref_sink(params);
    DBusConnection* c = connection();
    Variant out = c ? call_on(c, r, iface, method, params, reply_type) : Variant();
    if (c) dbus_connection_unref(c);
    if (params) g_variant_unref(params);
    return out;
  }

  Variant property(const Ref& r, const char* iface, const char* name) {
    Variant reply = call(r, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", iface, name), "(v)");
    if (!reply) return {};
    GVariant* inner = nullptr;
    g_variant_get(reply.v, "(v)", &inner);
    return Variant(inner);
  }

 private:
  // A new reference to the connection, or null while no bus can be reached.
  DBusConnection* connection() {
    std::lock_guard lock(mutex_);
    if (conn_ && !dbus_connection_get_is_connected(conn_)) {
      drop(conn_);
      conn_ = nullptr;
    }
    if (!conn_) {
      auto now = std::chrono::steady_clock::now();
      if (last_failure_ && now - *last_failure_ < std::chrono::seconds(2)) return nullptr;
      conn_ = connect();
      if (!conn_) {
        last_failure_ = now;
        return nullptr;
      }
      ++generation_;
      listen_for_window_events(conn_);
    }
    return dbus_connection_ref(conn_);
  }

  static void drop(DBusConnection* c) {
    dbus_connection_close(c);
    dbus_connection_unref(c);
  }

  DBusConnection* connect() {
    std::optional<std::string> address;
    std::string error;
    if (const char* env = std::getenv("AT_SPI_BUS_ADDRESS"); env && *env) address = env;
    if (!address) address = x11_accessibility_bus_address();
    if (!address) address = session_accessibility_bus_address(error);
    if (!address) {
      log::debug("accessibility_bus_unavailable", {{"error", error}});
      return nullptr;
    }
    DBusError err;
    dbus_error_init(&err);
    DBusConnection* c = dbus_connection_open_private(address->c_str(), &err);
    if (c && !dbus_bus_register(c, &err)) {
      drop(c);
      c = nullptr;
    }
    if (!c) {
      log::debug("accessibility_bus_connect_failed", {{"error", dbus_error_is_set(&err) ? err.message : "unknown"}});
      dbus_error_free(&err);
      return nullptr;
    }
    dbus_connection_set_exit_on_disconnect(c, FALSE);
    return c;
  }

  Variant call_on(DBusConnection* c, const Ref& r, const char* iface, const char* method, GVariant* params,
                  const char* reply_type) {
    GDBusMessage* m = g_dbus_message_new_method_call(r.bus.c_str(), r.path.c_str(), iface, method);
    if (params) g_dbus_message_set_body(m, params);
    g_dbus_message_set_flags(m, G_DBUS_MESSAGE_FLAGS_NO_AUTO_START);
    // Serials of our own, apart from those libdbus numbers its messages with.
    g_dbus_message_set_serial(m, 0x40000000u + (next_serial_++ & 0x3fffffffu));
    gsize size = 0;
    guchar* blob = g_dbus_message_to_blob(m, &size, G_DBUS_CAPABILITY_FLAGS_NONE, nullptr);
    g_object_unref(m);
    if (!blob) return {};
    DBusError err;
    dbus_error_init(&err);
    DBusMessage* request = dbus_message_demarshal(reinterpret_cast<const char*>(blob), int(size), &err);
    g_free(blob);
    if (!request) {
      dbus_error_free(&err);
      return {};
    }
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(c, request, kCallTimeoutMs, &err);
    dbus_message_unref(request);
    // Nothing else is asked of this connection: what else came in goes.
    while (DBusMessage* other = dbus_connection_pop_message(c)) dbus_message_unref(other);
    if (!reply) {
      dbus_error_free(&err);
      return {};
    }
    char* bytes = nullptr;
    int length = 0;
    const bool marshalled = dbus_message_marshal(reply, &bytes, &length);
    dbus_message_unref(reply);
    if (!marshalled) return {};
    GDBusMessage* answer = g_dbus_message_new_from_blob(reinterpret_cast<guchar*>(bytes), gsize(length),
                                                        G_DBUS_CAPABILITY_FLAGS_NONE, nullptr);
    dbus_free(bytes);
    if (!answer) return {};
    Variant out;
    GVariant* body = g_dbus_message_get_body(answer);
    if (g_dbus_message_get_message_type(answer) == G_DBUS_MESSAGE_TYPE_METHOD_RETURN) {
      if (!reply_type) out = Variant(body ? g_variant_ref(body) : g_variant_ref_sink(g_variant_new("()")));
      else if (body && g_variant_is_of_type(body, G_VARIANT_TYPE(reply_type))) out = Variant(g_variant_ref(body));
    }
    g_object_unref(answer);
    return out;
  }

  // Some toolkits (Chromium) keep their windows' "active" state up to date
  // only while an assistive client listens for window events, as screen
  // readers do. The registration lives as long as the connection; best effort.
  void listen_for_window_events(DBusConnection* c) {
    const Ref registry{"org.a11y.atspi.Registry", "/org/a11y/atspi/registry"};
    const char* iface = "org.a11y.atspi.Registry";
    // Older registries take the event name alone, newer ones also properties and an application.
    GVariant* plain = g_variant_ref_sink(g_variant_new("(s)", "window:"));
    Variant reply = call_on(c, registry, iface, "RegisterEvent", plain, nullptr);
    g_variant_unref(plain);
    if (reply) return;
    GVariant* full = g_variant_ref_sink(g_variant_new("(s@ass)", "window:", g_variant_new_strv(nullptr, 0), ""));
    (void)call_on(c, registry, iface, "RegisterEvent", full, nullptr);
    g_variant_unref(full);
  }

  std::mutex mutex_;
  DBusConnection* conn_ = nullptr;
  uint64_t generation_ = 0;
  std::atomic<uint32_t> next_serial_{0};
  std::optional<std::chrono::steady_clock::time_point> last_failure_;
};

std::vector<Ref> refs_of(GVariant* array, size_t limit) {
  std::vector<Ref> out;
  GVariantIter it;
  g_variant_iter_init(&it, array);
  const gchar* bus = nullptr;
  const gchar* path = nullptr;
  while (out.size() < limit && g_variant_iter_next(&it, "(&s&o)", &bus, &path)) {
    if (!bus || !*bus || std::string_view(path) == kNullPath) continue;
    out.push_back({bus, path});
  }
  return out;
}

std::vector<Ref> children_of(AtspiBus& bus, const Ref& r, size_t limit) {
  Variant reply = bus.call(r, kAccessible, "GetChildren", nullptr, "(a(so))");
  if (!reply) return {};
  Variant array(g_variant_get_child_value(reply.v, 0));
  return refs_of(array.v, limit);
}

bool has_state(AtspiBus& bus, const Ref& r, AtspiStateType state) {
  Variant reply = bus.call(r, kAccessible, "GetState", nullptr, "(au)");
  if (!reply) return false;
  Variant words(g_variant_get_child_value(reply.v, 0));
  gsize n = 0;
  const auto* bits = static_cast<const guint32*>(g_variant_get_fixed_array(words.v, &n, sizeof(guint32)));
  unsigned s = unsigned(state);
  return s / 32 < n && (bits[s / 32] >> (s % 32)) & 1u;
}

std::optional<Ref> focused_by_collection(AtspiBus& bus, const Ref& window) {
  GVariantBuilder states;
  g_variant_builder_init(&states, G_VARIANT_TYPE("ai"));
  g_variant_builder_add(&states, "i", gint32(1u << ATSPI_STATE_FOCUSED));
  g_variant_builder_add(&states, "i", gint32(0));
  GVariantBuilder attrs;
  g_variant_builder_init(&attrs, G_VARIANT_TYPE("a{ss}"));
  GVariantBuilder roles;
  g_variant_builder_init(&roles, G_VARIANT_TYPE("ai"));
  for (int i = 0; i < 4; ++i) g_variant_builder_add(&roles, "i", gint32(0));
  GVariantBuilder ifaces;
  g_variant_builder_init(&ifaces, G_VARIANT_TYPE("as"));
  const gint32 all = ATSPI_Collection_MATCH_ALL;
  GVariant* rule = g_variant_new("(aiia{ss}iaiiasib)", &states, all, &attrs, all, &roles, all, &ifaces, all, FALSE);
  Variant reply = bus.call(window, kCollection, "GetMatches",
                           g_variant_new("(@(aiia{ss}iaiiasib)uib)", rule,
                                         guint32(ATSPI_Collection_SORT_ORDER_CANONICAL), gint32(1), TRUE),
                           "(a(so))");
  if (!reply) return std::nullopt;
  Variant array(g_variant_get_child_value(reply.v, 0));
  auto refs = refs_of(array.v, 1);
  if (refs.empty()) return std::nullopt;
  return refs.front();
}

// For toolkits without the Collection interface.
std::optional<Ref> focused_by_walk(AtspiBus& bus, const Ref& window) {
  std::vector<Ref> queue = children_of(bus, window, 512);
  for (size_t i = 0; i < queue.size() && i < kMaxFocusSearch; ++i) {
    if (has_state(bus, queue[i], ATSPI_STATE_FOCUSED)) return queue[i];
    for (auto& c : children_of(bus, queue[i], 512)) queue.push_back(std::move(c));
  }
  return std::nullopt;
}

// Chromium publishes its windows' contents (and so its web pages' text
// fields) only once an assistive client has read a node's attributes, as
// screen readers do; until then its frames have no children. Each Chromium
// process is asked once; the attributes themselves are not used.
class ChromiumWaker {
 public:
  void wake(AtspiBus& bus, const std::vector<Ref>& apps) {
    std::lock_guard lock(mutex_);
    if (uint64_t g = bus.generation(); g != generation_) {
      asked_.clear();
      generation_ = g;
    }
    std::set<std::string> present;
    for (const Ref& app : apps) {
      present.insert(app.bus);
      if (asked_.contains(app.bus)) continue;
      Variant toolkit = bus.property(app, "org.a11y.atspi.Application", "ToolkitName");
      if (!toolkit) continue;  // not answering yet: ask again on the next read
      if (g_variant_is_of_type(toolkit.v, G_VARIANT_TYPE_STRING) &&
          std::string_view(g_variant_get_string(toolkit.v, nullptr)) == "Chromium") {
        bus.call(app, kAccessible, "GetAttributes", nullptr, "(a{ss})");
        log::debug("accessibility_chromium_asked_for_its_tree");
      }
      asked_.insert(app.bus);
    }
    // Names of applications that left may come back for new ones.
    std::erase_if(asked_, [&](const std::string& name) { return !present.contains(name); });
  }

 private:
  std::mutex mutex_;
  uint64_t generation_ = 0;
  std::set<std::string> asked_;
};

struct Focus {
  Ref window;
  Ref element;
};

std::optional<Focus> find_focused_element(AtspiBus& bus, ChromiumWaker& waker) {
  const Ref desktop{"org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root"};
  auto apps = children_of(bus, desktop, 1024);
  waker.wake(bus, apps);
  for (const Ref& app : apps) {
    for (const Ref& window : children_of(bus, app, 256)) {
      if (!has_state(bus, window, ATSPI_STATE_ACTIVE)) continue;
      if (auto f = focused_by_collection(bus, window)) return Focus{window, *f};
      if (auto f = focused_by_walk(bus, window)) return Focus{window, *f};
    }
  }
  return std::nullopt;
}

// What an element says of itself that does not change while it keeps the
// focus: asked once, not on every reading.
struct ElementFacts {
  std::optional<bool> password;
  std::optional<std::optional<std::string>> placeholder;
};

class AtspiNode : public AccessibleNode {
 public:
  AtspiNode(std::shared_ptr<AtspiBus> bus, Ref ref, ElementFacts* facts = nullptr)
      : bus_(std::move(bus)), ref_(std::move(ref)), facts_(facts ? facts : &own_facts_) {}

  std::string identity() const override { return ref_.bus + ref_.path; }

  bool is_password_field() override {
    if (facts_->password) return *facts_->password;
    Variant reply = bus_->call(ref_, kAccessible, "GetRole", nullptr, "(u)");
    if (!reply) return false;
    guint32 role = 0;
    g_variant_get(reply.v, "(u)", &role);
    facts_->password = role == ATSPI_ROLE_PASSWORD_TEXT;
    return *facts_->password;
  }

  std::optional<int64_t> character_count() override { return int_property("CharacterCount"); }
  std::optional<int64_t> caret_offset() override { return int_property("CaretOffset"); }

  std::optional<std::string> text_range(int32_t start, int32_t end) override {
    Variant reply = bus_->call(ref_, kText, "GetText", g_variant_new("(ii)", start, end), "(s)");
    if (!reply) return std::nullopt;
    const gchar* s = nullptr;
    g_variant_get(reply.v, "(&s)", &s);
    return std::string(s ? s : "");
  }

  std::optional<std::string> selected_text() override {
    Variant reply = bus_->call(ref_, kText, "GetSelection", g_variant_new("(i)", 0), "(ii)");
    if (!reply) return std::nullopt;
    gint32 start = 0, end = 0;
    g_variant_get(reply.v, "(ii)", &start, &end);
    if (end <= start) return std::nullopt;
    return text_range(start, end);
  }

  std::optional<std::string> placeholder() override {
    if (facts_->placeholder) return *facts_->placeholder;
    Variant reply = bus_->call(ref_, kAccessible, "GetAttributes", nullptr, "(a{ss})");
    if (!reply) return std::nullopt;
    Variant dict(g_variant_get_child_value(reply.v, 0));
    const gchar* value = nullptr;
    if (!g_variant_lookup(dict.v, "placeholder-text", "&s", &value) || !value) facts_->placeholder.emplace();
    else facts_->placeholder.emplace(std::string(value));
    return *facts_->placeholder;
  }

  std::vector<std::unique_ptr<AccessibleNode>> children(size_t limit) override {
    std::vector<std::unique_ptr<AccessibleNode>> out;
    for (auto& r : children_of(*bus_, ref_, limit)) out.push_back(std::make_unique<AtspiNode>(bus_, std::move(r)));
    return out;
  }

 private:
  std::optional<int64_t> int_property(const char* name) {
    Variant v = bus_->property(ref_, kText, name);
    if (!v || !g_variant_is_of_type(v.v, G_VARIANT_TYPE_INT32)) return std::nullopt;
    return g_variant_get_int32(v.v);
  }

  std::shared_ptr<AtspiBus> bus_;
  Ref ref_;
  ElementFacts own_facts_;
  ElementFacts* facts_;
};

// The observer reads the same field every 1.5 s for most of a minute: the
// element found last is kept while it holds the focus in the active window
// (two state queries), so a reading is four small calls instead of a walk
// over every application's windows.
class AtspiFocusedTextReader : public FocusedTextReader {
 public:
  std::optional<std::string> read_focused_editable_text() override {
    std::lock_guard lock(mutex_);
    if (!last_ || !still_focused(*last_)) {
      last_.reset();
      auto found = find_focused_element(*bus_, waker_);
      if (!found) return std::nullopt;
      last_ = Kept{*found, bus_->generation(), {}};
    }
    AtspiNode node(bus_, last_->focus.element, &last_->facts);
    return read_text_of_focused_element(node);
  }

 private:
  struct Kept {
    Focus focus;
    uint64_t generation = 0;
    ElementFacts facts;
  };

  bool still_focused(const Kept& k) {
    const bool focused = has_state(*bus_, k.focus.window, ATSPI_STATE_ACTIVE) &&
                         has_state(*bus_, k.focus.element, ATSPI_STATE_FOCUSED);
    // Bus names of an earlier connection mean nothing on this one.
    return focused && k.generation == bus_->generation();
  }

  std::shared_ptr<AtspiBus> bus_ = std::make_shared<AtspiBus>();
  ChromiumWaker waker_;
  std::mutex mutex_;
  std::optional<Kept> last_;
};

}  // namespace

std::shared_ptr<FocusedTextReader> make_atspi_focused_text_reader() {
  return std::make_shared<AtspiFocusedTextReader>();
}

std::shared_ptr<FocusedTextReader> atspi_focused_text_reader() {
  static auto reader = make_atspi_focused_text_reader();
  return reader;
}

}  // namespace murmex
