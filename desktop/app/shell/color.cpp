/*
 * Converts colours between RGB, HSL and Oklab and moves them until they stand out enough from a
 * background. Two ways of searching are used: mixing toward a second colour in steps of 0.01, or
 * changing Oklab lightness in steps of 0.002 with the hue kept. Both measure candidates rounded to
 * whole bytes by q8 where the result is to be shown, so that rounding cannot spoil a ratio already
 * reached. Channels, hue, saturation and lightness run from 0 to 1; Oklab hues are in radians.
 */
#include "desktop/app/shell/color.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>

#include <fmt/format.h>

#include "desktop/app/shell/log.hpp"

namespace varlith {

// Snaps to the nearest of the 256 byte steps: 0.5 becomes 128/255, about 0.502.
float q8(float x) {
  x = std::clamp(x, 0.0f, 1.0f);
  return std::round(x * 255.0f) / 255.0f;
}

Rgb3 q8(Rgb3 c) { return {q8(c.r), q8(c.g), q8(c.b)}; }

Rgb3 mix(Rgb3 c, Rgb3 t, float f) { return {c.r + (t.r - c.r) * f, c.g + (t.g - c.g) * f, c.b + (t.b - c.b) * f}; }

Rgb3 rgb_of(std::uint8_t r, std::uint8_t g, std::uint8_t b) { return {r / 255.0f, g / 255.0f, b / 255.0f}; }

Rgb3 rgb_hex(std::uint32_t v) { return rgb_of(std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)); }

Rgb3 hsl_to_rgb(Hsla in) {
  float c = (1 - std::fabs(2 * in.l - 1)) * in.s;
  float h6 = 6 * in.h;
  float x = c * (1 - std::fabs(std::fmod(h6, 2.0f) - 1));
  float m = in.l - c / 2;
  float f = std::floor(h6);
  // A saturating conversion: not a number is sector 0.
  long sector = std::isnan(f) ? 0 : f >= float(INT_MAX) ? INT_MAX : f <= float(INT_MIN) ? INT_MIN : long(f);
  Rgb3 r;
  switch (sector) {
    case 0:
    // A hue of exactly 1 gives sector 6, the same red as hue 0; without this case it would fall to
    // the default branch.
    case 6: r = {c, x, 0}; break;
    case 1: r = {x, c, 0}; break;
    case 2: r = {0, c, x}; break;
    case 3: r = {0, x, c}; break;
    case 4: r = {x, 0, c}; break;
    default: r = {c, 0, x}; break;
  }
  return {std::clamp(r.r + m, 0.0f, 1.0f), std::clamp(r.g + m, 0.0f, 1.0f), std::clamp(r.b + m, 0.0f, 1.0f)};
}

Hsla rgb_to_hsl(Rgb3 c, float alpha) {
  float mx = std::max({c.r, c.g, c.b}), mn = std::min({c.r, c.g, c.b});
  float d = mx - mn, l = (mx + mn) / 2;
  // Black and white have no saturation, and the divisor would be 0 for them.
  float s = (l == 0 || l == 1) ? 0 : l < 0.5f ? d / (2 * l) : d / (2 - 2 * l);
  float h = 0;
  if (d != 0) {
    if (mx == c.r) {
      h = std::fmod((c.g - c.b) / d, 6.0f);
      // Reds that lean to blue come out negative: {1, 0, 0.5} gives -0.5, which becomes 5.5 and
      // then a hue of about 0.917.
      if (h < 0) h += 6;
      h /= 6;
    } else if (mx == c.g) {
      h = ((c.b - c.r) / d + 2) / 6;
    } else {
      h = ((c.r - c.g) / d + 4) / 6;
    }
  }
  return {h, s, l, alpha};
}

// The result keeps the base's alpha. White at alpha 0.25 over opaque black gives a grey of 0.25; a
// fully opaque or fully clear top skips the round trip through RGB.
Hsla composite(Hsla over, Hsla base) {
  if (over.a >= 1) return over;
  if (over.a <= 0) return base;
  Rgb3 o = hsl_to_rgb(over), b = hsl_to_rgb(base);
  float a = over.a;
  Rgb3 r{o.r * a + b.r * (1 - a), o.g * a + b.g * (1 - a), o.b * a + b.b * (1 - a)};
  return rgb_to_hsl(r, base.a);
}

Hsla hsla_of(ui::Color c) { return rgb_to_hsl({c.r, c.g, c.b}, c.a); }

ui::Color color_of(Hsla c) {
  Rgb3 r = hsl_to_rgb(c);
  return {r.r, r.g, r.b, c.a};
}

namespace {
// The two decoders differ in cut-off and precision, so the wcag and srgb ratios of one pair can
// differ slightly; near a limit, compare ratios of the same family only.
float decode_wcag(float c) { return c <= 0.03928f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f); }
double decode_srgb(double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }
}  // namespace

