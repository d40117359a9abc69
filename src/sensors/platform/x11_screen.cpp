// X11 windows and displays over XCB. XCB reports errors per request, so a
// window that vanishes mid-capture is an error value rather than a call into
// a process-wide Xlib error handler (which GTK owns).
#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "sensors/platform/screen.h"

namespace murmex {
namespace {

// XCB hands out replies and errors allocated with malloc, so they must go back through free rather
// than delete.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter>;

// Takes ownership of err and frees it, so callers must not touch the pointer afterwards. It is
// read without a check and must not be null. Codes without a case here keep their number in the
// message.
std::string x_error_text(std::string_view request, xcb_generic_error_t* err) {
  std::string name;
  switch (err->error_code) {
    case XCB_WINDOW: name = "BadWindow"; break;
    case XCB_MATCH: name = "BadMatch"; break;
    case XCB_DRAWABLE: name = "BadDrawable"; break;
    case XCB_ALLOC: name = "BadAlloc"; break;
    case XCB_VALUE: name = "BadValue"; break;
    default: name = "error code " + std::to_string(err->error_code); break;
  }
  std::free(err);
  return "X " + std::string(request) + " failed: " + name;
}

struct Rect {
  int32_t x = 0, y = 0;
  uint32_t width = 0, height = 0;
};

// Intersection of r with the screen; empty when they do not meet.
Rect clip_to(const Rect& r, uint32_t screen_w, uint32_t screen_h) {
  // The sums are made in 64 bits because adding an unsigned width to a negative int32 x would
  // wrap. A window at x = -100 that is 800 wide on a 1920 pixel screen gives x0 = 0 and x1 = 700,
  // so 700 columns remain.
  int64_t x0 = std::max<int64_t>(r.x, 0), y0 = std::max<int64_t>(r.y, 0);
  int64_t x1 = std::min<int64_t>(int64_t(r.x) + r.width, screen_w);
  int64_t y1 = std::min<int64_t>(int64_t(r.y) + r.height, screen_h);
  if (x1 <= x0 || y1 <= y0) return {};
  return {int32_t(x0), int32_t(y0), uint32_t(x1 - x0), uint32_t(y1 - y0)};
}

// One X connection with its screen and a cache of atoms. Windows and monitors hold it by
// shared_ptr, so the connection stays open after the call that listed them returns and closes with
// the last holder.
class Session {
 public:
  static std::expected<std::shared_ptr<Session>, std::string> open() {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) return std::unexpected("no X display: DISPLAY is not set");
    int screen_num = 0;
    xcb_connection_t* conn = xcb_connect(nullptr, &screen_num);
    // xcb_connect reports failure through an error state on the object it returns, and that object
    // still has to be released with xcb_disconnect.
    if (!conn || xcb_connection_has_error(conn)) {
      if (conn) xcb_disconnect(conn);
      return std::unexpected("cannot open X display " + std::string(display));
    }
    auto it = xcb_setup_roots_iterator(xcb_get_setup(conn));
    // Steps to the screen that the display name selected. If the server has fewer screens, rem
    // reaches 0 and the connection is closed before the error is returned.
    for (int i = 0; i < screen_num && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) {
      xcb_disconnect(conn);
      return std::unexpected("X display has no screen " + std::to_string(screen_num));
    }
    return std::shared_ptr<Session>(new Session(conn, it.data));
  }

  ~Session() { xcb_disconnect(conn_); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  xcb_connection_t* conn() const { return conn_; }
  xcb_window_t root() const { return screen_->root; }
  uint32_t screen_width() const { return screen_->width_in_pixels; }
  uint32_t screen_height() const { return screen_->height_in_pixels; }

  // XCB_ATOM_NONE when the server has never heard of the name.
  xcb_atom_t atom(const std::string& name) {
    {
      // The lock covers the map but not the round trip to the server. Two threads may therefore
      // both ask for the same new name, and the later answer overwrites the earlier one.
      std::lock_guard lock(mutex_);
      if (auto it = atoms_.find(name); it != atoms_.end()) return it->second;
    }
    // The 1 means only-if-exists, so a lookup does not create the atom on the server. A NONE
    // answer is cached like any other and lasts as long as this session.
    auto cookie = xcb_intern_atom(conn_, 1, uint16_t(name.size()), name.data());
    Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(conn_, cookie, nullptr));
    xcb_atom_t a = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::lock_guard lock(mutex_);
    atoms_[name] = a;
    return a;
  }

