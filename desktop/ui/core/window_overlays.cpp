/*
 * Draws what floats above the window's tree: the front modal and the tooltip, each laid out as a
 * root of its own and added to the frame's nodes. show_tooltip builds the tooltip's view, which
 * build_overlays lays out again in each frame until hide_tooltip drops it. build_overlays must
 * come after the rest of the frame is placed, since it reads the owner's bounds and sorts the
 * hitboxes gathered so far. Pushing, removing or hiding changes state and asks for a refresh.
 */
#include <algorithm>
#include <climits>

#include "desktop/ui/core/layout.hpp"
#include "desktop/ui/core/window.hpp"
#include "desktop/ui/core/window_guard.hpp"

namespace ui {

namespace {
constexpr float tooltip_gap = 4;
constexpr float tooltip_max_width = 360;
constexpr int modal_layer = INT_MAX - 1, tooltip_layer = INT_MAX;
}  // namespace

void AppWindow::place_anchored(Element& e) const {
  const Anchor& a = *e.extras().anchor;
  Size win = size();
  auto right = [](Corner c) { return c == Corner::top_right || c == Corner::bottom_right; };
  auto bottom = [](Corner c) { return c == Corner::bottom_left || c == Corner::bottom_right; };
  // Places one axis. An anchor at 60, 30 long, attached at its far side with offset 4, puts a box
  // of 50 at 94; in a window of 120 that overflows, so the mirrored place is tried: 60 - 4 - 50 =
  // 6, which fits.
  auto axis = [&](float lo, float len, bool attach_far, bool corner_far, float off, float size, float limit) {
    float at = (attach_far ? lo + len : lo) + off;
    float v = corner_far ? at - size : at;
    // Past an edge of the window, the other side of the anchor; still past
    // one, shifted in.
    if (v < 0 || v + size > limit) {
      float at2 = (attach_far ? lo : lo + len) - off;
      float v2 = corner_far ? at2 : at2 - size;
      if (v2 >= 0 && v2 + size <= limit) v = v2;
    }
    // The inner max keeps the upper bound from falling below the lower one, which std::clamp
    // forbids; a box larger than the window starts at 0.
    return std::clamp(v, 0.0f, std::max(0.0f, limit - size));
  };
  e.bounds.x = axis(a.anchor.x, a.anchor.w, right(a.attach), right(a.corner), a.offset.x, e.bounds.w, win.w);
  e.bounds.y = axis(a.anchor.y, a.anchor.h, bottom(a.attach), bottom(a.corner), a.offset.y, e.bounds.h, win.h);
}

size_t AppWindow::add_layer(Element& root, Point origin, int priority, bool hittable) {
  size_t index = nodes_.size();
  root.deferred_priority = priority;
  flatten(root, -1, "", TextStyle{}, internal::default_rem);
  layout_tree(root, size(), app_.text(), internal::default_rem, &layout_cache_);
  roots_.push_back(index);
  position(index, origin, {}, INT_MIN, hittable);
  return index;
}

void AppWindow::build_overlays(Size sz) {
  modal_root_.reset();
  if (!modals_.empty()) {
    // The oldest modal is the one shown; later ones wait until it is removed.
    modal_root_ = std::make_unique<Element>(modals_.front().render(*this));
    add_layer(*modal_root_, {0, 0}, modal_layer, true);
  }
  tip_root_.reset();
  tip_shown_ = nullptr;
  if (tip_.view) {
    const FrameNode* owner = nullptr;
    // "#12" stands for node 12, an owner without a path. The number may be from an earlier frame,
    // hence the range and builder checks.
    if (tip_.owner.starts_with("#")) {
      size_t n = std::stoul(tip_.owner.substr(1));
      if (n < nodes_.size() && nodes_[n].element->extras().tooltip_builder) owner = &nodes_[n];
    } else {
      index_nodes();
      if (int n = internal::indexed_path(by_path_, nodes_, indexed_, tip_.owner); n >= 0) owner = &nodes_[size_t(n)];
    }
    if (owner) {
      // Copied now, because flatten adds nodes and may move the one owner points to.
      Rect b = owner->element->bounds;
      // Laid out at its own size inside a window-sized layer, then moved
      // under its owner (else above), inside the window.
      tip_root_ = std::make_unique<Element>(div().flex_col().items(Align::start).child(*tip_.view));
      Element& v = tip_root_->children[0];
      if (v.style.max_width.is_auto()) v.style.max_width = px(tooltip_max_width);
      size_t index = nodes_.size();
      tip_root_->deferred_priority = tooltip_layer;
      flatten(*tip_root_, -1, "", TextStyle{}, internal::default_rem);
      layout_tree(*tip_root_, sz, app_.text(), internal::default_rem);
      float y = b.bottom() + tooltip_gap;
      // With a window 600 high and an owner from 560 to 580, a tip of 30 would end at 614, so it
      // goes to 560 - 4 - 30 = 526.
      if (y + v.bounds.h > sz.h) y = b.y - tooltip_gap - v.bounds.h;
      y = std::clamp(y, 0.0f, std::max(0.0f, sz.h - v.bounds.h));
      float x = std::clamp(b.x, 0.0f, std::max(0.0f, sz.w - v.bounds.w));
      roots_.push_back(index);
      // The view's own offset in the layer is taken off so that the view, not the layer, lands at
      // x, y.
      position(index, {x - v.bounds.x, y - v.bounds.y}, {}, INT_MIN, false);
      tip_shown_ = &v;
    } else {
      hide_tooltip(true);
    }
  }
  if (layered_) {
    // What is deferred is hit before the rest, higher priorities first.
    std::vector<size_t> order(hitboxes_.size());
    for (size_t i = 0; i < order.size(); i++) order[i] = i;
    // hit_test reads from the back, so the highest layer must end up last; a stable sort keeps the
    // order within a layer.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return hitbox_layers_[a] < hitbox_layers_[b]; });
    std::vector<Hitbox> sorted;
    sorted.reserve(order.size());
    for (size_t i : order) sorted.push_back(hitboxes_[i]);
    hitboxes_ = std::move(sorted);
  }
}

// Keeping the owner stops track_hover from starting the delay again while the pointer stays on the
// same element; forgetting it lets the next hover start afresh.
void AppWindow::hide_tooltip(bool forget_owner) {
  tip_.timer.reset();
  if (tip_.view) {
    tip_.view.reset();
    refresh();
  }
  if (forget_owner) tip_.owner.clear();
}

void AppWindow::show_tooltip() {
  const FrameNode* owner = nullptr;
  if (tip_.owner.starts_with("#")) {
    size_t n = std::stoul(tip_.owner.substr(1));
    if (n < nodes_.size()) owner = &nodes_[n];
  } else {
    owner = find(tip_.owner);
  }
  if (!owner || !owner->element->extras().tooltip_builder) return;
  app_.begin_update();
  // If the builder throws, the view stays as it was and the fault goes to the owner's boundary.
  guarded(int(owner - nodes_.data()), [&] { tip_.view = owner->element->extras().tooltip_builder(*this); });
  app_.end_update();
  refresh();
}

const Element* AppWindow::tooltip() const { return tip_shown_; }

uint64_t AppWindow::push_modal(std::function<Element(AppWindow&)> render, std::function<void(const KeyEvent&)> keys) {
  modals_.push_back({++next_modal_, std::move(render), std::move(keys)});
  hide_tooltip(true);
  refresh();
  return next_modal_;
}

void AppWindow::remove_modal(uint64_t id) {
  std::erase_if(modals_, [&](const Modal& m) { return m.id == id; });
  refresh();
}

}  // namespace ui
