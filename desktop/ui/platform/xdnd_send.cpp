// kit-xdnd-send [--no-data] WINDOW X Y URI...: another program dragging files onto
// WINDOW (its X id, decimal or 0x hex) at X, Y of that window, as an XDND
// source does: Enter and Position, then Drop when the target accepts (Leave
// when it does not), answering the target's request for text/uri-list.
// Prints {"status":{"accept":B}} and, after a drop, {"finished":{"accepted":B}}.
// --no-data drops and then never hands the list over, as a hung source does.
#include <xcb/xcb.h>

#include <poll.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Set by main() before the helpers below use it.
xcb_connection_t* c;

xcb_atom_t atom(const char* name) {
  // The 0 lets the server create a name it does not know yet. Each call is a round trip; events
  // that arrive meanwhile stay in xcb's queue.
  auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name), nullptr);
  xcb_atom_t a = r ? r->atom : XCB_NONE;
  std::free(r);
  return a;
}

void send(xcb_window_t to, xcb_atom_t type, uint32_t d0, uint32_t d1, uint32_t d2, uint32_t d3, uint32_t d4) {
  xcb_client_message_event_t m{};
  m.response_type = XCB_CLIENT_MESSAGE;
  m.format = 32;
  m.window = to;
  m.type = type;
  uint32_t d[5] = {d0, d1, d2, d3, d4};
  std::memcpy(m.data.data32, d, sizeof d);
  // With an empty event mask the server delivers the message to the client that created the
  // window. The flush matters because the caller may next sleep in poll().
  xcb_send_event(c, 0, to, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&m));
  xcb_flush(c);
}

// The next event, or null after ten seconds of nothing.
xcb_generic_event_t* next_event() {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (true) {
    // The queue is looked at before sleeping: a wait for some reply may already have read events
    // off the socket, and poll() would then not wake for them.
    if (auto* ev = xcb_poll_for_event(c)) return ev;
    if (xcb_connection_has_error(c)) return nullptr;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return nullptr;
    pollfd p{xcb_get_file_descriptor(c), POLLIN, 0};
    poll(&p, 1, int(left));
  }
}

int usage() {
  std::fprintf(stderr, "usage: kit-xdnd-send [--no-data] WINDOW X Y URI...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  bool no_data = argc > 1 && !std::strcmp(argv[1], "--no-data");
  if (no_data) argc--, argv++;
  // The program name, the window, X, Y and at least one URI make five.
  if (argc < 5) return usage();
  xcb_window_t target = xcb_window_t(std::strtoul(argv[1], nullptr, 0));
  int16_t x = int16_t(std::atoi(argv[2])), y = int16_t(std::atoi(argv[3]));
  std::string list;
  // In text/uri-list each entry ends in CR LF, the last one too.
  for (int i = 4; i < argc; i++) list += std::string(argv[i]) + "\r\n";
  c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) return std::fprintf(stderr, "kit-xdnd-send: cannot connect to the X server\n"), 1;
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  xcb_window_t source = xcb_generate_id(c);
  // Never mapped: it only owns the selection and names the source in the messages.
  xcb_create_window(c, 0, source, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
  xcb_atom_t selection = atom("XdndSelection"), uri_list = atom("text/uri-list"), copy = atom("XdndActionCopy");
  // Ownership must be taken before the drop, since the server sends the target's request for the
  // data to the selection's owner.
  xcb_set_selection_owner(c, source, selection, XCB_CURRENT_TIME);

  uint32_t version = 0;
  // The property holds the XDND version the target supports. A missing window or property leaves
  // 0, which is refused below.
  if (auto* r = xcb_get_property_reply(c, xcb_get_property(c, 0, target, atom("XdndAware"), XCB_ATOM_ATOM, 0, 1), nullptr)) {
    if (xcb_get_property_value_length(r) == 4) version = *static_cast<uint32_t*>(xcb_get_property_value(r));
    std::free(r);
  }
  if (version < 3) return std::fprintf(stderr, "kit-xdnd-send: the window takes no drops\n"), 1;
  // Both sides use the lower version: a target at 4 gets 4, one at 6 gets 5.
  version = std::min<uint32_t>(version, 5);
  auto* at = xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, target, screen->root, x, y), nullptr);
  if (!at) return std::fprintf(stderr, "kit-xdnd-send: no such window\n"), 1;
  // X goes in the high half and Y in the low: 300,200 becomes 0x012c00c8. Without the uint16_t
  // cast a negative Y would be sign-extended over X.
  uint32_t root_xy = uint32_t(uint16_t(at->dst_x)) << 16 | uint16_t(at->dst_y);
  std::free(at);

  // The version sits in the top byte, so 5 is sent as 0x05000000. Bit 0 left clear says that the
  // offered types, at most three, are in the message itself.
  send(target, atom("XdndEnter"), source, version << 24, uri_list, 0, 0);
  send(target, atom("XdndPosition"), source, 0, root_xy, XCB_CURRENT_TIME, copy);
  bool accepted = false, dropped = false;
  while (auto* ev = next_event()) {
    // The top bit marks events made by SendEvent, as XDND's messages are, and would defeat the
    // comparisons.
    uint8_t type = ev->response_type & 0x7f;
    if (type == XCB_CLIENT_MESSAGE) {
      auto* m = reinterpret_cast<xcb_client_message_event_t*>(ev);
      // Only the first status decides; a later one must not cause a second drop.
      if (m->type == atom("XdndStatus") && !dropped) {
        accepted = m->data.data32[1] & 1;
        std::printf("{\"status\":{\"accept\":%s}}\n", accepted ? "true" : "false");
        std::fflush(stdout);
        dropped = true;
        if (!accepted) {
          send(target, atom("XdndLeave"), source, 0, 0, 0, 0);
          std::free(ev);
          return 0;
        }
        send(target, atom("XdndDrop"), source, 0, XCB_CURRENT_TIME, 0, 0);
      } else if (m->type == atom("XdndFinished")) {
        std::printf("{\"finished\":{\"accepted\":%s}}\n", m->data.data32[1] & 1 ? "true" : "false");
        std::free(ev);
        return 0;
      }
    } else if (type == XCB_SELECTION_REQUEST && !no_data) {
      auto* r = reinterpret_cast<xcb_selection_request_event_t*>(ev);
      xcb_selection_notify_event_t n{};
      n.response_type = XCB_SELECTION_NOTIFY;
      n.time = r->time;
      n.requestor = r->requestor;
      n.selection = r->selection;
      n.target = r->target;
      // None tells the requestor that the conversion was refused. It stays so for an unknown
      // selection or type, and the notify goes out all the same, so the requestor is not left
      // waiting.
      n.property = XCB_NONE;
      if (r->selection == selection && r->target == uri_list) {
        // The data must be in the property before the notify below, which tells the requestor to
        // read it.
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, r->requestor, r->property, uri_list, 8, uint32_t(list.size()), list.data());
        n.property = r->property;
      } else if (r->selection == selection && r->target == atom("TARGETS")) {
        xcb_atom_t targets[] = {atom("TARGETS"), uri_list};
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, r->requestor, r->property, XCB_ATOM_ATOM, 32, 2, targets);
        n.property = r->property;
      }
      xcb_send_event(c, 0, r->requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&n));
      xcb_flush(c);
    }
    std::free(ev);
  }
  // Reached when ten seconds bring no event or the connection fails.
  std::fprintf(stderr, "kit-xdnd-send: the target did not answer\n");
  return 1;
}