  struct Property {
    xcb_atom_t type = XCB_ATOM_NONE;
    uint8_t format = 0;
    std::vector<uint8_t> data;
    std::vector<uint32_t> values32() const {
      // Data of another format yields an empty list, so callers can test for emptiness instead of
      // checking the format. Copying with memcpy avoids reading 32-bit values through a byte
      // pointer.
      std::vector<uint32_t> out(format == 32 ? data.size() / 4 : 0);
      if (!out.empty()) std::memcpy(out.data(), data.data(), out.size() * 4);
      return out;
    }
  };

  // Absent property: a Property with type NONE.
  std::expected<Property, std::string> property(xcb_window_t w, xcb_atom_t name) {
    Property out;
    // A name the server does not know cannot be set on a window, so this answers "absent" without
    // a request that the server would reject.
    if (name == XCB_ATOM_NONE) return out;
    xcb_generic_error_t* err = nullptr;
    // The 0 after the connection leaves the property in place after reading. The length limit
    // counts 32-bit units, so up to 4 MiB is returned and anything beyond that is cut off.
    auto cookie = xcb_get_property(conn_, 0, w, name, XCB_GET_PROPERTY_TYPE_ANY, 0, 1u << 20);
    Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(conn_, cookie, &err));
    if (err) return std::unexpected(x_error_text("GetProperty", err));
    if (!reply) return std::unexpected("X connection lost");
    out.type = reply->type;
    out.format = reply->format;
    auto len = xcb_get_property_value_length(reply.get());
    auto* p = static_cast<const uint8_t*>(xcb_get_property_value(reply.get()));
    if (len > 0) out.data.assign(p, p + len);
    return out;
  }

  // The caller owns the returned reply and must free it; both callers wrap it in a Reply at once.
  std::expected<xcb_query_tree_reply_t*, std::string> query_tree(xcb_window_t w) {
    xcb_generic_error_t* err = nullptr;
    auto* reply = xcb_query_tree_reply(conn_, xcb_query_tree(conn_, w), &err);
    if (err) return std::unexpected(x_error_text("QueryTree", err));
    if (!reply) return std::unexpected("X connection lost");
    return reply;
  }

  std::expected<RgbaImage, std::string> capture(xcb_drawable_t drawable, const Rect& r);

 private:
  Session(xcb_connection_t* c, xcb_screen_t* s) : conn_(c), screen_(s) {}
  const xcb_visualtype_t* find_visual(xcb_visualid_t id) const;

  xcb_connection_t* conn_;
  // Points into the setup data owned by conn_, so it is valid only until the connection is closed.
  xcb_screen_t* screen_;
  // Guards atoms_; the two pointers above are set once in the constructor.
  std::mutex mutex_;
  std::map<std::string, xcb_atom_t> atoms_;
};

const xcb_visualtype_t* Session::find_visual(xcb_visualid_t id) const {
  for (auto d = xcb_screen_allowed_depths_iterator(screen_); d.rem; xcb_depth_next(&d))
    for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v))
      if (v.data->visual_id == id) return v.data;
  return nullptr;
}

// Extracts one colour from a pixel and scales it to 8 bits. Mask 0xff0000 gives shift 16 and max
// 255, so the value passes through unchanged. A ten-bit mask 0x3ff00000 gives shift 20 and max
// 1023, so 512 becomes 512 * 255 / 1023 = 127.
struct Channel {
  uint32_t mask = 0;
  int shift = 0;
  uint32_t max = 0;
  explicit Channel(uint32_t m) : mask(m) {
    // A zero mask has no set bit for the loop below to find. Leaving max at 0 makes the channel
    // read as 0 and also keeps the division away from zero.
    if (!m) return;
    while (!((m >> shift) & 1u)) ++shift;
    max = m >> shift;
  }
  uint8_t operator()(uint32_t pixel) const {
    if (!max) return 0;
    uint32_t v = (pixel & mask) >> shift;
    return max == 255 ? uint8_t(v) : uint8_t(v * 255u / max);
  }
};

