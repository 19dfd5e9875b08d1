// The X11 back end: xcb for the connection, windows and RandR displays,
// xkbcommon-x11 for the keymap the server holds (kept current through XKB
// state events) with compose sequences, XInput 2 for precise scrolling, and
// xcb-cursor for the theme's cursor shapes; selections, drops and the
// portal's file chooser in units of their own. The loop watches one epoll
// descriptor holding the connection, the bus, a timer for the deadlines of
// transfers and an event for work queued to run on the next turn.
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <xcb/xcb_cursor.h>
#include <xcb/xinput.h>
#define explicit explicit_  // xkb.h names a field "explicit"
#include <xcb/xkb.h>
#undef explicit
#include <xkbcommon/xkbcommon-compose.h>
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "desktop/ui/platform/platform.hpp"
#include "desktop/ui/platform/portal.hpp"
#include "desktop/ui/platform/x11_drop.hpp"
#include "desktop/ui/platform/x11_selection.hpp"
#include "desktop/ui/platform/x11_xim.hpp"
#include "kelm/base/latency_trace.hpp"

namespace ui {

namespace {

// Key words for the keysyms that type no text of their own.
std::string key_word(xkb_keysym_t sym) {
  switch (sym) {
    case XKB_KEY_Return: case XKB_KEY_KP_Enter: return "enter";
    case XKB_KEY_Escape: return "escape";
    case XKB_KEY_BackSpace: return "backspace";
    case XKB_KEY_Tab: case XKB_KEY_ISO_Left_Tab: return "tab";
    case XKB_KEY_space: return "space";
    case XKB_KEY_Left: return "left";
    case XKB_KEY_Right: return "right";
    case XKB_KEY_Up: return "up";
    case XKB_KEY_Down: return "down";
    case XKB_KEY_Home: return "home";
    case XKB_KEY_End: return "end";
    case XKB_KEY_Page_Up: return "pageup";
    case XKB_KEY_Page_Down: return "pagedown";
    case XKB_KEY_Insert: return "insert";
    case XKB_KEY_Delete: return "delete";
    case XKB_KEY_Shift_L: case XKB_KEY_Shift_R: return "shift";
    case XKB_KEY_Control_L: case XKB_KEY_Control_R: return "control";
    case XKB_KEY_Alt_L: case XKB_KEY_Alt_R: return "alt";
    case XKB_KEY_Super_L: case XKB_KEY_Super_R: return "super";
    default: break;
  }
  if (sym >= XKB_KEY_F1 && sym <= XKB_KEY_F35) return "f" + std::to_string(sym - XKB_KEY_F1 + 1);
  uint32_t cp = xkb_keysym_to_utf32(xkb_keysym_to_lower(sym));
  if (cp >= 0x20 && cp != 0x7f) {
    char buf[8];
    int n = xkb_keysym_to_utf8(xkb_keysym_to_lower(sym), buf, sizeof buf);
    if (n > 1) return std::string(buf, size_t(n - 1));
  }
  char name[64];
  if (xkb_keysym_get_name(sym, name, sizeof name) > 0) {
    std::string s = name;
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
  }
  return {};
}

class X11Platform;

class X11Window final : public Window {
 public:
  X11Window(X11Platform& p, xcb_window_t id, WindowHandler& h, Rect bounds, float scale)
      : platform_(p), id_(id), handler_(h), bounds_(bounds), restore_(bounds), scale_(scale) {}
  ~X11Window() override;
  void set_title(const std::string& title) override;
  void request_frame() override { frame_requested_ = true; }
  void set_cursor(CursorShape shape) override;
  void set_maximized(bool on) override;
  void set_fullscreen(bool on) override;
  void minimize() override;
  bool visible() const override { return mapped_ && !hidden_; }
  Rect bounds() const override { return bounds_; }
  BoundsState bounds_state() const override { return {restore_, maximized_ && !fullscreen_}; }
  float scale() const override { return scale_; }
  std::optional<NativeSurface> native_surface() const override;
  std::string handle() const override;
  void set_ime_spot(Rect caret) override;

  X11Platform& platform_;
  xcb_window_t id_;
  WindowHandler& handler_;
  Rect bounds_;
  // The last bounds seen while neither maximized nor full screen.
  Rect restore_;
  bool maximized_ = false, fullscreen_ = false;
  // Unmapped, or minimised by the window manager (_NET_WM_STATE_HIDDEN).
  bool mapped_ = false, hidden_ = false;
  float scale_;
  bool frame_requested_ = true;
  std::optional<CursorShape> cursor_;
  // In a window manager's frame: the server's own configure events then
  // give the place in the frame, not on the screen.
  bool framed_ = false;
  // Opened at a place of ours: once the window manager says how wide its
  // frame is, the frame is kept inside the work area.
  bool fit_pending_ = false;
};

class X11Platform final : public Platform {
 public:
  ~X11Platform() override;
  kelm::Result<void> connect(const std::string& display);

  std::vector<Display> displays() override;
  kelm::Result<std::unique_ptr<Window>> open_window(const WindowOptions& options, WindowHandler& handler) override;
  int fd() const override { return epoll_; }
  bool lost() const override { return conn_ && xcb_connection_has_error(conn_); }
  void dispatch() override;

  void write_clipboard(Selection which, std::vector<ClipboardItem> items) override;
  void read_clipboard(Selection which, std::function<void(kelm::Result<std::vector<ClipboardItem>>)> done) override;
  void pick_paths(Window& parent, const PickOptions& o, std::function<void(PickResult)> done) override;
  void pick_save_path(Window& parent, const SaveOptions& o, std::function<void(PickResult)> done) override;

  xcb_atom_t atom(const char* name) { return (*atoms_)(name); }
  void send_state(xcb_window_t w, bool on, xcb_atom_t a, xcb_atom_t b);
  // Reads the window manager's _NET_WM_STATE of w; whether it changed.
  bool read_state(X11Window& w);
  // The window became visible or hidden: its handler is told, and a window
  // shown again draws.
  void shown(X11Window& w) {
    // Marked for a look from outside: from a "window hidden" mark on, until
    // "window shown", no frame of the window is drawn.
    kelm::latency::mark(w.visible() ? "window shown" : "window hidden");
    w.handler_.on_visibility(w.visible());
    if (w.visible()) w.frame_requested_ = true;
  }
  void forget(X11Window* w);
  // The window moved (and made smaller, no smaller than its minimum) just
  // far enough that its frame lies in the work area of the display it is
  // most on; nothing when the window manager gives no frame extents.
  void fit_to_work_area(X11Window& w);
  // _NET_WORKAREA of the current desktop, in pixels of the root.
  std::optional<Rect> work_area();
  // Where the window's top-left corner lies on the root, in pixels.
  std::optional<Point> root_origin(xcb_window_t w);
  // Runs fn on the loop's next turn.
  void later(std::function<void()> fn);
  std::unique_ptr<x11::InputMethod> im_;

