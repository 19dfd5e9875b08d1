#pragma once
// The view's side of the input method: the marked text as the method sees
// it, in UTF-16 code units, and the commit.

#include <memory>
#include <optional>
#include <string>

#include "desktop/app/views/terminal/view.hpp"

namespace varlith::terminal {

// The part of the marked text in range, clamped to it (end first, then
// start to the end); a half of a surrogate pair reads as U+FFFD.
std::string marked_text_range(const std::string& marked, ui::Utf16Range range, ui::Utf16Range& adjusted);

// The root's input handler, held by the root, and what the root's listeners
// reach the view through: each listener is then a pointer, which the element
// keeps without an allocation of its own (a frame of many views made some
// thirty per view otherwise).
class ViewInput final : public ui::InputHandler {
 public:
  explicit ViewInput(ui::WeakEntity<TerminalView> v) : v_(std::move(v)) {}

  // Whether the view was still there to update. A copy of the handle runs
  // it: the update may end the frame that holds the handler.
  template <class F>
  bool update(ui::App& app, F&& f) const {
    ui::WeakEntity<TerminalView> v = v_;
    return v.update(app, std::forward<F>(f));
  }

  std::optional<std::string> text_for_range(ui::Utf16Range range, ui::Utf16Range& adjusted, ui::EventContext& cx) override;
  std::optional<Selected> selected_range(ui::EventContext& cx) override;
  std::optional<ui::Utf16Range> marked_range(ui::EventContext& cx) override;
  void unmark(ui::EventContext& cx) override;
  void replace_text(std::optional<ui::Utf16Range>, const std::string& text, ui::EventContext& cx) override;
  void replace_and_mark(std::optional<ui::Utf16Range>, const std::string& text, std::optional<ui::Utf16Range>,
                        ui::EventContext& cx) override;
  std::optional<ui::Rect> bounds_for_range(ui::Utf16Range, ui::EventContext& cx) override;

 private:
  ui::WeakEntity<TerminalView> v_;
};

std::shared_ptr<ViewInput> view_input_handler(const TerminalViewEntity& view);

}  // namespace varlith::terminal
