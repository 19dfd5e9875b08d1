#include "desktop/ui/core/window.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>

#include "desktop/ui/core/layout.hpp"
#include "desktop/ui/core/utf16.hpp"
#include "desktop/ui/render/renderer.hpp"
#include "kelm/base/latency_trace.hpp"

namespace ui {

namespace {
constexpr float default_rem = 16;
constexpr auto tooltip_delay = std::chrono::milliseconds(500);
constexpr float tooltip_gap = 4;
constexpr float tooltip_max_width = 360;
constexpr int modal_layer = INT_MAX - 1, tooltip_layer = INT_MAX;
}  // namespace

AppWindow::AppWindow(App& app, std::function<Element(AppWindow&)> render) : app_(app), render_(std::move(render)) {}

AppWindow::~AppWindow() = default;

kelm::Result<void> AppWindow::open(const WindowOptions& options) {
  auto w = app_.platform().open_window(options, *this);
  if (!w) return kelm::fail(w.error());
  if (auto surface = (*w)->native_surface()) {
    float s = (*w)->scale();
    Rect b = (*w)->bounds();
    auto gpu = Renderer::create({.width = int(b.w * s), .height = int(b.h * s), .surface = surface});
    if (!gpu) return kelm::fail(gpu.error());
    gpu_ = std::move(*gpu);
  }
  native_ = std::move(*w);
  refresh();
  return {};
}

Size AppWindow::size() const {
  Rect b = native_->bounds();
  return {b.w, b.h};
}

void AppWindow::flatten(Element& e, int parent, const std::string& parent_path, const TextStyle& inherited, float rem) {
  size_t index = nodes_.size();
  std::string path = parent_path;
  if (!e.id_.empty()) path = parent_path.empty() ? e.id_ : parent_path + "/" + e.id_;
  nodes_.push_back({&e, parent, e.id_.empty() ? std::string() : path, {}, e.style.hidden});
  if (!e.id_.empty()) {
    by_path_[path] = index;
    by_id_.emplace(e.id_, index);
    StateEntry& entry = *states_.try_emplace(path).first;
    entry.second.used = true;
    nodes_[index].state = &entry;
    Interactivity::apply_styles(e, entry.second, pointer_session_);
  }
  if (e.fault_boundary) {
    faults_seen_[e.fault_key] = true;
    if (auto it = faults_.find(e.fault_key); it != faults_.end()) {
      // What failed is not built again: the boundary keeps its own box and
      // shows the line in place of its content.
      e.children.clear();
      e.listeners.reset();
      e.clickable.clear();
      e.custom.reset();
      e.canvas_prepaint = nullptr;
      e.canvas_paint = nullptr;
      e.cache_key.clear();
      if (e.kind == ElementKind::div) {
        e.children.push_back(fault_line(it->second));
      } else {
        e.kind = ElementKind::text;
        e.text = fault_line(it->second).text;
        e.runs.clear();
      }
    }
  }
  if (e.focus_style && e.focus && focus_ && *e.focus == *focus_) e.focus_style(e.style);
  if (!e.group_hover_name.empty() && e.group_hover_style &&
      std::find(hovered_groups_.begin(), hovered_groups_.end(), e.group_hover_name) != hovered_groups_.end())
    e.group_hover_style(e.style);
  e.style.text.inherit(inherited);
  if (e.style.rem_size) rem = *e.style.rem_size;
  for (Element& c : e.children) flatten(c, int(index), path, e.style.text, rem);
  nodes_[index].end = nodes_.size();
  if (parent >= 0 && nodes_[size_t(parent)].hidden) nodes_[index].hidden = true;
}

float AppWindow::item_offset(size_t i, size_t item, ScrollStrategy how, float now) const {
  // The children's bounds are still their parent's, unscrolled: the first
  // child's top is where an offset of 0 puts the content.
  const Element& e = *nodes_[i].element;
  const FrameNode& n = nodes_[i];
  std::optional<Rect> first, wanted;
  size_t k = 0;
  for (size_t j = i + 1; j < n.end; j = nodes_[j].end, k++) {
    const Rect& b = nodes_[j].element->bounds;
    if (!first) first = b;
    if (k == item) {
      wanted = b;
      break;
    }
  }
  if (!wanted) return now;
  // At offset s the content shows from pad above the first child's top.
  float pad = first->y, top = wanted->y - pad, bottom = top + wanted->h, view = e.bounds.h;
  switch (how) {
    case ScrollStrategy::top: return top;
    case ScrollStrategy::center: return top + wanted->h / 2 - view / 2 + pad;
    case ScrollStrategy::nearest:
      if (top < now) return top;
      if (bottom > now - pad + view) return bottom - view + pad;
      return now;
  }
  return now;
}

void AppWindow::position(size_t i, Point origin, Rect clip, int layer, bool hittable) {
  FrameNode& n = nodes_[i];
  Element& e = *n.element;
  e.bounds.x += origin.x;
  e.bounds.y += origin.y;
  if (e.anchor) place_anchored(e);
  if (e.deferred_priority) {
    layer = *e.deferred_priority;
    layered_ = true;
    Size sz = size();
    clip = {0, 0, sz.w, sz.h};
  }
  n.clip = clip;
  // Registered in paint order, so what is painted last is hit first.
  Hitbox hitbox{int(i), e.bounds, clip};
  if (!n.hidden && hittable) {
    hitboxes_.push_back(hitbox);
    hitbox_layers_.push_back(layer);
  }
  if (Interactivity::wanted(e)) {
    n.unit = int(units_.size());
    units_.emplace_back(e, hitbox, n.state);
  }
  if (e.style.overflow_x != Overflow::visible || e.style.overflow_y != Overflow::visible) clip = clip.intersect(e.bounds);
  Point scroll;
  if (!n.path.empty() && (e.style.overflow_x == Overflow::scroll || e.style.overflow_y == Overflow::scroll)) {
    ElementState& s = states_[n.path];
    Point max{std::max(0.0f, e.content_size.w - e.bounds.w), std::max(0.0f, e.content_size.h - e.bounds.h)};
    if (auto& h = e.scroll_handle) {
      using T = ScrollHandle::Target;
      if (h->target == T::top) s.scroll.y = 0;
      if (h->target == T::bottom) s.scroll.y = max.y;
      if (h->target == T::offset) s.scroll.y = h->to;
      // A list places its own rows (it builds only some of them).
      if (h->target == T::item && !h->settle) s.scroll.y = item_offset(i, h->item, h->strategy, s.scroll.y);
      h->target = T::none;
    }
    // Keep the offset inside what the content allows now.
    s.scroll.x = std::clamp(s.scroll.x, 0.0f, max.x);
    s.scroll.y = std::clamp(s.scroll.y, 0.0f, max.y);
    scroll = s.scroll;
    if (auto& h = e.scroll_handle) {
      h->bounds = e.bounds;
      h->offset = s.scroll;
      h->max = max;
    }
  }
  Point child_origin{e.bounds.x - scroll.x, e.bounds.y - scroll.y};
  for (size_t j = i + 1; j < n.end; j = nodes_[j].end) position(j, child_origin, clip, layer, hittable);
}

void AppWindow::drop_unused_states() {
  // The rows of a list that builds only those in view keep what they hold
  // (hover, a press, an offset, their own state) while out of it, so a row
  // scrolled away and back is the same element; rows without state keep
  // nothing. A bound keeps a list of a million stateful rows from keeping
  // them all.
  constexpr size_t kept_rows_budget = 4096;
  std::vector<std::string> lists;
  for (const FrameNode& n : nodes_)
    if (n.element->scroll_handle && n.element->scroll_handle->settle && !n.path.empty()) lists.push_back(n.path + "/");
  size_t kept = 0;
  for (auto it = states_.begin(); it != states_.end();) {
    const ElementState& s = it->second;
    bool keep = s.used;
    if (!keep && kept < kept_rows_budget &&
        (s.hovered || s.active || s.drag_over || s.scroll.x != 0 || s.scroll.y != 0 || s.custom.has_value()))
      for (const std::string& l : lists)
        if (it->first.starts_with(l)) {
          keep = true;
          kept++;
          break;
        }
    if (!keep) it = states_.erase(it);
    else ++it;
  }
}

void AppWindow::place_anchored(Element& e) const {
  const Anchor& a = *e.anchor;
  Size win = size();
  auto right = [](Corner c) { return c == Corner::top_right || c == Corner::bottom_right; };
  auto bottom = [](Corner c) { return c == Corner::bottom_left || c == Corner::bottom_right; };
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
    return std::clamp(v, 0.0f, std::max(0.0f, limit - size));
  };
  e.bounds.x = axis(a.anchor.x, a.anchor.w, right(a.attach), right(a.corner), a.offset.x, e.bounds.w, win.w);
  e.bounds.y = axis(a.anchor.y, a.anchor.h, bottom(a.attach), bottom(a.corner), a.offset.y, e.bounds.h, win.h);
}

