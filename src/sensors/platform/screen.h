#pragma once
// What window-context capture needs from the windowing system: the window
// list with focus and minimised flags, the display list, and pixel captures.
// Every query can fail on its own; callers decide what a failure means.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace murmex {

// 8-bit RGBA pixels, row-major, no padding (width * 4 bytes per row).
struct RgbaImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> pixels;
};

class PlatformWindow {
 public:
  virtual ~PlatformWindow() = default;
  virtual std::expected<bool, std::string> is_minimized() = 0;
  virtual std::expected<bool, std::string> is_focused() = 0;
  virtual std::expected<std::string, std::string> title() = 0;
  virtual std::expected<uint32_t, std::string> width() = 0;
  virtual std::expected<uint32_t, std::string> height() = 0;
  virtual std::expected<RgbaImage, std::string> capture_image() = 0;
};

class PlatformMonitor {
 public:
  virtual ~PlatformMonitor() = default;
  virtual std::expected<bool, std::string> is_primary() = 0;
  virtual std::expected<RgbaImage, std::string> capture_image() = 0;
};

class ScreenPlatform {
 public:
  virtual ~ScreenPlatform() = default;
  // Front-most first, as the window manager stacks them.
  virtual std::expected<std::vector<std::unique_ptr<PlatformWindow>>, std::string> windows() = 0;
  virtual std::expected<std::vector<std::unique_ptr<PlatformMonitor>>, std::string> monitors() = 0;
  virtual std::expected<std::unique_ptr<PlatformMonitor>, std::string> monitor_at(int32_t x, int32_t y) = 0;
};

// The X11 session named by $DISPLAY (each call opens its own connection, so
// captures may run on any thread).
std::shared_ptr<ScreenPlatform> make_x11_screen_platform();

}  // namespace murmex
