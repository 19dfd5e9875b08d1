#pragma once
// What the program carries besides text: the command icons (kelm's own
// table), the OS logos, the spinner, the logo image and the built-in faces;
// the asset source the framework asks for images by path, the terminal
// font.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "desktop/core/json/reader.hpp"
#include "desktop/ui/core/app.hpp"
#include "desktop/ui/render/image.hpp"
#include "desktop/ui/text/text.hpp"

namespace varlith {

using IconMap = std::unordered_map<std::string, std::string>;

// The bytes of a known asset path, none for any other.
std::optional<std::string> load_asset(std::string_view path);
// Only the command icon folder lists.
std::vector<std::string> list_assets(std::string_view path);
const IconMap& command_icon_map();
const IconMap& os_logo_map();
// One JSON object of strings and nothing after it but white space.
varlith::core::json::Result<IconMap> parse_icon_map(std::string_view text);
// The document served for one stored drawing.
std::string icon_document(std::string_view path_data);
// The logo, decoded once and shared.
std::shared_ptr<const ui::Image> logo_image();
ui::Font terminal_font(std::string family, bool bold, bool italic);
// Text shown as code or as the terminal shows it: the family chosen in the
// settings, then the faces the terminal falls back to.
ui::StyleRefinement terminal_face(std::string family);

// The terminal faces, then the interface faces, each batch on its own; a
// refused batch is a WARN line.
void register_fonts(ui::App& app);

inline constexpr std::string_view kSpinner =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 12 12\"><path d=\"M6 1.25 A4.75 4.75 0 1 1 1.25 6\" "
    "fill=\"none\" stroke=\"#000\" stroke-width=\"2\"/></svg>";

}  // namespace varlith
