// The colour maths, the themes and the palette against the values they must give.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <map>
#include <set>

#include "desktop/app/shell/color.hpp"
#include "desktop/app/shell/machine_colors.hpp"
#include "desktop/app/shell/palette.hpp"
#include "desktop/app/shell/themes.hpp"
#include "desktop/core/json/record.hpp"
#include "desktop/core/json/value.hpp"
#include "desktop/core/state/theme.hpp"
#include "desktop/kit/theme.hpp"
#include "desktop/ui/platform/headless.hpp"
#include "desktop/ui/test/testkit.hpp"
#include "desktop/kit/markdown.hpp"
#include "desktop/app/shell/assets.hpp"

namespace varlith {
namespace {

namespace st = varlith::core::state;

std::string hex(Rgb3 c) {
  c = q8(c);
  return fmt::format("#{:02x}{:02x}{:02x}", int(std::lround(c.r * 255)), int(std::lround(c.g * 255)),
                     int(std::lround(c.b * 255)));
}
std::string hex(Hsla c) { return hex(hsl_to_rgb(c)); }
constexpr double kDeg = M_PI / 180.0;

TEST(Color, Q8RoundsHalfAwayAndClamps) {
  EXPECT_EQ(q8(0.5f), 128.0f / 255.0f);
  EXPECT_EQ(q8(-0.2f), 0.0f);
  EXPECT_EQ(q8(1.3f), 1.0f);
  EXPECT_EQ(q8(q8(0.3f)), q8(0.3f));
}

TEST(Color, OklchMapsIntoGamut) {
  struct Case {
    double L, C, hue;
    const char* want;
    bool inside;
  };
  const Case cases[] = {
      {0.40, 0.08, 200, "#005256", false}, {0.40, 0.5, 200, "#005256", false},
      {0.78, 0.14, 180, "#0fd4bb", true},  {0.78, 0.14, 345, "#f691cc", true},  {0.78, 0.14, 140, "#85cd75", true},
      {0.78, 0.14, 45, "#ff996a", false},  {0.78, 0.14, 295, "#bda7ff", false}, {0.78, 0.14, 230, "#3bc7ff", false},
      {0.52, 0.14, 180, "#007a6b", false}, {0.52, 0.14, 230, "#007399", false}, {0.52, 0.14, 45, "#a84811", true},
      {0.52, 0.14, 295, "#7055b0", true},  {0.52, 0.14, 345, "#9e427b", true},  {0.52, 0.14, 140, "#367b24", true},
  };
  for (auto& c : cases) {
    auto r = oklch_to_srgb(c.L, c.C, c.hue * kDeg);
    EXPECT_EQ(hex(r.rgb), c.want) << c.L << " " << c.C << " " << c.hue;
    EXPECT_EQ(r.inside, c.inside) << c.L << " " << c.C << " " << c.hue;
  }
  EXPECT_EQ(hex(oklch_to_srgb(1.2, 0.1, 1).rgb), "#ffffff");
  auto grey = oklch_to_srgb(0.5, 0, 1);
  EXPECT_TRUE(grey.inside);
  EXPECT_EQ(grey.rgb.r, grey.rgb.g);
}

TEST(Color, HslRoundTripsAndEdges) {
  EXPECT_EQ(hsl_to_rgb({1.0f, 0.5f, 0.5f, 1}), hsl_to_rgb({0.0f, 0.5f, 0.5f, 1}));
  Hsla grey = rgb_to_hsl({0.4f, 0.4f, 0.4f});
  EXPECT_EQ(grey.h, 0);
  EXPECT_EQ(grey.s, 0);
  Hsla white = rgb_to_hsl({1, 1, 1});
  EXPECT_EQ(white.l, 1);
  EXPECT_EQ(white.s, 0);
  EXPECT_EQ(hex(hsl_to_rgb(rgb_to_hsl(rgb_hex(0x8a5cf5)))), "#8a5cf5");
}

TEST(Color, LuminanceFormsDifferOnlyBetweenThresholds) {
  Rgb3 between{0.04f, 0.04f, 0.04f}, below{0.03f, 0.03f, 0.03f};
  EXPECT_NE(double(luminance_wcag(between)), luminance_srgb(between));
  EXPECT_NEAR(double(luminance_wcag(below)), luminance_srgb(below), 1e-7);
}

TEST(Contrast, MixAndAdjustStopWhereTheySay) {
  Rgb3 bg = rgb_hex(0x1e1e1e);
  // Already readable: unchanged in 8-bit steps.
  EXPECT_EQ(hex(mix_for_contrast(rgb_hex(0xdadada), rgb_hex(0xffffff), bg, 4.5f)), "#dadada");
  // Never readable short of the target: the target itself.
  EXPECT_EQ(hex(mix_for_contrast(rgb_hex(0x202020), rgb_hex(0x252525), bg, 4.5f)), "#252525");
  auto [same, L] = adjust_contrast(rgb_hex(0xffffff), bg, true, 0);
  EXPECT_EQ(hex(same), "#ffffff");
  // Nothing lighter reads on a light grey: lightness runs past 1 and the loop stops there.
  auto [stuck, L2] = adjust_contrast(rgb_hex(0xc0c0c0), rgb_hex(0xd0d0d0), true, 0);
  EXPECT_GT(L2, 1.0);
  EXPECT_EQ(stuck, q8(stuck));
  // A chroma floor above the colour's own stops at the first step.
  auto [kept, L3] = adjust_contrast(rgb_hex(0x404040), rgb_hex(0x202020), true, 0.5);
  EXPECT_EQ(hex(kept), "#404040");
  EXPECT_NEAR(L3, srgb_to_oklab(rgb_hex(0x404040)).L + 0.002, 1e-9);
  std::vector<Rgb3> none;
  EXPECT_TRUE(blend_colors_for_contrast(none, rgb_hex(0x123456), 0.5f));
  EXPECT_FALSE(override_color(std::nullopt, rgb_hex(0xdadada), bg, bg).has_value());
}

struct PaletteCase {
  const char* theme;
  st::Appearance appearance;
  std::vector<std::pair<const char*, const char*>> want;
  float row_step;
};

Palette palette_for(const char* theme, st::Appearance appearance) {
  ui::HeadlessPlatform platform;
  ui::App app(platform);
  st::Settings s = st::default_settings();
  s.theme = theme;
  s.appearance = appearance;
  app.set_global(s);
  apply_settings(app);
  return palette(app);
}

TEST(Palette, BuiltInThemesGiveTheirColours) {
  Palette dark = palette_for("varlith", st::Appearance::Dark);
  EXPECT_EQ(hex(dark.background), "#1e1e1e");
  EXPECT_EQ(hex(dark.sidebar), "#262626");
  EXPECT_EQ(hex(dark.text), "#dadada");
  EXPECT_EQ(hex(dark.muted_text), "#b3b3b3");
  EXPECT_EQ(hex(dark.faint_text), "#9d9d9d");
  EXPECT_EQ(hex(dark.focus), "#6ef6f4");
  EXPECT_EQ(hex(dark.teal), "#8cdee2");
  EXPECT_EQ(hex(dark.teal_dim), "#609194");
  EXPECT_EQ(hex(dark.attention), "#e9973f");
  EXPECT_EQ(dark.subagent, dark.muted_text);
  EXPECT_EQ(dark.session_color, dark.text);
  EXPECT_FLOAT_EQ(dark.row_step, 0.17f);
  EXPECT_EQ(hex(dark.worker), "#63f494");
  EXPECT_EQ(hex(dark.teammate), "#cfd7ff");
  const char* machines[] = {"#ff996a", "#0fd4bb", "#bda7ff", "#f792cd", "#3bc7ff", "#85cd75"};
  for (int i = 0; i < 6; i++) EXPECT_EQ(hex(dark.machine_colors[size_t(i)]), machines[i]) << i;

  Palette light = palette_for("varlith", st::Appearance::Light);
  EXPECT_EQ(hex(light.background), "#ffffff");
  EXPECT_EQ(hex(light.focus), "#045553");
  EXPECT_EQ(hex(light.teal), "#005256");
  EXPECT_FLOAT_EQ(light.row_step, 0.14f);
  const char* light_machines[] = {"#a84811", "#007869", "#7055b0", "#9e427b", "#007399", "#347922"};
  for (int i = 0; i < 6; i++) EXPECT_EQ(hex(light.machine_colors[size_t(i)]), light_machines[i]) << i;

  // Another theme's focus is its accent; dracula stays dark under a light appearance.
  Palette dracula = palette_for("dracula", st::Appearance::Light);
  EXPECT_TRUE(dracula.dark);
  EXPECT_EQ(dracula.focus, dracula.accent);
  EXPECT_EQ(hex(dracula.background), "#282a36");
}

TEST(Palette, CoordinatorMovesAwayFromWorker) {
  // The default coordinator is moved lighter in a dark theme and darker in a
  // light one, until it stands apart or runs out of lightness or chroma.
  Palette dark = palette_for("varlith", st::Appearance::Dark);
  EXPECT_GE(luminance_wcag(hsl_to_rgb(dark.coordinator)), luminance_wcag(hsl_to_rgb(dark.worker)));
  EXPECT_NE(hex(dark.coordinator), "#fecdd3");
  Palette light = palette_for("varlith", st::Appearance::Light);
  EXPECT_LE(luminance_wcag(hsl_to_rgb(light.coordinator)), luminance_wcag(hsl_to_rgb(light.worker)));
}

TEST(Palette, PulseFloorAnswersPreparedColoursAndComputesOthers) {
  Palette p = palette_for("varlith", st::Appearance::Dark);
  EXPECT_EQ(pulse_floor(p, p.accent), p.accent_pulse);
  EXPECT_EQ(pulse_floor(p, p.teal), p.teal_pulse);
  // The text colour on its own surfaces pulses down to some floor.
  PulseFloor text = pulse_floor(p, p.text);
  EXPECT_TRUE(text.pulses);
  EXPECT_GT(text.floor, 0.0f);
  // A colour barely off the background never reads.
  Hsla dim = p.background;
  dim.l += 0.01f;
  EXPECT_FALSE(pulse_floor(p, dim).pulses);
  // Row highlight at step 0 is the raised sidebar.
  Palette flat = p;
  flat.row_step = 0;
  EXPECT_EQ(hex(row_highlight_color(flat)), hex(q8(mix(q8(hsl_to_rgb(p.sidebar)), kWhite, 0.11f))));
}

TEST(Palette, RolesAliasFields) {
  Palette p = palette_for("varlith", st::Appearance::Dark);
  EXPECT_EQ(palette_role(p, "bar"), p.sidebar);
  EXPECT_EQ(palette_role(p, "surface"), p.panel);
  EXPECT_EQ(palette_role(p, "danger"), p.error);
  EXPECT_EQ(palette_role(p, "card background"), p.background);
  EXPECT_FALSE(palette_role(p, "tint").has_value());
}

TEST(Palette, SidebarNamesAliasFields) {
  Palette p = palette_for("varlith", st::Appearance::Dark);
  std::pair<const char*, Hsla Palette::*> names[] = {
      {"base surface", &Palette::sidebar},     {"inset surface", &Palette::panel},
      {"primary text", &Palette::text},        {"secondary text", &Palette::muted_text},
      {"muted text", &Palette::faint_text},    {"running subagent", &Palette::teal},
      {"waiting", &Palette::agent},            {"working", &Palette::teal_text},
      {"fourth derived accent", &Palette::teal_dim}, {"critical", &Palette::error_text},
      {"tree line", &Palette::worker},         {"team", &Palette::teammate},
      {"sidebar text", &Palette::session_color},
  };
  for (auto [name, field] : names) EXPECT_EQ(palette_role(p, name), p.*field) << name;
}

// Each of the seven colours the raised palette changes reaches its ratio on
// the raised surface, or is the text colour itself.
void expect_readable_on(const RaisedPalette& r, const Palette& p, Rgb3 raised) {
  std::pair<Hsla Palette::*, float> seven[] = {
      {&Palette::muted_text, 4.5f}, {&Palette::faint_text, 3.5f}, {&Palette::teal_text, 4.5f},
      {&Palette::teal_dim, 3.0f},   {&Palette::attention, 4.5f},  {&Palette::subagent, 4.5f},
      {&Palette::session_color, 4.5f},
  };
  for (auto [field, ratio] : seven) {
    Rgb3 c = q8(hsl_to_rgb(r.palette.*field));
    EXPECT_TRUE(contrast_srgb(c, raised) >= ratio || hex(r.palette.*field) == hex(p.text)) << hex(r.palette.*field);
  }
}

TEST(Palette, ReadableColoursReadOnTheRaisedSurface) {
  Palette p = palette_for("varlith", st::Appearance::Dark);
  RaisedPalette r = readable_color(p);
  // The surface: the sidebar moved 0.11 toward white, then the row step.
  Rgb3 raised = q8(mix(q8(mix(q8(hsl_to_rgb(p.sidebar)), kWhite, 0.11f)), kWhite, p.row_step));
  EXPECT_EQ(hex(r.surface), hex(raised));
  expect_readable_on(r, p, raised);
  // The sidebar text that is the text stays as it is; the rest is copied.
  EXPECT_EQ(r.palette.session_color, p.session_color);
  EXPECT_EQ(r.palette.sidebar, p.sidebar);
  EXPECT_EQ(r.palette.error_text, p.error_text);
  EXPECT_EQ(r.palette.agent, p.agent);
  EXPECT_EQ(r.palette.row_step, p.row_step);
  // A colour that already reads keeps its 8-bit value.
  Palette plain = p;
  plain.muted_text = p.text;
  EXPECT_EQ(hex(readable_color(plain).palette.muted_text), hex(p.text));
  // A text that reads on nothing: the adjusted colours become it.
  Palette grey = p;
  grey.text = rgb_to_hsl(q8(hsl_to_rgb(readable_color(p).surface)));
  EXPECT_EQ(hex(readable_color(grey).palette.muted_text), hex(grey.text));
}

// A custom dark theme whose sidebar is its background: the raised surface
// and the seven colours as the sidebar's raised rows read them.
TEST(Palette, ReadableColoursOfACustomDarkTheme) {
  ui::HeadlessPlatform platform;
  ui::App app(platform);
  st::Settings s = st::default_settings();
  s.theme = "custom-bars";
  auto theme = varlith::core::json::parse<varlith::core::json::Value>(
      R"({"id":"custom-bars","name":"Bars","Background Color":"#262626","Foreground Color":"#dadada"})");
  ASSERT_TRUE(theme);
  s.themes = {*theme};
  app.set_global(s);
  apply_settings(app);
  Palette p = palette(app);
  ASSERT_EQ(hex(p.sidebar), "#262626");
  RaisedPalette r = readable_color(p);
  Rgb3 raised = q8(mix(q8(mix(rgb_hex(0x262626), kWhite, 0.11f)), kWhite, p.row_step));
  EXPECT_EQ(hex(r.surface), hex(raised));
  expect_readable_on(r, p, raised);
}

TEST(MachineColors, SlotsByStoredThenHashInByteOrder) {
  using Slots = std::map<std::string, std::uint64_t>;
  // "local" hashes to 4; so does "a", which comes first in byte order.
  EXPECT_EQ(assign_machine_colors({"local"}, {}), (Slots{{"local", 4}}));
  EXPECT_EQ(assign_machine_colors({"local", "a"}, {}), (Slots{{"a", 4}, {"local", 5}}));
  // A stored slot of 7 is no slot; a stored one is kept, shared or not.
  EXPECT_EQ(assign_machine_colors({"local"}, {{"local", 7}}), (Slots{{"local", 4}}));
  EXPECT_EQ(assign_machine_colors({"x", "y"}, {{"x", 2}, {"y", 2}}), (Slots{{"x", 2}, {"y", 2}}));
  // Seven keys: the seventh keeps its hash slot though it is taken.
  auto seven = assign_machine_colors({"m1", "m2", "m3", "m4", "m5", "m6", "m7"}, {});
  std::set<std::uint64_t> first_six;
  for (const char* k : {"m1", "m2", "m3", "m4", "m5", "m6"}) first_six.insert(seven[k]);
  EXPECT_EQ(first_six.size(), 6u);
  std::uint32_t h = 2166136261u;
  for (unsigned char c : std::string("m7")) h = (h ^ c) * 16777619u;
  EXPECT_EQ(seven["m7"], h % 6);
  EXPECT_EQ(assign_machine_colors({""}, {}), (Slots{{"", 1}}));

  EXPECT_EQ(machine_color_keys({"a", "b"}, "local"), (std::vector<std::string>{"a", "b", "local"}));
  EXPECT_EQ(machine_color_keys({"a", "here"}, "here"), (std::vector<std::string>{"a", "here"}));
  EXPECT_EQ(keys_without_slot({"a", "b", "c"}, {{"b", 1}}), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(machine_color_slot({"a"}, "local", {}), 5u);
  EXPECT_EQ(machine_color_slot({}, "local", {{"local", 2}}), 2u);
}

TEST(Themes, BuiltInsAndDefaults) {
  auto sol = st::theme_by_id("solarized-dark");
  EXPECT_EQ(st::rgb_text(*sol.ui[2]), "#07303b");
  EXPECT_EQ(st::rgb_text(*sol.ui[3]), "#123a43");
  EXPECT_EQ(st::rgb_text(*sol.ui[4]), "#0a333e");
  EXPECT_EQ(st::rgb_text(*sol.ui[7]), "#516c72");
  auto dracula = st::theme_by_id("dracula");
  EXPECT_EQ(st::rgb_text(*dracula.ui[2]), "#32343f");
  EXPECT_EQ(st::rgb_text(*dracula.ui[7]), "#a9aaab");
  EXPECT_FALSE(dracula.ui[12].has_value());
  EXPECT_EQ(st::theme_by_id("Light").id, "varlith");
  EXPECT_EQ(st::theme_by_id("").id, "varlith");
  EXPECT_EQ(st::theme_by_id("light").name, "Light");
  EXPECT_EQ(st::all_themes().size(), 4u);
}

st::CustomTheme custom(std::string id, std::uint32_t bg, std::uint32_t fg) {
  st::CustomTheme t;
  t.id = std::move(id);
  t.name = "Mine";
  for (int i = 0; i < 16; i++) t.colors[fmt::format("Ansi {} Color", i)] = {std::uint8_t(i), 0, 0};
  t.colors["Background Color"] = {std::uint8_t(bg >> 16), std::uint8_t(bg >> 8), std::uint8_t(bg)};
  t.colors["Foreground Color"] = {std::uint8_t(fg >> 16), std::uint8_t(fg >> 8), std::uint8_t(fg)};
  return t;
}

TEST(Themes, CustomThemesResolveAndRegister) {
  auto t = st::resolve_theme(custom("custom-a", 0x000000, 0xffffff));
  EXPECT_EQ(st::rgb_text(t.selection), "#404040");
  EXPECT_EQ(st::rgb_text(t.cursor), "#ffffff");
  EXPECT_EQ(st::resolve_theme(custom("custom-b", 0x808080, 0)).appearance, st::ThemeAppearance::Light);
  EXPECT_EQ(st::resolve_theme(custom("custom-b", 0x7f7f7f, 0)).appearance, st::ThemeAppearance::Dark);
  EXPECT_EQ(st::rgb_text(st::selection_color(custom("custom-c", 0x1e1e1e, 0xdadada))), "#4d4d4d");
  auto accent = custom("custom-d", 0, 0xffffff);
  accent.colors["UI Accent Color"] = {1, 2, 3};
  auto first = custom("custom-e", 0x111111, 0xffffff), second = custom("custom-e", 0x222222, 0xffffff);
  st::set_custom_themes({accent, first, second});
  EXPECT_EQ(st::rgb_text(*st::theme_by_id("custom-d").ui[8]), "#010203");
  EXPECT_EQ(st::rgb_text(*st::theme_by_id("custom-e").ui[8]), st::rgb_text(first.colors["Ansi 4 Color"]));
  EXPECT_EQ(st::rgb_text(st::theme_by_id("custom-e").background), "#111111");
  st::set_custom_themes({});
  EXPECT_EQ(st::theme_by_id("custom-e").id, "varlith");
}

TEST(ApplySettings, ThemeFollowsAppearanceOnlyForTheDefault) {
  ui::HeadlessPlatform platform;
  ui::App app(platform);
  st::Settings s = st::default_settings();
  s.appearance = st::Appearance::Light;
  app.set_global(s);
  apply_settings(app);
  EXPECT_EQ(current_theme().id, "light");
  EXPECT_EQ(kit::theme(app).mode, kit::Mode::light);
  EXPECT_EQ(settings(app).theme, "varlith");
  s.appearance = st::Appearance::Dark;
  app.set_global(s);
  apply_settings(app);
  EXPECT_EQ(current_theme().id, "varlith");
  // System is dark where the window system reports no appearance.
  s.appearance = st::Appearance::System;
  app.set_global(s);
  apply_settings(app);
  EXPECT_EQ(current_theme().id, "varlith");
  // The accent's lightness picks its foreground: #9873f7 is above 0.6.
  s.theme = "light";
  app.set_global(s);
  apply_settings(app);
  EXPECT_EQ(kit::theme(app).primary_foreground, (ui::Color{0, 0, 0, 1}));
}

// The terminal's family of the settings is seldom installed (its default is
// not bundled): code and text shown as the terminal shows it fall, as the
// terminal does, to the bundled monospace face, never to the system's
// proportional default.
TEST(ApplySettings, CodeTakesTheTerminalsMonospaceFace) {
  ui::test::TestApp t;
  st::Settings s = st::default_settings();
  s.fontFamily = "No Such Mono Face";
  t.app.set_global(s);
  apply_settings(t.app);
  ui::AppWindow& w = t.open([](ui::AppWindow& win) {
    return ui::div().flex_col().child(kit::markdown("md", "plain `inline code` here\n\n```\nlet block = 1;\n```\n").render(win))
        .child(ui::div().with(terminal_face("No Such Mono Face")).child(ui::text("a diff line").id("diffish")));
  });
  std::map<std::string, std::set<std::string>> faces;  // text → families of the glyphs of its words
  for (const ui::FrameNode& n : w.nodes()) {
    const ui::Element& e = *n.element;
    if (e.kind != ui::ElementKind::text) continue;
    auto note = [&](const ui::ShapedLine& line, size_t base) {
      for (const auto& g : line.glyphs) {
        size_t at = base + g.index;
        for (std::string word : {"inline code", "let block", "a diff line", "plain"}) {
          size_t p = e.text.find(word);
          if (p != std::string::npos && at >= p && at < p + word.size()) faces[word].insert(t.app.text().face_family(g.face));
        }
      }
    };
    if (e.shaped) note(*e.shaped, 0);
    for (const auto& wl : e.wrapped) note(*wl.line, wl.start);
  }
  for (const char* word : {"inline code", "let block", "a diff line"})
    EXPECT_EQ(faces[word], (std::set<std::string>{"DejaVu Sans Mono"})) << word;
  EXPECT_EQ(faces["plain"], (std::set<std::string>{"Geist"})) << "prose keeps the interface face";
}

// The mix toward a readable colour, from the start factor to the target.
bool finite_hsla(Hsla c) { return std::isfinite(c.h) && std::isfinite(c.s) && std::isfinite(c.l) && std::isfinite(c.a); }

TEST(ContrastMix, StartsAtTheFactorAndEndsAtTheTarget) {
  Rgb3 dark = rgb_hex(0x1e1e1e), white = kWhite;
  // Met at once: the start mix itself.
  Hsla got = mix_for_contrast_hsla(dark, white, 0.62f, 4.5f);
  EXPECT_EQ(got, rgb_to_hsl(mix(dark, white, 0.62f), 1));
  // Never met: the target.
  Rgb3 grey = rgb_hex(0x808080), near = rgb_hex(0x8a8a8a);
  EXPECT_EQ(mix_for_contrast_hsla(grey, near, 0.55f, 3.5f), rgb_to_hsl(near, 1));
  EXPECT_EQ(mix_for_contrast_hsla(dark, white, 1.0f, 99.0f), rgb_to_hsl(white, 1));
  // Reached part way: readable, and no further than the first step that is.
  Hsla part = mix_for_contrast_hsla(dark, white, 0.0f, 4.5f);
  Rgb3 part_rgb = hsl_to_rgb(part);
  EXPECT_GE(contrast_wcag(part_rgb, dark), 4.4f);
  EXPECT_LT(part.l, 0.9f);
  EXPECT_EQ(part.a, 1);
  // Finite for every theme: lightness 0 and 1, not-a-number, odd factors.
  struct Case {
    Rgb3 bg, to;
    float start, ratio;
  } cases[] = {
      {kBlack, kBlack, 0.55f, 3.5f}, {kWhite, kWhite, 0.62f, 4.5f}, {kBlack, kWhite, -1e30f, 4.5f},
      {{NAN, NAN, NAN}, kWhite, 0.55f, 3.5f}, {kWhite, {INFINITY, 0, -1}, NAN, NAN}, {kBlack, kWhite, 1e30f, 0},
  };
  for (auto& c : cases) EXPECT_TRUE(finite_hsla(mix_for_contrast_hsla(c.bg, c.to, c.start, c.ratio)));
}

}  // namespace
}  // namespace varlith
