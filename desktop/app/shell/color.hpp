#pragma once
// The colour maths every derived colour is made with: 8-bit steps, mixing,
// HSL and RGB, compositing, the two luminance forms and the contrast ratio,
// OKLab and OKLCh with the way a colour outside sRGB is brought inside, and
// the searches that make a colour readable on a background.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "desktop/ui/platform/geometry.hpp"

namespace varlith {

// Hue in turns, saturation, lightness and alpha, each 0 to 1.
struct Hsla {
  float h = 0, s = 0, l = 0, a = 0;
  bool operator==(const Hsla&) const = default;
};
struct Rgb3 {
  float r = 0, g = 0, b = 0;
  bool operator==(const Rgb3&) const = default;
};
struct Oklab {
  double L = 0, a = 0, b = 0;
};

inline constexpr Rgb3 kWhite{1, 1, 1};
inline constexpr Rgb3 kBlack{0, 0, 0};

// Clamped to 0..1, times 255, rounded half away from zero, over 255.
float q8(float x);
Rgb3 q8(Rgb3 c);
Rgb3 mix(Rgb3 c, Rgb3 target, float t);
Rgb3 rgb_of(std::uint8_t r, std::uint8_t g, std::uint8_t b);
Rgb3 rgb_hex(std::uint32_t rrggbb);
// Each channel clamped to 0..1; alpha is left aside.
Rgb3 hsl_to_rgb(Hsla c);
Hsla rgb_to_hsl(Rgb3 c, float alpha = 1);
// over drawn on base, the framework's blend.
Hsla composite(Hsla over, Hsla base);
// Both directions between the framework's colour and ours.
Hsla hsla_of(ui::Color c);
ui::Color color_of(Hsla c);

// WCAG form: single precision, threshold 0.03928.
float luminance_wcag(Rgb3 c);
// sRGB form: double precision, threshold 0.04045.
double luminance_srgb(Rgb3 c);
// (lighter + 0.05) / (darker + 0.05).
float contrast_wcag(Rgb3 a, Rgb3 b);
double contrast_srgb(Rgb3 a, Rgb3 b);

Oklab srgb_to_oklab(Rgb3 c);
double oklab_chroma(const Oklab& c);
double oklab_hue(const Oklab& c);
struct Oklch {
  Rgb3 rgb;     // in gamut, in 8-bit steps
  bool inside;  // the colour asked for was in gamut
};
Oklch oklch_to_srgb(double L, double C, double h);

// Mixed toward `toward` in steps of 1% until it reads at min_ratio on the
// background (sRGB luminance); `toward` itself when nothing short of it
// does. In 8-bit steps.
Rgb3 mix_for_contrast(Rgb3 color, Rgb3 toward, Rgb3 background, float min_ratio);
// The background mixed toward the target from `start` in steps of 0.01
// until it reads at min_ratio on the background; the target at the end.
// Finite for any input.
Hsla mix_for_contrast_hsla(Rgb3 background, Rgb3 target, float start, float min_ratio);
// OKLab lightness moved by 0.002 until the colour reads at 3 (WCAG form);
// stops at the ends of lightness or below the chroma floor. The colour and
// the last lightness.
std::pair<Rgb3, double> adjust_contrast(Rgb3 color, Rgb3 background, bool lighten, double chroma_floor);
// The same to 4.5.
std::pair<Rgb3, double> adjust_contrast_text(Rgb3 color, Rgb3 background, bool lighten, double chroma_floor);
// Whether the colour laid at alpha a over each surface still reads at 3
// against it; stops at the first that does not.
bool blend_colors_for_contrast(std::span<const Rgb3> surfaces, Rgb3 color, float a);
// An 8-bit colour mixed toward text until it reads at 4.5 on the two
// backgrounds, twice over; none stays none.
std::optional<Hsla> override_color(std::optional<Rgb3> color, Rgb3 text, Rgb3 first, Rgb3 second);
// Coordinator (0), worker (1) or teammate (2): the theme's colour or the
// default of the mode, made readable at 4.5 on the background.
Rgb3 role_color(int index, const std::optional<Rgb3> (&overrides)[3], bool dark, bool lighten, Rgb3 background);

}  // namespace varlith