size_t AppWindow::add_layer(Element& root, Point origin, int priority, bool hittable) {
  size_t index = nodes_.size();
  root.deferred_priority = priority;
  flatten(root, -1, "", TextStyle{}, default_rem);
  layout_tree(root, size(), app_.text(), default_rem, &layout_cache_);
  roots_.push_back(index);
  position(index, origin, {}, INT_MIN, hittable);
  return index;
}

void AppWindow::build_and_layout() {
  layouts_++;
  // What lies under the pointer, to be found again in the new frame.
  std::vector<NodeAnchor> hovered;
  for (int n : hovered_)
    if (size_t(n) < nodes_.size()) hovered.push_back(anchor_of(n));
  Size sz = size();
  // A list that builds only the rows in view learns their heights and its
  // own bounds from the layout; when those leave rows in view unbuilt, the
  // frame is built again at once (a few times at most) rather than shown
  // with a gap.
  // A fault while the frame is laid out ends the content of the boundary
  // around it, and the frame is built again without it.
  int faults_left = 8;
  for (int pass = 0;; pass++) {
    for (auto& [path, s] : states_) s.used = false;
    for (auto& [key, seen] : faults_seen_) seen = false;
    std::unique_ptr<Element> root;
    try {
      root = std::make_unique<Element>(render_(*this));
    } catch (const std::exception& x) {
      record_fault("", x.what());
      root = std::make_unique<Element>(div());
    }
    if (!root->fault_boundary) root->contain_faults("");
    nodes_.clear();
    units_.clear();
    hitboxes_.clear();
    hitbox_layers_.clear();
    roots_.clear();
    layered_ = false;
    by_path_.clear();
    by_id_.clear();
    flatten(*root, -1, "", TextStyle{}, default_rem);
    bool failed = false;
    try {
      layout_tree(*root, sz, app_.text(), default_rem, &layout_cache_);
    } catch (const LayoutFault& f) {
      record_fault(f.boundary->fault_key, f.what);
      failed = true;
    } catch (const std::exception& x) {
      record_fault("", x.what());
      failed = true;
    }
    if (failed) {
      if (faults_left-- > 0) {
        pass--;
        continue;
      }
      // Nothing more is tried this frame: an empty one is drawn.
      root = std::make_unique<Element>(div());
      nodes_.clear();
      units_.clear();
      flatten(*root, -1, "", TextStyle{}, default_rem);
      layout_tree(*root, sz, app_.text(), default_rem, &layout_cache_);
    }
    root_ = std::move(root);
    roots_.push_back(0);
    position(0, {0, 0}, {0, 0, sz.w, sz.h}, INT_MIN, true);
    bool again = false;
    for (const FrameNode& n : nodes_) {
      const Element& e = *n.element;
      if (e.scroll_handle && e.scroll_handle->settle && e.scroll_handle->settle(e)) again = true;
    }
    if (!again || pass == 2) break;
  }
  // A view no longer drawn leaves its fault behind: drawn again, it is
  // built anew.
  std::erase_if(faults_, [&](const auto& f) {
    auto it = faults_seen_.find(f.first);
    return it == faults_seen_.end() || !it->second;
  });
  std::erase_if(faults_seen_, [](const auto& f) { return !f.second; });
  modal_root_.reset();
  if (!modals_.empty()) {
    modal_root_ = std::make_unique<Element>(modals_.front().render(*this));
    add_layer(*modal_root_, {0, 0}, modal_layer, true);
  }
  tip_root_.reset();
  tip_shown_ = nullptr;
  if (tip_.view) {
    const FrameNode* owner = nullptr;
    if (tip_.owner.starts_with("#")) {
      size_t n = std::stoul(tip_.owner.substr(1));
      if (n < nodes_.size() && nodes_[n].element->tooltip_builder) owner = &nodes_[n];
    } else if (auto it = by_path_.find(tip_.owner); it != by_path_.end()) {
      owner = &nodes_[it->second];
    }
    if (owner) {
      Rect b = owner->element->bounds;
      // Laid out at its own size inside a window-sized layer, then moved
      // under its owner (else above), inside the window.
      tip_root_ = std::make_unique<Element>(div().flex_col().items(Align::start).child(*tip_.view));
      Element& v = tip_root_->children[0];
      if (v.style.max_width.is_auto()) v.style.max_width = px(tooltip_max_width);
      size_t index = nodes_.size();
      tip_root_->deferred_priority = tooltip_layer;
      flatten(*tip_root_, -1, "", TextStyle{}, default_rem);
      layout_tree(*tip_root_, sz, app_.text(), default_rem);
      float y = b.bottom() + tooltip_gap;
      if (y + v.bounds.h > sz.h) y = b.y - tooltip_gap - v.bounds.h;
      y = std::clamp(y, 0.0f, std::max(0.0f, sz.h - v.bounds.h));
      float x = std::clamp(b.x, 0.0f, std::max(0.0f, sz.w - v.bounds.w));
      roots_.push_back(index);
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
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return hitbox_layers_[a] < hitbox_layers_[b]; });
    std::vector<Hitbox> sorted;
    sorted.reserve(order.size());
    for (size_t i : order) sorted.push_back(hitboxes_[i]);
    hitboxes_ = std::move(sorted);
  }
  hovered_.clear();
  for (const NodeAnchor& a : hovered)
    if (int n = node_of(a); n >= 0) hovered_.push_back(n);
  // A row back in view that kept its hover is hovered to the dispatcher
  // too, so the pointer leaving it turns the hover off.
  for (size_t i = 0; i < nodes_.size(); i++)
    if (nodes_[i].state && nodes_[i].state->second.hovered &&
        std::find(hovered_.begin(), hovered_.end(), int(i)) == hovered_.end())
      hovered_.push_back(int(i));
  drop_unused_states();
  layout_cache_.finish_frame();
  prepaint();
  if (auto& drag = pointer_session_.drag; drag && drag->started && drag->preview) {
    drag_preview_ = std::make_unique<Element>(drag->preview(*drag->value));
    layout_tree(*drag_preview_, sz, app_.text(), default_rem);
    drag_preview_->bounds.x = pointer_.x;
    drag_preview_->bounds.y = pointer_.y;
  } else {
    drag_preview_.reset();
  }
}

