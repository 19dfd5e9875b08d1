#pragma once
// Elements: what a view's render returns, rebuilt every frame. A div holds
// children, text shows styled runs, icons, images, canvases and custom
// elements paint themselves. Ids are texts; an element's global id is the
// path of ids from the root, and per-element state (hover, scroll, what a
// custom element keeps) lives under it while the element is rendered.

#include <algorithm>
#include <any>
#include <chrono>
#include <concepts>
#include <functional>
#include <memory>
#include <string>
#include <typeindex>
#include <vector>

#include "desktop/ui/core/action.hpp"
#include "desktop/ui/core/style.hpp"
#include "desktop/ui/render/image.hpp"
#include "desktop/ui/render/svg.hpp"
#include "desktop/ui/text/text.hpp"

namespace ui {

class App;
class AppWindow;
class Element;

namespace internal {
inline void append_id_part(std::string& s, const std::string& p) { s += p; }
inline void append_id_part(std::string& s, const char* p) { s += p; }
template <class N>
  requires std::is_integral_v<N>
void append_id_part(std::string& s, N n) {
  s += std::to_string(n);
}
}  // namespace internal

// An id made of parts joined with "-": element_id("divider", 0, "[1]", 2)
// is "divider-0-[1]-2".
template <class... Parts>
std::string element_id(const Parts&... parts) {
  std::string s;
  bool first = true;
  ((s += first ? "" : "-", first = false, internal::append_id_part(s, parts)), ...);
  return s;
}

struct MouseEvent {
  Point position;
  MouseButton button = MouseButton::left;
  uint8_t mods = 0;
  int click_count = 1;
};

enum class Phase : uint8_t { capture, bubble };

// What a listener gets beside its event.
struct EventContext {
  AppWindow& window;
  App& app;
  std::string target;  // global id of the element the listener sits on
  bool propagate = true;
  void stop_propagation() { propagate = false; }
};

using MouseListener = std::function<void(const MouseEvent&, EventContext&)>;

// The buttons whose clicks a click listener hears: the primary one unless
// it asks for others, as a browser's click does (a secondary press opens a
// menu, not what a click does).
enum ClickButtons : uint8_t { click_primary = 1, click_middle = 2, click_secondary = 4, click_any = 7 };
uint8_t click_button_bit(MouseButton b);
using ActionListener = std::function<void(const Action&, EventContext&)>;
using KeyListener = std::function<void(const KeyEvent&, EventContext&)>;

struct FocusHandle {
  uint64_t id = 0;
  bool operator==(const FocusHandle&) const = default;
};

// A range of text in UTF-16 code units, as input methods count.
struct Utf16Range {
  size_t start = 0, end = 0;
  bool operator==(const Utf16Range&) const = default;
};

// The focused element's side of text input: typed text arrives as a
// replacement of the selection (or of the marked text), the input method's
// composition as marked text, and the method asks about the text around
// the caret and where it is on screen.
class InputHandler {
 public:
  virtual ~InputHandler() = default;
  // The text of range, clamped to what there is; adjusted gets the range
  // answered. None when there is nothing to answer from.
  virtual std::optional<std::string> text_for_range(Utf16Range range, Utf16Range& adjusted, EventContext& cx) = 0;
  struct Selected {
    Utf16Range range;
    bool reversed = false;
  };
  virtual std::optional<Selected> selected_range(EventContext& cx) = 0;
  virtual std::optional<Utf16Range> marked_range(EventContext& cx) = 0;
  virtual void unmark(EventContext& cx) = 0;
  // range: none replaces the marked text, or the selection without one.
  virtual void replace_text(std::optional<Utf16Range> range, const std::string& text, EventContext& cx) = 0;
  // The text becomes the marked text (empty: none), with selected inside it.
  virtual void replace_and_mark(std::optional<Utf16Range> range, const std::string& text,
                                std::optional<Utf16Range> selected, EventContext& cx) = 0;
  // Window coordinates of the range, for the input method's window.
  virtual std::optional<Rect> bounds_for_range(Utf16Range range, EventContext& cx) = 0;
};

// A handler for views that only take typed text.
using TextInputFn = std::function<void(const std::string& text, EventContext&)>;
std::shared_ptr<InputHandler> text_only_input(TextInputFn fn);

// Files dragged in from another program, dropped on an element that takes
// them with on_drop<ExternalPaths>.
struct ExternalPaths {
  std::vector<std::string> paths;
};

struct Listeners {
  struct Mouse {
    PointerEvent::Kind kind;
    Phase phase;
    MouseListener fn;
  };
  std::vector<Mouse> mouse;
  struct Click {
    MouseListener fn;
    uint8_t buttons = click_primary;
  };
  std::vector<Click> click;
  std::vector<std::function<void(bool hovered, EventContext&)>> hover;
  struct ActionEntry {
    std::type_index type;
    Phase phase;
    ActionListener fn;
  };
  std::vector<ActionEntry> actions;
  std::vector<KeyListener> key_down;
  std::shared_ptr<InputHandler> input;
  // Drag source: the value and the preview shown under the pointer.
  std::shared_ptr<std::any> drag_value;
  std::function<Element(const std::any&)> drag_preview;
  struct Drop {
    std::type_index type;
    std::function<void(const std::any&, EventContext&)> fn;
    StyleRefinement over;
  };
  std::vector<Drop> drops;
  // Every move of a drag whose value is of the type, over the element or not.
  struct DragMoveEntry {
    std::type_index type;
    std::function<void(Point position, Rect bounds, const std::any& value, EventContext&)> fn;
  };
  std::vector<DragMoveEntry> drag_moves;
  std::function<void(Point delta, EventContext&)> scroll_wheel;
  // The wheel event as the window got it: notches or pixels, and the modifiers.
  std::function<void(const ScrollEvent&, EventContext&)> wheel;
  // A modifier key went down or up: the modifiers held now.
  std::vector<std::function<void(uint8_t mods, EventContext&)>> modifiers_changed;
  // Presses anywhere outside the element's bounds (capture phase, any
  // button); they never consume the press.
  std::vector<MouseListener> mouse_down_out;
  // Releases anywhere outside the element's bounds, the window's outside
  // included (any button), before a drop is delivered.
  std::vector<MouseListener> mouse_up_out;
};

// A move of a drag of a T: where the pointer is and the bounds of the
// element listening, as the last frame laid it out.
template <class T>
struct DragMove {
  Point position;
  Rect bounds;
  const T& value;
};

// Tells its owner what a scroll container showed at the last layout and
// takes where it should go at the next one (a request made between frames
// is applied once, then clamped like any offset).
// Where scroll_to_item puts the row: at the top, in the middle, or the
// least distance that brings it whole into view.
enum class ScrollStrategy : uint8_t { top, center, nearest };

class ScrollHandle {
 public:
  enum class Target : uint8_t { none, top, bottom, offset, item };
  // What a list that builds only some of its rows showed at the last
  // frame: rows built, and the first and last row in view.
  struct Rows {
    size_t count = 0, built = 0, first = 0, last = 0;
  };
  struct State {
    Rect bounds;
    Point offset, max;
    Target target = Target::none;
    float to = 0;
    size_t item = 0;  // of Target::item
    ScrollStrategy strategy = ScrollStrategy::nearest;
    Rows rows;
    // Of a uniform list: its rows' height as measured, and at what width.
    float row_height = 0, row_width = -1;
    // Set by such a list while it builds: after layout it takes the heights
    // the layout gave its rows and says whether the frame must be built
    // again (rows in view that it did not build, heights it guessed wrong).
    std::function<bool(const Element&)> settle;
    // What of the element carrying it could be seen in the layout settle
    // was called after: what its ancestors' clips leave of the window.
    Rect clip;
    // Kept by the scroll area around it.
    bool hovered = false, dragging = false;
    std::chrono::steady_clock::time_point wheel;  // the last turn, to show the thumb for a while
    std::shared_ptr<void> hide;                  // the pending refresh that hides it again
  };
  Rect bounds() const { return s_->bounds; }
  Point offset() const { return s_->offset; }
  Point max_offset() const { return s_->max; }
  void scroll_to_top() { s_->target = Target::top; }
  void scroll_to_bottom() { s_->target = Target::bottom; }
  void scroll_to(float y) { s_->target = Target::offset, s_->to = y; }
  // Scrolls row i of a list, or child i of any other scroll container,
  // into view as the strategy says, at the next layout.
  void scroll_to_item(size_t i, ScrollStrategy how = ScrollStrategy::nearest) {
    s_->target = Target::item, s_->item = i, s_->strategy = how;
  }
  const Rows& rows() const { return s_->rows; }
  State& state() const { return *s_; }
  const std::shared_ptr<State>& shared() const { return s_; }