  xcb_connection_t* conn_ = nullptr;
  xcb_screen_t* screen_ = nullptr;
  xcb_cursor_context_t* cursors_ = nullptr;
  std::map<CursorShape, xcb_cursor_t> cursor_ids_;
  std::map<xcb_window_t, X11Window*> windows_;
  float scale_ = 1;

 private:
  void handle(xcb_generic_event_t* ev);
  // from_im: a key the input method gave back, not to be sent to it again.
  void handle_key(xcb_key_press_event_t* ev, bool down, bool from_im = false);
  void handle_xkb(xcb_generic_event_t* ev);
  void handle_xinput(xcb_ge_generic_event_t* ev);
  // A button press or release of either event kind: wheel notches scroll.
  void button(X11Window* w, int detail, bool press, Point pos);
  kelm::Result<void> load_keymap();
  void read_scale();
  X11Window* window(xcb_window_t id) {
    auto it = windows_.find(id);
    return it == windows_.end() ? nullptr : it->second;
  }
  uint8_t mods() const;
  // The bus joins the descriptors watched once it is open, and the timer
  // is set for the nearest deadline.
  void watch_bus();
  void arm_timer();

  std::unique_ptr<x11::Atoms> atoms_, side_atoms_;
  // A second connection for the selections and the input method: the
  // renderer's present thread reads the main one, and the events it reads
  // meanwhile wait in xcb's queue without waking the loop, which would leave
  // a transfer or the input method's answer unheard until the next input.
  xcb_connection_t* side_ = nullptr;
  std::unique_ptr<x11::Selections> selections_;
  std::unique_ptr<x11::DropTarget> drop_;
  std::unique_ptr<FileChooserPortal> portal_;
  int epoll_ = -1, timer_ = -1, kick_ = -1, bus_fd_ = -1;
  short bus_events_ = 0;
  std::vector<std::function<void()>> later_;
  // The server time of the last input, which takes selections.
  xcb_timestamp_t last_time_ = XCB_CURRENT_TIME;

  uint8_t xkb_event_ = 0;
  uint8_t xinput_opcode_ = 0;
  int32_t keyboard_ = -1;
  xkb_context* xkb_ = nullptr;
  xkb_keymap* keymap_ = nullptr;
  xkb_state* state_ = nullptr;
  xkb_compose_table* compose_table_ = nullptr;
  xkb_compose_state* compose_ = nullptr;
  // A locale's compose table is thousands of lines to parse: it is read on
  // a thread of its own once the first frame is drawn (at start it would
  // only take a core from the first frame), with a context of its own (a
  // context is not to be shared between threads), and taken before the
  // first key is looked at, which reads it there and then if nothing did.
  // The thread writes compose_read_ alone until it is joined; the join
  // orders that before compose_ready reads it.
  std::string compose_locale_;
  bool compose_started_ = false;
  std::thread compose_reader_;
  xkb_compose_table* compose_read_ = nullptr;
  void compose_start();
  void compose_ready();
  std::set<xcb_keycode_t> down_;
  // Precise scrolling: per device and valuator, the increment and last value.
  struct ScrollAxis {
    bool vertical;
    double increment;
    std::optional<double> last;
  };
  std::map<std::pair<uint16_t, uint16_t>, ScrollAxis> scroll_axes_;
  bool xinput_ = false;
};

kelm::Result<void> X11Platform::connect(const std::string& display) {
  int screen_num = 0;
  conn_ = xcb_connect(display.empty() ? nullptr : display.c_str(), &screen_num);
  if (!conn_ || xcb_connection_has_error(conn_)) {
    if (conn_) xcb_disconnect(conn_);
    conn_ = nullptr;
    return kelm::fail("cannot connect to the X server" + (display.empty() ? std::string() : " " + display));
  }
  auto it = xcb_setup_roots_iterator(xcb_get_setup(conn_));
  for (int i = 0; i < screen_num && it.rem; i++) xcb_screen_next(&it);
  screen_ = it.data;
  atoms_ = std::make_unique<x11::Atoms>(conn_);
  auto later = [this](std::function<void()> fn) { this->later(std::move(fn)); };
  side_ = xcb_connect(display.empty() ? nullptr : display.c_str(), nullptr);
  if (xcb_connection_has_error(side_)) return kelm::fail("cannot connect to the X server a second time");
  auto side_screen = xcb_setup_roots_iterator(xcb_get_setup(side_));
  for (int i = 0; i < screen_num && side_screen.rem; i++) xcb_screen_next(&side_screen);
  side_atoms_ = std::make_unique<x11::Atoms>(side_);
  selections_ = std::make_unique<x11::Selections>(side_, side_screen.data, *side_atoms_, later);
  drop_ = std::make_unique<x11::DropTarget>(conn_, screen_, *atoms_, *selections_);
  portal_ = std::make_unique<FileChooserPortal>(later);
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  timer_ = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  kick_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (epoll_ < 0 || timer_ < 0 || kick_ < 0) return kelm::fail("cannot watch the X connection");
  for (int f : {xcb_get_file_descriptor(conn_), xcb_get_file_descriptor(side_), timer_, kick_}) {
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.fd = f;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, f, &e);
  }
  if (auto r = load_keymap(); !r) return r;
  im_ = x11::InputMethod::from_environment(
      side_, screen_num,
      {[this](xcb_window_t id) -> WindowHandler* {
         X11Window* w = window(id);
         return w ? &w->handler_ : nullptr;
       },
       [this](xcb_key_press_event_t* ev) { handle_key(ev, (ev->response_type & 0x7f) == XCB_KEY_PRESS, true); }});
  if (xcb_cursor_context_new(conn_, screen_, &cursors_) < 0) cursors_ = nullptr;
  read_scale();

