/*
 * Builds a scroll container with a thumb laid over its right edge, both working from one
 * ScrollHandle. The wheel, hover and drag handlers write to the handle's shared state and ask for
 * a refresh, and the canvas reads that state when the frame is drawn. Painting and pressing both
 * take the thumb's place from scroll_thumb, so it is hit where it is drawn. Rendering moves the
 * children, viewport or rows out of the area, so they must be given again before another render.
 */
#include "desktop/kit/scroll.hpp"

#include <algorithm>

namespace kit {

using namespace ui;

namespace {

constexpr auto thumb_linger = std::chrono::milliseconds(1000);
constexpr float min_thumb = 20;

}  // namespace

std::optional<ThumbGeometry> scroll_thumb(const ScrollHandle& h, float track) {
  const ScrollHandle::State& s = h.state();
  float view = s.bounds.h, max = s.max.y;
  if (max <= 0 || view <= 0 || track <= 0) return std::nullopt;
  // The thumb takes the share of the track that the view takes of the content: track 200, view 200
  // and max 1000 give 200 * 200 / 1200 = 33.3. The lower bound shrinks with a track under 20 px
  // because std::clamp needs its low bound no greater than its high one.
  float height = std::clamp(track * view / (view + max), std::min(min_thumb, track), track);
  float top = (track - height) * std::clamp(s.offset.y / max, 0.0f, 1.0f);
  return ThumbGeometry{top, height};
}

Element ScrollArea::render(AppWindow& w) {
  // Rows win over an element given to viewport(), which is overwritten here.
  if (rows_) {
    viewport_ = uniform_list(w, "viewport", handle_, rows_->count, std::move(rows_->row), rows_->height);
    rows_.reset();
  }
  return render(w.app());
}

Element ScrollArea::render(App& app) {
  const Theme& th = theme(app);
  auto st = handle_.shared();
  ScrollHandle handle = handle_;

  Element viewport = viewport_ ? std::move(*viewport_) : div().id("viewport").flex_col().track_scroll(handle_);
  viewport_.reset();
  viewport.grow(1).basis(px(0)).min_h(px(0));
  viewport.style.overflow_y = Overflow::scroll;
  viewport.style.overflow_x = Overflow::hidden;
  viewport.on_scroll_wheel([st, fn = on_wheel_](Point d, EventContext& cx) {
    AppWindow& w = cx.window;
    // Visibility is reckoned from this stamp. The refresh below comes 1020 ms later, 20 ms past
    // the linger, so the test is already false when it runs.
    st->wheel = w.now();
    // The refresh that hides the thumb again lives with the window.
    if (w.schedule)
      w.element_state<std::shared_ptr<void>>(cx.target) = w.schedule(thumb_linger + std::chrono::milliseconds(20),
                                                                     [&w] { w.refresh(); });
    if (fn) fn(d, cx);
    w.refresh();
  });
  for (auto& c : children_) viewport.child(std::move(c));
  children_.clear();

  auto visible = std::make_shared<bool>(false);
  Color thumb_color = th.muted_foreground;
  Element track = canvas(
      [st, visible](const Rect&, AppWindow& w) {
        *visible = st->hovered || st->dragging || w.now() - st->wheel < thumb_linger;
      },
      [handle, visible, thumb_color](const Rect& b, PaintContext& cx) {
        if (!*visible) return;
        auto g = scroll_thumb(handle, b.h);
        if (!g) return;
        Color c = thumb_color;
        c.a = handle.state().dragging ? 0.8f : 0.5f;
        cx.scene.add(Quad{{b.x, b.y + g->top, b.w, g->height}, c, {}, {}, BorderStyle::solid,
                          Corners::all(b.w / 2)});
      });
  track.id("thumb").absolute().top(px(0)).right(px(0)).bottom(px(0)).w(px(scroll_thumb_width));
  track.on_mouse(PointerEvent::down, Phase::bubble, [handle](const MouseEvent& me, EventContext& cx) {
    if (me.button != MouseButton::left) return;
    auto b = cx.window.bounds_of(cx.target);
    if (!b) return;
    auto g = scroll_thumb(handle, b->h);
    if (!g) return;
    cx.stop_propagation();
    ScrollHandle h = handle;
    float y = me.position.y - b->y;
    if (y < g->top || y >= g->top + g->height) {
      // A page towards the press.
      float page = h.bounds().h;
      h.scroll_to(h.offset().y + (y < g->top ? -page : page));
      cx.window.refresh();
      return;
    }
    h.state().dragging = true;
    float start_y = me.position.y, start = h.offset().y;
    // Content pixels per pixel of thumb travel: 1000 / (200 - 33.3) = 6. The floor of 1 avoids
    // dividing by zero when the thumb fills its track.
    float per_px = h.max_offset().y / std::max(1.0f, b->h - g->height);
    cx.window.capture_pointer(
        [h, start_y, start, per_px](const MouseEvent& e, AppWindow& w) mutable {
          // Reckoned from the start of the drag, not from the last move, so a pointer that
          // overshoots an end and returns meets the thumb at the same spot.
          h.scroll_to(start + (e.position.y - start_y) * per_px);
          w.refresh();
        },
        [h](const MouseEvent&, AppWindow& w) {
          h.state().dragging = false;
          w.refresh();
        });
    cx.window.refresh();
  });

  return div().id(id_).flex_col().overflow_hidden()
      .on_hover([st](bool hovered, EventContext& cx) {
        st->hovered = hovered;
        cx.window.refresh();
      })
      .child(std::move(viewport))
      .child(std::move(track));
}

}  // namespace kit