 private:
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

// Builds the view a tooltip shows; called anew each time it is shown.
using TooltipBuilder = std::function<Element(AppWindow&)>;

// Where an anchored element goes: a corner of it at a point or at a corner
// of an anchor rectangle (window coordinates), moved into the window by
// flipping to the other side, then shifting, when it would leave it.
enum class Corner : uint8_t { top_left, top_right, bottom_left, bottom_right };
struct Anchor {
  Rect anchor;               // a point is a rectangle of no size
  Corner attach = Corner::bottom_left;  // of the anchor
  Corner corner = Corner::top_left;     // of the element, put there
  Point offset;
};

struct LayoutInput {
  std::optional<float> width, height;  // fixed by the parent when set
  float rem;
  // Only the size is asked (a flex basis, a least width): a later call
  // without it places the element, so a measure need not change its state.
  bool measure = false;
};

// A colour of the painted scene that is read again for each frame that
// only moves such colours (a pulsing dot, a blinking cursor): its instance,
// what gives the colour now, and the opacity it was painted under.
struct LiveColour {
  size_t instance;
  std::function<Color()> colour;
  float opacity;
};

struct PaintContext {
  Scene& scene;
  TextSystem& text;
  Atlas& mono;
  Atlas& color;
  // Where a custom element lists its live colours; none where nothing
  // animates the frame again (benchmarks, tests painting by hand).
  std::vector<LiveColour>* live = nullptr;
  // The instances from `first` up to the scene's end take their colour
  // from `colour` in the frames that only move live colours.
  void live_colours(size_t first, const std::function<Color()>& colour) {
    if (!live) return;
    for (size_t i = first; i < scene.instances().size(); i++) live->push_back({i, colour, scene.current_opacity()});
  }
  // The instances from `first` up to the scene's end show, in their painted
  // colours, only while `shown` says so, in this frame and in those that
  // only move live colours.
  void live_visibility(size_t first, const std::function<bool()>& shown);
};

// An element of our own kind: it asks for a size, prepares before paint
// (reading last frame's state) and paints into its bounds.
class CustomElement {
 public:
  virtual ~CustomElement() = default;
  virtual Size request_layout(const LayoutInput& in, TextSystem& text) = 0;
  virtual void prepaint(const Rect& /*bounds*/, AppWindow& /*window*/) {}
  virtual void paint(const Rect& bounds, PaintContext& cx) = 0;
};

struct ClickableRange {
  size_t start, end;  // bytes of the text
  // The byte clicked and the modifiers held as the button went up.
  std::function<void(size_t index, uint8_t mods, EventContext&)> fn;
};

struct TextRunStyle {
  size_t len = 0;
  TextStyle style;
};

enum class ElementKind : uint8_t { div, text, icon, image, canvas, custom };

// What only some elements carry: a key context, the styles of their states,
// a tooltip, an anchor, clickable ranges of a text, what an icon, an image,
// a canvas or a custom element paints. Held apart so that the many plain
// boxes and texts of a frame stay small to build, move and free.
struct ElementExtras {
  std::string context;
  StyleRefinement hover_style, active_style, group_hover_style, focus_style;
  std::string group_name, group_hover_name;
  TooltipBuilder tooltip_builder;
  std::string fault_key;
  std::optional<Anchor> anchor;
  std::vector<ClickableRange> clickable;
  std::shared_ptr<const SvgDocument> svg;
  Color tint;
  std::shared_ptr<const Image> image;
  std::function<void(const Rect&, AppWindow&)> canvas_prepaint;
  std::function<void(const Rect&, PaintContext&)> canvas_paint;
  // A background that changes between builds (a pulsing dot): read at each
  // paint, so a paint-only frame redraws it and the damage stays its own.
  std::function<Color()> paint_background;
  std::shared_ptr<CustomElement> custom;
};

namespace internal {
// Shared between copies until one of them is changed: an element kept from
// one frame is copied into the next, and what it carries is only read.
class ExtrasBox {
 public:
  const ElementExtras* get() const { return p_.get(); }
  ElementExtras& make() {
    if (!p_) p_ = std::make_shared<ElementExtras>();
    else if (p_.use_count() > 1) p_ = std::make_shared<ElementExtras>(*p_);
    return *p_;
  }

