#pragma once
// What desk-workspace reads of the cards: the project card as it reads,
// its state, lines and buttons, in the `state` read.

#include "desktop/app/workspace/api/seams.hpp"

namespace varlith::cards {

void add_card_seams(workspace::api::seams::Host& s);

}  // namespace varlith::cards
