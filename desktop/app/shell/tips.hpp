#pragma once
// The common tooltip of the app's controls, and the cleaning every label
// from another machine, agent or program goes through before it is shown.

#include <string>
#include <string_view>

#include "desktop/ui/core/app.hpp"
#include "desktop/ui/core/element.hpp"

namespace varlith {

// The text without C0 and C1 controls.
std::string clean_label(std::string_view s);
// The tooltip's box around the text.
ui::Element tip_view(ui::App& app, std::string text);
// The common tooltip showing the text, without C0 and C1 controls.
ui::TooltipBuilder tip_builder(std::string text);

}  // namespace varlith