void AppWindow::prepaint() {
  for (auto& n : nodes_) {
    Element& e = *n.element;
    if (e.canvas_prepaint) e.canvas_prepaint(e.bounds, *this);
    if (e.custom) e.custom->prepaint(e.bounds, *this);
  }
}

namespace {

void paint_box(Scene& s, const Element& e) {
  const Style& st = e.style;
  for (const BoxShadow& sh : st.shadows)
    s.add(Shadow{{e.bounds.x - sh.spread, e.bounds.y - sh.spread, e.bounds.w + 2 * sh.spread, e.bounds.h + 2 * sh.spread},
                 st.radii, sh.color, sh.offset, sh.blur, 0});
  bool border = st.border.top > 0 || st.border.right > 0 || st.border.bottom > 0 || st.border.left > 0;
  std::optional<Color> background = e.paint_background ? std::optional<Color>(e.paint_background()) : st.background;
  if (background || border)
    s.add(Quad{e.bounds, background.value_or(Color{}), st.border, st.border_color, st.border_style, st.radii});
}

void paint_content(PaintContext& cx, const Element& e) {
  const Style& st = e.style;
  float pl = st.border.left + st.padding.left.resolve(std::nullopt, 16).value_or(0);
  float pt = st.border.top + st.padding.top.resolve(std::nullopt, 16).value_or(0);
  switch (e.kind) {
    case ElementKind::text:
      if (e.shaped) {
        cx.text.paint_in_box(cx.scene, cx.mono, cx.color, *e.shaped, {e.bounds.x + pl, e.bounds.y + pt}, e.line_height);
      } else {
        // Only the lines inside what can be seen: a long text wraps into
        // far more lines than any window shows.
        float y0 = e.bounds.y + pt;
        Rect seen = cx.scene.clip();
        float s = cx.scene.scale() > 0 ? cx.scene.scale() : 1;
        float top = seen.y / s, bottom = (seen.y + seen.h) / s;
        size_t first = 0, n = e.wrapped.size();
        if (e.line_height > 0 && top > y0) first = std::min(n, size_t((top - y0) / e.line_height));
        for (size_t i = first; i < n; i++) {
          float y = y0 + float(i) * e.line_height;
          if (y > bottom) break;
          cx.text.paint_in_box(cx.scene, cx.mono, cx.color, *e.wrapped[i].line, {e.bounds.x + pl, y}, e.line_height);
        }
      }
      break;
    case ElementKind::icon:
      if (e.svg)
        paint_svg(cx.scene, cx.mono, reinterpret_cast<uintptr_t>(e.svg.get()), *e.svg, e.bounds, e.tint);
      break;
    case ElementKind::image:
      if (e.image) paint_image(cx.scene, cx.color, reinterpret_cast<uintptr_t>(e.image.get()), *e.image, e.bounds);
      break;
    case ElementKind::canvas:
      if (e.canvas_paint) e.canvas_paint(e.bounds, cx);
      break;
    case ElementKind::custom:
      if (e.custom) e.custom->paint(e.bounds, cx);
      break;
    case ElementKind::div:
      break;
  }
}

}  // namespace

