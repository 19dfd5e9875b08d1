/*
 * Turns pointer, wheel and file-drop events into calls on the current frame's elements. on_pointer
 * hands the event to a held capture; without one, hit_test finds the node, pointer_chain gives its
 * ancestors, and dispatch_pointer runs hover, press, drag, listeners and click in a fixed order. A
 * chain lists node indexes from the outermost in and is good for one frame only, so what must last
 * longer is kept as a path or a NodeAnchor. Listeners are called through guarded, which records
 * what they throw and lets the dispatch carry on.
 */
#include <algorithm>
#include <cmath>

#include "desktop/ui/core/window.hpp"
#include "desktop/ui/core/window_guard.hpp"

namespace ui {

int AppWindow::hit_test(Point p) const {
  // Later hitboxes lie on top, so the search runs backwards.
  for (size_t i = hitboxes_.size(); i-- > 0;)
    if (hitboxes_[i].contains(p)) return hitboxes_[i].node;
  return -1;
}

Interactivity* AppWindow::unit_of(int node) {
  int u = nodes_[size_t(node)].unit;
  return u >= 0 ? &units_[size_t(u)] : nullptr;
}

// Gives the innermost element on the pointer's chain that listens for ExternalPaths, or -1.
int AppWindow::external_drop_target(Point p) const {
  int hit = hit_test(p);
  std::vector<int> chain = pointer_chain(hit);
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const Element& el = *nodes_[size_t(*it)].element;
    if (!el.listeners) continue;
    for (auto& d : el.listeners->drops)
      if (d.type == typeid(ExternalPaths)) return *it;
  }
  return -1;
}

void AppWindow::set_external_over(int node) {
  std::string path = node >= 0 ? std::string(nodes_[size_t(node)].path) : std::string();
  // Drag events repeat over the same target; only a change of path restyles. A node without a path
  // compares equal to no node.
  if (path == external_over_) return;
  if (ElementState* s = state(external_over_)) s->external_over = false;
  external_over_ = path;
  if (ElementState* s = state(path)) s->external_over = true;
  refresh();
}

bool AppWindow::on_drop_over(Point p) {
  int n = external_drop_target(p);
  set_external_over(n);
  return n >= 0;
}

void AppWindow::on_drop_leave() { set_external_over(-1); }

bool AppWindow::on_drop_paths(Point p, const std::vector<std::string>& paths) {
  int n = external_drop_target(p);
  set_external_over(-1);
  if (n < 0) return false;
  app_.begin_update();
  // This copy keeps the listeners alive while they run, since a handler may rebuild the tree that
  // holds them.
  std::shared_ptr<Listeners> ls = nodes_[size_t(n)].element->listeners;
  std::any value = ExternalPaths{paths};
  for (auto& d : ls->drops)
    if (d.type == typeid(ExternalPaths)) {
      // Each listener gets a context of its own, so stopping propagation in one doesn't hold back
      // the next.
      EventContext cx = context_for(n);
      guarded(n, [&] { d.fn(value, cx); });
    }
  app_.end_update();
  return true;
}

std::vector<int> AppWindow::pointer_chain(int node) const {
  if (node < 0) return {};
  std::vector<int> chain = chain_of(node);
  // Cuts the chain above the innermost occluding element: {0, 3, 7, 9} with 3 and 7 occluding
  // becomes {7, 9}. The first entry isn't tested, as nothing lies before it to cut.
  for (size_t i = chain.size(); i-- > 1;)
    if (nodes_[size_t(chain[i])].element->occludes) {
      chain.erase(chain.begin(), chain.begin() + long(i));
      break;
    }
  return chain;
}

// Names a node so that it can be found again after a rebuild: the nearest path at or above it, and
// how many nodes further on it lies. Node 14 below a path at node 10 becomes that path with offset
// 4. With no path above it, the bare index is kept.
NodeAnchor AppWindow::anchor_of(int node) const {
  for (int n = node; n >= 0; n = nodes_[size_t(n)].parent)
    if (!nodes_[size_t(n)].path.empty()) return {std::string(nodes_[size_t(n)].path), node - n};
  return {std::string(), node};
}

