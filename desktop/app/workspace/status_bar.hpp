#pragma once
// The status bar of a window: the pieces the views registered, made for this
// window in the order registered, and the row they are laid out in.

#include <vector>

#include "desktop/app/shell/palette.hpp"
#include "desktop/app/workspace/api/status_item.hpp"

namespace varlith::workspace {

class StatusBar {
 public:
  // This window's pieces, one from each maker registered; the ones before
  // are dropped.
  void host(ui::App& app, const api::ItemArgs& args);
  const std::vector<api::StatusItemHandle>& items() const { return items_; }
  // Every piece hears which item the active tab shows now.
  void active_item_changed(const api::ActiveItem& active) const;
  // The row: the pieces of the left side, a gap, those of the right side,
  // then their pop-ups over it.
  ui::Element render(api::ItemContext& cx, const Palette& p) const;

 private:
  std::vector<api::StatusItemHandle> items_;
};

}  // namespace varlith::workspace
