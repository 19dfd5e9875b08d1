/*
 * Checks the pane tree on small trees, mostly through the order of the pane ids that are left.
 */
#include "desktop/app/views/docs/doc_pane_tree.hpp"

#include <gtest/gtest.h>

namespace {

using varlith::DocPaneTree;
using Ids = std::vector<std::uint64_t>;

// The subtrees are taken by value and moved in, as a node with unique_ptr children cannot be
// copied.
DocPaneTree split(std::uint64_t id, DocPaneTree a, DocPaneTree b, float ratio = 0.5f) {
  DocPaneTree t;
  t.leaf = false;
  t.id = id;
  t.ratio = ratio;
  t.first = std::make_unique<DocPaneTree>(std::move(a));
  t.second = std::make_unique<DocPaneTree>(std::move(b));
  return t;
}

TEST(DocPaneTree, OneLeafCannotLoseItsPaneOrTakeARatio) {
  auto t = DocPaneTree::of_pane(1);
  EXPECT_EQ(varlith::doc_pane_ids(t), Ids{1});
  EXPECT_FALSE(varlith::remove_pane_leaf(t, 1));
  // The 1 is the pane's number; a leaf refuses before any split id is compared.
  EXPECT_FALSE(varlith::set_split_ratio(t, 1, 0.3f));
  EXPECT_EQ(varlith::doc_pane_ids(t), Ids{1});
}

TEST(DocPaneTree, SplitThenRemoveGivesBackTheLeaf) {
  auto t = DocPaneTree::of_pane(1);
  ASSERT_TRUE(varlith::split_pane_leaf(t, 1, 1, 2, 7));
  EXPECT_FALSE(t.leaf);
  EXPECT_EQ(t.id, 7u);
  EXPECT_EQ(t.orientation, 1);
  EXPECT_FLOAT_EQ(t.ratio, 0.5f);
  EXPECT_EQ(varlith::doc_pane_ids(t), (Ids{1, 2}));
  ASSERT_TRUE(varlith::remove_pane_leaf(t, 2));
  // The root takes over the fields of the child that was kept, so it is a plain leaf again.
  EXPECT_TRUE(t.leaf);
  EXPECT_EQ(t.pane, 1u);
}

TEST(DocPaneTree, RemovingAPaneMovesItsSiblingSubtreeUpWhole) {
  // Pane ids and split ids are separate numbers. Removing pane 1 drops split 1 and lifts split 2
  // to the root with its own ratio of 0.3.
  auto t = split(1, DocPaneTree::of_pane(1), split(2, DocPaneTree::of_pane(2), DocPaneTree::of_pane(3), 0.3f));
  ASSERT_TRUE(varlith::remove_pane_leaf(t, 1));
  EXPECT_EQ(t.id, 2u);
  EXPECT_FLOAT_EQ(t.ratio, 0.3f);
  EXPECT_EQ(varlith::doc_pane_ids(t), (Ids{2, 3}));
  // Deeper: the pane's parent is found below the root.
  ASSERT_TRUE(varlith::remove_pane_leaf(t, 3));
  EXPECT_EQ(varlith::doc_pane_ids(t), Ids{2});
}

TEST(DocPaneTree, RatiosAreClampedAndUnknownIdsChangeNothing) {
  auto t = split(5, DocPaneTree::of_pane(1), split(6, DocPaneTree::of_pane(2), DocPaneTree::of_pane(3)));
  for (auto [given, kept] : {std::pair{0.05f, 0.15f}, {0.95f, 0.85f}, {0.4f, 0.4f}}) {
    ASSERT_TRUE(varlith::set_split_ratio(t, 6, given));
    EXPECT_FLOAT_EQ(t.second->ratio, kept);
  }
  // Only the inner split, id 6, was named, so the outer ratio has not moved.
  EXPECT_FLOAT_EQ(t.ratio, 0.5f);
  EXPECT_FALSE(varlith::set_split_ratio(t, 9, 0.2f));
  EXPECT_FALSE(varlith::split_pane_leaf(t, 9, 0, 10, 11));
  EXPECT_FALSE(varlith::remove_pane_leaf(t, 9));
  // None of the three calls with unknown ids changed the leaves.
  EXPECT_EQ(varlith::doc_pane_ids(t), (Ids{1, 2, 3}));
}

}  // namespace