  // XInput 2.1 or later reports precise scroll deltas through valuators.
  if (auto* ext = xcb_get_extension_data(conn_, &xcb_input_id); ext && ext->present) {
    auto* v = xcb_input_xi_query_version_reply(conn_, xcb_input_xi_query_version(conn_, 2, 2), nullptr);
    if (v && (v->major_version > 2 || (v->major_version == 2 && v->minor_version >= 1))) {
      xinput_ = true;
      xinput_opcode_ = ext->major_opcode;
      auto* devs = xcb_input_xi_query_device_reply(conn_, xcb_input_xi_query_device(conn_, XCB_INPUT_DEVICE_ALL_MASTER), nullptr);
      if (devs) {
        for (auto di = xcb_input_xi_query_device_infos_iterator(devs); di.rem; xcb_input_xi_device_info_next(&di)) {
          for (auto ci = xcb_input_xi_device_info_classes_iterator(di.data); ci.rem; xcb_input_device_class_next(&ci)) {
            if (ci.data->type != XCB_INPUT_DEVICE_CLASS_TYPE_SCROLL) continue;
            auto* sc = reinterpret_cast<xcb_input_scroll_class_t*>(ci.data);
            double inc = sc->increment.integral + sc->increment.frac / 4294967296.0;
            scroll_axes_[{di.data->deviceid, sc->number}] = {sc->scroll_type == XCB_INPUT_SCROLL_TYPE_VERTICAL,
                                                             inc == 0 ? 1 : inc, std::nullopt};
          }
        }
        std::free(devs);
      }
    }
    std::free(v);
  }
  return {};
}

kelm::Result<void> X11Platform::load_keymap() {
  uint8_t base = 0;
  if (!xkb_x11_setup_xkb_extension(conn_, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                   XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, &base, nullptr))
    return kelm::fail("the X server has no keyboard extension");
  xkb_event_ = base;
  xkb_ = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  keyboard_ = xkb_x11_get_core_keyboard_device_id(conn_);
  if (!xkb_ || keyboard_ < 0) return kelm::fail("cannot read the keyboard");
  keymap_ = xkb_x11_keymap_new_from_device(xkb_, conn_, keyboard_, XKB_KEYMAP_COMPILE_NO_FLAGS);
  if (!keymap_) return kelm::fail("cannot read the server's keymap");
  state_ = xkb_x11_state_new_from_device(keymap_, conn_, keyboard_);
  const char* locale = std::setlocale(LC_CTYPE, nullptr);
  if (const char* env = std::getenv("LC_ALL"); env && *env) locale = env;
  else if (const char* env2 = std::getenv("LC_CTYPE"); env2 && *env2) locale = env2;
  else if (const char* env3 = std::getenv("LANG"); env3 && *env3) locale = env3;
  compose_locale_ = locale ? locale : "C";
  uint16_t events = XCB_XKB_EVENT_TYPE_NEW_KEYBOARD_NOTIFY | XCB_XKB_EVENT_TYPE_MAP_NOTIFY | XCB_XKB_EVENT_TYPE_STATE_NOTIFY;
  uint16_t map_parts = XCB_XKB_MAP_PART_KEY_TYPES | XCB_XKB_MAP_PART_KEY_SYMS | XCB_XKB_MAP_PART_MODIFIER_MAP |
                       XCB_XKB_MAP_PART_EXPLICIT_COMPONENTS | XCB_XKB_MAP_PART_KEY_ACTIONS |
                       XCB_XKB_MAP_PART_VIRTUAL_MODS | XCB_XKB_MAP_PART_VIRTUAL_MOD_MAP;
  xcb_xkb_select_events(conn_, uint16_t(keyboard_), events, 0, events, map_parts, map_parts, nullptr);
  // Held keys repeat as presses without releases in between.
  xcb_xkb_per_client_flags(conn_, uint16_t(keyboard_), XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT,
                           XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT, 0, 0, 0);
  return {};
}

void X11Platform::read_scale() {
  // Xft.dpi in the resource database is how X desktops say how large to draw.
  auto cookie = xcb_get_property(conn_, 0, screen_->root, XCB_ATOM_RESOURCE_MANAGER, XCB_ATOM_STRING, 0, 1 << 16);
  auto* r = xcb_get_property_reply(conn_, cookie, nullptr);
  if (!r) return;
  std::string db(static_cast<const char*>(xcb_get_property_value(r)), size_t(xcb_get_property_value_length(r)));
  std::free(r);
  size_t at = db.find("Xft.dpi:");
  if (at == std::string::npos) return;
  double dpi = std::atof(db.c_str() + at + 8);
  if (dpi >= 48 && dpi <= 960) scale_ = float(dpi / 96.0);
}

void X11Platform::compose_start() {
  if (std::exchange(compose_started_, true)) return;
  compose_reader_ = std::thread([this] {
    xkb_context* own = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    if (!own) return;
    compose_read_ = xkb_compose_table_new_from_locale(own, compose_locale_.c_str(), XKB_COMPOSE_COMPILE_NO_FLAGS);
    xkb_context_unref(own);  // the table keeps its own reference
  });
}

void X11Platform::compose_ready() {
  compose_start();
  if (!compose_reader_.joinable()) return;
  compose_reader_.join();
  compose_table_ = compose_read_;
  if (compose_table_) compose_ = xkb_compose_state_new(compose_table_, XKB_COMPOSE_STATE_NO_FLAGS);
}

X11Platform::~X11Platform() {
  if (compose_reader_.joinable()) compose_ready();
  im_.reset();
  portal_.reset();
  drop_.reset();
  selections_.reset();
  if (side_) xcb_disconnect(side_);
  for (int f : {epoll_, timer_, kick_})
    if (f >= 0) close(f);
  if (conn_) {
    for (auto& [shape, id] : cursor_ids_) xcb_free_cursor(conn_, id);
    if (cursors_) xcb_cursor_context_free(cursors_);
    xcb_disconnect(conn_);
  }
  if (compose_) xkb_compose_state_unref(compose_);
  if (compose_table_) xkb_compose_table_unref(compose_table_);
  if (state_) xkb_state_unref(state_);
  if (keymap_) xkb_keymap_unref(keymap_);
  if (xkb_) xkb_context_unref(xkb_);
}

std::vector<Display> X11Platform::displays() {
  std::vector<Display> out;
  auto* r = xcb_randr_get_monitors_reply(conn_, xcb_randr_get_monitors(conn_, screen_->root, 1), nullptr);
  if (r) {
    uint32_t n = 0;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(r); it.rem; xcb_randr_monitor_info_next(&it)) {
      auto* m = it.data;
      std::string name;
      if (auto* an = xcb_get_atom_name_reply(conn_, xcb_get_atom_name(conn_, m->name), nullptr)) {
        name.assign(xcb_get_atom_name_name(an), size_t(xcb_get_atom_name_name_length(an)));
        std::free(an);
      }
      out.push_back({++n, name, {m->x / scale_, m->y / scale_, m->width / scale_, m->height / scale_}, scale_,
                     m->primary != 0, std::nullopt, {}});
    }
    std::free(r);
  }
  if (out.empty())  // no RandR monitors: the whole screen is one display
    out.push_back({1, "screen", {0, 0, screen_->width_in_pixels / scale_, screen_->height_in_pixels / scale_}, scale_,
                   true, std::nullopt, {}});
  if (std::none_of(out.begin(), out.end(), [](auto& d) { return d.primary; })) out[0].primary = true;
  // One work area spans every monitor: each display's is its share of it,
  // or all of it where the two do not meet.
  std::optional<Rect> area = work_area();
  for (auto& d : out) {
    d.work_area = d.bounds;
    if (!area) continue;
    const Rect a{area->x / scale_, area->y / scale_, area->w / scale_, area->h / scale_};
    const float x0 = std::max(a.x, d.bounds.x), y0 = std::max(a.y, d.bounds.y);
    const float x1 = std::min(a.x + a.w, d.bounds.x + d.bounds.w), y1 = std::min(a.y + a.h, d.bounds.y + d.bounds.h);
    if (x1 > x0 && y1 > y0) d.work_area = {x0, y0, x1 - x0, y1 - y0};
  }
  return out;
}

