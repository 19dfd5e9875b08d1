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

std::shared_ptr<ui::InputHandler> view_input_handler(const TerminalViewEntity& view);

}  // namespace varlith::terminal
