#pragma once
// The scroll area: a vertical scroll container reporting to a ScrollHandle,
// with an overlay thumb shown while hovered and for a moment after the wheel
// turns; the thumb drags, a press on its track pages.

#include <functional>
#include <string>
#include <vector>

#include "desktop/kit/theme.hpp"
#include "desktop/ui/core/list.hpp"
#include "desktop/ui/core/window.hpp"

namespace kit {

using ScrollHandle = ui::ScrollHandle;

constexpr float scroll_thumb_width = 6;

class ScrollArea {
 public:
  ScrollArea(std::string id, ScrollHandle handle) : id_(std::move(id)), handle_(std::move(handle)) {}
  ScrollArea& child(ui::Element e) { children_.push_back(std::move(e)); return *this; }
  // A scroll container of its own tracking the same handle (a ui::list or
  // ui::uniform_list) stands in for the area's viewport and its children.
  ScrollArea& viewport(ui::Element e) { viewport_ = std::move(e); return *this; }
  // count rows of one height (the given one, or the first row's), only
  // those in view built each frame: a ui::uniform_list stands in for the
  // viewport and its children. The area is then rendered with its window.
  ScrollArea& rows(size_t count, ui::RenderRow row, std::optional<float> row_height = std::nullopt) {
    rows_ = Rows{count, std::move(row), row_height};
    return *this;
  }
  // Called for every wheel turn over the area; the area scrolls as well
  // unless the listener stops propagation.
  ScrollArea& on_wheel(std::function<void(ui::Point, ui::EventContext&)> fn) { on_wheel_ = std::move(fn); return *this; }
  // The outer element carries the id; size it as any div.
  ui::Element render(ui::App& app);
  ui::Element render(ui::AppWindow& w);

 private:
  struct Rows {
    size_t count;
    ui::RenderRow row;
    std::optional<float> height;
  };
  std::optional<Rows> rows_;
  std::string id_;
  ScrollHandle handle_;
  std::vector<ui::Element> children_;
  std::optional<ui::Element> viewport_;
  std::function<void(ui::Point, ui::EventContext&)> on_wheel_;
};

// Where the thumb lies on a track of the given height; empty when nothing
// scrolls.
struct ThumbGeometry {
  float top = 0, height = 0;
};
std::optional<ThumbGeometry> scroll_thumb(const ScrollHandle& h, float track_height);

}  // namespace kit
