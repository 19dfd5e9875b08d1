#pragma once
// Lists that build only the rows in view: a uniform list of rows of one
// height, and a list of rows of their own heights. Either is a scroll
// container reporting the whole content's height to its ScrollHandle, so a
// thumb, the wheel and scroll_to_item work as for any other; rows carry
// their own ids, so a row scrolled out and back in is the same element.

#include <functional>
#include <optional>
#include <vector>

#include "desktop/ui/core/window.hpp"

namespace ui {

// The row of an index; none, or a throw, leaves the row blank.
using RenderRow = std::function<std::optional<Element>(size_t index)>;

struct ListOptions {
  // Rows built beyond those in view, above and below.
  size_t margin = 4;
  // Shown when there are no rows.
  std::function<Element()> empty;
};

// count rows of one height: the given one, or the first row's as laid out
// (measured again when the width changes). The element carries id; size it
// as any div.
Element uniform_list(AppWindow& w, std::string id, const ScrollHandle& handle, size_t count, RenderRow render_row,
                     std::optional<float> row_height = std::nullopt, ListOptions options = {});

// What a list of rows of their own heights keeps between frames: each row's
// height as last laid out and the width it was laid out at (rows not yet
// laid out count at the estimate), the row at the top of the view, which
// stays in place when heights above it change, and whether the view
// follows the bottom while it is there.
class ListState {
 public:
  ListState(size_t count, float estimate);
  ~ListState();
  ListState(const ListState&) = delete;
  ListState& operator=(const ListState&) = delete;
  size_t count() const { return heights_.size(); }
  float estimate() const { return estimate_; }
  // Rows [start, start + removed) become inserted rows of unknown height;
  // the others keep theirs, and the row at the top stays in place.
  void splice(size_t start, size_t removed, size_t inserted);
  // Every row anew (a new document), scrolled to the top.
  void reset(size_t count);
  // Row i's content changed: it is measured again when next laid out.
  void remeasure(size_t i);
  // While the view is at the bottom, rows added or grown keep it there.
  void set_follow_bottom(bool on) { follow_bottom_ = on; }
  const ScrollHandle& handle() const { return handle_; }
  // Rows whose heights are known at the width of the last layout.
  size_t measured() const;
  // The top of row i in the content, as heights are known now.
  float top_of(size_t i) const;
  float content_height() const { return top_of(count()); }

 private:
  friend struct ListBuild;
  void set_height(size_t i, float h);
  // The row holding content offset y, and how far into it y lies.
  std::pair<size_t, float> locate(float y) const;
  void rebuild_sums();

  float estimate_;
  std::vector<float> heights_;  // as laid out, or the estimate
  std::vector<float> widths_;   // the width each height was laid out at; <0: never
  std::vector<double> tree_;    // sums of heights, a Fenwick tree over rows
  ScrollHandle handle_;
  // The row at the top of the view and how far down it the view begins.
  size_t anchor_ = 0;
  float anchor_off_ = 0;
  float offset_set_ = 0;  // the offset the last frame gave the handle
  float width_ = -1;      // of the last layout
  bool follow_bottom_ = false, at_bottom_ = false;
  std::optional<std::pair<size_t, ScrollStrategy>> pending_;  // scroll_to_item not settled yet
  uint64_t pending_frame_ = 0;
};

// The rows of state, only those in view built; the element carries id.
Element list(AppWindow& w, std::string id, ListState& state, RenderRow render_row, ListOptions options = {});

}  // namespace ui
