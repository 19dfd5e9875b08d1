#pragma once
// The input method of X11 (XIM) through xcb-imdkit, when XMODIFIERS names a
// server: keys go to it first, its composition arrives on the spot in the
// focused window's handler, its commits as text, and the keys it gives back
// are handled as if typed. Only the X11 back end includes this header.

#include <xcb/xcb.h>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "desktop/ui/platform/platform.hpp"

struct _xcb_xim_t;

namespace ui::x11 {

class InputMethod {
 public:
  // How long the server may take over a key before typing goes on without it.
  static constexpr auto answer_timeout = std::chrono::milliseconds(500);

  struct Sink {
    std::function<WindowHandler*(xcb_window_t)> handler;  // null for a window gone
    std::function<void(xcb_key_press_event_t*)> key;     // a key to handle without the server
  };
  // None when XMODIFIERS names no server (@im=NAME).
  static std::unique_ptr<InputMethod> from_environment(xcb_connection_t* c, int screen, Sink sink);
  InputMethod(xcb_connection_t* c, int screen, const std::string& modifiers, Sink sink);
  ~InputMethod();

  // Takes the protocol's own messages; false for any other event.
  bool filter(xcb_generic_event_t* ev);
  // A key pressed in a window of ours: true when the server has it now (it
  // answers later), false when it is to be handled at once.
  bool key(xcb_key_press_event_t* ev);
  void add_window(xcb_window_t w);
  void focus(xcb_window_t w, bool in);
  // Where the candidate window goes: the caret's foot, in window pixels.
  void spot(xcb_window_t w, int16_t x, int16_t y);
  void forget(xcb_window_t w);
  std::optional<std::chrono::steady_clock::time_point> deadline() const;
  void tick(std::chrono::steady_clock::time_point now);

  // For the library's callbacks.
  struct Callbacks;
  friend struct Callbacks;

 private:
  struct Context {
    uint16_t ic = 0;
    bool ready = false, focused = false;
    std::optional<std::pair<int16_t, int16_t>> spot;
    std::u32string preedit;
  };
  void open();
  void create_next();
  void send_spot(const Context& c);
  std::string text(const char* s, size_t n) const;
  Context* by_ic(uint16_t ic, xcb_window_t* w = nullptr);
  // The server stopped answering: typing goes on without it.
  void give_up();

  xcb_connection_t* c_;
  int screen_;
  std::string modifiers_;
  Sink sink_;
  _xcb_xim_t* im_ = nullptr;
  bool open_ = false, logged_ = false;
  std::map<xcb_window_t, Context> windows_;
  std::deque<xcb_window_t> to_create_;
  bool creating_ = false;
  struct Pending {
    xcb_key_press_event_t ev;
    std::chrono::steady_clock::time_point sent;
  };
  std::deque<Pending> pending_;
  // Keys held back while the server answers a change of values: the
  // library does not send keys it queued meanwhile until the next one.
  int values_in_flight_ = 0;  // spot changes sent and not answered yet
  std::deque<xcb_key_press_event_t> held_;
  void send_held();
  // Spots moved while keys wait for their answer, sent after it: a reply
  // to them must not be taken for the keys' answer.
  std::vector<xcb_window_t> spot_due_;
};

}  // namespace ui::x11
