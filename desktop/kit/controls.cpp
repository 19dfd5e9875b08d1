/*
 * Builds the elements of the small controls for one frame, from options and the current theme.
 * Nothing here remembers a value: a switch, segmented group or stepper only reports the wanted
 * change to its handler, and shows it once the caller builds it again with the new value. Pointer
 * presses go through on_click and keyboard presses through press_on_keys, which both end in the
 * same caller's handler.
 */
#include "desktop/kit/controls.hpp"

namespace kit {

using namespace ui;

// The focus ring is set up even when fn is empty; the element then takes the focus but leaves
// Enter and Space to whoever else listens. With a handler, both keys stop here, repeats included,
// so a held key does not reach an outer control either.
void press_on_keys(Element& e, FocusHandle h, const Theme& t, ClickHandler fn) {
  e.track_focus(h).focused([c = t.ring](Style& s) {
    s.outline_width = 2;
    s.outline_color = c;
  });
  if (!fn) return;
  e.on_key_down([fn = std::move(fn)](const KeyEvent& k, EventContext& cx) {
    if (k.key != "enter" && k.key != "space") return;
    // A held key presses once: a repeat must not confirm twice.
    cx.stop_propagation();
    if (!k.repeat) fn(Click{false, k.mods, 1}, cx);
  });
}

// The handlers are copied into the element, so the Button may be a temporary that is gone before
// the first press.
Element Button::render(App& app) const {
  const Theme& t = theme(app);
  float h = size_ == ButtonSize::xs ? 20 : size_ == ButtonSize::sm ? 24 : 28;
  float pad = size_ == ButtonSize::xs ? 6 : size_ == ButtonSize::sm ? 8 : 12;
  Color bg{}, fg = t.foreground, hover = t.secondary_hover;
  switch (variant_) {
    case Variant::primary: bg = t.primary, fg = t.primary_foreground, hover = t.primary_hover; break;
    case Variant::danger: bg = t.danger, fg = Color::hex(0xffffff), hover = {t.danger.r, t.danger.g, t.danger.b, 0.9f}; break;
    case Variant::ghost: hover = t.list_hover; break;
    case Variant::plain: bg = t.secondary; break;
  }
  Element e = div().id(id_).flex_row().items(Align::center).justify(Justify::center).gap(6).h(px(h))
                  .with([&](Style& s) { s.padding.left = s.padding.right = px(pad); })
                  .rounded(6).text_color(fg).text_size(px(t.font_size)).font(t.font_family).no_wrap();
  if (variant_ != Variant::ghost) e.bg(bg);
  if (variant_ == Variant::plain) e.border(1, t.border);
  // The icon is half the button's height: 14, 12 or 10 px for md, sm and xs.
  if (icon_) e.child(ui::icon(icon_, fg).size(px(h * 0.5f), px(h * 0.5f)));
  if (!label_.empty()) e.child(text(label_));
  if (tooltip_) e.tooltip(tooltip_);
  // Leaving here keeps hover, click and focus off a disabled button; the tooltip is set above and
  // so stays.
  if (disabled_) return std::move(e).opacity(0.5f);
  e.cursor(CursorShape::hand).hover([hover](Style& s) { s.background = hover; });
  if (on_click_) e.on_click([fn = on_click_](const MouseEvent& me, EventContext& cx) { fn(click_of(me), cx); });
  if (focus_) press_on_keys(e, *focus_, t, on_click_);
  return e;
}

Element switch_control(App& app, std::string id, bool on, std::function<void(bool, EventContext&)> on_change, bool disabled,
                       std::optional<FocusHandle> focus) {
  const Theme& t = theme(app);
  // The knob keeps 2 px from either end: when on, 28 - 12 - 2 = 14.
  Element e = div().id(std::move(id)).w(px(28)).h(px(16)).rounded(8).bg(on ? t.primary : t.border)
                  .child(div().absolute().top(px(2)).left(px(on ? 14 : 2)).size(px(12), px(12)).rounded(6).bg(Color::hex(0xffffff)));
  if (disabled) return std::move(e).opacity(0.5f);
  e.cursor(CursorShape::hand);
  // The new state is the opposite of the one this frame was built with, so two presses before a
  // rebuild both report the same value.
  if (on_change) e.on_click([on, fn = on_change](const MouseEvent&, EventContext& cx) { fn(!on, cx); });
  // Without on_change an empty ClickHandler is passed on purpose: a lambda around the empty
  // function would count as a handler, take the keys and then call nothing.
  if (focus)
    press_on_keys(e, *focus, t, on_change ? ClickHandler([on, fn = on_change](const Click&, EventContext& cx) { fn(!on, cx); })
                                          : ClickHandler());
  return e;
}

Element segmented(App& app, std::string id, const std::vector<std::string>& options, std::optional<size_t> selected,
                  std::function<void(size_t, EventContext&)> on_select, const std::vector<FocusHandle>& focus) {
  const Theme& t = theme(app);
  Element row = div().id(id).flex_row().h(px(28)).p(px(2)).gap(2).rounded(6).border(1, t.border).bg(t.secondary)
                    .text_size(px(t.font_size)).font(t.font_family).no_wrap();
  for (size_t i = 0; i < options.size(); i++) {
    // A selected index past the last option highlights none.
    bool on = selected && *selected == i;
    Element o = div().id(element_id(id, i)).flex_row().items(Align::center).rounded(4).cursor(CursorShape::hand)
                    .with([](Style& s) { s.padding.left = s.padding.right = px(10); })
                    .text_color(on ? t.primary_foreground : t.foreground).child(text(options[i]));
    if (on) o.bg(t.primary);
    else o.hover([c = t.secondary_hover](Style& s) { s.background = c; });
    // The option already selected reports a press too, so on_select must accept the current index.
    if (on_select) o.on_click([i, on_select](const MouseEvent&, EventContext& cx) { on_select(i, cx); });
    // focus may be shorter than options; those beyond its end answer to the pointer only.
    if (i < focus.size())
      press_on_keys(o, focus[i], t, on_select ? ClickHandler([i, on_select](const Click&, EventContext& cx) { on_select(i, cx); })
                                              : ClickHandler());
    row.child(std::move(o));
  }
  return row;
}

Element stepper(App& app, std::string id, std::string value, std::function<void(int, EventContext&)> on_step,
                const std::vector<FocusHandle>& focus) {
  const Theme& t = theme(app);
  // These handlers are never empty, so the check for on_step sits inside. The buttons keep their
  // hover look without it, and a press does nothing.
  auto step = [on_step](int by) {
    return [on_step, by](const Click&, EventContext& cx) {
      if (on_step) on_step(by, cx);
    };
  };
  Button minus = Button(element_id(id, 0)).label("\u2212").size(ButtonSize::sm).on_click(step(-1));
  Button plus = Button(element_id(id, 1)).label("+").size(ButtonSize::sm).on_click(step(1));
  // The handles must be set before render, which builds the element from the options held at that
  // time.
  if (focus.size() > 0) minus.focus(focus[0]);
  if (focus.size() > 1) plus.focus(focus[1]);
  // No limits are applied to the value, which is only text here. Its fixed 56 px box keeps "+" in
  // place as the text changes length.
  return div().id(id).flex_row().items(Align::center).gap(8)
      .child(minus.render(app))
      .child(div().w(px(56)).flex_row().justify(Justify::center).text_size(rems(0.875f)).text_color(t.foreground)
                 .child(text(std::move(value))))
      .child(plus.render(app));
}

Element tip(App& app, std::string s) {
  const Theme& t = theme(app);
  return div().with([](Style& st) {
                st.padding.top = st.padding.bottom = rems(0.25f);
                st.padding.left = st.padding.right = rems(0.5f);
              })
      .rounded(6).border(1, t.border).bg(t.popover).text_size(rems(0.75f)).text_color(t.foreground).child(text(std::move(s)));
}

}  // namespace kit