// Reads the area r, in the drawable's own coordinates, and converts it to RGBA using the server's
// pixel layout. The alpha byte is set to 255 whatever the source holds.
std::expected<RgbaImage, std::string> Session::capture(xcb_drawable_t drawable, const Rect& r) {
  if (r.width == 0 || r.height == 0) return std::unexpected("nothing to capture: empty area");
  // The request carries 16-bit sizes and positions, so larger values would be cut by the casts
  // below.
  if (r.width > 0x7fff || r.height > 0x7fff) return std::unexpected("capture area too large");
  xcb_generic_error_t* err = nullptr;
  auto cookie = xcb_get_image(conn_, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, int16_t(r.x), int16_t(r.y),
                              uint16_t(r.width), uint16_t(r.height), ~0u);
  Reply<xcb_get_image_reply_t> reply(xcb_get_image_reply(conn_, cookie, &err));
  if (err) return std::unexpected(x_error_text("GetImage", err));
  if (!reply) return std::unexpected("X connection lost");

  const xcb_setup_t* setup = xcb_get_setup(conn_);
  // Both stay 0 when no format matches the reply's depth. The bpp check below then rejects the
  // image before pad is used as a divisor.
  int bpp = 0, pad = 0;
  for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem; xcb_format_next(&f))
    if (f.data->depth == reply->depth) {
      bpp = f.data->bits_per_pixel;
      pad = f.data->scanline_pad;
    }
  if (bpp != 32 && bpp != 24) return std::unexpected("unsupported pixel format: " + std::to_string(bpp) + " bpp");
  // A reply without a visual is read with the root's visual. If the id is not found on this
  // screen, the usual 8-bit red, green and blue masks set below apply.
  const xcb_visualtype_t* visual = find_visual(reply->visual ? reply->visual : screen_->root_visual);
  uint32_t rm = 0xff0000, gm = 0x00ff00, bm = 0x0000ff;
  if (visual) {
    if (visual->_class != XCB_VISUAL_CLASS_TRUE_COLOR && visual->_class != XCB_VISUAL_CLASS_DIRECT_COLOR)
      return std::unexpected("unsupported visual class");
    rm = visual->red_mask, gm = visual->green_mask, bm = visual->blue_mask;
  }
  const Channel red(rm), green(gm), blue(bm);

  // Rows are padded to a multiple of pad bits. Five pixels at 24 bpp take 120 bits; with a pad of
  // 32 that rounds up to 128, so rows start 16 bytes apart although the pixels fill 15.
  const size_t stride = ((size_t(r.width) * bpp + pad - 1) / pad) * pad / 8;
  const auto* data = xcb_get_image_data(reply.get());
  const size_t len = size_t(xcb_get_image_data_length(reply.get()));
  // Must come before the loop, which reads by stride and height without further bounds checks.
  if (len < stride * r.height) return std::unexpected("short image data from the X server");
  const bool lsb = setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST;
  const int bytes = bpp / 8;

  RgbaImage img;
  img.width = r.width;
  img.height = r.height;
  img.pixels.resize(size_t(r.width) * r.height * 4);
  uint8_t* out = img.pixels.data();
  for (uint32_t y = 0; y < r.height; ++y) {
    const uint8_t* row = data + y * stride;
    for (uint32_t x = 0; x < r.width; ++x) {
      const uint8_t* p = row + size_t(x) * bytes;
      uint32_t px = 0;
      // Assembles the pixel value in the server's byte order, so the masks fit on either kind.
      // Bytes 11 22 33 become 0x332211 when the least significant byte is first, and 0x112233
      // otherwise.
      for (int b = 0; b < bytes; ++b) px |= uint32_t(p[lsb ? b : bytes - 1 - b]) << (8 * b);
      *out++ = red(px);
      *out++ = green(px);
      *out++ = blue(px);
      *out++ = 255;
    }
  }
  return img;
}

// A window as listed by windows(). The focus flag is a snapshot from that moment, while the state,
// title, size and pixels are asked from the server on each call and can fail if the window has
// gone.
class X11Window : public PlatformWindow {
 public:
  X11Window(std::shared_ptr<Session> s, xcb_window_t w, bool focused)
      : session_(std::move(s)), window_(w), focused_(focused) {}

