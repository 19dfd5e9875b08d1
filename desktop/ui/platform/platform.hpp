#pragma once
// The window system behind one interface: windows, displays, keyboard and
// pointer input, cursors and frame requests. The X11 back end speaks to a
// real X server through xcb; the headless one serves tests without one.
// Everything here runs on the UI thread, except wake().

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/ui/platform/geometry.hpp"
#include "kelm/base/error.hpp"

namespace ui {

struct Menu;
class Keymap;

// What a window hands the renderer for its surface.
struct NativeSurface {
  void* xcb_connection = nullptr;  // xcb_connection_t*
  uint32_t xcb_window = 0;
};

enum Modifier : uint8_t { mod_shift = 1, mod_control = 2, mod_alt = 4, mod_super = 8 };

// The words of the modifiers set, in the order shift, control, alt, super.
std::vector<std::string> modifier_names(uint8_t mods);

struct KeyEvent {
  bool down = true;
  bool repeat = false;
  // The key as bindings name it: the lower-case character for printable
  // keys ("a", "1", "/"), else a word ("enter", "escape", "left", "f5").
  std::string key;
  uint32_t keysym = 0;
  uint8_t mods = 0;
  std::string text;  // what the key types, after compose; empty for none
};

enum class MouseButton { left, middle, right, back, forward };

struct PointerEvent {
  enum Kind { down, up, move, enter, leave } kind = move;
  MouseButton button = MouseButton::left;
  Point position;  // logical pixels in the window
  uint8_t mods = 0;
};

struct ScrollEvent {
  Point position;
  Point lines;   // wheel notches: positive y scrolls up, positive x left
  Point pixels;  // precise deltas where the device gives them
  bool precise = false;
  uint8_t mods = 0;
};

enum class CursorShape { arrow, ibeam, hand, closed_hand, resize_horizontal, resize_vertical };

struct Display {
  uint32_t id = 0;
  std::string name;
  Rect bounds;  // logical pixels
  float scale = 1;
  bool primary = false;
  std::optional<std::array<uint8_t, 16>> uuid;  // none where the window system gives none
  // The part of bounds a window manager leaves to windows (its panels and
  // docks left out), logical pixels; empty where none says so.
  Rect work_area;
};

struct WindowOptions {
  std::string title;
  std::string app_id;  // WM_CLASS on X11
  Rect bounds{0, 0, 800, 600};
  Size min_size;
  bool maximized = false;
  bool fullscreen = false;
};

// What a clipboard entry holds: text, or a picture in one of the image
// formats ("png", "jpeg", "gif", "webp", "bmp", "tiff") with its bytes.
struct ClipboardItem {
  std::optional<std::string> text;
  struct Picture {
    std::string format;
    std::string bytes;
  };
  std::optional<Picture> picture;
};

enum class Selection : uint8_t { clipboard, primary };

// Bounds on what other programs may hand over.
constexpr size_t clipboard_text_limit = 16u << 20;
constexpr size_t clipboard_picture_limit = 64u << 20;

struct PickOptions {
  std::string prompt;  // the dialog's title and its accept button
  bool directories = false;
  bool multiple = false;
};
struct SaveOptions {
  std::string prompt;
  std::string folder;  // where it opens; empty: the chooser's choice
  std::string name;    // the name proposed
};
// The paths chosen; none when cancelled; a failure text when no chooser ran.
using PickResult = kelm::Result<std::optional<std::vector<std::string>>>;

class WindowHandler {
 public:
  virtual ~WindowHandler() = default;
  virtual void on_frame() {}
  // The window system lost what the window showed: the next frame is whole.
  virtual void on_expose() {}
  virtual void on_key(const KeyEvent&) {}
  virtual void on_pointer(const PointerEvent&) {}
  virtual void on_scroll(const ScrollEvent&) {}
  virtual void on_resize(Size /*logical*/, float /*scale*/) {}
  virtual void on_focus(bool /*focused*/) {}
  virtual void on_close_requested() {}
  // The window was maximized or restored, or entered or left full screen.
  virtual void on_state_changed() {}
  // The window was shown again (mapped, no longer minimised) or hidden.
  virtual void on_visibility(bool /*visible*/) {}
  // The input method's composition (empty: none) and its caret, in bytes.
  virtual void on_ime_preedit(const std::string& /*text*/, size_t /*caret*/) {}
  virtual void on_ime_commit(const std::string& /*text*/) {}
  // Files dragged from another program: whether a drop at p is taken, the
  // drag leaving, and the paths dropped at p (whether they were taken).
  virtual bool on_drop_over(Point /*p*/) { return false; }
  virtual void on_drop_leave() {}
  virtual bool on_drop_paths(Point /*p*/, const std::vector<std::string>& /*paths*/) { return false; }
};

class Window {
 public:
  virtual ~Window() = default;
  virtual void set_title(const std::string& title) = 0;
  // Asks for one on_frame, run after the pending events are handled.
  virtual void request_frame() = 0;
  virtual void set_cursor(CursorShape shape) = 0;
  virtual void set_maximized(bool on) = 0;
  virtual void set_fullscreen(bool on) = 0;
  virtual void minimize() = 0;
  // Whether anything of it can be seen: false while unmapped or minimised.
  virtual bool visible() const { return true; }
  virtual Rect bounds() const = 0;  // logical pixels
  // The bounds the window returns to when it is no longer maximized or full
  // screen, and whether it is maximized: a full-screen window reads as not
  // maximized.
  struct BoundsState {
    Rect restore;
    bool maximized = false;
  };
  virtual BoundsState bounds_state() const = 0;
  virtual float scale() const = 0;
  virtual std::optional<NativeSurface> native_surface() const = 0;
  // Where the input method's candidate window should go (logical pixels).
  virtual void set_ime_spot(Rect /*caret*/) {}
  // The window system's name of the window ("x11:1a00003"); empty: none.
  virtual std::string handle() const { return {}; }
};

class Platform {
 public:
  // The X server of display (DISPLAY when empty).
  static kelm::Result<std::unique_ptr<Platform>> x11(const std::string& display = {});
  virtual ~Platform() = default;