int AppWindow::node_of(const NodeAnchor& a) const {
  if (a.path.empty()) return a.offset < int(nodes_.size()) ? a.offset : -1;
  // The path index must cover the present frame before it is asked; entries of earlier frames are
  // turned down.
  index_nodes();
  int at = internal::indexed_path(by_path_, nodes_, indexed_, a.path);
  if (at < 0) return -1;
  size_t n = size_t(at) + size_t(a.offset);
  // The offset must still fall inside the subtree: a path now at node 20 whose subtree ends at 23
  // has no node for offset 4, so the result is -1.
  return n < nodes_[size_t(at)].end ? int(n) : -1;
}

// Needs no search, because nodes are stored parent first and `end` is one past the last
// descendant. In the chain {4, 6, 9}, node 5 ending at 6 is within range but doesn't hold 9, so it
// is not on the chain.
bool AppWindow::on_chain(const std::vector<int>& chain, int node) const {
  // The chain is the target and its ancestors down from an occluding one.
  return !chain.empty() && node >= chain.front() && node <= chain.back() && nodes_[size_t(node)].end > size_t(chain.back());
}

// Capture goes from the outermost in, bubble from the innermost out, and nodes without a unit are
// passed over. The result is false once a handler throws or stops propagation, which ends the
// walk.
template <class Fn>
bool AppWindow::walk(const std::vector<int>& chain, Phase phase, Fn&& fn) {
  auto visit = [&](int n) {
    Interactivity* u = unit_of(n);
    if (!u) return true;
    EventContext cx = context_for(n);
    if (!guarded(n, [&] { fn(*u, cx); })) return false;
    return cx.propagate;
  };
  if (phase == Phase::capture) {
    for (int n : chain)
      if (!visit(n)) return false;
  } else {
    for (auto it = chain.rbegin(); it != chain.rend(); ++it)
      if (!visit(*it)) return false;
  }
  return true;
}

// Reaches units whether or not the pointer is over them. Propagation isn't looked at, so one unit
// can't keep the event from the others.
template <class Hears, class Fn>
void AppWindow::each_unit(Hears&& hears, Fn&& fn) {
  // Under a modal layer only what is in it hears the pointer.
  size_t from = modal_root_ && roots_.size() > 1 ? roots_[1] : 0;
  for (Interactivity& u : units_)
    if (size_t(u.node()) >= from && hears(u)) {
      EventContext cx = context_for(u.node());
      guarded(u.node(), [&] { fn(u, cx); });
    }
}

// Compares the new chain with the last one: elements left are told first, then those entered, and
// elements in both hear nothing. After that it settles the group names, the cursor and the
// tooltip's owner for the new chain.
void AppWindow::track_hover(const std::vector<int>& chain, PointerStep& step) {
  auto has = [](const std::vector<int>& v, int x) { return std::find(v.begin(), v.end(), x) != v.end(); };
  // These indexes may come from an earlier, larger frame, hence the range check.
  for (int n : hovered_)
    if (size_t(n) < nodes_.size() && !has(chain, n))
      if (Interactivity* u = unit_of(n)) {
        EventContext cx = context_for(n);
        guarded(n, [&] { u->hover(false, step, cx); });
      }
  for (int n : chain)
    if (!has(hovered_, n))
      if (Interactivity* u = unit_of(n)) {
        EventContext cx = context_for(n);
        guarded(n, [&] { u->hover(true, step, cx); });
      }
  hovered_ = chain;
  hovered_groups_.clear();
  std::optional<CursorShape> cursor;
  for (int n : chain) {
    Element& e = *nodes_[size_t(n)].element;
    if (!e.extras().group_name.empty()) hovered_groups_.push_back(e.extras().group_name);
    // The chain runs inwards, so the innermost cursor set wins.
    if (e.style.cursor) cursor = e.style.cursor;
  }
  if (cursor != cursor_) {
    cursor_ = cursor;
    native_->set_cursor(cursor.value_or(CursorShape::arrow));
  }
  std::string owner;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it)
    if (nodes_[size_t(*it)].element->extras().tooltip_builder) {
      std::string_view path = nodes_[size_t(*it)].path;
      owner = path.empty() ? "#" + std::to_string(*it) : std::string(path);
      break;
    }
  // The delay counts from when the owner changed; moving about within one owner neither restarts
  // it nor hides its tooltip.
  if (owner != tip_.owner) {
    hide_tooltip(true);
    tip_.owner = owner;
    if (!owner.empty() && schedule) tip_.timer = schedule(internal::tooltip_delay, [this] { show_tooltip(); });
  }
}

