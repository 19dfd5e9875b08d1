/*
 * Turns the current theme's base colours and optional role overrides into the colours the app
 * paints with, moving text colours towards a contrast ratio on the surfaces behind them. palette
 * gathers the inputs and palette_from works in a fixed order: accents, row step, role colours,
 * machine colours, pulse floors, where later stages read fields that earlier ones set. The costly
 * stages keep their last result per thread, keyed by their inputs, so an input added to such a
 * stage must join its key too. The remaining functions look colours up in a finished palette or
 * adapt one to a raised surface.
 */
#include "desktop/app/shell/palette.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <utility>

#include "desktop/app/shell/themes.hpp"
#include "desktop/kit/theme.hpp"

namespace varlith {

namespace {

// One entry per thread: the key of the last computation, bit for bit.
template <size_t N, class V>
struct OneEntry {
  // Before the first store the key stands for no computation, so a hit needs this flag as well as
  // equal words.
  bool has = false;
  std::array<uint32_t, N> key{};
  V value{};
  bool hit(const std::array<uint32_t, N>& k) const { return has && key == k; }
  void store(const std::array<uint32_t, N>& k, V v) {
    has = true;
    key = k;
    value = std::move(v);
  }
};

// Writes through a bare pointer with no bound, so the array size must match what is added: one
// word for a bool or float, three for bytes, four for an Hsla or an optional colour. The accents'
// key is 1 + 7 × 4 = 29.
struct KeyWriter {
  uint32_t* at;
  // Bits are compared, not values: a NaN still matches itself, and 0.0 against -0.0 costs just a
  // recomputation.
  void add(float f) { *at++ = std::bit_cast<uint32_t>(f); }
  void add(bool b) { *at++ = b ? 1 : 0; }
  void add(const Hsla& c) {
    add(c.h), add(c.s), add(c.l), add(c.a);
  }
  // Colours that round to the same 8-bit channels share a key; the callers pass surfaces that have
  // been through q8.
  void bytes(Rgb3 c) {
    *at++ = uint32_t(std::lround(c.r * 255)), *at++ = uint32_t(std::lround(c.g * 255)), *at++ = uint32_t(std::lround(c.b * 255));
  }
  // Presence has its own word, so an absent override differs from one that equals the default
  // colour.
  void add(const std::optional<Rgb3>& c) {
    add(c.has_value());
    Rgb3 v = c.value_or(Rgb3{});
    add(v.r), add(v.g), add(v.b);
  }
};
// Words the parts do not fill stay zero; some callers complete them afterwards with a KeyWriter
// set at the right offset.
template <size_t N, class... A>
std::array<uint32_t, N> make_key(const A&... parts) {
  std::array<uint32_t, N> k{};
  KeyWriter w{k.data()};
  (w.add(parts), ...);
  return k;
}

// The alpha is lost here, so a translucent colour has to be composited over its background first.
Rgb3 rgb(const Hsla& c) { return hsl_to_rgb(c); }
Rgb3 target_of(bool dark) { return dark ? kWhite : kBlack; }
Rgb3 raised_sidebar(const Hsla& sidebar, bool dark) { return q8(mix(q8(rgb(sidebar)), target_of(dark), dark ? 0.11f : 0.08f)); }
Rgb3 lift(Rgb3 c, bool dark) { return dark ? mix(c, kWhite, 0.04f) : mix(c, kBlack, 0.03f); }

// Finds how far a dot may fade by walking down from full strength in hundredths and stopping at
// the first failure: if 63 passes and 62 fails, the floor is 0.63. Levels below that failure are
// not tried, so everything from the floor up has passed.
PulseFloor compute_pulse(std::span<const Rgb3> surfaces, Rgb3 dot) {
  if (!blend_colors_for_contrast(surfaces, dot, 1.0f)) return {false, 0};
  for (int k = 99; k >= 0; k--) {
    if (!blend_colors_for_contrast(surfaces, dot, float(k) / 100.0f)) {
      // Full strength passes but one step down fails, which leaves no room to pulse.
      if (k == 99) return {false, 0};
      return {true, float(k + 1) / 100.0f};
    }
  }
  return {true, 0};
}

Hsla hsl_hex(uint32_t v) { return rgb_to_hsl(rgb_hex(v), 1); }

}  // namespace

ThemeColors theme_colors(ui::App& app) {
  const kit::Theme& t = kit::theme(app);
  // Filled by position, so this order must follow the fields of ThemeColors; two swapped colours
  // would still compile.
  return {hsla_of(t.background), hsla_of(t.sidebar),    hsla_of(t.secondary),        hsla_of(t.border),
          hsla_of(t.list_hover), hsla_of(t.list_active), hsla_of(t.foreground),      hsla_of(t.muted_foreground),
          hsla_of(t.primary),    hsla_of(t.warning),     hsla_of(t.success),         hsla_of(t.danger),
          t.mode == kit::Mode::dark};
}

DerivedAccents derived_accents(const ThemeColors& t) {
  // There is a single entry, so two themes used in turn on one thread recompute at each switch.
  thread_local OneEntry<29, DerivedAccents> cache;
  auto key = make_key<29>(t.dark, t.background, t.hover, t.sidebar, t.text, t.muted_text, t.agent, t.error);
  if (cache.hit(key)) return cache.value;
  Rgb3 bg = rgb(t.background);
  Rgb3 hover = rgb(composite(t.hover, t.background));
  Rgb3 raised = raised_sidebar(t.sidebar, t.dark);
  Rgb3 text = rgb(t.text);
  auto four = [&](Rgb3 c, float ratio) {
    // Each pass starts from the colour the last one left. The second round checks hover again
    // after the raised surface may have moved the colour.
    for (Rgb3 surface : {hover, raised, hover, raised}) c = mix_for_contrast(c, text, surface, ratio);
    return c;
  };
  // The dim teal and the error text are fitted to the hovered background alone.
  auto one = [&](Rgb3 c, float ratio) { return mix_for_contrast(c, text, hover, ratio); };
  Rgb3 muted_over = rgb(composite(t.muted_text, t.background));
  Rgb3 teal0 = t.dark ? rgb_of(140, 222, 226) : q8(oklch_to_srgb(0.40, 0.08, 3.490658503988659).rgb);
  Rgb3 muted = four(q8(muted_over), 4.5f);
  // Mixed from the muted colour before its contrast fit, whereas the dim teal below starts from
  // the fitted teal.
  Rgb3 faint = four(q8(mix(bg, muted_over, 0.85f)), 3.5f);
  Rgb3 attention = four(q8(rgb(composite(t.agent, t.background))), 4.5f);
  Rgb3 teal = four(teal0, 4.5f);
  Rgb3 teal_dim = one(q8(mix(bg, teal, 0.6f)), 3.0f);
  Rgb3 error = one(q8(rgb(composite(t.error, t.background))), 4.5f);
  DerivedAccents a{rgb_to_hsl(muted), rgb_to_hsl(faint),     rgb_to_hsl(teal),
                   rgb_to_hsl(teal_dim), rgb_to_hsl(attention), rgb_to_hsl(error)};
  cache.store(key, a);
  return a;
}

DerivedAccents derived_accents(ui::App& app) { return derived_accents(theme_colors(app)); }

// The surfaces a pulsing dot is tested against. pulse_floor and palette_from both take them from
// here, so a floor computed on demand agrees with a stored one.
std::array<Rgb3, 5> pulse_surfaces(bool dark, Rgb3 background, Rgb3 sidebar, Rgb3 panel, Rgb3 text) {
  return {q8(sidebar), q8(lift(q8(sidebar), dark)), q8(panel), q8(mix(q8(panel), text, 0.08f)), q8(lift(q8(background), dark))};
}

// The accent and the plain teal have floors stored in the palette. Any other colour is computed
// anew on each call, at up to 101 blends.
PulseFloor pulse_floor(const Palette& p, Hsla color) {
  auto same = [](const Hsla& a, const Hsla& b) {
    return std::bit_cast<uint32_t>(a.h) == std::bit_cast<uint32_t>(b.h) &&
           std::bit_cast<uint32_t>(a.s) == std::bit_cast<uint32_t>(b.s) &&
           std::bit_cast<uint32_t>(a.l) == std::bit_cast<uint32_t>(b.l) &&
           std::bit_cast<uint32_t>(a.a) == std::bit_cast<uint32_t>(b.a);
  };
  if (same(color, p.accent)) return p.accent_pulse;
  if (same(color, p.teal)) return p.teal_pulse;
  auto surfaces = pulse_surfaces(p.dark, rgb(p.background), rgb(p.sidebar), rgb(p.panel), rgb(p.text));
  return compute_pulse(surfaces, q8(rgb(color)));
}

// Reads only sidebar, dark and row_step, which lets palette_from call it on a palette still being
// filled.
Hsla row_highlight_color(const Palette& p) {
  Rgb3 raised = raised_sidebar(p.sidebar, p.dark);
  return rgb_to_hsl(q8(mix(raised, target_of(p.dark), p.row_step)), 1);
}

RaisedPalette readable_color(const Palette& p) {
  RaisedPalette out{p, raised_surface_color(p)};
  Rgb3 surface = q8(rgb(out.surface));
  Rgb3 text = rgb(p.text);
  // The result is opaque: the colour's own alpha is dropped, not blended in.
  auto reads = [&](Hsla c, float ratio) { return rgb_to_hsl(mix_for_contrast(rgb(c), text, surface, ratio), 1); };
  Palette& r = out.palette;
  r.muted_text = reads(p.muted_text, 4.5f);
  r.faint_text = reads(p.faint_text, 3.5f);
  r.teal_text = reads(p.teal_text, 4.5f);
  r.teal_dim = reads(p.teal_dim, 3.0f);
  r.attention = reads(p.attention, 4.5f);
  r.subagent = reads(p.subagent, 4.5f);
  // The sidebar text keeps its alpha, and stays as it is when it is the text.
  if (p.session_color != p.text)
    r.session_color = rgb_to_hsl(mix_for_contrast(rgb(p.session_color), text, surface, 4.5f), p.session_color.a);
  return out;
}

// Steps count in two-hundredths of the way to white or black: n = 36 gives 0.18. The step is
// returned even when the text does not read on it.
std::pair<bool, float> text_reads_on_step(const StepContext& cx, int n) {
  float t = float(n) / 200.0f;
  Rgb3 c = q8(mix(cx.raised, target_of(cx.dark), t));
  return {contrast_wcag(cx.text, c) >= 4.5f, t};
}

// The role slots are, in order, coordinator, worker, teammate, subagent, session colour and
// attention; an empty slot takes a derived colour.
Palette palette_from(const ThemeColors& t, std::string_view id, const std::array<std::optional<Rgb3>, 6>& roles) {
  Palette p;
  p.background = t.background, p.sidebar = t.sidebar, p.panel = t.panel, p.border = t.border, p.hover = t.hover;
  p.selection = t.selection, p.text = t.text, p.accent = t.accent, p.agent = t.agent, p.success = t.success;
  p.error = t.error, p.dark = t.dark;
  DerivedAccents a = derived_accents(t);
  p.muted_text = a.muted_text, p.faint_text = a.faint_text, p.teal_text = a.teal, p.teal_dim = a.teal_dim;
  p.error_text = a.error;

  p.focus = id == "varlith" ? hsl_hex(0x6ef6f4) : id == "light" ? hsl_hex(0x045553) : t.accent;
  // This teal skips the contrast fit that teal_text gets; state_color gives it to working and
  // running states.
  Rgb3 teal = t.dark ? rgb_of(140, 222, 226) : oklch_to_srgb(0.40, 0.08, 3.490658503988659).rgb;
  p.teal = rgb_to_hsl(q8(teal), 1);

  Rgb3 raised = raised_sidebar(t.sidebar, t.dark);
  {
    thread_local OneEntry<9, float> cache;
    auto key = make_key<9>(t.dark, t.sidebar, t.text);
    if (!cache.hit(key)) {
      StepContext cx{q8(rgb(t.text)), raised, t.dark};
      int start = t.dark ? 36 : 28;
      std::optional<float> step;
      // Goes from the strongest step down, so the first that reads is the most visible highlight
      // that keeps the text at 4.5.
      for (int n = start; n >= 1 && !step; n--)
        if (auto [ok, s] = text_reads_on_step(cx, n); ok) step = s;
      // With no step from 1 up readable, the plain raised surface is used if it reads. If that
      // fails too, the full step is taken: 0.18 in dark, 0.14 in light.
      if (!step) step = text_reads_on_step(cx, 0).first ? 0.0f : float(start) / 200.0f;
      cache.store(key, *step);
    }
    p.row_step = cache.value;
  }
  // Needs the row_step set just above; the role and machine colours are fitted to this row.
  Rgb3 row = rgb(row_highlight_color(p));
  Rgb3 row8 = q8(row);

  {
    thread_local OneEntry<16, std::array<Hsla, 3>> cache;
    auto key = make_key<16>(t.dark, roles[0], roles[1], roles[2]);
    // The parts above fill 1 + 3 × 4 = 13 words, so the row's three bytes start at index 13.
    KeyWriter{key.data() + 13}.bytes(row8);
    if (!cache.hit(key)) {
      const std::optional<Rgb3> overrides[3] = {roles[0], roles[1], roles[2]};
      Rgb3 coord = role_color(0, overrides, t.dark, t.dark, row8);
      Rgb3 worker = role_color(1, overrides, t.dark, t.dark, row8);
      Rgb3 team = role_color(2, overrides, t.dark, t.dark, row8);
      if (!roles[0]) {
        // The default coordinator colour is kept apart from the worker's.
        Oklab o = srgb_to_oklab(coord);
        double L = o.L, C = oklab_chroma(o), h = oklab_hue(o), step = t.dark ? 0.002 : -0.002;
        Rgb3 current = q8(coord);
        float lw = luminance_wcag(worker);
        // Moves the lightness by 0.002 a turn, up in dark and down in light, until the coordinator
        // is on that side of the worker with a ratio of 1.2. Luminances 0.5 and 0.4 give 0.55 /
        // 0.45, about 1.22, which is enough.
        for (;;) {
          float lc = luminance_wcag(current);
          float ratio = (std::max(lc, lw) + 0.05f) / (std::min(lc, lw) + 0.05f);
          if (ratio >= 1.2f && (t.dark ? lc >= lw : lc <= lw)) break;
          L += step;
          // Bounds the loop: past black or white, or once the candidate has gone nearly grey, the
          // last colour kept stands even if the ratio was not reached.
          if (L < 0 || L > 1) break;
          Rgb3 cand = oklch_to_srgb(L, C, h).rgb;
          if (oklab_chroma(srgb_to_oklab(cand)) < 0.03) break;
          current = cand;
        }
        coord = current;
      }
      cache.store(key, {rgb_to_hsl(coord), rgb_to_hsl(worker), rgb_to_hsl(team)});
    }
    p.coordinator = cache.value[0], p.worker = cache.value[1], p.teammate = cache.value[2];
  }

  {
    Rgb3 hover = q8(rgb(composite(t.hover, t.background)));
    thread_local OneEntry<22, std::array<std::optional<Hsla>, 3>> cache;
    auto key = make_key<22>(roles[3], roles[4], roles[5], t.text);
    // Three overrides and the text take 4 × 4 = 16 words; hover and raised add three each, for 22.
    KeyWriter w{key.data() + 16};
    w.bytes(hover);
    w.bytes(raised);
    if (!cache.hit(key)) {
      Rgb3 text = rgb(t.text);
      cache.store(key, {override_color(roles[3], text, hover, raised), override_color(roles[4], text, hover, raised),
                        override_color(roles[5], text, hover, raised)});
    }
    // The fallbacks are applied outside the cache because the muted text and derived attention
    // depend on colours missing from its key.
    p.subagent = cache.value[0].value_or(p.muted_text);
    p.session_color = cache.value[1].value_or(p.text);
    p.attention = cache.value[2].value_or(a.attention);
  }

  {
    thread_local OneEntry<4, std::array<Hsla, 6>> cache;
    auto key = make_key<4>(t.dark);
    KeyWriter{key.data() + 1}.bytes(row8);
    if (!cache.hit(key)) {
      // Hues in radians. The six colours share lightness and chroma before the contrast fit, so
      // hue alone tells them apart at the start.
      static constexpr double hues[6] = {M_PI / 4,           M_PI,  5.1487212933832724, 6.021385919380437,
                                         4.014257279586958, 2.443460952792061};
      std::array<Hsla, 6> colors;
      for (int i = 0; i < 6; i++) {
        Rgb3 c = oklch_to_srgb(t.dark ? 0.78 : 0.52, 0.14, hues[i]).rgb;
        colors[size_t(i)] = rgb_to_hsl(adjust_contrast(c, row8, t.dark, 0).first);
      }
      cache.store(key, colors);
    }
    p.machine_colors = cache.value;
  }

  {
    thread_local OneEntry<25, std::pair<PulseFloor, PulseFloor>> cache;
    // Reads p.accent and p.teal, so both must be set before this stage.
    auto key = make_key<25>(t.dark, t.background, t.sidebar, t.panel, t.text, p.accent, p.teal);
    if (!cache.hit(key)) {
      auto surfaces = pulse_surfaces(t.dark, rgb(t.background), rgb(t.sidebar), rgb(t.panel), rgb(t.text));
      cache.store(key, {compute_pulse(surfaces, q8(rgb(p.accent))), compute_pulse(surfaces, q8(rgb(p.teal)))});
    }
    p.accent_pulse = cache.value.first, p.teal_pulse = cache.value.second;
  }
  return p;
}

Palette palette(ui::App& app) {
  ThemeColors t = theme_colors(app);
  std::array<std::optional<Rgb3>, 6> roles;
  {
    auto theme = current_theme_roles();
    for (size_t i = 0; i < 6; i++)
      if (theme[i]) roles[i] = rgb_of(theme[i]->r, theme[i]->g, theme[i]->b);
  }
  std::string id = current_theme_id();
  return palette_from(t, id, roles);
}

// Matches the name exactly and gives none for an unknown one. Near twins differ: "muted_text" is
// the muted colour, but "muted text" is the fainter one.
std::optional<Hsla> palette_role(const Palette& p, std::string_view role) {
  struct Role {
    std::string_view name;
    Hsla Palette::*field;
  };
  // Names other views give their colours, beside the Palette's own.
  static constexpr Role roles[] = {
      {"background", &Palette::background}, {"card background", &Palette::background},
      {"sidebar", &Palette::sidebar},       {"bar", &Palette::sidebar},
      {"panel", &Palette::panel},           {"surface", &Palette::panel},
      {"border", &Palette::border},         {"hover", &Palette::hover},
      {"selection", &Palette::selection},   {"active", &Palette::selection},
      {"text", &Palette::text},             {"muted_text", &Palette::muted_text},
      {"faint_text", &Palette::faint_text}, {"accent", &Palette::accent},
      {"focus", &Palette::focus},           {"teal", &Palette::teal},
      {"agent", &Palette::agent},           {"teal_text", &Palette::teal_text},
      {"teal_dim", &Palette::teal_dim},     {"success", &Palette::success},
      {"attention", &Palette::attention},   {"alert", &Palette::attention},
      {"error", &Palette::error},
      {"danger", &Palette::error},          {"error_text", &Palette::error_text},
      {"coordinator", &Palette::coordinator}, {"worker", &Palette::worker},
      {"teammate", &Palette::teammate},     {"subagent", &Palette::subagent},
      {"session_color", &Palette::session_color},
      // The sidebar's names for them, by the field order it reads them in;
      // the raise amount is the Palette's row_step.
      {"base surface", &Palette::sidebar},    {"inset surface", &Palette::panel},
      {"primary text", &Palette::text},
      {"secondary text", &Palette::muted_text}, {"muted text", &Palette::faint_text},
      {"running subagent", &Palette::teal},   {"waiting", &Palette::agent},
      {"working", &Palette::teal_text},       {"fourth derived accent", &Palette::teal_dim},
      {"critical", &Palette::error_text},     {"tree line", &Palette::worker},
      {"team", &Palette::teammate},           {"sidebar text", &Palette::session_color},
      // The composer's: its body text and the link colour a drag over it takes.
      {"body text", &Palette::muted_text},    {"link", &Palette::accent},
      // The vault view's.
      {"panel background", &Palette::panel},  {"popover background", &Palette::panel},
      {"hover background", &Palette::hover},  {"selection background", &Palette::selection},
      // The documents reader's, and the worker diff view's files not committed (warning).
      {"heading text", &Palette::text},       {"list marker", &Palette::muted_text},
      {"faint note", &Palette::faint_text},   {"frame", &Palette::border},
      {"code background", &Palette::panel},   {"warning", &Palette::attention},
  };
  for (auto& r : roles)
    if (r.name == role) return p.*(r.field);
  return std::nullopt;
}

// An unknown state falls back to the muted text colour. These are not palette_role's names:
// "waiting" gives attention here and agent there, "working" teal here and teal_text there.
Hsla state_color(std::string_view state, const Palette& p) {
  if (state == "done") return p.success;
  if (state == "lost" || state == "error") return p.error;
  if (state == "working" || state == "running") return p.teal;
  if (state == "waiting") return p.attention;
  return p.muted_text;
}

}  // namespace varlith
