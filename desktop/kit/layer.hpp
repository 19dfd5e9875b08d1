#pragma once
// The dark layer a card stands on over the whole window: it takes every
// press (and hands it to `press`), so only the card can be answered.

#include <string>

#include "desktop/ui/core/window.hpp"

namespace kit {

ui::Element card_layer(std::string id, ui::Element card, ui::MouseListener press);

}  // namespace kit
