#pragma once
// A window of the application: it renders its element tree each frame
// (build, layout, prepaint, paint), keeps what the last frame laid out for
// hit testing and for reading bounds, holds element state by global id, the
// focus, and dispatches the platform's input through the tree.

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "desktop/ui/core/app.hpp"
#include "desktop/ui/core/interactivity.hpp"
#include "desktop/ui/core/layout.hpp"

namespace ui {

class Renderer;

namespace internal {
// Looked up by a path spelled out in a reused buffer, without a string
// made for each look.
struct PathHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
template <class V>
using PathMap = std::unordered_map<std::string, V, PathHash, std::equal_to<>>;
}  // namespace internal

struct ElementState {
  bool hovered = false;
  bool active = false;
  bool drag_over = false;
  bool external_over = false;  // files from another program dragged over it
  Point scroll;
  std::any custom;
  uint64_t used_in = 0;  // the last build that drew the element
};

// One element of the last frame, in paint order.
struct FrameNode {
  Element* element;
  int parent;  // -1 for the root
  // Global id; empty for elements without one. The key of the element's
  // state, which stays while the node does: a frame's paths cost no
  // allocation of their own.
  std::string_view path;
  Rect clip;         // what of it can be seen
  bool hidden = false;
  size_t end = 0;  // one past its subtree
  int unit = -1;   // its interactivity unit in the frame, if it has one
  StateEntry* state = nullptr;  // with a global id: its state
};

class AppWindow final : public WindowHandler {
 public:
  AppWindow(App& app, std::function<Element(AppWindow&)> render);
  ~AppWindow() override;
  kelm::Result<void> open(const WindowOptions& options);
  // open in two steps: the native window, then its renderer (when it has a
  // surface) and the first frame asked.
  kelm::Result<void> open_native(const WindowOptions& options);
  kelm::Result<void> open_renderer();
  // The first frame's build and layout, before a renderer exists: that
  // frame then only paints them, unless something asks for more.
  void build_ahead();

  App& app() { return app_; }
  Window& native() { return *native_; }
  Size size() const;

  // One frame: build, layout, prepaint and paint into scene.
  void draw(Scene& scene, Atlas& mono, Atlas& color);
  // The frame the window draws when it is due, in two steps: begin_frame
  // takes what was asked since the last one (whether it builds nothing),
  // then draw_due draws it, as often as the renderer needs: the last
  // painted frame with its live backgrounds read anew when only that was
  // asked, the last layout prepainted and painted again when only repaints
  // were asked, else built anew (draw).
  bool begin_frame();
  void draw_due(Scene& scene, Atlas& mono, Atlas& color);
  // The parts of draw, for benchmarks.
  void build_and_layout();
  void paint(Scene& scene, Atlas& mono, Atlas& color);
  // The next frame builds the views anew.
  void refresh() {
    due_ = Due::build;
    native_->request_frame();
  }
  // The next frame paints the last layout again (its custom elements and
  // canvases prepaint anew), unless something asks for a build meanwhile.
  void repaint() {
    if (due_ < Due::paint) due_ = Due::paint;
    built_ahead_ = false;  // what was built ahead prepaints anew
    native_->request_frame();
  }
  // The next frame is the last painted one again, with only its elements'
  // live backgrounds (a pulsing dot's paint_background) read anew: nothing
  // is built, laid out, prepainted or painted, so the frame costs what the
  // dots' own pixels cost. Anything asked meanwhile does more.
  // When no live background would change what the last frame shows, no
  // frame is asked at all.
  void animate();
  // Whether a frame was asked and not drawn yet.
  bool frame_due() const { return due_ != Due::none; }
  uint64_t frames() const { return frames_; }
  // How many frames painted the views (built or repainted): a frame that
  // only moved live backgrounds shows what the last painted one did.
  uint64_t painted() const { return painted_; }
  // How many frames were built (the views rendered and laid out).
  uint64_t builds() const { return layouts_; }

  // Last frame's bounds of an element, by global id (its path) or, when that
  // finds none, by its own id.
  std::optional<Rect> bounds_of(const std::string& id) const;
  const FrameNode* find(const std::string& id) const;
  const std::vector<FrameNode>& nodes() const { return nodes_; }
  Element* root() { return root_.get(); }
  LayoutCache& layout_cache() { return layout_cache_; }
  ElementState* state(std::string_view path);
  template <class T>
  T& element_state(const std::string& path, T init = {}) {
    ElementState& s = states_[path];
    mark_used(s);
    if (!s.custom.has_value()) s.custom = std::move(init);
    return std::any_cast<T&>(s.custom);
  }

