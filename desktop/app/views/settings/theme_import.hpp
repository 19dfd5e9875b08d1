#pragma once
// Theme files turned into custom themes: our own theme JSON (and a JSON
// object in iTerm2's key names), iTerm2's .itermcolors property lists and
// Windows Terminal colour schemes, told apart by their content.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <pugixml.hpp>

#include "desktop/core/error.hpp"
#include "desktop/core/json/value.hpp"
#include "desktop/core/state/theme.hpp"

namespace varlith {

using varlith::core::state::CustomTheme;
using varlith::core::state::Rgb;

// The theme of a file's bytes; the file name (folders in front allowed)
// names it when the file does not. The error's chain is what the user sees.
varlith::core::Result<CustomTheme> import_theme(std::string_view bytes, std::string_view file_name);
// An iTerm2 colour dictionary's members as JSON values.
varlith::core::Result<Rgb> parse_color_dict(const varlith::core::json::Object& members);
// A property-list dict's (key, value element) pairs in document order.
std::vector<std::pair<std::string, pugi::xml_node>> plist_dict_entries(pugi::xml_node dict);

}  // namespace varlith
