#include "desktop/ui/core/interactivity.hpp"

#include <algorithm>
#include <cmath>

#include "desktop/ui/core/window.hpp"

namespace ui {

namespace {
constexpr float drag_threshold = 3;
constexpr auto double_click = std::chrono::milliseconds(500);
constexpr float double_click_slop = 4;
}  // namespace

int PointerSession::press_at(Point p, std::chrono::steady_clock::time_point at) {
  if (last_.count && at - last_.at < double_click && std::hypot(p.x - last_.where.x, p.y - last_.where.y) < double_click_slop)
    last_.count++;
  else
    last_.count = 1;
  last_.at = at;
  last_.where = p;
  return last_.count;
}

bool PointerSession::drag_moved(Point p) {
  if (!drag) return false;
  if (!drag->started && std::hypot(p.x - drag->start.x, p.y - drag->start.y) >= drag_threshold) drag->started = true;
  return drag->started;
}

bool Interactivity::wanted(const Element& e) {
  return e.listeners || e.hover_style || e.active_style || !e.group_name.empty() || e.style.cursor ||
         !e.clickable.empty();
}

bool Interactivity::hover(bool hovered, EventContext& cx) {
  const Element& e = *element_;
  if (e.listeners)
    for (auto& l : e.listeners->hover) {
      EventContext each = cx;
      l(hovered, each);
    }
  return bool(e.hover_style) || !e.group_name.empty();
}

bool Interactivity::press(ElementState* state, PointerSession& session, Point at) {
  const Element& e = *element_;
  bool restyle = false;
  if (e.active_style && state) {
    state->active = true;
    restyle = true;
  }
  if (e.listeners && e.listeners->drag_value)
    session.drag = PointerSession::Drag{e.listeners->drag_value, e.listeners->drag_preview, at};
  return restyle;
}

bool Interactivity::accepts(const std::any& value) const {
  if (!element_->listeners) return false;
  const auto& drops = element_->listeners->drops;
  return std::any_of(drops.begin(), drops.end(), [&](auto& d) { return d.type == value.type(); });
}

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

void Interactivity::mouse(PointerEvent::Kind kind, Phase phase, const MouseEvent& me, EventContext& cx) {
  if (!element_->listeners) return;
  for (auto& l : element_->listeners->mouse) {
    if (l.kind != kind || l.phase != phase) continue;
    EventContext each = cx;
    l.fn(me, each);
    if (!each.propagate) cx.propagate = false;
  }
}

void Interactivity::click(const MouseEvent& me, EventContext& cx) {
  const Element& e = *element_;
  auto run = [&](auto& fn, auto&&... args) {
    EventContext each = cx;
    fn(args..., each);
    if (!each.propagate) cx.propagate = false;
  };
  if (e.kind == ElementKind::text && !e.clickable.empty() && (e.shaped || !e.wrapped.empty())) {
    size_t idx;
    if (e.shaped) {
      idx = e.shaped->index_for_x(me.position.x - e.bounds.x);
    } else {
      float line = e.line_height > 0 ? (me.position.y - e.bounds.y) / e.line_height : 0;
      const WrappedLine& l = e.wrapped[std::min(e.wrapped.size() - 1, size_t(std::max(0.0f, line)))];
      idx = l.start + l.line->index_for_x(me.position.x - e.bounds.x);
    }
    for (auto& r : e.clickable)
      if (idx >= r.start && idx < r.end) run(r.fn, idx);
  }
  if (e.listeners)
    for (auto& l : e.listeners->click) run(l, me);
}

}  // namespace ui
