/*
 * Ties each pop-up to its open state in the pane group, and gives the outside-press handler a
 * callback that closes it.
 */
#include "desktop/app/workspace/popups.hpp"

#include "desktop/kit/popups.hpp"

namespace varlith::workspace {

bool close_popup(PaneGroup& group, Popup which) {
  switch (which) {
    case Popup::tab_list: return close_open(group.tab_list_open);
    case Popup::window_list: return close_open(group.window_list_open);
  }
  return false;
}

ui::Element&& close_on_outside_press(ui::Element&& popup, ui::WeakEntity<Workspace> weak, Popup which) {
  // The callback copies `which`, as a press comes after this call returns.
  return closed_by_outside_press(std::move(popup), std::move(weak),
                                 [which](Workspace& w) { return close_popup(w.group, which); });
}

}  // namespace varlith::workspace
