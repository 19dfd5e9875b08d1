#pragma once
// What the pane area keeps between frames: the drag under way (a divider,
// the sidebar's edge), whether the left button is held, each local view's
// last steady layout and window strip, each header's buttons and each
// pane's listeners.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "desktop/app/machine/layouts.hpp"
#include "desktop/app/workspace/api/window_strip.hpp"
#include "desktop/kit/strip.hpp"

namespace varlith::workspace {

// The buttons of a view's header as last built, with what they were built
// from (pane_header.cpp).
struct HeaderButtons;

// A split's box and dividers as last built (panes.cpp), by the split's
// tab and path; found by a path in place, without a key made for it.
struct KeptSplit;
struct KeptSplitKey {
  std::size_t tab = 0;
  std::vector<std::uint64_t> path;
};
struct KeptSplitPlace {
  std::size_t tab = 0;
  const std::vector<std::uint64_t>& path;
};
inline bool operator<(const KeptSplitKey& a, const KeptSplitKey& b) {
  return std::tie(a.tab, a.path) < std::tie(b.tab, b.path);
}
inline bool operator<(const KeptSplitKey& a, const KeptSplitPlace& b) {
  return a.tab < b.tab || (a.tab == b.tab && a.path < b.path);
}
inline bool operator<(const KeptSplitPlace& a, const KeptSplitKey& b) {
  return a.tab < b.tab || (a.tab == b.tab && a.path < b.path);
}
struct KeptSplitEntry {
  // Never changed in place: a copy of the pane area's state may hold the same.
  std::shared_ptr<const KeptSplit> split;
  std::uint64_t drawn_in = 0;  // the last frame that drew it
};

// ---- Drags

struct SidebarDrag {};
struct DividerDrag {
  std::size_t tab = 0;
  std::vector<std::uint64_t> path;
  std::vector<float> ratios;  // the split's, as they were at the press
  std::size_t divider = 0;    // the child before the divider
  float start = 0;            // along the split's axis, window pixels
};
using SplitDrag = std::variant<std::monostate, SidebarDrag, DividerDrag>;

struct PaneState {
  SplitDrag split_drag;
  // Whether the left button went down in the window and has not come up:
  // the platform's moves do not say.
  bool left_held = false;
  // A row drag that is not the framework's own (desk-workspace drives one).
  bool row_drag = false;
  // The last steady layout seen, or put back, of each local view's window.
  std::map<std::uint32_t, machine::AppliedLayout> applied_layouts;
  // Each session view's window strip, by view id.
  std::map<std::uint32_t, kit::StripState> window_strips;
  // What the strips' controls reach the window through, made with the first.
  std::shared_ptr<api::WindowStripHost> strip_host;
  // Each session view's header buttons, by view id: a frame of many views
  // would otherwise build every header's thirty elements anew. The count
  // is of the times any were built.
  std::map<std::uint32_t, std::shared_ptr<HeaderButtons>> header_buttons;
  std::uint64_t header_buttons_built = 0;
  // Each view's pane listeners (the press that focuses it, the rows dropped
  // on it), which hold nothing but the view's id: made once per view.
  std::map<std::uint32_t, std::shared_ptr<ui::Listeners>> pane_listeners;
  // Each split's box (which records its bounds for the drags) and its
  // dividers, by tab and path, as last drawn: made anew when the split's
  // direction, ratios or colours change, and forgotten when a frame does
  // not draw the split. The count is of the times any were made.
  std::map<KeptSplitKey, KeptSplitEntry, std::less<>> kept_splits;
  std::uint64_t split_frame = 0, splits_built = 0;
};

}  // namespace varlith::workspace
