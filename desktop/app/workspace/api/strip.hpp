#pragma once
// A strip is a view drawn across the bottom of the content column, under
// the pane area (the CI strip): it draws itself, knowing the window's width
// and the sidebar's width as shown, and draws nothing when it has nothing
// to say.

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "desktop/app/workspace/api/item.hpp"

namespace varlith::workspace::api {

class Strip {
 public:
  virtual ~Strip() = default;
  // `sidebar_width` is 0 while the sidebar is hidden.
  virtual std::optional<ui::Element> render(ItemContext& cx, float window_width, float sidebar_width) = 0;
};
using StripHandle = std::shared_ptr<Strip>;

using MakeStrip = std::function<StripHandle(ui::App&, const ItemArgs&)>;
// The strips of every window, top to bottom in the order registered.
void register_strip(ui::App& app, MakeStrip make);
std::vector<MakeStrip> strip_makers(ui::App& app);

}  // namespace varlith::workspace::api
