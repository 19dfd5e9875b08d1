#pragma once
// Our flex layout: the results CSS flexbox gives for what our views use
// (grow, shrink weighted by basis, percentages, min and max sizes with the
// automatic minimum of flex items, align, justify, gap, wrap, absolute
// children and scroll containers), with text measured by the text system.

#include "desktop/ui/core/element.hpp"

namespace ui {

// Lays the tree out in a window of size: every element's bounds in window
// coordinates, before scrolling (the window shifts scrolled children).
// Text styles must already be resolved down the tree.
void layout_tree(Element& root, Size window, TextSystem& text, float rem);

// The text run styles of a text element, resolved to the text system's runs.
std::vector<TextRun> text_runs(const Element& e, float rem);

}  // namespace ui
