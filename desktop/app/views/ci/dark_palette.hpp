#pragma once
// A dark palette of fixed colours for the CI tests and benchmarks, so what
// they measure does not follow the theme in effect.

#include "desktop/app/shell/palette.hpp"

namespace varlith::ci_board {

inline Palette dark_palette() {
  Palette p;
  p.background = rgb_to_hsl(rgb_hex(0x111318));
  p.hover = rgb_to_hsl(rgb_hex(0xffffff), 0.06f);
  p.text = rgb_to_hsl(rgb_hex(0xe6e6e6));
  p.muted_text = rgb_to_hsl(rgb_hex(0x5a5f6a));
  p.faint_text = rgb_to_hsl(rgb_hex(0x3a3f4a));
  p.success = rgb_to_hsl(rgb_hex(0x1f6f3a));
  p.error = rgb_to_hsl(rgb_hex(0xff6b6b));
  p.teal = rgb_to_hsl(rgb_hex(0x2dd4bf));
  p.accent = p.teal;
  return p;
}

}  // namespace varlith::ci_board