std::optional<Rect> X11Platform::work_area() {
  std::uint32_t desktop = 0;
  auto current = xcb_get_property(conn_, 0, screen_->root, atom("_NET_CURRENT_DESKTOP"), XCB_ATOM_CARDINAL, 0, 1);
  auto areas = xcb_get_property(conn_, 0, screen_->root, atom("_NET_WORKAREA"), XCB_ATOM_CARDINAL, 0, 4 * 64);
  if (auto* r = xcb_get_property_reply(conn_, current, nullptr)) {
    if (r->format == 32 && xcb_get_property_value_length(r) >= 4) desktop = *static_cast<std::uint32_t*>(xcb_get_property_value(r));
    std::free(r);
  }
  std::optional<Rect> out;
  if (auto* r = xcb_get_property_reply(conn_, areas, nullptr)) {
    const int n = r->format == 32 ? xcb_get_property_value_length(r) / 16 : 0;
    if (n > 0) {
      // A desktop past the list (a manager that publishes one area for all)
      // takes the first.
      const auto* v = static_cast<std::uint32_t*>(xcb_get_property_value(r)) + 4 * (desktop < std::uint32_t(n) ? desktop : 0);
      if (v[2] > 0 && v[3] > 0)
        out = Rect{float(std::int32_t(v[0])), float(std::int32_t(v[1])), float(v[2]), float(v[3])};
    }
    std::free(r);
  }
  return out;
}

std::optional<Point> X11Platform::root_origin(xcb_window_t w) {
  auto* r = xcb_translate_coordinates_reply(conn_, xcb_translate_coordinates(conn_, w, screen_->root, 0, 0), nullptr);
  if (!r) return std::nullopt;
  Point p{float(r->dst_x), float(r->dst_y)};
  std::free(r);
  return p;
}

void X11Platform::fit_to_work_area(X11Window& w) {
  w.fit_pending_ = false;
  if (w.maximized_ || w.fullscreen_) return;
  auto* r = xcb_get_property_reply(
      conn_, xcb_get_property(conn_, 0, w.id_, atom("_NET_FRAME_EXTENTS"), XCB_ATOM_CARDINAL, 0, 4), nullptr);
  if (!r) return;
  std::uint32_t e[4] = {};  // left, right, top, bottom
  const bool known = r->format == 32 && xcb_get_property_value_length(r) >= 16;
  if (known) std::memcpy(e, xcb_get_property_value(r), sizeof e);
  std::free(r);
  auto* g = xcb_get_geometry_reply(conn_, xcb_get_geometry(conn_, w.id_), nullptr);
  auto origin = root_origin(w.id_);
  if (!known || !g || !origin) return std::free(g);
  const float l = float(e[0]), right = float(e[1]), t = float(e[2]), b = float(e[3]);
  Rect outer{origin->x - l, origin->y - t, float(g->width) + l + right, float(g->height) + t + b};
  std::free(g);
  // The display the frame is most on.
  std::optional<Rect> area;
  float most = -1;
  for (const Display& d : displays()) {
    const Rect a{d.work_area.x * scale_, d.work_area.y * scale_, d.work_area.w * scale_, d.work_area.h * scale_};
    const Rect db{d.bounds.x * scale_, d.bounds.y * scale_, d.bounds.w * scale_, d.bounds.h * scale_};
    const float ox = std::min(outer.x + outer.w, db.x + db.w) - std::max(outer.x, db.x);
    const float oy = std::min(outer.y + outer.h, db.y + db.h) - std::max(outer.y, db.y);
    const float overlap = std::max(ox, 0.0f) * std::max(oy, 0.0f);
    if (overlap > most) most = overlap, area = a;
  }
  if (!area) return;
  const float ow = std::min(outer.w, area->w), oh = std::min(outer.h, area->h);
  const float ox = std::clamp(outer.x, area->x, area->x + area->w - ow);
  const float oy = std::clamp(outer.y, area->y, area->y + area->h - oh);
  if (ox == outer.x && oy == outer.y && ow == outer.w && oh == outer.h) return;
  // The window's own place and size: its gravity is static, so the window
  // manager puts the frame around it there.
  uint32_t v[] = {uint32_t(std::int32_t(std::lround(ox + l))), uint32_t(std::int32_t(std::lround(oy + t))),
                  uint32_t(std::max(1L, std::lround(ow - l - right))), uint32_t(std::max(1L, std::lround(oh - t - b)))};
  xcb_configure_window(conn_, w.id_,
                       XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, v);
  xcb_flush(conn_);
}

