/*
 * Builds scrolling lists that make the rows in and near the view and put a spacer before and after
 * them for the height of the rest. One kind assumes the same height for all rows; the other keeps
 * a height per row, estimated until measured, with running sums in a Fenwick tree. Building reads
 * the scroll state, picks the rows and leaves a settle callback there. After layout, settle stores
 * what was measured and returns true when the rows must be built again. It relies on the order of
 * children: spacer, rows, spacer.
 */
#include "desktop/ui/core/list.hpp"

#include <algorithm>
#include <cmath>

namespace ui {

namespace {

using Target = ScrollHandle::Target;

Element scroll_container(std::string id, const ScrollHandle& h) {
  Element e = div().id(std::move(id)).flex_col().track_scroll(h);
  e.style.overflow_y = Overflow::scroll;
  e.style.overflow_x = Overflow::hidden;
  return e;
}

// Without shrink(0) the column would squeeze the spacer into the view, and the scroll range would
// no longer match the whole list.
Element spacer(float h) { return div().h(px(h)).shrink(0); }

// A row in a box of its own, so its margins count in the height the list
// keeps; a row that throws or gives nothing is left blank.
Element row_box(const RenderRow& render_row, size_t i) {
  Element box = div().flex_col().shrink(0);
  try {
    if (auto row = render_row(i)) box.child(std::move(*row));
  } catch (...) {
  }
  return box;
}

// Where the view's top goes to show a row at top and of height h.
float place_item(float top, float h, float view, float now, ScrollStrategy how) {
  switch (how) {
    case ScrollStrategy::top: return top;
    case ScrollStrategy::center: return top + h / 2 - view / 2;
    case ScrollStrategy::nearest: break;
  }
  if (top < now) return top;
  // With a view of 100 at 0, a row at 90 of height 40 gives min(90, 30) = 30, just enough to show
  // its end. For a row of 150 it gives min(90, 140) = 90, so a row taller than the view shows its
  // start. Callers clamp the result.
  if (top + h > now + view) return std::min(top, top + h - view);
  return now;
}

}  // namespace

Element uniform_list(AppWindow& w, std::string id, const ScrollHandle& handle, size_t count, RenderRow render_row,
                     std::optional<float> row_height, ListOptions o) {
  ScrollHandle::State& s = handle.state();
  Element e = scroll_container(std::move(id), handle);
  // Before the first layout the list has no height, so the window's stands in for it.
  float view = s.bounds.h > 0 ? s.bounds.h : w.size().h;
  // A height is measured again when none is known or when it was taken at another width. Settle
  // sets row_width to -1 to force this.
  bool measure = !row_height && !(s.row_height > 0 && s.bounds.w > 0 && s.row_width == s.bounds.w);
  float rh = std::max(1.0f, row_height ? *row_height : s.row_height > 0 ? s.row_height : 20);
  float max = std::max(0.0f, float(count) * rh - view);
  float off = std::clamp(s.offset.y, 0.0f, max);
  std::optional<std::pair<size_t, ScrollStrategy>> item;
  switch (s.target) {
    case Target::none: break;
    case Target::top: off = 0; break;
    case Target::bottom: off = max; break;
    case Target::offset: off = s.to; break;
    case Target::item:
      if (count) {
        item = {std::min(s.item, count - 1), s.strategy};
        off = place_item(float(item->first) * rh, rh, view, off, item->second);
      }
      break;
  }
  off = std::clamp(off, 0.0f, max);
  // The request becomes a plain offset, already clamped. Settle can renew an item request because
  // the item is also kept in its capture.
  if (s.target != Target::none) s.target = Target::offset, s.to = off;
  if (count == 0) {
    s.rows = {};
    s.settle = [](const Element&) { return false; };
    if (o.empty) e.child(o.empty());
    return e;
  }
  // With rows of 20, an offset of 100, a view of 100 and a margin of 2, the first row is 5 - 2 = 3
  // and the last, exclusive, is 10 + 2 = 12.
  size_t first = size_t(off / rh);
  first = first > o.margin ? first - o.margin : 0;
  first = std::min(first, count - 1);
  size_t last = std::min(count, size_t(std::ceil((off + view) / rh)) + o.margin);
  // At least one row is built, which settle needs when it measures the child after the spacer.
  last = std::max(last, first + 1);
  e.child(spacer(float(first) * rh));
  for (size_t i = first; i < last; i++) {
    Element r = row_box(render_row, i);
    if (!measure) r.h(px(rh));
    e.child(std::move(r));
  }
  e.child(spacer(float(count - last) * rh));
  bool fixed = bool(row_height);
  s.settle = [first, last, rh, measure, fixed, count, view, item](const Element& el) {
    ScrollHandle::State& st = *el.scroll_handle;
    bool again = false;
    if (measure) {
      float m = el.children[1].bounds.h;
      st.row_height = std::max(1.0f, m);
      st.row_width = el.bounds.w;
      again = std::abs(st.row_height - rh) > 0.01f;
    } else if (!fixed && el.bounds.w != st.row_width) {
      // A new width may wrap the rows anew: measured again.
      st.row_width = -1;
      again = true;
    }
    float off = st.offset.y, vh = el.bounds.h;
    // Uses the offset and height as the layout left them, which may differ from those the rows
    // were chosen for.
    size_t f = std::min(count - 1, size_t(off / rh));
    size_t l = std::clamp(size_t(std::ceil((off + vh) / rh)), f + 1, count);
    st.rows = {count, last - first, f, l - 1};
    if (f < first || l > last) again = true;
    // Placed for a view of another height than the layout gave: again.
    if (item && std::abs(vh - view) > 0.01f) {
      st.target = Target::item, st.item = item->first, st.strategy = item->second;
      again = true;
    }
    return again;
  };
  return e;
}

ListState::ListState(size_t count, float estimate)
    : estimate_(std::max(1.0f, estimate)), heights_(count, estimate_), widths_(count, -1) {
  rebuild_sums();
}

// The settle callback holds a reference to this object, while the handle's state may be shared and
// live longer.
ListState::~ListState() { handle_.state().settle = nullptr; }

void ListState::rebuild_sums() {
  size_t n = heights_.size();
  // Entry i holds the sum of the i & -i heights that end with row i - 1, so entry 4 covers rows 0
  // to 3. Passing each finished sum on to the next entry that contains it builds the tree in one
  // sweep.
  tree_.assign(n + 1, 0);
  for (size_t i = 1; i <= n; i++) {
    tree_[i] += heights_[i - 1];
    if (size_t j = i + (i & -i); j <= n) tree_[j] += tree_[i];
  }
}

void ListState::set_height(size_t i, float h) {
  double d = double(h) - double(heights_[i]);
  heights_[i] = h;
  for (size_t j = i + 1; j < tree_.size(); j += j & -j) tree_[j] += d;
}

float ListState::top_of(size_t i) const {
  double s = 0;
  for (size_t j = std::min(i, count()); j > 0; j -= j & -j) s += tree_[j];
  return float(s);
}

// Finds the row at y and the distance into it by halving steps through the tree. With heights 10,
// 20 and 30, y = 25 gives row 1 and 15, and y = 30 gives row 2 and 0. Past the end it gives the
// last row and its full height.
std::pair<size_t, float> ListState::locate(float y) const {
  size_t n = count();
  if (n == 0) return {0, 0};
  size_t pos = 0, step = 1;
  while (step * 2 <= n) step *= 2;
  double rest = std::max(0.0f, y);
  for (; step; step /= 2)
    if (pos + step <= n && tree_[pos + step] <= rest) {
      pos += step;
      rest -= tree_[pos];
    }
  if (pos >= n) return {n - 1, heights_[n - 1]};
  return {pos, float(rest)};
}

void ListState::splice(size_t start, size_t removed, size_t inserted) {
  start = std::min(start, count());
  removed = std::min(removed, count() - start);
  heights_.erase(heights_.begin() + ptrdiff_t(start), heights_.begin() + ptrdiff_t(start + removed));
  heights_.insert(heights_.begin() + ptrdiff_t(start), inserted, estimate_);
  widths_.erase(widths_.begin() + ptrdiff_t(start), widths_.begin() + ptrdiff_t(start + removed));
  widths_.insert(widths_.begin() + ptrdiff_t(start), inserted, -1.0f);
  // The view stays on its row when rows change above it: with the anchor at 10, replacing 3 rows
  // at 2 by 1 moves it to 8. If the anchor's own row is removed, the view starts at the splice.
  if (anchor_ >= start + removed) {
    anchor_ = anchor_ + inserted - removed;
  } else if (anchor_ >= start) {
    anchor_ = start;
    anchor_off_ = 0;
  }
  if (anchor_ >= count()) anchor_ = count() ? count() - 1 : 0, anchor_off_ = 0;
  rebuild_sums();
}

void ListState::reset(size_t count) {
  heights_.assign(count, estimate_);
  widths_.assign(count, -1);
  anchor_ = 0;
  anchor_off_ = 0;
  at_bottom_ = false;
  pending_.reset();
  rebuild_sums();
}

// The old height stays in the sums as the best guess until the row is built again.
void ListState::remeasure(size_t i) {
  if (i < count()) widths_[i] = -1;
}

size_t ListState::measured() const {
  return size_t(std::count(widths_.begin(), widths_.end(), width_));
}

// The list's work for one pass of a frame: where the view begins, the rows
// built, and after layout what the layout measured.
struct ListBuild {
  static void set_top(ListState& st, float y, float max) {
    // Holding the top as a row and a distance into it keeps the shown row in place when heights
    // above it are corrected.
    auto [row, off] = st.locate(std::clamp(y, 0.0f, max));
    st.anchor_ = row;
    st.anchor_off_ = off;
  }

