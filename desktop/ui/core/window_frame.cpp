#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>

#include "desktop/ui/core/layout.hpp"
#include "desktop/ui/core/window.hpp"
#include "desktop/ui/core/window_guard.hpp"
#include "desktop/ui/render/renderer.hpp"
#include "kelm/base/latency_trace.hpp"

namespace ui {

void AppWindow::flatten(Element& e, int parent, std::string_view parent_path, const TextStyle& inherited, float rem) {
  size_t index = nodes_.size();
  // Only an element with an id starts a path of its own; the rest pass
  // their parent's on.
  std::string_view own;
  nodes_.push_back({&e, parent, {}, {}, e.style.hidden});
  if (!e.id_.empty()) {
    // The parent's path is its state's key, never the scratch buffer.
    std::string& p = path_scratch_;
    p.clear();
    if (!parent_path.empty()) p.append(parent_path).push_back('/');
    p += e.id_;
    auto it = states_.find(std::string_view(p));
    if (it == states_.end()) it = states_.emplace(p, ElementState{}).first;
    StateEntry& entry = *it;
    own = entry.first;
    mark_used(entry.second);
    nodes_[index].state = &entry;
    nodes_[index].path = own;
    Interactivity::apply_styles(e, entry.second, pointer_session_);
  }
  if (e.fault_boundary) {
    const std::string& key = e.extras().fault_key;
    faults_seen_[key] = true;
    if (auto it = faults_.find(key); it != faults_.end()) {
      // What failed is not built again: the boundary keeps its own box and
      // shows the line in place of its content.
      e.children.clear();
      e.listeners.reset();
      ElementExtras& x = e.edit_extras();
      x.clickable.clear();
      x.custom.reset();
      x.canvas_prepaint = nullptr;
      x.canvas_paint = nullptr;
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
  if (e.has_extras()) {
    const ElementExtras& x = e.extras();
    if (x.focus_style && e.focus && focus_ && *e.focus == *focus_) x.focus_style(e.style);
    if (!x.group_hover_name.empty() && x.group_hover_style &&
        std::find(hovered_groups_.begin(), hovered_groups_.end(), x.group_hover_name) != hovered_groups_.end())
      x.group_hover_style(e.style);
  }
  e.style.text.inherit(inherited);
  if (e.style.rem_size) rem = *e.style.rem_size;
  std::string_view path = e.id_.empty() ? parent_path : own;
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
  if (e.extras().anchor) place_anchored(e);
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
    ElementState& s = n.state->second;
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
  // Every state drawn again: nothing went away.
  if (states_used_ == states_.size()) return;
  std::vector<std::string> lists;
  for (const FrameNode& n : nodes_)
    if (n.element->scroll_handle && n.element->scroll_handle->settle && !n.path.empty())
      lists.push_back(std::string(n.path) + "/");
  size_t kept = 0;
  for (auto it = states_.begin(); it != states_.end();) {
    const ElementState& s = it->second;
    bool keep = s.used_in == build_;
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

void AppWindow::build_and_layout() {
  layouts_++;
  // The last painted frame's elements go with their tree.
  live_.clear();
  last_painted_.reset(last_painted_.scale());
  // What lies under the pointer, to be found again in the new frame.
  std::vector<NodeAnchor> hovered;
  for (int n : hovered_)
    if (size_t(n) < nodes_.size()) hovered.push_back(anchor_of(n));
  Size sz = size();
  // A list that builds only the rows in view learns their heights and its
  // own bounds from the layout; when those leave rows in view unbuilt, the
  // frame is built again at once (a few times at most) rather than shown
  // with a gap. A view that stood in a box for a list it did not build
  // takes one pass of those to find that the list shows now, so a list
  // that grows from no height at a new width still settles in its frame.
  // A fault while the frame is laid out ends the content of the boundary
  // around it, and the frame is built again without it.
  int faults_left = 8;
  // The tree of a pass whose layout failed outlives it: the next pass's
  // render may look its nodes up before they are cleared.
  std::unique_ptr<Element> failed_tree;
  for (int pass = 0;; pass++) {
    build_++;
    states_used_ = 0;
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
    forget_nodes();
    flatten(*root, -1, "", TextStyle{}, internal::default_rem);
    bool failed = false;
    try {
      layout_tree(*root, sz, app_.text(), internal::default_rem, &layout_cache_);
    } catch (const LayoutFault& f) {
      record_fault(f.boundary->extras().fault_key, f.what);
      failed = true;
    } catch (const std::exception& x) {
      record_fault("", x.what());
      failed = true;
    }
    if (failed) {
      if (faults_left-- > 0) {
        pass--;
        failed_tree = std::move(root);
        continue;
      }
      // Nothing more is tried this frame: an empty one is drawn.
      root = std::make_unique<Element>(div());
      nodes_.clear();
      units_.clear();
      forget_nodes();
      flatten(*root, -1, "", TextStyle{}, internal::default_rem);
      layout_tree(*root, sz, app_.text(), internal::default_rem, &layout_cache_);
    }
    root_ = std::move(root);
    roots_.push_back(0);
    position(0, {0, 0}, {0, 0, sz.w, sz.h}, INT_MIN, true);
    bool again = false;
    for (const FrameNode& n : nodes_) {
      const Element& e = *n.element;
      if (!e.scroll_handle || !e.scroll_handle->settle) continue;
      e.scroll_handle->clip = n.clip;
      if (e.scroll_handle->settle(e)) again = true;
    }
    if (!again || pass == 3) break;
  }
  // A view no longer drawn leaves its fault behind: drawn again, it is
  // built anew.
  std::erase_if(faults_, [&](const auto& f) {
    auto it = faults_seen_.find(f.first);
    return it == faults_seen_.end() || !it->second;
  });
  std::erase_if(faults_seen_, [](const auto& f) { return !f.second; });
  build_overlays(sz);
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
    layout_tree(*drag_preview_, sz, app_.text(), internal::default_rem);
    drag_preview_->bounds.x = pointer_.x;
    drag_preview_->bounds.y = pointer_.y;
  } else {
    drag_preview_.reset();
  }
}

void AppWindow::prepaint() {
  for (auto& n : nodes_) {
    Element& e = *n.element;
    if (!e.has_extras()) continue;
    const ElementExtras& x = e.extras();
    if (x.canvas_prepaint) x.canvas_prepaint(e.bounds, *this);
    if (x.custom) x.custom->prepaint(e.bounds, *this);
  }
}

namespace {

void paint_box(Scene& s, const Element& e) {
  const Style& st = e.style;
  for (const BoxShadow& sh : st.shadows)
    s.add(Shadow{{e.bounds.x - sh.spread, e.bounds.y - sh.spread, e.bounds.w + 2 * sh.spread, e.bounds.h + 2 * sh.spread},
                 st.radii, sh.color, sh.offset, sh.blur, 0});
  bool border = st.border.top > 0 || st.border.right > 0 || st.border.bottom > 0 || st.border.left > 0;
  const auto& live = e.extras().paint_background;
  std::optional<Color> background = live ? std::optional<Color>(live()) : st.background;
  if (background || border)
    s.add(Quad{e.bounds, background.value_or(Color{}), st.border, st.border_color, st.border_style, st.radii});
}

// Whether nothing the element paints of its own (its shadows, box, outline
// and text, with room for glyphs reaching past their line's box) can fall
// inside the scene's clip: a frame of many views lays out far more than
// their clips show (a narrow pane's header), and such an element adds
// nothing to what is drawn. A canvas or a custom element paints where it
// likes, so it is always painted.
bool paints_outside(const Scene& scene, const Element& e) {
  if (e.kind == ElementKind::canvas || e.kind == ElementKind::custom) return false;
  const Style& st = e.style;
  float left = st.outline_width, right = left, top = left, bottom = left;  // reach past the bounds
  for (const BoxShadow& sh : st.shadows) {
    float m = std::abs(sh.spread) + 1.5f * sh.blur + 1;
    left = std::max(left, m - sh.offset.x);
    right = std::max(right, m + sh.offset.x);
    top = std::max(top, m - sh.offset.y);
    bottom = std::max(bottom, m + sh.offset.y);
  }
  float wide = e.bounds.w;
  if (e.kind == ElementKind::text) {
    float line = e.shaped ? e.shaped->width : 0;
    for (const WrappedLine& l : e.wrapped) line = std::max(line, l.line->width);
    wide = std::max(wide, st.border.left + st.padding.left.resolve(std::nullopt, 16).value_or(0) + line);
    float reach = std::max(e.font_size, e.line_height);
    left += reach, right += reach, top += reach, bottom += reach;
  }
  const float s = scene.scale() > 0 ? scene.scale() : 1;
  const Rect clip = scene.clip();
  return (e.bounds.x + wide + right) * s <= clip.x || (e.bounds.x - left) * s >= clip.right() ||
         (e.bounds.y + e.bounds.h + bottom) * s <= clip.y || (e.bounds.y - top) * s >= clip.bottom();
}

void paint_content(PaintContext& cx, const Element& e) {
  const Style& st = e.style;
  const ElementExtras& x = e.extras();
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
      if (x.svg) paint_svg(cx.scene, cx.mono, reinterpret_cast<uintptr_t>(x.svg.get()), *x.svg, e.bounds, x.tint);
      break;
    case ElementKind::image:
      if (x.image) paint_image(cx.scene, cx.color, reinterpret_cast<uintptr_t>(x.image.get()), *x.image, e.bounds);
      break;
    case ElementKind::canvas:
      if (x.canvas_paint) x.canvas_paint(e.bounds, cx);
      break;
    case ElementKind::custom:
      if (x.custom) x.custom->paint(e.bounds, cx);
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
  // Its children are painted all the same: what escapes its clip (a
  // deferred layer) is theirs to show.
  const bool unseen = !skip && paints_outside(cx.scene, e);
  if (!skip) {
    if (e.style.opacity < 1) cx.scene.push_opacity(e.style.opacity);
    if (!unseen) {
      paint_box(cx.scene, e);
      // Its quad is the last thing paint_box added.
      if (const auto& live = e.extras().paint_background)
        live_.push_back({cx.scene.instances().size() - 1, live, cx.scene.current_opacity()});
      paint_content(cx, e);
    }
  }
  bool clips = e.style.overflow_x != Overflow::visible || e.style.overflow_y != Overflow::visible;
  if (!skip && clips) cx.scene.push_clip(e.bounds);
  if (skip) next = nodes_[i].end;
  while (next < nodes_[i].end) paint_node(next, next, cx, false);
  if (!skip && clips) cx.scene.pop_clip();
  if (!skip && !unseen && e.style.outline_width > 0) {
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
  PaintContext cx{scene, app_.text(), mono, color, &live_};
  deferred_.clear();
  live_.clear();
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
  // What an animated frame draws again: only while something in it moves.
  if (!live_.empty()) last_painted_ = scene;
  else last_painted_.reset(scene.scale());
  frames_++;
  painted_++;
}

void AppWindow::draw(Scene& scene, Atlas& mono, Atlas& color) {
  build_and_layout();
  paint(scene, mono, color);
}

bool AppWindow::live_moved(bool apply) {
  // A colour that rounds to the 8-bit channels it was drawn with changes
  // no pixel by more than a rounding step: it keeps its drawn value.
  bool moved = false;
  for (const LiveColour& l : live_) {
    if (l.instance >= last_painted_.instances().size()) continue;
    const float* was = last_painted_.instances()[l.instance].color;
    Color now = l.colour();
    const float rgba[4] = {now.r, now.g, now.b, now.a * l.opacity};
    bool same = true;
    for (int k = 0; k < 4 && same; k++)
      same = std::lround(std::clamp(rgba[k], 0.0f, 1.0f) * 255) == std::lround(std::clamp(was[k], 0.0f, 1.0f) * 255);
    if (same) continue;
    moved = true;
    if (!apply) return true;
    last_painted_.set_color(l.instance, now, l.opacity);
    changed_live_.push_back(l.instance);
  }
  return moved;
}

void AppWindow::animate() {
  if (due_ == Due::none) {
    // Nothing moved far enough to see, or nothing in the frame moves at
    // all: the window keeps what it shows.
    if (live_.empty() || !live_moved(false)) return;
    due_ = Due::animate;
  }
  native_->request_frame();
}

bool AppWindow::begin_frame() {
  // Taken first: what the frame's own render asks for is the next frame's.
  // A drag's preview is placed as it paints: it is painted once per build.
  const Due due = std::exchange(due_, Due::none);
  changed_live_.clear();
  // Only the first frame can have been built ahead, and only while nothing
  // since asked for more than its paint.
  const bool built = std::exchange(built_ahead_, false) && due == Due::paint && root_ && !drag_preview_;
  if (built) drawing_ = Drawing::built;
  else if (due == Due::none || due == Due::build || !root_ || drag_preview_) drawing_ = Drawing::build;
  else if (due == Due::animate && !live_.empty()) drawing_ = Drawing::animate;
  else drawing_ = Drawing::paint;
  return drawing_ != Drawing::build;
}

void AppWindow::draw_due(Scene& scene, Atlas& mono, Atlas& color) {
  switch (drawing_) {
    case Drawing::build:
      return draw(scene, mono, color);
    case Drawing::built:
      return paint(scene, mono, color);
    case Drawing::paint:
      // Nothing the views build changed: the tree, its layout, hit boxes
      // and states stay; only what paints from outside the tree reads it
      // again.
      prepaint();
      return paint(scene, mono, color);
    case Drawing::animate:
      // Nothing but the live backgrounds changed: the last painted frame,
      // each of them read anew, and the damage is theirs alone.
      live_moved(true);
      scene = last_painted_;
      scene.know_changes();
      for (size_t i : changed_live_) scene.changed(i);
      frames_++;
      return;
  }
}

void AppWindow::on_expose() {
  if (gpu_) gpu_->redraw_all();
}

void AppWindow::on_frame() {
  begin_frame();
  if (gpu_) {
    // What the frame does, for a look from outside at how much it costs.
    kelm::latency::mark(drawing_ == Drawing::animate ? "frame animate" : drawing_ == Drawing::paint ? "frame paint" : "frame build");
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

void AppWindow::index_nodes() const {
  // Nodes are only ever added between frames' rebuilds, so those added
  // since the last look are indexed, in the order they were flattened: a
  // path drawn twice names its last node, an id its first.
  // The maps keep the entries of earlier frames, so that a frame drawing
  // what the last one drew only writes indices: an entry counts only where
  // it names a node indexed in this frame that carries its key.
  for (; indexed_ < nodes_.size(); indexed_++) {
    const FrameNode& n = nodes_[indexed_];
    if (n.path.empty()) continue;
    if (auto it = by_path_.find(n.path); it != by_path_.end()) it->second = indexed_;
    else by_path_.emplace(n.path, indexed_);
    auto [it, added] = by_id_.try_emplace(n.element->id_, indexed_);
    if (!added && !internal::indexed_id(nodes_, indexed_, it->second, it->first)) it->second = indexed_;
  }
}

void AppWindow::forget_nodes() {
  // Entries of paths no longer drawn are dropped once they outnumber the
  // nodes: rows scrolled past leave theirs behind.
  if (by_path_.size() > 2 * indexed_ + 1024 || by_id_.size() > 2 * indexed_ + 1024) {
    by_path_.clear();
    by_id_.clear();
  }
  indexed_ = 0;
}

const FrameNode* AppWindow::find(const std::string& id) const {
  index_nodes();
  // By path first, then by id.
  if (int n = internal::indexed_path(by_path_, nodes_, indexed_, id); n >= 0) return &nodes_[size_t(n)];
  if (auto it = by_id_.find(id); it != by_id_.end() && internal::indexed_id(nodes_, indexed_, it->second, id))
    return &nodes_[it->second];
  return nullptr;
}

ElementState* AppWindow::state(std::string_view path) {
  auto it = states_.find(path);
  return it == states_.end() ? nullptr : &it->second;
}

}  // namespace ui