kelm::Result<std::unique_ptr<Window>> X11Platform::open_window(const WindowOptions& o, WindowHandler& handler) {
  xcb_window_t id = xcb_generate_id(conn_);
  uint32_t mask = XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK;
  uint32_t values[] = {screen_->black_pixel,
                       XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_KEY_PRESS |
                           XCB_EVENT_MASK_KEY_RELEASE | XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE |
                           XCB_EVENT_MASK_POINTER_MOTION | XCB_EVENT_MASK_ENTER_WINDOW | XCB_EVENT_MASK_LEAVE_WINDOW |
                           XCB_EVENT_MASK_FOCUS_CHANGE | XCB_EVENT_MASK_PROPERTY_CHANGE};
  float s = scale_;
  int16_t x = int16_t(std::lround(o.bounds.x * s)), y = int16_t(std::lround(o.bounds.y * s));
  uint16_t w = uint16_t(std::max(1L, std::lround(std::max(o.bounds.w, o.min_size.w) * s)));
  uint16_t h = uint16_t(std::max(1L, std::lround(std::max(o.bounds.h, o.min_size.h) * s)));
  auto cookie = xcb_create_window_checked(conn_, XCB_COPY_FROM_PARENT, id, screen_->root, x, y, w, h, 0,
                                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual, mask, values);
  if (auto* err = xcb_request_check(conn_, cookie)) {
    int code = err->error_code;
    std::free(err);
    return kelm::fail("cannot create a window: x error " + std::to_string(code));
  }
  // WM_CLASS holds the instance and the class, each ending in a zero byte.
  std::string cls = o.app_id + '\0' + o.app_id + '\0';
  xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, id, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, uint32_t(cls.size()), cls.data());
  xcb_atom_t protocols[] = {atom("WM_DELETE_WINDOW")};
  xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, id, atom("WM_PROTOCOLS"), XCB_ATOM_ATOM, 32, 1, protocols);
  uint32_t pid = uint32_t(getpid());
  xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, id, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
  // WM_NORMAL_HINTS: the position the program asks for, and the minimum
  // size. The position is the window's own, not its frame's (static
  // gravity): the bounds it reports are its own, and a place saved from
  // them comes back where it was rather than a frame's width further on.
  uint32_t hints[18] = {};
  hints[0] = 1 | 4 | 16 | 512;  // USPosition, PPosition, PMinSize, PWinGravity
  hints[1] = uint32_t(x);
  hints[2] = uint32_t(y);
  hints[5] = uint32_t(std::lround(o.min_size.w * s));
  hints[6] = uint32_t(std::lround(o.min_size.h * s));
  hints[17] = XCB_GRAVITY_STATIC;
  xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, id, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 32, 18, hints);
  std::vector<xcb_atom_t> states;
  if (o.maximized) states = {atom("_NET_WM_STATE_MAXIMIZED_VERT"), atom("_NET_WM_STATE_MAXIMIZED_HORZ")};
  if (o.fullscreen) states.push_back(atom("_NET_WM_STATE_FULLSCREEN"));
  if (!states.empty())
    xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, id, atom("_NET_WM_STATE"), XCB_ATOM_ATOM, 32, uint32_t(states.size()),
                        states.data());
  if (xinput_) {
    struct {
      xcb_input_event_mask_t head;
      uint32_t mask;
    } em{{XCB_INPUT_DEVICE_ALL_MASTER, 1},
         XCB_INPUT_XI_EVENT_MASK_MOTION | XCB_INPUT_XI_EVENT_MASK_ENTER | XCB_INPUT_XI_EVENT_MASK_LEAVE |
             XCB_INPUT_XI_EVENT_MASK_BUTTON_PRESS | XCB_INPUT_XI_EVENT_MASK_BUTTON_RELEASE};
    xcb_input_xi_select_events(conn_, id, 1, &em.head);
  }
  drop_->announce(id);
  if (im_) im_->add_window(id);
  auto win = std::make_unique<X11Window>(*this, id, handler, Rect{x / s, y / s, w / s, h / s}, s);
  win->maximized_ = o.maximized;
  win->fullscreen_ = o.fullscreen;
  win->fit_pending_ = !o.maximized && !o.fullscreen;
  win->set_title(o.title);
  windows_[id] = win.get();
  xcb_map_window(conn_, id);
  // Window managers may ignore the position of a new window; ask again.
  uint32_t pos[] = {uint32_t(x), uint32_t(y)};
  xcb_configure_window(conn_, id, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, pos);
  xcb_flush(conn_);
  return std::unique_ptr<Window>(std::move(win));
}

uint8_t X11Platform::mods() const {
  uint8_t m = 0;
  if (xkb_state_mod_name_is_active(state_, XKB_MOD_NAME_SHIFT, XKB_STATE_MODS_EFFECTIVE) > 0) m |= mod_shift;
  if (xkb_state_mod_name_is_active(state_, XKB_MOD_NAME_CTRL, XKB_STATE_MODS_EFFECTIVE) > 0) m |= mod_control;
  if (xkb_state_mod_name_is_active(state_, XKB_MOD_NAME_ALT, XKB_STATE_MODS_EFFECTIVE) > 0) m |= mod_alt;
  if (xkb_state_mod_name_is_active(state_, XKB_MOD_NAME_LOGO, XKB_STATE_MODS_EFFECTIVE) > 0) m |= mod_super;
  return m;
}

void X11Platform::handle_key(xcb_key_press_event_t* ev, bool down, bool from_im) {
  X11Window* w = window(ev->event);
  if (!w) return;
  if (down && !from_im) kelm::latency::mark("key");
  last_time_ = ev->time;
  if (down && !from_im && im_ && im_->key(ev)) return;
  KeyEvent k;
  k.down = down;
  k.repeat = down && down_.count(ev->detail);
  if (down) down_.insert(ev->detail);
  else down_.erase(ev->detail);
  xkb_keysym_t sym = xkb_state_key_get_one_sym(state_, ev->detail);
  k.keysym = sym;
  k.mods = mods();
  k.key = key_word(sym);
  if (down) {
    bool composed = false;
    compose_ready();
    if (compose_) {
      xkb_compose_state_feed(compose_, sym);
      switch (xkb_compose_state_get_status(compose_)) {
        case XKB_COMPOSE_COMPOSING:
          composed = true;  // the sequence goes on: nothing typed yet
          break;
        case XKB_COMPOSE_COMPOSED: {
          char buf[64];
          int n = xkb_compose_state_get_utf8(compose_, buf, sizeof buf);
          k.text.assign(buf, size_t(std::max(n, 0)));
          k.keysym = xkb_compose_state_get_one_sym(compose_);
          xkb_compose_state_reset(compose_);
          composed = true;
          break;
        }
        case XKB_COMPOSE_CANCELLED:
          xkb_compose_state_reset(compose_);
          composed = true;
          break;
        default:
          break;
      }
    }
    if (!composed) {
      char buf[64];
      int n = xkb_state_key_get_utf8(state_, ev->detail, buf, sizeof buf);
      if (n > 0 && static_cast<unsigned char>(buf[0]) >= 0x20 && buf[0] != 0x7f) k.text.assign(buf, size_t(n));
    }
    // Control and super chords type nothing.
    if (k.mods & (mod_control | mod_super)) k.text.clear();
  }
  w->handler_.on_key(k);
}

void X11Platform::handle_xkb(xcb_generic_event_t* ev) {
  struct Any {
    uint8_t response_type, xkb_type;
    uint16_t sequence;
    xcb_timestamp_t time;
    uint8_t device_id;
  };
  auto* any = reinterpret_cast<Any*>(ev);
  if (any->device_id != keyboard_) return;
  if (any->xkb_type == XCB_XKB_NEW_KEYBOARD_NOTIFY || any->xkb_type == XCB_XKB_MAP_NOTIFY) {
    if (auto* km = xkb_x11_keymap_new_from_device(xkb_, conn_, keyboard_, XKB_KEYMAP_COMPILE_NO_FLAGS)) {
      if (auto* st = xkb_x11_state_new_from_device(km, conn_, keyboard_)) {
        xkb_state_unref(state_);
        xkb_keymap_unref(keymap_);
        keymap_ = km;
        state_ = st;
      } else {
        xkb_keymap_unref(km);
      }
    }
  } else if (any->xkb_type == XCB_XKB_STATE_NOTIFY) {
    auto* s = reinterpret_cast<xcb_xkb_state_notify_event_t*>(ev);
    xkb_state_update_mask(state_, s->baseMods, s->latchedMods, s->lockedMods, xkb_layout_index_t(s->baseGroup),
                          xkb_layout_index_t(s->latchedGroup), xkb_layout_index_t(s->lockedGroup));
  }
}

