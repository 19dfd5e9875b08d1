#pragma once
// X11 selections (the clipboard, the primary selection, a drop's data), the
// platform's own unit: a hidden window owns what we copy and answers other
// programs' requests for it, and converts what others own into its own
// property, both in one piece or, past the server's request size, INCR.
// Only the X11 back end includes this header.

#include <xcb/xcb.h>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "desktop/ui/platform/platform.hpp"

namespace ui::x11 {

using SteadyClock = std::chrono::steady_clock;

// Atoms by name, asked of the server once each.
class Atoms {
 public:
  explicit Atoms(xcb_connection_t* c) : c_(c) {}
  xcb_atom_t operator()(const std::string& name);

 private:
  xcb_connection_t* c_;
  std::map<std::string, xcb_atom_t> cache_;
};

// Runs work on the UI loop's next turn, never inside the caller.
using Later = std::function<void(std::function<void()>)>;

class Selections {
 public:
  // How long the other side may stay silent between two steps of a transfer.
  static constexpr auto read_timeout = std::chrono::seconds(2);

  Selections(xcb_connection_t* c, xcb_screen_t* screen, Atoms& atoms, Later later);
  ~Selections();
  Selections(const Selections&) = delete;
  Selections& operator=(const Selections&) = delete;

  // Takes ownership of which with these entries (none: gives it up).
  void write(Selection which, std::vector<ClipboardItem> items, xcb_timestamp_t time);
  // What which holds: its text and its picture, each an entry.
  void read(Selection which, std::function<void(kelm::Result<std::vector<ClipboardItem>>)> done);

  // The bytes of selection converted to target; none when its owner refused
  // (or there is none); a failure when the owner went silent past timeout
  // or sent more than limit.
  using Fetched = kelm::Result<std::optional<std::string>>;
  void fetch(xcb_atom_t selection, xcb_atom_t target, xcb_timestamp_t time, size_t limit,
             SteadyClock::duration timeout, std::function<void(Fetched)> done);

  // Takes the selection events and property changes of its transfers;
  // false for any other event.
  bool handle(xcb_generic_event_t* ev);
  // When tick() should run next, and what it does: ends silent transfers.
  std::optional<SteadyClock::time_point> deadline() const;
  void tick(SteadyClock::time_point now);

  // The most bytes one property change may carry on this server.
  size_t chunk_size() const { return chunk_; }

 private:
  struct Owned {
    std::vector<ClipboardItem> items;
    xcb_timestamp_t time = 0;
    bool owned = false;
  };
  struct Fetch {
    xcb_atom_t selection, target;
    xcb_timestamp_t time;
    size_t limit;
    SteadyClock::duration timeout;
    std::function<void(Fetched)> done;
    bool incr = false;
    std::string data;
    SteadyClock::time_point deadline;
  };
  // An answer too large for one property, sent in pieces as the requestor
  // deletes each.
  struct Outgoing {
    xcb_window_t requestor;
    xcb_atom_t property, type;
    std::string data;
    size_t offset = 0;
    SteadyClock::time_point deadline;
  };

  xcb_atom_t atom_of(Selection which);
  Owned* owned(xcb_atom_t selection);
  void serve(const xcb_selection_request_event_t& r);
  // The bytes and type of target from these entries; none when they hold no such thing.
  std::optional<std::pair<std::string, xcb_atom_t>> convert(const Owned& o, xcb_atom_t target);
  void start_next();
  void finish(Fetched result);
  void fetched_notify(const xcb_selection_notify_event_t& n);
  void fetched_chunk();
  void send_chunk(Outgoing& o);

  xcb_connection_t* c_;
  xcb_screen_t* screen_;
  Atoms& atoms_;
  Later later_;
  xcb_window_t window_ = 0;
  xcb_atom_t property_ = 0;
  size_t chunk_ = 0;
  std::map<xcb_atom_t, Owned> owned_;
  std::deque<Fetch> fetches_;
  bool active_ = false;
  std::vector<Outgoing> outgoing_;
};

}  // namespace ui::x11