float luminance_wcag(Rgb3 c) { return 0.2126f * decode_wcag(c.r) + 0.7152f * decode_wcag(c.g) + 0.0722f * decode_wcag(c.b); }

double luminance_srgb(Rgb3 c) {
  return 0.2126 * decode_srgb(c.r) + 0.7152 * decode_srgb(c.g) + 0.0722 * decode_srgb(c.b);
}

// The order of the arguments does not matter: the lighter colour goes on top, so the ratio runs
// from 1 to 21.
float contrast_wcag(Rgb3 a, Rgb3 b) {
  float x = luminance_wcag(a), y = luminance_wcag(b);
  return (std::max(x, y) + 0.05f) / (std::min(x, y) + 0.05f);
}

double contrast_srgb(Rgb3 a, Rgb3 b) {
  double x = luminance_srgb(a), y = luminance_srgb(b);
  return (std::max(x, y) + 0.05) / (std::min(x, y) + 0.05);
}

Oklab srgb_to_oklab(Rgb3 c) {
  double r = decode_srgb(c.r), g = decode_srgb(c.g), b = decode_srgb(c.b);
  double l = std::cbrt(0.4122214708 * r + 0.5363325363 * g + 0.0514459929 * b);
  double m = std::cbrt(0.2119034982 * r + 0.6806995451 * g + 0.1073969566 * b);
  double s = std::cbrt(0.0883024619 * r + 0.2817188376 * g + 0.6299787005 * b);
  return {0.2104542553 * l + 0.7936177850 * m - 0.0040720468 * s, 1.9779984951 * l - 2.4285922050 * m + 0.4505937099 * s,
          0.0259040371 * l + 0.7827717662 * m - 0.8086757660 * s};
}

double oklab_chroma(const Oklab& c) { return std::hypot(c.a, c.b); }
double oklab_hue(const Oklab& c) { return std::atan2(c.b, c.a); }

namespace {
struct Linear {
  double r, g, b;
};
// The way back from Oklab: the cubes undo the cube roots of srgb_to_oklab. The channels are linear
// and may lie outside 0..1, which is how callers learn that a colour cannot be shown.
Linear oklch_linear(double L, double C, double h) {
  double a = C * std::cos(h), b = C * std::sin(h);
  double l = L + 0.3963377774 * a + 0.2158037573 * b;
  double m = L - 0.1055613458 * a - 0.0638541728 * b;
  double s = L - 0.0894841775 * a - 1.2914855480 * b;
  l = l * l * l, m = m * m * m, s = s * s * s;
  return {4.0767416621 * l - 3.3077115913 * m + 0.2309699292 * s, -1.2684380046 * l + 2.6097574011 * m - 0.3413193965 * s,
          -0.0041960863 * l - 0.7034186147 * m + 1.7076147010 * s};
}
bool in_gamut(const Linear& c) {
  // The small slack keeps rounding errors at pure black, white or full channels from counting as
  // out of range.
  auto ok = [](double x) { return x >= -0.000001 && x <= 1.000001; };
  return ok(c.r) && ok(c.g) && ok(c.b);
}
float encode(double x) {
  x = std::clamp(x, 0.0, 1.0);
  double e = x <= 0.0031308 ? 12.92 * x : 1.055 * std::pow(x, 0.4166666666666667) - 0.055;
  return q8(float(e));
}
}  // namespace

Oklch oklch_to_srgb(double L, double C, double h) {
  Linear c = oklch_linear(L, C, h);
  bool inside = in_gamut(c);
  if (!inside) {
    // Halves the chroma range, keeping lo at the strongest value found to fit. After 30 rounds a
    // chroma of 0.4 is settled to less than a billionth, with lightness and hue untouched; inside
    // still tells that the colour had to be reduced.
    double lo = 0, hi = C;
    for (int i = 0; i < 30; i++) {
      double mid = (lo + hi) / 2;
      if (in_gamut(oklch_linear(L, mid, h))) lo = mid;
      else hi = mid;
    }
    c = oklch_linear(L, lo, h);
  }
  return {{encode(c.r), encode(c.g), encode(c.b)}, inside};
}

Rgb3 mix_for_contrast(Rgb3 color, Rgb3 toward, Rgb3 background, float min_ratio) {
  auto bytes = [](Rgb3 c) {
    return std::array<double, 3>{std::round(std::clamp(c.r, 0.0f, 1.0f) * 255.0f),
                                 std::round(std::clamp(c.g, 0.0f, 1.0f) * 255.0f),
                                 std::round(std::clamp(c.b, 0.0f, 1.0f) * 255.0f)};
  };
  auto c = bytes(color), t = bytes(toward);
  Rgb3 bg = q8(background);
  // Starts at 0, so a colour that already passes comes back merely rounded. The min makes s land
  // on exactly 1, which ends the loop; toward is then returned even if it misses the ratio.
  for (double s = 0;; s = std::min(1.0, s + 0.01)) {
    auto ch = [&](int i) { return q8(float(std::clamp((c[i] + s * (t[i] - c[i])) / 255.0, 0.0, 1.0))); };
    Rgb3 cand{ch(0), ch(1), ch(2)};
    if (contrast_srgb(cand, bg) >= min_ratio) return cand;
    if (s >= 1) return q8(toward);
  }
}

