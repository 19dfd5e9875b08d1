#include "desktop/ui/core/window.hpp"

#include <algorithm>
#include <cmath>

#include "desktop/ui/core/layout.hpp"

namespace ui {

namespace {
constexpr float default_rem = 16;
constexpr float drag_threshold = 3;
constexpr auto double_click = std::chrono::milliseconds(500);
}  // namespace

AppWindow::AppWindow(App& app, std::function<Element(AppWindow&)> render) : app_(app), render_(std::move(render)) {}

AppWindow::~AppWindow() = default;

kelm::Result<void> AppWindow::open(const WindowOptions& options) {
  auto w = app_.platform().open_window(options, *this);
  if (!w) return kelm::fail(w.error());
  native_ = std::move(*w);
  native_->request_frame();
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
    ElementState& s = states_[path];
    s.used = true;
    if (s.hovered && e.hover_style) e.hover_style(e.style);
    if (s.active && e.active_style) e.active_style(e.style);
    if (s.drag_over && e.listeners)
      for (auto& d : e.listeners->drops)
        if (d.over && drag_ && d.type == drag_->value->type()) d.over(e.style);
  }
  if (!e.group_hover_name.empty() && e.group_hover_style &&
      std::find(hovered_groups_.begin(), hovered_groups_.end(), e.group_hover_name) != hovered_groups_.end())
    e.group_hover_style(e.style);
  e.style.text.inherit(inherited);
  if (e.style.rem_size) rem = *e.style.rem_size;
  for (Element& c : e.children) flatten(c, int(index), path, e.style.text, rem);
  nodes_[index].end = nodes_.size();
  if (parent >= 0 && nodes_[size_t(parent)].hidden) nodes_[index].hidden = true;
}

void AppWindow::position(size_t i, Point origin, Rect clip) {
  FrameNode& n = nodes_[i];
  Element& e = *n.element;
  e.bounds.x += origin.x;
  e.bounds.y += origin.y;
  n.clip = clip;
  if (e.style.overflow_x != Overflow::visible || e.style.overflow_y != Overflow::visible) clip = clip.intersect(e.bounds);
  Point scroll;
  if (!n.path.empty() && (e.style.overflow_x == Overflow::scroll || e.style.overflow_y == Overflow::scroll)) {
    ElementState& s = states_[n.path];
    // Keep the offset inside what the content allows now.
    s.scroll.x = std::clamp(s.scroll.x, 0.0f, std::max(0.0f, e.content_size.w - e.bounds.w));
    s.scroll.y = std::clamp(s.scroll.y, 0.0f, std::max(0.0f, e.content_size.h - e.bounds.h));
    scroll = s.scroll;
  }
  Point child_origin{e.bounds.x - scroll.x, e.bounds.y - scroll.y};
  for (size_t j = i + 1; j < n.end; j = nodes_[j].end) position(j, child_origin, clip);
}

void AppWindow::build_and_layout() {
  for (auto& [path, s] : states_) s.used = false;
  auto root = std::make_unique<Element>(render_(*this));
  nodes_.clear();
  by_path_.clear();
  by_id_.clear();
  flatten(*root, -1, "", TextStyle{}, default_rem);
  Size sz = size();
  layout_tree(*root, sz, app_.text(), default_rem);
  root_ = std::move(root);
  position(0, {0, 0}, {0, 0, sz.w, sz.h});
  for (auto it = states_.begin(); it != states_.end();) {
    if (!it->second.used) it = states_.erase(it);
    else ++it;
  }
  for (auto& n : nodes_) {
    Element& e = *n.element;
    if (e.canvas_prepaint) e.canvas_prepaint(e.bounds, *this);
    if (e.custom) e.custom->prepaint(e.bounds, *this);
  }
  if (drag_ && drag_->started && drag_->preview) {
    drag_preview_ = std::make_unique<Element>(drag_->preview(*drag_->value));
    layout_tree(*drag_preview_, sz, app_.text(), default_rem);
    drag_preview_->bounds.x = pointer_.x;
    drag_preview_->bounds.y = pointer_.y;
  } else {
    drag_preview_.reset();
  }
}

