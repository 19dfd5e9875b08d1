#pragma once
// What the window's sources share: the default text size, the tooltip's
// delay and the guard every handler runs in. Only desktop/ui/core's
// window_*.cpp include it.

#include <chrono>
#include <exception>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "desktop/ui/core/window.hpp"

namespace ui {

namespace internal {
inline constexpr float default_rem = 16;
inline constexpr auto tooltip_delay = std::chrono::milliseconds(500);

// Whether the window's node index entry `at` names one of the frame's
// nodes indexed so far whose own id is `id` (the index keeps entries of
// earlier frames).
inline bool indexed_id(const std::vector<FrameNode>& nodes, size_t indexed, size_t at, const std::string& id) {
  return at < indexed && !nodes[at].path.empty() && nodes[at].element->id_ == id;
}
// The node of the frame the path index gives for path, or -1.
inline int indexed_path(const PathMap<size_t>& by_path, const std::vector<FrameNode>& nodes, size_t indexed,
                        std::string_view path) {
  auto it = by_path.find(path);
  if (it == by_path.end() || it->second >= indexed || nodes[it->second].path != path) return -1;
  return int(it->second);
}
}  // namespace internal

template <class Fn>
bool AppWindow::guarded(int node, Fn&& fn) {
  // The boundary is found before the handler runs: what it does may
  // rebuild the tree.
  std::string key = node == -2 ? guarding_key_ : boundary_of(node);
  std::string outer = std::exchange(guarding_key_, key);
  struct Restore {
    std::string& at;
    std::string value;
    ~Restore() { at = std::move(value); }
  } restore{guarding_key_, std::move(outer)};
  try {
    fn();
    return true;
  } catch (const std::exception& x) {
    record_fault(key, x.what());
  } catch (...) {
    record_fault(key, "an unknown error");
  }
  return false;
}

}  // namespace ui
