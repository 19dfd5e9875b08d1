#pragma once
// Small texts and colours the views share: the install sentence of kelm's
// orchestration skills, a terminal colour as the theme's RGB, the first
// meaningful line of a program's output, and an imported colour file's ANSI
// entry.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/core/state/helpers.hpp"
#include "desktop/core/state/theme.hpp"

namespace varlith::core {

using state::PluginStatus;
using state::Rgb;
using state::TerminalTheme;

// Colours 0 to 255 of the palette, then the named ones.
enum NamedColor : std::uint16_t {
  kForeground = 256,
  kBackground = 257,
  kCursorColor = 258,
  kDimBlack = 259,  // to dim white, 266
  kBrightForeground = 267,
  kDimForeground = 268,
};

std::string plugin_status_text(const PluginStatus& s);
// Colours above 268 read as the foreground.
Rgb terminal_color_rgb(const TerminalTheme& theme, std::uint16_t color);
std::optional<std::string> first_output_line(std::string_view bytes);
std::optional<Rgb> iterm_ansi_color(const std::map<std::string, Rgb>& colors, std::uint32_t n);

}  // namespace varlith::core
