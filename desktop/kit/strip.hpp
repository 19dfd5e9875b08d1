#pragma once
// Strip overflow: a row of items (a tab strip, say) keeps the widths it
// measured last frame and shows the ones that fit; the rest go behind a
// "more" chip the caller draws.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "desktop/ui/platform/geometry.hpp"

namespace ui {
class AppWindow;
struct FrameNode;
}  // namespace ui

namespace kit {

struct StripEntry {
  std::string key;
  bool in_row = false;
  // What the item's width depends on, when the caller says so.
  std::string inputs;
  bool operator==(const StripEntry&) const = default;
};
// The bounds a strip's row laid itself and its children out at last frame.
struct StripMeasure {
  ui::Rect row;
  std::vector<ui::Rect> children;
};
struct StripState {
  std::shared_ptr<StripMeasure> cell = std::make_shared<StripMeasure>();
  std::vector<StripEntry> entries;
  std::unordered_map<std::string, float> widths;
  // The inputs each width in `widths` was measured with.
  std::unordered_map<std::string, std::string> width_inputs;
  std::optional<float> gap;
  float available = 0;
  std::vector<std::string> keys;
  std::optional<std::size_t> pin;
  std::vector<std::size_t> visible;
  bool hold = false;
  std::size_t hold_count = 0;
  bool changed = false;
  // Where the row stood among the last frame's nodes, looked at first.
  std::size_t row_node = 0;
};
// The more button's width is kept under a key no item key can be.
inline const std::string kMoreKey{"\0more", 5};

std::vector<std::size_t> fit_strip(const std::vector<float>& widths, std::optional<std::size_t> pin, float available,
                                   float gap, float reserve, float more_width);
// The visible items in drawing order; `changed` asks for one more frame.
// Hidden items are entries (to be drawn unseen, for their width) only
// while their width is unknown; given `inputs` (one per key: what the
// width depends on), a width measured with the same inputs is known.
// Given `measure` too (item i's width, made now, or none when it cannot
// be), the items whose width is unknown for their inputs are measured in
// the call instead, as far as a row can reach and the pin, so none waits
// a frame to be drawn unseen.
using StripMeasureFn = std::function<std::optional<float>(std::size_t)>;
std::vector<std::size_t> layout_strip(StripState& s, const std::vector<std::string>& keys,
                                      const std::vector<std::string>& extras, std::optional<std::size_t> pin,
                                      const std::vector<std::string>* inputs = nullptr,
                                      std::optional<float> limit = std::nullopt, const StripMeasureFn* measure = nullptr);
// How many leading items a row can ever show when it is at most `limit`
// wide (its window's width): those that start inside it, an item whose
// width was never measured (or was measured for other inputs) counted at
// the least width an item can have.
// The items past them cannot be shown whatever their widths are, so a
// strip given the limit never draws them to measure them.
std::size_t strip_reach(const StripState& s, const std::vector<std::string>& keys, float limit,
                        const std::vector<std::string>* inputs = nullptr);
// The strip's row as the last frame drew it (by its id, unique in the
// window), its bounds and its children's kept in the cell; none when it
// was not drawn. Looked for where it stood the frame before first: a look
// by id indexes every node of the frame, and a window draws a strip in
// each view's header.
const ui::FrameNode* measure_last_row(StripState& s, const ui::AppWindow& window, const std::string& id);
// No item of a strip is narrower than this: a chip's own padding.
inline constexpr float kLeastItemWidth = 16;

}  // namespace kit
