/*
 * Builders here start an Element of one kind and move its payload into the text fields or, for
 * icons, images, canvases and custom elements, into the extras, which edit_extras allocates on
 * first use. The other helpers serve input and painting: one adapts a plain function to
 * InputHandler, and live_visibility registers scene instances whose colour is asked for again
 * later.
 */
#include "desktop/ui/core/element.hpp"

namespace ui {

Element text(std::string s) {
  Element e(ElementKind::text);
  e.text = std::move(s);
  return e;
}

Element styled_text(std::string s, std::vector<TextRunStyle> runs) {
  Element e = text(std::move(s));
  e.runs = std::move(runs);
  return e;
}

Element icon(std::shared_ptr<const SvgDocument> doc, Color tint) {
  Element e(ElementKind::icon);
  ElementExtras& x = e.edit_extras();
  x.svg = std::move(doc);
  x.tint = tint;
  return e;
}

Element image(std::shared_ptr<const Image> img) {
  Element e(ElementKind::image);
  e.edit_extras().image = std::move(img);
  return e;
}

Element canvas(std::function<void(const Rect&, AppWindow&)> prepaint, std::function<void(const Rect&, PaintContext&)> paint) {
  Element e(ElementKind::canvas);
  ElementExtras& x = e.edit_extras();
  x.canvas_prepaint = std::move(prepaint);
  x.canvas_paint = std::move(paint);
  return e;
}

Element custom(std::shared_ptr<CustomElement> c) {
  Element e(ElementKind::custom);
  e.edit_extras().custom = std::move(c);
  return e;
}

}  // namespace ui

namespace ui {

// The bit can be tested against a listener's mask: right gives 4, outside the default mask 1 but
// inside click_any, 7. Other buttons give 0, which matches no mask.
uint8_t click_button_bit(MouseButton b) {
  switch (b) {
    case MouseButton::left: return click_primary;
    case MouseButton::middle: return click_middle;
    case MouseButton::right: return click_secondary;
    default: return 0;
  }
}

Element anchored(Anchor a, Element child, int priority) {
  child.edit_extras().anchor = a;
  child.style.position = Position::absolute;
  // Insets the child brought along are reset, leaving its place to the anchor.
  child.style.top = child.style.left = child.style.right = child.style.bottom = Length{};
  // Overwrites an earlier deferred(): a child with priority 5 passed without a priority ends at 0.
  child.deferred_priority = priority;
  return child;
}

Element fault_line(std::string_view what) {
  return text("this view stopped after an error: " + std::string(what)).id("fault");
}

}  // namespace ui

namespace ui {

namespace {
// Keeps no text of its own, so queries answer none.
class TextOnlyInput final : public InputHandler {
 public:
  explicit TextOnlyInput(TextInputFn fn) : fn_(std::move(fn)) {}
  std::optional<std::string> text_for_range(Utf16Range, Utf16Range&, EventContext&) override { return std::nullopt; }
  std::optional<Selected> selected_range(EventContext&) override { return std::nullopt; }
  std::optional<Utf16Range> marked_range(EventContext&) override { return std::nullopt; }
  void unmark(EventContext&) override {}
  // The range is ignored; fn_ must hold a function, since calling an empty one throws.
  void replace_text(std::optional<Utf16Range>, const std::string& text, EventContext& cx) override { fn_(text, cx); }
  // Composition text is dropped; only replace_text reaches fn_.
  void replace_and_mark(std::optional<Utf16Range>, const std::string&, std::optional<Utf16Range>, EventContext&) override {}
  std::optional<Rect> bounds_for_range(Utf16Range, EventContext&) override { return std::nullopt; }

 private:
  TextInputFn fn_;
};
}  // namespace

std::shared_ptr<InputHandler> text_only_input(TextInputFn fn) { return std::make_shared<TextOnlyInput>(std::move(fn)); }

}  // namespace ui

namespace ui {

void PaintContext::live_visibility(size_t first, const std::function<bool()>& shown) {
  const bool now = shown();
  for (size_t i = first; i < scene.instances().size(); i++) {
    // The colour as painted, its opacity already in it.
    const float* c = scene.instances()[i].color;
    // Copied before set_color changes the instance, so the colour can be restored later.
    const Color painted{c[0], c[1], c[2], c[3]};
    Color hidden = painted;
    hidden.a = 0;
    if (!now) scene.set_color(i, hidden, 1);
    // Registered even when shown now, as a later frame may hide it. Opacity is 1 because alpha
    // already includes it: 0.5 painted under 0.5 would otherwise become 0.25.
    if (live) live->push_back({i, [painted, hidden, shown] { return shown() ? painted : hidden; }, 1});
  }
}

}  // namespace ui