void AppWindow::paint_node(size_t i, size_t& next, PaintContext& cx, bool layer) {
  const Element& e = *nodes_[i].element;
  next = i + 1;
  if (e.deferred_priority && !layer) {
    deferred_.push_back({*e.deferred_priority, i});
    next = nodes_[i].end;
    return;
  }
  bool skip = e.style.hidden;
  if (!skip) {
    if (e.style.opacity < 1) cx.scene.push_opacity(e.style.opacity);
    paint_box(cx.scene, e);
    paint_content(cx, e);
  }
  bool clips = e.style.overflow_x != Overflow::visible || e.style.overflow_y != Overflow::visible;
  if (!skip && clips) cx.scene.push_clip(e.bounds);
  if (skip) next = nodes_[i].end;
  while (next < nodes_[i].end) paint_node(next, next, cx, false);
  if (!skip && clips) cx.scene.pop_clip();
  if (!skip && e.style.outline_width > 0) {
    float o = e.style.outline_width;
    Corners r = e.style.radii;
    for (float* c : {&r.top_left, &r.top_right, &r.bottom_right, &r.bottom_left})
      if (*c > 0) *c += o;
    cx.scene.add(Quad{{e.bounds.x - o, e.bounds.y - o, e.bounds.w + 2 * o, e.bounds.h + 2 * o}, Color{}, Edges::all(o),
                      e.style.outline_color, BorderStyle::solid, r});
  }
  if (!skip && e.style.opacity < 1) cx.scene.pop_opacity();
}

