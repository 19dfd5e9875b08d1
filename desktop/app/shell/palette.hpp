#pragma once
// The derived interface colours every view draws with: the six accents made
// readable on the two common row backgrounds, the pulse floors of state
// dots, the row highlight, and the Palette built from the component theme
// and the terminal theme in effect. The searches are cached per thread,
// keyed bit for bit by their inputs.

#include <array>
#include <optional>
#include <string_view>

#include "desktop/app/shell/color.hpp"
#include "desktop/ui/core/app.hpp"

namespace varlith {

struct DerivedAccents {
  Hsla muted_text, faint_text, teal, teal_dim, attention, error;
};

struct PulseFloor {
  bool pulses = false;
  float floor = 0;  // the lowest alpha of the pulse, when it pulses
  bool operator==(const PulseFloor&) const = default;
};

struct Palette {
  PulseFloor accent_pulse, teal_pulse;
  Hsla background, sidebar, panel, border, hover, selection, text, muted_text, faint_text, accent, focus, teal, agent,
      teal_text, teal_dim, success, attention, error, error_text, coordinator, worker, teammate, subagent;
  std::array<Hsla, 6> machine_colors;
  Hsla session_color;
  float row_step = 0;
  bool dark = true;
  bool operator==(const Palette&) const = default;
};

// The eleven colours by role and the mode the palette starts from.
struct ThemeColors {
  Hsla background, sidebar, panel, border, hover, selection, text, muted_text, accent, agent, success, error;
  bool dark = true;
};
ThemeColors theme_colors(ui::App& app);

DerivedAccents derived_accents(ui::App& app);
DerivedAccents derived_accents(const ThemeColors& t);
std::array<Rgb3, 5> pulse_surfaces(bool dark, Rgb3 background, Rgb3 sidebar, Rgb3 panel, Rgb3 text);
PulseFloor pulse_floor(const Palette& p, Hsla color);
Hsla row_highlight_color(const Palette& p);
// The raised sidebar surface: the base surface moved 0.11 toward white
// (0.08 toward black in light appearance), then the raise amount further.
inline Hsla raised_surface_color(const Palette& p) { return row_highlight_color(p); }

// The Palette of rows drawn on the raised surface: the secondary and muted
// texts, the working, fourth and attention accents, the subagent and the
// sidebar text colours mixed toward the text until they read on it. A type
// of its own, so that a raised Palette is never raised again.
struct RaisedPalette {
  Palette palette;
  Hsla surface;  // the raised surface the colours read on
};
RaisedPalette readable_color(const Palette& p);

// The row step test: whether the text reads at 4.5 on the raised sidebar
// pushed n/200 toward the target, and that t.
struct StepContext {
  Rgb3 text, raised;
  bool dark;
};
std::pair<bool, float> text_reads_on_step(const StepContext& cx, int n);

Palette palette(ui::App& app);
// The same from given inputs: the component theme's colours, the terminal
// theme's id and its six optional role colours (coordinator, worker, team,
// subagent, session, warning).
Palette palette_from(const ThemeColors& t, std::string_view theme_id, const std::array<std::optional<Rgb3>, 6>& roles);

// The colour of a role other views name: the Palette's field names and
// their aliases ("bar" is the sidebar, "surface" the panel, "danger" the
// error colour…). None for a role that has no field.
std::optional<Hsla> palette_role(const Palette& p, std::string_view role);

// The colour of an agent's state word: done in the success colour, lost and
// error in the danger colour, working and running in the teal, waiting in
// the attention colour; any other word in the muted text colour.
Hsla state_color(std::string_view state, const Palette& p);

}  // namespace varlith