void AppWindow::dispatch_captured(PointerEvent::Kind kind, const MouseEvent& me) {
  // Node -2 makes guarded use this key, so a fault counts against the boundary whose handler took
  // the capture, even if the tree has changed since.
  guarding_key_ = capture_->fault_key;
  if (kind == PointerEvent::move && capture_->move) guarded(-2, [&] { capture_->move(me, *this); });
  if (kind == PointerEvent::up && capture_) {
    // The capture is emptied before its handler runs, so a new capture taken in that handler
    // survives.
    auto c = std::move(*capture_);
    capture_.reset();
    if (c.up) guarded(-2, [&] { c.up(me, *this); });
  }
  guarding_key_.clear();
}

void AppWindow::capture_pointer(std::function<void(const MouseEvent&, AppWindow&)> on_move,
                                std::function<void(const MouseEvent&, AppWindow&)> on_up) {
  // guarding_key_ is the boundary of the handler now running, kept for dispatch_captured.
  capture_ = Capture{std::move(on_move), std::move(on_up), guarding_key_};
}

void AppWindow::on_pointer(const PointerEvent& pe) {
  pointer_ = pe.position;
  app_.begin_update();
  // Closes the update on each way out, the early return for a capture included.
  struct End {
    App& app;
    ~End() { app.end_update(); }
  } end{app_};
  MouseEvent me{pe.position, pe.button, pe.mods, 1};
  if (capture_) return dispatch_captured(pe.kind, me);
  // Leaving hits nothing; the empty chain then ends every hover.
  int target = pe.kind == PointerEvent::leave ? -1 : hit_test(pe.position);
  me.click_count = pointer_session_.count();
  dispatch_pointer(pe.kind, me, pointer_chain(target));
}

void AppWindow::dispatch_pointer(PointerEvent::Kind kind, const MouseEvent& me, const std::vector<int>& chain) {
  PointerStep step{kind, me, pointer_session_};
  PointerSession::StateOf state_of = [this](const std::string& path) { return state(path); };
  auto hears_outside = [kind](const Interactivity& u) { return u.hears_outside(kind); };
  const int hit = chain.empty() ? -1 : chain.back();
  auto outside = [&](Interactivity& u, EventContext& cx) {
    // A press on what the element holds is inside it wherever that is
    // drawn: a pop-up menu placed past its parent's box takes it.
    size_t n = size_t(u.node());
    // A node's descendants are the indexes from its own up to its `end`.
    if (hit >= 0 && size_t(hit) >= n && size_t(hit) < nodes_[n].end) return;
    u.outside(step, cx);
  };
  // Whether the listeners of the chain hear the event itself.
  bool listeners = !chain.empty();
  switch (kind) {
    case PointerEvent::leave:
      listeners = false;
      [[fallthrough]];
    case PointerEvent::enter:
      track_hover(chain, step);
      break;
    case PointerEvent::move:
      track_hover(chain, step);
      if (pointer_session_.drag_moved(me.position)) {
        // Old drop marks go before the units under the pointer set theirs anew.
        pointer_session_.clear_drop_over(state_of);
        step.restyle = true;  // the preview follows the pointer
        each_unit([&](const Interactivity& u) { return u.hears_drag_moves() || on_chain(chain, u.node()); },
                  [&](Interactivity& u, EventContext& cx) { u.drag_move(on_chain(chain, u.node()), step, cx); });
      }
      break;
    case PointerEvent::down:
      // Replaces the count on_pointer filled in, which was that of the previous press.
      step.event.click_count = pointer_session_.press_at(me.position, now());
      // The owner is kept, so the tooltip doesn't return until the pointer has moved to another
      // owner.
      hide_tooltip(false);
      each_unit(hears_outside, outside);
      press(chain, step);
      break;
    case PointerEvent::up:
      each_unit(hears_outside, outside);
      // Takes the drag even if it never started; in that case the release goes on to the listeners
      // and can still be a click.
      if (auto drag = pointer_session_.take_drag(state_of)) {
        step.restyle = true;
        if (drag->started) {
          // The innermost element that takes the value has it; the release
          // is the drop's and no listener hears it as one.
          walk(chain, Phase::bubble, [&](Interactivity& u, EventContext& cx) {
            if (u.drop(*drag->value, cx)) cx.stop_propagation();
          });
          listeners = false;
        }
      }
      break;
  }
  // Bubbling starts only if no capture listener stopped the event or threw.
  if (listeners && walk(chain, Phase::capture, [&](Interactivity& u, EventContext& cx) { u.mouse(Phase::capture, step, cx); }))
    walk(chain, Phase::bubble, [&](Interactivity& u, EventContext& cx) { u.mouse(Phase::bubble, step, cx); });
  // Every release ends the press, wherever it is; only one the listeners
  // heard can be a click.
  if (kind == PointerEvent::up) release(listeners ? chain : std::vector<int>{}, step);
  // The steps only set restyle, so one event asks for at most one refresh here.
  if (step.restyle) refresh();
}

