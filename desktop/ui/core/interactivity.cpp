/*
 * Turns pointer events into style flags and listener calls. The session holds what must outlast
 * one event, such as the press, the drag and the click count, while each unit acts for one element
 * on one step. Hover, press and drag_move set flags on the element's state, and apply_styles reads
 * them when the frame is built. The session also records the paths of pressed and drop styles, so
 * that release and clear_drop_over can find those elements again by id in whatever frame is shown
 * then. A unit without state still runs its listeners but keeps no flags.
 */
#include "desktop/ui/core/interactivity.hpp"

#include <algorithm>
#include <cmath>

#include "desktop/ui/core/window.hpp"

namespace ui {

namespace {
constexpr float drag_threshold = 3;
constexpr auto double_click = std::chrono::milliseconds(500);
constexpr float double_click_slop = 4;

// Runs a listener with its own copy of the context, so that one listener
// stopping the event does not hide it from the others on the same element.
template <class Fn, class... Args>
void run(EventContext& cx, Fn& fn, Args&&... args) {
  // The copy starts with the event's current propagate value, and only a stop is carried back to
  // cx.
  EventContext each = cx;
  fn(std::forward<Args>(args)..., each);
  if (!each.propagate) cx.propagate = false;
}
}  // namespace

// Time and distance are measured from the previous press, not the first of the series. Presses 400
// ms apart in one place count 1, 2, 3, though the third comes 800 ms after the first. A gap of
// exactly 500 ms starts again at 1.
int PointerSession::press_at(Point p, std::chrono::steady_clock::time_point at) {
  if (last_.count && at - last_.at < double_click && std::hypot(p.x - last_.where.x, p.y - last_.where.y) < double_click_slop)
    last_.count++;
  else
    last_.count = 1;
  last_.at = at;
  last_.where = p;
  return last_.count;
}

// Once started, a drag stays started even if the pointer returns to where it began. A move of (2,
// 2) covers about 2.83 and does not start it; (3, 0) does.
bool PointerSession::drag_moved(Point p) {
  if (!drag) return false;
  if (!drag->started && std::hypot(p.x - drag->start.x, p.y - drag->start.y) >= drag_threshold) drag->started = true;
  return drag->started;
}

// A node number holds only within its own layout, so the anchor is kept beside it for a release in
// a later one.
void PointerSession::pressed_at(int node, NodeAnchor anchor, uint64_t layout) {
  pressed_ = node;
  pressed_anchor_ = std::move(anchor);
  pressed_layout_ = layout;
}

int PointerSession::take_pressed(uint64_t layout, const std::function<int(const NodeAnchor&)>& node_of) {
  int pressed = pressed_;
  // Cleared on taking, so a second release without a new press gets -1.
  pressed_ = -1;
  if (pressed >= 0 && pressed_layout_ != layout) pressed = node_of(pressed_anchor_);
  return pressed;
}

namespace {
// Paths whose state is gone are skipped, and a path listed twice does no harm because its flag is
// already off the second time. The result tells whether a flag was really turned off, not whether
// paths were listed.
bool clear(std::vector<std::string>& paths, const PointerSession::StateOf& state_of, bool ElementState::*flag) {
  bool any = false;
  for (const std::string& p : paths)
    if (ElementState* s = state_of(p); s && s->*flag) {
      s->*flag = false;
      any = true;
    }
  paths.clear();
  return any;
}
}  // namespace

bool PointerSession::release(const StateOf& state_of) { return clear(pressed_styles_, state_of, &ElementState::active); }

bool PointerSession::clear_drop_over(const StateOf& state_of) {
  return clear(drop_styles_, state_of, &ElementState::drag_over);
}

std::optional<PointerSession::Drag> PointerSession::take_drag(const StateOf& state_of) {
  std::optional<Drag> d = std::move(drag);
  // Moving from an optional leaves it engaged, so without the reset a drag would still seem to be
  // under way.
  drag.reset();
  clear_drop_over(state_of);
  return d;
}

bool Interactivity::wanted(const Element& e) {
  if (e.listeners || e.style.cursor) return true;
  const ElementExtras& x = e.extras();
  return x.hover_style || x.active_style || !x.group_name.empty() || !x.clickable.empty();
}

// Styles run in the order hover, pressed, drop, each over the last: where hover and pressed both
// set the background, the pressed one shows.
void Interactivity::apply_styles(Element& e, const ElementState& s, const PointerSession& session) {
  const ElementExtras& x = e.extras();
  if (s.hovered && x.hover_style) x.hover_style(e.style);
  if (s.active && x.active_style) x.active_style(e.style);
  if (s.drag_over && e.listeners && session.drag)
    for (auto& d : e.listeners->drops)
      if (d.over && d.type == session.drag->value->type()) d.over(e.style);
  if (s.external_over && e.listeners)
    for (auto& d : e.listeners->drops)
      if (d.over && d.type == typeid(ExternalPaths)) d.over(e.style);
}

void Interactivity::hover(bool hovered, PointerStep& step, EventContext& cx) {
  const Element& e = *element_;
  if (state_) state_->second.hovered = hovered;
  if (e.listeners)
    for (auto& l : e.listeners->hover) {
      EventContext each = cx;
      l(hovered, each);
    }
  if (e.extras().hover_style || !e.extras().group_name.empty()) step.restyle = true;
}

bool Interactivity::hears_outside(PointerEvent::Kind kind) const {
  const Listeners* l = element_->listeners.get();
  if (!l) return false;
  if (kind == PointerEvent::down) return !l->mouse_down_out.empty();
  return kind == PointerEvent::up && !l->mouse_up_out.empty();
}

// Inside is judged by the element's full bounds, not by its clipped hitbox. Every kind but down is
// taken for a release, so ask hears_outside first.
void Interactivity::outside(PointerStep& step, EventContext& cx) {
  const Element& e = *element_;
  if (!e.listeners || e.bounds.contains(step.event.position)) return;
  // Outside presses never consume the press: each listener hears it.
  auto& ls = step.kind == PointerEvent::down ? e.listeners->mouse_down_out : e.listeners->mouse_up_out;
  for (auto& l : ls) {
    EventContext each = cx;
    l(step.event, each);
  }
}

void Interactivity::press(PointerStep& step) {
  const Element& e = *element_;
  if (e.extras().active_style && state_) {
    state_->second.active = true;
    step.session.styled_pressed(state_->first);
    step.restyle = true;
  }
  // The drag is only armed here: dragged() gives null until drag_moved finds the threshold
  // crossed.
  if (e.listeners && e.listeners->drag_value)
    step.session.drag = PointerSession::Drag{e.listeners->drag_value, e.listeners->drag_preview, step.event.position};
}

void Interactivity::drag_move(bool over, PointerStep& step, EventContext& cx) {
  const std::any* value = step.session.dragged();
  if (!value || !element_->listeners) return;
  const Listeners& ls = *element_->listeners;
  if (over && state_ && std::any_of(ls.drops.begin(), ls.drops.end(), [&](auto& d) { return d.type == value->type(); })) {
    state_->second.drag_over = true;
    step.session.styled_drop_over(state_->first);
  }
  // These run whether or not the pointer is over the element; a listener compares the position
  // with the bounds itself.
  for (auto& l : ls.drag_moves)
    if (l.type == value->type()) {
      EventContext each = cx;
      l.fn(step.event.position, element_->bounds, *value, each);
    }
}

// Every listener of the value's exact type runs, and a stop by one neither skips the rest nor
// changes the result.
bool Interactivity::drop(const std::any& value, EventContext& cx) {
  bool took = false;
  if (!element_->listeners) return false;
  for (auto& d : element_->listeners->drops)
    if (d.type == value.type()) {
      EventContext each = cx;
      d.fn(value, each);
      took = true;
    }
  return took;
}

void Interactivity::mouse(Phase phase, PointerStep& step, EventContext& cx) {
  if (!element_->listeners) return;
  for (auto& l : element_->listeners->mouse)
    if (l.kind == step.kind && l.phase == phase) run(cx, l.fn, step.event);
}

void Interactivity::click(PointerStep& step, EventContext& cx) {
  const Element& e = *element_;
  const MouseEvent& me = step.event;
  const uint8_t button = click_button_bit(me.button);
  // A link in a text is a primary click's, like every click listener's.
  const std::vector<ClickableRange>& clickable = e.extras().clickable;
  if (button == click_primary && e.kind == ElementKind::text && !clickable.empty() &&
      (e.shaped || !e.wrapped.empty())) {
    auto index_at = [&](Point p) -> size_t {
      if (e.shaped) return e.shaped->index_for_x(p.x - e.bounds.x);
      float line = e.line_height > 0 ? (p.y - e.bounds.y) / e.line_height : 0;
      const WrappedLine& l = e.wrapped[std::min(e.wrapped.size() - 1, size_t(std::max(0.0f, line)))];
      return l.start + l.line->index_for_x(p.x - e.bounds.x);
    };
    // A range runs only when the press went down in it too, so a drag from
    // one link to another opens neither.
    size_t down = index_at(step.session.press_point()), idx = index_at(me.position);
    // Ranges exclude their end: 3 to 7 takes indices 3 to 6.
    for (auto& r : clickable)
      if (idx >= r.start && idx < r.end && down >= r.start && down < r.end) run(cx, r.fn, idx, me.mods);
  }
  // These run even if a link above stopped the event; the stop only reaches the caller through cx.
  if (e.listeners)
    for (auto& l : e.listeners->click)
      if (l.buttons & button) run(cx, l.fn, me);
}

}  // namespace ui