void AppWindow::paint(Scene& scene, Atlas& mono, Atlas& color) {
  PaintContext cx{scene, app_.text(), mono, color};
  deferred_.clear();
  if (!nodes_.empty()) {
    size_t next = 0;
    paint_node(0, next, cx, false);
    for (size_t r = 1; r < roots_.size(); r++) deferred_.push_back({*nodes_[roots_[r]].element->deferred_priority, roots_[r]});
  }
  // Layers above the view, lowest priority first, in the order met.
  while (!deferred_.empty()) {
    auto it = std::min_element(deferred_.begin(), deferred_.end(), [](auto& a, auto& b) { return a.first < b.first; });
    size_t at = it->second, next = 0;
    deferred_.erase(it);
    paint_node(at, next, cx, true);
  }
  if (drag_preview_) {
    // The preview was laid out at the origin; it follows the pointer.
    std::function<void(Element&, Point)> walk = [&](Element& e, Point o) {
      e.bounds.x += o.x;
      e.bounds.y += o.y;
      paint_box(scene, e);
      paint_content(cx, e);
      for (auto& c : e.children) walk(c, {e.bounds.x, e.bounds.y});
    };
    Point at{drag_preview_->bounds.x, drag_preview_->bounds.y};
    drag_preview_->bounds.x = drag_preview_->bounds.y = 0;
    walk(*drag_preview_, at);
  }
  app_.text().finish_frame();
  frames_++;
}

void AppWindow::draw(Scene& scene, Atlas& mono, Atlas& color) {
  build_and_layout();
  paint(scene, mono, color);
}

bool AppWindow::begin_frame() {
  // Taken first: what the frame's own render asks for is the next frame's.
  // A drag's preview is placed as it paints: it is painted once per build.
  repaint_only_ = std::exchange(due_, Due::none) == Due::paint && root_ && !drag_preview_;
  return repaint_only_;
}

void AppWindow::draw_due(Scene& scene, Atlas& mono, Atlas& color) {
  if (!repaint_only_) return draw(scene, mono, color);
  // Nothing the views build changed: the tree, its layout, hit boxes and
  // states stay; only what paints from outside the tree reads it again.
  prepaint();
  paint(scene, mono, color);
}

bool AppWindow::visible() const { return !native_ || native_->visible(); }

void AppWindow::on_expose() {
  if (gpu_) gpu_->redraw_all();
}

void AppWindow::on_frame() {
  begin_frame();
  if (gpu_) {
    kelm::latency::mark("frame");
    scene_.reset(native_->scale());
    auto r = gpu_->draw(scene_, [this](Scene& s) { draw_due(s, gpu_->mono_atlas(), gpu_->color_atlas()); });
    // Said once: a lost device fails every frame after it.
    if (!r && !gpu_failed_) std::fprintf(stderr, "varlith: cannot draw the window: %s\n", r.error().message().c_str());
    gpu_failed_ = !r;
    update_ime_spot();
    return;
  }
  // Without a surface (the headless platform) a window paints into CPU
  // atlases; an offscreen renderer can still draw it through draw().
  if (!mono_) {
    mono_ = std::make_unique<Atlas>(Atlas::Format::alpha8, 1024);
    color_ = std::make_unique<Atlas>(Atlas::Format::rgba8, 1024);
  }
  scene_.reset(native_->scale());
  mono_->begin_frame();
  color_->begin_frame();
  draw_due(scene_, *mono_, *color_);
  if (mono_->overflowed() || color_->overflowed()) {
    scene_.reset(native_->scale());
    draw_due(scene_, *mono_, *color_);
  }
  update_ime_spot();
}

std::optional<Rect> AppWindow::bounds_of(const std::string& id) const {
  const FrameNode* n = find(id);
  if (!n) return std::nullopt;
  return n->element->bounds;
}

const FrameNode* AppWindow::find(const std::string& id) const {
  auto it = by_path_.find(id);
  if (it == by_path_.end()) it = by_id_.find(id);
  if (it == by_id_.end()) return nullptr;
  return &nodes_[it->second];
}

ElementState* AppWindow::state(const std::string& path) {
  auto it = states_.find(path);
  return it == states_.end() ? nullptr : &it->second;
}

void AppWindow::focus(FocusHandle h) {
  focus_ = h;
  refresh();
}

std::string AppWindow::focused_path() const {
  if (!focus_) return {};
  for (auto& n : nodes_)
    if (n.element->focus && *n.element->focus == *focus_) return n.path;
  return {};
}

int AppWindow::hit_test(Point p) const {
  for (size_t i = hitboxes_.size(); i-- > 0;)
    if (hitboxes_[i].contains(p)) return hitboxes_[i].node;
  return -1;
}

Interactivity* AppWindow::unit_of(int node) {
  int u = nodes_[size_t(node)].unit;
  return u >= 0 ? &units_[size_t(u)] : nullptr;
}

std::vector<int> AppWindow::focus_chain() const {
  // Without a focused element keys go to the root.
  int focused = nodes_.empty() ? -1 : 0;
  if (focus_)
    for (size_t i = 0; i < nodes_.size(); i++)
      if (nodes_[i].element->focus && *nodes_[i].element->focus == *focus_) focused = int(i);
  return focused >= 0 ? chain_of(focused) : std::vector<int>{};
}

