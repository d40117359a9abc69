#include "app/context.h"

namespace murmex::app {

std::string content_security_policy() {
  // Pages of a custom scheme have an opaque origin, so 'self' alone does not
  // name them: the application's own origin is spelt out. The update
  // manifest and the changelog are the only outside fetches.
  const std::string self = "'self' murmex://localhost";
  return "default-src " + self + "; " +
         "script-src " + self + "; " +
         "font-src " + self + "; " +
         "style-src " + self + " 'unsafe-inline'; " +
         "img-src " + self + " data:; " +
         "media-src " + self + "; " +
         "connect-src " + self + " https://murmex.app https://raw.githubusercontent.com; " +
         "object-src 'none'; base-uri 'self'; frame-ancestors 'none'";
}

fw::WindowConfig main_window_config() {
  fw::WindowConfig c;
  c.label = "main";
  c.page = "index.html";
  // The title bar is the window manager's here; an empty title reads "Unnamed Window".
  c.title = "murmex";
  c.width = 1120;
  c.height = 800;
  c.min_width = 1080;
  c.min_height = 780;
  c.center = true;
  c.resizable = true;
  c.decorations = true;
  c.transparent = false;
  c.always_on_top = false;
  c.visible = true;
  c.focused = true;
  c.visible_on_all_workspaces = false;
  c.shadow = true;
  return c;
}

fw::WindowConfig pill_window_config() {
  fw::WindowConfig c;
  c.label = "pill";
  c.page = "pill.html";
  c.title = "Murmex Pill";
  c.width = 240;
  c.height = 140;
  c.resizable = false;
  c.visible = false;
  c.transparent = true;
  c.decorations = false;
  c.always_on_top = true;
  c.focused = false;
  c.visible_on_all_workspaces = true;
  c.skip_taskbar = true;
  c.shadow = false;
  return c;
}

fw::Context build_context() {
  fw::Context ctx;
  ctx.product_name = kProductName;
  ctx.version = kAppVersion;
  ctx.identifier = kIdentifier;
  ctx.content_security_policy = content_security_policy();
  ctx.windows = {main_window_config()};
  ctx.assets = fw::default_resolver();
  return ctx;
}

}  // namespace murmex::app
