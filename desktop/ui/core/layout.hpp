#pragma once
// Our flex layout: the results CSS flexbox gives for what our views use
// (grow, shrink weighted by basis, percentages, min and max sizes with the
// automatic minimum of flex items, align, justify, gap, wrap, absolute
// children and scroll containers), with text measured by the text system.

#include <memory>

#include "desktop/ui/core/element.hpp"

namespace ui {

// What elements with a layout key were laid out as, kept from frame to
// frame: a subtree whose key, own style and constraints are those of a
// frame before takes its sizes and positions from then instead of being
// laid out again. Entries the last frame did not use are dropped.
class LayoutCache {
 public:
  LayoutCache();
  ~LayoutCache();
  // Ends a frame: what it did not use goes at the end of the next.
  void finish_frame();
  size_t size() const;
  // Keys whose subtrees were laid out afresh (not taken from before) since
  // the count was last taken. Kept only once asked for: every key a long
  // run lays out would otherwise stay in the count for good.
  void count_fresh();
  size_t take_fresh();
  struct Impl;
  std::unique_ptr<Impl> impl;
};

// Lays the tree out in a window of size: every element's bounds in window
// coordinates, before scrolling (the window shifts scrolled children).
// Text styles must already be resolved down the tree.
void layout_tree(Element& root, Size window, TextSystem& text, float rem, LayoutCache* cache = nullptr);

// What layout_tree throws when laying out what a fault boundary holds
// failed: the boundary, and why.
struct LayoutFault {
  const Element* boundary;
  std::string what;
};

// The text run styles of a text element, resolved to the text system's runs.
std::vector<TextRun> text_runs(const Element& e, float rem);

}  // namespace ui