void X11Platform::button(X11Window* w, int detail, bool press, Point pos) {
  if (detail >= 4 && detail <= 7) {
    if (!press) return;  // a wheel notch is its press
    ScrollEvent se;
    se.position = pos;
    se.mods = mods();
    if (detail == 4) se.lines.y = 1;
    if (detail == 5) se.lines.y = -1;
    if (detail == 6) se.lines.x = 1;
    if (detail == 7) se.lines.x = -1;
    w->handler_.on_scroll(se);
    return;
  }
  PointerEvent pe{press ? PointerEvent::down : PointerEvent::up, MouseButton::left, pos, mods()};
  switch (detail) {
    case 1: pe.button = MouseButton::left; break;
    case 2: pe.button = MouseButton::middle; break;
    case 3: pe.button = MouseButton::right; break;
    case 8: pe.button = MouseButton::back; break;
    case 9: pe.button = MouseButton::forward; break;
    default: return;
  }
  w->handler_.on_pointer(pe);
}

void X11Platform::handle_xinput(xcb_ge_generic_event_t* ge) {
  // With XInput 2 selected the window gets no core pointer events: every
  // pointer event arrives here. All device events share one layout.
  auto* ev = reinterpret_cast<xcb_input_button_press_event_t*>(ge);
  X11Window* w = window(ev->event);
  if (!w) return;
  if (ge->event_type == XCB_INPUT_BUTTON_PRESS || ge->event_type == XCB_INPUT_BUTTON_RELEASE) last_time_ = ev->time;
  Point pos{float(ev->event_x / 65536.0 / w->scale_), float(ev->event_y / 65536.0 / w->scale_)};
  if (ge->event_type == XCB_INPUT_ENTER || ge->event_type == XCB_INPUT_LEAVE) {
    auto* e = reinterpret_cast<xcb_input_enter_event_t*>(ge);
    pos = {float(e->event_x / 65536.0 / w->scale_), float(e->event_y / 65536.0 / w->scale_)};
    // Valuators restart at each entry: forget the last values.
    for (auto& [k, axis] : scroll_axes_) axis.last.reset();
    w->handler_.on_pointer({ge->event_type == XCB_INPUT_ENTER ? PointerEvent::enter : PointerEvent::leave,
                            MouseButton::left, pos, mods()});
    return;
  }
  if (ge->event_type == XCB_INPUT_BUTTON_PRESS || ge->event_type == XCB_INPUT_BUTTON_RELEASE) {
    bool press = ge->event_type == XCB_INPUT_BUTTON_PRESS;
    // Wheel presses emulated from scroll valuators arrive as motion too.
    if (ev->detail >= 4 && ev->detail <= 7 && (ev->flags & XCB_INPUT_POINTER_EVENT_FLAGS_POINTER_EMULATED)) return;
    button(w, ev->detail, press, pos);
    return;
  }
  if (ge->event_type != XCB_INPUT_MOTION) return;
  uint32_t* mask = xcb_input_button_press_valuator_mask(ev);
  int mask_len = xcb_input_button_press_valuator_mask_length(ev);
  xcb_input_fp3232_t* values = xcb_input_button_press_axisvalues(ev);
  int vi = 0;
  ScrollEvent se;
  se.position = pos;
  se.mods = mods();
  bool scrolled = false;
  for (int i = 0; i < mask_len * 32; i++) {
    if (!(mask[i / 32] & (1u << (i % 32)))) continue;
    double v = values[vi].integral + values[vi].frac / 4294967296.0;
    vi++;
    auto it = scroll_axes_.find({ev->deviceid, uint16_t(i)});
    if (it == scroll_axes_.end()) it = scroll_axes_.find({ev->sourceid, uint16_t(i)});
    if (it == scroll_axes_.end()) continue;
    ScrollAxis& axis = it->second;
    if (axis.last) {
      double steps = -(v - *axis.last) / axis.increment;  // positive: up or left
      // One wheel step is about three lines of twenty pixels.
      (axis.vertical ? se.lines.y : se.lines.x) += float(steps);
      (axis.vertical ? se.pixels.y : se.pixels.x) += float(steps * 60);
      scrolled = true;
    }
    axis.last = v;
  }
  if (scrolled) {
    se.precise = true;
    w->handler_.on_scroll(se);
  } else {
    w->handler_.on_pointer({PointerEvent::move, MouseButton::left, pos, mods()});
  }
}

