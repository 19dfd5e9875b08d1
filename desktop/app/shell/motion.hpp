#pragma once
// Pulsing state dots and reduced motion: VARLITH_REDUCE_MOTION decides when
// it holds a known value, else the desktop's animation setting, read with
// gsettings in the background at most every 2 s. A dot that may not move,
// or whose colour does not pulse, is drawn still with a soft ring.

#include <atomic>
#include <cstdint>
#include <functional>

#include "desktop/app/shell/color.hpp"
#include "desktop/app/shell/palette.hpp"
#include "desktop/ui/core/element.hpp"

namespace varlith {

// 0 no answer yet, 1 animations on, 2 off; written only by the probe.
extern std::atomic<std::uint8_t> desktop_animations;
// Milliseconds since the epoch: when the last probe started, and the last
// paint of a moving dot.
extern std::atomic<std::uint64_t> last_animation_probe;
extern std::atomic<std::uint64_t> last_pulse_paint;

// The wall clock in milliseconds the dots read (0 before the epoch); tests
// put their own in its place, an empty function the system's back.
std::uint64_t motion_now_ms();
void set_motion_clock(std::function<std::uint64_t()> clock);

// How one dot is painted: its colour's alpha factor and whether it rings.
struct PulsePaint {
  float factor = 1;
  bool ring = false;
};
// The decision of pulse_dot for a colour whose pulse floor is known.
PulsePaint pulse_paint(bool pulses, const PulseFloor& floor);
// Milliseconds from `now` (of motion_now_ms) until a pulse's shade next
// changes: every dot steps at the same moments, whatever its floor.
std::uint64_t pulse_next_step_ms(std::uint64_t now);
// The element filled with the state colour (faded by the pulse) and, when
// still though its state pulses, its ring.
ui::Element pulse_dot(ui::Element dot, Hsla colour, bool pulses, ui::App& app);
// Runs `gsettings get org.gnome.desktop.interface enable-animations` (2 s
// at most) and stores what it says.
void probe_gnome_animations();

}  // namespace varlith