std::vector<int> AppWindow::chain_of(int node) const {
  std::vector<int> chain;
  for (int n = node; n >= 0; n = nodes_[size_t(n)].parent) chain.push_back(n);
  std::reverse(chain.begin(), chain.end());
  return chain;
}

EventContext AppWindow::context_for(int node) {
  const Element& e = *nodes_[size_t(node)].element;
  return EventContext{*this, app_, e.id_.empty() ? nodes_[size_t(node)].path : e.id_};
}

std::string AppWindow::boundary_of(int node) const {
  for (int n = node; n >= 0 && size_t(n) < nodes_.size(); n = nodes_[size_t(n)].parent)
    if (nodes_[size_t(n)].element->fault_boundary) return nodes_[size_t(n)].element->fault_key;
  return {};
}

void AppWindow::record_fault(const std::string& key, std::string what) {
  std::fprintf(stderr, "varlith: a view stopped after an error: %s\n", what.c_str());
  faults_[key] = std::move(what);
  refresh();
}

template <class Fn>
bool AppWindow::guarded(int node, Fn&& fn) {
  // The boundary is found before the handler runs: what it does may
  // rebuild the tree.
  std::string key = node == -2 ? guarding_key_ : boundary_of(node);
  std::string outer = std::exchange(guarding_key_, key);
  struct Restore {
    std::string& at;
    std::string value;
    ~Restore() { at = std::move(value); }
  } restore{guarding_key_, std::move(outer)};
  try {
    fn();
    return true;
  } catch (const std::exception& x) {
    record_fault(key, x.what());
  } catch (...) {
    record_fault(key, "an unknown error");
  }
  return false;
}

bool AppWindow::can_dispatch(const Action& a) const {
  for (int n : focus_chain()) {
    const Element& e = *nodes_[size_t(n)].element;
    if (!e.listeners) continue;
    for (auto& l : e.listeners->actions)
      if (l.type == a.type_id()) return true;
  }
  return app_.has_global_action(a.type_id());
}

bool AppWindow::dispatch_action(const Action& a) {
  std::vector<int> chain = focus_chain();
  bool handled = false, stopped = false;
  auto run = [&](int node, Phase phase) {
    Element& e = *nodes_[size_t(node)].element;
    if (!e.listeners) return;
    for (auto& l : e.listeners->actions) {
      if (l.type != a.type_id() || l.phase != phase) continue;
      EventContext cx = context_for(node);
      bool ran = guarded(node, [&] { l.fn(a, cx); });
      handled = true;
      if (!ran) stopped = true;
      // A bubbling listener takes the action; capture ones pass it on.
      if (!cx.propagate || phase == Phase::bubble) stopped = true;
      if (stopped) return;
    }
  };
  for (int n : chain) {
    if (stopped) break;
    run(n, Phase::capture);
  }
  for (auto it = chain.rbegin(); it != chain.rend() && !stopped; ++it) run(*it, Phase::bubble);
  if (!stopped) guarded(-2, [&] { handled |= app_.dispatch_global_action(a); });
  return handled;
}

void AppWindow::on_key(const KeyEvent& e) {
  // Every element that listens hears a modifier change, wherever the focus is.
  const uint8_t bit = e.key == "shift"     ? mod_shift
                      : e.key == "control" ? mod_control
                      : e.key == "alt"     ? mod_alt
                      : e.key == "super"   ? mod_super
                                           : 0;
  if (bit && modals_.empty()) {
    const uint8_t mods = e.down ? uint8_t(e.mods | bit) : uint8_t(e.mods & ~bit);
    app_.begin_update();
    for (size_t i = 0; i < nodes_.size(); i++) {
      const Element& el = *nodes_[i].element;
      if (!el.listeners || el.listeners->modifiers_changed.empty()) continue;
      EventContext cx = context_for(int(i));
      for (auto& l : el.listeners->modifiers_changed) guarded(int(i), [&] { l(mods, cx); });
    }
    app_.end_update();
  }
  if (!e.down) return;
  hide_tooltip(false);
  if (!modals_.empty()) {
    app_.begin_update();
    // The handler may end the modal, and with it itself.
    if (auto keys = modals_.front().keys) guarded(-2, [&] { keys(e); });
    app_.end_update();
    return;
  }
  std::vector<int> chain = focus_chain();
  std::vector<std::vector<std::string>> stacks;
  std::vector<std::string> stack;
  for (int n : chain) {
    const std::string& c = nodes_[size_t(n)].element->context;
    if (c.empty()) continue;
    stack.push_back(c);
    stacks.push_back(stack);
  }
  Keystroke stroke = keystroke_of(e);
  app_.begin_update();
  // A binding whose action nobody takes (a view declining it) gives the
  // key to the next binding that matches.
  for (const KeyBinding* b : app_.keymap().matches(stroke, stacks)) {
    if (!b->action) continue;
    ActionBox action = b->action->boxed_clone();
    if (dispatch_action(*action)) {
      app_.end_update();
      return;
    }
  }
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    Element& el = *nodes_[size_t(*it)].element;
    if (!el.listeners || el.listeners->key_down.empty()) continue;
    EventContext cx = context_for(*it);
    for (auto& l : el.listeners->key_down) guarded(*it, [&] { l(e, cx); });
    if (!cx.propagate) {
      app_.end_update();
      return;
    }
  }
  if (!e.text.empty() && !(e.mods & (mod_control | mod_alt | mod_super)))
    with_input([&](InputHandler& h, EventContext& cx) { h.replace_text(std::nullopt, e.text, cx); });
  app_.end_update();
}