  void focus(FocusHandle h);
  void blur() {
    focus_.reset();
    due_ = Due::build;
  }
  std::optional<FocusHandle> focused() const { return focus_; }
  bool is_focused(FocusHandle h) const { return focus_ && *focus_ == h; }
  // The global id of the focused element of the last frame.
  std::string focused_path() const;

  // Raises the action from the focused element (capture then bubble, then
  // application-wide); whether any listener took it.
  bool dispatch_action(const Action& a);
  // Whether dispatch_action would find a listener for it now (the last
  // frame's focus chain, then the application-wide ones): what a menu
  // shows as enabled.
  bool can_dispatch(const Action& a) const;
  // Until the button goes up, every pointer move goes to on_move and the
  // release to on_up, wherever the pointer is.
  void capture_pointer(std::function<void(const MouseEvent&, AppWindow&)> on_move,
                       std::function<void(const MouseEvent&, AppWindow&)> on_up);
  bool dragging() const { return bool(pointer_session_.drag); }
  std::optional<CursorShape> cursor() const { return cursor_; }
  bool active() const { return active_; }
  // Whether the native window can be seen (not unmapped or minimised).
  bool visible() const;

  void on_frame() override;
  void on_expose() override;
  void on_key(const KeyEvent& e) override;
  void on_pointer(const PointerEvent& e) override;
  void on_scroll(const ScrollEvent& e) override;
  void on_resize(Size logical, float scale) override;
  void on_focus(bool focused) override;
  void on_state_changed() override;
  // Shown again, the views build: what paced itself while visible (a
  // pulsing dot) starts again from its next build.
  void on_visibility(bool visible) override {
    if (visible) refresh();
  }
  void on_close_requested() override;
  void on_ime_preedit(const std::string& text, size_t caret) override;
  void on_ime_commit(const std::string& text) override;
  bool on_drop_over(Point p) override;
  void on_drop_leave() override;
  bool on_drop_paths(Point p, const std::vector<std::string>& paths) override;

  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  // Runs fn after the delay unless the handle it gives back is dropped
  // first; whoever owns the executor sets it. Without it no tooltip shows.
  std::function<std::shared_ptr<void>(std::chrono::milliseconds, std::function<void()>)> schedule;

  // The tooltip shown now, if any.
  const Element* tooltip() const;
  // What a drag shows under the pointer, as last painted.
  const Element* drag_preview() const { return drag_preview_.get(); }

  // Faults contained so far, by the key of the boundary that shows each
  // (empty: the window's own content), with what went wrong.
  const std::unordered_map<std::string, std::string>& faults() const { return faults_; }

  // A modal layer: drawn above everything, it alone gets the pointer and the
  // keys. Only the first pushed is shown; the next waits for it to go.
  uint64_t push_modal(std::function<Element(AppWindow&)> render, std::function<void(const KeyEvent&)> keys);
  void remove_modal(uint64_t id);
  bool has_modal() const { return !modals_.empty(); }

 private:
  void flatten(Element& e, int parent, std::string_view parent_path, const TextStyle& inherited, float rem);
  void position(size_t index, Point origin, Rect clip, int layer, bool hittable);
  // Where a scroll container's offset goes to show its child `item` as the
  // strategy says; `now` when it has no such child.
  float item_offset(size_t index, size_t item, ScrollStrategy how, float now) const;
  size_t add_layer(Element& root, Point origin, int priority, bool hittable);
  // The layers above the view (the modal, the tooltip), laid out over the
  // frame just built, and the hit order they give the frame.
  void build_overlays(Size sz);
  void place_anchored(Element& e) const;
  void drop_unused_states();
  void prepaint();
  std::vector<int> pointer_chain(int node) const;
  NodeAnchor anchor_of(int node) const;
  int node_of(const NodeAnchor& a) const;
  void hide_tooltip(bool forget_owner);
  void show_tooltip();
  int hit_test(Point p) const;
  std::vector<int> chain_of(int node) const;
  std::vector<int> focus_chain() const;
  Interactivity* unit_of(int node);
  // A pointer event through the units of the chain under it (and, for
  // what happens outside an element or during a drag, the frame's units).
  void dispatch_pointer(PointerEvent::Kind kind, const MouseEvent& me, const std::vector<int>& chain);
  bool on_chain(const std::vector<int>& chain, int node) const;
  // The units of the chain in one phase, until one stops the event;
  // whether none did.
  template <class Fn>
  bool walk(const std::vector<int>& chain, Phase phase, Fn&& fn);
  template <class Hears, class Fn>
  void each_unit(Hears&& hears, Fn&& fn);
  void track_hover(const std::vector<int>& chain, PointerStep& step);
  void press(const std::vector<int>& chain, PointerStep& step);
  void release(const std::vector<int>& chain, PointerStep& step);
  void dispatch_captured(PointerEvent::Kind kind, const MouseEvent& me);
  void paint_node(size_t i, size_t& next, PaintContext& cx, bool layer);
  EventContext context_for(int node);
  // The focused chain's input handler and its node (-1: none).
  int input_node() const;
  // Runs fn on the focused input handler, then moves the input method's spot.
  template <class Fn>
  void with_input(Fn&& fn);
  void update_ime_spot();
  // The innermost element under p taking dropped files (-1: none).
  int external_drop_target(Point p) const;
  void set_external_over(int node);
  std::string external_over_;
  // Runs a handler of the node's; an exception it throws ends the content
  // of the fault boundary around the node instead of the process. Whether
  // it ran to its end.
  template <class Fn>
  bool guarded(int node, Fn&& fn);
  void record_fault(const std::string& key, std::string what);
  std::string boundary_of(int node) const;
  std::unordered_map<std::string, std::string> faults_;
  std::unordered_map<std::string, bool> faults_seen_;
  std::string guarding_key_;

