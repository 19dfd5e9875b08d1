#pragma once
// A piece of the status bar: it draws itself in the bar, keeps its own
// pop-up, and is told which item the active tab shows whenever that
// changes, so what it says can follow the person's focus. The bar lays its
// pieces out in the order registered: those of the left side, a gap, those
// of the right side, then the pop-ups open over it.

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "desktop/app/workspace/api/item.hpp"

namespace varlith::workspace::api {

enum class StatusSide { left, right };

// The active tab as the status bar sees it: its kind ("term", "settings"…)
// and, for a tab that is not a terminal, its item.
struct ActiveItem {
  std::string_view kind;
  Item* item = nullptr;
};

class StatusItem {
 public:
  virtual ~StatusItem() = default;
  virtual StatusSide side() const { return StatusSide::left; }
  // Its part of the bar; none while it has nothing to show.
  virtual std::optional<ui::Element> render(ItemContext& cx) = 0;
  // Its pop-up over the bar while that is open, placed against the bar; it
  // closes itself (a press outside it, a choice in it).
  virtual std::optional<ui::Element> popup(ItemContext&) { return std::nullopt; }
  virtual void active_item_changed(const ActiveItem&) {}
};
using StatusItemHandle = std::shared_ptr<StatusItem>;

using MakeStatusItem = std::function<StatusItemHandle(ui::App&, const ItemArgs&)>;
// The status bar's pieces of every window, in the order registered.
void register_status_item(ui::App& app, MakeStatusItem make);
std::vector<MakeStatusItem> status_item_makers(ui::App& app);

}  // namespace varlith::workspace::api