  virtual std::vector<Display> displays() = 0;
  virtual kelm::Result<std::unique_ptr<Window>> open_window(const WindowOptions& options, WindowHandler& handler) = 0;
  // The descriptor the UI loop watches for window-system events (-1: none).
  virtual int fd() const = 0;
  // Handles what is pending, then runs the frames windows asked for.
  virtual void dispatch() = 0;
  // Whether the connection to the window system is gone for good (the X
  // server ended or dropped us): nothing can be shown any more.
  virtual bool lost() const { return false; }
  // Runs the loop until keep_going answers false (asked after each wake-up).
  void run(const std::function<bool()>& keep_going);
  // Wakes run() from any thread or a signal handler.
  void wake();

  // The application menu bar, with the keymap whose keystrokes it shows.
  // Where the window system has no menu bar (X11) they are kept as given.
  virtual void set_menus(std::shared_ptr<const std::vector<Menu>> menus, const Keymap* keymap) {
    menus_ = std::move(menus);
    menu_keymap_ = keymap;
  }
  std::shared_ptr<const std::vector<Menu>> menus() const { return menus_; }
  const Keymap* menu_keymap() const { return menu_keymap_; }
  // The application in front, hidden, the others hidden or shown again:
  // nothing where the window system has no such notion.
  virtual void activate(bool /*ignoring_others*/) {}
  virtual void hide() {}
  virtual void hide_others() {}
  virtual void show_all() {}

  // The clipboard and the primary selection. Writing takes ownership;
  // reading answers later on the UI loop, with a failure text when the
  // owner does not answer in time or sends too much.
  virtual void write_clipboard(Selection which, std::vector<ClipboardItem> items);
  virtual void read_clipboard(Selection which, std::function<void(kelm::Result<std::vector<ClipboardItem>>)> done);

  // The file chooser: answers once, later, on the UI loop.
  virtual void pick_paths(Window& parent, const PickOptions& o, std::function<void(PickResult)> done);
  virtual void pick_save_path(Window& parent, const SaveOptions& o, std::function<void(PickResult)> done);

 protected:
  Platform();
  int wake_fd_ = -1;

 private:
  std::shared_ptr<const std::vector<Menu>> menus_;
  const Keymap* menu_keymap_ = nullptr;
};

}  // namespace ui
