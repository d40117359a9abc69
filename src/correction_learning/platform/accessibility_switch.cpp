/*
 * Reads and sets boolean accessibility properties through blocking D-Bus calls on the session bus.
 * Each public call takes a reference from connection(), which connects on first use and again
 * after the connection has closed, then makes its property call and turns a failure into an error
 * string. The mutex guards just the cached connection, so property calls from several threads can
 * overlap. Turning the switch on also tries to start the registry.
 */
#include "correction_learning/platform/accessibility_switch.h"

#include <gio/gio.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

namespace murmex {
namespace {

constexpr const char* kBusName = "org.a11y.Bus";
constexpr const char* kBusPath = "/org/a11y/bus";
constexpr const char* kStatus = "org.a11y.Status";
constexpr int kCallTimeoutMs = 2000;

// Copies the message before g_clear_error frees it and nulls the pointer; the fallback covers a
// failure that left no GError.
std::string take_error(GError*& err, const char* fallback) {
  std::string text = err ? err->message : fallback;
  g_clear_error(&err);
  return text;
}

// The environment's session bus, or the per-user socket; empty when neither.
std::string session_bus_address() {
  if (const char* env = std::getenv("DBUS_SESSION_BUS_ADDRESS"); env && *env) return env;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    std::error_code ec;
    auto socket = std::filesystem::path(runtime) / "bus";
    // The error_code overload does not throw, so a path that cannot be checked counts as no
    // socket.
    if (std::filesystem::exists(socket, ec)) return "unix:path=" + socket.string();
  }
  return {};
}

class SessionAccessibilitySwitch : public AccessibilitySwitch {
 public:
  explicit SessionAccessibilitySwitch(std::optional<std::string> address) : address_(std::move(address)) {}
  ~SessionAccessibilitySwitch() override {
    if (conn_) g_object_unref(conn_);
  }

  std::expected<bool, std::string> is_enabled() override { return get("IsEnabled"); }
  std::expected<bool, std::string> screen_reader_enabled() override { return get("ScreenReaderEnabled"); }

  std::expected<void, std::string> set_enabled(bool on) override {
    auto c = connection();
    if (!c) return std::unexpected(c.error());
    GError* err = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        *c, kBusName, kBusPath, "org.freedesktop.DBus.Properties", "Set",
        g_variant_new("(ssv)", kStatus, "IsEnabled", g_variant_new_boolean(on)), nullptr, G_DBUS_CALL_FLAGS_NONE,
        kCallTimeoutMs, nullptr, &err);
    if (!reply) {
      g_object_unref(*c);
      return std::unexpected(take_error(err, "setting IsEnabled failed"));
    }
    g_variant_unref(reply);
    // The property is already set by now, so a failed wake does not change the result.
    if (on) wake_registry(*c);
    g_object_unref(*c);
    return {};
  }

 private:
  // Applications embed themselves in the registry once, when they start or
  // see the switch turn on; a registry nobody has asked for yet is not
  // running, and they would stay unpublished. Best effort.
  static void wake_registry(GDBusConnection* session) {
    GVariant* reply = g_dbus_connection_call_sync(session, kBusName, kBusPath, kBusName, "GetAddress", nullptr,
                                                  G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
                                                  nullptr, nullptr);
    if (!reply) return;
    const gchar* address = nullptr;
    // "&s" borrows the string from reply, so reply is released after the connection attempt has
    // used it.
    g_variant_get(reply, "(&s)", &address);
    GDBusConnection* bus =
        address && *address
            ? g_dbus_connection_new_for_address_sync(
                  address,
                  GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                       G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                  nullptr, nullptr, nullptr)
            : nullptr;
    g_variant_unref(reply);
    if (!bus) return;
    // Made for its side effect: addressing the registry by name lets the bus start it. The
    // children themselves are discarded.
    GVariant* children = g_dbus_connection_call_sync(
        bus, "org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root", "org.a11y.atspi.Accessible",
        "GetChildren", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
    if (children) g_variant_unref(children);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
  }

  std::expected<bool, std::string> get(const char* property) {
    auto c = connection();
    if (!c) return std::unexpected(c.error());
    GError* err = nullptr;
    // The "(v)" reply type makes GDBus report any other shape as an error, so the unpacking below
    // can rely on it.
    GVariant* reply = g_dbus_connection_call_sync(*c, kBusName, kBusPath, "org.freedesktop.DBus.Properties", "Get",
                                                  g_variant_new("(ss)", kStatus, property), G_VARIANT_TYPE("(v)"),
                                                  G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &err);
    g_object_unref(*c);
    if (!reply) return std::unexpected(take_error(err, "reading the accessibility status failed"));
    GVariant* inner = nullptr;
    g_variant_get(reply, "(v)", &inner);
    g_variant_unref(reply);
    bool ok = g_variant_is_of_type(inner, G_VARIANT_TYPE_BOOLEAN);
    // Short-circuits so that g_variant_get_boolean is not called on another type, which GLib
    // treats as a programming error.
    bool value = ok && g_variant_get_boolean(inner);
    g_variant_unref(inner);
    if (!ok) return std::unexpected(std::string("the accessibility status is not a boolean"));
    return value;
  }

  // A private connection: the shared session connection belongs to the
  // toolkit's main loop, and these calls run on the blocking pool.
  std::expected<GDBusConnection*, std::string> connection() {
    // Held while connecting as well, so two first callers do not open two connections. On success
    // the caller owns one reference and must unref it on every path.
    std::lock_guard lock(mutex_);
    if (conn_ && g_dbus_connection_is_closed(conn_)) {
      g_object_unref(conn_);
      conn_ = nullptr;
    }
    if (!conn_) {
      // An address given at construction wins, even an empty one, which ends in the error below.
      // Otherwise the environment is read anew for each connection attempt.
      std::string address = address_.value_or(session_bus_address());
      if (address.empty()) return std::unexpected(std::string("no session bus"));
      GError* err = nullptr;
      conn_ = g_dbus_connection_new_for_address_sync(
          address.c_str(),
          GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                               G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &err);
      if (!conn_) return std::unexpected(take_error(err, "cannot connect to the session bus"));
      // Losing the bus must not end the process; the next call sees the closed connection and
      // opens another.
      g_dbus_connection_set_exit_on_close(conn_, FALSE);
    }
    // The caller's own reference keeps the connection object alive if another thread drops a
    // closed one meanwhile.
    return G_DBUS_CONNECTION(g_object_ref(conn_));
  }

  std::optional<std::string> address_;
  std::mutex mutex_;
  GDBusConnection* conn_ = nullptr;
};

}  // namespace

std::shared_ptr<AccessibilitySwitch> make_session_accessibility_switch(std::optional<std::string> address) {
  return std::make_shared<SessionAccessibilitySwitch>(std::move(address));
}

}  // namespace murmex