 private:
  std::shared_ptr<ElementExtras> p_;
};
}  // namespace internal

class Element {
 public:
  explicit Element(ElementKind k = ElementKind::div) : kind(k) {}

  Element&& id(std::string v) { id_ = std::move(v); return std::move(*this); }
  Element&& key_context(std::string c) { edit_extras().context = std::move(c); return std::move(*this); }
  Element&& track_focus(FocusHandle h) { focus = h; return std::move(*this); }
  // A child built in place is moved once, into the children: a frame
  // builds thousands, each a few hundred bytes.
  Element&& child(Element&& c) { room_for_child(); children.push_back(std::move(c)); return std::move(*this); }
  Element&& child(const Element& c) { room_for_child(); children.push_back(c); return std::move(*this); }
  Element&& children_from(std::vector<Element> cs) {
    if (children.empty()) {
      children = std::move(cs);
    } else {
      // Grown as push_back grows it: a parent given its children in many
      // calls would otherwise move them all at each.
      if (size_t need = children.size() + cs.size(); need > children.capacity())
        children.reserve(std::max(need, 2 * children.capacity()));
      for (auto& c : cs) children.push_back(std::move(c));
    }
    return std::move(*this);
  }
  Element&& with(const StyleRefinement& f) { f(style); return std::move(*this); }

