#pragma once
// A modal is a card over the whole window (a question, a code to scan, the
// composer): a view registers it once and the window's modal layer shows the
// open one, one at a time. What a card shows comes from the model; what the
// person answers goes back through the services.

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "desktop/app/workspace/api/item.hpp"

namespace varlith::workspace::api {

class Modal {
 public:
  virtual ~Modal() = default;
  // Its card while it is open; none while it has nothing to show.
  virtual std::optional<ui::Element> render(ItemContext& cx) = 0;
};
using ModalHandle = std::shared_ptr<Modal>;

// A window's modal, made once per window with its services.
using MakeModal = std::function<ModalHandle(ui::App&, const ItemArgs&)>;
// The modals of every window; of those open at once, the one registered
// last is shown.
void register_modal(ui::App& app, MakeModal make);
std::vector<MakeModal> modal_makers(ui::App& app);

}  // namespace varlith::workspace::api
