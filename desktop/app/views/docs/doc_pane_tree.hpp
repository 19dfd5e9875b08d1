#pragma once
// The documents view's panes as a binary tree of splits, and the four walks
// that read and change it. The documents view and the composer's neighbours
// share it, so it lives here rather than in one view.

#include <cstdint>
#include <memory>
#include <vector>

namespace varlith {

struct DocPaneTree {
  // A leaf holds `pane`; a split holds the rest and both children.
  bool leaf = true;
  std::uint64_t pane = 0;
  std::uint8_t orientation = 0;
  float ratio = 0.5f;
  std::uint64_t id = 0;
  std::unique_ptr<DocPaneTree> first, second;

  static DocPaneTree of_pane(std::uint64_t pane) {
    DocPaneTree t;
    t.pane = pane;
    return t;
  }
};

// The leaves' pane ids, depth first, a split's first child before its second.
std::vector<std::uint64_t> doc_pane_ids(const DocPaneTree& tree);
// The first leaf of `pane` becomes a split (ratio 0.5, `split_id`) of that
// leaf and a new leaf of `new_pane`; false when no leaf holds `pane`.
bool split_pane_leaf(DocPaneTree& tree, std::uint64_t pane, std::uint8_t orientation, std::uint64_t new_pane,
                     std::uint64_t split_id);
// The leaf of `pane` and its parent split give way to the sibling subtree,
// whole; a root leaf is never removed.
bool remove_pane_leaf(DocPaneTree& tree, std::uint64_t pane);
// The split's ratio, kept between 0.15 and 0.85.
bool set_split_ratio(DocPaneTree& tree, std::uint64_t split_id, float ratio);

}  // namespace varlith