  App& app_;
  std::function<Element(AppWindow&)> render_;
  std::unique_ptr<Window> native_;
  std::unique_ptr<Element> root_;
  std::unique_ptr<Element> drag_preview_;
  std::vector<FrameNode> nodes_;
  std::vector<Interactivity> units_;
  std::vector<Hitbox> hitboxes_;  // in paint order: the last one hit is on top
  std::vector<int> hitbox_layers_;  // beside each hitbox: its deferred layer
  bool layered_ = false;
  std::vector<size_t> roots_;  // the frame's trees: the view, then the layers above it
  std::vector<std::pair<int, size_t>> deferred_;  // priority and node, while painting
  struct Modal {
    uint64_t id;
    std::function<Element(AppWindow&)> render;
    std::function<void(const KeyEvent&)> keys;
  };
  std::vector<Modal> modals_;
  uint64_t next_modal_ = 0;
  std::unique_ptr<Element> modal_root_, tip_root_;
  struct Tip {
    std::string owner;  // the owner's global id, or #node without one
    std::shared_ptr<void> timer;
    std::optional<Element> view;
  } tip_;
  const Element* tip_shown_ = nullptr;
  // The nodes by path and by id, made when first asked: most frames find
  // few nodes or none, and indexing every node as it is built cost more
  // than the rest of its flattening.
  mutable internal::PathMap<size_t> by_path_;
  mutable std::unordered_map<std::string, size_t> by_id_;
  mutable size_t indexed_ = 0;  // nodes_ up to here are in the maps
  void index_nodes() const;
  void forget_nodes();
  internal::PathMap<ElementState> states_;
  // Where flatten spells a path out before looking its state up.
  std::string path_scratch_;
  // The build being made, and how many states it has used so far: when it
  // used them all, nothing is left to sweep.
  uint64_t build_ = 0;
  size_t states_used_ = 0;
  void mark_used(ElementState& s) {
    if (s.used_in == build_) return;
    s.used_in = build_;
    states_used_++;
  }
  std::vector<std::string> hovered_groups_;
  std::optional<FocusHandle> focus_;
  std::vector<int> hovered_;
  PointerSession pointer_session_;
  Point pointer_;
  std::optional<CursorShape> cursor_;
  struct Capture {
    std::function<void(const MouseEvent&, AppWindow&)> move, up;
    std::string fault_key;  // of the handler that captured the pointer
  };
  std::optional<Capture> capture_;
  bool active_ = false;
  uint64_t frames_ = 0, layouts_ = 0, painted_ = 0;
  // What the next frame must do, in rising order of work; none: nothing
  // was asked (the platform's own frame), which builds.
  enum class Due : uint8_t { none, animate, paint, build };
  Due due_ = Due::build;
  // What the frame being drawn does.
  // built: the views were built and laid out ahead of the frame (see
  // build_ahead), which only paints them.
  enum class Drawing : uint8_t { build, paint, animate, built };
  bool built_ahead_ = false;
  Drawing drawing_ = Drawing::build;
  // The colours of the last painted frame that are read as it paints (an
  // element's paint_background, a custom element's live colours), each with
  // its instance in that frame's scene and the opacity it was painted
  // under; and that scene, kept while it has any.
  std::vector<LiveColour> live_;
  std::vector<size_t> changed_live_;  // of the animated frame being made
  // The live backgrounds whose colour now differs from the one drawn, by
  // more than an 8-bit step; with `apply`, the kept frame takes the new
  // colours and changed_live_ names them.
  bool live_moved(bool apply);
  Scene last_painted_;
  LayoutCache layout_cache_;
  std::unique_ptr<Atlas> mono_, color_;
  // Draws into the native window's surface, when it has one.
  std::unique_ptr<Renderer> gpu_;
  bool gpu_failed_ = false;
  Scene scene_;
};

}  // namespace ui
