/*
 * Plays the tray side of the status notifier protocol for tests. The constructor opens a bus
 * connection, publishes the watcher object and then asks for its name; without a connection the
 * object still exists, with owned() false and lookups that return error values. Registrations come
 * in through the GLib main context, so they reach registered_ only while a test turns it, usually
 * with wait_until. Queries about items go out over the same connection.
 */
#include "support/status_notifier_host.h"

#include <memory>
#include <string_view>

namespace murmex::test {

namespace {

constexpr const char* kWatcherXml = R"(<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
  <signal name="StatusNotifierHostRegistered"/>
</interface></node>)";

// Blocks for up to five seconds and returns null on any failure, with the error text dropped. The
// caller owns the reply and must unref it.
GVariant* call_bus(GDBusConnection* bus, const char* method, GVariant* args, const GVariantType* reply_type) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", method, args, reply_type,
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (error) g_error_free(error);
  return reply;
}

}  // namespace

// The predicate is tested before the deadline, so a zero timeout still checks it once. The
// iteration does not block; the thread sleeps 2 ms only when nothing was ready.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
  }
  return true;
}

StatusNotifierHost::StatusNotifierHost() {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!address) {
    g_clear_error(&error);
    return;
  }
  // A connection of its own, not the shared one from g_bus_get: the destructor can close it
  // without cutting off other code in the process that uses the session bus.
  bus_ = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  if (!bus_) {
    g_clear_error(&error);
    return;
  }
  info_ = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
  static const GDBusInterfaceVTable vtable = {
      [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method, GVariant* params,
         GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<StatusNotifierHost*>(data);
        if (std::string_view(method) == "RegisterStatusNotifierItem") {
          const gchar* service = nullptr;
          // "&s" borrows the string from params, so it must be copied into the Item before this
          // handler returns.
          g_variant_get(params, "(&s)", &service);
          self->registered_.push_back({sender, service});
        }
        // Every method gets an empty reply, so RegisterStatusNotifierHost succeeds too but leaves
        // no record.
        g_dbus_method_invocation_return_value(invocation, nullptr);
      },
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
         gpointer) -> GVariant* {
        std::string_view p = property;
        if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
        if (p == "ProtocolVersion") return g_variant_new_int32(0);
        // RegisteredStatusNotifierItems reads as an empty list even after items have registered;
        // tests look at registered() instead.
        return g_variant_new_strv(nullptr, 0);
      },
      nullptr,
      {}};
  // The object goes up before the name is requested, so a client that reacts to the name appearing
  // finds the object already there.
  g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", info_->interfaces[0], &vtable, this, nullptr,
                                    nullptr);
  // DO_NOT_QUEUE: a name already taken means another host runs.
  if (GVariant* reply = call_bus(bus_, "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u),
                                 G_VARIANT_TYPE("(u)"))) {
    guint32 code = 0;
    g_variant_get(reply, "(u)", &code);
    // In the D-Bus specification 1 means this connection is now the primary owner. With flag 4 a
    // taken name gives 3, and owned_ stays false.
    owned_ = code == 1;
    g_variant_unref(reply);
  }
}

StatusNotifierHost::~StatusNotifierHost() {
  if (bus_) {
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
  }
  if (info_) g_dbus_node_info_unref(info_);
}

long StatusNotifierHost::pid_of(const std::string& bus_name) const {
  if (!bus_) return -1;
  GVariant* reply =
      call_bus(bus_, "GetConnectionUnixProcessID", g_variant_new("(s)", bus_name.c_str()), G_VARIANT_TYPE("(u)"));
  if (!reply) return -1;
  guint32 pid = 0;
  g_variant_get(reply, "(u)", &pid);
  g_variant_unref(reply);
  return pid;
}

std::string StatusNotifierHost::item_property(const Item& item, const char* name) {
  if (!bus_) return "<no bus>";
  // Items may register an object path or a bus name. "/org/example/Item" is used as it is, while
  // "org.example.Item" falls back to /StatusNotifierItem; the call goes to the sender in both
  // cases.
  std::string path = item.path.starts_with("/") ? item.path : "/StatusNotifierItem";
  struct Call {
    bool done = false;
    GVariant* reply = nullptr;
    std::string error;
  };
  // Shared with the callback: a reply after the wait gave up lands in a live object.
  auto call = std::make_shared<Call>();
  // Asynchronous because the item may live in this thread: a blocking call would keep it from
  // answering. The call times out after 5 s and the wait after 10 s, so a silent item normally
  // shows up as an error from the callback.
  g_dbus_connection_call(
      bus_, item.sender.c_str(), path.c_str(), "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        // The callback owns this heap-held shared_ptr and deletes it last, after which only the
        // waiting function may still hold the Call.
        auto* held = static_cast<std::shared_ptr<Call>*>(data);
        Call& c = **held;
        GError* error = nullptr;
        c.reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (error) {
          c.error = error->message;
          g_error_free(error);
        }
        c.done = true;
        delete held;
      },
      new std::shared_ptr<Call>(call));
  // The item answers on its own main loop; in this process that is the one turned here.
  wait_until([&] { return call->done; }, std::chrono::seconds(10));
  if (!call->reply) return "<" + (call->done ? call->error : std::string("no reply")) + ">";
  GVariant* value = nullptr;
  g_variant_get(call->reply, "(v)", &value);
  // A property of another type gives an empty string, not an error in angle brackets.
  std::string out = g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ? g_variant_get_string(value, nullptr) : "";
  g_variant_unref(value);
  g_variant_unref(call->reply);
  call->reply = nullptr;
  return out;
}

}  // namespace murmex::test