void AppWindow::press(const std::vector<int>& chain, PointerStep& step) {
  int target = chain.empty() ? -1 : chain.back();
  // The target is stored both as an index and as an anchor, so release can find it after the tree
  // was rebuilt in between.
  pointer_session_.pressed_at(target, target < 0 ? NodeAnchor{} : anchor_of(target), layouts_);
  for (int n : chain)
    if (Interactivity* u = unit_of(n)) u->press(step);
}

void AppWindow::release(const std::vector<int>& chain, PointerStep& step) {
  // Must run on each release, even with an empty chain, or the press would stay pending.
  int pressed = pointer_session_.take_pressed(layouts_, [this](const NodeAnchor& a) { return node_of(a); });
  step.restyle |= pointer_session_.release([this](const std::string& path) { return state(path); });
  if (pressed < 0 || size_t(pressed) >= nodes_.size()) return;
  // A click is a press and release on the same element: it reaches what
  // both chains share, innermost first.
  std::vector<int> shared;
  // Keeps the nodes that also hold the pressed one. Press on 7 and release on 9, both inside 5
  // (ending at 12): the chain {0, 5, 9} leaves {0, 5}, and 5 is clicked first.
  for (int n : chain)
    if (n <= pressed && nodes_[size_t(n)].end > size_t(pressed)) shared.push_back(n);
  walk(shared, Phase::bubble, [&](Interactivity& u, EventContext& cx) { u.click(step, cx); });
}

void AppWindow::on_scroll(const ScrollEvent& e) {
  hide_tooltip(false);
  int target = hit_test(e.position);
  if (target < 0) return;
  auto chain = pointer_chain(target);
  app_.begin_update();
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    FrameNode& n = nodes_[size_t(*it)];
    Element& el = *n.element;
    // Lines turn into the text lines of the element the wheel is over.
    float line = 20;
    // Sizes come from the element's own style, else from the rem. At text size 14 with no line
    // height a line is round(17.5) = 18, so three wheel lines make 54 pixels.
    if (!e.precise) {
      float rem = el.style.rem_size.value_or(internal::default_rem);
      float size = el.style.text.size ? el.style.text.size->resolve(std::nullopt, rem).value_or(rem) : rem;
      line = el.style.text.line_height ? el.style.text.line_height->resolve(size, rem).value_or(size * 1.25f)
                                       : std::round(size * 1.25f);
    }
    Point d = e.precise ? e.pixels : Point{e.lines.x * line, e.lines.y * line};
    // `wheel` gets the raw event and `scroll_wheel` the pixels. Both come before the element's own
    // scrolling, and stopping propagation or throwing in either prevents it.
    if (el.listeners && el.listeners->wheel) {
      EventContext cx = context_for(*it);
      if (!guarded(*it, [&] { el.listeners->wheel(e, cx); })) break;
      if (!cx.propagate) break;
    }
    if (el.listeners && el.listeners->scroll_wheel) {
      EventContext cx = context_for(*it);
      if (!guarded(*it, [&] { el.listeners->scroll_wheel(d, cx); })) break;
      if (!cx.propagate) break;
    }
    if (!n.path.empty() && (el.style.overflow_y == Overflow::scroll || el.style.overflow_x == Overflow::scroll)) {
      ElementState& s = n.state->second;
      if (el.style.overflow_x == Overflow::scroll) s.scroll.x -= d.x;
      if (el.style.overflow_y == Overflow::scroll) s.scroll.y -= d.y;
      // A list building its next frame reads where the wheel took it.
      if (auto& h = el.scroll_handle)
        h->offset = {std::clamp(s.scroll.x, 0.0f, h->max.x), std::clamp(s.scroll.y, 0.0f, h->max.y)};
      refresh();
      // The innermost scrollable element takes the wheel even at the end of its range; outer ones
      // don't move.
      break;
    }
  }
  app_.end_update();
}

}  // namespace ui
