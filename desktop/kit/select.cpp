/*
 * Draws a button with the chosen text and, while open, a pop-up with a search input and a ten-row
 * window onto the matching items. The state lives in the Select entity: render reads it, and the
 * event handlers change it through update and then notify. The highlight, the clicks and confirm
 * all count rows among the matches, and shown turns such a row into an item index, worked out
 * afresh from the search text at each use. A choice is emitted as a Confirm event before the
 * pop-up closes.
 */
#include "desktop/kit/select.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "desktop/kit/controls.hpp"
#include "desktop/kit/input.hpp"
#include "desktop/kit/menu.hpp"

namespace kit {

using namespace ui;

bool contains_folded(std::string_view hay, std::string_view needle) {
  auto fold = [](std::string_view s) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), int32_t(s.size())));
    u.toLower(icu::Locale::getRoot());
    return u;
  };
  return fold(hay).indexOf(fold(needle)) >= 0;
}

// chosen, when given, must be an index into items, since render looks the label up with it
// directly.
Select::Select(App& app, std::vector<std::string> items, std::optional<size_t> chosen)
    : items_(std::move(items)),
      chosen_(chosen),
      search_(app.create<TextInput>(app, TextInputOptions{.placeholder = "Search"})),
      button_focus_(app.focus_handle()) {}

std::vector<size_t> Select::shown(App& app) const {
  const std::string& q = search_.read(app).text();
  std::vector<size_t> out;
  for (size_t i = 0; i < items_.size(); i++)
    if (q.empty() || contains_folded(items_[i], q)) out.push_back(i);
  return out;
}

void Select::close(Context<Select>& cx) {
  open_ = false;
  cx.notify();
}

void Select::confirm(size_t row, Context<Select>& cx, App& app) {
  auto rows = shown(app);
  // Enter on a search without matches arrives here with row 0 and no rows; nothing is chosen and
  // the pop-up stays open.
  if (row >= rows.size()) return;
  chosen_ = rows[row];
  // The event carries the item's index, not the row's: with items ab, cd, ce and the search c, row
  // 1 confirms index 2.
  cx.emit(select_event::Confirm{rows[row], items_[rows[row]]});
  close(cx);
}

namespace {
constexpr size_t visible_rows = 10;
}

Element Select::render(const Entity<Select>& self, AppWindow& w, const std::string& id) {
  App& app = w.app();
  const Theme& th = theme(app);
  const Select& s = self.read(app);
  std::string label = s.chosen_ ? s.items_[*s.chosen_] : std::string();
  // The 200 px are the root's, so that a place narrower than that can lift them.
  Element root = div().id(id + "-select").flex_col().self_align(Align::start).min_w(px(200));
  root.child(Button(id).label(label).focus(s.button_focus_).on_click([self](const Click&, EventContext& cx) {
                 self.update(cx.app, [&](Select& me, Context<Select>& c) {
                   if (me.open_) return me.close(c);
                   me.open_ = true;
                   me.highlight_ = me.first_ = 0;
                   // Subscribed at the first open only; doing it at each open would add listeners,
                   // and one Enter would confirm more than once.
                   if (me.subs_.empty()) {
                     me.subs_.push_back(c.subscribe<TextInput, input_event::Change>(
                         me.search_, [](Select& m, const input_event::Change&, Context<Select>& c2) {
                           m.highlight_ = m.first_ = 0;
                           c2.notify();
                         }));
                     me.subs_.push_back(c.subscribe<TextInput, input_event::Enter>(
                         me.search_, [](Select& m, const input_event::Enter&, Context<Select>& c2) {
                           m.confirm(m.highlight_, c2, c2.app());
                         }));
                   }
                   me.search_.update(c.app(), [](TextInput& t, Context<TextInput>& tc) { t.set_text("", tc); });
                   cx.window.focus(me.search_.read(c.app()).focus_handle());
                   c.notify();
                 });
               })
               .render(app));
  if (!s.open_) return root;
  auto rows = s.shown(app);
  // The button's bounds come from a frame already laid out; without any, the pop-up falls back to
  // an empty anchor and its 200 px least width.
  Rect anchor = w.bounds_of(id).value_or(Rect{});
  Element box = popover(app, id + "-popup").w(px(std::max(anchor.w, 200.0f))).gap(4);
  box.child(TextInput::render(s.search_, w, id + "-search").w(pct(100)));
  Element list = div().flex_col().text_size(rems(0.8125f));
  // r counts from the first match, not from the top of the window, so with first_ at 3 the ids run
  // from row 3 to row 12 and a click can pass r straight to confirm.
  for (size_t r = s.first_; r < rows.size() && r < s.first_ + visible_rows; r++) {
    Element row = div().id(element_id(id, "row", r)).rounded(4).p(px(4)).cursor(CursorShape::hand)
                      .hover([c = th.list_hover](Style& st) { st.background = c; })
                      .child(text(s.items_[rows[r]]))
                      .on_click([self, r](const MouseEvent&, EventContext& cx) {
                        self.update(cx.app, [&](Select& me, Context<Select>& c) { me.confirm(r, c, c.app()); });
                      });
    if (r == s.highlight_) row.bg(th.list_active);
    list.child(std::move(row));
  }
  box.child(std::move(list));
  auto step = [self](int dir) {
    return [self, dir](EventContext& cx) {
      self.update(cx.app, [&](Select& me, Context<Select>& c) {
        size_t n = me.shown(c.app()).size();
        if (!n) return;
        if (dir < 0 && me.highlight_ > 0) me.highlight_--;
        if (dir > 0 && me.highlight_ + 1 < n) me.highlight_++;
        if (me.highlight_ < me.first_) me.first_ = me.highlight_;
        // Scrolls just far enough to keep the highlight last in view: moving to row 10 with first_
        // at 0 sets first_ to 1, showing rows 1 to 10.
        if (me.highlight_ >= me.first_ + visible_rows) me.first_ = me.highlight_ + 1 - visible_rows;
        c.notify();
      });
      // Reached even when no row matches, as the return above leaves only the update.
      cx.stop_propagation();
    };
  };
  auto up = step(-1), down = step(1);
  // Capture lets the box act before the search input inside it, so the arrows move the highlight
  // and not the text cursor.
  box.on_action<input::Up>([up](const input::Up&, EventContext& cx) { up(cx); }, Phase::capture)
      .on_action<input::Down>([down](const input::Down&, EventContext& cx) { down(cx); }, Phase::capture)
      .on_action<input::Escape>([self](const input::Escape&, EventContext& cx) {
        self.update(cx.app, [](Select& me, Context<Select>& c) { me.close(c); });
      })
      .on_mouse_down_out([self](const MouseEvent&, EventContext& cx) {
        self.update(cx.app, [](Select& me, Context<Select>& c) { me.close(c); });
      });
  root.child(anchored({anchor, Corner::bottom_left, Corner::top_left, {0, 4}}, std::move(box), 1));
  return root;
}

}  // namespace kit
