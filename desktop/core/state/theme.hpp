#pragma once
// The stored half of the terminal themes: colour keys, the custom theme as
// the settings keep it, and its JSON object.

#include <array>
#include <cstdint>
#include <vector>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/core/error.hpp"
#include "desktop/core/json/value.hpp"

namespace varlith::core::state {

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};
// "#rrggbb" in lower case.
std::string rgb_text(Rgb c);
// White space around "#rrggbb" (either case) is dropped; anything else is
// no colour.
std::optional<Rgb> parse_hex_color(std::string_view text);

// The 18 interface colour keys, in slot order.
extern const std::array<std::string_view, 18> theme_ui_color_keys;
// "Ansi N Color" with N read as an unsigned number below 16 ("Ansi 07
// Color" too).
bool is_ansi_color_key(std::string_view key);
// One of the 41 colour keys, byte for byte.
bool is_theme_color_key(std::string_view key);

enum class ThemeAppearance : std::uint8_t { Dark, Light };

struct CustomTheme {
  std::string id, name;
  std::map<std::string, Rgb> colors;  // by key bytes
  std::optional<ThemeAppearance> appearance;
  bool operator==(const CustomTheme&) const = default;
};

// "custom-" and a slug of the name: 8 to 40 characters.
std::string custom_theme_id(std::string_view name);
// Without C0, DEL and C1 controls, trimmed, at most 60 characters.
std::string clean_theme_name(std::string_view name);
// "missing Ansi 8 Color, Background Color" when any of the 16 ANSI colours,
// the background or the foreground is absent.
Result<void> check_required_colors(const std::map<std::string, Rgb>& colors);
// "id", "name", "appearance" when set, then the colours in key order.
json::Value theme_to_json(const CustomTheme& t);
// None for a malformed theme, without a reason.
std::optional<CustomTheme> theme_from_json(const json::Object& object);

// ---- The drawn half: themes ready for the terminal and the interface.

// A theme ready for drawing: a plain value whose texts live for the process.
struct TerminalTheme {
  std::array<std::optional<Rgb>, 18> ui;  // in the slot order of theme_ui_color_keys
  std::string_view id, name;
  std::array<Rgb, 16> ansi;
  ThemeAppearance appearance = ThemeAppearance::Dark;
  Rgb background, foreground, cursor, selection;
  bool operator==(const TerminalTheme&) const = default;
};

// "Selection Color", else a quarter of the way from background to foreground.
Rgb selection_color(const CustomTheme& t);
std::array<std::optional<Rgb>, 18> theme_ui_colors(const CustomTheme& t);
// Before the interface defaults.
TerminalTheme resolve_theme(const CustomTheme& t);
// Unset interface slots 0 to 11 filled from the terminal colours.
TerminalTheme fill_ui_defaults(TerminalTheme t);
// Replaces the registered custom themes that theme_by_id searches.
void set_custom_themes(const std::vector<CustomTheme>& themes);
// A built-in, else the first registered custom theme of that id, else
// "varlith"; interface defaults filled.
TerminalTheme theme_by_id(std::string_view id);
// The four built-ins, then the registered custom themes.
std::vector<TerminalTheme> all_themes();
// A text of equal bytes that lives until the process ends.
std::string_view intern_text(std::string_view text);
inline constexpr std::string_view kDefaultThemeId = "varlith";

}  // namespace varlith::core::state