  static Element build(AppWindow& w, std::string id, ListState& st, const RenderRow& render_row, const ListOptions& o) {
    ScrollHandle::State& s = st.handle_.state();
    Element e = scroll_container(std::move(id), st.handle_);
    size_t n = st.count();
    float view = s.bounds.h > 0 ? s.bounds.h : w.size().h;
    float max = std::max(0.0f, st.content_height() - view);
    float now = st.top_of(st.anchor_) + st.anchor_off_;
    // A scroll_to_item has the frame it was asked for, passes included.
    if (st.pending_ && st.pending_frame_ != w.frames()) st.pending_.reset();
    // With no request pending, an offset other than the one the last settle recorded means that
    // the user scrolled.
    bool wheel = s.target == Target::none && std::abs(s.offset.y - st.offset_set_) > 0.01f;
    // Scrolled by hand: whether it is at the bottom is for this frame to say.
    // Sent to the bottom, it is there however tall the layout finds the
    // view: a view that had no height and gets some keeps to the bottom in
    // the same frame.
    if (wheel || s.target != Target::none) st.at_bottom_ = s.target == Target::bottom;
    switch (s.target) {
      case Target::none:
        // The wheel moves the view from where the anchor row has it now.
        if (wheel) set_top(st, now + s.offset.y - st.offset_set_, max);
        break;
      case Target::top: set_top(st, 0, max); break;
      case Target::bottom: set_top(st, max, max); break;
      case Target::offset: set_top(st, s.to, max); break;
      case Target::item:
        if (n) st.pending_ = {std::min(s.item, n - 1), s.strategy}, st.pending_frame_ = w.frames();
        break;
    }
    if (st.pending_) {
      auto [i, how] = *st.pending_;
      if (how == ScrollStrategy::top) st.anchor_ = i, st.anchor_off_ = 0;
      else set_top(st, place_item(st.top_of(i), st.heights_[i], view, st.top_of(st.anchor_) + st.anchor_off_, how), max);
    } else if (st.follow_bottom_ && st.at_bottom_) {
      set_top(st, max, max);
    }
    float y = st.top_of(st.anchor_) + st.anchor_off_;
    // Rows gone from under the view: it comes back up to the end.
    if (y > max) set_top(st, max, max), y = st.top_of(st.anchor_) + st.anchor_off_;
    s.target = Target::offset;
    s.to = y;
    if (n == 0) {
      s.rows = {};
      s.settle = [](const Element&) { return false; };
      if (o.empty) e.child(o.empty());
      return e;
    }
    size_t first = st.anchor_ > o.margin ? st.anchor_ - o.margin : 0;
    size_t last = st.anchor_;
    // Adds rows until the view is filled. The anchor's row is taken in any case, so the list is
    // not empty even in a view without height.
    for (float acc = st.top_of(st.anchor_); last < n && (acc < y + view || last == st.anchor_);) acc += st.heights_[last++];
    last = std::min(n, last + o.margin);
    e.child(spacer(st.top_of(first)));
    for (size_t i = first; i < last; i++) e.child(row_box(render_row, i));
    e.child(spacer(st.content_height() - st.top_of(last)));
    s.settle = [&st, first, last](const Element& el) { return settle(st, el, first, last); };
    return e;
  }

