/*
 * Receives XDND drags of files from other X11 clients and turns them into calls on a window's
 * handler. XdndEnter opens a drag, each matching XdndPosition asks the handler and answers with
 * XdndStatus, and XdndLeave or XdndDrop ends it. An accepted drop moves from `drag_` to
 * `dropping_` while its URI list is fetched, and the fetch callback delivers the paths and sends
 * XdndFinished. The shared `alive` flag tells that callback whether its window and handler may
 * still be used.
 */
#include "desktop/ui/platform/x11_drop.hpp"

#include <algorithm>
#include <cstdlib>

#include "desktop/ui/platform/uri_list.hpp"

namespace ui::x11 {

DropTarget::DropTarget(xcb_connection_t* c, xcb_screen_t* screen, Atoms& atoms, Selections& selections)
    : c_(c), screen_(screen), atoms_(atoms), selections_(selections) {}

void DropTarget::announce(xcb_window_t w) {
  uint32_t v = version;
  xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, atoms_("XdndAware"), XCB_ATOM_ATOM, 32, 1, &v);
}

void DropTarget::send(xcb_window_t to, const char* type, std::array<uint32_t, 5> data) {
  xcb_client_message_event_t m{};
  m.response_type = XCB_CLIENT_MESSAGE;
  m.format = 32;
  m.window = to;
  m.type = atoms_(type);
  std::copy(data.begin(), data.end(), m.data.data32);
  // With an empty event mask the X server delivers to the client that created the window, whatever
  // events it selected.
  xcb_send_event(c_, 0, to, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&m));
  xcb_flush(c_);
}

void DropTarget::finished(const Drag& d, bool accepted) {
  send(d.source, "XdndFinished", {d.target, accepted ? 1u : 0u, accepted ? atoms_("XdndActionCopy") : xcb_atom_t(XCB_NONE), 0, 0});
}

// Must run before the window's handler goes away. Both slots are checked because a new drag can
// hover while an earlier drop is still being fetched.
void DropTarget::forget(xcb_window_t w) {
  if (drag_ && drag_->target == w) {
    *drag_->alive = false;
    drag_.reset();
  }
  if (dropping_ && dropping_->target == w) {
    *dropping_->alive = false;
    dropping_.reset();
  }
}

bool DropTarget::handle(const xcb_client_message_event_t& m, WindowHandler& h, float scale) {
  const uint32_t* d = m.data.data32;
  if (m.format != 32) return false;
  if (m.type == atoms_("XdndEnter")) {
    // The top byte holds the source's version and bit 0 flags a long type list: 0x05000001 means
    // version 5 with more than three types.
    uint32_t their_version = d[1] >> 24;
    if (drag_) *drag_->alive = false;
    drag_.reset();
    if (their_version > version) return true;  // a newer protocol than ours: stay out of it
    auto drag = std::make_unique<Drag>();
    drag->source = d[0];
    drag->target = m.window;
    drag->handler = &h;
    drag->scale = scale;
    std::vector<xcb_atom_t> types;
    if (d[1] & 1) {
      // More than three types: the source lists them in a property.
      auto* r = xcb_get_property_reply(c_, xcb_get_property(c_, 0, d[0], atoms_("XdndTypeList"), XCB_ATOM_ATOM, 0, 1024), nullptr);
      if (r) {
        auto* a = static_cast<const xcb_atom_t*>(xcb_get_property_value(r));
        // The length is in bytes and an atom takes four, so 12 bytes give three types.
        types.assign(a, a + xcb_get_property_value_length(r) / 4);
        std::free(r);
      }
    } else {
      types.assign(d + 2, d + 5);
    }
    drag->uri_list = std::find(types.begin(), types.end(), atoms_("text/uri-list")) != types.end();
    drag_ = std::move(drag);
    return true;
  }
  if (m.type == atoms_("XdndPosition")) {
    if (!drag_ || drag_->source != d[0] || drag_->target != m.window) return true;
    // Root coordinates are packed as x high, y low: 0x012C0064 is (300, 100). After translation to
    // the window, a scale of 2 halves them for the handler.
    int16_t rx = int16_t(d[2] >> 16), ry = int16_t(d[2] & 0xffff);
    auto* t = xcb_translate_coordinates_reply(c_, xcb_translate_coordinates(c_, screen_->root, m.window, rx, ry), nullptr);
    if (t) {
      drag_->at = {t->dst_x / drag_->scale, t->dst_y / drag_->scale};
      std::free(t);
    }
    // The handler isn't asked unless a URI list is offered. In the reply, 1 means accepted and 2
    // requests further positions, hence 3 or 2.
    drag_->accepted = drag_->uri_list && drag_->handler->on_drop_over(drag_->at);
    // An empty rectangle: ask again at every move.
    send(drag_->source, "XdndStatus",
         {m.window, drag_->accepted ? 3u : 2u, 0, 0, drag_->accepted ? atoms_("XdndActionCopy") : xcb_atom_t(XCB_NONE)});
    return true;
  }
  if (m.type == atoms_("XdndLeave")) {
    if (!drag_ || drag_->source != d[0]) return true;
    drag_->handler->on_drop_leave();
    *drag_->alive = false;
    drag_.reset();
    return true;
  }
  if (m.type == atoms_("XdndDrop")) {
    if (!drag_ || drag_->source != d[0]) return true;
    // Emptying `drag_` first lets a new XdndEnter start while this drop is pending.
    std::unique_ptr<Drag> drag = std::move(drag_);
    if (!drag->accepted) {
      drag->handler->on_drop_leave();
      finished(*drag, false);
      return true;
    }
    auto alive = drag->alive;
    // The callback shares ownership, so the drag outlives a reset of `dropping_`.
    std::shared_ptr<Drag> held(std::move(drag));
    if (dropping_) *dropping_->alive = false;  // a source that dropped twice
    dropping_ = held;
    selections_.fetch(atoms_("XdndSelection"), atoms_("text/uri-list"), d[2], uri_list_byte_limit, data_timeout,
                      [this, held, alive](Selections::Fetched r) {
                        if (!*alive) return;  // the window went meanwhile
                        *alive = false;
                        if (dropping_ == held) dropping_.reset();
                        // A failed or empty fetch becomes an empty list, which ends below as a
                        // refusal.
                        kelm::Result<std::vector<std::string>> paths =
                            r && *r ? local_paths(**r, host_name()) : kelm::Result<std::vector<std::string>>(std::vector<std::string>{});
                        bool took = paths && !paths->empty() && held->handler->on_drop_paths(held->at, *paths);
                        if (!took) held->handler->on_drop_leave();
                        finished(*held, took);
                      });
    return true;
  }
  return false;
}

}  // namespace ui::x11