int AppWindow::input_node() const {
  std::vector<int> chain = focus_chain();
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const Element& el = *nodes_[size_t(*it)].element;
    if (el.listeners && el.listeners->input) return *it;
  }
  return -1;
}

template <class Fn>
void AppWindow::with_input(Fn&& fn) {
  int n = input_node();
  if (n < 0) return;
  // The handler is kept alive here: what it does may rebuild the tree.
  std::shared_ptr<InputHandler> h = nodes_[size_t(n)].element->listeners->input;
  EventContext cx = context_for(n);
  if (guarded(n, [&] { fn(*h, cx); })) guarded(n, [&] { update_ime_spot(); });
}

void AppWindow::update_ime_spot() {
  int n = input_node();
  if (n < 0) return;
  std::shared_ptr<InputHandler> h = nodes_[size_t(n)].element->listeners->input;
  EventContext cx = context_for(n);
  auto sel = h->selected_range(cx);
  if (!sel) return;
  if (auto r = h->bounds_for_range(sel->range, cx)) native_->set_ime_spot(*r);
}

void AppWindow::on_ime_preedit(const std::string& text, size_t caret) {
  app_.begin_update();
  with_input([&](InputHandler& h, EventContext& cx) {
    size_t c = byte_to_utf16(text, caret);
    if (text.empty()) h.unmark(cx);
    else h.replace_and_mark(std::nullopt, text, Utf16Range{c, c}, cx);
  });
  app_.end_update();
}

void AppWindow::on_ime_commit(const std::string& text) {
  app_.begin_update();
  with_input([&](InputHandler& h, EventContext& cx) { h.replace_text(std::nullopt, text, cx); });
  app_.end_update();
}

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
  std::string path = node >= 0 ? nodes_[size_t(node)].path : std::string();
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
  std::shared_ptr<Listeners> ls = nodes_[size_t(n)].element->listeners;
  std::any value = ExternalPaths{paths};
  for (auto& d : ls->drops)
    if (d.type == typeid(ExternalPaths)) {
      EventContext cx = context_for(n);
      guarded(n, [&] { d.fn(value, cx); });
    }
  app_.end_update();
  return true;
}

std::vector<int> AppWindow::pointer_chain(int node) const {
  if (node < 0) return {};
  std::vector<int> chain = chain_of(node);
  for (size_t i = chain.size(); i-- > 1;)
    if (nodes_[size_t(chain[i])].element->occludes) {
      chain.erase(chain.begin(), chain.begin() + long(i));
      break;
    }
  return chain;
}

NodeAnchor AppWindow::anchor_of(int node) const {
  for (int n = node; n >= 0; n = nodes_[size_t(n)].parent)
    if (!nodes_[size_t(n)].path.empty()) return {nodes_[size_t(n)].path, node - n};
  return {std::string(), node};
}

int AppWindow::node_of(const NodeAnchor& a) const {
  if (a.path.empty()) return a.offset < int(nodes_.size()) ? a.offset : -1;
  auto it = by_path_.find(a.path);
  if (it == by_path_.end()) return -1;
  size_t n = it->second + size_t(a.offset);
  return n < nodes_[it->second].end ? int(n) : -1;
}

bool AppWindow::on_chain(const std::vector<int>& chain, int node) const {
  // The chain is the target and its ancestors down from an occluding one.
  return !chain.empty() && node >= chain.front() && node <= chain.back() && nodes_[size_t(node)].end > size_t(chain.back());
}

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

void AppWindow::track_hover(const std::vector<int>& chain, PointerStep& step) {
  auto has = [](const std::vector<int>& v, int x) { return std::find(v.begin(), v.end(), x) != v.end(); };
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
    if (!e.group_name.empty()) hovered_groups_.push_back(e.group_name);
    if (e.style.cursor) cursor = e.style.cursor;
  }
  if (cursor != cursor_) {
    cursor_ = cursor;
    native_->set_cursor(cursor.value_or(CursorShape::arrow));
  }
  std::string owner;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it)
    if (nodes_[size_t(*it)].element->tooltip_builder) {
      const std::string& path = nodes_[size_t(*it)].path;
      owner = path.empty() ? "#" + std::to_string(*it) : path;
      break;
    }
  if (owner != tip_.owner) {
    hide_tooltip(true);
    tip_.owner = owner;
    if (!owner.empty() && schedule) tip_.timer = schedule(tooltip_delay, [this] { show_tooltip(); });
  }
}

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
  if (!owner || !owner->element->tooltip_builder) return;
  app_.begin_update();
  guarded(int(owner - nodes_.data()), [&] { tip_.view = owner->element->tooltip_builder(*this); });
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