namespace {

void paint_box(Scene& s, const Element& e) {
  const Style& st = e.style;
  for (const BoxShadow& sh : st.shadows)
    s.add(Shadow{{e.bounds.x - sh.spread, e.bounds.y - sh.spread, e.bounds.w + 2 * sh.spread, e.bounds.h + 2 * sh.spread},
                 st.radii, sh.color, sh.offset, sh.blur, 0});
  bool border = st.border.top > 0 || st.border.right > 0 || st.border.bottom > 0 || st.border.left > 0;
  if (st.background || border)
    s.add(Quad{e.bounds, st.background.value_or(Color{}), st.border, st.border_color, st.border_style, st.radii});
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
        float y = e.bounds.y + pt;
        for (auto& l : e.wrapped) {
          cx.text.paint_in_box(cx.scene, cx.mono, cx.color, *l.line, {e.bounds.x + pl, y}, e.line_height);
          y += e.line_height;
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

void AppWindow::paint_node(size_t i, size_t& next, PaintContext& cx) {
  const Element& e = *nodes_[i].element;
  next = i + 1;
  bool skip = e.style.hidden;
  if (!skip) {
    if (e.style.opacity < 1) cx.scene.push_opacity(e.style.opacity);
    paint_box(cx.scene, e);
    paint_content(cx, e);
  }
  bool clips = e.style.overflow_x != Overflow::visible || e.style.overflow_y != Overflow::visible;
  if (!skip && clips) cx.scene.push_clip(e.bounds);
  if (skip) next = nodes_[i].end;
  while (next < nodes_[i].end) paint_node(next, next, cx);
  if (!skip && clips) cx.scene.pop_clip();
  if (!skip && e.style.opacity < 1) cx.scene.pop_opacity();
}

void AppWindow::paint(Scene& scene, Atlas& mono, Atlas& color) {
  PaintContext cx{scene, app_.text(), mono, color};
  if (!nodes_.empty()) {
    size_t next = 0;
    paint_node(0, next, cx);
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

void AppWindow::on_frame() {
  // Without a renderer of its own a window paints into CPU atlases; a GPU
  // window is drawn by whoever owns the renderer, through draw().
  if (!mono_) {
    mono_ = std::make_unique<Atlas>(Atlas::Format::alpha8, 1024);
    color_ = std::make_unique<Atlas>(Atlas::Format::rgba8, 1024);
  }
  scene_.reset(native_->scale());
  mono_->begin_frame();
  color_->begin_frame();
  draw(scene_, *mono_, *color_);
  if (mono_->overflowed() || color_->overflowed()) {
    scene_.reset(native_->scale());
    draw(scene_, *mono_, *color_);
  }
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
  native_->request_frame();
}

std::string AppWindow::focused_path() const {
  if (!focus_) return {};
  for (auto& n : nodes_)
    if (n.element->focus && *n.element->focus == *focus_) return n.path;
  return {};
}

int AppWindow::hit_test(Point p) const {
  for (size_t i = nodes_.size(); i-- > 0;) {
    const FrameNode& n = nodes_[i];
    if (n.hidden) continue;
    if (n.element->bounds.contains(p) && n.clip.contains(p)) return int(i);
  }
  return -1;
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

bool AppWindow::dispatch_action(const Action& a) {
  std::vector<int> chain = focus_chain();
  bool handled = false, stopped = false;
  auto run = [&](int node, Phase phase) {
    Element& e = *nodes_[size_t(node)].element;
    if (!e.listeners) return;
    for (auto& l : e.listeners->actions) {
      if (l.type != a.type_id() || l.phase != phase) continue;
      EventContext cx = context_for(node);
      l.fn(a, cx);
      handled = true;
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
  if (!stopped) handled |= app_.dispatch_global_action(a);
  return handled;
}

void AppWindow::on_key(const KeyEvent& e) {
  if (!e.down) return;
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
  if (const KeyBinding* b = app_.keymap().match(stroke, stacks); b && b->action) {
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
    for (auto& l : el.listeners->key_down) l(e, cx);
    if (!cx.propagate) {
      app_.end_update();
      return;
    }
  }
  if (!e.text.empty() && !(e.mods & (mod_control | mod_alt | mod_super))) {
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      Element& el = *nodes_[size_t(*it)].element;
      if (el.listeners && el.listeners->input) {
        EventContext cx = context_for(*it);
        el.listeners->input(e.text, cx);
        break;
      }
    }
  }
  app_.end_update();
}

void AppWindow::set_hovered(int node) {
  std::vector<int> chain = node >= 0 ? chain_of(node) : std::vector<int>{};
  bool restyle = false;
  auto has = [](const std::vector<int>& v, int x) { return std::find(v.begin(), v.end(), x) != v.end(); };
  for (int n : hovered_)
    if (!has(chain, n) && size_t(n) < nodes_.size()) {
      Element& e = *nodes_[size_t(n)].element;
      if (ElementState* s = state(nodes_[size_t(n)].path)) s->hovered = false;
      restyle |= bool(e.hover_style) || !e.group_name.empty();
      if (e.listeners)
        for (auto& l : e.listeners->hover) {
          EventContext cx = context_for(n);
          l(false, cx);
        }
    }
  for (int n : chain)
    if (!has(hovered_, n)) {
      Element& e = *nodes_[size_t(n)].element;
      if (!nodes_[size_t(n)].path.empty()) states_[nodes_[size_t(n)].path].hovered = true;
      restyle |= bool(e.hover_style) || !e.group_name.empty();
      if (e.listeners)
        for (auto& l : e.listeners->hover) {
          EventContext cx = context_for(n);
          l(true, cx);
        }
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
  if (restyle) native_->request_frame();
}

void AppWindow::capture_pointer(std::function<void(const MouseEvent&, AppWindow&)> on_move,
                                std::function<void(const MouseEvent&, AppWindow&)> on_up) {
  capture_ = Capture{std::move(on_move), std::move(on_up)};
}

void AppWindow::on_pointer(const PointerEvent& pe) {
  pointer_ = pe.position;
  MouseEvent me{pe.position, pe.button, pe.mods, 1};
  app_.begin_update();
  struct End {
    App& app;
    ~End() { app.end_update(); }
  } end{app_};
  if (capture_) {
    if (pe.kind == PointerEvent::move && capture_->move) capture_->move(me, *this);
    if (pe.kind == PointerEvent::up) {
      auto c = std::move(*capture_);
      capture_.reset();
      if (c.up) c.up(me, *this);
    }
    return;
  }
  if (pe.kind == PointerEvent::leave) {
    set_hovered(-1);
    return;
  }
  int target = hit_test(pe.position);
  if (pe.kind == PointerEvent::move || pe.kind == PointerEvent::enter) set_hovered(target);
  if (drag_ && pe.kind == PointerEvent::move) {
    float dx = pe.position.x - drag_->start.x, dy = pe.position.y - drag_->start.y;
    if (!drag_->started && std::hypot(dx, dy) >= drag_threshold) drag_->started = true;
    if (drag_->started) {
      for (auto& [p, s] : states_) s.drag_over = false;
      for (int n : target >= 0 ? chain_of(target) : std::vector<int>{}) {
        Element& e = *nodes_[size_t(n)].element;
        if (!e.listeners || nodes_[size_t(n)].path.empty()) continue;
        for (auto& d : e.listeners->drops)
          if (d.type == drag_->value->type()) states_[nodes_[size_t(n)].path].drag_over = true;
      }
      native_->request_frame();
    }
  }
  if (pe.kind == PointerEvent::down) {
    auto t = now();
    if (last_click_.count && t - last_click_.at < double_click && std::hypot(pe.position.x - last_click_.where.x, pe.position.y - last_click_.where.y) < 4)
      last_click_.count++;
    else
      last_click_.count = 1;
    last_click_.at = t;
    last_click_.where = pe.position;
    me.click_count = last_click_.count;
    pressed_ = target;
    for (int n : target >= 0 ? chain_of(target) : std::vector<int>{}) {
      Element& e = *nodes_[size_t(n)].element;
      if (e.active_style && !nodes_[size_t(n)].path.empty()) {
        states_[nodes_[size_t(n)].path].active = true;
        native_->request_frame();
      }
      if (e.listeners && e.listeners->drag_value) drag_ = Drag{e.listeners->drag_value, e.listeners->drag_preview, pe.position};
    }
  } else {
    me.click_count = last_click_.count ? last_click_.count : 1;
  }
  if (pe.kind == PointerEvent::up && drag_) {
    auto d = std::move(*drag_);
    drag_.reset();
    for (auto& [p, s] : states_) s.drag_over = false;
    native_->request_frame();
    if (d.started) {
      auto chain = target >= 0 ? chain_of(target) : std::vector<int>{};
      for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        Element& e = *nodes_[size_t(*it)].element;
        if (!e.listeners) continue;
        bool took = false;
        for (auto& drop : e.listeners->drops)
          if (drop.type == d.value->type()) {
            EventContext cx = context_for(*it);
            drop.fn(*d.value, cx);
            took = true;
          }
        if (took) break;
      }
      pressed_ = -1;
      return;
    }
  }
  if (target < 0) return;
  std::vector<int> chain = chain_of(target);
  auto listeners = [&](int n, Phase phase, bool& go) {
    Element& e = *nodes_[size_t(n)].element;
    if (!e.listeners) return;
    for (auto& l : e.listeners->mouse) {
      if (l.kind != pe.kind || l.phase != phase) continue;
      EventContext cx = context_for(n);
      l.fn(me, cx);
      if (!cx.propagate) go = false;
    }
  };
  bool go = true;
  for (size_t i = 0; i < chain.size() && go; i++) listeners(chain[i], Phase::capture, go);
  for (size_t i = chain.size(); i-- > 0 && go;) listeners(chain[i], Phase::bubble, go);
  if (pe.kind == PointerEvent::up) {
    for (auto& [p, s] : states_)
      if (s.active) {
        s.active = false;
        native_->request_frame();
      }
    int pressed = pressed_;
    pressed_ = -1;
    if (pressed < 0) return;
    bool click_go = true;
    for (size_t i = chain.size(); i-- > 0 && click_go;) {
      int n = chain[i];
      // A click is a press and release on the same element.
      auto pc = chain_of(pressed);
      if (std::find(pc.begin(), pc.end(), n) == pc.end()) continue;
      Element& e = *nodes_[size_t(n)].element;
      if (e.kind == ElementKind::text && !e.clickable.empty() && (e.shaped || !e.wrapped.empty())) {
        size_t idx;
        if (e.shaped) {
          idx = e.shaped->index_for_x(pe.position.x - e.bounds.x);
        } else {
          float line = e.line_height > 0 ? (pe.position.y - e.bounds.y) / e.line_height : 0;
          const WrappedLine& l = e.wrapped[std::min(e.wrapped.size() - 1, size_t(std::max(0.0f, line)))];
          idx = l.start + l.line->index_for_x(pe.position.x - e.bounds.x);
        }
        for (auto& r : e.clickable)
          if (idx >= r.start && idx < r.end) {
            EventContext cx = context_for(n);
            r.fn(idx, cx);
            if (!cx.propagate) click_go = false;
          }
      }
      if (!e.listeners) continue;
      for (auto& l : e.listeners->click) {
        EventContext cx = context_for(n);
        l(me, cx);
        if (!cx.propagate) click_go = false;
      }
    }
  }
}

void AppWindow::on_scroll(const ScrollEvent& e) {
  int target = hit_test(e.position);
  if (target < 0) return;
  Point d = e.precise ? e.pixels : Point{e.lines.x * 40, e.lines.y * 40};
  auto chain = chain_of(target);
  app_.begin_update();
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    FrameNode& n = nodes_[size_t(*it)];
    Element& el = *n.element;
    if (el.listeners && el.listeners->scroll_wheel) {
      EventContext cx = context_for(*it);
      el.listeners->scroll_wheel(d, cx);
      if (!cx.propagate) break;
    }
    if (!n.path.empty() && (el.style.overflow_y == Overflow::scroll || el.style.overflow_x == Overflow::scroll)) {
      ElementState& s = states_[n.path];
      if (el.style.overflow_x == Overflow::scroll) s.scroll.x -= d.x;
      if (el.style.overflow_y == Overflow::scroll) s.scroll.y -= d.y;
      native_->request_frame();
      break;
    }
  }
  app_.end_update();
}

void AppWindow::on_resize(Size, float) {
  native_->request_frame();
  app_.window_moved(*this, native_->bounds());
}

void AppWindow::on_focus(bool focused) {
  active_ = focused;
  app_.window_activated(*this, focused);
}

void AppWindow::on_close_requested() { app_.close_window(this); }

}  // namespace ui
