#pragma once
// A status icon with a menu, shown through the desktop's StatusNotifier host
// (libayatana-appindicator). Creation fails cleanly when the desktop has no
// tray host at all.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "framework/types.h"

namespace murmex::fw {

struct TrayMenuItem {
  std::string id;
  std::string text;
  bool separator = false;
  bool enabled = true;
};

enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Up, Down };

struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  Kind kind = Kind::Click;
  MouseButton button = MouseButton::Left;
  ButtonState state = ButtonState::Up;
};

struct TrayConfig {
  std::string id;
  std::vector<uint8_t> rgba;  // width * height * 4 bytes
  int width = 32;
  int height = 32;
  // A template picture takes the panel's text colour. It is published as the
  // symbolic icon "<id>-symbolic" drawn from `symbolic_svg`, which follows the
  // freedesktop convention (paths the host fills with its foreground colour).
  bool icon_as_template = false;
  std::string symbolic_svg;
  std::string tooltip;
  std::vector<TrayMenuItem> menu;
  bool menu_on_left_click = true;
  // Both called on the main thread.
  std::function<void(const std::string& item_id)> on_menu_event;
  std::function<void(const TrayIconEvent&)> on_icon_event;
};

// Whether a tray host can show an icon: a StatusNotifierWatcher on the
// session bus, or an XEmbed tray manager on the display.
Outcome tray_host_available();

// Calls `appeared` on the main thread each time a StatusNotifier host takes
// the watcher's name on the session bus (at once when one already holds it),
// so an icon refused for want of a host can be made when the panel starts
// after us. Main thread; the watch lasts as long as the process.
void watch_tray_hosts(std::function<void()> appeared);

class TrayIcon : public std::enable_shared_from_this<TrayIcon> {
 public:
  ~TrayIcon();
  const std::string& id() const { return config_.id; }
  // Any thread.
  Outcome set_visible(bool visible);
  bool visible() const { return visible_; }
  // Runs the menu handler as if the user had picked the item (main thread).
  void activate_menu_item(const std::string& item_id);
  std::vector<TrayMenuItem> menu_items() const { return config_.menu; }

  // Main thread: builds the indicator. Use Application::add_tray.
  static std::expected<std::shared_ptr<TrayIcon>, std::string> create(TrayConfig config,
                                                                      const std::string& icon_dir);

 private:
  explicit TrayIcon(TrayConfig config) : config_(std::move(config)) {}
  void build_indicator();
  void keep_connected();
  void check_connected_later();
  TrayConfig config_;
  std::string icon_name_;
  std::string icon_dir_;
  void* indicator_ = nullptr;  // AppIndicator*
  void* menu_ = nullptr;       // GtkMenu*, ours for the process's life
  bool visible_ = true;
  bool watcher_present_ = false;
  bool check_pending_ = false;
  int rebuilds_ = 0;
  friend class Application;
};

}  // namespace murmex::fw