void AppWindow::dispatch_captured(PointerEvent::Kind kind, const MouseEvent& me) {
  guarding_key_ = capture_->fault_key;
  if (kind == PointerEvent::move && capture_->move) guarded(-2, [&] { capture_->move(me, *this); });
  if (kind == PointerEvent::up && capture_) {
    auto c = std::move(*capture_);
    capture_.reset();
    if (c.up) guarded(-2, [&] { c.up(me, *this); });
  }
  guarding_key_.clear();
}

void AppWindow::capture_pointer(std::function<void(const MouseEvent&, AppWindow&)> on_move,
                                std::function<void(const MouseEvent&, AppWindow&)> on_up) {
  capture_ = Capture{std::move(on_move), std::move(on_up), guarding_key_};
}

void AppWindow::on_pointer(const PointerEvent& pe) {
  pointer_ = pe.position;
  app_.begin_update();
  struct End {
    App& app;
    ~End() { app.end_update(); }
  } end{app_};
  MouseEvent me{pe.position, pe.button, pe.mods, 1};
  if (capture_) return dispatch_captured(pe.kind, me);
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
        pointer_session_.clear_drop_over(state_of);
        step.restyle = true;  // the preview follows the pointer
        each_unit([&](const Interactivity& u) { return u.hears_drag_moves() || on_chain(chain, u.node()); },
                  [&](Interactivity& u, EventContext& cx) { u.drag_move(on_chain(chain, u.node()), step, cx); });
      }
      break;
    case PointerEvent::down:
      step.event.click_count = pointer_session_.press_at(me.position, now());
      hide_tooltip(false);
      each_unit(hears_outside, outside);
      press(chain, step);
      break;
    case PointerEvent::up:
      each_unit(hears_outside, outside);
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
  if (listeners && walk(chain, Phase::capture, [&](Interactivity& u, EventContext& cx) { u.mouse(Phase::capture, step, cx); }))
    walk(chain, Phase::bubble, [&](Interactivity& u, EventContext& cx) { u.mouse(Phase::bubble, step, cx); });
  // Every release ends the press, wherever it is; only one the listeners
  // heard can be a click.
  if (kind == PointerEvent::up) release(listeners ? chain : std::vector<int>{}, step);
  if (step.restyle) refresh();
}

void AppWindow::press(const std::vector<int>& chain, PointerStep& step) {
  int target = chain.empty() ? -1 : chain.back();
  pointer_session_.pressed_at(target, target < 0 ? NodeAnchor{} : anchor_of(target), layouts_);
  for (int n : chain)
    if (Interactivity* u = unit_of(n)) u->press(step);
}

void AppWindow::release(const std::vector<int>& chain, PointerStep& step) {
  int pressed = pointer_session_.take_pressed(layouts_, [this](const NodeAnchor& a) { return node_of(a); });
  step.restyle |= pointer_session_.release([this](const std::string& path) { return state(path); });
  if (pressed < 0 || size_t(pressed) >= nodes_.size()) return;
  // A click is a press and release on the same element: it reaches what
  // both chains share, innermost first.
  std::vector<int> shared;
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
    if (!e.precise) {
      float rem = el.style.rem_size.value_or(default_rem);
      float size = el.style.text.size ? el.style.text.size->resolve(std::nullopt, rem).value_or(rem) : rem;
      line = el.style.text.line_height ? el.style.text.line_height->resolve(size, rem).value_or(size * 1.25f)
                                       : std::round(size * 1.25f);
    }
    Point d = e.precise ? e.pixels : Point{e.lines.x * line, e.lines.y * line};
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
      ElementState& s = states_[n.path];
      if (el.style.overflow_x == Overflow::scroll) s.scroll.x -= d.x;
      if (el.style.overflow_y == Overflow::scroll) s.scroll.y -= d.y;
      // A list building its next frame reads where the wheel took it.
      if (auto& h = el.scroll_handle)
        h->offset = {std::clamp(s.scroll.x, 0.0f, h->max.x), std::clamp(s.scroll.y, 0.0f, h->max.y)};
      refresh();
      break;
    }
  }
  app_.end_update();
}

void AppWindow::on_resize(Size logical, float scale) {
  if (gpu_) gpu_->resize(int(logical.w * scale), int(logical.h * scale));
  refresh();
  app_.window_moved(*this, native_->bounds());
}

// Observers of the bounds also learn of a window maximized or restored,
// which may leave its restore bounds as they were.
void AppWindow::on_state_changed() { app_.window_moved(*this, native_->bounds()); }

void AppWindow::on_focus(bool focused) {
  // What is drawn follows the window's activity (a terminal's cursor, its
  // blink): the next frame shows the change.
  if (focused != active_) refresh();
  active_ = focused;
  app_.window_activated(*this, focused);
}

void AppWindow::on_close_requested() { app_.close_window(this); }

}  // namespace ui
