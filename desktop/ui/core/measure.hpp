#pragma once
// The size of an element on its own, for a view that decides what fits
// before the frame lays it out (a strip showing the items that fit).

#include "desktop/ui/core/element.hpp"

namespace ui {

// The size the element takes when nothing constrains it, as in a row that
// never shrinks it, its texts styled from `inherited` where they set
// nothing (the style of the parent it will have). The element is left as
// it was given.
Size measure_alone(const Element& e, const TextStyle& inherited, TextSystem& text, float rem);

}  // namespace ui