  // Tries three signs in turn: the window manager's hidden state, the older WM_STATE property, and
  // finally whether the window is viewable. An absent property gives an empty list and falls
  // through to the next sign, while a failed request ends the query with an error.
  std::expected<bool, std::string> is_minimized() override {
    auto& s = *session_;
    auto state = s.property(window_, s.atom("_NET_WM_STATE"));
    if (!state) return std::unexpected(state.error());
    const xcb_atom_t hidden = s.atom("_NET_WM_STATE_HIDDEN");
    for (uint32_t a : state->values32())
      if (hidden != XCB_ATOM_NONE && a == hidden) return true;
    auto wm_state = s.property(window_, s.atom("WM_STATE"));
    if (!wm_state) return std::unexpected(wm_state.error());
    if (auto v = wm_state->values32(); !v.empty() && v[0] == 3 /* IconicState */) return true;
    xcb_generic_error_t* err = nullptr;
    Reply<xcb_get_window_attributes_reply_t> attrs(
        xcb_get_window_attributes_reply(s.conn(), xcb_get_window_attributes(s.conn(), window_), &err));
    if (err) return std::unexpected(x_error_text("GetWindowAttributes", err));
    if (!attrs) return std::unexpected("X connection lost");
    // A mapped window inside an unmapped parent is not viewable either, so it also counts as
    // minimized.
    return attrs->map_state != XCB_MAP_STATE_VIEWABLE;
  }

  std::expected<bool, std::string> is_focused() override { return focused_; }

  // Prefers the UTF-8 _NET_WM_NAME and falls back to WM_NAME. A window with neither gives an empty
  // string, not an error. WM_NAME text of other 8-bit types is returned as its raw bytes.
  std::expected<std::string, std::string> title() override {
    auto& s = *session_;
    const xcb_atom_t utf8 = s.atom("UTF8_STRING");
    auto net_name = s.property(window_, s.atom("_NET_WM_NAME"));
    if (!net_name) return std::unexpected(net_name.error());
    if (net_name->type != XCB_ATOM_NONE && net_name->type == utf8 && net_name->format == 8)
      return std::string(net_name->data.begin(), net_name->data.end());
    auto name = s.property(window_, XCB_ATOM_WM_NAME);
    if (!name) return std::unexpected(name.error());
    if (name->type == XCB_ATOM_NONE || name->format != 8) return std::string();
    if (name->type == XCB_ATOM_STRING) {  // Latin-1
      std::string out;
      for (uint8_t c : name->data) {
        if (c < 0x80) {
          out += char(c);
        } else {
          // Latin-1 values equal the first 256 code points, so two UTF-8 bytes are enough: 0xe9
          // becomes 0xc3 0xa9.
          out += char(0xc0 | (c >> 6));
          out += char(0x80 | (c & 0x3f));
        }
      }
      return out;
    }
    return std::string(name->data.begin(), name->data.end());
  }

  std::expected<uint32_t, std::string> width() override {
    auto g = geometry();
    if (!g) return std::unexpected(g.error());
    return g->width;
  }
  std::expected<uint32_t, std::string> height() override {
    auto g = geometry();
    if (!g) return std::unexpected(g.error());
    return g->height;
  }

  std::expected<RgbaImage, std::string> capture_image() override {
    auto& s = *session_;
    auto g = geometry();
    if (!g) return std::unexpected(g.error());
    xcb_generic_error_t* err = nullptr;
    // Geometry is relative to the parent, which is often a window manager's frame, so the window's
    // origin is translated to root coordinates before clipping.
    Reply<xcb_translate_coordinates_reply_t> tr(xcb_translate_coordinates_reply(
        s.conn(), xcb_translate_coordinates(s.conn(), window_, s.root(), 0, 0), &err));
    if (err) return std::unexpected(x_error_text("TranslateCoordinates", err));
    if (!tr) return std::unexpected("X connection lost");
    Rect on_screen{tr->dst_x, tr->dst_y, g->width, g->height};
    Rect visible = clip_to(on_screen, s.screen_width(), s.screen_height());
    // Testing the width is enough, because clip_to returns either an all-zero Rect or one with
    // both sides above zero.
    if (visible.width == 0) return std::unexpected("window is outside the screen");
    // The window's own contents first (composited windows keep theirs even
    // when covered); the screen area it occupies when that is refused.
    Rect local{visible.x - on_screen.x, visible.y - on_screen.y, visible.width, visible.height};
    // Local coordinates count from the window's own corner: a window at x = -100 is read from its
    // column 100.
    auto img = s.capture(window_, local);
    if (img) return img;
    // This reads whatever the screen shows there, including windows on top. The first error is
    // dropped, and a failure here is the one reported.
    return s.capture(s.root(), visible);
  }