namespace {
// Each candidate is built from the starting chroma and hue, not from the last rounded colour, so
// rounding errors do not add up. On an early stop the colour is the last one accepted and may miss
// the target, while the returned L is already the refused step.
std::pair<Rgb3, double> adjust_to(Rgb3 color, Rgb3 background, bool lighten, double floor, float target) {
  Oklab o = srgb_to_oklab(color);
  double L = o.L, C = oklab_chroma(o), h = oklab_hue(o);
  Rgb3 current = q8(color);
  while (contrast_wcag(current, background) < target) {
    L += lighten ? 0.002 : -0.002;
    if (L < 0 || L > 1) break;
    Rgb3 cand = oklch_to_srgb(L, C, h).rgb;
    // Fitting into the gamut takes chroma away near black and white; the floor stops the walk
    // before the colour turns too grey. A floor of 0 does not stop it.
    if (oklab_chroma(srgb_to_oklab(cand)) < floor) break;
    current = cand;
  }
  return {current, L};
}
}  // namespace

std::pair<Rgb3, double> adjust_contrast(Rgb3 color, Rgb3 background, bool lighten, double chroma_floor) {
  return adjust_to(color, background, lighten, chroma_floor, 3.0f);
}

std::pair<Rgb3, double> adjust_contrast_text(Rgb3 color, Rgb3 background, bool lighten, double chroma_floor) {
  return adjust_to(color, background, lighten, chroma_floor, 4.5f);
}

// Tells whether the colour, laid at opacity a on each surface, still stands out from that bare
// surface by 3 to 1. No surfaces at all gives true.
bool blend_colors_for_contrast(std::span<const Rgb3> surfaces, Rgb3 color, float a) {
  for (const Rgb3& s : surfaces) {
    Rgb3 laid = q8(Rgb3{s.r + (color.r - s.r) * a, s.g + (color.g - s.g) * a, s.b + (color.b - s.b) * a});
    if (contrast_wcag(laid, s) < 3) return false;
  }
  return true;
}

std::optional<Hsla> override_color(std::optional<Rgb3> color, Rgb3 text, Rgb3 first, Rgb3 second) {
  if (!color) return std::nullopt;
  Rgb3 c = *color;
  // Goes round twice because a shift made for the second background can lose contrast against the
  // first.
  for (Rgb3 bg : {first, second, first, second}) c = mix_for_contrast(c, text, bg, 4.5f);
  return rgb_to_hsl(c, 1);
}

Rgb3 role_color(int index, const std::optional<Rgb3> (&overrides)[3], bool dark, bool lighten, Rgb3 background) {
  static constexpr std::uint32_t defaults[3][2] = {{0xfecdd3, 0x5c1a3a}, {0x4ade80, 0x15602f}, {0xb4c0fd, 0x3730a3}};
  // Has to come before the index reaches either array.
  if (index < 0 || index > 2) panic(fmt::format("role_color has no role {}", index));
  int i = index;
  // An override passes through the same contrast step as a default, so the colour returned may
  // differ from the one set.
  Rgb3 c = overrides[i] ? *overrides[i] : rgb_hex(defaults[i][dark ? 0 : 1]);
  return adjust_contrast_text(q8(c), background, lighten, 0).first;
}

namespace {
// A colour channel that is not a number reads as 0, so no theme makes the
// mix below leave the finite numbers.
float finite_channel(float x) { return std::isfinite(x) ? std::clamp(x, 0.0f, 1.0f) : 0.0f; }
Rgb3 finite_color(Rgb3 c) { return {finite_channel(c.r), finite_channel(c.g), finite_channel(c.b)}; }
}  // namespace

// Moves from the background toward the target until the mix stands out: from black toward white, a
// ratio of 3 is met at about t = 0.35. A start of 1, or one that is not finite, returns the target
// without measuring it.
Hsla mix_for_contrast_hsla(Rgb3 background, Rgb3 target, float start, float min_ratio) {
  Rgb3 bg = q8(finite_color(background)), to = q8(finite_color(target));
  // Kept inside 0..1: a step of 0.01 from far below would never get there.
  float t = std::isfinite(start) ? std::clamp(start, 0.0f, 1.0f) : 1.0f;
  while (t < 1) {
    Rgb3 m = mix(bg, to, t);
    if (contrast_wcag(m, bg) >= min_ratio) return rgb_to_hsl(m, 1);
    t = std::min(t + 0.01f, 1.0f);
  }
  return rgb_to_hsl(to, 1);
}

}  // namespace varlith