  Element&& flex_row() { style.direction = FlexDirection::row; return std::move(*this); }
  Element&& flex_col() { style.direction = FlexDirection::column; return std::move(*this); }
  Element&& flex_wrap() { style.wrap = true; return std::move(*this); }
  Element&& grow(float g = 1) { style.grow = g; return std::move(*this); }
  Element&& shrink(float s) { style.shrink = s; return std::move(*this); }
  Element&& basis(Length l) { style.basis = l; return std::move(*this); }
  Element&& w(Length l) { style.width = l; return std::move(*this); }
  Element&& h(Length l) { style.height = l; return std::move(*this); }
  Element&& size(Length w, Length h) { style.width = w; style.height = h; return std::move(*this); }
  Element&& min_w(Length l) { style.min_width = l; return std::move(*this); }
  Element&& min_h(Length l) { style.min_height = l; return std::move(*this); }
  Element&& max_w(Length l) { style.max_width = l; return std::move(*this); }
  Element&& max_h(Length l) { style.max_height = l; return std::move(*this); }
  Element&& p(Length l) { style.padding = LengthEdges::all(l); return std::move(*this); }
  Element&& m(Length l) { style.margin = LengthEdges::all(l); return std::move(*this); }
  Element&& gap(float g) { style.gap_x = style.gap_y = g; return std::move(*this); }
  Element&& items(Align a) { style.align_items = a; return std::move(*this); }
  Element&& self_align(Align a) { style.align_self = a; return std::move(*this); }
  Element&& justify(Justify j) { style.justify = j; return std::move(*this); }
  Element&& absolute() { style.position = Position::absolute; return std::move(*this); }
  Element&& top(Length l) { style.top = l; return std::move(*this); }
  Element&& right(Length l) { style.right = l; return std::move(*this); }
  Element&& bottom(Length l) { style.bottom = l; return std::move(*this); }
  Element&& left(Length l) { style.left = l; return std::move(*this); }
  Element&& overflow_hidden() { style.overflow_x = style.overflow_y = Overflow::hidden; return std::move(*this); }
  Element&& overflow_scroll() { style.overflow_x = style.overflow_y = Overflow::scroll; return std::move(*this); }
  // Of a scroll container (with an id): reports to the handle and obeys it.
  Element&& track_scroll(const ScrollHandle& h) { scroll_handle = h.shared(); return std::move(*this); }
  Element&& bg(Color c) { style.background = c; return std::move(*this); }
  Element&& border(float w, Color c, BorderStyle s = BorderStyle::solid) {
    style.border = Edges::all(w); style.border_color = c; style.border_style = s; return std::move(*this);
  }
  Element&& rounded(float r) { style.radii = Corners::all(r); return std::move(*this); }
  Element&& shadow(BoxShadow s) { style.shadows.push_back(s); return std::move(*this); }
  Element&& opacity(float o) { style.opacity = o; return std::move(*this); }
  Element&& cursor(CursorShape c) { style.cursor = c; return std::move(*this); }
  Element&& rem_size(float px) { style.rem_size = px; return std::move(*this); }
  Element&& text_color(Color c) { style.text.color = c; return std::move(*this); }
  Element&& text_size(Length l) { style.text.size = l; return std::move(*this); }
  Element&& font(std::string family) { style.text.family = std::move(family); return std::move(*this); }
  Element&& no_wrap() { style.text.no_wrap = true; return std::move(*this); }
  Element&& ellipsis() { style.text.no_wrap = true; style.text.ellipsis = true; return std::move(*this); }

