#pragma once
// What an element does under the pointer. While a frame is laid out, every
// element that listens to the pointer, changes its style on hover, press or
// a drag over it, names a hover group or a cursor, or has clickable text
// gets one Interactivity unit: its hitbox, its state and its listeners for
// hover, press, drag, drop and click. The window hit-tests, keeps the chain
// under the pointer and walks the units of it (capture from the root,
// bubble back up); what a unit does on each step is its own, and what one
// gesture carries from event to event is the PointerSession's.

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/ui/core/element.hpp"

namespace ui {

struct ElementState;
// An element's state beside its global id, as the window keeps them.
using StateEntry = std::pair<const std::string, ElementState>;

// The part of an element the pointer can hit: its bounds as far as what
// clips it lets them be seen.
struct Hitbox {
  int node = -1;
  Rect bounds;
  Rect clip;
  bool contains(Point p) const { return bounds.contains(p) && clip.contains(p); }
};

// A node of a frame by the global id of it or of its nearest ancestor with
// one, and how far into that one's subtree it lies: a frame laid out later
// (a press opened or closed something) moves nodes, and this finds the
// element again.
struct NodeAnchor {
  std::string path;  // empty: none has one, and offset is the node itself
  int offset = 0;
};

// What one gesture carries from event to event: the press, the styles it
// turned on, the drag that may start from it and the count of quick
// presses in one place.
class PointerSession {
 public:
  struct Drag {
    std::shared_ptr<std::any> value;
    std::function<Element(const std::any&)> preview;
    Point start;
    bool started = false;
  };
  // Finds a global id's state in the frame shown now.
  using StateOf = std::function<ElementState*(const std::string& path)>;

  // The click count of a press at p (2 for a double click…).
  int press_at(Point p, std::chrono::steady_clock::time_point at);
  // The count of the last press, for the events that follow it.
  int count() const { return last_.count ? last_.count : 1; }
  // Where the last press went down.
  Point press_point() const { return last_.where; }
  // Whether a move to p has carried the drag past its threshold.
  bool drag_moved(Point p);
  // The dragged value, once the drag has started.
  const std::any* dragged() const { return drag && drag->started ? drag->value.get() : nullptr; }

  // A press on node, in the frame of `layout`.
  void pressed_at(int node, NodeAnchor anchor, uint64_t layout);
  // Takes the node pressed as it is in the frame of `layout`, or -1.
  int take_pressed(uint64_t layout, const std::function<int(const NodeAnchor&)>& node_of);
  // An element whose pressed style is on until the release.
  void styled_pressed(std::string path) { pressed_styles_.push_back(std::move(path)); }
  // Turns the pressed styles off; whether there were any.
  bool release(const StateOf& state_of);
  // Elements styled for the dragged value over them, until it moves on.
  void styled_drop_over(std::string path) { drop_styles_.push_back(std::move(path)); }
  bool clear_drop_over(const StateOf& state_of);
  // Ends the drag: the drag it was, if any.
  std::optional<Drag> take_drag(const StateOf& state_of);

  std::optional<Drag> drag;

 private:
  int pressed_ = -1;
  NodeAnchor pressed_anchor_;
  uint64_t pressed_layout_ = 0;
  std::vector<std::string> pressed_styles_, drop_styles_;
  struct LastPress {
    std::chrono::steady_clock::time_point at;
    Point where;
    int count = 0;
  } last_;
};

// One pointer event on its way through the units it reaches.
struct PointerStep {
  PointerEvent::Kind kind;
  MouseEvent event;
  PointerSession& session;
  // A unit's look changed: the window asks for a frame.
  bool restyle = false;
};

class Interactivity {
 public:
  // Whether an element needs a unit at all.
  static bool wanted(const Element& e);
  // The styles of an element's state, applied while the frame is built.
  static void apply_styles(Element& e, const ElementState& s, const PointerSession& session);

  // state: the element's own, when it has a global id.
  Interactivity(Element& e, Hitbox hitbox, StateEntry* state) : element_(&e), hitbox_(hitbox), state_(state) {}

  int node() const { return hitbox_.node; }
  const Element& element() const { return *element_; }
  const Hitbox& hitbox() const { return hitbox_; }

  // The pointer came over the element or left it.
  void hover(bool hovered, PointerStep& step, EventContext& cx);
  // Whether it listens to presses (or releases) outside it, and to drags.
  bool hears_outside(PointerEvent::Kind kind) const;
  bool hears_drag_moves() const { return element_->listeners && !element_->listeners->drag_moves.empty(); }
  // A press or release away from the element: its listeners for those.
  void outside(PointerStep& step, EventContext& cx);
  // A press on the chain: the pressed style, and the drag this element
  // offers (an inner element's offer replaces an outer one's).
  void press(PointerStep& step);
  // A move while a drag is under way: the element's listeners for the
  // dragged value, and its drop style while the pointer is over it.
  void drag_move(bool over, PointerStep& step, EventContext& cx);
  // The value released over the element; whether it took it.
  bool drop(const std::any& value, EventContext& cx);
  // The element's own listeners for this kind of event and phase.
  void mouse(Phase phase, PointerStep& step, EventContext& cx);
  // A press and release on this element: its clickable text, then its
  // click listeners.
  void click(PointerStep& step, EventContext& cx);

 private:
  Element* element_;
  Hitbox hitbox_;
  StateEntry* state_;
};

}  // namespace ui