void X11Platform::handle(xcb_generic_event_t* ev) {
  uint8_t type = ev->response_type & 0x7f;
  if (type == xkb_event_ && xkb_event_) {
    handle_xkb(ev);
    return;
  }
  switch (type) {
    case XCB_KEY_PRESS:
      handle_key(reinterpret_cast<xcb_key_press_event_t*>(ev), true);
      break;
    case XCB_KEY_RELEASE:
      handle_key(reinterpret_cast<xcb_key_press_event_t*>(ev), false);
      break;
    case XCB_BUTTON_PRESS:
    case XCB_BUTTON_RELEASE: {
      auto* b = reinterpret_cast<xcb_button_press_event_t*>(ev);
      X11Window* w = window(b->event);
      if (!w) break;
      last_time_ = b->time;
      button(w, b->detail, type == XCB_BUTTON_PRESS, {b->event_x / w->scale_, b->event_y / w->scale_});
      break;
    }
    case XCB_MOTION_NOTIFY: {
      auto* m = reinterpret_cast<xcb_motion_notify_event_t*>(ev);
      if (X11Window* w = window(m->event))
        w->handler_.on_pointer({PointerEvent::move, MouseButton::left, {m->event_x / w->scale_, m->event_y / w->scale_}, mods()});
      break;
    }
    case XCB_ENTER_NOTIFY:
    case XCB_LEAVE_NOTIFY: {
      auto* e = reinterpret_cast<xcb_enter_notify_event_t*>(ev);
      if (X11Window* w = window(e->event))
        w->handler_.on_pointer({type == XCB_ENTER_NOTIFY ? PointerEvent::enter : PointerEvent::leave, MouseButton::left,
                                {e->event_x / w->scale_, e->event_y / w->scale_}, mods()});
      break;
    }
    case XCB_FOCUS_IN:
    case XCB_FOCUS_OUT: {
      auto* f = reinterpret_cast<xcb_focus_in_event_t*>(ev);
      if (X11Window* w = window(f->event)) {
        if (im_) im_->focus(f->event, type == XCB_FOCUS_IN);
        w->handler_.on_focus(type == XCB_FOCUS_IN);
      }
      break;
    }
    case XCB_EXPOSE: {
      auto* e = reinterpret_cast<xcb_expose_event_t*>(ev);
      if (X11Window* w = window(e->window); w && e->count == 0) {
        w->handler_.on_expose();
        w->frame_requested_ = true;
      }
      break;
    }
    case XCB_MAP_NOTIFY:
    case XCB_UNMAP_NOTIFY: {
      auto* m = reinterpret_cast<xcb_map_notify_event_t*>(ev);
      X11Window* w = window(m->window);
      if (!w) break;
      bool was = w->visible();
      w->mapped_ = type == XCB_MAP_NOTIFY;
      if (w->visible() != was) shown(*w);
      break;
    }
    case XCB_CONFIGURE_NOTIFY: {
      auto* c = reinterpret_cast<xcb_configure_notify_event_t*>(ev);
      X11Window* w = window(c->window);
      if (!w) break;
      Rect b{c->x / w->scale_, c->y / w->scale_, c->width / w->scale_, c->height / w->scale_};
      // The server's own event of a framed window places it in its frame;
      // the window manager's (sent) ones place it on the screen.
      if (w->framed_ && !(c->response_type & 0x80))
        if (auto at = root_origin(w->id_)) b.x = at->x / w->scale_, b.y = at->y / w->scale_;
      bool resized = b.w != w->bounds_.w || b.h != w->bounds_.h;
      w->bounds_ = b;
      // The state is asked again here, as the window manager may configure
      // before it publishes the state, and a maximized size must not be
      // taken for the restore bounds.
      bool changed = resized && read_state(*w);
      if (!w->maximized_ && !w->fullscreen_) w->restore_ = b;
      if (changed) w->handler_.on_state_changed();
      if (resized) {
        w->handler_.on_resize({b.w, b.h}, w->scale_);
        w->frame_requested_ = true;
      }
      break;
    }
    case XCB_PROPERTY_NOTIFY: {
      auto* p = reinterpret_cast<xcb_property_notify_event_t*>(ev);
      X11Window* w = window(p->window);
      if (w && p->atom == atom("_NET_WM_STATE")) {
        bool was = w->visible();
        if (read_state(*w)) w->handler_.on_state_changed();
        if (w->visible() != was) shown(*w);
      }
      if (w && p->atom == atom("_NET_FRAME_EXTENTS") && w->fit_pending_) fit_to_work_area(*w);
      break;
    }
    case XCB_REPARENT_NOTIFY: {
      auto* r = reinterpret_cast<xcb_reparent_notify_event_t*>(ev);
      if (X11Window* w = window(r->window)) w->framed_ = r->parent != screen_->root;
      break;
    }
    case XCB_CLIENT_MESSAGE: {
      auto* m = reinterpret_cast<xcb_client_message_event_t*>(ev);
      X11Window* w = window(m->window);
      if (w && drop_->handle(*m, w->handler_, w->scale_)) break;
      if (w && m->type == atom("WM_PROTOCOLS") && m->data.data32[0] == atom("WM_DELETE_WINDOW"))
        w->handler_.on_close_requested();
      break;
    }
    case XCB_GE_GENERIC: {
      auto* ge = reinterpret_cast<xcb_ge_generic_event_t*>(ev);
      if (xinput_ && ge->extension == xinput_opcode_) handle_xinput(ge);
      break;
    }
    default:
      break;
  }
}

void X11Platform::later(std::function<void()> fn) {
  later_.push_back(std::move(fn));
  uint64_t one = 1;
  (void)!write(kick_, &one, sizeof one);
}

void X11Platform::watch_bus() {
  int f = portal_->fd();
  short want = portal_->events();
  if (f != bus_fd_) {
    if (bus_fd_ >= 0) epoll_ctl(epoll_, EPOLL_CTL_DEL, bus_fd_, nullptr);
    bus_fd_ = f;
    bus_events_ = 0;
    if (f >= 0) {
      epoll_event e{};
      e.events = uint32_t(want & POLLOUT ? EPOLLIN | EPOLLOUT : EPOLLIN);
      e.data.fd = f;
      epoll_ctl(epoll_, EPOLL_CTL_ADD, f, &e);
      bus_events_ = want;
    }
  } else if (f >= 0 && want != bus_events_) {
    epoll_event e{};
    e.events = uint32_t(want & POLLOUT ? EPOLLIN | EPOLLOUT : EPOLLIN);
    e.data.fd = f;
    epoll_ctl(epoll_, EPOLL_CTL_MOD, f, &e);
    bus_events_ = want;
  }
}

void X11Platform::arm_timer() {
  auto at = selections_->deadline();
  if (auto p = portal_->deadline(); p && (!at || *p < *at)) at = p;
  if (auto p = im_ ? im_->deadline() : std::nullopt; p && (!at || *p < *at)) at = p;
  itimerspec spec{};
  if (at) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at->time_since_epoch()).count();
    if (ns <= 0) ns = 1;  // zero would disarm it
    spec.it_value.tv_sec = ns / 1000000000;
    spec.it_value.tv_nsec = ns % 1000000000;
  }
  timerfd_settime(timer_, TFD_TIMER_ABSTIME, &spec, nullptr);
}

void X11Platform::dispatch() {
  uint64_t v;
  (void)!read(kick_, &v, sizeof v);
  (void)!read(timer_, &v, sizeof v);
  while (xcb_generic_event_t* ev = xcb_poll_for_event(conn_)) {
    handle(ev);
    std::free(ev);
  }
  while (xcb_generic_event_t* ev = xcb_poll_for_event(side_)) {
    if (!(im_ && im_->filter(ev))) selections_->handle(ev);
    std::free(ev);
  }
  auto now = std::chrono::steady_clock::now();
  selections_->tick(now);
  if (im_) im_->tick(now);
  portal_->process();
  // What was queued for this turn; what it queues waits for the next.
  auto due = std::move(later_);
  later_.clear();
  for (auto& fn : due) fn();
  while (true) {
    // A handler may close its window while frames run: copy the list first.
    // A hidden window draws nothing: what it was asked for waits, and it
    // draws once shown again.
    std::vector<X11Window*> due;
    for (auto& [id, w] : windows_)
      if (w->frame_requested_ && w->visible()) due.push_back(w);
    for (X11Window* w : due) {
      if (!windows_.count(w->id_)) continue;
      w->frame_requested_ = false;
      w->handler_.on_frame();
      compose_start();
    }
    // Presenting waits for the server's replies on our connection, and
    // the events that came meanwhile were read into xcb's queue: the
    // descriptor will not wake anyone for them, so they are handled now.
    bool queued = false;
    while (xcb_generic_event_t* ev = xcb_poll_for_queued_event(conn_)) {
      handle(ev);
      std::free(ev);
      queued = true;
    }
    if (!queued) break;
  }
  // What the frames' requests on the side connection read meanwhile.
  while (xcb_generic_event_t* ev = xcb_poll_for_queued_event(side_)) {
    if (!(im_ && im_->filter(ev))) selections_->handle(ev);
    std::free(ev);
  }
  xcb_flush(conn_);
  xcb_flush(side_);
  watch_bus();
  arm_timer();
}