  Element&& hover(StyleRefinement f) { edit_extras().hover_style = std::move(f); return std::move(*this); }
  Element&& active(StyleRefinement f) { edit_extras().active_style = std::move(f); return std::move(*this); }
  // Applied while the element's focus handle holds the window's focus.
  Element&& focused(StyleRefinement f) { edit_extras().focus_style = std::move(f); return std::move(*this); }
  Element&& group(std::string name) { edit_extras().group_name = std::move(name); return std::move(*this); }
  Element&& group_hover(std::string name, StyleRefinement f) {
    ElementExtras& x = edit_extras();
    x.group_hover_name = std::move(name); x.group_hover_style = std::move(f); return std::move(*this);
  }

  Element&& on_mouse(PointerEvent::Kind kind, Phase phase, MouseListener fn) {
    l().mouse.push_back({kind, phase, std::move(fn)}); return std::move(*this);
  }
  Element&& on_click(MouseListener fn, uint8_t buttons = click_primary) {
    l().click.push_back({std::move(fn), buttons}); return std::move(*this);
  }
  Element&& on_hover(std::function<void(bool, EventContext&)> fn) { l().hover.push_back(std::move(fn)); return std::move(*this); }
  Element&& on_key_down(KeyListener fn) { l().key_down.push_back(std::move(fn)); return std::move(*this); }
  Element&& on_input(TextInputFn fn) { l().input = text_only_input(std::move(fn)); return std::move(*this); }
  Element&& input_handler(std::shared_ptr<InputHandler> h) { l().input = std::move(h); return std::move(*this); }
  Element&& on_scroll_wheel(std::function<void(Point, EventContext&)> fn) { l().scroll_wheel = std::move(fn); return std::move(*this); }
  Element&& on_wheel(std::function<void(const ScrollEvent&, EventContext&)> fn) { l().wheel = std::move(fn); return std::move(*this); }
  Element&& on_modifiers_changed(std::function<void(uint8_t mods, EventContext&)> fn) {
    l().modifiers_changed.push_back(std::move(fn)); return std::move(*this);
  }
  Element&& on_mouse_down_out(MouseListener fn) { l().mouse_down_out.push_back(std::move(fn)); return std::move(*this); }
  Element&& on_mouse_up_out(MouseListener fn) { l().mouse_up_out.push_back(std::move(fn)); return std::move(*this); }
  Element&& tooltip(TooltipBuilder b) { edit_extras().tooltip_builder = std::move(b); return std::move(*this); }
  // Painted and hit-tested above the rest of the frame, higher priorities
  // above lower ones; its subtree is clipped by the window only.
  Element&& deferred(int priority = 0) { deferred_priority = priority; return std::move(*this); }
  // Presses and hover stop here: nothing the element lies over or within
  // gets them.
  Element&& occlude() { occludes = true; return std::move(*this); }
  // Where a fault ends: an exception (running out of memory included) in a
  // handler or the layout of anything inside it replaces its content with
  // one line saying so, and the rest of the window goes on. The key names
  // what it holds (a view) from frame to frame.
  Element&& contain_faults(std::string key) {
    fault_boundary = true;
    edit_extras().fault_key = std::move(key);
    return std::move(*this);
  }
  // Names everything that decides how the subtree lays out (its texts,
  // fonts, structure): while the key, the element's own style and the room
  // it gets stay the same, the last layout is reused.
  Element&& layout_key(std::string k) { cache_key = std::move(k); return std::move(*this); }
  // The last layout of the subtree is reused while everything its layout
  // reads (structure, styles, texts and their colours, as inherited) and
  // the room it gets stay the same: no key to keep up to date by hand. A
  // subtree holding a custom element is laid out every time.
  Element&& reuse_layout() { reuses_layout = true; return std::move(*this); }
  // The typed listeners below keep the caller's function itself inside the
  // one they store, not a std::function of it: each would cost a second
  // allocation, and a frame registers thousands.
  template <class A, class F>
    requires std::invocable<F&, const A&, EventContext&>
  Element&& on_action(F&& fn, Phase phase = Phase::bubble) {
    l().actions.push_back({typeid(A), phase, [fn = std::forward<F>(fn)](const Action& a, EventContext& cx) mutable {
                             fn(static_cast<const A&>(a), cx);
                           }});
    return std::move(*this);
  }
  // The listener of an action known by its registration alone (its type is
  // another package's): it gets the action as it was raised.
  Element&& on_action_of(std::type_index type, ActionListener fn, Phase phase = Phase::bubble) {
    l().actions.push_back({type, phase, std::move(fn)});
    return std::move(*this);
  }
  template <class T, class F>
    requires std::is_invocable_r_v<Element, F&, const T&>
  Element&& on_drag(T value, F&& preview) {
    l().drag_value = std::make_shared<std::any>(std::move(value));
    l().drag_preview = [preview = std::forward<F>(preview)](const std::any& v) mutable {
      return preview(std::any_cast<const T&>(v));
    };
    return std::move(*this);
  }
  template <class T, class F>
    requires std::invocable<F&, const DragMove<T>&, EventContext&>
  Element&& on_drag_move(F&& fn) {
    l().drag_moves.push_back({typeid(T), [fn = std::forward<F>(fn)](Point p, Rect b, const std::any& v, EventContext& cx) mutable {
                                fn(DragMove<T>{p, b, std::any_cast<const T&>(v)}, cx);
                              }});
    return std::move(*this);
  }
  template <class T, class F>
    requires std::invocable<F&, const T&, EventContext&>
  Element&& on_drop(F&& fn, StyleRefinement over = {}) {
    l().drops.push_back({typeid(T), [fn = std::forward<F>(fn)](const std::any& v, EventContext& cx) mutable {
                           fn(std::any_cast<const T&>(v), cx);
                         }, std::move(over)});
    return std::move(*this);
  }

