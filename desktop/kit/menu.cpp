#include "desktop/kit/menu.hpp"

namespace kit {

using namespace ui;

Element popover(App& app, std::string id) {
  const Theme& t = theme(app);
  return div().id(std::move(id)).flex_col().min_w(px(180)).p(rems(0.25f)).rounded(6).bg(t.popover).border(1, t.border)
      .shadow({Color::hex(0, 0.1f), {0, 4}, 6, -1}).shadow({Color::hex(0, 0.1f), {0, 2}, 4, -2})
      .occlude().deferred(1);
}

namespace {

int next_enabled(const std::vector<MenuItem>& items, int from, int dir) {
  int n = int(items.size());
  for (int k = 1; k <= n; k++) {
    int i = ((from + dir * k) % n + n) % n;
    if (!items[size_t(i)].separator && !items[size_t(i)].disabled) return i;
  }
  return -1;
}

}  // namespace

Element menu(App& app, MenuState& state, const MenuOptions& o) {
  // Closed, it takes no room beside its control.
  if (!state.open) return div().absolute();
  const Theme& t = theme(app);
  Element box = popover(app, o.id).track_focus(o.focus).text_size(rems(0.75f)).no_wrap();
  MenuState* st = &state;
  auto pick = o.on_pick;
  auto close = o.on_close;
  for (size_t i = 0; i < o.items.size(); i++) {
    const MenuItem& it = o.items[i];
    if (it.separator) {
      box.child(div().h(px(1)).with([](Style& s) { s.margin.top = s.margin.bottom = px(4); }).bg(t.border));
      continue;
    }
    Element row = div().id(it.id).rounded(4).text_color(it.disabled ? t.muted_foreground : t.popover_foreground)
                      .with([](Style& s) {
                        s.padding.top = s.padding.bottom = rems(0.25f);
                        s.padding.left = s.padding.right = rems(0.5f);
                      })
                      .child(text(it.label));
    if (it.disabled) {
      row.opacity(0.5f);
    } else {
      row.cursor(CursorShape::hand).hover([c = t.list_hover](Style& s) { s.background = c; });
      if (int(i) == state.highlight) row.bg(t.list_hover);
      row.on_click([id = it.id, pick](const MouseEvent&, EventContext& cx) {
        if (pick) pick(id, cx);
      });
    }
    box.child(std::move(row));
  }
  std::vector<MenuItem> items = o.items;
  box.on_mouse_down_out([close](const MouseEvent&, EventContext& cx) {
       if (close) close(cx);
     })
      .on_key_down([st, items, pick, close](const KeyEvent& e, EventContext& cx) {
        if (e.key == "down" || e.key == "up") {
          st->highlight = next_enabled(items, st->highlight < 0 && e.key == "down" ? -1 : st->highlight, e.key == "down" ? 1 : -1);
          cx.window.refresh();
        } else if (e.key == "enter" && st->highlight >= 0) {
          if (pick) pick(items[size_t(st->highlight)].id, cx);
        } else if (e.key == "escape") {
          if (close) close(cx);
        } else {
          return;
        }
        cx.stop_propagation();
      });
  return anchored({o.anchor, Corner::bottom_left, Corner::top_left, {0, 4}}, std::move(box), 1);
}

}  // namespace kit
