#pragma once
// Files dropped on our windows by other programs: the target side of the
// XDND protocol, version 5. Only the X11 back end includes this header.

#include <xcb/xcb.h>

#include <array>
#include <memory>

#include "desktop/ui/platform/x11_selection.hpp"

namespace ui::x11 {

class DropTarget {
 public:
  static constexpr uint32_t version = 5;
  // How long the source may take to hand over the dropped list.
  static constexpr auto data_timeout = std::chrono::seconds(5);

  DropTarget(xcb_connection_t* c, xcb_screen_t* screen, Atoms& atoms, Selections& selections);

  // Tells sources that a new top-level window takes drops.
  void announce(xcb_window_t w);
  // A client message to window w with its handler; false when it is not
  // one of the protocol's.
  bool handle(const xcb_client_message_event_t& m, WindowHandler& h, float scale);
  // The window went: a drag over it ends without a word to its handler.
  void forget(xcb_window_t w);

 private:
  struct Drag {
    xcb_window_t source = 0, target = 0;
    WindowHandler* handler = nullptr;
    float scale = 1;
    bool uri_list = false;
    bool accepted = false;
    Point at;
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);
  };
  void send(xcb_window_t to, const char* type, std::array<uint32_t, 5> data);
  void finished(const Drag& d, bool accepted);

  xcb_connection_t* c_;
  xcb_screen_t* screen_;
  Atoms& atoms_;
  Selections& selections_;
  std::unique_ptr<Drag> drag_;
  // A drop waiting for its list.
  std::shared_ptr<Drag> dropping_;
};

}  // namespace ui::x11