  // Text: its runs split the text's bytes (a last run is stretched to the end).
  std::string text;
  std::vector<TextRunStyle> runs;
  Element&& clickable_range(size_t start, size_t end, std::function<void(size_t, EventContext&)> fn) {
    edit_extras().clickable.push_back({start, end, [fn = std::move(fn)](size_t i, uint8_t, EventContext& cx) { fn(i, cx); }});
    return std::move(*this);
  }
  Element&& clickable_range(size_t start, size_t end, std::function<void(size_t, uint8_t mods, EventContext&)> fn) {
    edit_extras().clickable.push_back({start, end, std::move(fn)}); return std::move(*this);
  }

  ElementKind kind;
  std::string id_;
  std::optional<FocusHandle> focus;
  Style style;
  std::vector<Element> children;
  std::shared_ptr<Listeners> listeners;
  std::optional<int> deferred_priority;
  bool occludes = false;
  bool fault_boundary = false;
  bool reuses_layout = false;
  std::string cache_key;
  std::shared_ptr<ScrollHandle::State> scroll_handle;

  // What the element carries beyond a box or a text (empty when nothing).
  const ElementExtras& extras() const {
    static const ElementExtras none;
    const ElementExtras* x = extras_.get();
    return x ? *x : none;
  }
  bool has_extras() const { return extras_.get() != nullptr; }
  ElementExtras& edit_extras() { return extras_.make(); }

  // Filled by layout, in window coordinates.
  Rect bounds;
  Size content_size;  // of a scroll container's children
  std::shared_ptr<const ShapedLine> shaped;  // one line of text as painted
  std::vector<WrappedLine> wrapped;
  float line_height = 0;
  float font_size = 0;

 private:
  internal::ExtrasBox extras_;
  // Room for two at the first child: most parents hold more than one, and
  // each growth of the vector moves every child already in it.
  void room_for_child() {
    if (children.capacity() == 0) children.reserve(2);
  }
  Listeners& l() {
    if (!listeners) listeners = std::make_shared<Listeners>();
    return *listeners;
  }
};

inline Element div() { return Element(ElementKind::div); }
Element text(std::string s);
Element styled_text(std::string s, std::vector<TextRunStyle> runs);
Element icon(std::shared_ptr<const SvgDocument> doc, Color tint);
Element image(std::shared_ptr<const Image> img);
Element canvas(std::function<void(const Rect&, AppWindow&)> prepaint, std::function<void(const Rect&, PaintContext&)> paint);
Element custom(std::shared_ptr<CustomElement> e);
// The child placed by the anchor, out of its parent's flow and above the
// frame.
Element anchored(Anchor a, Element child, int priority = 0);
// The line a fault boundary shows in place of what failed.
Element fault_line(std::string_view what);

}  // namespace ui