 private:
  std::expected<Rect, std::string> geometry() {
    auto& s = *session_;
    xcb_generic_error_t* err = nullptr;
    Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(s.conn(), xcb_get_geometry(s.conn(), window_), &err));
    if (err) return std::unexpected(x_error_text("GetGeometry", err));
    if (!g) return std::unexpected("X connection lost");
    return Rect{g->x, g->y, g->width, g->height};
  }

  std::shared_ptr<Session> session_;
  xcb_window_t window_;
  bool focused_;
};

class X11Monitor : public PlatformMonitor {
 public:
  X11Monitor(std::shared_ptr<Session> s, Rect r, bool primary) : session_(std::move(s)), rect_(r), primary_(primary) {}
  std::expected<bool, std::string> is_primary() override { return primary_; }
  std::expected<RgbaImage, std::string> capture_image() override {
    // A display wholly outside the screen clips to an empty area, which capture turns into an
    // error.
    Rect visible = clip_to(rect_, session_->screen_width(), session_->screen_height());
    return session_->capture(session_->root(), visible);
  }
  const Rect& rect() const { return rect_; }

 private:
  std::shared_ptr<Session> session_;
  Rect rect_;
  bool primary_;
};

class X11ScreenPlatform : public ScreenPlatform {
 public:
  std::expected<std::vector<std::unique_ptr<PlatformWindow>>, std::string> windows() override {
    auto session = Session::open();
    if (!session) return std::unexpected(session.error());
    auto s = *session;
    auto list = client_windows(*s);
    if (!list) return std::unexpected(list.error());
    // Computed once for the whole list. A client counts as focused when it is the focus window or
    // one of its ancestors, since the focus may sit on a child inside it.
    std::set<xcb_window_t> focus_chain = focused_chain(*s);
    std::vector<std::unique_ptr<PlatformWindow>> out;
    for (xcb_window_t w : *list) out.push_back(std::make_unique<X11Window>(s, w, focus_chain.contains(w)));
    return out;
  }

  std::expected<std::vector<std::unique_ptr<PlatformMonitor>>, std::string> monitors() override {
    auto session = Session::open();
    if (!session) return std::unexpected(session.error());
    auto s = *session;
    std::vector<std::unique_ptr<PlatformMonitor>> out;
    for (auto& [rect, primary] : monitor_rects(*s)) out.push_back(std::make_unique<X11Monitor>(s, rect, primary));
    return out;
  }

  std::expected<std::unique_ptr<PlatformMonitor>, std::string> monitor_at(int32_t x, int32_t y) override {
    auto session = Session::open();
    if (!session) return std::unexpected(session.error());
    for (auto& [r, primary] : monitor_rects(**session)) {
      // Right and bottom edges are exclusive: on a display 1920 wide at x = 0, 1919 is inside and
      // 1920 belongs to a neighbour. Where displays overlap, the first one listed wins.
      if (x >= r.x && y >= r.y && int64_t(x) < int64_t(r.x) + r.width && int64_t(y) < int64_t(r.y) + r.height)
        return std::make_unique<X11Monitor>(*session, r, primary);
    }
    return std::unexpected("no display at (" + std::to_string(x) + ", " + std::to_string(y) + ")");
  }

