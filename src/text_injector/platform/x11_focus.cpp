// The focused window's class, read from the X server over XCB (errors come
// back as values, so a window that vanishes meanwhile is harmless).
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "text_injector/platform/platform.h"

namespace murmex::text_injector::platform {

namespace {

struct Free {
  void operator()(void* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, Free>;

// WM_CLASS holds "instance\0class\0".
bool read_class(xcb_connection_t* c, xcb_window_t w, std::string& instance, std::string& klass) {
  Reply<xcb_get_property_reply_t> r(
      xcb_get_property_reply(c, xcb_get_property(c, 0, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256), nullptr));
  if (!r || r->format != 8 || xcb_get_property_value_length(r.get()) <= 0) return false;
  const auto* data = static_cast<const char*>(xcb_get_property_value(r.get()));
  const std::string value(data, static_cast<size_t>(xcb_get_property_value_length(r.get())));
  const auto nul = value.find('\0');
  instance = value.substr(0, nul);
  klass = nul == std::string::npos ? "" : value.substr(nul + 1, value.find('\0', nul + 1) - nul - 1);
  return true;
}

// The class of the window or of its nearest ancestor that has one (the focus
// often sits on a child of the application's top-level window). Java keeps
// the focus on a focus proxy, a child with a class of its own: it tells a
// Java window, and the application's class is its parent's.
bool class_of(xcb_connection_t* c, xcb_window_t w, FocusedApp& app) {
  for (int depth = 0; w != XCB_WINDOW_NONE && depth < 32; ++depth) {
    std::string instance, klass;
    if (read_class(c, w, instance, klass)) {
      if (java_class(instance, klass)) app.java = true;
      if (!java_focus_proxy(instance, klass)) {
        app.instance = instance;
        app.klass = klass;
        return true;
      }
    }
    Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr));
    if (!tree || tree->parent == tree->root || tree->parent == XCB_WINDOW_NONE) break;
    w = tree->parent;
  }
  return app.java;
}

xcb_window_t active_window(xcb_connection_t* c, xcb_window_t root) {
  static constexpr char kName[] = "_NET_ACTIVE_WINDOW";
  Reply<xcb_intern_atom_reply_t> atom(
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, sizeof kName - 1, kName), nullptr));
  if (!atom || atom->atom == XCB_ATOM_NONE) return XCB_WINDOW_NONE;
  Reply<xcb_get_property_reply_t> r(
      xcb_get_property_reply(c, xcb_get_property(c, 0, root, atom->atom, XCB_ATOM_WINDOW, 0, 1), nullptr));
  if (!r || r->format != 32 || xcb_get_property_value_length(r.get()) != 4) return XCB_WINDOW_NONE;
  return *static_cast<const xcb_window_t*>(xcb_get_property_value(r.get()));
}

}  // namespace

std::optional<FocusedApp> focused_app() {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return std::nullopt;
  int screen_number = 0;
  xcb_connection_t* c = xcb_connect(nullptr, &screen_number);
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return std::nullopt;
  }
  xcb_window_t root = XCB_WINDOW_NONE;
  auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; it.rem && i < screen_number; ++i) xcb_screen_next(&it);
  if (it.rem) root = it.data->root;

  FocusedApp app;
  Reply<xcb_get_input_focus_reply_t> focus(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  bool found = focus && focus->focus != XCB_WINDOW_NONE && focus->focus != XCB_INPUT_FOCUS_POINTER_ROOT &&
               focus->focus != root && class_of(c, focus->focus, app);
  // Some window managers keep the focus on their own frame: ask for the
  // active client instead.
  if (!found && root != XCB_WINDOW_NONE) found = class_of(c, active_window(c, root), app);
  xcb_disconnect(c);
  if (!found) return std::nullopt;
  return app;
}

PasteChord focused_paste_chord() {
  auto app = focused_app();
  return app ? paste_chord_for_class(app->instance, app->klass) : PasteChord::CtrlV;
}

bool focused_app_must_paste(std::string_view text) {
  // Only texts that typing cannot carry need the window's class.
  if (!beyond_16_bits(text)) return false;
  auto app = focused_app();
  return app && app->java;
}

}  // namespace murmex::text_injector::platform
