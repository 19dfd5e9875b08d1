#pragma once
// What an element does under the pointer. While a frame is laid out, every
// element that listens to the pointer, changes its style on hover or press,
// names a hover group or a cursor, or has clickable text gets one
// Interactivity unit: its hitbox and its listeners for hover, press, drag,
// drop and click. The window hit-tests the hitboxes and walks the units of
// the chain under the pointer (capture from the root, bubble back up); what
// a unit does on each step is its own.

#include <any>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "desktop/ui/core/element.hpp"

namespace ui {

struct ElementState;

// The part of an element the pointer can hit: its bounds as far as what
// clips it lets them be seen.
struct Hitbox {
  int node = -1;
  Rect bounds;
  Rect clip;
  bool contains(Point p) const { return bounds.contains(p) && clip.contains(p); }
};

// What one gesture carries from event to event: the press, the drag that
// may start from it and the count of quick presses in one place.
class PointerSession {
 public:
  struct Drag {
    std::shared_ptr<std::any> value;
    std::function<Element(const std::any&)> preview;
    Point start;
    bool started = false;
  };

  // The click count of a press at p (2 for a double click…).
  int press_at(Point p, std::chrono::steady_clock::time_point at);
  // The count of the last press, for the events that follow it.
  int count() const { return last_.count ? last_.count : 1; }
  // Whether a move to p has carried the drag past its threshold.
  bool drag_moved(Point p);

  int pressed = -1;  // the node pressed, until the release
  // The global id of it or its nearest ancestor with one, how far into that
  // one's subtree it lies, and the layout it was pressed in: a frame laid
  // out before the release (the press opened or closed something) moves
  // nodes, and the id finds it again.
  std::string pressed_path;
  int pressed_offset = 0;
  uint64_t pressed_layout = 0;
  std::optional<Drag> drag;

 private:
  struct LastPress {
    std::chrono::steady_clock::time_point at;
    Point where;
    int count = 0;
  } last_;
};

class Interactivity {
 public:
  // Whether an element needs a unit at all.
  static bool wanted(const Element& e);
  Interactivity(int node, Element& e) : node_(node), element_(&e) {}

  int node() const { return node_; }
  const Element& element() const { return *element_; }

  // The pointer came in or went out; whether the frame must be restyled.
  bool hover(bool hovered, EventContext& cx);
  // A press on the chain: the pressed style, and the drag this element
  // offers (an inner element's offer replaces an outer one's).
  bool press(ElementState* state, PointerSession& session, Point at);
  // Whether a dragged value may be dropped here, and dropping it.
  bool accepts(const std::any& value) const;
  bool drop(const std::any& value, EventContext& cx);
  // The element's own listeners for this kind of event and phase.
  void mouse(PointerEvent::Kind kind, Phase phase, const MouseEvent& e, EventContext& cx);
  // A press and release on this element: its clickable text, then its click
  // listeners.
  void click(const MouseEvent& e, EventContext& cx);

 private:
  int node_;
  Element* element_;
};

}  // namespace ui