  static bool settle(ListState& st, const Element& el, size_t first, size_t last) {
    ScrollHandle::State& s = *el.scroll_handle;
    bool again = false;
    float width = el.bounds.w;
    st.width_ = width;
    for (size_t i = first; i < last; i++) {
      float h = el.children[1 + i - first].bounds.h;
      if (std::abs(st.heights_[i] - h) > 0.01f) {
        st.set_height(i, h);
        // Rows above the top one moved what is shown; the others only what
        // follows them, which the checks below see to.
        if (i < st.anchor_) again = true;
      }
      st.widths_[i] = width;
    }
    size_t n = st.count();
    float vh = el.bounds.h;
    float max = std::max(0.0f, st.content_height() - vh);
    float y = st.top_of(st.anchor_) + st.anchor_off_;
    if (st.pending_) {
      auto [i, how] = *st.pending_;
      float want = std::clamp(place_item(st.top_of(i), st.heights_[i], vh, y, how), 0.0f, max);
      // A row asked to the top is the anchor itself and needs no second placing. The other
      // strategies depend on heights that this layout may just have corrected.
      if (how != ScrollStrategy::top && std::abs(want - y) > 0.5f) again = true;
      else st.pending_.reset();
    }
    if (st.follow_bottom_ && st.at_bottom_ && std::abs(y - max) > 0.5f) again = true;
    if (y > max + 0.5f) again = true;
    st.offset_set_ = s.offset.y;
    // The small subtraction keeps a row that starts exactly at the view's lower edge from counting
    // as visible.
    size_t vf = st.locate(y).first, vl = st.locate(std::max(y, y + vh - 0.01f)).first;
    if (vf < first || (vl >= last && last < n)) again = true;
    // Updated only once the pass stands, as a position still to be corrected could end following
    // the bottom too early.
    if (!again) st.at_bottom_ = y >= max - 0.5f;
    s.rows = {n, last - first, vf, vl};
    return again;
  }
};

Element list(AppWindow& w, std::string id, ListState& state, RenderRow render_row, ListOptions options) {
  return ListBuild::build(w, std::move(id), state, render_row, options);
}

}  // namespace ui