void X11Platform::forget(X11Window* w) {
  windows_.erase(w->id_);
  drop_->forget(w->id_);
  if (im_) im_->forget(w->id_);
  portal_->forget(w->handle());
}

void X11Platform::write_clipboard(Selection which, std::vector<ClipboardItem> items) {
  selections_->write(which, std::move(items), last_time_);
}

void X11Platform::read_clipboard(Selection which, std::function<void(kelm::Result<std::vector<ClipboardItem>>)> done) {
  selections_->read(which, std::move(done));
  arm_timer();
}

void X11Platform::pick_paths(Window& parent, const PickOptions& o, std::function<void(PickResult)> done) {
  portal_->open(parent.handle(), o, std::move(done));
  watch_bus();
  arm_timer();
}

void X11Platform::pick_save_path(Window& parent, const SaveOptions& o, std::function<void(PickResult)> done) {
  portal_->save(parent.handle(), o, std::move(done));
  watch_bus();
  arm_timer();
}

void X11Platform::send_state(xcb_window_t w, bool on, xcb_atom_t a, xcb_atom_t b) {
  xcb_client_message_event_t m{};
  m.response_type = XCB_CLIENT_MESSAGE;
  m.format = 32;
  m.window = w;
  m.type = atom("_NET_WM_STATE");
  m.data.data32[0] = on ? 1 : 0;
  m.data.data32[1] = a;
  m.data.data32[2] = b;
  m.data.data32[3] = 1;  // a normal application
  xcb_send_event(conn_, 0, screen_->root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                 reinterpret_cast<const char*>(&m));
  xcb_flush(conn_);
}

bool X11Platform::read_state(X11Window& w) {
  bool maximized = false, fullscreen = false, hidden = false;
  auto cookie = xcb_get_property(conn_, 0, w.id_, atom("_NET_WM_STATE"), XCB_ATOM_ATOM, 0, 64);
  if (auto* r = xcb_get_property_reply(conn_, cookie, nullptr)) {
    if (r->format == 32) {
      auto* atoms = static_cast<xcb_atom_t*>(xcb_get_property_value(r));
      int n = xcb_get_property_value_length(r) / 4;
      bool vert = false, horz = false;
      for (int i = 0; i < n; i++) {
        vert = vert || atoms[i] == atom("_NET_WM_STATE_MAXIMIZED_VERT");
        horz = horz || atoms[i] == atom("_NET_WM_STATE_MAXIMIZED_HORZ");
        fullscreen = fullscreen || atoms[i] == atom("_NET_WM_STATE_FULLSCREEN");
        hidden = hidden || atoms[i] == atom("_NET_WM_STATE_HIDDEN");
      }
      // Maximized one way only is a tiled half, not a maximized window.
      maximized = vert && horz;
    }
    std::free(r);
  }
  bool changed = maximized != w.maximized_ || fullscreen != w.fullscreen_;
  w.maximized_ = maximized;
  w.fullscreen_ = fullscreen;
  // Minimised is no maximize or full-screen change for the handler.
  w.hidden_ = hidden;
  return changed;
}

X11Window::~X11Window() {
  platform_.forget(this);
  xcb_destroy_window(platform_.conn_, id_);
  xcb_flush(platform_.conn_);
}

void X11Window::set_title(const std::string& title) {
  auto* c = platform_.conn_;
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, id_, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, uint32_t(title.size()), title.data());
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, id_, platform_.atom("_NET_WM_NAME"), platform_.atom("UTF8_STRING"), 8,
                      uint32_t(title.size()), title.data());
  xcb_flush(c);
}

void X11Window::set_cursor(CursorShape shape) {
  if (cursor_ == shape || !platform_.cursors_) return;
  cursor_ = shape;
  auto it = platform_.cursor_ids_.find(shape);
  if (it == platform_.cursor_ids_.end()) {
    const char* name = "left_ptr";
    switch (shape) {
      case CursorShape::arrow: name = "left_ptr"; break;
      case CursorShape::ibeam: name = "xterm"; break;
      case CursorShape::hand: name = "hand2"; break;
      case CursorShape::closed_hand: name = "grabbing"; break;
      case CursorShape::resize_horizontal: name = "sb_h_double_arrow"; break;
      case CursorShape::resize_vertical: name = "sb_v_double_arrow"; break;
    }
    xcb_cursor_t id = xcb_cursor_load_cursor(platform_.cursors_, name);
    if (id == XCB_CURSOR_NONE && shape == CursorShape::closed_hand) id = xcb_cursor_load_cursor(platform_.cursors_, "fleur");
    it = platform_.cursor_ids_.emplace(shape, id).first;
  }
  uint32_t v = it->second;
  xcb_change_window_attributes(platform_.conn_, id_, XCB_CW_CURSOR, &v);
  xcb_flush(platform_.conn_);
}

void X11Window::set_maximized(bool on) {
  platform_.send_state(id_, on, platform_.atom("_NET_WM_STATE_MAXIMIZED_VERT"), platform_.atom("_NET_WM_STATE_MAXIMIZED_HORZ"));
}

void X11Window::set_fullscreen(bool on) { platform_.send_state(id_, on, platform_.atom("_NET_WM_STATE_FULLSCREEN"), 0); }

void X11Window::minimize() {
  xcb_client_message_event_t m{};
  m.response_type = XCB_CLIENT_MESSAGE;
  m.format = 32;
  m.window = id_;
  m.type = platform_.atom("WM_CHANGE_STATE");
  m.data.data32[0] = 3;  // IconicState
  xcb_send_event(platform_.conn_, 0, platform_.screen_->root,
                 XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY, reinterpret_cast<const char*>(&m));
  xcb_flush(platform_.conn_);
}

std::optional<NativeSurface> X11Window::native_surface() const { return NativeSurface{platform_.conn_, id_}; }

void X11Window::set_ime_spot(Rect caret) {
  if (platform_.im_)
    platform_.im_->spot(id_, int16_t(std::lround(caret.x * scale_)), int16_t(std::lround((caret.y + caret.h) * scale_)));
}

std::string X11Window::handle() const {
  char buf[32];
  std::snprintf(buf, sizeof buf, "x11:%x", id_);
  return buf;
}

}  // namespace

kelm::Result<std::unique_ptr<Platform>> Platform::x11(const std::string& display) {
  auto p = std::make_unique<X11Platform>();
  if (auto r = p->connect(display); !r) return kelm::fail(r.error());
  return std::unique_ptr<Platform>(std::move(p));
}

}  // namespace ui
