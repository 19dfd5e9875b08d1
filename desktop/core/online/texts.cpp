/*
 * Turns state and colour numbers into what the views show: a sentence on the plugin's
 * installation, and RGB values taken from the theme or computed from the palette's layout.
 */
#include "desktop/core/online/texts.hpp"

#include "desktop/core/state/project.hpp"

namespace varlith::core {

using state::ClaudePlugin;
using state::Presence;

// A Claude Code that was not found does not count as missing when the other two parts are present.
// "Not installed" needs all parts to be lacking; every remaining mix names its gaps.
std::string plugin_status_text(const PluginStatus& s) {
  const bool files = s.files == Presence::Present, codex = s.codex == Presence::Present;
  if (files && codex && s.claude == ClaudePlugin::NotFound)
    return "Installed for Codex. Claude Code was not found on this computer, so it has not been given the plugin.";
  if (files && codex && s.claude == ClaudePlugin::Present) return "Installed for Claude Code and Codex.";
  if (!files && !codex && s.claude != ClaudePlugin::Present) return "Not installed.";
  return "Partly installed: missing " + state::join_with_and(state::missing_plugin_parts(s)) + ".";
}

namespace {
Rgb dim(Rgb c) {
  // Scales by about two thirds in integers, widened first because the product outgrows 16 bits:
  // 255 becomes 170.
  auto d = [](std::uint8_t v) { return std::uint8_t(std::uint32_t(v) * 43692 / 65536); };
  return {d(c.r), d(c.g), d(c.b)};
}
std::uint8_t cube_level(unsigned l) { return l == 0 ? 0 : std::uint8_t(55 + 40 * l); }
}  // namespace

Rgb terminal_color_rgb(const TerminalTheme& theme, std::uint16_t color) {
  if (color < 16) return theme.ansi[color];
  if (color < 232) {
    // The 6x6x6 cube, red changing slowest: 208 gives i = 192, so levels 5, 2, 0 and the colour
    // 255, 135, 0.
    unsigned i = color - 16u;
    return {cube_level(i / 36), cube_level((i / 6) % 6), cube_level(i % 6)};
  }
  if (color < 256) {
    // The grey ramp runs from 8 at 232 to 238 at 255.
    auto g = std::uint8_t(8 + 10 * (color - 232u));
    return {g, g, g};
  }
  switch (color) {
    case kBackground: return theme.background;
    case kCursorColor: return theme.cursor;
    case kDimForeground: return dim(theme.foreground);
    default: break;
  }
  // 259 to 266 map to the theme's first eight ANSI colours, so 260 is a dimmed ansi[1].
  if (color >= kDimBlack && color < kDimBlack + 8) return dim(theme.ansi[color - kDimBlack]);
  return theme.foreground;
}

std::optional<std::string> first_output_line(std::string_view bytes) { return state::project::first_text_line(bytes); }

std::optional<Rgb> iterm_ansi_color(const std::map<std::string, Rgb>& colors, std::uint32_t n) {
  auto it = colors.find("Ansi " + std::to_string(n) + " Color");
  if (it == colors.end()) return std::nullopt;
  return it->second;
}

}  // namespace varlith::core
