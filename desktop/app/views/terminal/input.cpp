/*
 * Answers the input method's questions about the terminal's marked text and carries its edits back
 * to the view. The queries upgrade the weak handle and give no result once the view is gone; the
 * edits go through the handle's update. Offsets count UTF-16 units from the start of the marked
 * text, not from any place in the grid.
 */
#include "desktop/app/views/terminal/input.hpp"

#include "desktop/ui/core/utf16.hpp"

namespace varlith::terminal {

std::string marked_text_range(const std::string& marked, ui::Utf16Range range, ui::Utf16Range& adjusted) {
  const std::size_t len = ui::utf16_length(marked);
  // A reversed range collapses to an empty one: {5, 2} over three units becomes {2, 2}.
  const std::size_t end = std::min(range.end, len);
  const std::size_t start = std::min(range.start, end);
  adjusted = {start, end};
  std::string out;
  std::size_t unit = 0;
  for (std::size_t i = 0; i < marked.size();) {
    const std::size_t l = ui::utf8_char_len(static_cast<unsigned char>(marked[i]));
    const std::size_t w = l == 4 ? 2 : 1;
    // The overlap of this character's units with the range. For "a😀" and {0, 2} the emoji holds
    // units 1 and 2 but only unit 1 is asked for, so it is replaced, not cut.
    const std::size_t lo = std::max(unit, start), hi = std::min(unit + w, end);
    if (hi > lo) {
      if (hi - lo == w) out.append(marked, i, l);
      else out += "\xef\xbf\xbd";
    }
    unit += w;
    i += l;
  }
  return out;
}

std::optional<std::string> ViewInput::text_for_range(ui::Utf16Range range, ui::Utf16Range& adjusted,
                                                     ui::EventContext& cx) {
  auto e = v_.upgrade();
  if (!e) return std::nullopt;
  const auto& marked = e->read(cx.app).marked_text;
  if (!marked) return std::nullopt;
  return marked_text_range(*marked, range, adjusted);
}

std::optional<ui::InputHandler::Selected> ViewInput::selected_range(ui::EventContext& cx) {
  auto e = v_.upgrade();
  if (!e) return std::nullopt;
  const auto& marked = e->read(cx.app).marked_text;
  // The caret sits after the marked text, or at 0 when there is none.
  const std::size_t n = marked ? ui::utf16_length(*marked) : 0;
  return Selected{{n, n}, false};
}

std::optional<ui::Utf16Range> ViewInput::marked_range(ui::EventContext& cx) {
  auto e = v_.upgrade();
  if (!e) return std::nullopt;
  const auto& marked = e->read(cx.app).marked_text;
  if (!marked) return std::nullopt;
  return ui::Utf16Range{0, ui::utf16_length(*marked)};
}

void ViewInput::unmark(ui::EventContext& cx) {
  v_.update(cx.app, [](TerminalView& v, Vx& vx) {
    v.marked_text.reset();
    vx.notify();
  });
}

void ViewInput::replace_text(std::optional<ui::Utf16Range>, const std::string& text, ui::EventContext& cx) {
  v_.update(cx.app, [&](TerminalView& v, Vx& vx) { commit_text(v, text, vx); });
}

void ViewInput::replace_and_mark(std::optional<ui::Utf16Range>, const std::string& text, std::optional<ui::Utf16Range>,
                                 ui::EventContext& cx) {
  v_.update(cx.app, [&](TerminalView& v, Vx& vx) {
    // An empty composition is stored as no marked text, so marked_range then reports none.
    if (text.empty()) v.marked_text.reset();
    else v.marked_text = text;
    vx.notify();
  });
}

std::optional<ui::Rect> ViewInput::bounds_for_range(ui::Utf16Range, ui::EventContext& cx) {
  auto e = v_.upgrade();
  if (!e) return std::nullopt;
  // The cursor's cell answers for whatever range is asked.
  return e->read(cx.app).cursor_cell;
}

std::shared_ptr<ViewInput> view_input_handler(const TerminalViewEntity& view) {
  return std::make_shared<ViewInput>(view.downgrade());
}

}  // namespace varlith::terminal
