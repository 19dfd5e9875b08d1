#pragma once
// The cards over the window as the workspace's flows keep them: each card's
// record published to the model, where the cards view reads it, and what
// the person answers on a card handed back to the flow that asked.

#include <optional>
#include <string>
#include <string_view>

#include "desktop/app/features/account/account.hpp"
#include "desktop/app/model/cards.hpp"
#include "desktop/ui/core/app.hpp"

namespace varlith::workspace {

class Workspace;
class ModalLayer;
using Cx = ui::Context<Workspace>;

// Where each card's answers go (api::Services::answer_card).
void route_card_answers(ModalLayer& layer);

}  // namespace varlith::workspace
