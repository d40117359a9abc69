#pragma once
// A minimal tray host of ours: owns org.kde.StatusNotifierWatcher on the
// session bus through a connection of its own and records the items that
// register. Its calls are answered while the caller's thread turns the default
// GLib main context (wait_until does). Destroying it releases the name, as a
// panel that quits does.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gio/gio.h>

namespace murmex::test {

class StatusNotifierHost {
 public:
  StatusNotifierHost();
  ~StatusNotifierHost();
  StatusNotifierHost(const StatusNotifierHost&) = delete;
  StatusNotifierHost& operator=(const StatusNotifierHost&) = delete;

  bool owned() const { return owned_; }

  struct Item {
    std::string sender;  // the item's unique bus name
    std::string path;    // the object path (or service name) it registered
  };
  const std::vector<Item>& registered() const { return registered_; }

  // The process id behind a bus name, or -1.
  long pid_of(const std::string& bus_name) const;
  // A string property of a registered item, as a tray host reads it, or
  // "<error text>".
  std::string item_property(const Item& item, const char* name);

 private:
  GDBusConnection* bus_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  bool owned_ = false;
  std::vector<Item> registered_;
};

// Turns the default main context until pred holds or the time is up.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout);

}  // namespace murmex::test
