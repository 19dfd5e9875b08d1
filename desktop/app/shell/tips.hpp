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
// The same of a text that lives as long as the program (a literal, a
// table's): held by reference, so that a control drawn in every frame
// copies nothing for a tip that is almost never shown.
ui::TooltipBuilder static_tip(std::string_view text);

// A machine's kelm update chip: while it runs (the target version), after
// a failure (its message) and after it was done (the new version).
std::string upgrade_running_tip(std::string_view version);
std::string upgrade_failed_tip(std::string_view message);
std::string upgrade_done_tip(std::string_view version);
// The "more" button of a strip of tabs: "All tabs", "All windows".
std::string all_tip(std::string_view what);

}  // namespace varlith
