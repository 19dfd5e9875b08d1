#pragma once
// A page's rows in a list that builds only those in view, each named by a
// key: a frame's keys set against the last frame's keep the heights of the
// rows that stayed and the row at the top of the view in place, so folding
// a group or a new answer moves nothing above what changed.

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "desktop/ui/core/list.hpp"

namespace varlith {

class KeyedRows {
 public:
  explicit KeyedRows(float estimate) : state_(0, estimate) {}
  // The rows as they are now; what differs from the last keys, between the
  // rows both begin and end with, is laid out anew.
  void set(std::vector<std::string> keys) {
    std::size_t n = keys_.size(), m = keys.size(), head = 0, tail = 0;
    while (head < n && head < m && keys_[head] == keys[head]) head++;
    // Rows gone from where the two first differ (the oldest of a bounded
    // list dropped) while the rest stayed: those go first, so the rows
    // after them keep their heights and the view its place.
    if (head < n && head < m) {
      auto again = std::find(keys_.begin() + std::ptrdiff_t(head) + 1, keys_.end(), keys[head]);
      if (again != keys_.end()) {
        std::size_t gone = std::size_t(again - keys_.begin()) - head;
        state_.splice(head, gone, 0);
        keys_.erase(keys_.begin() + std::ptrdiff_t(head), again);
        n = keys_.size();
        while (head < n && head < m && keys_[head] == keys[head]) head++;
      }
    }
    while (tail < n - head && tail < m - head && keys_[n - 1 - tail] == keys[m - 1 - tail]) tail++;
    // None kept: rows anew from the top (a splice at the top row would keep
    // the view on what was the top row, past all the new ones).
    if (head == 0 && tail == 0) state_.reset(m);
    else if (head + tail != n || n != m) state_.splice(head, n - head - tail, m - head - tail);
    keys_ = std::move(keys);
  }
  // The rows from `from` on as they are now (`keys` are theirs), those
  // before unchanged: set without looking at the rows before.
  void set_from(std::size_t from, std::vector<std::string> keys) {
    from = std::min(from, keys_.size());
    std::size_t n = keys_.size() - from, m = keys.size(), tail = 0;
    while (tail < n && tail < m && keys_[keys_.size() - 1 - tail] == keys[m - 1 - tail]) tail++;
    if (n != m || tail != n) state_.splice(from, n - tail, m - tail);
    keys_.resize(from);
    for (auto& k : keys) keys_.push_back(std::move(k));
  }
  std::size_t count() const { return keys_.size(); }
  const std::vector<std::string>& keys() const { return keys_; }
  ui::ListState& state() { return state_; }
  const ui::ScrollHandle& handle() const { return state_.handle(); }

 private:
  ui::ListState state_;
  std::vector<std::string> keys_;
};

}  // namespace varlith
