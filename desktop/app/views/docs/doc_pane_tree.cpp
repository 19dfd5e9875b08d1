/*
 * Lists, splits, removes and resizes panes by walking the tree from its root and changing nodes in
 * place. The changing walks return true once a node has matched, and `||` then keeps them out of
 * the remaining branches. Each split must own both children, since the walks dereference them
 * without a check.
 */
#include "desktop/app/views/docs/doc_pane_tree.hpp"

#include <algorithm>

namespace varlith {

namespace {

void collect(const DocPaneTree& t, std::vector<std::uint64_t>& out) {
  if (t.leaf) {
    out.push_back(t.pane);
    return;
  }
  collect(*t.first, out);
  collect(*t.second, out);
}

bool is_leaf_of(const DocPaneTree& t, std::uint64_t pane) { return t.leaf && t.pane == pane; }

}  // namespace

std::vector<std::uint64_t> doc_pane_ids(const DocPaneTree& tree) {
  std::vector<std::uint64_t> out;
  collect(tree, out);
  return out;
}

bool split_pane_leaf(DocPaneTree& t, std::uint64_t pane, std::uint8_t orientation, std::uint64_t new_pane,
                     std::uint64_t split_id) {
  if (!t.leaf)
    return split_pane_leaf(*t.first, pane, orientation, new_pane, split_id) ||
           split_pane_leaf(*t.second, pane, orientation, new_pane, split_id);
  if (t.pane != pane) return false;
  // The node itself stays where it is and turns from leaf to split, so the pointer its parent
  // holds remains valid.
  t.first = std::make_unique<DocPaneTree>(DocPaneTree::of_pane(pane));
  t.second = std::make_unique<DocPaneTree>(DocPaneTree::of_pane(new_pane));
  t.leaf = false;
  t.pane = 0;
  t.orientation = orientation;
  t.ratio = 0.5f;
  t.id = split_id;
  return true;
}

bool remove_pane_leaf(DocPaneTree& t, std::uint64_t pane) {
  if (t.leaf) return false;
  // The match is made from the parent, because it is the parent that has to be replaced by the
  // other child.
  if (is_leaf_of(*t.first, pane) || is_leaf_of(*t.second, pane)) {
    // Moved out first: assigning over `t` frees the children it came from.
    DocPaneTree kept = std::move(is_leaf_of(*t.first, pane) ? *t.second : *t.first);
    t = std::move(kept);
    return true;
  }
  return remove_pane_leaf(*t.first, pane) || remove_pane_leaf(*t.second, pane);
}

bool set_split_ratio(DocPaneTree& t, std::uint64_t split_id, float ratio) {
  if (t.leaf) return false;
  if (t.id == split_id) {
    t.ratio = std::clamp(ratio, 0.15f, 0.85f);
    return true;
  }
  return set_split_ratio(*t.first, split_id, ratio) || set_split_ratio(*t.second, split_id, ratio);
}

}  // namespace varlith