 private:
  // Top-level client windows, front-most first.
  static std::expected<std::vector<xcb_window_t>, std::string> client_windows(Session& s) {
    // The stacking list comes first because it carries the order callers expect. It runs bottom to
    // top and is reversed, while _NET_CLIENT_LIST is kept in the order given. A present but empty
    // list is returned as it is, without trying the next source.
    for (const char* name : {"_NET_CLIENT_LIST_STACKING", "_NET_CLIENT_LIST"}) {
      auto p = s.property(s.root(), s.atom(name));
      if (!p) return std::unexpected(p.error());
      if (p->type == XCB_ATOM_WINDOW && p->format == 32) {
        auto v = p->values32();
        std::vector<xcb_window_t> out(v.begin(), v.end());
        if (std::string_view(name) == "_NET_CLIENT_LIST_STACKING") std::reverse(out.begin(), out.end());
        return out;
      }
    }
    // No window manager: the root's children, top of the stack first.
    auto tree = s.query_tree(s.root());
    if (!tree) return std::unexpected(tree.error());
    Reply<xcb_query_tree_reply_t> reply(*tree);
    auto* children = xcb_query_tree_children(reply.get());
    int n = xcb_query_tree_children_length(reply.get());
    std::vector<xcb_window_t> out;
    // QueryTree lists children bottom to top, hence the backward loop. A child whose attributes
    // cannot be read, such as one just closed, is skipped.
    for (int i = n - 1; i >= 0; --i) {
      Reply<xcb_get_window_attributes_reply_t> attrs(xcb_get_window_attributes_reply(
          s.conn(), xcb_get_window_attributes(s.conn(), children[i]), nullptr));
      // Override-redirect windows are typically menus and tooltips, and input-only windows have no
      // pixels to read.
      if (attrs && !attrs->override_redirect && attrs->_class == XCB_WINDOW_CLASS_INPUT_OUTPUT)
        out.push_back(children[i]);
    }
    return out;
  }

  // The window that has the focus and its ancestors up to the root.
  static std::set<xcb_window_t> focused_chain(Session& s) {
    xcb_window_t focus = XCB_NONE;
    if (auto p = s.property(s.root(), s.atom("_NET_ACTIVE_WINDOW")); p && p->type == XCB_ATOM_WINDOW) {
      if (auto v = p->values32(); !v.empty()) focus = v[0];
    }
    // Reached when the active-window property is missing, unreadable or holds 0. The input focus
    // may also be none or the pointer root, neither of which names a window.
    if (focus == XCB_NONE) {
      Reply<xcb_get_input_focus_reply_t> f(xcb_get_input_focus_reply(s.conn(), xcb_get_input_focus(s.conn()), nullptr));
      if (f && f->focus != XCB_NONE && f->focus != XCB_INPUT_FOCUS_POINTER_ROOT) focus = f->focus;
    }
    std::set<xcb_window_t> chain;
    // The depth limit bounds the number of round trips, because the tree can change while it is
    // being climbed.
    for (int depth = 0; focus != XCB_NONE && focus != s.root() && depth < 64; ++depth) {
      chain.insert(focus);
      auto tree = s.query_tree(focus);
      if (!tree) break;
      Reply<xcb_query_tree_reply_t> reply(*tree);
      focus = reply->parent;
    }
    return chain;
  }

  static std::vector<std::pair<Rect, bool>> monitor_rects(Session& s) {
    std::vector<std::pair<Rect, bool>> out;
    // This reply belongs to the connection's cache and must not be freed, so it is not wrapped in
    // a Reply.
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(s.conn(), &xcb_randr_id);
    if (ext && ext->present) {
      Reply<xcb_randr_query_version_reply_t> ver(
          xcb_randr_query_version_reply(s.conn(), xcb_randr_query_version(s.conn(), 1, 5), nullptr));
      // GetMonitors arrived with RandR 1.5, so older servers use the whole-screen fallback below.
      if (ver && (ver->major_version > 1 || ver->minor_version >= 5)) {
        Reply<xcb_randr_get_monitors_reply_t> mons(
            xcb_randr_get_monitors_reply(s.conn(), xcb_randr_get_monitors(s.conn(), s.root(), 1), nullptr));
        if (mons) {
          for (auto it = xcb_randr_get_monitors_monitors_iterator(mons.get()); it.rem;
               xcb_randr_monitor_info_next(&it)) {
            const auto* m = it.data;
            out.push_back({Rect{m->x, m->y, m->width, m->height}, m->primary != 0});
          }
        }
      }
    }
    // Without RandR monitors the whole screen is the one display.
    if (out.empty()) out.push_back({Rect{0, 0, s.screen_width(), s.screen_height()}, true});
    return out;
  }
};

}  // namespace

std::shared_ptr<ScreenPlatform> make_x11_screen_platform() { return std::make_shared<X11ScreenPlatform>(); }

}  // namespace murmex
